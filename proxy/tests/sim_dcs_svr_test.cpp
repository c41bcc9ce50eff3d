// The proxy's server object and its collection-service end, against a small collection service
// built into the test (its connect object, one client thread per connection and a link object),
// with the data-server end played by proxy_peer.py over loopback.
#include "dataserver/ZDasNetItf.h"
#include "platform/base/Bytes.h"
#include "platform/com/Com.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Process.h"
#include "proxy/BlockingSocket.h"
#include "proxy/SimDcsSvr.h"
#include "proxy/SimZDas.h"
#include "proxy/SimZDcs.h"
#include "proxy/tests/ProxyTestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace
{

// --- the collection service's side, as small as the proxy needs it ---------------------------

class FakeClient;

struct FakeService {
    std::mutex lock;
    DWORD nextCookie = 1;
    std::vector<std::string> labels; // client name + "|TCP" or "|DCOM"
    std::vector<std::shared_ptr<FakeClient>> clients;
    std::atomic<int> pings{0};
    std::atomic<int> stopLinks{0};

    // The service ends every client connection.
    void ShutdownClients();
};

FakeService* g_service = nullptr;

// One client connection: a thread that calls the callback, as the service's client thread does.
class FakeClient
{
  public:
    explicit FakeClient(IZDasNetCom* callback) : m_callback(callback) {}
    ~FakeClient() { End(); }

    void Start(IUnknown* link)
    {
        link->AddRef();
        m_thread = std::thread([this, link] {
            dcs::testkit::ComScope com;
            m_readyResult = m_callback->DcsReady(link);
            link->Release();
            Run();
        });
    }
    void Post(std::function<void(IZDasNetCom*)> job)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_jobs.push_back(std::move(job));
        m_wake.notify_all();
    }
    // Ends the client the way the service does: DcsShutdown, then the callback is released.
    void Shutdown()
    {
        Post([this](IZDasNetCom* cb) {
            cb->DcsShutdown();
            std::lock_guard<std::mutex> g(m_lock);
            m_quit = true;
        });
    }
    void End()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_quit = true;
            m_wake.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
    }
    HRESULT ReadyResult() const { return m_readyResult; }
    std::atomic<HRESULT> m_lastOnNewData{S_FALSE};

  private:
    void Run()
    {
        for (;;) {
            std::function<void(IZDasNetCom*)> job;
            {
                std::unique_lock<std::mutex> g(m_lock);
                m_wake.wait(g, [&] { return m_quit || !m_jobs.empty(); });
                if (m_jobs.empty()) break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job(m_callback);
            std::lock_guard<std::mutex> g(m_lock);
            if (m_quit) break;
        }
        m_callback->Release();
    }

    IZDasNetCom* m_callback;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void(IZDasNetCom*)>> m_jobs;
    bool m_quit = false;
    std::atomic<HRESULT> m_readyResult{S_FALSE};
};

void FakeService::ShutdownClients()
{
    std::lock_guard<std::mutex> g(lock);
    for (auto& c : clients)
        c->Shutdown();
}

class FakeLink final : public dcs::com::ComObject<FakeLink, IDcsNetCom>
{
  public:
    explicit FakeLink(std::weak_ptr<FakeClient> client) : m_client(std::move(client)) {}
    HRESULT StartLink(DWORD id, BSTR, int) override
    {
        if (auto c = m_client.lock()) {
            if (id == 17)
                c->Post([c](IZDasNetCom* cb) {
                    _variant_t pos(static_cast<LONG>(0));
                    _variant_t val(static_cast<LONG>(4711));
                    c->m_lastOnNewData = cb->OnNewData(17, pos, val);
                });
        }
        return S_OK;
    }
    HRESULT StopLink(DWORD) override
    {
        ++g_service->stopLinks;
        return S_OK;
    }
    HRESULT UpdateLink(DWORD) override { return S_OK; }
    HRESULT SendData(DWORD, BSTR, VARIANT) override { return S_OK; }
    HRESULT Ping() override
    {
        ++g_service->pings;
        return S_OK;
    }

  private:
    std::weak_ptr<FakeClient> m_client;
};

