/*
 * Implements a date-time value and a time span, each a double paired with a status. Input such as
 * calendar fields, SYSTEMTIME, FILETIME, time_t, VARIANT or text is converted to an OLE DATE in
 * m_dt, and m_status records whether that worked. Getters and formatting decode m_dt afresh on
 * each call. Ordering and arithmetic first map the DATE to linear days, because a DATE before 30
 * December 1899 does not grow steadily with time. A failed conversion shows in the status, so
 * callers check it before using the number.
 */
#include "platform/oleaut/OleDateTime.h"

#include "platform/oleaut/Clock.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/Internal.h"

#include <cmath>
#include <cstdio>
#include <ctime>

using dcs::oleaut::DateFields;
using dcs::oleaut::DateToFields;
using dcs::oleaut::FieldsToDate;
using dcs::oleaut::IsDateInRange;

namespace
{
const char* const kInvalidText = "Invalid DateTime";

// Indexed by the zero-based dayOfWeek, so Sunday must stay first. The names are English whatever
// the locale, and %a and %b cut them to their first three letters.
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Zero-pads v to width, or uses width 1 when dropZeros is set: 5 with width 2 gives "05", or "5"
// with dropZeros. Both Format(const char*) methods rely on it, with widths of at most 4, so the
// buffer holds any 32-bit int.
std::string Num(int v, int width, bool dropZeros)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", dropZeros ? 1 : width, v);
    return buf;
}
} // namespace

COleDateTime COleDateTime::GetCurrentTime()
{
    SYSTEMTIME st{};
    dcs::clock::NowLocal(st);
    // The milliseconds in st are dropped here; the fields pass through the same range check as any
    // other set of fields.
    return COleDateTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

COleDateTime::COleDateTime(DATE dtSrc)
{
    *this = dtSrc;
}
COleDateTime::COleDateTime(const VARIANT& varSrc)
{
    *this = varSrc;
}
COleDateTime::COleDateTime(const SYSTEMTIME& systimeSrc)
{
    *this = systimeSrc;
}
COleDateTime::COleDateTime(const FILETIME& filetimeSrc)
{
    *this = filetimeSrc;
}

COleDateTime::COleDateTime(std::time_t timeSrc)
{
    // Bounds the year to roughly 317,000 either side of 1970, so the offset can be added and the
    // year cast to int without overflow. m_dt stays 0 on this path.
    if (timeSrc < -10000000000000LL || timeSrc > 10000000000000LL) { // beyond any calendar year we name
        m_status = invalid;
        return;
    }
    const long long local = static_cast<long long>(timeSrc) + dcs::LocalOffsetSeconds(timeSrc);
    long long days = local / 86400, second = local % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow from the day. A local
    // value of -1 gives day 0 and second -1, which becomes day -1 and second 86399, that is 31
    // December 1969 23:59:59.
    if (second < 0) {
        second += 86400;
        --days;
    }
    long long year;
    unsigned month, day;
    dcs::CivilFromDays(days, year, month, day);
    // The time of day is split from the second count: 66600 gives 66600 / 3600 = 18 hours, 1110 %
    // 60 = 30 minutes and 0 seconds. Years that a DATE cannot hold end as status invalid in
    // SetDateTime.
    SetDateTime(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), static_cast<int>(second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
}

COleDateTime::COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec)
{
    SetDateTime(nYear, nMonth, nDay, nHour, nMin, nSec);
}

COleDateTime& COleDateTime::operator=(DATE dtSrc)
{
    m_dt = dtSrc;
    // The number is stored even when it is out of range; only the status tells the two cases
    // apart.
    m_status = IsDateInRange(dtSrc) ? valid : invalid;
    return *this;
}

COleDateTime& COleDateTime::operator=(const VARIANT& varSrc)
{
    VARIANT tmp;
    // VariantChangeType needs an initialised target, since it may clear what the target holds
    // before writing to it.
    VariantInit(&tmp);
    if (SUCCEEDED(VariantChangeType(&tmp, &varSrc, 0, VT_DATE))) {
        *this = tmp.date;
    } else {
        // Unlike the SYSTEMTIME and FILETIME assignments, a failure here also resets the number to
        // 0.
        m_dt = 0;
        m_status = invalid;
    }
    VariantClear(&tmp);
    return *this;
}

COleDateTime& COleDateTime::operator=(const SYSTEMTIME& systimeSrc)
{
    DATE d = 0;
    if (SystemTimeToVariantTime(&systimeSrc, &d)) {
        m_dt = d;
        m_status = valid;
    } else {
        // m_dt keeps its earlier value, and operator DATE still returns it, so the status has to
        // be checked first.
        m_status = invalid;
    }
    return *this;
}

COleDateTime& COleDateTime::operator=(const FILETIME& filetimeSrc)
{
    DATE d = 0;
    if (dcs::FileTimeToDate(filetimeSrc, d)) {
        m_dt = d;
        m_status = valid;
    } else {
        m_status = invalid;
    }
    return *this;
}

bool COleDateTime::GetAsSystemTime(SYSTEMTIME& sysTime) const
{
    // The status is tested first, so sysTime is left untouched when this value is null or invalid.
    return m_status == valid && VariantTimeToSystemTime(m_dt, &sysTime) != FALSE;
}

namespace
{
// Common gate for the field getters: succeeds only for a valid status and a DATE that can be
// decoded. Each getter turns a failure into -1 and decodes the whole value again, so a caller that
// needs many fields pays for each one.
bool Fields(const COleDateTime& d, DateFields& f)
{
    return d.GetStatus() == COleDateTime::valid && DateToFields(d.m_dt, f);
}
} // namespace

int COleDateTime::GetYear() const
{
    DateFields f{};
    return Fields(*this, f) ? f.year : -1;
}
int COleDateTime::GetMonth() const
{
    DateFields f{};
    return Fields(*this, f) ? f.month : -1;
}
int COleDateTime::GetDay() const
{
    DateFields f{};
    return Fields(*this, f) ? f.day : -1;
}
int COleDateTime::GetHour() const
{
    DateFields f{};
    return Fields(*this, f) ? f.hour : -1;
}
int COleDateTime::GetMinute() const
{
    DateFields f{};
    return Fields(*this, f) ? f.minute : -1;
}
int COleDateTime::GetSecond() const
{
    DateFields f{};
    return Fields(*this, f) ? f.second : -1;
}
int COleDateTime::GetDayOfWeek() const
{
    DateFields f{};
    // The decoded day counts from 0 for Sunday, while callers get 1 to 7.
    return Fields(*this, f) ? f.dayOfWeek + 1 : -1;
}
int COleDateTime::GetDayOfYear() const
{
    DateFields f{};
    return Fields(*this, f) ? f.dayOfYear : -1;
}

// The field constructor, SetDate, SetTime and the time_t constructor all end here. Out-of-range
// fields change only the status; m_dt keeps what it held.
int COleDateTime::SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec)
{
    DATE d = 0;
    if (FieldsToDate(nYear, nMonth, nDay, nHour, nMin, nSec, d)) {
        m_dt = d;
        m_status = valid;
    } else {
        m_status = invalid;
    }
    // The enum values double as the return code: valid is 0 and invalid is 1, so renumbering them
    // would change what callers see.
    return m_status;
}

