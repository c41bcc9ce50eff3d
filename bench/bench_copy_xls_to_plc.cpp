// One timer tick of the spreadsheet-to-PLC copy: 10 machines, 5 copy sections of 50
// instructions each (25 sheet-to-PLC, 25 PLC-to-sheet; words and double words), every section
// due, over a real global.xls (ZXls in process) with the shift control saving the changed cells
// after every section as the service does. Target: well within the 100 ms tick. Next to it the
// peer of the same number of cell reads and writes on the sheet's cache alone, without the
// dispatchers, the conversions and the saves.
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/CopyXlsToPlc.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/ShiftCtrl.h"
#include "collection/machinedata/XlsSheet.h"
#include "platform/base/Format.h"
#include "platform/com/Com.h"
#include "platform/oleaut/Clock.h"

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
constexpr int kSections = 5;
constexpr int kCommands = 50;
constexpr int kWords = 100;

DCS_BENCH_DIR("bench_copy_xls_to_plc")

// Section s: block H(41 + 60s) for machine 0, one column further per machine; rows 1-20 words
// 0-19, rows 21-25 double words 20-29 go to the PLC, rows 26-45 words 30-49 and rows 46-50
// double words 50-59 come back.
std::string CopyIni()
{
    std::string ini = "[GENERAL]\nByteSwap=1\n[COPY_SECTIONS]\n";
    for (int s = 0; s < kSections; ++s)
        ini += dcs::base::Format("%02i=Section%i\n", s + 1, s);
    for (int s = 0; s < kSections; ++s) {
        ini += dcs::base::Format("[Section%i]\nInterval=10\nBasicCell=H%i\nXlsOffset=0,1\nVW_Name_rd=DB%i\n"
                                 "VW_Name_wr=DB%i\nConditionWr=plc.w99.0 == 0\n",
                                 s, 41 + 60 * s, 20 + 2 * s, 21 + 2 * s);
        for (int j = 0; j < kCommands; ++j) {
            if (j < 20)
                ini += dcs::base::Format("1;r;plc;w%i=A%i\n", j, j + 1);
            else if (j < 25)
                ini += dcs::base::Format("1;r;plc;d%i=A%i\n", 20 + 2 * (j - 20), j + 1);
            else if (j < 45)
                ini += dcs::base::Format("1;r;xls;A%i=w%i\n", j + 1, 30 + (j - 25));
            else
                ini += dcs::base::Format("1;r;xls;A%i=d%i\n", j + 1, 50 + 2 * (j - 45));
        }
    }
    return ini;
}

// global.xls: the shift control's blocks and a number in every cell of every copy block.
void MakeGlobalXls(const fs::path& path)
{
    const char* script =
        "import sys, xlwt\n"
        "book = xlwt.Workbook(); ws = book.add_sheet('global')\n"
        "ws.write(0, 1, 0.0)\n"
        "for i in range(3):\n"
        "    ws.write(1 + i, 1, ('Header %d' % i).ljust(40)); ws.write(6 + i, 1, ('Brand %d' % i).ljust(40))\n"
        "ws.write(4, 1, 0.0); ws.write(5, 1, 1.0)\n"
        "for r in range(7):\n"
        "    for c in range(4):\n"
        "        ws.write(9 + r, 1 + c, 1.0); ws.write(18 + r, 1 + c, (6.0, 14.0, 22.0, 23.0)[c] / 24.0)\n"
        "for i in range(8):\n"
        "    ws.write(9 + i, 5, ('Op%d' % i).ljust(40))\n"
        "for s in range(5):\n"
        "    for r in range(50):\n"
        "        for m in range(10):\n"
        "            ws.write(40 + 60 * s + r, 7 + m, float(r * 10 + m))\n"
        "book.save(sys.argv[1])\n";
    MakeXlsWithPython(script, path);
}

// The HMI arrays of every machine; the PLC words change with every tick.
class CBenchSite : public CMachineDataSite
{
  public:
    bool IsVisiConnected() override { return true; }
    HRESULT CheckInVars(CMachineDataObj&, const std::string&, unsigned, int, int) override { return S_OK; }
    void GetVisiValue(CMachineDataObj& m, const std::string& strName, int, tagZarvoVARIANT& value) override
    {
        value.Clear();
        value.nKind = ZV_WORD_ARRAY;
        value.vecInt.assign(kWords, 0);
        for (int i = 0; i < kWords - 1; ++i)
            value.vecInt[static_cast<std::size_t>(i)] =
                (nTick * 7 + i + m.GetMachineIdx() + static_cast<int>(strName.size())) & 0xFFFF;
    }
    CXlsSheet* GetGlobalSheet() override { return pSheet; }
    CMachineCopyControl* GetCopyControl() override { return pCopy; }

    CXlsSheet* pSheet = nullptr;
    CMachineCopyControl* pCopy = nullptr;
    int nTick = 0;
};

class CBenchShiftCtrl : public CShiftCTRL
{
  protected:
    std::vector<std::string> GetShiftDirXlsFiles() override { return {}; }
    std::vector<tagShiftMachine> GetMachines() override { return {}; }
    void InvalidateMainWindow() override {}
};

