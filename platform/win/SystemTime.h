// System time, file times and their conversions.
// A FILETIME counts 100-ns intervals since 1 January 1601 (UTC unless called local).
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <ctime>

void GetSystemTime(SYSTEMTIME* lpSystemTime);
void GetLocalTime(SYSTEMTIME* lpSystemTime);
void GetSystemTimeAsFileTime(FILETIME* lpSystemTimeAsFileTime);

constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
// Sets the local time of the run's plant clock. Only a simulated clock can be set, and only
// when setting it is allowed: a plant clock in force (platform/oleaut/Clock.h), DCS_CLOCK_SETTABLE
// = "1" and the run's shared offset attached (DCS_CLOCK_OFFSET_FILE); then every process of the
// run reads the new time. Otherwise FALSE with ERROR_PRIVILEGE_NOT_HELD (the computer's clock is
// never set); FALSE with ERROR_INVALID_PARAMETER for a time out of range.
BOOL SetLocalTime(const SYSTEMTIME* lpSystemTime);
// FALSE with ERROR_INVALID_PARAMETER for a time outside the range of SYSTEMTIME or a field
// out of range (month 1-12, day of the month, hour, minute, second, milliseconds).
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime);
// Shift by the local time zone's offset at that moment.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, FILETIME* lpFileTime);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

namespace dcs::win
{

inline ULONGLONG FileTimeToUInt64(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME FileTimeFromUInt64(ULONGLONG v)
{
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}
// Between POSIX times and FILETIME (times before 1601 give 0).
FILETIME FileTimeFromTimespec(const struct timespec& ts);
struct timespec TimespecFromFileTime(const FILETIME& ft);

} // namespace dcs::win
