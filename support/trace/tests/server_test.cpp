// The program TraceView: registration and its life as a process.
#include "foundation/BasicError.h"
#include "foundation/Trace.h"
#include "platform/com/Com.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Handle.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"
#include "support/trace/TraceViewItf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn, so that the variables set in SetUp reach the program.
extern char** environ;

namespace fs = std::filesystem;

namespace
{

// Missing keys and missing values give different marker texts, so that a test can tell them apart
// and a failure shows which it was. An empty name reads the key's default value.
std::string ReadValue(const std::string& key, const char* name = "")
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<no key>";
    char buf[1024] = {};
    // One byte less than the zeroed buffer, so the text ends with a zero even if the stored value
    // has none.
    DWORD type = 0, size = sizeof buf - 1;
    const LSTATUS st = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return st == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

// A copy of the program in a directory of its own (its logs lie beside it), a registry of its
// own, and no display.
class TraceViewProcessTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("dcs_traceview_proc_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "registry");
        m_program = m_dir / "TraceView";
        // The copy finds its own path as the server's path, and RegServerAndUnregServer compares
        // the registered one with it.
        fs::copy_file(DCS_TRACEVIEW_PROGRAM, m_program);
        ::setenv("DCS_REGISTRY_DIR", (m_dir / "registry").c_str(), 1);
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            ::unsetenv(v);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Starts the program without waiting; the caller has to collect the process with waitpid.
    pid_t Spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        std::string program = m_program.string();
        argv.push_back(program.data());
        // posix_spawn wants writable char pointers. The strings in copy and program own the
        // characters, so both must stay unchanged until the call is done.
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }
    int Run(const std::vector<std::string>& args)
    {
        int status = 0;
        waitpid(Spawn(args), &status, 0);
        // A program ended by a signal has no exit code; -1 cannot be mistaken for one.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path m_dir;
    fs::path m_program;
};

} // namespace

TEST_F(TraceViewProcessTest, RegServerAndUnregServer)
{
    ASSERT_EQ(Run({"/RegServer"}), 0);
    const std::string clsid = GuidToString(CLSID_DbgItf);
    EXPECT_EQ(ReadValue("CLSID\\" + clsid), "Zarvo & Co -- DebugItf Class");
    EXPECT_EQ(fs::path(ReadValue("CLSID\\" + clsid + "\\LocalServer32")), m_program);
    EXPECT_EQ(ReadValue("CLSID\\" + clsid, "AppID"), "{D0BAE724-9B2B-11D3-869A-00A0C9E77613}");
    EXPECT_EQ(ReadValue("TraceView.DbgItf.1\\CLSID"), clsid);
    EXPECT_EQ(ReadValue("TraceView.DbgItf\\CurVer"), "TraceView.DbgItf.1");
    EXPECT_EQ(ReadValue("AppID\\TraceView.EXE", "AppID"), "{D0BAE724-9B2B-11D3-869A-00A0C9E77613}");
    EXPECT_EQ(ReadValue("AppID\\{D0BAE724-9B2B-11D3-869A-00A0C9E77613}"), "TraceView");
    EXPECT_EQ(ReadValue("TypeLib\\{D0BAE723-9B2B-11D3-869A-00A0C9E77613}\\1.0"), "TraceView 1.0 Typbibliothek");
    EXPECT_EQ(ReadValue("Interface\\{D0BAE730-9B2B-11D3-869A-00A0C9E77613}"), "IDbgItf");

    // The switch is taken with a dash as well as with a slash.
    ASSERT_EQ(Run({"-UnregServer"}), 0);
    EXPECT_EQ(ReadValue("CLSID\\" + clsid), "<no key>");
    EXPECT_EQ(ReadValue("TraceView.DbgItf.1"), "<no key>");
    EXPECT_EQ(ReadValue("AppID\\TraceView.EXE"), "<no key>");
    EXPECT_EQ(ReadValue("TypeLib\\{D0BAE723-9B2B-11D3-869A-00A0C9E77613}"), "<no key>");
}

