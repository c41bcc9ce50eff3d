// Events (auto/manual reset, pulses), mutexes, semaphores, critical sections and the waits.
#include "platform/win/Handle.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

// Starts n threads that each wait once on h (time-out timeoutMs) and count successes; returns
// once all of them are inside their wait.
struct Waiters {
    std::vector<std::thread> threads;
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};

    // The last wait ticket is read before the threads start, and the constructor returns once it
    // has grown by n. With 7 at the start and three threads it returns at 10; with n = 0 it
    // returns at once. A wait begun elsewhere in the process in the meantime would count too, so
    // tests start nothing else that waits here.
    Waiters(HANDLE h, int n, DWORD timeoutMs)
    {
        std::uint64_t start;
        {
            std::lock_guard<std::mutex> lock(dcs::win::KernelObject::WaitLock());
            start = dcs::win::KernelObject::LastWaitTicketLocked();
        }
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this, h, timeoutMs] {
                // Anything but WAIT_OBJECT_0 counts as timed out, a failed wait included.
                if (WaitForSingleObject(h, timeoutMs) == WAIT_OBJECT_0)
                    released.fetch_add(1);
                else
                    timedOut.fetch_add(1);
            });
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(dcs::win::KernelObject::WaitLock());
                // The lock is held just for the comparison and released before the sleep, so that
                // the starting threads can enter their waits.
                if (dcs::win::KernelObject::LastWaitTicketLocked() >= start + static_cast<unsigned>(n)) break;
            }
            Sleep(1);
        }
    }
    // Has to be called before the object goes away, because destroying a std::thread that is still
    // joinable ends the program. The counters are final once it returns.
    void Join()
    {
        for (auto& t : threads)
            t.join();
    }
};

