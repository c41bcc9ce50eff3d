// hmiruntime: the HMI runtime program. Runs a project (an INI file naming the variable list,
// the scenario and the text table) and serves its kernel, text server and controller to the
// processes of the user until the scenario ends or it is told to stop (SIGINT, SIGTERM), and
// drives the project's server components through IVWService: each is created (in-process or
// as a local server, as its registration says), asked for IVWService, advised with an
// IVWServiceEvents sink and told SVersionInfo and SInitServer; then each gets SStartServer;
// SPing every ping interval with a rising live counter; at the end SStopServer in reverse
// order, SExitServer, release, and the runtime waits up to 60 s for each local-server process
// to exit. Exit code: 0 when every call succeeded with the state it should answer and every line
// of the log and the value log was written, 1 otherwise, 2 for a project that cannot be run.
//
//   hmiruntime <project.ini>     run the project
//   hmiruntime /RegServer        write the ProgID and CLSID keys of the runtime's classes
//   hmiruntime /UnregServer      remove them
//
// The keys name no program to start: creating the controller while no runtime runs fails at
// once (REGDB_E_CLASSNOTREG), as with the real runtime when it is down. The log file's lines
// are described in RuntimeLog.md.
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/LocalServer.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/Scenario.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/hmi/runtime/RuntimeProject.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/FileSeam.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Messages.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// "<time> TAB hmiruntime TAB Progress TAB TAB name=value name=value ...": numbers as the runtime
// reads them ("?" for a text). Not a call, so it goes to the console and not to the log file.
void ProgressLine(const dcs::hmi::Runtime& runtime, const std::vector<std::string>& names)
{
    std::string line = Now() + "\thmiruntime\tProgress\t\t";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const LONG id = runtime.Id(names[i]);
        line += (i ? " " : "") + names[i] + "=";
        double value = 0;
        if (SUCCEEDED(runtime.Get(id, &value))) {
            char number[64];
            std::snprintf(number, sizeof number, "%.15g", value);
            line += number;
        } else {
            line += "?";
        }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

const char* StateName(tagSERVER_STATE state)
{
    switch (state) {
    case SERVER_DOWN:
        return "SERVER_DOWN";
    case SERVER_PASSIVE:
        return "SERVER_PASSIVE";
    case SERVER_ACTIVE:
        return "SERVER_ACTIVE";
    case SERVER_ON_INIT:
        return "SERVER_ON_INIT";
    case SERVER_ON_EXIT:
        return "SERVER_ON_EXIT";
    }
    return "?";
}

// The runtime's sink on a component's IVWServiceEvents; nothing is expected on it.
class ServiceEventsSink : public dcs::com::ComObject<ServiceEventsSink, IVWServiceEvents>
{
  public:
    HRESULT SOnPing(LONG*, tagSERVER_STATE*) override { return S_OK; }
    HRESULT SOnShutDown(int) override { return S_OK; }
    HRESULT SOnInitReady(tagSERVER_STATE) override { return S_OK; }
};

// The program file of a class's local server (from its LocalServer32 command line), or "".
std::string LocalServerProgram(const CLSID& clsid)
{
    HKEY k = nullptr;
    const std::string key = "CLSID\\" + ClsidText(clsid) + "\\LocalServer32";
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    char buf[4096] = {};
    DWORD type = 0, size = sizeof buf - 1;
    const LSTATUS st = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (st != ERROR_SUCCESS) return {};
    const auto args = dcs::win::CommandLineToArgv(buf);
    return args.empty() ? std::string() : args.front();
}

// The processes of a program that this runtime started (COM starts a local server as a child of
// the process that creates its object); other runs of the same program are not ours to wait for.
std::vector<DWORD> ProcessesOf(const std::string& program)
{
    std::vector<DWORD> pids;
    if (program.empty()) return pids;
    const DWORD self = static_cast<DWORD>(::getpid());
    for (const auto& p : dcs::win::ListProcesses())
        if (p.path == program && p.parentPid == self) pids.push_back(p.pid);
    return pids;
}

// With a plant clock whose setting is allowed (DCS_CLOCK_SETTABLE=1): the run's shared clock
// offset in the per-user runtime directory, attached before anything is started so that every
// process of the run (components started by COM, the programs they start) moves with
// SetLocalTime. The file's path, or "" when the clock is not settable.
std::string AttachRunClock(std::string& error)
{
    const char* settable = std::getenv("DCS_CLOCK_SETTABLE");
    if (!dcs::clock::IsPlantClock() || !settable || std::strcmp(settable, "1") != 0) return {};
    std::string dir;
    if (const char* env = std::getenv("DCS_COM_RUNTIME_DIR"); env && *env)
        dir = env;
    else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        dir = std::string(xdg) + "/zarvodcs-com";
    else
        dir = "/tmp/zarvodcs-com-" + std::to_string(getuid());
    std::string why;
    if (FAILED(dcs::win::local::PrepareRuntimeDirectory(dir, why))) {
        error = why;
        return {};
    }
    const std::string file = dir + "/clock-" + std::to_string(getpid()) + ".offset";
    std::remove(file.c_str());
    if (!dcs::clock::AttachSharedOffset(file)) {
        error = file + ": the clock offset cannot be shared";
        return {};
    }
    return file;
}

} // namespace

