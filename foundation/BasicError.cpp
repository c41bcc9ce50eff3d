// Error objects: constructors per failure source, texts, report, description and HRESULT.
#include "foundation/BasicError.h"

#include "foundation/ErrorInternal.h"
#include "foundation/StdText.h"
#include "platform/win/Threads.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace
{

// Positions carry meaning: 1 to 11 are the report labels in the order of GetErrorInfoField 0 to
// 10, and from 18 on come the type texts that GetTypeText finds by adding the error type.
// Inserting or moving an entry shifts both.
const char* const kBuiltInTexts[CBasicError::BASE_TEXT_COUNT] = {
    "ERROR",                       // 0
    "Time / Date",                 // 1
    "Computer",                    // 2
    "User",                        // 3
    "Module",                      // 4
    "Module Version",              // 5
    "Function",                    // 6
    "Thread",                      // 7
    "Type of Error",               // 8
    "Error No",                    // 9
    "Error message",               // 10
    "Ext. message",                // 11
    "Not yet initialized",         // 12
    "Initialization",              // 13
    "Running",                     // 14
    "Shutdown",                    // 15
    "Stopped",                     // 16
    "Shutdown",                    // 17
    "Not yet initialized.",        // 18
    "Application Error.",          // 19
    "API function failed.",        // 20
    "COM function failed.",        // 21
    "DAO function failed.",        // 22
    "MFC function failed.",        // 23
    "STL function failed.",        // 24
    "Error from external Module.", // 25
    "Hardware exception.",         // 26
};

// The lock guards texts, which stays empty until InitTexts fills it. Report and type texts depend
// on it being filled.
struct BaseTextTable {
    std::mutex lock;
    std::vector<std::string> texts;
};

BaseTextTable& TextTable()
{
    // Created on first use and never deleted, so an error built while static objects are being
    // destroyed still finds the table.
    static BaseTextTable* table = new BaseTextTable;
    return *table;
}

struct AppErrorConfigHolder {
    std::mutex lock;
    _APP_ERROR_CONFIG config;
};

AppErrorConfigHolder& AppConfig()
{
    static AppErrorConfigHolder* holder = new AppErrorConfigHolder;
    return *holder;
}

// Constructing std::string from a null pointer is undefined, so null becomes an empty text here.
std::string FromCString(const char* psz)
{
    return psz ? std::string(psz) : std::string();
}

// The limit counts bytes, not characters.
std::string Truncated(std::string text, std::size_t maxLen)
{
    if (text.size() > maxLen) text.resize(maxLen);
    return text;
}

// ---------------------------------------------------------------------------------------------
// "#" in the texts of a description.
//
// A description is split at every "#", so a "#" inside a text is written as "\u0023". A text
// that holds no "#" and no "\u00" is written unchanged; one that does gets every "\" written
// as "\u005C" too, so that reading the text back gives exactly the original.
// ---------------------------------------------------------------------------------------------
constexpr std::string_view kEscHash = "\\u0023";
constexpr std::string_view kEscBackslash = "\\u005C";
// Used in labels only: the parser takes everything after the first ":" of a line as the value, so
// a label must not contain one.
constexpr std::string_view kEscColon = "\\u003A";

std::string EscapeText(std::string_view text, bool bColon)
{
    const bool needed = text.find('#') != std::string_view::npos || text.find("\\u00") != std::string_view::npos ||
                        (bColon && text.find(':') != std::string_view::npos);
    if (!needed) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (c == '\\')
            out += kEscBackslash;
        else if (c == '#')
            out += kEscHash;
        else if (c == ':' && bColon)
            out += kEscColon;
        else
            out += c;
    }
    return out;
}

