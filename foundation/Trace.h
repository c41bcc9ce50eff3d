// The trace client: trace lines and error records of the program go to the trace window
// (TraceView), a COM local server that shows and logs them.
//
//   TraceOut("Connection %s opened, %li requests\r\n", strServer, lCount);
//
// Both calls are gated by trace flag 0x04 (TRACE_TO_TRACEVIEW) of the module record and a
// program state other than 0x8000; with the gate closed they return before anything is
// formatted or created. The format is printf-style over typed arguments (foundation/
// SafeFormat.h): a format that does not fit its arguments is sent as it is, never handed to
// the C library; text from outside goes in as an argument ("%s"), never as the format.
//
// The trace window object is created on first use (class DbgItf, any server context) and kept
// in the COM global interface table, so that every thread of the program can reach it. A call
// that fails drops the object, creates a new one and tries once more; after that the line is
// dropped. A trace window that cannot be created is asked for again only after a pause
// (SetTraceRetryPause), so that a program without a trace window does not wait on every line.
//
// All trace calls take one process-wide lock: lines of different threads reach the trace
// window in the order in which they took it. The calling thread must have initialised COM.
#pragma once

#include "foundation/SafeFormat.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

#include <span>
#include <string>
#include <string_view>

class CBasicError;

// ---------------------------------------------------------------------------------------------
// The trace window's interface (type library TRACEVIEWLib 1.0)
// ---------------------------------------------------------------------------------------------

struct IDbgItf : IUnknown {
    // One free text line (member id 0x60010000).
    virtual HRESULT AddLine(BSTR bstrLine) = 0;
    // One error record; the trace window formats it (member id 0x60010001).
    virtual HRESULT AddErrorInfo(BSTR bstrModule, BSTR bstrFunction, LONG lErrNo, LONG bIsSystemError,
                                 BSTR bstrErrorMsg, BSTR bstrExtendetMsg) = 0;

  protected:
    ~IDbgItf() = default;
};
DCS_DECLARE_IID(IDbgItf, "{D0BAE730-9B2B-11D3-869A-00A0C9E77613}");
inline constexpr IID IID_IDbgItf = dcs::IidOf<IDbgItf>::value;
inline constexpr CLSID CLSID_DbgItf = dcs::GuidFromLiteral("{D0BAE731-9B2B-11D3-869A-00A0C9E77613}");

// Class context of the trace window object: in-process, handler, local and remote server.
constexpr DWORD TRACE_CLSCTX = 0x17;

// ---------------------------------------------------------------------------------------------
// Trace calls
// ---------------------------------------------------------------------------------------------

namespace dcs::trace
{
// True when trace calls are sent: trace flag 0x04 set and program state not 0x8000.
bool IsTraceOn() noexcept;
// Sends one line made of the time stamp, module name, thread id and the formatted text.
void TraceOutArgs(std::string_view format, std::span<const FormatArg> args) noexcept;
} // namespace dcs::trace

// Sends one trace line. Never throws.
template <class... Args> void TraceOut(std::string_view format, const Args&... args) noexcept
{
    if (!dcs::trace::IsTraceOn()) return;
    const dcs::FormatArg list[sizeof...(Args) + 1] = {dcs::FormatArg(args)..., dcs::FormatArg(0)};
    dcs::trace::TraceOutArgs(format, std::span<const dcs::FormatArg>(list, sizeof...(Args)));
}

// Sends one error record (module, function, number, system-error flag for a negative number,
// message, extended message). Never throws. CBasicError::Show calls it once the hooks are
// installed.
void TraceErrorInfo(const CBasicError& error) noexcept;

// The trace window's interface for the calling thread (AddRef'd), or null. bReconnect first
// revokes the registered object, so that a new one is created. Callers hold the trace lock
// (TraceLock).
IDbgItf* GetDbgItf(bool bReconnect) noexcept;

// The debug trace of the critical-section guard and the log thread: produces no output.
template <class... Args>
inline void TraceDebugHook(const char* pszFunction, std::string_view format, const Args&... args)
{
}

namespace dcs::trace
{

// The trace lock, re-entrant (GetDbgItf expects its caller to hold it).
void LockTrace() noexcept;
void UnlockTrace() noexcept;
class TraceLock
{
  public:
    TraceLock() noexcept { LockTrace(); }
    ~TraceLock() { UnlockTrace(); }
    TraceLock(const TraceLock&) = delete;
    TraceLock& operator=(const TraceLock&) = delete;
};

// Registers the proxy and stub of IDbgItf, so that the interface crosses apartments and
// processes (once; the trace client does it before it first creates the trace window, the
// trace window program at its start). A library that carries the trace client and can be
// unloaded calls ResetTraceClient before it goes.
void RegisterDbgItfInterface() noexcept;

// Installs TraceErrorInfo as the error reporting's trace hook and the trace line of the
// worker-thread base. Called once at program start; calling it again does nothing harmful.
void InstallTraceHooks() noexcept;

// The trace line for a text: "dd:mm:yyyy; hh:mm:ss.mmm; module; thread id; text".
std::string FormatTraceLine(std::string_view text);

// The pause after a failed creation of the trace window before the next attempt (default
// 10000 ms; 0 tries on every call). Returns the previous pause.
DWORD SetTraceRetryPause(DWORD dwMilliseconds) noexcept;

// Drops the trace window object and its registration and forgets a failed creation (the next
// trace call creates the object anew). For program exit and tests.
void ResetTraceClient() noexcept;

// Counters of the client since start (for tests and diagnostics).
struct TraceStatistics {
    unsigned long lCreateAttempts = 0; // instances of DbgItf asked for
    unsigned long lCreateFailures = 0; // of which failed
    unsigned long lLinesSent = 0;      // AddLine / AddErrorInfo calls that succeeded
    unsigned long lLinesDropped = 0;   // lines given up after the tries, or while pausing
};
TraceStatistics GetTraceStatistics() noexcept;

} // namespace dcs::trace
