// The program TraceView: registration and its life as a process.
#include "platform/win/Registry.h"
#include "support/trace/TraceViewItf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace
{

std::string ReadValue(const std::string& key, const char* name = "")
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<no key>";
    char buf[1024] = {};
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
        fs::copy_file(DCS_TRACEVIEW_PROGRAM, m_program);
        ::setenv("DCS_REGISTRY_DIR", (m_dir / "registry").c_str(), 1);
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            ::unsetenv(v);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    pid_t Spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        std::string program = m_program.string();
        argv.push_back(program.data());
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

TEST_F(TraceViewProcessTest, StartedByHandRunsHeadlessUntilTerminated)
{
    const pid_t pid = Spawn({"/lines=20"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0); // still running: no idle exit by hand
    ::kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
