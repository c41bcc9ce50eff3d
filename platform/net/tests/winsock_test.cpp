/*
 * Runs the socket calls of dcs::net against real loopback sockets and checks the Windows results
 * they must give. Tests that need sockets share a fixture that pairs one WSAStartup with one
 * WSACleanup around each test, while the plain tests run without it. A failure is checked in two
 * steps, the return value and then the last error of the calling thread, so no other call may come
 * between them. Where a blocking call must be woken, it runs on a second thread while the test
 * thread closes or shuts down the socket.
 */
#include "platform/net/WinSock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace net = dcs::net;

namespace
{

// Sockets are used between WSAStartup and WSACleanup.
class WinSockTest : public ::testing::Test
{
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against an unstarted
    // library.
    void SetUp() override
    {
        WSADATA wsa{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    }
    void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }

    // A listener on a loopback port chosen by the system.
    static SOCKET Listener(unsigned short* port)
    {
        SOCKET s = net::socket(AF_INET, SOCK_STREAM, 0);
        // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed
        // step is recorded and the helper still returns s.
        EXPECT_NE(s, INVALID_SOCKET);
        SOCKADDR_IN a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero from the initialiser, which asks the system for a free port;
        // getsockname below reads back the one it picked.
        EXPECT_EQ(net::bind(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0);
        EXPECT_EQ(net::listen(s, 5), 0);
        int len = sizeof a;
        EXPECT_EQ(net::getsockname(s, reinterpret_cast<SOCKADDR*>(&a), &len), 0);
        *port = ntohs(a.sin_port);
        return s;
    }

    // The listener's backlog completes the connection, so this returns before anyone calls accept;
    // tests can therefore connect and then accept on one thread.
    static SOCKET Connect(unsigned short port)
    {
        SOCKET s = net::socket(AF_INET, SOCK_STREAM, 0);
        SOCKADDR_IN a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(net::connect(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0) << WSAGetLastError();
        return s;
    }
};

TEST(WinSockStart, StartupIsCountedAndNeededForNewSockets)
{
    WSADATA wsa{};
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &wsa), WSAVERNOTSUPPORTED);
    // The refused version 1.0 must not count as a start, or the socket call below would succeed.
    ASSERT_EQ(net::StartupCount(), 0);
    EXPECT_EQ(net::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    EXPECT_EQ(wsa.wVersion, MAKEWORD(2, 2));
    // A request above the served range still succeeds and counts, unlike the 1.0 request; the
    // caller learns the real version from wVersion.
    ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &wsa), 0);
    EXPECT_EQ(wsa.wVersion, MAKEWORD(2, 2)); // the highest version served
    EXPECT_EQ(net::StartupCount(), 2);
    EXPECT_EQ(WSACleanup(), 0);
    SOCKET s = net::socket(AF_INET, SOCK_STREAM, 0); // one start is still open
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(net::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0); // an existing socket stays usable
}

TEST(WinSockErrors, ErrnoMapsToTheWindowsNumbers)
{
    // The numbers are written out, so the check does not depend on the WSA constants. Several
    // errno values share one result: EBADF and ENOTSOCK both give 10038, EAGAIN and EINPROGRESS
    // both give 10035.
    const struct {
        int err;
        int wsa;
    } cases[] = {
        {0, 0},
        {EINTR, 10004},
        {EBADF, 10038},
        {ENOTSOCK, 10038},
        {EACCES, 10013},
        {EFAULT, 10014},
        {EINVAL, 10022},
        {EMFILE, 10024},
        {EAGAIN, 10035},
        {EINPROGRESS, 10035},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {ENOBUFS, 10055},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        {ENOENT, 10022}, // no socket meaning
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::WsaErrorFromErrno(c.err), c.wsa) << "errno " << c.err;
}

