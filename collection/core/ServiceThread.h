// The service thread that both builds of the service share: the one thread on which the
// collection core lives. CServiceThread owns the core object while it runs, ticks once a second
// (a ticker thread posts WM_TIMER to it), delivers the event list, serves request notifications
// and records its event runs (CoreTiming.h).
//
// Messages: WM_TIMER (ticker) -> OnTimer; WM_USER+5 (request id) -> OnNewRequest; WM_USER+8 ->
// the event list's delivery; the rest -> the thread base (WM_USER+100/101, the kill message).
//
// Each build's CDcsThread derives from it and keeps what only it does: how the thread begins
// (InitThread) and ends (FinishThread), who starts it, and the main window it repaints. Where
// the two builds answer differently the thread follows its rules (tagServiceThreadRules); the
// stand-alone service takes the defaults, the in-process build its own set
// (collection/inproc/InprocRules.h).
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/ServiceThreadSteps.h"
#include "foundation/ThreadWrapper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class CDcs;

// How a build's service thread answers where the builds differ. The defaults are the stand-alone
// service's.
struct tagServiceThreadRules {
    // The ticker thread's name.
    const char* pszTickerName = "CDcsThread ticker";
    // The run records carry the events delivered, the HMI events among them, the HMI variable
    // calls and the thread's CPU time, and a tick's record includes the hot-link posts; otherwise
    // a record carries the events queued when the delivery began.
    bool bFullRunRecords = true;
    // A request notification whose id is no longer in the table, or whose mode is 1, is skipped
    // before any other test.
    bool bSkipGoneRequests = false;
    // The step text of the core object's deletion in FinishThread.
    const char* pszDeleteCoreStep = "g_spDcs.reset()";
};

class CServiceThread : public CThreadWrapper, public CProcessEvents
{
  public:
    static constexpr DWORD TICK_MS = 1000;
    static constexpr long MIN_TICK_DISTANCE_MS = 200;
    static constexpr long LOAD_TRACE_EVERY = 60;
    // FinishThread waits WaitBeforeTerminate less this for the clients.
    static constexpr int CLIENT_WAIT_RESERVE_MS = 3000;

    void OnThreadMessage(const MSG& msg) override;

    // A tick: skipped when its mark (seconds x 1000 + milliseconds of the UTC clock) lies less
    // than 200 ms from the last processed tick's; else the clients are told, EVT_TIMER is queued
    // and delivered, and the main window repainted. True when the tick was processed.
    bool OnTimer();
    // A request notification: the request's handler starts, stops or writes it (ProcessNewRequest,
    // whose result it gives; S_OK without a request table).
    HRESULT OnNewRequest(DWORD dwRequestID);

    // Inside CDcs::Finish or the deletion of the core object (the result files are written).
    bool IsInFinish() const { return m_bInFinish.load(); }
    bool IsTickerRunning() const;
    long GetTickCount() const { return m_nTicks.load(); }
    // The last processed tick's mark (tests).
    void SetLastTickMark(long lMark) { m_lLastMark = lMark; }

  protected:
    CServiceThread(const tagServiceThreadRules& rules, bool bRegisterNow);
    ~CServiceThread() override;

    // The first steps of InitThread: the thread delivers the event list, and keeps its own
    // handle for the load trace.
    void BeginServiceThread();
    // Creates the core object and starts it (CDcs::Init); when it started: the ticker runs,
    // OnCoreStarted is called, the program state becomes 2 and the main window is repainted.
    // An error is thrown (error 1 naming "CDcs" when no core object could be made).
    void CreateAndStartCore();
    // FinishThread's steps 6 and 7: CDcs::Finish, then the core object deleted (each step in
    // its guard, RunFinishStep).
    void FinishAndDeleteCore();
    // Delivers everything queued (the shutdown's delivery too).
    void DeliverEvents();
    // Queues EVT_SHUT_DOWN and delivers it (twice, so that what its receivers queue goes too).
    void DeliverShutdown();
    void StartTicker();
    void StopTicker();
    // The last step of FinishThread: the thread delivers no more, its handle is closed.
    void EndServiceThread();

    // The build's main window is asked for a repaint.
    virtual void RepaintMainWindow() = 0;
    // Between the ticker's start and the program state 2.
    virtual void OnCoreStarted() {}
    // After each delivery.
    virtual void OnDelivered() {}
    // Held by the ticker thread while it runs (the in-process build counts its threads).
    virtual std::shared_ptr<void> EnterWorkerThread() { return nullptr; }

  private:
    // The timing record of a delivery run that began at tStart.
    void RecordRun(const char* pszKind, std::chrono::steady_clock::time_point tStart, long nVarCallsBefore,
                   std::int64_t nCpuBefore, std::size_t nQueuedBefore);
    void DeliverRecorded(const char* pszKind);

    const tagServiceThreadRules m_Rules;

    HANDLE m_hTicker = nullptr;
    std::mutex m_tickerLock;
    std::condition_variable m_tickerWake;
    bool m_bTickerStop = false;

    long m_lLastMark = 0;
    std::atomic<long> m_nTicks{0};
    CThreadLoadTrace m_load;
    std::atomic<bool> m_bInFinish{false};
    HANDLE m_hSelf = nullptr; // the thread's own handle, used on the thread
};

// The core object while a service thread owns it (null before and after); read it under
// GetDcsCoreLock() from other threads.
CDcs* GetServiceCoreObject() noexcept;
