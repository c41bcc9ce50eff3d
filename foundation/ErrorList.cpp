// Module record, error reporting (trace hook, message box) and the error list.
#include "foundation/BasicError.h"

#include "foundation/ErrorInternal.h"
#include "platform/win/Environment.h"
#include "platform/win/Paths.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

namespace
{

// The errors listed so far in the process. Code that reads or changes entries holds the lock while
// it does so.
struct ErrorList {
    std::mutex lock;
    std::deque<_ERROR_INFO> entries; // newest first
};

ErrorList& List()
{
    // Created on first use and never deleted, so errors reported while static objects are being
    // destroyed still find a list.
    static ErrorList* list = new ErrorList;
    return *list;
}

// Stands in while no sink is set: it writes to stderr and returns at once, without waiting for a
// user.
int DefaultMessageBox(HWND, const char* pszText, const char* pszCaption, UINT)
{
    std::fprintf(stderr, "%s\n%s\n", pszCaption ? pszCaption : "", pszText ? pszText : "");
    std::fflush(stderr);
    return ERRBOX_IDOK;
}

// Atomic because one thread may swap a function while another reports. The message box pointer is
// never null and is called unchecked; the trace hook may be null and is tested first.
std::atomic<PFN_ERROR_MESSAGE_BOX> g_pfnMessageBox{&DefaultMessageBox};
std::atomic<PFN_TRACE_ERROR_INFO> g_pfnTraceErrorInfo{nullptr};

} // namespace

PFN_ERROR_MESSAGE_BOX CBasicError::SetMessageBoxSink(PFN_ERROR_MESSAGE_BOX pfn) noexcept
{
    // Null brings back the default. The previous function is returned so that a caller can restore
    // it.
    return g_pfnMessageBox.exchange(pfn ? pfn : &DefaultMessageBox);
}

PFN_TRACE_ERROR_INFO CBasicError::SetTraceErrorInfoHook(PFN_TRACE_ERROR_INFO pfn) noexcept
{
    return g_pfnTraceErrorInfo.exchange(pfn);
}

// ---------------------------------------------------------------------------------------------
// Module record
// ---------------------------------------------------------------------------------------------

void CBasicError::InitModuleInfo(HINSTANCE hInstance)
{
    _MODULE_INFO& mi = GetModuleInfo();
    char buf[513] = {};
    // The buffer has one byte more than the size passed, which leaves room for a terminating zero.
    const DWORD n = ::GetModuleFileNameA(static_cast<HMODULE>(hInstance), buf, 512);
    const std::string path(buf, std::min<DWORD>(n, 512));
    const std::size_t sep = path.find_last_of("\\/");
    // A path "/opt/app/server.exe" gives the directory "/opt/app" and the name "server". Only the
    // last dot counts, so "a.b.exe" becomes "a.b".
    mi.strModuleDir = sep == std::string::npos ? std::string() : path.substr(0, sep);
    const std::string file = sep == std::string::npos ? path : path.substr(sep + 1);
    const std::size_t dot = file.rfind('.');
    mi.strModuleName = dot == std::string::npos ? file : file.substr(0, dot);
    mi.strProductVersion = GetVersionInfo("\\StringFileInfo\\?\\ProductVersion");
    char name[513] = {};
    DWORD size = 512;
    mi.strComputer = ::GetComputerNameA(name, &size) ? std::string(name) : std::string();
    char user[513] = {};
    // The calls use size for input and output, so it has to be set again before the second one.
    size = 512;
    mi.strUser = ::GetUserNameA(user, &size) ? std::string(user) : std::string();
    mi.strDateFormat = "%d.%m.%Y";
    mi.strTimeFormat = "%H:%M:%S";
    mi.strDateTimeFormat = mi.strDateFormat + ", " + mi.strTimeFormat;
    mi.nProgState = PROGSTATE_NOT_INIT;
    mi.dwTraceFlags = 0;
    mi.nMaxLenOfErrorList = 50;
    // Structured exceptions do not exist on this platform: there is no translator to install.
}

// ---------------------------------------------------------------------------------------------
// Reporting
// ---------------------------------------------------------------------------------------------

void CBasicError::Show(bool bForce) const
{
    try {
        // Without base texts there is nothing to build a report from; the trace hook is not called
        // either.
        if (GetBaseTextCount() == 0) return;
        std::string text = FormatReport(nullptr);
        // With percent signs gone, a sink that uses the text as a printf format finds no
        // specifiers in it.
        std::replace(text.begin(), text.end(), '%', '?');
        // The hook gets the error object itself, and gets it whether or not a box is shown.
        if (PFN_TRACE_ERROR_INFO pfnTrace = g_pfnTraceErrorInfo.load()) pfnTrace(*this);
        const _MODULE_INFO& mi = GetModuleInfo();
        const DWORD flags = mi.dwTraceFlags;
        const LONG state = mi.nProgState;
        const bool bShow =
            bForce || (flags & TRACE_MSGBOX_ALWAYS) ||
            ((flags & TRACE_MSGBOX_AT_START) && (state == PROGSTATE_NOT_INIT || state == PROGSTATE_INIT));
        if (bShow) {
            const std::string caption = dcs::foundation_detail::SafeBaseText(0);
            g_pfnMessageBox.load()(nullptr, text.c_str(), caption.c_str(), ERRBOX_MB_OK | ERRBOX_MB_TASKMODAL);
        }
    } catch (...) {
        // Reporting never throws to its caller.
    }
}

