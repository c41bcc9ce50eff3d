/*
 * Starts, registers, runs and ends the stand-alone COM server program. InitInstance builds things
 * up in a fixed order: configuration and event list, sockets, OLE, class objects, registry
 * entries, interface table and main window. It notes in flags which steps succeeded, and
 * ExitInstance uses these flags to take down only what exists. One object map feeds both the class
 * objects and the registry entries, and other code can extend it. The additions are kept in lists
 * guarded by one mutex.
 */
#include "collection/core/ZDcsExeApp.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/DcsServiceItf.h"
#include "collection/core/DcsTexts.h"
#include "collection/core/DcsThread.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/VisiItf.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/com/Com.h"
#include "platform/com/LocalServer.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Messages.h"
#include "platform/win/Registry.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

#include <memory>
#include <mutex>

namespace
{

CZDcsExeApp* g_pApp = nullptr;

// The process-wide objects the application owns: configuration and event list.
std::unique_ptr<CIni> g_spIni;
std::unique_ptr<CEventList> g_spEventList;

// Guards both lists below. It is not recursive, so GetDcsObjectMap must not be called while it is
// held. The lists are created on first use, which lets static initialisers in other source files
// add entries.
std::mutex g_MapLock;
std::vector<tagDcsObjectMapEntry>& ExtraMapEntries()
{
    static std::vector<tagDcsObjectMapEntry> entries;
    return entries;
}

struct tagTypeLibInterface {
    IID iid;
    std::string strName;
};
std::vector<tagTypeLibInterface>& TypeLibInterfaces()
{
    static std::vector<tagTypeLibInterface> list;
    return list;
}
// The automation marshaler: interfaces described by a type library.
constexpr const char* PSOAINTERFACE = "{00020424-0000-0000-C000-000000000046}";

HRESULT CreateVisiItf(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CVisiItf::CreateObject(pUnkOuter, riid, ppv);
}

constexpr const char* MESSAGE_CAPTION = "Zarvo Data Collection System (exe)";             // string 104
constexpr const char* IDS_SOCKETS_INIT_FAILED = "Windows sockets initialization failed."; // 103
constexpr const char* IDS_OLE_INIT_FAILED =
    "OLE initialization failed.  Make sure that the OLE libraries are the correct version."; // 100

// An empty name sets the key's default value, and missing parent keys are created on the way. The
// stored size includes the terminating zero, as REG_SZ data requires.
bool SetKeyValue(const std::string& key, const char* name, const std::string& value)
{
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const LSTATUS st = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                      static_cast<DWORD>(value.size() + 1));
    RegCloseKey(h);
    return st == ERROR_SUCCESS;
}

// Keeps the trailing separator so a file name can be appended directly: "C:\dcs\a.exe" gives
// "C:\dcs\". A bare file name gives an empty string, which makes the combined path relative.
std::string FolderOf(const std::string& strPath)
{
    const std::size_t slash = strPath.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : strPath.substr(0, slash + 1);
}

} // namespace

// Windows Sockets and the start-up message box of the program (ZDcsSockets.cpp).
bool StartDcsSockets();
void StopDcsSockets();
void ShowDcsStartMessage(const char* pszText, const char* pszCaption);

// ---------------------------------------------------------------------------------------------
// Object map and registration
// ---------------------------------------------------------------------------------------------

std::vector<tagDcsObjectMapEntry> GetDcsObjectMap()
{
    // The two built-in classes come first and the added ones follow in the order they were added.
    // The caller gets its own copy and can walk it without the lock.
    std::vector<tagDcsObjectMapEntry> map = {
        {{CLSID_VisiItf, "Zarvo DCS (internal,exe) - VisiItf Class", "ZDcsExe.VisiItf.1", "ZDcsExe.VisiItf", "Both",
          &CreateVisiItf},
         "VisiItf Class"},
        {{CLSID_DcsService, "Zarvo DCS (internal,exe) - DcsServiceItf Class", "ZDcsExe.DcsServiceItf.1",
          "ZDcsExe.DcsServiceItf", "Apartment", &CDcsServiceItf::CreateInstance},
         "Zarvo DCS (internal,exe) - DcsServiceItf Class"},
    };
    std::lock_guard<std::mutex> guard(g_MapLock);
    map.insert(map.end(), ExtraMapEntries().begin(), ExtraMapEntries().end());
    return map;
}

