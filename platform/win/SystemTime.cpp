#include "platform/win/SystemTime.h"

#include <time.h>

namespace dcs::win
{
namespace
{

constexpr long long kUnixEpochIn100ns = 116444736000000000LL; // 1601-01-01 .. 1970-01-01
constexpr long long kDay100ns = 864000000000LL;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool IsLeap(long long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(long long y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

void ToSystemTime(long long t100, SYSTEMTIME& st)
{
    long long days = t100 / kDay100ns;
    long long rem = t100 % kDay100ns;
    long long y;
    unsigned m, d;
    CivilFromDays(days - 134774, y, m, d); // 134774 days from 1601-01-01 to 1970-01-01
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    st.wHour = static_cast<WORD>(rem / 36000000000LL);
    st.wMinute = static_cast<WORD>(rem / 600000000LL % 60);
    st.wSecond = static_cast<WORD>(rem / 10000000LL % 60);
    st.wMilliseconds = static_cast<WORD>(rem / 10000LL % 1000);
}

long long LocalOffsetSeconds(time_t at)
{
    struct tm tm;
    if (!localtime_r(&at, &tm)) return 0;
    return tm.tm_gmtoff;
}

} // namespace

FILETIME FileTimeFromTimespec(const struct timespec& ts)
{
    long long v = static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kUnixEpochIn100ns;
    return FileTimeFromUInt64(v < 0 ? 0 : static_cast<ULONGLONG>(v));
}

struct timespec TimespecFromFileTime(const FILETIME& ft)
{
    long long v = static_cast<long long>(FileTimeToUInt64(ft) & 0x7FFFFFFFFFFFFFFFULL) - kUnixEpochIn100ns;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(v / 10000000LL);
    ts.tv_nsec = static_cast<long>((v % 10000000LL) * 100);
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
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *ft = FileTimeFromTimespec(now);
}

void GetSystemTime(SYSTEMTIME* st)
{
    if (!st) return;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(SYSTEMTIME* st)
{
    if (!st) return;
    FILETIME ft, local;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToLocalFileTime(&ft, &local);
    FileTimeToSystemTime(&local, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st)
{
    if (!ft || !st || (ft->dwHighDateTime & 0x80000000u)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ToSystemTime(static_cast<long long>(FileTimeToUInt64(*ft)), *st);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft)
{
    if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
        st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    long long days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
    long long v = days * kDay100ns + st->wHour * 36000000000LL + st->wMinute * 600000000LL + st->wSecond * 10000000LL +
                  st->wMilliseconds * 10000LL;
    *ft = FileTimeFromUInt64(static_cast<ULONGLONG>(v));
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local)
{
    if (!ft || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    time_t at = TimespecFromFileTime(*ft).tv_sec;
    long long v = static_cast<long long>(FileTimeToUInt64(*ft)) + LocalOffsetSeconds(at) * 10000000LL;
    *local = FileTimeFromUInt64(static_cast<ULONGLONG>(v < 0 ? 0 : v));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft)
{
    if (!ft || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    time_t guess = TimespecFromFileTime(*local).tv_sec;
    long long offset = LocalOffsetSeconds(guess - static_cast<time_t>(LocalOffsetSeconds(guess)));
    long long v = static_cast<long long>(FileTimeToUInt64(*local)) - offset * 10000000LL;
    *ft = FileTimeFromUInt64(static_cast<ULONGLONG>(v < 0 ? 0 : v));
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b)
{
    ULONGLONG x = a ? FileTimeToUInt64(*a) : 0, y = b ? FileTimeToUInt64(*b) : 0;
    return x < y ? -1 : (x > y ? 1 : 0);
}
