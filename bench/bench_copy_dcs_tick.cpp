// One timer tick of the copy data objects of 10 machines, each with 5 [DCS_Copy_nn] sections of
// 50 commands over its own shift sheet (prod.xls of the machine-data fixtures, through ZXls in
// process) and the HMI kernel in this process: in every section 25 commands compute a cell from a
// word of the read variable ("1;r;xls;N24=w0*10"), and 25 compute a word of the write variable
// from those cells ("1;r;plc;w0=N24*2"). The PLC words change before every tick, so every
// section writes its 25 cells and then its whole write variable. Target: within the 100 ms tick.
#include "collection/core/Dispatchers.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/VisiItf.h"
#include "collection/machinedata/CopyDcsDataObj.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/XlsRef.h"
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
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace dcs::bench;
constexpr int kMachines = 10;
constexpr int kSections = 5;
constexpr int kCommands = 50;
constexpr int kWords = 30;
// The number cells of prod.xls: columns N to Z, rows 24 to 44.
constexpr int kFirstColumn = 13, kColumns = 13, kFirstRow = 23, kRows = 21;

DCS_BENCH_DIR("bench_copy_dcs_tick")
const CLSID CLSID_BenchKernel = dcs::GuidFromLiteral("{6E0B2A41-3C57-4F8D-9A16-C2D4E8B71F05}");
CBenchShift g_shift{"_170126_A1"};

std::string Type(int m)
{
    return dcs::base::Format("7%02i", m);
}

// Cell n of the number block, column by column.
std::string Cell(int n)
{
    return CRef(static_cast<std::uint32_t>(kFirstRow + n % kRows), static_cast<std::uint32_t>(kFirstColumn + n / kRows))
        .GetName();
}

// Section s: cells 25 s to 25 s + 24; the first section declares the block's first ten columns,
// the second the rest.
std::string CopySections()
{
    std::string ini;
    for (int s = 0; s < kSections; ++s) {
        ini += dcs::base::Format(
            "[DCS_Copy_%02i]\r\nActive=1\r\nVW_Name_rd=$$$.Copy.In%i\r\nVW_Name_wr=$$$.Copy.Out%i\r\n", s + 1, s, s);
        if (s < 2) {
            std::string list;
            for (int c = s * 10; c < kColumns && c < s * 10 + 10; ++c) {
                // Built step by step: g++ 12 warns falsely on chained concatenation.
                if (!list.empty()) list += '|';
                list += Cell(c * kRows);
                list += ',';
                list += std::to_string(kRows);
            }
            ini += "CellList=";
            ini += list;
            ini += "\r\n";
        }
        for (int j = 0; j < kCommands / 2; ++j)
            ini += dcs::base::Format("1;r;xls;%s = w%i*10\r\n", Cell(25 * s + j).c_str(), j);
        for (int j = 0; j < kCommands / 2; ++j)
            ini += dcs::base::Format("1;r;plc;w%i = %s*2\r\n", j, Cell(25 * s + j).c_str());
    }
    return ini;
}

