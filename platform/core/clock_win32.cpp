// The calling thread's processor time on Windows.
// (platform/core/types.h brings the Windows headers in their order.)
#include "platform/core/clock.h"

std::int64_t ThreadCpuNanoseconds() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | static_cast<std::int64_t>(t.dwLowDateTime);
  };
  // 100-nanosecond units.
  return (ticks(kernel) + ticks(user)) * 100;
}