TEST_F(TraceViewProcessTest, UsageEndsTheProgram)
{
    EXPECT_EQ(Run({"/?"}), 0);
}

// A COM runtime folder that cannot be used ends the start with exit code 1 and one line on
// stderr that names the folder and says why.
TEST_F(TraceViewProcessTest, AnUnusableComRuntimeFolderIsNamedWithTheReason)
{
    for (const auto& c : dcs::testkit::UnusableComRuntimeFolders(m_dir)) {
        // Set for this pass of the loop only; the program started below inherits it.
        dcs::testkit::ScopedEnv runtime{"DCS_COM_RUNTIME_DIR", c.folder.string()};
        const auto r = dcs::testkit::RunCapture({m_program.string()}, 20000, true);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        const std::string named = "TraceView: Other processes cannot reach this one through the COM runtime folder \"" +
                                  c.folder.string() + "\": ";
        // The output must begin with the folder's message, while the reason may stand anywhere in
        // it.
        EXPECT_EQ(r.out.rfind(named, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    }
}

TEST_F(TraceViewProcessTest, StartedByHandRunsHeadlessUntilTerminated)
{
    const pid_t pid = Spawn({"/lines=20"});
    // A loaded machine may take a while to start the program: the signal goes once it is taken.
    dcs::testkit::WaitUntilProgramBlocks(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int status = 0;
    // With WNOHANG, 0 means that the process exists and has not ended.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0); // still running: no idle exit by hand
    // Sent again while it runs: one that came before the program set its handler is not lost.
    pid_t ended = 0;
    // Looks every 50 ms for up to 5 s and sends the signal on every tenth pass, that is twice a
    // second. The loop stops as soon as waitpid has collected the process, so no signal goes to a
    // process id that is already free.
    for (int i = 0; i < 100 && ended == 0; ++i) {
        if (i % 10 == 0) ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = waitpid(pid, &status, WNOHANG);
    }
    // The process is killed and collected before FAIL leaves the test, so that none stays behind.
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "TraceView did not end at SIGTERM";
    }
    // A normal exit with code 0 shows that the program handled SIGTERM and was not simply ended by
    // it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------------------------
// The trace client of this process and of client programs against TraceView started by COM
// ---------------------------------------------------------------------------------------------

namespace
{

using Clock = std::chrono::steady_clock;

// Checks the condition before the time, so one that already holds returns at once, even with a
// limit of zero. The steady clock keeps the limit free from changes of the system time.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A missing file gives no lines; LogLines relies on this, since a short run does not create all
// three logs.
std::vector<std::string> LinesOf(const fs::path& p)
{
    std::vector<std::string> lines;
    std::ifstream in(p, std::ios::binary);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// One runtime directory for COM's sockets per suite (short: socket paths are limited); per
// test a registry and a copy of the program of its own, whose logs lie beside it.
class TraceViewComTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        s_root = fs::temp_directory_path() / ("dcs_tvc_" + std::to_string(::getpid()));
        fs::remove_all(s_root);
        fs::create_directories(s_root / "run");
        fs::permissions(s_root / "run", fs::perms::owner_all);
        ::setenv("DCS_COM_RUNTIME_DIR", (s_root / "run").c_str(), 1);
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            ::unsetenv(v);
    }
    static void TearDownTestSuite() { fs::remove_all(s_root); }

    void SetUp() override
    {
        // The tests of the suite share one process, so the counter, not the process id, keeps
        // their directories apart.
        m_dir = s_root / ("t" + std::to_string(s_counter++));
        fs::create_directories(m_dir / "registry");
        ::setenv("DCS_REGISTRY_DIR", (m_dir / "registry").c_str(), 1);
        m_program = m_dir / "TraceView";
        fs::copy_file(DCS_TRACEVIEW_PROGRAM, m_program);
        // Registers this copy, so that COM starts it and no other. It has to follow the setting of
        // the registry directory, which the child process inherits.
        ASSERT_EQ(std::system((m_program.string() + " /RegServer").c_str()), 0);

        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        mi.strModuleName = "ZClient";
        mi.nProgState = PROGSTATE_RUNNING;
        // Without this flag no line is sent and no trace window is started, as
        // TraceFlagClearStartsNoTraceWindow shows.
        mi.dwTraceFlags = TRACE_TO_TRACEVIEW;
        dcs::trace::ResetTraceClient();
    }
    void TearDown() override
    {
        // The order matters: the client lets go of the window and the flag is cleared first, so
        // that no later trace starts a new server while the remaining ones are killed and waited
        // for. COM is closed last.
        dcs::trace::ResetTraceClient();
        CBasicError::GetModuleInfo().dwTraceFlags = 0;
        for (DWORD pid : ServerPids())
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        EXPECT_TRUE(WaitUntil([&] { return ServerPids().empty(); }, std::chrono::seconds(10)));
        CoUninitialize();
    }

    // The running instances of this test's copy of the program.
    std::vector<DWORD> ServerPids() const
    {
        std::vector<DWORD> pids;
        // Compares the full path, so a TraceView running from another directory is neither counted
        // nor killed.
        for (const auto& p : dcs::win::ListProcesses())
            if (p.path == m_program.string()) pids.push_back(p.pid);
        return pids;
    }
    // Every line of the three logs, oldest file first.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> all;
        // The order of the numbers is the order of writing as long as the log has not gone round
        // from file 3 to file 1.
        for (int n = 1; n <= 3; ++n)
            for (std::string& l : LinesOf(m_dir / ("TraceView_" + std::to_string(n) + ".log")))
                all.push_back(std::move(l));
        return all;
    }

    static inline fs::path s_root;
    static inline int s_counter = 0;
    fs::path m_dir;
    fs::path m_program;
};

} // namespace

TEST_F(TraceViewComTest, LinesFromAnotherProcessReachTheLogInOrder)
{
    constexpr int kLines = 1000;
    for (int i = 0; i < kLines; ++i)
        TraceOut("line %i\r\n", i);
    _ERROR_INFO e;
    e.strModule = "ZClient";
    e.strFunction = "CClient::Run";
    // The same 32 bits as 0x80004005, the form in which the log shows the number.
    e.lErrorNo = -2147467259;
    e.strErrorMsg = "Unspecified error";
    // The semicolon separates the fields of a log line, so one inside the text arrives as a comma:
    // "a,b".
    e.strExtMsg = "a;b";
    TraceErrorInfo(CBasicError(e));
    const dcs::trace::TraceStatistics stats = dcs::trace::GetTraceStatistics();
    EXPECT_EQ(ServerPids().size(), 1u);

    // Released by its only client, the trace window ends by itself and writes what it holds.
    dcs::trace::ResetTraceClient();
    // The log is complete only when the process has gone, since lines still queued are written as
    // it closes.
    EXPECT_TRUE(WaitUntil([&] { return ServerPids().empty(); }, std::chrono::seconds(20)));
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
    // The blank before the end is the carriage return of "\r\n", which the window turns into a
    // blank. The number in the last group must equal the line's index, which proves both order and
    // completeness.
    const std::regex shape(R"(^T; \d\d:\d\d:\d{4}; \d\d:\d\d:\d\d\.\d{3}; ZClient; \d+; line (\d+) $)");
    for (int i = 0; i < kLines; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
        EXPECT_EQ(std::stoi(m[1]), i);
    }
    EXPECT_EQ(lines[kLines].rfind("E; ", 0), 0u);
    // Module and function are padded with blanks into columns, so the blanks are part of the
    // expected text.
    EXPECT_NE(lines[kLines].find("; ZClient   ; CClient::Run             ; 0x80004005"), std::string::npos)
        << lines[kLines];
    EXPECT_NE(lines[kLines].find("; 0x80004005; Unspecified error"), std::string::npos) << lines[kLines];
    EXPECT_NE(lines[kLines].find("; a,b "), std::string::npos) << lines[kLines];
    EXPECT_EQ(stats.lCreateAttempts, 1u);
}

TEST_F(TraceViewComTest, RestartedTraceWindowIsFoundByTheSecondTry)
{
    TraceOut("first");
    const std::vector<DWORD> first = ServerPids();
    ASSERT_EQ(first.size(), 1u);
    const dcs::trace::TraceStatistics before = dcs::trace::GetTraceStatistics();

    ::kill(static_cast<pid_t>(first[0]), SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return ServerPids().empty(); }, std::chrono::seconds(10)));
    TraceOut("after the restart");
    const dcs::trace::TraceStatistics after = dcs::trace::GetTraceStatistics();
    // The old connection is dead after the kill. The trace call notices it, creates the object
    // once more and sends the same line again: one more attempt, one more line sent, none dropped.
    EXPECT_EQ(after.lCreateAttempts, before.lCreateAttempts + 1);
    EXPECT_EQ(after.lLinesSent, before.lLinesSent + 1);
    EXPECT_EQ(after.lLinesDropped, before.lLinesDropped);
    const std::vector<DWORD> second = ServerPids();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);

    dcs::trace::ResetTraceClient();
    EXPECT_TRUE(WaitUntil([&] { return ServerPids().empty(); }, std::chrono::seconds(20)));
    const std::vector<std::string> lines = LogLines();
    // Looks at the last line only: whether "first" got into the file before the kill depends on
    // timing.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("; ZClient; "), std::string::npos);
    // "after the restart" has 17 characters.
    EXPECT_EQ(lines.back().substr(lines.back().size() - 17), "after the restart");
}

