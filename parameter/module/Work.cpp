/*
 * Runs one worker thread that takes PLC commands from HMI variables, has the recipe database
 * object carry them out and writes the answers back. Init fills g_WorkCfg from the INI files and
 * has to come before Start, because the worker's _Init reads its paths, variable names and machine
 * list from there. A reported command travels as a thread message through _OnNewData, _InitCMD and
 * the database object to _WriteAnswer, while an idle command goes to _ResetAnswer. Both answers
 * leave their outcome in the m_lLast fields and schedule a delayed finish message, and
 * _OnFinishCommand then echoes the command. m_bBusy spans that whole path, so a second command
 * waits until the first is finished.
 */
#include "parameter/module/Work.h"

#include "foundation/SafeFormat.h"
#include "foundation/ThreadWrapper.h"
#include "parameter/module/AppErr.h"
#include "parameter/module/WorkCfg.h"
#include "parameter/module/ZphApp.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/dao/Dao.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/Profile.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"
#include "support/common/DaoThread.h"
#include "support/common/TraceClient.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace dcs::zph
{

namespace
{

constexpr LONG ZPH_ERR_MDB_MISSING = 2; // the recipe database file cannot be opened
constexpr LONG ZPH_ERR_DCS_INI = 3;     // the collection service's INI file cannot be opened

std::mutex g_mdbFactoryLock;
MdbFactory g_mdbFactory;
// Atomic because SetStopWaitForTest and Stop may run in different threads.
std::atomic<DWORD> g_dwStopWaitMs{60000};
// The command number of the last duration line (touched by the worker thread only).
LONG g_lLastLoggedCmd = 0;

std::unique_ptr<CMdb> MakeMdb()
{
    // The factory runs while the lock is held, so it must not call SetMdbFactory itself:
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_mdbFactoryLock);
    std::unique_ptr<CMdb> p = g_mdbFactory ? g_mdbFactory() : nullptr;
    // A missing factory and one that returns null both end in a plain CMdb, so the caller gets an
    // object either way.
    return p ? std::move(p) : std::make_unique<CMdb>();
}

void LogAndTrace(const std::string& strLine)
{
    g_Log.Write(strLine);
    dcs::support::TraceOut("%s", strLine);
}

std::string TrimText(const std::string& text)
{
    return std::string(dcs::base::Trim(text, " \t\r\n\v\f"));
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one is found at each
// position without end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    std::size_t nPos = 0;
    while ((nPos = text.find(from, nPos)) != std::string::npos) {
        text.replace(nPos, from.size(), to);
        nPos += to.size();
    }
    return text;
}

bool CanOpenForReading(const std::string& strPath)
{
    // Sharing for read and write lets the test succeed while another process has the file open for
    // writing, provided that process shares it for reading.
    const HANDLE hFile = ::CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(hFile);
    return true;
}

bool SectionExists(const std::string& strSection, const std::string& strFile)
{
    std::vector<char> buffer(4096, '\0');
    // The call returns the number of characters copied, so a section without entries counts as
    // missing. One larger than the buffer is cut but still gives a positive number.
    return ::GetPrivateProfileSectionA(strSection.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                       strFile.c_str()) > 0;
}

VARIANT LongVariant(LONG l)
{
    // The result owns no memory, so callers may pass it as a temporary without clearing it.
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = l;
    return v;
}

VARIANT ShortVariant(SHORT s)
{
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = s;
    return v;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The command record
// ---------------------------------------------------------------------------------------------

void tagPlcCommand::Decode()
{
    // The flags are worked out once per record and then kept. Changing lCmd after the first IsFlag
    // has no effect on them unless dwFlags is set back to 0.
    if (dwFlags != 0) return;
    if (lCmd == 0x100 || lCmd == 0x101) {
        dwFlags = CMD_NOP;
        return;
    }
    switch (lCmd) {
    case 0x00: dwFlags = CMD_NOP; break;
    case 0x01: dwFlags = CMD_BRAND | CMD_STORE; break;
    case 0x02: dwFlags = CMD_BRAND | CMD_RESTORE; break;
    case 0x03: dwFlags = CMD_BRAND | CMD_VERIFY; break;
    case 0x04: dwFlags = CMD_BRAND | CMD_DELETE; break;
    case 0x05: dwFlags = CMD_BRAND | CMD_DELETE_ALL; break;
    case 0x10: dwFlags = CMD_RECIPE | CMD_STORE; break;
    case 0x11: dwFlags = CMD_RECIPE | CMD_RESTORE; break;
    case 0x12: dwFlags = CMD_RECIPE | CMD_VERIFY; break;
    case 0x13: dwFlags = CMD_RECIPE | CMD_DELETE; break;
    case 0x14: dwFlags = CMD_RECIPE | CMD_DELETE_ALL; break;
    case 0x30: dwFlags = CMD_INIT | CMD_STORE; break;
    case 0x31: dwFlags = CMD_INIT | CMD_RESTORE; break;
    case 0x32: dwFlags = CMD_INIT | CMD_VERIFY; break;
    case 0x33: dwFlags = CMD_INIT | CMD_DELETE; break;
    case 0x34: dwFlags = CMD_INIT | CMD_DELETE_ALL; break;
    case 0x50: dwFlags = CMD_DELETE_ALL; break;
    case 0x51: dwFlags = CMD_TEST_CHECKIN; break;
    default: dwFlags = CMD_UNKNOWN; break;
    }
}

// True when at least one bit of the mask is set. Command 0x02, for example, decodes to CMD_BRAND |
// CMD_RESTORE and so answers to either flag.
bool tagPlcCommand::IsFlag(DWORD dwMask)
{
    Decode();
    return (dwFlags & dwMask) != 0;
}

// Joins the action and the object it works on. Command 0x12 gives the IDS_VERIFY text, "; " and
// the IDS_RECIPE text with the recipe number; 0x50 has no object and ends after the delete-all
// text. The check-in test and the empty command return early with a text of their own.
std::string tagPlcCommand::GetCommandText()
{
    std::string strText;
    if (IsFlag(CMD_TEST_CHECKIN)) return FormatStdText("IDS_TEST_CHECKIN", "%s%s", strType, strSerialNo) + "; ";
    if (IsFlag(CMD_NOP)) return FormatStdText("IDS_NOP", "") + "; ";
    if (IsFlag(CMD_VERIFY)) strText += FormatStdText("IDS_VERIFY", "") + "; ";
    if (IsFlag(CMD_DELETE))
        strText += FormatStdText("IDS_DELETE", "") + "; ";
    else if (IsFlag(CMD_DELETE_ALL))
        strText += FormatStdText("IDS_DELETE_ALL", "") + "; ";
    else if (IsFlag(CMD_STORE))
        strText += FormatStdText("IDS_STORE", "") + "; ";
    else if (IsFlag(CMD_RESTORE))
        strText += FormatStdText("IDS_RESTORE", "") + "; ";
    if (IsFlag(CMD_INIT)) {
        strText += FormatStdText("IDS_INIT", "%li%li%li", static_cast<long>(lDevNo), static_cast<long>(lDevVer),
                                 static_cast<long>(lInitGroup));
    } else if (IsFlag(CMD_BRAND)) {
        // Both codes are shown or neither: with fewer than two entries, empty texts take their
        // place so that the arguments still match the format.
        const bool bCodes = saMatCodes.size() >= 2;
        strText += FormatStdText("IDS_BRAND", "%li%li%s%s", static_cast<long>(lDevNo), static_cast<long>(lDevVer),
                                 bCodes ? saMatCodes[0] : std::string(), bCodes ? saMatCodes[1] : std::string());
    } else if (IsFlag(CMD_RECIPE)) {
        strText += FormatStdText("IDS_RECIPE", "%li", static_cast<long>(dwRecipeId));
    }
    return strText;
}

// The failure being handled as an error object of pszFunction (an error object keeps its own).
CBasicError CurrentError(const char* pszFunction)
{
    // To be called inside a catch block, since it works on the exception being handled. If the
    // translation itself throws, the handler still gets an error object, with number -1.
    try {
        return ErrorOfCurrentException(pszFunction);
    } catch (...) {
        return CBasicError(-1L, nullptr, pszFunction);
    }
}

// ---------------------------------------------------------------------------------------------
// The database object's seam
// ---------------------------------------------------------------------------------------------

void CMdb::SetCommandError(CBasicError& error, tagPlcCommand& cmd)
{
    std::string strText;
    error.Format(strText, nullptr, 2);
    cmd.strErrMsg = strText;
    LogAndTrace(strText + "\n");
    LONG lCode = RESULT_FAILED;
    // Three error numbers have a result code of their own, the others are reported as
    // RESULT_FAILED.
    switch (error.GetErrorInfo().lErrorNo) {
    case 12: lCode = RESULT_VALUE_MISSING; break;
    case 24: lCode = RESULT_ERROR_24; break;
    case 30: lCode = RESULT_VERIFY_DIFFERS; break;
    default: break;
    }
    // Bit 0x100 marks a result that was already set in the record: it wins over the mapped code
    // and is cut to its low 12 bits, so 0x1105 becomes 0x105.
    cmd.lResult = (cmd.lResult & 0x100) ? (cmd.lResult & 0xFFF) : lCode;
}

// Takes effect for CWork objects constructed afterwards, because the constructor asks for the
// database object once.
void SetMdbFactory(MdbFactory factory)
{
    std::lock_guard<std::mutex> lock(g_mdbFactoryLock);
    g_mdbFactory = std::move(factory);
}

// ---------------------------------------------------------------------------------------------
// The worker
// ---------------------------------------------------------------------------------------------

void CWork::SetStopWaitForTest(DWORD dwMs)
{
    g_dwStopWaitMs = dwMs;
}

CWork::CWork() : m_VWItf(this), m_pMdb(MakeMdb())
{
    // An auto-reset event, not signalled at first: each SetEvent of the worker releases a single
    // waiter.
    m_hStartEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CWork::~CWork()
{
    // An exception must not leave a destructor. Stop comes before the event handle is closed
    // because the worker signals that event.
    try {
        Stop();
    } catch (...) {
    }
    if (m_hStartEvent) ::CloseHandle(m_hStartEvent);
}

// Splits a configured name at its first bar. "Line1 | ###.Cmd" becomes "Line1.Cmd" with bVWStudio,
// where the left part replaces each ###, and "Line1" without it. A name without a bar is just
// trimmed.
void CWork::_TranslateVarName(std::string& strName) const
{
    const std::size_t p = strName.find('|');
    if (!strName.empty() && p != std::string::npos) {
        if (g_WorkCfg.bVWStudio) {
            const std::string strRight = TrimText(strName.substr(p + 1));
            const std::string strLeft = TrimText(strName.substr(0, p));
            strName = ReplaceAll(strRight, "###", strLeft);
        } else {
            strName = strName.substr(0, p);
        }
    }
    strName = TrimText(strName);
}

// Fills g_WorkCfg in an order that matters: the log and the standard texts need the length and
// language read just before them, and the machine list needs the path of the collection service's
// INI file. Problems are either thrown, which ends the reading at once, or added to the error
// list, which is examined at the end.
HRESULT CWork::Init()
{
    try {
        tagWorkCfg& cfg = g_WorkCfg;
        const std::string strModule = theApp.GetModulePath();
        m_Ini.Init(strModule.c_str());

        cfg.bVWStudio = m_Ini.GetInt("general", "VWStudio") != 0;
        cfg.lLanguage = m_Ini.GetInt("general", "Language");
        cfg.lLogFileLen = m_Ini.GetInt("general", "LogFileLen");
        g_Log.Init(DerivedFileName(strModule, ".log").c_str(), nullptr, cfg.lLogFileLen, 0.7f);
        g_StdText.InitFromModulePath(strModule, static_cast<LCID>(cfg.lLanguage));

        // -1 (every flag) is a debug level of its own, not a missing key.
        std::string strDebugLevel;
        m_Ini.GetString("general", "DebugLevel", strDebugLevel, nullptr, true);
        cfg.lDebugLevel = strDebugLevel.empty() ? m_Ini.GetInt("general", "DebugLevel")
                                                : static_cast<long>(static_cast<int>(::GetPrivateProfileIntA(
                                                      "general", "DebugLevel", 0, m_Ini.GetPath().c_str())));
        // The unsigned comparison catches negative values too: -1 turns into 4294967295 and is
        // stored as 4. The stored level therefore lies between 0 and 4.
        if (static_cast<unsigned long>(cfg.lDebugLevel) > 4) cfg.lDebugLevel = 4;
        CBasicError::GetModuleInfo().dwTraceFlags = static_cast<DWORD>(cfg.lDebugLevel);
        cfg.bWordSwap = m_Ini.GetInt("general", "WordSwap") != 0;
        cfg.bByteSwap = m_Ini.GetInt("general", "ByteSwap") != 0;

        m_Ini.GetString("general", "ZDcsINI", cfg.strDcsIni);
        // Thrown and not merely listed, because the project database path and the machine sections
        // below are read from this file.
        if (!CanOpenForReading(cfg.strDcsIni)) throw CAppErr(ZPH_ERR_DCS_INI, cfg.strDcsIni.c_str(), "CWork::Init");

        m_Ini.GetString("general", "ZarvoPlcProgramMDB", cfg.strMdbPath);
        // A bare file name is looked for beside the module: with the module C:\App\zph.exe,
        // recipes.mdb becomes C:\App\recipes.mdb. A name with any slash or backslash is used as it
        // stands.
        if (cfg.strMdbPath.find_first_of("\\/") == std::string::npos) {
            const std::size_t nFolder = strModule.find_last_of("\\/");
            if (nFolder != std::string::npos) cfg.strMdbPath = strModule.substr(0, nFolder + 1) + cfg.strMdbPath;
        }
        // Only listed here, so the remaining settings are still read and further errors can be
        // collected before Init fails.
        if (!CanOpenForReading(cfg.strMdbPath))
            CAppErr(ZPH_ERR_MDB_MISSING, cfg.strMdbPath.c_str(), "CWork::Init").AddToList();

        auto text = [&](const char* pszKey, std::string& strField) {
            m_Ini.GetString("VisiWin", pszKey, strField);
            _TranslateVarName(strField);
        };
        text("R_DBID", cfg.R_DBID);
        text("W_DBID", cfg.W_DBID);
        text("R_DevNo", cfg.R_DevNo);
        text("W_DevNo", cfg.W_DevNo);
        text("R_DevVer", cfg.R_DevVer);
        text("W_DevVer", cfg.W_DevVer);
        text("R_Error", cfg.R_Error);
        text("W_Error", cfg.W_Error);
        text("R_CMD", cfg.R_CMD);
        text("W_CMD", cfg.W_CMD);
        text("R_RECIPE_ID", cfg.R_RECIPE_ID);
        text("W_RECIPE_ID", cfg.W_RECIPE_ID);
        text("R_INIT_GRP", cfg.R_INIT_GRP);
        text("W_INIT_GRP", cfg.W_INIT_GRP);
        cfg.nMcCount = m_Ini.GetInt("VisiWin", "R_MC_COUNT");
        m_Ini.GetString("VisiWin", "R_MC", cfg.R_MC);
        // Turns the %% of the INI text into a printf placeholder for the running number, under
        // which 3 prints as 03.
        cfg.R_MC = ReplaceAll(cfg.R_MC, "%%", "%02i");
        _TranslateVarName(cfg.R_MC);
        cfg.nMsCount = m_Ini.GetInt("VisiWin", "R_MS_COUNT");
        text("R_MS", cfg.R_MS);
        cfg.R_MS = ReplaceAll(cfg.R_MS, "%%", "%02i");
        text("W_ERR_MSG", cfg.W_ERR_MSG);
        text("R_DB_ALL", cfg.R_DB_ALL);
        text("W_DB_ALL", cfg.W_DB_ALL);
        cfg.nDbLen = m_Ini.GetInt("VisiWin", "R_DB_LEN");
        cfg.nWDbLen = m_Ini.GetInt("VisiWin", "W_DB_LEN");
        cfg.nOffsetUnitCount = m_Ini.GetInt("VisiWin", "OFFSET_UNIT_COUNT");
        cfg.nMaxUnits = m_Ini.GetInt("VisiWin", "MAX_UNITS");

        // Points into cfg.strDcsIni, which therefore must not change until the machine loop is
        // done.
        const char* pszDcsIni = cfg.strDcsIni.c_str();
        m_Ini.GetString("GENERAL", "ProjectMdb", cfg.strProjectMdb, pszDcsIni);
        const int nMachines = m_Ini.GetInt("GENERAL", "MachinesCount", pszDcsIni);
        // Without this, a repeated Init would append the same machines again.
        cfg.machines.clear();
        for (int n = 1; n <= nMachines; ++n) {
            // The collection service writes "M01" .. "M10"; "M0<n>" is the older spelling.
            std::string strSection = dcs::FormatText("M%02i", n);
            // Up to 9 both spellings give the same text, such as M03. They part from 10 on, where
            // M10 is tried first and M010 second.
            if (!SectionExists(strSection, cfg.strDcsIni)) strSection = dcs::FormatText("M0%i", n);
            ZDCS machine;
            m_Ini.GetString(strSection.c_str(), "Type", machine.strType, pszDcsIni);
            m_Ini.GetString(strSection.c_str(), "SerialNo", machine.strSerialNo, pszDcsIni);
            cfg.machines.push_back(std::move(machine));
        }

        // Listed errors are logged and cleared here, whereas the handler below leaves its error in
        // the list.
        if (IsErrorListEmpty()) return S_OK;
        CBasicError::WriteErrorListToLog(g_Log);
        CBasicError::ClearErrorList();
        _StopProgram();
        return E_FAIL;
    } catch (...) {
        CurrentError("CWork::Init").AddToList();
        return E_FAIL;
    }
}

int CWork::Start()
{
    // While a thread handle is held, a further call changes nothing; Stop resets the handle and so
    // allows a new start.
    if (m_hThread == nullptr) {
        unsigned nThreadId = 0;
        m_hThread = reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &CWork::_ThreadProc, this, 0, &nThreadId));
        m_dwThreadId = nThreadId;
    }
    return 0;
}

// Asks the worker to quit and waits for it up to the set limit. It must not be called from the
// worker itself, which would then wait for its own end.
void CWork::Stop()
{
    if (m_hThread == nullptr) return;
    ::PostThreadMessage(m_dwThreadId, WM_QUIT, 0, 0);
    // The worker's end talks to the kernel, which may live in the calling thread's apartment:
    // its calls are served while waiting.
    const DWORD dwWait = g_dwStopWaitMs.load();
    const DWORD dwStart = ::GetTickCount();
    bool bEnded = false;
    for (;;) {
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // it gives 32 ms.
        const DWORD dwElapsed = ::GetTickCount() - dwStart;
        if (dwElapsed >= dwWait) break;
        // Wakes for the thread's end or for a message sent from another thread; posted messages do
        // not interrupt the wait.
        const DWORD dwResult = ::MsgWaitForMultipleObjects(1, &m_hThread, FALSE, dwWait - dwElapsed, QS_SENDMESSAGE);
        if (dwResult == WAIT_OBJECT_0) {
            bEnded = true;
            break;
        }
        // A timeout or a failed wait ends the loop, and the check behind it decides whether the
        // thread has ended.
        if (dwResult != WAIT_OBJECT_0 + 1) break;
        // Peeking delivers the waiting sent messages as a side effect, which is what serves the
        // worker's calls. PM_NOREMOVE leaves posted messages in the queue for the caller's own
        // loop.
        MSG msg;
        ::PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    // Catches a thread that ended just as the time ran out, and the case of a limit of 0, where
    // the loop never waits.
    if (!bEnded && ::WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0) bEnded = true;
    if (!bEnded) {
        // A thread is never killed: one that does not end is reported and left.
        const std::string strLine =
            dcs::FormatText("CWork::Stop; worker thread %lu did not end in %lu ms, left running\n",
                            static_cast<unsigned long>(m_dwThreadId), static_cast<unsigned long>(g_dwStopWaitMs.load()));
        LogAndTrace(strLine);
        CAppErr(-1L, strLine.c_str(), "CWork::Stop").AddToList();
    }
    // With the id at 0, _StopProgram posts nothing more. Closing the handle merely releases it and
    // does not end a thread.
    m_dwThreadId = 0;
    ::CloseHandle(m_hThread);
    m_hThread = nullptr;
}

void CWork::PostMsg(UINT msg, WPARAM wParam, LPARAM lParam)
{
    ::PostThreadMessage(m_dwThreadId, msg, wParam, lParam);
}

unsigned CWork::_ThreadProc(void* pWork)
{
    auto* pThis = static_cast<CWork*>(pWork);
    // The thread stores its id itself because it may already run before Start has done so, and
    // _StopProgram and the delayed messages depend on it.
    pThis->m_dwThreadId = ::GetCurrentThreadId();
    const HRESULT hrCom = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // DAO is built on COM, so it is set up after COM and taken down before it.
    AfxDaoInit();
    HRESULT hr = E_FAIL;
    // An exception leaving a thread function would end the whole process. Here it leaves hr at
    // E_FAIL as the exit code.
    try {
        hr = pThis->_MainThread();
    } catch (...) {
    }
    AfxDaoTerm();
    // Only a successful initialisation, S_FALSE included, may be balanced by CoUninitialize.
    if (SUCCEEDED(hrCom)) ::CoUninitialize();
    return static_cast<unsigned>(hr);
}

// Sets up, serves messages until WM_QUIT and cleans up. The result is E_FAIL when the error list
// holds anything at the end, which includes errors of single commands that were listed on the way
// and not cleared since.
HRESULT CWork::_MainThread()
{
    SetThreadName(static_cast<DWORD>(-1), "ZPH::CWork::_MainThread");
    MSG msg{};
    // The queue exists before anything may post to it.
    ::PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    bool bStarted = false;
    try {
        // If this throws, the start event stays unset and the message loop is skipped, but _Finish
        // still runs for whatever was already set up.
        _Init();
        bStarted = true;
    } catch (...) {
        CBasicError error = CurrentError("CWork::_MainThread");
        error.AddToList();
        error.WriteToLog(g_Log);
    }
    if (bStarted) {
        ::SetEvent(m_hStartEvent);
        // GetMessage gives 0 for WM_QUIT and -1 on failure; the comparison ends the loop for both.
        while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
            // Guards each message on its own, so a failing command is listed and logged while the
            // worker goes on with the next.
            try {
                switch (msg.message) {
                case WM_ZPH_NEW_DATA:
                    _OnNewData(msg);
                    break;
                case WM_ZPH_FINISH:
                    _OnFinishCommand();
                    break;
                case WM_ZPH_ERROR:
                    _OnError(msg);
                    break;
                default:
                    ::TranslateMessage(&msg);
                    ::DispatchMessage(&msg);
                    break;
                }
            } catch (...) {
                CBasicError error = CurrentError("CWork::_MainThread");
                error.AddToList();
                error.WriteToLog(g_Log);
            }
        }
    }
    try {
        _Finish();
    } catch (...) {
        CurrentError("CWork::_MainThread").AddToList();
    }
    HRESULT hr = S_OK;
    if (!IsErrorListEmpty()) {
        hr = E_FAIL;
        CBasicError::WriteErrorListToLog(g_Log);
    }
    // Set last, after the attempt to release the variables and the connection, so the state does
    // not announce the end too early.
    SetRunLevel(PROGSTATE_STOPPED);
    return hr;
}

void CWork::_Init()
{
    // Gives the duration line of the first idle answer its starting point, as no command has set
    // one yet.
    m_dwCmdStart = ::GetTickCount();
    _ReadDBIDVarsFromMDB();
    m_VWItf.ConnectToVW();
    m_VWItf.CheckinAllVars();
    m_pMdb->Init(g_WorkCfg.strMdbPath, this);
    // Catches steps that list their errors instead of throwing, such as _ReadDBIDVarsFromMDB.
    // Returning normally lets _MainThread enter its loop, where the quit message posted by
    // _StopProgram ends it.
    if (!IsErrorListEmpty()) {
        CBasicError::WriteErrorListToLog(g_Log);
        CBasicError::ClearErrorList();
        _StopProgram();
        return;
    }
    for (const ZDCS& machine : g_WorkCfg.machines) {
        tagPlcCommand cmd;
        cmd.strSerialNo = machine.strSerialNo;
        cmd.strType = machine.strType;
        cmd.lCmd = CMD_IDLE;
        LONG lDbId = 0;
        // Waits for a database number other than 0: at most ten reads with nine pauses of 2
        // seconds, so up to 18 seconds per machine. After the tenth read a 0 is accepted.
        for (int nRead = 1;; ++nRead) {
            lDbId = _ReadLong(g_WorkCfg.R_DBID, cmd);
            dcs::support::TraceOut("Work::_Init, DbId: %li, Maschinentyp: %s\n", static_cast<long>(lDbId),
                                   machine.strType);
            if (lDbId != 0 || nRead >= 10) break;
            ::Sleep(2000);
        }
        cmd.lDbId = lDbId;
        _ResetAnswer(cmd);
        // Every machine is finished here: the delayed finish of the idle answer writes the last
        // one only.
        _WriteValue(g_WorkCfg.W_Error, cmd, LongVariant(RESULT_OK));
        _WriteValue(g_WorkCfg.W_CMD, cmd, LongVariant(CMD_IDLE));
    }
    // Has to be set before any waiting command is handled, because _OnNewData reads commands in
    // this state only.
    SetRunLevel(PROGSTATE_RUNNING);
    _PostPendingCommands();
}

// Queues commands that were already set when the worker started, in the same form as a new report,
// so they take the normal path through _OnNewData. They are not dropped as repeats, because
// _ResetAnswer has just recorded CMD_IDLE for these machines. A failure is listed and the next
// machine follows.
void CWork::_PostPendingCommands()
{
    for (const ZDCS& machine : g_WorkCfg.machines) {
        try {
            const std::string strName = ReplaceMachineType(g_WorkCfg.R_CMD, machine.strType);
            _VISI_VAR_INFO* pInfo = m_VWItf.GetVisiVarInfo(strName.c_str(), 0);
            m_VWItf.GetVWValue(pInfo);
            LONG lCmd = pInfo->values.at(0).AsLong();
            // An empty command variable counts as idle, as it does in _InitCMD and _OnNewData.
            if (lCmd == 0) lCmd = CMD_IDLE;
            if (lCmd == CMD_IDLE) continue;
            dcs::support::TraceOut("CWork::_Init; R_CMD 0x%lx of machine %s waits since the start\n",
                                   static_cast<long>(lCmd), machine.strType);
            PostMsg(WM_ZPH_NEW_DATA, static_cast<WPARAM>(pInfo->nVisiId), 0);
        } catch (...) {
            CurrentError("CWork::_Init").AddToList();
        }
    }
}

void CWork::_ReadDBIDVarsFromMDB()
{
    try {
        CDaoDatabase db;
        db.Open(dcs::win::ToNativePath(g_WorkCfg.strProjectMdb).c_str(), FALSE, FALSE, "");
        try {
            for (ZDCS& machine : g_WorkCfg.machines) {
                CDaoQueryDef query(&db);
                // A parameter carries the machine type, so quotes in it cannot disturb the SQL
                // text.
                query.Create(nullptr, "select var_name from DBID_Vars where machine_type = [pMachineType];");
                query.SetParamValue("pMachineType", COleVariant(machine.strType));
                CDaoRecordset rs(&db);
                rs.Open(&query, dbOpenDynaset, 0);
                while (!rs.IsEOF()) {
                    const COleVariant v = rs.GetFieldValue("var_name");
                    // Rows whose name is NULL come with another type and are skipped.
                    if (v.vt == VT_BSTR && v.bstrVal)
                        machine.strDbIdVars.push_back(
                            dcs::WideToAnsi(std::u16string_view(v.bstrVal, ::SysStringLen(v.bstrVal))));
                    rs.MoveNext();
                }
                rs.Close();
                query.Close();
            }
        } catch (...) {
            // Closes the database before the error reaches the outer handler, which lists it for
            // the check in _Init.
            db.Close();
            throw;
        }
        db.Close();
    } catch (...) {
        CurrentError("CWork::_ReadDBIDVarsFromMDB").AddToList();
    }
}

// Reads a variable of the command's machine as 32 bits and throws a COM error if it cannot be
// converted.
LONG CWork::_ReadLong(const std::string& strVar, const tagPlcCommand& cmd)
{
    VARIANT v;
    ::VariantInit(&v);
    m_VWItf.GetVWValue(strVar, cmd.strType, cmd.strSerialNo, 0, false, &v, false);
    VARIANT conv;
    ::VariantInit(&conv);
    HRESULT hr = ::VariantChangeType(&conv, &v, 0, VT_I4);
    // Values above 2147483647 fit only the unsigned type. Their bits are returned unchanged, so
    // 3000000000 comes back as -1294967296, and the cast to DWORD for the recipe number restores
    // it.
    if (FAILED(hr)) hr = ::VariantChangeType(&conv, &v, 0, VT_UI4);
    ::VariantClear(&v);
    if (FAILED(hr)) _com_issue_error(hr);
    return conv.lVal;
}

// Uses just the type and serial number of cmd to address the machine, so a record with these two
// set is enough, as in _OnFinishCommand and _OnError.
void CWork::_WriteValue(const std::string& strVar, const tagPlcCommand& cmd, const VARIANT& v)
{
    m_VWItf.SetVWValue(strVar, cmd.strType, cmd.strSerialNo, 0, v, false);
}

// Builds the command from the variable with the given id. True means a command between 0 and
// CMD_IDLE with all its parameters read, false one that needs no execution. A failure is held back
// until the command line is logged and then thrown.
bool CWork::_InitCMD(tagPlcCommand& cmd, long lVisiId)
{
    bool bResult = false;
    bool bFailed = false;
    CBasicError kept;
    try {
        _VISI_VAR_INFO* pInfo = m_VWItf.GetVisiVarInfo(nullptr, static_cast<int>(lVisiId));
        cmd.lCmd = pInfo->values.at(0).AsLong();
        if (cmd.lCmd == 0) cmd.lCmd = CMD_IDLE;
        // Type and serial number are set before the first further read, so that _OnNewData can
        // still address an answer to the machine when a later read fails.
        cmd.strType = pInfo->strType;
        cmd.strSerialNo = pInfo->strSerialNo;
        const tagWorkCfg& cfg = g_WorkCfg;
        cmd.lDbId = _ReadLong(cfg.R_DBID, cmd);
        if (cmd.lCmd > 0 && cmd.lCmd < CMD_IDLE) {
            cmd.lDevNo = _ReadLong(cfg.R_DevNo, cmd);
            cmd.lDevVer = _ReadLong(cfg.R_DevVer, cmd);
            cmd.dwRecipeId = static_cast<DWORD>(_ReadLong(cfg.R_RECIPE_ID, cmd));
            cmd.lInitGroup = _ReadLong(cfg.R_INIT_GRP, cmd);
            // A negative count from the INI file would turn into a huge size in the cast, hence
            // the lower limit of 0.
            cmd.saMatCodes.assign(static_cast<std::size_t>(std::max(cfg.nMcCount, 0)), std::string());
            for (int i = 1; i <= cfg.nMcCount; ++i) {
                VARIANT v;
                ::VariantInit(&v);
                m_VWItf.GetVWValue(MaterialCodeName(i), cmd.strType, cmd.strSerialNo, 0, false, &v, false);
                // Numbers are turned into text in place. A value that is still no text afterwards
                // leaves its code empty.
                if (v.vt != VT_BSTR) ::VariantChangeType(&v, &v, 0, VT_BSTR);
                if (v.vt == VT_BSTR && v.bstrVal)
                    cmd.saMatCodes[static_cast<std::size_t>(i - 1)] =
                        dcs::WideToAnsi(std::u16string_view(v.bstrVal, ::SysStringLen(v.bstrVal)));
                ::VariantClear(&v);
            }
            cmd.alMsValues.assign(static_cast<std::size_t>(std::max(cfg.nMsCount, 0)), 0);
            // The variables count from 1, the vector from 0. The cast keeps the low 16 bits as a
            // signed number, so 65535 is stored as -1.
            for (int i = 1; i <= cfg.nMsCount; ++i)
                cmd.alMsValues[static_cast<std::size_t>(i - 1)] =
                    static_cast<std::int16_t>(_ReadLong(MachineValueName(i), cmd));
            bResult = true;
        }
    } catch (...) {
        kept = CurrentError("CWork::_InitCMD");
        kept.AddToList();
        bFailed = true;
    }
    LogAndTrace(FormatStdText("IDS_COMMAND", "%s%lx%s%s", cmd.GetCommandText(), static_cast<long>(cmd.lCmd),
                              cmd.strType, cmd.strSerialNo) +
                "\n");
    if (bFailed) throw CAppErr(kept);
    return bResult;
}

// Handles one report: drops repeats, waits while another command is busy, then executes and
// answers. The repeat check comes first so that a repeat is not posted again every second while
// the worker is busy.
void CWork::_OnNewData(const MSG& msg)
{
    if (GetRunLevel() == PROGSTATE_RUNNING) {
        // A report of the command answered last for the machine (the kernel reports every
        // record of the variable) is not executed again; the PLC starts a new command from 0.
        try {
            _VISI_VAR_INFO* pInfo = m_VWItf.GetVisiVarInfo(nullptr, static_cast<int>(msg.wParam));
            LONG lCmd = pInfo->values.at(0).AsLong();
            if (lCmd == 0) lCmd = CMD_IDLE;
            // After 0x02 was answered, another report of 0x02 for the same serial number is
            // dropped. Once the PLC goes back to 0, _ResetAnswer records CMD_IDLE, and the next
            // 0x02 is accepted.
            const auto it = m_lastAnswered.find(pInfo->strSerialNo);
            if (it != m_lastAnswered.end() && it->second == lCmd) {
                dcs::support::TraceOut("CWork::_OnNewData; command 0x%lx of machine %s answered already, dropped\n",
                                       static_cast<long>(lCmd), pInfo->strType);
                return;
            }
        } catch (...) {
            // Left to the command's own reading below, which lists it.
        }
    }
    // The m_lLast fields hold a single answer, so a new command must not start before
    // _OnFinishCommand has written the previous one. The same message comes back after 1000 ms.
    if (m_bBusy) {
        m_MsgPoster.PostMessageDelayed(m_dwThreadId, msg.message, msg.wParam, msg.lParam, 1000);
        dcs::support::TraceOut("%s; m_bBusy active. Repeat command in 1 seconde\n", "CWork::_OnNewData");
        return;
    }
    m_bBusy = true;
    tagPlcCommand cmd;
    cmd.lResult = RESULT_OK;
    m_dwCmdStart = ::GetTickCount();
    CBasicError kept;
    bool bKept = false;
    if (GetRunLevel() == PROGSTATE_RUNNING) {
        try {
            // Idle commands make _InitCMD return false and never reach the database object.
            if (_InitCMD(cmd, static_cast<long>(msg.wParam))) m_pMdb->SetCmdParameter(cmd);
        } catch (...) {
            kept = CurrentError("CWork::_OnNewData");
            kept.AddToList();
            bKept = true;
        }
    }
    if (bKept && kept.GetErrorInfo().lErrorNo != 0) {
        kept.WriteToLog(g_Log);
        std::string strText;
        kept.Format(strText, nullptr, 2);
        cmd.strErrMsg = strText;
        // The same rule as in SetCommandError: a result with bit 0x100 is kept in its low 12 bits.
        // Otherwise error 25 becomes RESULT_RECIPE_MISSING and any other RESULT_FAILED.
        if (cmd.lResult & 0x100)
            cmd.lResult &= 0xFFF;
        else
            cmd.lResult = kept.GetErrorInfo().lErrorNo == 25 ? RESULT_RECIPE_MISSING : RESULT_FAILED;
    }
    // Without a type no machine is known to answer, so the busy flag is released at once. In the
    // other case it stays set until the finish message arrives.
    if (!cmd.strType.empty()) {
        try {
            if (cmd.lCmd >= CMD_IDLE)
                _ResetAnswer(cmd);
            else
                _WriteAnswer(cmd);
        } catch (...) {
            CurrentError("CWork::_OnNewData").AddToList();
            // The finish message is scheduled as the last step of an answer. If writing failed
            // before it, nothing else would release the flag.
            m_bBusy = false;
        }
    } else {
        m_bBusy = false;
    }
}

// Answers an idle command by putting the answer variables back. W_CMD is not written here but by
// _OnFinishCommand 50 ms later, from the values kept in the m_lLast fields.
void CWork::_ResetAnswer(tagPlcCommand& cmd)
{
    const tagWorkCfg& cfg = g_WorkCfg;
    for (const std::string* pVar : {&cfg.W_Error, &cfg.W_DBID, &cfg.W_DevNo, &cfg.W_DevVer, &cfg.W_INIT_GRP})
        _WriteValue(*pVar, cmd, ShortVariant(static_cast<SHORT>(RESULT_OK)));
    _WriteValue(cfg.W_RECIPE_ID, cmd, LongVariant(0x40000000));
    m_VWItf.SetDBIDVarsValue(cmd.strSerialNo, cmd.lDbId);
    m_lLastNumber = static_cast<LONG>(cmd.dwRecipeId);
    m_lLastResult = RESULT_OK;
    m_lLastCmd = cmd.lCmd;
    m_strLastType = cmd.strType;
    m_strLastSerialNo = cmd.strSerialNo;
    m_lastAnswered[cmd.strSerialNo] = cmd.lCmd;
    m_MsgPoster.PostMessageDelayed(m_dwThreadId, WM_ZPH_FINISH, 0, 0, 50);
}

// Writes the result and the parameters back to the machine, then leaves the echo of the command to
// _OnFinishCommand, so the answer values are written before W_CMD.
void CWork::_WriteAnswer(tagPlcCommand& cmd)
{
    const tagWorkCfg& cfg = g_WorkCfg;
    // A verification only compares, so the machine's database number variables are left as they
    // are.
    if (!cmd.IsFlag(CMD_VERIFY)) m_VWItf.SetDBIDVarsValue(cmd.strSerialNo, cmd.lDbId);
    std::string strFirst;
    g_ErrLog.GetFirstLine(strFirst);
    // Replaces any text the record carried so far with the first line of the error log.
    cmd.strErrMsg = strFirst;
    _WriteValue(cfg.W_Error, cmd, LongVariant(cmd.lResult));
    _WriteValue(cfg.W_DBID, cmd, LongVariant(cmd.lDbId));
    _WriteValue(cfg.W_DevNo, cmd, LongVariant(cmd.lDevNo));
    _WriteValue(cfg.W_DevVer, cmd, LongVariant(cmd.lDevVer));
    _WriteValue(cfg.W_INIT_GRP, cmd, LongVariant(cmd.lInitGroup));
    _WriteValue(cfg.W_RECIPE_ID, cmd, LongVariant(static_cast<LONG>(cmd.dwRecipeId)));
    // The PLC's text holds 97 characters: cut by characters, never inside one.
    std::u16string wide = dcs::AnsiToWide(cmd.strErrMsg);
    if (wide.size() > 97) wide.resize(97);
    VARIANT text;
    ::VariantInit(&text);
    text.vt = VT_BSTR;
    // The string belongs to this function, so it is freed on both ways out, also when the write
    // throws.
    text.bstrVal = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    try {
        _WriteValue(cfg.W_ERR_MSG, cmd, text);
    } catch (...) {
        ::VariantClear(&text);
        throw;
    }
    ::VariantClear(&text);
    _WriteValue(cfg.W_Error, cmd, LongVariant(cmd.lResult));
    m_lLastNumber = cmd.lDbId;
    m_lLastResult = cmd.lResult;
    m_lLastCmd = cmd.lCmd;
    m_strLastType = cmd.strType;
    m_strLastSerialNo = cmd.strSerialNo;
    m_lastAnswered[cmd.strSerialNo] = cmd.lCmd;
    m_MsgPoster.PostMessageDelayed(m_dwThreadId, WM_ZPH_FINISH, 0, 0, 2);
}

// Completes the answer prepared last: first the result, then the echo of the command, and finally
// the release of the busy flag.
void CWork::_OnFinishCommand()
{
    tagPlcCommand last;
    last.strType = m_strLastType;
    last.strSerialNo = m_strLastSerialNo;
    try {
        _WriteValue(g_WorkCfg.W_Error, last, LongVariant(m_lLastResult));
        _WriteValue(g_WorkCfg.W_CMD, last, LongVariant(m_lLastCmd));
    } catch (...) {
        // Released before the error goes on to _MainThread, since otherwise each later command
        // would be put off again and again.
        m_bBusy = false;
        throw;
    }
    // Direct repeats of a number are logged once: 0x02 from two machines in succession gives one
    // line. Idle is logged each time and resets the comparison, so the next 0x02 appears again.
    if ((m_lLastCmd != 0 && m_lLastCmd != g_lLastLoggedCmd) || m_lLastCmd == CMD_IDLE) {
        // A fresh record with nothing but the number set, so the text does not show the parameters
        // of the finished command.
        tagPlcCommand cmd;
        cmd.lCmd = m_lLastCmd;
        const std::string strCmd = cmd.GetCommandText().substr(0, 20);
        LogAndTrace(FormatStdText("IDS_DURATION", "%s%lx%i%lx%li", strCmd, static_cast<long>(m_lLastCmd),
                                  static_cast<int>(m_lLastNumber), static_cast<long>(m_lLastResult),
                                  static_cast<long>(::GetTickCount() - m_dwCmdStart)) +
                    "\n");
        g_lLastLoggedCmd = m_lLastCmd;
    }
    m_bBusy = false;
}

void CWork::_OnError(const MSG&)
{
    for (const ZDCS& machine : g_WorkCfg.machines) {
        tagPlcCommand cmd;
        cmd.strType = machine.strType;
        cmd.strSerialNo = machine.strSerialNo;
        // Guards each machine separately, so a failed write does not keep the error from the
        // remaining ones.
        try {
            _WriteValue(g_WorkCfg.W_Error, cmd, ShortVariant(static_cast<SHORT>(RESULT_LINK_ERROR)));
        } catch (...) {
            CurrentError("CWork::_OnError").AddToList();
        }
        LogAndTrace(dcs::FormatText("CWork::_OnError; Setze Fehler bei Maschine: %s\n", machine.strType));
    }
}

void CWork::_Finish()
{
    // Delayed messages are stopped before the variables go, and the variables are checked out
    // while the connection still exists. If a step throws, the later ones are skipped and
    // _MainThread lists the error.
    m_MsgPoster.Stop();
    m_VWItf.CheckOutAllVars();
    m_VWItf.DisconnectFromVW();
}

void CWork::_StopProgram()
{
    g_Log.Write(FormatStdText("IDS_PRG_STOPED", ""));
    // The id is 0 before Start and after Stop, and then only the log line is written. WM_QUIT is
    // merely queued, so the caller goes on running and has to return by itself.
    if (m_dwThreadId != 0) ::PostThreadMessage(m_dwThreadId, WM_QUIT, 0, 0);
}

} // namespace dcs::zph
