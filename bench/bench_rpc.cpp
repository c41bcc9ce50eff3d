// Round trips between two processes: a cross-process COM call with two small arguments (and
// one result) next to a bare ping-pong of 64 bytes over a Unix-domain socket pair. Prints both
// rates and their ratio at the end.
//
// The program is its own local server: started with --serve it registers the class and serves
// it until no client is left.
#include "platform/com/LocalServer.h"
#include "platform/com/Proxy.h"
#include "platform/win/Registry.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// The measured call starts in BM_ComCallTwoArguments, goes through BenchAdderProxy to a second
// process and ends in BenchAdder::Add, whose sum travels back. main registers this same program
// with --serve as the local server of the class, so creating the object leads to Serve. The bare
// ping-pong talks to a forked child instead. Both benchmarks leave their rates in globals that
// main compares after the run.
struct IBenchAdder : IUnknown {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;

  protected:
    // Protected and not virtual, so nobody can delete through the interface pointer; lifetime goes
    // through Release.
    ~IBenchAdder() = default;
};
DCS_DECLARE_IID(IBenchAdder, "{0F3C6B2A-1D4E-4A7B-9C58-3E2D1F0A6B91}");
DCS_INTERFACE_METHODS(IBenchAdder, &IBenchAdder::Add);

class BenchAdderProxy final : public dcs::com::InterfaceProxy<IBenchAdder>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    // Add is the only entry in the DCS_INTERFACE_METHODS list, hence index 0; keep list and index
    // in step when methods are added.
    HRESULT Add(LONG a, LONG b, LONG* sum) override { return Call<0>(a, b, sum); }
};
DCS_REGISTER_PROXY(IBenchAdder, BenchAdderProxy);

namespace
{

// Differs from the interface's IID only in the last byte, 92 instead of 91.
constexpr CLSID CLSID_BenchAdder = dcs::GuidFromLiteral("{0F3C6B2A-1D4E-4A7B-9C58-3E2D1F0A6B92}");

class BenchAdder final : public dcs::com::ComObject<BenchAdder, IBenchAdder>
{
  public:
    HRESULT Add(LONG a, LONG b, LONG* sum) override
    {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
};

HRESULT CreateAdder(IUnknown* outer, REFIID riid, void** ppv)
{
    return BenchAdder::CreateObject(outer, riid, ppv);
}

const dcs::com::ServerClass kClasses[] = {
    {CLSID_BenchAdder, "Zarvo RPC benchmark adder", nullptr, nullptr, nullptr, CreateAdder},
};

// Each run of a benchmark function overwrites its rate, so the last one stays; 0 means that no run
// was completed.
double g_bareRate = 0;
double g_callRate = 0;

// A stream read may return less than asked: if 40 of 64 bytes arrive, b moves on by 40 and the
// loop asks for the other 24. End of stream and errors both return false.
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

void BM_UnixSocketPingPong(benchmark::State& state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        // If the child kept this end open, its own read would never see the end of the stream.
        close(sv[0]);
        char buffer[64];
        while (ReadAll(sv[1], buffer, sizeof buffer))
            if (send(sv[1], buffer, sizeof buffer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buffer)) break;
        // Skips the exit handlers and stdio buffers inherited from the parent.
        _exit(0);
    }
    close(sv[1]);
    char buffer[64] = {};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send(sv[0], buffer, sizeof buffer, MSG_NOSIGNAL);
        ReadAll(sv[0], buffer, sizeof buffer);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_bareRate = static_cast<double>(state.iterations()) / seconds;
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Must come before waitpid: the close ends the child's read loop, and without it both
    // processes would wait forever.
    close(sv[0]);
    waitpid(child, nullptr, 0);
}

void BM_ComCallTwoArguments(benchmark::State& state)
{
    IBenchAdder* adder = nullptr;
    // Activation stays outside the timed loop, so the server's start does not count in the rate.
    if (FAILED(CoCreateInstance(CLSID_BenchAdder, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IBenchAdder>::value,
                                reinterpret_cast<void**>(&adder)))) {
        state.SkipWithError("the benchmark server did not start");
        return;
    }
    LONG a = 1, sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        adder->Add(a++, 2, &sum);
        benchmark::DoNotOptimize(sum);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_callRate = static_cast<double>(state.iterations()) / seconds;
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    adder->Release();
}

// Real time, because the time spent waiting for the other process is not CPU time of this one.
BENCHMARK(BM_UnixSocketPingPong)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ComCallTwoArguments)->MinTime(1.0)->UseRealTime();

int Serve()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dcs::com::LocalServerClassObjects objects(kClasses, std::size(kClasses));
    // Stays 1 as the exit code when registration fails.
    int code = 1;
    if (SUCCEEDED(objects.Register())) code = dcs::com::RunLocalServer(3000);
    objects.Revoke();
    CoUninitialize();
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    // Checked first, so the server process makes no temporary directory and runs no benchmarks.
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve();
    // The benchmark options first: --help ends the program before anything is set up.
    benchmark::Initialize(&argc, argv);

    // A registry and runtime directory of the benchmark's own.
    char dir[] = "/tmp/dcs_bench_rpc_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string root = dir;
    // Set before the registry write below, so that the class entry lands under root.
    setenv("DCS_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    setenv("DCS_COM_RUNTIME_DIR", (root + "/run").c_str(), 1);
    RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(CLSID_BenchAdder) + "\\LocalServer32", "",
                   "\"" + dcs::com::CurrentProgramPath() + "\" --serve");

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter can leave one rate at 0, which would make the ratio meaningless. Rates of 100000
    // bare and 25000 by COM print 0.25.
    if (g_bareRate > 0 && g_callRate > 0)
        std::printf("\nround trips per second: bare Unix socket %.0f, COM call %.0f, ratio %.2f\n", g_bareRate,
                    g_callRate, g_callRate / g_bareRate);
    CoUninitialize();
    std::error_code ec;
    // With the error code argument, a failed removal does not throw, and the exit code stays 0.
    std::filesystem::remove_all(root, ec);
    return 0;
}
