// One poll of the trend objects: 10 machines with 4 trends each of ring size K = 1,000, each
// machine with its real result files (the example's d700.xls through ZXls in process, Trend.csv
// from a template), the record lines going into the Trend.csv buffer and the trend table into the
// sheet's cells (target: well within the 100 ms tick budget). Two loads: a full ring (999 new
// records per trend, the most one poll can bring) and a usual tick (10 new records per trend).
// The HMI variables (data blocks and read pointers) are served from memory.
// The errors counted at the end come from the set-up and are expected: the fixture sheet holds no
// cell records in row 74, the trend table's last row at the anchor B60 used here, so ZXls refuses
// B74..E74 when the new sheets are first written (outside the timed polls).
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/TrendDataObj.h"
#include "platform/com/Com.h"

#include "bench/BenchDir.h"
#include "bench/MachineBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace dcs::bench;
constexpr int kMachines = 10;
constexpr int kTrends = 4;
constexpr int kRing = 1000;

DCS_BENCH_DIR("bench_trend")

CBenchShift g_shift{"_170126_A1"};

// The real files of a machine; its HMI variables from memory.
class CBenchFiles : public CMachineFiles
{
  public:
    explicit CBenchFiles(CMachineDataObj& m) : CMachineFiles(m), m_machine(m) {}
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.nKind == LOC_VISI_VAR && loc.strName == m_machine.GetTopic()) {
            const auto it = vars.find(loc.strText2);
            value = it == vars.end() ? tagZarvoVARIANT() : it->second;
            return true;
        }
        return CMachineFiles::FetchValue(loc, value);
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.nKind == LOC_VISI_VAR && loc.strName == m_machine.GetTopic()) {
            vars[loc.strText2] = value;
            return;
        }
        CMachineFiles::WriteResult(loc, value);
    }
    std::map<std::string, tagZarvoVARIANT> vars;

  private:
    CMachineDataObj& m_machine;
};

std::string VarName(int n, const char* kind)
{
    return "$$$.Trend" + std::to_string(n) + "." + kind;
}

