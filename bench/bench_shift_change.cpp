// A whole shift change of 10 machines: EVT_CREATE_SHIFT_INFO through the event list to the
// shift control, which queues the file events; the machines save and close their files, the
// shift directories rotate (the oldest shift into the archive), and every machine makes its
// new shift's files from the example installation's templates (its 26 KB shift spreadsheet,
// CSV templates of twelve header lines), declares and reads its ranges and writes the sheet.
// Target: below 5 s. Next to it the peer of the same file traffic done with plain copies and
// renames: per machine three files copied from the templates and the directories rotated.
#include "collection/core/Dispatchers.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/ShiftArchive.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/ShiftCtrl.h"
#include "collection/machinedata/XlsSheet.h"
#include "platform/com/Com.h"
#include "platform/oleaut/Clock.h"

#include "bench/BenchDir.h"
#include "bench/MachineBench.h"

#include <benchmark/benchmark.h>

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

DCS_BENCH_DIR("bench_shift_change")

// global.xls with the shift control's blocks: shifts A 06:00, B 14:00, D 22:00 every day (C is
// never current), all active, automatic shift change on.
void MakeGlobalXls(const fs::path& path)
{
    const char* script = "import sys, xlwt\n"
                         "book = xlwt.Workbook(); ws = book.add_sheet('global')\n"
                         "ws.write(0, 1, 0.0)\n"
                         "for i in range(3):\n"
                         "    ws.write(1 + i, 1, ('Header %d' % i).ljust(40))\n"
                         "    ws.write(6 + i, 1, ('Brand %d' % i).ljust(40))\n"
                         "ws.write(4, 1, 0.0); ws.write(5, 1, 1.0)\n"
                         "for r in range(7):\n"
                         "    for c in range(4):\n"
                         "        ws.write(9 + r, 1 + c, 1.0)\n"
                         "        ws.write(18 + r, 1 + c, (6.0, 14.0, 22.0, 22.0)[c] / 24.0)\n"
                         "for i in range(8):\n"
                         "    ws.write(9 + i, 5, ('Op%d' % i).ljust(40))\n"
                         "book.save(sys.argv[1])\n";
    MakeXlsWithPython(script, path);
}

// The core object's part of a shift change: the directory moves at EVT_FILE_MOVE.
class CDirectoryMoves : public CProcessEvents
{
  public:
    void ProcessEvent(const tagEventEntry& entry) override
    {
        if (entry.nEventType != EVT_FILE_MOVE) return;
        const CIni* pIni = CIni::GetThisPtr();
        CShiftArchive(GetIniFileName(), pIni->m_nShiftDirs, pIni->m_strArchivDir, 0).MoveDirectories();
    }
};

class CBenchShiftCtrl : public CShiftCTRL
{
  protected:
    void InvalidateMainWindow() override {}
};

SYSTEMTIME At(long long nHours)
{
    // Monday 14 December 2026 06:00:30 plus the hours.
    const COleDateTime t = COleDateTime(2026, 12, 14, 6, 0, 30) + COleDateTimeSpan(0, static_cast<int>(nHours), 0, 0);
    SYSTEMTIME st{};
    t.GetAsSystemTime(st);
    return st;
}

