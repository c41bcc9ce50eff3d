// The worker-thread base (kill protocol, per-message error catching, start, owner deletion,
// thread names, last error), the singleton base and the critical-section guard.
#include "foundation/BasicError.h"
#include "foundation/CriticalSection.h"
#include "foundation/SingleObject.h"
#include "foundation/ThreadWrapper.h"
#include "platform/win/Handle.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A singleton class without an instance (global, so that its name reads as in the programs).
class CDispFetch : public CSingleObject<CDispFetch>
{
  public:
    // Constructing an object registers it as the instance; the name passed here is the one
    // reported when none exists.
    CDispFetch() : CSingleObject<CDispFetch>("CDispFetch") {}
};

namespace
{

constexpr UINT WM_TEST_COM_ERROR = WM_USER + 1;
constexpr UINT WM_TEST_SERVE = WM_USER + 2;
constexpr UINT WM_TEST_STD_ERROR = WM_USER + 3;
constexpr UINT WM_TEST_APP_ERROR = WM_USER + 4;
constexpr UINT WM_TEST_UNKNOWN = WM_USER + 5;
constexpr UINT WM_TEST_BLOCK = WM_USER + 6;
// Upper limit in milliseconds for each wait. A wait returns as soon as its object is signalled, so
// the value costs time only when a test fails.
constexpr DWORD kWait = 10000;

// What a test worker did; outlives the worker.
struct Probe {
    // The counters and thread IDs are written on the worker's thread and read by the test, hence
    // the atomics.
    std::atomic<int> nInit{0};
    std::atomic<int> nFinish{0};
    std::atomic<int> nServed{0};
    std::atomic<DWORD> dwFinishThread{0};
    std::atomic<DWORD> dwDestroyThread{0};
    // Manual reset: once the worker is destroyed the event stays signalled, so the state can be
    // waited for or polled at any later time.
    HANDLE hDestroyed = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // Auto reset: each successful wait uses up one signal, so PostAndSync can be called repeatedly
    // without seeing an old one.
    HANDLE hServed = ::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE hBlocked = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The worker signals these events from its own thread, so a test must let the probe live until
    // that thread has ended.
    ~Probe()
    {
        for (HANDLE h : {hDestroyed, hServed, hBlocked, hRelease})
            ::CloseHandle(h);
    }
};

// A worker whose hooks record in the probe what ran and on which thread. Its messages make it
// throw each kind of error, report that it was served, or block until released.
class CTestWorker : public CThreadWrapper
{
  public:
    CTestWorker(Probe& probe, const char* szName, bool bFailInit = false)
        : CThreadWrapper(nullptr, szName), m_probe(probe), m_bFailInit(bFailInit)
    {
    }
    ~CTestWorker() override
    {
        // This body runs before the base destructor, so hDestroyed being set does not yet mean
        // that the thread is gone. A test that needs the thread's end has to wait for the thread
        // handle as well.
        m_probe.dwDestroyThread = ::GetCurrentThreadId();
        ::SetEvent(m_probe.hDestroyed);
    }

    void InitThread() override
    {
        ++m_probe.nInit;
        // Counts first and throws afterwards, so nInit also includes a failed start.
        if (m_bFailInit) _com_issue_error(E_NOINTERFACE);
    }
    void FinishThread() override
    {
        ++m_probe.nFinish;
        m_probe.dwFinishThread = ::GetCurrentThreadId();
    }
    // The override receives the kill and rename messages too and has to pass them to the base
    // handlers itself; otherwise they would end in the default branch and have no effect.
    void OnThreadMessage(const MSG& msg) override
    {
        switch (msg.message) {
        case WM_KILL_THIS_THREAD:
            // This message leads to the deletion of the object, so no member is touched after the
            // call.
            OnKillThis();
            break;
        case WM_SET_THREAD_NAME:
            OnSetThreadName();
            break;
        case WM_TEST_COM_ERROR:
            // The call throws, so control does not fall into the next case.
            _com_issue_error(E_FAIL);
        case WM_TEST_STD_ERROR:
            throw std::runtime_error("std failure");
        case WM_TEST_APP_ERROR:
            throw CAppError(5, "ext", "CTestWorker::OnThreadMessage");
        case WM_TEST_UNKNOWN:
            // An int is neither a COM error, a std::exception nor an error object of the program,
            // so it reaches the handler for unknown exceptions.
            throw 42;
        case WM_TEST_SERVE:
            // Counted before the event is set, so a test woken by the event sees the new number.
            ++m_probe.nServed;
            ::SetEvent(m_probe.hServed);
            break;
        case WM_TEST_BLOCK: {
            // Touches only the probe once blocked: the object may be gone when it goes on.
            Probe& probe = m_probe;
            ::SetEvent(probe.hBlocked);
            ::WaitForSingleObject(probe.hRelease, INFINITE);
            break;
        }
        default:
            break;
        }
    }

