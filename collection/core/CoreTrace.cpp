/*
 * Keeps one trace sink for the process in an atomic pointer, so it can be swapped while threads
 * trace; without a sink nothing is formatted.
 */
#include "collection/core/CoreTrace.h"

#include "platform/base/Format.h"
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
    // Loaded once, so the sink checked is the sink called.
    const PFN_CORE_TRACE pfn = g_pfnTrace.load();
    if (pfn == nullptr || pszFormat == nullptr) return;
    try {
        va_list args;
        va_start(args, pszFormat);
        const std::string line = dcs::base::FormatV(pszFormat, args);
        va_end(args);
        pfn(line.c_str());
    } catch (...) {
        // Tracing never fails its caller.
    }
}
