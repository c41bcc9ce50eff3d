/*
 * Sends trace lines and error records to the trace window object by late-bound calls. TraceText
 * and TraceErrorInfo build the arguments and pass them to Send, which gets a pointer for the
 * calling thread from GetDbgItf and calls the method by name through Invoke. The object is
 * registered once in the global interface table, and g_traceLock guards that registration and is
 * held during the call. Failures end here, so tracing cannot disturb the code that traces.
 */
#include "support/common/TraceClient.h"

#include "platform/com/Com.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace dcs::support
{
namespace
{

// The trace lock and what it guards. The table pointer is kept to the end of the process.
std::mutex g_traceLock;
IGlobalInterfaceTable* g_pGit = nullptr;
// Registration of the trace object in the table; 0 means none, so the next GetDbgItf creates and
// registers a new object.
DWORD g_dwCookie = 0;

// The trace window's dispatch interface for the calling thread, or null. Holds g_traceLock.
IDispatch* GetDbgItf(bool bReconnect)
{
    if (bReconnect && g_pGit && g_dwCookie) g_pGit->RevokeInterfaceFromGlobal(g_dwCookie);
    if (bReconnect) g_dwCookie = 0;
    if (!g_pGit) {
        if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, 0x17, IID_IGlobalInterfaceTable,
                                    reinterpret_cast<void**>(&g_pGit))))
            g_pGit = nullptr;
        if (!g_pGit) return nullptr;
    }
    IDispatch* pDisp = nullptr;
    // The table returns a pointer usable on the calling thread, with its own reference that Send
    // releases.
    if (g_dwCookie) {
        if (FAILED(g_pGit->GetInterfaceFromGlobal(g_dwCookie, IID_IDispatch, reinterpret_cast<void**>(&pDisp))))
            return nullptr;
        return pDisp;
    }
    IUnknown* pUnk = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_DbgItf, nullptr, 0x17, IID_IUnknown, reinterpret_cast<void**>(&pUnk)))) {
        OleRun(pUnk);
        pUnk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDisp));
        pUnk->Release();
    }
    // On success the caller gets this reference and the table holds another. Without a
    // registration the new object is given up, so no unregistered pointer is used.
    if (pDisp && SUCCEEDED(g_pGit->RegisterInterfaceInGlobal(pDisp, IID_IDispatch, &g_dwCookie))) return pDisp;
    if (pDisp) pDisp->Release();
    g_dwCookie = 0;
    return nullptr;
}

// Calls a method of the trace window by name; the arguments in their natural order.
HRESULT Invoke(IDispatch* pDisp, const char16_t* pszName, std::vector<_variant_t>& args)
{
    LPOLESTR name = const_cast<LPOLESTR>(pszName);
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = pDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    if (FAILED(hr)) return hr;
    // IDispatch expects the last argument first. These are flat copies whose strings still belong
    // to args, so they must not be cleared here.
    std::vector<VARIANTARG> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    _variant_t result;
    return pDisp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
}

// Two tries: the kept object, then a new one.
void Send(const char16_t* pszName, std::vector<_variant_t>& args)
{
    std::lock_guard<std::mutex> guard(g_traceLock);
    for (int nTry = 0; nTry < 2; ++nTry) {
        IDispatch* pDisp = GetDbgItf(nTry == 1);
        // With no object to reach, the line is dropped without a second try; only a failed call
        // leads to a reconnect.
        if (!pDisp) return;
        const HRESULT hr = Invoke(pDisp, pszName, args);
        pDisp->Release();
        if (SUCCEEDED(hr)) return;
    }
}

_variant_t Text(const std::string& text)
{
    return _variant_t(_bstr_t(text.c_str()));
}

} // namespace

bool TraceEnabled()
{
    const _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    return (mi.dwTraceFlags.load() & TRACE_TO_TRACEVIEW) != 0 && mi.nProgState.load() != PROGSTATE_SYSTEM_SHUTDOWN;
}

void TraceText(std::string_view text)
{
    try {
        if (!TraceEnabled()) return;
        SYSTEMTIME st{};
        GetLocalTime(&st);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%02i:%02i:%04i; %02i:%02i:%02i.%03i", st.wDay, st.wMonth, st.wYear,
                      st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
        char thread[32];
        // The finished line reads day:month:year; hour:minute:second.milliseconds; module; thread
        // id; text.
        std::snprintf(thread, sizeof thread, "; %li; ", static_cast<long>(GetCurrentThreadId()));
        std::string line = stamp;
        line += "; ";
        line += CBasicError::GetModuleInfo().strModuleName;
        line += thread;
        line += text;
        std::vector<_variant_t> args{Text(line)};
        Send(u"AddLine", args);
    } catch (...) {
        // Trace output never fails its caller.
    }
}

void TraceErrorInfo(const CBasicError& error)
{
    try {
        if (!TraceEnabled()) return;
        const _ERROR_INFO& info = error.GetErrorInfo();
        std::vector<_variant_t> args{Text(info.strModule),
                                     Text(info.strFunction),
                                     _variant_t(static_cast<int>(info.lErrorNo)),
                                     _variant_t(info.lErrorNo < 0 ? 1 : 0),
                                     Text(info.strErrorMsg),
                                     Text(info.strExtMsg)};
        Send(u"AddErrorInfo", args);
    } catch (...) {
    }
}

void InstallTraceErrorHook()
{
    CBasicError::SetTraceErrorInfoHook(&TraceErrorInfo);
}

} // namespace dcs::support
