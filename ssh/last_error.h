// The session's last error code and message, read right after a failed step.
#pragma once

#include <libssh2.h>

#include <string>

namespace ssh {

struct LastError {
  int code = 0;
  std::string text;
};

// The session's last error after a step failed with `result`. Some steps (the
// handshake among them) return LIBSSH2_ERROR_EAGAIN without recording it,
// which would leave code 0, a failure that reads as success; the step's own
// result is recorded as the session's error then.
LastError ReadLastError(LIBSSH2_SESSION* session, int result);

}  // namespace ssh
