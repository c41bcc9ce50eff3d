// Local sockets: the runtime directory's checks, listening and connecting, and the frame
// reader (lengths, the cap, a body that grows as it arrives, stalled frames).
#include "platform/testkit/TestKit.h"
#include "platform/win/LocalSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace dcs::win::local;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = FrameReader::Result;

// A scratch folder of the socket tests.
class TempDir : public dcs::testkit::TempDir
{
  public:
    TempDir() : dcs::testkit::TempDir("dcs_local") {}
};

// Builds one frame as it travels: four length bytes, lowest first, then n body bytes that all hold
// fill. Frame(3, 1) gives 3 0 0 0 1 1 1; the length counts the body only.
std::vector<BYTE> Frame(std::size_t n, BYTE fill)
{
    std::vector<BYTE> f(4 + n, fill);
    for (int i = 0; i < 4; ++i)
        f[static_cast<std::size_t>(i)] = static_cast<BYTE>(n >> (8 * i));
    return f;
}

// A connected stream pair: the reader under test gets fd[0] and the test writes into fd[1]. Both
// ends block, so a frame larger than the socket buffer has to be sent from a second thread while
// the test reads.
struct Pair {
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair()
    {
        close(fd[0]);
        // A test that closes the writing end itself sets fd[1] to -1, so the descriptor is not
        // closed twice.
        if (fd[1] >= 0) close(fd[1]);
    }
    void Send(const std::vector<BYTE>& bytes) { ASSERT_TRUE(SendAll(fd[1], bytes.data(), bytes.size())); }
    int fd[2] = {-1, -1};
};

// Shortens the stall time-out for one scope. The destructor also runs when an ASSERT leaves the
// test early, so the short value does not reach the tests that follow.
struct ShortStall {
    explicit ShortStall(std::chrono::milliseconds ms) { SetFrameStallTimeoutForTesting(ms); }
    ~ShortStall() { SetFrameStallTimeoutForTesting(0ms); }
};

TEST(LocalSocket, RuntimeDirectoryIsCreatedPrivateAndRefusedWhenNotTheUsers)
{
    TempDir tmp;
    std::string why;
    const std::string fresh = tmp.Str() + "/a/b/run";
    ASSERT_EQ(PrepareRuntimeDirectory(fresh, why), S_OK) << why;
    struct stat st {
    };
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A directory that exists with wider access is narrowed to 0700, not refused.
    ASSERT_EQ(chmod(fresh.c_str(), 0755), 0);
    ASSERT_EQ(PrepareRuntimeDirectory(fresh, why), S_OK) << "group and other access is taken away";
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(PrepareRuntimeDirectory("relative/run", why), E_INVALIDARG);

    // The link points at the directory accepted above, so its refusal is due to the link and not
    // to its target.
    const std::string link = tmp.Str() + "/link", file = tmp.Str() + "/file", foreign = tmp.Str() + "/foreign";
    ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    // Giving a directory to another user takes root, so the foreign case joins the list only then.
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string path;
        const char* words;
    };
    // The last path has a plain file as its parent, so no directory can be made there.
    std::vector<Case> cases = {
        {link, "symbolic link"}, {file, "not a directory"}, {file + "/run", "cannot be created"}};
    if (asRoot) cases.push_back({foreign, "another user (uid 65534)"});
    for (const Case& c : cases) {
        EXPECT_EQ(PrepareRuntimeDirectory(c.path, why), E_ACCESSDENIED) << c.path;
        EXPECT_NE(why.find(c.words), std::string::npos) << why;
        EXPECT_NE(why.find(c.path), std::string::npos) << why;
    }
}

