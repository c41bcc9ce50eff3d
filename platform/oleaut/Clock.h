// The one clock of a process and the calendar arithmetic every layer shares.
//
// Every read of "now" in the system goes through this clock: GetSystemTime, GetLocalTime,
// GetSystemTimeAsFileTime, GetTickCount(64), COleDateTime::GetCurrentTime, the DAO Now() and the
// thread times of platform/win all ask it. Unless it is set, it is the computer's clock. Set, it
// is the plant clock: a time that starts at a given moment and runs at a given rate, so that a
// shift change or a day's archive can be played in seconds, and every process of a run reads the
// same plant time.
//
// Setting it from the environment (read once, when the program starts):
//   DCS_CLOCK_START   plant local time at the anchor: "YYYY-MM-DD hh:mm:ss[.fffffff]" (a 'T' may
//                     stand for the blank), e.g. "2026-12-17 05:59:59.5", local in the process's
//                     time zone (TZ; the processes of a run share it). Without it the clock is
//                     the computer's and the other two must not be set.
//   DCS_CLOCK_RATE    plant seconds per real second, a decimal number above 0 and at most 100000
//                     (up to six decimals); default 1. "60" plays an hour in a minute.
//   DCS_CLOCK_ANCHOR  the real moment at which plant time equals DCS_CLOCK_START, as UTC seconds
//                     since 1970 with up to nine decimals (what `date +%s.%N` prints). Processes
//                     given the same three settings read the same plant time, whenever each was
//                     started. Without it a process takes its own start as the anchor and writes
//                     it into its environment, so the processes it starts share its clock;
//                     processes started apart must be given the same anchor.
//   Plant time = DCS_CLOCK_START + DCS_CLOCK_RATE x (real time - DCS_CLOCK_ANCHOR).
// A setting that is empty counts as not set. A setting that does not parse (or one of the
// others without DCS_CLOCK_START) is refused at start: the program writes
// 'clock setting refused: <NAME>="<value>": <reason>' to stderr and ends with exit status 2
// before main runs.
//
// What follows the plant clock and what keeps real time:
//   - The time of day and date (GetSystemTime, GetLocalTime, GetSystemTimeAsFileTime,
//     COleDateTime::GetCurrentTime, DAO Now()) and GetTickCount/GetTickCount64 follow it; a
//     message's time stamp is a GetTickCount reading and follows it too. The tick count stays
//     continuous when the clock is set: it moves by exactly what the plant time moves after that.
//   - Waits with time-outs keep real time: Sleep, WaitForSingleObject/WaitForMultipleObjects,
//     MsgWaitForMultipleObjects(Ex); so do the inner time-outs of the
//     platform (RPC, activation, server idle time). A test may ask otherwise with
//     SetWaitsFollowClockForTest: then the time-outs of those four calls are plant milliseconds
//     (RealWaitMs below), while a running plant clock is in force. Code that times itself with
//     GetTickCount (retry pauses, idle time-outs) runs on plant time in any case.
//   - Periods that pace work follow a running plant clock, so that a line played faster than
//     real time is evaluated as often per plant second as in real time: SetTimer/WM_TIMER
//     periods, and the periods a program asks of PacingMs (below) for its own tickers. Waits
//     that guard against a peer that hangs keep real time.
//   - QueryPerformanceCounter and RealMonotonicNs() are real, for measuring work.
//   - File times stamped by the file system are real, as the file system keeps them.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace dcs
{

// --- calendar (proleptic Gregorian) --------------------------------------------------------------

constexpr long long kFileTimeTicksPerSecond = 10000000LL;      // FILETIME counts 100 ns
constexpr long long kFileTimeTicksPerDay = 864000000000LL;     //
constexpr long long kUnixEpochFileTime = 116444736000000000LL; // 1970-01-01 in FILETIME ticks
constexpr long long kFileTimeEpochDays = -134774;              // 1601-01-01 in days since 1970
constexpr long long kOleEpochDays = -25569;                    // 1899-12-30 in days since 1970

// Days since 1970-01-01 of a civil date, and back.
long long DaysFromCivil(long long year, unsigned month, unsigned day);
void CivilFromDays(long long days, long long& year, unsigned& month, unsigned& day);
// The same for callers that keep the fields as int (years within the DATE range).
inline void CivilFromDays(long long days, int& year, int& month, int& day)
{
    long long y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    year = static_cast<int>(y);
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}
bool IsLeapYear(long long year);
unsigned DaysInMonth(long long year, unsigned month); // month 1..12
// 0 = Sunday .. 6 = Saturday.
unsigned DayOfWeekFromDays(long long days);

// FILETIME ticks (100 ns since 1601, below 2^63) to SYSTEMTIME fields (wDayOfWeek too), and
// back; false for a value out of range (ticks with the top bit set; a year outside 1601..30827,
// a month, day, hour, minute, second or millisecond field out of range).
bool FileTimeTicksToSystemTime(ULONGLONG ticks, SYSTEMTIME& st);
bool SystemTimeToFileTimeTicks(const SYSTEMTIME& st, ULONGLONG& ticks);

// Offset of local time from UTC, in seconds, at a UTC moment (the process's time zone, TZ).
long long LocalOffsetSeconds(std::time_t utc);
// UTC FILETIME ticks to local ticks and back; the way back takes the offset in force at the
// local moment (for a local time that occurs twice, the later one).
ULONGLONG UtcTicksToLocal(ULONGLONG utcTicks);
ULONGLONG LocalTicksToUtc(ULONGLONG localTicks);

} // namespace dcs

