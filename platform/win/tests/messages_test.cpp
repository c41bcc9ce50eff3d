// Thread message queues: ordering under many senders, WM_QUIT, timers, filters, windows,
// sent messages and thread calls across threads, and messages for threads that have ended.
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

// A thread that creates its queue, signals, then runs body.
struct QueueThread {
    // Manual reset, and created before the constructor body starts the thread that sets it.
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    DWORD id = 0;

    // Returns only once the new thread has a queue, so a test may post to id right away. The
    // thread uses this object and whatever body captured by reference, so call Join before either
    // goes out of scope.
    explicit QueueThread(std::function<DWORD()> body)
    {
        thread = dcs::win::StartThread(
            "queue-thread",
            [this, body] {
                // Peeking is what creates the queue; PM_NOREMOVE leaves anything already posted
                // for body to read.
                MSG m;
                PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
                SetEvent(ready);
                return body();
            },
            &id);
        WaitForSingleObject(ready, INFINITE);
    }
    // Waits up to 20 seconds and returns what body returned, which the tests use to carry counts
    // and verdicts out of the thread.
    DWORD Join()
    {
        EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        return code;
    }
    ~QueueThread()
    {
        CloseHandle(thread);
        CloseHandle(ready);
    }
};

TEST(Messages, ManySendersArriveCompleteAndInPerSenderOrder)
{
    constexpr int kSenders = 8;
    constexpr int kPerSender = 10000;
    std::atomic<int> received{0};
    QueueThread consumer([&]() -> DWORD {
        // next[s] is the lParam expected next from sender s. Order is checked per sender only,
        // because messages of different senders may interleave freely.
        std::vector<LPARAM> next(kSenders, 0);
        DWORD disorder = 0;
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
            // Also keeps wParam inside next before it is used as an index.
            if (m.message != WM_USER + 1 || m.wParam >= kSenders) {
                ++disorder;
                continue;
            }
            if (m.lParam != next[m.wParam]) ++disorder;
            // Continues from the value that came, so one gap counts once: after 4, a 6 adds one to
            // disorder and 7 is expected next.
            next[m.wParam] = m.lParam + 1;
            received.fetch_add(1);
        }
        return disorder;
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i)
                ASSERT_TRUE(PostThreadMessage(consumer.id, WM_USER + 1, static_cast<WPARAM>(s), i));
        });
    for (auto& t : senders)
        t.join();
    // Posted after every sender has been joined, so it lies behind all 80000 messages and the
    // consumer reads them before its loop ends.
    ASSERT_TRUE(PostThreadMessage(consumer.id, WM_QUIT, 0, 0));
    EXPECT_EQ(consumer.Join(), 0u);
    // The order check cannot notice messages missing at the end of a sender's run; the total does.
    EXPECT_EQ(received.load(), kSenders * kPerSender);
}

TEST(Messages, PostingNeedsAQueueAndFailsAfterTheThreadEnded)
{
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE queued = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    // Started directly and not as a QueueThread, because the first post must meet a thread that is
    // alive but has no queue. The wait on go holds it in that state.
    HANDLE t = dcs::win::StartThread(
        "late-queue",
        [&]() -> DWORD {
            WaitForSingleObject(go, INFINITE);
            dcs::win::EnsureMessageQueue();
            SetEvent(queued);
            MSG m;
            while (GetMessage(&m, nullptr, 0, 0) > 0) {
            }
            return static_cast<DWORD>(m.wParam);
        },
        &id);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    SetEvent(go);
    WaitForSingleObject(queued, INFINITE);
    // The 7 travels as wParam of WM_QUIT into m.wParam, becomes the thread's return value and is
    // read back as its exit code.
    EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 7, 0));
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    // The thread is gone: its id takes no more messages.
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    EXPECT_FALSE(dcs::win::HasMessageQueue(id));
    EXPECT_FALSE(PostThreadMessage(0, WM_USER, 0, 0));
    CloseHandle(t);
    CloseHandle(go);
    CloseHandle(queued);
}

