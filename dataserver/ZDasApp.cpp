/*
 * Starts, registers, runs and ends the data server process. InitInstance opens the sockets library
 * and COM, handles a registration command instead of a normal start if one is given, then creates
 * the request list and main window and lets StartUp read the ini file, start the server
 * connections and load the interface modules. The state in the module info turns to running only
 * at the end of that path, and WaitForRunningState polls it for callers that arrive earlier. Run
 * pumps messages; ExitInstance undoes the start in reverse, guided by flags that record which
 * steps were reached. The class table in ZDasClasses feeds registration, unregistration and the
 * live class objects alike.
 */
#include "dataserver/ZDasApp.h"

#include "dataserver/ClientRequestList.h"
#include "dataserver/ComSetTime.h"
#include "dataserver/DasContext.h"
#include "dataserver/DasMessageBox.h"
#include "dataserver/MainFrame.h"
#include "dataserver/NetObj.h"
#include "dataserver/VBComItf.h"
#include "dataserver/ZDasTexts.h"
#include "foundation/Trace.h"
#include "foundation/dialogs/StdDialogs.h"
#include "platform/base/Text.h"
#include "platform/com/LocalServer.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Environment.h"
#include "platform/win/Messages.h"
#include "platform/win/Paths.h"
#include "platform/win/Registry.h"
#include "platform/win/Timers.h"

#include <cstdio>
#include <cstring>

