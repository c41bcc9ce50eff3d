// The status, speed and warning objects of the machines: one timer tick of the three objects
// for 10 machines with 64 statuses and 256 warnings each (target below 10 ms), over real result
// files (the status-sheet template through ZXls in process) and the in-memory HMI link; and an
// operator override that searches a History.csv of 10 MB without a stop line (target
// below 200 ms once), then the ticks after it, which must not search again.
#include "collection/core/Dispatchers.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/SpeedDataObj.h"
#include "collection/machinedata/StatusDataObj.h"
#include "collection/machinedata/WarningDataObj.h"
#include "collection/machinedata/tests/MemoryVisiLink.h"
#include "platform/base/Format.h"
#include "platform/com/Com.h"
#include "platform/oleaut/Clock.h"

#include "bench/BenchDir.h"
#include "bench/MachineBench.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace dcs::bench;
// Machine index 0 is section M01 with type 700, index 9 is section M10 with type 709. World also
// writes this count to MachinesCount, so the ini and the loops stay in step.
constexpr int kMachines = 10;
// A word carries 16 warnings, so WarningCounters becomes 16 * 16 = 256, and the link gets values
// for Word01 to Word16 from the same constant.
constexpr int kWords = 16; // 256 warnings
// Goes both to the shift control and into the name of the big History file, H700_171226_A1.csv.
// The two must agree, or the file written beforehand would not carry the name of the shift that
// machine 0 runs.
const char* const kSuffix = "_171226_A1";

DCS_BENCH_DIR("bench_machine_status")

std::string Header(long nLines)
{
    std::string text;
    char line[64];
    // The ninth of the twelve header lines gives the line count. nLines includes the header
    // itself, so a file without data lines takes Header(12) and one with n data lines Header(12 +
    // n).
    for (int n = 1; n <= 12; ++n) {
        if (n == 9)
            std::snprintf(line, sizeof line, "Lines;%ld;c;d;\r\n", nLines);
        else
            std::snprintf(line, sizeof line, "h%d;b;c;d;\r\n", n);
        text += line;
    }
    return text;
}

// g_site is defined before g_world and so is destroyed after it; the pointer given to
// SetMachineDataSite stays valid until World's destructor takes it back.
class CSite : public CMachineDataSite
{
  public:
    bool IsVisiConnected() override { return true; }
    CMachineShiftControl* GetShiftControl() override { return &shift; }
    // No sheet is handed out: the speed limits come from CGlobalCells instead, which answers
    // fetches of global cells.
    CXlsSheet* GetGlobalSheet() override { return nullptr; }
    bool CheckMachineFiles() override { return true; }
    std::string GetProgramVersionText() override { return "ZDcsExe, bench"; }
    CBenchShift shift{kSuffix};
} g_site;

// The global sheet's speed tables: limits 100, 200, 300 for every machine.
class CGlobalCells : public CProcessFetch
{
  public:
    bool FetchValue(const tagValueLocation& l, tagZarvoVARIANT& v) override
    {
        // Locations of another kind are turned down with v left as it was.
        if (l.nKind != LOC_GLOBAL_XLS) return false;
        const CRef cell(l.strName);
        // m_nRow counts from 0. Machine 1's table starts in B40: row 39 gives (39 + 1) % 10 = 0
        // and so 100, B41 gives 200 and B42 gives 300. The formula fits the other machines too
        // because their tables also start in rows divisible by 10.
        v = tagZarvoVARIANT(static_cast<LONG>(100 * (1 + (static_cast<long>(cell.m_nRow) + 1) % 10)));
        return true;
    }
};