class FakeConnect final : public dcs::com::ComObject<FakeConnect, IDcsNetConnect>
{
  public:
    HRESULT ConnectToDcs(IUnknown* pUnk, BSTR bstrClient, DWORD* dwCookie) override
    {
        if (pUnk == nullptr || dwCookie == nullptr) return E_INVALIDARG;
        IZDasNetCom* cb = nullptr;
        if (FAILED(pUnk->QueryInterface(dcs::uuidof<IZDasNetCom>(), reinterpret_cast<void**>(&cb)))) return E_POINTER;
        ISimZDas* sim = nullptr;
        const bool tcp = SUCCEEDED(pUnk->QueryInterface(dcs::uuidof<ISimZDas>(), reinterpret_cast<void**>(&sim)));
        if (sim) sim->Release();
        auto client = std::make_shared<FakeClient>(cb);
        IDcsNetCom* link = nullptr;
        FakeLink::CreateObject(nullptr, dcs::uuidof<IDcsNetCom>(), reinterpret_cast<void**>(&link), client);
        {
            std::lock_guard<std::mutex> g(g_service->lock);
            g_service->labels.push_back(dcs::Utf16ToUtf8(std::u16string_view(bstrClient, SysStringLen(bstrClient))) +
                                        (tcp ? "|TCP" : "|DCOM"));
            g_service->clients.push_back(client);
            *dwCookie = g_service->nextCookie++;
        }
        client->Start(link);
        link->Release();
        return S_OK;
    }
};

HRESULT CreateFakeConnect(IUnknown* outer, REFIID riid, void** ppv)
{
    return FakeConnect::CreateObject(outer, riid, ppv);
}

// The data server's callback, as the data-server end sees it.
class FakeDataServer final : public dcs::com::ComObject<FakeDataServer, IZDasNetCom>
{
  public:
    HRESULT OnNewData(DWORD id, VARIANT pos, VARIANT val) override
    {
        if (id == 17 && pos.vt == VT_I4 && pos.lVal == 0 && val.vt == VT_I4) lastValue = val.lVal;
        return S_OK;
    }
    HRESULT DcsReady(IUnknown* pDcsNetCom) override
    {
        IDcsNetCom* p = nullptr;
        if (pDcsNetCom == nullptr ||
            FAILED(pDcsNetCom->QueryInterface(dcs::uuidof<IDcsNetCom>(), reinterpret_cast<void**>(&p))))
            return E_NOINTERFACE;
        std::lock_guard<std::mutex> g(lock);
        if (link) link->Release();
        link = p;
        return S_OK;
    }
    HRESULT DcsShutdown() override
    {
        shutdowns++;
        std::lock_guard<std::mutex> g(lock);
        if (link) link->Release();
        link = nullptr;
        return S_OK;
    }
    IDcsNetCom* Link()
    {
        std::lock_guard<std::mutex> g(lock);
        if (link) link->AddRef();
        return link;
    }
    std::mutex lock;
    IDcsNetCom* link = nullptr;
    std::atomic<LONG> lastValue{0};
    std::atomic<int> shutdowns{0};
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlow = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSlow = 10;
#else
constexpr int kSlow = 1;
#endif
#else
constexpr int kSlow = 1;
#endif

class SimDcsSvrTest : public proxy_test::TracedTest
{
  protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        g_service = &m_service;
        dcs::com::RegisterBuiltinClass(CLSID_DcsNetConnectItf, &CreateFakeConnect, dcs::com::ThreadingModel::Both);
        ASSERT_EQ(S_OK, CSimDcsSvr::Creator(nullptr, dcs::uuidof<ISimDcsSvr>(), reinterpret_cast<void**>(&m_server)));
    }
    void TearDown() override
    {
        if (m_server) {
            m_server->Release();
            m_server = nullptr;
        }
        std::vector<std::shared_ptr<FakeClient>> clients;
        {
            std::lock_guard<std::mutex> g(m_service.lock);
            clients.swap(m_service.clients);
        }
        for (auto& c : clients)
            c->End();
        clients.clear();
        dcs::com::UnregisterBuiltinClass(CLSID_DcsNetConnectItf);
        g_service = nullptr;
        WSACleanup();
        TracedTest::TearDown();
    }

