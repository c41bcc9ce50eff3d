/*
 * Serves the millisecond counts and Sleep from the process's clock, and the performance counter
 * from real monotonic nanoseconds.
 */
#include "platform/win/Timers.h"

#include "platform/oleaut/Clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

DWORD GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64());
}

ULONGLONG GetTickCount64()
{
    return dcs::clock::NowTickMs();
}

void Sleep(DWORD dwMilliseconds)
{
    dwMilliseconds = dcs::clock::RealWaitMs(dwMilliseconds);
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            timespec ts{3600, 0};
            nanosleep(&ts, nullptr);
        }
    }
    // Splits the wait so that tv_nsec stays below one second: 1500 ms gives 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // A signal leaves the unslept remainder in ts, so the retry sleeps only what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
    if (!lpPerformanceCount) return FALSE;
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(dcs::clock::RealMonotonicNs());
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
    if (!lpFrequency) return FALSE;
    lpFrequency->QuadPart = 1000000000LL;
    return TRUE;
}