namespace
{

// The last application object constructed. It is not owned here, and the destructor clears it only
// if it still points to the object being destroyed.
CZDasApp* g_pApp = nullptr;

constexpr const char* APP_ID = "{6C3000E1-8C60-11D2-9191-444553540000}";
constexpr const char* APP_NAME = "Zarvo DCS (internal) - Zarvo Data Server (ZDas.exe)";
constexpr const char* TYPELIB_ID = "{6C3000DB-8C60-11D2-9191-444553540000}";
constexpr const char* TYPELIB_NAME = "ZDas 1.0 Type Library";
constexpr const char* ERROR_TITLE = "Error in ZDas.exe";

bool Write(const std::string& key, const std::string& name, const std::string& value)
{
    return RegWriteString(HKEY_CLASSES_ROOT, key, name, value);
}

// "ZDas.EXE" for "...\ZDas.exe": the key of the program file under AppID.
std::string ProgramKeyName(const std::string& strProgramPath)
{
    // A path without a separator is taken as the file name. The extension is searched for only
    // after the folder is cut off, so a dot in a folder name does no harm.
    const std::size_t slash = strProgramPath.find_last_of("\\/");
    std::string name = slash == std::string::npos ? strProgramPath : strProgramPath.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name + ".EXE";
}

// An empty path stands for the program that is running now.
std::string NativeProgramPath(const std::string& strProgramPath)
{
    return strProgramPath.empty() ? dcs::com::CurrentProgramPath() : dcs::win::ToNativePath(strProgramPath);
}

// Reduces the class table to the fields the COM server helpers take. The texts are copied as
// pointers to string literals, so they stay valid for the whole run.
std::vector<dcs::com::ServerClass> MakeServerClasses()
{
    std::vector<dcs::com::ServerClass> classes;
    for (const tagZDasClass& c : ZDasClasses())
        classes.push_back({c.clsid, c.pszDescription, c.pszProgId, c.pszViProgId, c.pszThreadingModel, c.create});
    return classes;
}

// The file beside the program: its path with the last three characters replaced.
std::string BesideProgram(const std::string& strProgramPath, const char* pszExtension)
{
    if (strProgramPath.size() < 3) return pszExtension;
    // The dot stays and only the three letters go: "ZDas.exe" keeps "ZDas." and becomes "ZDas.ini"
    // or "ZDas.log". The program file therefore needs a three-letter extension.
    return strProgramPath.substr(0, strProgramPath.size() - 3) + pszExtension;
}

void ShowError(const char* pszText)
{
    dcs::das::ShowErrorBox(pszText, ERROR_TITLE);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Command line and registration
// ---------------------------------------------------------------------------------------------

ZDasCommand ParseZDasCommandLine(const std::string& strCommandLine)
{
    // Looks at each '-' or '/' in turn and compares the text after it, up to the end of the line.
    // In "ZDas.exe -x /RegServer" the '-' yields "x /RegServer", which is no command; the search
    // goes on to the '/', and "RegServer" matches. Without a match the program runs normally.
    std::size_t pos = 0;
    while ((pos = strCommandLine.find_first_of("-/", pos)) != std::string::npos) {
        const std::string_view rest = std::string_view(strCommandLine).substr(pos + 1);
        if (dcs::base::EqualNoCase(rest, "UnregServer")) return ZDasCommand::UnregServer;
        if (dcs::base::EqualNoCase(rest, "RegServer")) return ZDasCommand::RegServer;
        // Steps past the switch character just tested; otherwise the search would find the same
        // one again and never end.
        ++pos;
    }
    return ZDasCommand::Run;
}

// The one list of classes this server offers, built on the first call and returned by reference.
// VBComItf is created through CreateGated, which waits for the running state; the other two are
// created directly. A null threading model means that no such value is written at registration.
const std::vector<tagZDasClass>& ZDasClasses()
{
    static const std::vector<tagZDasClass> s_classes = {
        {dcs::GuidFromLiteral("{ADDF4DA4-C736-11D2-85BF-00A0C9E77613}"), "Zarvo DCS (user) - VBComItf Class",
         "Zarvo DCS (user) - VBComItf Class", "ZDas.VBComItf.1", "ZDas.VBComItf", "Free", true,
         &CCVBComItf::CreateGated},
        {dcs::GuidFromLiteral("{EC44EDB1-C35E-11D3-86C3-00A0C9E77613}"), "Zarvo DCS (internal) - ExtItfSink Class",
         "Zarvo DCS (internal) - ExtItf Class", "ZDas.ExtItfSink.1", "ZDas.ExtItfSink", "Free", false,
         &CExtItfSink::CreateObject<>},
        {dcs::GuidFromLiteral("{B1CBAE44-B351-4CE2-8612-B79196C6D051}"), "CComSetTime Class", "CComSetTime Class",
         "ZDas.CComSetTime.1", "ZDas.CComSetTime", nullptr, false, &CComSetTime::CreateObject<>},
    };
    return s_classes;
}

HRESULT RegisterZDas(const std::string& strProgramPath)
{
    // The application's entries; a failure here does not stop the registration.
    Write(std::string("AppID\\") + APP_ID, "", APP_NAME);
    Write("AppID\\" + ProgramKeyName(strProgramPath), "AppID", APP_ID);

    // The general server entries come first, and their failure ends the registration with that
    // code. The loop then adds this program's own values below each class key.
    const std::vector<dcs::com::ServerClass> classes = MakeServerClasses();
    HRESULT hr = dcs::com::RegisterLocalServer(NativeProgramPath(strProgramPath), classes.data(), classes.size());
    if (FAILED(hr)) return hr;
    bool ok = true;
    for (const tagZDasClass& c : ZDasClasses()) {
        const std::string key = "CLSID\\" + GuidToString(c.clsid);
        // Once one write fails, ok stays false and the remaining writes are skipped, so a failure
        // can leave the registration half done. The caller then gets SELFREG_E_CLASS.
        ok = ok && Write(key, "AppID", APP_ID) && Write(key + "\\TypeLib", "", TYPELIB_ID);
        if (c.pszThreadingModel != nullptr)
            ok = ok && Write(key + "\\LocalServer32", "ThreadingModel", c.pszThreadingModel);
        if (c.bProgrammable) ok = ok && Write(key + "\\Programmable", "", "");
        ok = ok && Write(c.pszViProgId, "", c.pszViDescription);
    }
    ok = ok && Write(std::string("TypeLib\\") + TYPELIB_ID + "\\1.0", "", TYPELIB_NAME);
    return ok ? S_OK : SELFREG_E_CLASS;
}

// Removes what RegisterZDas wrote. The results of the single deletions are ignored, so entries
// that are already gone do not matter and the answer is S_OK in every case.
HRESULT UnregisterZDas(const std::string& strProgramPath)
{
    ::RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("AppID\\") + APP_ID).c_str());
    ::RegDeleteTreeA(HKEY_CLASSES_ROOT, ("AppID\\" + ProgramKeyName(strProgramPath)).c_str());
    const std::vector<dcs::com::ServerClass> classes = MakeServerClasses();
    dcs::com::UnregisterLocalServer(NativeProgramPath(strProgramPath), classes.data(), classes.size());
    ::RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("TypeLib\\") + TYPELIB_ID).c_str());
    return S_OK;
}