void AddDcsObjectMapEntry(const tagDcsObjectMapEntry& entry)
{
    std::lock_guard<std::mutex> guard(g_MapLock);
    ExtraMapEntries().push_back(entry);
}

void AddDcsTypeLibInterface(REFIID riid, const char* pszName)
{
    std::lock_guard<std::mutex> guard(g_MapLock);
    TypeLibInterfaces().push_back({riid, pszName ? pszName : ""});
}

// After the first failed write, ok keeps every later SetKeyValue from running, and the result is
// SELFREG_E_CLASS. Nothing is rolled back: the keys written until then stay.
HRESULT RegisterZDcsExe(const std::string& strProgramPath)
{
    const std::vector<tagDcsObjectMapEntry> map = GetDcsObjectMap();
    std::vector<dcs::com::ServerClass> classes;
    for (const auto& e : map)
        classes.push_back(e.cls);
    const dcs::com::ServerApp app{APPID_ZDcsExe, "ZDcsExe"};
    HRESULT hr = dcs::com::RegisterLocalServer(strProgramPath, classes.data(), classes.size(), &app);
    if (FAILED(hr)) return hr;
    const std::string appid = GuidToString(APPID_ZDcsExe);
    const std::string libid = GuidToString(LIBID_ZDcsExe);
    bool ok = SetKeyValue("AppID\\ZDcsExe.EXE", "AppID", appid);
    for (const auto& e : map) {
        const std::string clsid = GuidToString(e.cls.clsid);
        ok = ok && SetKeyValue("CLSID\\" + clsid + "\\TypeLib", "", libid) &&
             SetKeyValue("CLSID\\" + clsid, "AppID", appid);
        if (e.cls.versionIndependentProgId != nullptr)
            ok = ok && SetKeyValue(e.cls.versionIndependentProgId, "", e.pszVersionIndependentDescription);
    }
    // Copied under the lock so that the registry is written without holding it.
    std::vector<tagTypeLibInterface> interfaces;
    {
        std::lock_guard<std::mutex> guard(g_MapLock);
        interfaces = TypeLibInterfaces();
    }
    for (const auto& i : interfaces) {
        const std::string key = "Interface\\" + GuidToString(i.iid);
        ok = ok && SetKeyValue(key, "", i.strName) && SetKeyValue(key + "\\ProxyStubClsid32", "", PSOAINTERFACE) &&
             SetKeyValue(key + "\\TypeLib", "", libid) && SetKeyValue(key + "\\TypeLib", "Version", "1.0");
    }
    // The version in this path must match the Version value written for each interface above,
    // because the automation marshaler uses both to find the type library. The 0 in the win32 key
    // stands for the neutral language.
    const std::string lib = "TypeLib\\" + libid + "\\1.0";
    ok = ok && SetKeyValue(lib, "", "ZDcsExe 1.0 Type Library") &&
         SetKeyValue(lib + "\\0\\win32", "", strProgramPath) && SetKeyValue(lib + "\\FLAGS", "", "0") &&
         SetKeyValue(lib + "\\HELPDIR", "", FolderOf(strProgramPath));
    return ok ? S_OK : SELFREG_E_CLASS;
}

// Removal goes on whatever a single step answers; only the result of UnregisterLocalServer is
// returned. The lock is taken late because GetDcsObjectMap takes the same mutex itself.
HRESULT UnregisterZDcsExe(const std::string& strProgramPath)
{
    std::vector<dcs::com::ServerClass> classes;
    for (const auto& e : GetDcsObjectMap())
        classes.push_back(e.cls);
    const dcs::com::ServerApp app{APPID_ZDcsExe, "ZDcsExe"};
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "AppID\\ZDcsExe.EXE");
    const HRESULT hr = dcs::com::UnregisterLocalServer(strProgramPath, classes.data(), classes.size(), &app);
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("TypeLib\\" + GuidToString(LIBID_ZDcsExe)).c_str());
    std::lock_guard<std::mutex> guard(g_MapLock);
    for (const auto& i : TypeLibInterfaces())
        RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Interface\\" + GuidToString(i.iid)).c_str());
    return hr;
}