TEST(Messages, ThreadTimerTicksAboutTenTimesASecondAndNeverQueuesTwo)
{
    QueueThread timerThread([]() -> DWORD {
        // Without a window the passed id is ignored and each call returns a new one, so both
        // timers are told apart by wParam.
        const UINT_PTR tick = SetTimer(nullptr, 0, 100, nullptr);
        const UINT_PTR end = SetTimer(nullptr, 0, 1000, nullptr);
        // 1000 lies far outside the range accepted below, so a failed SetTimer cannot pass for a
        // tick count.
        if (tick == 0 || end == 0 || tick == end) return 1000;
        DWORD ticks = 0;
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
            if (m.message != WM_TIMER) continue;
            if (m.wParam == end) break;
            if (m.wParam == tick) ++ticks;
        }
        KillTimer(nullptr, end);
        return ticks;
    });
    const DWORD ticks = timerThread.Join();
    // 1000 ms hold ten periods of 100 ms. The tenth tick falls due together with the end timer and
    // may lose to it, hence 9; 11 leaves room for late wake-ups.
    EXPECT_GE(ticks, 9u);
    EXPECT_LE(ticks, 11u);

    // A reader that comes late finds one WM_TIMER, not one per period missed.
    const UINT_PTR id = SetTimer(nullptr, 0, 20, nullptr);
    ASSERT_NE(id, 0u);
    Sleep(150);
    MSG m;
    int found = 0;
    // About seven periods of 20 ms have passed by now, but a due timer is one pending state and
    // not a row of messages. HWND_THREAD_ONLY limits the search to messages without a window.
    while (PeekMessage(&m, HWND_THREAD_ONLY, WM_TIMER, WM_TIMER, PM_REMOVE)) {
        EXPECT_EQ(m.wParam, id);
        ++found;
    }
    EXPECT_EQ(found, 1);
    // PM_NOREMOVE leaves it pending; after KillTimer it is gone.
    Sleep(40);
    EXPECT_TRUE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
    EXPECT_TRUE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(KillTimer(nullptr, id));
}

