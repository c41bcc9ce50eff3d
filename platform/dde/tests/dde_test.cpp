/*
 * Runs DDE conversations end to end over local sockets in a temporary directory, and checks the
 * wire frames on their own. A server party usually answers from a thread with its own message
 * loop, while the client party gets its callbacks on the test's thread as that thread waits or
 * pumps messages. Both callbacks lead to a party, which records the call and then answers through
 * the test's handler or with defaults; the tests read those records back. The global party
 * pointers must be set before an instance is initialized, and a handler before its server thread
 * starts.
 */
#include "platform/dde/DdeWire.h"
#include "platform/dde/Ddeml.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using dcs::testkit::ScopedEnv;
using dcs::testkit::TempDir;

// The answer to a poke or to advise data is a flag word in the shape of a handle, so it must not
// be read or freed as data.
HDDEDATA Ack()
{
    return reinterpret_cast<HDDEDATA>(static_cast<std::uintptr_t>(DDE_FACK));
}

// The buffer starts zeroed and holds at most 511 characters and the terminator; longer names come
// back cut.
std::string Name(DWORD inst, HSZ hsz)
{
    char buf[512] = {};
    DdeQueryString(inst, hsz, buf, sizeof buf, CP_WINANSI);
    return buf;
}

// Copies the whole block, a trailing NUL included, which is why callers compare with strings of
// explicit length such as ("abc", 4). The handle stays with the caller, who still has to free it.
std::string Text(HDDEDATA h)
{
    DWORD n = 0;
    const BYTE* p = DdeAccessData(h, &n);
    std::string s(reinterpret_cast<const char*>(p), n);
    DdeUnaccessData(h);
    return s;
}

// One callback, kept as plain values: the handles are turned into text while the call is still
// running, so a record can be read after they are gone.
struct Seen {
    UINT type;
    DWORD thread;
    std::string topic;
    std::string item;
    std::string data;
    ULONG_PTR data2;
};

// One party of a conversation: a DDE instance with a callback that records what it sees; the
// test decides the answers.
class Party
{
  public:
    using Handler = std::function<HDDEDATA(UINT type, HSZ hsz1, HSZ hsz2, HDDEDATA data)>;

    // Records the call first and answers second, so a waiting test can see a call whose handler is
    // still busy. Without a handler, connects and advise starts are accepted, pokes and advise
    // data are acknowledged, and other types get null, which for a request means no data.
    HDDEDATA OnCallback(UINT type, UINT fmt, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA data, ULONG_PTR, ULONG_PTR d2)
    {
        Seen s{type,
               GetCurrentThreadId(),
               hsz1 ? Name(inst, hsz1) : "",
               hsz2 ? Name(inst, hsz2) : "",
               data ? Text(data) : "",
               d2};
        {
            // The lock covers only the append. A handler that sleeps, or that causes further
            // callbacks, therefore runs without it.
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(s);
        }
        changed.notify_all();
        if (handler) return handler(type, hsz1, hsz2, data);
        switch (type) {
        case XTYP_CONNECT:
        case XTYP_ADVSTART:
            return reinterpret_cast<HDDEDATA>(1);
        case XTYP_POKE:
        case XTYP_ADVDATA:
            return Ack();
        default:
            return nullptr;
        }
    }
    // Returns copies and removes nothing, so counts grow over the whole test; compare with an
    // earlier count when a type can occur more than once.
    std::vector<Seen> Take(UINT type)
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.type == type) out.push_back(s);
        return out;
    }
    std::size_t Count(UINT type) { return Take(type).size(); }
    // Waits (serving this thread's messages when pump) until the callback saw type n times.
    bool WaitFor(UINT type, std::size_t n, std::chrono::milliseconds timeout, bool pump)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Count takes the mutex itself, so it has to be called while this function does not
            // hold it.
            if (Count(type) >= n) return true;
            // Client callbacks are delivered through the messages of the client's thread. If that
            // thread only slept here, the calls it is waiting for would not arrive.
            if (pump) {
                MSG msg;
                while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                    DispatchMessage(&msg);
                std::this_thread::sleep_for(2ms);
            } else {
                std::unique_lock<std::mutex> lock(m);
                // A notification can fall between the count above and this wait and be missed; the
                // 5 ms limit makes the loop look again anyway.
                changed.wait_for(lock, 5ms);
            }
        }
        // One last look, for a call that was recorded during the final sleep or wait.
        return Count(type) >= n;
    }

    // Zero until an instance is initialized. Callbacks use it to resolve names, and the fixture
    // uses zero to tell that there is no client to shut down.
    DWORD inst = 0;
    // Read on the callback's thread without the lock, so set it before the instance starts and
    // leave it alone afterwards.
    Handler handler;
    std::mutex m;
    std::condition_variable changed;
    std::vector<Seen> seen;
};

