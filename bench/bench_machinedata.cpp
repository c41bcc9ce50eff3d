// The result-file layer of the machine data, each next to a plain peer in the same run:
//   - AppendToBuffer with its announcement through the result dispatcher (target: at least
//     50,000 lines/s) / appending the same line to a string;
//   - WriteBuffer of 500,000 characters (target: below 20 ms) / one write of the same bytes;
//   - AdjustSize of a 10 MB file (target: below 0.5 s) / copying the kept bytes with one read
//     and one write;
//   - a 256 x 1,000 range read through the sheet (ZXls in process) / python3-xlrd reading the
//     same cells.
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/machinedata/Csv.h"
#include "collection/machinedata/XlsSheet.h"
#include "platform/com/Com.h"

#include "bench/BenchDir.h"
#include "bench/MachineBench.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;
using namespace dcs::bench;

const dcs::bench::BenchDir g_dir{"bench_machinedata"};

const fs::path& Dir()
{
    return g_dir.Path();
}

// Stands in for a consumer of the announcements. It adds up text lengths, so that the announced
// values are really touched without the cost of a real receiver.
class CNullReceiver : public CProcessResults
{
  public:
    void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) override
    {
        m_nSeen += location.strItem.size() + value.sText.size();
    }
    std::size_t m_nSeen = 0;
};

// A CSV file: 12 header lines and nLines - 12 data lines of about 60 characters.
void MakeCsv(const fs::path& path, int nLines)
{
    // Truncation makes a repeated call start afresh, so the benchmarks can restore a file under
    // the same name before each run.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < nLines; ++i) {
        // The ninth line states the total including the header: MakeCsv(file, 12) gives a file of
        // header lines only that says 12.
        if (i == 8)
            f << "Lines;" << nLines << "      ;\r\n";
        else if (i < 12)
            f << "H" << i + 1 << ";header;\r\n";
        else
            f << "12:00:00;C;" << i << ";Counter value of the machine;" << i * 7 << ";;\r\n";
    }
}

// 48 characters without the line end; the peers add the closing semicolon and line break
// themselves.
const std::string kLine = "12:00:00;C;1;Counter value of the machine;12345;";