int COleDateTime::SetDate(int nYear, int nMonth, int nDay)
{
    return SetDateTime(nYear, nMonth, nDay, 0, 0, 0);
}
int COleDateTime::SetTime(int nHour, int nMin, int nSec)
{
    // 30 December 1899 is day zero of a DATE, so the stored value is the bare day fraction:
    // 18:30:00 becomes about 0.7708.
    return SetDateTime(1899, 12, 30, nHour, nMin, nSec);
}

bool COleDateTime::operator==(const COleDateTime& date) const
{
    if (m_status != date.m_status) return false;
    // Exact comparison of the doubles, with no tolerance. Two values that print the same second
    // can still differ.
    if (m_status == valid) return m_dt == date.m_dt;
    // Two invalid values are never equal, so an invalid value also compares unequal to itself; two
    // nulls are equal.
    return m_status == null;
}

// The fraction of a DATE counts forward from midnight even when the number is negative: -1.25 is
// 29 December 1899 06:00 and -1.75 is 18:00 that day, though -1.75 is the smaller number. Linear
// days restore the true order. With a null or invalid side both a < b and a >= b are false, so
// neither operator can be replaced by the negation of the other.
bool COleDateTime::operator<(const COleDateTime& date) const
{
    return m_status == valid && date.m_status == valid &&
           dcs::DateToLinearDays(m_dt) < dcs::DateToLinearDays(date.m_dt);
}
bool COleDateTime::operator>(const COleDateTime& date) const
{
    return m_status == valid && date.m_status == valid &&
           dcs::DateToLinearDays(m_dt) > dcs::DateToLinearDays(date.m_dt);
}
bool COleDateTime::operator<=(const COleDateTime& date) const
{
    return m_status == valid && date.m_status == valid &&
           dcs::DateToLinearDays(m_dt) <= dcs::DateToLinearDays(date.m_dt);
}
bool COleDateTime::operator>=(const COleDateTime& date) const
{
    return m_status == valid && date.m_status == valid &&
           dcs::DateToLinearDays(m_dt) >= dcs::DateToLinearDays(date.m_dt);
}

