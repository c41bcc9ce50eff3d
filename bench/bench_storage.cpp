// Opening a compound file and reading its 5 MB "Workbook" stream: the storage stand-in against
// python3-olefile on the same file.
#include "platform/storage/Storage.h"
#include "platform/testkit/FileBuilders.h"

#include <benchmark/benchmark.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr std::size_t kWorkbookSize = 5u * 1024 * 1024;

// The file is built on the first call and kept for the whole process: the static local runs the
// lambda once, so both benchmarks read the same bytes. That first call must come before a timed
// loop, or the build would be measured too.
const std::string& BenchFile()
{
    static const std::string path = [] {
        char dir[] = "/tmp/bench_storage_XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        // Static, because the exit handler captures nothing and runs long after this lambda has
        // returned. It is constructed before the handler is registered, so at exit the handler
        // runs before the string is destroyed.
        static const std::string directory = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(directory, ec);
        });
        std::string p = directory + "/big.xls";
        cfbtest::CfbBuilder b(3);
        b.AddStream(0, u"Workbook", cfbtest::Pattern(kWorkbookSize, 7));
        b.AddStream(0, u"\x05SummaryInformation", cfbtest::Pattern(300, 8));
        const auto image = b.Build();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a reader gets the path.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        return p;
    }();
    return path;
}

// Each char becomes one UTF-16 unit with no decoding, which is right only for ASCII such as the
// temporary path.
std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

void BM_OpenAndReadWorkbook(benchmark::State& state)
{
    const std::u16string path = Wide(BenchFile());
    // Allocated once outside the loop; with full reads the stream takes 5,242,880 / 65,536 = 80 of
    // them, and a further read returning 0 bytes ends the loop.
    std::vector<BYTE> buffer(64 * 1024);
    for (auto _ : state) {
        IStorage* stg = nullptr;
        if (FAILED(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg))) {
            state.SkipWithError("StgOpenStorage failed");
            return;
        }
        IStream* stm = nullptr;
        stg->OpenStream(u"Workbook", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stm);
        std::size_t total = 0;
        ULONG n = 0;
        while (SUCCEEDED(stm->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &n)) && n > 0)
            total += n;
        benchmark::DoNotOptimize(total);
        stm->Release();
        stg->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kWorkbookSize));
    // The rate counts decimal megabytes, 5.24 per iteration: at 10 ms each it shows about 524.
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(kWorkbookSize) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpenAndReadWorkbook)->Unit(benchmark::kMillisecond);

// The peer: python3-olefile opens the same file and reads the same stream (timed inside Python,
// so that the interpreter's start is not counted).
void BM_OlefileOpenAndReadWorkbook(benchmark::State& state)
{
    // The import stands before the first clock reading, and the printed figure is the mean in
    // seconds of five opens and reads.
    const std::string script = "import sys, time, olefile\n"
                               "t = time.perf_counter()\n"
                               "for _ in range(5):\n"
                               "    with olefile.OleFileIO(sys.argv[1]) as o: o.openstream('Workbook').read()\n"
                               "print((time.perf_counter() - t) / 5)\n";
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), BenchFile().c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        // Everything Python prints, up to its end (a read that a signal interrupts goes on).
        char out[64] = {};
        ssize_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fds[0], out + got, sizeof out - 1 - static_cast<std::size_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
            // At most 63 bytes are taken, so the last zero of the array still ends the text for
            // atof.
            if (static_cast<std::size_t>(got) == sizeof out - 1) break;
        }
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A failed exec exits with 127 and a failed import with a non-zero status, so both end
        // here as a skip.
        if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("python3-olefile not available");
            return;
        }
        state.SetIterationTime(std::atof(out));
    }
    // One stream per iteration, although the script reads five, because the reported time is
    // already divided by 5.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kWorkbookSize));
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(kWorkbookSize) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OlefileOpenAndReadWorkbook)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
