// Threads: ids, handles and exit codes, suspension, names, the cooperative stop and what it
// reports, exit hooks, Interlocked operations, tick counts.
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Turns the parameter pointer back into the number it was made from, so that a thread's exit code
// shows which parameter it received.
DWORD ReturnParam(LPVOID p)
{
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p));
}

TEST(Threads, IdsHandlesAndExitCodes)
{
    const DWORD self = GetCurrentThreadId();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(GetCurrentThreadId(), self);

    std::set<DWORD> ids{self};
    // The handles stay open until the second loop, because exit codes are read from threads that
    // may have ended long before.
    std::vector<HANDLE> handles;
    for (int i = 0; i < 8; ++i) {
        DWORD id = 0;
        HANDLE h = CreateThread(nullptr, 0, ReturnParam, reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(100 + i)),
                                0, &id);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(GetThreadId(h), id);
        // insert reports false for an id that is already in the set, which also holds the id of
        // the test thread.
        EXPECT_TRUE(ids.insert(id).second) << "id given twice: " << id;
        handles.push_back(h);
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_EQ(WaitForSingleObject(handles[i], 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(handles[i], &code));
        EXPECT_EQ(code, 100u + i);
        // A handle stays signalled.
        EXPECT_EQ(WaitForSingleObject(handles[i], 0), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(handles[i]));
    }
    // Threads not started here get ids too, each its own, stable for its life.
    std::atomic<DWORD> a{0}, b{0};
    // Yields 0 if two calls in the same thread disagree, so the check for a nonzero id below also
    // covers stability.
    std::thread ta([&] { a = GetCurrentThreadId() == GetCurrentThreadId() ? GetCurrentThreadId() : 0; });
    std::thread tb([&] { b = GetCurrentThreadId(); });
    ta.join();
    tb.join();
    EXPECT_NE(a.load(), 0u);
    EXPECT_NE(b.load(), 0u);
    EXPECT_NE(a.load(), b.load());
    EXPECT_EQ(ids.count(a.load()) + ids.count(b.load()), 0u);
    EXPECT_FALSE(dcs::win::IsThreadAlive(a.load()));
}

