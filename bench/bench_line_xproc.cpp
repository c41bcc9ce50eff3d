// The collection service (ZDcsExe) and the HMI runtime (hmiruntime) in their own processes on a
// generated line of 10 machines (scripts/make_line_bench.py lays it out; DCS_BENCH_LINE_MACHINES
// sets another number): the runtime starts
// the service through COM and plays the line's scenario on a plant clock at the real rate, the
// service writes its timing record (DCS_TIMING_FILE), and the figures come from that record:
//
//   HMI changes per second    variable elements the service's sink took in from the runtime's
//                             change reports during the scenario's rate phase, and the longest
//                             tick (its delivery run of everything queued) meanwhile
//   burst drained             from the scenario's burst (20 additions to each reject counter of
//                             every machine at once) to the end of the delivery run that took
//                             the last of them out of the queue
//   quiet tick                ticks with no HMI change queued, no save and no shift change: the
//                             timer event through every machine object
//   periodic save             a machine's save of its files, and all machines' saves of one tick
//   shift change              from the delivery of the shift's end to that of the next start
//
// One run of the line takes about 70 s.
#include "platform/win/Process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// The scenario's times (make_line_bench.py), in seconds of the plant clock from its start.
constexpr const char* kClockStart = "2026-03-02 13:59:05";
constexpr double kRateFrom = 20, kRateTo = 40, kBurst = 45, kShift = 55, kEnd = 66;
// The line's size: 10 machines, or DCS_BENCH_LINE_MACHINES (1..200).
int LineMachines()
{
    const char* text = std::getenv("DCS_BENCH_LINE_MACHINES");
    const int n = text ? std::atoi(text) : 0;
    return n >= 1 && n <= 200 ? n : 10;
}
const int kMachines = LineMachines();
const long kBurstChanges = 20L * 60 * kMachines; // rounds x reject counters x machines

struct Record {
    std::string kind;
    double tEnd = 0; // real ms since 1970
    double ms = 0;
    long n1 = -1, n2 = -1, n3 = -1, n4 = -1;
};

struct Figures {
    double changesPerSecond = 0, maxLoadTickMs = 0, maxLoadTickEvents = 0, medianLoadTickMs = 0, maxLoadTickCpuMs = 0;
    double burstDrainMs = -1, burstRunMs = 0, burstQueued = 0, burstTakenIn = 0;
    double quietTickMaxMs = 0, quietTickMedianMs = 0, quietTicks = 0, quietTickCalls = 0, quietTickCpuMs = 0;
    double saveMaxMs = 0, saveTickMaxMs = 0, saves = 0;
    double shiftMs = -1, shiftCpuMs = 0;
    bool ran = false;
    std::string error;
};

Figures g_figures;

