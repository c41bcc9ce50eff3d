// The blocking socket layer over loopback, and the message buffer.
#include "proxy/Blob.h"
#include "proxy/BlockingSocket.h"
#include "proxy/ErrorText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using nsSocket::CBlockingSocket;
using nsSocket::CBlockingSocketException;
using nsSocket::CSockAddr;

namespace
{

using Clock = std::chrono::steady_clock;

// Three sockets that the tests fill as needed, with Windows Sockets started and stopped around
// each test. The start and the stop must balance, because the last test in this program expects a
// start count of 0.
class BlockingSocketTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        WSADATA wsa{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    }
    void TearDown() override
    {
        // The sockets go before WSACleanup, while the library still runs. Cleanup of a socket
        // without a handle does nothing, so tests may leave some unused or close them themselves.
        for (CBlockingSocket* s : {&listener, &client, &server})
            s->Cleanup();
        WSACleanup();
    }

    // A listener on a loopback port of the system's choice; returns the port.
    unsigned short Listen()
    {
        listener.Create(SOCK_STREAM);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The port
        // chosen is then asked for with getsockname.
        listener.Bind(CSockAddr(INADDR_LOOPBACK, 0));
        listener.Listen();
        SOCKADDR_IN a{};
        int len = sizeof a;
        // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void.
        EXPECT_EQ(dcs::net::getsockname(listener, reinterpret_cast<SOCKADDR*>(&a), &len), 0);
        return ntohs(a.sin_port);
    }

    // A connected pair: client (connected) and server (accepted).
    void Pair()
    {
        const unsigned short port = Listen();
        client.Create(SOCK_STREAM);
        // Connecting before Accept works on one thread because the system completes the connection
        // for a listening socket and queues it until it is accepted.
        client.Connect(CSockAddr("127.0.0.1", port));
        CSockAddr peer;
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(listener.Accept(server, peer));
        EXPECT_EQ(peer.sin_family, AF_INET);
        EXPECT_EQ(peer.IPAddr(), static_cast<unsigned long>(INADDR_LOOPBACK));
    }

    CBlockingSocket listener, client, server;
};

// The parts of an exception's joined text.
struct Parts {
    std::string message, text, function;
    HRESULT hr;
};
Parts Split(const CBlockingSocketException& e)
{
    Parts p;
    p.hr = SplitErrorText(e.GetErrorText(), &p.message, &p.text, &p.function);
    return p;
}

TEST_F(BlockingSocketTest, AcceptReturnsFalseSoonAfterCloseInAnotherThread)
{
    Listen();
    std::atomic<bool> entered{false};
    auto waiter = std::async(std::launch::async, [&] {
        CBlockingSocket accepted;
        entered = true;
        const bool ok = listener.Accept(accepted, nullptr);
        return std::make_pair(ok, accepted.m_hSocket.load());
    });
    while (!entered)
        std::this_thread::yield();
    // entered is set just before the call, so the pause gives the other thread time to be inside
    // Accept when the listener closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = Clock::now();
    listener.Close();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    const auto [ok, handle] = waiter.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(handle, 0u); // never a half-filled socket
    EXPECT_EQ(listener.m_hSocket, 0u);
}

TEST_F(BlockingSocketTest, CloseTwiceDoesNothingTheSecondTime)
{
    listener.Create(SOCK_STREAM);
    // The handle number is kept so that it can be put back after the close. It must be used before
    // any other socket is opened: the system may give the number out again, and the Close below
    // would then hit that socket.
    const SOCKET s = listener.m_hSocket;
    EXPECT_NE(s, 0u);
    listener.Close();
    EXPECT_EQ(listener.m_hSocket, 0u);
    EXPECT_NO_THROW(listener.Close());
    // A handle that fails to close is still forgotten, then the error is thrown.
    listener.m_hSocket = s;
    try {
        listener.Close();
        ADD_FAILURE() << "no exception";
    } catch (const CBlockingSocketException& e) {
        const Parts p = Split(e);
        EXPECT_EQ(p.text, "Close");
        EXPECT_EQ(p.function, "nsSocket::CBlockingSocket::Close");
        EXPECT_EQ(e.GetSocketError(), WSAENOTSOCK);
    }
    // Were the handle kept after the failure, a later Cleanup would try to close it again.
    EXPECT_EQ(listener.m_hSocket, 0u);
}

