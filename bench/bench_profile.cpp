// GetPrivateProfileString on an unchanged INI file of 2,000 keys (the cached path), against
// parsing the file on every call (the cache flushed each time).
#include "platform/win/Environment.h"
#include "platform/win/Profile.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

// Writes the INI file below a temporary directory and maps drive C to it through DCS_DRIVE_C, so
// the Windows path in ini reaches the file on disk.
struct Fixture {
    std::string dir;
    std::string ini = "C:\\ZarvoDcs\\ZDcs.ini";
    Fixture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dcs_bench_XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        dcs::win::SetEnv("DCS_DRIVE_C", dir);
        std::filesystem::create_directories(dir + "/ZarvoDcs");
        std::ofstream out(dir + "/ZarvoDcs/ZDcs.ini", std::ios::binary);
        for (int s = 0; s < 20; ++s) {
            // Pads to two digits: s = 8 gives M09, s = 9 gives M10. Key42 of M17 (s = 16) holds
            // "value number 1642".
            out << "[M" << (s < 9 ? "0" : "") << s + 1 << "]\r\n";
            for (int k = 0; k < 100; ++k)
                out << "Key" << k << " = value number " << s * 100 + k << "\r\n";
            out << "\r\n";
        }
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared()
{
    // Built on first use and shared by both benchmarks; its destructor removes the directory at
    // process exit.
    static Fixture f;
    return f;
}

void BM_GetPrivateProfileString_Cached(benchmark::State& state)
{
    Fixture& f = Shared();
    char buf[255];
    int i = 0;
    for (auto _ : state) {
        char key[16];
        std::snprintf(key, sizeof key, "key%d", i % 100);
        // Names differ in case from the file on purpose of lookup, which ignores case. The section
        // changes every ten calls: i = 37 reads key37 of M17, i = 105 key5 of m05.
        const char* section = (i % 20) < 10 ? "m05" : "M17";
        benchmark::DoNotOptimize(GetPrivateProfileStringA(section, key, "", buf, sizeof buf, f.ini.c_str()));
        ++i;
    }
}
BENCHMARK(BM_GetPrivateProfileString_Cached);

void BM_GetPrivateProfileString_Uncached(benchmark::State& state)
{
    Fixture& f = Shared();
    char buf[255];
    for (auto _ : state) {
        // Forces the next call to parse the file again; the flush itself is timed too.
        dcs::win::FlushProfileCache();
        benchmark::DoNotOptimize(GetPrivateProfileStringA("M17", "Key42", "", buf, sizeof buf, f.ini.c_str()));
    }
}
BENCHMARK(BM_GetPrivateProfileString_Uncached);

} // namespace

BENCHMARK_MAIN();
