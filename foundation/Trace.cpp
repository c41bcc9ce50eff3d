/*
 * Sends trace lines and error records to a trace window object through the COM interface IDbgItf.
 * TraceOutArgs and TraceErrorInfo take the process-wide lock, build their strings and hand a call
 * to SendLocked. It asks GetDbgItf for the interface, which comes from the global interface table
 * by its cookie or from CreateDbgItfLocked. GetDbgItf enters the lock again while SendLocked holds
 * it, which works because a critical section may be re-entered by its owning thread. A failed
 * creation can start a pause in which messages are counted as dropped.
 */
#include "foundation/Trace.h"

#include "foundation/BasicError.h"
#include "foundation/ThreadWrapper.h"
#include "platform/com/Com.h"
#include "platform/com/Proxy.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Sync.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <atomic>
#include <cstdio>
#include <mutex>

// The proxy below calls these methods by position, Call<0> for AddLine and Call<1> for
// AddErrorInfo, so the order here must match its indexes.
DCS_INTERFACE_METHODS(IDbgItf, &IDbgItf::AddLine, &IDbgItf::AddErrorInfo);

namespace
{

constexpr DWORD kDefaultRetryPause = 10000;

class CDbgItfProxy final : public dcs::com::InterfaceProxy<IDbgItf>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT AddLine(BSTR bstrLine) override { return Call<0>(bstrLine); }
    HRESULT AddErrorInfo(BSTR bstrModule, BSTR bstrFunction, LONG lErrNo, LONG bIsSystemError, BSTR bstrErrorMsg,
                         BSTR bstrExtendetMsg) override
    {
        return Call<1>(bstrModule, bstrFunction, lErrNo, bIsSystemError, bstrErrorMsg, bstrExtendetMsg);
    }
};

// Process-wide state of the client. The pointer and cookie are touched only under the lock;
// the object lives as long as the process (trace calls may come from static destructors).
struct TraceState {
    TraceState() { InitializeCriticalSection(&cs); }
    CRITICAL_SECTION cs;
    IGlobalInterfaceTable* pGIT = nullptr;
    // 0 means that no trace window object is registered.
    DWORD dwCookie = 0;
    // A failed creation: no new attempt before this tick count.
    ULONGLONG tNextCreate = 0;
    bool bCreateFailed = false;
    // Atomic because SetTraceRetryPause changes it without taking the lock.
    std::atomic<DWORD> dwRetryPause{kDefaultRetryPause};
    dcs::trace::TraceStatistics stats;
};

TraceState& State()
{
    // Built on first use, so trace calls from static initialisers of other files find it ready.
    static TraceState* state = new TraceState;
    return *state;
}

// True while a failed creation keeps the client from asking again (lock held).
bool PausingLocked(const TraceState& s)
{
    // With the default pause, a failure at tick 50000 sets tNextCreate to 60000: tick 59999 still
    // pauses, tick 60000 allows a new attempt.
    return s.dwCookie == 0 && s.bCreateFailed && GetTickCount64() < s.tNextCreate;
}

// Forgets the cookie without revoking it, so a caller with a live registration must revoke it
// first, while the table pointer is still there.
void ReleaseGitLocked(TraceState& s)
{
    if (s.pGIT != nullptr) s.pGIT->Release();
    s.pGIT = nullptr;
    s.dwCookie = 0;
}

