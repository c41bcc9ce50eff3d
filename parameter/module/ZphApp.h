// The library's application object and what lives as long as the library: the main log, the
// error log, the text file, the run level and the start event.
#pragma once

#include "foundation/Log.h"
#include "foundation/StdText.h"

#include <string>

namespace dcs::zph
{

class CZarvoLib;

// The main log ZPH.log (100 KB, the newest 60 % kept when cut).
extern CLog g_Log;
// The error log ZPH_erros.log (10 KB, emptied when it outgrows them; each text once), recreated
// with an empty first line at every load.
extern CLog g_ErrLog;
// The texts of ZPH_<LCID>.txt (1033 at load; the worker switches the language).
extern CStdText g_StdText;

class CZphApp
{
  public:
    // The library's start: error texts and module record, the text file of language 1033, the
    // two logs named after strModulePath (the library file; moduleAddress lies in its code) and
    // the start event. Run level 0.
    BOOL InitInstance(const std::string& strModulePath, const void* moduleAddress);
    // The library's end: run level 3 (without a log line).
    int ExitInstance();
    std::string GetModulePath() const { return m_strModulePath; }

  private:
    std::string m_strModulePath;
};

extern CZphApp theApp;

// A file beside the library named after it: the library's file name without its extension,
// followed by pszSuffix ("C:\Brandchange\ZPH.so", ".log" -> "C:\Brandchange\ZPH.log").
std::string DerivedFileName(const std::string& strModulePath, const char* pszSuffix);

// Waits at most dwMs for the end of InitInstance; true once it has run.
bool WaitForInitInstance(DWORD dwMs);

// The module's run level (the program state of its module record): 0 loaded, 1 initialised,
// 2 running, 3 shut down, 4 stopped, 0x8000 the session ends.
LONG GetRunLevel();
// Changes the run level; a change to 0 .. 4 writes "IDS_CHANGE_RUN_LEVEL" with the level's name
// into the main log. The same level again does nothing.
void SetRunLevel(LONG nLevel);
// True when the process-wide error list holds no error.
bool IsErrorListEmpty();

// The delayed poster that the HMI variable link uses (one for the library).
CZarvoLib& GetLinkPoster();

// The text of key pszKey in section "Text" formatted by pszRequired with the arguments.
template <class... Args> std::string FormatStdText(const char* pszKey, const char* pszRequired, const Args&... args)
{
    std::string strText;
    CStdText::Format("Text", pszKey, pszRequired, strText, args...);
    return strText;
}

} // namespace dcs::zph
