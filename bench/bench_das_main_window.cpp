// The data server's main window with 5,000 client requests: the request-list dialog filled
// (rows built from the list's snapshot, then the dialog's list box filled, on the headless
// dialog host), and the status page painted while another thread keeps filling that dialog's
// rows. Figures: the time per fill and per status page; "fills" counts the other thread's fills
// during the status-page run.
#include "dataserver/ClientRequestList.h"
#include "dataserver/MainFrame.h"
#include "dataserver/NetObj.h"
#include "foundation/StdText.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

void* InstallBenchDialogHost();
void RemoveBenchDialogHost(void* pHost);

namespace
{

constexpr int kRequests = 5000;

// Texts, the request list with kRequests watched items of one connection, and the window.
struct Setup {
    CStdText text;
    std::unique_ptr<CClientRequestList> list = std::make_unique<CClientRequestList>();
    std::unique_ptr<CNetObj> netObj = std::make_unique<CNetObj>("PC12", 2010, nullptr);
    CMainFrame frame;
    void* host = InstallBenchDialogHost();

    Setup()
    {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().strComputer = "LOCALPC";
        text.InitFromModulePath(std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/ZDas.exe", 1033);
        netObj->SetServiceLink(true);
        netObj->SetLastContact();
        for (int i = 0; i < kRequests; ++i)
            list->AddRequest(nullptr, nullptr, "PC12.M01!COUNTER" + std::to_string(i), REQ_MODE_WATCH_ALL);
    }
    ~Setup() { RemoveBenchDialogHost(host); }
};

void BM_MainWindow_FillRequestListDialog(benchmark::State& state)
{
    Setup setup;
    for (auto _ : state)
        setup.frame.OnCommand(ID_REQUEST_LIST_CMD); // builds the rows, fills and closes the dialog
}
BENCHMARK(BM_MainWindow_FillRequestListDialog)->Unit(benchmark::kMillisecond);

void BM_MainWindow_StatusPage(benchmark::State& state)
{
    Setup setup;
    std::atomic<bool> stop{false};
    std::atomic<long> fills{0};
    std::thread filler;
    if (state.range(0) != 0)
        filler = std::thread([&] {
            while (!stop.load()) {
                benchmark::DoNotOptimize(setup.frame.MakeRequestList());
                ++fills;
            }
        });
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.frame.GetStatusLines());
    stop = true;
    if (filler.joinable()) filler.join();
    state.counters["fills"] = static_cast<double>(fills.load());
}
// 0: alone; 1: while the request-list dialog's rows are filled on another thread.
BENCHMARK(BM_MainWindow_StatusPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