    CSimDcsSvr* Server() { return static_cast<CSimDcsSvr*>(m_server); }
    unsigned short Start()
    {
        EXPECT_EQ(m_server->StartServer(0, 15000, 1), S_OK);
        return Server()->ListeningPort();
    }
    HRESULT SetAccess(const char* bind, const char* peers)
    {
        ISimDcsSvrAccess* access = nullptr;
        EXPECT_EQ(S_OK, m_server->QueryInterface(dcs::uuidof<ISimDcsSvrAccess>(), reinterpret_cast<void**>(&access)));
        _bstr_t b(bind), p(peers);
        const HRESULT hr = access->SetAccess(b, p);
        access->Release();
        return hr;
    }
    static int RunPeer(unsigned short port, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", DCS_TEST_DIR "/proxy_peer.py", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = dcs::win::RunProgram(argv, 60000, true);
        EXPECT_EQ(result.status, dcs::win::RunStatus::Exited);
        return static_cast<int>(result.exitCode);
    }
    template <class F> static bool WaitFor(F f, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!f()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    FakeService m_service;
    ISimDcsSvr* m_server = nullptr;
};

TEST_F(SimDcsSvrTest, TheWholeExchangeByteForByte)
{
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    // The service ends the client once the link has been stopped.
    auto exchange = [&](const char* cookie, int stopLinks) {
        std::thread peer([&] { EXPECT_EQ(RunPeer(port, {"exchange", cookie}), 0); });
        EXPECT_TRUE(WaitFor([&] { return m_service.stopLinks.load() == stopLinks; }, 10000 * kSlow));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_service.ShutdownClients();
        peer.join();
    };
    exchange("1", 1);
    {
        std::lock_guard<std::mutex> g(m_service.lock);
        ASSERT_EQ(m_service.labels.size(), 1u);
        EXPECT_EQ(m_service.labels[0], "PC07|Admin|TCP");
        EXPECT_EQ(m_service.clients[0]->ReadyResult(), S_OK);
        EXPECT_EQ(m_service.clients[0]->m_lastOnNewData.load(), S_OK);
    }
    EXPECT_TRUE(proxy_test::Recorder().Saw("CSimZDas::ReadTcpData; 127.000.000.001"));
    // The connection's thread ends and its object goes once the service has let it go.
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 0; }, 2000 * kSlow));
    // Cookies come from the service unchanged.
    {
        std::lock_guard<std::mutex> g(m_service.lock);
        m_service.nextCookie = 5;
    }
    exchange("5", 2);
}

TEST_F(SimDcsSvrTest, LinkCommandsBeforeReadyUnknownWordsAndGarbage)
{
    const unsigned short port = Start();
    EXPECT_EQ(RunPeer(port, {"before-ready"}), 0);
    EXPECT_EQ(RunPeer(port, {"bad-length"}), 0);
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 0; }, 2000 * kSlow));
    EXPECT_EQ(m_service.pings.load(), 0);
}

// The resident memory of this process in KiB (0 when unknown).
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Frames that announce 4 GiB are refused before anything is allocated for them: connection
// after connection, the service's memory stays flat.
TEST_F(SimDcsSvrTest, HugeLengthFieldsLeaveTheMemoryFlat)
{
    const unsigned short port = Start();
    EXPECT_EQ(RunPeer(port, {"bad-length", "20"}), 0); // warm-up: threads, buffers
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 0; }, 2000 * kSlow));
    const long before = ResidentKiB();
    EXPECT_EQ(RunPeer(port, {"bad-length", "300"}), 0);
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 0; }, 2000 * kSlow));
    const long after = ResidentKiB();
    // Under the sanitizers freed memory waits in their quarantine (their own checks look after
    // leaks there): the figure counts in plain builds only.
    if (kSlow > 1) return;
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(SimDcsSvrTest, PeersOutsideTheAllowedListAreClosedBeforeAnyByte)
{
    ASSERT_EQ(SetAccess("127.0.0.1", "127.0.0.1"), S_OK);
    const unsigned short port = Start();
    SetProxyTrace(false); // refusal lines are written all the same
    EXPECT_EQ(RunPeer(port, {"refused", "127.0.0.2"}), 0);
    EXPECT_EQ(RunPeer(port, {"refused", "127.0.0.2"}), 0);
    EXPECT_EQ(RunPeer(port, {"admitted", "127.0.0.1"}), 0);
    int refusalLines = 0;
    for (const std::string& line : proxy_test::Recorder().Lines())
        if (line.find("127.0.0.2 refused") != std::string::npos && line.find("TCP_AllowedPeers") != std::string::npos)
            ++refusalLines;
    EXPECT_EQ(refusalLines, 1); // once per address per hour

    // "private" admits 127.0.0.2; the new list counts from the next accept on.
    ASSERT_EQ(SetAccess("127.0.0.1", "private"), S_OK);
    EXPECT_EQ(RunPeer(port, {"admitted", "127.0.0.2"}), 0);

    // An unreadable list is reported and admits loopback only.
    proxy_test::Recorder().Reset();
    EXPECT_EQ(SetAccess("127.0.0.1", "10.0.0.0/40"), E_INVALIDARG);
    EXPECT_TRUE(proxy_test::Recorder().Saw("TCP_AllowedPeers"));
    EXPECT_EQ(RunPeer(port, {"admitted", "127.0.0.2"}), 0);
}

