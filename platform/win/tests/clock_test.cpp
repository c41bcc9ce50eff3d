// The plant clock as programs see it: through GetLocalTime, COleDateTime, GetTickCount and the
// message time stamps, in one process and across processes started with the same settings.
#include "platform/oleaut/Clock.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

// exitCode stays -1 when the helper could not be started or was ended by a signal, so it cannot be
// mistaken for an exit code of 0 or 2.
struct HelperRun {
    int exitCode = -1;
    std::string out, err;
};

// Takes over fd and closes it. The loop ends at end of file, which a pipe reports only once every
// write end is closed, so the caller must close its own copy first.
std::string Drain(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs the clock helper with args, in this process's environment with every DCS_CLOCK_
// setting replaced by those given.
HelperRun RunHelper(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& clock)
{
    // Inherited clock settings are dropped, so the helper sees just those the test passes, even
    // when the test program itself runs under a plant clock.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DCS_CLOCK_", 10) != 0) env.emplace_back(*e);
    for (const auto& [name, value] : clock)
        env.push_back(name + "=" + value);
    args.insert(args.begin(), DCS_CLOCK_TEST_HELPER);
    // These arrays point into the strings of args and env, so both vectors must be complete by
    // now: a later insertion could move the strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    HelperRun run;
    if (pipe(out) != 0 || pipe(err) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output and error become the write ends, and its copies of the read ends
    // are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process still held the write ends, Drain would wait forever, even after the
    // helper had exited.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return run;
    }
    std::string errText;
    // Both pipes are emptied at the same time. Reading one after the other could deadlock: a
    // helper blocked on a full error pipe would never close its output.
    std::thread errReader([&] { errText = Drain(err[0]); });
    run.out = Drain(out[0]);
    errReader.join();
    run.err = errText;
    int status = 0;
    // Only a normal exit yields a code.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

struct Reading {
    long long plant = 0; // UTC FILETIME ticks
    long long real = 0;  // ns since 1970
    std::string anchor;
};

// Reads whitespace-separated groups of plant time, real time and anchor, and stops at the first
// incomplete one. Malformed output thus shows up as a wrong number of readings, which the tests
// check first.
std::vector<Reading> Readings(const std::string& out)
{
    std::vector<Reading> readings;
    std::istringstream in(out);
    Reading r;
    while (in >> r.plant >> r.real >> r.anchor)
        readings.push_back(r);
    return readings;
}

long long RealNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Plant ticks at the real moment 0 of a reading's clock: equal for two processes on one clock.
long long PlantAtRealZero(const Reading& r, long long rate)
{
    // With plant = start + (real - anchor) / 100 * rate, subtracting real / 100 * rate leaves a
    // value that depends only on start, anchor and rate. Dividing before multiplying also avoids
    // overflow: about 1.8e18 ns times 60 would not fit in a long long.
    return r.plant - r.real / 100 * rate;
}

constexpr long long kFiftyMs = 500000; // FILETIME ticks

// Runs each test in a fixed time zone and puts the clock and TZ back afterwards, also when an
// ASSERT ends the test early.
class PlantClock : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
        // POSIX counts the offset westward, so CET-1 is one hour ahead of UTC, with summer time
        // from the last Sunday of March to the last Sunday of October. Helpers inherit the
        // variable through the environment.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override
    {
        dcs::clock::ResetClockForTest();
        // An unset TZ and an empty one mean different things, hence the optional.
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Converts a start text to UTC ticks with neither rate nor anchor given, for comparison with
    // what a helper prints.
    static long long StartTicks(const char* start)
    {
        dcs::clock::Settings s;
        std::string error;
        EXPECT_TRUE(dcs::clock::ParseSettings(start, nullptr, nullptr, s, error)) << error;
        return static_cast<long long>(s.startUtcTicks);
    }

  private:
    std::optional<std::string> savedTz_;
};

TEST_F(PlantClock, ShiftChangeMovesEveryReadingByTheSecondAdvanced)
{
    // The third field is the day of the week, so 4 is Thursday and 17 the day. No rate is passed
    // and the clock stands still, which allows the exact comparisons below.
    ASSERT_TRUE(dcs::clock::SetClockForTest(SYSTEMTIME{2026, 12, 4, 17, 5, 59, 59, 500}));

    SYSTEMTIME before{}, after{};
    GetLocalTime(&before);
    const COleDateTime oleBefore = COleDateTime::GetCurrentTime();
    const DWORD tickBefore = GetTickCount();
    const ULONGLONG tick64Before = GetTickCount64();
    FILETIME ftBefore{}, ftAfter{};
    GetSystemTimeAsFileTime(&ftBefore);
    SYSTEMTIME utc{};
    GetSystemTime(&utc);

    // 05:59:59.500 plus 1000 ms is 06:00:00.500, so second, minute and hour roll over together
    // while the milliseconds stay at 500.
    dcs::clock::AdvanceClock(1000);

    GetLocalTime(&after);
    const COleDateTime oleAfter = COleDateTime::GetCurrentTime();
    GetSystemTimeAsFileTime(&ftAfter);

    EXPECT_EQ(before.wHour, 5);
    EXPECT_EQ(before.wMinute, 59);
    EXPECT_EQ(before.wSecond, 59);
    EXPECT_EQ(before.wMilliseconds, 500);
    EXPECT_EQ(utc.wHour, 4) << "the local time is an hour ahead of UTC in winter";
    EXPECT_EQ(after.wDay, 17);
    EXPECT_EQ(after.wHour, 6);
    EXPECT_EQ(after.wMinute, 0);
    EXPECT_EQ(after.wSecond, 0);
    EXPECT_EQ(after.wMilliseconds, 500);

    EXPECT_EQ(oleBefore.GetHour(), 5);
    EXPECT_EQ(oleBefore.GetSecond(), 59);
    EXPECT_EQ(oleAfter.GetHour(), 6);
    EXPECT_EQ(oleAfter.GetSecond(), 0);
    EXPECT_EQ(oleAfter.GetDay(), 17);
    EXPECT_NEAR((oleAfter - oleBefore).GetTotalSeconds(), 1.0, 1e-6);

    // The unsigned difference stays right even if the 32-bit count wraps between the two readings.
    EXPECT_EQ(GetTickCount() - tickBefore, 1000u);
    EXPECT_EQ(GetTickCount64() - tick64Before, 1000u);
    // One second is 10000000 ticks of 100 ns.
    EXPECT_EQ(dcs::win::FileTimeToUInt64(ftAfter) - dcs::win::FileTimeToUInt64(ftBefore), 10000000u);

    // A message's time stamp is a reading of the same tick count.
    MSG msg{};
    // Peeking first makes sure the thread has a message queue, without which PostThreadMessage
    // fails.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 7, 0, 0));
    ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_USER + 7, WM_USER + 7, PM_REMOVE));
    EXPECT_EQ(msg.time, tickBefore + 1000u);

    // Waits keep real time: a stopped plant clock does not stop Sleep.
    const auto t0 = std::chrono::steady_clock::now();
    Sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    // The 30 ms slept do not appear in the tick count, which still shows only the second advanced
    // by hand.
    EXPECT_EQ(GetTickCount() - tickBefore, 1000u);
}