// A DDE callback gets no pointer of the caller's own, so these globals tell the two free functions
// which party a call belongs to.
Party* g_server = nullptr;
Party* g_client = nullptr;

HDDEDATA ServerCallback(UINT t, UINT f, HCONV c, HSZ a, HSZ b, HDDEDATA d, ULONG_PTR d1, ULONG_PTR d2)
{
    return g_server->OnCallback(t, f, c, a, b, d, d1, d2);
}
HDDEDATA ClientCallback(UINT t, UINT f, HCONV c, HSZ a, HSZ b, HDDEDATA d, ULONG_PTR d1, ULONG_PTR d2)
{
    return g_client->OnCallback(t, f, c, a, b, d, d1, d2);
}

// With these flags the library itself refuses self connections and executes and leaves out
// registration notices, so a handler sees none of them.
constexpr DWORD kZdeFlags = APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS | CBF_FAIL_EXECUTES | CBF_SKIP_REGISTRATIONS;

// The server party on a thread of its own, running a message loop as a module's main thread.
class ServerThread
{
  public:
    // Returns only after the registration attempt, so the party's instance and Registered() can be
    // used at once. The name is kept as a pointer and must stay valid until the thread has started
    // up; the tests pass literals.
    ServerThread(Party& party, const char* service, DWORD flags = kZdeFlags)
    {
        std::promise<void> up;
        thread_ = std::thread([&, service, flags] {
            threadId_ = GetCurrentThreadId();
            DdeInitialize(&party.inst, ServerCallback, flags, 0);
            HSZ name = DdeCreateStringHandle(party.inst, service, CP_WINANSI);
            // A plain bool is enough: it is written before the promise is set and read only after
            // the constructor has waited for that promise.
            registered_ = DdeNameService(party.inst, name, nullptr, DNS_REGISTER) != nullptr;
            up.set_value();
            MSG m;
            // GetMessage gives 0 for WM_QUIT and -1 on an error; both end the loop and lead to the
            // cleanup below, on the thread that initialized the instance.
            while (GetMessage(&m, nullptr, 0, 0) > 0)
                DispatchMessage(&m);
            DdeNameService(party.inst, name, nullptr, DNS_UNREGISTER);
            DdeFreeStringHandle(party.inst, name);
            DdeUninitialize(party.inst);
        });
        up.get_future().wait();
    }
    // Ends the loop and waits until the service is unregistered. Declare the object after
    // everything the handler captures, so that the thread is gone before those locals are.
    ~ServerThread()
    {
        PostThreadMessage(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    DWORD ThreadId() const { return threadId_; }
    bool Registered() const { return registered_; }

  private:
    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    bool registered_ = false;
};

// Gives a test its own runtime directory and two parties. A server thread is a local of the test
// body, so it has been joined before this fixture is torn down.
class DdeTest : public ::testing::Test
{
  protected:
    DdeTest() : runtime_("dde_rt"), env_("DCS_COM_RUNTIME_DIR", runtime_.Str())
    {
        g_server = &server_;
        g_client = &client_;
    }
    ~DdeTest() override
    {
        // The client goes down while the globals still point at the parties, since a callback
        // during the shutdown would go through them.
        if (client_.inst) DdeUninitialize(client_.inst);
        // Put back here as well, so that a test that stops early at a failed assertion does not
        // leave its check to the next one.
        dcs::dde::SetPeerCheckForTesting(nullptr);
        g_server = g_client = nullptr;
    }
    void StartClient()
    {
        ASSERT_EQ(DdeInitialize(&client_.inst, ClientCallback, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
    }
    // Adds a reference that no test gives back through this helper, so use it for names whose
    // reference count does not matter.
    HSZ Hsz(const char* s) { return DdeCreateStringHandle(client_.inst, s, CP_WINANSI); }
    HCONV Connect(const char* service, const char* topic)
    {
        return DdeConnect(client_.inst, Hsz(service), Hsz(topic), nullptr);
    }

    // The order of these members counts: the directory must exist before the environment variable
    // is set to its path, and it must outlive that setting.
    TempDir runtime_;
    ScopedEnv env_;
    Party server_;
    Party client_;
};

TEST_F(DdeTest, StringHandlesIgnoreCaseAndKeepTheirText)
{
    StartClient();
    HSZ a = Hsz("Zarvo");
    HSZ b = Hsz("ZARVO");
    EXPECT_EQ(a, b);
    EXPECT_EQ(DdeCmpStringHandles(a, b), 0);
    EXPECT_EQ(Name(client_.inst, b), "Zarvo"); // the first spelling
    HSZ u = Hsz("Grüße");
    // Case is ignored beyond ASCII too: ü and Ü match, and ß is the same in both spellings.
    EXPECT_EQ(u, Hsz("GRÜßE"));
    EXPECT_EQ(Name(client_.inst, u), "Grüße");
    EXPECT_LT(DdeCmpStringHandles(Hsz("A"), Hsz("b")), 0);
    char small[4];
    // Four bytes hold three characters and the terminator, so "Zarvo" is cut to "Zar" and the
    // result is 3. With no buffer the call gives the full length, 5.
    EXPECT_EQ(DdeQueryString(client_.inst, a, small, sizeof small, CP_WINANSI), 3u);
    EXPECT_STREQ(small, "Zar");
    EXPECT_EQ(DdeQueryString(client_.inst, a, nullptr, 0, CP_WINANSI), 5u);
    // The last reference frees the handle.
    HSZ once = Hsz("OnlyOnce");
    // This name occurs nowhere else in these tests, so the create above made its only reference:
    // the first free succeeds and the second finds nothing.
    EXPECT_TRUE(DdeFreeStringHandle(client_.inst, once));
    EXPECT_FALSE(DdeFreeStringHandle(client_.inst, once));
    EXPECT_EQ(DdeCreateStringHandle(client_.inst, "", CP_WINANSI), nullptr);
    EXPECT_EQ(DdeGetLastError(client_.inst), DMLERR_INVALIDPARAMETER);
    // Reading the error also resets it, so the second call reports none. Tests that need the code
    // have to read it once.
    EXPECT_EQ(DdeGetLastError(client_.inst), DMLERR_NO_ERROR);
}

TEST_F(DdeTest, DataHandlesCopyTheirBytes)
{
    StartClient();
    BYTE src[] = "abc";
    // Four bytes: the three letters and the terminator. The source is changed right after, to show
    // that the handle has bytes of its own.
    HDDEDATA h = DdeCreateDataHandle(client_.inst, src, 4, 0, nullptr, CF_TEXT, 0);
    src[0] = 'x';
    EXPECT_EQ(DdeGetData(h, nullptr, 0, 0), 4u);
    // Without a buffer the result is what is left after the offset: 4 - 0 = 4, then 4 - 1 = 3.
    EXPECT_EQ(DdeGetData(h, nullptr, 0, 1), 3u);
    BYTE out[8] = {};
    // Two bytes from offset 1 are "bc"; the zeroed buffer supplies the terminator. Offset 9 below
    // lies past the end and yields 0 bytes.
    EXPECT_EQ(DdeGetData(h, out, 2, 1), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "bc");
    EXPECT_EQ(DdeGetData(h, out, 8, 9), 0u);
    EXPECT_EQ(Text(h), std::string("abc", 4));
    EXPECT_TRUE(DdeFreeDataHandle(h));
    EXPECT_FALSE(DdeFreeDataHandle(h));
    EXPECT_EQ(DdeAccessData(h, nullptr), nullptr);
}

TEST_F(DdeTest, TransactionsRunOnTheServersInitThread)
{
    server_.handler = [&](UINT type, HSZ, HSZ item, HDDEDATA) -> HDDEDATA {
        switch (type) {
        case XTYP_CONNECT:
            return reinterpret_cast<HDDEDATA>(1);
        case XTYP_REQUEST: {
            const std::string text = "value of " + Name(server_.inst, item);
            // The added 1 sends the terminator along: "value of Count" has 14 characters, so the
            // client gets 15 bytes.
            return DdeCreateDataHandle(server_.inst, (LPBYTE)text.c_str(), DWORD(text.size() + 1), 0, item, CF_TEXT, 0);
        }
        case XTYP_POKE:
            return Ack();
        default:
            return nullptr;
        }
    };
    ServerThread thread(server_, "ZARVO");
    ASSERT_TRUE(thread.Registered());
    StartClient();
    // The client can simply block in this call, because the server answers from its own loop.
    HCONV conv = Connect("zarvo", "LOCAL.M1"); // the service name without regard to case
    ASSERT_NE(conv, nullptr);

    DWORD result = 0;
    HDDEDATA h = DdeClientTransaction(nullptr, 0, conv, Hsz("Count"), CF_TEXT, XTYP_REQUEST, 2000, &result);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Text(h), std::string("value of Count", 15));
    EXPECT_EQ(result, DDE_FACK);
    DdeFreeDataHandle(h);

    // Sent without a terminator and with bytes beyond ASCII and a tab, so the comparison below
    // shows that the data arrives unchanged.
    const std::string poke = "Grüße\t1";
    EXPECT_NE(DdeClientTransaction((LPBYTE)poke.data(), DWORD(poke.size()), conv, Hsz("Text"), CF_TEXT, XTYP_POKE, 2000,
                                   &result),
              nullptr);
    EXPECT_EQ(result, DDE_FACK);
    const auto pokes = server_.Take(XTYP_POKE);
    ASSERT_EQ(pokes.size(), 1u);
    EXPECT_EQ(pokes[0].data, poke);
    EXPECT_EQ(pokes[0].topic, "LOCAL.M1");
    EXPECT_EQ(pokes[0].item, "Text");

    // CBF_FAIL_EXECUTES answers for the server: the callback never sees the execute.
    const char cmd[] = "[Run()]";
    EXPECT_EQ(DdeClientTransaction((LPBYTE)cmd, sizeof cmd, conv, nullptr, CF_TEXT, XTYP_EXECUTE, 2000, nullptr),
              nullptr);
    EXPECT_EQ(DdeGetLastError(client_.inst), DMLERR_NOTPROCESSED);
    EXPECT_EQ(server_.Count(XTYP_EXECUTE), 0u);

    // For this type the first string is the topic and the second the service, so the service is
    // found in the record's item.
    const auto confirms = server_.Take(XTYP_CONNECT_CONFIRM);
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0].topic, "LOCAL.M1");
    EXPECT_EQ(strcasecmp(confirms[0].item.c_str(), "ZARVO"),
              0); // the service (a handle kept by another test may keep its spelling)
    {
        // The list is read directly here, while the server thread is still running and may append
        // to it.
        std::lock_guard<std::mutex> lock(server_.m);
        for (const Seen& s : server_.seen)
            EXPECT_EQ(s.thread, thread.ThreadId()) << std::hex << s.type;
    }
    EXPECT_TRUE(DdeDisconnect(conv));
    EXPECT_TRUE(server_.WaitFor(XTYP_DISCONNECT, 1, 2000ms, false));
    EXPECT_EQ(client_.Count(XTYP_DISCONNECT), 0u); // the side that disconnects is not told
}

TEST_F(DdeTest, RefusedConversationsAndUnregisteredServices)
{
    server_.handler = [&](UINT type, HSZ topic, HSZ, HDDEDATA) -> HDDEDATA {
        // A zero answer refuses the conversation and 1 accepts it, so only the topic "M1" is
        // turned away.
        if (type == XTYP_CONNECT) return reinterpret_cast<HDDEDATA>(Name(server_.inst, topic) == "M1" ? 0 : 1);
        return nullptr;
    };
    ServerThread thread(server_, "ZARVO");
    StartClient();
    EXPECT_EQ(Connect("ZARVO", "M1"), nullptr);
    EXPECT_EQ(DdeGetLastError(client_.inst), DMLERR_NO_CONV_ESTABLISHED);
    // The refused connect reached the callback once, and no confirmation followed it.
    EXPECT_EQ(server_.Count(XTYP_CONNECT), 1u);
    EXPECT_EQ(server_.Count(XTYP_CONNECT_CONFIRM), 0u);
    EXPECT_EQ(Connect("OTHER", "M1"), nullptr);
    EXPECT_EQ(DdeGetLastError(client_.inst), DMLERR_NO_CONV_ESTABLISHED);
    // A second registration of a live service fails; a request on a refused conversation too.
    DWORD second = 0;
    // A second instance on the test's thread, without flags. Its attempt differs from the live
    // name only in case and must still collide.
    ASSERT_EQ(DdeInitialize(&second, ClientCallback, 0, 0), DMLERR_NO_ERROR);
    EXPECT_EQ(DdeNameService(second, DdeCreateStringHandle(second, "zarvo", CP_WINANSI), nullptr, DNS_REGISTER),
              nullptr);
    EXPECT_EQ(DdeGetLastError(second), DMLERR_DLL_USAGE);
    DdeUninitialize(second);
    // Neither the refusal nor the failed registration has harmed the first service: another topic
    // still connects.
    EXPECT_NE(Connect("ZARVO", "LOCAL.M1"), nullptr);
}

TEST_F(DdeTest, SelfConnectionFailsWithTheFlagAndWorksWithout)
{
    // The client's own thread serves: the waiting connect delivers its own callbacks.
    for (const bool failSelf : {true, false}) {
        SCOPED_TRACE(failSelf);
        DWORD inst = 0;
        // The one instance plays both sides, so both globals lead to the client party for this
        // test.
        g_server = &client_;
        client_.seen.clear();
        ASSERT_EQ(DdeInitialize(&inst, ClientCallback, failSelf ? kZdeFlags : 0, 0), DMLERR_NO_ERROR);
        // Has to be set before the connect: the helper that makes string handles and the recording
        // of callbacks both read it.
        client_.inst = inst;
        HSZ service = Hsz("SELF");
        ASSERT_NE(DdeNameService(inst, service, nullptr, DNS_REGISTER), nullptr);
        HCONV conv = DdeConnect(inst, service, Hsz("SYSTEM"), nullptr);
        if (failSelf) {
            EXPECT_EQ(conv, nullptr);
            // With the flag the connect fails without the callback being asked.
            EXPECT_EQ(client_.Count(XTYP_CONNECT), 0u);
        } else {
            ASSERT_NE(conv, nullptr);
            const auto connects = client_.Take(XTYP_CONNECT);
            ASSERT_EQ(connects.size(), 1u);
            EXPECT_EQ(connects[0].data2, 1u); // the same instance
            EXPECT_EQ(connects[0].thread, GetCurrentThreadId());
            // There is no handler, so the default acknowledgement answers. Both sides share this
            // thread, so the call must run its own callback while it waits or it would time out.
            EXPECT_NE(DdeClientTransaction((LPBYTE) "x", 2, conv, Hsz("I"), CF_TEXT, XTYP_POKE, 2000, nullptr),
                      nullptr);
        }
        DdeUninitialize(inst);
        // Keeps the fixture's destructor from shutting the same instance down again.
        client_.inst = 0;
    }
}

TEST_F(DdeTest, AdviseLoopsGetOneRequestEachAndTheirDataOnTheClientThread)
{
    // Counts the data requests, so the number in the text tells which request made it. It is
    // declared before the server thread and so outlives the thread that changes it.
    int version = 0;
    server_.handler = [&](UINT type, HSZ, HSZ item, HDDEDATA) -> HDDEDATA {
        if (type == XTYP_CONNECT || type == XTYP_ADVSTART) return reinterpret_cast<HDDEDATA>(1);
        if (type == XTYP_ADVREQ) {
            const std::string text = Name(server_.inst, item) + "=" + std::to_string(++version);
            return DdeCreateDataHandle(server_.inst, (LPBYTE)text.c_str(), DWORD(text.size()), 0, item, CF_TEXT, 0);
        }
        return nullptr;
    };
    ServerThread thread(server_, "ZARVO");
    StartClient();
    HCONV conv = Connect("ZARVO", "S.M");
    ASSERT_NE(conv, nullptr);
    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, Hsz("A"), CF_TEXT, XTYP_ADVSTART, 2000, nullptr), nullptr);
    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, Hsz("B"), CF_TEXT, XTYP_ADVSTART, 2000, nullptr), nullptr);

    // From a thread other than the server's: the advise is carried out on the server's thread.
    HSZ topic = DdeCreateStringHandle(server_.inst, "s.m", CP_WINANSI);
    HSZ itemA = DdeCreateStringHandle(server_.inst, "A", CP_WINANSI);
    ASSERT_TRUE(DdePostAdvise(server_.inst, topic, itemA));
    ASSERT_TRUE(client_.WaitFor(XTYP_ADVDATA, 1, 2000ms, true));
    // One delivery came from the advise on A. This one reaches A and B, which makes 1 + 2 = 3.
    ASSERT_TRUE(DdePostAdvise(server_.inst, topic, nullptr)); // every item of the topic
    ASSERT_TRUE(client_.WaitFor(XTYP_ADVDATA, 3, 2000ms, true));
    const auto data = client_.Take(XTYP_ADVDATA);
    ASSERT_EQ(data.size(), 3u);
    // Only the first entry is pinned down, since A and B may follow in either order.
    EXPECT_EQ(data[0].data, "A=1");
    EXPECT_EQ(data[0].item, "A");
    for (const Seen& s : data)
        EXPECT_EQ(s.thread, GetCurrentThreadId());
    for (const Seen& s : server_.Take(XTYP_ADVREQ))
        EXPECT_EQ(s.thread, thread.ThreadId());
    EXPECT_EQ(server_.Count(XTYP_ADVREQ), 3u);

    ASSERT_NE(DdeClientTransaction(nullptr, 0, conv, Hsz("A"), CF_TEXT, XTYP_ADVSTOP, 2000, nullptr), nullptr);
    // The loop on A has ended, so this posts successfully but produces nothing; the next one
    // reaches B alone, which brings the total to 4.
    ASSERT_TRUE(DdePostAdvise(server_.inst, topic, itemA));
    ASSERT_TRUE(DdePostAdvise(server_.inst, topic, nullptr));
    ASSERT_TRUE(client_.WaitFor(XTYP_ADVDATA, 4, 2000ms, true));
    // The wait above ends as soon as the fourth arrives; the pause gives a surplus request time to
    // show up before the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_.Count(XTYP_ADVREQ), 4u); // only B is left
    EXPECT_EQ(server_.Count(XTYP_ADVSTOP), 1u);
}