// The local address of the TCP listener on port, as `ss -ltn` shows it (empty when none).
std::string ListeningAddress(unsigned short port)
{
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
        out += buf;
    ::pclose(pipe);
    // State, Recv-Q, Send-Q, Local Address:Port, Peer Address:Port
    std::istringstream fields(out);
    std::string state, recvQ, sendQ, local;
    fields >> state >> recvQ >> sendQ >> local;
    return local;
}

TEST_F(SimDcsSvrTest, BindsTheConfiguredAddress)
{
    struct Case {
        const char* bind;
        const char* expected;
    };
    for (const Case& c : {Case{"0.0.0.0", "0.0.0.0"}, Case{"127.0.0.1", "127.0.0.1"}, Case{"", "0.0.0.0"}}) {
        ASSERT_EQ(SetAccess(c.bind, "private"), S_OK);
        const unsigned short port = Start();
        nsSocket::CBlockingSocket probe;
        probe.Create(SOCK_STREAM);
        // The address the listener is bound to: a second bind to the same address fails.
        SOCKADDR_IN bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        bound.sin_addr.s_addr = inet_addr(c.expected);
        EXPECT_EQ(dcs::net::bind(probe, reinterpret_cast<SOCKADDR*>(&bound), sizeof bound), SOCKET_ERROR) << c.bind;
        probe.Close();
        // And as the system lists it.
        EXPECT_EQ(ListeningAddress(port), std::string(c.expected) + ":" + std::to_string(port)) << c.bind;
        EXPECT_EQ(m_server->StopServer(), S_OK);
    }
    // 127.0.0.1 leaves the other loopback addresses free.
    ASSERT_EQ(SetAccess("127.0.0.1", "private"), S_OK);
    const unsigned short port = Start();
    nsSocket::CBlockingSocket other;
    other.Create(SOCK_STREAM);
    EXPECT_NO_THROW(other.Bind(nsSocket::CSockAddr("127.0.0.2", port)));
    other.Close();
}

TEST_F(SimDcsSvrTest, SameClientFromTwoPeersRunsSideBySide)
{
    const unsigned short port = Start();
    dcs::testkit::TempDir dir;
    const std::string f1 = (dir.Path() / "c1").string(), f2 = (dir.Path() / "c2").string();
    std::thread a([&] { EXPECT_EQ(RunPeer(port, {"connect", "127.0.0.1", "PC07|Admin", f1}), 0); });
    std::thread b([&] { EXPECT_EQ(RunPeer(port, {"connect", "127.0.0.2", "PC07|Admin", f2}), 0); });
    ASSERT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 2; }, 10000 * kSlow));
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> g(m_service.lock);
            return m_service.clients.size() == 2 && m_service.clients[0]->ReadyResult() == S_OK &&
                   m_service.clients[1]->ReadyResult() == S_OK;
        },
        10000 * kSlow));
    // Both peers hold their cookie: the acknowledgement of ConnectToDcs may leave after DcsReady,
    // and a DcsShutdown ends the connection, so ending the clients before it arrived would cut it off.
    const auto hasCookie = [](const std::string& file) {
        std::ifstream in(file);
        std::string text;
        return std::getline(in, text) && !text.empty();
    };
    ASSERT_TRUE(WaitFor([&] { return hasCookie(f1) && hasCookie(f2); }, 10000 * kSlow));
    EXPECT_GE(Server()->RunningThreads(), 3); // two served, one waiting for the next
    {
        std::lock_guard<std::mutex> g(m_service.lock);
        EXPECT_EQ(m_service.labels, (std::vector<std::string>{"PC07|Admin|TCP", "PC07|Admin|TCP"}));
        for (auto& c : m_service.clients)
            c->Shutdown();
    }
    a.join();
    b.join();
}

TEST_F(SimDcsSvrTest, StopServerWithTwoConnectionsReturnsPromptlyAndReleaseJoins)
{
    const unsigned short port = Start();
    nsSocket::CBlockingSocket c1, c2;
    for (auto* c : {&c1, &c2}) {
        c->Create(SOCK_STREAM);
        c->Connect(nsSocket::CSockAddr("127.0.0.1", port));
    }
    ASSERT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 2; }, 2000 * kSlow));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m_server->StopServer(), S_OK);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 60 * kSlow + 40);
    EXPECT_EQ(Server()->ListeningPort(), 0);
    // The connections end (the peers see the end of the stream).
    char byte = 0;
    EXPECT_EQ(c1.Receive(&byte, 1), 0);
    EXPECT_EQ(c2.Receive(&byte, 1), 0);
    c1.Close();
    c2.Close();
    // Release waits for the threads: none runs afterwards.
    EXPECT_TRUE(WaitFor([&] { return Server()->RunningThreads() == 0; }, 2000 * kSlow));
}

