// Client connections under load: ten data servers in other processes (test_das), each with
// 1,000 cyclic links, and 20,000 changes per second.
//
//   BM_ConnectToAllStartData_1000Links: one data server connects and starts 1,000 links (each
//       StartLink pauses 20 ms in the service); the time from ConnectToDcs until the last start
//       data arrived at the data server.
//   BM_TickSends_10x1000Links_20000Changes: per iteration one plant second passes and 20,000
//       changes spread over the 10,000 links are pushed; the time from the tick (WM_USER+7 to
//       every client thread) until every client thread has sent its due links.
//   BM_TickSends_InProcessCallbacks: the same with ten data server callbacks inside this
//       process (direct calls): the service's own share of a tick, without the cross-process
//       round trips.
#include "collection/core/DcsNetConnectItf.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/NetObj.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/tests/net/ChildDas.h"
#include "platform/com/LocalServer.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kClients = 10;
constexpr int kLinks = 1000;
constexpr int kChangesPerTick = 20000;

// Serves "B!<n>": start data of one element, one row, one cell VT_I4 0.
class CBenchMachine : public CProcessRequests
{
  public:
    void StopLink(DWORD) override {}
    // Called on the service thread, which has already set this object as the request's handler. It
    // stores the start data in the request; with no table to fill it reports failure.
    bool StartLink(DWORD dwRequestID, const std::string&, int) override
    {
        CUseServerRequest use(dwRequestID);
        std::vector<_variant_t>* pTable = use.GetStartData();
        if (pTable == nullptr) return false;
        // The inner Wrap makes a row holding the one cell, the outer one an element holding that
        // row.
        pTable->push_back(Wrap(Wrap(_variant_t(0))));
        return true;
    }
    CProcessRequests* GetRequestHandler(const std::string& sAddress) override
    {
        // rfind with position 0 tests the prefix alone: "B!3_7" is accepted, "xB!3" is not.
        return sAddress.rfind("B!", 0) == 0 ? this : nullptr;
    }
    bool SendData(DWORD, const std::string&, const VARIANT&) override { return false; }

    // Returns an array of one variant that holds a copy of v. Calls can be nested to add a
    // dimension level.
    static _variant_t Wrap(const _variant_t& v)
    {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        LONG i = 0;
        SafeArrayPutElement(psa, &i, &v);
        VARIANT r{};
        r.vt = VT_ARRAY | VT_VARIANT;
        r.parray = psa;
        // With false the _variant_t takes over the array instead of copying it, so r must not be
        // cleared here.
        return _variant_t(r, false);
    }
};

// A data server callback inside this process: counts results, keeps its per-client object.
class CLocalCallback final : public dcs::com::ComObject<CLocalCallback, IZDasNetCom>
{
  public:
    HRESULT OnNewData(DWORD, VARIANT, VARIANT) override
    {
        ++m_nCount;
        return S_OK;
    }
    // Keeps the reference that QueryInterface adds. The pointer is stored atomically because a
    // starter thread polls it while this call may come from another thread.
    HRESULT DcsReady(IUnknown* pDcsNetCom) override
    {
        IDcsNetCom* p = nullptr;
        pDcsNetCom->QueryInterface(dcs::IidOf<IDcsNetCom>::value, reinterpret_cast<void**>(&p));
        m_pNetCom.store(p);
        return S_OK;
    }
    HRESULT DcsShutdown() override { return S_OK; }
    std::atomic<IDcsNetCom*> m_pNetCom{nullptr};
    // Raised by OnNewData for start data and later ticks alike; the starter threads read it to see
    // when their start data is complete.
    std::atomic<long> m_nCount{0};
};

// Client threads that have finished the current tick, and below it the links they sent. Tick sets
// both to zero before it posts.
std::atomic<int> g_nDone{0};
std::atomic<long long> g_nSent{0};

// Runs once a client thread has sent its due links. The sum is added before the done count rises,
// so when Tick sees all ten done, the total is complete.
void OnHotLinksDone(CNetObj*, std::size_t nSent)
{
    g_nSent += static_cast<long long>(nSent);
    ++g_nDone;
}

