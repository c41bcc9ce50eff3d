// The proxy library's own trace output: one process-wide switch and WriteTrace, whose line
//   "17.03.2007; 14:02:11; ZDcs_psi.so; 2144; SendVariant Warten; \n"
// (local date and time, the library's file name, the calling thread's id, the text) goes to the
// trace window through the foundation's trace client. With the switch off nothing is formatted
// and no trace window is created or contacted. Trace output never fails its caller.
//
// The format is printf-style over typed arguments (foundation/SafeFormat.h): a format that does
// not fit its arguments is sent as it is.
#pragma once

#include "foundation/SafeFormat.h"

#include <span>
#include <string>
#include <string_view>

// The trace switch: off when the library is loaded; StartServer and SetDcsAddress set it from
// their last argument (the last call wins). Read without a lock.
void SetProxyTrace(bool bOn) noexcept;
bool IsProxyTraceOn() noexcept;

namespace dcs::proxy
{
// The line for a text: "dd.mm.yyyy; hh:mm:ss; <library file>; <thread id>; <text>".
std::string FormatProxyTraceLine(std::string_view text);
// Sends one already formatted text (the switch is checked by the caller).
void WriteTraceText(std::string_view text) noexcept;
void WriteTraceArgs(std::string_view format, std::span<const dcs::FormatArg> args) noexcept;
} // namespace dcs::proxy

// Writes one trace line when the switch is on; does nothing otherwise.
template <class... Args> void WriteTrace(std::string_view format, const Args&... args) noexcept
{
    if (!IsProxyTraceOn()) return;
    const dcs::FormatArg list[sizeof...(Args) + 1] = {dcs::FormatArg(args)..., dcs::FormatArg(0)};
    dcs::proxy::WriteTraceArgs(format, std::span<const dcs::FormatArg>(list, sizeof...(Args)));
}
