// Spreadsheet reading against Debian's python3-xlrd, on the same generated Excel 97 workbook of
// 10,000 rows x 20 columns (shared strings, MULRK, RK and NUMBER cells): open the file, build
// the index and read every cell. Prints both figures and their ratio, then the Google Benchmark
// figures of the library's own steps. The comparison runs twice: both sides in one process
// (best runs, heap and page cache warm), and each side as a fresh process per run, three runs
// (what a program that opens one workbook pays; min / median / max).
#include "platform/oleaut/OleAuto.h"
#include "platform/testkit/FileBuilders.h"
#include "support/xls/AppErr.h"
#include "support/xls/Xls.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kRows = 10000;
constexpr int kColumns = 20;

std::string g_path;

void MakeWorkbook(const std::string& path)
{
    using namespace xlstest;
    WorkbookBuilder wb;
    const char16_t* machines[] = {u"Füller", u"Verschließer", u"Etikettierer", u"Palettierer", u"Waage"};
    for (const char16_t* m : machines)
        wb.AddString(m);
    Sheet& s = wb.AddSheet(u"Schichtdaten");
    for (int r = 0; r < kRows; ++r) {
        const auto row = static_cast<std::uint16_t>(r);
        char text[64];
        std::snprintf(text, sizeof text, "Meldung %05d: Störung am Förderband", r);
        s.Sst(row, 0, wb.AddString(dcs::Utf8ToUtf16(text)));
        s.Sst(row, 1, static_cast<std::uint32_t>(r % 5));
        std::vector<std::uint32_t> rks;
        for (int c = 2; c < 10; ++c)
            rks.push_back(RkInt(r * 10 + c, c % 2 == 0));
        s.MulRk(row, 2, rks);
        for (int c = 10; c < 15; ++c)
            s.Number(row, static_cast<std::uint16_t>(c), r * 1.000001 + c / 7.0);
        for (int c = 15; c < kColumns; ++c)
            s.Rk(row, static_cast<std::uint16_t>(c), RkInt(r - c * 100));
    }
    wb.Save(path);
}

// Open, index, read every cell; the count of cells with a value.
std::size_t ReadAllCells(const std::string& path)
{
    CXls xls;
    xls.SetFileName(path);
    XlsInfoField info;
    xls.OpenRead();
    xls.ScanFile(info);
    std::size_t values = 0;
    VARIANT v;
    VariantInit(&v);
    const XlsTableEntry& t = info.tables.at(0);
    for (int r = t.lFirstRow; r < t.lRowEnd; ++r) {
        for (int c = t.wFirstColumn; c < t.wColumnEnd; ++c) {
            xls.ReadCell(0, r, c, info, &v);
            values += v.vt != VT_EMPTY;
            VariantClear(&v);
        }
    }
    xls.Close();
    return values;
}

// Runs a program and gives what it printed, or "" when it failed.
std::string RunAndCapture(const std::vector<std::string>& args)
{
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
}

// xlrd's open and read of every cell. Prints, for the best of `runs` runs: wall seconds, CPU
// seconds of the process, page faults (all during that run), cells with a value.
const char* const kXlrdScript = R"(
import resource, sys, time, xlrd
best = None
for _ in range(int(sys.argv[2])):
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    c0 = time.process_time()
    t0 = time.perf_counter()
    book = xlrd.open_workbook(sys.argv[1])
    n = 0
    for sheet in book.sheets():
        for r in range(sheet.nrows):
            for c in range(sheet.ncols):
                if sheet.cell_value(r, c) != '':
                    n += 1
    run = (time.perf_counter() - t0, time.process_time() - c0,
           resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0)
    best = run if best is None or run[0] < best[0] else best
print(best[0], best[1], best[2], n)
)";

// One measured run: wall and CPU seconds, page faults; negative seconds when it failed.
struct Run {
    double wall = -1, cpu = -1;
    long faults = 0;
};
Run RunOf(const std::string& out)
{
    Run r;
    if (out.empty()) return r;
    char* end = nullptr;
    r.wall = std::strtod(out.c_str(), &end);
    r.cpu = std::strtod(end, &end);
    r.faults = std::strtol(end, &end, 10);
    return r;
}

// xlrd's best of `runs` runs in one process.
Run XlrdRun(const std::string& path, int runs)
{
    return RunOf(RunAndCapture({"/usr/bin/python3", "-c", kXlrdScript, path, std::to_string(runs)}));
}

// One open, index and read of every cell in a new process of this program.
Run FreshZxlsRun(const std::string& self, const std::string& path)
{
    return RunOf(RunAndCapture({self, "--read-once", path}));
}

double CpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
long PageFaults()
{
    struct rusage ru {
    };
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

struct Spread {
    double min, median, max;
};
Spread SpreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return Spread{v.front(), v[v.size() / 2], v.back()};
}