TEST_F(TraceViewComTest, TraceFlagClearStartsNoTraceWindow)
{
    CBasicError::GetModuleInfo().dwTraceFlags = TRACE_DETAILED;
    TraceOut("not sent");
    TraceErrorInfo(CAppError(5, "", "F"));
    // Gives a server started against expectation time to show up in the process list.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ServerPids().empty());
}

TEST_F(TraceViewComTest, EightClientProcessesLoseNoLine)
{
    // 80,000 lines of a little under 60 bytes make about 4.5 MB. That spreads over the three files
    // of 2 MB without going round to the first, which would overwrite lines.
    constexpr int kClients = 8, kLines = 10000;
    std::vector<HANDLE> clients;
    for (int c = 0; c < kClients; ++c) {
        HANDLE h = dcs::win::StartProcess({DCS_TRACE_LOAD_CLIENT, std::to_string(c), std::to_string(kLines)});
        ASSERT_NE(h, nullptr);
        clients.push_back(h);
    }
    for (HANDLE h : clients) {
        // Up to four minutes for a client; the time is spent on a loaded machine, not in the
        // normal case.
        EXPECT_EQ(WaitForSingleObject(h, 240000), WAIT_OBJECT_0);
        // The client does not return 99, so a failed query cannot pass for success. Its 0 means
        // that it counted every line as sent and none as dropped.
        DWORD code = 99;
        GetExitCodeProcess(h, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(h);
    }
    EXPECT_TRUE(WaitUntil([&] { return ServerPids().empty(); }, std::chrono::seconds(20)));
    std::vector<long> next(kClients, 0);
    long total = 0;
    for (const std::string& l : LogLines()) {
        // The marker is 14 characters long. The search for "; C" starts behind it, skips the
        // number field and finds the client's text; 3 more characters lead to the id.
        const std::size_t at = l.find("; LoadClient; ");
        ASSERT_NE(at, std::string::npos) << l;
        int c = -1;
        long n = -1;
        const std::size_t text = l.find("; C", at + 14);
        ASSERT_NE(text, std::string::npos) << l;
        ASSERT_EQ(std::sscanf(l.c_str() + text + 3, "%d %ld", &c, &n), 2) << l;
        ASSERT_TRUE(c >= 0 && c < kClients) << l;
        // Lines of different clients may mix, but those of one client must come in order and
        // without a gap.
        EXPECT_EQ(n, next[c]++) << l;
        ++total;
    }
    // Lines missing at the end of a client's run leave no gap, so the total has to be checked too.
    EXPECT_EQ(total, static_cast<long>(kClients) * kLines);
}