  private:
    Probe& m_probe;
    bool m_bFailInit;
};

// Bases are destroyed in reverse order: the singleton part goes first, before ~CTestWorker signals
// hDestroyed.
class CSingleWorker : public CTestWorker, public CSingleObject<CSingleWorker>
{
  public:
    explicit CSingleWorker(Probe& probe) : CTestWorker(probe, "SingleWorker"), CSingleObject("CSingleWorker") {}
};

// Trace lines of the thread base.
std::mutex g_traceLock;
std::vector<std::string> g_traceLines;
// Copies the line, since the pointer need not stay valid after the hook returns. The lock is
// needed because lines can come from the worker's thread as well as the test's.
void CaptureTrace(const char* pszLine)
{
    std::lock_guard<std::mutex> lock(g_traceLock);
    g_traceLines.emplace_back(pszLine);
}
// rfind with position 0 compares at the start of the line only. Callers can thus leave out a
// changing end, such as the thread number after "0x".
bool Traced(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(g_traceLock);
    for (const std::string& line : g_traceLines)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

class ThreadWrapperTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CBasicError::ClearErrorList();
        SetThreadWrapperTraceHook(&CaptureTrace);
        std::lock_guard<std::mutex> lock(g_traceLock);
        g_traceLines.clear();
    }
    // Removes the hook so that later tests do not write into this list.
    void TearDown() override { SetThreadWrapperTraceHook(nullptr); }

    static std::vector<_ERROR_INFO> ErrorList()
    {
        std::vector<_ERROR_INFO> list;
        CBasicError::GetErrorList(list);
        return list;
    }
    // Posts a message and waits until a following one was served.
    static void PostAndSync(CThreadWrapper* pWorker, Probe& probe, UINT uMsg)
    {
        ASSERT_TRUE(pWorker->PostThreadMessage(uMsg));
        ASSERT_TRUE(pWorker->PostThreadMessage(WM_TEST_SERVE));
        ASSERT_EQ(::WaitForSingleObject(probe.hServed, kWait), WAIT_OBJECT_0);
    }
    // Kills the worker and waits until its object is deleted and its thread has ended.
    static void Kill(CThreadWrapper* pWorker, Probe& probe)
    {
        // The worker deletes itself, so its own handle cannot be relied on afterwards. The
        // duplicate keeps the thread waitable and must be closed here.
        const HANDLE hThread = ::DuplicateKernelHandle(pWorker->GetThreadHandle());
        ASSERT_TRUE(pWorker->PostThreadMessage(WM_KILL_THIS_THREAD));
        EXPECT_EQ(::WaitForSingleObject(probe.hDestroyed, kWait), WAIT_OBJECT_0);
        EXPECT_EQ(::WaitForSingleObject(hThread, kWait), WAIT_OBJECT_0);
        ::CloseHandle(hThread);
    }
};

TEST_F(ThreadWrapperTest, KillRunsFinishThreadAndDeletesTheObject)
{
    Probe probe;
    CSingleWorker* pWorker = new CSingleWorker(probe);
    ASSERT_TRUE(pWorker->StartThread());
    // Read before Kill, because the object no longer exists afterwards.
    const DWORD dwThread = pWorker->GetThreadId();
    EXPECT_EQ(CSingleObject<CSingleWorker>::GetThisPtr(false), pWorker);

    Kill(pWorker, probe);
    EXPECT_EQ(probe.nInit, 1);
    EXPECT_EQ(probe.nFinish, 1);
    EXPECT_EQ(probe.dwFinishThread, dwThread);
    EXPECT_EQ(probe.dwDestroyThread, dwThread); // deleted by its own thread
    EXPECT_EQ(::WaitForSingleObject(CSingleObject<CSingleWorker>::GetGoneEvent(), kWait), WAIT_OBJECT_0);
    EXPECT_EQ(CSingleObject<CSingleWorker>::GetThisPtr(false), nullptr);
    EXPECT_TRUE(Traced("CThreadWrapper::OnKillThis -- SingleWorker\r\n"));
    EXPECT_TRUE(ErrorList().empty());
}

