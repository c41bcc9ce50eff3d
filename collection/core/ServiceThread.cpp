/*
 * Runs the collection core on one thread that is driven by its message queue. A separate ticker
 * thread only posts WM_TIMER; the work itself, hot-link posts, event delivery and request
 * handling, happens on the service thread. BeginServiceThread comes first, then
 * CreateAndStartCore, which starts the ticker once the core is up; at the end FinishAndDeleteCore
 * removes the core and EndServiceThread gives up the delivery. The core pointer is changed under
 * the core lock because other threads read it.
 */
#include "collection/core/ServiceThread.h"

#include "collection/core/CoreTiming.h"
#include "collection/core/CoreTrace.h"
#include "collection/core/Dcs.h"
#include "collection/core/NetObj.h"
#include "collection/core/ProcessInterfaces.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/VisiSink.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/Handle.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"

#include <cstdlib>

namespace
{

// g_spDcs: the core object, owned by the service thread (deleted under the core lock).
std::unique_ptr<CDcs>& ServiceCoreObject()
{
    static std::unique_ptr<CDcs> sp;
    return sp;
}

} // namespace

CDcs* GetServiceCoreObject() noexcept
{
    return ServiceCoreObject().get();
}

CServiceThread::CServiceThread(const tagServiceThreadRules& rules, bool bRegisterNow)
    : CThreadWrapper(nullptr, "CDcsThread"), CProcessEvents(bRegisterNow), m_Rules(rules)
{
}

CServiceThread::~CServiceThread()
{
    // The ticker's function captures this object, so it must have ended before the members go.
    StopTicker();
    if (m_hSelf != nullptr) ::CloseHandle(m_hSelf);
}

// ---------------------------------------------------------------------------------------------
// Deliveries and their records
// ---------------------------------------------------------------------------------------------

void CServiceThread::RecordRun(const char* pszKind, std::chrono::steady_clock::time_point tStart, long nVarCallsBefore,
                               std::int64_t nCpuBefore, std::size_t nQueuedBefore)
{
    if (!m_Rules.bFullRunRecords) {
        CoreTimingRecord(pszKind, tStart, static_cast<std::int64_t>(nQueuedBefore));
        return;
    }
    // The list holds the figures of the run that has just ended, so this must follow the delivery
    // directly. Calls and CPU time are differences from the values taken before it.
    const CEventList* pList = CEventList::GetThisPtr(false);
    CoreTimingRecord(pszKind, tStart, pList != nullptr ? pList->GetLastRunEvents() : 0,
                     pList != nullptr ? pList->GetLastRunVisiEvents() : 0, GetVisiVarCallCount() - nVarCallsBefore,
                     CoreThreadCpuMicroseconds() - nCpuBefore);
}

void CServiceThread::DeliverEvents()
{
    if (CEventList* pList = CEventList::GetThisPtr(false)) pList->OnProcessEvent();
    OnDelivered();
}

void CServiceThread::DeliverRecorded(const char* pszKind)
{
    if (!IsCoreTimingOn()) {
        DeliverEvents();
        return;
    }
    const auto tStart = std::chrono::steady_clock::now();
    const long nCalls = GetVisiVarCallCount();
    const std::int64_t nCpu = m_Rules.bFullRunRecords ? CoreThreadCpuMicroseconds() : 0;
    CEventList* pList = CEventList::GetThisPtr(false);
    // Taken before the delivery, because the short record reports what was waiting, not what is
    // left.
    const std::size_t nQueued = pList != nullptr ? pList->GetQueueLength() : 0;
    DeliverEvents();
    RecordRun(pszKind, tStart, nCalls, nCpu, nQueued);
}

void CServiceThread::DeliverShutdown()
{
    // Without an event list nothing is queued, and the two deliveries below still call
    // OnDelivered.
    if (CEventList* pList = CEventList::GetThisPtr(false)) pList->AddEvent(tagEventEntry(EVT_SHUT_DOWN));
    // With the short records the shutdown's deliveries are recorded as any other.
    for (int i = 0; i < 2; ++i) {
        if (m_Rules.bFullRunRecords)
            DeliverEvents();
        else
            DeliverRecorded("deliver");
    }
}

// ---------------------------------------------------------------------------------------------
// Ticker
// ---------------------------------------------------------------------------------------------

void CServiceThread::StartTicker()
{
    // Ends a ticker that still runs, so there is at most one. It also has to be gone before the
    // stop flag is cleared below, or it would miss its stop and go on posting.
    StopTicker();
    {
        std::lock_guard<std::mutex> guard(m_tickerLock);
        m_bTickerStop = false;
    }
    const DWORD dwTarget = GetThreadId();
    m_hTicker = dcs::win::StartThread(m_Rules.pszTickerName, [this, dwTarget]() -> DWORD {
        // The token lives until the thread function returns, so it covers the last post too.
        const std::shared_ptr<void> running = EnterWorkerThread();
        std::unique_lock<std::mutex> guard(m_tickerLock);
        // The first tick is posted at once, before any wait. The lock is released for the post and
        // taken again before the wait; a stop set in between is seen by the wait's predicate,
        // which is tested before sleeping.
        while (!m_bTickerStop) {
            guard.unlock();
            ::PostThreadMessage(dwTarget, WM_TIMER, 0, 0);
            guard.lock();
            // The tick follows the plant clock when one runs: a day replays at any rate alike.
            m_tickerWake.wait_for(guard, std::chrono::milliseconds(dcs::clock::PacingMs(TICK_MS)), [this] { return m_bTickerStop; });
        }
        return 0;
    });
}

