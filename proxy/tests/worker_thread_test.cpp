// The thread holder: start, messages, the end code, and a Stop that never kills.
#include "ProxyTestSupport.h"

#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "proxy/WorkerThread.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

// State shared by a test and its thread. The flags and the counter are atomic. The plain name
// needs no lock because it is written before queueReady is set and read after that flag is seen;
// holder is set before the thread starts.
struct Shared {
    std::atomic<bool> queueReady{false};
    std::atomic<bool> release{false};
    std::atomic<int> messages{0};
    std::atomic<bool> ended{false};
    std::string name;
    CWorkerThread* holder = nullptr;
};

// Polls every millisecond for at most five seconds. The ASSERT leaves only this function, so after
// a timeout the calling test is marked failed but goes on.
void WaitFor(const std::atomic<bool>& flag)
{
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!flag && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(flag);
}

// A message loop that counts WM_USER + 1 and ends with 7 on WM_QUIT.
unsigned LoopProc(void* p)
{
    auto* s = static_cast<Shared*>(p);
    s->name = dcs::win::GetThreadName(GetCurrentThreadId());
    MSG msg;
    // Peeking makes Windows create the thread's message queue. It comes before queueReady because
    // posting to a thread without a queue fails.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    s->queueReady = true;
    // GetMessage gives 0 for WM_QUIT and -1 for an error, so the test for > 0 ends the loop on
    // both.
    while (GetMessage(&msg, nullptr, 0, 0) > 0)
        if (msg.message == WM_USER + 1) ++s->messages;
    return 7;
}

// Takes no message at all until released.
unsigned DeafProc(void* p)
{
    auto* s = static_cast<Shared*>(p);
    MSG msg;
    // The queue exists, so a quit message can be posted, but nothing here ever reads it.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    s->queueReady = true;
    while (!s->release)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s->ended = true;
    return 3;
}

// Stops its own holder.
unsigned SelfStopProc(void* p)
{
    auto* s = static_cast<Shared*>(p);
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    while (!s->release) // until Start has returned
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s->holder->Stop();
    // Set after Stop, so this flag also tells that Stop returned on its own thread.
    s->ended = true;
    return 0;
}

std::mutex g_abandonLock;
// Thread ids passed to RecordAbandon, kept across tests; all access is under g_abandonLock.
std::vector<DWORD> g_abandoned;
void RecordAbandon(DWORD threadId, const char*)
{
    std::lock_guard<std::mutex> g(g_abandonLock);
    g_abandoned.push_back(threadId);
}

class WorkerThreadTest : public proxy_test::TracedTest
{
};

TEST_F(WorkerThreadTest, RunsNamedTakesMessagesAndEndsWithItsCode)
{
    Shared s;
    CWorkerThread holder;
    EXPECT_EQ(holder.WaitForEnd(0), -1);
    EXPECT_FALSE(holder.Post(WM_USER + 1, 0, 0)); // no thread yet
    ASSERT_TRUE(holder.Start(&LoopProc, &s, "SendAck"));
    WaitFor(s.queueReady);
    EXPECT_EQ(s.name, "SendAck");
    EXPECT_EQ(holder.GetName(), ""); // cleared by the thread
    EXPECT_NE(holder.GetThreadId(), 0u);
    // A zero timeout only asks for the state: -1 before the first start, STILL_ACTIVE while the
    // thread runs, and the procedure's own code once it has ended.
    EXPECT_EQ(holder.WaitForEnd(0), static_cast<long>(STILL_ACTIVE));
    // WM_QUIT is posted last, so both counted messages are taken before the loop ends with 7.
    EXPECT_TRUE(holder.Post(WM_USER + 1, 0, 0));
    EXPECT_TRUE(holder.Post(WM_USER + 1, 0, 0));
    EXPECT_TRUE(holder.Post(WM_QUIT, 0, 0));
    EXPECT_EQ(holder.WaitForEnd(2000), 7);
    EXPECT_EQ(s.messages.load(), 2);
    EXPECT_EQ(holder.GetThreadId(), 0u); // the thread cleared it
    holder.Stop();
    EXPECT_EQ(holder.GetHandle(), nullptr);

    // A second start on the same holder stops nothing and runs again.
    Shared t;
    // The second run gets a fresh Shared, since queueReady in the first is already true and
    // WaitFor would return at once.
    ASSERT_TRUE(holder.Start(&LoopProc, &t, "SendAck"));
    WaitFor(t.queueReady);
    const auto start = Clock::now();
    holder.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(holder.GetThreadId(), 0u);
}

TEST_F(WorkerThreadTest, StopOfAThreadThatIgnoresQuitReportsItAndLeavesItRunning)
{
    dcs::win::SetThreadAbandonHandler(&RecordAbandon);
    Shared s;
    DWORD id = 0;
    {
        CWorkerThread holder;
        ASSERT_TRUE(holder.Start(&DeafProc, &s, "Deaf"));
        WaitFor(s.queueReady);
        id = holder.GetThreadId();
        const auto start = Clock::now();
        holder.Stop();
        const auto elapsed = Clock::now() - start;
        // Stop gives the thread at least 100 ms to end, then returns without it. The upper bound
        // shows that the wait is limited.
        EXPECT_GE(elapsed, std::chrono::milliseconds(100));
        EXPECT_LT(elapsed, std::chrono::milliseconds(300));
        EXPECT_EQ(holder.GetHandle(), nullptr);
    } // the holder goes; the thread must not need it
    {
        std::lock_guard<std::mutex> g(g_abandonLock);
        EXPECT_EQ(g_abandoned, std::vector<DWORD>{id});
    }
    EXPECT_TRUE(proxy_test::Recorder().Saw("CWorkerThread::Stop; Thread "));
    EXPECT_TRUE(dcs::win::IsThreadAlive(id));
    EXPECT_FALSE(s.ended);
    // The thread still uses s, which lives on this stack, so the test must let it finish before
    // returning.
    s.release = true;
    WaitFor(s.ended);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (dcs::win::IsThreadAlive(id) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(dcs::win::IsThreadAlive(id));
    dcs::win::SetThreadAbandonHandler(nullptr);
}

TEST_F(WorkerThreadTest, StopOnTheThreadItselfDoesNotWaitNorReport)
{
    dcs::win::SetThreadAbandonHandler(&RecordAbandon);
    {
        std::lock_guard<std::mutex> g(g_abandonLock);
        // An id left by an earlier test would make the emptiness check below fail.
        g_abandoned.clear();
    }
    Shared s;
    CWorkerThread holder;
    s.holder = &holder;
    const auto start = Clock::now();
    ASSERT_TRUE(holder.Start(&SelfStopProc, &s, "Self"));
    s.release = true;
    WaitFor(s.ended);
    // The time covers Start and Stop together. Staying below the 100 ms given to a deaf thread
    // shows that Stop did not wait for the thread it runs on.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(g_abandonLock);
    EXPECT_TRUE(g_abandoned.empty());
    dcs::win::SetThreadAbandonHandler(nullptr);
}

} // namespace