std::vector<dcs::hmi::VariableDef> Variables()
{
    std::vector<dcs::hmi::VariableDef> vars;
    vars.push_back({"System.CompanyName", VW_TYPE_TEXT, 1, {}, u"Zarvo"});
    for (int m = 0; m < kMachines; ++m) {
        const std::string t = Type(m);
        vars.push_back({t + ".PLC.Ready", VW_TYPE_INT32, 1, {1.0}, {}});
        for (int s = 0; s < kSections; ++s) {
            vars.push_back({t + ".Copy.In" + std::to_string(s), VW_TYPE_INT16, kWords, {}, {}});
            vars.push_back({t + ".Copy.Out" + std::to_string(s), VW_TYPE_INT16, kWords, {}, {}});
        }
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
        for (int m = 1; m <= kMachines; ++m) {
            const std::string section = dcs::base::Format("M%02i", m);
            SetIniKey(ini, section, "Type", Type(m - 1));
            SetIniKey(ini, section, "TypeAppendix", "");
            SetIniKey(ini, section, "Topic", std::string("Machine") += std::to_string(m));
            SetIniKey(ini, section, "SerialNo", std::to_string(m));
            for (const char* key : {"StatusCounters", "WarningCounters", "PresetCounters", "Trends", "RejectCounters",
                                    "UniversalCounters"})
                SetIniKey(ini, section, key, "0");
            SetIniKey(ini, section, "SpeedRanges", "4");
            SetIniKey(ini, "global_xls", dcs::base::Format("SpeedMachine%02i", m), dcs::base::Format("B%i", 50 + 10 * m));
            SetIniKey(ini, "global_xls", dcs::base::Format("TargetMachine%02i", m), dcs::base::Format("F%i", 50 + 10 * m));
        }
        ini += "\r\n" + CopySections();
        WriteText(Dir() / "ZDcs.ini", ini);
        WriteText(Dir() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        WriteText(Dir() / "History.csv", kCsvTemplate);
        WriteText(Dir() / "Trend.csv", kCsvTemplate);
        const fs::path sheet = fs::path(DCS_SOURCE_DIR) / "collection/machinedata/tests/fixtures/prod.xls";
        for (int m = 0; m < kMachines; ++m)
            fs::copy_file(sheet, Dir() / ((std::string("d") += Type(m)) += ".xls"));
        StartCore(Dir());
        // The link finds the kernel of this process as the test client; the copy objects are made
        // only for the PLC, without test client.
        pIni->m_nTestClient = 0;
        InstallMachineFiles();
        SetMachineShiftControl(&g_shift);
        InstallCopyDcsDataObjFactory();
        MakeMachines(kMachines);
        events->AddEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES));
        events->AddEvent(tagEventEntry(EVT_SHIFT_START));
        events->OnProcessEvent();
        // The PLC is ready (the machine's own check of its ready variable is not part of this).
        for (auto& machine : machines)
            for (std::size_t i = 0; i < machine->GetDataObjCount(); ++i)
                if (auto* p = dynamic_cast<CCopyDcsDataObj*>(machine->GetDataObj(i))) {
                    p->SetFlags(p->GetFlags() | enumPLC_Ready);
                    copies.push_back(p);
                }
        // What the set-up reported (the fixture has no records for some of the machine's own
        // information cells) is not the copy's.
        CBasicError::ClearErrorList();
    }

    std::vector<CCopyDcsDataObj*> copies;
};

std::unique_ptr<World> g_world;

// Word w of the read variable of machine m, section s in a round (small enough that 20 times it
// still fits a PLC word).
int Word(int round, int w, int m, int s)
{
    return (round * 7 + w + m + s) & 0x3FF;
}

// The PLC side: every word of every read variable moves with the round.
void ChangePlc(int round)
{
    for (int m = 0; m < kMachines; ++m)
        for (int s = 0; s < kSections; ++s) {
            const LONG id = KernelRuntime()->Id(Type(m) + ".Copy.In" + std::to_string(s));
            for (int w = 0; w < kWords; ++w)
                KernelRuntime()->Set(id, Word(round, w, m, s), w);
        }
}

void BM_CopyDcsTick_10Machines_5Sections_50Commands(benchmark::State& state)
{
    World& w = *g_world;
    int round = 0;
    double dMaxMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        ChangePlc(++round);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        w.events->AddEvent(tagEventEntry(EVT_TIMER));
        w.events->OnProcessEvent();
        dMaxMs = std::max(dMaxMs,
                          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["max_tick_ms"] = dMaxMs;
    double nWorking = 0;
    for (const CCopyDcsDataObj* p : w.copies)
        for (const CCopyDcsDataObj::tagSECTION& section : p->GetSections())
            nWorking += section.nStatus >= 0 ? 1 : 0;
    state.counters["working_sections"] = nWorking;
    // The PLC commands read the cells before the tick's own cell writes reach the sheet: word 0 of
    // machine 0's first write variable is 20 times word 0 of the round before the last.
    tagZarvoVARIANT out;
    w.machines.front()->GetVisiValue(&out, "$$$.Copy.Out0", 0);
    state.counters["out0_ok"] =
        out.IsIntArray() && !out.vecInt.empty() && out.vecInt[0] == 20 * Word(round - 1, 0, 0, 0) ? 1 : 0;
}
BENCHMARK(BM_CopyDcsTick_10Machines_5Sections_50Commands)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char** argv)
{
    return RunKernelMachineBench(argc, argv, Dir(), ZXLS_LIBRARY, CLSID_BenchKernel, Variables, g_world);
}