std::string UnescapeText(std::string_view text)
{
    if (text.find("\\u00") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with(kEscHash)) {
            out += '#';
            i += kEscHash.size();
        } else if (rest.starts_with(kEscBackslash)) {
            out += '\\';
            i += kEscBackslash.size();
        } else if (rest.starts_with(kEscColon)) {
            out += ':';
            i += kEscColon.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The leading decimal number of a text (as atol reads it), limited to 32 bits.
long long LeadingNumber(std::string_view s, int base)
{
    // strtoll and strtoull need a terminated string, which a view into the middle of a description
    // is not.
    const std::string text(s);
    if (base == 16) {
        const unsigned long long u = std::strtoull(text.c_str(), nullptr, 16);
        // Hexadecimal input keeps its low 32 bits instead of being clamped: "FFFFFFFF80004005"
        // gives 80004005.
        return static_cast<long long>(static_cast<std::uint32_t>(u));
    }
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    // The range spans both signed and unsigned 32-bit values, because callers cast the result to
    // uint32: "-1" and "4294967295" both end up as 0xFFFFFFFF. Text without a leading number gives
    // 0.
    return std::clamp<long long>(v, INT32_MIN, UINT32_MAX);
}

// "0x" followed by hexadecimal digits, or a decimal number; the low 32 bits.
std::uint32_t ReadNumberField(std::string_view value)
{
    const std::size_t hex = value.find("0x");
    if (hex != std::string_view::npos) {
        const std::string_view digits = value.substr(hex + 2);
        // strtoull itself would accept a sign or a blank after the prefix, so these are turned
        // away first and read as 0.
        if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') return 0;
        return static_cast<std::uint32_t>(LeadingNumber(digits, 16));
    }
    return static_cast<std::uint32_t>(LeadingNumber(value, 10));
}

} // namespace

namespace dcs::foundation_detail
{
std::string EscapeDescriptionText(std::string_view text, bool bLabel)
{
    return EscapeText(text, bLabel);
}
std::string UnescapeDescriptionText(std::string_view text)
{
    return UnescapeText(text);
}
// The lenient counterpart of GetBaseText: a bad index or an unfilled table gives an empty text
// instead of an exception.
std::string SafeBaseText(int nIndex)
{
    BaseTextTable& t = TextTable();
    std::lock_guard<std::mutex> guard(t.lock);
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= t.texts.size()) return {};
    return t.texts[static_cast<std::size_t>(nIndex)];
}
} // namespace dcs::foundation_detail

// ---------------------------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------------------------

_MODULE_INFO& CBasicError::GetModuleInfo() noexcept
{
    // One object for the whole process, never deleted. Init copies its fields into each new error,
    // so an error carries the module data as they were when it was built.
    static _MODULE_INFO* info = new _MODULE_INFO;
    return *info;
}

// Hands out a copy taken under the lock, so a caller such as FormatReport works on one consistent
// set of texts even if another thread changes the table.
std::vector<std::string> CBasicError::GetBaseTexts()
{
    BaseTextTable& t = TextTable();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.texts;
}

std::string CBasicError::GetBaseText(int nIndex)
{
    BaseTextTable& t = TextTable();
    std::lock_guard<std::mutex> guard(t.lock);
    // A negative index turns into a huge unsigned one, so at() throws std::out_of_range for it
    // just as for an index past the end.
    return t.texts.at(static_cast<std::size_t>(nIndex));
}

void CBasicError::SetBaseText(int nIndex, const std::string& strText)
{
    BaseTextTable& t = TextTable();
    std::lock_guard<std::mutex> guard(t.lock);
    // Replaces an existing entry only; the table does not grow here, so it must have been filled
    // by InitTexts first or at() throws.
    t.texts.at(static_cast<std::size_t>(nIndex)) = strText;
}

std::size_t CBasicError::GetBaseTextCount()
{
    BaseTextTable& t = TextTable();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.texts.size();
}

void CBasicError::ClearBaseTexts()
{
    BaseTextTable& t = TextTable();
    std::lock_guard<std::mutex> guard(t.lock);
    // Until the table is filled again, GetTypeText throws and FormatReport and GetDescription
    // return empty texts.
    t.texts.clear();
}

