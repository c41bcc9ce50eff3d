/*
 * Tests the test kit's own helpers by using them the way other tests would. Where a destructor is
 * the thing under test, the fixture lives in an inner block and the checks after its closing brace
 * look at what it left behind. Plain state such as a counter or a thread id is handed in by
 * reference and read back afterwards.
 */
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/LineChild.h"

#include <fstream>

DCS_TESTKIT_FRESH_REGISTRY()

using namespace dcs::testkit;

TEST(TestKit, ChildProgramsReportHowTheyEnded)
{
    // A child ended by a signal is expected to report 128 plus the signal number: SIGTERM (15)
    // gives 143, and SIGKILL (9) after the 200 ms timeout gives 137. A program that cannot be
    // started gives 127.
    struct Case {
        std::vector<std::string> argv;
        int timeoutMs;
        int exitCode;
        bool timedOut;
        std::string out;
    } cases[] = {
        {{"/bin/sh", "-c", "printf 'a b'; exit 3"}, 10000, 3, false, "a b"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 10000, 128 + SIGTERM, false, ""},
        {{"/bin/sleep", "30"}, 200, 128 + SIGKILL, true, ""},
        {{"/nonexistent/program"}, 10000, 127, false, ""},
    };
    for (const auto& c : cases) {
        const RunResult r = RunCapture(c.argv, c.timeoutMs);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.argv.back();
        EXPECT_EQ(r.timedOut, c.timedOut) << c.argv.back();
        EXPECT_EQ(r.out, c.out) << c.argv.back();
    }
    const RunResult py = RunPython("import sys, configparser; print(sys.argv[1])", {"oracle"});
    EXPECT_EQ(py.exitCode, 0);
    EXPECT_EQ(py.out, "oracle\n");
}

TEST(TestKit, LineChildTakesEachLineOnceAndEndsItsChild)
{
    // This counter stands in for a clock, so the stamps grow with each call however fast the lines
    // arrive. It is declared outside the block because the child's callback refers to it until the
    // child is gone.
    double next = 1;
    {
        LineChild cat({"/bin/cat", ""}, [&next] { return next++; });
        cat.Send("ping 1");
        cat.Send("ping 2");
        const auto first = cat.Take("ping", 5000);
        const auto second = cat.Take("ping", 5000);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->text, "ping 1");
        EXPECT_EQ(second->text, "ping 2");
        EXPECT_LT(first->stamp, second->stamp);
        EXPECT_FALSE(cat.Take("ping", 50)); // both taken
        // Taking a line does not lower the count.
        EXPECT_EQ(cat.Count("ping"), 2u);
        EXPECT_TRUE(cat.IsRunning());
    }
    // A child the test has waited for itself does not hold up the end.
    const auto start = std::chrono::steady_clock::now();
    {
        LineChild sleeper({"/bin/sleep", "30"});
        const pid_t pid = sleeper.Pid();
        sleeper.Signal(SIGKILL);
        // This reaps the process, so none is left for the destructor to wait for.
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(TestKit, TemporaryDriveAndEnvironmentAreGivenBack)
{
    const char* before = std::getenv("DCS_DRIVE_C");
    // The text is copied because changing the environment may invalidate the pointer from getenv;
    // afterwards before is only compared with null.
    const std::string saved = before ? before : "";
    std::filesystem::path root;
    {
        TempDrive drive;
        root = drive.Drive().parent_path();
        EXPECT_EQ(std::string(std::getenv("DCS_DRIVE_C")), drive.Drive().string());
        std::ofstream(drive.Drive() / "file.txt") << "x";
        EXPECT_TRUE(std::filesystem::exists(drive.Data()));
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    const char* after = std::getenv("DCS_DRIVE_C");
    EXPECT_EQ(after ? std::string(after) : std::string(), saved);
    // The check above treats unset and empty alike; this one tells them apart.
    EXPECT_EQ(before == nullptr, after == nullptr);
    ASSERT_NE(std::getenv("DCS_REGISTRY_DIR"), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(std::getenv("DCS_REGISTRY_DIR")));
}

TEST(TestKit, StaThreadRunsCallsOnItsOwnThread)
{
    StaThread sta;
    EXPECT_EQ(sta.InitResult(), S_OK);
    DWORD seen = 0;
    // seen is read on the next line without a lock, so Run must not return before the call has
    // finished.
    sta.Run([&] { seen = GetCurrentThreadId(); });
    EXPECT_EQ(seen, sta.Id());
    EXPECT_NE(seen, GetCurrentThreadId());
}

TEST(TestKit, MissingServerLibraryIsReported)
{
    InprocServer server("/nonexistent/libZNone.so");
    EXPECT_TRUE(FAILED(server.Registered()));
    EXPECT_FALSE(server.Error().empty());
}
