// The trace client: the cost of a trace call with tracing off, and the lines per second that
// reach a trace window from 8 threads: the trace window's own class in this process, and the
// program TraceView as a local server in another process (a copy in a temporary directory
// with a registry and a runtime directory of its own).
#include "foundation/BasicError.h"
#include "foundation/Trace.h"
#include "platform/com/Com.h"
#include "support/trace/DbgItf.h"
#include "support/trace/MainWin.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

void BM_TraceOutOff(benchmark::State& state)
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    mi.dwTraceFlags = TRACE_DETAILED | TRACE_MSGBOX_ALWAYS; // no 0x04
    const std::string server = "LINE-4";
    long n = 0;
    for (auto _ : state) {
        TraceOut("CDasConnection::Reconnect -- server %s, try %li\r\n", server, n++);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceOutOff);

// A trace window of the real class in this process, its log in a directory of its own; a
// writer thread plays the window's timer.
struct LocalTraceWindow {
    LocalTraceWindow()
    {
        dir = fs::temp_directory_path() / ("dcs_bench_trace_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        win = std::make_unique<CMainWin>((dir / "TraceView").string(), false);
        dcs::com::RegisterBuiltinClass(CLSID_DbgItf, &CDbgItf::CreateInstance, dcs::com::ThreadingModel::Both);
        writer = std::thread([this] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                win->WriteLog();
            }
        });
    }
    ~LocalTraceWindow()
    {
        stop = true;
        writer.join();
        win.reset();
        dcs::com::UnregisterBuiltinClass(CLSID_DbgItf);
        fs::remove_all(dir);
    }
    fs::path dir;
    std::unique_ptr<CMainWin> win;
    std::atomic<bool> stop{false};
    std::thread writer;
};

LocalTraceWindow* g_window = nullptr;

void BM_TraceOutInProcessWindow(benchmark::State& state)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (state.thread_index() == 0) {
        CBasicError::GetModuleInfo().strModuleName = "BenchTrace";
        CBasicError::GetModuleInfo().dwTraceFlags = TRACE_TO_TRACEVIEW;
        dcs::trace::ResetTraceClient();
        g_window = new LocalTraceWindow;
    }
    const std::string text = "measured line";
    long n = 0;
    for (auto _ : state)
        TraceOut("%s %li\r\n", text, n++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        dcs::trace::ResetTraceClient();
        CBasicError::GetModuleInfo().dwTraceFlags = 0;
        delete g_window;
        g_window = nullptr;
    }
    CoUninitialize();
}
BENCHMARK(BM_TraceOutInProcessWindow)->Threads(8)->UseRealTime();

fs::path g_serverDir;
std::atomic<bool> g_traceViewStarted{false};

void BM_TraceOutToTraceView(benchmark::State& state)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (state.thread_index() == 0) {
        CBasicError::GetModuleInfo().strModuleName = "BenchTrace";
        CBasicError::GetModuleInfo().dwTraceFlags = TRACE_TO_TRACEVIEW;
        dcs::trace::ResetTraceClient();
        TraceOut("start"); // the trace window program starts here, outside the measurement
        g_traceViewStarted = true;
        if (dcs::trace::GetTraceStatistics().lLinesSent == 0) state.SkipWithError("TraceView did not start");
    }
    const std::string text = "measured line";
    long n = 0;
    for (auto _ : state)
        TraceOut("%s %li\r\n", text, n++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        dcs::trace::ResetTraceClient();
        CBasicError::GetModuleInfo().dwTraceFlags = 0;
    }
    CoUninitialize();
}
BENCHMARK(BM_TraceOutToTraceView)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The benchmark options first: --help ends the program before anything is set up.
    benchmark::Initialize(&argc, argv);
    g_serverDir = fs::temp_directory_path() / ("dcs_bench_tv_" + std::to_string(::getpid()));
    fs::create_directories(g_serverDir / "run");
    fs::permissions(g_serverDir / "run", fs::perms::owner_all);
    ::setenv("DCS_REGISTRY_DIR", (g_serverDir / "registry").c_str(), 1);
    ::setenv("DCS_COM_RUNTIME_DIR", (g_serverDir / "run").c_str(), 1);
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        ::unsetenv(v);
    const fs::path program = g_serverDir / "TraceView";
    fs::copy_file(DCS_TRACEVIEW_PROGRAM, program);
    std::system((program.string() + " /RegServer").c_str());

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The trace window ends 5 s after its last client; its logs go with the directory.
    if (g_traceViewStarted) std::this_thread::sleep_for(std::chrono::seconds(7));
    fs::remove_all(g_serverDir);
    return 0;
}
