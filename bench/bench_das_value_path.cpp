// The data server's value path: the collection service stand-in (test_dcs, another process)
// changes 5,000 links; each value goes callback (CZDasNetComItf::OnNewData) -> client request
// list -> main window thread -> VBComItf event sink -> GetLinkData.
//
//   BM_ValuePath_Burst5000: all 5,000 links change at once; results per second until every
//       sink has read its value.
//   BM_ValuePath_Paced5000PerSecond: 5,000 changes per second (50 every 10 ms) for 2 s; the
//       latency from the service's call of OnNewData to the sink's read (p50, p99, max) and the
//       results per second.
//   Both report the COM stand-in's bare cross-process call rate measured in the same run
//   (IDcsNetCom::Ping to the same service) and the ratio of results per second to it.
//   Each runs twice: /0 by local COM, /1 through the network proxy (a second service stand-in
//   carried over loopback TCP, named LOCALHOST) in the same run.
#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/MainFrame.h"
#include "dataserver/NetObj.h"
#include "dataserver/VBComItf.h"
#include "dataserver/ZDasNetItf.h"
#include "dataserver/tests/net/ChildService.h"
#include "foundation/SafeArrayUtil.h"
#include "platform/net/WinSock.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr int kLinks = 5000;

// Milliseconds on the steady clock, which does not jump when the system time is set. A latency is
// only meaningful if the sender stamps its value from the same clock.
double NowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads the link's value on every event and keeps the latency of values that carry their
// sending moment.
class CBenchSink final : public dcs::com::ComObject<CBenchSink, IVBComEvents>
{
  public:
    // The event carries no data, so the sink fetches the value itself through GetLinkData. A
    // stamped value comes as a two-dimensional array of variants whose element (0,0) is a double,
    // the moment of sending. Anything else, such as an answer without a value, is counted but
    // leaves no latency.
    HRESULT OnNewData() override
    {
        _variant_t value, cell;
        if (SUCCEEDED(m_pVB->GetLinkData(0, &value, -1, 0, 0)) && value.vt == (VT_ARRAY | VT_VARIANT) &&
            SUCCEEDED(GetSafeArrayElement2D(0, 0, value.parray, &cell)) && cell.vt == VT_R8) {
            std::vector<double>& lat = *m_pLatencies;
            // fetch_add gives each event a slot of its own, even if sinks are called on several
            // threads at once. Events beyond the expected number are counted but not stored.
            const std::size_t i = m_pCount->fetch_add(1);
            if (i < lat.size()) lat[i] = NowMs() - cell.dblVal;
        } else {
            m_pCount->fetch_add(1);
        }
        return S_OK;
    }
    HRESULT OnNewLinkStatus(LONG) override { return S_OK; }

    // The sink owns none of these pointers. Connect fills them in before it calls Advise, so no
    // event can meet a null pointer.
    CCVBComItf* m_pVB = nullptr;
    std::atomic<std::size_t>* m_pCount = nullptr;
    std::vector<double>* m_pLatencies = nullptr;
};

