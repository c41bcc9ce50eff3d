// The program ZDcsExe: its registration by switch, and a run under the HMI runtime program
// with the trace window logging its lines, headless and with its main window shown (the Qt view
// on the offscreen platform). Each test installs copies of the programs in a folder of its own
// (ZDcs.ini and the text files beside them) with its own registry and COM runtime directory.
#include "collection/core/tests/CoreTestSupport.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Desktop.h"
#include "platform/win/Messages.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"
#include "platform/win/VersionInfo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dcs::testkit::RunCapture;

using zdcsexe_test::kExample;
using zdcsexe_test::Read;
using zdcsexe_test::Write;

// The default value (or the named value) of a key below HKCR; nullopt when absent.
std::optional<std::string> Value(const std::string& key, const char* name = nullptr)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
    char buf[1024] = {};
    DWORD type = 0, size = sizeof buf - 1;
    const LSTATUS st = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (st != ERROR_SUCCESS) return std::nullopt;
    return std::string(buf);
}

constexpr const char* kAppId = "{CD7C1687-FF90-4D5B-A08C-7A38EDEC515D}";
constexpr const char* kLibId = "{B31EA2D3-21DF-4D14-9A3C-65AC0F45CB16}";
constexpr const char* kService = "{9B98B0FF-DFB5-4CCD-A843-B33E18CF5619}";
constexpr const char* kVisi = "{0F1A71C3-D0F1-4B35-A27A-51A9AE345768}";

// An installation folder with copies of the programs, ZDcs.ini (DebugLevel as given) and the
// text files; registry and COM runtime directory of its own.
struct Installation {
    explicit Installation(const char* debugLevel = "0", bool withIni = true, const char* testClient = "0")
    {
        zdcsexe_test::CopyPrograms(inst);
        if (withIni) {
            std::string ini = std::regex_replace(Read(kExample / "ZDcs.ini"), std::regex("DebugLevel=[0-9]+"),
                                                 std::string("DebugLevel=") + debugLevel);
            ini = std::regex_replace(ini, std::regex("TestClient=[0-9]+"), std::string("TestClient=") + testClient);
            Write(inst / "ZDcs.ini", ini);
        }
    }
    bool Registered() const { return Value("CLSID\\" + std::string(kService) + "\\LocalServer32").has_value(); }

    dcs::testkit::TempDir root{"dcs_zdcsexe"};
    dcs::testkit::ScopedEnv registry{"DCS_REGISTRY_DIR", (root.Path() / "registry").string()};
    dcs::testkit::ScopedEnv runtime{"DCS_COM_RUNTIME_DIR", (root.Path() / "run").string()};
    // Headless unless a test names a display.
    dcs::testkit::ScopedEnv display{"DISPLAY", std::nullopt};
    dcs::testkit::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    dcs::testkit::ScopedEnv platform{"QT_QPA_PLATFORM", std::nullopt};
    fs::path inst = root.Path() / "inst";
    fs::path exe = inst / "ZDcsExe";
};

