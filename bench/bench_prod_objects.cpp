// The counter, reject and production objects of 10 machines (32 reject counters and 8 universal
// counters each) on one service tick: every reject counter of every machine changes in the HMI
// kernel (the test kernel in this process), the HMI link turns the kernel's change report into
// value-change events, and one run of the event list hands them and the tick's timer event to
// the machines, whose objects write cells into the shift sheets (prod.xls of the machine-data
// fixtures, through ZXls in process) and "D" lines into the History.csv buffers.
//
// Figures: changes (reject changes per tick), event_run_ms and max_event_run_ms (mean and
// longest event run of one tick; target below 200 ms), changes_per_s (target at least 5,000),
// d_lines (the "D" lines the History.csv files hold after the run, written by the periodic save).
// The errors counted at the end are expected: there is no shift control to answer the shift
// items of the brand texts, and the fixture has no cell records for the machine's own
// information cells.
#include "collection/core/Dispatchers.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/VisiItf.h"
#include "collection/machinedata/CounterObj.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/ProdDataObj.h"
#include "collection/machinedata/RejectDataObj.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/win/Timers.h"

#include "bench/BenchDir.h"
#include "bench/KernelMachineBench.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr int kRejects = 32;
constexpr int kUniversal = 8;
constexpr int kCounters = 3;

DCS_BENCH_DIR("bench_prod_objects")
const CLSID CLSID_BenchKernel = dcs::GuidFromLiteral("{3B1F7C52-9A0E-4D61-B8C4-52E7A1D09F36}");

// prefix + type + suffix (built step by step: g++ 12 warns falsely on chained literal concatenation).
std::string FileName(const char* pszPrefix, const std::string& strType, const char* pszSuffix)
{
    std::string name(pszPrefix);
    name.append(strType);
    name.append(pszSuffix);
    return name;
}

CBenchShift g_shift{"_170126_A1"};

std::string Type(int m)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "7%02i", m);
    return sz;
}

std::vector<dcs::hmi::VariableDef> Variables()
{
    std::vector<dcs::hmi::VariableDef> vars;
    vars.push_back({"System.CompanyName", VW_TYPE_TEXT, 1, {}, u"Zarvo"});
    for (int m = 0; m < kMachines; ++m) {
        const std::string t = Type(m);
        vars.push_back({t + ".PLC.Ready", VW_TYPE_INT32, 1, {1.0}, {}});
        for (int i = 1; i <= kRejects; ++i)
            vars.push_back({t + ".Reject.C" + std::to_string(i), VW_TYPE_INT32, 1, {}, {}});
        vars.push_back({t + ".Reject.CountersIntern", VW_TYPE_INT16, kRejects, {}, {}});
        vars.push_back({t + ".Command.ResetRejects", VW_TYPE_INT32, 1, {}, {}});
        vars.push_back({t + ".Command.ResetProduction", VW_TYPE_INT32, 1, {}, {}});
        for (const char* name : {".Counter.Good", ".Counter.Bad", ".Counter.Cycles", ".Counter.CyclesIntern"})
            vars.push_back({t + name, VW_TYPE_INT32, 1, {}, {}});
        for (int i = 1; i <= kUniversal; ++i)
            vars.push_back({t + ".Counter.U" + std::to_string(i), VW_TYPE_INT32, 1, {}, {}});
        vars.push_back({t + ".Brand.Name", VW_TYPE_TEXT, 1, {}, u"Brand"});
        vars.push_back({t + ".Special.Cur", VW_TYPE_INT32, kCounters, {}, {}});
        vars.push_back({t + ".Special.Old", VW_TYPE_INT32, kCounters, {}, {}});
        for (int i = 1; i <= kCounters; ++i)
            vars.push_back({t + ".Special.Txt" + std::to_string(i), VW_TYPE_TEXT, 1, {}, u"Counter"});
    }
    return vars;
}

