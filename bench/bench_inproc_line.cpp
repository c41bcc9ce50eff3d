// HMI changes through the whole service into History.csv on a line of 5 machines: the HMI runtime
// (hmiruntime) plays the PLC side at a fixed rate of changes while the collection service runs,
// once with the program ZDcsExe (its own process, reached by COM) and once with the in-process
// service ZDcs.so ("ZDcs.Service.1" inside hmiruntime), on the same scenario in the same run.
//
// The line is the example installation (scripts/make_installation.sh) grown to 5 machines
// (types 700 ... 704; 703 and 704 are copies of 700), each with 120 reject counters, whose changes
// the runtime reports to the service. After the start, for LOAD_SECONDS, each machine's PLC adds
// to all of its reject counters every 0.1 s and changes its status and a warning bit every 2 s:
// 6,005 changes a second through the runtime's change reports (which carry a counter that changed
// twice within one report period once), the service's HMI sink and event
// queue, its service thread and the machine objects. The status and warning changes end as A and
// W lines in the machines' History.csv, which are counted afterwards (both services also write a
// D line per booked reject count, which is not counted).
//
// Figures per service (the service writes its run timing into DCS_TIMING_FILE: one line per
// event run of the service thread, "tick|deliver <end ms> <duration ms> ..."):
//   offered/s        the changes the scenario made, per second of the load
//   changes/s        the variable elements that the service's HMI sink queued, per second of
//                    the load (the service's own record "sink ... <records> <changes>")
//   history_lines    the A and W lines of the load in the History.csv files; expected_lines
//   max_run_ms       the longest event run (tick or wake-up) of the service thread during the
//                    load and the 5 s after it; max_tick_ms the longest tick run of the whole run
//   busy_ms          the service thread's event runs in that time, summed; capacity/s the
//                    queued changes per second of that busy time
// Targets: >= 5,000 changes/s with every history line written and every tick's run < 200 ms.
//
// The programs come from this build's bin folder (DCS_BIN_DIR); the python3 of the system
// extends the installation.
#include "bench/BenchDir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

const dcs::bench::BenchDir g_dir{"bench_inproc_line"};

constexpr int MACHINES = 5;
constexpr int LOAD_FROM = 15;   // scenario seconds: the service is active well before
constexpr int LOAD_SECONDS = 6; // changes at 6,005 a second
constexpr int END_AT = LOAD_FROM + LOAD_SECONDS + 5;
constexpr int REJECTS = 120; // reject counters per machine, each counted every 0.1 s
// Per machine: the reject counters every 0.1 s, the status and the warning bit 3 times each (2 s
// apart, so that the service's once-a-second evaluation of the status sees every value).
constexpr long CHANGES = static_cast<long>(MACHINES) * (LOAD_SECONDS * 10 * REJECTS + 6);
// Per machine: 3 A lines (status 2, 1, 2) and 3 W lines (warning 1 on, off, on).
constexpr long EXPECTED_LINES = static_cast<long>(MACHINES) * 6;