// Holds the whole chain for both transports at once. All sinks share one counter and one latency
// list, so only one transport may be sending during a measurement.
class CValuePath
{
  public:
    CValuePath()
        : m_runtime(std::filesystem::temp_directory_path() / ("das_bench_rt_" + std::to_string(::getpid()))),
          m_registry(std::filesystem::temp_directory_path() / ("das_bench_reg_" + std::to_string(::getpid())))
    {
        // The directories carry the process id, so runs side by side do not share them. They and
        // the environment variables are set up before COM is initialised and before the service
        // processes are started.
        std::filesystem::create_directories(m_runtime);
        std::filesystem::create_directories(m_registry);
        ::setenv("DCS_COM_RUNTIME_DIR", m_runtime.c_str(), 1);
        ::setenv("DCS_REGISTRY_DIR", m_registry.c_str(), 1);
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        dcs::collection::RegisterDcsNetProxies();
        dcs::dataserver::RegisterZDasNetComProxy();
        _APP_ERROR_CONFIG config;
        config.lMaxErrorNo = 25;
        CAppError::SetConfig(config);
        _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        mi.strComputer = "benchhost";
        mi.nProgState.store(PROGSTATE_RUNNING);
        mi.dwTraceFlags.store(0);
        GetDasContext().strClientName = "BENCHHOST|bench";
        m_pList = std::make_unique<CClientRequestList>();
        // A manual-reset event that holds the constructor back until the window exists, so no link
        // is started before there is a window to pass results on.
        HANDLE ready = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
        m_hMain = dcs::win::StartThread(
            "main window",
            [this, ready]() -> DWORD {
                ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                m_frame.Create();
                ::SetEvent(ready);
                MSG m;
                // GetMessage returns 0 for WM_QUIT, which the destructor posts, and -1 on an
                // error; both end the loop. The window is then destroyed on the thread that
                // created it, as windows require.
                while (::GetMessage(&m, nullptr, 0, 0) > 0)
                    ::DispatchMessage(&m);
                m_frame.Destroy();
                ::CoUninitialize();
                return 0;
            },
            &m_dwMainThread);
        ::WaitForSingleObject(ready, INFINITE);
        ::CloseHandle(ready);
        WSADATA wsa{};
        ::WSAStartup(MAKEWORD(1, 2), &wsa);
        m_psi = std::make_unique<dcs::testkit::InprocServer>(ZDCS_PSI_LIBRARY);
        // Both transports are connected whichever benchmark is chosen, so the setup starts 10,000
        // links in all.
        for (int t = 0; t < 2; ++t)
            Connect(t);
        ::Sleep(500); // the start answers (no value) have been told
    }
    // Transport 0: local COM to a service named like this computer; 1: the network proxy to a
    // service named LOCALHOST on a free loopback port.
    void Connect(int t)
    {
        std::vector<std::string> args{TEST_DCS_PROGRAM};
        std::string server = "BENCHHOST";
        WORD wPort = 2010;
        if (t == 1) {
            // The same free port goes to the service as its --proxy argument and to the CNetObj
            // below, which is how the two find each other.
            wPort = das_net_test::FreeLoopbackPort();
            args.push_back("--proxy=" + std::to_string(wPort));
            server = "LOCALHOST";
        }
        m_service[t] = std::make_unique<das_net_test::ChildService>(args);
        // The service has to report that it is registered before the connection thread starts
        // looking for it.
        m_service[t]->WaitFor("registered ");
        m_service[t]->Call("quietping");
        // Not deleted here or in the destructor: ~CValuePath asks the object's thread to end and
        // then waits for the object list to empty.
        m_pNetObj[t] = new CNetObj(server, wPort, nullptr);
        m_pNetObj[t]->StartThread();
        // Waits up to 2,000 times 5 ms, about 10 s, for the connection and then goes on either
        // way.
        for (int i = 0; i < 2000 && !m_pNetObj[t]->IsConnected(); ++i)
            ::Sleep(5);
        const std::string prefix = m_pNetObj[t]->GetServerName() + ".B!";
        for (int i = 0; i < kLinks; ++i) {
            CCVBComItf* pVB = nullptr;
            CCVBComItf::Create(&pVB);
            CBenchSink* pSink = nullptr;
            CBenchSink::Create(&pSink);
            pSink->m_pVB = pVB;
            pSink->m_pCount = &m_count;
            pSink->m_pLatencies = &m_latencies;
            IConnectionPoint* pCP = nullptr;
            DWORD dwCookie = 0;
            pVB->FindConnectionPoint(dcs::IidOf<IVBComEvents>::value, &pCP);
            // The sink is attached before StartLink, so that the first event of the link is not
            // missed.
            pCP->Advise(static_cast<IVBComEvents*>(pSink), &dwCookie);
            pCP->Release();
            pVB->StartLink(_bstr_t((prefix + std::to_string(i)).c_str()), 1, 0);
            m_objects.push_back(pVB);
            m_sinks.push_back(pSink);
        }
        // Asks the service again and again until it reports all 5,000 links, because the links
        // reach it some time after StartLink; gives up after 400 tries.
        for (int i = 0; i < 400; ++i) {
            m_service[t]->Send("links");
            if (m_service[t]->WaitFor("links " + std::to_string(kLinks), 50)) break;
        }
    }
    // Takes the chain down from the client end: links and sinks first, then the connection
    // threads, the services and the window thread. The request list goes last, once the threads
    // that may use it have been told to end and waited for.
    ~CValuePath()
    {
        for (CCVBComItf* p : m_objects) {
            p->StopLink();
            p->Release();
        }
        for (CBenchSink* p : m_sinks)
            p->Release();
        for (CNetObj* p : m_pNetObj)
            p->PostThreadMessage(WM_KILL_THIS_THREAD);
        CObjectList<CNetObj>::WaitAllGone(10000);
        for (auto& service : m_service)
            service.reset();
        ::WSACleanup();
        ::PostThreadMessage(m_dwMainThread, WM_QUIT, 0, 0);
        ::WaitForSingleObject(m_hMain, 10000);
        ::CloseHandle(m_hMain);
        m_pList.reset();
        ::CoUninitialize();
        // The overloads with an error code do not throw, which matters in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_runtime, ec);
        std::filesystem::remove_all(m_registry, ec);
    }

