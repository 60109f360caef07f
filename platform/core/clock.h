// Time: Sleep and the performance counter, on the steady clock.
#pragma once

#include <cstdint>

#include "platform/core/types.h"

#ifndef _WIN32
union LARGE_INTEGER {
  LONGLONG QuadPart;
};

void Sleep(DWORD milliseconds);
// The steady clock's count; the frequency is counts per second (1 000 000 000 here).
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
#endif
// The steady clock in nanoseconds.
std::int64_t SteadyClockNanoseconds();
// The processor time the calling thread has used, in nanoseconds: a measure
// of work that a busy machine does not stretch as it does the steady clock.
std::int64_t ThreadCpuNanoseconds();