void CBasicError::InitTexts()
{
    BaseTextTable& t = TextTable();
    std::lock_guard<std::mutex> guard(t.lock);
    // Replaces the whole table, so texts set earlier with SetBaseText are lost.
    t.texts.assign(std::begin(kBuiltInTexts), std::end(kBuiltInTexts));
}

void CAppError::SetConfig(const _APP_ERROR_CONFIG& config)
{
    AppErrorConfigHolder& h = AppConfig();
    std::lock_guard<std::mutex> guard(h.lock);
    h.config = config;
}

_APP_ERROR_CONFIG CAppError::GetConfig()
{
    AppErrorConfigHolder& h = AppConfig();
    // The copy is made under the lock, so a caller sees either the old or the new configuration,
    // never a mixture.
    std::lock_guard<std::mutex> guard(h.lock);
    return h.config;
}

void CAppError::InitTexts()
{
    // The built-in texts go in first, as SetBaseText below needs existing entries. A table that is
    // already full is left alone, so earlier texts survive where the lookup fails. The qualified
    // name is needed: unqualified, the call would be to this method itself.
    if (GetBaseTextCount() < static_cast<std::size_t>(BASE_TEXT_COUNT)) CBasicError::InitTexts();
    const bool bMark = GetConfig().bMarkMissingBaseTexts;
    for (int i = 0; i < BASE_TEXT_COUNT; ++i) {
        std::string text;
        const HRESULT hr = CStdText::GetText("BasicError", i, text);
        if (SUCCEEDED(hr))
            SetBaseText(i, text);
        else if (bMark)
            SetBaseText(i, CStdText::MissingTextMarker("BasicError", std::to_string(i)));
    }
}

void CAppError::CheckModuleInfo()
{
    // A non-empty module name is the sign that the data are filled, so later calls do nothing; as
    // long as the name stays empty, each call tries again.
    if (!GetModuleInfo().strModuleName.empty()) return;
    const _APP_ERROR_CONFIG config = GetConfig();
    InitModuleInfo(config.hModule);
    // Applied after InitModuleInfo so that the configured name wins over the one found there.
    if (!config.strModuleNameOverride.empty()) GetModuleInfo().strModuleName = config.strModuleNameOverride;
}

// ---------------------------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------------------------

void CBasicError::Init(const char* pszExtMsg, const char* pszFunction)
{
    // The part common to all constructors that take a failure source. Type, number and message are
    // left to the caller, which may also extend strFunction and strExtMsg, so this has to run
    // first. The thread recorded is the one that builds the error object.
    m_ErrorInfo.tTime = COleDateTime::GetCurrentTime();
    const _MODULE_INFO& mi = GetModuleInfo();
    m_ErrorInfo.strModule = mi.strModuleName;
    m_ErrorInfo.strModuleVersion = mi.strProductVersion;
    m_ErrorInfo.strComputer = mi.strComputer;
    m_ErrorInfo.strUser = mi.strUser;
    m_ErrorInfo.strExtMsg = FromCString(pszExtMsg);
    m_ErrorInfo.strFunction = FromCString(pszFunction);
    m_ErrorInfo.dwThreadId = GetCurrentThreadId();
}

void CBasicError::InitAppError(LONG lErrNo)
{
    m_ErrorInfo.nErrorType = ERRTYPE_APPLICATION;
    m_ErrorInfo.lErrorNo = lErrNo;
    // The result can be ignored because GetErrorText also supplies a substitute text when it
    // fails.
    GetErrorText(lErrNo, m_ErrorInfo.strErrorMsg);
}