    // Calls per second of IDcsNetCom::Ping into the service's process: the best of three runs
    // of 3,000 calls (the machine's load moves single runs a lot).
    double BareCallRate(int t)
    {
        IDcsNetComPtr pNetCom = m_pNetObj[t]->GetNetCom();
        // Without a connection the rate is 0, and the benchmarks then report a ratio of 0 instead
        // of dividing by it.
        if (pNetCom == nullptr) return 0;
        constexpr int kCalls = 3000;
        double dBest = 0;
        for (int run = 0; run < 3; ++run) {
            const double t0 = NowMs();
            for (int i = 0; i < kCalls; ++i)
                pNetCom->Ping();
            // 3,000 calls in 60 ms, for example, give 50,000 calls per second.
            dBest = std::max(dBest, kCalls / ((NowMs() - t0) / 1000.0));
        }
        return dBest;
    }
    // Call this before the service is told to send, and only when no events are on their way,
    // because assign rewrites the list the sinks write to. The -1 marks a slot without a latency,
    // which Percentile leaves out.
    void Reset(std::size_t nExpected)
    {
        m_count = 0;
        m_latencies.assign(nExpected, -1.0);
    }
    // Looks at the counter about once a millisecond, so a measured time can be late by about that
    // much. The limit counts sleeps, not clock time, and the last look decides the result.
    bool WaitFor(std::size_t n, int timeoutMs)
    {
        for (int i = 0; i < timeoutMs && m_count.load() < n; ++i)
            ::Sleep(1);
        return m_count.load() >= n;
    }

    std::filesystem::path m_runtime, m_registry;
    std::unique_ptr<CClientRequestList> m_pList;
    CMainFrame m_frame;
    HANDLE m_hMain = nullptr;
    DWORD m_dwMainThread = 0;
    std::unique_ptr<dcs::testkit::InprocServer> m_psi;
    std::unique_ptr<das_net_test::ChildService> m_service[2];
    CNetObj* m_pNetObj[2] = {nullptr, nullptr};
    std::vector<CCVBComItf*> m_objects;
    std::vector<CBenchSink*> m_sinks;
    std::atomic<std::size_t> m_count{0};
    std::vector<double> m_latencies;
};

// The chain is built when the first benchmark asks for it, is shared by all later runs and is
// taken down at program exit.
CValuePath& Path()
{
    static CValuePath s_path;
    return s_path;
}

// Works on its own copy, so sorting leaves the caller's list in order. With 20,000 latencies, p =
// 0.50 picks index 10,000; p = 1.0 would give 20,000 and is held to 19,999, the largest value.
// Returns -1 if no latency was recorded.
double Percentile(std::vector<double> v, double p)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return d < 0; }), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_ValuePath_Burst5000(benchmark::State& state)
{
    CValuePath& path = Path();
    const int t = static_cast<int>(state.range(0));
    double dResults = 0, dSeconds = 0;
    for (auto _ : state) {
        path.Reset(kLinks);
        const double t0 = NowMs();
        path.m_service[t]->Send("burst 1");
        if (!path.WaitFor(kLinks, 60000)) state.SkipWithError("not every value arrived");
        dSeconds += (NowMs() - t0) / 1000.0;
        dResults += static_cast<double>(path.m_count.load());
        // The service's closing answer is awaited after the time is taken, so it does not count in
        // the rate but is used up before the next burst starts.
        path.m_service[t]->WaitFor("burst ok", 60000);
    }
    // The rate comes from the sums over all iterations and from the code's own clock, so Reset and
    // the wait for the closing answer are left out, although they do count in the time the
    // benchmark library prints.
    const double dRate = dResults / dSeconds;
    const double dBare = path.BareCallRate(t);
    state.counters["results_per_s"] = dRate;
    state.counters["bare_calls_per_s"] = dBare;
    state.counters["ratio_to_bare"] = dBare > 0 ? dRate / dBare : 0;
}
BENCHMARK(BM_ValuePath_Burst5000)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValuePath_Paced5000PerSecond(benchmark::State& state)
{
    CValuePath& path = Path();
    const int t = static_cast<int>(state.range(0));
    // 200 rounds of 50 values, 10 ms apart, make 10,000 values in about 2 s. The sending pace
    // limits the rate to about 5,000 per second, so here the rate shows whether the chain keeps
    // up, not how much it could carry.
    constexpr long kRounds = 200, kSlice = 50;
    std::vector<double> all;
    double dResults = 0, dSeconds = 0;
    for (auto _ : state) {
        path.Reset(kRounds * kSlice);
        const double t0 = NowMs();
        path.m_service[t]->Send("stream " + std::to_string(kRounds) + " " + std::to_string(kSlice) + " 10");
        if (!path.WaitFor(kRounds * kSlice, 60000)) state.SkipWithError("not every value arrived");
        dSeconds += (NowMs() - t0) / 1000.0;
        dResults += static_cast<double>(path.m_count.load());
        path.m_service[t]->WaitFor("stream ok", 60000);
        // Collected before the next Reset overwrites them; the percentiles below thus cover the
        // latencies of both iterations together.
        all.insert(all.end(), path.m_latencies.begin(), path.m_latencies.end());
    }
    const double dRate = dResults / dSeconds;
    const double dBare = path.BareCallRate(t);
    state.counters["results_per_s"] = dRate;
    state.counters["p50_ms"] = Percentile(all, 0.50);
    state.counters["p99_ms"] = Percentile(all, 0.99);
    state.counters["max_ms"] = Percentile(all, 1.0);
    state.counters["bare_calls_per_s"] = dBare;
    state.counters["ratio_to_bare"] = dBare > 0 ? dRate / dBare : 0;
}
BENCHMARK(BM_ValuePath_Paced5000PerSecond)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
