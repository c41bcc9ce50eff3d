// The DAO worker thread and its call objects, in both forms.
#include "support/common/DaoThread.h"
#include "support/common/tests/DbTestSupport.h"
#include "support/texts/AppErr.h"

#include "platform/win/Threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

namespace
{

std::atomic<int> g_registeredFull{0};
std::atomic<int> g_registeredStartAtOnce{0};
std::atomic<int> g_registeredSilent{0};

// Keeps the worker thread from reaching its message loop for a while.
void SlowThreadStart()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

// Separate start, quick time-outs for the tests.
const tagDaoThreadForm kFullForm = {
    "test DAO", true, true, false, 1000, 500, 7, INFINITE, 8, 10, &CAppErr::Throw, nullptr, &g_registeredFull};
// A thread that signals its start but does not answer the handshake in time.
const tagDaoThreadForm kSilentForm = {
    "test DAO silent",  true, true, false, 1000, 50, 7, INFINITE, 8, 10, &CAppErr::Throw, &SlowThreadStart,
    &g_registeredSilent};
// Started by the constructor; failures of a message are dropped.
const tagDaoThreadForm kStartAtOnceForm = {
    "test DAO at once",      false, false, true, 1000, 100, 100, 2000, 8, 10, &CAppErr::Throw, nullptr,
    &g_registeredStartAtOnce};

double DaoThreadTestThreadCpuMicros();

// A database object whose operations the tests choose.
class CProbe
{
  public:
    explicit CProbe(const tagDaoThreadForm& form, bool bStart = true) : m_pForm(&form)
    {
        s_pForm = &form;
        m_pThread = std::make_unique<CDaoThread>(form);
        if (bStart && form.bSeparateStart) m_pThread->Init();
    }
    CDaoThread* GetDaoThread() const { return m_pThread.get(); }
    static const tagDaoThreadForm& DaoThreadForm() { return *s_pForm; }
    void DropThread() { m_pThread.reset(); }