// ---------------------------------------------------------------------------------------------
// The application
// ---------------------------------------------------------------------------------------------

CZDcsExeApp::CZDcsExeApp() : m_hInitDone(::CreateEvent(nullptr, TRUE, FALSE, nullptr))
{
    g_pApp = this;
}

CZDcsExeApp::~CZDcsExeApp()
{
    // The host data is withdrawn first, since it holds the event handle that is closed below.
    SetDcsServiceHost(nullptr, 0);
    if (g_pApp == this) g_pApp = nullptr;
    if (m_hInitDone != nullptr) ::CloseHandle(m_hInitDone);
    g_spIni.reset();
    g_spEventList.reset();
}

CZDcsExeApp* CZDcsExeApp::GetApp() noexcept
{
    return g_pApp;
}

// Turns every exception into false. The error texts are set up in the first block because the
// second can already report errors while it reads the configuration.
bool CZDcsExeApp::InitConfiguration()
{
    try {
        _APP_ERROR_CONFIG config;
        config.lMaxErrorNo = 64;
        config.strModuleNameOverride = "ZDcs";
        CAppError::SetConfig(config);
        CAppError error;
        error.InitTexts();
        error.CheckModuleInfo();
    } catch (...) {
        return false;
    }
    try {
        _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        // These flags apply while the configuration is being read; m_nDebugLevel replaces them
        // once Init has succeeded.
        mi.dwTraceFlags = 5;
        // Destroys an earlier configuration first. The assignment alone would construct the new
        // CIni while the old one still existed.
        g_spIni.reset();
        g_spIni = std::make_unique<CIni>();
        // The texts are those of the module ZDcs beside ZDcs.ini.
        g_spIni->SetTextModulePath(FolderOf(GetIniFileName()) + DCS_TEXT_MODULE_NAME + ".exe");
        if (FAILED(g_spIni->Init())) {
            g_spIni.reset();
            return false;
        }
        mi.nMaxLenOfErrorList = g_spIni->m_nMaxLenOfErrorList;
        CheckDcsTexts();
        mi.dwTraceFlags = static_cast<DWORD>(g_spIni->m_nDebugLevel);
        mi.nProgState = PROGSTATE_INIT;
        // An event list that already exists is used as it is and is not owned here, so the
        // destructor leaves it alone.
        if (CSingleObject<CEventList>::GetThisPtr(false) == nullptr) g_spEventList = std::make_unique<CEventList>();
        CoreTrace("SpeedInHistory= %i\n", g_spIni->m_bSpeedInHistory ? 1 : 0);
        CoreTrace("BrandchangeInHistory= %i\n", g_spIni->m_bBrandchangeInHistory ? 1 : 0);
        CoreTrace("WarningEndInHistory= %i\n", g_spIni->m_bWarningEndInHistory ? 1 : 0);
        CoreTrace("DisableWarningEvents= %i\n", g_spIni->m_bDisableWarningEvents ? 1 : 0);
        CoreTrace("ProcessServiceIntervalCounter= %i\n", g_spIni->m_bProcessServiceIntervalCounter ? 1 : 0);
        CoreTrace("ProcessSpecialCounter= %i\n", g_spIni->m_bProcessSpecialCounter ? 1 : 0);
        ::SetEvent(m_hInitDone);
        return true;
    } catch (...) {
        return false;
    }
}

