/*
 * Converts between calendar dates, FILETIME ticks and local time, and serves a process-wide clock
 * that either follows the system or runs from a chosen start at a chosen rate. One State object
 * holds that clock: starting it records a base, and readers add the scaled monotonic time that has
 * passed since. An atomic flag tells readers whether a plant clock runs; the base values behind it
 * are read and changed under the mutex. The environment can start the clock before main, and later
 * calls can restart, advance or stop it. An offset in a mapped file, shared between processes,
 * shifts the plant time but not the tick count.
 */
#include "platform/oleaut/Clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace dcs
{

// --- calendar ------------------------------------------------------------------------------------

long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day is the last day of its year.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, where plain division
    // would give 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month; April,
    // month 1, gives 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era.
    // The last term keeps the era's final day, 146096, in year 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year that DaysFromCivil took them out of.
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

bool IsLeapYear(long long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(long long y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) return 0;
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

unsigned DayOfWeekFromDays(long long days)
{
    // Adding 7 keeps the value positive for days before 1970: -1 gives (-1 + 7 + 4) % 7 = 3, a
    // Wednesday, with Sunday as 0.
    return static_cast<unsigned>(((days % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
}

bool FileTimeTicksToSystemTime(ULONGLONG ticks, SYSTEMTIME& st)
{
    // Such a value would turn negative as a signed number; st is left untouched.
    if (ticks & 0x8000000000000000ULL) return false;
    const long long t = static_cast<long long>(ticks);
    const long long days = t / kFileTimeTicksPerDay;
    const long long rem = t % kFileTimeTicksPerDay;
    long long y;
    unsigned m, d;
    CivilFromDays(days + kFileTimeEpochDays, y, m, d);
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>(DayOfWeekFromDays(days + kFileTimeEpochDays));
    st.wHour = static_cast<WORD>(rem / (3600 * kFileTimeTicksPerSecond));
    st.wMinute = static_cast<WORD>(rem / (60 * kFileTimeTicksPerSecond) % 60);
    st.wSecond = static_cast<WORD>(rem / kFileTimeTicksPerSecond % 60);
    // A millisecond is 10000 ticks; what is finer is dropped.
    st.wMilliseconds = static_cast<WORD>(rem / 10000 % 1000);
    return true;
}

bool SystemTimeToFileTimeTicks(const SYSTEMTIME& st, ULONGLONG& ticks)
{
    // wDayOfWeek is not checked, since the date alone decides it. Up to the end of year 30827 the
    // ticks fit in a signed 64-bit number.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999)
        return false;
    const long long days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kFileTimeEpochDays;
    ticks = static_cast<ULONGLONG>(days * kFileTimeTicksPerDay +
                                   (st.wHour * 3600LL + st.wMinute * 60LL + st.wSecond) * kFileTimeTicksPerSecond +
                                   st.wMilliseconds * 10000LL);
    return true;
}

long long LocalOffsetSeconds(std::time_t utc)
{
    struct tm tm;
    if (!localtime_r(&utc, &tm)) return 0;
    // Seconds east of UTC at that moment, summer time included; a failed lookup above counts as
    // UTC.
    return tm.tm_gmtoff;
}

namespace
{
// Whole seconds since 1970 of FILETIME ticks (toward the past).
std::time_t UnixSecondsOfTicks(ULONGLONG ticks)
{
    const long long v = static_cast<long long>(ticks & 0x7FFFFFFFFFFFFFFFULL) - kUnixEpochFileTime;
    long long s = v / kFileTimeTicksPerSecond;
    // Division truncates toward zero, so one tick before 1970 would give second 0; stepping back
    // makes it -1.
    if (v % kFileTimeTicksPerSecond < 0) --s;
    return static_cast<std::time_t>(s);
}

ULONGLONG ClampTicks(long long v)
{
    // A time before 1601 becomes 0, because a negative value would wrap to a huge unsigned one.
    return static_cast<ULONGLONG>(v < 0 ? 0 : v);
}
} // namespace

ULONGLONG UtcTicksToLocal(ULONGLONG utcTicks)
{
    const long long off = LocalOffsetSeconds(UnixSecondsOfTicks(utcTicks));
    return ClampTicks(static_cast<long long>(utcTicks) + off * kFileTimeTicksPerSecond);
}

ULONGLONG LocalTicksToUtc(ULONGLONG localTicks)
{
    const std::time_t guess = UnixSecondsOfTicks(localTicks);
    // The offset depends on the UTC time being sought, so it is looked up twice. In a zone going
    // from +1 to +2 hours at 01:00 UTC, local 01:30 first finds +2, which leads to 23:30 the day
    // before; there the offset is +1, and the result is 00:30 UTC.
    const long long off = LocalOffsetSeconds(guess - static_cast<std::time_t>(LocalOffsetSeconds(guess)));
    return ClampTicks(static_cast<long long>(localTicks) - off * kFileTimeTicksPerSecond);
}

} // namespace dcs

// --- the clock ---------------------------------------------------------------------------------------

namespace dcs::clock
{
namespace
{
// One second at the highest rate is already 10^9 * 10^11 = 10^20, too large for 64 bits.
__extension__ typedef __int128 Wide;

constexpr long long kMaxRateMicro = 100000LL * 1000000LL;

long long RealUnixNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long RealMonoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The real time and the monotonic time of one moment: of a few tries, the pair read closest
// together, so that processes that anchor their plant clock to the real time agree closely.
void RealAndMono(long long& real, long long& mono)
{
    long long best = -1;
    // Stops as soon as a pair was read within 2000 ns, and otherwise keeps the best of eight
    // tries.
    for (int i = 0; i < 8 && (best < 0 || best > 2000); ++i) {
        const long long m1 = RealMonoNs();
        const long long r = RealUnixNs();
        const long long m2 = RealMonoNs();
        if (best < 0 || m2 - m1 < best) {
            best = m2 - m1;
            real = r;
            // The midpoint is off by at most half of the interval in which the real time was read.
            mono = m1 + (m2 - m1) / 2;
        }
    }
}

void Refuse(const std::string& error)
{
    std::fprintf(stderr, "clock setting refused: %s\n", error.c_str());
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
    // flushed first.
    std::fflush(stderr);
    std::_Exit(2);
}

// Plant time = plantBase + rate x (real monotonic time - monoBase); the tick count is
// tickBase + (plant time - plantBase). Without a plant clock the tick count is the real
// monotonic milliseconds plus tickOffset (kept so that the count never jumps back).
class State
{
  public:
    State();

    std::atomic<bool> plant{false};
    std::atomic<bool> waitsFollow{false};
    std::atomic<long long> waitRateMicro{0}; // rateMicro while waits follow it, else 0
    std::atomic<long long> tickOffsetMs{0};
    std::mutex lock;
    long long plantBase = 0; // UTC FILETIME ticks
    long long monoBase = 0;  // ns
    long long rateMicro = 0; // plant ns per 1,000,000 real ns
    long long tickBase = 0;  // ms

    // Plant ticks since plantBase, at monotonic time mono (caller holds lock).
    long long PlantDelta(long long mono) const
    {
        // A time before the base counts as no progress, so plant time does not fall below
        // plantBase.
        const long long elapsed = mono > monoBase ? mono - monoBase : 0;
        // Nanoseconds times millionths, over 10^8, give 100 ns ticks: one second at rate 2 is 10^9
        // * 2000000 / 10^8 = 20000000 ticks, or 2 s.
        return static_cast<long long>(static_cast<Wide>(elapsed) * rateMicro / 100000000);
    }
    long long TickLocked(long long mono) const { return tickBase + PlantDelta(mono) / 10000; }
    long long RealTick(long long mono) const { return mono / 1000000 + tickOffsetMs.load(); }

    // Starts the plant clock at plant UTC ticks start, now (caller holds lock).
    void StartLocked(long long start, long long rate, long long mono)
    {
        // Must come before the base values change: it reads the count from the old state, so that
        // ticks go on without a jump.
        tickBase = plant.load() ? TickLocked(mono) : RealTick(mono);
        plantBase = start;
        monoBase = mono;
        rateMicro = rate;
        plant.store(true);
        waitRateMicro.store(waitsFollow.load() ? rate : 0);
    }
};

// The shared offset of the run (mapped file), or null.
std::atomic<long long*> g_sharedOffset{nullptr};

long long SharedOffset()
{
    long long* p = g_sharedOffset.load(std::memory_order_acquire);
    // The value lies in memory that other processes write, hence the atomic access; without a
    // mapped file the offset is 0.
    return p ? __atomic_load_n(p, __ATOMIC_ACQUIRE) : 0;
}

State& S()
{
    // Built at first use, so a static initialiser in another source file can ask for the time
    // before this file's own statics are set up.
    static State state;
    return state;
}

// The settings of the environment are read before main, so that a bad one stops the program
// at once.
[[maybe_unused]] const bool g_environmentRead = (S(), true);

bool ParseDigits(const char*& p, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i, ++p) {
        if (*p < '0' || *p > '9') return false;
        // A character that is no digit, the terminator included, ends the loop before the pointer
        // can pass the end of the text.
        value = value * 10 + (*p - '0');
    }
    return true;
}

bool ParseStart(const char* text, ULONGLONG& utcTicks, std::string& reason)
{
    // Set in advance for each of the format failures below; a date that parses but does not exist
    // gets its own text.
    reason = "expected plant local time as YYYY-MM-DD hh:mm:ss[.fffffff]";
    const char* p = text;
    int year, month, day, hour, minute, second;
    if (!ParseDigits(p, 4, year) || *p++ != '-' || !ParseDigits(p, 2, month) || *p++ != '-' ||
        !ParseDigits(p, 2, day) || (*p != ' ' && *p != 'T') || !ParseDigits(++p, 2, hour) || *p++ != ':' ||
        !ParseDigits(p, 2, minute) || *p++ != ':' || !ParseDigits(p, 2, second))
        return false;
    long long fraction = 0; // 100 ns
    if (*p == '.') {
        ++p;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits)
            if (digits < 7) fraction = fraction * 10 + (*p - '0');
        if (digits == 0 || digits > 7) return false;
        // Pads to seven digits, so ".5" becomes 5000000 units of 100 ns, half a second.
        for (; digits < 7; ++digits)
            fraction *= 10;
    }
    if (*p != '\0') return false;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    ULONGLONG local = 0;
    if (year > 9999 || !SystemTimeToFileTimeTicks(st, local)) {
        reason = "not a valid date and time between 1601 and 9999";
        return false;
    }
    utcTicks = LocalTicksToUtc(local + static_cast<ULONGLONG>(fraction));
    return true;
}

// A decimal number with at most maxDecimals decimals, scaled by 10^maxDecimals; false when
// it does not parse or exceeds limit (in scaled units).
bool ParseDecimal(const char* text, int maxDecimals, long long limit, long long& scaled)
{
    long long scale = 1;
    for (int i = 0; i < maxDecimals; ++i)
        scale *= 10;
    const char* p = text;
    long long whole = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        whole = whole * 10 + (*p - '0');
        // Checked after each digit, so a long run of digits is refused before the number can
        // overflow.
        if (whole > limit / scale) return false;
    }
    long long frac = 0;
    int decimals = 0;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p, ++decimals) {
            if (decimals >= maxDecimals) return false;
            frac = frac * 10 + (*p - '0');
        }
        if (decimals == 0) return false;
    }
    // A digit is needed on both sides of the point: ".5" fails here and "5." fails above.
    if (digits == 0 || *p != '\0') return false;
    for (; decimals < maxDecimals; ++decimals)
        frac *= 10;
    // With six decimals "1.5" gives 1 * 1000000 + 500000. The last comparison catches a fraction
    // beyond the limit, such as 100000.000001 for the rate.
    scaled = whole * scale + frac;
    return scaled <= limit;
}

std::string Quoted(const char* name, const char* value)
{
    return std::string(name) + "=\"" + value + "\"";
}

bool Given(const char* v)
{
    // A variable that is set but empty counts as not given.
    return v && *v;
}

std::string FormatAnchor(long long unixNs)
{
    char buf[48];
    // The nine padded digits let ParseDecimal read back exactly the same nanoseconds.
    std::snprintf(buf, sizeof buf, "%lld.%09lld", unixNs / 1000000000LL, unixNs % 1000000000LL);
    return buf;
}

State::State()
{
    Settings settings;
    std::string error;
    if (!ParseSettings(std::getenv("DCS_CLOCK_START"), std::getenv("DCS_CLOCK_RATE"), std::getenv("DCS_CLOCK_ANCHOR"),
                       settings, error))
        Refuse(error);
    if (!settings.set) return;
    long long realNow = 0, mono = 0;
    RealAndMono(realNow, mono);
    if (!settings.haveAnchor) {
        settings.haveAnchor = true;
        settings.anchorUnixNs = realNow;
        // Child processes inherit the anchor and so compute the same plant time, however much
        // later they start.
        setenv("DCS_CLOCK_ANCHOR", FormatAnchor(realNow).c_str(), 1);
    }
    const long long rate = std::llround(settings.rate * 1e6);
    const long long sinceAnchor = realNow - settings.anchorUnixNs;
    // Carries the start forward by the real time since the anchor: 10 s at rate 60 puts the clock
    // 600 s after its start.
    const long long start = static_cast<long long>(settings.startUtcTicks) +
                            static_cast<long long>(static_cast<Wide>(sinceAnchor) * rate / 100000000);
    {
        std::lock_guard<std::mutex> guard(lock);
        StartLocked(start < 0 ? 0 : start, rate, mono);
    }
    // Runs while the static State is still being constructed, so AttachSharedOffset must not call
    // S().
    if (const char* file = std::getenv("DCS_CLOCK_OFFSET_FILE"); file && *file) AttachSharedOffset(file);
}

} // namespace