TEST_F(ThreadWrapperTest, ErrorInOneMessageIsListedAndTheNextIsServed)
{
    Probe probe;
    CTestWorker* pWorker = new CTestWorker(probe, "Worker");
    ASSERT_TRUE(pWorker->StartThread());
    const std::string strFunction = "CThreadWrapper::MyThread, Object= Worker";

    struct Case {
        UINT uMsg;
        int nType;
        LONG lErrorNo;
        std::string strFunction;
    };
    // An exception without details of its own is listed under the thread function and the object's
    // name: the COM error keeps its HRESULT, the others get number 0. An error object of the
    // program keeps its number 5 and its own function name.
    const Case cases[] = {
        {WM_TEST_COM_ERROR, 3, E_FAIL, strFunction},
        {WM_TEST_STD_ERROR, 6, 0, strFunction},
        {WM_TEST_UNKNOWN, 2, 0, strFunction},
        {WM_TEST_APP_ERROR, 1, 5, "CTestWorker::OnThreadMessage"}, // the error object unchanged
    };
    // Each round posts one serve message, so the count must go up by one after every error; a loop
    // ended by an exception would stop it.
    int nServed = 0;
    for (const Case& c : cases) {
        // Cleared before posting, so the single entry checked below belongs to this message.
        CBasicError::ClearErrorList();
        PostAndSync(pWorker, probe, c.uMsg);
        EXPECT_EQ(probe.nServed, ++nServed);
        const std::vector<_ERROR_INFO> list = ErrorList();
        ASSERT_EQ(list.size(), 1u) << c.uMsg;
        EXPECT_EQ(list[0].nErrorType, c.nType) << c.uMsg;
        EXPECT_EQ(list[0].lErrorNo, c.lErrorNo) << c.uMsg;
        EXPECT_EQ(list[0].strFunction, c.strFunction) << c.uMsg;
        // The application error brings its own extra text "ext", so the empty text is expected
        // from the caught foreign exceptions only.
        if (c.uMsg != WM_TEST_APP_ERROR) {
            EXPECT_EQ(list[0].strExtMsg, "") << c.uMsg;
        }
        if (c.uMsg == WM_TEST_STD_ERROR) {
            EXPECT_EQ(list[0].strErrorMsg, "std failure");
        }
    }
    Kill(pWorker, probe);
    EXPECT_EQ(probe.nFinish, 1);
}

TEST_F(ThreadWrapperTest, StartThreadTwiceStartsOneThread)
{
    Probe probe;
    CTestWorker* pWorker = new CTestWorker(probe, "Twice");
    ASSERT_TRUE(pWorker->StartThread());
    const DWORD dwThread = pWorker->GetThreadId();
    const HANDLE hThread = pWorker->GetThreadHandle();
    // A second start succeeds without doing anything: thread ID and handle stay the same, and
    // InitThread has run once.
    ASSERT_TRUE(pWorker->StartThread());
    EXPECT_EQ(pWorker->GetThreadId(), dwThread);
    EXPECT_EQ(pWorker->GetThreadHandle(), hThread);
    // WM_NULL has no case in the worker. The point is the wait, after which InitThread has surely
    // run and nInit can be read.
    PostAndSync(pWorker, probe, WM_NULL);
    EXPECT_EQ(probe.nInit, 1);
    Kill(pWorker, probe);
}

TEST_F(ThreadWrapperTest, FailingInitSkipsTheLoopAndFinish)
{
    Probe probe;
    CTestWorker* pWorker = new CTestWorker(probe, "BadInit", true);
    // Starting still succeeds, because InitThread fails later on the new thread; the error is
    // visible only in the list.
    ASSERT_TRUE(pWorker->StartThread());
    // Once the thread has ended, the probe and the error list can be read without a race.
    ASSERT_EQ(::WaitForSingleObject(pWorker->GetThreadHandle(), kWait), WAIT_OBJECT_0);
    EXPECT_EQ(probe.nFinish, 0);
    const std::vector<_ERROR_INFO> list = ErrorList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].lErrorNo, E_NOINTERFACE);
    EXPECT_EQ(list[0].strFunction, "CThreadWrapper::MyThread, Object= BadInit");
    // The thread ended without being killed, so the owner deletes the object.
    EXPECT_EQ(::WaitForSingleObject(probe.hDestroyed, 0), WAIT_TIMEOUT);
    delete pWorker;
    EXPECT_EQ(probe.dwDestroyThread, ::GetCurrentThreadId());
}

