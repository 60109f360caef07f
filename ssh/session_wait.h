// Waiting on the socket of a non-blocking SSH session in the directions the
// session is blocked in, so a step is tried again as soon as it can go on; a
// wait also ends at once when the service is asked to stop. A deadline bounds
// the whole of a step sequence (a login, a command), not each wait.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <cstdint>

#include "platform/core/threads.h"
#include "platform/net/winsock.h"

namespace ssh {

// WaitForSession's result when the stop request ended the wait.
inline constexpr int WAIT_STOPPED = -2;

// poll on the socket (and on the stop request, when given) for at most the
// given microseconds: > 0 when the socket is ready, 0 when the time ran out,
// WAIT_STOPPED when a stop was asked for, -1 when the wait failed.
int WaitForSession(SOCKET socket, LIBSSH2_SESSION* session, std::int64_t timeoutMicroseconds,
                   const CStopRequest* stop = nullptr);

// A point on the steady clock that a sequence of steps must finish by.
class CDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CDeadline(std::chrono::microseconds budget) : end_(Clock::now() + budget) {}
  bool Passed() const { return Clock::now() >= end_; }
  // Microseconds left, at most `cap`, never negative.
  std::int64_t LeftMicroseconds(std::int64_t cap) const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
    return left <= 0 ? 0 : (left < cap ? left : cap);
  }

 private:
  Clock::time_point end_;
};

}  // namespace ssh
