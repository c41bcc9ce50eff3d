// Trace output of the collection service core.
//
// Every trace line of the core goes through CoreTrace (printf-style). The line is handed to
// the trace sink, which the program sets to its trace client at start; without a sink the
// line is dropped. Tests set their own sink to see the lines.
#pragma once

#include <string>

// Receives one formatted trace text. Must not throw and must not call CoreTrace itself.
using PFN_CORE_TRACE = void (*)(const char* pszText);

// Sets the trace sink (null: none) and returns the previous one.
PFN_CORE_TRACE SetCoreTraceHook(PFN_CORE_TRACE pfn) noexcept;

// Formats and sends one trace text; never throws.
void CoreTrace(const char* pszFormat, ...) noexcept __attribute__((format(printf, 1, 2)));
