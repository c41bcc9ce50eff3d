/*
 * Checks how command lines are split and how child processes are started, watched and ended. Most
 * tests run a helper program with a subcommand such as "exit 3", wait on its process handle, and
 * then look at the exit code or at a file the helper wrote. The wait has to come first: a running
 * child reports STILL_ACTIVE, and its file may not be complete. Start leaves both handles to the
 * caller, who gives them back through Close.
 */
#include "platform/win/Files.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"

#include "win_test_support.h"

#include <chrono>
#include <filesystem>
#include <unistd.h>

using namespace dcs::win;
using dcs::win::test::ReadBytes;

namespace
{

class ProcessTest : public dcs::win::test::IsolatedTest
{
  protected:
    // The quotes keep a helper path with blanks together as one argument.
    std::string Helper() { return std::string("\"") + DCS_WIN_TEST_HELPER + "\""; }

    // Starts a command line; the process information (both handles to be closed).
    PROCESS_INFORMATION Start(std::string cmd, const char* cwd = nullptr)
    {
        // CreateProcessA takes a writable command line, so cmd is a copy that may be changed. A
        // failed start is recorded with EXPECT, because a fatal assertion can't be used in a
        // function that returns a value.
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                                   cwd, &si, &pi))
            << cmd << " error " << GetLastError();
        return pi;
    }
    static void Close(PROCESS_INFORMATION& pi)
    {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    static std::vector<std::string> SplitZeros(const std::string& s)
    {
        // A zero ends a string rather than separating two: "a\0\0" gives "a" and an empty string,
        // and empty input gives an empty list. Empty arguments therefore stay visible.
        std::vector<std::string> out;
        size_t p = 0;
        while (p < s.size()) {
            size_t z = s.find('\0', p);
            out.push_back(s.substr(p, z - p));
            p = z + 1;
        }
        return out;
    }
};

TEST(CommandLine, SplitsByWindowsRules)
{
    // Backslashes are special just before a quote. An even number is halved and the quote opens or
    // closes a part; with an odd number the quote is literal. So three backslashes and a quote
    // give one backslash and a quote, while four give two backslashes and start a quoted part. Two
    // quotes inside a quoted part give one.
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"prog \"a b c\"  d  e", {"prog", "a b c", "d", "e"}},
        {"prog \"ab\\\"c\"  \"\\\\\"  d", {"prog", "ab\"c", "\\", "d"}},
        {"prog a\\\\\\b d\"e f\"g h", {"prog", "a\\\\\\b", "de fg", "h"}},
        {"prog a\\\\\\\"b c d", {"prog", "a\\\"b", "c", "d"}},
        {"prog a\\\\\\\\\"b c\" d e", {"prog", "a\\\\b c", "d", "e"}},
        {"\"C:\\Program Files\\x.exe\" -COM=\"C:\\My Units\\u3.ini\"",
         {"C:\\Program Files\\x.exe", "-COM=C:\\My Units\\u3.ini"}},
        {"C:\\UNITS\\UNITPROG.EXE -LOAD -COM=C:\\UNITS\\UNIT3.INI",
         {"C:\\UNITS\\UNITPROG.EXE", "-LOAD", "-COM=C:\\UNITS\\UNIT3.INI"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog \"say \"\"hi\"\"\"", {"prog", "say \"hi\""}},
        {"  \t", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandLineToArgv(c.line), c.args) << c.line;
    // What QuoteArgument writes must be read back as one argument. The hard cases are the empty
    // string, which would vanish without quotes, and a backslash at the end, which could escape
    // the closing quote.
    for (std::string arg : {"plain", "two words", "quote\"inside", "trailing\\", "\\\\server\\share\\", "", "a\\\"b"})
        EXPECT_EQ(CommandLineToArgv("p " + QuoteArgument(arg)), (std::vector<std::string>{"p", arg})) << arg;
}

TEST_F(ProcessTest, WaitTimesOutWhileTheChildRuns)
{
    // The child sleeps twice as long as the first wait lasts, so that wait must time out. The
    // check for 990 instead of 1000 leaves room for clock rounding.
    PROCESS_INFORMATION pi = Start(Helper() + " sleep 2000");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 1000), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    Close(pi);
}

TEST_F(ProcessTest, ExitCodesAndTermination)
{
    PROCESS_INFORMATION pi = Start(Helper() + " exit 3");
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 3u);
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1)); // already ended
    Close(pi);

    // The long sleep makes sure the child is still running when it is ended, so 42 can only come
    // from TerminateProcess.
    pi = Start(Helper() + " sleep 60000");
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 42));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 42u);
    Close(pi);
}

