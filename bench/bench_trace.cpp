// The trace client: the cost of a trace call with tracing off, and the lines per second that
// reach a trace window from 8 threads, with the trace window's own class in this process.
#include "foundation/BasicError.h"
#include "foundation/Trace.h"
#include "platform/com/Com.h"
#include "support/trace/DbgItf.h"
#include "support/trace/MainWin.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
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
        if (g_window == nullptr) g_window = new LocalTraceWindow;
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
BENCHMARK(BM_TraceOutInProcessWindow)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_window;
    return 0;
}
