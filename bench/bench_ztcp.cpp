// The TCP module's server over loopback, against the data server stand-in of its tests:
// round trips per second of "getdata SYSTEM!VERSION" for 1, 10 and 50 connections with one
// request in flight each and 50 connections with 16 in flight, and the delay of pushes to 50
// linked clients at 10 changes per second (p99). The same load client measures a Redis server
// (GET of a three-byte value) when REDIS_PORT names one on the loopback address:
// scripts/bench-ztcp.sh starts it and runs this beside redis-benchmark.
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
#include <atomic>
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

// The load client: `clients` connections, each keeping `inFlight` requests outstanding (all
// sent in one write, the next batch once every reply of the last arrived) for `seconds`.
// Replies are counted by their known length; the first one of every connection is compared
// whole. Returns round trips per second, or -1 when a reply was wrong or a connection failed.
double RoundTripsPerSecond(WORD port, const std::string& request, const std::string& reply, int clients,
                           int inFlight, double seconds)
{
    std::string batch;
    for (int i = 0; i < inFlight; ++i)
        batch += request;
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<long long> total{0};
    // Connected one after the other before the clock starts: the server's listen backlog is
    // small, and a burst of connects waits out SYN retries of seconds.
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c)
        fds.push_back(Connect(port));
    std::vector<std::thread> threads;
    for (int fd : fds)
        threads.emplace_back([&, fd] {
            while (!go.load())
                std::this_thread::yield();
            std::vector<char> buffer(std::max<std::size_t>(reply.size() * static_cast<std::size_t>(inFlight), 4096));
            long long done = 0;
            bool checked = false;
            while (!stop.load(std::memory_order_relaxed)) {
                if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) {
                    failed = true;
                    break;
                }
                std::size_t want = reply.size() * static_cast<std::size_t>(inFlight), got = 0;
                while (got < want) {
                    const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                if (got != want || (!checked && std::string(buffer.data(), reply.size()) != reply)) {
                    failed = true;
                    break;
                }
                checked = true;
                done += inFlight;
            }
            total += done;
            ::close(fd);
        });
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? -1.0 : static_cast<double>(total.load()) / elapsed;
}

void ReportRoundTrips(benchmark::State& state, WORD port, const std::string& request, const std::string& reply)
{
    const int clients = static_cast<int>(state.range(0));
    const int inFlight = static_cast<int>(state.range(1));
    double rate = 0;
    for (auto _ : state)
        rate = RoundTripsPerSecond(port, request, reply, clients, inFlight, 2.0);
    if (rate < 0) {
        state.SkipWithError("wrong reply or lost connection");
        return;
    }
    state.counters["req_per_s"] = rate;
}

void BM_ZTcpGetData(benchmark::State& state)
{
    Server& server = TheServer();
    ReportRoundTrips(state, server.tcp.GetPort(), std::string("getdata SYSTEM!VERSION\0", 23),
                     std::string("1.0.3\t\n\xEA\0", 9));
}

// GET of "key:__rand_int__" (set to "xxx" by scripts/bench-ztcp.sh) from the Redis server at
// REDIS_PORT; skipped without one.
void BM_RedisGet(benchmark::State& state)
{
    const char* port = std::getenv("REDIS_PORT");
    if (!port || !*port) {
        state.SkipWithError("REDIS_PORT not set");
        return;
    }
    ReportRoundTrips(state, static_cast<WORD>(std::atoi(port)), "*2\r\n$3\r\nGET\r\n$16\r\nkey:__rand_int__\r\n",
                     "$3\r\nxxx\r\n");
}

void RoundTripArgs(benchmark::internal::Benchmark* b)
{
    b->Args({1, 1})->Args({10, 1})->Args({50, 1})->Args({50, 16});
    b->ArgNames({"clients", "in_flight"})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ZTcpGetData)->Apply(RoundTripArgs);
BENCHMARK(BM_RedisGet)->Apply(RoundTripArgs);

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