// Adds on the linear scale and converts back. For -1.25 (29 December 1899 06:00) plus half a day,
// the result is -1.75 (18:00 that day), whereas adding the raw numbers would give -0.75, which
// reads as 30 December. The status error is treated like invalid.
COleDateTime COleDateTime::operator+(const COleDateTimeSpan& dateSpan) const
{
    COleDateTime r;
    if (m_status == null || dateSpan.GetStatus() == COleDateTimeSpan::null) {
        r.m_status = null;
    } else if (m_status != valid || dateSpan.GetStatus() != COleDateTimeSpan::valid) {
        r.m_status = invalid;
    } else {
        // Assigning the DATE runs the range check, so a sum outside the calendar comes back
        // invalid.
        r = dcs::LinearDaysToDate(dcs::DateToLinearDays(m_dt) + dateSpan.m_span);
    }
    return r;
}

COleDateTime COleDateTime::operator-(const COleDateTimeSpan& dateSpan) const
{
    // Negating a span keeps its status, so null and invalid operands are still handled by
    // operator+.
    return *this + (-dateSpan);
}

COleDateTime& COleDateTime::operator+=(const COleDateTimeSpan& dateSpan)
{
    return *this = *this + dateSpan;
}
COleDateTime& COleDateTime::operator-=(const COleDateTimeSpan& dateSpan)
{
    return *this = *this - dateSpan;
}

// The difference is taken in linear days: 0.25 minus -1.25 is one day (06:00 to 06:00), not 1.5.
// The span keeps its default status valid on that path.
COleDateTimeSpan COleDateTime::operator-(const COleDateTime& date) const
{
    COleDateTimeSpan r;
    if (m_status == null || date.m_status == null)
        r.m_status = COleDateTimeSpan::null;
    else if (m_status != valid || date.m_status != valid)
        r.m_status = COleDateTimeSpan::invalid;
    else
        r.m_span = dcs::DateToLinearDays(m_dt) - dcs::DateToLinearDays(date.m_dt);
    return r;
}

bool COleDateTime::ParseDateTime(std::u16string_view text, DWORD dwFlags, LCID lcid)
{
    DATE d = 0;
    // The range is checked as well as the parse result, so a text that parses to an unusable date
    // also fails.
    if (FAILED(dcs::oleaut::ParseDate(text, lcid, dwFlags, &d)) || !IsDateInRange(d)) {
        m_dt = 0;
        m_status = invalid;
        return false;
    }
    m_dt = d;
    m_status = valid;
    return true;
}

bool COleDateTime::ParseDateTime(std::string_view text, DWORD dwFlags, LCID lcid)
{
    // The converted text must outlive the call, which it does while the conversion stays inside
    // this one expression; a view kept in a local variable would dangle. The explicit view type
    // selects the UTF-16 overload.
    return ParseDateTime(std::u16string_view(dcs::AnsiToWide(text)), dwFlags, lcid);
}

bool COleDateTime::ParseDateTime(const char* text, DWORD dwFlags, LCID lcid)
{
    // A string_view cannot be built from a null pointer, so null is answered here in the same way
    // as unreadable text.
    if (!text) {
        m_dt = 0;
        m_status = invalid;
        return false;
    }
    return ParseDateTime(std::string_view(text), dwFlags, lcid);
}

std::u16string COleDateTime::FormatW(DWORD dwFlags, LCID lcid) const
{
    if (m_status == null) return std::u16string();
    if (m_status != valid) return dcs::Utf8ToUtf16(kInvalidText);
    return dcs::oleaut::FormatDate(m_dt, lcid, dwFlags);
}

std::string COleDateTime::Format(DWORD dwFlags, LCID lcid) const
{
    return dcs::WideToAnsi(FormatW(dwFlags, lcid));
}

