/*
 * Serves the library's COM classes from one table, which drives both the class factories and the
 * registry entries, and keeps the objects that exist once per process. The log name, the INI name
 * and the program folder all derive from the module path; InitModuleFileNames passes them on
 * together with the hooks through which the core makes its sink and repaints the dialog. The event
 * list and the main dialog each sit in a holder behind a lock of their own, and are moved out
 * under that lock but destroyed after it is released. Unloading is refused while a counted thread
 * runs or the service thread object exists; only then is the COM module asked.
 */
#include "collection/inproc/ZDcsApp.h"

#include "collection/core/Dcs.h"
#include "collection/core/DcsNetConnectItf.h"
#include "collection/core/Ini.h"
#include "collection/core/ServerRequestList.h"
#include "collection/inproc/DcsServiceItf.h"
#include "collection/inproc/DcsThread.h"
#include "collection/inproc/MainDlg.h"
#include "collection/inproc/MainDlgView.h"
#include "collection/inproc/VisiItf.h"
#include "dataserver/ZDasNetItf.h"
#include "foundation/BasicError.h"
#include "platform/com/Com.h"
#include "platform/win/Messages.h"
#include "platform/win/Paths.h"
#include "platform/win/Registry.h"

#include <vector>

namespace
{

// The request table: one for the life of the library, made at its start (the platform's
// statics must exist first).
void EnsureRequestList()
{
    // The initialiser runs once. If a request list exists already, the static stays null and that
    // list remains in use.
    static std::unique_ptr<CServerRequestList> sp = [] {
        return CServerRequestList::GetThisPtr(false) == nullptr ? std::make_unique<CServerRequestList>() : nullptr;
    }();
}

std::mutex g_PathLock;
// Guarded by g_PathLock; empty means that the path has not been looked up yet.
std::string g_strModulePath;

std::mutex g_EventListLock;
// The reference is handed out without locking, so callers take g_EventListLock first and keep it
// while they use the holder.
std::unique_ptr<CEventList>& EventListHolder()
{
    static std::unique_ptr<CEventList> sp;
    return sp;
}

// Counts the living CLibraryThread objects; above zero it keeps the library loaded.
std::atomic<long> g_nLibraryThreads{0};

constexpr LONG MODULE_LOG_MAX_KB = 1024;
constexpr float MODULE_LOG_KEEP = 0.5f;

// Recursive, so that a thread already holding it through GetMainDlgLock can still call the
// CZDcsApp helpers that lock it again.
std::recursive_mutex g_MainDlgLock;
std::unique_ptr<CMainDlg>& MainDlgHolder()
{
    static std::unique_ptr<CMainDlg> sp;
    return sp;
}

std::vector<DWORD> g_LocalCookies;
std::mutex g_LocalLock;

// An address inside this library, by which the module lookup finds the library's own file and not
// the host program's.
const void* ModuleAnchor()
{
    return reinterpret_cast<const void*>(&zdcs::GetModulePath);
}

HRESULT CreateServiceItf(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CDcsServiceItf::CreateInstance(pUnkOuter, riid, ppv);
}

HRESULT CreateVisiItf(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CVisiItf::CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CreateConnectItf(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CDcsNetConnectItf::CreateObject(pUnkOuter, riid, ppv);
}

// The class table: service and sink in process; the connect object as a local server.
struct tagZDcsClass {
    CLSID clsid;
    const char* pszDescription;
    const char* pszProgId;
    const char* pszIndependentProgId;
    // The subkey of the class key that receives the module path and the threading model.
    const char* pszServerKey;
    const char* pszThreadingModel;
    // When set, registration also writes CurVer below the version-independent ProgID and TypeLib
    // below the class key.
    bool bCurVerAndTypeLib;
    dcs::com::CreatorFunction create;
};
const tagZDcsClass kClasses[] = {
    {CLSID_DcsServiceItf, "Zarvo DCS (internal) - DcsServiceItf Class", "ZDcs.Service.1", "ZDcs.Service",
     "InprocServer32", "Both", true, &CreateServiceItf},
    {CLSID_VisiItf, "Zarvo DCS (internal) - VisiItf Class", "ZDcs.VisiItf.1", "ZDcs.VisiItf", "InprocServer32", "Both",
     false, &CreateVisiItf},
    {CLSID_DcsNetConnectItf, "Zarvo DCS (internal) - DcsNetConnectItf Class", "ZDcs.NetConnect.1", "ZDcs.NetConnect",
     "LocalServer32", "Free", true, &CreateConnectItf},
};

std::string Guid(REFGUID g)
{
    return GuidToString(g);
}

// The sink as the core holds it.
class CSinkHolder : public CDcsVisiSink
{
  public:
    // Adds no reference of its own, yet the destructor releases one: the holder takes over the
    // caller's reference, and the caller must not release it as well.
    explicit CSinkHolder(CVisiItf* p) : m_p(p) {}
    ~CSinkHolder() override
    {
        if (m_bConnected) m_p->Disconnect();
        m_p->Release();
    }
    void Connect() override
    {
        m_p->Connect();
        // Set only after Connect has returned, so a Connect that throws is not followed by a
        // Disconnect from the destructor.
        m_bConnected = true;
    }
    void CheckOutVars() override { m_p->CheckOutVars(); }
    void Disconnect() override
    {
        // Cleared before the call, so the destructor does not disconnect a second time, even if
        // this Disconnect throws.
        m_bConnected = false;
        m_p->Disconnect();
    }

  private:
    CVisiItf* m_p;
    bool m_bConnected = false;
};

HRESULT CreateSink(std::unique_ptr<CDcsVisiSink>& spSink)
{
    CVisiItf* p = nullptr;
    const HRESULT hr = CVisiItf::Create(&p);
    if (FAILED(hr)) return hr;
    // Success without an object leaves spSink as it was, so S_OK alone does not prove that there
    // is a sink.
    if (p != nullptr) spSink = std::make_unique<CSinkHolder>(p);
    return S_OK;
}

} // namespace

namespace zdcs
{

std::string GetModulePath()
{
    std::lock_guard<std::mutex> guard(g_PathLock);
    // Looked up at the first call and then kept. A path set by SetModulePathForTest is not empty
    // and so takes precedence; setting an empty one brings the lookup back.
    if (g_strModulePath.empty())
        g_strModulePath = dcs::win::ToNativePath(dcs::win::ModuleFileName(dcs::win::ModuleFromAddress(ModuleAnchor())));
    return g_strModulePath;
}

// Has to run before InitModuleFileNames to affect the log, the INI file and the program folder,
// because their names are worked out there.
void SetModulePathForTest(const std::string& strPath)
{
    std::lock_guard<std::mutex> guard(g_PathLock);
    g_strModulePath = strPath;
}

std::string ReplaceExtension(const std::string& strPath, const char* pszExtension)
{
    const std::size_t slash = strPath.find_last_of("\\/");
    const std::size_t dot = strPath.rfind('.');
    // A dot before the last separator belongs to a folder. In "C:\Dcs.1\ZDcs" the dot is at 6 and
    // the separator at 8, so the whole path is kept and "ini" gives "C:\Dcs.1\ZDcs.ini";
    // "C:\Dcs\ZDcs.dll" is cut at its dot and gives "C:\Dcs\ZDcs.ini". The extension is passed
    // without a dot.
    const std::string base =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? strPath : strPath.substr(0, dot);
    return base + "." + pszExtension;
}

std::string GetModuleIniFileName()
{
    return ReplaceExtension(GetModulePath(), "ini");
}

std::string GetModuleLogFileName()
{
    return ReplaceExtension(GetModulePath(), "log");
}

CLog& GetModuleLog()
{
    // Never destroyed: a thread of the library left running may still write to it.
    static CLog* pLog = new CLog;
    return *pLog;
}

HRESULT WriteStartToModuleLog()
{
    const _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    const std::string line = "*** Start " + (mi.strModuleName.empty() ? std::string("ZDcs") : mi.strModuleName) +
                             " *** (Version: " + mi.strProductVersion + ", INI file: '" + GetIniFileName() + "')";
    return GetModuleLog().Write(line);
}

void InitModuleFileNames()
{
    EnsureRequestList();
    GetModuleLog().Init(GetModuleLogFileName().c_str(), nullptr, MODULE_LOG_MAX_KB, MODULE_LOG_KEEP);
    SetIniFileName(GetModuleIniFileName());
    // From here on the core can create the in-process sink and ask for a dialog repaint through
    // these function pointers.
    SetDcsVisiSinkFactory(&CreateSink);
    SetDcsMainWindowRepaint(&CZDcsApp::RepaintMainDlg);
    CDcs::SetProgramFolder([] {
        const std::string path = GetModulePath();
        const std::size_t slash = path.find_last_of("\\/");
        // The folder keeps its trailing separator: "C:\Dcs\ZDcs.dll" has its last one at 6, so
        // seven characters remain, "C:\Dcs\". A path without a separator gives an empty folder.
        return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }());
}

// Keeps a list that exists already. It must run before a VisiItf is created, since that
// constructor registers with the event list.
bool CreateEventListIfMissing()
{
    std::lock_guard<std::mutex> guard(g_EventListLock);
    if (!EventListHolder()) EventListHolder() = std::make_unique<CEventList>();
    return EventListHolder() != nullptr;
}

void DeleteEventList() noexcept
{
    std::unique_ptr<CEventList> sp;
    {
        std::lock_guard<std::mutex> guard(g_EventListLock);
        // The move empties the holder, so HasEventList already answers false while the list is
        // destroyed below, outside the lock.
        sp = std::move(EventListHolder());
    }
    sp.reset();
}

bool HasEventList() noexcept
{
    std::lock_guard<std::mutex> guard(g_EventListLock);
    return EventListHolder() != nullptr;
}

// The object has to live as long as the thread it stands for; the count drops as soon as it is
// destroyed.
CLibraryThread::CLibraryThread() noexcept
{
    g_nLibraryThreads.fetch_add(1);
}

CLibraryThread::~CLibraryThread()
{
    g_nLibraryThreads.fetch_sub(1);
}

long CLibraryThread::Running() noexcept
{
    return g_nLibraryThreads.load();
}

HRESULT CanUnloadNow() noexcept
{
    if (CLibraryThread::Running() > 0 || CDcsThread::GetThisPtr(false) != nullptr) return S_FALSE;
    return dcs::com::module::CanUnloadNow();
}

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The output was nulled first, so an unknown class leaves the caller a null pointer beside the
    // error. A match gets a factory that makes its objects through the creator in the table.
    for (const tagZDcsClass& c : kClasses)
        if (c.clsid == rclsid) return dcs::com::module::FunctionFactory::CreateObject(nullptr, riid, ppv, c.create);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT RegisterServer()
{
    const std::string path = GetModulePath();
    const std::string appId = Guid(APPID_ZDcs);
    bool ok = true;
    for (const tagZDcsClass& c : kClasses) {
        const std::string clsid = Guid(c.clsid);
        const std::string key = std::string("CLSID\\") + clsid;
        // The class keys are written anew (ForceRemove).
        ::RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
        ::RegDeleteTreeA(HKEY_CLASSES_ROOT, c.pszProgId);
        ::RegDeleteTreeA(HKEY_CLASSES_ROOT, c.pszIndependentProgId);
        // The result is carried along in ok: after the first failed write the && chains skip the
        // later ones, and the function ends with SELFREG_E_CLASS. Values written until then stay.
        ok = ok && RegWriteString(HKEY_CLASSES_ROOT, c.pszProgId, "", c.pszDescription) &&
             RegWriteString(HKEY_CLASSES_ROOT, std::string(c.pszProgId) + "\\CLSID", "", clsid) &&
             RegWriteString(HKEY_CLASSES_ROOT, c.pszIndependentProgId, "", c.pszDescription) &&
             RegWriteString(HKEY_CLASSES_ROOT, std::string(c.pszIndependentProgId) + "\\CLSID", "", clsid);
        if (c.bCurVerAndTypeLib)
            ok = ok &&
                 RegWriteString(HKEY_CLASSES_ROOT, std::string(c.pszIndependentProgId) + "\\CurVer", "", c.pszProgId);
        ok = ok && RegWriteString(HKEY_CLASSES_ROOT, key, "", c.pszDescription) &&
             RegWriteString(HKEY_CLASSES_ROOT, key, "AppID", appId) &&
             RegWriteString(HKEY_CLASSES_ROOT, key + "\\ProgID", "", c.pszProgId) &&
             RegWriteString(HKEY_CLASSES_ROOT, key + "\\VersionIndependentProgID", "", c.pszIndependentProgId) &&
             RegWriteString(HKEY_CLASSES_ROOT, key + "\\" + c.pszServerKey, "", path) &&
             RegWriteString(HKEY_CLASSES_ROOT, key + "\\" + c.pszServerKey, "ThreadingModel", c.pszThreadingModel);
        if (c.bCurVerAndTypeLib) ok = ok && RegWriteString(HKEY_CLASSES_ROOT, key + "\\TypeLib", "", Guid(LIBID_ZDcs));
    }
    const std::string appKey = "AppID\\" + appId;
    ok = ok && RegWriteString(HKEY_CLASSES_ROOT, appKey, "", "Zarvo DCS - Application") &&
         RegWriteString(HKEY_CLASSES_ROOT, appKey, "RunAs", "Interactive User");
    // The type library.
    const std::string libKey = "TypeLib\\" + Guid(LIBID_ZDcs) + "\\1.0";
    ok = ok && RegWriteString(HKEY_CLASSES_ROOT, libKey, "", "ZDcs 1.0 Type Library") &&
         RegWriteString(HKEY_CLASSES_ROOT, libKey + "\\0\\win32", "", path);
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterServer()
{
    // The results of the deletes are ignored, so keys that are already gone do not matter and a
    // repeated call also returns S_OK.
    for (const tagZDcsClass& c : kClasses) {
        ::RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + Guid(c.clsid)).c_str());
        ::RegDeleteTreeA(HKEY_CLASSES_ROOT, c.pszProgId);
        ::RegDeleteTreeA(HKEY_CLASSES_ROOT, c.pszIndependentProgId);
    }
    ::RegDeleteTreeA(HKEY_CLASSES_ROOT, ("AppID\\" + Guid(APPID_ZDcs)).c_str());
    ::RegDeleteTreeA(HKEY_CLASSES_ROOT, ("TypeLib\\" + Guid(LIBID_ZDcs)).c_str());
    return S_OK;
}

HRESULT RegisterLocalClassObjects()
{
    std::lock_guard<std::mutex> guard(g_LocalLock);
    // A stored cookie means the class object is registered, so a second call changes nothing.
    // After a failure no cookie is stored and a later call tries again.
    if (!g_LocalCookies.empty()) return S_OK;
    // Data servers of other processes call the connect object and are called back.
    dcs::collection::RegisterDcsNetProxies();
    dcs::dataserver::RegisterZDasNetComProxy();
    IUnknown* pFactory = nullptr;
    HRESULT hr = GetClassObject(CLSID_DcsNetConnectItf, IID_IUnknown, reinterpret_cast<void**>(&pFactory));
    if (FAILED(hr)) return hr;
    DWORD dwCookie = 0;
    hr = ::CoRegisterClassObject(CLSID_DcsNetConnectItf, pFactory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &dwCookie);
    // COM holds its own reference to a registered factory, so this one is released whether the
    // registration succeeded or not.
    pFactory->Release();
    if (SUCCEEDED(hr)) g_LocalCookies.push_back(dwCookie);
    return hr;
}

void RevokeLocalClassObjects() noexcept
{
    std::lock_guard<std::mutex> guard(g_LocalLock);
    for (DWORD dwCookie : g_LocalCookies)
        ::CoRevokeClassObject(dwCookie);
    // Without the clearing, a later RegisterLocalClassObjects would take the revoked cookies for a
    // running registration and do nothing.
    g_LocalCookies.clear();
}

} // namespace zdcs

