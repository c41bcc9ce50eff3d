// The TCP server over loopback: clients connect, send requests as bytes and read the replies,
// against a data server stand-in registered in this process.
#include "foundation/BasicError.h"
#include "modules/framework/ExtItf.h"
#include "modules/framework/Ini.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/framework/tests/ModuleTestSupport.h"
#include "modules/tcp/ClientObj.h"
#include "modules/tcp/TcpObj.h"
#include "modules/tcp/tests/TcpStandIn.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using namespace std::chrono_literals;

// A client socket of the test.
class Peer
{
  public:
    explicit Peer(WORD port, const char* from = nullptr)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Small requests sent one after another would otherwise wait for the acknowledgement of
        // the earlier ones, which would distort the tests that measure time.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Peer()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Connected() const { return connected_; }
    void Send(const std::string& bytes)
    {
        // MSG_NOSIGNAL makes a write to a connection the server has closed return an error;
        // without it SIGPIPE could end the whole test process.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // The next reply without its end bytes EA 00; "<closed>" when the server closed, "<none>"
    // when nothing came in time.
    std::string Reply(std::chrono::milliseconds wait = 5000ms)
    {
        // The deadline is fixed once, so a reply that trickles in over several receives does not
        // get the full wait again for every piece.
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // The buffer is searched before the socket is read, because one receive can bring
            // several replies: after A EA 00 B EA 00 this call returns A and the next one returns
            // B without receiving. The length 2 is needed since the 00 would end a C string.
            const std::size_t pos = buffer_.find(std::string("\xEA\0", 2));
            if (pos != std::string::npos) {
                std::string reply = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 2);
                return reply;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return "<none>";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<none>";
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed. Replies that were complete in the buffer have been handed out before this
            // point is reached.
            if (n <= 0) return "<closed>";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::size_t Pending() const { return buffer_.size(); }
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Asks fn every 2 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts. fn runs without any lock held here and has to take the one its data
// needs.
bool WaitUntil(const std::function<bool()>& fn, std::chrono::milliseconds wait = 10000ms)
{
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return fn();
}

// The answer to getparameter for a client that has set no parameter. Since requests of one client
// are handled in turn, its arrival also serves as a marker that the requests sent before it are
// done.
const char* const kDefaults = "timeout=5000\tlinkmode=0\ttranspose=0\torder=0\tordercolumn=-1";

class ZTcpServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ModuleSettings() = DefaultModuleSettings();
        CBasicError().InitTexts();
        // The accept thread serves only in the states initialisation and running, so this has to
        // be set before a server starts.
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
        ASSERT_EQ(standIn_.Result(), S_OK);
        ASSERT_EQ(CZarvoExtItf::Create(&itf_), S_OK);
        ASSERT_EQ(modtest::ErrorSink::Create(&sink_), S_OK);
        // A cookie of 0 means the sink is not connected, and every test that waits for a reported
        // error would then wait in vain.
        ASSERT_NE(modtest::Advise(static_cast<IZarvoExtItf*>(itf_), sink_), 0u);
    }
    void TearDown() override
    {
        server_.reset();
        // Client threads end on their own after the stop (one may still be in a data-server
        // call); the stand-in's data must outlive their objects.
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(data_.lock);
            return data_.objects.empty() && CClientObj::LiveCount() == 0;
        }));
        // These time-outs are static and outlive the server, so a value shortened by one test
        // would otherwise govern the clients of the next.
        CClientObj::SetSendTimeOut(30000);
        CClientObj::SetIdleTimeOut(CClientObj::kDefaultIdleTimeOut);
        if (itf_) itf_->Release();
        if (sink_) sink_->Release();
        ini_.reset();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_NOT_INIT;
    }
    // Settings reach the server through the CIni kept in ini_, not through an argument, so it has
    // to be initialised before CTcpObj is created. Without a section no INI file is written and
    // the defaults apply. Port 0 lets the system choose a free port, which GetPort then tells. It
    // may be called again once server_ has been reset.
    void StartServer(const std::string& section = {})
    {
        if (!section.empty()) {
            const std::string path = (dir_.Path() / "ZDas.ini").string();
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before Init reads it.
            std::ofstream(path) << "[ZTCP]\n" << section;
            ini_ = std::make_unique<CIni>();
            ASSERT_EQ(ini_->Init(nullptr, path.c_str()), S_OK);
        }
        server_ = std::make_unique<CTcpObj>();
        server_->Start(0);
        ASSERT_NE(server_->GetPort(), 0);
    }
    void Set(const std::string& address, const std::vector<std::vector<_variant_t>>& rows)
    {
        std::lock_guard<std::mutex> lock(data_.lock);
        data_.values[address] = modtest::Table(rows);
    }
    void FireAll() { FireLinked(data_); }
    static bool IsError(const std::string& reply, LONG no)
    {
        // The cast matters where char is signed: the byte E9 would then compare as -23 and not as
        // 233. The line end behind the number keeps 1 from matching an error 18.
        return !reply.empty() && static_cast<unsigned char>(reply[0]) == 0xE9 &&
               reply.find("Error No : " + std::to_string(no) + "\n") != std::string::npos;
    }

    DataState data_;
    dcs::testkit::ComScope com_;
    TcpStandInScope standIn_{data_};
    dcs::testkit::TempDir dir_;
    CZarvoExtItf* itf_ = nullptr;
    modtest::ErrorSink* sink_ = nullptr;
    std::unique_ptr<CIni> ini_;
    std::unique_ptr<CTcpObj> server_;
};