void BM_AppendToBuffer(benchmark::State& state)
{
    CDispResults disp;
    CNullReceiver receiver;
    CCsv csv;
    // Set by hand because Init is not called: this benchmark works on the buffer alone and gives
    // the object no file.
    csv.m_Result = tagValueLocation(LOC_HISTORY, "M01", 0, "");
    for (auto _ : state) {
        csv.AppendToBuffer(kLine);
        // Emptied by hand 1000 characters before the limit, so that no run comes up against a full
        // buffer. The count of new lines describes the buffer's content and has to be reset with
        // it.
        if (csv.m_strBuffer.size() > CCsv::MAX_BUFFER - 1000) {
            csv.m_strBuffer.clear();
            csv.m_nNewLines = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("lines; announced as B9");
}
BENCHMARK(BM_AppendToBuffer);

void BM_AppendToString(benchmark::State& state)
{
    std::string buffer;
    for (auto _ : state) {
        // The copy is deliberate work inside the loop: the peer builds a line of its own on each
        // run before appending it.
        std::string line = kLine;
        buffer += line;
        buffer += ";\n";
        if (buffer.size() > CCsv::MAX_BUFFER - 1000) buffer.clear();
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("peer: string append");
}
BENCHMARK(BM_AppendToString);

void BM_WriteBuffer(benchmark::State& state)
{
    const fs::path file = Dir() / "Write.csv";
    for (auto _ : state) {
        state.PauseTiming();
        // Each run starts from a file with header lines only; otherwise it would grow by one
        // buffer per run.
        MakeCsv(file, 12);
        {
            CCsv csv;
            csv.Init(file.string(), tagValueLocation(LOC_HISTORY, "M01", 1, ""));
            // Fills the buffer until another line plus two characters would no longer fit.
            while (csv.m_strBuffer.size() + kLine.size() <= CCsv::MAX_BUFFER - 2)
                csv.AppendToBuffer(kLine);
            // Only WriteBuffer is timed. The timer stops again before the block closes, which
            // keeps the destructor of csv out of the figure.
            state.ResumeTiming();
            csv.WriteBuffer();
            state.PauseTiming();
        }
        // The timer must be running when an iteration ends, because the next one begins by pausing
        // it.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(CCsv::MAX_BUFFER));
    state.SetLabel("500,000 characters");
}
BENCHMARK(BM_WriteBuffer)->Unit(benchmark::kMillisecond);

void BM_WriteBufferPeer(benchmark::State& state)
{
    const fs::path file = Dir() / "Peer.csv";
    std::string bytes;
    // With the 500,000 characters of the label this gives 9,803 lines of 51 bytes, 499,953 bytes
    // in all. They are built once, outside the loop.
    while (bytes.size() + kLine.size() + 3 <= CCsv::MAX_BUFFER)
        bytes += kLine + ";\r\n";
    for (auto _ : state) {
        state.PauseTiming();
        MakeCsv(file, 12);
        state.ResumeTiming();
        // Appending puts the bytes behind the header lines, and a short write below counts as a
        // failure.
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            state.SkipWithError("write failed");
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.SetLabel("peer: one write");
}
BENCHMARK(BM_WriteBufferPeer)->Unit(benchmark::kMillisecond);

constexpr int kBigLines = 175000; // about 10 MB

const fs::path& BigCsv()
{
    // Written once, on the first call. The benchmarks work on copies, because AdjustSize changes
    // its file and each run needs the full one.
    static const fs::path path = [] {
        const fs::path p = Dir() / "Big.master";
        MakeCsv(p, kBigLines);
        return p;
    }();
    return path;
}

void BM_AdjustSize(benchmark::State& state)
{
    const fs::path file = Dir() / "History.csv";
    CIni ini;
    // With a limit of 0 the file counts as too large, so every run really cuts it.
    ini.m_nMaxFileSize = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Replaces the shortened file that the run before left behind.
        fs::copy_file(BigCsv(), file, fs::copy_options::overwrite_existing);
        {
            CCsv csv;
            csv.Init(file.string(), tagValueLocation(LOC_HISTORY, "M01", 1, ""));
            CBasicError::ClearErrorList();
            state.ResumeTiming();
            csv.AdjustSize();
            state.PauseTiming();
            if (csv.GetLineCount() != 12 + static_cast<int>(kBigLines * 0.8)) state.SkipWithError("wrong line count");
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(BigCsv())));
    state.SetLabel("10 MB file, renamed over it");
}
BENCHMARK(BM_AdjustSize)->Unit(benchmark::kMillisecond);

void BM_AdjustSizePeer(benchmark::State& state)
{
    const fs::path file = Dir() / "Peer.csv";
    const fs::path out = Dir() / "xPeer.csv";
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(BigCsv(), file, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const std::size_t size = static_cast<std::size_t>(fs::file_size(file));
        std::string bytes(size, '\0');
        if (::read(fd, bytes.data(), size) != static_cast<ssize_t>(size)) state.SkipWithError("read failed");
        ::close(fd);
        // Despite its name this is the offset of the first kept byte. The cut may fall inside a
        // line and drops the header, which does not matter here because only the amount of bytes
        // counts.
        const std::size_t keep = size / 5; // the dropped fifth, roughly
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (::write(outFd, bytes.data() + keep, size - keep) != static_cast<ssize_t>(size - keep))
            state.SkipWithError("write failed");
        ::close(outFd);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(BigCsv())));
    state.SetLabel("peer: one read, one write");
}
BENCHMARK(BM_AdjustSizePeer)->Unit(benchmark::kMillisecond);

constexpr int kRows = 1000;
// 256 is the column limit of the .xls format, so the range spans full rows.
constexpr int kColumns = 256;

const fs::path& BigSheet()
{
    static const fs::path path = [] {
        const fs::path p = Dir() / "big.xls";
        // The script is passed inside double quotes, so it may contain only single quotes. Each
        // cell holds r * 7 + c, which lets the reader check a value by its position.
        const std::string script = "import sys, xlwt\n"
                                   "b = xlwt.Workbook()\n"
                                   "s = b.add_sheet('Daten')\n"
                                   "for r in range(" +
                                   std::to_string(kRows) + "):\n    for c in range(" + std::to_string(kColumns) +
                                   "):\n        s.write(r, c, float(r * 7 + c))\n"
                                   "b.save(sys.argv[1])\n";
        const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" " + p.string();
        // Without python3-xlwt there is no sheet to read, so the whole run ends here.
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "python3-xlwt could not write %s\n", p.c_str());
            std::exit(1);
        }
        return p;
    }();
    return path;
}

void BM_SheetRangeRead(benchmark::State& state)
{
    const std::string file = BigSheet().string();
    const std::vector<tagXlsRangeDef> defs{{"A1", XLS_TYPE_DOUBLE, kRows, kColumns}};
    for (auto _ : state) {
        state.PauseTiming();
        {
            VARIANT info{};
            // A new sheet object per run, so that no values from the run before can be reused.
            // Creating it and registering the range stay outside the timing.
            CXlsSheet sheet(&info, file, 0);
            sheet.Init(defs);
            if (sheet.GetRanges().size() != 1) state.SkipWithError("range not registered");
            state.ResumeTiming();
            sheet.ReadFromFile();
            state.PauseTiming();
            // The last cell of the range proves that the read reached the end: 999 * 7 + 255 =
            // 7248.
            if (sheet.GetValue(CRef(kRows - 1, kColumns - 1)).dblVal != (kRows - 1) * 7.0 + kColumns - 1)
                state.SkipWithError("wrong value");
            VariantClear(&info);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows * kColumns);
    state.SetLabel("256 x 1,000 cells through CXlsSheet");
}
BENCHMARK(BM_SheetRangeRead)->Unit(benchmark::kMillisecond);

void BM_SheetRangeReadXlrd(benchmark::State& state)
{
    const std::string file = BigSheet().string();
    // The script takes its own time after the imports, so starting Python and loading xlrd are not
    // charged to the peer. It prints the seconds and the number of filled cells.
    const std::string script =
        "import sys, time, xlrd\n"
        "t = time.perf_counter()\n"
        "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
        "n = sum(1 for r in range(s.nrows) for c in range(s.ncols) if s.cell_value(r, c) != '')\n"
        "print(time.perf_counter() - t, n)\n";
    for (auto _ : state) {
        const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" " + file;
        FILE* p = ::popen(cmd.c_str(), "r");
        double seconds = 0;
        long cells = 0;
        // The time counts only if both numbers arrive and the cells add up to 256,000.
        if (p == nullptr || std::fscanf(p, "%lf %ld", &seconds, &cells) != 2 || cells != kRows * kColumns)
            state.SkipWithError("python3-xlrd failed");
        if (p) ::pclose(p);
        // Reported in place of the measured wall time, as UseManualTime below asks for.
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kRows * kColumns);
    state.SetLabel("peer: python3-xlrd open and read (in its process)");
}
BENCHMARK(BM_SheetRangeReadXlrd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    ReadBenchmarkOptions(argc, argv);
    // A registry of the run's own, with the spreadsheet library registered in it.
    UseOwnRegistry(Dir());
    // COM is initialised before the library is registered and stays so until the benchmarks are
    // done, since they create CXlsSheet objects.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!RegisterXlsLibrary(ZXLS_LIBRARY)) return 1;
    RunBenchmarks();
    CoUninitialize();
    return 0;
}