// Polls the program state up to ten times, 250 ms apart, so a caller waits about 2.5 s at most
// before it gets E_FAIL. This blocks the calling thread.
HRESULT WaitForRunningState()
{
    HRESULT hr = E_FAIL;
    for (int nTry = 0; nTry < 10; ++nTry) {
        const LONG lState = CBasicError::GetModuleInfo().nProgState.load();
        if (lState == PROGSTATE_RUNNING) {
            hr = S_OK;
            break;
        }
        // A program that is ending will not come back to running, so waiting longer would be
        // pointless.
        if (lState == PROGSTATE_SHUTDOWN || lState == PROGSTATE_STOPPED) break;
        ::Sleep(250);
    }
    RepaintStatusPage();
    return hr;
}

// ---------------------------------------------------------------------------------------------
// CZDasApp
// ---------------------------------------------------------------------------------------------

CZDasApp::CZDasApp(const std::string& strProgramPath) : m_strProgramPath(strProgramPath)
{
    if (m_strProgramPath.empty()) m_strProgramPath = dcs::win::ModuleFileName(nullptr);
    char szComputer[255] = {};
    DWORD dwSize = sizeof szComputer;
    // A name that cannot be read becomes an empty text. The client name keeps its '|' in any case,
    // as in "PC1|Anna" or "|Anna".
    if (!::GetComputerNameA(szComputer, &dwSize)) szComputer[0] = '\0';
    char szUser[255] = {};
    dwSize = sizeof szUser;
    if (!::GetUserNameA(szUser, &dwSize)) szUser[0] = '\0';
    m_strClientName = std::string(szComputer) + "|" + szUser;
    GetDasContext().strClientName = m_strClientName;

    // Reads the configuration first and changes one field, so the other settings are kept.
    _APP_ERROR_CONFIG config = CAppError::GetConfig();
    config.lMaxErrorNo = 25;
    CAppError::SetConfig(config);
    g_pApp = this;
}

CZDasApp::~CZDasApp()
{
    // The window is destroyed before the request list, the reverse of the order in which
    // InitInstance makes them.
    m_pMainFrame.reset();
    m_pRequestList.reset();
    if (g_pApp == this) g_pApp = nullptr;
}

CZDasApp* CZDasApp::GetApp() noexcept
{
    return g_pApp;
}

bool CZDasApp::InitInstance(const std::string& strCommandLine)
{
    // Counts as failed until the start is complete. InitCom sets its own code when it carried out
    // a registration command.
    m_nExitCode = 1;
    try {
        std::memset(&m_wsaData, 0, sizeof m_wsaData);
        if (::WSAStartup(MAKEWORD(1, 2), &m_wsaData) != 0) {
            // Zeroed again because ExitZDas takes a nonzero wVersion as the sign that WSACleanup
            // is due.
            std::memset(&m_wsaData, 0, sizeof m_wsaData);
            throw CAppError(14, "WSAStartup", "CZDasApp::InitInstance");
        }
        // False does not always mean an error: after a registration command the program is also
        // meant to end here, with the exit code already set.
        if (!InitCom(strCommandLine)) return false;
        // The program runs until its window closes, not until its last client goes.
        ::CoAddRefServerProcess();
        // Remembers the process reference just taken, so that ExitInstance gives it back exactly
        // once, and not at all if the start ended earlier.
        m_bStartLock = true;

        CAppError().CheckModuleInfo();
        CAppError().InitTexts();
        // The list exists before the window and before StartUp starts any connection or interface
        // module.
        m_pRequestList = std::make_unique<CClientRequestList>();
        CreateMainWindow();
        if (FAILED(StartUp())) return false;

        if (m_pMainFrame) m_pMainFrame->TranslateMenu();
        m_nExitCode = 0;
        return true;
    } catch (...) {
        CBasicError error = CBasicError::FromCurrentException("CZDasApp::InitInstance");
        error.AddToList();
        return false;
    }
}

