// Spreadsheet reading against Debian's python3-xlrd, on the same generated Excel 97 workbook of
// 10,000 rows x 20 columns (shared strings, MULRK, RK and NUMBER cells): open the file, build
// the index and read every cell. Prints both figures and their ratio, then the Google Benchmark
// figures of the library's own steps.
#include "platform/oleaut/OleAuto.h"
#include "support/xls/AppErr.h"
#include "support/xls/Xls.h"
#include "support/xls/tests/BiffBuilder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

// The seconds xlrd needs for the same work (best of three runs), or a negative number.
double XlrdSeconds(const std::string& path)
{
    static const char* const kScript = R"(
import sys, time, xlrd
best = None
for _ in range(3):
    t0 = time.perf_counter()
    book = xlrd.open_workbook(sys.argv[1])
    n = 0
    for sheet in book.sheets():
        for r in range(sheet.nrows):
            for c in range(sheet.ncols):
                if sheet.cell_value(r, c) != '':
                    n += 1
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(best, n)
)";
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/usr/bin/python3", "/usr/bin/python3", "-c", kScript, path.c_str(), static_cast<char*>(nullptr));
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::strtod(out.c_str(), nullptr);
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
    const double xlrd = XlrdSeconds(g_path);
    std::printf("Workbook: %d rows x %d columns, %zu cells with a value, %ju bytes\n", kRows, kColumns, values,
                static_cast<std::uintmax_t>(std::filesystem::file_size(g_path)));
    std::printf("ZXls  open, index, read every cell: %8.2f ms\n", best * 1000);
    if (xlrd > 0) {
        std::printf("xlrd  open, read every cell:        %8.2f ms\n", xlrd * 1000);
        std::printf("ratio xlrd / ZXls:                  %8.1f\n", xlrd / best);
    } else {
        std::printf("xlrd: /usr/bin/python3 with python3-xlrd is not available\n");
    }
    std::fflush(stdout);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