TEST_F(ZTcpServer, RequestsWithAndWithoutTerminatorAreAnsweredInTurn)
{
    StartServer();
    Peer peer(server_->GetPort());
    ASSERT_TRUE(peer.Connected());
    // Sent without a NUL, the request still has to be answered; the connection stays open, so the
    // server cannot take its end from a close.
    peer.Send("getparameter");
    EXPECT_EQ(peer.Reply(), kDefaults);
    peer.Send(std::string("getparameter\0", 13));
    EXPECT_EQ(peer.Reply(), kDefaults);
    // The length is passed because a string built from the literal alone would end at the first
    // NUL. Each request has 12 letters and its NUL, so two make 26 bytes.
    peer.Send(std::string("getparameter\0getparameter\0", 26));
    EXPECT_EQ(peer.Reply(), kDefaults);
    EXPECT_EQ(peer.Reply(), kDefaults);
    peer.Send(std::string("getparameter\0\0\0", 15));
    EXPECT_EQ(peer.Reply(), kDefaults);
    EXPECT_EQ(peer.Reply(300ms), "<none>") << "NULs behind a request are no request";
    // The byte 03 ends the connection when it is the whole request, as below. Two of them are an
    // unknown request, answered with error 18 while the client stays connected.
    peer.Send("\x03\x03");
    EXPECT_TRUE(IsError(peer.Reply(), 18));
    peer.Send("\x03");
    EXPECT_EQ(peer.Reply(), "<closed>");
    EXPECT_TRUE(WaitUntil([&] { return server_->ClientCount() == 0; }));
}

