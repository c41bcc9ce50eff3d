// The service thread: the one thread on which the collection core lives. It creates and starts
// the core object, delivers the event list, starts, stops and writes client requests through
// their handlers, and ticks once a second (a small ticker thread posts WM_TIMER to it).
//
// Messages: WM_TIMER (ticker) -> OnTimer; WM_USER+5 (request id) -> OnNewRequest; WM_USER+8 ->
// the event list's delivery; WM_USER+100/101 -> the thread base. The main window starts it and
// stops it with WM_QUIT; FinishThread then tells the clients to end, delivers EVT_SHUT_DOWN,
// finishes and deletes the core object, waits for the clients and sets state 4.
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/MainDlg.h"
#include "collection/core/ServiceThreadSteps.h"
#include "foundation/SingleObject.h"
#include "foundation/ThreadWrapper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class CDcs;

class CDcsThread : public CThreadWrapper, public CSingleObject<CDcsThread>, public CProcessEvents
{
  public:
    static constexpr DWORD TICK_MS = 1000;
    static constexpr int MIN_TICK_DISTANCE_MS = 200;
    static constexpr long LOAD_TRACE_EVERY = 60;
    // FinishThread waits WaitBeforeTerminate less this for the clients.
    static constexpr int CLIENT_WAIT_RESERVE_MS = 3000;

    CDcsThread();
    ~CDcsThread() override;

    void OnThreadMessage(const MSG& msg) override;
    void FinishThread() override;
    void InitThread() override;
    // Notes EVT_SHUT_DOWN; nothing else.
    void ProcessEvent(const tagEventEntry& entry) override;

    void OnTimer();
    HRESULT OnNewRequest(DWORD dwRequestID);

    // Inside CDcs::Finish or the deletion of the core object (the result files are written).
    bool IsInFinish() const { return m_bInFinish.load(); }
    bool IsTickerRunning() const;
    long GetTickCount() const { return m_nTicks; }

  private:
    void DeliverEvents();
    // The timing record of a delivery run that began at tStart with nVarCallsBefore HMI variable
    // calls made and nCpuBefore microseconds of the thread's CPU time (CoreTiming.h).
    static void RecordRun(const char* pszKind, std::chrono::steady_clock::time_point tStart, long nVarCallsBefore,
                          std::int64_t nCpuBefore);
    void StartTicker();
    void StopTicker();

    std::thread m_ticker;
    std::mutex m_tickerLock;
    std::condition_variable m_tickerWake;
    bool m_bTickerStop = false;

    long m_lLastMark = 0;
    long m_nTicks = 0;
    CThreadLoadTrace m_load;
    std::atomic<bool> m_bInFinish{false};
    HANDLE m_hSelf = nullptr; // the thread's own handle, used on the thread
    bool m_bShutdownSeen = false;
};

// The core object while the service thread owns it (null before and after); read it under
// GetDcsCoreLock() from other threads.
CDcs* GetDcsCoreObject() noexcept;

// Waits at most dwMilliseconds until the service thread has delivered an EVT_SHUT_DOWN to every
// receiver; true at once when no service thread runs in state 2 (then nothing would deliver
// it). The program's exit calls it between queueing EVT_SHUT_DOWN and setting state 3.
bool WaitForShutdownDelivered(DWORD dwMilliseconds);
constexpr DWORD SHUTDOWN_DELIVERY_WAIT_MS = 10000;

// The service thread as the main window makes it.
std::unique_ptr<CMainDlgServiceThread> MakeDcsServiceThread();

// The main window's view of the service: HMI link, shift control, clients, request table, TCP.
std::shared_ptr<CMainDlgSources> MakeDcsMainDlgSources();

// The program's main window: made with the service's sources and service thread, its message
// window created (which sets the start timer), and connected to the client list and the request
// table for repaints. Null when the window cannot be made.
std::unique_ptr<CMainDlg> CreateDcsMainWindow();
// Destroys the window (stopping the service thread) and disconnects it.
void DestroyDcsMainWindow(std::unique_ptr<CMainDlg>& spDlg);