bool ParseSettings(const char* start, const char* rate, const char* anchor, Settings& out, std::string& error)
{
    // Failures further down can leave out partly filled; set becomes true only at the end.
    out = Settings{};
    if (!Given(start)) {
        if (Given(rate)) {
            error = Quoted("DCS_CLOCK_RATE", rate) + ": needs DCS_CLOCK_START";
            return false;
        }
        if (Given(anchor)) {
            error = Quoted("DCS_CLOCK_ANCHOR", anchor) + ": needs DCS_CLOCK_START";
            return false;
        }
        return true;
    }
    std::string reason;
    if (!ParseStart(start, out.startUtcTicks, reason)) {
        error = Quoted("DCS_CLOCK_START", start) + ": " + reason;
        return false;
    }
    if (Given(rate)) {
        long long micro = 0;
        // A rate of 0 would stop the clock and is refused here, though SetClockForTest accepts it.
        if (!ParseDecimal(rate, 6, kMaxRateMicro, micro) || micro == 0) {
            error = Quoted("DCS_CLOCK_RATE", rate) + ": expected a number above 0 and at most 100000";
            return false;
        }
        out.rate = static_cast<double>(micro) / 1e6;
    }
    if (Given(anchor)) {
        long long ns = 0;
        // Up to 9,000,000,000 s (the year 2255), which keeps nanoseconds in 64 bits.
        if (!ParseDecimal(anchor, 9, 9000000000LL * 1000000000LL, ns)) {
            error = Quoted("DCS_CLOCK_ANCHOR", anchor) + ": expected UTC seconds since 1970, as date +%s.%N prints";
            return false;
        }
        out.haveAnchor = true;
        out.anchorUnixNs = ns;
    }
    out.set = true;
    return true;
}