CBasicError::CBasicError(LONG lErrNo, const char* pszExtMsg, const char* pszFunction)
{
    // Must be read before anything else, since the calls made by Init may overwrite the thread's
    // last error.
    const DWORD dwLastError = ::GetLastError();
    Init(pszExtMsg, pszFunction);
    // -1 asks for the system error instead of an application error. The number is stored as 0, so
    // the code itself is not kept as a field; only its text is.
    if (lErrNo == -1) {
        m_ErrorInfo.nErrorType = ERRTYPE_SYSTEM;
        m_ErrorInfo.lErrorNo = 0;
        std::string text = dcs::foundation_detail::SystemErrorText(dwLastError);
        // System messages usually end in a line break, which would split the one line each field
        // has in the report.
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
        m_ErrorInfo.strErrorMsg = std::move(text);
    } else {
        InitAppError(lErrNo);
    }
}

CBasicError::CBasicError(const _com_error& e, const char* pszExtMsg, const char* pszFunction)
{
    Init(pszExtMsg, pszFunction);
    const HRESULT hr = e.Error();
    std::string description;
    try {
        description = e.Description().str();
    } catch (...) {
        // A failure to fetch the description counts as having none, so the error object is still
        // built.
        description.clear();
    }
    const GUID guid = e.GUID();
    // Facility ITF with a code from 512 up is what GetHResult makes for non-COM errors, so the
    // description is read as one written by GetDescription. 0x80040205, for instance, has code
    // 517. In this branch the parsed result replaces the caller's extra message and function; text
    // that cannot be parsed turns into error 6.
    if (HRESULT_FACILITY(hr) == FACILITY_ITF && HRESULT_CODE(hr) >= 512 && !description.empty()) {
        InitErrorInfoFromDescription(description, m_ErrorInfo);
    } else {
        m_ErrorInfo.nErrorType = ERRTYPE_COM;
        m_ErrorInfo.lErrorNo = hr;
        const char* msg = e.ErrorMessage();
        m_ErrorInfo.strErrorMsg = FromCString(msg);
        m_ErrorInfo.strExtMsg = Concat(description, " / ", m_ErrorInfo.strExtMsg);
    }
    // Set after the branches, so the GUID from the COM error applies whichever way the other
    // fields were filled.
    m_ErrorInfo.guidError = guid;
}

CBasicError::CBasicError(const _DAO_ERROR_INFO& dao, const char* pszExtMsg, const char* pszFunction)
{
    Init(pszExtMsg, pszFunction);
    m_ErrorInfo.nErrorType = ERRTYPE_DAO;
    if (dao.bHasErrorInfo) {
        m_ErrorInfo.lErrorNo = dao.lErrorCode;
        m_ErrorInfo.strErrorMsg = dao.strDescription;
        // The source goes in front of the caller's function, as in "Source / Function"; without
        // one of them there is no separator.
        m_ErrorInfo.strFunction = Concat(dao.strSource, " / ", m_ErrorInfo.strFunction);
    } else {
        m_ErrorInfo.lErrorNo = dao.lStatusCode;
        m_ErrorInfo.strErrorMsg = Truncated(dao.strErrorMessage, 512);
    }
}

CBasicError::CBasicError(const _LIB_EXCEPTION_INFO& lib, const char* pszExtMsg, const char* pszFunction)
{
    Init(pszExtMsg, pszFunction);
    m_ErrorInfo.nErrorType = ERRTYPE_MFC;
    m_ErrorInfo.lErrorNo = 0;
    m_ErrorInfo.strErrorMsg = Truncated(lib.strErrorMessage, 255);
    // There is no number for such an exception, so the class name is kept in front of the function
    // to tell what was thrown.
    m_ErrorInfo.strFunction = Concat(lib.strClassName, " / ", m_ErrorInfo.strFunction);
}

CBasicError::CBasicError(const std::exception& e, const char* pszExtMsg, const char* pszFunction)
{
    Init(pszExtMsg, pszFunction);
    m_ErrorInfo.nErrorType = ERRTYPE_STL;
    m_ErrorInfo.lErrorNo = 0;
    m_ErrorInfo.strErrorMsg = FromCString(e.what());
}