TEST_F(ProcessTest, ArgumentsArriveWithoutAShell)
{
    std::string out = root_ + "/args.out";
    // The part with $(touch...) has no blank and must arrive as one literal argument. A shell
    // would run it and leave a file "pwned" in the current directory, which the last check looks
    // for.
    PROCESS_INFORMATION pi = Start(Helper() + " args " + out +
                                   " \"two words\" \"say \\\"hi\\\"\" $(touch${IFS}pwned);rm -COM=C:\\UNITS\\U3.INI");
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    Close(pi);
    EXPECT_EQ(SplitZeros(ReadBytes(out)), (std::vector<std::string>{"two words", "say \"hi\"", "$(touch${IFS}pwned);rm",
                                                                    "-COM=C:\\UNITS\\U3.INI"}));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(ProcessTest, ProgramsAreFoundThroughThePathMapping)
{
    std::filesystem::create_directories(driveC_ + "/Units");
    // The copy has no extension and another case than the command below, so starting it needs both
    // the case search and the .exe fallback.
    std::filesystem::copy_file(DCS_WIN_TEST_HELPER, driveC_ + "/Units/unithelper");
    PROCESS_INFORMATION pi = Start("C:\\UNITS\\UNITHELPER.EXE exit 5");
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 5u);
    Close(pi);

    // A bare name is looked up in PATH; the current directory is mapped too.
    auto oldPath = GetEnv("PATH");
    // The folder goes in front of the old PATH, which is put back below because the setting
    // belongs to the whole process.
    SetEnv("PATH", driveC_ + "/Units:" + oldPath.value_or("/usr/bin:/bin"));
    pi = Start("unithelper cwd " + root_ + "/cwd.out", "C:\\Units");
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    Close(pi);
    EXPECT_EQ(ReadBytes(root_ + "/cwd.out"), driveC_ + "/Units");
    SetEnv("PATH", oldPath);

    STARTUPINFOA si{};
    PROCESS_INFORMATION none{};
    char missing[] = "C:\\Units\\nothing.exe -x";
    // A missing program makes the call itself fail; the caller need not wait for a child to learn
    // of it.
    EXPECT_FALSE(CreateProcessA(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &none));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessTest, ChildrenInheritTheEnvironmentOrGetTheirOwn)
{
    SetEnv("ZarvoDcsDir", std::string("C:\\ZarvoDcs"));
    // Without an environment block the child gets the current variables, including the one just
    // set. Its value arrives as a Windows path, not mapped.
    PROCESS_INFORMATION pi = Start(Helper() + " env " + root_ + "/env.out ZarvoDcsDir");
    WaitForSingleObject(pi.hProcess, 10000);
    Close(pi);
    EXPECT_EQ(ReadBytes(root_ + "/env.out"), "C:\\ZarvoDcs");

    std::string cmd = Helper() + " env " + root_ + "/env2.out ONLY";
    // Each entry ends with a zero and one more zero ends the block; the literal's own terminator
    // supplies that last one.
    const char block[] = "ONLY=here\0OTHER=x\0";
    STARTUPINFOA si{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, const_cast<char*>(block), nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, 10000);
    Close(pi);
    EXPECT_EQ(ReadBytes(root_ + "/env2.out"), "here");
}

TEST_F(ProcessTest, RunProgramWithTimeOut)
{
    RunResult r = RunProgram({DCS_WIN_TEST_HELPER, "exit", "9"}, 10000);
    EXPECT_EQ(r.status, RunStatus::Exited);
    EXPECT_EQ(r.exitCode, 9u);
    // The program would run for 5000 ms but is given 200, so the result is a time-out and no exit
    // code is looked at.
    r = RunProgram({DCS_WIN_TEST_HELPER, "sleep", "5000"}, 200, true);
    EXPECT_EQ(r.status, RunStatus::TimedOut);
    r = RunProgram({"C:\\no\\such.exe"}, 1000);
    EXPECT_EQ(r.status, RunStatus::NotStarted);
    EXPECT_EQ(r.error, ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessTest, ListsRunningProcesses)
{
    PROCESS_INFORMATION pi = Start(Helper() + " sleep 3000");
    // The list is a snapshot, so it has to be taken after the child has started.
    std::vector<ProcessEntry> all = ListProcesses();
    auto find = [&](DWORD pid) {
        for (const auto& e : all)
            if (e.pid == pid) return e;
        // An unknown process gives an entry with empty strings, so the comparisons below fail
        // instead of reading past the list.
        return ProcessEntry{0, {}, {}};
    };
    EXPECT_EQ(find(static_cast<DWORD>(getpid())).path, ProgramPath());
    EXPECT_EQ(find(pi.dwProcessId).name, std::filesystem::path(DCS_WIN_TEST_HELPER).filename().string());
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    DWORD ids[4096], bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
    // EnumProcesses reports bytes, not entries; the division gives the end of the filled part of
    // ids.
    EXPECT_NE(std::find(ids, ids + bytes / sizeof(DWORD), pi.dwProcessId), ids + bytes / sizeof(DWORD));
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    Close(pi);
}

} // namespace
