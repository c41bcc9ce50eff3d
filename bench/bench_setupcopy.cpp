// setupcopy32 as the collection service runs it at every start (and waits at most 60 s for):
// a full rebuild (preset text list and every template) and a run that finds everything up to
// date, on a generated installation of 5 machine types, 2 languages, 2,000 HMI texts and 3,000
// presets per type; and the run that finds everything up to date on the example installation
// (examples/installation), the run of every ordinary start. Each run is the program as a
// process, with the support servers loaded through COM.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

struct Installation {
    fs::path root;
    fs::path drive;
    bool ok = false;
};

int Shell(const std::string& command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const fs::path& p)
{
    std::string q(1, '\'');
    for (char c : p.string()) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

// Made once per process: generating the templates takes longer than the runs themselves.
Installation& Get()
{
    static Installation inst = [] {
        Installation i;
        char tmpl[] = "/tmp/bench-setupcopy-XXXXXX";
        if (!::mkdtemp(tmpl)) return i;
        i.root = tmpl;
        i.drive = i.root / "c";
        fs::create_directories(i.root / "registry");
        fs::create_directories(i.root / "data");
        ::setenv("DCS_DRIVE_C", i.drive.c_str(), 1);
        ::setenv("DCS_REGISTRY_DIR", (i.root / "registry").c_str(), 1);
        ::setenv("DCS_DATA_DIR", (i.root / "data").c_str(), 1);
        const std::string gen = "/usr/bin/python3 " +
                                Quote(fs::path(DCS_SOURCE_DIR) / "scripts" / "make_example_installation.py") +
                                " --generate " + Quote(i.drive) + " --machines 5 --texts 2000 --presets 3000";
        if (Shell(gen) != 0) return i;
        fs::copy_file(SETUPCOPY32_PROGRAM, i.drive / "ZarvoDcs" / "setupcopy32");
        std::string reg = Quote(DCS_REGSVR);
        for (const char* lib : {ZXLS_LIBRARY, ZVISUMDB_LIBRARY, ZPRESETSMDB_LIBRARY}) {
            reg += ' ';
            reg += Quote(lib);
        }
        i.ok = Shell(reg) == 0;
        return i;
    }();
    return inst;
}

// The example installation, laid out by scripts/make_installation.sh and brought up to date
// once. It shares the registry and data directory of the generated one (the same servers are
// registered) and stands for drive C while its runs are measured.
Installation& GetExample()
{
    static Installation inst = [] {
        Installation i;
        const Installation& generated = Get();
        if (!generated.ok) return i;
        i.root = generated.root / "example";
        i.drive = i.root / "c";
        const std::string make = Quote(fs::path(DCS_SOURCE_DIR) / "scripts" / "make_installation.sh") + " " +
                                 Quote(i.drive) + " " + Quote(SETUPCOPY32_PROGRAM) + " > /dev/null";
        i.ok = Shell(make) == 0;
        return i;
    }();
    return inst;
}

// Points drive C at an installation for the runs of one benchmark.
void UseDrive(const Installation& i)
{
    ::setenv("DCS_DRIVE_C", i.drive.c_str(), 1);
}

// Runs setupcopy32 in its program directory, as the collection service starts it (no shell),
// with its console output dropped.
bool RunProgram(const Installation& i)
{
    const std::string dir = (i.drive / "ZarvoDcs").string();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("./setupcopy32", "setupcopy32", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ForceRebuild(const Installation& i)
{
    std::error_code ec;
    fs::remove(i.drive / "ZarvoDcs" / "PresetTextList.txt", ec);
    for (const auto& e : fs::directory_iterator(i.drive / "ZarvoDcs"))
        if (e.path().extension() == ".xls") fs::remove(e.path(), ec);
}

void BM_FullRebuild(benchmark::State& state)
{
    Installation& i = Get();
    if (!i.ok) {
        state.SkipWithError("installation not made");
        return;
    }
    UseDrive(i);
    for (auto _ : state) {
        state.PauseTiming();
        ForceRebuild(i);
        state.ResumeTiming();
        if (!RunProgram(i)) {
            state.SkipWithError("setupcopy32 failed");
            return;
        }
    }
}
BENCHMARK(BM_FullRebuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UpToDate(benchmark::State& state)
{
    Installation& i = Get();
    if (!i.ok) {
        state.SkipWithError("installation not made");
        return;
    }
    UseDrive(i);
    if (!RunProgram(i)) {
        state.SkipWithError("setupcopy32 failed");
        return;
    }
    for (auto _ : state) {
        if (!RunProgram(i)) {
            state.SkipWithError("setupcopy32 failed");
            return;
        }
    }
}
BENCHMARK(BM_UpToDate)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_UpToDateExample(benchmark::State& state)
{
    Installation& i = GetExample();
    if (!i.ok) {
        state.SkipWithError("example installation not made");
        return;
    }
    UseDrive(i);
    if (!RunProgram(i)) {
        state.SkipWithError("setupcopy32 failed");
        return;
    }
    for (auto _ : state) {
        if (!RunProgram(i)) {
            state.SkipWithError("setupcopy32 failed");
            return;
        }
    }
}
BENCHMARK(BM_UpToDateExample)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (!Get().root.empty()) fs::remove_all(Get().root, ec);
    return 0;
}