// Returns true only if the program is to go on running. Each path that returns false after COM was
// opened closes it again and clears m_bComInitialized, so ExitInstance does not close it a second
// time.
bool CZDasApp::InitCom(const std::string& strCommandLine)
{
    m_bComInitialized = true;
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        m_bComInitialized = false;
        return false;
    }
    const ZDasCommand command = ParseZDasCommandLine(strCommandLine);
    if (command != ZDasCommand::Run) {
        if (command == ZDasCommand::UnregServer) {
            UnregisterZDas(m_strProgramPath);
            m_nExitCode = 0;
        } else {
            const HRESULT hr = RegisterZDas(m_strProgramPath);
            if (FAILED(hr)) {
                const _com_error error(hr);
                dcs::das::ShowErrorBox(error.ErrorMessage(), "ZDas.exe");
            }
            m_nExitCode = FAILED(hr) ? 1 : 0;
        }
        m_bComInitialized = false;
        ::CoUninitialize();
        return false;
    }
    // Kept in a member, because the class objects are given a pointer into this array and must not
    // be left with one into a local.
    m_ServerClasses = MakeServerClasses();
    m_pClassObjects =
        std::make_unique<dcs::com::LocalServerClassObjects>(m_ServerClasses.data(), m_ServerClasses.size());
    // From here on clients can ask for objects although the start is not finished; the program
    // state tells them when it is.
    if (const HRESULT hr = m_pClassObjects->Register(); FAILED(hr)) {
        // Mostly a COM runtime folder that cannot be used: the words name it and say why.
        dcs::ui::ShowStartError(dcs::com::LocalServerStartError(hr), ERROR_TITLE);
        m_pClassObjects.reset();
        m_bComInitialized = false;
        ::CoUninitialize();
        return false;
    }
    return true;
}

void CZDasApp::CreateMainWindow()
{
    auto pFrame = std::make_unique<CMainFrame>();
    // Without a window the start goes on; the later users of m_pMainFrame test it for null.
    if (!pFrame->Create()) return;
    // The error list's save button writes to ZDas.log.
    pFrame->SetLogWriter([this](std::string& strPath) {
        // The log is set up only later, in StartUp. The lambda reads m_Log and m_strLogPath when
        // it is called, not when it is installed.
        if (FAILED(CBasicError::WriteErrorListToLog(m_Log))) return false;
        strPath = m_strLogPath;
        return true;
    });
    if (m_mainWindowHook) m_mainWindowHook(*pFrame);
    // Publishing the window and looking at the pending close happen under one lock. A RequestClose
    // from another thread thus either finds the window or leaves its mark in time to be seen here;
    // no request falls between.
    std::lock_guard<std::mutex> guard(m_lockClose);
    m_pMainFrame = std::move(pFrame);
    if (m_nPendingClose != 0)
        ::PostMessage(m_pMainFrame->GetSafeHwnd(), m_nPendingClose == 2 ? WM_QUERYENDSESSION_MSG : WM_CLOSE, 0, 0);
}

