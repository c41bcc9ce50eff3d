// COleDateTime and COleDateTimeSpan: an OLE DATE with a status, and a span of days.
// Texts are UTF-8 std::string (the system's narrow strings); parsing also takes UTF-16.
#pragma once

#include "platform/oleaut/Locale.h"
#include "platform/oleaut/OleAuto.h"

#include <ctime>
#include <string>
#include <string_view>

class COleDateTimeSpan;

class COleDateTime
{
  public:
    enum DateTimeStatus { error = -1, valid = 0, invalid = 1, null = 2 };

    DATE m_dt = 0.0;
    DateTimeStatus m_status = valid;

    // The current local time of the clock (platform/oleaut/Clock.h), to the second.
    static COleDateTime GetCurrentTime();

    COleDateTime() = default;
    COleDateTime(DATE dtSrc);            // valid when in the DATE range, else invalid
    COleDateTime(const VARIANT& varSrc); // converted with VariantChangeType; invalid when it fails
    COleDateTime(const SYSTEMTIME& systimeSrc);
    COleDateTime(const FILETIME& filetimeSrc);  // the FILETIME is taken as it is (no time zone change)
    explicit COleDateTime(std::time_t timeSrc); // local time of a time_t
    COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec);

    COleDateTime& operator=(DATE dtSrc);
    COleDateTime& operator=(const VARIANT& varSrc);
    COleDateTime& operator=(const SYSTEMTIME& systimeSrc);
    COleDateTime& operator=(const FILETIME& filetimeSrc);

    DateTimeStatus GetStatus() const { return m_status; }
    void SetStatus(DateTimeStatus status) { m_status = status; }
    operator DATE() const { return m_dt; }

    bool GetAsSystemTime(SYSTEMTIME& sysTime) const;

    // Fields of a valid value (rounded to the nearest second); -1 when not valid.
    int GetYear() const;
    int GetMonth() const;     // 1..12
    int GetDay() const;       // 1..31
    int GetHour() const;      // 0..23
    int GetMinute() const;    // 0..59
    int GetSecond() const;    // 0..59
    int GetDayOfWeek() const; // 1 = Sunday .. 7 = Saturday
    int GetDayOfYear() const; // 1 = 1 January

    // Sets the value and status; return 0 when valid, 1 when the fields are out of range
    // (the status becomes invalid). SetDate sets the time to 00:00:00, SetTime the date to
    // 30 December 1899.
    int SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec);
    int SetDate(int nYear, int nMonth, int nDay);
    int SetTime(int nHour, int nMin, int nSec);

    // Comparisons: equal when both are null, or both valid with the same value; the
    // ordering operators are false unless both are valid.
    bool operator==(const COleDateTime& date) const;
    bool operator!=(const COleDateTime& date) const { return !(*this == date); }
    bool operator<(const COleDateTime& date) const;
    bool operator>(const COleDateTime& date) const;
    bool operator<=(const COleDateTime& date) const;
    bool operator>=(const COleDateTime& date) const;

    // Date arithmetic on the continuous time scale (negative dates handled). A null or
    // invalid operand gives a null or invalid result (null wins).
    COleDateTime operator+(const COleDateTimeSpan& dateSpan) const;
    COleDateTime operator-(const COleDateTimeSpan& dateSpan) const;
    COleDateTime& operator+=(const COleDateTimeSpan& dateSpan);
    COleDateTime& operator-=(const COleDateTimeSpan& dateSpan);
    COleDateTimeSpan operator-(const COleDateTime& date) const;

    // Reads a date and/or time text in the form of the locale (1031 "24.12.2026 18:30:00",
    // 1033 "12/24/2026 6:30:00 PM"), or ISO "2026-12-24 18:30:00"; date only or time only.
    // dwFlags: VAR_DATEVALUEONLY / VAR_TIMEVALUEONLY. On failure the value becomes 0 with
    // status invalid and false is returned.
    bool ParseDateTime(std::string_view text, DWORD dwFlags = 0, LCID lcid = LANG_USER_DEFAULT);
    bool ParseDateTime(const char* text, DWORD dwFlags = 0, LCID lcid = LANG_USER_DEFAULT);
    bool ParseDateTime(std::u16string_view text, DWORD dwFlags = 0, LCID lcid = LANG_USER_DEFAULT);

    // The value as text in the locale's form (as VariantChangeType to VT_BSTR gives it:
    // time 0 prints the date only, date 0 the time only); "" for null, "Invalid DateTime"
    // for an invalid value.
    std::string Format(DWORD dwFlags = 0, LCID lcid = LANG_USER_DEFAULT) const;
    // strftime-style: %a %A %b %B %c %d %H %I %j %m %M %p %S %U %w %W %x %X %y %Y %z %Z %%,
    // with '#' after '%' dropping leading zeros ("%#d.%#m.%y" -> "5.1.07").
    std::string Format(const char* pFormat) const;
    std::u16string FormatW(DWORD dwFlags = 0, LCID lcid = LANG_USER_DEFAULT) const;
};

class COleDateTimeSpan
{
  public:
    enum DateTimeSpanStatus { valid = 0, invalid = 1, null = 2 };

    double m_span = 0.0; // days
    DateTimeSpanStatus m_status = valid;

    COleDateTimeSpan() = default;
    COleDateTimeSpan(double dblSpanSrc);
    COleDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs);

    DateTimeSpanStatus GetStatus() const { return m_status; }
    void SetStatus(DateTimeSpanStatus status) { m_status = status; }
    operator double() const { return m_span; }

    double GetTotalDays() const;
    double GetTotalHours() const;
    double GetTotalMinutes() const;
    double GetTotalSeconds() const;
    LONG GetDays() const;    // whole days (toward zero)
    LONG GetHours() const;   // -23..23
    LONG GetMinutes() const; // -59..59
    LONG GetSeconds() const; // -59..59

    void SetDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs);

    // Arithmetic: a null operand gives null, else an invalid one gives invalid.
    COleDateTimeSpan operator+(const COleDateTimeSpan& dateSpan) const;
    COleDateTimeSpan operator-(const COleDateTimeSpan& dateSpan) const;
    COleDateTimeSpan& operator+=(const COleDateTimeSpan& dateSpan);
    COleDateTimeSpan& operator-=(const COleDateTimeSpan& dateSpan);
    COleDateTimeSpan operator-() const;

    bool operator==(const COleDateTimeSpan& dateSpan) const;
    bool operator!=(const COleDateTimeSpan& dateSpan) const { return !(*this == dateSpan); }
    bool operator<(const COleDateTimeSpan& dateSpan) const;
    bool operator>(const COleDateTimeSpan& dateSpan) const;
    bool operator<=(const COleDateTimeSpan& dateSpan) const;
    bool operator>=(const COleDateTimeSpan& dateSpan) const;

    // %D days, %H hours, %M minutes, %S seconds (two digits each but %D), %% percent.
    std::string Format(const char* pFormat) const;
};
