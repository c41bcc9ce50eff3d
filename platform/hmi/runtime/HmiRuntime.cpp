// hmiruntime: the HMI runtime program. Runs a project (an INI file naming the variable list,
// the scenario and the text table) and serves its kernel, text server and controller to the
// processes of the user until the scenario ends or it is told to stop (SIGINT, SIGTERM).
//
//   hmiruntime <project.ini>     run the project
//   hmiruntime /RegServer        write the ProgID and CLSID keys of the runtime's classes
//   hmiruntime /UnregServer      remove them
//
// The keys name no program to start: creating the controller while no runtime runs fails at
// once (REGDB_E_CLASSNOTREG), as with the real runtime when it is down. The log file's lines
// are described in RuntimeLog.md.
#include "platform/com/Com.h"
#include "platform/com/LocalServer.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/Scenario.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/hmi/runtime/RuntimeProject.h"
#include "platform/win/FileSeam.h"
#include "platform/win/Messages.h"
#include "platform/win/Registry.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace
{

std::atomic<int> g_signal{0};

extern "C" void OnStopSignal(int sig)
{
    g_signal.store(sig);
}

std::shared_ptr<dcs::hmi::Runtime> g_runtime;
IUnknown* g_kernel = nullptr;
IUnknown* g_texts = nullptr;

HRESULT CreateControllerObject(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::hmi::CreateController(riid, ppv);
}
HRESULT CreateKernelObject(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!ppv) return E_POINTER;
    return g_kernel ? g_kernel->QueryInterface(riid, ppv) : CO_E_SERVER_STOPPING;
}
HRESULT CreateTextsObject(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!ppv) return E_POINTER;
    return g_texts ? g_texts->QueryInterface(riid, ppv) : CO_E_SERVER_STOPPING;
}

const dcs::com::ServerClass kClasses[] = {
    {dcs::hmi::CLSID_VWController, "VisiWin runtime controller", dcs::hmi::kControllerProgId, nullptr, nullptr,
     CreateControllerObject},
    {dcs::hmi::CLSID_VWKernel, "VisiWin runtime kernel", nullptr, nullptr, nullptr, CreateKernelObject},
    {dcs::hmi::CLSID_VWTextServer, "VisiWin runtime text server", nullptr, nullptr, nullptr, CreateTextsObject},
};

std::string ClsidText(const CLSID& clsid)
{
    OLECHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    std::string out;
    for (const OLECHAR* p = text; *p; ++p)
        out += static_cast<char>(*p);
    return out;
}

bool SetKeyValue(const std::string& key, const char* name, const std::string& value)
{
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const LSTATUS st = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                      static_cast<DWORD>(value.size() + 1));
    RegCloseKey(k);
    return st == ERROR_SUCCESS;
}

// The class keys (description, ProgID) and the ProgID keys; no LocalServer32.
int Register()
{
    bool ok = true;
    for (const auto& c : kClasses) {
        const std::string clsidKey = "CLSID\\" + ClsidText(c.clsid);
        ok = SetKeyValue(clsidKey, nullptr, c.description) && ok;
        if (!c.progId) continue;
        ok = SetKeyValue(clsidKey + "\\ProgID", nullptr, c.progId) && ok;
        ok = SetKeyValue(c.progId, nullptr, c.description) && ok;
        ok = SetKeyValue(std::string(c.progId) + "\\CLSID", nullptr, ClsidText(c.clsid)) && ok;
    }
    if (!ok) std::fprintf(stderr, "hmiruntime: the registry keys could not be written\n");
    return ok ? 0 : 1;
}

int Unregister()
{
    for (const auto& c : kClasses) {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + ClsidText(c.clsid)).c_str());
        if (c.progId) RegDeleteTreeA(HKEY_CLASSES_ROOT, c.progId);
    }
    return 0;
}

std::string Now()
{
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

} // namespace

namespace dcs::hmi
{

// The log: one line per call, on the console and in the log file (RuntimeLog.md).
class RuntimeLog
{
  public:
    bool Open(const std::string& path) { return file_.Open(path); }
    void Line(const std::string& component, const std::string& method, HRESULT hr, const std::string& state)
    {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        const std::string line = Now() + "\t" + component + "\t" + method + "\t" + code + "\t" + state;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        file_.Append(line);
        file_.Flush();
    }