TEST_F(ZTcpServer, GetDataAndSendDataReachTheDataServer)
{
    StartServer();
    Set("S.M!a", {{_variant_t("A1"), _variant_t(2.5)}, {_variant_t("A2"), _variant_t("x")}});
    Set("S.M!b", {{_variant_t("B")}});
    Peer peer(server_->GetPort());
    peer.Send("getdata S.M!a,b");
    // Every cell is followed by a tab and every row by a line feed, and the tables of a and b
    // follow each other in the order requested, with nothing between them.
    EXPECT_EQ(peer.Reply(), "A1\t2.5\t\nA2\tx\t\nB\t\n");
    // One item that cannot be read fails the whole request, so the rows of a, although found
    // first, must not appear in the reply.
    peer.Send("getdata S.M!a,nothing,b");
    const std::string failed = peer.Reply();
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(static_cast<unsigned char>(failed[0]), 0xE9);
    EXPECT_EQ(failed.find("A1"), std::string::npos) << "an error is the reply alone";
    peer.Send(std::string("senddata S.M!x 1,5~abc~-2\0", 26));
    // The reply to this request shows that the senddata before it has been carried out, so
    // data_.sent can be checked without polling.
    peer.Send("getparameter");
    EXPECT_EQ(peer.Reply(), kDefaults) << "senddata has no reply";
    std::lock_guard<std::mutex> lock(data_.lock);
    ASSERT_EQ(data_.sent.size(), 1u);
    ASSERT_EQ(data_.sent[0].size(), 3u);
    // The values are split at the tildes. 1,5 arrives as the double 1.5, its comma read as the
    // decimal sign, while -2 arrives as a string.
    EXPECT_EQ(data_.sent[0][0].vt, VT_R8);
    EXPECT_EQ(static_cast<double>(data_.sent[0][0]), 1.5);
    EXPECT_EQ(data_.sent[0][2].vt, VT_BSTR);
}

TEST_F(ZTcpServer, ALongSendDataInSeveralSegmentsIsWrittenOnce)
{
    StartServer();
    std::string values;
    for (int i = 0; values.size() < 5000; ++i) {
        if (i > 0) values += '~';
        values += std::to_string(i);
    }
    const std::string request = "senddata S.M!x " + values;
    // Tildes stand between the values, so there is one value more than tildes: 0~1~2 has two and
    // gives three.
    const std::size_t count = static_cast<std::size_t>(std::count(values.begin(), values.end(), '~')) + 1;
    for (bool withNul : {true, false}) {
        Peer peer(server_->GetPort());
        const std::string bytes = withNul ? request + '\0' : request;
        // Rounding up gives four pieces: 5020 bytes are sent as three times 1256 and a last 1252.
        const std::size_t quarter = bytes.size() / 4 + 1;
        for (std::size_t off = 0; off < bytes.size(); off += quarter) {
            peer.Send(bytes.substr(off, quarter));
            // The pause lets each piece leave as a segment of its own, so the server has to join
            // them before it writes.
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(data_.lock);
            return !data_.sent.empty();
        })) << withNul;
        // A second write made from a leftover piece would come after the first, so the count is
        // taken only after some quiet time.
        std::this_thread::sleep_for(300ms);
        std::lock_guard<std::mutex> lock(data_.lock);
        ASSERT_EQ(data_.sent.size(), 1u) << withNul;
        EXPECT_EQ(data_.sent[0].size(), count) << withNul;
        // Both passes share data_, and the next one waits for sent to be no longer empty.
        data_.sent.clear();
    }
}

TEST_F(ZTcpServer, LinksPushChangesAndStopLinkPushesTheEndAlone)
{
    StartServer();
    {
        std::lock_guard<std::mutex> lock(data_.lock);
        data_.linkValue = modtest::Table({{_variant_t("v1")}});
    }
    Peer peer(server_->GetPort());
    peer.Send(std::string("startlink S.M!a\0", 16));
    peer.Send(std::string("getparameter\0", 13)); // the link has started once this is answered
    EXPECT_EQ(peer.Reply(), kDefaults);
    FireAll();
    EXPECT_EQ(peer.Reply(), "v1\t\n");
    peer.Send(std::string("stoplink\0", 9));
    peer.Send(std::string("getparameter\0", 13));
    EXPECT_EQ(peer.Reply(), kDefaults);
    FireAll();
    // The first change after stoplink brings the two end bytes with nothing before them, which
    // Reply returns as an empty string; v1 is not sent again.
    EXPECT_EQ(peer.Reply(), "");
}