// Ten machines of types 700 to 709 (64 statuses, 256 warnings, 4 speed ranges) with their
// current shift started; machine 0's History.csv holds 10 MB of lines without a stop.
struct World {
    World()
    {
        const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
        std::string ini = ReadText(BenchFixture("ZDcs.ini"));
        // Sets one key in the ini text: an existing line is replaced, a missing one is added. The
        // section must already exist, otherwise the program ends with code 1.
        const auto set = [&ini](const std::string& strSection, const std::string& strKey, const std::string& value) {
            const std::size_t sec = ini.find(dcs::base::Format("[%s]", strSection.c_str()));
            if (sec == std::string::npos) std::exit(1);
            const std::size_t key = ini.find(dcs::base::Format("\n%s=", strKey.c_str()), sec);
            const std::size_t next = ini.find("\n[", sec + 1);
            // The same key can stand in several sections (Type is in the machine sections), so a
            // hit behind the next section header does not count as this section's key.
            if (key != std::string::npos && (next == std::string::npos || key < next)) {
                // The line is replaced up to its carriage return, which keeps the line end in
                // place; the fixture therefore needs CRLF line ends.
                const std::size_t eol = ini.find('\r', key + 1);
                ini.replace(key + 1, eol - key - 1, dcs::base::Format("%s=%s", strKey.c_str(), value.c_str()));
            } else {
                // A missing key goes directly below the section header, where it cannot slip into
                // the next section.
                const std::size_t eol = ini.find('\n', sec);
                ini.insert(eol + 1, dcs::base::Format("%s=%s\r\n", strKey.c_str(), value.c_str()));
            }
        };
        set("general", "MachinesCount", std::to_string(kMachines));
        set("general", "TotalTimeCounters", "4");
        set("general", "SaveInterval", "100000");
        set("StatusValues", "TotalTime01", "1");
        set("StatusValues", "TotalTime02", "2,3-20");
        set("StatusValues", "TotalTime03", "1-40");
        set("StatusValues", "TotalTime04", "41-59");
        set("StatusValues", "Software_Error", "60");
        set("StatusValues", "DCS_Stop", "61");
        set("StatusValues", "PlcNotReady", "62");
        set("StatusValues", "VisiDisconnected", "63");
        set("VisiWin", "Warnings", "$$$.Alarm.Word%%");
        set("Data_xls", "StatusRange", "C30");
        set("Data_xls", "WarningRange", "F30");
        // Sections that the fixture lacks are first appended with empty keys, because set() needs
        // the section to be there; after that fixture and added machines are filled alike. The
        // speed and target tables lie ten rows apart: B40 and F40 for machine 1, B130 and F130 for
        // machine 10.
        for (int m = 1; m <= kMachines; ++m) {
            char section[8], table[24];
            std::snprintf(section, sizeof section, "M%02i", m);
            std::snprintf(table, sizeof table, "SpeedMachine%02i", m);
            if (ini.find(dcs::base::Format("[%s]", section)) == std::string::npos)
                ini += dcs::base::Format("\r\n[%s]\r\nType=\r\nTypeAppendix=\r\nTopic=\r\nSerialNo=\r\n"
                                         "StatusCounters=\r\nWarningCounters=\r\nRejectCounters=8\r\n"
                                         "UniversalCounters=4\r\nPresetCounters=48\r\nTrends=0\r\nSpeedRanges=\r\n",
                                         section);
            set(section, "Type", dcs::base::Format("7%02d", m - 1));
            set(section, "Topic", dcs::base::Format("Machine%d", m));
            set(section, "SerialNo", dcs::base::Format("7%02d-%d", m - 1, m));
            set(section, "StatusCounters", "64");
            set(section, "WarningCounters", std::to_string(16 * kWords));
            set(section, "SpeedRanges", "4");
            set("global_xls", table, dcs::base::Format("B%d", 30 + 10 * m));
            char target[24];
            std::snprintf(target, sizeof target, "TargetMachine%02i", m);
            set("global_xls", target, dcs::base::Format("F%d", 30 + 10 * m));
        }
        WriteText(Dir() / "ZDcs.ini", ini);
        WriteText(Dir() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        WriteText(Dir() / "History.csv", Header(12));
        WriteText(Dir() / "Trend.csv", Header(12));
        const fs::path sheet = fs::path(DCS_SOURCE_DIR) / "collection/machinedata/tests/fixtures/status_sheet.xls";
        // copy_file throws when the target exists, so set-up needs a folder without sheets from an
        // earlier run.
        for (int m = 0; m < kMachines; ++m)
            fs::copy_file(sheet, Dir() / dcs::base::Format("d7%02d.xls", m));
        // Has to be on disk before the loop below creates the shift files and starts the shift of
        // machine 0.
        WriteBigHistory();

        SetIniFileName((Dir() / "ZDcs.ini").string());
        // The destructor takes these objects down in the reverse order, after the machines that
        // work with them. Keep the two in step when adding one.
        events = std::make_unique<CEventList>();
        results = std::make_unique<CDispResults>();
        fetch = std::make_unique<CDispFetch>();
        process = std::make_unique<CProcessData>();
        pIni = LoadIni(Dir());
        global = std::make_unique<CGlobalCells>();
        link = std::make_unique<dcs_memlink::CMemoryVisiLink>();
        // Machines run at speed 150 with three active warnings per word.
        for (int m = 0; m < kMachines; ++m) {
            const std::string strType = dcs::base::Format("7%02d", m);
            link->values[strType + ".PLC.Ready"] = tagZarvoVARIANT(LONG{1});
            link->values[strType + ".Machine.Status"] = tagZarvoVARIANT(LONG{1});
            link->values[strType + ".Machine.Override"] = tagZarvoVARIANT(LONG{0});
            link->values[strType + ".Machine.Speed"] = tagZarvoVARIANT(LONG{150});
            // The keys follow the Warnings pattern set in the ini above, with the type for $$$ and
            // the two-digit word number for %%: 700.Alarm.Word01 for the first machine.
            for (int w = 1; w <= kWords; ++w)
                link->values[dcs::base::Format("%s.Alarm.Word%02d", strType.c_str(), w)] =
                    tagZarvoVARIANT(LONG{0x0107});
        }
        // Site, file layer and the three factories are installed before the first machine is made,
        // since the check in the loop expects exactly three data objects per machine.
        SetMachineDataSite(&g_site);
        InstallMachineFiles();
        InstallStatusDataObjFactory();
        InstallWarningDataObjFactory();
        InstallSpeedDataObjFactory();
        // The clock starts at the same moment that the shift events carry, so both agree whatever
        // the time of the real run.
        dcs::clock::SetClockForTest(Start());
        for (int m = 0; m < kMachines; ++m) {
            auto machine = std::make_unique<CMachineDataObj>(m);
            machine->Init();
            machine->ProcessEvent(tagEventEntry(EVT_VISI_START));
            machine->ProcessEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES, Start()));
            machine->ProcessEvent(tagEventEntry(EVT_SHIFT_START, Start()));
            // Ends the program rather than timing machines that have no result files or lack an
            // object. StatusOf also builds on this set of objects.
            if (!machine->HasCurrentShiftFiles() || machine->GetDataObjCount() != 3) std::exit(3);
            machines.push_back(std::move(machine));
        }
        // Empties the queue of what set-up left in it, so that the measurements start with no
        // events waiting.
        tagEventEntry e;
        while (events->GetNextEvent(e)) {
        }
        // The template has no records at some of the machine's own cells (version and
        // configuration block): what set-up reported is not the objects' work.
        CBasicError::ClearErrorList();
    }
    ~World()
    {
        // The machines go first, while the site, the link and the dispatchers still exist; only
        // then are the global pointers and factories taken back.
        machines.clear();
        SetMachineDataSite(nullptr);
        link.reset();
        SetMachineFileWorkFactory(nullptr);
        ResetDataObjFactories();
        global.reset();
        pIni.reset();
        process.reset();
        fetch.reset();
        results.reset();
        events.reset();
        dcs::clock::ResetClockForTest();
    }
    // Static, so that g_tNow can be initialised from it before a World exists. The fields not set
    // here stay 0, which gives 06:00:00 sharp.
    static SYSTEMTIME Start()
    {
        SYSTEMTIME st{};
        st.wYear = 2026;
        st.wMonth = 12;
        st.wDay = 17;
        st.wHour = 6;
        return st;
    }
    // Machine 0's History.csv of the current shift: about 10 MB of A, S and W lines, none of
    // them a stop.
    static void WriteBigHistory()
    {
        const char* const lines[] = {"06:00:00;A;1   ;-1 ;    ;;\r\n", "06:00:01;W;17;-10;;\r\n",
                                     "06:00:02;S;2; ; ;;\r\n", "06:00:03;A;2   ;-1 ;    ;;\r\n",
                                     "06:00:04;W;17;-20;;\r\n"};
        std::string body;
        long n = 0;
        // Whole lines are added until 10 MiB is reached. Five lines take 118 bytes, so the loop
        // ends at 10,485,765 bytes after n = 444,312 lines, and the header states 444,324.
        while (body.size() < 10u * 1024 * 1024) {
            body.append(lines[n % 5]);
            ++n;
        }
        fs::create_directories(Dir() / "Shift.1");
        WriteText(Dir() / "Shift.1" / dcs::base::Format("H700%s.csv", kSuffix), Header(12 + n) + body);
        g_nBigLines = 12 + n;
    }
    // Static because WriteBigHistory is; the override benchmark reports it as its "lines" counter.
    static inline long g_nBigLines = 0;

    std::unique_ptr<CEventList> events;
    std::unique_ptr<CDispResults> results;
    std::unique_ptr<CDispFetch> fetch;
    std::unique_ptr<CProcessData> process;
    std::unique_ptr<CIni> pIni;
    std::unique_ptr<CGlobalCells> global;
    std::unique_ptr<dcs_memlink::CMemoryVisiLink> link;
    std::vector<std::unique_ptr<CMachineDataObj>> machines;
};

