// The counted, locked object lists: order of creation, count, the all-gone event, the locked
// view that holds back other threads' constructions, and early removal from a destructor.
#include "foundation/ObjectList.h"
#include "platform/win/Handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{

class CListed : public CObjectList<CListed>
{
  public:
    explicit CListed(int n) : m_n(n) {}
    int m_n;
};

// A class that leaves its list first in its own destructor.
class CEarlyLeaver : public CObjectList<CEarlyLeaver>
{
  public:
    // The counter is borrowed and must outlive the object, whose destructor writes to it.
    explicit CEarlyLeaver(std::atomic<long>* pCountSeen) : m_pCountSeen(pCountSeen) {}
    ~CEarlyLeaver()
    {
        // Must come before the count is read: the base class destructor runs after this body, so
        // without the call the object would still count itself.
        LeaveObjectList();
        *m_pCountSeen = GetObjectCount();
    }
    std::atomic<long>* m_pCountSeen;
};

// Copies the numbers in list order while the view holds the lock; the lock is released on return.
std::vector<int> Numbers()
{
    std::vector<int> v;
    CUseObjList<CListed> view;
    for (CListed* p : view)
        v.push_back(p->m_n);
    return v;
}

TEST(ObjectList, KeepsOrderCountAndAllGoneEvent)
{
    // The list belongs to the class, not to a test, so an object left over from elsewhere would
    // upset the counts below.
    ASSERT_EQ(CListed::GetObjectCount(), 0);
    EXPECT_TRUE(CListed::WaitAllGone(0));
    {
        auto a = std::make_unique<CListed>(1);
        auto b = std::make_unique<CListed>(2);
        auto c = std::make_unique<CListed>(3);
        EXPECT_EQ(CListed::GetObjectCount(), 3);
        EXPECT_FALSE(CListed::WaitAllGone(0));
        EXPECT_EQ(Numbers(), (std::vector<int>{1, 2, 3}));
        b.reset();
        EXPECT_EQ(Numbers(), (std::vector<int>{1, 3}));
        auto d = std::make_unique<CListed>(4);
        EXPECT_EQ(Numbers(), (std::vector<int>{1, 3, 4}));
        a.reset();
        c.reset();
        EXPECT_FALSE(CListed::WaitAllGone(0)) << "one object still lives";
    }
    EXPECT_EQ(CListed::GetObjectCount(), 0);
    EXPECT_TRUE(CListed::WaitAllGone(0));
    EXPECT_EQ(::WaitForSingleObject(CListed::GetAllGoneEvent(), 0), WAIT_OBJECT_0);
}

TEST(ObjectList, ViewHoldsBackConstructionOnOtherThreadsButNotOnItsOwn)
{
    std::atomic<bool> bMade{false};
    // Declared outside the thread so that the object outlives it and can be counted after the
    // join.
    std::unique_ptr<CListed> pOther;
    std::thread t;
    {
        CUseObjList<CListed> view;
        EXPECT_TRUE(view.empty());
        t = std::thread([&] {
            pOther = std::make_unique<CListed>(7);
            bMade = true;
        });
        // Gives the other thread time to reach the constructor and block there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(bMade.load()) << "a construction on another thread waits for the view";
        // The same thread may make objects while its view lives (the lock is re-entrant); they
        // enter the list, not the copy.
        CListed own(8);
        EXPECT_EQ(view.size(), 0u);
        // Just own: the other thread's object is still waiting to enter.
        EXPECT_EQ(CListed::GetObjectCount(), 1);
    }
    // Joined after the block because the view must release its lock first; a join inside it would
    // wait forever.
    t.join();
    EXPECT_TRUE(bMade.load());
    EXPECT_EQ(Numbers(), (std::vector<int>{7}));
    pOther.reset();
    EXPECT_TRUE(CListed::WaitAllGone(0));
}

TEST(ObjectList, AllGoneEventWakesWaiterWhenLastObjectIsDestroyedElsewhere)
{
    // Made before the thread starts, so the event is not yet set and the wait really depends on
    // the reset. The 5000 ms are an upper limit, not a delay.
    auto p = std::make_unique<CListed>(1);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.reset();
    });
    EXPECT_TRUE(CListed::WaitAllGone(5000));
    t.join();
}

TEST(ObjectList, EarlyLeaveCountsOnceAndListsAreSeparatePerClass)
{
    std::atomic<long> lSeen{-1};
    CListed other(1);
    {
        // Locals are destroyed in reverse order: b leaves first and stores 1, then a stores 0, the
        // value checked below.
        CEarlyLeaver a(&lSeen);
        CEarlyLeaver b(&lSeen);
        EXPECT_EQ(CEarlyLeaver::GetObjectCount(), 2);
    }
    EXPECT_EQ(lSeen.load(), 0) << "the last one saw an empty list inside its destructor";
    // The base destructors ran after LeaveObjectList; had they counted down again, this would be
    // -2.
    EXPECT_EQ(CEarlyLeaver::GetObjectCount(), 0);
    EXPECT_TRUE(CEarlyLeaver::WaitAllGone(0));
    EXPECT_EQ(CListed::GetObjectCount(), 1);
}

TEST(ObjectList, ConcurrentMakersAndWalkersKeepTheCount)
{
    std::vector<std::thread> vThreads;
    std::atomic<bool> bBad{false};
    for (int t = 0; t < 4; ++t) {
        vThreads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Declared before the view, so the view goes first and frees the lock before o
                // leaves the list.
                CListed o(t);
                CUseObjList<CListed> view;
                // Compared while the view lives: its lock keeps the other threads from changing
                // the count between copy and query.
                if (view.size() != static_cast<std::size_t>(CListed::GetObjectCount())) bBad = true;
            }
        });
    }
    for (auto& t : vThreads)
        t.join();
    EXPECT_FALSE(bBad.load());
    // 4 threads with 500 rounds each: 2000 entries and as many departures must cancel out.
    EXPECT_EQ(CListed::GetObjectCount(), 0);
}

} // namespace