void ApplySettings(const Settings& settings)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    long long realNow = 0, mono = 0;
    RealAndMono(realNow, mono);
    if (!settings.set) {
        if (s.plant.load()) {
            // Chosen so that the count goes on from its present value: at tick 5000 and 3000 ms of
            // monotonic time the offset is 2000. It is stored before plant is cleared, so a reader
            // without the lock that sees the change also sees the offset.
            s.tickOffsetMs.store(s.TickLocked(mono) - mono / 1000000);
            s.plant.store(false);
        }
        s.waitsFollow.store(false);
        s.waitRateMicro.store(0);
        return;
    }
    const long long anchor = settings.haveAnchor ? settings.anchorUnixNs : realNow;
    const long long rate = std::llround(settings.rate * 1e6);
    const long long start = static_cast<long long>(settings.startUtcTicks) +
                            static_cast<long long>(static_cast<Wide>(realNow - anchor) * rate / 100000000);
    s.StartLocked(start < 0 ? 0 : start, rate, mono);
}

ULONGLONG NowUtcTicks()
{
    State& s = S();
    if (!s.plant.load(std::memory_order_acquire)) return ClampTicks(RealUnixNs() / 100 + kUnixEpochFileTime);
    std::lock_guard<std::mutex> guard(s.lock);
    // The monotonic time is read under the lock, so it belongs to the same base values.
    return ClampTicks(s.plantBase + s.PlantDelta(RealMonoNs()) + SharedOffset());
}

