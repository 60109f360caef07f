#include "ssh/session_wait.h"

namespace ssh {

WINSOCK_USING_DECLARATIONS;

int WaitForSession(SOCKET socket, LIBSSH2_SESSION* session, std::int64_t timeoutMicroseconds) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(timeoutMicroseconds / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(timeoutMicroseconds % 1000000);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  fd_set* readSet = nullptr;
  fd_set* writeSet = nullptr;
  const int directions = libssh2_session_block_directions(session);
  if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) readSet = &set;
  if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) writeSet = &set;
  return select(socket + 1, readSet, writeSet, nullptr, &timeout);
}

}  // namespace ssh
