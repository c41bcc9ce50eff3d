// The trace output of the support database libraries: printf-style lines and error records
// sent to the trace window object (class DbgItf, reached through its dispatch interface), gated
// by trace flag 0x04 of the library's module record and dropped silently when the trace window
// cannot be reached. The trace window pointer is kept in the global interface table, so any
// thread of the library can use it; a failed call reconnects once.
#pragma once

#include "foundation/BasicError.h"
#include "foundation/SafeFormat.h"
#include "platform/oleaut/Unknown.h"

#include <string>
#include <string_view>

namespace dcs::support
{

inline constexpr CLSID CLSID_DbgItf = dcs::GuidFromLiteral("{D0BAE731-9B2B-11D3-869A-00A0C9E77613}");

// True when trace lines are to be sent (flag 0x04 set, not in system shut-down).
bool TraceEnabled();
// Sends one line: the time stamp, the module name and the thread id in front of the text.
void TraceText(std::string_view text);
// Sends one error record (the hook of CBasicError::Show).
void TraceErrorInfo(const CBasicError& error);
// Makes TraceErrorInfo the error hook of the library's error reporting.
void InstallTraceErrorHook();

// A printf-style trace line; the format is checked against the arguments.
template <class... Args> void TraceOut(std::string_view format, const Args&... args)
{
    if (!TraceEnabled()) return;
    TraceText(dcs::FormatText(format, args...));
}

} // namespace dcs::support