TEST(Messages, FiltersAndQuitOrder)
{
    // Tests share the main thread and so its queue; what an earlier test left there would upset
    // the order checked below.
    dcs::win::EnsureMessageQueue();
    const DWORD self = GetCurrentThreadId();
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Posted as 1, 5, 2 so that a range filter which picks by number and not by arrival would be
    // noticed.
    ASSERT_TRUE(PostThreadMessage(self, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostThreadMessage(self, WM_USER + 5, 5, 0));
    ASSERT_TRUE(PostThreadMessage(self, WM_USER + 2, 2, 0));
    PostQuitMessage(3);

    // The rows run in order on one queue, and each relies on what the rows before it removed. The
    // second finds WM_USER + 5 again only because the first left it in place.
    struct Case {
        UINT min, max, remove;
        UINT expect; // 0: nothing
    } cases[] = {
        {WM_USER + 2, WM_USER + 5, PM_NOREMOVE, WM_USER + 5}, // first in range, left in place
        {WM_USER + 2, WM_USER + 5, PM_REMOVE, WM_USER + 5},
        {WM_USER + 2, WM_USER + 5, PM_REMOVE, WM_USER + 2},
        {0, 0, PM_REMOVE, WM_USER + 1},
        // Only the quit request is left; it passes every filter, after all posted messages.
        {WM_USER + 100, WM_USER + 200, PM_NOREMOVE, WM_QUIT},
        {0, 0, PM_REMOVE, WM_QUIT},
        {0, 0, PM_REMOVE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.min << ".." << c.max << " expect " << c.expect);
        const BOOL got = PeekMessage(&m, nullptr, c.min, c.max, c.remove);
        EXPECT_EQ(got != FALSE, c.expect != 0);
        if (got && c.expect) {
            EXPECT_EQ(m.message, c.expect);
        }
        if (got && c.expect == WM_QUIT) {
            // The exit code given to PostQuitMessage arrives as wParam, both when the request is
            // peeked and when it is removed.
            EXPECT_EQ(m.wParam, 3u);
        }
    }
    // A posted WM_QUIT keeps its place among the posted messages; GetMessage answers 0 for it.
    ASSERT_TRUE(PostThreadMessage(self, WM_QUIT, 9, 0));
    ASSERT_TRUE(PostThreadMessage(self, WM_USER, 0, 0));
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.wParam, 9u);
    // WM_QUIT does not close the queue: the message posted behind it is still delivered.
    EXPECT_GT(GetMessage(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.message, WM_USER);
    // A bad window filter is an error, not a wait.
    EXPECT_EQ(GetMessage(&m, reinterpret_cast<HWND>(0x12345), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// Atomic because the window procedure stores it on the owner's thread while the test reads it from
// another.
std::atomic<DWORD> g_procThread{0};
std::atomic<int> g_timerProcCalls{0};

// Notes the thread it runs on, so a test can tell where a message was handled. WM_USER + 1 answers
// with twice lParam, which proves that the result came from here.
LRESULT CALLBACK_TestProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    g_procThread.store(GetCurrentThreadId());
    if (msg == WM_USER + 1) return lParam * 2;
    if (msg == WM_USER + 2) {
        // Quit goes to the calling thread's queue, so this ends the owner's loop only because the
        // procedure runs on the owner.
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProc(hwnd, msg, wParam, lParam);
}

void TestTimerProc(HWND, UINT, UINT_PTR, DWORD)
{
    g_timerProcCalls.fetch_add(1);
}

TEST(Messages, WindowsSendPostDispatchAndTimers)
{
    // QueueThread waits for the queue but not for this window, which body creates later. The
    // handle is therefore published here and polled for below.
    std::atomic<HWND> window{nullptr};
    QueueThread owner([&]() -> DWORD {
        HWND h = dcs::win::CreateMessageWindow(CALLBACK_TestProc, "test");
        window.store(h);
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0)
            DispatchMessage(&m);
        // Exit code 0 says the window still existed when the loop ended, so its disappearance
        // after Join is the work of the thread's end.
        return IsWindow(h) ? 0 : 1;
    });
    while (!window.load())
        Sleep(1);
    HWND h = window.load();
    EXPECT_TRUE(IsWindow(h));
    EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), owner.id);

    // SendMessage from another thread runs on the owner and returns the procedure's answer.
    EXPECT_EQ(SendMessage(h, WM_USER + 1, 0, 21), 42);
    // SendMessage has returned, so the procedure has already stored its thread id.
    EXPECT_EQ(g_procThread.load(), owner.id);
    // Only the owner may destroy it.
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_TRUE(PostMessage(h, WM_USER + 2, 0, 0)); // ends the owner's loop through its procedure
    EXPECT_EQ(owner.Join(), 0u);
    // The owner ended: its window went with it.
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
    // A live window would answer 2 for lParam 1, so 0 can only mean that the procedure did not
    // run.
    EXPECT_EQ(SendMessage(h, WM_USER + 1, 0, 1), 0);

    // A window timer with a TIMERPROC, on the calling thread.
    g_timerProcCalls = 0;
    HWND mine = dcs::win::CreateMessageWindow(CALLBACK_TestProc);
    ASSERT_NE(mine, nullptr);
    // With a window the caller's own timer id is kept, unlike the window-less timers above.
    EXPECT_EQ(SetTimer(mine, 7, 10, TestTimerProc), 7u);
    MSG m;
    // Two calls show that the timer repeats. The procedure runs inside DispatchMessage on this
    // thread, so the loop has to keep dispatching for the count to rise.
    while (g_timerProcCalls.load() < 2) {
        ASSERT_GT(GetMessage(&m, mine, 0, 0), 0);
        if (m.message == WM_TIMER) {
            EXPECT_EQ(m.wParam, 7u);
        }
        DispatchMessage(&m);
    }
    // A forged WM_TIMER whose lParam is no live timer's procedure is not called through.
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_TIMER, 7, 0x1234));
    // The forged message has no window, so this filter picks it and leaves real ticks of the
    // window alone, though both carry id 7.
    ASSERT_TRUE(PeekMessage(&m, HWND_THREAD_ONLY, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(DispatchMessage(&m), 0);
    EXPECT_TRUE(DestroyWindow(mine)); // takes its timers along
    EXPECT_FALSE(KillTimer(mine, 7));
    EXPECT_FALSE(IsWindow(mine));
}

TEST(Messages, ThreadCallsBetweenTwoThreadsDoNotDeadlock)
{
    // Both threads do nothing but read their queues; calls from other threads are served inside
    // GetMessage and never show up as messages.
    QueueThread a([]() -> DWORD {
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
        }
        return 0;
    });
    QueueThread b([]() -> DWORD {
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
        }
        return 0;
    });
    // The caller asks a, which asks b, which calls back into a while a waits for b.
    std::vector<DWORD> path;
    // Each caller is blocked until its call returns, so only one thread touches path at a time and
    // no lock is needed. The innermost call works only if a thread serves incoming calls while it
    // waits for its own.
    ASSERT_TRUE(dcs::win::SendThreadCall(a.id, [&] {
        path.push_back(GetCurrentThreadId());
        EXPECT_TRUE(dcs::win::SendThreadCall(b.id, [&] {
            path.push_back(GetCurrentThreadId());
            EXPECT_TRUE(dcs::win::SendThreadCall(a.id, [&] { path.push_back(GetCurrentThreadId()); }));
        }));
    }));
    EXPECT_EQ(path, (std::vector<DWORD>{a.id, b.id, a.id}));
    // A call to oneself runs at once.
    bool ran = false;
    // Queued like a call from outside, it would wait for a thread that is itself waiting.
    EXPECT_TRUE(dcs::win::SendThreadCall(GetCurrentThreadId(), [&] { ran = true; }));
    EXPECT_TRUE(ran);
    PostThreadMessage(a.id, WM_QUIT, 0, 0);
    PostThreadMessage(b.id, WM_QUIT, 0, 0);
    a.Join();
    b.Join();
    // A call to a thread that has ended fails.
    EXPECT_FALSE(dcs::win::SendThreadCall(a.id, [] {}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Messages, CallsPendingWhenTheThreadEndsFail)
{
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The constructor has already given this thread a queue, so the call is accepted but nobody
    // serves it.
    QueueThread t([&]() -> DWORD {
        WaitForSingleObject(release, INFINITE); // never reads its queue
        return 0;
    });
    // -1 stands for no answer yet, so a call that never returned cannot be mistaken for one that
    // failed.
    std::atomic<int> result{-1};
    std::thread caller([&] { result = dcs::win::SendThreadCall(t.id, [] {}) ? 1 : 0; });
    while (!dcs::win::HasMessageQueue(t.id))
        Sleep(1);
    // Gives the caller time to queue its call. Should it come later, it meets an ended thread and
    // fails as well, so the result does not depend on timing.
    Sleep(20);
    SetEvent(release);
    t.Join();
    // The caller gets free only because the ending thread fails the calls still pending; otherwise
    // this join would hang.
    caller.join();
    EXPECT_EQ(result.load(), 0);
    CloseHandle(release);
}

TEST(Messages, MsgWaitWakesOnObjectsAndOnInput)
{
    // Messages left by earlier tests would count as input and end the first wait before its
    // time-out.
    dcs::win::EnsureMessageQueue();
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Auto-reset: the wait that reports the event also clears it.
    HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 20, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));

    const DWORD self = GetCurrentThreadId();
    std::thread poster([&] {
        Sleep(20);
        PostThreadMessage(self, WM_USER + 3, 0, 0);
    });
    // Input is reported as the index after the last handle, here 1 because one handle is passed.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    poster.join();
    // The wait only reports the message. It is taken out here so that the next wait can end on the
    // event alone.
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 3u);

    std::thread setter([&] {
        Sleep(20);
        SetEvent(ev);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
    setter.join();

    // A timer coming due wakes it too.
    const UINT_PTR id = SetTimer(nullptr, 0, 30, nullptr);
    // With no handles the index for input is 0, so WAIT_OBJECT_0 means the timer here and not an
    // object.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_TIMER), WAIT_OBJECT_0);
    KillTimer(nullptr, id);
    CloseHandle(ev);
}

} // namespace
