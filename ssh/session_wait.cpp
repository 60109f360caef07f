#include "ssh/session_wait.h"

namespace ssh {

int WaitForSession(SOCKET socket, LIBSSH2_SESSION* session, std::int64_t timeoutMicroseconds,
                   const CStopRequest* stop) {
  const int blocked = session != nullptr ? libssh2_session_block_directions(session) : 0;
  int directions = 0;
  if (blocked & LIBSSH2_SESSION_BLOCK_INBOUND) directions |= winsock::WAIT_READABLE;
  if (blocked & LIBSSH2_SESSION_BLOCK_OUTBOUND) directions |= winsock::WAIT_WRITABLE;
  // Rounded up to whole milliseconds, so that a short wait is not a busy loop.
  const std::int64_t ms = timeoutMicroseconds <= 0 ? 0 : (timeoutMicroseconds + 999) / 1000;
  const int timeout = ms > 3600000 ? 3600000 : static_cast<int>(ms);
  const int n = winsock::WaitSocket(socket, directions, timeout, stop);
  if (n == winsock::WAIT_STOPPED) return WAIT_STOPPED;
  return n < 0 ? -1 : n;
}

}  // namespace ssh