TEST(LocalSocket, ListenConnectAndPeerCheck)
{
    TempDir tmp;
    std::string why;
    int listener = -1;
    const std::string path = tmp.Str() + "/s.sock";
    ASSERT_EQ(ListenOn(path, listener, why), S_OK) << why;
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int client = -1;
    // The connection completes in the listener's backlog, so no accept is needed. The peer is this
    // same process, hence its own pid below.
    ASSERT_EQ(ConnectTo(path, client), S_OK);
    std::uint32_t pid = 0;
    EXPECT_TRUE(PeerIsSameUser(client, pid));
    EXPECT_EQ(pid, static_cast<std::uint32_t>(getpid()));
    close(client);
    close(listener);
    EXPECT_EQ(ConnectTo(tmp.Str() + "/none.sock", client), RPC_S_SERVER_UNAVAILABLE_HR);

    // The file name alone has 125 characters, more than the 108 bytes a Unix socket address holds
    // on Linux. Both calls must report this, since a shortened path would name another socket.
    const std::string tooLong = tmp.Str() + "/" + std::string(120, 'x') + ".sock";
    EXPECT_EQ(ListenOn(tooLong, listener, why), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_NE(why.find("too long"), std::string::npos) << why;
    EXPECT_EQ(ConnectTo(tooLong, client), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
}

TEST(LocalSocket, AcceptingEndsQuietlyOnlyWhenTheListenerIsShutDown)
{
    TempDir tmp;
    std::string why;
    int listener = -1;
    ASSERT_EQ(ListenOn(tmp.Str() + "/a.sock", listener, why), S_OK) << why;
    std::atomic<int> accepted{0};
    // A plain int is enough: the acceptor writes it before it ends, and it is read only after
    // join. The counter is atomic because it is polled while the thread runs.
    int endedWith = -1;
    std::thread acceptor([&] {
        endedWith = AcceptConnections(listener, [&](int c) {
            ++accepted;
            close(c);
        });
    });
    int client = -1;
    ASSERT_EQ(ConnectTo(tmp.Str() + "/a.sock", client), S_OK);
    close(client);
    testing::internal::CaptureStderr();
    // Waits until the connection was handed over, so the shutdown below meets an acceptor that has
    // already done its work once.
    while (accepted == 0)
        std::this_thread::sleep_for(1ms);
    // Shutdown wakes the blocked accept while the descriptor stays open. The close comes after
    // join, so the thread never works on a closed or reused number.
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    EXPECT_EQ(endedWith, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the owner's stop is no news";
    close(listener);

    // Any other end is said, and returned.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    testing::internal::CaptureStderr();
    // A pipe is not a socket, so accept fails at once and the call can run on the test's own
    // thread.
    EXPECT_EQ(AcceptConnections(pipeFds[0], [](int c) { close(c); }), ENOTSOCK);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("accepts no more connections"), std::string::npos) << said;
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(LocalSocket, FramesArriveWholeHoweverTheBytesCome)
{
    Pair p;
    FrameReader reader(p.fd[0]);
    std::vector<BYTE> body;
    // Several frames in one write; one frame a byte at a time; one larger than the buffer.
    std::vector<BYTE> both = Frame(3, 1);
    const std::vector<BYTE> second = Frame(1, 2);
    both.insert(both.end(), second.begin(), second.end());
    // Seven and five bytes go out in one write, so the second Read has to find its frame in what
    // the first one left over.
    p.Send(both);
    ASSERT_EQ(reader.Read(body), Result::Frame);
    EXPECT_EQ(body, (std::vector<BYTE>{1, 1, 1}));
    ASSERT_EQ(reader.Read(body), Result::Frame);
    EXPECT_EQ(body, (std::vector<BYTE>{2}));
    std::thread slow([&] {
        // Nine separate writes, so the length field arrives in pieces as well as the body.
        for (BYTE b : Frame(5, 3)) {
            p.Send({b});
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_EQ(reader.Read(body), Result::Frame);
    slow.join();
    EXPECT_EQ(body, (std::vector<BYTE>(5, 3)));
    const std::size_t big = 3 * 1024 * 1024 + 17;
    std::thread writer([&] { p.Send(Frame(big, 4)); });
    ASSERT_EQ(reader.Read(body), Result::Frame);
    writer.join();
    ASSERT_EQ(body.size(), big);
    EXPECT_EQ(body.front(), 4);
    EXPECT_EQ(body.back(), 4);

    // A connection idle between frames longer than the stall time-out is not stalled.
    {
        // The pause of 300 ms is three times the time-out, yet no byte of a frame has come, so the
        // stall time must not be running.
        ShortStall stall(100ms);
        std::thread late([&] {
            std::this_thread::sleep_for(300ms);
            p.Send(Frame(2, 5));
        });
        EXPECT_EQ(reader.Read(body), Result::Frame);
        late.join();
    }
    close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_EQ(reader.Read(body), Result::Closed);
}

TEST(LocalSocket, LengthsOutsideTheCapAreMalformed)
{
    // Read lowest byte first, these lengths are 0, 67108865 (one above the 64 MiB cap) and
    // 4294967295. No body follows, so the verdict must come from the length alone.
    for (const std::vector<BYTE>& head :
         {std::vector<BYTE>{0, 0, 0, 0}, std::vector<BYTE>{1, 0, 0, 4}, std::vector<BYTE>{0xFF, 0xFF, 0xFF, 0xFF}}) {
        Pair p;
        FrameReader reader(p.fd[0]);
        std::vector<BYTE> body;
        p.Send(head);
        EXPECT_EQ(reader.Read(body), Result::Malformed);
    }
    Pair p;
    FrameReader reader(p.fd[0]);
    std::vector<BYTE> body;
    std::thread writer([&] { p.Send(Frame(kMaxFrameBody, 6)); });
    EXPECT_EQ(reader.Read(body), Result::Frame) << "the cap itself is allowed";
    writer.join();
    EXPECT_EQ(body.size(), kMaxFrameBody);
}

// A frame that announces the cap and stops: the body holds what came, not what was announced,
// and the read ends after the stall time-out (also inside the length field).
TEST(LocalSocket, StalledFrameEndsWithoutReservingItsAnnouncedSize)
{
    ShortStall stall(200ms);
    // The frame stops after three body bytes, right after the length, and halfway through the
    // length.
    for (const std::vector<BYTE>& start :
         {std::vector<BYTE>{0, 0, 0, 4, 1, 2, 3}, std::vector<BYTE>{0, 0, 0, 4}, std::vector<BYTE>{0, 0}}) {
        Pair p;
        FrameReader reader(p.fd[0]);
        std::vector<BYTE> body;
        p.Send(start);
        const auto t0 = Clock::now();
        EXPECT_EQ(reader.Read(body), Result::Stalled);
        const auto waited = Clock::now() - t0;
        // The lower bound leaves 10 ms for timer rounding; the upper one is wide so that a busy
        // machine does not fail the test.
        EXPECT_GE(waited, 190ms);
        EXPECT_LT(waited, 5s);
        EXPECT_LE(body.capacity(), std::size_t{1} << 20) << "no reserve of the announced 64 MiB";
    }
    // Bytes that keep coming are progress, however long the frame takes in all.
    Pair p;
    FrameReader reader(p.fd[0]);
    std::vector<BYTE> body;
    // Twelve bytes 60 ms apart take about 720 ms, well over the 200 ms time-out still in force,
    // but no single gap reaches it.
    std::thread trickle([&] {
        const std::vector<BYTE> f = Frame(8, 7);
        for (BYTE b : f) {
            p.Send({b});
            std::this_thread::sleep_for(60ms);
        }
    });
    EXPECT_EQ(reader.Read(body), Result::Frame);
    trickle.join();
}

} // namespace
