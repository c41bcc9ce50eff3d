// The stand-alone service's service thread (the shared part: ServiceThread.h). It creates and
// starts the core object. The main window starts it and stops it with WM_QUIT; FinishThread then
// tells the clients to end, delivers EVT_SHUT_DOWN, finishes and deletes the core object, waits
// for the clients and sets state 4.
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/MainDlg.h"
#include "collection/core/ServiceThread.h"
#include "foundation/SingleObject.h"

#include <memory>

class CDcs;

class CDcsThread : public CServiceThread, public CSingleObject<CDcsThread>
{
  public:
    CDcsThread();
    ~CDcsThread() override;

    void FinishThread() override;
    void InitThread() override;
    // Notes EVT_SHUT_DOWN; nothing else.
    void ProcessEvent(const tagEventEntry& entry) override;

    // Ticks, deliveries, requests and the ticker: CServiceThread.

  private:
    void RepaintMainWindow() override;
    void OnCoreStarted() override;
    void OnDelivered() override;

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
