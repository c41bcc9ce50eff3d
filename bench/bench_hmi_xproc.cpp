// The kernel's change reports to a sink in another process: OnValueChange of 1,000 records,
// during which the sink reads a 256-element array back from the kernel, as one round trip;
// next to a bare ping-pong of 64 bytes over a Unix-domain socket pair and a bare cross-process
// call with no payload, measured in the same run. Prints records per second to the one remote
// client at the end.
//
// The program is its own local server of the sink: started with --serve it serves the sink
// class, whose objects find the kernel through the running object table.
#include "platform/com/LocalServer.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/win/Registry.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Compares three kinds of round trip to a second process, with this program playing both ends.
// main sets up the private directories, writes the command that starts the server, and puts the
// kernel in the running object table; only then do the benchmarks run, because a sink looks the
// kernel up on its first report. Two of them create a sink through COM, which leads to Serve in
// the other process, while the socket benchmark forks a child of its own. Each leaves its rate in
// a global that main prints at the end.
constexpr CLSID CLSID_BenchSink = dcs::GuidFromLiteral("{2B8E4C71-6F0D-4A3E-9B52-7C1D0E8F4A63}");
constexpr LONG kRecords = 1000;
// Big is loaded after the kRecords plain variables, whose ids start at 1, so it gets 1001. Adding
// a variable before it in main would shift this id.
constexpr LONG kBigId = kRecords + 1;

// The remote sink: reads Big (256 elements) from the kernel inside every OnValueChange.
class BenchSink final : public dcs::com::ComObject<BenchSink, IVWEvents>
{
  public:
    ~BenchSink()
    {
        if (kernel_) kernel_->Release();
    }
    // Checks that the byte array holds exactly n records, then calls back into the kernel's
    // process while the caller is still waiting for this call to return. A failed read becomes the
    // result of the report, so the benchmark notices it.
    HRESULT OnValueChange(int n, VARIANT v, DATE) override
    {
        // Looked up once per sink and then kept, so only the first report pays for it.
        if (!kernel_) {
            IUnknown* unk = nullptr;
            if (FAILED(GetActiveObject(dcs::hmi::CLSID_VWKernel, nullptr, &unk))) return E_FAIL;
            unk->QueryInterface(dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&kernel_));
            unk->Release();
            // The result of QueryInterface is judged by the pointer, after the temporary reference
            // has been given back on either path.
            if (!kernel_) return E_NOINTERFACE;
        }
        if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray) return E_INVALIDARG;
        // If the bound cannot be read, ub stays -1 and the size counts as 0 bytes, which matches
        // only n = 0.
        LONG ub = -1;
        SafeArrayGetUBound(v.parray, 1, &ub);
        if (static_cast<std::size_t>(ub + 1) != static_cast<std::size_t>(n) * sizeof(VWChangeRecord))
            return E_INVALIDARG;
        VARIANT a;
        VariantInit(&a);
        const HRESULT hr = kernel_->ReadArray(kBigId, 0, 256, &a);
        VariantClear(&a);
        return hr;
    }
    HRESULT OnInitReady(DATE) override { return S_OK; }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }

  private:
    VWControl* kernel_ = nullptr;
};

HRESULT CreateSink(IUnknown* outer, REFIID riid, void** ppv)
{
    return BenchSink::CreateObject(outer, riid, ppv);
}

const dcs::com::ServerClass kClasses[] = {
    {CLSID_BenchSink, "Zarvo HMI benchmark sink", nullptr, nullptr, nullptr, CreateSink},
};

// A rate stays 0 when its benchmark is filtered out or skipped. The library may call a benchmark
// several times, and the last call's value remains.
double g_bareRate = 0;
double g_callRate = 0;
double g_reportRate = 0;

// A stream socket may hand over a message in pieces, for example 40 and then 24 of 64 bytes, so
// this reads on until n bytes are in. End of file and errors both return false.
bool ReadAll(int fd, void* p, std::size_t n)
{
    auto* b = static_cast<char*>(p);
    while (n) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Must be called straight after the loop, since anything done in between would count as round-trip
// time. 50,000 iterations in 2 s give 25,000.
double Rate(benchmark::State& state, std::chrono::steady_clock::time_point start)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    return static_cast<double>(state.iterations()) / seconds;
}

void BM_UnixSocketPingPong(benchmark::State& state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        // While the child held this end open itself, its read would never see end of file.
        close(sv[0]);
        char buffer[64];
        while (ReadAll(sv[1], buffer, sizeof buffer))
            if (send(sv[1], buffer, sizeof buffer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buffer)) break;
        // Leaves without running the exit handlers or flushing the output buffers copied from the
        // parent.
        _exit(0);
    }
    // With the parent's copy closed, a child that ends early shows up as end of file instead of a
    // read that blocks.
    close(sv[1]);
    char buffer[64] = {};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send(sv[0], buffer, sizeof buffer, MSG_NOSIGNAL);
        ReadAll(sv[0], buffer, sizeof buffer);
    }
    g_bareRate = Rate(state, start);
    // Closing ends the child's read loop; waiting for the child first would block forever.
    close(sv[0]);
    waitpid(child, nullptr, 0);
}