TEST_F(PlantClock, WaitsFollowThePlantClockOnlyWhenATestAsks)
{
    using Ms = std::chrono::milliseconds;
    const auto realMs = [](auto since) {
        return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - since).count();
    };
    ASSERT_TRUE(dcs::clock::SetClockForTest(SYSTEMTIME{2026, 12, 4, 17, 5, 59, 0, 0}, 100.0));
    auto t0 = std::chrono::steady_clock::now();
    Sleep(60);
    EXPECT_GE(realMs(t0), 60) << "real time unless asked";

    dcs::clock::SetWaitsFollowClockForTest(true);
    DWORD tick = GetTickCount();
    t0 = std::chrono::steady_clock::now();
    // At rate 100, 5000 ms of plant time pass in 50 ms. The limit of one second leaves room for a
    // busy machine, yet fails if the sleep took real time.
    Sleep(5000);
    EXPECT_LT(realMs(t0), 1000);
    // Converting the wait to real time must not end it early by the plant clock.
    EXPECT_GE(GetTickCount() - tick, 5000u);

    // Manual reset, not signalled, and never set, so the wait can end only by its timeout, after
    // about 30 ms of real time.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    tick = GetTickCount();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 3000), WAIT_TIMEOUT);
    EXPECT_LT(realMs(t0), 1000);
    EXPECT_GE(GetTickCount() - tick, 3000u);
    CloseHandle(event);

    MSG msg{};
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 3000, QS_ALLINPUT), WAIT_TIMEOUT);
    EXPECT_LT(realMs(t0), 1000);

    tick = GetTickCount();
    t0 = std::chrono::steady_clock::now();
    const UINT_PTR timer = SetTimer(nullptr, 0, 2000, nullptr);
    ASSERT_NE(timer, 0u);
    // Other messages are passed over until the timer fires; 2000 ms at rate 100 are 20 ms real.
    while (GetMessage(&msg, nullptr, 0, 0) && msg.message != WM_TIMER) {
    }
    KillTimer(nullptr, timer);
    EXPECT_LT(realMs(t0), 1500);
    EXPECT_GE(GetTickCount() - tick, 2000u);

    // A stopped plant clock leaves the waits real.
    ASSERT_TRUE(dcs::clock::SetClockForTest(SYSTEMTIME{2026, 12, 4, 17, 5, 59, 0, 0}));
    t0 = std::chrono::steady_clock::now();
    Sleep(40);
    EXPECT_GE(realMs(t0), 40);
    // INFINITE is a marker rather than a duration and must come through the conversion unchanged.
    EXPECT_EQ(dcs::clock::RealWaitMs(INFINITE), INFINITE);

    dcs::clock::ResetClockForTest();
    EXPECT_EQ(dcs::clock::RealWaitMs(1000), 1000u);
}