TEST_F(SimDcsSvrTest, AnAcceptThreadOfAStoppedListenerTakesNoConnectionOfTheNextOne)
{
    // The accept thread of the first start is held between its check of the start and its wait
    // for a connection, while StopServer and StartServer (same port) run: it must not take the
    // connection that comes to the new listener (and close it), which the new start's thread
    // serves.
    ASSERT_EQ(SetAccess("127.0.0.1", "private"), S_OK);
    const unsigned short port = Start();
    ASSERT_NE(port, 0);
    struct PauseScope {
        explicit PauseScope(unsigned ms) { CSimDcsSvr::SetAcceptPauseForTest(ms); }
        ~PauseScope() { CSimDcsSvr::SetAcceptPauseForTest(0); }
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        // Every accept thread pauses: the first start's wakes first, while the second start's
        // listener has the connection waiting.
        PauseScope pause(200);
        ASSERT_EQ(m_server->StartServer(port, 15000, 0), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(m_server->StopServer(), S_OK);
        ASSERT_EQ(m_server->StartServer(port, 15000, 0), S_OK);
        nsSocket::CBlockingSocket client;
        client.Create(SOCK_STREAM);
        client.Connect(nsSocket::CSockAddr("127.0.0.1", port));
        const bool served = WaitFor([&] { return Server()->ActiveConnections() == 1; }, 1000 * kSlow);
        client.Close();
        ASSERT_TRUE(served) << "the connection was taken by the stopped listener's accept thread";
        ASSERT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 0; }, 2000 * kSlow));
    }
}

TEST_F(SimDcsSvrTest, BusyPortFailsWithTheBindErrorAndListensOnItsLow16Bits)
{
    nsSocket::CBlockingSocket holder;
    holder.Create(SOCK_STREAM);
    holder.Bind(nsSocket::CSockAddr(0UL, 0));
    holder.Listen();
    SOCKADDR_IN bound{};
    int len = sizeof bound;
    dcs::net::getsockname(holder, reinterpret_cast<SOCKADDR*>(&bound), &len);
    const unsigned short busy = ntohs(bound.sin_port);
    const HRESULT hr = m_server->StartServer(busy, 15000, 0);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80040000u | (WSAEADDRINUSE + 512)));
    EXPECT_EQ(Server()->ListeningPort(), 0);
    holder.Close();
    // Port 0x10000 + the freed port listens on the port.
    EXPECT_EQ(m_server->StartServer(0x10000 + busy, 15000, 0), S_OK);
    EXPECT_EQ(Server()->ListeningPort(), busy);
    EXPECT_EQ(CBasicDcsObj::GetResultTimeout(), CBasicDcsObj::kDefaultResultTimeout);
}

// True when the peer closes the socket within ms (what it sent before is read and dropped).
bool ProxyPeerClosesWithin(nsSocket::CBlockingSocket& socket, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (dcs::net::WaitSocket(socket, false, static_cast<DWORD>(left.count())) <= 0) return false;
        const int n = dcs::net::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

// Sends the smallest frame (a bare length field, which the engine answers as undecodable) and
// waits for the answer: the connection is alive and its peer was heard.
bool ProxyPeerIsHeard(nsSocket::CBlockingSocket& socket)
{
    const char frame[4] = {4, 0, 0, 0};
    socket.Send(frame, 4);
    char buffer[256];
    return dcs::net::WaitSocket(socket, false, 5000 * kSlow) > 0 &&
           dcs::net::recv(socket, buffer, sizeof buffer, 0) > 0;
}

TEST_F(SimDcsSvrTest, AtTheCapTheLongestSilentConnectionMakesRoom)
{
    ASSERT_EQ(SetAccess("127.0.0.1", "private"), S_OK);
    const unsigned short port = Start();
    std::vector<nsSocket::CBlockingSocket> clients(CSimDcsSvr::kMaxConnections + 1);
    for (std::size_t i = 0; i < static_cast<std::size_t>(CSimDcsSvr::kMaxConnections); ++i) {
        clients[i].Create(SOCK_STREAM);
        clients[i].Connect(nsSocket::CSockAddr("127.0.0.1", port));
        // One at a time: the listen backlog of 5 drops a burst of handshakes into the second's
        // retry.
        ASSERT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == static_cast<int>(i + 1); }, 5000 * kSlow));
    }
    // The first one speaks, so the second is now the one silent longest.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ProxyPeerIsHeard(clients[0]));
    clients.back().Create(SOCK_STREAM);
    clients.back().Connect(nsSocket::CSockAddr("127.0.0.1", port));
    EXPECT_TRUE(ProxyPeerClosesWithin(clients[1], 5000 * kSlow));
    EXPECT_TRUE(WaitFor([] { return proxy_test::Recorder().Saw("64 connections are served already"); }, 2000 * kSlow));
    EXPECT_TRUE(proxy_test::Recorder().Saw("is closed to admit 127.0.0.1"));
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == CSimDcsSvr::kMaxConnections; }, 5000 * kSlow));
    // The newcomer and the one that spoke are served.
    EXPECT_TRUE(ProxyPeerIsHeard(clients.back()));
    EXPECT_TRUE(ProxyPeerIsHeard(clients[0]));
    for (auto& c : clients)
        c.Close();
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 0; }, 5000 * kSlow));
}

