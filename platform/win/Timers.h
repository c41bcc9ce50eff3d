// Time since boot, sleeping, and the high-resolution counter.
#pragma once

#include "platform/oleaut/WinTypes.h"

// Milliseconds since boot (CLOCK_MONOTONIC), 32 bits: wraps after 49.7 days. Compare two
// readings by their unsigned difference.
DWORD GetTickCount();
// Milliseconds since boot, 64 bits (does not wrap).
ULONGLONG GetTickCount64();
// Sleeps at least dwMilliseconds; Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD dwMilliseconds);

// Nanosecond ticks of the monotonic clock; the frequency is 1,000,000,000 per second.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
