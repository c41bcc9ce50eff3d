/*
 * Ties the HMI runtime's service calls to the life of the collection program. Creation blocks on
 * the host's init-done event, SInitServer builds and connects the HMI link, SStartServer reports
 * the program state, SStopServer queues the stop events and drops the link, and the destructor
 * posts WM_QUIT to the main thread. The host must be set before an object is created for the wait
 * to take effect. One tick field serves first the init/start pair and then the stop/exit pair of
 * calls to trace the gap between them.
 */
#include "collection/core/DcsServiceItf.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Ini.h"
#include "collection/core/VisiItf.h"
#include "foundation/BasicError.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <atomic>

namespace
{

std::atomic<HANDLE> g_hInitDone{nullptr};
std::atomic<DWORD> g_dwMainThreadId{0};

LONG ProgState()
{
    return CBasicError::GetModuleInfo().nProgState.load();
}

} // namespace

void SetDcsServiceHost(HANDLE hInitDone, DWORD dwMainThreadId) noexcept
{
    g_hInitDone = hInitDone;
    g_dwMainThreadId = dwMainThreadId;
}

CDcsServiceItf::CDcsServiceItf()
    : CServiceObject<CDcsServiceItf>(tagServiceObjectRules{}),
      CProcessEvents(false), CSingleObject<CDcsServiceItf>("CDcsServiceItf")
{
    RegisterEvents();
}

CDcsServiceItf::~CDcsServiceItf()
{
    UnregisterEvents();
    if (m_pVisiItf != nullptr) {
        m_pVisiItf->Release();
        m_pVisiItf = nullptr;
    }
    if (const DWORD id = g_dwMainThreadId.load(); id != 0) ::PostThreadMessage(id, WM_QUIT, 0, 0);
}

HRESULT CDcsServiceItf::FinalConstruct()
{
    if (const HANDLE h = g_hInitDone.load(); h != nullptr) ::WaitForSingleObject(h, INFINITE);
    return S_OK;
}

void CDcsServiceItf::ProcessEvent(const tagEventEntry&) {}

// S_FALSE is a success code, so FAILED() does not detect a failed init; the caller has to read
// pServerState. Exceptions of unknown type end in the same stopped state but leave no entry in the
// error list.
HRESULT CDcsServiceItf::SInitServer(LONG, tagSERVER_STATE* pServerState)
{
    if (pServerState == nullptr) return E_POINTER;
    try {
        m_dwTick = ::GetTickCount();
        CoreTrace("CDcsServiceItf::SInitServer\r\n");
        CBasicError().InitTexts();
        CVisiItf* pLink = nullptr;
        const HRESULT hr = CVisiItf::Create(&pLink);
        if (FAILED(hr)) _com_issue_error(hr);
        if (pLink == nullptr) throw CAppError(1, "CVisiItf", "CDcsServiceItf::SInitServer");
        // A repeated SInitServer gives back the old link first. The new one is stored before
        // Connect, so if Connect throws, the reference is still held here and SStopServer or the
        // destructor releases it.
        if (m_pVisiItf != nullptr) m_pVisiItf->Release();
        m_pVisiItf = pLink;
        m_pVisiItf->Connect();
        *pServerState = SERVER_ON_INIT;
        return S_OK;
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (const _com_error& e) {
        CAppError(CBasicError(e, "", "CDcsServiceItf::SInitServer")).AddToList();
    } catch (...) {
    }
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    *pServerState = SERVER_DOWN;
    return S_FALSE;
}

HRESULT CDcsServiceItf::SStartServer(LONG, tagSERVER_STATE* pServerState)
{
    if (pServerState == nullptr) return E_POINTER;
    try {
        TraceServiceCallGap("SInitServer", "SStartServer", m_dwTick.load(), " ms\r\n");
        *pServerState = ProgState() == PROGSTATE_STOPPED ? SERVER_DOWN : SERVER_ACTIVE;
        return S_OK;
    } catch (...) {
        CBasicError::FromCurrentException("CDcsServiceItf::SStartServer").Show(true);
        return E_FAIL;
    }
}

HRESULT CDcsServiceItf::SStopServer()
{
    // Without an event list the stop events are skipped, but the link is still taken down.
    if (CSingleObject<CEventList>::GetThisPtr(false) != nullptr) {
        PushEvent(tagEventEntry(EVT_VISI_STOP));
        PushEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
        PostProcessEvents();
    }
    CoreTrace("CDcsServiceItf::SStopServer 1\r\n");
    m_dwTick = ::GetTickCount();
    // Each call has its own try block so that a throwing Disconnect does not keep the reference
    // from being released. Clearing the pointer stops the destructor from releasing it a second
    // time.
    if (m_pVisiItf != nullptr) {
        try {
            m_pVisiItf->Disconnect();
        } catch (...) {
        }
        try {
            m_pVisiItf->Release();
        } catch (...) {
        }
        m_pVisiItf = nullptr;
    }
    // The HMI text server stays registered: the program's shutdown, which follows the runtime's
    // release, still writes its texts (the status history's shutdown line). The program lets it
    // go after the shutdown event (CZDcsExeApp::ExitInstance), or a new start replaces it.
    return S_OK;
}

HRESULT CDcsServiceItf::SExitServer()
{
    CoreTrace("CDcsServiceItf::SExitServer\r\n");
    TraceServiceCallGap("SStopServer", "SExitServer", m_dwTick.load(), "\r\n\r\n");
    return S_OK;
}

HRESULT CDcsServiceItf::SShutDown(int nMode)
{
    CoreTrace("CDcsServiceItf::SShutDown 1; Mode= %i\r\n", nMode);
    return S_OK;
}
