/*
 * Converts between 100-ns tick counts, FILETIME halves, calendar fields and POSIX times. The
 * current time is read through dcs::clock, and calendar and time-zone arithmetic is left to the
 * dcs helpers; the functions here join and split the halves, check pointers and set the last
 * error.
 */
#include "platform/win/SystemTime.h"

#include "platform/oleaut/Clock.h"

#include <cstdlib>
#include <cstring>
#include <time.h>

namespace dcs::win
{

FILETIME FileTimeFromTimespec(const struct timespec& ts)
{
    long long v = static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + dcs::kUnixEpochFileTime;
    // The sign is tested before the cast, because a negative count would become a huge unsigned
    // one.
    return FileTimeFromUInt64(v < 0 ? 0 : static_cast<ULONGLONG>(v));
}

struct timespec TimespecFromFileTime(const FILETIME& ft)
{
    long long v = static_cast<long long>(FileTimeToUInt64(ft) & 0x7FFFFFFFFFFFFFFFULL) - dcs::kUnixEpochFileTime;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(v / 10000000LL);
    ts.tv_nsec = static_cast<long>((v % 10000000LL) * 100);
    // Division truncates towards zero, so a time before 1970 can leave a negative remainder;
    // borrowing a second brings tv_nsec into 0 to 999999999. One tick before 1970 (v = -1) gives 0
    // s and -100 ns, then -1 s and 999999900 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000L;
        --ts.tv_sec;
    }
    return ts;
}

} // namespace dcs::win

using namespace dcs::win;

void GetSystemTimeAsFileTime(FILETIME* ft)
{
    if (!ft) return;
    *ft = FileTimeFromUInt64(dcs::clock::NowUtcTicks());
}

void GetSystemTime(SYSTEMTIME* st)
{
    if (!st) return;
    dcs::FileTimeTicksToSystemTime(dcs::clock::NowUtcTicks(), *st);
}

void GetLocalTime(SYSTEMTIME* st)
{
    if (!st) return;
    dcs::clock::NowLocal(*st);
}

BOOL SetLocalTime(const SYSTEMTIME* st)
{
    const char* settable = std::getenv("DCS_CLOCK_SETTABLE");
    // Permission is tested before the argument, so a null st still reports
    // ERROR_PRIVILEGE_NOT_HELD when the clock may not be set.
    if (!dcs::clock::IsPlantClock() || !settable || std::strcmp(settable, "1") != 0 || !dcs::clock::HasSharedOffset()) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    if (!st || !dcs::clock::SetSharedLocalTime(*st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st)
{
    if (!ft || !st || !dcs::FileTimeTicksToSystemTime(FileTimeToUInt64(*ft), *st)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft)
{
    ULONGLONG ticks = 0;
    if (!st || !ft || !dcs::SystemTimeToFileTimeTicks(*st, ticks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ft = FileTimeFromUInt64(ticks);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local)
{
    if (!ft || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *local = FileTimeFromUInt64(dcs::UtcTicksToLocal(FileTimeToUInt64(*ft)));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft)
{
    if (!ft || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ft = FileTimeFromUInt64(dcs::LocalTicksToUtc(FileTimeToUInt64(*local)));
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b)
{
    // A null pointer counts as time 0, so two nulls compare equal.
    ULONGLONG x = a ? FileTimeToUInt64(*a) : 0, y = b ? FileTimeToUInt64(*b) : 0;
    return x < y ? -1 : (x > y ? 1 : 0);
}
