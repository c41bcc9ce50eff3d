/*
 * Turns caught errors into a joined text and an HRESULT, traces them and can publish them as COM
 * error information. HandleCurrentException picks the handler by exception type. COM errors and
 * unknown exceptions get their text from JoinErrorText, while socket errors and thrown strings
 * supply one that SplitErrorText takes apart. A caller can later pass the stored text to
 * SetProxyErrorInfo, which has FormatErrorReport split it once more and lay it out in labelled
 * lines. The process details in that report are gathered once and shared by all threads.
 */
#include "proxy/ErrorText.h"

#include "foundation/BasicError.h"
#include "platform/base/Text.h"
#include "platform/net/WinSock.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/win/Environment.h"
#include "platform/win/Paths.h"
#include "platform/win/SystemTime.h"
#include "proxy/BlockingSocket.h"
#include "proxy/ProxyTrace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

// A decimal number as atol reads it: leading blanks, a sign, digits; the rest is ignored; a value
// beyond 32 bits is held at the limit.
long ReadCode(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        // Stopping at the first value past the limit keeps the multiplication from overflowing;
        // the clamps below then bring the value into range, so "-99999999999" gives INT32_MIN.
        if (value > static_cast<long long>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<long>(value);
}

// The system's message of an error number of the thread (a socket error or another one).
std::string SystemMessage(DWORD dwError)
{
    // Socket error numbers start at WSABASEERR (10000), so 10038 is looked up by the network
    // layer; numbers outside the range of 2000 go to the system's messages.
    if (dwError >= static_cast<DWORD>(WSABASEERR) && dwError < static_cast<DWORD>(WSABASEERR + 2000))
        return dcs::net::WsaErrorText(static_cast<int>(dwError));
    if (dwError == 0) return dcs::net::WsaErrorText(0);
    // _com_error expects an HRESULT, so the plain error number is converted first.
    return std::string(_com_error(HRESULT_FROM_WIN32(dwError)).ErrorMessage()) + "\r\n";
}

std::string FileNameOnly(const std::string& path)
{
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Utf8(const _bstr_t& b)
{
    // An empty _bstr_t yields a null pointer, which must not reach the view. The explicit length
    // keeps embedded zeros.
    const char16_t* raw = b;
    return raw ? dcs::Utf16ToUtf8(std::u16string_view(raw, b.length())) : std::string();
}

// What an error report says of the process and this library: the same for every report of a
// run, so read once (the version comes from the library's file, the user from the user database).
struct ReportOrigin {
    std::string computer;
    std::string user;
    std::string module;
    std::string version;
};

const ReportOrigin& Origin()
{
    // The initialisation of a local static runs once even when several threads arrive together. If
    // it throws, the next call tries again.
    static const ReportOrigin origin = [] {
        ReportOrigin o;
        char computer[256] = {};
        DWORD n = sizeof computer;
        if (GetComputerNameA(computer, &n)) o.computer = computer;
        char user[80] = {};
        // GetComputerNameA has overwritten n with the name's length, so it must be set to the new
        // buffer's size. A failed call just leaves its field empty.
        n = sizeof user;
        if (GetUserNameA(user, &n)) o.user = user;
        // Looking up the address of a function from this library finds the library's own file, not
        // the executable that loaded it.
        o.module = FileNameOnly(
            dcs::win::ModuleFileName(dcs::win::ModuleFromAddress(reinterpret_cast<const void*>(&FormatErrorReport))));
        o.version = GetVersionInfo("\\StringFileInfo\\?\\ProductVersion");
        return o;
    }();
    return origin;
}

} // namespace

std::string JoinErrorText(const char* szMessage, const char* szText, const char* szFunction, long lCode)
{
    std::string joined;
    for (const char* part : {szMessage, szText, szFunction}) {
        // The blank keeps an empty part from vanishing when SplitErrorText skips empty fields;
        // otherwise the code would slide into an earlier field. ("A", null, "F", 5) gives " A$ $
        // F$5". A "$" inside a part would shift the fields as well.
        joined += ' ';
        joined += part ? part : "";
        joined += '$';
    }
    // The cast to LONG cuts the code to 32 bits, so an HRESULT held as positive 0x80004005 in a
    // wider long is written as -2147467259.
    joined += std::to_string(static_cast<long>(static_cast<LONG>(lCode)));
    return joined;
}

HRESULT SplitErrorText(const std::string& strJoined, std::string* pMessage, std::string* pText, std::string* pFunction)
{
    std::string parts[4];
    long lCode = 0;
    if (strJoined.empty()) {
        parts[0] = "No error";
    } else {
        std::size_t field = 0;
        std::size_t pos = 0;
        // Anything after the fourth field is ignored. A text without "$" becomes the message
        // alone, and its code stays 0.
        while (field < 4 && pos < strJoined.size()) {
            const std::size_t end = strJoined.find('$', pos);
            const std::size_t stop = end == std::string::npos ? strJoined.size() : end;
            if (stop > pos) parts[field++] = strJoined.substr(pos, stop - pos); // empty fields are skipped
            pos = stop + 1;
        }
        for (int i = 0; i < 3; ++i)
            parts[i] = dcs::base::TrimCopy(parts[i], dcs::base::kLineBlanks);
        lCode = ReadCode(dcs::base::TrimCopy(parts[3], dcs::base::kLineBlanks));
    }
    if (pMessage) *pMessage = parts[0];
    if (pText) *pText = parts[1];
    if (pFunction) *pFunction = parts[2];
    // A negative code is an HRESULT that was joined earlier, such as the one from HandleComErr,
    // and passes through unchanged.
    if (lCode < 0) return static_cast<HRESULT>(lCode);
    // Code 5 becomes 517 (0x205) and then 0x80040205. The sum is unsigned, so a code near
    // INT32_MAX cannot cause signed overflow.
    return static_cast<HRESULT>((static_cast<std::uint32_t>(lCode) + 512u) | 0x80040000u);
}

HRESULT HandleComErr(const char* szFunction, const _com_error& error, std::string* pLastError)
{
    // Taken before the try block, so the code is still returned when building or tracing the texts
    // throws.
    const HRESULT hr = error.Error();
    try {
        const std::string message = error.ErrorMessage();
        const std::string description = Utf8(error.Description());
        WriteTrace("%s; Error; 0x%lx; %s / %s", szFunction ? szFunction : "", static_cast<unsigned long>(hr), message,
                   description);
        if (pLastError) *pLastError = JoinErrorText(message.c_str(), description.c_str(), szFunction, hr);
    } catch (...) {
    }
    return hr;
}

HRESULT HandleSocketException(const char* szFunction, const nsSocket::CBlockingSocketException& error,
                              std::string* pLastError)
{
    try {
        const std::string joined = error.GetErrorText();
        std::string message, text, function;
        const HRESULT hr = SplitErrorText(joined, &message, &text, &function);
        // The function named here comes from the exception's text, that is, where the error arose
        // rather than where it was caught.
        WriteTrace("Error; Sub: %s; %s / %s\n", function, message, text);
        if (pLastError) *pLastError = joined;
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT HandleStringErr(const char* szFunction, const char* szErrorText, std::string* pLastError)
{
    try {
        // A null text is treated as empty, which SplitErrorText turns into "No error" and
        // 0x80040200.
        const std::string joined = szErrorText ? szErrorText : "";
        std::string message, text, function;
        const HRESULT hr = SplitErrorText(joined, &message, &text, &function);
        WriteTrace("%s / %s; Error: '%s'; ExtMsg: '%s', HR: 0x%lx", szFunction ? szFunction : "", function, message,
                   text, static_cast<unsigned long>(hr));
        if (pLastError) *pLastError = joined;
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT HandleDots(const char* szFunction, std::string* pMessage, std::string* pLastError)
{
    try {
        // Read before anything else, because the calls below may change the thread's last error.
        const DWORD dwError = GetLastError();
        std::string message = SystemMessage(dwError);
        // SystemMessage can end in a line break, which would split the trace line and the joined
        // text.
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        WriteTrace("%s; Error; %li; %s", szFunction ? szFunction : "", static_cast<long>(dwError), message);
        if (pMessage) *pMessage = message;
        // The top bit makes the code negative, so SplitErrorText later returns it as it is: error
        // 5 is stored as -2147483643 (0x80000005). The stored code therefore differs from the
        // E_FAIL returned here.
        if (pLastError)
            *pLastError = JoinErrorText(message.c_str(), "", szFunction, static_cast<LONG>(dwError | 0x80000000u));
    } catch (...) {
    }
    return E_FAIL;
}

HRESULT HandleCurrentException(const char* szFunction, std::string* pLastError) noexcept
{
    try {
        // Rethrows the exception in flight so that its type can be matched. Outside a catch block
        // there is none, and the program would be terminated.
        throw;
    } catch (const nsSocket::CBlockingSocketException& e) {
        return HandleSocketException(szFunction, e, pLastError);
    } catch (const _com_error& e) {
        return HandleComErr(szFunction, e, pLastError);
    } catch (const std::string& e) {
        return HandleStringErr(szFunction, e.c_str(), pLastError);
    } catch (...) {
        return HandleDots(szFunction, nullptr, pLastError);
    }
}

std::string FormatErrorReport(const std::string& strJoined)
{
    std::string message, text, function;
    const HRESULT hr = SplitErrorText(strJoined, &message, &text, &function);

    SYSTEMTIME st{};
    // This is the time at which the report is made, not the time of the error.
    GetLocalTime(&st);
    char time[32], date[32];
    std::snprintf(time, sizeof time, "%02u:%02u:%02u", st.wHour, st.wMinute, st.wSecond);
    std::snprintf(date, sizeof date, "%02u.%02u.%04u", st.wDay, st.wMonth, st.wYear);

    const ReportOrigin& origin = Origin();
    // The report shows the HRESULT as a signed decimal, so 0x80040200 appears as -2147220992.
    const std::string code = std::to_string(static_cast<long>(hr));

    std::string report;
    const auto field = [&report](const char* label, const std::string& value) {
        report += label;
        report += value;
        report += "\n";
    };
    report = "#Class version: 1\n";
    field("\t\t\t #Time / Date  : ", std::string(time) + " / " + date);
    field("\t\t\t #Computer     : ", origin.computer);
    field("\t\t\t #User         : ", origin.user);
    field("\t\t\t #Module       : ", origin.module);
    field("\t\t\t #Module Version:", origin.version);
    field("\t\t\t #Function     : ", function);
    field("\t\t\t #Thread       : ", "?");
    field("\t\t\t #Type of Error: ", "7");
    field("\t\t\t #Error No     : ", code);
    field("\t\t\t #Error message: ", message);
    field("\t\t\t #Ext. message : ", text);
    return report;
}

HRESULT SetProxyErrorInfo(const std::string& strJoined, const char* szProgId, REFIID riid, HRESULT hr)
{
    try {
        ICreateErrorInfo* pCreate = nullptr;
        // Publishing is a best effort: on failure the thread's earlier error information stays and
        // the caller still gets hr.
        if (FAILED(CreateErrorInfo(&pCreate)) || pCreate == nullptr) return hr;
        const std::u16string description = dcs::Utf8ToUtf16(FormatErrorReport(strJoined));
        const std::u16string source = dcs::Utf8ToUtf16(szProgId ? szProgId : "");
        pCreate->SetGUID(riid);
        pCreate->SetSource(const_cast<LPOLESTR>(source.c_str()));
        pCreate->SetDescription(const_cast<LPOLESTR>(description.c_str()));
        IErrorInfo* pInfo = nullptr;
        if (SUCCEEDED(pCreate->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&pInfo))) && pInfo) {
            // COM takes its own reference to the object, so both local references are released
            // afterwards.
            SetErrorInfo(0, pInfo);
            pInfo->Release();
        }
        pCreate->Release();
    } catch (...) {
    }
    return hr;
}