// Creates a new sink in the server process. The caller owns the reference; on failure the result
// is null and the benchmark is already marked as skipped.
IVWEvents* RemoteSink(benchmark::State& state)
{
    IVWEvents* sink = nullptr;
    if (FAILED(CoCreateInstance(CLSID_BenchSink, nullptr, CLSCTX_LOCAL_SERVER, dcs::uuidof<IVWEvents>(),
                                reinterpret_cast<void**>(&sink))))
        state.SkipWithError("the benchmark server did not start");
    return sink;
}

// The sink answers OnClearSystemAlarm with a plain S_OK, so the time is that of the call itself,
// carrying just two scalar arguments.
void BM_BareEventCall(benchmark::State& state)
{
    IVWEvents* sink = RemoteSink(state);
    if (!sink) return;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(sink->OnClearSystemAlarm(1, 0));
    g_callRate = Rate(state, start);
    sink->Release();
}

void BM_OnValueChange1000WithArrayRead(benchmark::State& state)
{
    IVWEvents* sink = RemoteSink(state);
    if (!sink) return;
    std::vector<VWChangeRecord> records(kRecords);
    for (LONG i = 0; i < kRecords; ++i) {
        // Ids run from 1 while the index runs from 0, so record 0 stands for id 1.
        records[static_cast<std::size_t>(i)].lVisiId = i + 1;
        records[static_cast<std::size_t>(i)].value.lType = VW_TYPE_INT32;
        std::memcpy(records[static_cast<std::size_t>(i)].value.value, &i, 4);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        VARIANT v; // packed per report, as the kernel's delivery does
        dcs::hmi::Runtime::PackReport(records, &v);
        const HRESULT hr = sink->OnValueChange(kRecords, v, 0);
        // Cleared before the result is checked, so the array is freed on the failure path as well.
        VariantClear(&v);
        if (FAILED(hr)) {
            state.SkipWithError("the report failed");
            break;
        }
    }
    g_reportRate = Rate(state, start);
    state.counters["records"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
    sink->Release();
}

// All three are measured in real time, because part of each round trip is spent in the other
// process and would be missing from this one's CPU time.
BENCHMARK(BM_UnixSocketPingPong)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BareEventCall)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_OnValueChange1000WithArrayRead)->MinTime(1.0)->UseRealTime();

// The exit code stays 1 if the class objects cannot be registered; otherwise it is whatever
// RunLocalServer returns.
int Serve()
{
    dcs::hmi::RegisterVisiWinProxies();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dcs::com::LocalServerClassObjects objects(kClasses, std::size(kClasses));
    int code = 1;
    if (SUCCEEDED(objects.Register())) code = dcs::com::RunLocalServer(3000);
    objects.Revoke();
    CoUninitialize();
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    // Tested before the benchmark library sees the arguments, and before a new directory is made:
    // the server has to work in the directories of the process that started it.
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve();
    // The benchmark options first: --help ends the program before anything is set up.
    benchmark::Initialize(&argc, argv);

    // A registry and runtime directory of the benchmark's own.
    char dir[] = "/tmp/dcs_bench_hmi_xproc_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string root = dir;
    // Both variables must be set before the first registry write, or the class would be registered
    // outside the temporary directory.
    setenv("DCS_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    setenv("DCS_COM_RUNTIME_DIR", (root + "/run").c_str(), 1);
    // The quotes keep a program path containing spaces together as one argument, with --serve
    // after it.
    RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(CLSID_BenchSink) + "\\LocalServer32", "",
                   "\"" + dcs::com::CurrentProgramPath() + "\" --serve");
    dcs::hmi::RegisterVisiWinProxies();

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The kernel the sinks read from, in the running object table.
    auto runtime = std::make_shared<dcs::hmi::Runtime>();
    std::vector<dcs::hmi::VariableDef> vars;
    for (LONG i = 0; i < kRecords; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "V%ld", static_cast<long>(i));
        vars.push_back({name, VW_TYPE_INT32, 1, {}, {}});
    }
    vars.push_back({"Big", VW_TYPE_UINT16_B, 256, {}, {}});
    IUnknown* kernel = nullptr;
    DWORD rot = 0;
    // The steps depend on each other, and the first failure stops the chain. The strong
    // registration holds its own reference to the kernel until it is revoked below.
    if (FAILED(runtime->Load(vars)) ||
        FAILED(dcs::hmi::CreateKernel(runtime, IID_IUnknown, reinterpret_cast<void**>(&kernel))) ||
        FAILED(RegisterActiveObject(kernel, dcs::hmi::CLSID_VWKernel, ACTIVEOBJECT_STRONG, &rot)))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Every report carries kRecords records, so 150 reports a second print as 150000 records.
    std::printf("\nround trips per second: bare Unix socket %.0f, bare cross-process call %.0f, OnValueChange of "
                "%ld records with the sink's array read %.0f\nrecords per second to one remote client: %.0f "
                "(target 100000)\n",
                g_bareRate, g_callRate, static_cast<long>(kRecords), g_reportRate, g_reportRate * kRecords);
    RevokeActiveObject(rot, nullptr);
    kernel->Release();
    CoUninitialize();
    std::error_code ec;
    // The error code overload does not throw on a file system error, so a failed removal leaves
    // the exit code at 0.
    std::filesystem::remove_all(root, ec);
    return 0;
}