// Timer periods pace work: they follow a running plant clock without a test asking, so that a
// line played fast is evaluated as often per plant second; waits stay real.
TEST_F(PlantClock, TimerPeriodsFollowARunningPlantClockWhileWaitsStayReal)
{
    using Ms = std::chrono::milliseconds;
    const auto realMs = [](auto since) {
        return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - since).count();
    };
    struct PacingCase {
        double rate; // < 0: the computer's clock
        DWORD ms;
        DWORD real;
    };
    const SYSTEMTIME start{2026, 3, 1, 2, 13, 57, 0, 0};
    // Periods are divided by the rate and rounded up: 1000 / 3 gives 334, and 1000 / 100000 gives
    // 1 rather than 0. Zero and INFINITE pass unchanged, and a stopped clock (rate 0) leaves the
    // period as it is.
    for (const PacingCase& c : {PacingCase{-1, 1000, 1000}, PacingCase{0, 1000, 1000}, PacingCase{1, 1000, 1000},
                                PacingCase{3, 1000, 334}, PacingCase{20, 1000, 50}, PacingCase{20, 0, 0},
                                PacingCase{100000, 1000, 1}, PacingCase{20, INFINITE, INFINITE}}) {
        if (c.rate < 0)
            dcs::clock::ResetClockForTest();
        else
            ASSERT_TRUE(dcs::clock::SetClockForTest(start, c.rate));
        EXPECT_EQ(dcs::clock::PacingMs(c.ms), c.real) << "rate " << c.rate << ", " << c.ms << " ms";
    }

    ASSERT_TRUE(dcs::clock::SetClockForTest(start, 100.0));
    MSG msg{};
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD tick = GetTickCount();
    auto t0 = std::chrono::steady_clock::now();
    // No call to SetWaitsFollowClockForTest precedes this, yet 5000 ms are expected to take about
    // 50 ms real, while the Sleep below keeps its full 40 ms.
    const UINT_PTR timer = SetTimer(nullptr, 0, 5000, nullptr);
    ASSERT_NE(timer, 0u);
    while (GetMessage(&msg, nullptr, 0, 0) && msg.message != WM_TIMER) {
    }
    KillTimer(nullptr, timer);
    EXPECT_LT(realMs(t0), 2000);
    EXPECT_GE(GetTickCount() - tick, 5000u);

    t0 = std::chrono::steady_clock::now();
    Sleep(40);
    EXPECT_GE(realMs(t0), 40) << "a wait keeps real time";
    dcs::clock::ResetClockForTest();
}