std::vector<Record> ReadRecords(const fs::path& file)
{
    std::vector<Record> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Record r;
        if (fields >> r.kind >> r.tEnd >> r.ms) {
            fields >> r.n1 >> r.n2 >> r.n3 >> r.n4;
            out.push_back(r);
        }
    }
    return out;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Evaluate(const std::vector<Record>& records, double anchorMs, Figures& f)
{
    auto at = [anchorMs](double t) { return anchorMs + t * 1000.0; };
    // Rate phase: whole seconds inside it (the first and last second left out).
    const double from = at(kRateFrom + 1), to = at(kRateTo - 1);
    double changes = 0;
    std::vector<double> load;
    for (const Record& r : records) {
        if (r.kind == "sink" && r.tEnd >= from && r.tEnd < to) changes += static_cast<double>(r.n2);
        // Every tick that ran during the phase, also one that began before it.
        if (r.kind == "tick" && r.tEnd >= from && r.tEnd - r.ms < to) {
            f.maxLoadTickMs = std::max(f.maxLoadTickMs, r.ms);
            f.maxLoadTickEvents = std::max(f.maxLoadTickEvents, static_cast<double>(r.n1));
            f.maxLoadTickCpuMs = std::max(f.maxLoadTickCpuMs, static_cast<double>(r.n4) / 1000.0);
            load.push_back(r.ms);
        }
    }
    f.medianLoadTickMs = Median(load);
    f.changesPerSecond = changes / ((to - from) / 1000.0);
    // Burst: the changes taken in from its reports, then the runs until the queue held none of them.
    const double burst = at(kBurst);
    double takenIn = 0;
    for (const Record& r : records) {
        // Up to the shift change, whose reset requests bring changes of their own.
        if (r.tEnd < burst || r.tEnd >= at(kShift)) continue;
        if (r.kind == "sink") takenIn += static_cast<double>(r.n2);
        if ((r.kind == "tick" || r.kind == "deliver") && r.n2 > 0 && takenIn > 0) {
            f.burstQueued += static_cast<double>(r.n2);
            f.burstRunMs = std::max(f.burstRunMs, r.ms);
            f.burstDrainMs = r.tEnd - burst;
            if (f.burstQueued >= takenIn) break;
        }
    }
    f.burstTakenIn = takenIn;
    // Quiet ticks: before the rate phase (after the start) and after the shift change.
    // Ticks with a periodic save or a shift change count as those.
    std::vector<double> quiet, calls, cpu;
    bool bSaved = false;
    for (const Record& r : records) {
        if (r.kind == "save" || r.kind == "shift") bSaved = true;
        if (r.kind != "tick") continue;
        const bool bSaveTick = bSaved;
        bSaved = false;
        if (r.n2 == 0 && !bSaveTick &&
            ((r.tEnd >= at(8) && r.tEnd < at(kRateFrom)) || (r.tEnd >= at(kShift + 3) && r.tEnd < at(kEnd)))) {
            quiet.push_back(r.ms);
            calls.push_back(static_cast<double>(r.n3));
            cpu.push_back(static_cast<double>(r.n4) / 1000.0);
        }
    }
    f.quietTicks = static_cast<double>(quiet.size());
    f.quietTickMedianMs = Median(quiet);
    f.quietTickCalls = Median(calls);
    f.quietTickCpuMs = Median(cpu);
    f.quietTickMaxMs = quiet.empty() ? 0 : *std::max_element(quiet.begin(), quiet.end());
    // Saves: each machine's, and the sum of the saves between two ticks (one tick's saves).
    double tickSum = 0;
    for (const Record& r : records) {
        if (r.kind == "save" && r.tEnd >= at(5)) {
            f.saveMaxMs = std::max(f.saveMaxMs, r.ms);
            tickSum += r.ms;
            ++f.saves;
        } else if (r.kind == "tick") {
            f.saveTickMaxMs = std::max(f.saveTickMaxMs, tickSum);
            tickSum = 0;
        } else if (r.kind == "shift") {
            f.shiftMs = std::max(f.shiftMs, r.ms);
            f.shiftCpuMs = static_cast<double>(r.n1) / 1000.0;
        }
    }
}

bool Run(const std::vector<std::string>& args, const std::string& dir, std::string& error)
{
    const dcs::win::RunResult r = dcs::win::RunProgram(args, 600000, true, dir);
    if (r.status == dcs::win::RunStatus::Exited && r.exitCode == 0) return true;
    error = args[0] + (r.status == dcs::win::RunStatus::Exited ? " exited with " + std::to_string(r.exitCode)
                                                               : std::string(" did not run to its end"));
    return false;
}

bool RunLine(const fs::path& work, Figures& f)
{
    const std::string bin = DCS_BIN_DIR;
    const fs::path c = work / "c", dcs = c / "ZarvoDcs";
    for (const char* sub : {"data", "registry", "run"})
        fs::create_directories(work / sub);
    fs::permissions(work / "run", fs::perms::owner_all);
    setenv("DCS_DATA_DIR", (work / "data").c_str(), 1);
    setenv("DCS_REGISTRY_DIR", (work / "registry").c_str(), 1);
    setenv("DCS_COM_RUNTIME_DIR", (work / "run").c_str(), 1);
    setenv("DCS_DRIVE_C", c.c_str(), 1);
    setenv("TZ", "UTC", 1);
    for (const char* name : {"ZarvoDcsDir", "VisuDir", "Alarms", "Warnings", "Rejects", "FileID", "MaxPresets",
                             "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DCS_CLOCK_START", "DCS_CLOCK_RATE",
                             "DCS_CLOCK_ANCHOR", "DCS_TIMING_FILE"})
        unsetenv(name);
    std::string& e = f.error;
    if (!Run({"/usr/bin/python3", std::string(DCS_SOURCE_DIR) + "/scripts/make_line_bench.py", c.string(), "--machines",
              std::to_string(kMachines), "--setupcopy32", bin + "/setupcopy32"},
             {}, e))
        return false;
    for (const char* server : {"ZXls", "ZVisuMdb", "ZPresetsMdb"})
        if (!Run({bin + "/dcs-regsvr", bin + "/" + server + ".so"}, {}, e)) return false;
    // setupcopy32 fills the templates of every machine type once; the service runs it again.
    Run({(dcs / "setupcopy32").string()}, dcs.string(), e);
    e.clear();
    fs::copy_file(bin + "/ZDcsExe", dcs / "ZDcsExe", fs::copy_options::overwrite_existing);
    fs::create_directories(dcs / "Backup");
    if (!Run({(dcs / "ZDcsExe").string(), "/RegServer"}, {}, e) || !Run({bin + "/hmiruntime", "/RegServer"}, {}, e))
        return false;

    const fs::path timing = work / "timing.txt";
    const double anchor = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char anchorText[32];
    std::snprintf(anchorText, sizeof anchorText, "%.3f", anchor);
    setenv("DCS_CLOCK_START", kClockStart, 1);
    setenv("DCS_CLOCK_RATE", "1", 1);
    setenv("DCS_CLOCK_ANCHOR", anchorText, 1);
    setenv("DCS_TIMING_FILE", timing.c_str(), 1);
    const bool ok = Run({bin + "/hmiruntime", (c / "Mira2000" / "Runtime" / "bench.ini").string()}, {}, e);
    unsetenv("DCS_TIMING_FILE");
    Evaluate(ReadRecords(timing), anchor * 1000.0, f);
    return ok;
}