// Sixteen requests in one write are answered in their order, and the replies do not wait for
// the peer's acknowledgements of the ones before (which a delayed acknowledgement holds back for
// tens of milliseconds each).
TEST_F(ZTcpServer, PipelinedRequestsAreAnsweredInOrderWithoutWaitingForAcknowledgements)
{
    StartServer();
    constexpr int kDepth = 16;
    std::string batch;
    for (int i = 0; i < kDepth; ++i) {
        Set("S.M!k" + std::to_string(i), {{_variant_t(static_cast<double>(i))}});
        // The NUL is added as a character; the string literal "\0" would append nothing, and the
        // sixteen requests would run into one another.
        batch += "getdata S.M!k" + std::to_string(i) + '\0';
    }
    Peer peer(server_->GetPort());
    constexpr int kRounds = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        peer.Send(batch);
        for (int i = 0; i < kDepth; ++i)
            ASSERT_EQ(peer.Reply(), std::to_string(i) + "\t\n") << "round " << round << ", reply " << i;
    }
    // That is 320 replies. A wait of just 25 ms in each round would already add up to 500 ms and
    // miss the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms) << kRounds << " rounds of " << kDepth;
    EXPECT_EQ(peer.Reply(50ms), "<none>");
}

// A push made while the replies of a receive are still held goes behind the replies made
// before it (updatelink pushes at once, on the receive thread here).
TEST_F(ZTcpServer, RepliesAndPushesOfOneReceiveLeaveInTheOrderTheyWereMade)
{
    StartServer();
    Set("S.M!a", {{_variant_t("A")}});
    {
        std::lock_guard<std::mutex> lock(data_.lock);
        data_.linkValue = modtest::Table({{_variant_t("pushed")}});
    }
    Peer peer(server_->GetPort());
    peer.Send(std::string("startlink S.M!a\0", 16));
    peer.Send(std::string("getparameter\0", 13));
    ASSERT_EQ(peer.Reply(), kDefaults);
    // One write of 14, 11 and 14 bytes, so that the push is made while the first reply may still
    // be held. If the push went straight to the socket, it would overtake that reply.
    peer.Send(std::string("getdata S.M!a\0updatelink\0getdata S.M!a\0", 39));
    EXPECT_EQ(peer.Reply(), "A\t\n");
    EXPECT_EQ(peer.Reply(), "pushed\t\n");
    EXPECT_EQ(peer.Reply(), "A\t\n");
}