// A peer that says nothing for the idle time is closed; one that keeps talking is not. A frame
// that stops short is closed after the stall time, its buffer never grown to what it announced.
TEST_F(SimDcsSvrTest, SilentPeersAndStalledFramesAreClosed)
{
    // Time-outs short enough for a quick test, long enough for the sanitizers' pace.
    const int pace = kSlow > 1 ? 3 : 1;
    Server()->SetIdleMilliseconds(300 * pace);
    dcs::win::local::SetFrameStallTimeoutForTesting(std::chrono::milliseconds(200 * pace));
    const unsigned short port = Start();
    nsSocket::CBlockingSocket silent, talking, stalling;
    for (auto* s : {&silent, &talking, &stalling}) {
        s->Create(SOCK_STREAM);
        s->Connect(nsSocket::CSockAddr("127.0.0.1", port));
    }
    ASSERT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 3; }, 5000 * kSlow));
    // 50 MB announced, a few bytes sent.
    std::vector<char> start(1000, 'x');
    dcs::base::StoreLe32(reinterpret_cast<BYTE*>(start.data()), 50000000u);
    stalling.Send(start.data(), static_cast<int>(start.size()));
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * pace));
        ASSERT_TRUE(ProxyPeerIsHeard(talking)) << i;
    }
    EXPECT_TRUE(ProxyPeerClosesWithin(silent, 5000 * kSlow));
    EXPECT_TRUE(ProxyPeerClosesWithin(stalling, 5000 * kSlow));
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 1; }, 5000 * kSlow));
    EXPECT_TRUE(proxy_test::Recorder().Saw("no byte for "));
    EXPECT_TRUE(proxy_test::Recorder().Saw("a frame stalled (1000 bytes received"));
    dcs::win::local::SetFrameStallTimeoutForTesting(std::chrono::milliseconds(0));
    EXPECT_TRUE(ProxyPeerIsHeard(talking));
    for (auto* s : {&silent, &talking, &stalling})
        s->Close();
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 0; }, 5000 * kSlow));
}

TEST_F(SimDcsSvrTest, BothEndsInOneProcess)
{
    const unsigned short port = Start();
    IDcsNetConnect* connect = nullptr;
    ASSERT_EQ(S_OK, CSimZDcs::Creator(nullptr, dcs::uuidof<IDcsNetConnect>(), reinterpret_cast<void**>(&connect)));
    ISimZDcs* sim = nullptr;
    ASSERT_EQ(S_OK, connect->QueryInterface(dcs::uuidof<ISimZDcs>(), reinterpret_cast<void**>(&sim)));
    ASSERT_EQ(sim->SetDcsAddress(_bstr_t("127.0.0.1"), 0x10000 + port, 5000, 0), S_OK);
    sim->Release();
    FakeDataServer* das = nullptr;
    ASSERT_EQ(S_OK, FakeDataServer::Create(&das));
    {
        std::lock_guard<std::mutex> g(m_service.lock);
        m_service.nextCookie = 5;
    }
    DWORD cookie = 0;
    EXPECT_EQ(connect->ConnectToDcs(static_cast<IZDasNetCom*>(das), _bstr_t("PC07|Admin"), &cookie), S_OK);
    EXPECT_EQ(cookie, 5u);
    ASSERT_TRUE(WaitFor([&] { return das->Link() != nullptr; }, 5000 * kSlow));
    IDcsNetCom* link = das->Link();
    link->Release(); // (the AddRef of the check above)
    EXPECT_EQ(link->StartLink(17, _bstr_t("M01!COUNTER"), 2), S_OK);
    EXPECT_TRUE(WaitFor([&] { return das->lastValue.load() == 4711; }, 5000 * kSlow));
    EXPECT_EQ(link->Ping(), S_OK);
    EXPECT_EQ(link->SendData(17, _bstr_t("M01!COUNTER"), _variant_t(static_cast<LONG>(3))), S_OK);
    EXPECT_EQ(link->UpdateLink(17), S_OK);
    EXPECT_EQ(link->StopLink(17), S_OK);
    EXPECT_EQ(m_service.pings.load(), 1);
    link->Release();
    {
        std::lock_guard<std::mutex> g(m_service.lock);
        EXPECT_EQ(m_service.labels, std::vector<std::string>{"PC07|Admin|TCP"});
    }
    m_service.ShutdownClients();
    EXPECT_TRUE(WaitFor([&] { return das->shutdowns.load() == 1; }, 5000 * kSlow));
    // The connection is closed; later calls fail at once.
    CSimZDcs* end = static_cast<CSimZDcs*>(connect);
    EXPECT_TRUE(WaitFor([&] { return end->GetCookie() == 0; }, 5000 * kSlow));
    EXPECT_LT(end->Ping(), 0);
    connect->Release();
    das->Release();
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 0; }, 5000 * kSlow));
}

