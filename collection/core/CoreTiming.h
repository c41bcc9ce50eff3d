// Timing record of the service's own work, for measuring a running service from outside.
//
// Off unless the environment variable DCS_TIMING_FILE names a file when the first record is
// asked for; then every record is one line appended to that file (flushed at once):
//
//   <kind> <real time at the end, ms since 1970> <duration in ms> [<numbers> ...]
//
//   tick     <t> <ms> <events> <hmi events> <hmi calls> <cpu us>
//                                             one timer tick: hot links, the timer event and the
//                                             delivery of everything queued; the reads and writes
//                                             of HMI variables it made (each a call to the
//                                             runtime's process) and the service thread's CPU
//                                             time in microseconds
//   deliver  <t> <ms> <events> <hmi events> <hmi calls> <cpu us>
//                                             a delivery run outside a tick
//   sink     <t> <ms> <records> <changes>     one change report of the HMI runtime: its records
//                                             and the variable elements queued from them
//   save     <t> <ms> <machine>               a machine's periodic save of its files
//   shift    <t> <ms> <cpu us>                a shift change: from the delivery of the shift's
//                                             end to that of the next shift's start
//
// The real clock (not the plant clock) stamps the records.
#pragma once

#include <chrono>
#include <cstdint>

// True when records are written (DCS_TIMING_FILE set). Cheap after the first call.
bool IsCoreTimingOn() noexcept;
// Appends one record: kind, the duration since tStart, and up to four numbers (negative: left
// out). Never throws.
void CoreTimingRecord(const char* pszKind, std::chrono::steady_clock::time_point tStart, std::int64_t n1 = -1,
                      std::int64_t n2 = -1, std::int64_t n3 = -1, std::int64_t n4 = -1) noexcept;
// Closes the file and reads DCS_TIMING_FILE again (tests that set it after an earlier record).
void CoreTimingReopen() noexcept;
// The calling thread's CPU time in microseconds.
std::int64_t CoreThreadCpuMicroseconds() noexcept;