    void _RecordThread() { m_dwThread = GetCurrentThreadId(); }
    void _ThrowAppError() { throw CAppErr(9, "@Machine.Nothing", "CMdb::_Key2ID"); }
    void _ThrowDao()
    {
        SetDaoStepText("Open table: TidxTexts");
        CDaoDatabase db;
        db.Open("/nonexistent/dir/none.mdb");
    }
    void _ThrowStd() { throw std::runtime_error("broken"); }
    // Sleeps m_nPauseMs; notes the worker thread's CPU time since the end of the last pause.
    void _Pause()
    {
        const double start = DaoThreadTestThreadCpuMicros();
        if (m_dPauseEnd > 0) m_dCpuBetweenPauses = start - m_dPauseEnd;
        if (m_nPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_nPauseMs));
        m_dPauseEnd = DaoThreadTestThreadCpuMicros();
    }
    void _Slow()
    {
        const int now = ++m_nInside;
        int seen = m_nMaxInside.load();
        while (now > seen && !m_nMaxInside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --m_nInside;
        ++m_nDone;
    }

    const tagDaoThreadForm* m_pForm;
    DWORD m_dwThread = 0;
    std::atomic<int> m_nInside{0};
    std::atomic<int> m_nMaxInside{0};
    std::atomic<int> m_nDone{0};
    int m_nPauseMs = 0;
    double m_dPauseEnd = 0;
    double m_dCpuBetweenPauses = 0;

  private:
    static inline const tagDaoThreadForm* s_pForm = nullptr;
    std::unique_ptr<CDaoThread> m_pThread;
};

class DaoThreadTest : public ::testing::Test
{
  protected:
    void SetUp() override { CAppErr::InitLibrary(); }
};

CAppErr CallFailure(CProbe& probe, void (CProbe::*op)(), const char* pszFunction)
{
    try {
        CUseDao<CProbe> call(&probe, op, pszFunction);
    } catch (const CAppErr& e) {
        return e;
    }
    ADD_FAILURE() << "no error from " << pszFunction;
    return CAppErr();
}

TEST_F(DaoThreadTest, OperationsRunOnTheWorkerThreadAndErrorsComeBackWithTheirRecord)
{
    CProbe probe(kFullForm);
    EXPECT_TRUE(probe.GetDaoThread()->IsRunning());
    {
        CUseDao<CProbe> call(&probe, &CProbe::_RecordThread, "CProbe::Record");
    }
    EXPECT_NE(probe.m_dwThread, 0u);
    EXPECT_NE(probe.m_dwThread, GetCurrentThreadId());
    EXPECT_EQ(probe.m_dwThread, probe.GetDaoThread()->GetThreadId());

    // The library's error arrives as it was made, and the thread keeps serving.
    const _ERROR_INFO app = CallFailure(probe, &CProbe::_ThrowAppError, "CMdb::GetText").GetErrorInfo();
    EXPECT_EQ(app.nErrorType, ERRTYPE_APPLICATION);
    EXPECT_EQ(app.lErrorNo, 9);
    EXPECT_EQ(app.strErrorMsg, "Address unknown.");
    EXPECT_EQ(app.strExtMsg, "@Machine.Nothing");
    EXPECT_EQ(app.strFunction, "CMdb::_Key2ID");

    // A DAO failure carries the step text and the call's function name.
    const _ERROR_INFO dao = CallFailure(probe, &CProbe::_ThrowDao, "CMdb::Open").GetErrorInfo();
    EXPECT_EQ(dao.nErrorType, ERRTYPE_DAO);
    EXPECT_EQ(dao.strExtMsg, "Open table: TidxTexts");
    EXPECT_NE(dao.strFunction.find("CMdb::Open"), std::string::npos);

    probe.m_dwThread = 0;
    CUseDao<CProbe> again(&probe, &CProbe::_RecordThread, "CProbe::Record");
    EXPECT_EQ(probe.m_dwThread, probe.GetDaoThread()->GetThreadId());
}

TEST_F(DaoThreadTest, CallsFromTwoThreadsBothRunOneAfterTheOther)
{
    CProbe probe(kFullForm);
    auto caller = [&probe] {
        for (int i = 0; i < 5; ++i)
            CUseDao<CProbe> call(&probe, &CProbe::_Slow, "CProbe::Slow");
    };
    std::thread a(caller);
    std::thread b(caller);
    a.join();
    b.join();
    EXPECT_EQ(probe.m_nDone.load(), 10);
    EXPECT_EQ(probe.m_nMaxInside.load(), 1);
}

// CPU time of the calling thread so far, in microseconds.
double DaoThreadTestThreadCpuMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// CPU time of a call on its caller's side and of the worker thread between two calls, in
// microseconds, for calls whose operation takes nPauseMs and that come nGapMs apart: the lower
// quartiles (a busy machine adds to some calls, never takes from them).
std::pair<double, double> DaoThreadTestCpuOfCalls(CProbe& probe, int nPauseMs, int nGapMs)
{
    probe.m_nPauseMs = nPauseMs;
    probe.m_dPauseEnd = 0;
    std::vector<double> caller, worker;
    for (int i = 0; i < 15; ++i) {
        const double start = DaoThreadTestThreadCpuMicros();
        {
            CUseDao<CProbe> call(&probe, &CProbe::_Pause, "CProbe::Pause");
        }
        caller.push_back(DaoThreadTestThreadCpuMicros() - start);
        if (i > 0) worker.push_back(probe.m_dCpuBetweenPauses);
        if (nGapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nGapMs));
    }
    std::sort(caller.begin(), caller.end());
    std::sort(worker.begin(), worker.end());
    return {caller[caller.size() / 4], worker[worker.size() / 4]};
}