TEST(ZDcsExeProgram, RegistrationBySwitch)
{
    Installation in;
    auto r = RunCapture({in.exe.string(), "/RegServer"}, 30000, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Value(std::string("AppID\\") + kAppId), "ZDcsExe");
    EXPECT_EQ(Value("AppID\\ZDcsExe.EXE", "AppID"), kAppId);
    EXPECT_EQ(Value(std::string("TypeLib\\") + kLibId + "\\1.0"), "ZDcsExe 1.0 Type Library");
    for (const char* clsid : {kService, kVisi}) {
        const std::string key = std::string("CLSID\\") + clsid;
        EXPECT_NE(Value(key + "\\LocalServer32")->find(in.exe.filename().string()), std::string::npos);
        EXPECT_EQ(Value(key + "\\TypeLib"), kLibId);
        EXPECT_EQ(Value(key, "AppID"), kAppId);
    }
    EXPECT_EQ(Value(std::string("CLSID\\") + kService), "Zarvo DCS (internal,exe) - DcsServiceItf Class");
    EXPECT_EQ(Value("ZDcsExe.DcsServiceItf.1\\CLSID"), kService);
    EXPECT_EQ(Value("ZDcsExe.VisiItf"), "VisiItf Class");
    EXPECT_EQ(Value("ZDcsExe.VisiItf\\CurVer"), "ZDcsExe.VisiItf.1");

    r = RunCapture({in.exe.string(), "-unregserver"}, 30000, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(in.Registered());
    EXPECT_FALSE(Value(std::string("AppID\\") + kAppId).has_value());
    EXPECT_FALSE(Value(std::string("TypeLib\\") + kLibId + "\\1.0").has_value());
    EXPECT_FALSE(Value("ZDcsExe.VisiItf").has_value());

    // Started by COM: nothing written; started by hand: the entries written again.
    for (const char* sw : {"-Embedding", ""}) {
        HANDLE h = dcs::win::StartProcess(*sw ? std::vector<std::string>{in.exe.string(), sw}
                                              : std::vector<std::string>{in.exe.string()});
        ASSERT_NE(h, nullptr);
        bool registered = false;
        for (int i = 0; i < 40 && !registered; ++i) {
            std::this_thread::sleep_for(50ms);
            registered = in.Registered();
        }
        EXPECT_EQ(registered, *sw == '\0') << sw;
        EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << sw; // it runs
        kill(static_cast<pid_t>(GetProcessId(h)), SIGKILL);
        WaitForSingleObject(h, 10000);
        CloseHandle(h);
    }
}

// Data servers read the service's clock from its system item TIME only when the service's
// version is 1.3.0.2 or higher; below it they use the cells of older services.
TEST(ZDcsExeProgram, AnnouncesAVersionThatHasTheTimeItem)
{
    const std::optional<std::string> version = dcs::win::QueryVersionString(ZDCSEXE_PROGRAM, "ProductVersion");
    ASSERT_TRUE(version.has_value());
    std::vector<int> parts;
    std::stringstream text(*version);
    for (std::string part; std::getline(text, part, '.');)
        parts.push_back(std::atoi(part.c_str()));
    parts.resize(4);
    EXPECT_GE(parts, (std::vector<int>{1, 3, 0, 2})) << *version;
}

TEST(ZDcsExeProgram, WithoutIniNothingIsRegistered)
{
    Installation in("0", false);
    for (const char* sw : {"/RegServer", "/Register", ""}) {
        const auto r =
            RunCapture(*sw ? std::vector<std::string>{in.exe.string(), sw} : std::vector<std::string>{in.exe.string()},
                       30000, true);
        EXPECT_EQ(r.exitCode, 1) << sw << r.out;
        EXPECT_FALSE(in.Registered()) << sw;
    }
}

// A COM runtime folder that cannot be used ends the start with exit code 1 and the start
// message (stderr without a display) that names the folder and says why.
TEST(ZDcsExeProgram, AnUnusableComRuntimeFolderIsNamedWithTheReason)
{
    Installation in;
    for (const auto& c : dcs::testkit::UnusableComRuntimeFolders(in.root.Path())) {
        dcs::testkit::ScopedEnv runtime{"DCS_COM_RUNTIME_DIR", c.folder.string()};
        const auto r = RunCapture({in.exe.string(), "-Embedding"}, 30000, true);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        const std::string named = "Zarvo Data Collection System (exe): Other processes cannot reach this one through "
                                  "the COM runtime folder \"" +
                                  c.folder.string() + "\": ";
        EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    }
}

// Runs the HMI runtime program with ZDcsExe as its component until its first ping, then
// (after whileServed) stops it; the runtime's exit code and log.
struct RuntimeRun {
    explicit RuntimeRun(Installation& in, const std::function<void()>& whileServed = {})
    {
        EXPECT_EQ(RunCapture({in.exe.string(), "/RegServer"}, 30000, true).exitCode, 0);
        // A key that a start without switch would write again: COM starts the program with
        // -Embedding, which writes nothing.
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("TypeLib\\") + kLibId).c_str());
        EXPECT_EQ(RunCapture({(in.inst / "TraceView").string(), "/RegServer"}, 30000, true).exitCode, 0);
        EXPECT_EQ(RunCapture({HMIRUNTIME_PROGRAM, "/RegServer"}, 30000, true).exitCode, 0);
        const fs::path dir = in.root.Path();
        HANDLE runtime = dcs::win::StartProcess({HMIRUNTIME_PROGRAM, zdcsexe_test::WriteRuntimeProject(dir).string()});
        EXPECT_NE(runtime, nullptr);
        if (!runtime) return;
        for (int i = 0; i < 200 && log.find("\tSPing\t") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            log = Read(dir / "line.log");
        }
        if (whileServed) whileServed();
        std::this_thread::sleep_for(300ms);
        kill(static_cast<pid_t>(GetProcessId(runtime)), SIGTERM);
        EXPECT_EQ(WaitForSingleObject(runtime, 30000), WAIT_OBJECT_0);
        GetExitCodeProcess(runtime, &code);
        CloseHandle(runtime);
        log = Read(dir / "line.log");
    }
    DWORD code = 99;
    std::string log;
};

constexpr const char* kServiceLines[] = {"ZDcsExe.DcsServiceItf.1\tCreate\t0x00000000\t",
                                         "ZDcsExe.DcsServiceItf.1\tSVersionInfo\t0x00000000\t",
                                         "ZDcsExe.DcsServiceItf.1\tSInitServer\t0x00000000\tSERVER_ON_INIT\n",
                                         "ZDcsExe.DcsServiceItf.1\tSStartServer\t0x00000000\tSERVER_ACTIVE\n",
                                         "ZDcsExe.DcsServiceItf.1\tSPing\t0x00000000\tSERVER_DOWN counter=1\n",
                                         "ZDcsExe.DcsServiceItf.1\tSStopServer\t0x00000000\t\n",
                                         "ZDcsExe.DcsServiceItf.1\tSExitServer\t0x00000000\t\n",
                                         "ZDcsExe.DcsServiceItf.1\tExit\t0x00000000\tpid="};

