// The proxy library's error helpers: the joined error text (its one-line form of an error),
// the four handlers by error kind and the multi-line error report.
//
//   JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", 10038)
//     == " Socket invalid.$ $ CBasicDcsObj::SendVariant$10038"
//   SplitErrorText(that, &msg, &text, &fn) == 0x80042936   // (10038 + 512) | 0x80040000
//
// Catchers take the error kinds in this order: socket error, COM error, error text, anything
// else, each with its handler and their own qualified name as function. No handler throws; each
// writes one trace line and, when pLastError is given, a joined text into it.
#pragma once

#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/WinTypes.h"

#include <string>

namespace nsSocket
{
class CBlockingSocketException;
}

// " <message>$ <text>$ <function>$<code>": no part is empty when the text is split again.
std::string JoinErrorText(const char* szMessage, const char* szText, const char* szFunction, long lCode);
// The inverse: fields split at "$" (empty fields skipped), the first three trimmed of blanks,
// the fourth read as a decimal code. An empty text gives message "No error" and code 0. The
// result is the code when it is negative (already an HRESULT), otherwise
// (code + 512) | 0x80040000 (so code 0 gives 0x80040200). The out pointers may be null.
HRESULT SplitErrorText(const std::string& strJoined, std::string* pMessage, std::string* pText, std::string* pFunction);

// A COM error: message = its system message, text = its description, code = its HRESULT, which
// is returned.
HRESULT HandleComErr(const char* szFunction, const _com_error& error, std::string* pLastError);
// A socket error: stores the exception's own joined text; its HRESULT (SplitErrorText).
HRESULT HandleSocketException(const char* szFunction, const nsSocket::CBlockingSocketException& error,
                              std::string* pLastError);
// A thrown error text: stores the text itself; its HRESULT (SplitErrorText).
HRESULT HandleStringErr(const char* szFunction, const char* szErrorText, std::string* pLastError);
// Any other exception: message = the system message of the thread's last error (line breaks at
// its end removed; also given in *pMessage when not null), code = that error number with the top
// bit set. Always E_FAIL.
HRESULT HandleDots(const char* szFunction, std::string* pMessage, std::string* pLastError);
// Inside a catch block: hands the exception in flight to its handler above, in the catchers'
// order; that handler's HRESULT.
HRESULT HandleCurrentException(const char* szFunction, std::string* pLastError) noexcept;

// The multi-line error report of a joined text ("#Class version: 1" …, type of error "7"),
// as the library sets it as COM error information.
std::string FormatErrorReport(const std::string& strJoined);

// Sets the report as the calling thread's COM error information: source = progId, the class's
// CLSID and its default interface's IID, description = the report of strJoined; hr is returned.
HRESULT SetProxyErrorInfo(const std::string& strJoined, const char* szProgId, REFIID riid, HRESULT hr);
