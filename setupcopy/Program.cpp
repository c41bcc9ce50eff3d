// The frame of setupcopy32: process-wide state, error handling, the log and its console
// copy, the command line and the order of the work.
#include "setupcopy/SetupCopy.h"

#include "platform/com/Com.h"
#include "platform/dao/DaoException.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/Threads.h"

#include "platform/base/Format.h"
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace
{

// Process-wide state behind one mutex. The accessors in this file take the lock only for a short
// read or write and release it before calling anything else. The mutex is not recursive, so code
// that holds it must not call GetProgramFile, IsVerbose, LogText or LogError.
struct ProgramState {
    std::mutex lock;
    std::string strProgramFile; // empty: the running program
    bool bVerbose = false;
    bool bInLogError = false;
    std::string strUnwritableLog; // the log file a write failed on, told once on the console
};

ProgramState& State()
{
    // Created on first use and not deleted, so the state can still be used while static objects
    // are destroyed at exit.
    static ProgramState* state = new ProgramState;
    return *state;
}

using dcs::base::FormatV;

// The position in the table is the error number: entry 0 belongs to SCERR_NO_ERROR, entry 8 to
// SCERR_INI_ENTRY_MISSING, entry 12 to SCERR_INI_ENTRY_STRUCTURE. A new text must go in at the
// index of its constant, because an insertion in the middle shifts all later texts.
const char* const kErrorTexts[] = {
    "No Error",
    "'new' operator failed.",
    "File not found.",
    "Open file failed.",
    "INI file is missing.",
    "Text file is missing.",
    "Contents of Variant has no error sturctur.",
    "Text entry is missing.",
    "Missing entry in INI file.",
    "Error in 'copy' section of INI file.",
    "Presets list invalid.",
    "Error in the structure of the presets list.",
    "Entry in INI file has a wrong structure",
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------------------------

void InitSetupCopyErrors()
{
    // The current configuration is read, changed in one field and set again, so that its other
    // settings survive.
    _APP_ERROR_CONFIG config = CAppError::GetConfig();
    config.builtInTexts.assign(std::begin(kErrorTexts), std::end(kErrorTexts));
    CAppError::SetConfig(config);
    CAppError error;
    error.CheckModuleInfo();
    // Fills the base texts only while the table is short of entries, so a repeated call does not
    // load them again. The qualified name selects the base class version of InitTexts.
    if (CBasicError::GetBaseTextCount() < static_cast<std::size_t>(CBasicError::BASE_TEXT_COUNT))
        error.CBasicError::InitTexts();
}

std::string GetProgramFile()
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // A path set through SetProgramFile wins; setting an empty one returns to the running
        // program.
        if (!State().strProgramFile.empty()) return State().strProgramFile;
    }
    char buf[MAX_PATH * 4] = {};
    const DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf - 1);
    // The returned length bounds the string. If the call fails, n is 0 and the result is empty,
    // which GetProgramDir turns into ".\".
    return std::string(buf, n);
}

std::string GetProgramDir()
{
    const std::string file = GetProgramFile();
    const size_t sep = file.find_last_of("\\/");
    // Cuts after the last separator of either kind: "C:\app\setupcopy32.exe" gives "C:\app\". A
    // bare file name gives the current directory, so callers can append a file name directly.
    return sep == std::string::npos ? std::string(".\\") : file.substr(0, sep + 1);
}

void SetProgramFile(const std::string& strPath)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().strProgramFile = strPath;
}

CLog& GetLog()
{
    static CLog* log = new CLog;
    return *log;
}

bool IsVerbose()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().bVerbose;
}

void SetVerbose(bool bVerbose)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().bVerbose = bVerbose;
}

void LogText(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const std::string text = FormatV(pszFormat, args);
    va_end(args);
    if (SUCCEEDED(GetLog().Write(text))) return;
    // A log that cannot be written (a folder that does not exist or refuses the file) would
    // leave the run without a word anywhere: its texts go to the console instead.
    const std::string file = GetLog().GetFileName();
    bool bFirst = false;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // Comparing and storing under one lock lets only one caller print the notice. Only the
        // last failing file is remembered, so a log moved by -d= that fails too is announced
        // again.
        bFirst = State().strUnwritableLog != file;
        State().strUnwritableLog = file;
    }
    if (bFirst) std::fprintf(stdout, "Log file '%s' cannot be written; its texts follow here.\n", file.c_str());
    // The text is already formatted, so it is written as raw bytes; a percent sign in it is not
    // interpreted a second time.
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Print(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const std::string text = FormatV(pszFormat, args);
    va_end(args);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void LogError(CBasicError& error)
{
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // Stops recursion when adding or logging an error reports another error. The flag is set
        // under the lock, but the lock is released before LogText, which may take the same mutex
        // itself.
        if (State().bInLogError) return;
        State().bInLogError = true;
    }
    try {
        error.AddToList();
        const _ERROR_INFO& info = error.GetErrorInfo();
        LogText("Error: %i,\t '%s',\t '%s', function:'%s::%s'\n", static_cast<int>(info.lErrorNo),
                info.strErrorMsg.c_str(), info.strExtMsg.c_str(), info.strModule.c_str(), info.strFunction.c_str());
    } catch (...) {
        // Logging an error never fails the caller.
    }
    // Reached after an exception as well, since the handler above swallows it. If the flag stayed
    // set, every later error would be dropped without a trace.
    std::lock_guard<std::mutex> guard(State().lock);
    State().bInLogError = false;
}