std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a program (no shell) in folder cwd with its output into log; its exit code (-1: no start).
int Run(const std::vector<std::string>& argv, const fs::path& log, const fs::path& cwd = {})
{
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Grows the laid-out example installation (argv[1], drive C) to 5 machines and writes the load
// project C:\Mira2000\Runtime\bench.ini for the service component argv[2].
const char* const kExtend = R"PY(
import os, re, shutil, sys
inst, component, load_from, load_seconds, end_at, rejects = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
dcs = os.path.join(inst, 'ZarvoDcs')
rt = os.path.join(inst, 'Mira2000', 'Runtime')
new = ('703', '704')
ini = open(os.path.join(dcs, 'ZDcs.ini'), encoding='cp1252').read().replace('\r\n', '\n')
ini = re.sub(r'\nMachinesCount=\d+', '\nMachinesCount=5', ini)
ini = re.sub(r'\nRejectCounters=\d+', '\nRejectCounters=%d' % rejects, ini)
ini = re.sub(r'\nSumRejects=\w+', '\nSumRejects=F%d' % (56 + rejects + 1), ini)
m01 = re.search(r'\n\[M01\]\n(.*?)(?=\n\[|\Z)', ini, re.S).group(1)
for n, t in zip((4, 5), new):
    body = re.sub(r'(?m)^Type=.*$', 'Type=' + t, m01)
    body = re.sub(r'(?m)^SerialNo=.*$', 'SerialNo=%s-4711' % t, body)
    body = re.sub(r'(?m)^Topic=.*$', 'Topic=Machine%d' % n, body)
    ini = ini.rstrip('\n') + '\n\n[M%02d]\n%s\n' % (n, body.strip('\n'))
    ini = ini.replace('\nTargetMachine03=D50', '\nTargetMachine03=D50\nSpeedMachine%02d=B30\nTargetMachine%02d=D30' % (n, n))
open(os.path.join(dcs, 'ZDcs.ini'), 'w', encoding='cp1252', newline='\r\n').write(ini)
program = os.path.join(inst, 'Mira2000', 'Parameter', 'Program.ini')
text = open(program, encoding='utf-8').read()
open(program, 'w', encoding='utf-8').write(re.sub(r'\[Rejects\]\s*\nCount=\d+', '[Rejects]\nCount=%d' % rejects, text))
template = [f for f in os.listdir(dcs) if f.lower() == 'd700.xls'][0]
for t in new:
    shutil.copy(os.path.join(dcs, template), os.path.join(dcs, 'd%s.xls' % t))
vwl = open(os.path.join(rt, 'line.vwl'), encoding='utf-8').read().splitlines()
vwl += [l.replace('700.', t + '.', 1) for t in new for l in vwl if l.startswith('700.')]
vwl += ['%s.Reject.Counter%d 310' % (t, i) for t in ('700', '701', '702') + new for i in range(9, rejects + 1)]
open(os.path.join(rt, 'line.vwl'), 'w', encoding='utf-8').write('\n'.join(vwl) + '\n')
types = ('700', '701', '702') + new
rules = [l for l in open(os.path.join(rt, 'line.vws'), encoding='utf-8').read().splitlines()
         if l.startswith('when 700.')]
rules = [r.replace('700.', t + '.') for t in types for r in rules]
for t in types:
    rules.append('at 1: set %s.Machine.Status 1' % t)
    span = 'from %%g to %d' % (load_from + load_seconds)
    rules.append(('every 0.1 ' + span + ': ') % load_from + '; '.join('add %s.Reject.Counter%d 1' % (t, i) for i in range(1, rejects + 1)))
    rules.append(('every 4 ' + span + ': set %s.Machine.Status 2') % (load_from, t))
    rules.append(('every 4 ' + span + ': set %s.Machine.Status 1') % (load_from + 2, t))
    rules.append(('every 4 ' + span + ': setbit %s.Alarm.Warnings1 0') % (load_from + 0.5, t))
    rules.append(('every 4 ' + span + ': clearbit %s.Alarm.Warnings1 0') % (load_from + 2.5, t))
rules.append('at %d: end' % end_at)
open(os.path.join(rt, 'bench.vws'), 'w', encoding='utf-8').write('\n'.join(rules) + '\n')
open(os.path.join(rt, 'bench.ini'), 'w', encoding='utf-8').write(
    '[Project]\nVariables=line.vwl\nScenario=bench.vws\nTexts=line.vwt\nComponents=%s\nPingMs=5000\nLog=bench.log\n'
    % component)
)PY";

struct tagRun {
    std::string strKind; // tick or deliver
    double dEnd = 0;     // real time at the end, ms since 1970
    double dMs = 0;
};

struct tagFigures {
    bool bOk = false;
    std::string strError;
    double dChangesPerSecond = 0;
    long long nSinkChanges = 0;
    long nHistoryLines = 0;
    double dMaxRunMs = 0;
    double dMaxTickMs = 0;
    double dBusyMs = 0;
    long nRuns = 0;
};

// The A lines of status 2 and 1 and the W lines of warning 1 in every History.csv of the shift
// folders, taken between the load's first and last second (plant time of day).
long CountHistoryLines(const fs::path& dcs, const std::string& strFrom, const std::string& strTo)
{
    long n = 0;
    for (const auto& dir : fs::directory_iterator(dcs)) {
        if (!dir.is_directory() || dir.path().filename().string().rfind("Shift.", 0) != 0) continue;
        for (const auto& f : fs::directory_iterator(dir.path())) {
            const std::string name = f.path().filename().string();
            if (name.empty() || name[0] != 'H') continue;
            std::istringstream in(ReadText(f.path()));
            std::string line;
            while (std::getline(in, line)) {
                std::vector<std::string> fields;
                std::stringstream ls(line);
                std::string field;
                while (std::getline(ls, field, ';'))
                    fields.push_back(field);
                if (fields.size() < 4 || fields[0] < strFrom || fields[0] > strTo) continue;
                auto trim = [](std::string s) {
                    while (!s.empty() && s.back() == ' ')
                        s.pop_back();
                    return s;
                };
                const std::string kind = trim(fields[1]), a = trim(fields[2]), b = trim(fields[3]);
                if ((kind == "A" && (a == "1" || a == "2")) || (kind == "W" && a == "1" && (b == "-10" || b == "-20")))
                    ++n;
            }
        }
    }
    return n;
}