  private:
    dcs::win::seam::LineAppender file_;
};

} // namespace dcs::hmi

int main(int argc, char** argv)
{
    using dcs::com::ServerCommand;
    const ServerCommand command = dcs::com::ParseServerCommandLine(argc, argv);
    if (command == ServerCommand::RegServer) return Register();
    if (command == ServerCommand::UnregServer) return Unregister();
    if (command == ServerCommand::Embedding || argc != 2) {
        std::fprintf(stderr, "usage: hmiruntime <project.ini> | /RegServer | /UnregServer\n");
        return 2;
    }

    dcs::hmi::RuntimeProject project;
    std::string error;
    if (!dcs::hmi::LoadRuntimeProject(argv[1], project, error)) {
        std::fprintf(stderr, "hmiruntime: %s\n", error.c_str());
        return 2;
    }
    g_runtime = std::make_shared<dcs::hmi::Runtime>();
    if (FAILED(g_runtime->Load(project.variables))) {
        std::fprintf(stderr, "hmiruntime: %s: the variable list cannot be loaded\n", project.variablesFile.c_str());
        return 2;
    }
    g_runtime->SetInitDelayMs(project.initReadyDelayMs);
    dcs::hmi::ScenarioPlayer player(g_runtime);
    if (!player.Load(project.scenario, error)) {
        std::fprintf(stderr, "hmiruntime: %s\n", error.c_str());
        return 2;
    }
    dcs::hmi::RuntimeLog log;
    if (!log.Open(project.logFile)) {
        std::fprintf(stderr, "hmiruntime: %s: the log file cannot be written\n", project.logFile.c_str());
        return 2;
    }

    dcs::hmi::RegisterVisiWinProxies();
    struct sigaction sa {
    };
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int code = 0;
    HRESULT hr = dcs::hmi::CreateKernel(g_runtime, IID_IUnknown, reinterpret_cast<void**>(&g_kernel));
    if (SUCCEEDED(hr))
        hr = dcs::hmi::CreateTextServer(std::make_shared<const dcs::hmi::TextTable>(project.texts), IID_IUnknown,
                                        reinterpret_cast<void**>(&g_texts));
    DWORD kernelRot = 0, textsRot = 0;
    dcs::com::LocalServerClassObjects objects(kClasses, std::size(kClasses));
    if (SUCCEEDED(hr)) {
        dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWKernel, g_kernel);
        dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWTextServer, g_texts);
        hr = RegisterActiveObject(g_kernel, dcs::hmi::CLSID_VWKernel, ACTIVEOBJECT_STRONG, &kernelRot);
        if (SUCCEEDED(hr))
            hr = RegisterActiveObject(g_texts, dcs::hmi::CLSID_VWTextServer, ACTIVEOBJECT_STRONG, &textsRot);
        if (SUCCEEDED(hr)) hr = objects.Register();
    }
    log.Line("hmiruntime", "Start", hr, "");
    if (FAILED(hr)) {
        code = 1;
    } else {
        player.Start();
        player.RunOnClock();
        // Ends the message loop on a stop signal or at the scenario's end.
        const DWORD mainThread = GetCurrentThreadId();
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (!done.load()) {
                if (g_signal.load() != 0 || player.Ended()) {
                    PostThreadMessage(mainThread, WM_QUIT, 0, 0);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0)
            DispatchMessage(&m);
        done.store(true);
        watcher.join();
        player.StopRunning();
        const int sig = g_signal.load();
        log.Line("hmiruntime",
                 sig == SIGINT    ? "Stop (SIGINT)"
                 : sig == SIGTERM ? "Stop (SIGTERM)"
                                  : "Stop (scenario end)",
                 S_OK, "");
    }
    objects.Revoke();
    if (textsRot) RevokeActiveObject(textsRot, nullptr);
    if (kernelRot) RevokeActiveObject(kernelRot, nullptr);
    dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWKernel, nullptr);
    dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWTextServer, nullptr);
    if (!project.valueLogFile.empty()) player.SaveLog(project.valueLogFile);
    if (g_texts) g_texts->Release();
    if (g_kernel) g_kernel->Release();
    g_texts = g_kernel = nullptr;
    CoUninitialize();
    g_runtime.reset();
    return code;
}