namespace dcs::hmi
{

// The log: one line per call, on the console and in the log file (RuntimeLog.md).
class RuntimeLog
{
  public:
    bool Open(const std::string& path)
    {
        path_ = path;
        return file_.Open(path);
    }
    // A line could not be written to the log file (said once on stderr); the run's exit code
    // says so.
    bool Failed() const { return failed_; }
    void Line(const std::string& component, const std::string& method, HRESULT hr, const std::string& state)
    {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        const std::string line = Now() + "\t" + component + "\t" + method + "\t" + code + "\t" + state;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        file_.Append(line);
        if (!file_.Flush() && !failed_) {
            failed_ = true;
            std::fprintf(stderr, "hmiruntime: %s: a line could not be written to the log file (%s)\n", path_.c_str(),
                         std::strerror(errno));
        }
    }

  private:
    dcs::win::seam::LineAppender file_;
    std::string path_;
    bool failed_ = false;
};

} // namespace dcs::hmi

int main(int argc, char** argv)
{
    using dcs::com::ServerCommand;
    const ServerCommand command = dcs::com::ParseServerCommandLine(argc, argv);
    const char* exitWait = std::getenv("DCS_HMIRUNTIME_EXIT_WAIT_MS"); // for tests; default 60 s
    const unsigned exitWaitMs = exitWait ? static_cast<unsigned>(std::strtoul(exitWait, nullptr, 10)) : 60000;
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
    struct Component {
        std::string progId;
        CLSID clsid = GUID_NULL;
        IVWService* service = nullptr;
        IConnectionPoint* point = nullptr;
        DWORD cookie = 0;
        std::string program;        // the local server's program file, or ""
        std::vector<DWORD> started; // its processes this run started
        tagSERVER_STATE pingState = SERVER_DOWN;
        HRESULT pingResult = S_OK;
        bool pinged = false;
    };
    std::vector<Component> components;
    for (const auto& name : project.components) {
        Component c;
        c.progId = name;
        const std::u16string wide(name.begin(), name.end());
        if (FAILED(CLSIDFromProgID(wide.c_str(), &c.clsid))) {
            std::fprintf(stderr, "hmiruntime: %s: server component \"%s\" is not registered\n",
                         dcs::hmi::ProjectKeyPlace(project.file, "Components").c_str(), name.c_str());
            return 2;
        }
        components.push_back(std::move(c));
    }
    dcs::hmi::RuntimeLog log;
    if (!log.Open(project.logFile)) {
        std::fprintf(stderr, "hmiruntime: %s: the log file cannot be written\n", project.logFile.c_str());
        return 2;
    }

    error.clear();
    std::string clockFile = AttachRunClock(error);
    if (clockFile.empty() && !error.empty()) {
        std::fprintf(stderr, "hmiruntime: %s\n", error.c_str());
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
        // The class objects first: a client that finds the kernel in the running object table
        // finds the controller too.
        hr = objects.Register();
        if (SUCCEEDED(hr))
            hr = RegisterActiveObject(g_texts, dcs::hmi::CLSID_VWTextServer, ACTIVEOBJECT_STRONG, &textsRot);
        if (SUCCEEDED(hr))
            hr = RegisterActiveObject(g_kernel, dcs::hmi::CLSID_VWKernel, ACTIVEOBJECT_STRONG, &kernelRot);
    }
    log.Line("hmiruntime", "Start", hr, "");
    if (FAILED(hr)) {
        code = 1;
    } else {
        player.Start();
        player.RunOnClock();
        bool failed = false;
        auto check = [&](const Component& c, const char* method, HRESULT r, const tagSERVER_STATE* state,
                         tagSERVER_STATE expected) {
            log.Line(c.progId, method, r, state ? StateName(*state) : "");
            if (FAILED(r) || (state && *state != expected)) failed = true;
        };
        ServiceEventsSink* sink = nullptr;
        ServiceEventsSink::Create(&sink);
        for (auto& c : components) {
            c.program = LocalServerProgram(c.clsid);
            const std::vector<DWORD> before = ProcessesOf(c.program);
            HRESULT r = CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                         dcs::uuidof<IVWService>(), reinterpret_cast<void**>(&c.service));
            for (DWORD pid : ProcessesOf(c.program))
                if (std::find(before.begin(), before.end(), pid) == before.end()) c.started.push_back(pid);
            check(c, "Create", r, nullptr, SERVER_DOWN);
            if (FAILED(r)) {
                c.service = nullptr;
                continue;
            }
            IConnectionPointContainer* cpc = nullptr;
            r = c.service->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
            if (SUCCEEDED(r)) {
                r = cpc->FindConnectionPoint(dcs::uuidof<IVWServiceEvents>(), &c.point);
                cpc->Release();
            }
            if (SUCCEEDED(r)) r = c.point->Advise(static_cast<IVWServiceEvents*>(sink), &c.cookie);
            check(c, "Advise", r, nullptr, SERVER_DOWN);
            BSTR description = nullptr, version = nullptr;
            r = c.service->SVersionInfo(&description, &version);
            SysFreeString(description);
            SysFreeString(version);
            check(c, "SVersionInfo", r, nullptr, SERVER_DOWN);
            tagSERVER_STATE state = SERVER_DOWN;
            r = c.service->SInitServer(0, &state);
            check(c, "SInitServer", r, &state, SERVER_ON_INIT);
        }
        for (auto& c : components) {
            if (!c.service) continue;
            tagSERVER_STATE state = SERVER_DOWN;
            const HRESULT r = c.service->SStartServer(0, &state);
            check(c, "SStartServer", r, &state, SERVER_ACTIVE);
        }

        // Serves calls, pings, and ends on a stop signal or at the scenario's end.
        LONG liveCounter = 0;
        // Progress lines (the project's Progress= variables) on the plant clock, to the console only.
        const ULONGLONG progressTicks = static_cast<ULONGLONG>(project.progressMs) * 10000u;
        ULONGLONG nextProgress = dcs::clock::NowLocalTicks();
        auto nextPing = std::chrono::steady_clock::now() + std::chrono::milliseconds(project.pingMs);
        bool quit = false;
        while (!quit && g_signal.load() == 0 && !player.Ended()) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG m;
            while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (m.message == WM_QUIT)
                    quit = true;
                else
                    DispatchMessage(&m);
            }
            if (!project.progress.empty() && dcs::clock::NowLocalTicks() >= nextProgress) {
                nextProgress = dcs::clock::NowLocalTicks() + progressTicks;
                ProgressLine(*g_runtime, project.progress);
            }
            if (std::chrono::steady_clock::now() < nextPing) continue;
            nextPing = std::chrono::steady_clock::now() + std::chrono::milliseconds(project.pingMs);
            ++liveCounter;
            for (auto& c : components) {
                if (!c.service) continue;
                LONG counter = liveCounter;
                tagSERVER_STATE state = SERVER_DOWN;
                const HRESULT r = c.service->SPing(&counter, &state);
                if (!c.pinged || state != c.pingState || r != c.pingResult)
                    log.Line(c.progId, "SPing", r,
                             std::string(StateName(state)) + " counter=" + std::to_string(liveCounter));
                c.pinged = true;
                c.pingState = state;
                c.pingResult = r;
            }
        }
        player.StopRunning();
        const int sig = g_signal.load();
        log.Line("hmiruntime",
                 sig == SIGINT    ? "Stop (SIGINT)"
                 : sig == SIGTERM ? "Stop (SIGTERM)"
                                  : "Stop (scenario end)",
                 S_OK, "");
        for (auto it = components.rbegin(); it != components.rend(); ++it)
            if (it->service) check(*it, "SStopServer", it->service->SStopServer(), nullptr, SERVER_DOWN);
        for (auto it = components.rbegin(); it != components.rend(); ++it)
            if (it->service) check(*it, "SExitServer", it->service->SExitServer(), nullptr, SERVER_DOWN);
        for (auto it = components.rbegin(); it != components.rend(); ++it) {
            if (it->point) {
                it->point->Unadvise(it->cookie);
                it->point->Release();
            }
            if (it->service) {
                it->service->Release();
                log.Line(it->progId, "Release", S_OK, "");
            }
            it->service = nullptr;
            it->point = nullptr;
        }
        sink->Release();
        const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitWaitMs);
        for (const auto& c : components) {
            for (DWORD pid : c.started) {
                bool running = true;
                for (;;) {
                    const auto now = ProcessesOf(c.program);
                    running = std::find(now.begin(), now.end(), pid) != now.end();
                    if (!running || std::chrono::steady_clock::now() >= waitUntil) break;
                    MSG m;
                    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
                        if (m.message != WM_QUIT) DispatchMessage(&m);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                log.Line(c.progId, running ? "Exit (still running)" : "Exit", running ? E_FAIL : S_OK,
                         "pid=" + std::to_string(pid));
                if (running) failed = true;
            }
        }
        code = failed ? 1 : 0;
    }
    objects.Revoke();
    if (textsRot) RevokeActiveObject(textsRot, nullptr);
    if (kernelRot) RevokeActiveObject(kernelRot, nullptr);
    dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWKernel, nullptr);
    dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWTextServer, nullptr);
    if (!project.valueLogFile.empty() && !player.SaveLog(project.valueLogFile)) {
        std::fprintf(stderr, "hmiruntime: %s: the value log could not be written (%s)\n", project.valueLogFile.c_str(),
                     std::strerror(errno));
        code = 1;
    }
    if (log.Failed()) code = 1;
    if (g_texts) g_texts->Release();
    if (g_kernel) g_kernel->Release();
    g_texts = g_kernel = nullptr;
    CoUninitialize();
    g_runtime.reset();
    if (!clockFile.empty()) std::remove(clockFile.c_str());
    return code;
}
