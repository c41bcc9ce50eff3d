// The in-process build's service thread (the shared part: collection/core/ServiceThread.h). It
// starts the library's window thread (the main dialog and its message loop) and waits, at most
// 10 s, for the dialog; starts Windows Sockets; builds and starts the core; ticks once a second
// (a ticker thread posts WM_TIMER); serves client requests and wake-ups; and at the kill message
// runs the fourteen steps of FinishThread. The service object creates it in SInitServer, starts it in SStartServer and
// ends it in SStopServer; the thread deletes its own object after FinishThread, which sets the
// singleton's instance-gone event.
//
// Threads stop cooperatively: the ticker at a flag, the window thread at WM_QUIT; each is
// joined with a time-out, and one that does not end is reported and left running (its objects
// are then not freed).
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/ServiceThread.h"
#include "collection/inproc/ZDcsApp.h"
#include "foundation/SingleObject.h"

#include <atomic>
#include <memory>

class CDcs;

// The core object while the service thread owns it (null before and after).
CDcs* GetInprocCoreObject() noexcept;

class CDcsThread : public CServiceThread, public CSingleObject<CDcsThread>
{
  public:
    static constexpr DWORD WINDOW_READY_WAIT_MS = 10000;
    static constexpr DWORD WINDOW_END_WAIT_MS = 1000;
    static constexpr DWORD TICKER_END_WAIT_MS = 2000;
    static constexpr UINT WM_REPAINT_MAIN_DLG = WM_USER + 11;

    // Registers as the first event receiver (error 13 without event list); starts no thread.
    CDcsThread();
    ~CDcsThread() override;

    void FinishThread() override;
    void InitThread() override;
    // Ignores every event.
    void ProcessEvent(const tagEventEntry& entry) override;

    // Ticks (the main dialog repainted after each), deliveries, requests (one that is gone or of
    // mode 1 is skipped) and the ticker: CServiceThread with the in-process rules.

    // The window thread's id (0 without one).
    DWORD GetWindowThreadId() const { return m_dwWindowThreadId.load(); }

    // How long InitThread waits for the main dialog (tests shorten it).
    static void SetWindowReadyWait(DWORD dwMilliseconds) noexcept;

  private:
    // The window thread shares only the ready signal with this object: a window thread that is
    // left running (its dialog never got ready) may signal it after this object is gone.
    static DWORD _WindowThread(std::shared_ptr<void> spReady);
    void RepaintMainWindow() override;
    std::shared_ptr<void> EnterWorkerThread() override;

    // Window thread and its ready event (auto-reset).
    HANDLE m_hWindowThread = nullptr;
    std::atomic<DWORD> m_dwWindowThreadId{0};
    std::shared_ptr<void> m_spWindowReady; // the event handle, closed by its last holder
    bool m_bWindowThreadLeft = false;
    // Windows Sockets started by InitThread.
    WORD m_wWsaVersion = 0;
};
