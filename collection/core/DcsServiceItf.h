// The HMI service object: the COM class DcsService through which the HMI runtime starts,
// pings and stops the collection service (IVWService). It creates and connects the HMI link
// (CVisiItf) in SInitServer, reports the program state, queues the HMI-stop events in
// SStopServer and ends the program when it is released. What both builds' service objects
// answer alike (SPing, SVersionInfo, the connection points): ServiceObject.h.
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/ServiceObject.h"
#include "foundation/SingleObject.h"
#include "platform/win/Handle.h"

class CVisiItf;

inline constexpr CLSID CLSID_DcsService = dcs::GuidFromLiteral("{9B98B0FF-DFB5-4CCD-A843-B33E18CF5619}");

// What the service object needs of the program around it: the init-done event its creation
// waits for, and the thread its final release ends. The program sets both at start; without
// them the creation does not wait and the release ends nothing.
void SetDcsServiceHost(HANDLE hInitDone, DWORD dwMainThreadId) noexcept;

class CDcsServiceItf : public CServiceObject<CDcsServiceItf>,
                       public CProcessEvents,
                       public CSingleObject<CDcsServiceItf>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable;

    CDcsServiceItf();
    ~CDcsServiceItf() override; // the final release: WM_QUIT to the program's main thread

    // Waits (without time-out) for the end of the program's configuration step.
    HRESULT FinalConstruct();

    // ---- IVWService ----
    // Creates and connects the HMI link: S_OK with SERVER_ON_INIT; on failure the error is
    // reported, the program state becomes 4 and the answer is S_FALSE with SERVER_DOWN.
    HRESULT SInitServer(LONG lParam, tagSERVER_STATE* pServerState) override;
    HRESULT SExitServer() override;
    // SVersionInfo: description and version from the program's version block (fallback texts
    // when a value is missing); S_FALSE with the outputs untouched when the block cannot be read.
    // SPing: SERVER_ACTIVE while the program state is 2, else SERVER_DOWN.
    HRESULT SShutDown(int nMode) override;
    // SERVER_ACTIVE; SERVER_DOWN (with S_OK) once the program has stopped (state 4).
    HRESULT SStartServer(LONG lParam, tagSERVER_STATE* pServerState) override;
    // EVT_VISI_STOP and EVT_PLC_READY_CHANGED queued, the link disconnected and released, the
    // HMI text server released. Disconnect errors are ignored.
    HRESULT SStopServer() override;

    // The object's own event handler does nothing.
    void ProcessEvent(const tagEventEntry& entry) override;

  private:
    CVisiItf* m_pVisiItf = nullptr; // one reference held
};
