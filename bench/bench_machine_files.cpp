// The periodic save of the machines' result files: WriteCurrentFiles of 10 machines, each with
// a real shift spreadsheet (the example's d700.xls through ZXls in process) with three text
// cells changed and ten new lines in each CSV file (target: below 1 s for all 10), next to the
// peer of writing the same bytes of lines with one append per file.
#include "collection/core/Ini.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "platform/com/Com.h"

#include "bench/BenchDir.h"
#include "bench/MachineBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace dcs::bench;
constexpr int kMachines = 10;

DCS_BENCH_DIR("bench_machine_files")

const std::string kLine = "06:00:00;S;120; ; ;";

CBenchShift g_shift{"_170126_A1"};

// The example installation with ten machines of types 700 to 709.
struct World {
    World()
    {
        const fs::path example = ExampleDir();
        std::string ini = ReadText(BenchFixture("ZDcs.ini"));
        std::string machines, tables;
        for (int m = 4; m <= kMachines; ++m) {
            machines += MachineSection(m, 0);
            tables += MachineCells(m, 50 + 10 * m);
        }
        const std::string anchor = "TargetMachine03=F50";
        const std::size_t at = ini.find(anchor);
        if (at == std::string::npos) std::exit(1);
        const std::size_t eol = ini.find('\n', at);
        ini.insert(eol + 1, tables);
        ini += machines;
        WriteText(Dir() / "ZDcs.ini", ini);
        WriteText(Dir() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        WriteText(Dir() / "History.csv", kCsvTemplate);
        WriteText(Dir() / "Trend.csv", kCsvTemplate);
        for (int m = 0; m < kMachines; ++m)
            fs::copy_file(BenchFixture("d700.xls"), Dir() / ("d70" + std::to_string(m) + ".xls"));
        SetIniFileName((Dir() / "ZDcs.ini").string());
        pIni = LoadIni(Dir());
        InstallMachineFiles();
        SetMachineShiftControl(&g_shift);
        for (int m = 0; m < kMachines; ++m) {
            auto machine = std::make_unique<CMachineDataObj>(m);
            machine->ReadIni();
            auto& files = static_cast<CMachineFiles&>(machine->GetFiles());
            files.CreateNewDataFiles();
            files.BuildShiftFileSets();
            files.PrepareCurrentSheet();
            if (!files.HasCurrentShiftFiles()) std::exit(3);
            // A block of text cells that the template holds.
            files.GetCurrentSheet()->Init({{"E30", XLS_TYPE_TEXT, 3, 1}});
            machines_.push_back(std::move(machine));
        }
    }
    ~World()
    {
        machines_.clear();
        pIni.reset();
        SetMachineFileWorkFactory(nullptr);
        SetMachineShiftControl(nullptr);
    }
    std::unique_ptr<CIni> pIni;
    std::vector<std::unique_ptr<CMachineDataObj>> machines_;
};

std::unique_ptr<World> g_world;

World& GetWorld()
{
    return SetUpOnce(g_world);
}

void BM_WriteCurrentFiles_10Machines(benchmark::State& state)
{
    World& w = GetWorld();
    long n = 0;
    try {
        for (auto _ : state) {
            state.PauseTiming();
            ++n;
            for (auto& machine : w.machines_) {
                auto& files = static_cast<CMachineFiles&>(machine->GetFiles());
                CXlsSheet* pSheet = files.GetCurrentSheet();
                for (std::uint32_t r = 0; r < 3; ++r)
                    pSheet->SetValue(tagZarvoVARIANT("Text " + std::to_string(n)), CRef(29 + r, 4));
                tagShiftFileSet& set = files.GetSet(0);
                for (int i = 0; i < 10; ++i) {
                    set.History.AppendToBuffer(kLine);
                    set.Trend.AppendToBuffer(kLine);
                }
            }
            state.ResumeTiming();
            for (auto& machine : w.machines_)
                machine->GetFiles().WriteCurrentFiles();
        }
    } catch (const CBasicError& e) {
        const std::string text = std::to_string(e.GetErrorInfo().lErrorNo) + " " + e.GetErrorInfo().strFunction + " " +
                                 e.GetErrorInfo().strExtMsg;
        state.SkipWithError(text.c_str());
    }
}
BENCHMARK(BM_WriteCurrentFiles_10Machines)->Unit(benchmark::kMillisecond);

void BM_WriteCurrentFiles_Peer_Appends(benchmark::State& state)
{
    std::string lines;
    for (int i = 0; i < 10; ++i)
        lines += kLine + ";\r\n";
    for (auto _ : state) {
        for (int m = 0; m < kMachines; ++m)
            for (const char* name : {"peer_h.csv", "peer_t.csv"}) {
                std::ofstream out(Dir() / (std::to_string(m) + name), std::ios::binary | std::ios::app);
                out << lines;
            }
    }
}
BENCHMARK(BM_WriteCurrentFiles_Peer_Appends)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The example's d700.xls has no cell records at some of the machine's own cells (B2-B5,
    // F2, H2-H5): their first write is reported once per cell.
    return RunMachineBench(argc, argv, {.dir = Dir(), .pszXlsLibrary = ZXLS_LIBRARY, .nErrorsShown = 0}, g_world);
}