CBasicError::CBasicError(const CSE_Exception& e, const char* pszExtMsg, const char* pszFunction)
{
    Init(pszExtMsg, pszFunction);
    m_ErrorInfo.nErrorType = ERRTYPE_HARDWARE;
    // Exception codes have the top bit set as a rule, so they become negative as LONG: 0xC0000005
    // is stored that way and NumberText prints it in hexadecimal again.
    m_ErrorInfo.lErrorNo = static_cast<LONG>(e.GetSeCode());
    m_ErrorInfo.strErrorMsg = CSE_Exception::GetExceptionName(e.GetSeCode());
}

CBasicError::CBasicError(const std::string& strDescription)
{
    // Gives every field a value before parsing. The parser then replaces them, apart from wFlags
    // and guidError, which a description does not carry.
    Init(nullptr, nullptr);
    InitErrorInfoFromDescription(strDescription, m_ErrorInfo);
}

CBasicError CBasicError::FromCurrentException(const char* pszFunction, const char* pszExtMsg)
{
    try {
        // Rethrows the exception being handled so that the handlers below can sort it by type.
        // This must therefore be called from within a catch block; with no exception active, the
        // bare throw ends the process through std::terminate.
        throw;
    } catch (const CBasicError& e) {
        // An error that is already a CBasicError is passed on unchanged, and both arguments are
        // ignored.
        return e;
    } catch (const _com_error& e) {
        return CBasicError(e, pszExtMsg, pszFunction);
    } catch (const std::exception& e) {
        return CBasicError(e, pszExtMsg, pszFunction);
    } catch (const _DAO_ERROR_INFO& e) {
        return CBasicError(e, pszExtMsg, pszFunction);
    } catch (const _LIB_EXCEPTION_INFO& e) {
        return CBasicError(e, pszExtMsg, pszFunction);
    } catch (const CSE_Exception& e) {
        return CBasicError(e, pszExtMsg, pszFunction);
    } catch (...) {
        // Nothing is known about the exception itself, so the text is that of the thread's last
        // system error at this moment.
        return CBasicError(-1, pszExtMsg, pszFunction);
    }
}

// The separator appears only between two non-empty parts: "a" and "b" give "a / b", while "" and
// "b" give just "b".
std::string CBasicError::Concat(std::string_view a, std::string_view sep, std::string_view b)
{
    if (!a.empty() && !b.empty()) {
        std::string r(a);
        r += sep;
        r += b;
        return r;
    }
    return std::string(a.empty() ? b : a);
}

// ---------------------------------------------------------------------------------------------
// Texts and numbers
// ---------------------------------------------------------------------------------------------

HRESULT CBasicError::GetErrorText(LONG lErrNo, std::string& strText)
{
    // Taken once, so that the limit and the table checked against it belong to the same
    // configuration.
    const _APP_ERROR_CONFIG config = CAppError::GetConfig();
    const bool bTable = !config.builtInTexts.empty();
    const std::uint32_t maxNo = bTable ? static_cast<std::uint32_t>(config.builtInTexts.size() - 1)
                                       : static_cast<std::uint32_t>(config.lMaxErrorNo);
    // As unsigned, a negative number exceeds every valid limit and is refused. A negative
    // lMaxErrorNo needs its own test, because -1 would become 4294967295 and let every number
    // through.
    if (static_cast<std::uint32_t>(lErrNo) > maxNo || (!bTable && config.lMaxErrorNo < 0)) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "Fault message is missing. Error No: %li", static_cast<long>(lErrNo));
        strText = buf;
        return E_FAIL;
    }
    if (bTable) {
        strText = config.builtInTexts[static_cast<std::size_t>(lErrNo)];
        return S_OK;
    }
    if (FAILED(CStdText::GetText("Errors", static_cast<int>(lErrNo), strText)))
        strText = CStdText::MissingTextMarker("Errors", std::to_string(lErrNo));
    return S_OK;
}

