/*
 * Runs the listener on real loopback sockets, with its accept loop in a second thread and the
 * clients in the test's own thread. The fixture opens a listening socket on a port the system
 * picks, and the client helpers connect to that port from a chosen 127.x.y.z address. Hooks record
 * what the loop does; whatever they record without a lock or an atomic is read only after the
 * thread has been joined. The tests cover which peers are handed on, which ends are reported, and
 * how accepting pauses when descriptors run out.
 */
#include "platform/net/Listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace net = dcs::net;
using namespace std::chrono_literals;

namespace
{

// TearDown ends only the WSAStartup and leaves socket_ open, so a test that gives socket_ to no
// listener closes it itself.
class ListenerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        // Port 0 lets the system choose a free port, so test runs side by side do not collide;
        // getsockname then tells which one it was.
        ASSERT_EQ(net::ListenTcp(0x7F000001u, 0, 16, &socket_), net::ListenStep::Done);
        SOCKADDR_IN bound{};
        int length = sizeof bound;
        net::getsockname(socket_, reinterpret_cast<SOCKADDR*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
    }
    void TearDown() override { WSACleanup(); }

    // A client connected from the local address `from` (127.x.y.z); -1 when it failed.
    int ConnectFrom(const char* from) const
    {
        return ConnectSocketFrom(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), from);
    }
    int ConnectSocketFrom(int fd, const char* from) const
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // True when the peer closes fd within a second without sending a byte.
    static bool ClosedWithoutAByte(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        // recv gives 0 for an orderly close and -1 for a reset, and both count as closed; 1 would
        // mean a byte arrived. A time-out makes poll return 0 and the result false.
        return ::poll(&p, 1, 1000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    }

    SOCKET socket_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

TEST_F(ListenerTest, RefusedPeersAreClosedBeforeAByteAndAdmittedOnesHandedOn)
{
    net::ListenerAccess access;
    ASSERT_TRUE(access.SetAllowedPeers("127.0.0.1", nullptr));
    std::mutex accessLock;
    net::Listener listener(static_cast<int>(socket_), true, &access, &accessLock);
    std::vector<std::uint32_t> refused;
    std::vector<std::uint32_t> admitted;
    std::atomic<int> handedOn{0};
    net::AcceptHooks hooks;
    hooks.refused = [&](std::uint32_t a) { refused.push_back(a); };
    // The owner's own rule comes after the access rules.
    hooks.admit = [&](std::uint32_t a) {
        admitted.push_back(a);
        // The outsider never gets here, so the first client makes the size 1 and is accepted, and
        // the second makes it 2 and is turned away.
        return admitted.size() != 2;
    };
    bool ended = false;
    hooks.ended = [&](int) { ended = true; };
    std::thread loop([&] {
        EXPECT_EQ(listener.Run(
                      [&](int fd, const sockaddr_in& peer) {
                          // The descriptor belongs to this callback, which has to close it.
                          EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000001u);
                          ::close(fd);
                          ++handedOn;
                      },
                      hooks),
                  0);
    });
    const int outsider = ConnectFrom("127.0.0.2");
    // Connecting succeeds even for a refused peer, because the system completes the handshake
    // before the listener accepts; the refusal shows only as a close.
    ASSERT_GE(outsider, 0);
    EXPECT_TRUE(ClosedWithoutAByte(outsider));
    const int first = ConnectFrom("127.0.0.1");
    const int second = ConnectFrom("127.0.0.1");
    // The handed-on client is closed by the callback and the other by the listener, so both look
    // alike from here; the refused list and the handedOn count tell them apart. Waiting for both
    // also ensures they were dealt with before Stop.
    EXPECT_TRUE(ClosedWithoutAByte(first));
    EXPECT_TRUE(ClosedWithoutAByte(second));
    listener.Stop();
    loop.join();
    // The second entry is the client that passed the access rules but failed the admit hook: both
    // kinds of refusal reach the same hook.
    EXPECT_EQ(refused, (std::vector<std::uint32_t>{0x7F000002u, 0x7F000001u}));
    EXPECT_EQ(handedOn.load(), 1);
    EXPECT_FALSE(ended) << "a stop is no end to report";
    for (int fd : {outsider, first, second})
        ::close(fd);
}