bool AttachSharedOffset(const std::string& file)
{
    // The first mapping stays for the life of the process, which lets readers use the pointer
    // without a lock; later calls succeed without opening their file.
    if (HasSharedOffset()) return true;
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {
    };
    // Growing the file fills it with zeros, so a new one means no shift, while a file that is long
    // enough keeps its stored offset.
    if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(sizeof(long long)) &&
                                ftruncate(fd, static_cast<off_t>(sizeof(long long))) != 0)) {
        close(fd);
        return false;
    }
    void* map = mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) return false;
    g_sharedOffset.store(static_cast<long long*>(map), std::memory_order_release);
    // Child processes find the same file through this variable.
    setenv("DCS_CLOCK_OFFSET_FILE", file.c_str(), 1);
    return true;
}

bool HasSharedOffset()
{
    return g_sharedOffset.load(std::memory_order_acquire) != nullptr;
}

bool SetSharedLocalTime(const SYSTEMTIME& localTime)
{
    long long* p = g_sharedOffset.load(std::memory_order_acquire);
    ULONGLONG local = 0;
    if (!p || !IsPlantClock() || !SystemTimeToFileTimeTicks(localTime, local)) return false;
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    // Leaves out the present shared offset, so a new setting replaces the earlier one instead of
    // adding to it.
    const long long base = s.plantBase + s.PlantDelta(RealMonoNs());
    __atomic_store_n(p, static_cast<long long>(LocalTicksToUtc(local)) - base, __ATOMIC_RELEASE);
    return true;
}

