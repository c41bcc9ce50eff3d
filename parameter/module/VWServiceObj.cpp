/*
 * Takes the module through the steps the HMI runtime asks for and leaves the real work to one
 * worker, held in m_pWork. SInitServer makes and initialises that worker, SStartServer starts its
 * thread, SStopServer ends the thread and SExitServer deletes the object, so the calls are meant
 * to come in that order. The run level changes along the way, and SPing answers from it alone. An
 * exception caught in one of the service methods goes to the error list and comes back as E_FAIL.
 */
#include "parameter/module/VWServiceObj.h"

#include "parameter/module/AppErr.h"
#include "parameter/module/ZphApp.h"
#include "platform/oleaut/ComUtil.h"
#include "support/common/TraceClient.h"

#include <mutex>

namespace dcs::zph
{

namespace
{

std::mutex g_factoryLock;
WorkerFactory g_workerFactory;

std::unique_ptr<CWorkerBase> MakeWorker()
{
    // The factory runs while the lock is held, so it must not call SetWorkerFactory itself:
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_factoryLock);
    return g_workerFactory ? g_workerFactory() : nullptr;
}

// Lists the failure being handled under the method's name; the method then returns E_FAIL.
HRESULT ListCurrentFailure(const char* pszFunction)
{
    // Works only inside a catch block, because the error is built from the exception in flight.
    // The inner try keeps a second failure, raised while listing the first, from leaving a COM
    // method.
    try {
        CBasicError error = CBasicError::FromCurrentException(pszFunction);
        error.AddToList();
    } catch (...) {
    }
    return E_FAIL;
}

BSTR AllocBstr(const std::string& strText)
{
    // copy() makes a second string that outlives the temporary; whoever receives it must free it
    // with SysFreeString.
    return _bstr_t(strText).copy();
}

} // namespace

void SetWorkerFactory(WorkerFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryLock);
    g_workerFactory = std::move(factory);
}

HRESULT CVWServiceObj::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

CVWServiceObj::~CVWServiceObj()
{
    try {
        m_pWork.reset();
    } catch (...) {
    }
}

void CVWServiceObj::SetRunLevel(int nLevel)
{
    // The namespace is needed: a bare SetRunLevel would find this member again and recurse without
    // end.
    dcs::zph::SetRunLevel(nLevel);
}

HRESULT CVWServiceObj::SInitServer(LONG, tagSERVER_STATE* pServerState)
{
    if (pServerState == nullptr) return E_POINTER;
    *pServerState = SERVER_DOWN;
    try {
        // A worker of an earlier SInitServer is stopped and deleted first.
        if (m_pWork) {
            m_pWork->Stop();
            m_pWork.reset();
        }
        m_pWork = MakeWorker();
        if (WaitForInitInstance(60000)) {
            const std::string strVersion = CBasicError::GetModuleInfo().strProductVersion;
            const std::string strLine = dcs::FormatText(
                "\n*** Program start *** (zph.dll, Version: %s, Date: %s, Time: %s)\n", strVersion, __DATE__, __TIME__);
            g_Log.Write(strLine);
            dcs::support::TraceOut("%s", strLine);
            const HRESULT hr = m_pWork ? m_pWork->Init() : E_FAIL;
            // No worker counts as a failed Init. Dropping the worker here makes a later
            // SStartServer find none and report SERVER_DOWN.
            if (FAILED(hr)) {
                SetRunLevel(PROGSTATE_STOPPED);
                m_pWork.reset();
            } else {
                SetRunLevel(PROGSTATE_INIT);
            }
        }
    } catch (...) {
        *pServerState = SERVER_DOWN;
        return ListCurrentFailure("CVWServiceObj::SInitServer");
    }
    *pServerState = SERVER_ON_INIT;
    return S_OK;
}

HRESULT CVWServiceObj::SStartServer(LONG, tagSERVER_STATE* pServerState)
{
    if (pServerState == nullptr) return E_POINTER;
    try {
        if (m_pWork) {
            m_pWork->StartThread();
            *pServerState = SERVER_ACTIVE;
        } else {
            *pServerState = SERVER_DOWN;
        }
    } catch (...) {
        *pServerState = SERVER_DOWN;
        return ListCurrentFailure("CVWServiceObj::SStartServer");
    }
    return S_OK;
}

HRESULT CVWServiceObj::SStopServer()
{
    try {
        // The level changes before Stop, which may wait for the thread, so a ping during that wait
        // no longer gets SERVER_ACTIVE. The worker object itself stays until SExitServer.
        SetRunLevel(PROGSTATE_SHUTDOWN);
        if (m_pWork) m_pWork->Stop();
    } catch (...) {
        return ListCurrentFailure("CVWServiceObj::SStopServer");
    }
    return S_OK;
}

HRESULT CVWServiceObj::SExitServer()
{
    try {
        m_pWork.reset();
        g_Log.Write("*** Program exit *** (zph.dll)\n\n");
        dcs::support::TraceOut("%s", "*** Program exit *** (zph.dll)\n\n");
    } catch (...) {
        return ListCurrentFailure("CVWServiceObj::SExitServer");
    }
    return S_OK;
}

HRESULT CVWServiceObj::SShutDown(int nMode)
{
    try {
        dcs::support::TraceOut("CVWServiceObj::SShutDown, ShutDown Mode= %i", nMode);
        // Only the level changes; stopping and deleting the worker stay with SStopServer and
        // SExitServer.
        SetRunLevel(PROGSTATE_SYSTEM_SHUTDOWN);
    } catch (...) {
        return ListCurrentFailure("CVWServiceObj::SShutDown");
    }
    return S_OK;
}

HRESULT CVWServiceObj::SPing(LONG* plLiveCounter, tagSERVER_STATE* pServerState)
{
    if (plLiveCounter == nullptr || pServerState == nullptr) return E_POINTER;
    // The counter belongs to the caller and goes up whatever the state. A worker whose thread was
    // started still pings as SERVER_DOWN until the level is PROGSTATE_RUNNING.
    ++*plLiveCounter;
    *pServerState = GetRunLevel() == PROGSTATE_RUNNING ? SERVER_ACTIVE : SERVER_DOWN;
    return S_OK;
}

HRESULT CVWServiceObj::SVersionInfo(BSTR* pbstrDescription, BSTR* pbstrVersion)
{
    if (pbstrDescription == nullptr || pbstrVersion == nullptr) return E_POINTER;
    try {
        *pbstrDescription = AllocBstr("Zarvo Presets Handler");
        *pbstrVersion = AllocBstr(CBasicError::GetModuleInfo().strProductVersion);
    } catch (...) {
        return ListCurrentFailure("CVWServiceObj::SVersionInfo");
    }
    return S_OK;
}

HRESULT CVWServiceObj::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    return dcs::com::EnumConnectionPointsOf({&m_events}, ppEnum);
}

HRESULT CVWServiceObj::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    return dcs::com::FindConnectionPointIn({&m_events}, riid, ppCP);
}

} // namespace dcs::zph
