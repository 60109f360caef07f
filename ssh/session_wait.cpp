#include "ssh/session_wait.h"

#include <poll.h>

#include <cerrno>

namespace ssh {

int WaitForSession(SOCKET socket, LIBSSH2_SESSION* session, std::int64_t timeoutMicroseconds,
                   const CStopRequest* stop) {
  if (stop != nullptr && stop->IsSet()) return WAIT_STOPPED;
  short events = 0;
  const int directions = session != nullptr ? libssh2_session_block_directions(session) : 0;
  if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
  if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
  pollfd fds[2] = {{socket, events, 0}, {stop != nullptr ? stop->Fd() : -1, POLLIN, 0}};
  // Rounded up to whole milliseconds, so that a short wait is not a busy loop.
  const std::int64_t ms = timeoutMicroseconds <= 0 ? 0 : (timeoutMicroseconds + 999) / 1000;
  const int timeout = ms > 3600000 ? 3600000 : static_cast<int>(ms);
  int n;
  do {
    n = poll(fds, stop != nullptr ? 2 : 1, timeout);
  } while (n < 0 && errno == EINTR);
  if (stop != nullptr && stop->IsSet()) return WAIT_STOPPED;
  if (n <= 0) return n;
  // The socket alone counts: readiness of the stop descriptor without the
  // request set does not occur.
  return fds[0].revents != 0 ? 1 : 0;
}

}  // namespace ssh