TEST_F(PlantClock, ProcessesStartedWithTheSameSettingsReadOneTime)
{
    const char* start = "2026-12-17 05:59:59.5";
    const long long anchor = RealNowNs();
    // Adding 1000000000 and cutting off the leading 1 pads the fraction to nine digits: a
    // remainder of 5000000 becomes "005000000". Without the padding it would read as half a
    // second.
    const std::string anchorText =
        std::to_string(anchor / 1000000000) + "." + std::to_string(anchor % 1000000000 + 1000000000).substr(1);
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"DCS_CLOCK_START", start}, {"DCS_CLOCK_RATE", "60"}, {"DCS_CLOCK_ANCHOR", anchorText}};

    const HelperRun first = RunHelper({"read"}, settings);
    // Separates the two readings by a known minimum of real time, which the check on their
    // difference relies on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const HelperRun second = RunHelper({"read"}, settings);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const auto a = Readings(first.out), b = Readings(second.out);
    ASSERT_EQ(a.size(), 1u) << first.out;
    ASSERT_EQ(b.size(), 1u) << second.out;

    // Each read start + 60 x (real time - anchor), and the two agree with each other.
    const long long startTicks = StartTicks(start);
    for (const Reading& r : {a[0], b[0]}) {
        const long long expected = startTicks + (r.real - anchor) / 100 * 60;
        EXPECT_NEAR(static_cast<double>(r.plant), static_cast<double>(expected), kFiftyMs);
    }
    // 200 ms are 2000000 ticks, times 60 makes 120000000 ticks or 12 s; the time taken to start
    // the helpers only adds to that.
    EXPECT_GE(b[0].plant - a[0].plant, 60 * 2000000LL) << "200 ms real are 12 s of plant time";
    EXPECT_NEAR(static_cast<double>(PlantAtRealZero(a[0], 60)), static_cast<double>(PlantAtRealZero(b[0], 60)),
                kFiftyMs);
}