// The host: this program serves the connect object; its service-thread stand-in starts the
// requests; ticks are given by the benchmark.
class Host
{
  public:
    // Does the whole set-up, in an order that matters: environment, proxies and program state, the
    // service objects and the service thread, the class objects, and last the clients that use
    // them all.
    Host()
    {
        // A writable array, since mkdtemp replaces the six X characters in place.
        char dir[] = "/tmp/dcs_bench_net_XXXXXX";
        if (::mkdtemp(dir) != nullptr) m_root = dir;
        ::setenv("DCS_COM_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
        ::setenv("DCS_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        ::signal(SIGPIPE, SIG_IGN);
        // The third field is the day of the week: this is Thursday, 17 December 2026, 08:00. Tick
        // moves the clock on from here.
        SYSTEMTIME st{2026, 12, 4, 17, 8, 0, 0, 0};
        dcs::clock::SetClockForTest(st, 0.0);
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        dcs::collection::RegisterDcsNetProxies();
        dcs::dataserver::RegisterZDasNetComProxy();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
        m_pIni = new CIni();
        m_pIni->m_nPingInterval = 29;
        m_pList = new CServerRequestList();
        m_pMachine = new CBenchMachine();
        // The service thread must be ready to take requests before the class objects are
        // registered and clients can reach them.
        StartService();
        m_pObjects = new dcs::com::LocalServerClassObjects(kDcsNetServerClasses, std::size(kDcsNetServerClasses));
        m_pObjects->Register();
        CNetObj::SetHotLinksDoneHook(&OnHotLinksDone);

        // One data server alone: connect and start 1,000 links.
        for (int k = 0; k < kClients; ++k)
            m_children.push_back(std::make_unique<net_test::ChildDas>());
        // Timed before the other nine connect, so the figure is that of a single data server
        // without competing load.
        m_dStartDataSeconds = StartLinks(0);
        // The other nine at once.
        for (int k = 1; k < kClients; ++k)
            Send(k, "connect", "Bench" + std::to_string(k));
        // Each of these loops completes a step for all nine before the next step begins.
        for (int k = 1; k < kClients; ++k)
            m_children[static_cast<std::size_t>(k)]->WaitFor("ready 1");
        for (int k = 1; k < kClients; ++k)
            Send(k, "quiet", "");
        // Sent without waiting, so the nine data servers start their links side by side. Data
        // server 3 gets "startmany 1 1 1000 B!3_ 2". The loops below collect the ends.
        for (int k = 1; k < kClients; ++k)
            Send(k, "startmany", "1 " + std::to_string(kLinks) + " B!" + std::to_string(k) + "_ 2", false);
        for (int k = 1; k < kClients; ++k)
            m_children[static_cast<std::size_t>(k)]->WaitFor("startmany 1", 120000);
        for (int k = 1; k < kClients; ++k)
            m_children[static_cast<std::size_t>(k)]->Call("waitcount 1 " + std::to_string(kLinks), 120000);
        {
            // Taken before the local clients connect, so the list holds the cross-process ones
            // alone. A link's id in the service is its client's base plus its number, 1 to 1,000,
            // which gives 10,000 ids for Tick to draw from.
            CUseObjList<CNetObj> clients;
            for (CNetObj* p : clients)
                for (DWORD i = 1; i <= kLinks; ++i)
                    m_ids.push_back(p->GetIdBase() + i);
        }
        StartLocalClients();
    }

    double StartDataSeconds() const { return m_dStartDataSeconds; }

    // One tick of the cross-process clients (bLocal false) or of the in-process ones: a plant
    // second passes, the changes are pushed, every client of the kind sends.
    double Tick(std::mt19937& rng, long long& nSent, bool bLocal)
    {
        dcs::clock::AdvanceClock(1000);
        const std::vector<DWORD>& ids = bLocal ? m_localIds : m_ids;
        // Both bounds are inclusive, hence the minus 1. With 20,000 draws from 10,000 ids a link
        // is hit twice on average, but about 13.5 percent are missed, so some 8,650 different
        // links change per tick.
        std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
        for (int i = 0; i < kChangesPerTick; ++i)
            m_pList->PushResult(ids[pick(rng)], 0, 0, 0, _variant_t(i));
        // Reset before the first message is posted, as a quick client may report back while others
        // are still waiting for theirs.
        g_nDone = 0;
        g_nSent = 0;
        // The clock starts after the changes are pushed, so their cost is not in the result.
        const auto t0 = std::chrono::steady_clock::now();
        {
            CUseObjList<CNetObj> clients;
            // Posts to one kind of client, told apart by the name prefix "Local". There are ten of
            // each kind, which is the number the loop below waits for.
            for (CNetObj* p : clients)
                if ((p->GetClient().rfind("Local", 0) == 0) == bLocal) p->PostThreadMessage(WM_UPDATE_HOTLINKS);
        }
        // Polled every 200 microseconds or a little more, so the measured time can be too long by
        // about that much.
        while (g_nDone.load() < kClients)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto t1 = std::chrono::steady_clock::now();
        nSent = g_nSent.load();
        return std::chrono::duration<double>(t1 - t0).count();
    }

  private:
    // Puts the connection number 1 after the command: "connect" with "Bench3" becomes "connect 1
    // Bench3". With bWait false it returns without the answer, which the caller must then wait for
    // itself.
    void Send(int k, const std::string& cmd, const std::string& args, bool bWait = true)
    {
        const std::string line = cmd + " 1" + (args.empty() ? "" : " " + args);
        if (bWait)
            m_children[static_cast<std::size_t>(k)]->Call(line, 120000);
        else
            m_children[static_cast<std::size_t>(k)]->Send(line);
    }
    // Ten callbacks in this process, 1,000 links each, started from ten threads at once.
    void StartLocalClients()
    {
        IDcsNetConnect* pConnect = nullptr;
        CDcsNetConnectItf::CreateObject(nullptr, dcs::IidOf<IDcsNetConnect>::value,
                                        reinterpret_cast<void**>(&pConnect));
        for (int k = 0; k < kClients; ++k) {
            CLocalCallback* p = nullptr;
            CLocalCallback::Create(&p);
            m_local.push_back(p);
            DWORD dwCookie = 0;
            // The names "Local0" to "Local9" are what Tick and the id loop below recognise these
            // clients by.
            pConnect->ConnectToDcs(static_cast<IZDasNetCom*>(p), _bstr_t(("Local" + std::to_string(k)).c_str()),
                                   &dwCookie);
        }
        pConnect->Release();
        std::vector<std::thread> starters;
        for (int k = 0; k < kClients; ++k) {
            starters.emplace_back([this, k] {
                ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                CLocalCallback* p = m_local[static_cast<std::size_t>(k)];
                // The thread may run before DcsReady has handed over the connection object, and no
                // link can be started until then.
                while (p->m_pNetCom.load() == nullptr)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (int i = 1; i <= kLinks; ++i)
                    p->m_pNetCom.load()->StartLink(
                        static_cast<DWORD>(i), _bstr_t(("B!L" + std::to_string(k) + "_" + std::to_string(i)).c_str()),
                        2);
                // Waits for one result per link, so that start data does not run into the first
                // measured tick.
                while (p->m_nCount.load() < kLinks)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ::CoUninitialize();
            });
        }
        for (auto& t : starters)
            t.join();
        // Read after all starters have joined. The list now holds both kinds, so the name decides
        // which ids are taken.
        CUseObjList<CNetObj> clients;
        for (CNetObj* p : clients)
            if (p->GetClient().rfind("Local", 0) == 0)
                for (DWORD i = 1; i <= kLinks; ++i)
                    m_localIds.push_back(p->GetIdBase() + i);
    }

    // Takes one data server from connecting to the last start data and returns the time in seconds
    // as the data server itself measured it.
    double StartLinks(int k)
    {
        net_test::ChildDas& das = *m_children[static_cast<std::size_t>(k)];
        das.Call("connect 1 Bench" + std::to_string(k));
        das.WaitFor("ready 1");
        das.Call("quiet 1");
        das.Send("startmany 1 1 " + std::to_string(kLinks) + " B!" + std::to_string(k) + "_ 2");
        das.WaitFor("startmany 1", 120000);
        const std::string answer = das.Call("waitcount 1 " + std::to_string(kLinks), 120000);
        // The last word of the answer is taken as milliseconds: an answer ending in " 20500" gives
        // 20.5 seconds.
        return std::atof(answer.substr(answer.rfind(' ') + 1).c_str()) / 1000.0;
    }
    // Starts the thread that turns new requests into links, and returns when its queue exists and
    // its id is known to the service.
    void StartService()
    {
        HANDLE hReady = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
        DWORD dwId = 0;
        dcs::win::StartThread(
            "service stand-in",
            [hReady]() -> DWORD {
                ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                // The queue must exist before the event is set, or a request posted right after
                // could be lost.
                dcs::win::EnsureMessageQueue();
                ::SetEvent(hReady);
                MSG msg;
                while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
                    if (msg.message != WM_NEW_REQUEST) continue;
                    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
                    const DWORD id = static_cast<DWORD>(msg.wParam);
                    const tagRequestInfo info = pList->GetRequestInfo(id);
                    // A request may have been stopped by the time its message is read; it is then
                    // cleared away instead of started.
                    if (info.nState == REQ_STATE_STOPPED) {
                        pList->RemoveStoppedRequests();
                    } else if (CProcessRequests* pHandler = FindRequestHandler(info.sAddress)) {
                        pList->SetRequestHandler(id, pHandler);
                        pHandler->StartLink(id, info.sAddress, info.nMode);
                    }
                }
                return 0;
            },
            &dwId);
        ::WaitForSingleObject(hReady, INFINITE);
        ::CloseHandle(hReady);
        SetProcessEventsThread(dwId);
    }

    std::string m_root;
    CIni* m_pIni = nullptr;
    CServerRequestList* m_pList = nullptr;
    CBenchMachine* m_pMachine = nullptr;
    dcs::com::LocalServerClassObjects* m_pObjects = nullptr;
    std::vector<std::unique_ptr<net_test::ChildDas>> m_children;
    std::vector<DWORD> m_ids;
    std::vector<CLocalCallback*> m_local;
    std::vector<DWORD> m_localIds;
    double m_dStartDataSeconds = 0;
};

// Made on first use and left to the end of the program (its children end with it).
Host& TheHost()
{
    // A plain pointer, so the destructor never runs at exit while the service and client threads
    // may still be using the object.
    static Host* s_pHost = new Host();
    return *s_pHost;
}

void BM_ConnectToAllStartData_1000Links(benchmark::State& state)
{
    Host& host = TheHost();
    // The time was taken once, while the host was set up, and is merely reported here. That is why
    // the benchmark is held to one iteration.
    for (auto _ : state)
        state.SetIterationTime(host.StartDataSeconds());
    state.counters["seconds"] = host.StartDataSeconds();
}
BENCHMARK(BM_ConnectToAllStartData_1000Links)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void TickSends(benchmark::State& state, bool bLocal)
{
    Host& host = TheHost();
    // Both kinds of client have 10,000 ids, so the same seed makes both benchmarks pick the same
    // positions in the same order.
    std::mt19937 rng(42);
    double dMax = 0;
    long long nSentTotal = 0;
    for (auto _ : state) {
        long long nSent = 0;
        const double d = host.Tick(rng, nSent, bLocal);
        dMax = d > dMax ? d : dMax;
        nSentTotal += nSent;
        // Manual time leaves the pushing of the changes out of the result.
        state.SetIterationTime(d);
    }
    state.counters["max_ms"] = dMax * 1000.0;
    state.counters["sends_per_tick"] = static_cast<double>(nSentTotal) / static_cast<double>(state.iterations());
}
void BM_TickSends_10x1000Links_20000Changes(benchmark::State& state)
{
    TickSends(state, false);
}
BENCHMARK(BM_TickSends_10x1000Links_20000Changes)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_TickSends_InProcessCallbacks(benchmark::State& state)
{
    TickSends(state, true);
}
BENCHMARK(BM_TickSends_InProcessCallbacks)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
