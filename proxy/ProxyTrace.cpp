/*
 * Turns a format and its arguments into a stamped line and hands it to the trace window.
 * WriteTraceArgs formats and passes the text to WriteTraceText, which adds the prefix and sends it
 * under the trace lock. Neither looks at the switch, so a direct call forces a line out.
 */
#include "proxy/ProxyTrace.h"

#include "foundation/Trace.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Paths.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"

#include <atomic>
#include <cstdio>

namespace
{

std::atomic<bool> g_bTrace{false};

// The file name of the module that holds this code, without its folder.
std::string LibraryFileName()
{
    // Built once, on first use. The address of a function in this library selects the library's
    // own file rather than the host program's.
    static const std::string name = [] {
        const std::string path = dcs::win::ModuleFileName(
            dcs::win::ModuleFromAddress(reinterpret_cast<const void*>(&dcs::proxy::FormatProxyTraceLine)));
        const std::size_t cut = path.find_last_of("\\/");
        return cut == std::string::npos ? path : path.substr(cut + 1);
    }();
    return name;
}

} // namespace

void SetProxyTrace(bool bOn) noexcept
{
    g_bTrace.store(bOn, std::memory_order_relaxed);
}

bool IsProxyTraceOn() noexcept
{
    return g_bTrace.load(std::memory_order_relaxed);
}

namespace dcs::proxy
{

std::string FormatProxyTraceLine(std::string_view text)
{
    SYSTEMTIME st{};
    GetLocalTime(&st);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02u.%02u.%04u; %02u:%02u:%02u; ", st.wDay, st.wMonth, st.wYear, st.wHour,
                  st.wMinute, st.wSecond);
    char thread[32];
    // The id is printed as signed, so one above 2147483647 shows as negative.
    std::snprintf(thread, sizeof thread, "; %li; ", static_cast<long>(static_cast<LONG>(GetCurrentThreadId())));
    std::string line = stamp;
    line += LibraryFileName();
    line += thread;
    line += text;
    return line;
}

void WriteTraceText(std::string_view text) noexcept
{
    try {
        // The line is built before the lock is taken, which keeps formatting out of the locked
        // stretch.
        _bstr_t bstrLine(FormatProxyTraceLine(text).c_str());
        dcs::trace::TraceLock lock;
        // The registered trace window, then once more with a new one; a second failure is
        // dropped.
        for (int nTry = 0; nTry < 2; ++nTry) {
            IDbgItf* pItf = GetDbgItf(nTry == 1);
            if (pItf == nullptr) return;
            const HRESULT hr = pItf->AddLine(bstrLine.GetBSTR());
            pItf->Release();
            if (SUCCEEDED(hr)) return;
        }
    } catch (...) {
        // Trace output never raises an error to its caller.
    }
}

void WriteTraceArgs(std::string_view format, std::span<const dcs::FormatArg> args) noexcept
{
    // The function is noexcept, so an exception from building the string would end the process if
    // it were not caught here.
    try {
        std::string text;
        if (!dcs::FormatTyped(format, args, text)) text.assign(format);
        WriteTraceText(text);
    } catch (...) {
    }
}

} // namespace dcs::proxy