SYSTEMTIME At(int nSecondOfDay)
{
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 17;
    st.wHour = static_cast<WORD>(nSecondOfDay / 3600);
    st.wMinute = static_cast<WORD>(nSecondOfDay / 60 % 60);
    st.wSecond = static_cast<WORD>(nSecondOfDay % 60);
    return st;
}

struct World {
    World()
    {
        const fs::path example = ExampleDir();
        // Ten machines; the shift control's cells as the copy blocks' sheet has them.
        std::string ini = ShiftSheetIni(ReadText(BenchFixture("ZDcs.ini")), kMachines);
        const std::size_t count = ini.find("MachinesCount=3");
        if (count == std::string::npos) std::exit(1);
        ini.replace(count, 15, "MachinesCount=10");
        WriteText(Dir() / "ZDcs.ini", ini);
        WriteText(Dir() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        WriteText(Dir() / "dcs_copy.ini", CopyIni());
        MakeGlobalXls(Dir() / "global.xls");
        SetIniFileName((Dir() / "ZDcs.ini").string());
        dcs::clock::SetClockForTest(At(36000));
        pIni = LoadIni(Dir());
        pResults = std::make_unique<CDispResults>();
        pFetch = std::make_unique<CDispFetch>();
        pProcess = std::make_unique<CProcessData>();
        pSheet = std::make_unique<CXlsSheet>(&vInfo, (Dir() / "global.xls").string(), 0);
        pShift = std::make_unique<CBenchShiftCtrl>();
        pShift->Init(pSheet.get());
        pCopy = std::make_unique<CCopyXlsToPlc>();
        pCopy->ReadIni((Dir() / "dcs_copy.ini").string());
        site.pSheet = pSheet.get();
        site.pCopy = pCopy.get();
        SetMachineDataSite(&site);
        for (int m = 0; m < kMachines; ++m) {
            auto machine = std::make_unique<CMachineDataObj>(m);
            machine->ReadIni();
            pCopy->DeclareCells(*machine);
            pCopy->CheckInSectionVars(*machine);
            machines_.push_back(std::move(machine));
        }
    }
    ~World()
    {
        machines_.clear();
        SetMachineDataSite(nullptr);
        pCopy.reset();
        pShift.reset();
        pSheet.reset();
        VariantClear(&vInfo);
        pProcess.reset();
        pFetch.reset();
        pResults.reset();
        pIni.reset();
        dcs::clock::ResetClockForTest();
    }
    VARIANT vInfo{};
    std::unique_ptr<CIni> pIni;
    std::unique_ptr<CDispResults> pResults;
    std::unique_ptr<CDispFetch> pFetch;
    std::unique_ptr<CProcessData> pProcess;
    std::unique_ptr<CXlsSheet> pSheet;
    std::unique_ptr<CBenchShiftCtrl> pShift;
    std::unique_ptr<CCopyXlsToPlc> pCopy;
    CBenchSite site;
    std::vector<std::unique_ptr<CMachineDataObj>> machines_;
};

std::unique_ptr<World> g_world;

World& GetWorld()
{
    return SetUpOnce(g_world);
}

// Every tick 11 s after the last one: every section is due for every machine.
void BM_CopyTick_10Machines_5Sections_50Commands(benchmark::State& state)
{
    World& w = GetWorld();
    int nSecond = 36000;
    for (auto _ : state) {
        state.PauseTiming();
        nSecond += 11;
        ++w.site.nTick;
        dcs::clock::SetClockForTest(At(nSecond));
        state.ResumeTiming();
        for (auto& m : w.machines_)
            w.pCopy->PrivatOnTimer(*m);
    }
    state.counters["cells"] = benchmark::Counter(static_cast<double>(kMachines * kSections * kCommands),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CopyTick_10Machines_5Sections_50Commands)->Unit(benchmark::kMillisecond);

// The peer: the same cell reads and writes straight on the sheet's cache, one save at the end.
void BM_CopyTick_Peer_SheetCacheOnly(benchmark::State& state)
{
    World& w = GetWorld();
    long n = 0;
    for (auto _ : state) {
        ++n;
        for (int s = 0; s < kSections; ++s)
            for (int m = 0; m < kMachines; ++m)
                for (int r = 0; r < kCommands; ++r) {
                    const CRef cell(static_cast<std::uint32_t>(40 + 60 * s + r), static_cast<std::uint32_t>(7 + m));
                    if (r < 25)
                        benchmark::DoNotOptimize(w.pSheet->GetValue(cell));
                    else
                        w.pSheet->SetValue(tagZarvoVARIANT(static_cast<LONG>((n + r) & 0xFFFF)), cell);
                }
        w.pSheet->WriteToFile();
    }
}
BENCHMARK(BM_CopyTick_Peer_SheetCacheOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return RunMachineBench(argc, argv, {.dir = Dir(), .pszXlsLibrary = ZXLS_LIBRARY}, g_world);
}
