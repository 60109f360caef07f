/*
 * Reads a failed step's code and message out of the session, after filling in an error the library
 * left unrecorded.
 */
#include "ssh/last_error.h"

namespace ssh {

LastError ReadLastError(LIBSSH2_SESSION* session, int result) {
  if (libssh2_session_last_errno(session) == 0 && result != 0) {
    libssh2_session_set_last_error(
        session, result, result == LIBSSH2_ERROR_EAGAIN ? "gave up waiting for the controller" : "the step failed");
  }
  LastError e;
  char* message = nullptr;
  int length = 0;
  e.code = libssh2_session_last_errno(session);
  // With the last argument 0 the library keeps ownership of the message, so it is copied and not
  // freed.
  libssh2_session_last_error(session, &message, &length, 0);
  if (message != nullptr) e.text = message;
  return e;
}

}  // namespace ssh