// Asks the window to close by a posted message, so the call does not wait for the end. Before the
// window exists the wish is stored: 1 for a plain close, 2 for the end of the Windows session.
void CZDasApp::RequestClose(bool bSessionEnd)
{
    std::lock_guard<std::mutex> guard(m_lockClose);
    const HWND hWnd = m_pMainFrame ? m_pMainFrame->GetSafeHwnd() : nullptr;
    if (hWnd == nullptr) {
        // The session end outranks a plain close: after a stored 2, a plain request gives max(2,
        // 1) = 2 and leaves it unchanged.
        m_nPendingClose = bSessionEnd ? 2 : std::max(m_nPendingClose, 1);
        return;
    }
    // Windows' end query closes the window itself before it answers.
    ::PostMessage(hWnd, bSessionEnd ? WM_QUERYENDSESSION_MSG : WM_CLOSE, 0, 0);
}

// The order matters: paths and log first, then the ini file, texts, interface modules and timer,
// and the running state last. On a failure the state stays at init, so WaitForRunningState does
// not report success.
HRESULT CZDasApp::StartUp()
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    GetDasContext().tStartTime = COleDateTime::GetCurrentTime();
    TraceOut("Start Zarvo Data Server, Version: %s", mi.strProductVersion);
    mi.nProgState.store(PROGSTATE_INIT);

    m_strIniPath = BesideProgram(m_strProgramPath, "ini");
    m_strLogPath = BesideProgram(m_strProgramPath, "log");
    GetDasContext().strIniPath = m_strIniPath;
    m_Log.Init(m_strLogPath.c_str(), nullptr, 1024, 0.5f);

    // Opened only to see whether the file is there and readable; reading it is left to
    // ReadINIFile.
    if (FILE* f = std::fopen(dcs::win::ToNativePath(m_strIniPath).c_str(), "rb")) {
        std::fclose(f);
    } else {
        ShowError("The file 'ZDas.ini' is missing!");
        return E_FAIL;
    }
    try {
        if (FAILED(ReadINIFile(m_strIniPath))) return E_FAIL;
        m_Text.InitFromModulePath(m_strProgramPath, m_lcidLanguage);
        dcs::dialogs::UseModuleTextsInStdDialogs(); // the About box's version text
        CAppError().InitTexts();
        CStdText::CheckForMissingText(dcs::das::g_ZDasTextKeys);
        StartExtIterfaces();
        if (m_pMainFrame) m_pMainFrame->StartTimer();
        mi.nProgState.store(PROGSTATE_RUNNING);
        return S_OK;
    } catch (...) {
        CBasicError error = CBasicError::FromCurrentException("CZDasApp::StartUp");
        error.AddToList();
        return E_FAIL;
    }
}

HRESULT CZDasApp::ReadINIFile(const std::string& strIniPath)
{
    // Language and texts come first, because the error raised further down takes its words from
    // the text file.
    m_lcidLanguage = dcs::das::ReadLanguage(strIniPath);
    if (FAILED(m_Text.InitFromModulePath(m_strProgramPath, m_lcidLanguage))) {
        ShowError("Text file missing! (Zdas_????.txt)");
        return E_FAIL;
    }
    tagDasSettings settings;
    dcs::das::ReadSetup(strIniPath, settings);
    GetDasContext().settings = settings;
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    mi.dwTraceFlags.store(settings.dwDebugLevel);
    mi.nMaxLenOfErrorList.store(settings.wLenOfErrorList);

    // The computer name held in the module info takes precedence; Windows is asked only if it is
    // empty.
    const std::string strLocal = mi.strComputer.empty() ? dcs::win::ComputerName() : mi.strComputer;
    const HWND hMainWnd = m_pMainFrame ? m_pMainFrame->GetSafeHwnd() : nullptr;
    for (const tagServerEntry& entry : dcs::das::ReadServerList(strIniPath, settings.wDefaultPort, strLocal)) {
        // On success no pointer is kept here. The connections are reached through their object
        // list, which ExitZDas walks at the end. Only an object whose thread did not start is
        // deleted at once.
        CNetObj* pNetObj = new CNetObj(entry.strServer, entry.wPort, hMainWnd);
        if (!pNetObj->StartThread()) {
            delete pNetObj;
            std::string text;
            CStdText::GetText("Text", "IDS_NO_NETOBJ", text);
            // Ends the start: StartUp catches this, puts it in the error list and returns E_FAIL.
            // Connections already started stay until ExitZDas.
            throw CAppError(1, text.c_str(), "CZDasApp::ReadINIFile");
        }
    }
    m_ExtItfs.SetProgIds(dcs::das::ReadInterfaceList(strIniPath));
    return S_OK;
}

