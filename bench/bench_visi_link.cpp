// The HMI link's side of a change report: CVisiItf::OnValueChange of 1,000 records (900
// single values, 100 arrays of 256 elements, each array read again from the kernel and
// compared; in this process element 0 of every array changes between reports) into an event
// list that already holds 2,000 events; with the kernel in this process
// (the test kernel) and in another process (through the running object table). Next to it, the
// check-in of 2,000 variables across processes and in this process.
//
// The program is its own kernel process: started with --kernel it puts a kernel over the same
// variables into the running object table and serves it until it is killed.
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/VisiItf.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/win/Messages.h"
#include "platform/win/Timers.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr int kScalars = 1900; // 900 of them in the report, all in the check-in run
constexpr int kArrays = 100;
constexpr int kArrayElements = 256;
constexpr int kReportScalars = 900;
constexpr int kQueued = 2000;
const CLSID CLSID_BenchKernel = dcs::GuidFromLiteral("{7E2C5A90-41B3-4F6D-8A17-3C9E0B5D2F84}");

std::shared_ptr<dcs::hmi::Runtime> g_runtime;

// Variable i: the scalars S0.., then the arrays A0..
std::string Name(int i)
{
    char name[16];
    if (i < kScalars)
        std::snprintf(name, sizeof name, "S%d", i);
    else
        std::snprintf(name, sizeof name, "A%d", i - kScalars);
    return name;
}

std::vector<dcs::hmi::VariableDef> Variables()
{
    std::vector<dcs::hmi::VariableDef> vars;
    for (int i = 0; i < kScalars + kArrays; ++i)
        vars.push_back(
            {Name(i), i < kScalars ? VW_TYPE_INT32 : VW_TYPE_INT16, i < kScalars ? 1 : kArrayElements, {}, {}});
    return vars;
}

HRESULT CreateBenchKernel(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::hmi::CreateKernel(g_runtime, riid, ppv);
}

// A connected link: Connect, then the kernel's OnInitReady.
CVisiItf* ConnectedLink()
{
    CVisiItf* link = nullptr;
    if (FAILED(CVisiItf::Create(&link))) return nullptr;
    try {
        link->Connect();
    } catch (...) {
        link->Release();
        return nullptr;
    }
    for (int i = 0; i < 1000 && !CVisiItf::IsConnected(); ++i)
        ::Sleep(5);
    return link;
}

void Drop(CVisiItf* link)
{
    link->Disconnect();
    link->Release();
}

// The report of the 900 scalars and the 100 arrays, by the kernel's ids (list order from 1).
std::vector<VWChangeRecord> ReportRecords(int round)
{
    std::vector<VWChangeRecord> records;
    for (int i = 0; i < kReportScalars + kArrays; ++i) {
        VWChangeRecord r{};
        const bool array = i >= kReportScalars;
        r.lVisiId = array ? kScalars + 1 + (i - kReportScalars) : i + 1;
        r.value.lType = array ? VW_TYPE_INT16 : VW_TYPE_INT32;
        const std::int32_t v = round + i;
        std::memcpy(r.value.value, &v, 4);
        records.push_back(r);
    }
    return records;
}

