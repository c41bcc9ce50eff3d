/*
 * Sets up the objects that last as long as the library and gives the other sources their shared
 * logs, texts, run level and poster. InitInstance must run first: it starts the error texts, loads
 * the text file, names the logs after the library file and only then sets the event that
 * WaitForInitInstance waits for. The run level is kept in the module record of CBasicError, so
 * reading and changing it go through GetModuleInfo.
 */
#include "parameter/module/ZphApp.h"

#include "parameter/module/AppErr.h"
#include "parameter/module/ZarvoLib.h"
#include "platform/win/Sync.h"

#include <vector>

namespace dcs::zph
{

namespace
{

// Set once InitInstance has run; SInitServer waits for it. It stays set (every SInitServer of
// the library's life passes), until the library ends.
HANDLE InitEvent()
{
    static const HANDLE hInitEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return hInitEvent;
}

} // namespace

// In this order: text file, logs, application object (destroyed in reverse).
CStdText g_StdText;
CLog g_Log;
CLog g_ErrLog;
CZphApp theApp;

std::string DerivedFileName(const std::string& strModulePath, const char* pszSuffix)
{
    const std::size_t nName = strModulePath.find_last_of("\\/");
    const std::size_t nDot = strModulePath.rfind('.');
    std::string strStem = strModulePath;
    // A dot counts only behind the last separator: "C:\a.b\ZPH" has its dot at 4 and the separator
    // at 6, so nothing is cut and ".log" gives "C:\a.b\ZPH.log".
    if (nDot != std::string::npos && (nName == std::string::npos || nDot > nName)) strStem.resize(nDot);
    return strStem + (pszSuffix ? pszSuffix : "");
}

BOOL CZphApp::InitInstance(const std::string& strModulePath, const void* moduleAddress)
{
    m_strModulePath = strModulePath;
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_NOT_INIT;
    CAppErr::StartErrors(moduleAddress);
    g_StdText.InitFromModulePath(strModulePath, 1033);
    g_Log.Init(DerivedFileName(strModulePath, ".log").c_str(), nullptr, 100, 0.6f);
    g_ErrLog.Init(DerivedFileName(strModulePath, "_erros.log").c_str(), nullptr, 10, 0.0f, true);
    g_ErrLog.DeleteFile();
    g_ErrLog.Write("");
    ::SetEvent(InitEvent());
    return TRUE;
}

int CZphApp::ExitInstance()
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    ::ResetEvent(InitEvent());
    return 0;
}

bool WaitForInitInstance(DWORD dwMs)
{
    return ::WaitForSingleObject(InitEvent(), dwMs) == WAIT_OBJECT_0;
}

LONG GetRunLevel()
{
    return CBasicError::GetModuleInfo().nProgState.load();
}

void SetRunLevel(LONG nLevel)
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    // The atomic exchange lets only one of several threads that set the same new level at once go
    // on to the log line.
    if (mi.nProgState.exchange(nLevel) == nLevel) return;
    if (nLevel < PROGSTATE_NOT_INIT || nLevel > PROGSTATE_STOPPED) return;
    std::string strName;
    try {
        // The level names are the base texts from number 12 on, so level 2 takes text 14; if the
        // lookup throws, the bare number is logged.
        strName = CBasicError::GetBaseText(12 + static_cast<int>(nLevel));
    } catch (const std::exception&) {
        strName = std::to_string(nLevel);
    }
    g_Log.Write(FormatStdText("IDS_CHANGE_RUN_LEVEL", "%s", strName));
}

bool IsErrorListEmpty()
{
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    return list.empty();
}

CZarvoLib& GetLinkPoster()
{
    static CZarvoLib poster;
    return poster;
}

} // namespace dcs::zph