bool CZDcsApp::CreateMainDlg()
{
    std::lock_guard<std::recursive_mutex> guard(g_MainDlgLock);
    if (MainDlgHolder()) return true;
    auto spDlg = std::make_unique<CMainDlg>();
    spDlg->SetDialogTexts();
    // Stored only once its texts are set, so whoever finds a dialog under the lock finds it with
    // its texts.
    MainDlgHolder() = std::move(spDlg);
    // In a host that shows windows the dialog gets its view on the host's GUI thread.
    zdcs::OpenMainDlgViewOnHost(*MainDlgHolder());
    return true;
}

void CZDcsApp::RepaintMainDlg()
{
    std::lock_guard<std::recursive_mutex> guard(g_MainDlgLock);
    if (!MainDlgHolder()) return;
    MainDlgHolder()->Invalidate();
    // The request is posted to the window thread, so the caller does not wait for the painting.
    // Without a service thread, or while its window thread id is 0, only the Invalidate takes
    // place.
    if (CDcsThread* pThread = CDcsThread::GetThisPtr(false))
        if (const DWORD dwWindow = pThread->GetWindowThreadId())
            ::PostThreadMessage(dwWindow, CDcsThread::WM_REPAINT_MAIN_DLG, 0, 0);
}

void CZDcsApp::DestroyMainDlg()
{
    std::unique_ptr<CMainDlg> sp;
    {
        std::lock_guard<std::recursive_mutex> guard(g_MainDlgLock);
        // The view is closed while the dialog it shows still exists and is still in the holder;
        // only then is the dialog taken out.
        if (MainDlgHolder()) zdcs::CloseMainDlgViewOnHost(*MainDlgHolder());
        sp = std::move(MainDlgHolder());
    }
    // Destroyed after the lock is released, so the dialog's destructor does not run under this
    // function's hold on it.
    sp.reset();
}

// Takes no lock itself: without the caller's hold on GetMainDlgLock, DestroyMainDlg could delete
// the dialog while the pointer is in use.
CMainDlg* CZDcsApp::GetMainDlg() noexcept
{
    return MainDlgHolder().get();
}

std::recursive_mutex& CZDcsApp::GetMainDlgLock() noexcept
{
    return g_MainDlgLock;
}
