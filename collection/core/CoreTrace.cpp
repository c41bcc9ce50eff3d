#include "collection/core/CoreTrace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace
{
std::atomic<PFN_CORE_TRACE> g_pfnTrace{nullptr};
}

PFN_CORE_TRACE SetCoreTraceHook(PFN_CORE_TRACE pfn) noexcept
{
    return g_pfnTrace.exchange(pfn);
}

void CoreTrace(const char* pszFormat, ...) noexcept
{
    const PFN_CORE_TRACE pfn = g_pfnTrace.load();
    if (pfn == nullptr || pszFormat == nullptr) return;
    try {
        char small[512];
        va_list args;
        va_start(args, pszFormat);
        const int n = std::vsnprintf(small, sizeof small, pszFormat, args);
        va_end(args);
        if (n < 0) return;
        if (static_cast<std::size_t>(n) < sizeof small) {
            pfn(small);
            return;
        }
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        va_start(args, pszFormat);
        std::vsnprintf(big.data(), big.size(), pszFormat, args);
        va_end(args);
        pfn(big.data());
    } catch (...) {
        // Tracing never fails its caller.
    }
}