// Needs the ini path and language set by StartUp and ReadINIFile, and the program ids that
// ReadINIFile put into m_ExtItfs.
void CZDasApp::StartExtIterfaces()
{
    m_ExtItfs.Start(m_lcidLanguage, CBasicError::GetModuleInfo().dwTraceFlags.load(), m_strIniPath);
}

void CZDasApp::StopExtInterfaces(bool bIsSysShutdown)
{
    m_ExtItfs.Stop(bIsSysShutdown);
}

void CZDasApp::TerminateExtInterfaces()
{
    m_ExtItfs.Terminate();
}

CNetObj* CZDasApp::FindNetObj(const std::string& strName)
{
    // The leading :: calls the free function; without it the name would mean this method, which
    // would call itself without end.
    return ::FindNetObj(strName);
}

int CZDasApp::Run()
{
    MSG msg{};
    // Greater than zero, because GetMessage returns 0 for WM_QUIT and -1 for an error, and both
    // must end the loop.
    while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessage(&msg);
    }
    return static_cast<int>(msg.wParam);
}

// Ends the interface modules first, then the connections, then the sockets library that was opened
// before them. Connections get one period to go by themselves, and a second one after they have
// been told to stop.
void CZDasApp::ExitZDas()
{
    TerminateExtInterfaces();
    if (!CObjectList<CNetObj>::WaitAllGone(m_dwNetObjWaitMs)) {
        // Stopped without waiting on them: a call that blocks in a transport ends when the
        // transport is cut. A connection is freed only once its thread has ended.
        {
            CUseObjList<CNetObj> netObjs;
            for (CNetObj* pNetObj : netObjs)
                pNetObj->RequestStop();
        }
        CObjectList<CNetObj>::WaitAllGone(m_dwNetObjStopWaitMs);
        // Objects are first collected and then deleted after the list walk is over, so none is
        // deleted while the list is being walked.
        std::vector<CNetObj*> ended;
        {
            CUseObjList<CNetObj> netObjs;
            for (CNetObj* pNetObj : netObjs) {
                if (pNetObj->HasThreadEnded()) {
                    ended.push_back(pNetObj);
                } else {
                    // Its thread still runs: the object stays until the process ends.
                    TraceOut("CZDasApp::ExitZDas -- CNetObj %s -- zwangsweise löschen.\r\n", pNetObj->GetServerName());
                }
            }
        }
        for (CNetObj* pNetObj : ended) {
            pNetObj->DoDisconnect(true);
            delete pNetObj;
        }
    }
    // True only after a successful WSAStartup. Zeroing the data afterwards keeps a second call
    // from cleaning up twice.
    if (m_wsaData.wVersion != 0) {
        ::WSACleanup();
        std::memset(&m_wsaData, 0, sizeof m_wsaData);
    }
}

// Also fits a start that broke off halfway, since each step tests whether its counterpart was
// reached. The class objects are revoked while COM is still open, and COM is closed last.
int CZDasApp::ExitInstance()
{
    ExitZDas();
    if (m_pMainFrame) m_pMainFrame->Destroy();
    if (m_bStartLock) {
        m_bStartLock = false;
        ::CoReleaseServerProcess();
    }
    if (m_bComInitialized) {
        if (m_pClassObjects) m_pClassObjects->Revoke();
        m_pClassObjects.reset();
        // The trace window's registration belongs to this apartment.
        dcs::trace::ResetTraceClient();
        m_bComInitialized = false;
        ::CoUninitialize();
    }
    // The code set during the start, not the value returned by Run.
    return m_nExitCode;
}