// Every end but a stop is told to the owner: a socket shut down behind the listener's back,
// the owner's own condition, a socket that does not listen.
TEST_F(ListenerTest, EndsOtherThanAStopAreReported)
{
    struct Case {
        const char* name;
        int expected;
    } cases[] = {{"shut down", EINVAL}, {"told to end", 0}, {"not listening", EINVAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SOCKET s = INVALID_SOCKET;
        if (std::string(c.name) == "not listening") {
            s = net::socket(AF_INET, SOCK_STREAM, 0);
        } else {
            ASSERT_EQ(net::ListenTcp(0x7F000001u, 0, 4, &s), net::ListenStep::Done);
        }
        net::Listener listener(static_cast<int>(s), true);
        net::AcceptHooks hooks;
        std::atomic<bool> goOn{true};
        hooks.keepGoing = [&] { return goOn.load(); };
        // -1 is none of the expected results, so a missing call of the hook is noticed even where
        // 0 is expected.
        int reported = -1;
        hooks.ended = [&](int err) { reported = err; };
        if (std::string(c.name) == "told to end") goOn = false;
        std::thread loop(
            [&] { EXPECT_EQ(listener.Run([](int fd, const sockaddr_in&) { ::close(fd); }, hooks), c.expected); });
        if (std::string(c.name) == "shut down") {
            // Gives the loop time to start waiting, so that the shutdown ends a wait in progress.
            std::this_thread::sleep_for(20ms);
            ::shutdown(static_cast<int>(s), SHUT_RDWR);
        }
        loop.join();
        EXPECT_EQ(reported, c.expected);
    }
    closesocket(socket_);
}

TEST_F(ListenerTest, AFullDescriptorTablePausesAcceptingWithGrowingPauses)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
#endif
    // The two times are the first pause and the longest one.
    net::Listener listener(static_cast<int>(socket_), true, nullptr, nullptr, {5ms, 20ms});
    std::mutex lock;
    std::vector<std::pair<int, long>> pauses;
    net::AcceptHooks hooks;
    hooks.backOff = [&](int err, std::chrono::milliseconds pause) {
        // The hook runs in the loop's thread while the test polls the size of the list.
        std::lock_guard<std::mutex> g(lock);
        pauses.emplace_back(err, static_cast<long>(pause.count()));
    };
    std::atomic<int> handedOn{0};
    // The client's socket is made first: then no descriptor is left for the accepted one (the
    // limit is the lowest free number).
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // If 0 to 6 are in use, dup gives 7, and a limit of 7 leaves none free; descriptors already
    // open keep working.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_EQ(ConnectSocketFrom(client, "127.0.0.1"), client);
    // The connection waits in the backlog until the loop runs.
    std::thread loop([&] {
        listener.Run(
            [&](int fd, const sockaddr_in&) {
                ::close(fd);
                ++handedOn;
            },
            hooks);
    });
    // The deadline keeps a listener that never pauses from hanging the test; four pauses take only
    // 5 + 10 + 20 + 20 = 55 ms.
    const auto end = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (pauses.size() >= 4) break;
        }
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(1ms);
    }
    // Restored before the listener is stopped, so that the waiting connection can now be accepted;
    // the limit holds for the whole process.
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (handedOn.load() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    listener.Stop();
    loop.join();
    ::close(client);
    EXPECT_EQ(handedOn.load(), 1) << "accepting goes on";
    // Must end the test on failure, since the lines below index four entries.
    ASSERT_GE(pauses.size(), 4u);
    EXPECT_EQ(pauses[0], std::make_pair(EMFILE, 5L));
    EXPECT_EQ(pauses[1].second, 10L);
    // Each pause doubles the one before until the maximum: 5, 10, 20, then 20 again instead of 40.
    EXPECT_EQ(pauses[2].second, 20L);
    EXPECT_EQ(pauses[3].second, 20L);
}

} // namespace
