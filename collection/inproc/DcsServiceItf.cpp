#include "collection/inproc/DcsServiceItf.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Ini.h"
#include "collection/inproc/DcsThread.h"
#include "collection/inproc/InprocRules.h"
#include "collection/inproc/ZDcsApp.h"
#include "foundation/BasicError.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <atomic>
#include <chrono>

namespace
{

std::atomic<DWORD> g_dwExitWait{CDcsServiceItf::EXIT_WAIT_MS};

// Waits for the handle at most dwMilliseconds. A calling thread with a message queue (an
// apartment of the HMI runtime, where its kernel may live) meanwhile runs the calls sent to it,
// since the finishing service thread still calls the kernel; posted messages stay queued.
DWORD WaitServingCalls(HANDLE hHandle, DWORD dwMilliseconds)
{
    if (!dcs::win::HasMessageQueue(::GetCurrentThreadId())) return ::WaitForSingleObject(hHandle, dwMilliseconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const DWORD dwLeft = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        const DWORD r = ::MsgWaitForMultipleObjects(1, &hHandle, FALSE, dwLeft, QS_SENDMESSAGE);
        if (r != WAIT_OBJECT_0 + 1) return r;
        // A filter no posted message matches: only the sent calls run.
        MSG msg;
        ::PeekMessage(&msg, nullptr, WM_USER + 0x7FFF, WM_USER + 0x7FFF, PM_NOREMOVE);
        if (dwLeft == 0) return WAIT_TIMEOUT;
    }
}

} // namespace

DWORD CDcsServiceItf::SetExitWait(DWORD dwMilliseconds) noexcept
{
    return g_dwExitWait.exchange(dwMilliseconds);
}

CDcsServiceItf::CDcsServiceItf() : CServiceObject<CDcsServiceItf>(kInprocServiceObjectRules) {}

CDcsServiceItf::~CDcsServiceItf()
{
    // Never while a service thread still uses it.
    if (CDcsThread::GetThisPtr(false) == nullptr) zdcs::DeleteEventList();
    // A configuration that SExitServer left behind goes with the object only when no thread
    // uses it any more.
    if (m_spIni && CDcsThread::GetThisPtr(false) != nullptr) static_cast<void>(m_spIni.release());
}

HRESULT CDcsServiceItf::SInitServer(LONG, tagSERVER_STATE* pServerState)
{
    std::lock_guard<std::recursive_mutex> guard(m_CallLock);
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    try {
        // 1. - 2. A service that exists already keeps its state (a second call must not take a
        //         running service down).
        zdcs::CreateEventListIfMissing();
        if (CDcsThread::GetThisPtr(false) == nullptr) mi.nProgState = PROGSTATE_INIT;
        // 3.
        if (!m_spIni) {
            zdcs::InitModuleFileNames();
            auto spIni = std::make_unique<CIni>();
            spIni->SetTextModulePath(zdcs::GetModulePath());
            m_spIni = std::move(spIni);
            if (FAILED(m_spIni->Init())) mi.nProgState = PROGSTATE_STOPPED; // reported by Init
        }
        // 4. - 5.
        CBasicError().InitTexts();
        mi.dwTraceFlags = static_cast<DWORD>(m_spIni->m_nDebugLevel);
        // 6.
        CoreTrace("***  Version: %s, %s - %s (release)  ***", mi.strProductVersion.c_str(), __DATE__, __TIME__);
        // The start stands in the library's log beside it (a log that cannot be written is no error).
        static_cast<void>(zdcs::WriteStartToModuleLog());
        CoreTrace("SpeedInHistory= %i\n", m_spIni->m_bSpeedInHistory ? 1 : 0);
        CoreTrace("BrandchangeInHistory= %i\n", m_spIni->m_bBrandchangeInHistory ? 1 : 0);
        CoreTrace("WarningEndInHistory= %i\n", m_spIni->m_bWarningEndInHistory ? 1 : 0);
        CoreTrace("DisableWarningEvents= %i\n", m_spIni->m_bDisableWarningEvents ? 1 : 0);
        CoreTrace("ProcessServiceIntervalCounter= %i\n", m_spIni->m_bProcessServiceIntervalCounter ? 1 : 0);
        CoreTrace("ProcessSpecialCounter= %i\n", m_spIni->m_bProcessSpecialCounter ? 1 : 0);
        CoreTrace("CDcsServiceItf::SInitServer\r\n");
        // 7.
        m_dwTick = ::GetTickCount();
        // 8. - 9.
        if (CDcsThread::GetThisPtr(false) != nullptr) {
            if (pServerState != nullptr) *pServerState = SERVER_DOWN;
            return E_FAIL;
        }
        new CDcsThread(); // deletes itself when its thread has finished (or SStopServer's owner)
        m_bStopPosted = false;
        if (CDcsThread::GetThisPtr(false) == nullptr) throw CAppError(1, "CDcsThread", "CDcsServiceItf::SInitServer");
        if (pServerState != nullptr) *pServerState = SERVER_ON_INIT;
        return S_OK;
    } catch (CAppError& e) {
        e.AddToList();
        mi.nProgState = PROGSTATE_STOPPED;
    } catch (...) {
    }
    return E_FAIL;
}