TEST_F(ThreadWrapperTest, OwnerDeletingAnIdleWorkerStopsItsThread)
{
    Probe probe;
    CTestWorker* pWorker = new CTestWorker(probe, "Idle");
    ASSERT_TRUE(pWorker->StartThread());
    // Makes sure the thread is waiting in its message loop before the owner deletes the object.
    PostAndSync(pWorker, probe, WM_NULL);
    const DWORD dwThread = pWorker->GetThreadId();
    delete pWorker;
    // The destructor returns after the thread has stopped, so the ID saved before the delete no
    // longer names a living thread.
    EXPECT_FALSE(dcs::win::IsThreadAlive(dwThread));
    EXPECT_EQ(probe.nFinish, 0); // the object was already being destroyed
    EXPECT_TRUE(Traced("CThreadWrapper::~CThreadWrapper -- Terminate thread =Idle, 0x"));
    EXPECT_TRUE(ErrorList().empty());
}

TEST_F(ThreadWrapperTest, ThreadThatDoesNotStopIsLeftRunningAndReported)
{
    Probe probe;
    CTestWorker* pWorker = new CTestWorker(probe, "Blocked");
    ASSERT_TRUE(pWorker->StartThread());
    ASSERT_TRUE(pWorker->PostThreadMessage(WM_TEST_BLOCK));
    // Deleting before the worker reports that it is blocked could let the thread stop normally,
    // and nothing would be tested.
    ASSERT_EQ(::WaitForSingleObject(probe.hBlocked, kWait), WAIT_OBJECT_0);
    const DWORD dwThread = pWorker->GetThreadId();
    // Needed after the delete to wait for the end of the thread that the destructor left running.
    const HANDLE hThread = ::DuplicateKernelHandle(pWorker->GetThreadHandle());
    // The destructor gives up waiting and returns while the thread is still blocked; the error
    // entry names the worker in its extra text.
    delete pWorker;

    EXPECT_TRUE(dcs::win::IsThreadAlive(dwThread));
    const std::vector<_ERROR_INFO> list = ErrorList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strFunction, "CThreadWrapper::~CThreadWrapper");
    EXPECT_EQ(list[0].strExtMsg, "Blocked");

    // Released, the thread ends by itself without touching the deleted object.
    ::SetEvent(probe.hRelease);
    EXPECT_EQ(::WaitForSingleObject(hThread, kWait), WAIT_OBJECT_0);
    ::CloseHandle(hThread);
    EXPECT_EQ(probe.nFinish, 0);
    EXPECT_EQ(probe.nServed, 0);
}

TEST_F(ThreadWrapperTest, ThreadNameAndPosting)
{
    Probe probe;
    CTestWorker* pWorker = new CTestWorker(probe, "Named");
    // Posting before the start reports failure instead of queuing the message, and the static form
    // accepts a null worker and returns 0.
    EXPECT_FALSE(pWorker->PostThreadMessage(WM_TEST_SERVE)); // no thread yet
    EXPECT_EQ(CThreadWrapper::PostThreadMessage(nullptr, WM_TEST_SERVE), 0);
    ASSERT_TRUE(pWorker->StartThread());
    const DWORD dwThread = pWorker->GetThreadId();
    PostAndSync(pWorker, probe, WM_NULL); // the thread has named itself before its loop
    EXPECT_EQ(dcs::win::GetThreadName(dwThread), "Named");
    SetThreadName(dwThread, "renamed");
    EXPECT_EQ(dcs::win::GetThreadName(dwThread), "renamed");
    // Lets the thread name itself again, which restores the constructor's name over the one set
    // from outside.
    ASSERT_TRUE(CThreadWrapper::PostThreadMessage(pWorker, WM_SET_THREAD_NAME));
    PostAndSync(pWorker, probe, WM_NULL);
    EXPECT_EQ(dcs::win::GetThreadName(dwThread), "Named");
    Kill(pWorker, probe);
}

