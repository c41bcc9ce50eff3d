// The in-process build's service thread. It starts the library's window thread (the main
// dialog and its message loop) and waits, at most 10 s, for the dialog; starts Windows Sockets;
// builds and starts the core; ticks once a second (a ticker thread posts WM_TIMER); serves
// client requests and wake-ups; and at the kill message runs the fourteen steps of
// FinishThread. The service object creates it in SInitServer, starts it in SStartServer and
// ends it in SStopServer; the thread deletes its own object after FinishThread, which sets the
// singleton's instance-gone event.
//
// Threads stop cooperatively: the ticker at a flag, the window thread at WM_QUIT; each is
// joined with a time-out, and one that does not end is reported and left running (its objects
// are then not freed).
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/ServiceThreadSteps.h"
#include "collection/inproc/ZDcsApp.h"
#include "foundation/SingleObject.h"
#include "foundation/ThreadWrapper.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class CDcs;

// The core object while the service thread owns it (null before and after).
CDcs* GetInprocCoreObject() noexcept;

class CDcsThread : public CThreadWrapper, public CSingleObject<CDcsThread>, public CProcessEvents
{
  public:
    static constexpr DWORD TICK_MS = 1000;
    static constexpr long MIN_TICK_DISTANCE_MS = 200;
    static constexpr long LOAD_TRACE_EVERY = 60;
    static constexpr int CLIENT_WAIT_RESERVE_MS = 3000;
    static constexpr DWORD WINDOW_READY_WAIT_MS = 10000;
    static constexpr DWORD WINDOW_END_WAIT_MS = 1000;
    static constexpr DWORD TICKER_END_WAIT_MS = 2000;
    static constexpr UINT WM_REPAINT_MAIN_DLG = WM_USER + 11;

    // Registers as the first event receiver (error 13 without event list); starts no thread.
    CDcsThread();
    ~CDcsThread() override;

    void OnThreadMessage(const MSG& msg) override;
    void FinishThread() override;
    void InitThread() override;
    // Ignores every event.
    void ProcessEvent(const tagEventEntry& entry) override;

    // A tick: skipped when its mark (seconds x 1000 + milliseconds of the UTC clock) lies less
    // than 200 ms from the last processed tick's; else the clients are told, EVT_TIMER is queued
    // and processed, and the main dialog repainted. True when the tick was processed.
    bool OnTimer();
    // A request notification (see the source); the message result is 0.
    LRESULT OnNewRequest(DWORD dwRequestID);

    bool IsTickerRunning() const;
    // The window thread's id (0 without one).
    DWORD GetWindowThreadId() const { return m_dwWindowThreadId.load(); }
    long GetTickCount() const { return m_nTicks.load(); }
    // The last processed tick's mark (tests).
    void SetLastTickMark(long lMark) { m_lLastMark = lMark; }

    // How long InitThread waits for the main dialog (tests shorten it).
    static void SetWindowReadyWait(DWORD dwMilliseconds) noexcept;

  private:
    // The window thread shares only the ready signal with this object: a window thread that is
    // left running (its dialog never got ready) may signal it after this object is gone.
    static DWORD _WindowThread(std::shared_ptr<void> spReady);
    void StartTimerThread();
    void StopTimerThread();
    void ProcessEventList();

    // Ticker.
    HANDLE m_hTicker = nullptr;
    std::mutex m_tickerLock;
    std::condition_variable m_tickerWake;
    bool m_bTickerStop = false;
    // Window thread and its ready event (auto-reset).
    HANDLE m_hWindowThread = nullptr;
    std::atomic<DWORD> m_dwWindowThreadId{0};
    std::shared_ptr<void> m_spWindowReady; // the event handle, closed by its last holder
    bool m_bWindowThreadLeft = false;
    // Windows Sockets started by InitThread.
    WORD m_wWsaVersion = 0;

    long m_lLastMark = 0;
    std::atomic<long> m_nTicks{0};
    CThreadLoadTrace m_load;
    HANDLE m_hSelf = nullptr;
};
