// Error objects of every program that carries the foundation: the error record
// (_ERROR_INFO), the thrown error object (CBasicError, CAppError), the carrier of a
// structured exception (CSE_Exception), the process-wide module record (_MODULE_INFO) and
// the error list.
//
// Error records cross process boundaries in two forms: as the description of a COM error
// (the report with every line prefixed "#", rebuilt by the receiver's _com_error
// constructor) and as a 2 x 12 VARIANT array (AsVariant / operator =).
#pragma once

#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/WinTypes.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------------------------
// The error record
// ---------------------------------------------------------------------------------------------

// Types of error (base text table entry 18 + type names each).
enum tagErrorType : std::int32_t {
    ERRTYPE_NOT_SET = 0,
    ERRTYPE_APPLICATION = 1,
    ERRTYPE_SYSTEM = 2,
    ERRTYPE_COM = 3,
    ERRTYPE_DAO = 4,
    ERRTYPE_MFC = 5,
    ERRTYPE_STL = 6,
    ERRTYPE_EXTERNAL = 7,
    ERRTYPE_HARDWARE = 8,
};

// Bits of _ERROR_INFO::wFlags.
constexpr WORD ERRFLAG_LISTED = 0x0001; // added to the error list
constexpr WORD ERRFLAG_LOGGED = 0x0004; // written to a log by CBasicError::WriteToLog

struct _ERROR_INFO {
    std::int32_t nErrorType = 0;
    LONG lErrorNo = 0;
    std::string strErrorMsg;
    std::string strExtMsg;
    std::string strFunction;
    std::string strModule;
    std::string strModuleVersion;
    std::string strComputer;
    DWORD dwThreadId = 0;
    std::string strUser;
    COleDateTime tTime; // 0.0, valid
    WORD wFlags = 0;
    GUID guidError = GUID_NULL;
};

// ---------------------------------------------------------------------------------------------
// The module record
// ---------------------------------------------------------------------------------------------

// Program states (nProgState); names are base text table entries 12 to 17.
constexpr LONG PROGSTATE_NOT_INIT = 0;
constexpr LONG PROGSTATE_INIT = 1;
constexpr LONG PROGSTATE_RUNNING = 2;
constexpr LONG PROGSTATE_SHUTDOWN = 3;
constexpr LONG PROGSTATE_STOPPED = 4;
constexpr LONG PROGSTATE_SYSTEM_SHUTDOWN = 0x8000;

// Trace flags (dwTraceFlags).
constexpr DWORD TRACE_MSGBOX_AT_START = 0x01;
constexpr DWORD TRACE_MSGBOX_ALWAYS = 0x02;
constexpr DWORD TRACE_TO_TRACEVIEW = 0x04;
constexpr DWORD TRACE_PROXY = 0x08;
constexpr DWORD TRACE_DETAILED = 0x10;

// One per process (CBasicError::GetModuleInfo). The strings are written during start and
// read without a lock afterwards; the three words may change at any time from any thread.
struct _MODULE_INFO {
    std::string strModuleName;
    std::string strModuleDir;
    std::string strProductVersion;
    std::string strComputer;
    std::string strUser;
    std::string strDateFormat = "%d.%m.%Y";
    std::string strTimeFormat = "%H:%M:%S";
    std::string strDateTimeFormat = "%d.%m.%Y, %H:%M:%S";
    std::atomic<LONG> nProgState{0};
    std::atomic<DWORD> dwTraceFlags{0};
    std::atomic<LONG> nMaxLenOfErrorList{50}; // used as an unsigned 16-bit number
};

// A string value of the version block of the module that holds this code; in the query a
// "?" stands for the block's first translation written "%08lx" (language in the upper, code
// page in the lower 16 bits). Empty when the module has no version block.
std::string GetVersionInfo(const char* pszQuery);

// ---------------------------------------------------------------------------------------------
// Failure sources without a C++ type in the foundation
// ---------------------------------------------------------------------------------------------

