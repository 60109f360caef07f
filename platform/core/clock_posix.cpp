// Sleep and the performance counter on the steady clock.
#include "platform/core/clock.h"

#include <chrono>
#include <thread>

// The counter passes steady-clock nanoseconds on unscaled, so the frequency must stay 1000000000:
// 2500000 counts divided by it are 2.5 ms. A null pointer yields FALSE.
void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) return FALSE;
  count->QuadPart = SteadyClockNanoseconds();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return FALSE;
  frequency->QuadPart = 1000000000;
  return TRUE;
}