TEST_F(ThreadWrapperTest, LastError)
{
    Probe probe;
    // It can live on the stack because no kill message will make it delete itself; the workers
    // that are killed come from new.
    CTestWorker worker(probe, "Keeper"); // never started: its destructor has no thread to wait for
    EXPECT_EQ(worker.GetLastError().GetErrorInfo().strFunction, "CThreadWrapper::CThreadWrapper init");
    EXPECT_EQ(worker.GetLastError().GetErrorInfo().lErrorNo, 0);
    worker.SetLastError(CBasicError(7, "seven", "Somewhere"));
    EXPECT_EQ(worker.GetLastError().GetErrorInfo().lErrorNo, 7);
    EXPECT_EQ(worker.GetLastError().GetErrorInfo().strFunction, "Somewhere");
    // Clearing does not leave an empty record: it stores number 0 with the object's name and
    // ClearLastError as the function.
    worker.ClearLastError();
    const _ERROR_INFO cleared = worker.GetLastError().GetErrorInfo();
    EXPECT_EQ(cleared.lErrorNo, 0);
    EXPECT_EQ(cleared.nErrorType, 1);
    EXPECT_EQ(cleared.strExtMsg, "Keeper");
    EXPECT_EQ(cleared.strFunction, "CThreadWrapper::ClearLastError");
}

TEST(SingleObject, ThisPointerAndGoneEvent)
{
    EXPECT_EQ(CSingleObject<CDispFetch>::GetThisPtr(false), nullptr);
    try {
        CSingleObject<CDispFetch>::GetThisPtr(true);
        ADD_FAILURE() << "no error thrown";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().nErrorType, 1);
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 1);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CSingleObject<class CDispFetch>::GetThisPtr");
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "CDispFetch");
    }

    // Fetched while no instance exists and still usable after one has come and gone, so a caller
    // can wait for the end without touching the object.
    const HANDLE hGone = CSingleObject<CDispFetch>::GetGoneEvent();
    {
        CDispFetch fetch;
        EXPECT_EQ(CSingleObject<CDispFetch>::GetThisPtr(), &fetch);
        EXPECT_EQ(CSingleObject<CDispFetch>::GetClassNameText(), "CDispFetch");
        EXPECT_EQ(::WaitForSingleObject(hGone, 0), WAIT_TIMEOUT);
    }
    EXPECT_EQ(CSingleObject<CDispFetch>::GetThisPtr(false), nullptr);
    EXPECT_EQ(::WaitForSingleObject(hGone, 0), WAIT_OBJECT_0);
    EXPECT_EQ(::WaitForSingleObject(hGone, 0), WAIT_TIMEOUT); // auto-reset
}

TEST(UseCricticalSection, HeldForTheScopeAndReleasedByAThrow)
{
    CRITICAL_SECTION cs;
    ::InitializeCriticalSection(&cs);
    // Needs a thread of its own, because a critical section lets its owning thread enter again and
    // a try from the test thread would succeed even while locked. On success the section is left
    // at once.
    auto tryFromOtherThread = [&cs] {
        bool bEntered = false;
        std::thread t([&] {
            bEntered = ::TryEnterCriticalSection(&cs) != FALSE;
            if (bEntered) ::LeaveCriticalSection(&cs);
        });
        t.join();
        return bEntered;
    };
    {
        UseCricticalSection lock(&cs, "Test", true);
        EXPECT_STREQ(lock.GetFunction(), "Test");
        EXPECT_FALSE(tryFromOtherThread());
        UseCricticalSection again(&cs); // re-entrant
    }
    // The inner guard entered a second time, so the section is free here only if both guards have
    // left it.
    EXPECT_TRUE(tryFromOtherThread());
    try {
        UseCricticalSection lock(&cs, "Test", false);
        // Unwinding destroys the guard before the handler runs, so the section must be free after
        // the catch.
        throw std::runtime_error("leave by throw");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(tryFromOtherThread());
    // A guard on a null pointer must do nothing; it is destroyed at the end of the test, after the
    // real section has been deleted.
    UseCricticalSection none(nullptr);
    ::DeleteCriticalSection(&cs);
}

} // namespace
