// The in-process build's library module: its own path and the file names derived from it, the
// process-wide objects that exist while the library is loaded (the event list holder, the main
// dialog holder), the classes it serves and registers, and the unload rule.
//
// The library's files lie beside it: <library path without extension>.ini and .log, and the
// texts <library path without extension>_<LCID>.txt.
#pragma once

#include "collection/core/EventList.h"
#include "foundation/Log.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/WinTypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CMainDlg;

inline constexpr CLSID CLSID_DcsServiceItf = dcs::GuidFromLiteral("{B8F2F050-8A7A-11D2-857E-00A0C9E77613}");
inline constexpr GUID APPID_ZDcs = dcs::GuidFromLiteral("{B8F2F043-8A7A-11D2-857E-00A0C9E77613}");
inline constexpr GUID LIBID_ZDcs = dcs::GuidFromLiteral("{B8F2F042-8A7A-11D2-857E-00A0C9E77613}");

namespace zdcs
{

// The library's own full path (the file that holds this code), unless a test named another.
std::string GetModulePath();
void SetModulePathForTest(const std::string& strPath);
// The path with its extension (the characters after the last dot of the file name) replaced by
// strExtension; a name without extension gets one. No length limit.
std::string ReplaceExtension(const std::string& strPath, const char* pszExtension);
std::string GetModuleIniFileName(); // ".ini"
std::string GetModuleLogFileName(); // ".log"

// Names the configuration, its text module and the log after the library (before SInitServer).
void InitModuleFileNames();

// The module log (ZDcs.log beside the library: 1024 KB, half kept by a cut, no description).
CLog& GetModuleLog();
// Writes the service's start line into the module log: version and INI file. S_OK or E_FAIL.
HRESULT WriteStartToModuleLog();

// ---- process-wide objects ----
// The event list the service object creates and the service thread deletes (under one lock).
bool CreateEventListIfMissing();
void DeleteEventList() noexcept;
bool HasEventList() noexcept;

// Threads of the library that run (service, window, ticker): the library may not unload.
class CLibraryThread
{
  public:
    CLibraryThread() noexcept;
    ~CLibraryThread();
    CLibraryThread(const CLibraryThread&) = delete;
    CLibraryThread& operator=(const CLibraryThread&) = delete;
    static long Running() noexcept;
};

// DllCanUnloadNow: S_FALSE while an object of the library lives or one of its threads runs.
HRESULT CanUnloadNow() noexcept;

// ---- classes ----
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// The keys of the three classes, the type library's and the AppID's (see the source).
HRESULT RegisterServer();
HRESULT UnregisterServer();
// While the library is loaded: DcsNetConnectItf as a running local-server class object.
HRESULT RegisterLocalClassObjects();
void RevokeLocalClassObjects() noexcept;

} // namespace zdcs

// The application object's main-dialog helpers, run on the window thread.
class CZDcsApp
{
  public:
    // Creates the main dialog (minimised) and sets its texts; a dialog that exists already is
    // kept. True when a main dialog exists afterwards.
    static bool CreateMainDlg();
    // Asks the main dialog for a refresh (any thread; nothing without a dialog).
    static void RepaintMainDlg();
    // Destroys the main dialog (nothing without one).
    static void DestroyMainDlg();
    // The main dialog, or null; valid while the caller holds GetMainDlgLock().
    static CMainDlg* GetMainDlg() noexcept;
    static std::recursive_mutex& GetMainDlgLock() noexcept;
};