// While an operation runs, its caller sleeps, and between calls the worker thread sleeps: a call
// whose operation takes a while, and a worker thread that waits a while for the next call, cost
// the same CPU time as quick ones, not a busy watch for the answer or the next call.
TEST_F(DaoThreadTest, CallerAndWorkerSleepWhileTheyWait)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's costs per synchronisation hide the figures";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer's costs per synchronisation hide the figures";
#endif
#endif
    CProbe probe(kFullForm);
    const auto quick = DaoThreadTestCpuOfCalls(probe, 0, 0);
    const auto slow = DaoThreadTestCpuOfCalls(probe, 2, 2);
    EXPECT_LT(slow.first - quick.first, 70.0) << "caller: CPU time of a call in microseconds, quick " << quick.first
                                              << ", with a 2 ms operation " << slow.first;
    EXPECT_LT(slow.second - quick.second, 70.0) << "worker: CPU time between calls in microseconds, back to back "
                                                << quick.second << ", 2 ms apart " << slow.second;
}

TEST_F(DaoThreadTest, DestroyingTheThreadEndsItAndEmptiesTheRegistration)
{
    const int before = CDaoThread::GetRegisteredCount(kFullForm);
    DWORD id = 0;
    {
        CProbe probe(kFullForm);
        EXPECT_EQ(CDaoThread::GetRegisteredCount(kFullForm), before + 1);
        id = probe.GetDaoThread()->GetThreadId();
        EXPECT_TRUE(dcs::win::IsThreadAlive(id));
    }
    EXPECT_EQ(CDaoThread::GetRegisteredCount(kFullForm), before);
    EXPECT_FALSE(dcs::win::IsThreadAlive(id));
}

TEST_F(DaoThreadTest, EachOwnerKeepsItsThreadAndACallWithoutOneFails)
{
    // Two database objects: ending one never strands the other's calls.
    auto first = std::make_unique<CProbe>(kFullForm);
    CProbe second(kFullForm);
    first.reset();
    CUseDao<CProbe> call(&second, &CProbe::_RecordThread, "CProbe::Record");
    EXPECT_EQ(second.m_dwThread, second.GetDaoThread()->GetThreadId());

    // An owner without worker thread: the call raises error 8 instead of doing nothing.
    second.DropThread();
    const _ERROR_INFO info = CallFailure(second, &CProbe::_RecordThread, "CMdb::GetText").GetErrorInfo();
    EXPECT_EQ(info.lErrorNo, 8);
    EXPECT_EQ(info.strExtMsg, "CDaoThread");
    EXPECT_EQ(info.strFunction, "CMdb::GetText");
}

TEST_F(DaoThreadTest, AStartWithoutHandshakeAnswerFailsAndLaterCallsDoNotWait)
{
    CProbe probe(kSilentForm, false);
    const auto start = std::chrono::steady_clock::now();
    try {
        probe.GetDaoThread()->Init();
        FAIL() << "Init succeeded";
    } catch (const CAppErr& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 10);
        EXPECT_EQ(e.GetErrorInfo().strErrorMsg, "Start thread failed");
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "2");
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CDaoThread::Init");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7 * 50));
    EXPECT_FALSE(probe.GetDaoThread()->IsRunning());
    const _ERROR_INFO info = CallFailure(probe, &CProbe::_RecordThread, "CMdb::GetText").GetErrorInfo();
    EXPECT_EQ(info.lErrorNo, 10);
    EXPECT_EQ(probe.m_dwThread, 0u);
}