// The windows of the desktop list with the main window's caption.
std::vector<dcs::win::desktop::Entry> MainWindows()
{
    std::vector<dcs::win::desktop::Entry> found;
    for (const auto& e : dcs::win::desktop::List())
        if (e.title == "Zarvo DCS") found.push_back(e);
    return found;
}

// The process id of the runtime's line "Exit" of the service program (0: none).
DWORD ExitedPid(const std::string& log)
{
    const std::string exit = "ZDcsExe.DcsServiceItf.1\tExit\t0x00000000\tpid=";
    const std::size_t at = log.find(exit);
    return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(log.substr(at + exit.size())));
}

TEST(ZDcsExeProgram, RunsUnderTheHmiRuntimeAndEndsWithItsRelease)
{
    Installation in("4"); // trace lines to the trace window
    std::size_t nWindows = 99;
    RuntimeRun run(in, [&] { nWindows = MainWindows().size(); });
    EXPECT_EQ(nWindows, 0u); // headless: no window shown
    EXPECT_EQ(run.code, 0u) << run.log;
    for (const char* line : kServiceLines)
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;

    // The trace window logs the service's lines (once a second, and when it closes).
    std::string trace;
    for (int i = 0; i < 300 && trace.find("Zeit zwischen 'SStopServer' und 'SExitServer' = ") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(50ms);
        trace = Read(in.inst / "TraceView_1.log");
    }
    for (const char* text : {"CDcsServiceItf::SInitServer", "CDcsServiceItf::SStopServer 1",
                             "CDcsServiceItf::SExitServer", "Zeit zwischen 'SStopServer' und 'SExitServer' = "})
        EXPECT_NE(trace.find(text), std::string::npos) << text << "\n" << trace;
    // The registration stays as it was (COM started the program with -Embedding).
    EXPECT_TRUE(in.Registered());
    EXPECT_FALSE(Value(std::string("TypeLib\\") + kLibId + "\\1.0").has_value());
}

// With a display the main window is shown, and the service is the one of the headless program:
// it serves the runtime, keeps running and serving when its window's close box is used while it
// runs (the window stays), and ends at the runtime's release, its window with it.
TEST(ZDcsExeProgram, WithADisplayShowsItsMainWindowAndServesAsHeadless)
{
    Installation in;
    dcs::testkit::ScopedEnv offscreen{"QT_QPA_PLATFORM", "offscreen"};
    std::vector<dcs::win::desktop::Entry> shown, afterClose;
    std::size_t nLogAtClose = std::string::npos;
    RuntimeRun run(in, [&] {
        for (int i = 0; i < 100 && shown.empty(); ++i) {
            shown = MainWindows();
            if (shown.empty()) std::this_thread::sleep_for(50ms);
        }
        if (shown.size() != 1) return;
        EXPECT_TRUE(dcs::win::desktop::Post(shown[0].hwnd, WM_CLOSE, 0, 0));
        std::this_thread::sleep_for(500ms);
        nLogAtClose = Read(in.root.Path() / "line.log").size();
        afterClose = MainWindows();
    });
    EXPECT_EQ(run.code, 0u) << run.log;
    for (const char* line : kServiceLines)
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].pid, ExitedPid(run.log)) << run.log;
    ASSERT_EQ(afterClose.size(), 1u);
    EXPECT_EQ(afterClose[0].hwnd, shown[0].hwnd);
    ASSERT_NE(nLogAtClose, std::string::npos);
    // The runtime's calls after the close were served.
    EXPECT_NE(run.log.find("ZDcsExe.DcsServiceItf.1\tSStopServer\t0x00000000\t", nLogAtClose), std::string::npos)
        << run.log;
    EXPECT_TRUE(MainWindows().empty());
}

TEST(ZDcsExeProgram, WithTestClientTheTestKernelIsLoadedInTheProgram)
{
    Installation in("0", true, "1");
    // The test kernel library as an installation registers it, playing a project of its own.
    const fs::path project = in.root.Path() / "testkernel";
    fs::create_directories(project);
    Write(project / "variables.vwl", "Ready 305 = 1\n");
    const std::string key = "CLSID\\{E5DECE31-CFB7-11D2-85CC-00A0C9E77613}";
    for (const auto& [sub, name, value] :
         {std::tuple<std::string, const char*, std::string>{key, "Project", project.string()},
          {key + "\\InprocServer32", nullptr, VW_TEST_KERNEL_LIB},
          {key + "\\InprocServer32", "ThreadingModel", "Both"}}) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(h);
    }
    RuntimeRun run(in);
    EXPECT_EQ(run.code, 0u) << run.log;
    for (const char* line : kServiceLines)
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
}

} // namespace
