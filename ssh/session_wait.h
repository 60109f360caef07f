// Waiting on the socket of a non-blocking SSH session in the directions the
// session is blocked in, so a step is tried again as soon as it can go on.
#pragma once

#include <libssh2.h>

#include <cstdint>

#include "platform/net/winsock.h"

namespace ssh {

// select on the socket for at most the given microseconds; returns select's
// result (0 when the wait ran out without the socket becoming ready).
int WaitForSession(SOCKET socket, LIBSSH2_SESSION* session, std::int64_t timeoutMicroseconds);

}  // namespace ssh