std::unique_ptr<World> g_world;

// The benchmarks share one World, so what one leaves behind in machines, files and link is the
// starting point of the next.
World& GetWorld()
{
    return SetUpOnce(g_world);
}

// Event time for the tick benchmarks. It is kept outside them so that it only moves forward, even
// when the library calls a benchmark function several times to find its iteration count.
COleDateTime g_tNow{COleDateTime(World::Start())};

// One tick of the status, speed and warning objects of every machine (the machine's own share,
// the periodic save, is not part of it; the buffered lines are written outside the timing).
void BM_Tick_3Objects_10Machines(benchmark::State& state)
{
    World& w = GetWorld();
    long n = 0;
    for (auto _ : state) {
        // One second, as a fraction of a day.
        g_tNow += COleDateTimeSpan(1.0 / 86400);
        const tagEventEntry e(EVT_TIMER, g_tNow);
        // 10 machines with 3 objects make 30 handler calls per iteration, with the same event for
        // each.
        for (auto& machine : w.machines)
            for (std::size_t i = 0; i < machine->GetDataObjCount(); ++i)
                machine->GetDataObj(i)->ProcessEvent(&e);
        // The ticks can add lines to the CSV buffers, which must not grow for the whole run. They
        // are emptied after every 500th tick with the timer stopped.
        if (++n % 500 == 0) {
            state.PauseTiming();
            for (auto& machine : w.machines)
                machine->GetFiles().WriteCurrentFiles();
            state.ResumeTiming();
        }
    }
    state.counters["machines"] = kMachines;
}
BENCHMARK(BM_Tick_3Objects_10Machines)->Unit(benchmark::kMillisecond);