TEST_F(DaoThreadTest, AFailureNoCallCatchesEndsTheThreadAndReachesTheCaller)
{
    CProbe probe(kFullForm);
    const DWORD id = probe.GetDaoThread()->GetThreadId();
    const _ERROR_INFO info = CallFailure(probe, &CProbe::_ThrowStd, "CProbe::Std").GetErrorInfo();
    EXPECT_EQ(info.nErrorType, ERRTYPE_STL);
    EXPECT_EQ(info.strErrorMsg, "broken");
    EXPECT_EQ(info.strFunction, "CDaoThread::MyThread");
    EXPECT_FALSE(probe.GetDaoThread()->IsRunning());
    for (int i = 0; i < 100 && dcs::win::IsThreadAlive(id); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(dcs::win::IsThreadAlive(id));
    // Later calls fail at once.
    EXPECT_EQ(CallFailure(probe, &CProbe::_RecordThread, "CProbe::Record").GetErrorInfo().lErrorNo, 10);
}

TEST_F(DaoThreadTest, ANormalStartIsAnsweredByTheFirstHandshakePost)
{
    // The thread sets itself up (COM, DAO engine) before it makes its queue; a first post that
    // came too early would wait out a whole handshake wait (100 or 500 ms) at every start.
    for (const tagDaoThreadForm* form : {&kFullForm, &kStartAtOnceForm}) {
        for (int i = 0; i < 10; ++i) {
            CProbe probe(*form);
            ASSERT_TRUE(probe.GetDaoThread()->IsRunning()) << form->pszThreadName;
            EXPECT_EQ(probe.GetDaoThread()->GetHandshakeTimeouts(), 0) << form->pszThreadName << ", start " << i;
        }
    }
    // A thread that does not serve its queue in time still costs the waits it is given.
    CProbe silent(kSilentForm, false);
    EXPECT_THROW(silent.GetDaoThread()->Init(), CAppErr);
    EXPECT_EQ(silent.GetDaoThread()->GetHandshakeTimeouts(), kSilentForm.nHandshakePosts);
}

TEST_F(DaoThreadTest, TheIdleActionRunsOnTheThreadOnceCallsStop)
{
    std::atomic<int> nIdle{0};
    std::atomic<DWORD> dwIdleThread{0};
    auto thread = std::make_unique<CDaoThread>(kFullForm, [&] {
        dwIdleThread = GetCurrentThreadId();
        ++nIdle;
    });
    thread->Init();
    class CTarget
    {
      public:
        explicit CTarget(CDaoThread* p) : m_p(p) {}
        CDaoThread* GetDaoThread() const { return m_p; }
        static const tagDaoThreadForm& DaoThreadForm() { return kFullForm; }
        void _Nothing() {}

      private:
        CDaoThread* m_p;
    } target(thread.get());
    EXPECT_EQ(nIdle.load(), 0); // no call yet
    for (int i = 0; i < 50; ++i)
        CUseDao<CTarget> call(&target, &CTarget::_Nothing, "CTarget::Nothing");
    for (int i = 0; i < 200 && nIdle.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // At least once after the run of calls (calls that follow one another closely share one).
    EXPECT_GE(nIdle.load(), 1);
    EXPECT_LT(nIdle.load(), 50);
    EXPECT_EQ(dwIdleThread.load(), thread->GetThreadId());
    thread.reset();
}

TEST_F(DaoThreadTest, TheFormThatStartsInTheConstructorKeepsServingAfterAFailure)
{
    const int before = CDaoThread::GetRegisteredCount(kStartAtOnceForm);
    {
        CProbe probe(kStartAtOnceForm);
        ASSERT_TRUE(probe.GetDaoThread()->IsRunning());
        const _ERROR_INFO info = CallFailure(probe, &CProbe::_ThrowStd, "CProbe::Std").GetErrorInfo();
        EXPECT_EQ(info.nErrorType, ERRTYPE_STL);
        EXPECT_TRUE(probe.GetDaoThread()->IsRunning());
        CUseDao<CProbe> call(&probe, &CProbe::_RecordThread, "CProbe::Record");
        EXPECT_EQ(probe.m_dwThread, probe.GetDaoThread()->GetThreadId());
        EXPECT_EQ(CDaoThread::GetRegisteredCount(kStartAtOnceForm), before + 1);
    }
    EXPECT_EQ(CDaoThread::GetRegisteredCount(kStartAtOnceForm), before);
}

} // namespace