TEST(Sync, EventsReleaseOneOrAll)
{
    HANDLE autoEv = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE manualEv = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(autoEv, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Auto reset: each SetEvent lets exactly one waiter through.
    Waiters a(autoEv, 3, 10000);
    SetEvent(autoEv);
    while (a.released.load() < 1)
        Sleep(1);
    // Gives a second waiter time to slip through by mistake; without the pause the check for
    // exactly one could pass too early.
    Sleep(20);
    EXPECT_EQ(a.released.load(), 1);
    SetEvent(autoEv);
    // The next SetEvent has to wait until this one was used up. Setting an auto-reset event that
    // is already set has no further effect, so two quick calls could release one thread and leave
    // the other to its time-out.
    while (a.released.load() < 2)
        Sleep(1);
    SetEvent(autoEv);
    a.Join();
    EXPECT_EQ(a.released.load(), 3);
    // The last waiter consumed the third signal, so nothing is left for a new wait.
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Manual reset: all waiters, and it stays set until reset.
    Waiters m(manualEv, 3, 10000);
    SetEvent(manualEv);
    m.Join();
    EXPECT_EQ(m.released.load(), 3);
    EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
    ResetEvent(manualEv);
    EXPECT_EQ(WaitForSingleObject(manualEv, 10), static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Named events are refused with a null handle and an error code, instead of an unnamed event
    // that no other process could share.
    EXPECT_EQ(CreateEvent(nullptr, TRUE, FALSE, "Global\\named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(autoEv);
    CloseHandle(manualEv);
}

TEST(Sync, PulseReleasesOnlyTheWaitsInProgress)
{
    struct Case {
        BOOL manual;
        int waiters;
        int expectReleased;
    } cases[] = {{TRUE, 3, 3}, {FALSE, 3, 1}, {TRUE, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        HANDLE ev = CreateEvent(nullptr, c.manual, FALSE, nullptr);
        // Waiters that the pulse does not release must run into their time-out before Join
        // returns, hence the short 300 ms. For the auto-reset case, two of the three threads end
        // that way.
        Waiters w(ev, c.waiters, 300);
        // A pulse leaves nothing behind for later waits, so it depends on the constructor having
        // returned with the threads already waiting.
        PulseEvent(ev);
        w.Join();
        EXPECT_EQ(w.released.load(), c.expectReleased);
        // Afterwards the event is not signalled.
        EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(ev);
    }
}

TEST(Sync, MutexIsOwnedAndReentrant)
{
    // Created as owned by this thread, so the successful wait below is a second entry and two
    // releases are needed before another thread can get in.
    HANDLE mx = CreateMutex(nullptr, TRUE, nullptr);
    ASSERT_NE(mx, nullptr);
    EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_OBJECT_0); // the owner enters again
    std::atomic<DWORD> otherResult{0};
    std::atomic<bool> otherRelease{false};
    std::thread other([&] {
        otherResult = WaitForSingleObject(mx, 0);
        otherRelease = ReleaseMutex(mx) != FALSE;
        otherResult = WaitForSingleObject(mx, 10000);
        ReleaseMutex(mx);
    });
    // Zero stands for "no result yet" here, which works because the first wait of the other thread
    // is expected to time out with a nonzero code. WAIT_OBJECT_0 is zero as well.
    while (otherResult.load() == 0)
        Sleep(1);
    EXPECT_EQ(otherResult.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(otherRelease.load());
    EXPECT_TRUE(ReleaseMutex(mx));
    Sleep(20);
    EXPECT_EQ(otherResult.load(), static_cast<DWORD>(WAIT_TIMEOUT)); // still held once
    EXPECT_TRUE(ReleaseMutex(mx));
    other.join();
    EXPECT_EQ(otherResult.load(), WAIT_OBJECT_0);
    // Both entries are given back and the other thread released its own, so this thread owns
    // nothing any more.
    EXPECT_FALSE(ReleaseMutex(mx));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(mx);
}

TEST(Sync, SemaphoreCountsUpToItsMaximum)
{
    // Starts at 1 with a maximum of 2. The count then runs 1, 0, stays 0 on the time-out, goes to
    // 2 with the release, and falls to 1 and 0 with the last two waits.
    HANDLE s = CreateSemaphore(nullptr, 1, 2, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 0);
    // One more would make 3, above the maximum of 2. The release fails as a whole and leaves the
    // count at 2, as the two successful waits below show.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    HANDLE both[2] = {s, s};
    EXPECT_EQ(WaitForMultipleObjects(1, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(CreateSemaphore(nullptr, 3, 2, nullptr), nullptr);
    CloseHandle(s);
}

TEST(Sync, WaitAnyAndAll)
{
    // The first two events are manual reset, the third is auto reset. That mix shows which signals
    // a successful wait uses up.
    HANDLE e[3] = {CreateEvent(nullptr, TRUE, FALSE, nullptr), CreateEvent(nullptr, TRUE, FALSE, nullptr),
                   CreateEvent(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(e[1]);
    // The result carries the index of the signalled handle, here 1.
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(e[0]);
    SetEvent(e[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
    // The wait-all took the auto-reset event; the manual ones stay set.
    EXPECT_EQ(WaitForSingleObject(e[2], 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_OBJECT_0);
    // A wait on zero handles is an error, not an immediate success or a time-out.
    EXPECT_EQ(WaitForMultipleObjects(0, e, FALSE, 0), WAIT_FAILED);
    for (HANDLE h : e)
        CloseHandle(h);
}

TEST(Sync, CriticalSectionIsReentrantAndExclusive)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    std::atomic<int> otherTry{-1};
    // The attempt needs a thread of its own, since the owner would simply enter again. The start
    // value -1 keeps "not run" apart from FALSE.
    std::thread([&] { otherTry = TryEnterCriticalSection(&cs); }).join();
    EXPECT_EQ(otherTry.load(), FALSE);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);

    long shared = 0; // guarded by cs only
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // Entered twice on purpose, so that re-entry is tested while other threads compete
                // for the section. An increment lost through a gap in the exclusion would leave
                // the sum below 4 * 10000.
                EnterCriticalSection(&cs);
                EnterCriticalSection(&cs);
                ++shared;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared, 40000);
    DeleteCriticalSection(&cs);
}

} // namespace