TEST_F(SimDcsSvrTest, AFullDescriptorTableOnlyPausesAccepting)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a pipe for each memory check)";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a pipe for each memory check)";
#endif
#endif
    const unsigned short port = Start();
    nsSocket::CBlockingSocket client;
    client.Create(SOCK_STREAM);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // No descriptor left for the accepted socket: the limit is the lowest free number.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    client.Connect(nsSocket::CSockAddr("127.0.0.1", port));
    const bool reported = WaitFor([] { return proxy_test::Recorder().Saw("accept failed, retrying"); }, 3000 * kSlow);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(reported);
    // Accepting goes on once descriptors are free again.
    EXPECT_TRUE(WaitFor([&] { return Server()->ActiveConnections() == 1; }, 5000 * kSlow));
    client.Close();
}

TEST_F(SimDcsSvrTest, ThisAndErrorInfo)
{
    ISimZDas* zdas = nullptr;
    ASSERT_EQ(S_OK, CSimZDas::Creator(nullptr, dcs::uuidof<ISimZDas>(), reinterpret_cast<void**>(&zdas)));
    EXPECT_EQ(zdas->get_This(nullptr), E_POINTER);
    ISimZDas* self = nullptr;
    EXPECT_EQ(zdas->get_This(&self), S_OK);
    EXPECT_EQ(self, zdas);
    EXPECT_EQ(zdas->AddRef(), 2u);
    zdas->Release();
    // DcsReady with a null pointer: E_POINTER, nothing sent.
    IZDasNetCom* cb = nullptr;
    ASSERT_EQ(S_OK, zdas->QueryInterface(dcs::uuidof<IZDasNetCom>(), reinterpret_cast<void**>(&cb)));
    EXPECT_EQ(cb->DcsReady(nullptr), E_POINTER);
    cb->Release();
    ISupportErrorInfo* sei = nullptr;
    ASSERT_EQ(S_OK, zdas->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)));
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(dcs::uuidof<ISimZDas>()), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(dcs::uuidof<IZDasNetCom>()), S_FALSE);
    sei->Release();
    zdas->Release();
    SOCKADDR_IN peer{};
    peer.sin_addr.s_addr = inet_addr("192.168.1.20");
    EXPECT_EQ(CSimZDas::PeerText(peer), "CSimZDas::ReadTcpData; 192.168.001.020");
}