// The example installation with ten machines of types 700 to 709, each with four trends.
struct World {
    World()
    {
        const fs::path example = ExampleDir();
        std::string ini = ReadText(BenchFixture("ZDcs.ini"));
        for (const char* kind : {"Data", "Read", "Reset", "NewRecord"}) {
            const std::string from = std::string("$$$.Trend.") + kind;
            const std::size_t at = ini.find(from);
            if (at == std::string::npos) std::exit(1);
            ini.replace(at, from.size(), std::string("$$$.Trend@.") + kind);
        }
        // The trend table where the template's sheet has room for four columns.
        const std::size_t table = ini.find("\nTrends=N6");
        if (table == std::string::npos) std::exit(1);
        ini.replace(table, 10, "\nTrends=B60");
        std::string machines, tables;
        for (int m = 1; m <= kMachines; ++m) {
            machines += MachineSection(m, kTrends);
            for (int t = 1; t <= kTrends; ++t)
                machines += "TrendBuffer_" + std::to_string(t) + "=" + std::to_string(kRing) + "\r\n";
        }
        // The example's three machine sections give way to the ten of the benchmark.
        const std::size_t first = ini.find("[M01]");
        if (first == std::string::npos) std::exit(1);
        const std::size_t after = ini.find("\n[", ini.find("[M03]"));
        ini.erase(first, after == std::string::npos ? std::string::npos : after + 1 - first);
        for (int m = 4; m <= kMachines; ++m)
            tables += MachineCells(m, 50 + 10 * m);
        const std::string anchor = "TargetMachine03=F50";
        const std::size_t at = ini.find(anchor);
        if (at == std::string::npos) std::exit(1);
        ini.insert(ini.find('\n', at) + 1, tables);
        ini += machines;
        WriteText(Dir() / "ZDcs.ini", ini);
        WriteText(Dir() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        WriteText(Dir() / "History.csv", kCsvTemplate);
        WriteText(Dir() / "Trend.csv", kCsvTemplate);
        for (int m = 0; m < kMachines; ++m)
            fs::copy_file(BenchFixture("d700.xls"), Dir() / ("d70" + std::to_string(m) + ".xls"));
        SetIniFileName((Dir() / "ZDcs.ini").string());
        pIni = LoadIni(Dir());
        pResults = std::make_unique<CDispResults>();
        pFetch = std::make_unique<CDispFetch>();
        pProcess = std::make_unique<CProcessData>();
        SetMachineFileWorkFactory([](CMachineDataObj& machine) -> std::unique_ptr<CMachineFileWork> {
            return std::make_unique<CBenchFiles>(machine);
        });
        SetMachineShiftControl(&g_shift);
        InstallTrendDataObjFactory();
        for (int m = 0; m < kMachines; ++m) {
            auto machine = std::make_unique<CMachineDataObj>(m);
            machine->Init();
            auto& files = static_cast<CBenchFiles&>(machine->GetFiles());
            files.CreateNewDataFiles();
            files.BuildShiftFileSets();
            files.PrepareCurrentSheet();
            if (!files.HasCurrentShiftFiles() || machine->GetDataObjCount() != 1) std::exit(3);
            auto* pTrend = static_cast<CTrendDataObj*>(machine->GetDataObj(0));
            pTrend->PrepareSheet(files.GetCurrentSheet());
            // Recording: through the reset handshake with both pointers at 0.
            pTrend->SetFlags(enumInitReady | enumShiftIsActive | enumPLC_Ready | enumVisiVarsCheckedIn);
            for (int t = 1; t <= kTrends; ++t) {
                files.vars[VarName(t, "Data")] = Block(0, 0);
                files.vars[VarName(t, "Read")] = tagZarvoVARIANT(LONG{0});
            }
            Tick(*pTrend);
            Tick(*pTrend);
            for (int t = 0; t < kTrends; ++t)
                if (pTrend->GetTrendState(static_cast<std::size_t>(t)) != 3) std::exit(5);
            machines_.push_back(std::move(machine));
        }
    }
    ~World()
    {
        machines_.clear();
        pProcess.reset();
        pFetch.reset();
        pResults.reset();
        pIni.reset();
        ResetDataObjFactories();
        SetMachineFileWorkFactory(nullptr);
        SetMachineShiftControl(nullptr);
    }
    // A data block with the pointers r and w, every record holding a value and a time stamp.
    static tagZarvoVARIANT Block(LONG r, LONG w)
    {
        tagZarvoVARIANT value;
        value.nKind = ZV_WORD_ARRAY;
        value.vecInt.assign(40 + 3 * kRing, 0);
        value.vecInt[1] = 3;
        value.vecInt[2] = 10;
        value.vecInt[30] = r;
        value.vecInt[31] = w;
        for (int k = 0; k < kRing; ++k) {
            value.vecInt[static_cast<std::size_t>(40 + k)] = (k * 37) % 4000;
            value.vecInt[static_cast<std::size_t>(40 + kRing + 2 * k)] = 1;
            value.vecInt[static_cast<std::size_t>(40 + kRing + 2 * k + 1)] = k;
        }
        return value;
    }
    static void Tick(CTrendDataObj& trend)
    {
        const tagEventEntry timer(EVT_TIMER, COleDateTime(2026, 12, 17, 6, 0, 1));
        trend.ProcessEvent(&timer);
    }
    // Every trend of every machine gets n new records from the current write pointer on.
    void NewRecords(int n)
    {
        for (auto& machine : machines_) {
            auto& files = static_cast<CBenchFiles&>(machine->GetFiles());
            files.GetSet(0).Trend.m_strBuffer.clear();
            for (int t = 1; t <= kTrends; ++t) {
                const LONG r = files.vars[VarName(t, "Read")].lVal;
                files.vars[VarName(t, "Data")].vecInt[30] = r;
                files.vars[VarName(t, "Data")].vecInt[31] = (r + n) % kRing;
            }
        }
    }
    std::unique_ptr<CIni> pIni;
    std::unique_ptr<CDispResults> pResults;
    std::unique_ptr<CDispFetch> pFetch;
    std::unique_ptr<CProcessData> pProcess;
    std::vector<std::unique_ptr<CMachineDataObj>> machines_;
};

std::unique_ptr<World> g_world;

World& GetWorld()
{
    return SetUpOnce(g_world);
}

void Poll(benchmark::State& state, int nRecords)
{
    World& w = GetWorld();
    std::size_t nBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.NewRecords(nRecords);
        state.ResumeTiming();
        for (auto& machine : w.machines_)
            World::Tick(*static_cast<CTrendDataObj*>(machine->GetDataObj(0)));
        state.PauseTiming();
        for (auto& machine : w.machines_)
            nBytes += static_cast<CBenchFiles&>(machine->GetFiles()).GetSet(0).Trend.m_strBuffer.size();
        state.ResumeTiming();
    }
    state.counters["lines"] = static_cast<double>(kMachines * kTrends * nRecords);
    state.counters["buffer_bytes"] =
        benchmark::Counter(static_cast<double>(nBytes) / static_cast<double>(state.iterations()));
}

void BM_TrendPoll_10Machines_4Trends_FullRing(benchmark::State& state)
{
    Poll(state, kRing - 1);
}
BENCHMARK(BM_TrendPoll_10Machines_4Trends_FullRing)->Unit(benchmark::kMillisecond);

void BM_TrendPoll_10Machines_4Trends_10Records(benchmark::State& state)
{
    Poll(state, 10);
}
BENCHMARK(BM_TrendPoll_10Machines_4Trends_10Records)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return RunMachineBench(argc, argv, {.dir = Dir(), .pszXlsLibrary = ZXLS_LIBRARY}, g_world);
}