struct World : KernelMachineWorld {
    World()
    {
        const fs::path example = ExampleDir();
        std::string ini = ReadText(BenchFixture("ZDcs.ini"));
        SetIniKey(ini, "general", "TestClient", "1");
        SetIniKey(ini, "general", "SaveInterval", "1000000");
        SetIniKey(ini, "general", "MachinesCount", std::to_string(kMachines));
        SetIniKey(ini, "general", "Counters", std::to_string(kCounters));
        SetIniKey(ini, "Version_1_2", "ProcessSpecialCounter", "1");
        SetIniKey(ini, "Version_1_2", "CopyProdDataToHistory", "1");
        SetIniKey(ini, "VisiWin", "Rejects", "$$$.Reject.C%");
        SetIniKey(ini, "VisiWin", "UniCounter", "$$$.Counter.U%");
        SetIniKey(ini, "VisiWin", "Counter_cur", "$$$.Special.Cur");
        SetIniKey(ini, "VisiWin", "Counter_old", "$$$.Special.Old");
        SetIniKey(ini, "VisiWin", "Counter_txt", "$$$.Special.Txt%");
        SetIniKey(ini, "Data_xls", "RejectRange", "R100");
        SetIniKey(ini, "Data_xls", "SumRejects", "R140");
        SetIniKey(ini, "Data_xls", "CounterStart", "B70");
        for (int m = 1; m <= kMachines; ++m) {
            char section[8];
            std::snprintf(section, sizeof section, "M%02i", m);
            SetIniKey(ini, section, "Type", Type(m - 1));
            SetIniKey(ini, section, "TypeAppendix", "");
            SetIniKey(ini, section, "Topic", std::string("Machine") += std::to_string(m));
            SetIniKey(ini, section, "SerialNo", std::to_string(m));
            for (const char* key : {"StatusCounters", "WarningCounters", "PresetCounters", "Trends"})
                SetIniKey(ini, section, key, "0");
            SetIniKey(ini, section, "SpeedRanges", "4");
            SetIniKey(ini, section, "RejectCounters", std::to_string(kRejects));
            SetIniKey(ini, section, "UniversalCounters", std::to_string(kUniversal));
            char szKey[32], szCell[16];
            std::snprintf(szKey, sizeof szKey, "SpeedMachine%02i", m);
            std::snprintf(szCell, sizeof szCell, "B%i", 50 + 10 * m);
            SetIniKey(ini, "global_xls", szKey, szCell);
            std::snprintf(szKey, sizeof szKey, "TargetMachine%02i", m);
            std::snprintf(szCell, sizeof szCell, "F%i", 50 + 10 * m);
            SetIniKey(ini, "global_xls", szKey, szCell);
        }
        WriteText(Dir() / "ZDcs.ini", ini);
        WriteText(Dir() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        WriteText(Dir() / "History.csv", kCsvTemplate);
        WriteText(Dir() / "Trend.csv", kCsvTemplate);
        const fs::path sheet = fs::path(DCS_SOURCE_DIR) / "collection/machinedata/tests/fixtures/prod.xls";
        for (int m = 0; m < kMachines; ++m)
            fs::copy_file(sheet, Dir() / FileName("d", Type(m), ".xls"));
        StartCore(Dir());
        InstallMachineFiles();
        SetMachineShiftControl(&g_shift);
        InstallCounterObjFactory();
        InstallRejectDataObjFactory();
        InstallProdDataObjFactory();
        MakeMachines(kMachines);
        events->AddEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES));
        events->AddEvent(tagEventEntry(EVT_SHIFT_START));
        events->OnProcessEvent();
        // Two ticks for the reset requests, which the PLC then carries out.
        for (int k = 0; k < 2; ++k) {
            events->AddEvent(tagEventEntry(EVT_TIMER));
            events->OnProcessEvent();
        }
        for (int m = 0; m < kMachines; ++m) {
            KernelRuntime()->Set(KernelRuntime()->Id(Type(m) + ".Command.ResetRejects"), 0);
            KernelRuntime()->Set(KernelRuntime()->Id(Type(m) + ".Command.ResetProduction"), 0);
        }
    }
};

std::unique_ptr<World> g_world;

// The kernel's report of one tick: every reject counter of every machine changes by one; the
// production counters move as well.
void ChangePlc(int round, std::vector<VWChangeRecord>& records)
{
    records.clear();
    for (int m = 0; m < kMachines; ++m) {
        const std::string t = Type(m);
        for (int i = 1; i <= kRejects; ++i) {
            const LONG id = KernelRuntime()->Id(t + ".Reject.C" + std::to_string(i));
            KernelRuntime()->Set(id, round);
            VWChangeRecord r{};
            r.lVisiId = id;
            r.value.lType = VW_TYPE_INT32;
            const std::int32_t v = round;
            std::memcpy(r.value.value, &v, 4);
            records.push_back(r);
        }
        KernelRuntime()->Set(KernelRuntime()->Id(t + ".Counter.Cycles"), 10 * round);
        KernelRuntime()->Set(KernelRuntime()->Id(t + ".Counter.Good"), 9 * round);
        KernelRuntime()->Set(KernelRuntime()->Id(t + ".Counter.Bad"), round);
        for (int i = 1; i <= kUniversal; ++i)
            KernelRuntime()->Set(KernelRuntime()->Id(t + ".Counter.U" + std::to_string(i)), round + i);
        KernelRuntime()->Set(KernelRuntime()->Id(t + ".Special.Cur"), round % 50, round % kCounters);
    }
}

void BM_OneTick_10Machines(benchmark::State& state)
{
    World& w = *g_world;
    std::vector<VWChangeRecord> records;
    int round = 0;
    double dRunMs = 0.0, dMaxRunMs = 0.0;
    long nChanges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        ChangePlc(round, records);
        VARIANT report;
        dcs::hmi::Runtime::PackReport(records, &report);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        w.link->OnValueChange(static_cast<int>(records.size()), report, 0);
        w.events->AddEvent(tagEventEntry(EVT_TIMER));
        w.events->OnProcessEvent();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        VariantClear(&report);
        dRunMs += ms;
        dMaxRunMs = std::max(dMaxRunMs, ms);
        nChanges += static_cast<long>(records.size());
        state.ResumeTiming();
    }
    state.counters["changes"] = static_cast<double>(records.size());
    state.counters["event_run_ms"] = dRunMs / static_cast<double>(round);
    state.counters["max_event_run_ms"] = dMaxRunMs;
    state.counters["changes_per_s"] = static_cast<double>(nChanges) / (dRunMs / 1000.0);
    // The periodic save writes the buffered lines; count the "D" lines History.csv holds.
    long nLines = 0;
    for (auto& machine : w.machines) {
        machine->GetFiles().WriteCurrentFiles();
        std::ifstream in(Dir() / "Shift.1" / FileName("H", machine->GetType(), "_170126_A1.csv"));
        for (std::string line; std::getline(in, line);)
            if (line.find(";D;") != std::string::npos) ++nLines;
    }
    state.counters["d_lines"] = static_cast<double>(nLines);
}
BENCHMARK(BM_OneTick_10Machines)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char** argv)
{
    return RunKernelMachineBench(argc, argv, Dir(), ZXLS_LIBRARY, CLSID_BenchKernel, Variables, g_world);
}