ULONGLONG NowLocalTicks()
{
    return UtcTicksToLocal(NowUtcTicks());
}

void NowLocal(SYSTEMTIME& st)
{
    // NowLocalTicks never has the top bit set, so the conversion succeeds and st is filled.
    FileTimeTicksToSystemTime(NowLocalTicks(), st);
}

std::time_t NowUnixSeconds()
{
    return UnixSecondsOfTicks(NowUtcTicks());
}

ULONGLONG NowTickMs()
{
    State& s = S();
    if (!s.plant.load(std::memory_order_acquire)) return static_cast<ULONGLONG>(s.RealTick(RealMonoNs()));
    std::lock_guard<std::mutex> guard(s.lock);
    // Without the shared offset, setting the shared time does not make intervals measured in ticks
    // jump.
    return static_cast<ULONGLONG>(s.TickLocked(RealMonoNs()));
}

std::uint64_t RealMonotonicNs()
{
    return static_cast<std::uint64_t>(RealMonoNs());
}

bool IsPlantClock()
{
    return S().plant.load();
}

bool SetClockForTest(const SYSTEMTIME& localStart, double rate)
{
    ULONGLONG local = 0;
    // Written as a negated comparison so that NaN is refused too.
    if (!SystemTimeToFileTimeTicks(localStart, local) || !(rate >= 0.0) || rate > 100000.0) return false;
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.StartLocked(static_cast<long long>(LocalTicksToUtc(local)), std::llround(rate * 1e6), RealMonoNs());
    return true;
}

void AdvanceClock(ULONGLONG ms)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    long long realNow = 0, mono = 0;
    RealAndMono(realNow, mono);
    // Without a plant clock there is no base to move, so one is started at the present real time
    // with rate 1.
    if (!s.plant.load()) s.StartLocked(realNow / 100 + kUnixEpochFileTime, 1000000, mono);
    s.plantBase += static_cast<long long>(ms) * 10000;
    // Both bases move by the same amount, so time and tick count stay in step.
    s.tickBase += static_cast<long long>(ms);
}

void ResetClockForTest()
{
    ApplySettings(Settings{});
}

void SetWaitsFollowClockForTest(bool follow)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.waitsFollow.store(follow);
    // Set here as well, because StartLocked looks at waitsFollow only when a clock starts.
    s.waitRateMicro.store(follow && s.plant.load() ? s.rateMicro : 0);
}

namespace
{

DWORD ScaledWaitMs(DWORD ms, long long rate)
{
    // Zero and INFINITE have a meaning of their own and stay as they are; with a rate of 0 the
    // wait is not scaled.
    if (rate <= 0 || ms == INFINITE || ms == 0) return ms;
    // Rounds up, so a wait does not end early: 100 ms at rate 60 is 1.67 ms and becomes 2.
    const long long real = (static_cast<long long>(ms) * 1000000 + rate - 1) / rate;
    // A slow clock can stretch a finite wait to the value of INFINITE or beyond, so it is capped
    // one below.
    return static_cast<DWORD>(real < 1 ? 1 : real >= INFINITE ? INFINITE - 1 : real);
}

} // namespace

DWORD RealWaitMs(DWORD ms)
{
    // Leaves ms unchanged unless waits were told to follow a running plant clock.
    return ScaledWaitMs(ms, S().waitRateMicro.load(std::memory_order_relaxed));
}

DWORD PacingMs(DWORD ms)
{
    State& s = S();
    // Unlike RealWaitMs, this scales whenever a plant clock runs, whether or not waits follow it.
    if (!s.plant.load(std::memory_order_acquire)) return ms;
    long long rate = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        rate = s.rateMicro;
    }
    return ScaledWaitMs(ms, rate);
}

} // namespace dcs::clock
