// StartPrg against programs nobody here wrote, and the delayed poster on the test clock.
#include "parameter/module/AppErr.h"
#include "parameter/module/ZarvoLib.h"
#include "parameter/module/tests/ZphTestSupport.h"

#include "platform/oleaut/Clock.h"
#include "platform/win/Messages.h"
#include "platform/win/Process.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

namespace
{

using namespace zph_test;
using dcs::zph::StartPrg;

// Starts real programs through StartPrg and checks the exit code, the error and the log lines,
// then checks when CZarvoLib delivers delayed messages. StartPrgError turns a thrown CBasicError
// into a value, so a test can compare its fields and then read the log. The poster tests stop the
// test clock, post to their own thread and collect with Arrived, which waits in real time, so the
// clock has to be advanced before a delayed record can be collected.
class ZphStartPrgTest : public ZphStartedInFolder
{
  protected:
    // The error StartPrg throws, or nothing when it returned.
    std::optional<_ERROR_INFO> StartPrgError(const std::string& strCommandLine, DWORD dwTimeoutMs)
    {
        try {
            StartPrg(strCommandLine, dwTimeoutMs);
        } catch (const CBasicError& e) {
            return e.GetErrorInfo();
        }
        return std::nullopt;
    }
};

TEST_F(ZphStartPrgTest, ReturnsTheExitCodeAndLogsIt)
{
    const std::string strCommand = std::string(dcs::testkit::kPython) + " -c \"import sys; sys.exit(3)\"";
    EXPECT_EQ(StartPrg(strCommand, 10000), 3);
    const std::string strLog = ReadLog("ZPH.log");
    EXPECT_NE(strLog.find("; Start program: " + strCommand), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("; Program ended, exit code: 3"), std::string::npos) << strLog;
}

TEST_F(ZphStartPrgTest, QuotedArgumentWithBlanksArrivesWhole)
{
    const fs::path out = m_dir / "arg.txt";
    // The double blank, the semicolon and $HOME would change if a shell or a plain split at blanks
    // took the line apart. The output path stands without quotes, so the test folder's path must
    // hold no blank.
    const std::string strCommand = std::string(dcs::testkit::kPython) +
                                   " -c \"import sys; open(sys.argv[1], 'w').write(sys.argv[2])\" " + out.string() +
                                   " \"two  blanks; $HOME\"";
    EXPECT_EQ(StartPrg(strCommand, 10000), 0);
    EXPECT_EQ(dcs::testkit::ReadFileText(out), "two  blanks; $HOME");
}

TEST_F(ZphStartPrgTest, MissingProgramIsError22WithOneErrorLogLine)
{
    const std::optional<_ERROR_INFO> error = StartPrgError("NOSUCHPROG.EXE -save", 1000);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->lErrorNo, 22);
    EXPECT_EQ(error->strFunction, "StartPrg");
    EXPECT_EQ(error->strExtMsg, "Command line: NOSUCHPROG.EXE -save");
    const std::vector<std::string> lines = LogLines("ZPH_erros.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("; Unit program failed: NOSUCHPROG.EXE -save"), std::string::npos) << lines[1];
}

// The program is ended at the time-out: a unit program left running would still act on its unit
// after the command failed.
TEST_F(ZphStartPrgTest, ProgramPastTheTimeOutIsEndedAndError23)
{
    const fs::path pidFile = m_dir / "pid";
    // $$ is the shell's pid, and exec puts sleep into that same process. Without exec the sleep
    // could live on as a child while the recorded pid is already gone.
    const std::string strCommand = "/bin/sh -c \"echo $$ > " + pidFile.string() + "; exec sleep 30\"";
    const auto start = std::chrono::steady_clock::now();
    const std::optional<_ERROR_INFO> error = StartPrgError(strCommand, 500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->lErrorNo, 23);
    EXPECT_EQ(error->strExtMsg, "Command line: " + strCommand);
    const int pid = std::atoi(dcs::testkit::ReadFileText(pidFile).c_str());
    // An empty pid file gives 0, and kill with pid 0 addresses the test's own process group, so
    // the check below would test the wrong processes.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the pid exists. An ended child that nobody
    // waited for still exists, so StartPrg must also have reaped it.
    EXPECT_NE(::kill(pid, 0), 0) << "the program still runs";
    EXPECT_NE(ReadLog("ZPH_erros.log").find("; Unit program failed: /bin/sh"), std::string::npos);
}

// The poster runs on the tick count: with a stopped test clock only AdvanceClock makes a record
// due.
class ZphPosterTest : public ::testing::Test
{
  protected:
    ZphPosterTest()
    {
        SYSTEMTIME st{2026, 3, 1, 2, 13, 57, 0, 0};
        dcs::clock::SetClockForTest(st, 0.0);
        dcs::clock::SetWaitsFollowClockForTest(true);
        // A thread gets its message queue with its first call of this kind, and messages posted to
        // a thread without a queue are lost. PM_NOREMOVE takes nothing out.
        MSG msg;
        ::PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE); // this thread's queue
    }
    ~ZphPosterTest() override
    {
        dcs::clock::SetWaitsFollowClockForTest(false);
        dcs::clock::ResetClockForTest();
    }
    // The wParam of the messages that arrive within ms (real time), in order.
    static std::vector<WPARAM> Arrived(int ms)
    {
        std::vector<WPARAM> got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        MSG msg;
        // Runs for the full time even after a message came, so surplus messages are caught too.
        // Messages with other numbers are taken out and dropped.
        while (std::chrono::steady_clock::now() < until) {
            while (::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                if (msg.message == WM_USER + 7) got.push_back(msg.wParam);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return got;
    }
};

TEST_F(ZphPosterTest, RecordsArriveInTheirOrderOnceDue)
{
    dcs::zph::CZarvoLib poster;
    poster.PostMessageDelayed(::GetCurrentThreadId(), WM_USER + 7, 1, 0, 1000);
    poster.PostMessageDelayed(::GetCurrentThreadId(), WM_USER + 7, 2, 0, 10);
    // Record 2 has a delay of 10 but was queued behind record 1 with 1000. At tick 999 it is long
    // due and still waits; at 1000 both arrive, as 1, 2.
    EXPECT_TRUE(Arrived(100).empty());
    dcs::clock::AdvanceClock(999);
    EXPECT_TRUE(Arrived(60).empty());
    dcs::clock::AdvanceClock(1);
    EXPECT_EQ(Arrived(150), (std::vector<WPARAM>{1, 2}));
}

TEST_F(ZphPosterTest, DelayZeroPostsAtOnce)
{
    dcs::zph::CZarvoLib poster;
    poster.PostMessageDelayed(::GetCurrentThreadId(), WM_USER + 7, 5, 0, 0);
    EXPECT_EQ(Arrived(150), (std::vector<WPARAM>{5}));
}

TEST_F(ZphPosterTest, DestructionWithQueuedRecordsReturnsAndDropsThem)
{
    // With the clock stopped neither record comes due, so a destructor that waited for them would
    // hang. Real time is measured around the inner block, whose end destroys the poster.
    const auto start = std::chrono::steady_clock::now();
    {
        dcs::zph::CZarvoLib poster;
        poster.PostMessageDelayed(::GetCurrentThreadId(), WM_USER + 7, 1, 0, 1000);
        poster.PostMessageDelayed(::GetCurrentThreadId(), WM_USER + 7, 2, 0, 2000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    dcs::clock::AdvanceClock(3000);
    EXPECT_TRUE(Arrived(100).empty());
}

} // namespace