void CBasicError::AddToList()
{
    // Runs on each call, even for an error that is already listed; only the listing happens once.
    Show(false);
    if (m_ErrorInfo.wFlags & ERRFLAG_LISTED) return;
    // Set before the copy is taken, so the listed entry carries the flag as well.
    m_ErrorInfo.wFlags |= ERRFLAG_LISTED;
    try {
        ErrorList& list = List();
        // The cast keeps the limit between 0 and 65535. At 50, the 51st error pushes out the
        // oldest; at 0, each entry is removed again at once.
        const std::size_t maxLen = static_cast<WORD>(GetModuleInfo().nMaxLenOfErrorList.load());
        std::lock_guard<std::mutex> guard(list.lock);
        list.entries.push_front(m_ErrorInfo);
        while (list.entries.size() > maxLen)
            list.entries.pop_back();
    } catch (...) {
        // Out of memory: the error stays unlisted.
    }
}

void CBasicError::GetErrorList(std::vector<_ERROR_INFO>& result)
{
    ErrorList& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    // Entries are appended, newest first; what result already holds stays.
    result.insert(result.end(), list.entries.begin(), list.entries.end());
}

void CBasicError::ClearErrorList()
{
    ErrorList& list = List();
    std::lock_guard<std::mutex> guard(list.lock);
    list.entries.clear();
}

HRESULT CBasicError::WriteErrorListToSink(const std::function<HRESULT(const std::string&)>& write)
{
    ErrorList& list = List();
    // The lock is held while write runs, which keeps the list fixed but means write must not call
    // AddToList or another function that takes this lock: std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(list.lock);
    for (const _ERROR_INFO& info : list.entries) {
        std::string line;
        if (FAILED(FormatLogLine(info, line))) return E_FAIL;
        HRESULT hr = E_FAIL;
        try {
            // An exception or any failure code from the sink ends the output, and the caller sees
            // E_FAIL in each case. Lines written before that stay written.
            hr = write(line);
        } catch (...) {
            hr = E_FAIL;
        }
        if (FAILED(hr)) return E_FAIL;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The error log line
// ---------------------------------------------------------------------------------------------

namespace
{

// Line feed, carriage return and tab become blanks, ";" becomes ",".
std::string ReplaceSpecialChars(std::string text)
{
    // ";" separates the fields of a log line and a line feed ends it, so neither may occur inside
    // a text. Each character is replaced by one other, which keeps the length.
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        else if (c == ';')
            c = ',';
    }
    return text;
}

// The width of one column: the nominal width plus what the previous column left over; a
// text longer than that takes its own length and the next column gives the difference back.
std::size_t GetColumnWidth(const std::string& text, long nominal, long& carry)
{
    // carry is zero or negative. A 14-character text in a column of 10 leaves -4, so the next
    // column of 25 gets 21. If that text is longer than 21, the remaining shortage moves on to the
    // column after it.
    const long w = nominal + carry;
    const long len = static_cast<long>(text.size());
    if (w > len) {
        carry = 0;
        return static_cast<std::size_t>(w);
    }
    carry = w - len;
    return static_cast<std::size_t>(len);
}

void AppendLeft(std::string& out, const std::string& text, std::size_t width)
{
    out += text;
    // A text wider than the column is written in full, not cut.
    if (text.size() < width) out.append(width - text.size(), ' ');
}

void AppendRight(std::string& out, const std::string& text, std::size_t width)
{
    if (text.size() < width) out.append(width - text.size(), ' ');
    out += text;
}

} // namespace

HRESULT CBasicError::FormatLogLine(const _ERROR_INFO& info, std::string& strOut)
{
    try {
        const std::string module = ReplaceSpecialChars(info.strModule);
        const std::string function = ReplaceSpecialChars(info.strFunction);
        const std::string type = ReplaceSpecialChars(GetTypeText(info.nErrorType));
        const std::string message = ReplaceSpecialChars(info.strErrorMsg);
        const std::string ext = ReplaceSpecialChars(info.strExtMsg);
        // Passed from column to column, so the widths have to be computed in the order in which
        // the columns are written.
        long carry = 0;
        const std::size_t wModule = GetColumnWidth(module, 10, carry);
        const std::size_t wFunction = GetColumnWidth(function, 25, carry);
        const std::size_t wType = GetColumnWidth(type, 30, carry);
        const std::size_t wMessage = GetColumnWidth(message, 45, carry);
        const std::size_t wExt = GetColumnWidth(ext, 45, carry);

        char number[32];
        // Negative codes such as HRESULTs appear in hexadecimal, -1 as 0xffffffff. Going through
        // 32 bits keeps this at eight digits where long has 64.
        if (info.lErrorNo < 0)
            std::snprintf(number, sizeof number, "0x%08lx",
                          static_cast<unsigned long>(static_cast<std::uint32_t>(info.lErrorNo)));
        else
            std::snprintf(number, sizeof number, "%8li", static_cast<long>(info.lErrorNo));

        std::string line = "E; ";
        AppendRight(line, info.tTime.Format("%d.%m.%Y"), 10);
        line += "; ";
        AppendRight(line, info.tTime.Format("%H:%M:%S"), 8);
        line += "; ";
        AppendLeft(line, module, wModule);
        line += "; ";
        AppendLeft(line, function, wFunction);
        line += "; ";
        AppendLeft(line, type, wType);
        line += "; ";
        line += number;
        line += "; ";
        AppendLeft(line, message, wMessage);
        line += "; ";
        AppendLeft(line, ext, wExt);
        line += ";\n";
        // Assigned only when the line is complete, so a failure leaves strOut as it was.
        strOut = std::move(line);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CBasicError::FormatLogLine(std::string& strOut) const
{
    return FormatLogLine(m_ErrorInfo, strOut);
}