void BM_OpenIndexReadAll(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadAllCells(g_path));
    state.SetItemsProcessed(state.iterations() * kRows * kColumns);
}
BENCHMARK(BM_OpenIndexReadAll)->Unit(benchmark::kMillisecond);

void BM_IndexOnly(benchmark::State& state)
{
    for (auto _ : state) {
        CXls xls;
        xls.SetFileName(g_path);
        XlsInfoField info;
        xls.ScanFile(info);
        benchmark::DoNotOptimize(info.tables.size());
    }
}
BENCHMARK(BM_IndexOnly)->Unit(benchmark::kMillisecond);

void BM_OpenOnly(benchmark::State& state)
{
    for (auto _ : state) {
        CXls xls;
        xls.SetFileName(g_path);
        xls.OpenRead();
        benchmark::DoNotOptimize(xls.GetState());
        xls.Close();
    }
}
BENCHMARK(BM_OpenOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    CAppErr::InitLibrary(nullptr);
    if (argc == 3 && std::string(argv[1]) == "--read-once") {
        // One fresh process's read: what a program that opens one workbook pays. Prints wall
        // and CPU seconds and the page faults of the read, and the cells with a value.
        const long f0 = PageFaults();
        const double c0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t values = ReadAllCells(argv[2]);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%.9f %.9f %ld %zu\n", wall, CpuSeconds() - c0, PageFaults() - f0, values);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--make") {
        // The workbook alone, for looking at a fresh read from outside (perf, strace).
        MakeWorkbook(argv[2]);
        return 0;
    }
    // The benchmark options first: --help ends the program before anything is set up.
    benchmark::Initialize(&argc, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("bench_xls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    g_path = (dir / "schicht.xls").string();
    MakeWorkbook(g_path);

    double best = 1e9;
    std::size_t values = 0;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        values = ReadAllCells(g_path);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const Run xlrd = XlrdRun(g_path, 3);
    std::printf("Workbook: %d rows x %d columns, %zu cells with a value, %ju bytes\n", kRows, kColumns, values,
                static_cast<std::uintmax_t>(std::filesystem::file_size(g_path)));
    std::printf("In one process (best of 5 / best of 3), warm:\n");
    std::printf("  ZXls  open, index, read every cell: %8.2f ms\n", best * 1000);
    if (xlrd.wall > 0) {
        std::printf("  xlrd  open, read every cell:        %8.2f ms\n", xlrd.wall * 1000);
        std::printf("  ratio xlrd / ZXls:                  %8.1f\n", xlrd.wall / best);
    } else {
        std::printf("  xlrd: /usr/bin/python3 with python3-xlrd is not available\n");
    }

    // Each side as a fresh process, three runs: the work inside the process (interpreter and
    // program start-up left out), as wall time and as the process's CPU time (which a loaded
    // machine disturbs less).
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<Run> zxlsRuns, xlrdRuns;
    for (int i = 0; i < 3; ++i) {
        zxlsRuns.push_back(FreshZxlsRun(self, g_path));
        xlrdRuns.push_back(XlrdRun(g_path, 1));
    }
    const auto failed = [](const Run& r) { return r.wall <= 0 || r.cpu <= 0; };
    if (std::any_of(zxlsRuns.begin(), zxlsRuns.end(), failed) ||
        std::any_of(xlrdRuns.begin(), xlrdRuns.end(), failed)) {
        std::printf("Fresh process per run: a run failed\n");
    } else {
        std::printf("Fresh process per run, 3 runs (min / median / max):\n");
        for (bool cpu : {false, true}) {
            std::vector<double> z, x, ratio;
            for (std::size_t i = 0; i < 3; ++i) {
                z.push_back(cpu ? zxlsRuns[i].cpu : zxlsRuns[i].wall);
                x.push_back(cpu ? xlrdRuns[i].cpu : xlrdRuns[i].wall);
                ratio.push_back(x.back() / z.back());
            }
            const Spread sz = SpreadOf(z), sx = SpreadOf(x), sr = SpreadOf(ratio);
            std::printf("  %s time\n", cpu ? "CPU" : "wall");
            std::printf("    ZXls  %8.2f / %8.2f / %8.2f ms\n", sz.min * 1000, sz.median * 1000, sz.max * 1000);
            std::printf("    xlrd  %8.2f / %8.2f / %8.2f ms\n", sx.min * 1000, sx.median * 1000, sx.max * 1000);
            std::printf("    ratio xlrd / ZXls per run %5.1f / %5.1f / %5.1f; of the medians %5.1f\n", sr.min,
                        sr.median, sr.max, sx.median / sz.median);
        }
        std::printf("  page faults of the read: ZXls %ld, xlrd %ld (first runs)\n", zxlsRuns[0].faults,
                    xlrdRuns[0].faults);
    }
    std::fflush(stdout);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