HRESULT CBasicError::GetHResult(const _ERROR_INFO& info) noexcept
{
    // COM errors already hold an HRESULT in lErrorNo, which goes back to the caller unchanged.
    if (info.nErrorType == ERRTYPE_COM) return info.lErrorNo;
    // Codes below 512 in facility ITF are left to COM, hence the offset: error 5 becomes 517, or
    // 0x205, and the result is 0x80040205. The _com_error constructor recognizes this range.
    const std::uint32_t code = 512u + static_cast<std::uint32_t>(info.lErrorNo);
    return static_cast<HRESULT>(0x80040000u | code);
}

HRESULT CBasicError::GetHResult() const noexcept
{
    return GetHResult(m_ErrorInfo);
}

std::string CBasicError::GetTypeText(std::int32_t nType)
{
    // A table that is not filled is an exception, whereas an unknown type merely gives an empty
    // text. TypeFieldText turns the exception into an empty text as well.
    if (GetBaseTextCount() < static_cast<std::size_t>(BASE_TEXT_COUNT))
        throw std::out_of_range("CBasicError::GetTypeText: base text table not filled");
    if (nType < ERRTYPE_NOT_SET || nType > ERRTYPE_HARDWARE) return {};
    // The ERRTYPE_ values must keep the order of the type texts that start at index 18.
    return GetBaseText(18 + nType);
}