std::string TimeOfDay(int nSecondsAfter0959)
{
    const int s = 9 * 3600 + 59 * 60 + nSecondsAfter0959;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

tagFigures RunLine(bool bInproc)
{
    tagFigures fig;
    const std::string bin = DCS_BIN_DIR;
    const std::string kind = bInproc ? "inproc" : "exe";
    const fs::path work = g_dir.Path() / kind;
    const fs::path inst = work / "installation";
    const fs::path log = work / "run.log";
    const fs::path timing = work / "timing.txt";
    fs::create_directories(work / "data");
    fs::create_directories(work / "registry");
    fs::create_directories(work / "run");
    fs::permissions(work / "run", fs::perms::owner_all);
    ::setenv("DCS_DATA_DIR", (work / "data").c_str(), 1);
    ::setenv("DCS_REGISTRY_DIR", (work / "registry").c_str(), 1);
    ::setenv("DCS_COM_RUNTIME_DIR", (work / "run").c_str(), 1);
    ::setenv("DCS_DRIVE_C", inst.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DCS_CLOCK_START", "DCS_CLOCK_RATE",
                             "DCS_CLOCK_ANCHOR", "DCS_TIMING_FILE"})
        ::unsetenv(name);
    auto fail = [&](const std::string& what) {
        fig.strError = what + " (see " + log.string() + ")";
        return fig;
    };
    const std::string source = DCS_SOURCE_DIR;
    if (Run({"/bin/bash", source + "/scripts/make_installation.sh", inst.string(), bin + "/setupcopy32"}, log) != 0)
        return fail("make_installation.sh failed");
    for (const char* server : {"ZXls", "ZVisuMdb", "ZPresetsMdb"})
        if (Run({bin + "/dcs-regsvr", bin + "/" + server + ".so"}, log) != 0) return fail("dcs-regsvr failed");
    const fs::path dcs = inst / "ZarvoDcs";
    Run({(dcs / "setupcopy32").string()}, log, dcs); // the templates of the three example machines
    const std::string component = bInproc ? "ZDcs.Service.1" : "ZDcsExe.DcsServiceItf.1";
    if (Run({"/usr/bin/python3", "-c", kExtend, inst.string(), component, std::to_string(LOAD_FROM),
             std::to_string(LOAD_SECONDS), std::to_string(END_AT), std::to_string(REJECTS)},
            log) != 0)
        return fail("growing the installation failed");
    fs::create_directories(dcs / "Backup");
    fs::copy_file(bin + "/TraceView", dcs / "TraceView");
    if (bInproc) {
        fs::copy_file(bin + "/ZDcs.so", dcs / "ZDcs.so");
        if (Run({bin + "/dcs-regsvr", (dcs / "ZDcs.so").string()}, log) != 0) return fail("registering ZDcs failed");
    } else {
        fs::copy_file(bin + "/ZDcsExe", dcs / "ZDcsExe");
        if (Run({(dcs / "ZDcsExe").string(), "/RegServer"}, log) != 0) return fail("registering ZDcsExe failed");
    }
    Run({(dcs / "TraceView").string(), "/RegServer"}, log);
    if (Run({bin + "/hmiruntime", "/RegServer"}, log) != 0) return fail("registering hmiruntime failed");

    // The plant clock: Monday 2 March 2026 09:59:00 at rate 1, within the morning shift.
    const double dAnchor = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char anchor[32];
    std::snprintf(anchor, sizeof anchor, "%.3f", dAnchor);
    ::setenv("DCS_CLOCK_START", "2026-03-02 09:59:00", 1);
    ::setenv("DCS_CLOCK_RATE", "1", 1);
    ::setenv("DCS_CLOCK_ANCHOR", anchor, 1);
    ::setenv("DCS_TIMING_FILE", timing.c_str(), 1);
    const int rc = Run({bin + "/hmiruntime", (inst / "Mira2000/Runtime/bench.ini").string()}, log);
    ::unsetenv("DCS_TIMING_FILE");
    if (rc != 0) return fail("hmiruntime failed (" + std::to_string(rc) + ")");

    // The scenario starts when the runtime's player does, a moment after the anchor: the load's
    // window is taken generously (its start to 5 s after its end).
    const double dFrom = (dAnchor + LOAD_FROM) * 1000.0;
    const double dTo = (dAnchor + LOAD_FROM + LOAD_SECONDS + 5) * 1000.0 + 1000.0;
    std::istringstream in(ReadText(timing));
    std::string line;
    while (std::getline(in, line)) {
        tagRun r;
        std::istringstream ls(line);
        if (!(ls >> r.strKind >> r.dEnd >> r.dMs)) continue;
        if (r.strKind == "sink") {
            long long nRecords = 0, nChanges = 0;
            if (r.dEnd >= dFrom && r.dEnd <= dTo && (ls >> nRecords >> nChanges)) fig.nSinkChanges += nChanges;
            continue;
        }
        if (r.strKind != "tick" && r.strKind != "deliver") continue;
        if (r.strKind == "tick" && r.dMs > fig.dMaxTickMs) fig.dMaxTickMs = r.dMs;
        if (r.dEnd < dFrom || r.dEnd > dTo) continue;
        ++fig.nRuns;
        fig.dBusyMs += r.dMs;
        if (r.dMs > fig.dMaxRunMs) fig.dMaxRunMs = r.dMs;
    }
    fig.dChangesPerSecond = static_cast<double>(CHANGES) / LOAD_SECONDS;
    fig.nHistoryLines = CountHistoryLines(dcs, TimeOfDay(LOAD_FROM), TimeOfDay(LOAD_FROM + LOAD_SECONDS));
    fig.bOk = true;
    // DCS_BENCH_KEEP=DIR keeps the run's folder for a look afterwards.
    if (const char* pszKeep = std::getenv("DCS_BENCH_KEEP")) {
        std::error_code ec;
        fs::copy(work, fs::path(pszKeep) / kind, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
    }
    if (fig.nRuns == 0) fig.strError = "no run timing in " + timing.string() + " (service without DCS_TIMING_FILE)";
    return fig;
}

std::map<std::string, tagFigures> g_results;

void BM_LineChangesIntoHistory(benchmark::State& state, bool bInproc)
{
    tagFigures fig;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        fig = RunLine(bInproc);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    g_results[bInproc ? "ZDcs.Service.1 (in hmiruntime)" : "ZDcsExe"] = fig;
    if (!fig.bOk) {
        state.SkipWithError(fig.strError.c_str());
        return;
    }
    state.counters["offered/s"] = fig.dChangesPerSecond;
    state.counters["changes/s"] = static_cast<double>(fig.nSinkChanges) / LOAD_SECONDS;
    state.counters["history_lines"] = static_cast<double>(fig.nHistoryLines);
    state.counters["expected_lines"] = static_cast<double>(EXPECTED_LINES);
    state.counters["max_run_ms"] = fig.dMaxRunMs;
    state.counters["max_tick_ms"] = fig.dMaxTickMs;
    state.counters["busy_ms"] = fig.dBusyMs;
    if (fig.dBusyMs > 0) state.counters["capacity/s"] = static_cast<double>(fig.nSinkChanges) / (fig.dBusyMs / 1000.0);
}

BENCHMARK_CAPTURE(BM_LineChangesIntoHistory, ZDcsExe, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LineChangesIntoHistory, ZDcsInproc, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-32s %10s %10s %14s %11s %12s %9s %12s\n", "service", "offered/s", "changes/s", "history lines",
                "max run ms", "max tick ms", "busy ms", "capacity/s");
    for (const auto& [name, f] : g_results) {
        if (!f.bOk) {
            std::printf("%-32s %s\n", name.c_str(), f.strError.c_str());
            continue;
        }
        const double dChanges = static_cast<double>(f.nSinkChanges);
        std::printf("%-32s %10.0f %10.0f %7ld / %-5ld %11.1f %12.1f %9.1f %12.0f\n", name.c_str(), f.dChangesPerSecond,
                    dChanges / LOAD_SECONDS, f.nHistoryLines, EXPECTED_LINES, f.dMaxRunMs, f.dMaxTickMs, f.dBusyMs,
                    f.dBusyMs > 0 ? dChanges / (f.dBusyMs / 1000.0) : 0.0);
        if (!f.strError.empty()) std::printf("%-32s   %s\n", "", f.strError.c_str());
    }
    std::printf(
        "targets: >= 5000 changes/s (queued by the sink) with every history line written, every tick's run < 200 ms\n");
    return 0;
}