// The data-server end against a raw service end: what it answers when it cannot pass a command
// on, the cookie of the acknowledgement, which results carry error information, and the end
// of the connection.
TEST_F(SimDcsSvrTest, DataServerEndAnswersWhatItCannotPassOn)
{
    nsSocket::CBlockingSocket listener;
    const USHORT port = enginetest::ListenOnLoopback(listener);
    ASSERT_NE(port, 0);

    IDcsNetConnect* connect = nullptr;
    ASSERT_EQ(S_OK, CSimZDcs::Creator(nullptr, dcs::uuidof<IDcsNetConnect>(), reinterpret_cast<void**>(&connect)));
    ISimZDcs* sim = nullptr;
    ASSERT_EQ(S_OK, connect->QueryInterface(dcs::uuidof<ISimZDcs>(), reinterpret_cast<void**>(&sim)));
    ASSERT_EQ(sim->SetDcsAddress(_bstr_t("127.0.0.1"), port, 5000, 0), S_OK);
    sim->Release();
    nsSocket::CBlockingSocket accepted;
    ASSERT_TRUE(listener.Accept(accepted, nullptr));
    enginetest::RawPeer service(accepted);

    // Before ConnectToDcs there is no callback: DcsReady and OnNewData fail with E_FAIL.
    service.WriteLine("7|DcsReady|0|0");
    EXPECT_EQ(service.ReadLine(), "7|qDcsReady|0|-2147467259");
    // An array whose element [0] is not a line gets the preset answer.
    SAFEARRAYBOUND b{3, 0};
    _variant_t array;
    array.vt = VT_ARRAY | VT_VARIANT;
    array.parray = SafeArrayCreate(VT_VARIANT, 1, &b);
    service.Write(enginetest::BlobOf(array));
    EXPECT_EQ(service.ReadLine(), "0|qOnNewData|0|-2147467259");

    FakeDataServer* das = nullptr;
    ASSERT_EQ(S_OK, FakeDataServer::Create(&das));
    // A waited call on a thread of its own, answered by the test as the service; the call's
    // result and whether it left error information.
    struct Outcome {
        HRESULT hr = S_FALSE;
        bool errorInfo = false;
    };
    auto answered = [&](std::function<HRESULT()> call, const std::string& expectedTail, const std::string& answerTail) {
        Outcome out;
        std::thread caller([&] {
            dcs::testkit::ComScope com;
            SetErrorInfo(0, nullptr);
            out.hr = call();
            IErrorInfo* info = nullptr;
            out.errorInfo = GetErrorInfo(0, &info) == S_OK && info != nullptr;
            if (info) info->Release();
        });
        const std::string line = service.ReadLine();
        const std::string id = line.substr(0, line.find('|'));
        EXPECT_EQ(line.substr(id.size()), expectedTail);
        service.WriteLine(id + answerTail);
        caller.join();
        return out;
    };
    DWORD cookie = 0;
    const Outcome connected =
        answered([&] { return connect->ConnectToDcs(static_cast<IZDasNetCom*>(das), _bstr_t("PC12|TEST"), &cookie); },
                 "|ConnectToDcs|PC12|TEST", "|qConnectToDcs|9|0");
    EXPECT_EQ(connected.hr, S_OK);
    EXPECT_EQ(cookie, 9u);
    EXPECT_EQ(static_cast<CSimZDcs*>(connect)->GetCookie(), 9u);

    // Now DcsReady reaches the data server, which takes the end as its link object.
    service.WriteLine("8|DcsReady|0|0");
    EXPECT_EQ(service.ReadLine(), "8|qDcsReady|0|0");
    IDcsNetCom* link = das->Link();
    ASSERT_NE(link, nullptr);
    // A negative result: StopLink returns it with error information, UpdateLink without.
    const Outcome stopped = answered([&] { return link->StopLink(17); }, "|StopLink|17|0", "|qStopLink|17|-2147467259");
    EXPECT_EQ(stopped.hr, E_FAIL);
    EXPECT_TRUE(stopped.errorInfo);
    const Outcome updated =
        answered([&] { return link->UpdateLink(17); }, "|UpdateLink|17|0", "|qUpdateLink|17|-2147467259");
    EXPECT_EQ(updated.hr, E_FAIL);
    EXPECT_FALSE(updated.errorInfo);
    link->Release();

    // DcsShutdown reaches the data server and ends the connection; the cookie goes back to 0.
    service.WriteLine("9|DcsShutdown|0|0");
    EXPECT_TRUE(WaitFor([&] { return das->shutdowns.load() == 1; }, 5000 * kSlow));
    EXPECT_TRUE(service.SeesEnd(5000 * kSlow));
    EXPECT_TRUE(WaitFor([&] { return static_cast<CSimZDcs*>(connect)->GetCookie() == 0; }, 5000 * kSlow));
    EXPECT_LT(connect->ConnectToDcs(nullptr, _bstr_t("PC12|TEST"), &cookie), 0) << "the connection is gone";
    connect->Release();
    das->Release();
    accepted.Close();
    listener.Close();

    // A host that is neither a dotted address nor a name fails; nothing runs.
    ISimZDcs* bad = nullptr;
    ASSERT_EQ(S_OK, CSimZDcs::Creator(nullptr, dcs::uuidof<ISimZDcs>(), reinterpret_cast<void**>(&bad)));
    EXPECT_LT(bad->SetDcsAddress(_bstr_t("300.1.1.1"), 2010, 5000, 0), 0);
    bad->Release();
}

} // namespace
