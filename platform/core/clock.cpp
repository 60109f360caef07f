// The steady clock, the same on every system.
#include <chrono>

#include "platform/core/clock.h"

std::int64_t SteadyClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