void RunReports(benchmark::State& state, bool bChangeArrays)
{
    CEventList events;
    for (int i = 0; i < kQueued; ++i)
        events.AddEvent(tagEventEntry(EVT_TIMER));
    CVisiItf* link = ConnectedLink();
    if (!link) {
        state.SkipWithError("no kernel");
        return;
    }
    for (int i = 0; i < kReportScalars; ++i) {
        long idx = 0;
        link->CheckinVarName(&idx, Name(i), 1);
    }
    for (int i = 0; i < kArrays; ++i) {
        long idx = 0;
        link->CheckinVarName(&idx, Name(kScalars + i), 1);
    }
    VARIANT report;
    dcs::hmi::Runtime::PackReport(ReportRecords(1), &report);
    int round = 0;
    for (auto _ : state) {
        if (bChangeArrays) {
            state.PauseTiming();
            ++round;
            for (int a = 0; a < kArrays; ++a)
                g_runtime->Set(kScalars + 1 + a, round % 1000, 0);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(link->OnValueChange(kReportScalars + kArrays, report, 0));
    }
    VariantClear(&report);
    state.counters["queued"] = static_cast<double>(events.GetQueueLength());
    Drop(link);
}

void BM_OnValueChange1000_InProcess(benchmark::State& state)
{
    CVisiItf::SetTestKernelClass(CLSID_BenchKernel);
    CSingleObject<CIni>::GetThisPtr()->m_nTestClient = 1;
    RunReports(state, true);
}

void BM_OnValueChange1000_CrossProcess(benchmark::State& state)
{
    CSingleObject<CIni>::GetThisPtr()->m_nTestClient = 0;
    RunReports(state, false);
}

void RunCheckIns(benchmark::State& state)
{
    for (auto _ : state) {
        CVisiItf* link = ConnectedLink();
        if (!link) {
            state.SkipWithError("no kernel");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kScalars + kArrays; ++i) {
            long idx = 0;
            link->CheckinVarName(&idx, Name(i), 2);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        Drop(link);
    }
}

void BM_CheckIn2000_InProcess(benchmark::State& state)
{
    CSingleObject<CIni>::GetThisPtr()->m_nTestClient = 1;
    RunCheckIns(state);
}

void BM_CheckIn2000_CrossProcess(benchmark::State& state)
{
    CSingleObject<CIni>::GetThisPtr()->m_nTestClient = 0;
    RunCheckIns(state);
}

BENCHMARK(BM_OnValueChange1000_InProcess)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OnValueChange1000_CrossProcess)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CheckIn2000_InProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_CheckIn2000_CrossProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The kernel process: the variables' kernel in the running object table until killed.
int ServeKernel()
{
    dcs::hmi::RegisterVisiWinProxies();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_runtime = std::make_shared<dcs::hmi::Runtime>();
    IUnknown* kernel = nullptr;
    DWORD rot = 0;
    if (FAILED(g_runtime->Load(Variables())) ||
        FAILED(dcs::hmi::CreateKernel(g_runtime, IID_IUnknown, reinterpret_cast<void**>(&kernel))) ||
        FAILED(RegisterActiveObject(kernel, dcs::hmi::CLSID_VWKernel, ACTIVEOBJECT_STRONG, &rot)))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::Sleep(1000);
}

} // namespace

int main(int argc, char** argv)
{
    // A registry and runtime directory of the benchmark's own.
    if (argc > 2 && std::strcmp(argv[1], "--kernel") == 0) {
        setenv("DCS_REGISTRY_DIR", (std::string(argv[2]) + "/registry").c_str(), 1);
        setenv("DCS_COM_RUNTIME_DIR", (std::string(argv[2]) + "/run").c_str(), 1);
        return ServeKernel();
    }
    // The benchmark options first: --help ends the program before anything is set up.
    benchmark::Initialize(&argc, argv);
    char dir[] = "/tmp/dcs_bench_visi_link_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string root = dir;
    setenv("DCS_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    setenv("DCS_COM_RUNTIME_DIR", (root + "/run").c_str(), 1);

    // The kernel process, ready when it says so.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl("/proc/self/exe", argv[0], "--kernel", root.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char ready[8] = {};
    if (read(fds[0], ready, 5) != 5) return 1;

    dcs::hmi::RegisterVisiWinProxies();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_runtime = std::make_shared<dcs::hmi::Runtime>();
    g_runtime->Load(Variables());
    dcs::com::RegisterBuiltinClass(CLSID_BenchKernel, &CreateBenchKernel, dcs::com::ThreadingModel::Both);
    CVisiItf::SetTestKernelClass(CLSID_BenchKernel);
    CIni ini;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    CoUninitialize();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
