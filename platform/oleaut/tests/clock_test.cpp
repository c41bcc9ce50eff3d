/*
 * Tests calendar arithmetic, conversion between UTC and local time, parsing of the clock settings,
 * and a plant clock that can stand still, be advanced or run faster than real time. The ClockTest
 * fixture pins the process to a fixed Central European zone and afterwards resets the clock and
 * restores the zone, because both outlive a single test. Expected instants are written as
 * 100-nanosecond ticks since 1601 or as Unix seconds. Tests with a running clock compare against
 * bounds, since real sleeps and calls take a varying time.
 */
#include "platform/oleaut/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace
{

using namespace dcs;

constexpr long long kSecond = kFileTimeTicksPerSecond;

// Central European time with its summer time, written out so that no zone file is needed.
class ClockTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Copied into a string because the following setenv may invalidate the pointer getenv
        // returned. The optional stays empty when TZ was not set, which lets TearDown remove the
        // variable again.
        if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
        // POSIX counts offsets west of Greenwich as positive, so CET-1 is UTC+1. Summer time runs
        // from the last Sunday in March (at 02:00 by default) to the last Sunday in October at
        // 03:00 summer time.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override
    {
        clock::ResetClockForTest();
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Only fills in the fields; whether they mean local time or UTC is up to the caller.
    // wDayOfWeek stays 0, which the conversions accept.
    static SYSTEMTIME Local(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms)
    {
        SYSTEMTIME st{};
        st.wYear = y;
        st.wMonth = mo;
        st.wDay = d;
        st.wHour = h;
        st.wMinute = mi;
        st.wSecond = s;
        st.wMilliseconds = ms;
        return st;
    }
    static ULONGLONG Ticks(const SYSTEMTIME& st)
    {
        // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
        // value; after a failed conversion the result must not be relied on.
        ULONGLONG t = 0;
        EXPECT_TRUE(SystemTimeToFileTimeTicks(st, t));
        return t;
    }

  private:
    std::optional<std::string> savedTz_;
};

TEST(Calendar, CivilDaysWeekdaysAndFileTimeLimits)
{
    // days counts from 1970-01-01 and weekday from Sunday as 0. 1899-12-30 is day zero of the
    // automation DATE type.
    struct {
        long long y;
        unsigned m, d;
        long long days;
        unsigned weekday;
    } const cases[] = {
        {1601, 1, 1, -134774, 1}, {1899, 12, 30, -25569, 6}, {1970, 1, 1, 0, 4},
        {2000, 2, 29, 11016, 2},  {2026, 12, 17, 20804, 4},  {9999, 12, 31, 2932896, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
        EXPECT_EQ(DayOfWeekFromDays(c.days), c.weekday);
    }
    // Every day from 1601 to 9999 comes back as itself, one day after the one before.
    long long prevY = 1600;
    // Starts from the day before 1601-01-01, so the first pass is accepted as a change of year.
    unsigned prevM = 12, prevD = 31;
    for (long long days = kFileTimeEpochDays; days <= 2932896; ++days) {
        long long y;
        unsigned m, d;
        CivilFromDays(days, y, m, d);
        // A day may follow the last one within a month, across a month end or across a year end.
        // The month case takes the length from DaysInMonth, so that function is checked along the
        // way.
        const bool next = (y == prevY && m == prevM && d == prevD + 1) ||
                          (y == prevY && m == prevM + 1 && d == 1 && prevD == DaysInMonth(prevY, prevM)) ||
                          (y == prevY + 1 && m == 1 && d == 1 && prevM == 12 && prevD == 31);
        // ASSERT stops at the first bad day; with about three million passes, EXPECT could flood
        // the log.
        ASSERT_TRUE(next) << y << "-" << m << "-" << d;
        ASSERT_EQ(DaysFromCivil(y, m, d), days);
        prevY = y;
        prevM = m;
        prevD = d;
    }
    EXPECT_EQ(DaysInMonth(1900, 2), 28u);
    EXPECT_EQ(DaysInMonth(2000, 2), 29u);

    SYSTEMTIME st{};
    // The largest value with the top bit clear still converts; one tick more is refused.
    ASSERT_TRUE(FileTimeTicksToSystemTime(0x7FFFFFFFFFFFFFFFULL, st));
    EXPECT_EQ(st.wYear, 30828);
    EXPECT_EQ(st.wMonth, 9);
    EXPECT_EQ(st.wDay, 14);
    EXPECT_EQ(st.wMilliseconds, 477);
    EXPECT_FALSE(FileTimeTicksToSystemTime(0x8000000000000000ULL, st));
    ULONGLONG t = 0;
    // The third value is wDayOfWeek, so this is 29 February 2026, a day that does not exist.
    st = SYSTEMTIME{2026, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTimeTicks(st, t));
    // 1000 milliseconds are refused and not carried into the next second.
    st = SYSTEMTIME{2026, 12, 0, 17, 5, 59, 59, 1000};
    EXPECT_FALSE(SystemTimeToFileTimeTicks(st, t));
    st = SYSTEMTIME{2026, 12, 0, 17, 5, 59, 59, 500};
    ASSERT_TRUE(SystemTimeToFileTimeTicks(st, t));
    // From 1601-01-01 to this date are 134774 + 20804 = 155578 days, or 13441939200 s; adding
    // 21599.5 s for 05:59:59.5 and multiplying by 10^7 gives this number.
    EXPECT_EQ(t, 134419607995000000ULL);
}

TEST_F(ClockTest, LocalOffsetFollowsTheZoneAndItsSummerTime)
{
    const ULONGLONG winter = Ticks(Local(2026, 12, 17, 4, 59, 59, 500)); // UTC
    const ULONGLONG summer = Ticks(Local(2026, 7, 1, 12, 0, 0, 0));
    // The offset depends on the date being converted, not on today's: one hour in December, two in
    // July.
    EXPECT_EQ(UtcTicksToLocal(winter), winter + 3600 * kSecond);
    EXPECT_EQ(UtcTicksToLocal(summer), summer + 7200 * kSecond);
    EXPECT_EQ(LocalTicksToUtc(winter + 3600 * kSecond), winter);
    EXPECT_EQ(LocalTicksToUtc(summer + 7200 * kSecond), summer);
    // 02:30 on the last Sunday of October happens twice; the later one is taken.
    EXPECT_EQ(LocalTicksToUtc(Ticks(Local(2026, 10, 25, 2, 30, 0, 0))), Ticks(Local(2026, 10, 25, 1, 30, 0, 0)));
}

TEST_F(ClockTest, ParsesGoodSettings)
{
    clock::Settings s;
    std::string error;
    ASSERT_TRUE(clock::ParseSettings(nullptr, nullptr, nullptr, s, error));
    EXPECT_FALSE(s.set);
    ASSERT_TRUE(clock::ParseSettings("", "", "", s, error));
    EXPECT_FALSE(s.set);

    // The start text is read as local time. With a zero offset the expected ticks can be written
    // directly as UTC.
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_TRUE(clock::ParseSettings("2026-12-17 05:59:59.5", "60", "1797400000.123456789", s, error)) << error;
    EXPECT_TRUE(s.set);
    EXPECT_EQ(s.startUtcTicks, 134419607995000000ULL);
    EXPECT_EQ(s.rate, 60.0);
    EXPECT_TRUE(s.haveAnchor);
    // Checks the anchor down to the last nanosecond; a double could not hold this number exactly.
    EXPECT_EQ(s.anchorUnixNs, 1797400000123456789LL);

    // Seven fraction digits are exactly one tick each step, so .1234567 adds 1234567 ticks. The T
    // separator is accepted as well as a space.
    ASSERT_TRUE(clock::ParseSettings("2026-12-17T05:59:59.1234567", "0.000001", "1797400000", s, error)) << error;
    EXPECT_EQ(s.startUtcTicks, 134419607991234567ULL);
    EXPECT_EQ(s.rate, 0.000001);
    EXPECT_EQ(s.anchorUnixNs, 1797400000000000000LL);

    ASSERT_TRUE(clock::ParseSettings("2026-12-17 06:00:00", "100000", nullptr, s, error)) << error;
    EXPECT_EQ(s.rate, 100000.0);
    // s still held an anchor from the parse before, so this also shows that parsing clears it.
    EXPECT_FALSE(s.haveAnchor);
}

TEST(ClockSettings, RefusesWhatDoesNotParseNamingTheSetting)
{
    // A valid start, so that in the rows using it only the rate or the anchor can be at fault.
    const char* const start = "2026-12-17 05:59:59.5";
    struct {
        // name is the setting the error must blame. In the last two rows the value itself is fine,
        // but a rate or an anchor without a start is refused.
        const char *start, *rate, *anchor, *name;
    } const cases[] = {
        {"2026-12-17", nullptr, nullptr, "DCS_CLOCK_START"},
        {"2026-13-01 00:00:00", nullptr, nullptr, "DCS_CLOCK_START"},
        {"2026-02-29 00:00:00", nullptr, nullptr, "DCS_CLOCK_START"},
        {"2026-12-17 24:00:00", nullptr, nullptr, "DCS_CLOCK_START"},
        {"2026-12-17 05:59:60", nullptr, nullptr, "DCS_CLOCK_START"},
        {"2026-12-17 05:59:59.12345678", nullptr, nullptr, "DCS_CLOCK_START"},
        {"2026-12-17 05:59:59.", nullptr, nullptr, "DCS_CLOCK_START"},
        {"2026-12-17 05:59:59 ", nullptr, nullptr, "DCS_CLOCK_START"},
        {"17.12.2026 05:59:59", nullptr, nullptr, "DCS_CLOCK_START"},
        {"1600-12-31 23:59:59", nullptr, nullptr, "DCS_CLOCK_START"},
        {"now", nullptr, nullptr, "DCS_CLOCK_START"},
        {start, "0", nullptr, "DCS_CLOCK_RATE"},
        {start, "-1", nullptr, "DCS_CLOCK_RATE"},
        {start, "fast", nullptr, "DCS_CLOCK_RATE"},
        {start, "1e3", nullptr, "DCS_CLOCK_RATE"},
        {start, "100000.000001", nullptr, "DCS_CLOCK_RATE"},
        {start, "1.0000001", nullptr, "DCS_CLOCK_RATE"},
        {start, ".5", nullptr, "DCS_CLOCK_RATE"},
        {start, "99999999999999999999999", nullptr, "DCS_CLOCK_RATE"},
        {start, nullptr, "now", "DCS_CLOCK_ANCHOR"},
        {start, nullptr, "-5", "DCS_CLOCK_ANCHOR"},
        {start, nullptr, "1.2.3", "DCS_CLOCK_ANCHOR"},
        {start, nullptr, "1797400000.1234567891", "DCS_CLOCK_ANCHOR"},
        {start, nullptr, "9000000001", "DCS_CLOCK_ANCHOR"},
        {nullptr, "60", nullptr, "DCS_CLOCK_RATE"},
        {nullptr, nullptr, "1797400000", "DCS_CLOCK_ANCHOR"},
    };
    for (const auto& c : cases) {
        clock::Settings s;
        std::string error;
        // Picks the value the message must quote. It works because no row gives both a rate and an
        // anchor, and a row that gives either one expects that one to be blamed.
        const std::string value = c.anchor ? c.anchor : c.rate ? c.rate : c.start;
        SCOPED_TRACE(std::string(c.name) + " " + value);
        EXPECT_FALSE(clock::ParseSettings(c.start, c.rate, c.anchor, s, error));
        // rfind with position 0 returns 0 only if the message starts with this prefix, such as
        // DCS_CLOCK_RATE="60": followed by the reason.
        EXPECT_EQ(error.rfind(std::string(c.name) + "=\"" + value + "\": ", 0), 0u) << error;
    }
}

TEST_F(ClockTest, SetAdvanceRunAndReset)
{
    const ULONGLONG start = Ticks(Local(2026, 12, 17, 5, 59, 59, 500));
    // Without a rate argument the clock stands still at the given local time.
    ASSERT_TRUE(clock::SetClockForTest(Local(2026, 12, 17, 5, 59, 59, 500)));
    EXPECT_TRUE(clock::IsPlantClock());
    EXPECT_EQ(clock::NowLocalTicks(), start);
    EXPECT_EQ(clock::NowUtcTicks(), start - 3600 * kSecond);
    const ULONGLONG tick = clock::NowTickMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock::NowLocalTicks(), start) << "a stopped clock moves only when advanced";
    EXPECT_EQ(clock::NowTickMs(), tick);

    // One day in milliseconds; local time and tick count must both move by it, from Thursday the
    // 17th to Friday the 18th.
    clock::AdvanceClock(86400 * 1000ULL);
    SYSTEMTIME st{};
    clock::NowLocal(st);
    EXPECT_EQ(st.wDay, 18);
    EXPECT_EQ(st.wDayOfWeek, 5);
    EXPECT_EQ(st.wHour, 5);
    EXPECT_EQ(st.wMilliseconds, 500);
    EXPECT_EQ(clock::NowTickMs(), tick + 86400 * 1000ULL);
    EXPECT_EQ(clock::NowUnixSeconds(), 1797569999); // 2026-12-18 04:59:59 UTC

    // A running clock: 20 ms of real time at rate 1000 are at least 20 s of plant time.
    ASSERT_TRUE(clock::SetClockForTest(Local(2026, 12, 17, 5, 59, 59, 500), 1000.0));
    const ULONGLONG tick2 = clock::NowTickMs();
    EXPECT_GE(tick2, tick + 86400 * 1000ULL) << "setting the clock never turns the tick count back";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only a lower bound, because sleep_for may take longer than asked and each extra real
    // millisecond adds a plant second.
    EXPECT_GE(clock::NowLocalTicks(), start + 20 * kSecond);
    EXPECT_GE(clock::NowTickMs(), tick2 + 20000);

    const ULONGLONG tick3 = clock::NowTickMs();
    clock::ResetClockForTest();
    EXPECT_FALSE(clock::IsPlantClock());
    EXPECT_GE(clock::NowTickMs(), tick3) << "the tick count stays continuous";
    EXPECT_LT(clock::NowTickMs(), tick3 + 1000);
    // The two clocks are read one after the other, so a second may turn over in between.
    EXPECT_LE(std::llabs(static_cast<long long>(clock::NowUnixSeconds()) - static_cast<long long>(std::time(nullptr))),
              1);

    SYSTEMTIME bad = Local(2026, 2, 30, 0, 0, 0, 0);
    EXPECT_FALSE(clock::SetClockForTest(bad));
    EXPECT_FALSE(clock::SetClockForTest(Local(2026, 12, 17, 6, 0, 0, 0), -1.0));
    // The clock was reset above, so this shows that neither refused call installed a plant clock.
    EXPECT_FALSE(clock::IsPlantClock());
}

TEST_F(ClockTest, SettingsAnchoredInThePastRunFromTheirStart)
{
    clock::Settings s;
    std::string error;
    ASSERT_TRUE(clock::ParseSettings("2026-12-17 05:00:00", "60", nullptr, s, error)) << error;
    const auto realNow =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    s.haveAnchor = true;
    // The anchor is the real instant at which the plant clock showed its start time. Ten seconds
    // at rate 60 are 600 plant seconds, so local time should now be 05:10:00.
    s.anchorUnixNs = realNow - 10LL * 1000000000LL; // ten real seconds ago: ten plant minutes
    clock::ApplySettings(s);
    SYSTEMTIME st{};
    clock::NowLocal(st);
    EXPECT_EQ(st.wHour, 5);
    EXPECT_EQ(st.wMinute, 10);
    // Allows for the real time since realNow was read: 50 ms already make three plant seconds.
    EXPECT_LE(st.wSecond, 2);
}

} // namespace
