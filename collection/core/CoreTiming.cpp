/*
 * Appends timing lines to the file named in the environment and reads the calling thread's CPU
 * clock. The first call that needs the file opens it, and all threads then share it. Its pointer
 * is atomic, so the check for "off" takes no lock; writing and reopening hold the mutex.
 */
#include "collection/core/CoreTiming.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <time.h>

namespace
{

struct TimingFile {
    std::mutex lock;
    std::atomic<std::FILE*> pFile{nullptr};
    TimingFile() { Open(); }
    void Open()
    {
        const char* pszPath = std::getenv("DCS_TIMING_FILE");
        // Mode "a" keeps earlier records and "e" closes the file in programs this process starts.
        // A failed open leaves the pointer null, which means off.
        if (pszPath != nullptr && *pszPath != '\0') pFile = std::fopen(pszPath, "ae");
    }
};

// Never destroyed: a thread may still record while the process ends.
TimingFile& File()
{
    static auto* file = new TimingFile;
    return *file;
}

} // namespace

std::int64_t CoreThreadCpuMicroseconds() noexcept
{
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    // For example 2 s and 345678 ns give 2000345; the rest below a microsecond is cut off.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool IsCoreTimingOn() noexcept
{
    return File().pFile != nullptr;
}

void CoreTimingRecord(const char* pszKind, std::chrono::steady_clock::time_point tStart, std::int64_t n1,
                      std::int64_t n2, std::int64_t n3, std::int64_t n4) noexcept
{
    TimingFile& file = File();
    if (file.pFile == nullptr) return;
    const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart).count();
    const std::int64_t tReal =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char szLine[160];
    int n = std::snprintf(szLine, sizeof szLine, "%s %" PRId64 " %.3f", pszKind, tReal, dMs);
    if (n1 >= 0) n += std::snprintf(szLine + n, sizeof szLine - static_cast<std::size_t>(n), " %" PRId64, n1);
    if (n2 >= 0) n += std::snprintf(szLine + n, sizeof szLine - static_cast<std::size_t>(n), " %" PRId64, n2);
    if (n3 >= 0) n += std::snprintf(szLine + n, sizeof szLine - static_cast<std::size_t>(n), " %" PRId64, n3);
    if (n4 >= 0) n += std::snprintf(szLine + n, sizeof szLine - static_cast<std::size_t>(n), " %" PRId64, n4);
    std::lock_guard<std::mutex> guard(file.lock);
    // Loaded again under the lock, since CoreTimingReopen may have closed the file after the first
    // check.
    if (std::FILE* pFile = file.pFile.load()) {
        std::fprintf(pFile, "%s\n", szLine);
        std::fflush(pFile);
    }
}

void CoreTimingReopen() noexcept
{
    TimingFile& file = File();
    std::lock_guard<std::mutex> guard(file.lock);
    // Nulled before closing, so recording stays off if the variable is now unset.
    if (std::FILE* pFile = file.pFile.exchange(nullptr)) std::fclose(pFile);
    file.Open();
}