// A return of false does not always mean failure: the two registration commands also end the
// program this way once their work is done.
bool CZDcsExeApp::InitInstance(int argc, const char* const* argv)
{
    m_dwMainThreadId = ::GetCurrentThreadId();
    // Handed over before the configuration is read. The event is manual-reset and starts unset;
    // InitConfiguration sets it at its end, and it then stays set for every waiter.
    SetDcsServiceHost(m_hInitDone, m_dwMainThreadId);
    // 1. Configuration.
    if (!InitConfiguration()) return false;
    // 3. Windows Sockets.
    if (!StartDcsSockets()) {
        ShowDcsStartMessage(IDS_SOCKETS_INIT_FAILED, MESSAGE_CAPTION);
        return false;
    }
    // Set only after success, like m_bOleStarted and m_bMainWindow below, so that ExitInstance
    // does not undo a step that never happened.
    m_bSocketsStarted = true;
    // 4. OLE: a single-threaded apartment on the main thread.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        ShowDcsStartMessage(IDS_OLE_INIT_FAILED, MESSAGE_CAPTION);
        return false;
    }
    // CoInitializeEx also succeeds with S_FALSE when the thread is already initialised, and that
    // call needs its CoUninitialize too.
    m_bOleStarted = true;
    // 6. The command line.
    m_nCommand = dcs::com::ParseServerCommandLine(argc, argv);
    // 7. The class objects, in map order.
    m_Classes.clear();
    // The map is read at this moment; a class added with AddDcsObjectMapEntry later gets no class
    // object.
    for (const auto& e : GetDcsObjectMap())
        m_Classes.push_back(e.cls);
    m_pClassObjects = std::make_unique<dcs::com::LocalServerClassObjects>(m_Classes.data(), m_Classes.size());
    if (const HRESULT hr = m_pClassObjects->Register(); FAILED(hr)) {
        // Mostly a COM runtime folder that cannot be used: the words name it and say why.
        dcs::ui::ShowStartError(dcs::com::LocalServerStartError(hr), MESSAGE_CAPTION);
        return false;
    }
    // 8. The registry.
    const std::string strProgram = dcs::com::CurrentProgramPath();
    // An embedding start comes from COM, which found the program through the registry, so nothing
    // is written. A normal start renews the entries and ignores the result, so it also works for a
    // user who may not write them.
    switch (m_nCommand) {
    case dcs::com::ServerCommand::Embedding:
        break;
    case dcs::com::ServerCommand::UnregServer:
        UnregisterZDcsExe(strProgram);
        return false;
    case dcs::com::ServerCommand::RegServer:
        RegisterZDcsExe(strProgram);
        return false;
    case dcs::com::ServerCommand::Run:
        RegisterZDcsExe(strProgram);
        break;
    }
    // 9. The global interface table (a failure leaves it absent).
    try {
        CreateDcsGlobalInterfaceTable();
    } catch (...) {
        return false;
    }
    // 10. The main window.
    if (m_fnCreateMainWindow) {
        // Without a creation function the program runs without a window. If the function fails,
        // the start ends.
        if (!m_fnCreateMainWindow()) return false;
        m_bMainWindow = true;
    }
    return true;
}

int CZDcsExeApp::Run()
{
    return dcs::com::RunLocalServer(INFINITE);
}

// Takes things down roughly in reverse order of the start. Every step checks its own flag or
// pointer, so this also works after a start that stopped half way.
int CZDcsExeApp::ExitInstance()
{
    // 1. The shutdown event, and the service thread woken.
    if (CSingleObject<CEventList>::GetThisPtr(false) != nullptr) {
        // The event must be queued while the service thread still runs, because destroying the
        // main window further down ends that thread.
        PushEvent(tagEventEntry(EVT_SHUT_DOWN));
        PostProcessEvents();
        // Every receiver gets the shutdown before state 3 stops the delivery.
        WaitForShutdownDelivered(SHUTDOWN_DELIVERY_WAIT_MS);
    }
    // The HMI text server, kept for the shutdown's texts until now.
    try {
        // An exception is dropped here, so that the window, the interface table and the class
        // objects are still taken down.
        if (CIni* pIni = CSingleObject<CIni>::GetThisPtr(false)) pIni->RevokeTextServer();
    } catch (...) {
    }
    // 2.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    // 3. The main window (and with it the service thread).
    if (m_bMainWindow && m_fnDestroyMainWindow) m_fnDestroyMainWindow();
    m_bMainWindow = false;
    // 4.
    try {
        // Must come before CoUninitialize, as the interfaces held in the table can only be
        // released properly while COM is still initialised.
        ReleaseDcsGlobalInterfaceTable();
    } catch (...) {
    }
    // 5. The class objects.
    if (m_pClassObjects) m_pClassObjects->Revoke();
    // The class objects also have to be gone before CoUninitialize closes the apartment in which
    // they were registered.
    m_pClassObjects.reset();
    if (m_bOleStarted) ::CoUninitialize();
    m_bOleStarted = false;
    if (m_bSocketsStarted) StopDcsSockets();
    m_bSocketsStarted = false;
    return 0;
}