// Creates the trace window object and registers it in the table (lock held, table present).
IDbgItf* CreateDbgItfLocked(TraceState& s)
{
    if (PausingLocked(s)) return nullptr;
    dcs::trace::RegisterDbgItfInterface();
    ++s.stats.lCreateAttempts;
    IUnknown* pUnk = nullptr;
    IDbgItf* pItf = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_DbgItf, nullptr, TRACE_CLSCTX, IID_IUnknown, reinterpret_cast<void**>(&pUnk));
    if (SUCCEEDED(hr)) {
        OleRun(pUnk);
        hr = pUnk->QueryInterface(IID_IDbgItf, reinterpret_cast<void**>(&pItf));
        pUnk->Release();
    }
    if (SUCCEEDED(hr)) {
        DWORD dwCookie = 0;
        // The table keeps its own reference. The one in pItf goes to the caller on success and is
        // released below when registering fails.
        hr = s.pGIT->RegisterInterfaceInGlobal(pItf, IID_IDbgItf, &dwCookie);
        if (SUCCEEDED(hr)) {
            s.dwCookie = dwCookie;
            s.bCreateFailed = false;
            return pItf;
        }
        pItf->Release();
    }
    ++s.stats.lCreateFailures;
    ReleaseGitLocked(s);
    // A thread without COM is the caller's fault, not the trace window's: other threads
    // may still try at once.
    if (hr != CO_E_NOTINITIALIZED) {
        s.bCreateFailed = true;
        s.tNextCreate = GetTickCount64() + s.dwRetryPause.load();
    }
    return nullptr;
}

// Two tries: the registered object, then a new one. The lock is held.
template <class TCall> void SendLocked(TraceState& s, TCall&& call)
{
    // The second pass makes GetDbgItf discard the registration, which helps when the registered
    // object no longer answers. Getting no interface ends the loop at once. Each message counts
    // once, as sent or as dropped, however many tries it took.
    for (int nTry = 0; nTry < 2; ++nTry) {
        IDbgItf* pItf = GetDbgItf(nTry == 1);
        if (pItf == nullptr) break;
        const HRESULT hr = call(pItf);
        pItf->Release();
        if (SUCCEEDED(hr)) {
            ++s.stats.lLinesSent;
            return;
        }
    }
    ++s.stats.lLinesDropped;
}

void ThreadWrapperTraceLine(const char* pszLine)
{
    // The line goes in as an argument, so a percent sign in it is not read as a conversion.
    TraceOut("%s", pszLine);
}

void TraceErrorInfoHook(const CBasicError& error)
{
    TraceErrorInfo(error);
}

// Programs that carry the trace client send their error reports to the trace window.
const bool g_bHooksInstalled = (dcs::trace::InstallTraceHooks(), true);

} // namespace

namespace dcs::trace
{

bool IsTraceOn() noexcept
{
    // Read without the lock, so the test stays cheap while tracing is off. Relaxed order is enough
    // because no other data depends on these two values.
    const _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    return (mi.dwTraceFlags.load(std::memory_order_relaxed) & TRACE_TO_TRACEVIEW) != 0 &&
           mi.nProgState.load(std::memory_order_relaxed) != PROGSTATE_SYSTEM_SHUTDOWN;
}

void LockTrace() noexcept
{
    EnterCriticalSection(&State().cs);
}

void UnlockTrace() noexcept
{
    LeaveCriticalSection(&State().cs);
}

// Puts date, time, module name and thread id before the text, so a line ends like "14:07:09.042;
// Mod; 4711; text". The id is printed signed: 0x80000000 and above appear negative.
std::string FormatTraceLine(std::string_view text)
{
    SYSTEMTIME st{};
    GetLocalTime(&st);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02i:%02i:%04i; %02i:%02i:%02i.%03i", st.wDay, st.wMonth, st.wYear, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    char thread[32];
    std::snprintf(thread, sizeof thread, "; %li; ", static_cast<long>(static_cast<LONG>(GetCurrentThreadId())));
    std::string line = stamp;
    line += "; ";
    line += CBasicError::GetModuleInfo().strModuleName;
    line += thread;
    line += text;
    return line;
}

void TraceOutArgs(std::string_view format, std::span<const FormatArg> args) noexcept
{
    try {
        TraceState& s = State();
        TraceLock lock;
        // Tested before formatting, so a paused client does not build a line it would drop.
        if (PausingLocked(s)) {
            ++s.stats.lLinesDropped;
            return;
        }
        std::string text;
        // When the arguments do not fit the format, the bare format text is sent, so the message
        // still shows up.
        if (!FormatTyped(format, args, text)) text.assign(format);
        _bstr_t bstrLine(FormatTraceLine(text));
        SendLocked(s, [&](IDbgItf* pItf) { return pItf->AddLine(bstrLine.GetBSTR()); });
    } catch (...) {
        // Tracing never disturbs the caller: the line is dropped.
    }
}

void RegisterDbgItfInterface() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] { dcs::com::RegisterInterface<IDbgItf, CDbgItfProxy>(); });
}

