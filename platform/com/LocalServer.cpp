// Helpers of programs that are local servers (LocalServer.h).
#include "platform/com/LocalServer.h"

#include "platform/com/RpcInternal.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Messages.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <climits>

namespace dcs::com
{
namespace
{

bool Has(const char* s)
{
    return s && *s;
}

bool Write(const std::string& key, const std::string& name, const std::string& value)
{
    return RegWriteString(HKEY_CLASSES_ROOT, key, name, value);
}

// "/opt/app/server" gives "server"; a path without a slash comes back whole.
std::string FileName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A class factory of a local server: LockServer keeps the server process running.
class LocalServerFactory final : public ComObject<LocalServerFactory, IClassFactory>
{
  public:
    explicit LocalServerFactory(CreatorFunction create) : create_(create) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        return create_(outer, riid, ppv);
    }
    // Each lock must be paired with an unlock: an outstanding one keeps LocalServerInUse true, and
    // with it RunLocalServer looping.
    HRESULT LockServer(BOOL lock) override
    {
        if (lock)
            CoAddRefServerProcess();
        else
            CoReleaseServerProcess();
        return S_OK;
    }

  private:
    CreatorFunction create_;
};

} // namespace

ServerCommand ParseServerCommandLine(int argc, const char* const* argv)
{
    // Unknown arguments are skipped and the first known switch decides, so "data.txt /Embedding"
    // gives Embedding. Only one leading character is stripped: "--Embedding" is compared as
    // "-Embedding" and does not match.
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const char* a = argv[i];
        if (*a == '/' || *a == '-') ++a;
        auto is = [&](const char* s) { return strcasecmp(a, s) == 0; };
        if (is("RegServer") || is("Register")) return ServerCommand::RegServer;
        if (is("UnregServer") || is("Unregister")) return ServerCommand::UnregServer;
        if (is("Embedding") || is("Automation")) return ServerCommand::Embedding;
    }
    return ServerCommand::Run;
}

std::string CurrentProgramPath()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the length comes from n. The empty string of a
    // failure makes RegisterLocalServer answer E_INVALIDARG.
    return std::string(buffer, static_cast<std::size_t>(n));
}