TEST(Threads, SuspendedUntilResumedAndStillActiveMeanwhile)
{
    std::atomic<bool> ran{false};
    HANDLE h = dcs::win::StartThread(
        "suspended",
        [&]() -> DWORD {
            ran = true;
            return 5;
        },
        nullptr, CREATE_SUSPENDED);
    ASSERT_NE(h, nullptr);
    // Long enough for a thread that wrongly started to run to set the flag.
    EXPECT_EQ(WaitForSingleObject(h, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(ran.load());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call: 1 for the suspended thread.
    // Once the thread has ended, the answer is 0.
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(ResumeThread(h), 0u);
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
    CloseHandle(h);
}

TEST(Threads, NamesAreKeptAndShownTruncated)
{
    // Keeps the thread alive while its name is read from outside, since the name is gone once the
    // thread ends.
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> named{false};
    std::string seen;
    DWORD id = 0;
    HANDLE h = dcs::win::StartThread(
        "CDcsThread service thread",
        [&]() -> DWORD {
            char buf[32] = {};
            // The system keeps at most 15 characters and a zero for a thread name, so "CDcsThread
            // service thread" is cut to "CDcsThread serv".
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen = buf;
            // The id -1 means the calling thread. The flag is stored after seen was written, so
            // the test thread may read that plain string once it sees the flag set.
            named = dcs::win::SetThreadName(static_cast<DWORD>(-1), "renamed");
            WaitForSingleObject(go, INFINITE);
            return 0;
        },
        &id);
    while (!named.load())
        Sleep(1);
    EXPECT_EQ(seen, "CDcsThread serv");
    EXPECT_EQ(dcs::win::GetThreadName(id), "renamed");
    SetEvent(go);
    WaitForSingleObject(h, INFINITE);
    // The name is dropped when the thread ends, even though its handle is still open here.
    EXPECT_EQ(dcs::win::GetThreadName(id), "");
    EXPECT_FALSE(dcs::win::SetThreadName(id, "gone"));
    CloseHandle(h);
    CloseHandle(go);
}

std::atomic<DWORD> g_abandonedId{0};
std::string g_abandonedName;
// Stores the name before the atomic id, so that a reader who sees the new id also sees the
// matching name.
void RecordAbandon(DWORD id, const char* name)
{
    g_abandonedName = name;
    g_abandonedId.store(id);
}

TEST(Threads, StopEndsCooperativeThreadsAndReportsOthers)
{
    // A message loop ends on the WM_QUIT that the stop posts.
    {
        // The stop works by posting a message, so the thread creates its queue before it signals
        // ready. The test waits for that signal before it calls StopThread.
        HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        HANDLE h = dcs::win::StartThread("loop", [&]() -> DWORD {
            dcs::win::EnsureMessageQueue();
            SetEvent(ready);
            MSG m;
            // GetMessage returns 0 for WM_QUIT and -1 for an error. Comparing with > 0 ends the
            // loop in both cases.
            while (GetMessage(&m, nullptr, 0, 0) > 0) {
            }
            return 0;
        });
        WaitForSingleObject(ready, INFINITE);
        EXPECT_TRUE(dcs::win::StopThread(h, 10000));
        CloseHandle(h);
        CloseHandle(ready);
    }
    // A worker without a queue polls its stop flag.
    {
        HANDLE h = dcs::win::StartThread("poller", []() -> DWORD {
            while (!dcs::win::ThreadStopRequested())
                Sleep(1);
            return 0;
        });
        EXPECT_TRUE(dcs::win::StopThread(h, 10000));
        CloseHandle(h);
    }
    // One that does not listen is left running and reported; it may still end later.
    {
        // The handler is shared by the whole process, so it is installed before the stop that
        // should report and taken out again at the end of the block.
        dcs::win::SetThreadAbandonHandler(RecordAbandon);
        HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        DWORD id = 0;
        HANDLE h = dcs::win::StartThread(
            "stubborn",
            [&]() -> DWORD {
                WaitForSingleObject(release, INFINITE);
                return 0;
            },
            &id);
        // The thread sits in an endless wait on its event, which the stop request does not
        // interrupt, so the 30 ms run out.
        EXPECT_FALSE(dcs::win::StopThread(h, 30));
        EXPECT_EQ(g_abandonedId.load(), id);
        EXPECT_EQ(g_abandonedName, "stubborn");
        EXPECT_TRUE(dcs::win::IsThreadAlive(id));
        // The thread uses the local event by reference, so it has to end before this block closes
        // the event and leaves.
        SetEvent(release);
        EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
        dcs::win::SetThreadAbandonHandler(nullptr);
        CloseHandle(h);
        CloseHandle(release);
    }
}

std::atomic<int> g_hookCalls{0};
// Each thread has its own copy, and just the "hooked" thread sets it. Other threads that end
// meanwhile run the hook without changing the count.
thread_local bool t_inHookTest = false;
void CountHook()
{
    if (t_inHookTest) g_hookCalls.fetch_add(1);
}

TEST(Threads, ExitHooksRunBeforeTheHandleIsSignalled)
{
    // Static, because the hook outlives the test: when gtest repeats the test in one process, a
    // second registration could make the count rise by more than one.
    static bool added = false;
    if (!added) {
        dcs::win::AddThreadExitHook(CountHook);
        added = true;
    }
    const int before = g_hookCalls.load();
    HANDLE h = dcs::win::StartThread("hooked", []() -> DWORD {
        t_inHookTest = true;
        return 0;
    });
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    // Read directly after the wait, without a pause. A hook that ran after the handle was
    // signalled could still be missing from the count.
    EXPECT_EQ(g_hookCalls.load(), before + 1);
    CloseHandle(h);
}

TEST(Threads, InterlockedOperationsUnderContention)
{
    LONG counter = 0;
    LONG maxSeen = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                const LONG v = InterlockedIncrement(&counter);
                // Adding zero serves as an atomic read of the current maximum.
                LONG seen = InterlockedExchangeAdd(&maxSeen, 0);
                while (v > seen) {
                    // Stores v just if the maximum is still the one seen before; otherwise the
                    // loop compares again with the newer value. With v = 7 and seen = 5, a 6
                    // stored by another thread in between comes back as prev, and the next turn
                    // replaces 6 with 7.
                    const LONG prev = InterlockedCompareExchange(&maxSeen, v, seen);
                    if (prev == seen) break;
                    seen = prev;
                }
                InterlockedExchangeAdd(&counter, 1);
                InterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads)
        t.join();
    // A turn adds 1 twice and takes 1 away, so it gains 1: 8 threads * 20000 turns = 160000.
    EXPECT_EQ(counter, 160000);
    EXPECT_GE(maxSeen, 1);
    EXPECT_EQ(InterlockedExchange(&counter, 5), 160000);
    EXPECT_EQ(InterlockedCompareExchange(&counter, 9, 4), 5); // no exchange
    EXPECT_EQ(counter, 5);
    int x = 0, y = 0;
    void* p = &x;
    // The argument order is target, new value, expected value. As p holds &x, it becomes &y, and
    // the old pointer is returned.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &y, &x), &x);
    EXPECT_EQ(p, &y);
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &y);
}