TEST_F(DdeTest, AKilledClientDisconnectsWithinASecondAndItsLoopsStop)
{
    ServerThread thread(server_, "ZARVO");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The server thread already runs in this process, so the child makes only a few system calls
    // before it becomes the helper. It inherits the environment and so looks for the service in
    // the same runtime directory.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(DDE_TEST_CLIENT, DDE_TEST_CLIENT, "zarvo", "S.M", "A", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[16] = {};
    // Blocks until the helper reports, which it does after its advise loop was accepted, so the
    // count below needs no wait. The parent has closed its write end, so a helper that dies early
    // gives 0 here and not a hang.
    ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
    ::close(out[0]);
    ASSERT_EQ(std::string(buf), "READY\n");
    ASSERT_EQ(server_.Count(XTYP_ADVSTART), 1u);

    const auto killed = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so the helper has no chance to end the conversation itself; the
    // server has to notice the loss on its own.
    ASSERT_TRUE(server_.WaitFor(XTYP_DISCONNECT, 1, 1000ms, false));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1000ms);
    int status = 0;
    ::waitpid(pid, &status, 0);
    HSZ topic = DdeCreateStringHandle(server_.inst, "S.M", CP_WINANSI);
    // Posting still succeeds with no loop left; what matters is that no data request follows in
    // the pause.
    ASSERT_TRUE(DdePostAdvise(server_.inst, topic, nullptr));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server_.Count(XTYP_ADVREQ), 0u);
}