HRESULT RegisterLocalServer(const std::string& programPath, const ServerClass* classes, std::size_t count,
                            const ServerApp* app)
{
    // A null class array is accepted with a count of 0; then only the AppID entries are written,
    // if app asks for them.
    if ((!classes && count) || programPath.empty()) return E_INVALIDARG;
    const std::string commandLine = dcs::win::BuildCommandLine({programPath});
    const bool withApp = app && app->appId != GUID_NULL;
    const std::string appId = withApp ? GuidToString(app->appId) : std::string();
    for (std::size_t i = 0; i < count; ++i) {
        const ServerClass& c = classes[i];
        const std::string clsid = GuidToString(c.clsid);
        const std::string key = "CLSID\\" + clsid;
        const std::string description = c.description ? c.description : "";
        // The && chains stop at the first write that fails, and the remaining classes are then not
        // attempted.
        bool ok = Write(key, "", description) && Write(key + "\\LocalServer32", "", commandLine);
        if (withApp) ok = ok && Write(key, "AppID", appId);
        if (Has(c.progId)) {
            ok = ok && Write(key + "\\ProgID", "", c.progId) && Write(c.progId, "", description) &&
                 Write(std::string(c.progId) + "\\CLSID", "", clsid);
        }
        if (Has(c.versionIndependentProgId)) {
            const std::string vi = c.versionIndependentProgId;
            ok = ok && Write(key + "\\VersionIndependentProgID", "", vi) && Write(vi, "", description) &&
                 Write(vi + "\\CLSID", "", clsid);
            // CurVer leads from the version-independent name to the versioned one, so it is
            // written only when the class has both.
            if (Has(c.progId)) ok = ok && Write(vi + "\\CurVer", "", c.progId);
        }
        if (!ok) return SELFREG_E_CLASS;
    }
    if (withApp) {
        // The second key uses the bare file name, so a program at "/opt/app/server" gets
        // AppID\server, whatever its folder.
        const bool ok = Write("AppID\\" + appId, "", app->name ? app->name : "") &&
                        Write("AppID\\" + FileName(programPath), "AppID", appId);
        if (!ok) return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT UnregisterLocalServer(const std::string& programPath, const ServerClass* classes, std::size_t count,
                              const ServerApp* app)
{
    if (!classes && count) return E_INVALIDARG;
    // The result is that of the class entries alone; the outcome of the AppID deletions below does
    // not change it. An empty programPath is allowed here and only skips the file name key.
    const HRESULT hr = UnregisterServerClasses(classes, count);
    if (app && app->appId != GUID_NULL) {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, ("AppID\\" + GuidToString(app->appId)).c_str());
        if (!programPath.empty()) RegDeleteTreeA(HKEY_CLASSES_ROOT, ("AppID\\" + FileName(programPath)).c_str());
    }
    return hr;
}

LocalServerClassObjects::LocalServerClassObjects(const ServerClass* classes, std::size_t count)
    : classes_(classes), count_(count)
{
}

LocalServerClassObjects::~LocalServerClassObjects()
{
    Revoke();
}

HRESULT LocalServerClassObjects::Register()
{
    // Dropping earlier registrations first makes a repeated call start afresh instead of
    // registering each class twice.
    Revoke();
    for (std::size_t i = 0; i < count_; ++i) {
        IUnknown* factory = nullptr;
        HRESULT hr = LocalServerFactory::CreateObject(nullptr, IID_IUnknown, reinterpret_cast<void**>(&factory),
                                                      classes_[i].create);
        DWORD cookie = 0;
        if (SUCCEEDED(hr)) {
            hr = CoRegisterClassObject(classes_[i].clsid, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
            // CoRegisterClassObject holds its own reference on success, so this one is given up in
            // both cases; after a failed registration that lets the factory go.
            factory->Release();
        }
        if (FAILED(hr)) {
            Revoke();
            return hr;
        }
        // Only cookies of successful registrations get here, so Revoke can run at any point of the
        // loop.
        cookies_.push_back(cookie);
    }
    const HRESULT hr = CoResumeClassObjects();
    if (FAILED(hr)) {
        IErrorInfo* info = nullptr;
        GetErrorInfo(0, &info); // kept across the revocation
        Revoke();
        // With no saved info this passes null and clears whatever the revocation left, so
        // LocalServerStartError does not report an unrelated error.
        SetErrorInfo(0, info);
        if (info) info->Release();
    }
    return hr;
}

void LocalServerClassObjects::Revoke()
{
    for (DWORD cookie : cookies_)
        CoRevokeClassObject(cookie);
    // Emptying the list makes a second Revoke harmless, as when the destructor follows an explicit
    // call.
    cookies_.clear();
}

std::string LocalServerStartError(HRESULT hr)
{
    std::string words;
    IErrorInfo* info = nullptr;
    // GetErrorInfo answers S_FALSE, a success code, when there is none, hence the comparison with
    // S_OK.
    if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
        BSTR text = nullptr;
        if (SUCCEEDED(info->GetDescription(&text)) && text != nullptr)
            words = dcs::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
        SysFreeString(text);
        info->Release();
    }
    // This also covers error info whose description is empty.
    if (words.empty()) words = _com_error(hr).ErrorMessage();
    return words;
}

bool LocalServerInUse()
{
    return rpc::ExportedObjectCount() > 0 || ServerProcessReferences() > 0;
}

int RunLocalServer(DWORD idleMs)
{
    if (FAILED(ServeOtherProcesses())) return 1;
    using Clock = std::chrono::steady_clock;
    // The check runs about four times per idle span, held between 20 and 100 ms: an idleMs of 40
    // gives 20, 200 gives 50 and 5000 gives 100.
    const UINT period = idleMs == 0 ? 20 : std::min<UINT>(100, std::max<UINT>(20, idleMs / 4));
    // A timer without a window posts WM_TIMER to the thread's queue, which wakes GetMessage to
    // check for idleness even when no other message comes.
    const UINT_PTR timer = SetTimer(nullptr, 0, period, nullptr);
    // Counting from now gives the first client the full idleMs to arrive.
    Clock::time_point idleSince = Clock::now();
    int exitCode = 0;
    MSG m;
    for (;;) {
        // GetMessage answers 0 for WM_QUIT and -1 on an error, which ends the loop with exit code
        // 0.
        const BOOL got = GetMessage(&m, nullptr, 0, 0);
        if (got == 0) {
            exitCode = static_cast<int>(m.wParam);
            break;
        }
        if (got < 0) break;
        // The loop handles its own timer message here and does not dispatch it; timers of others
        // have a window or another id and go on below.
        if (m.message == WM_TIMER && m.hwnd == nullptr && m.wParam == timer) {
            if (LocalServerInUse()) {
                idleSince = Clock::now();
                continue;
            }
            // Idle time counts from the last tick that saw the server in use, so the end can come
            // up to about one period late.
            if (Clock::now() - idleSince < std::chrono::milliseconds(idleMs)) continue;
            // New clients go to a new server from here on; one that came meanwhile keeps this one.
            CoSuspendClassObjects();
            // Use is tested again because a client may have connected between the first test and
            // the suspension. Leaving here keeps the class objects suspended; otherwise they are
            // resumed and a full idle span starts over.
            if (!LocalServerInUse()) break;
            CoResumeClassObjects();
            idleSince = Clock::now();
            continue;
        }
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    KillTimer(nullptr, timer);
    return exitCode;
}

} // namespace dcs::com
