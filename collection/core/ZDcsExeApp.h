// The collection service program ZDcsExe: its application object (start-up and shutdown), its
// COM registration data (AppID, type library, object map) and the program state it drives.
//
// Start-up (InitInstance): the configuration step (ZDcs.ini, text check, trace flags, state 1,
// event list, init-done event), sockets, OLE, the class objects in map order, the registry by
// the command line, the global interface table, the main window. Shutdown (ExitInstance):
// EVT_SHUT_DOWN, state 3, the main window destroyed (which stops the service thread), the
// global interface table released, the class objects revoked.
#pragma once

#include "platform/com/ComObject.h"
#include "platform/com/LocalServer.h"
#include "platform/win/Handle.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr GUID APPID_ZDcsExe = dcs::GuidFromLiteral("{CD7C1687-FF90-4D5B-A08C-7A38EDEC515D}");
inline constexpr GUID LIBID_ZDcsExe = dcs::GuidFromLiteral("{B31EA2D3-21DF-4D14-9A3C-65AC0F45CB16}");

// One class of the object map: the server class (description = the versioned ProgID's and the
// class key's text) and the text of its version-independent ProgID key.
struct tagDcsObjectMapEntry {
    dcs::com::ServerClass cls;
    const char* pszVersionIndependentDescription;
};

// The object map in map order: VisiItf, DcsService, then the classes added with
// AddDcsObjectMapEntry (DcsNetComItf, DcsNetConnectItf), in the order added. Add before
// InitInstance.
std::vector<tagDcsObjectMapEntry> GetDcsObjectMap();
void AddDcsObjectMapEntry(const tagDcsObjectMapEntry& entry);

// An interface of the type library that is marshalled through it (automation-compatible):
// registered under Interface\{iid} with the type library and the automation marshaler. Add
// before the registration (IDcsNetConnect, IDcsNetCom).
void AddDcsTypeLibInterface(REFIID riid, const char* pszName);

// Registry content of the program (AppID, every class of the map, the type library) for the
// program file strProgramPath; and its removal.
HRESULT RegisterZDcsExe(const std::string& strProgramPath);
HRESULT UnregisterZDcsExe(const std::string& strProgramPath);

class CZDcsExeApp
{
  public:
    CZDcsExeApp();
    ~CZDcsExeApp();
    CZDcsExeApp(const CZDcsExeApp&) = delete;
    CZDcsExeApp& operator=(const CZDcsExeApp&) = delete;

    // The application object, or null.
    static CZDcsExeApp* GetApp() noexcept;

    // Start-up on the main thread; true to run the message loop, false to end the process.
    bool InitInstance(int argc, const char* const* argv);
    // The message loop of the main thread until WM_QUIT; its exit code.
    int Run();
    // Shutdown on the main thread (also after a start-up that ended with false); the exit code.
    int ExitInstance();

    // The configuration step of start-up; false when it failed.
    bool InitConfiguration();

    // The main window (the service's main dialog): created by step 10 of start-up, destroyed by
    // step 3 of shutdown, which also stops the service thread. Without them the program runs
    // without a main window.
    std::function<bool()> m_fnCreateMainWindow;
    std::function<void()> m_fnDestroyMainWindow;

    HANDLE m_hInitDone = nullptr; // manual reset; set at the end of the configuration step
    DWORD m_dwMainThreadId = 0;
    dcs::com::ServerCommand m_nCommand = dcs::com::ServerCommand::Run;

  private:
    bool m_bSocketsStarted = false;
    bool m_bOleStarted = false;
    bool m_bMainWindow = false;
    std::vector<dcs::com::ServerClass> m_Classes;
    std::unique_ptr<dcs::com::LocalServerClassObjects> m_pClassObjects;
};
