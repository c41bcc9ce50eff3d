// The archive clean-up over 7,000 archived result files: the pass as the service runs it (on
// its own thread at the lowest priority, every file's date read from its name, old ones
// deleted), next to the peer, a plain loop over the same files that lists and deletes them
// with the standard library. Half of the files are old enough to go; both sides rebuild the
// same folder before each round (not timed).
#include "collection/core/ShiftArchive.h"
#include "foundation/BasicError.h"
#include "platform/oleaut/Clock.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
constexpr int kFiles = 7000;

struct ArchiveFolder {
    ArchiveFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "dcs_bench_archive_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        ::setenv("DCS_DRIVE_T", root.c_str(), 1);
        SYSTEMTIME st{};
        st.wYear = 2007;
        st.wMonth = 3;
        st.wDay = 1;
        dcs::clock::SetClockForTest(st);
    }
    ~ArchiveFolder()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
        dcs::clock::ResetClockForTest();
    }
    // kFiles result files, every second one from 1999 (old), the rest from this year.
    void Fill() const
    {
        const fs::path dir = root / "Archiv";
        fs::create_directories(dir);
        char name[64];
        for (int i = 0; i < kFiles; ++i) {
            const char* kind = i % 3 == 0 ? "D" : i % 3 == 1 ? "H" : "T";
            std::snprintf(name, sizeof name, "%s%03i_%s_A%i.XLS", kind, i % 500, i % 2 ? "311299" : "150207", i);
            std::ofstream(dir / name) << 'x';
        }
    }
    fs::path root;
};

void BM_ArchiveCleanupThread7000(benchmark::State& state)
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    ArchiveFolder folder;
    auto limit = std::make_shared<std::atomic<int>>(150);
    for (auto _ : state) {
        state.PauseTiming();
        folder.Fill();
        state.ResumeTiming();
        StartArchiveCleanupThread("T:\\Archiv", limit);
        WaitForArchiveCleanups(60000);
    }
    state.counters["files"] = kFiles;
    state.counters["left"] =
        static_cast<double>(std::distance(fs::directory_iterator(folder.root / "Archiv"), fs::directory_iterator()));
}
BENCHMARK(BM_ArchiveCleanupThread7000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: list the folder and delete the same old files by name, in a plain loop.
void BM_PlainListAndDelete7000(benchmark::State& state)
{
    ArchiveFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        folder.Fill();
        state.ResumeTiming();
        for (const auto& e : fs::directory_iterator(folder.root / "Archiv")) {
            if (e.path().filename().string().find("_311299_") != std::string::npos) fs::remove(e.path());
        }
    }
    state.counters["files"] = kFiles;
}
BENCHMARK(BM_PlainListAndDelete7000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