// Walks the pattern once, copying plain characters and replacing each % code from fields decoded
// up front. The status is checked before pFormat, so a null pattern on an invalid value still
// gives the invalid text.
std::string COleDateTime::Format(const char* pFormat) const
{
    if (m_status == null) return std::string();
    DateFields f{};
    if (m_status != valid || !DateToFields(m_dt, f)) return kInvalidText;
    if (!pFormat) return std::string();
    std::string out;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int h12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
    const int yday0 = f.dayOfYear - 1;
    for (const char* p = pFormat; *p; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        bool alt = false;
        if (*p == '#') {
            alt = true;
            ++p;
        }
        switch (*p) {
        // A pattern that ends in "%" or "%#" must return here: p is on the terminator, and the
        // loop's ++p would step past it.
        case '\0':
            return out;
        case 'a':
            out += std::string(kDayNames[f.dayOfWeek], 3);
            break;
        case 'A':
            out += kDayNames[f.dayOfWeek];
            break;
        case 'b':
            out += std::string(kMonthNames[f.month - 1], 3);
            break;
        case 'B':
            out += kMonthNames[f.month - 1];
            break;
        case 'c':
            // The long form reads "Thursday, December 24, 2026 18:30:00", the short one "12/24/26
            // 18:30:00".
            if (alt)
                out += std::string(kDayNames[f.dayOfWeek]) + ", " + kMonthNames[f.month - 1] + " " +
                       Num(f.day, 2, true) + ", " + Num(f.year, 4, false) + " " + Num(f.hour, 2, false) + ":" +
                       Num(f.minute, 2, false) + ":" + Num(f.second, 2, false);
            else
                out += Num(f.month, 2, false) + "/" + Num(f.day, 2, false) + "/" + Num(f.year % 100, 2, false) + " " +
                       Num(f.hour, 2, false) + ":" + Num(f.minute, 2, false) + ":" + Num(f.second, 2, false);
            break;
        case 'd':
            out += Num(f.day, 2, alt);
            break;
        case 'H':
            out += Num(f.hour, 2, alt);
            break;
        case 'I':
            out += Num(h12, 2, alt);
            break;
        case 'j':
            out += Num(f.dayOfYear, 3, alt);
            break;
        case 'm':
            out += Num(f.month, 2, alt);
            break;
        case 'M':
            out += Num(f.minute, 2, alt);
            break;
        case 'p':
            out += f.hour < 12 ? "AM" : "PM";
            break;
        case 'S':
            out += Num(f.second, 2, alt);
            break;
        case 'U':
            // Week of the year with weeks starting on Sunday; days before the first Sunday are
            // week 0. If 1 January is a Saturday, (0 + 7 - 6) / 7 = 0, and the next day gives (1 +
            // 7 - 0) / 7 = 1.
            out += Num((yday0 + 7 - f.dayOfWeek) / 7, 2, alt);
            break;
        case 'w':
            out += Num(f.dayOfWeek, 1, false);
            break;
        case 'W':
            // The same count with weeks starting on Monday: (dayOfWeek + 6) % 7 renumbers Monday
            // to 0 and Sunday to 6.
            out += Num((yday0 + 7 - (f.dayOfWeek + 6) % 7) / 7, 2, alt);
            break;
        case 'x':
            if (alt)
                out += std::string(kDayNames[f.dayOfWeek]) + ", " + kMonthNames[f.month - 1] + " " +
                       Num(f.day, 2, true) + ", " + Num(f.year, 4, false);
            else
                out += Num(f.month, 2, false) + "/" + Num(f.day, 2, false) + "/" + Num(f.year % 100, 2, false);
            break;
        case 'X':
            out += Num(f.hour, 2, false) + ":" + Num(f.minute, 2, false) + ":" + Num(f.second, 2, false);
            break;
        case 'y':
            out += Num(f.year % 100, 2, alt);
            break;
        case 'Y':
            out += Num(f.year, 4, alt);
            break;
        case 'z':
        case 'Z': {
            std::time_t now = dcs::clock::NowUnixSeconds();
            std::tm tm{};
            char buf[64] = "";
            if (localtime_r(&now, &tm)) std::strftime(buf, sizeof buf, *p == 'z' ? "%z" : "%Z", &tm);
            out += buf;
            break;
        }
        case '%':
            out.push_back('%');
            break;
        default:
            // Unknown codes are copied as written.
            out.push_back('%');
            out.push_back(*p);
            break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// COleDateTimeSpan
// ---------------------------------------------------------------------------------------------
namespace
{
// Rounding to whole seconds before splitting keeps the parts consistent: 0.9999999 days becomes
// 86400 seconds, shown as 1 day 0 hours instead of 23:59:59.
long long TotalSeconds(double span)
{
    return std::llround(span * 86400.0);
}
} // namespace

COleDateTimeSpan::COleDateTimeSpan(double dblSpanSrc) : m_span(dblSpanSrc)
{
    // Infinity and NaN are marked invalid; the number itself is still stored.
    if (!std::isfinite(dblSpanSrc)) m_status = invalid;
}

COleDateTimeSpan::COleDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs)
{
    SetDateTimeSpan(lDays, nHours, nMins, nSecs);
}

double COleDateTimeSpan::GetTotalDays() const
{
    // The raw value, unlike the other totals, which are rounded to whole seconds first.
    return m_span;
}
double COleDateTimeSpan::GetTotalHours() const
{
    return static_cast<double>(TotalSeconds(m_span)) / 3600.0;
}
double COleDateTimeSpan::GetTotalMinutes() const
{
    return static_cast<double>(TotalSeconds(m_span)) / 60.0;
}
double COleDateTimeSpan::GetTotalSeconds() const
{
    return static_cast<double>(TotalSeconds(m_span));
}
LONG COleDateTimeSpan::GetDays() const
{
    return static_cast<LONG>(TotalSeconds(m_span) / 86400);
}
LONG COleDateTimeSpan::GetHours() const
{
    // Division and remainder truncate toward zero, so the parts share the sign of the span: -1.5
    // days is -129600 seconds, giving -1 day and -12 hours.
    return static_cast<LONG>(TotalSeconds(m_span) / 3600 % 24);
}
LONG COleDateTimeSpan::GetMinutes() const
{
    return static_cast<LONG>(TotalSeconds(m_span) / 60 % 60);
}
LONG COleDateTimeSpan::GetSeconds() const
{
    return static_cast<LONG>(TotalSeconds(m_span) % 60);
}

void COleDateTimeSpan::SetDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs)
{
    // Parts are summed without range checks, so 36 hours is simply 1.5 days, and negative parts
    // subtract.
    m_span = static_cast<double>(lDays) + nHours / 24.0 + nMins / 1440.0 + nSecs / 86400.0;
    m_status = valid;
}

COleDateTimeSpan COleDateTimeSpan::operator+(const COleDateTimeSpan& dateSpan) const
{
    COleDateTimeSpan r;
    if (m_status == null || dateSpan.m_status == null)
        r.m_status = null;
    else if (m_status != valid || dateSpan.m_status != valid)
        r.m_status = invalid;
    else
        r.m_span = m_span + dateSpan.m_span;
    return r;
}

COleDateTimeSpan COleDateTimeSpan::operator-(const COleDateTimeSpan& dateSpan) const
{
    return *this + (-dateSpan);
}

COleDateTimeSpan& COleDateTimeSpan::operator+=(const COleDateTimeSpan& dateSpan)
{
    return *this = *this + dateSpan;
}
COleDateTimeSpan& COleDateTimeSpan::operator-=(const COleDateTimeSpan& dateSpan)
{
    return *this = *this - dateSpan;
}

COleDateTimeSpan COleDateTimeSpan::operator-() const
{
    COleDateTimeSpan r(*this);
    // Only the number changes sign; the copied status lets operator- pass null and invalid on
    // through operator+.
    r.m_span = -m_span;
    return r;
}

bool COleDateTimeSpan::operator==(const COleDateTimeSpan& s) const
{
    if (m_status != s.m_status) return false;
    if (m_status == valid) return m_span == s.m_span;
    return m_status == null;
}
bool COleDateTimeSpan::operator<(const COleDateTimeSpan& s) const
{
    return m_status == valid && s.m_status == valid && m_span < s.m_span;
}
bool COleDateTimeSpan::operator>(const COleDateTimeSpan& s) const
{
    return m_status == valid && s.m_status == valid && m_span > s.m_span;
}
bool COleDateTimeSpan::operator<=(const COleDateTimeSpan& s) const
{
    return m_status == valid && s.m_status == valid && m_span <= s.m_span;
}
bool COleDateTimeSpan::operator>=(const COleDateTimeSpan& s) const
{
    return m_status == valid && s.m_status == valid && m_span >= s.m_span;
}

std::string COleDateTimeSpan::Format(const char* pFormat) const
{
    if (m_status == null) return std::string();
    if (m_status != valid) return "Invalid DateTimeSpan";
    if (!pFormat) return std::string();
    std::string out;
    for (const char* p = pFormat; *p; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        switch (*p) {
        case '\0':
            return out;
        case 'D':
            out += std::to_string(GetDays());
            break;
        case 'H':
            // The sign is left to %D, so that "%D %H:%M:%S" prints -1.5 days as "-1 12:00:00".
            out += Num(std::abs(GetHours()), 2, false);
            break;
        case 'M':
            out += Num(std::abs(GetMinutes()), 2, false);
            break;
        case 'S':
            out += Num(std::abs(GetSeconds()), 2, false);
            break;
        case '%':
            out.push_back('%');
            break;
        default:
            out.push_back('%');
            out.push_back(*p);
            break;
        }
    }
    return out;
}