TEST_F(BlockingSocketTest, OperationsWithoutASocketThrowTheirTexts)
{
    CBlockingSocket none;
    char buf[4] = {};
    const struct {
        std::function<void()> call;
        const char* text;
        const char* function;
    } cases[] = {
        {[&] { none.Listen(); }, "Listen, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Listen"},
        {[&] { none.Accept(client, nullptr); }, "Accept, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Accept"},
        {[&] { none.Send(buf, 4); }, "Send, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Send"},
        {[&] { none.Receive(buf, 4); }, "Receive, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Receive"},
        {[&] { none.Bind(CSockAddr(0UL, 0)); }, "Bind, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Bind"},
        {[&] { none.Connect(CSockAddr(INADDR_LOOPBACK, 1)); }, "Connect", "nsSocket::CBlockingSocket::Connect"},
        {[&] { none.SetSendTimeout(10); }, "SetSendTimeout", "nsSocket::CBlockingSocket::SetSendTimeout"},
    };
    for (const auto& c : cases) {
        // Each round starts from the same last error, whatever the call before it left behind.
        WSASetLastError(WSAECONNRESET);
        try {
            c.call();
            ADD_FAILURE() << c.text << ": no exception";
        } catch (const CBlockingSocketException& e) {
            const Parts p = Split(e);
            EXPECT_EQ(p.text, c.text);
            EXPECT_EQ(p.function, c.function);
            EXPECT_FALSE(p.message.empty()) << c.text;
            // The expected result is worked out from the exception's own error number. The check
            // is on how the two relate and not on which error is reported.
            EXPECT_EQ(p.hr, static_cast<HRESULT>(0x80040000u | static_cast<unsigned>(e.GetSocketError() + 512)));
        }
    }
    // Shutdown and Cleanup of nothing do nothing.
    EXPECT_NO_THROW(none.Shutdown());
    EXPECT_NO_THROW(none.Cleanup());
    // Accept into a socket that is in use.
    Listen();
    CBlockingSocket used;
    used.Create(SOCK_STREAM);
    try {
        // No client connects in this test, so the refusal has to come before any waiting. An
        // Accept that looked at the target afterwards would hang here.
        listener.Accept(used, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const CBlockingSocketException& e) {
        EXPECT_EQ(Split(e).text, "Accept, 'sConnect.m_hSocket!=NULL'");
    }
    used.Close();
}

TEST_F(BlockingSocketTest, BindToAPortInUseGives10048)
{
    const unsigned short port = Listen();
    CBlockingSocket second;
    second.Create(SOCK_STREAM);
    try {
        // The same address and port as the listener, which is still open.
        second.Bind(CSockAddr(INADDR_LOOPBACK, port));
        ADD_FAILURE() << "no exception";
    } catch (const CBlockingSocketException& e) {
        EXPECT_EQ(e.GetSocketError(), 10048);
        const Parts p = Split(e);
        EXPECT_EQ(p.hr, static_cast<HRESULT>(0x80042940u)); // (10048 + 512) | 0x80040000
        EXPECT_EQ(p.text, "Bind");
        EXPECT_EQ(p.message, "Only one usage of each socket address (protocol/network address/port) is normally "
                             "permitted.");
        // The joined text carries the result as a signed decimal: 0x80042940 is -2147483648 +
        // 272704 = -2147210944.
        EXPECT_NE(std::string(e.GetErrorText()).find("$-2147210944"), std::string::npos) << e.GetErrorText();
    }
    second.Close();
}

TEST_F(BlockingSocketTest, ExceptionTextIsCutAt511Characters)
{
    const std::string longText(600, 'x');
    const CBlockingSocketException e(longText.c_str(), "nsSocket::Test", WSAEINTR);
    // 511 characters and the terminating zero make 512. The cut takes the end of the text, so the
    // system's message at the front is kept.
    EXPECT_EQ(std::strlen(e.GetErrorText()), 511u);
    EXPECT_EQ(std::string(e.GetErrorText()).substr(0, 2), " A");
    char small[8];
    // A smaller buffer is filled and still terminated: 8 bytes give 7 characters.
    EXPECT_TRUE(e.GetErrorMessage(small, sizeof small));
    EXPECT_EQ(std::string(small), std::string(e.GetErrorText()).substr(0, 7));
}

TEST_F(BlockingSocketTest, AddressesDottedNamedAndRefused)
{
    const CSockAddr dotted("192.168.1.20", 2010);
    // IPAddr and Port give host order: 192, 168, 1 and 20 are C0, A8, 01 and 14. sin_port, further
    // down, is in network order and needs htons.
    EXPECT_EQ(dotted.IPAddr(), 0xC0A80114ul);
    EXPECT_EQ(dotted.Port(), 2010);
    EXPECT_EQ(dotted.DottedDecimal(), "192.168.1.20");
    // The suffix matters: a plain 0 could also be a null pointer and would not choose clearly
    // between an address number and a text.
    const CSockAddr any(0UL, 2010);
    EXPECT_EQ(any.IPAddr(), 0ul);
    EXPECT_EQ(any.sin_port, htons(2010));

    // The machine's own name is looked up.
    char name[256] = {};
    ASSERT_EQ(dcs::net::gethostname(name, sizeof name), 0);
    // A name with a dot is taken for a dotted address and refused, like "pc17.plant" below, so
    // such a machine name cannot be tried here.
    if (std::strchr(name, '.') == nullptr) {
        const HOSTENT* entry = dcs::net::gethostbyname(name);
        if (entry != nullptr && entry->h_addr_list[0] != nullptr) {
            const CSockAddr own(name, 1);
            EXPECT_EQ(own.sin_addr.s_addr, reinterpret_cast<const in_addr*>(entry->h_addr_list[0])->s_addr);
        } else { // a machine whose name does not resolve
            EXPECT_THROW(CSockAddr(name, 1), CBlockingSocketException);
        }
    }

    // One dotted name, one address whose value is the error value of inet_addr (INADDR_NONE), and
    // one with five parts.
    for (const char* refused : {"pc17.plant", "255.255.255.255", "1.2.3.4.5"}) {
        try {
            CSockAddr a(refused, 1);
            ADD_FAILURE() << refused << " accepted";
        } catch (const CBlockingSocketException& e) {
            const Parts p = Split(e);
            EXPECT_EQ(p.text, std::string("Invalid address: '") + refused + "'");
            EXPECT_EQ(p.function, "nsSocket::CSockAddr::CSockAddr");
        }
    }
}

TEST_F(BlockingSocketTest, TenMegabytesReachASlowReaderWhole)
{
    Pair();
    std::vector<char> data(10 * 1024 * 1024);
    // The values wrap round every 256 bytes. Together with the total size this shows lost, doubled
    // or misplaced pieces.
    std::iota(data.begin(), data.end(), 0);
    auto reader = std::async(std::launch::async, [this, size = data.size()] {
        std::vector<char> got;
        got.reserve(size);
        std::vector<char> buf(64 * 1024);
        int rounds = 0;
        while (got.size() < size) {
            const int n = server.Receive(buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            // A 2 ms rest after every 16 reads, at most 1 MiB, lets the sender run ahead and fill
            // the socket buffers, so that it has to wait for room.
            if (++rounds % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    });
    // Send must carry on after partial writes and give back the full count, though far more is
    // sent than the buffers can hold.
    EXPECT_EQ(client.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    const std::vector<char> got = reader.get();
    EXPECT_TRUE(got == data);
    // The peer closes: Receive gives 0.
    client.Close();
    char c;
    EXPECT_EQ(server.Receive(&c, 1), 0);
}

TEST_F(BlockingSocketTest, SendToAPeerThatStopsReadingFailsAfterTheTimeout)
{
    Pair();
    client.SetSendTimeout(200);
    // 64 MiB is well beyond what the socket buffers take in. A smaller amount could be accepted
    // whole, and no time-out would come.
    std::vector<char> data(64 * 1024 * 1024, 'x');
    const auto start = Clock::now();
    try {
        client.Send(data.data(), static_cast<int>(data.size()));
        ADD_FAILURE() << "no exception";
    } catch (const CBlockingSocketException& e) {
        EXPECT_EQ(e.GetSocketError(), WSAETIMEDOUT);
        EXPECT_EQ(Split(e).text, "Send");
    }
    const auto elapsed = Clock::now() - start;
    // 10 ms are allowed for timer rounding below the 200 ms set; the upper bound is wide for a
    // busy machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(190));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(BlockingSocketTest, ShutdownWakesAReceiveAndKeepsTheHandle)
{
    Pair();
    auto waiter = std::async(std::launch::async, [this] {
        char c;
        return server.Receive(&c, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Shutdown ends the waiting Receive with 0, as if the peer had closed, and leaves the handle
    // open. While another thread may still be using the handle, its number is therefore not given
    // out again.
    server.Shutdown();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_TRUE(server.HasSocket());
    server.Cleanup();
    EXPECT_EQ(server.m_hSocket, 0u);
}

TEST(Blob, BufferSizeResizeAndClear)
{
    CBlob blob(16);
    EXPECT_EQ(blob.GetCapacity(), 16u);
    EXPECT_EQ(blob.GetSize(), 0u);
    BYTE* first = blob.GetData();
    ASSERT_NE(first, nullptr);
    std::memcpy(first, "abcdef", 6);
    // Bytes are written straight into the buffer, and the size in use is then set by hand; the
    // blob cannot know it otherwise.
    blob.SetSize(6);

    // The same capacity keeps the buffer and only empties it.
    blob.SetBufferSize(16);
    EXPECT_EQ(blob.GetData(), first);
    EXPECT_EQ(blob.GetSize(), 0u);

    blob.SetSize(6);
    // Unlike SetBufferSize, this carries over the bytes in use: all 6 fit into 1000.
    blob.ResizeBuffer(1000);
    EXPECT_EQ(blob.GetCapacity(), 1000u);
    EXPECT_EQ(blob.GetSize(), 6u);
    EXPECT_EQ(std::memcmp(blob.GetData(), "abcdef", 6), 0);
    blob.SetSize(5000); // held at the capacity
    EXPECT_EQ(blob.GetSize(), 1000u);
    blob.ResizeBuffer(3); // the bytes in use are cut to fit
    EXPECT_EQ(blob.GetSize(), 3u);
    EXPECT_EQ(std::memcmp(blob.GetData(), "abc", 3), 0);

    // A capacity of 0 releases the buffer and leaves a null pointer. The blob can be given a new
    // buffer afterwards, as the next call shows.
    blob.SetBufferSize(0);
    EXPECT_EQ(blob.GetData(), nullptr);
    EXPECT_EQ(blob.GetCapacity(), 0u);
    blob.SetBufferSize(8);
    blob.Clear();
    EXPECT_EQ(blob.GetData(), nullptr);
    EXPECT_EQ(blob.GetCapacity(), 0u);
    EXPECT_EQ(blob.GetSize(), 0u);
}

} // namespace

namespace
{

// The host starts Windows Sockets; without that no socket is made.
TEST(BlockingSocketWithoutStart, CreateThrowsNotInitialised)
{
    // The start count belongs to the whole process. A test that started Windows Sockets and did
    // not stop it again would be noticed here, before Create is tried.
    ASSERT_EQ(dcs::net::StartupCount(), 0);
    CBlockingSocket s;
    try {
        s.Create(SOCK_STREAM);
        ADD_FAILURE() << "no exception";
    } catch (const CBlockingSocketException& e) {
        EXPECT_EQ(e.GetSocketError(), WSANOTINITIALISED);
        std::string text, function;
        SplitErrorText(e.GetErrorText(), nullptr, &text, &function);
        EXPECT_EQ(text, "Create");
        EXPECT_EQ(function, "nsSocket::CBlockingSocket::Create");
    }
    // A failed Create leaves the object without a handle, so there is nothing to clean up.
    EXPECT_EQ(s.m_hSocket, 0u);
}

} // namespace
