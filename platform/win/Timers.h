// Time since boot, sleeping, and the high-resolution counter.
#pragma once

#include "platform/oleaut/WinTypes.h"

// Milliseconds since boot, 32 bits: wraps after 49.7 days. Compare two readings by their
// unsigned difference. Read from the process's clock (platform/oleaut/Clock.h): under a plant
// clock the count moves with the plant time.
DWORD GetTickCount();
// Milliseconds since boot, 64 bits (does not wrap); from the clock as GetTickCount.
ULONGLONG GetTickCount64();
// Sleeps at least dwMilliseconds of real time (plant time only where a test asks, see
// platform/oleaut/Clock.h); Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD dwMilliseconds);

// Nanosecond ticks of the real monotonic clock; the frequency is 1,000,000,000 per second.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