void DumpLogFile()
{
    std::fputs("Contens of log file:\n", stdout);
    std::fflush(stdout);
    std::ifstream in(dcs::win::ToNativePath(GetLog().GetFileName()), std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        // A long line is shown in pieces of at most 1023 characters, each taken as a line.
        for (size_t pos = 0; pos < line.size() || pos == 0; pos += 1023) {
            // A line of 2500 characters gives pieces of 1023, 1023 and 454. The search for ";"
            // starts afresh in each piece, and a piece without one is not shown.
            std::string piece = line.substr(pos, 1023);
            // The file is read in binary mode, so the carriage return of a Windows line end is
            // still there.
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            const size_t semi = piece.find(';');
            if (semi != std::string::npos) {
                std::fputs(piece.c_str() + semi + 1, stdout);
                std::fputc('\n', stdout);
            }
            if (line.empty()) break;
        }
    }
    std::fflush(stdout);
}

// Call this only inside a catch handler: it rethrows the active exception to find its type, and a
// rethrow with none active ends the process.
CAppError ErrorFromCurrentException(const char* pszFunction, const char* pszExtMsg)
{
    try {
        throw;
    } catch (const CBasicError& e) {
        // The error object keeps its own message and function name; both arguments are ignored
        // here.
        return CAppError(e);
    } catch (const _com_error& e) {
        return CAppError(CBasicError(e, pszExtMsg, pszFunction));
    } catch (const std::exception& e) {
        return CAppError(CBasicError(e, pszExtMsg, pszFunction));
    } catch (CDaoException* e) {
        _DAO_ERROR_INFO dao;
        // Detailed DAO error information is preferred; without it the status code and the message
        // of the exception are used.
        if (e && e->m_pErrorInfo) {
            dao.bHasErrorInfo = true;
            dao.lErrorCode = e->m_pErrorInfo->m_lErrorCode;
            dao.strDescription = e->m_pErrorInfo->m_strDescription;
            dao.strSource = e->m_pErrorInfo->m_strSource;
        } else if (e) {
            char text[512] = {};
            e->GetErrorMessage(text, sizeof text);
            dao.lStatusCode = e->m_scode;
            dao.strErrorMessage = text;
        }
        // The exception arrives as a pointer and is released here, after its texts have been
        // copied into the record.
        if (e) e->Delete();
        return CAppError(CBasicError(dao, pszExtMsg, pszFunction));
    } catch (const CSE_Exception& e) {
        return CAppError(CBasicError(e, pszExtMsg, pszFunction));
    } catch (...) {
        // An unknown exception type gets number -1, which ExitCodeOfError turns into 255.
        return CAppError(CBasicError(-1, pszExtMsg, pszFunction));
    }
}

int ExitCodeOfError(LONG lErrorNo)
{
    // Error 8 exits with 8. An HRESULT such as 0x80040209 is a negative LONG and gives 255, as
    // does 256, whose low 8 bits would read as success.
    return lErrorNo >= 1 && lErrorNo <= 255 ? static_cast<int>(lErrorNo) : 255;
}

// ---------------------------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------------------------

void PrintUsage()
{
    std::fputs("Usage:\n"
               "   setupcopy32 [-h] [-v] [-a] [-d=dir]\n"
               "              |    |    |     |_______ use copy directory stucture\n"
               "              |    |    |_____________ allways create new PresetTextList.txt\n"
               "              |    |__________________ verbose mode\n"
               "              |_______________________ shows this help text\n",
               stdout);
}