void CServiceThread::StopTicker()
{
    {
        std::lock_guard<std::mutex> guard(m_tickerLock);
        // Set under the lock so that it cannot fall between the ticker's test of the flag and its
        // sleep; the wake-up would then be lost and the stop would last until the interval ran
        // out.
        m_bTickerStop = true;
    }
    m_tickerWake.notify_all();
    if (m_hTicker != nullptr) {
        // The ticker touches this object: it always ends at the flag, so the wait is for its
        // last post.
        ::WaitForSingleObject(m_hTicker, INFINITE);
        ::CloseHandle(m_hTicker);
        // Makes a further call do nothing but set the flag, so the destructor may call this again
        // after the shutdown.
        m_hTicker = nullptr;
    }
}

bool CServiceThread::IsTickerRunning() const
{
    return m_hTicker != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------------------------

void CServiceThread::BeginServiceThread()
{
    // From here on this thread is the one registered for delivery; EndServiceThread takes that
    // back with 0.
    SetProcessEventsThread(::GetCurrentThreadId());
    m_hSelf = ::OpenThread(THREAD_ALL_ACCESS, FALSE, ::GetCurrentThreadId());
}

void CServiceThread::EndServiceThread()
{
    SetProcessEventsThread(0);
    if (m_hSelf != nullptr) ::CloseHandle(m_hSelf);
    m_hSelf = nullptr;
}

void CServiceThread::CreateAndStartCore()
{
    {
        // Built before the lock is taken, so the constructor does not run under it; only the
        // pointer's handover does.
        auto spDcs = std::make_unique<CDcs>();
        std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
        ServiceCoreObject() = std::move(spDcs);
    }
    if (!ServiceCoreObject()) throw CAppError(1, "CDcs", "CDcsThread::InitThread");
    CoreTrace("Vor 'g_spDcs->Init()'");
    // When Init fails, no ticker starts and the program state is unchanged, but the core object
    // stays in place until FinishAndDeleteCore removes it.
    if (SUCCEEDED(ServiceCoreObject()->Init())) {
        StartTicker();
        OnCoreStarted();
        // Set after the ticker and OnCoreStarted, so CServiceObject's SPing does not answer
        // SERVER_ACTIVE because of this start before both are done.
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
        RepaintMainWindow();
    }
    CoreTrace("Hinter 'g_spDcs->Init()'");
}

void CServiceThread::FinishAndDeleteCore()
{
    // The result files are written here: the main thread does not give the thread up.
    m_bInFinish.store(true);
    // The guard swallows an exception after reporting it, so the deletion below takes place even
    // when Finish throws.
    RunFinishStep("g_spDcs->Finish()", [] {
        if (ServiceCoreObject()) ServiceCoreObject()->Finish();
    });
    RunFinishStep(m_Rules.pszDeleteCoreStep, [] {
        std::unique_ptr<CDcs> spDcs;
        {
            // Under the lock the pointer is only moved out. Other threads then find null, while
            // the destructor runs after the lock is released and cannot block them on it.
            std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
            spDcs = std::move(ServiceCoreObject());
        }
        spDcs.reset();
    });
    m_bInFinish.store(false);
}

void CServiceThread::OnThreadMessage(const MSG& msg)
{
    switch (msg.message) {
    case WM_TIMER:
        OnTimer();
        break;
    case WM_NEW_REQUEST:
        OnNewRequest(static_cast<DWORD>(msg.wParam));
        break;
    case WM_PROCESS_EVENTS:
        DeliverRecorded("deliver");
        break;
    default:
        OnCommonThreadMessage(msg);
        break;
    }
}

bool CServiceThread::OnTimer()
{
    // 1. Within the minute: a tick closer than 200 ms to the last one is skipped.
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    const long lMark = st.wSecond * 1000L + st.wMilliseconds;
    // With a last mark of 12950, a tick at 13100 is 150 ms away and is dropped, while one at 13150
    // is processed. A dropped tick changes neither the mark nor the tick count.
    if (std::labs(lMark - m_lLastMark) < MIN_TICK_DISTANCE_MS) return false;
    const bool bTiming = IsCoreTimingOn();
    // Decided once per tick, so start values and record belong together even if timing is switched
    // while the tick runs.
    const bool bWholeTick = bTiming && m_Rules.bFullRunRecords;
    const auto tStart = bWholeTick ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    const long nCalls = bWholeTick ? GetVisiVarCallCount() : 0;
    const std::int64_t nCpu = bWholeTick ? CoreThreadCpuMicroseconds() : 0;
    // 2.
    CNetObj::PostUpdateHotLinksToAll();
    // 3.
    if (CEventList* pList = CEventList::GetThisPtr(false)) {
        pList->AddEvent(tagEventEntry(EVT_TIMER));
        // The start values were taken before the hot-link posts, so the run is recorded from here;
        // DeliverRecorded would take new ones after the posts. The queue length is 0 because full
        // records do not use it.
        if (bWholeTick) {
            DeliverEvents();
            RecordRun("tick", tStart, nCalls, nCpu, 0);
        } else {
            DeliverRecorded("tick");
        }
    }
    // 4.
    m_lLastMark = lMark;
    RepaintMainWindow();
    // 5. The thread's load since the previous such trace.
    const long n = m_nTicks++;
    // The count starts at 0, so the first processed tick traces, then the 61st, the 121st and so
    // on.
    if (n % LOAD_TRACE_EVERY == 0) m_load.Trace(m_hSelf);
    return true;
}

HRESULT CServiceThread::OnNewRequest(DWORD dwRequestID)
{
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    return pList != nullptr ? ProcessNewRequest(*pList, dwRequestID, m_Rules.bSkipGoneRequests) : S_OK;
}
