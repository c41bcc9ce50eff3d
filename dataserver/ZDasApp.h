// The data server's process frame: the application object CZDasApp with the order of start-up
// and shutdown, COM initialisation and the class objects, registration (/RegServer,
// /UnregServer), the log and the text table, and the main window's part of the stop.
//
// The program runs until its main window closes, whether it was started by hand or by COM
// (-Embedding): a start lock keeps the process's server count above zero until ExitInstance.
#pragma once

#include "dataserver/DasConfig.h"
#include "dataserver/ExtItfHost.h"
#include "foundation/Log.h"
#include "foundation/StdText.h"
#include "platform/com/Com.h"
#include "platform/com/LocalServer.h"
#include "platform/net/WinSock.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CNetObj;
class CClientRequestList;

// What the command line asks for: the text behind the first "-" or "/" compared without regard
// to case with the whole rest of the line; any other switch is skipped for the next "-" or "/".
enum class ZDasCommand { Run, RegServer, UnregServer };
ZDasCommand ParseZDasCommandLine(const std::string& strCommandLine);

// The classes of the program's object map.
struct tagZDasClass {
    CLSID clsid;
    const char* pszDescription;
    const char* pszViDescription; // of the version-independent ProgID
    const char* pszProgId;
    const char* pszViProgId;
    const char* pszThreadingModel; // LocalServer32's ThreadingModel, or null
    bool bProgrammable;
    dcs::com::CreatorFunction create;
};
const std::vector<tagZDasClass>& ZDasClasses();

// Registry entries of the program file (Windows form, "...\ZDas.exe") and its classes.
HRESULT RegisterZDas(const std::string& strProgramPath);
HRESULT UnregisterZDas(const std::string& strProgramPath);

class CMainFrame;

// The creation gate of the user objects: S_OK once the program runs (state 2); E_FAIL at once in
// state 3 or 4; otherwise it looks again every 250 ms, at most 10 times (2.5 s), then E_FAIL.
HRESULT WaitForRunningState();

class CZDasApp
{
  public:
    // strProgramPath: the program file in Windows form ("...\\ZDas.exe"), empty for the running
    // program's own; the INI, log and text files lie beside it.
    explicit CZDasApp(const std::string& strProgramPath = {});
    ~CZDasApp();
    CZDasApp(const CZDasApp&) = delete;
    CZDasApp& operator=(const CZDasApp&) = delete;

    // The one application object (null outside the program).
    static CZDasApp* GetApp() noexcept;

    // The whole start; false ends the program (ExitInstance still runs).
    bool InitInstance(const std::string& strCommandLine);
    // The main window's message loop; returns when it has closed.
    int Run();
    // The whole stop after the main window is gone; the exit code.
    int ExitInstance();

    bool InitCom(const std::string& strCommandLine);
    HRESULT StartUp();
    HRESULT ReadINIFile(const std::string& strIniPath);
    void ExitZDas();
    CNetObj* FindNetObj(const std::string& strName);

    // The interface modules (CExtItfHost).
    void StartExtIterfaces();
    void StopExtInterfaces(bool bIsSysShutdown);
    void TerminateExtInterfaces();

    // From any thread: close the main window as its Exit command does, or as Windows ending the
    // session does (program state 0x8000, trace flags 0). Before the window exists the close
    // waits for it.
    void RequestClose(bool bSessionEnd);

    const std::string& GetClientName() const { return m_strClientName; }
    const std::string& GetIniPath() const { return m_strIniPath; }
    LCID GetLanguage() const { return m_lcidLanguage; }
    const std::vector<tagExtItfEntry>& GetExtItfList() const { return m_ExtItfs.GetEntries(); }
    CExtItfHost& GetExtItfHost() { return m_ExtItfs; }
    CStdText& GetTextTable() { return m_Text; }
    CLog& GetLog() { return m_Log; }
    // Called with the main window once it exists (the program opens its view there).
    void SetMainWindowHook(std::function<void(CMainFrame&)> hook) { m_mainWindowHook = std::move(hook); }
    // Exit code of the program: 0 after a run, 1 when the start failed.
    int GetExitCode() const { return m_nExitCode; }

    // How long ExitZDas waits for the connections before it stops the rest itself, and then
    // for their threads to end.
    static constexpr DWORD NETOBJ_WAIT_MS = 5000;
    static constexpr DWORD NETOBJ_STOP_WAIT_MS = 2000;
    void SetExitWaits(DWORD dwWaitMs, DWORD dwStopWaitMs)
    {
        m_dwNetObjWaitMs = dwWaitMs;
        m_dwNetObjStopWaitMs = dwStopWaitMs;
    }

  private:
    void CreateMainWindow();

    std::string m_strProgramPath;
    std::string m_strClientName;
    std::string m_strIniPath;
    std::string m_strLogPath;
    LCID m_lcidLanguage = DAS_DEFAULT_LANGUAGE;
    // Filled by the socket start; wVersion 0: sockets are not started.
    WSADATA m_wsaData{};
    bool m_bComInitialized = false;
    bool m_bStartLock = false;
    CExtItfHost m_ExtItfs;
    CStdText m_Text;
    CLog m_Log;
    std::unique_ptr<dcs::com::LocalServerClassObjects> m_pClassObjects;
    std::vector<dcs::com::ServerClass> m_ServerClasses;
    std::unique_ptr<CMainFrame> m_pMainFrame;
    std::function<void(CMainFrame&)> m_mainWindowHook;
    std::unique_ptr<CClientRequestList> m_pRequestList;
    std::mutex m_lockClose;
    int m_nPendingClose = 0; // 1 close, 2 session end, asked for before the window existed
    int m_nExitCode = 0;
    DWORD m_dwNetObjWaitMs = NETOBJ_WAIT_MS;
    DWORD m_dwNetObjStopWaitMs = NETOBJ_STOP_WAIT_MS;
};
