/*
 * Checks OLE dates, stored as a double whose whole part counts days from 30 December 1899 and
 * whose fraction is the time of day. Text helps with the direction from date to locale text; the
 * parsing tests go the other way and compare the results through COleDateTime. Further tests cover
 * the null and invalid states, spans, and conversion to system and file times. Negative dates need
 * special care throughout, because their fraction still counts forward from midnight.
 */
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/OleDateTime.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// VarBstrFromDate allocates the string, so it is freed here after the copy. UTF-8 is named
// explicitly to keep the result independent of the current ANSI code page.
std::string Text(DATE d, LCID lcid, ULONG flags = 0)
{
    BSTR b = nullptr;
    EXPECT_EQ(VarBstrFromDate(d, lcid, flags, &b), S_OK);
    std::string s = dcs::WideToAnsi(std::u16string_view(b, SysStringLen(b)), CP_UTF8);
    SysFreeString(b);
    return s;
}

TEST(Date, FormatsOfKnownValues)
{
    const char* full = "%d.%m.%Y %H:%M:%S";
    EXPECT_EQ(COleDateTime(0.0).Format(full), "30.12.1899 00:00:00");
    EXPECT_EQ(COleDateTime(73501.5).Format(full), "27.03.2101 12:00:00");
    // The # flag drops leading zeros: 05 becomes 5 and 01 becomes 1.
    EXPECT_EQ(COleDateTime(2007, 1, 5, 0, 0, 0).Format("%#d.%#m.%y"), "5.1.07");
    // The date is the fifth day of its year, so %j pads it to 005 while %#j prints 5.
    EXPECT_EQ(COleDateTime(2007, 1, 5, 9, 7, 3).Format("%#H:%M %p %j %#j %A %b %%"), "9:07 AM 005 5 Friday Jan %");
    // Negative dates: the integer part is the day, the fraction the time of that day.
    EXPECT_EQ(COleDateTime(-1.25).Format(full), "29.12.1899 06:00:00");
    // Whole part 0 and fraction 0.5 mean noon on day 0, the same moment as +0.5.
    EXPECT_EQ(COleDateTime(-0.5).Format(full), "30.12.1899 12:00:00");
    // This and the next value are the first and last days of the supported range, the years 100 to
    // 9999.
    EXPECT_EQ(COleDateTime(-657434.0).Format(full), "01.01.0100 00:00:00");
    EXPECT_EQ(COleDateTime(2958465.0).Format("%Y-%m-%d"), "9999-12-31");
}