// Takes the place of the real check, because connections made by the test come from the same user
// and would pass it.
bool RefuseEveryPeer(int)
{
    return false;
}

TEST_F(DdeTest, APeerOfAnotherUserIsRefused)
{
    ServerThread thread(server_, "ZARVO");
    StartClient();
    dcs::dde::SetPeerCheckForTesting(RefuseEveryPeer);
    EXPECT_EQ(Connect("ZARVO", "S.M"), nullptr);
    // The peer is turned away before the server's callback is asked.
    EXPECT_EQ(server_.Count(XTYP_CONNECT), 0u);
    dcs::dde::SetPeerCheckForTesting(nullptr);
    EXPECT_NE(Connect("ZARVO", "S.M"), nullptr);
}

TEST_F(DdeTest, ABlockedCallbackTimesTheClientOutAndLateAnswersAreDropped)
{
    // The exchange yields true only once, so the first request sleeps for 400 ms and later ones
    // answer at once.
    std::atomic<bool> slow{true};
    server_.handler = [&](UINT type, HSZ, HSZ item, HDDEDATA) -> HDDEDATA {
        if (type == XTYP_CONNECT) return reinterpret_cast<HDDEDATA>(1);
        if (type != XTYP_REQUEST) return nullptr;
        if (slow.exchange(false)) std::this_thread::sleep_for(400ms);
        return DdeCreateDataHandle(server_.inst, (LPBYTE) "ok", 3, 0, item, CF_TEXT, 0);
    };
    ServerThread thread(server_, "ZARVO");
    StartClient();
    HCONV conv = Connect("ZARVO", "S.M");
    ASSERT_NE(conv, nullptr);
    // Gives up after 100 ms. The poke that follows waits until about 200 ms, while the callback
    // still sleeps, and so times out with its own error code.
    EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, Hsz("A"), CF_TEXT, XTYP_REQUEST, 100, nullptr), nullptr);
    EXPECT_EQ(DdeGetLastError(client_.inst), DMLERR_DATAACKTIMEOUT);
    EXPECT_EQ(DdeClientTransaction((LPBYTE) "1", 2, conv, Hsz("A"), CF_TEXT, XTYP_POKE, 100, nullptr), nullptr);
    EXPECT_EQ(DdeGetLastError(client_.inst), DMLERR_POKEACKTIMEOUT);
    // The blocked thread catches up; the next request gets its own answer.
    HDDEDATA h = DdeClientTransaction(nullptr, 0, conv, Hsz("B"), CF_TEXT, XTYP_REQUEST, 2000, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Text(h), std::string("ok", 3));
}

