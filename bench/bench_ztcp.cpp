// The TCP module's server over loopback, against the data server stand-in of its tests:
// "getdata SYSTEM!VERSION" round trips per second for 1 and 50 clients (one request in flight
// per client), and the delay of pushes to 50 linked clients at 10 changes per second (p99).
// scripts/bench-ztcp.sh runs it beside redis-benchmark against a redis-server.
#include "foundation/BasicError.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/tcp/TcpObj.h"
#include "modules/tcp/tests/TcpStandIn.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

_variant_t Cell(const _variant_t& value)
{
    SAFEARRAYBOUND b[2] = {{1, 0}, {1, 0}};
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 2, b);
    LONG idx[2] = {0, 0};
    SafeArrayPutElement(v.parray, idx, const_cast<_variant_t*>(&value));
    return v;
}

// The server and its stand-in, made once for the process.
struct Server {
    Server()
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ModuleSettings() = DefaultModuleSettings();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
        scope = std::make_unique<TcpStandInScope>(data);
        data.values["SYSTEM!VERSION"] = Cell(_variant_t("1.0.3"));
        tcp.Start(0);
    }
    DataState data;
    std::unique_ptr<TcpStandInScope> scope;
    CTcpObj tcp;
};

Server& TheServer()
{
    static Server* server = new Server; // left to the process end: client threads may outlive main
    return *server;
}

int Connect(WORD port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads up to the end bytes EA 00; the reply without them, empty on a close.
bool ReadReply(int fd, std::string& buffer, std::string& reply)
{
    for (;;) {
        const std::size_t pos = buffer.find(std::string("\xEA\0", 2));
        if (pos != std::string::npos) {
            reply.assign(buffer, 0, pos);
            buffer.erase(0, pos + 2);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void BM_ZTcpGetData(benchmark::State& state)
{
    Server& server = TheServer();
    const int fd = Connect(server.tcp.GetPort());
    static const std::string request("getdata SYSTEM!VERSION\0", 23);
    std::string buffer, reply;
    for (auto _ : state) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            state.SkipWithError("send");
        if (!ReadReply(fd, buffer, reply) || reply != "1.0.3\t\n") state.SkipWithError("reply");
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZTcpGetData)->Threads(1)->Threads(50)->UseRealTime()->MinTime(2.0);

// 50 linked clients; the item changes 10 times per second; every push carries the moment of
// its change, and the delay to its arrival is measured per client.
void BM_ZTcpPushLatency(benchmark::State& state)
{
    Server& server = TheServer();
    constexpr int kClients = 50;
    constexpr int kChanges = 50;
    std::vector<double> delays;
    for (auto _ : state) {
        std::vector<int> fds;
        for (int i = 0; i < kClients; ++i) {
            fds.push_back(Connect(server.tcp.GetPort()));
            static const std::string start("startlink SYSTEM!VALUE\0", 23);
            ::send(fds.back(), start.data(), start.size(), MSG_NOSIGNAL);
        }
        auto linked = [&] {
            std::lock_guard<std::mutex> lock(server.data.lock);
            return std::count_if(server.data.objects.begin(), server.data.objects.end(),
                                 [](LinkVBCom* o) { return o->linked.load(); });
        };
        while (linked() < kClients)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::mutex lock;
        std::vector<std::thread> readers;
        const auto origin = Clock::now();
        for (int fd : fds)
            readers.emplace_back([&, fd] {
                std::string buffer, reply;
                int seen = 0;
                while (seen < kChanges && ReadReply(fd, buffer, reply)) {
                    const double sent = std::atof(reply.c_str());
                    if (sent <= 0) continue;
                    const double now = std::chrono::duration<double, std::micro>(Clock::now() - origin).count();
                    std::lock_guard<std::mutex> guard(lock);
                    delays.push_back(now - sent);
                    ++seen;
                }
            });
        for (int change = 0; change < kChanges; ++change) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double at = std::chrono::duration<double, std::micro>(Clock::now() - origin).count();
            {
                std::lock_guard<std::mutex> guard(server.data.lock);
                server.data.linkValue = Cell(_variant_t(at));
            }
            FireLinked(server.data);
        }
        for (int fd : fds)
            ::shutdown(fd, SHUT_RDWR);
        for (std::thread& t : readers)
            t.join();
        for (int fd : fds)
            ::close(fd);
        while (server.tcp.ClientCount() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) {
        state.SkipWithError("no push");
        return;
    }
    state.counters["pushes"] = static_cast<double>(delays.size());
    state.counters["p50_us"] = delays[delays.size() / 2];
    state.counters["p99_us"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
}
BENCHMARK(BM_ZTcpPushLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