TEST_F(PlantClock, AProcessWithoutAnAnchorHandsItsOwnToTheProcessesItStarts)
{
    // No anchor is passed, and RunHelper removes any inherited one, so the first process has to
    // choose its own.
    const HelperRun run =
        RunHelper({"read-child"}, {{"DCS_CLOCK_START", "2026-12-17 05:59:59.5"}, {"DCS_CLOCK_RATE", "60"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto r = Readings(run.out);
    ASSERT_EQ(r.size(), 2u) << run.out;
    EXPECT_NE(r[0].anchor, "-");
    // Equal anchors put parent and child on one clock although they started at different moments.
    EXPECT_EQ(r[1].anchor, r[0].anchor);
    EXPECT_NEAR(static_cast<double>(PlantAtRealZero(r[0], 60)), static_cast<double>(PlantAtRealZero(r[1], 60)),
                kFiftyMs);
    // The parent started its plant clock at the start time.
    EXPECT_NEAR(static_cast<double>(r[0].plant), static_cast<double>(StartTicks("2026-12-17 05:59:59.5")),
                60.0 * 10000000); // read within a real second of its start
}

TEST_F(PlantClock, ASettingThatDoesNotParseStopsTheProgramWithItsName)
{
    struct {
        const char *name, *value;
    } const cases[] = {
        {"DCS_CLOCK_START", "2026-12-17 25:00:00"},
        {"DCS_CLOCK_RATE", "sixty"},
        {"DCS_CLOCK_ANCHOR", "yesterday"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> settings = {{c.name, c.value}};
        // A rate without a start is itself refused, so the other cases get a valid start and fail
        // only for the value under test.
        if (std::strcmp(c.name, "DCS_CLOCK_START") != 0)
            settings.emplace_back("DCS_CLOCK_START", "2026-12-17 06:00:00");
        const HelperRun run = RunHelper({"read"}, settings);
        EXPECT_EQ(run.exitCode, 2);
        // The message must quote the setting as name="value", so that the user sees which one to
        // correct.
        EXPECT_NE(run.err.find(std::string(c.name) + "=\"" + c.value + "\""), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << "refused before the program ran";
    }
    // A rate alone has no start to run from.
    const HelperRun rateOnly = RunHelper({"read"}, {{"DCS_CLOCK_RATE", "60"}});
    EXPECT_EQ(rateOnly.exitCode, 2);
    EXPECT_NE(rateOnly.err.find("DCS_CLOCK_RATE"), std::string::npos) << rateOnly.err;
    // Empty settings count as not set: the computer's clock.
    const HelperRun empty = RunHelper({"read"}, {{"DCS_CLOCK_START", ""}, {"DCS_CLOCK_RATE", ""}});
    ASSERT_EQ(empty.exitCode, 0) << empty.err;
    const auto r = Readings(empty.out);
    ASSERT_EQ(r.size(), 1u);
    // Converts nanoseconds since 1970 to FILETIME ticks: dividing by 100 gives the unit, and the
    // constant moves the origin back to 1601.
    EXPECT_NEAR(static_cast<double>(r[0].plant), static_cast<double>(r[0].real / 100 + dcs::kUnixEpochFileTime),
                kFiftyMs);
}

// SetLocalTime never sets the computer's clock, and a plant clock only when setting it is
// allowed and the run shares an offset (the shared case is tested across processes with the HMI
// runtime).
TEST_F(PlantClock, SetLocalTimeIsRefusedUnlessTheSimulatedClockMaySet)
{
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 3;
    t.wDay = 2;
    t.wHour = 20;
    unsetenv("DCS_CLOCK_SETTABLE");
    // Clears the error so that the check below sees the code set by this call, not one left from
    // earlier.
    SetLastError(0);
    EXPECT_FALSE(SetLocalTime(&t)); // the computer's clock
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);

    SYSTEMTIME start{};
    start.wYear = 2026;
    start.wMonth = 3;
    start.wDay = 2;
    start.wHour = 13;
    start.wMinute = 58;
    start.wSecond = 30;
    ASSERT_TRUE(dcs::clock::SetClockForTest(start));
    // The cast gives the list a single element type, which a bare nullptr beside string literals
    // would not allow.
    for (const char* settable : {static_cast<const char*>(nullptr), "0", "1"}) {
        if (settable)
            setenv("DCS_CLOCK_SETTABLE", settable, 1);
        else
            unsetenv("DCS_CLOCK_SETTABLE");
        SetLastError(0);
        EXPECT_FALSE(SetLocalTime(&t)) << (settable ? settable : "unset"); // "1": no shared offset here
        EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
        SYSTEMTIME now{};
        GetLocalTime(&now);
        // The refused call asked for 20:00; the stopped clock still reading 13:58 shows that it
        // changed nothing.
        EXPECT_EQ(now.wHour, 13);
        EXPECT_EQ(now.wMinute, 58);
    }
    // TearDown restores only TZ, so this variable is removed here for the tests that follow.
    unsetenv("DCS_CLOCK_SETTABLE");
}

} // namespace