HRESULT CDcsServiceItf::SStartServer(LONG, tagSERVER_STATE* pServerState)
{
    std::lock_guard<std::recursive_mutex> guard(m_CallLock);
    try {
        TraceServiceCallGap("SInitServer", "SStartServer", m_dwTick.load(), " ms\r\n");
        CDcsThread* pThread = CDcsThread::GetThisPtr(false);
        if (pThread == nullptr) throw CAppError(1, "CDcsThread", "CDcsServiceItf::SStartServer");
        if (pThread->GetThreadHandle() == nullptr && !pThread->StartThread())
            throw CAppError(1, "CDcsThread::StartThread", "CDcsServiceItf::SStartServer");
        if (pServerState != nullptr) *pServerState = SERVER_ACTIVE;
        return S_OK;
    } catch (CBasicError& e) {
        e.Show(true);
    } catch (...) {
        CBasicError::FromCurrentException("CDcsServiceItf::SStartServer").Show(true);
    }
    return E_FAIL;
}

HRESULT CDcsServiceItf::SStopServer()
{
    std::lock_guard<std::recursive_mutex> guard(m_CallLock);
    try {
        CoreTrace("CDcsServiceItf::SStopServer 1\r\n");
        m_dwTick = ::GetTickCount();
        if (!m_spIni) throw CAppError(1, "CIni", "CDcsServiceItf::SStopServer");
        const int nWait = std::atomic_ref<int>(m_spIni->m_nWaitBeforeTerminate).load();
        if (CDcsThread* pThread = CDcsThread::GetThisPtr(false)) {
            HANDLE hGone = CSingleObject<CDcsThread>::GetGoneEvent();
            if (pThread->GetThreadHandle() != nullptr) {
                pThread->PostThreadMessage(WM_KILL_THIS_THREAD);
                m_bStopPosted = true;
                if (nWait > 0) WaitServingCalls(hGone, static_cast<DWORD>(nWait));
            } else {
                // A thread object whose thread never started has nothing to finish.
                delete pThread;
            }
        }
        CoreTrace("CDcsServiceItf::SStopServer 2\r\n");
        return S_OK;
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (...) {
        CBasicError::FromCurrentException("CDcsServiceItf::SStopServer").AddToList();
    }
    return E_FAIL;
}

HRESULT CDcsServiceItf::SShutDown(int)
{
    CoreTrace("CDcsServiceItf::SShutDown 1\r\n");
    static_cast<IVWService*>(this)->SStopServer();
    CoreTrace("CDcsServiceItf::SShutDown 2\r\n");
    return S_OK;
}

HRESULT CDcsServiceItf::SExitServer()
{
    std::lock_guard<std::recursive_mutex> guard(m_CallLock);
    try {
        CoreTrace("CDcsServiceItf::SExitServer\r\n");
        TraceServiceCallGap("SStopServer", "SExitServer", m_dwTick.load(), "\r\n\r\n");
        // A service thread that still finishes uses the configuration: it is waited for, and
        // when it never ends the configuration stays.
        if (CDcsThread::GetThisPtr(false) != nullptr) {
            // Only a thread that was told to end is waited for; a running one keeps it.
            if (m_bStopPosted) WaitServingCalls(CSingleObject<CDcsThread>::GetGoneEvent(), g_dwExitWait.load());
            if (CDcsThread::GetThisPtr(false) != nullptr) {
                CAppError(0, "CDcsThread", "CDcsServiceItf::SExitServer").AddToList();
                return S_OK;
            }
        }
        m_spIni.reset();
    } catch (...) {
    }
    return S_OK;
}