TEST(WinSockErrors, LastErrorIsTheThreadsAndTextsEndInALineBreak)
{
    // Set through one function and read through the other, which shows that both use the same
    // value.
    WSASetLastError(WSAENOTSOCK);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTSOCK));
    // The new thread must start at 0 although this thread holds WSAENOTSOCK at that moment.
    std::thread([] { EXPECT_EQ(WSAGetLastError(), 0); }).join();
    EXPECT_EQ(net::WsaErrorText(10038), "An operation was attempted on something that is not a socket.\r\n");
    EXPECT_EQ(net::WsaErrorText(10048),
              "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n");
    EXPECT_EQ(net::WsaErrorText(4711), "Unknown error (4711).\r\n");
}

TEST_F(WinSockTest, BadHandlesGiveNotSock)
{
    char c = 0;
    for (SOCKET s : {SOCKET{0}, INVALID_SOCKET}) {
        // Clears the error left by the previous round, so the one checked after closesocket comes
        // from this call.
        WSASetLastError(0);
        EXPECT_EQ(closesocket(s), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        EXPECT_EQ(net::send(s, &c, 1, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    }
    // A handle that was closed already.
    SOCKET s = net::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(closesocket(s), 0);
    // Nothing may open a descriptor between the two closes: the system reuses the lowest free
    // number, and the second close could then hit a live one.
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    // A handle that is no socket is not closed.
    int pipes[2];
    ASSERT_EQ(::pipe(pipes), 0);
    EXPECT_EQ(closesocket(static_cast<SOCKET>(pipes[0])), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    // Success here proves that closesocket left the pipe end open.
    EXPECT_EQ(::close(pipes[0]), 0);
    ::close(pipes[1]);
}

TEST_F(WinSockTest, HandleIsNeverZeroNorInherited)
{
    // Keeps standard input aside, because closing descriptor 0 makes it the lowest free number and
    // therefore the one the next socket would get.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    SOCKET s = net::socket(AF_INET, SOCK_STREAM, 0);
    // Must be read before dup2 puts standard input back on 0. The restore in turn comes before the
    // assertions, so a failure cannot leave the process without it.
    const int reopened = ::fcntl(0, F_GETFD);
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_NE(s, 0u);
    EXPECT_EQ(reopened, -1); // descriptor 0 was given back
    // Close-on-exec keeps the socket from passing to a program started with exec.
    EXPECT_NE(::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(WinSockTest, BindToAPortInUseGives10048)
{
    unsigned short port = 0;
    SOCKET first = Listener(&port);
    SOCKET second = net::socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(net::bind(second, reinterpret_cast<SOCKADDR*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(second);
    closesocket(first);
}

TEST_F(WinSockTest, CloseWakesABlockedAcceptWithEintr)
{
    unsigned short port = 0;
    SOCKET listener = Listener(&port);
    auto waiter = std::async(std::launch::async, [listener] {
        SOCKET s = net::accept(listener, nullptr, nullptr);
        // The last error belongs to the thread, so it has to be taken here and carried back with
        // the socket.
        return std::make_pair(s, WSAGetLastError());
    });
    // Gives the other thread time to block in accept; closing earlier would test a different case.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(closesocket(listener), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    const auto [s, err] = waiter.get();
    EXPECT_EQ(s, INVALID_SOCKET);
    EXPECT_EQ(err, WSAEINTR);
}

TEST_F(WinSockTest, AcceptOnASocketThatDoesNotListenGivesEinval)
{
    SOCKET s = net::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(net::accept(s, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(s);
}

TEST_F(WinSockTest, CloseWakesABlockedRecvAndDataTravels)
{
    unsigned short port = 0;
    SOCKET listener = Listener(&port);
    SOCKET client = Connect(port);
    SOCKADDR_IN peer{};
    int len = sizeof peer;
    SOCKET server = net::accept(listener, reinterpret_cast<SOCKADDR*>(&peer), &len);
    ASSERT_NE(server, INVALID_SOCKET);
    EXPECT_EQ(len, static_cast<int>(sizeof peer));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    EXPECT_EQ(net::send(client, "abc", 3, 0), 3);
    char buf[8] = {};
    EXPECT_EQ(net::WaitSocket(server, false, 1000), 1);
    // Three bytes into a zeroed buffer of eight leave a terminator behind them, which EXPECT_STREQ
    // needs.
    EXPECT_EQ(net::recv(server, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "abc");

    auto waiter = std::async(std::launch::async, [server] {
        char b[4];
        return net::recv(server, b, sizeof b, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(net::shutdown(server, SD_BOTH), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(1000)), std::future_status::ready);
    // After a shutdown the blocked recv ends with 0, the normal end of a stream, and not with an
    // error as the closed accept does.
    EXPECT_EQ(waiter.get(), 0);
    closesocket(server);
    // The peer has gone: sending fails without a signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<char> data(1 << 16, 'x');
    int rc = 0;
    // The first sends can succeed because they only queue data until the peer's reset arrives, so
    // the loop goes on until one fails.
    for (int i = 0; i < 50 && rc != SOCKET_ERROR; ++i)
        rc = net::send(client, data.data(), static_cast<int>(data.size()), 0);
    EXPECT_EQ(rc, SOCKET_ERROR);
    // Either EPIPE or ECONNRESET from the system passes, since both map to 10054.
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(client);
    closesocket(listener);
}

TEST_F(WinSockTest, SendTimeoutIsMillisecondsAndEndsInTimedOut)
{
    unsigned short port = 0;
    SOCKET listener = Listener(&port);
    SOCKET client = Connect(port);
    SOCKET server = net::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);

    // The option takes a DWORD of milliseconds as on Windows, not the timeval of POSIX.
    const DWORD ms = 150;
    ASSERT_EQ(net::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
    DWORD read = 0;
    int len = sizeof read;
    ASSERT_EQ(net::getsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&read), &len), 0);
    EXPECT_NEAR(static_cast<double>(read), ms, 10.0); // the system keeps it in clock ticks
    EXPECT_EQ(len, 4);

    // Nobody reads: the buffers fill, then a send makes no progress within the time-out.
    std::vector<char> data(1 << 20, 'x');
    int rc = 0;
    for (int i = 0; i < 200 && rc != SOCKET_ERROR; ++i)
        rc = net::send(client, data.data(), static_cast<int>(data.size()), 0);
    EXPECT_EQ(rc, SOCKET_ERROR);
    // The system reports an expired send time-out as EAGAIN, which the errno table maps to 10035;
    // on a blocking socket it must come out as a time-out instead.
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

    // The system may still move bytes on to the reader's side and free room after the time-out:
    // without blocking, sends go on until the room is gone, then would block.
    unsigned long nonBlocking = 1;
    ASSERT_EQ(ioctlsocket(client, WSA_FIONBIO, &nonBlocking), 0);
    rc = 0;
    for (int i = 0; i < 10000 && rc != SOCKET_ERROR; ++i)
        rc = net::send(client, data.data(), 65536, 0);
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // A wait of 0 ms only polls, and the result 0 says that there is still no room to send.
    EXPECT_EQ(net::WaitSocket(client, true, 0), 0);
    unsigned long waiting = 0;
    ASSERT_EQ(ioctlsocket(server, WSA_FIONREAD, &waiting), 0);
    EXPECT_GT(waiting, 0u);
    closesocket(client);
    closesocket(server);
    closesocket(listener);
}

TEST_F(WinSockTest, NamesAndDottedAddresses)
{
    // The bytes C0 A8 01 14 are 192, 168, 1 and 20, and the result is in network order.
    EXPECT_EQ(net::inet_addr("192.168.1.20"), static_cast<unsigned long>(htonl(0xC0A80114u)));
    // The broadcast address has the same bits as INADDR_NONE, so a caller cannot tell it from the
    // failure in the next check.
    EXPECT_EQ(net::inet_addr("255.255.255.255"), static_cast<unsigned long>(INADDR_NONE));
    EXPECT_EQ(net::inet_addr("pc17.plant"), static_cast<unsigned long>(INADDR_NONE));

    char name[256] = {};
    ASSERT_EQ(net::gethostname(name, sizeof name), 0);
    EXPECT_NE(name[0], '\0');
    HOSTENT* host = net::gethostbyname("localhost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    EXPECT_EQ(reinterpret_cast<const in_addr*>(host->h_addr_list[0])->s_addr, htonl(INADDR_LOOPBACK));
}

} // namespace