struct World {
    World()
    {
        const fs::path example = ExampleDir();
        std::string ini = ShiftSheetIni(ReadText(BenchFixture("ZDcs.ini")), kMachines);
        auto replace = [&ini](const std::string& what, const std::string& with) {
            const std::size_t at = ini.find(what);
            if (at == std::string::npos) std::exit(1);
            const std::size_t eol = ini.find_first_of("\r\n", at);
            ini.replace(at, eol - at, with);
        };
        replace("MachinesCount=", "MachinesCount=10");
        replace("ArchivDir=", "ArchivDir=" + (Dir() / "Archiv").string());
        WriteText(Dir() / "ZDcs.ini", ini);
        WriteText(Dir() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        WriteText(Dir() / "History.csv", kCsvTemplate);
        WriteText(Dir() / "Trend.csv", kCsvTemplate);
        for (int m = 0; m < kMachines; ++m)
            fs::copy_file(BenchFixture("d700.xls"), Dir() / ("d70" + std::to_string(m) + ".xls"));
        fs::create_directories(Dir() / "Archiv");
        MakeGlobalXls(Dir() / "global.xls");
        SetIniFileName((Dir() / "ZDcs.ini").string());
        dcs::clock::SetClockForTest(At(0));

        pIni = LoadIni(Dir());
        pEvents = std::make_unique<CEventList>();
        pRequests = std::make_unique<CServerRequestList>();
        pResults = std::make_unique<CDispResults>();
        pFetch = std::make_unique<CDispFetch>();
        pProcess = std::make_unique<CProcessData>();
        // Receivers in the service's order: the core object, the shift control, the machines.
        pMoves = std::make_unique<CDirectoryMoves>();
        pSheet = std::make_unique<CXlsSheet>(&vInfo, (Dir() / "global.xls").string(), 0);
        pShift = std::make_unique<CBenchShiftCtrl>();
        pShift->Init(pSheet.get());
        InstallMachineFiles();
        for (int m = 0; m < kMachines; ++m) {
            auto machine = std::make_unique<CMachineDataObj>(m);
            machine->Init();
            machines_.push_back(std::move(machine));
        }
        // The first shift's files.
        pEvents->AddEvent(tagEventEntry(EVT_CREATE_SHIFT_INFO));
        pEvents->OnProcessEvent();
    }
    ~World()
    {
        machines_.clear();
        SetMachineFileWorkFactory(nullptr);
        pShift.reset();
        pSheet.reset();
        VariantClear(&vInfo);
        pMoves.reset();
        pProcess.reset();
        pFetch.reset();
        pResults.reset();
        pRequests.reset();
        pEvents.reset();
        pIni.reset();
        dcs::clock::ResetClockForTest();
    }
    VARIANT vInfo{};
    std::unique_ptr<CIni> pIni;
    std::unique_ptr<CEventList> pEvents;
    std::unique_ptr<CServerRequestList> pRequests;
    std::unique_ptr<CDispResults> pResults;
    std::unique_ptr<CDispFetch> pFetch;
    std::unique_ptr<CProcessData> pProcess;
    std::unique_ptr<CDirectoryMoves> pMoves;
    std::unique_ptr<CXlsSheet> pSheet;
    std::unique_ptr<CBenchShiftCtrl> pShift;
    std::vector<std::unique_ptr<CMachineDataObj>> machines_;
};

std::unique_ptr<World> g_world;

World& GetWorld()
{
    return SetUpOnce(g_world);
}

long long g_nHours = 0;

// Each change moves the clock 8 hours on into the next shift.
void BM_ShiftChange_10Machines(benchmark::State& state)
{
    World& w = GetWorld();
    std::size_t nFiles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g_nHours += 8;
        dcs::clock::SetClockForTest(At(g_nHours));
        const std::string strBefore = w.pShift->GetShiftInfo().FileSuffix;
        state.ResumeTiming();
        w.pEvents->AddEvent(tagEventEntry(EVT_BEFORE_SHIFT_END));
        w.pEvents->AddEvent(tagEventEntry(EVT_SHIFT_END));
        w.pEvents->AddEvent(tagEventEntry(EVT_CREATE_SHIFT_INFO));
        w.pEvents->OnProcessEvent();
        state.PauseTiming();
        if (w.pShift->GetShiftInfo().FileSuffix == strBefore) state.SkipWithError("no new shift");
        nFiles = 0;
        for (const auto& e : fs::directory_iterator(Dir() / "Shift.1"))
            nFiles += e.is_regular_file() ? 1 : 0;
        if (nFiles != 3 * kMachines) state.SkipWithError("the new shift's files are missing");
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(nFiles);
}
BENCHMARK(BM_ShiftChange_10Machines)->Unit(benchmark::kMillisecond)->Iterations(10);

// The peer: the same directory rotation and template copies with plain file calls.
void BM_ShiftChange_Peer_PlainCopies(benchmark::State& state)
{
    const fs::path root = Dir() / "peer";
    for (int n = 1; n <= 4; ++n)
        fs::create_directories(root / ("Shift." + std::to_string(n)));
    int nShift = 0;
    for (auto _ : state) {
        ++nShift;
        fs::remove_all(root / "Shift.4");
        for (int n = 3; n >= 1; --n)
            fs::rename(root / ("Shift." + std::to_string(n)), root / ("Shift." + std::to_string(n + 1)));
        fs::create_directories(root / "Shift.1");
        for (int m = 0; m < kMachines; ++m) {
            const std::string base = "70" + std::to_string(m) + "_" + std::to_string(nShift);
            fs::copy_file(Dir() / ("d70" + std::to_string(m) + ".xls"), root / "Shift.1" / ("D" + base + ".xls"));
            fs::copy_file(Dir() / "History.csv", root / "Shift.1" / ("H" + base + ".csv"));
            fs::copy_file(Dir() / "Trend.csv", root / "Shift.1" / ("T" + base + ".csv"));
        }
    }
}
BENCHMARK(BM_ShiftChange_Peer_PlainCopies)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    // The example's d700.xls has no cell records (or cells of another kind) at some of the
    // machine's own cells: each new shift's first write of them is reported.
    return RunMachineBench(argc, argv,
                           {.dir = Dir(),
                            .pszXlsLibrary = ZXLS_LIBRARY,
                            .afterTexts = [] { CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING; }},
                           g_world);
}