// What a DAO exception says about itself (CDaoException: its first DAO error, or its own
// status code and message when it carries none).
struct _DAO_ERROR_INFO {
    bool bHasErrorInfo = false;  // a DAO error is attached
    LONG lErrorCode = 0;         // DAO error code
    std::string strDescription;  // DAO error description
    std::string strSource;       // DAO error source
    LONG lStatusCode = 0;        // the exception's own status code (without DAO error)
    std::string strErrorMessage; // the exception's own message (without DAO error)
};

// What a class-library exception says about itself.
struct _LIB_EXCEPTION_INFO {
    std::string strClassName;    // run-time class name, e.g. "CFileException"
    std::string strErrorMessage; // its message
};

// ---------------------------------------------------------------------------------------------
// Structured exceptions
// ---------------------------------------------------------------------------------------------

class CSE_Exception
{
  public:
    explicit CSE_Exception(unsigned int nSeCode) noexcept : m_nSeCode(nSeCode) {}
    virtual ~CSE_Exception() = default;

    unsigned int GetSeCode() const noexcept { return m_nSeCode; }

    // The name of a structured-exception code ("EXCEPTION_ACCESS_VIOLATION" ..., or
    // "Unknown exception: 0x%08lx").
    static std::string GetExceptionName(DWORD dwCode);
    // The translator: throws a CSE_Exception with the code.
    [[noreturn]] static void TranslateSEH(unsigned int nCode, void* pExceptionPointers);

  private:
    unsigned int m_nSeCode;
};

// ---------------------------------------------------------------------------------------------
// Reporting sinks
// ---------------------------------------------------------------------------------------------

// Message box sink: (owner window, text, caption, style) -> the button pressed.
// The default writes caption and text to stderr and answers IDOK.
using PFN_ERROR_MESSAGE_BOX = int (*)(HWND hWnd, const char* pszText, const char* pszCaption, UINT nType);
constexpr UINT ERRBOX_MB_OK = 0x00000000; // the style passed: an OK button
constexpr UINT ERRBOX_MB_TASKMODAL = 0x2000;
constexpr int ERRBOX_IDOK = 1;

class CBasicError;
// Trace-window hook: called by CBasicError::Show for every error shown; it checks the
// trace flags itself. Null until the trace client sets it.
using PFN_TRACE_ERROR_INFO = void (*)(const CBasicError& error);

// ---------------------------------------------------------------------------------------------
// The error object
// ---------------------------------------------------------------------------------------------

class CBasicError
{
  public:
    static constexpr int CLASS_VERSION = 1;
    static constexpr int BASE_TEXT_COUNT = 27;

    // Type 0, number 0, empty texts; no initialisation.
    CBasicError() = default;
    CBasicError(const CBasicError& src) = default;
    CBasicError& operator=(const CBasicError& src) = default;
    explicit CBasicError(const _ERROR_INFO& info) : m_ErrorInfo(info) {}
    // Application error lErrNo (type 1, message its text); -1 makes a system error (type 2,
    // number 0, the system's text of the thread's last error code).
    CBasicError(LONG lErrNo, const char* pszExtMsg = nullptr, const char* pszFunction = nullptr);
    // COM error (type 3, the HRESULT); a description that another module of the system wrote
    // (FACILITY_ITF, code 512 or more) is rebuilt into that module's record.
    CBasicError(const _com_error& e, const char* pszExtMsg = nullptr, const char* pszFunction = nullptr);
    // DAO exception (type 4).
    CBasicError(const _DAO_ERROR_INFO& dao, const char* pszExtMsg = nullptr, const char* pszFunction = nullptr);
    // Class-library exception (type 5).
    CBasicError(const _LIB_EXCEPTION_INFO& lib, const char* pszExtMsg = nullptr, const char* pszFunction = nullptr);
    // Standard-library exception (type 6, what()).
    CBasicError(const std::exception& e, const char* pszExtMsg = nullptr, const char* pszFunction = nullptr);
    // Structured exception (type 8, its code and name).
    CBasicError(const CSE_Exception& e, const char* pszExtMsg = nullptr, const char* pszFunction = nullptr);
    // Rebuilds the record from its description text (the "#"-prefixed report); a text that
    // is not one gives application error 6.
    explicit CBasicError(const std::string& strDescription);