// A reply the socket cannot take at once is finished by the writer before anything queued
// after it; a reply sent while bytes wait goes behind them.
TEST(ZTcpWriter, AReplyTheSocketCannotTakeAtOnceStaysWholeAheadOfLaterBytes)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // With a send buffer this small the socket cannot take the 256 KB reply at once, so the rest
    // stays with the writer.
    int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string reply(256 * 1024, 'r');
    {
        // The writer lives in a block of its own, so it is gone before its socket is closed below.
        CClientWriter writer(static_cast<SOCKET>(pair[0]));
        // The other end is read further down on this same thread, so Send has to return with bytes
        // still unsent; waiting for the socket here would hang the test.
        writer.Send(reply);
        writer.Queue("push-1", true);
        writer.Queue("push-2", true); // replaces the unsent push
        writer.Send("after");
        std::string got;
        char chunk[65536];
        // The 11 bytes are push-2 with 6 and after with 5. If push-1 had not been replaced, the
        // text behind the reply would begin with it.
        while (got.size() < reply.size() + 11) {
            const ssize_t n = ::recv(pair[1], chunk, sizeof chunk, 0);
            ASSERT_GT(n, 0);
            got.append(chunk, static_cast<std::size_t>(n));
        }
        writer.Drain();
        EXPECT_EQ(got.size(), reply.size() + 11);
        EXPECT_TRUE(got.compare(0, reply.size(), reply) == 0) << "the reply is whole and first";
        EXPECT_EQ(got.substr(reply.size()), "push-2after");
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(ZTcpServer, ASlowReaderIsClosedWithoutBlockingOthersOrTheEventThread)
{
    // Set before the server starts, so that it holds for the first client; TearDown restores 30
    // seconds.
    CClientObj::SetSendTimeOut(500);
    StartServer();
    const std::string big(60000, 'z');
    {
        std::lock_guard<std::mutex> lock(data_.lock);
        data_.linkValue = modtest::Table({{_variant_t(big.c_str())}});
    }
    // This peer never reads and has a small receive buffer, so pushes of 60000 bytes soon fill the
    // connection.
    Peer slow(server_->GetPort());
    int small = 4096;
    setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow.Send("startlink S.M!a");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(data_.lock);
        return std::any_of(data_.objects.begin(), data_.objects.end(), [](LinkVBCom* o) { return o->linked.load(); });
    }));
    Peer other(server_->GetPort());
    other.Send("getparameter");
    // The reply also proves that the second client is registered, so the loop below starts with a
    // count of 2 and ends when the slow one is dropped.
    EXPECT_EQ(other.Reply(), kDefaults);
    // A fast-changing item: fires never wait for the socket, queued pushes are replaced (memory
    // stays bounded), and once the reader accepts nothing for the send time-out it is closed.
    auto slowest = 0ms;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (server_->ClientCount() == 2 && std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        FireAll();
        slowest = std::max(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(server_->ClientCount(), 1u) << "the slow reader is closed";
    // The limit lies below the send time-out of 500 ms, so a fire that waited for the slow socket
    // until it timed out would be noticed.
    EXPECT_LT(slowest, 200ms);
    other.Send("getparameter");
    EXPECT_EQ(other.Reply(), kDefaults);
}

TEST_F(ZTcpServer, PeersVanishingMidReplyOrMidPushLeaveTheServerServing)
{
    StartServer();
    const std::string big(60000, 'b');
    Set("S.M!big", {{_variant_t(big.c_str())}});
    {
        std::lock_guard<std::mutex> lock(data_.lock);
        data_.linkValue = modtest::Table({{_variant_t(big.c_str())}});
    }
    for (int i = 0; i < 20; ++i) {
        Peer peer(server_->GetPort());
        // 18 bytes for the link and twice 16 for the data. None of the replies is read: the peer
        // closes at the end of the pass, while the server may be answering, pushing or still
        // starting the link.
        peer.Send(std::string("startlink S.M!big\0getdata S.M!big\0getdata S.M!big\0", 50));
        FireAll();
    }
    FireAll();
    EXPECT_TRUE(WaitUntil([&] { return server_->ClientCount() == 0; }));
    Peer peer(server_->GetPort());
    peer.Send("getparameter");
    EXPECT_EQ(peer.Reply(), kDefaults);
}

TEST_F(ZTcpServer, PeersOutsideTheAllowedListAreClosedAndReportedOnce)
{
    StartServer("BindAddress=127.0.0.1\nAllowedPeers=127.0.0.1\n");
    // Listening on loopback only (the kernel's socket table, as ss -ltn shows it).
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X 00000000:0000 0A", server_->GetPort());
    std::ifstream table("/proc/net/tcp");
    const std::string listing((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    EXPECT_NE(listing.find(local), std::string::npos) << listing;
    for (int i = 0; i < 2; ++i) {
        Peer refused(server_->GetPort(), "127.0.0.2");
        // The system completes the connection before the server sees the address, so a refused
        // peer is connected first and closed afterwards.
        ASSERT_TRUE(refused.Connected());
        EXPECT_EQ(refused.Reply(), "<closed>");
    }
    Peer admitted(server_->GetPort());
    admitted.Send("getparameter");
    EXPECT_EQ(admitted.Reply(), kDefaults);
    ASSERT_TRUE(sink_->WaitFor(1));
    // Two connections were refused; the pause gives a report of the second time to arrive before
    // the errors are counted.
    std::this_thread::sleep_for(50ms);
    const std::vector<_ERROR_INFO> errors = sink_->Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 21);
    EXPECT_NE(errors[0].strExtMsg.find("127.0.0.2"), std::string::npos);
}

TEST_F(ZTcpServer, TheDefaultRulesAdmitOtherLoopbackPeers)
{
    StartServer();
    // No AllowedPeers is given here, so the same address that the list above keeps out is served.
    Peer peer(server_->GetPort(), "127.0.0.2");
    peer.Send("getparameter");
    EXPECT_EQ(peer.Reply(), kDefaults);
}

// At the limit a new client is served: the one silent longest makes room, never one that
// spoke since.
TEST_F(ZTcpServer, AtTheLimitTheLongestSilentClientMakesRoom)
{
    StartServer();
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < CTcpClientList::kMaxClients; ++i) {
        peers.push_back(std::make_unique<Peer>(server_->GetPort()));
        // Waiting for each client to be counted makes them arrive one by one, so their order in
        // peers is also the order of their silence.
        ASSERT_TRUE(WaitUntil([&] { return server_->ClientCount() == i + 1; }));
    }
    std::this_thread::sleep_for(5ms);
    // The oldest connection speaks and becomes the most recent one. The longest silent are now
    // peers[1] and then peers[2], which make room for newcomers 1 and 2.
    peers[0]->Send(std::string("getparameter\0", 13));
    ASSERT_EQ(peers[0]->Reply(), kDefaults);
    std::vector<std::unique_ptr<Peer>> newcomers;
    for (int i = 1; i <= 2; ++i) {
        newcomers.push_back(std::make_unique<Peer>(server_->GetPort()));
        newcomers.back()->Send(std::string("getparameter\0", 13));
        EXPECT_EQ(newcomers.back()->Reply(), kDefaults) << "newcomer " << i;
        EXPECT_EQ(peers[i]->Reply(), "<closed>") << "the longest silent, " << i;
    }
    peers[0]->Send(std::string("getparameter\0", 13));
    EXPECT_EQ(peers[0]->Reply(), kDefaults);
    EXPECT_EQ(server_->ClientCount(), CTcpClientList::kMaxClients);
    EXPECT_TRUE(sink_->Numbers().empty()) << "nobody was refused";
}

// A client that sends nothing for [ZTCP] IdleTimeout is closed, unless it holds a link and
// waits for its pushes; one that keeps talking is served on.
TEST_F(ZTcpServer, SilentClientsWithoutALinkAreClosedAfterTheIdleTime)
{
    StartServer("IdleTimeout=1\n");
    // The setting is given in seconds and kept in milliseconds.
    EXPECT_EQ(CClientObj::GetIdleTimeOut(), 1000u);
    Peer silent(server_->GetPort()), talking(server_->GetPort()), linked(server_->GetPort());
    linked.Send(std::string("startlink S.M!a\0", 16));
    linked.Send(std::string("getparameter\0", 13));
    ASSERT_EQ(linked.Reply(), kDefaults);
    const auto start = std::chrono::steady_clock::now();
    // Five rounds of 300 ms make 1.5 seconds: longer than the idle time in all, while the gaps of
    // the talking client stay well below it.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(300ms);
        talking.Send(std::string("getparameter\0", 13));
        ASSERT_EQ(talking.Reply(), kDefaults) << i;
    }
    EXPECT_EQ(silent.Reply(), "<closed>");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(linked.Reply(100ms), "<none>") << "a linked client stays";
    EXPECT_EQ(server_->ClientCount(), 2u);
}