namespace dcs::clock
{

// Now, as FILETIME ticks (100 ns since 1601), UTC and local.
ULONGLONG NowUtcTicks();
ULONGLONG NowLocalTicks();
// Now as local calendar fields.
void NowLocal(SYSTEMTIME& st);
// Now as seconds since 1970 (UTC), whole seconds toward the past.
std::time_t NowUnixSeconds();
// Milliseconds of the tick count (GetTickCount64): the real time since boot until the clock is
// set, then moving with the plant time.
ULONGLONG NowTickMs();

// The real monotonic clock, in nanoseconds: for waits and measuring work, never for "now".
std::uint64_t RealMonotonicNs();

// True while a plant clock is in force (from the environment or a test).
bool IsPlantClock();

// --- for tests -------------------------------------------------------------------------------
// Sets the plant clock to a local time (milliseconds kept) that then runs at rate plant seconds
// per real second; rate 0 stops it, so that only AdvanceClock moves it. False (and nothing
// changed) for a time out of range or a negative rate.
bool SetClockForTest(const SYSTEMTIME& localStart, double rate = 0.0);
// Moves the plant time and the tick count on by ms; with no plant clock in force, it starts one
// at the computer's time running at rate 1.
void AdvanceClock(ULONGLONG ms);
// Back to the computer's clock (the tick count stays continuous); waits keep real time again.
void ResetClockForTest();
// Whether the time-outs of Sleep and the waits count plant milliseconds (default: no, real
// milliseconds).
void SetWaitsFollowClockForTest(bool follow);
// The real milliseconds to wait for a time-out of ms: ms itself, unless waits follow a running
// plant clock; then ms / rate rounded up (at least 1 for ms > 0). INFINITE stays INFINITE.
DWORD RealWaitMs(DWORD ms);
// The real milliseconds of a period of ms plant milliseconds that paces work (a timer, a
// ticker): ms / rate rounded up (at least 1 for ms > 0) while a plant clock runs at a rate
// above 0, whether from the environment or a test; ms itself otherwise (the computer's clock, a
// stopped test clock). INFINITE stays INFINITE.
DWORD PacingMs(DWORD ms);

// --- a clock set while it runs (SetLocalTime) --------------------------------------------------
// The processes of a run may share an offset that moves their plant clock: a small file (8
// bytes, 100-ns ticks, mapped shared) named by DCS_CLOCK_OFFSET_FILE. A process attaches to it
// when it starts with that variable and a plant clock in force; the program that sets up a run
// attaches with AttachSharedOffset, which also sets the variable, so that the processes it
// starts share it. The offset moves the time of day only; the tick count stays continuous.
bool AttachSharedOffset(const std::string& file);
bool HasSharedOffset();
// Moves the plant clock of every process sharing the offset so that now reads localTime (its
// milliseconds kept). False (nothing changed) without a plant clock or a shared offset, or for
// a time out of range.
bool SetSharedLocalTime(const SYSTEMTIME& localTime);

// --- settings ----------------------------------------------------------------------------------
struct Settings {
    bool set = false;            // false: the computer's clock
    ULONGLONG startUtcTicks = 0; // DCS_CLOCK_START, as UTC FILETIME ticks
    double rate = 1.0;           // DCS_CLOCK_RATE
    bool haveAnchor = false;     // DCS_CLOCK_ANCHOR given
    long long anchorUnixNs = 0;  // DCS_CLOCK_ANCHOR, ns since 1970 (UTC)
};
// Reads the three settings (nullptr or "" = not set). False with error = "<NAME>=<value>:
// <reason>" for one that does not parse.
bool ParseSettings(const char* start, const char* rate, const char* anchor, Settings& out, std::string& error);
// Puts settings in force (as the environment's would be at start). An anchor left out is taken
// as now.
void ApplySettings(const Settings& settings);

} // namespace dcs::clock