void InstallTraceHooks() noexcept
{
    CBasicError::SetTraceErrorInfoHook(&TraceErrorInfoHook);
    SetThreadWrapperTraceHook(&ThreadWrapperTraceLine);
}

DWORD SetTraceRetryPause(DWORD dwMilliseconds) noexcept
{
    // Returns the previous pause. A pause already running keeps its end, because tNextCreate was
    // computed when the creation failed.
    return State().dwRetryPause.exchange(dwMilliseconds);
}

void ResetTraceClient() noexcept
{
    TraceState& s = State();
    TraceLock lock;
    // Revoking needs the table, so it comes before the release. Clearing the failure state
    // afterwards lets the next message try a creation at once; the statistics and the retry pause
    // stay as they are.
    if (s.pGIT != nullptr && s.dwCookie != 0) s.pGIT->RevokeInterfaceFromGlobal(s.dwCookie);
    ReleaseGitLocked(s);
    s.bCreateFailed = false;
    s.tNextCreate = 0;
}

TraceStatistics GetTraceStatistics() noexcept
{
    TraceLock lock;
    // The copy is made before the lock is released, so the counters belong together.
    return State().stats;
}

} // namespace dcs::trace

void TraceErrorInfo(const CBasicError& error) noexcept
{
    if (!dcs::trace::IsTraceOn()) return;
    try {
        TraceState& s = State();
        dcs::trace::TraceLock lock;
        if (PausingLocked(s)) {
            ++s.stats.lLinesDropped;
            return;
        }
        const _ERROR_INFO& info = error.GetErrorInfo();
        _bstr_t bstrModule(info.strModule);
        _bstr_t bstrFunction(info.strFunction);
        _bstr_t bstrMsg(info.strErrorMsg);
        _bstr_t bstrExt(info.strExtMsg);
        // A negative number, such as the HRESULT E_FAIL, is sent as a system error (1);
        // application error 7 gives 0.
        const LONG bIsSystemError = info.lErrorNo < 0 ? 1 : 0;
        SendLocked(s, [&](IDbgItf* pItf) {
            return pItf->AddErrorInfo(bstrModule.GetBSTR(), bstrFunction.GetBSTR(), info.lErrorNo, bIsSystemError,
                                      bstrMsg.GetBSTR(), bstrExt.GetBSTR());
        });
    } catch (...) {
    }
}

// Returns an interface whose reference the caller must release, or null. With bReconnect the old
// registration is dropped first, so a new object is created unless a step fails.
IDbgItf* GetDbgItf(bool bReconnect) noexcept
{
    TraceState& s = State();
    dcs::trace::TraceLock lock;
    if (bReconnect) {
        if (s.pGIT != nullptr && s.dwCookie != 0) s.pGIT->RevokeInterfaceFromGlobal(s.dwCookie);
        s.dwCookie = 0;
    }
    if (s.pGIT == nullptr) {
        if (PausingLocked(s)) return nullptr;
        const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, TRACE_CLSCTX,
                                            IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&s.pGIT));
        // A missing table starts no pause and is not counted as a failed creation, so the next
        // message asks for it again.
        if (FAILED(hr)) {
            s.pGIT = nullptr;
            return nullptr;
        }
    }
    if (s.dwCookie != 0) {
        IDbgItf* pItf = nullptr;
        // The table returns a pointer usable in the calling thread's apartment; sharing one raw
        // pointer between threads would break COM's apartment rules.
        if (FAILED(s.pGIT->GetInterfaceFromGlobal(s.dwCookie, IID_IDbgItf, reinterpret_cast<void**>(&pItf))))
            return nullptr;
        return pItf;
    }
    return CreateDbgItfLocked(s);
}