    // 1.
    virtual bool IsEqual(const CBasicError& other) const;
    // 2.
    virtual ~CBasicError() = default;
    // 3. Fills the base text table with the 27 built-in English texts.
    virtual void InitTexts();
    // 4. Fills the module record from the module's file.
    virtual void InitModuleInfo(HINSTANCE hInstance);

    const _ERROR_INFO& GetErrorInfo() const noexcept { return m_ErrorInfo; }
    _ERROR_INFO& GetErrorInfo() noexcept { return m_ErrorInfo; }
    operator const _ERROR_INFO&() const noexcept { return m_ErrorInfo; }

    // Text of an application error number: S_OK for 0 .. the program's highest number,
    // E_FAIL and "Fault message is missing. Error No: %li" for any other.
    static HRESULT GetErrorText(LONG lErrNo, std::string& strText);
    // The failure being handled (call inside a catch block) as an error object, by the catch
    // order of the programs: an error object unchanged; a COM error, a standard-library
    // exception, a DAO or class-library exception, a structured exception turned into one
    // with the given function name; anything else a system error (number -1).
    static CBasicError FromCurrentException(const char* pszFunction, const char* pszExtMsg = nullptr);

    // The HRESULT under which the error leaves a COM method.
    HRESULT GetHResult() const noexcept;
    static HRESULT GetHResult(const _ERROR_INFO& info) noexcept;
    // Base text table entry 18 + type; empty for a type outside 0..8. Throws
    // std::out_of_range while the table is not filled.
    static std::string GetTypeText(std::int32_t nType);
    // Mode 1: the error log line; mode 2: message " / " extended message; other: the report.
    void Format(std::string& strOut, const char* pszPrefix = nullptr, int nMode = 0) const;
    // The report: one labelled line per field (empty while the base text table has 11
    // entries or fewer). With a prefix every line starts with it and a class-version line
    // comes first.
    std::string FormatReport(const char* pszPrefix = nullptr) const;
    // The report with prefix "#": what crosses COM as the error description.
    std::string GetDescription() const;
    std::string GetReportText() const { return FormatReport(); }
    // Joins two texts with a separator when both are not empty.
    static std::string Concat(std::string_view a, std::string_view sep, std::string_view b);

    // The VARIANT form (class version 1) into an initialised VARIANT (cleared first); VT_EMPTY
    // when the array cannot be made.
    HRESULT AsVariant(VARIANT* pvResult) const;
    // Rebuilds the record from a VARIANT form of class version 0 or 1.
    CBasicError& operator=(const VARIANT& vError);
    // A field by index 0..10 (time, computer, user, module, module version, function,
    // thread, type, number, message, extended message) as text; false for another index.
    bool GetErrorInfoField(int nIndex, std::string& strValue) const;
    // Rebuilds info from a description; S_OK, or E_FAIL with info made application error 6.
    static HRESULT InitErrorInfoFromDescription(const std::string& strDescription, _ERROR_INFO& info);

    // Sets the calling thread's COM error info (description: the "#" report) and returns
    // GetHResult(); what a failing COM method returns.
    HRESULT SetComErrorInfo(REFIID riid = IID_NULL, const char* pszSource = nullptr) const;