bool AnalyseArguments(int argc, char* argv[], CWork& work)
{
    try {
        bool bEnd = false;
        for (int i = 1; i < argc; ++i) {
            if (argv[i] == nullptr) continue;
            const std::string original(argv[i]);
            std::string arg = original;
            // The cast to unsigned char matters: tolower is undefined for negative values, which
            // characters beyond ASCII can have.
            std::transform(arg.begin(), arg.end(), arg.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
            const std::string option = arg.substr(1);
            // Compares only the start of the option, so "-v", "/V" and "-verbose" all match "v". A
            // new option must be tested before any shorter one that is a prefix of it.
            auto is = [&](const char* name) { return option.compare(0, std::strlen(name), name) == 0; };
            if (is("v")) {
                SetVerbose(true);
            } else if (is("h") || is("?")) {
                PrintUsage();
                // The loop goes on after the help text, so later arguments still take effect and
                // can still fail.
                bEnd = true;
            } else if (is("d=")) {
                // The directory keeps the case it was given in: file names are case-sensitive here.
                std::string dir = original.substr(3);
                // No folder at all would name the root of the drive.
                if (dir.empty()) {
                    PrintUsage();
                    throw CAppError(SCERR_ARGUMENTS, "-d= names no folder", "AnalyseArguments");
                }
                // A leading backslash, a drive letter or an absolute native path is kept. Anything
                // else is taken relative to the program: "-d=out" with the program in "C:\app\"
                // ends up as "C:\app\out\".
                if (!dir.empty() && !(dir[0] == '\\' || (dir.size() > 1 && dir[1] == ':')) &&
                    !dcs::win::IsAbsolutePath(dir))
                    dir = GetProgramDir() + dir;
                if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += '\\';
                work.m_strCopyDir = dir;
                // From here on the log is written to the copy directory instead of the program
                // directory.
                GetLog().Init((dir + "setupcopy32.log").c_str(), nullptr, 100, 0.5f);
            } else if (is("a")) {
                work.m_bAlwaysNewList = true;
            } else if (is("regserver") || is("unregserver")) {
                bEnd = true;
            }
        }
        return bEnd;
    } catch (...) {
        CAppError error(SCERR_ARGUMENTS, "", "AnalyseArguments");
        throw error;
    }
}

// ---------------------------------------------------------------------------------------------
// main
// ---------------------------------------------------------------------------------------------

int RunSetupCopy(int argc, char* argv[], const char* pszBuildDate, const char* pszBuildTime)
{
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);

    InitSetupCopyErrors();
    // The log is set up before the arguments are read, so that an error in them can already be
    // logged.
    GetLog().Init((GetProgramDir() + "setupcopy32.log").c_str(), nullptr, 100, 0.5f);

    int nExitCode = 0;
    {
        // The inner block destroys the work object, with the COM pointers it holds, before
        // CoUninitialize is called.
        CWork work;
        SetVerbose(false);
        std::fputs("\n", stdout);

        bool bEnd = false;
        bool bAnalysed = false;
        try {
            bEnd = AnalyseArguments(argc, argv, work);
            // Tells a failed analysis apart from one that returned false; both leave bEnd false.
            bAnalysed = true;
        } catch (...) {
            CAppError error = ErrorFromCurrentException("AnalyseArguments");
            LogError(error);
            nExitCode = ExitCodeOfError(error.GetErrorInfo().lErrorNo);
        }

        if (bAnalysed && !bEnd) {
            const std::string product = CBasicError::GetModuleInfo().strProductVersion;
            try {
                ::DeleteFileA(GetLog().GetFileName().c_str());
                LogText("*** Start setupcopy32 *** (Version: %s, Date: %s, Time: %s)", product.c_str(), pszBuildDate,
                        pszBuildTime);
                LogText("\nLog file:'%s'\n", GetLog().GetFileName().c_str());
                // ReadIni comes first because the later steps use the configuration it fills. The
                // preset list is rebuilt before CopyText, which compares its time with that of
                // each template.
                work.ReadIni();
                if (work.m_Cfg.bSimulation)
                    LogText("DCS simulation\n");
                else
                    work.GetPrestsTextList();
                work.DeleteUnusedTemplates();
                work.CopyText();
            } catch (...) {
                CAppError error = ErrorFromCurrentException("main");
                error.AddToList();
                // A list left by a failed run is set aside, so that the next run builds it anew.
                const std::string& list = work.m_Cfg.strPresetTextList;
                // The name is still empty when ReadIni failed before setting it; then there is
                // nothing to set aside.
                if (!list.empty()) {
                    std::string err = list;
                    for (size_t pos = 0; (pos = err.find(".txt", pos)) != std::string::npos; pos += 4)
                        err.replace(pos, 4, ".err");
                    if (err != list) ::MoveFileA(list.c_str(), err.c_str());
                }
                LogError(error);
                nExitCode = ExitCodeOfError(error.GetErrorInfo().lErrorNo);
            }
            // Logged after success and failure alike, and before the dump, so that the dump can
            // include it.
            LogText("*** Exit setupcopy32 ***");
            DumpLogFile();
            Print("\n                  setupcopy32 -- Version: %s        \n", product.c_str());
            Print("                  %s\n",
                  nExitCode == 0 ? "Installation is up to date." : "Installation NOT updated.");
        }
    }
    std::fflush(stdout);
    ::CoUninitialize();
    return nExitCode;
}