TEST_F(ZTcpServer, AnUnreadableIdleTimeIsReportedAndTheDefaultKept)
{
    // A value other than the default comes first, so the check shows that the default is put back
    // and not just left alone.
    CClientObj::SetIdleTimeOut(5);
    StartServer("IdleTimeout=5s\n");
    EXPECT_EQ(CClientObj::GetIdleTimeOut(), CClientObj::kDefaultIdleTimeOut);
    ASSERT_TRUE(sink_->WaitFor(1));
    EXPECT_EQ(sink_->Numbers(), std::vector<LONG>{4});
}

TEST_F(ZTcpServer, AClientWithoutALinkIsClosedAtOnce)
{
    StartServer();
    data_.refuse = true;
    Peer peer(server_->GetPort());
    // The peer has sent nothing, so the close has to follow from the connection itself and not
    // from a first request.
    EXPECT_EQ(peer.Reply(), "<closed>");
    ASSERT_TRUE(sink_->WaitFor(1));
    EXPECT_EQ(server_->ClientCount(), 0u);
}

TEST_F(ZTcpServer, AcceptingThatEndsUnaskedIsReportedAndTheModuleNoLongerRuns)
{
    // The accept thread ends when the program state is neither "initialisation" nor "running":
    // as the thread starts (state 0, as a first start used to leave it), or at the next
    // connection (state 4).
    struct Case {
        const char* name;
        LONG stateAtStart;
        LONG stateLater;
    } cases[] = {{"not yet initialised at the start", PROGSTATE_NOT_INIT, PROGSTATE_NOT_INIT},
                 {"stopped while running", PROGSTATE_RUNNING, PROGSTATE_STOPPED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleState() = ITF_RUN;
        CBasicError::GetModuleInfo().nProgState = c.stateAtStart;
        // The sink keeps the errors of the earlier cases, so each case waits for one more than it
        // found.
        const std::size_t before = sink_->Errors().size();
        StartServer();
        CBasicError::GetModuleInfo().nProgState = c.stateLater;
        {
            // The connection wakes an accept thread that is waiting, so that it sees the changed
            // state. In the first case the thread may have ended already, so whether the
            // connection succeeds is not checked.
            Peer peer(server_->GetPort());
            ASSERT_TRUE(sink_->WaitFor(before + 1));
        }
        const _ERROR_INFO e = sink_->Errors().back();
        EXPECT_EQ(e.lErrorNo, 15);
        EXPECT_EQ(e.strFunction, "CTcpObj::AcceptThread");
        EXPECT_EQ(e.strExtMsg,
                  "No more connections are accepted: the program state is " + std::to_string(c.stateLater) + ".");
        EXPECT_EQ(ModuleState().load(), ITF_ERROR);
        Peer late(server_->GetPort());
        EXPECT_FALSE(late.Connected()) << "no longer listening";
        server_.reset();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    }
    // A stop of the server or of the module is no error.
    ModuleState() = ITF_RUN;
    const std::size_t before = sink_->Errors().size();
    StartServer();
    server_.reset();
    StartServer();
    // The connection below wakes the accept thread in this state too, but a system shutdown has to
    // end it without a report and without ITF_ERROR.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SYSTEM_SHUTDOWN;
    {
        Peer peer(server_->GetPort());
    }
    server_.reset();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink_->Errors().size(), before);
    EXPECT_EQ(ModuleState().load(), ITF_RUN);
    // The module state belongs to the whole process and TearDown does not reset it.
    ModuleState() = ITF_NOT_INIT;
}

TEST_F(ZTcpServer, StopWaitsAtMostOneSecondForBusyClients)
{
    StartServer();
    Set("S.M!slow", {{_variant_t("s")}});
    data_.getDataDelayMs = 3000;
    Peer peer(server_->GetPort());
    peer.Send("getdata S.M!slow");
    // Gives the request time to reach the data call, so that Stop meets a client that is really
    // busy.
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    server_->Stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 1500ms);
    // The lower limit shows that Stop does wait for the client before giving up; the call itself
    // has about 2.8 seconds left when Stop begins.
    EXPECT_GE(took, 900ms);
    server_.reset();
    // The busy thread ends on its own once its call returns.
    EXPECT_EQ(peer.Reply(5000ms), "<closed>");
}

} // namespace