TEST(Date, VariantTextFormsByLocale)
{
    // One moment with both a date and a time part, printed below in each locale's order: day
    // first, month first and year first.
    const DATE xmas = COleDateTime(2026, 12, 24, 18, 30, 0);
    EXPECT_EQ(Text(xmas, 1031), "24.12.2026 18:30:00");
    EXPECT_EQ(Text(xmas, 1033), "12/24/2026 6:30:00 PM");
    // Time 0 prints the date only, date 0 the time only.
    EXPECT_EQ(Text(COleDateTime(2026, 1, 2, 0, 0, 0), 1031), "02.01.2026");
    EXPECT_EQ(Text(COleDateTime(2026, 1, 2, 0, 0, 0), 1033), "1/2/2026");
    // 0.75 * 24 = 18 hours. The whole part is 0, so no date is printed.
    EXPECT_EQ(Text(0.75, 1031), "18:00:00");
    EXPECT_EQ(Text(0.0, 1033), "12:00:00 AM");
    EXPECT_EQ(Text(0.0, 1031), "00:00:00");
    // These flags drop one half of a value that has both.
    EXPECT_EQ(Text(xmas, 1031, VAR_DATEVALUEONLY), "24.12.2026");
    EXPECT_EQ(Text(xmas, 1033, VAR_TIMEVALUEONLY), "6:30:00 PM");
    EXPECT_EQ(Text(xmas, 1041), "2026/12/24 18:30:00");

    // VariantChangeType uses the same forms, both ways.
    VARIANT v, t;
    v.vt = VT_DATE;
    v.date = xmas;
    // The destination must be a valid variant beforehand, since the conversion clears its old
    // content.
    VariantInit(&t);
    ASSERT_EQ(VariantChangeTypeEx(&t, &v, 1031, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(t.bstrVal), u"24.12.2026 18:30:00");
    // Source and destination are the same variant, so the text must be read before it is released.
    // Afterwards t holds a plain date and needs no clearing.
    ASSERT_EQ(VariantChangeTypeEx(&t, &t, 1031, 0, VT_DATE), S_OK);
    EXPECT_EQ(t.date, xmas);
}

TEST(Date, ParsesLocaleAndIsoTexts)
{
    COleDateTime de, us, iso;
    ASSERT_TRUE(de.ParseDateTime("24.12.2026 18:30:00", 0, 1031));
    ASSERT_TRUE(us.ParseDateTime("12/24/2026 6:30:00 PM", 0, 1033));
    // The ISO form is read with the same locale as the first text: year-first order does not
    // depend on it.
    ASSERT_TRUE(iso.ParseDateTime("2026-12-24 18:30:00", 0, 1031));
    EXPECT_EQ(de.m_dt, us.m_dt);
    EXPECT_EQ(de.m_dt, iso.m_dt);
    EXPECT_EQ(de.GetYear(), 2026);
    EXPECT_EQ(de.GetMonth(), 12);
    EXPECT_EQ(de.GetDay(), 24);
    EXPECT_EQ(de.GetHour(), 18);
    EXPECT_EQ(de.GetMinute(), 30);
    // Days are counted from Sunday = 1, so Thursday is 5.
    EXPECT_EQ(de.GetDayOfWeek(), 5); // a Thursday

    struct Case {
        const char* text;
        LCID lcid;
        const char* expect; // "%Y-%m-%d %H:%M:%S", or nullptr when refused
    };
    // A time alone lands on day 0, 1899-12-30. At 12 o'clock AM means hour 0 and PM hour 12.
    // Two-digit years split between the centuries: 26 gives 2026, 45 gives 1945. Impossible dates
    // and hours, a lone number and trailing text are refused.
    const Case cases[] = {
        {"24.12.2026", 1031, "2026-12-24 00:00:00"},
        {"18:30", 1031, "1899-12-30 18:30:00"},
        {"6:30 PM", 1033, "1899-12-30 18:30:00"},
        {"12:00:00 AM", 1033, "1899-12-30 00:00:00"},
        {"12 PM", 1033, "1899-12-30 12:00:00"},
        {"2026-12-24T18:30:05", 1033, "2026-12-24 18:30:05"},
        {"13/12/2026", 1033, "2026-12-13 00:00:00"}, // not a month-first date: day first
        {"1/2/26", 1033, "2026-01-02 00:00:00"},
        {"1.2.45", 1031, "1945-02-01 00:00:00"},
        {"24 December 2026", 1033, "2026-12-24 00:00:00"},
        {"Dezember 24, 2026 7:05:09", 1031, "2026-12-24 07:05:09"},
        {"24.12.2026 18:30:00.250", 1031, "2026-12-24 18:30:00"},
        {"  24.12.2026   18:30  ", 1031, "2026-12-24 18:30:00"},
        {"30.02.2026", 1031, nullptr},
        {"24.12.2026 25:00", 1031, nullptr},
        {"13 PM", 1033, nullptr},
        {"hello", 1033, nullptr},
        {"", 1033, nullptr},
        {"12", 1033, nullptr},
        {"24.12.2026 18:30; drop", 1031, nullptr},
    };
    for (const Case& c : cases) {
        COleDateTime d;
        const bool ok = d.ParseDateTime(c.text, 0, c.lcid);
        if (c.expect) {
            EXPECT_TRUE(ok) << c.text;
            EXPECT_EQ(d.Format("%Y-%m-%d %H:%M:%S"), c.expect) << c.text;
        } else {
            EXPECT_FALSE(ok) << c.text;
            // A refused text must also mark the object invalid, not just return false.
            EXPECT_EQ(d.GetStatus(), COleDateTime::invalid) << c.text;
        }
    }

    DATE only = 0;
    ASSERT_EQ(VarDateFromStr(u"24.12.2026 18:30", 1031, VAR_DATEVALUEONLY, &only), S_OK);
    EXPECT_EQ(only, COleDateTime(2026, 12, 24, 0, 0, 0).m_dt);
    ASSERT_EQ(VarDateFromStr(u"24.12.2026 18:30", 1031, VAR_TIMEVALUEONLY, &only), S_OK);
    // 18:30 is 18.5 / 24 = 0.7708333. The comparison allows for rounding in the last digits.
    EXPECT_DOUBLE_EQ(only, 0.770833333333333333);
    EXPECT_EQ(VarDateFromStr(u"x", 1031, 0, &only), DISP_E_TYPEMISMATCH);
}

TEST(Date, StatusArithmeticAndComparisons)
{
    COleDateTime a(2026, 3, 28, 23, 0, 0);
    const COleDateTime b = a + COleDateTimeSpan(0, 2, 0, 0);
    EXPECT_EQ(b.Format("%Y-%m-%d %H:%M"), "2026-03-29 01:00");
    EXPECT_EQ((b - a).GetTotalHours(), 2.0);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);

    // Across the epoch: arithmetic works on the continuous scale.
    COleDateTime early(1899, 12, 29, 18, 0, 0); // -1.75
    EXPECT_DOUBLE_EQ(early.m_dt, -1.75);
    // The stored -1.75 is day -1 plus 0.75, which is -0.25 on the continuous scale; adding 0.5
    // gives 0.25, or 06:00 on day 0. Adding to the stored number would give -1.25, which is 06:00
    // on day -1, earlier than the start.
    const COleDateTime later = early + COleDateTimeSpan(0, 12, 0, 0);
    EXPECT_EQ(later.Format("%Y-%m-%d %H:%M"), "1899-12-30 06:00");
    EXPECT_TRUE(early < later);
    EXPECT_DOUBLE_EQ((later - early).GetTotalHours(), 12.0);

    COleDateTime invalid;
    EXPECT_EQ(invalid.SetDateTime(2026, 2, 30, 0, 0, 0), COleDateTime::invalid);
    EXPECT_EQ(invalid.GetYear(), -1);
    EXPECT_EQ(invalid.Format("%Y"), "Invalid DateTime");
    COleDateTime null;
    null.SetStatus(COleDateTime::null);
    EXPECT_EQ(null.Format("%Y"), "");
    // An invalid date is neither less than, greater than nor equal to anything tested here, itself
    // included, whereas two null dates are equal.
    EXPECT_FALSE(invalid < a);
    EXPECT_FALSE(a < invalid);
    EXPECT_FALSE(invalid == invalid);
    EXPECT_TRUE(null == null);
    EXPECT_EQ((null + COleDateTimeSpan(1.0)).GetStatus(), COleDateTime::null);
    EXPECT_EQ((invalid + COleDateTimeSpan(1.0)).GetStatus(), COleDateTime::invalid);
    EXPECT_EQ((a - invalid).GetStatus(), COleDateTimeSpan::invalid);
    // One day past 9999-12-31 leaves the range, so the result turns invalid instead of wrapping.
    EXPECT_EQ((COleDateTime(9999, 12, 31, 0, 0, 0) + COleDateTimeSpan(1.0)).GetStatus(), COleDateTime::invalid);

    COleDateTimeSpan nullSpan;
    nullSpan.SetStatus(COleDateTimeSpan::null);
    COleDateTimeSpan invalidSpan;
    invalidSpan.SetStatus(COleDateTimeSpan::invalid);
    // When both states meet in a sum, null wins over invalid.
    EXPECT_EQ((nullSpan + invalidSpan).GetStatus(), COleDateTimeSpan::null);
    EXPECT_EQ((COleDateTimeSpan(1.0) + invalidSpan).GetStatus(), COleDateTimeSpan::invalid);
    const COleDateTimeSpan s(1, 2, 3, 4);
    EXPECT_EQ(s.GetDays(), 1);
    // The hours left over after whole days, 2 and not 26; GetTotalHours gives the whole span.
    EXPECT_EQ(s.GetHours(), 2);
    EXPECT_EQ(s.GetMinutes(), 3);
    EXPECT_EQ(s.GetSeconds(), 4);
    EXPECT_EQ(s.Format("%D %H:%M:%S"), "1 02:03:04");
    EXPECT_EQ((-s).GetHours(), -2);
}

