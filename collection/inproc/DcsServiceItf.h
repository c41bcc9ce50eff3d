// The in-process build's service object: the COM class DcsServiceItf through which the HMI
// runtime initialises, starts, pings, stops and exits the service (IVWService). SInitServer
// creates the event list, the configuration and the service-thread object; SStartServer starts
// the service thread and answers SERVER_ACTIVE at once; SStopServer posts the kill message and
// waits at most WaitBeforeTerminate ms for the thread object to be gone; SExitServer waits
// (bounded) for a service thread that still finishes before it deletes the configuration, and
// leaves it when the thread never ends. No method lets an exception escape.
//
// Calls that overlap in time (the runtime may call from any of its threads) are taken one after
// the other; SPing never waits. What both builds' service objects answer alike (SPing,
// SVersionInfo from the library's version block, the connection points): ServiceObject.h.
#pragma once

#include "collection/core/ServiceObject.h"

#include <memory>
#include <mutex>

class CIni;

class CDcsServiceItf : public CServiceObject<CDcsServiceItf>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable | dcs::com::kFreeThreadedMarshaler;
    // How long SExitServer waits for a service thread that is still finishing.
    static constexpr DWORD EXIT_WAIT_MS = 30000;

    CDcsServiceItf();
    // The final release: the event list, if it still exists, is deleted.
    ~CDcsServiceItf() override;

    HRESULT SInitServer(LONG lParam, tagSERVER_STATE* pServerState) override;
    HRESULT SExitServer() override;
    HRESULT SShutDown(int nMode) override;
    HRESULT SStartServer(LONG lParam, tagSERVER_STATE* pServerState) override;
    HRESULT SStopServer() override;

    // How long SExitServer waits (tests shorten it); returns the previous wait.
    static DWORD SetExitWait(DWORD dwMilliseconds) noexcept;

  private:
    std::unique_ptr<CIni> m_spIni;
    std::recursive_mutex m_CallLock; // the life-cycle calls, one at a time
    bool m_bStopPosted = false;      // the running service thread was told to end
};