// Compares number, thread and time only. Type and texts are not looked at, so errors that differ
// just in those are equal.
bool CBasicError::IsEqual(const CBasicError& other) const
{
    const _ERROR_INFO& a = m_ErrorInfo;
    const _ERROR_INFO& b = other.m_ErrorInfo;
    if (a.lErrorNo != b.lErrorNo || a.dwThreadId != b.dwThreadId) return false;
    if (a.tTime.GetStatus() != b.tTime.GetStatus()) return false;
    switch (a.tTime.GetStatus()) {
    case COleDateTime::valid:
        return a.tTime.m_dt == b.tTime.m_dt;
    case COleDateTime::null:
        return true;
    default:
        // With an invalid time nothing is equal, so such an error does not even equal itself.
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Report and description
// ---------------------------------------------------------------------------------------------

namespace
{

std::string TimeText(const COleDateTime& t)
{
    // Gives for example "24.12.2026 / 18:30:00". InitErrorInfoFromDescription removes the "/" and
    // parses day before month, so the two must be changed together.
    return t.Format("%d.%m.%Y") + " / " + t.Format("%H:%M:%S");
}

std::string PadLeft(const std::string& s, std::size_t width)
{
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string NumberText(LONG n)
{
    char buf[32];
    if (n < 0)
        std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(static_cast<std::uint32_t>(n)));
    else
        std::snprintf(buf, sizeof buf, "%li", static_cast<long>(n));
    return buf;
}

std::string TypeFieldText(std::int32_t nType)
{
    std::string typeText;
    try {
        typeText = CBasicError::GetTypeText(nType);
    } catch (const std::exception&) {
        typeText.clear();
    }
    // Only the number before the arrow is read back from a description; the text is for the human
    // reader and may be empty.
    return std::to_string(nType) + " -> " + typeText;
}

} // namespace

bool CBasicError::GetErrorInfoField(int nIndex, std::string& strValue) const
{
    // Field n belongs to base text n + 1 and to token n + 1 of a description, so a new or moved
    // field affects the labels and the parser too. For an unknown index strValue is left
    // untouched.
    const _ERROR_INFO& e = m_ErrorInfo;
    switch (nIndex) {
    case 0:
        strValue = TimeText(e.tTime);
        return true;
    case 1:
        strValue = e.strComputer;
        return true;
    case 2:
        strValue = e.strUser;
        return true;
    case 3:
        strValue = e.strModule;
        return true;
    case 4:
        strValue = e.strModuleVersion;
        return true;
    case 5:
        strValue = e.strFunction;
        return true;
    case 6:
        // Printed as signed, so an id above 0x7FFFFFFF appears negative; ReadNumberField brings
        // back the same 32 bits.
        strValue = std::to_string(static_cast<LONG>(e.dwThreadId));
        return true;
    case 7:
        strValue = TypeFieldText(e.nErrorType);
        return true;
    case 8:
        strValue = NumberText(e.lErrorNo);
        return true;
    case 9:
        strValue = e.strErrorMsg;
        return true;
    case 10:
        strValue = e.strExtMsg;
        return true;
    default:
        return false;
    }
}

namespace dcs::foundation_detail
{
std::string FormatReport(const CBasicError& error, const char* pszPrefix, bool bEscape)
{
    const std::vector<std::string> texts = CBasicError::GetBaseTexts();
    // Labels 1 to 11 are needed, so a table with fewer than twelve texts gives an empty report
    // instead of an access out of range.
    if (texts.size() <= 11) return {};
    const std::string prefix = FromCString(pszPrefix);
    // The widest label sets the column. With the built-in texts that is "Module Version" with 14
    // characters, so "Error No" gets six leading blanks.
    std::size_t w = 0;
    for (int i = 1; i <= 11; ++i)
        w = std::max(w, texts[static_cast<std::size_t>(i)].size());
    std::string report;
    // Written only with a prefix. In a description this line is token 0, which the parser checks
    // before it reads the eleven fields.
    if (!prefix.empty()) report += prefix + "Class version: " + std::to_string(CBasicError::CLASS_VERSION) + "\n";
    for (int i = 0; i < 11; ++i) {
        std::string label = texts[static_cast<std::size_t>(i + 1)];
        std::string value;
        error.GetErrorInfoField(i, value);
        if (bEscape) {
            // Labels have their colons escaped, values do not: the parser splits at the first
            // colon, so later ones, as in a time, belong to the value.
            label = EscapeDescriptionText(label, true);
            value = EscapeDescriptionText(value, false);
        }
        report += prefix;
        report += PadLeft(label, w);
        report += " : ";
        report += value;
        report += '\n';
    }
    return report;
}
} // namespace dcs::foundation_detail

std::string CBasicError::FormatReport(const char* pszPrefix) const
{
    // A prefix with "#" marks output that may be parsed again, so the texts are escaped; any other
    // report shows them as they are. The null test comes first because a string_view cannot be
    // made from null.
    const bool bEscape = pszPrefix != nullptr && std::string_view(pszPrefix).find('#') != std::string_view::npos;
    return dcs::foundation_detail::FormatReport(*this, pszPrefix, bEscape);
}

std::string CBasicError::GetDescription() const
{
    // With "#" in front of every line the result can be read by InitErrorInfoFromDescription. It
    // is empty while the base texts are not filled.
    return dcs::foundation_detail::FormatReport(*this, "#", true);
}

void CBasicError::Format(std::string& strOut, const char* pszPrefix, int nMode) const
{
    const std::string prefix = FromCString(pszPrefix);
    switch (nMode) {
    case 1: {
        // Modes 1 and 2 put the prefix once in front of a single text, whereas the default mode
        // repeats it on every line of the report.
        std::string line;
        FormatLogLine(line);
        strOut = prefix + line;
        break;
    }
    case 2:
        strOut = prefix + m_ErrorInfo.strErrorMsg + " / " + m_ErrorInfo.strExtMsg;
        break;
    default:
        strOut = FormatReport(pszPrefix);
        break;
    }
}

HRESULT CBasicError::InitErrorInfoFromDescription(const std::string& strDescription, _ERROR_INFO& info)
{
    // The tokens are views into strDescription and hold no text of their own.
    std::vector<std::string_view> tokens;
    const std::string_view text(strDescription);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t hash = text.find('#', pos);
        if (hash == std::string_view::npos) hash = text.size();
        // Empty pieces are dropped, so the leading "#" yields no token. For "#a#b" the tokens are
        // "a" and "b"; then pos becomes 5, past the size of 4, and the loop ends.
        if (hash > pos) tokens.push_back(text.substr(pos, hash - pos));
        pos = hash + 1;
    }
    auto value = [&tokens](std::size_t i) -> std::string_view {
        const std::size_t colon = tokens[i].find(':');
        if (colon == std::string_view::npos) return {};
        return dcs::base::Trim(tokens[i].substr(colon + 1), dcs::base::kLineBlanks);
    };
    // The test for an empty list must come first, as value(0) reads tokens[0] unchecked.
    const bool bVersionOk = !tokens.empty() && LeadingNumber(value(0), 10) == CLASS_VERSION;
    if (!bVersionOk || tokens.size() != 12) {
        // Anything but a matching version and exactly twelve tokens, the version line and eleven
        // fields, replaces info with application error 6 that keeps the whole input as its extra
        // message. Building it from a number does not come back to this method, so there is no
        // recursion.
        const CBasicError error(6, strDescription.c_str(), "CBasicError::InitErrorInfoFromDescription");
        const WORD wFlags = info.wFlags;
        const GUID guid = info.guidError;
        info = error.m_ErrorInfo;
        // The caller's flags and GUID are put back, because the assignment above overwrote them
        // with those of the new error.
        info.wFlags = wFlags;
        info.guidError = guid;
        return E_FAIL;
    }
    std::string timeText(value(1));
    timeText.erase(std::remove(timeText.begin(), timeText.end(), '/'), timeText.end());
    COleDateTime time;
    // 1031 reads the day first, matching what TimeText writes; the status that parsing leaves in
    // time goes into info along with the value.
    time.ParseDateTime(timeText, 0, 1031);
    info.tTime = time;
    // Unescaping is done per value after the split; done earlier, a restored "#" would be taken
    // for a separator.
    info.strComputer = UnescapeText(value(2));
    info.strUser = UnescapeText(value(3));
    info.strModule = UnescapeText(value(4));
    info.strModuleVersion = UnescapeText(value(5));
    info.strFunction = UnescapeText(value(6));
    info.dwThreadId = ReadNumberField(value(7));
    info.nErrorType = static_cast<std::int32_t>(static_cast<std::uint32_t>(LeadingNumber(value(8), 10)));
    // Through uint32 to LONG, so 0x80004005 becomes the same negative number it was before
    // formatting.
    info.lErrorNo = static_cast<LONG>(ReadNumberField(value(9)));
    info.strErrorMsg = UnescapeText(value(10));
    info.strExtMsg = UnescapeText(value(11));
    return S_OK;
}

HRESULT CBasicError::SetComErrorInfo(REFIID riid, const char* pszSource) const
{
    ICreateErrorInfoPtr pCreate;
    // If no error object can be created, the caller still gets its HRESULT, only without the
    // description.
    if (SUCCEEDED(::CreateErrorInfo(&pCreate)) && pCreate) {
        pCreate->SetGUID(riid);
        std::u16string source = dcs::AnsiToWide(FromCString(pszSource));
        pCreate->SetSource(source.data());
        // The description carries all report fields as text, so a client that receives it with the
        // HRESULT can rebuild the error through the _com_error constructor.
        std::u16string description = dcs::AnsiToWide(GetDescription());
        pCreate->SetDescription(description.data());
        IErrorInfoPtr pInfo;
        // The object is filled through ICreateErrorInfo, but SetErrorInfo takes an IErrorInfo. It
        // attaches the object to the current thread, so this has to run on the thread that returns
        // the HRESULT.
        if (SUCCEEDED(pCreate->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&pInfo))) && pInfo)
            ::SetErrorInfo(0, pInfo);
    }
    return GetHResult();
}
