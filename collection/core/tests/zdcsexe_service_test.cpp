// The service thread in the program: ZDcsExe under the HMI runtime program starts its service
// thread from the main window's timer (state 1, then 2: SPing answers SERVER_ACTIVE) and, when
// the runtime releases it, finishes it (state 4) and ends; the same headless and with its main
// window shown (the Qt view on the offscreen platform). setupcopy32 is a stub here.
#include "collection/core/tests/CoreTestSupport.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

// The ThreadSanitizer build runs the program with the Qt view too slowly for its trace to
// arrive in time; the headless run covers the same service path there.
#if defined(__SANITIZE_THREAD__)
#define ZDCS_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZDCS_TEST_TSAN 1
#endif
#endif

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dcs::testkit::RunCapture;

using zdcsexe_test::kExample;
using zdcsexe_test::Read;
using zdcsexe_test::Write;

// The time of day in seconds of the runtime log's line at pos ("YYYY-MM-DD hh:mm:ss.mmm\t…"),
// -1 without one.
double LogLineSeconds(const std::string& log, std::size_t pos)
{
    if (pos == std::string::npos) return -1;
    const std::size_t begin = log.rfind('\n', pos);
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(log.c_str() + (begin == std::string::npos ? 0 : begin + 1), "%*d-%*d-%*d %d:%d:%lf", &h, &m, &sec) != 3)
        return -1;
    return h * 3600.0 + m * 60.0 + sec;
}

// The value of QT_QPA_PLATFORM (nullptr: no display, headless).
class ZDcsExeService : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ZDcsExeService, StartsTheServiceThreadAndFinishesItAtTheRelease)
{
#ifdef ZDCS_TEST_TSAN
    if (GetParam() != nullptr) GTEST_SKIP() << "the Qt view under ThreadSanitizer";
#endif
    dcs::testkit::TempDir root{"dcs_zdcsexe_svc"};
    dcs::testkit::ScopedEnv registry{"DCS_REGISTRY_DIR", (root.Path() / "registry").string()};
    dcs::testkit::ScopedEnv runtimeDir{"DCS_COM_RUNTIME_DIR", (root.Path() / "run").string()};
    dcs::testkit::ScopedEnv display{"DISPLAY", std::nullopt};
    dcs::testkit::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    std::optional<dcs::testkit::ScopedEnv> platform;
    if (GetParam() != nullptr)
        platform.emplace("QT_QPA_PLATFORM", GetParam());
    else
        platform.emplace("QT_QPA_PLATFORM", std::nullopt);
    const fs::path inst = root.Path() / "inst";
    zdcsexe_test::CopyPrograms(inst);
    const fs::path exe = inst / "ZDcsExe";
    std::string ini = std::regex_replace(Read(kExample / "ZDcs.ini"), std::regex("DebugLevel=[0-9]+"), "DebugLevel=4");
    ini = std::regex_replace(ini, std::regex("MachinesCount=[0-9]+"), "MachinesCount=0");
    Write(inst / "ZDcs.ini", ini);
    std::filesystem::copy_file(kExample / "global.xls", inst / "global.xls"); // the shift control's
    Write(inst / "setupcopy32", "#!/bin/sh\nexit 0\n");
    fs::permissions(inst / "setupcopy32", fs::perms::owner_all);
    for (int n = 1; n <= 3; ++n)
        fs::create_directories(inst / ("Shift." + std::to_string(n)));

#ifdef ZXLS_LIBRARY
    ASSERT_EQ(RunCapture({DCS_REGSVR, ZXLS_LIBRARY}, 30000, true).exitCode, 0);
#endif
    ASSERT_EQ(RunCapture({exe.string(), "/RegServer"}, 30000, true).exitCode, 0);
    ASSERT_EQ(RunCapture({(inst / "TraceView").string(), "/RegServer"}, 30000, true).exitCode, 0);
    ASSERT_EQ(RunCapture({HMIRUNTIME_PROGRAM, "/RegServer"}, 30000, true).exitCode, 0);
    const fs::path dir = root.Path();

    HANDLE runtime = dcs::win::StartProcess({HMIRUNTIME_PROGRAM, zdcsexe_test::WriteRuntimeProject(dir).string()});
    ASSERT_NE(runtime, nullptr);
    const std::string active = "ZDcsExe.DcsServiceItf.1\tSPing\t0x00000000\tSERVER_ACTIVE";
    std::string log;
    for (int i = 0; i < 400 && log.find(active) == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log = Read(dir / "line.log");
    }
    // State 1 first (the timer runs 2000 ms from the program's start), then state 2. A runtime
    // slow to send its first ping (a loaded machine) finds the program running already.
    const std::size_t down = log.find("ZDcsExe.DcsServiceItf.1\tSPing\t0x00000000\tSERVER_DOWN");
    const std::size_t firstPing = log.find("ZDcsExe.DcsServiceItf.1\tSPing\t");
    ASSERT_NE(log.find(active), std::string::npos) << log;
    const double created = LogLineSeconds(log, log.find("ZDcsExe.DcsServiceItf.1\tCreate\t"));
    if (LogLineSeconds(log, firstPing) - created < 1.0) {
        EXPECT_NE(down, std::string::npos) << log;
        EXPECT_LT(down, log.find(active));
    } else {
        EXPECT_TRUE(down == std::string::npos || down < log.find(active)) << log;
    }

    kill(static_cast<pid_t>(GetProcessId(runtime)), SIGTERM);
    ASSERT_EQ(WaitForSingleObject(runtime, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(runtime, &code);
    CloseHandle(runtime);
    log = Read(dir / "line.log");
    EXPECT_EQ(code, 0u) << log;
    EXPECT_NE(log.find("ZDcsExe.DcsServiceItf.1\tExit\t0x00000000\tpid="), std::string::npos) << log;

    std::string trace;
    for (int i = 0; i < 600 && trace.find("CDcsThread::FinishThread 2") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        trace = Read(inst / "TraceView_1.log");
    }
    for (const char* text : {"Vor 'g_spDcs->Init()'", "Send EVT_PROG_START", "Hinter 'g_spDcs->Init()'",
                             "CDcsThread::FinishThread 1", "CDcs::Finish 4", "CDcsThread::FinishThread 2"})
        EXPECT_NE(trace.find(text), std::string::npos) << text << "\n" << trace;
    EXPECT_LT(trace.find("CDcsThread::FinishThread 1"), trace.find("CDcsThread::FinishThread 2"));
}

INSTANTIATE_TEST_SUITE_P(Display, ZDcsExeService, ::testing::Values(nullptr, "offscreen"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param != nullptr ? "Qt" : "Headless");
                         });

} // namespace