void BM_Line10MachinesTwoProcesses(benchmark::State& state)
{
    for (auto _ : state) {
        char dir[] = "/tmp/dcs_bench_line_XXXXXX";
        if (!mkdtemp(dir)) {
            state.SkipWithError("no work folder");
            return;
        }
        g_figures = Figures{};
        g_figures.ran = RunLine(dir, g_figures);
        if (!std::getenv("DCS_BENCH_KEEP")) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        } else {
            std::printf("work folder kept: %s\n", dir);
        }
        if (!g_figures.ran) {
            state.SkipWithError(g_figures.error.c_str());
            return;
        }
    }
    const Figures& f = g_figures;
    state.counters["changes_per_s"] = f.changesPerSecond;
    state.counters["load_tick_max_ms"] = f.maxLoadTickMs;
    state.counters["burst_drain_ms"] = f.burstDrainMs;
    state.counters["quiet_tick_max_ms"] = f.quietTickMaxMs;
    state.counters["save_max_ms"] = f.saveMaxMs;
    state.counters["shift_change_ms"] = f.shiftMs;
}
BENCHMARK(BM_Line10MachinesTwoProcesses)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

const char* Verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void PrintTable()
{
    const Figures& f = g_figures;
    if (!f.ran) return;
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("\nZDcsExe and hmiruntime, %d machines, two processes (load average %.1f on %ld processors)\n",
                kMachines, load[0], sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  %-44s %10.0f /s   target >= 5000   %s\n", "HMI changes taken in (rate phase)", f.changesPerSecond,
                Verdict(f.changesPerSecond >= 5000));
    std::printf("  %-44s %10.1f ms   target < 200     %s  (median %.1f ms; %.0f events at most; CPU of the "
                "service thread %.1f ms at most)\n",
                "longest tick meanwhile", f.maxLoadTickMs, Verdict(f.maxLoadTickMs < 200), f.medianLoadTickMs,
                f.maxLoadTickEvents, f.maxLoadTickCpuMs);
    std::printf("  %-44s %10.1f ms   target < 2000    %s  (%ld changes made, %.0f taken in, %.0f queued; "
                "longest run %.1f ms)\n",
                "burst drained", f.burstDrainMs, Verdict(f.burstDrainMs >= 0 && f.burstDrainMs < 2000), kBurstChanges,
                f.burstTakenIn, f.burstQueued, f.burstRunMs);
    std::printf("  %-44s %10.1f ms   target < 100     %s  (median %.1f ms of %.0f, CPU %.1f ms; %.0f HMI reads "
                "and writes each)\n",
                "quiet tick (no save), longest", f.quietTickMaxMs, Verdict(f.quietTickMaxMs < 100), f.quietTickMedianMs,
                f.quietTicks, f.quietTickCpuMs, f.quietTickCalls);
    std::printf("  %-44s %10.1f ms   target < 1000    %s  (one tick's saves together %.1f ms; %.0f saves)\n",
                "periodic save of a machine, longest", f.saveMaxMs, Verdict(f.saveMaxMs < 1000), f.saveTickMaxMs,
                f.saves);
    std::printf("  %-44s %10.1f ms   target < 5000    %s  (CPU of the service thread %.1f ms)\n", "shift change",
                f.shiftMs, Verdict(f.shiftMs >= 0 && f.shiftMs < 5000), f.shiftCpuMs);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable();
    return 0;
}