TEST(Threads, CpuTimesOfABusyThread)
{
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE h = dcs::win::StartThread("busy", [&]() -> DWORD {
        // volatile keeps the compiler from removing the additions, which exist to use processor
        // time.
        volatile unsigned long x = 0;
        while (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0)
            for (int i = 0; i < 100000; ++i)
                x = x + static_cast<unsigned long>(i);
        return 0;
    });
    auto value = [](const FILETIME& ft) {
        return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    };
    FILETIME created, exited, kernel, user;
    // Lets the busy thread collect measurable processor time before the first reading.
    Sleep(60);
    ASSERT_TRUE(GetThreadTimes(h, &created, &exited, &kernel, &user));
    // While the thread runs there is no exit time, and the field is zero.
    EXPECT_EQ(value(exited), 0u);
    const ULONGLONG running = value(user) + value(kernel);
    EXPECT_GT(running, 0u);
    SetEvent(stop);
    WaitForSingleObject(h, INFINITE);
    ASSERT_TRUE(GetThreadTimes(h, &created, &exited, &kernel, &user));
    // The times stay readable through the open handle after the end, and the total may not fall
    // below the earlier reading.
    EXPECT_GE(value(user) + value(kernel), running);
    EXPECT_GE(value(exited), value(created));
    // 100-ns units since 1601: the creation is after 2020-01-01 (132223104000000000).
    EXPECT_GT(value(created), 132223104000000000ull);
    EXPECT_FALSE(GetThreadTimes(stop, &created, &exited, &kernel, &user));
    CloseHandle(h);
    CloseHandle(stop);
}

TEST(Threads, CpuTimesThroughThePseudoHandle)
{
    // A platform thread reads its own times through GetCurrentThread(); a thread the
    // platform did not create has no thread object and gets a clean failure, no crash.
    std::atomic<int> own{-1};
    HANDLE h = dcs::win::StartThread("self", [&]() -> DWORD {
        FILETIME created, exited, kernel, user;
        own = GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) ? 1 : 0;
        return 0;
    });
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    EXPECT_EQ(own.load(), 1);
    std::atomic<int> foreign{-1};
    std::thread([&] {
        FILETIME created, exited, kernel, user;
        foreign = GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) ? 1 : 0;
    }).join();
    EXPECT_EQ(foreign.load(), 0);
    // The pseudo handle stands for the calling thread and is nothing that was opened, so closing
    // it is refused.
    EXPECT_FALSE(CloseHandle(GetCurrentThread()));
}

TEST(Threads, PrioritiesAreKept)
{
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The error value doubles as "not read yet", as it is not a priority a thread can have. The
    // loop below waits until the thread has stored a real one.
    std::atomic<int> seen{THREAD_PRIORITY_ERROR_RETURN};
    HANDLE h = dcs::win::StartThread("low", [&]() -> DWORD {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
        seen = GetThreadPriority(GetCurrentThread());
        WaitForSingleObject(go, INFINITE);
        return 0;
    });
    while (seen.load() == THREAD_PRIORITY_ERROR_RETURN)
        Sleep(1);
    EXPECT_EQ(seen.load(), THREAD_PRIORITY_BELOW_NORMAL);
    // The thread set its priority through the pseudo handle; the real handle must show the same
    // one.
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_LOWEST);
    // 7 is not among the accepted priority levels, so the call fails.
    EXPECT_FALSE(SetThreadPriority(h, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetEvent(go);
    WaitForSingleObject(h, INFINITE);
    EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL)); // ended
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    CloseHandle(h);
    CloseHandle(go);
}

TEST(Threads, TickCountsAndSleep)
{
    const ULONGLONG t64 = GetTickCount64();
    const DWORD t32 = GetTickCount();
    // The 64-bit count is read first, so the difference cannot be negative. The unsigned
    // subtraction also holds across a wrap: from 0xFFFFFFFE to 1 gives 3.
    EXPECT_LE(static_cast<DWORD>(t32 - static_cast<DWORD>(t64)), 5u); // the low 32 bits of the same clock
    Sleep(30);
    // One millisecond less than the sleep, as slack for rounding to whole ticks.
    EXPECT_GE(GetTickCount() - t32, 29u);
    EXPECT_GE(GetTickCount64() - t64, 29u);
    LARGE_INTEGER f, c1, c2;
    EXPECT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_TRUE(QueryPerformanceCounter(&c1));
    EXPECT_TRUE(QueryPerformanceCounter(&c2));
    EXPECT_GT(f.QuadPart, 0);
    // Two readings in a row may be equal; the counter just must not run backwards.
    EXPECT_GE(c2.QuadPart, c1.QuadPart);
}

} // namespace