// Gives -1 on failure; otherwise the caller owns the descriptor and has to close it.
int RawConnect(const std::string& path)
{
    int fd = -1;
    if (FAILED(dcs::win::local::ConnectTo(path, fd))) return -1;
    return fd;
}

// Skips whatever the peer still sends and succeeds only on an orderly end of the stream. After 2
// seconds of silence, or on a reset, recv fails and the result is false, so a connection left open
// fails the test without hanging it.
bool ClosedByPeer(int fd)
{
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    for (;;) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

TEST_F(DdeTest, BadFramesCloseTheConversation)
{
    ServerThread thread(server_, "ZARVO");
    const std::string path = dcs::dde::ServiceSocketPath("ZARVO");
    dcs::dde::wire::Frame connect;
    connect.kind = dcs::dde::wire::Kind::Connect;
    connect.service = "ZARVO";
    connect.topic = "S.M";
    const std::vector<BYTE> good = dcs::dde::wire::EncodeWithLength(connect);
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        bool connects;
    };
    std::vector<BYTE> truncated = good;
    // The first 5 bytes are the four of the length prefix and the kind. The total length stays
    // right, so only the length inside the frame is wrong.
    truncated[5 + 8] = 0xFF; // the service text claims more than the frame holds
    // The prefix says 3 and three bytes follow, so the framing is correct and the body itself has
    // to be rejected.
    const std::vector<BYTE> badTransaction = {3, 0, 0, 0, 2, 1, 1};
    const Case cases[] = {
        {"zero length", {0, 0, 0, 0}, false},
        {"unknown kind", {1, 0, 0, 0, 9}, false},
        {"transaction first", {1, 0, 0, 0, 2}, false},
        {"text past the end", truncated, false},
        {"bad transaction after connect", badTransaction, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because the records add up over the loop.
        const std::size_t before = server_.Count(XTYP_DISCONNECT);
        const int fd = RawConnect(path);
        ASSERT_GE(fd, 0);
        if (c.connects) { // a conversation first: the connect and its acceptance
            ASSERT_TRUE(dcs::win::local::SendAll(fd, good.data(), good.size()));
            BYTE reply[6];
            // Waits for all six bytes: the four of the length prefix and two of body, the last of
            // which is 1 for an accepted connect.
            ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 6);
            EXPECT_EQ(reply[5], 1);
        }
        ASSERT_TRUE(dcs::win::local::SendAll(fd, c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(ClosedByPeer(fd));
        ::close(fd);
        if (c.connects) {
            EXPECT_TRUE(server_.WaitFor(XTYP_DISCONNECT, before + 1, 2000ms, false));
        }
    }
    // Only the last case sent a valid connect; the other four were closed without the callback
    // being asked.
    EXPECT_EQ(server_.Count(XTYP_CONNECT), 1u);
}

TEST_F(DdeTest, ASocketLeftByADeadProcessIsReplaced)
{
    const std::string path = dcs::dde::ServiceSocketPath("ZARVO");
    std::string why;
    // The directory has to be ready first, as the socket file is created inside it.
    ASSERT_EQ(dcs::win::local::PrepareRuntimeDirectory(runtime_.Str(), why), S_OK);
    int fd = -1;
    ASSERT_EQ(dcs::win::local::ListenOn(path, fd, why), S_OK);
    ::close(fd); // the socket file stays, nobody listens
    ServerThread thread(server_, "ZARVO");
    EXPECT_TRUE(thread.Registered());
    StartClient();
    // Connecting shows that a live listener now answers at the path of the old one.
    EXPECT_NE(Connect("ZARVO", "S.M"), nullptr);
}

TEST(DdeWire, FramesRoundTrip)
{
    using namespace dcs::dde::wire;
    Frame f;
    f.kind = Kind::Transaction;
    f.id = 7;
    f.type = XTYP_POKE;
    f.format = CF_TEXT;
    f.item = "A,B";
    f.data = {1, 2, 3};
    const std::vector<BYTE> body = Encode(f);
    Frame g;
    ASSERT_TRUE(Decode(body.data(), body.size(), g));
    EXPECT_EQ(g.id, 7u);
    EXPECT_EQ(g.type, XTYP_POKE);
    EXPECT_EQ(g.item, "A,B");
    EXPECT_EQ(g.data, f.data);
    // The body is tried at every shorter length, from 0 to one byte less than the whole, and each
    // must be refused. One byte too many is refused as well, so a frame has to fit exactly.
    for (std::size_t cut = 0; cut < body.size(); ++cut)
        EXPECT_FALSE(Decode(body.data(), cut, g)) << cut;
    std::vector<BYTE> longer = body;
    longer.push_back(0);
    EXPECT_FALSE(Decode(longer.data(), longer.size(), g));
}

} // namespace