    // Reporting.
    void Show(bool bForce = false) const;
    void AddToList();
    static void GetErrorList(std::vector<_ERROR_INFO>& list);
    static void ClearErrorList();
    // The error log line ("E; date; time; module; function; type; number; message; ext;\n").
    HRESULT FormatLogLine(std::string& strOut) const;
    static HRESULT FormatLogLine(const _ERROR_INFO& info, std::string& strOut);
    // Writes one log line per list entry (newest first) through write; S_OK, or E_FAIL when a
    // line cannot be made or written (the rest is skipped). Holds the error-list lock.
    static HRESULT WriteErrorListToSink(const std::function<HRESULT(const std::string&)>& write);
    // The same into a log object with HRESULT Write(const char*) (CLog).
    template <class TLog> static HRESULT WriteErrorListToLog(TLog& log)
    {
        return WriteErrorListToSink([&log](const std::string& line) -> HRESULT { return log.Write(line.c_str()); });
    }
    // Writes this error's log line into the log once (flag bit 2); a second call does nothing.
    template <class TLog> HRESULT WriteToLog(TLog& log)
    {
        if (m_ErrorInfo.wFlags & ERRFLAG_LOGGED) return S_OK;
        m_ErrorInfo.wFlags |= ERRFLAG_LOGGED;
        std::string line;
        const HRESULT hr = FormatLogLine(line);
        if (FAILED(hr)) return hr;
        return log.Write(line.c_str());
    }

    // Process-wide state.
    static _MODULE_INFO& GetModuleInfo() noexcept;
    // The base text table (a copy) and one entry (std::out_of_range outside its size).
    static std::vector<std::string> GetBaseTexts();
    static std::string GetBaseText(int nIndex);
    static void SetBaseText(int nIndex, const std::string& strText);
    static std::size_t GetBaseTextCount();
    static void ClearBaseTexts();
    // Sinks.
    static PFN_ERROR_MESSAGE_BOX SetMessageBoxSink(PFN_ERROR_MESSAGE_BOX pfn) noexcept; // null: the default
    static PFN_TRACE_ERROR_INFO SetTraceErrorInfoHook(PFN_TRACE_ERROR_INFO pfn) noexcept;

  protected:
    // The common initialisation of the constructors.
    void Init(const char* pszExtMsg, const char* pszFunction);
    void InitAppError(LONG lErrNo);

    _ERROR_INFO m_ErrorInfo;

  private:
    bool RdVariantVersion_0(SAFEARRAY* psa);
    bool RdVariantVersion_1(SAFEARRAY* psa);
    void MakeOperatorError();
};

// ---------------------------------------------------------------------------------------------
// The program's error object
// ---------------------------------------------------------------------------------------------

// How a program's CAppError finds its texts. Set once at start, before errors are made.
struct _APP_ERROR_CONFIG {
    // Highest application error number with a text (25 in the data server, 64 in the
    // collection service); numbers above (and negative ones) have none.
    LONG lMaxErrorNo = 0x7FFFFFFF;
    // Built-in error texts (index = number) instead of section "Errors" of the text file;
    // with a table the highest number is its last index.
    std::vector<std::string> builtInTexts;
    // CAppError::InitTexts: a base text missing from the text file stores the missing-text
    // marker (true) or keeps the built-in English text (false).
    bool bMarkMissingBaseTexts = false;
    // CAppError::CheckModuleInfo: module name to set after filling the record ("ZDcs" in the
    // collection service); empty keeps the file's name.
    std::string strModuleNameOverride;
    // The module CheckModuleInfo fills the record from (null: the program's own file).
    HINSTANCE hModule = nullptr;
};

class CAppError : public CBasicError
{
  public:
    using CBasicError::CBasicError;
    CAppError() = default;
    CAppError(const CBasicError& src) : CBasicError(src) {}

    // 3. Base texts from keys "0" to "26" of section "BasicError" of the text file.
    void InitTexts() override;
    // 5. Fills the module record when its module name is still empty.
    virtual void CheckModuleInfo();

    static void SetConfig(const _APP_ERROR_CONFIG& config);
    static _APP_ERROR_CONFIG GetConfig();
};
