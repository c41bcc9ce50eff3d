// Second process for the clock tests.
//   read          prints "<plant UTC FILETIME ticks> <real ns since 1970 at that read> <DCS_CLOCK_ANCHOR>"
//   read-child    prints its reading, then starts itself with "read" in the same environment
//                 and ends with the child's exit code
// A clock setting that does not parse ends the program before main (exit status 2).
#include "platform/win/SystemTime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
long long RealNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Of a few readings, the one whose real time is known best.
void PrintReading()
{
    unsigned long long plant = 0;
    long long real = 0, spread = -1;
    for (int i = 0; i < 8; ++i) {
        const long long before = RealNs();
        FILETIME ft{};
        GetSystemTimeAsFileTime(&ft);
        const long long after = RealNs();
        if (spread < 0 || after - before < spread) {
            spread = after - before;
            plant = dcs::win::FileTimeToUInt64(ft);
            real = before + (after - before) / 2;
        }
    }
    const char* anchor = std::getenv("DCS_CLOCK_ANCHOR");
    std::printf("%llu %lld %s\n", plant, real, anchor ? anchor : "-");
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "read") {
        PrintReading();
        return 0;
    }
    if (cmd == "read-child") {
        PrintReading();
        char read[] = "read";
        char* childArgs[] = {argv[0], read, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, childArgs, environ) != 0) return 101;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 102;
        return WEXITSTATUS(status);
    }
    return 100;
}