TEST(Date, SystemTimeAndFileTime)
{
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(73501.5, &st));
    EXPECT_EQ(st.wYear, 2101);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 27);
    EXPECT_EQ(st.wHour, 12);
    // SYSTEMTIME counts weekdays from Sunday = 0, one less than GetDayOfWeek.
    EXPECT_EQ(st.wDayOfWeek, 0); // Sunday
    DATE back = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
    EXPECT_EQ(back, 73501.5);
    st.wMonth = 13;
    EXPECT_FALSE(SystemTimeToVariantTime(&st, &back));
    // 3000000 lies beyond 2958465, the last day of the year 9999.
    EXPECT_FALSE(VariantTimeToSystemTime(3e6, &st));

    // 1 January 1970 is 116444736000000000 ticks after 1601.
    const unsigned long long ticks = 116444736000000000ULL;
    // The first cast keeps the low 32 bits; the shift brings down the high half.
    const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const COleDateTime unixEpoch(ft);
    EXPECT_EQ(unixEpoch.Format("%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
    FILETIME again{};
    ASSERT_TRUE(dcs::DateToFileTime(unixEpoch.m_dt, again));
    EXPECT_EQ(again.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(again.dwHighDateTime, ft.dwHighDateTime);

    const COleDateTime now = COleDateTime::GetCurrentTime();
    EXPECT_EQ(now.GetStatus(), COleDateTime::valid);
    EXPECT_GE(now.GetYear(), 2024);
}

} // namespace