CStatusDataObj& StatusOf(CMachineDataObj& machine)
{
    // The cast is unchecked: it relies on the status object being the first data object of a
    // machine.
    return static_cast<CStatusDataObj&>(*machine.GetDataObj(0));
}

// The operator gives a stop a reason while no stop line exists: one search through all lines.
// Each run asks for another status, so each one searches.
void BM_BackdateOverride_10MB_History_NoStop(benchmark::State& state)
{
    World& w = GetWorld();
    CStatusDataObj& status = StatusOf(*w.machines[0]);
    // The three runs ask for 41, 42 and 43, which lie in the range 41-59 given to TotalTime04.
    long c = 41;
    // The count belongs to the object and keeps running, so only the difference tells what this
    // benchmark caused.
    const std::uint64_t nBefore = status.GetHistorySearchCount();
    for (auto _ : state)
        status.BackdateOverride(c++);
    state.counters["searches"] = static_cast<double>(status.GetHistorySearchCount() - nBefore);
    state.counters["lines"] = static_cast<double>(World::g_nBigLines);
}
// The iteration count is fixed because each run uses up a status: more than 19 would go past 59
// into the values 60 to 63 that the ini assigns to special states.
BENCHMARK(BM_BackdateOverride_10MB_History_NoStop)->Unit(benchmark::kMillisecond)->Iterations(3);

// The ticks after that override: the override variable still holds it, nothing is searched.
void BM_StatusTick_AfterOverride_10MB_History(benchmark::State& state)
{
    World& w = GetWorld();
    CMachineDataObj& machine = *w.machines[0];
    CStatusDataObj& status = StatusOf(machine);
    w.link->values["700.Machine.Override"] = tagZarvoVARIANT(LONG{45});
    g_tNow += COleDateTimeSpan(1.0 / 86400);
    tagEventEntry first(EVT_TIMER, g_tNow);
    // This first tick takes in the new override outside the timing; any search it causes falls
    // before the count is read.
    status.ProcessEvent(&first);
    const std::uint64_t nAfterFirst = status.GetHistorySearchCount();
    for (auto _ : state) {
        g_tNow += COleDateTimeSpan(1.0 / 86400);
        const tagEventEntry e(EVT_TIMER, g_tNow);
        status.ProcessEvent(&e);
    }
    // Stays at 0 as long as the timed ticks start no search.
    state.counters["searches"] = static_cast<double>(status.GetHistorySearchCount() - nAfterFirst);
    // The link is shared with the other benchmarks, so the override goes back to its set-up value.
    w.link->values["700.Machine.Override"] = tagZarvoVARIANT(LONG{0});
}
BENCHMARK(BM_StatusTick_AfterOverride_10MB_History)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // World clears the error list as its last step, which is what makes the label true.
    return RunMachineBench(
        argc, argv, {.dir = Dir(), .pszXlsLibrary = ZXLS_LIBRARY, .pszErrorsLabel = "errors reported after set-up"},
        g_world);
}
