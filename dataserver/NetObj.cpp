/*
 * Keeps one worker thread per connection that links to a service, carries requests to it and takes
 * the link down again. Thread messages drive the work: the timer message either connects or pings,
 * the others disconnect, forward a request or ask for a value again. A COM error from a service
 * call ends in HandleComError, which drops the link through DoDisconnect and marks the last
 * contact as lost, so that OnTimer goes back to connecting. The service interface and the contact
 * times are also used from other threads and have a lock each. FinishThread must release the COM
 * objects before COM itself is closed on the thread.
 */
#include "dataserver/NetObj.h"

#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/MainFrameUi.h"
#include "dataserver/ZDasNetComItf.h"
#include "foundation/StdText.h"
#include "foundation/Trace.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/win/Environment.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"
#include "proxy/SimItf.h"

#include <cmath>
#include <shared_mutex>

namespace
{
// The last contact of a link that was lost and whose error was reported.
constexpr DATE LOST_LINK_MARK = 1.0;
// DcsReady did not come within StdTimeout.
constexpr HRESULT HR_READY_TIMEOUT = static_cast<HRESULT>(0x8000401Eu);
constexpr CLSID CLSID_CSimZDcs = dcs::GuidFromLiteral("{F036F16C-0B2E-4284-AEA8-36AF722718BE}");

std::string ThreadName(const std::string& strServer)
{
    std::string name = "CNetObj ";
    name.append(strServer);
    return name;
}

// Whole seconds between two times, as an absolute value.
double SecondsApart(const COleDateTime& a, const COleDateTime& b)
{
    // The dates count in days, so the factor 86400 gives seconds: 0.0001 of a day is 8.64 and
    // rounds to 9. With the absolute value, a clock that was set back ages a contact just as one
    // set forward does.
    return std::fabs(std::round((a.m_dt - b.m_dt) * 86400.0));
}

// Called from catch blocks, so a failure while listing the error is swallowed; with noexcept an
// escaping exception would end the process.
void Report(const CBasicError& error) noexcept
{
    try {
        CBasicError copy(error);
        copy.AddToList();
    } catch (...) {
    }
}

std::string LocalComputerName()
{
    // The name held in the module info wins; the system is asked only when that name is empty.
    const std::string& strComputer = CBasicError::GetModuleInfo().strComputer;
    return strComputer.empty() ? dcs::win::ComputerName() : strComputer;
}

void CheckHr(HRESULT hr)
{
    // Turns a failure code into a _com_error, so that a chain of COM calls ends in the caller's
    // catch block. Success codes other than S_OK pass as well.
    if (FAILED(hr)) _com_issue_error(hr);
}
} // namespace

CNetObj::CNetObj(const std::string& strServer, WORD wPort, HWND hMainWnd)
    : CThreadWrapper(hMainWnd, ThreadName(strServer).c_str()), m_strServer(strServer), m_wPort(wPort),
      m_pLink(std::make_shared<tagNetComLink>())
{
    m_strDisplayName = m_strServer;
    // With a default port of 4000, server SRV1 on port 4000 is shown as SRV1 and on port 5000 as
    // SRV1:5000. IsServer compares against this form, so the port is part of the name there.
    if (wPort != GetDasContext().settings.wDefaultPort) {
        m_strDisplayName.push_back(':');
        m_strDisplayName.append(std::to_string(wPort));
    }
    // Error 15 is also what DoDisconnect(true) uses. Since it is held from the start, dropping a
    // connection that has had no other error adds no report.
    m_LastError = CAppError(15, nullptr, "CNetObj::CNetObj");
    m_hReady = ::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    m_hCallbackReleased = ::CreateEvent(nullptr, FALSE, FALSE, nullptr);
    m_pLink->pNetObj = this;
}

CNetObj::~CNetObj()
{
    // Walkers of the connection list never meet a connection that is being taken apart.
    LeaveObjectList();
    // Callback objects share the link record and can outlive this object. They must find a null
    // pNetObj there before the members below go away.
    DetachCallback();
    if (m_pCallback != nullptr) {
        m_pCallback->Release();
        m_pCallback = nullptr;
    }
    m_pSetTime = nullptr;
    SetNetCom(nullptr);
    RepaintStatusPage();
    ::CloseHandle(m_hReady);
    ::CloseHandle(m_hCallbackReleased);
}

bool CNetObj::IsServer(const std::string& strName) const
{
    return dcs::base::EqualNoCase(strName, m_strDisplayName);
}

bool CNetObj::IsConnected() const
{
    // With a ping interval of 20 seconds a contact 59 seconds old still counts and one 60 seconds
    // old does not. The values 0 and 1.0 for the last contact lie more than a century back and so
    // fail the test too.
    if (!m_bServiceLink.load()) return false;
    return SecondsApart(COleDateTime::GetCurrentTime(), GetLastContact()) <
           3.0 * GetDasContext().settings.dwPingInterval;
}

void CNetObj::SetServiceLink(bool bUp)
{
    m_bServiceLink.store(bUp);
}

void CNetObj::SetLastContact()
{
    std::lock_guard<std::mutex> guard(m_lockContact);
    m_tLastContact = COleDateTime::GetCurrentTime();
}

COleDateTime CNetObj::GetLastContact() const
{
    std::lock_guard<std::mutex> guard(m_lockContact);
    return m_tLastContact;
}

COleDateTime CNetObj::GetLastAttempt() const
{
    std::lock_guard<std::mutex> guard(m_lockContact);
    return m_tLastAttempt;
}

void CNetObj::SetNetCom(IDcsNetCom* pNetCom)
{
    IDcsNetComPtr pOld;
    {
        std::lock_guard<std::mutex> guard(m_lockNetCom);
        // This copy takes its own reference, so the assignment below cannot drop the last one
        // while the lock is held. The flag changes under the same lock to stay in step with the
        // pointer.
        pOld = m_pNetCom;
        m_pNetCom = pNetCom;
        m_bServiceLink.store(pNetCom != nullptr);
    }
    // Released outside the lock: a release may be a call into a service that is gone.
}

bool CNetObj::HasNetCom() const
{
    std::lock_guard<std::mutex> guard(m_lockNetCom);
    return m_pNetCom != nullptr;
}

IDcsNetComPtr CNetObj::GetNetCom() const
{
    std::lock_guard<std::mutex> guard(m_lockNetCom);
    // The caller gets a reference of its own and makes its call without the lock; a
    // SetNetCom(nullptr) on another thread in the meantime does not end the object under that
    // call.
    return m_pNetCom;
}

void CNetObj::SignalReady()
{
    ::SetEvent(m_hReady);
}

void CNetObj::ResetCallbackReleased()
{
    ::ResetEvent(m_hCallbackReleased);
}

void CNetObj::OnCallbackReleased()
{
    ::SetEvent(m_hCallbackReleased);
}

bool CNetObj::HasCallback() const
{
    std::shared_lock<std::shared_mutex> guard(m_pLink->lock);
    return m_pLink->pCallback != nullptr;
}

void CNetObj::DetachCallback()
{
    // The exclusive lock waits until everyone holding the record shared has finished; whoever
    // locks it afterwards sees null.
    std::unique_lock<std::shared_mutex> guard(m_pLink->lock);
    m_pLink->pNetObj = nullptr;
}

void CNetObj::SetAndReportError(const CBasicError& error)
{
    // Only the number is compared, so a connect attempt that fails the same way each time is
    // reported once. ConnectToZDcs clears the last error on success, after which the same number
    // is reported again.
    if (error.GetErrorInfo().lErrorNo == GetLastError().GetErrorInfo().lErrorNo) return;
    SetLastError(error);
    Report(error);
}

void CNetObj::HandleComError(const _com_error& e, const char* pszFunction)
{
    const CAppError error(e, nullptr, pszFunction);
    // The mark means that this loss has been dealt with: the error held stays the first one and
    // nothing more is reported. Otherwise the error must be stored before DoDisconnect(false),
    // which hands the last error to the waiting requests.
    if (GetLastContact().m_dt != LOST_LINK_MARK) {
        SetLastError(error);
        Report(error);
    }
    if (m_bServiceLink.load()) DoDisconnect(false);
    // Locked only now, because GetLastContact and DoDisconnect take the same non-recursive lock.
    // Setting the mark here also covers a failed connect attempt, where no link was up and
    // DoDisconnect did not run.
    std::lock_guard<std::mutex> guard(m_lockContact);
    m_tLastContact = COleDateTime(LOST_LINK_MARK);
}

void CNetObj::DoDisconnect(bool bWithError)
{
    TraceOut("CNetObj::DoDisconnect Server= %s\r\n", m_strServer);
    const CAppError error = bWithError ? CAppError(15, m_strServer.c_str(), "CNetObj::DoDisconnect") : GetLastError();
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->SetNetObjError(this, error);
    const LONG lState = CBasicError::GetModuleInfo().nProgState.load();
    // After HandleComError the error is the last error itself, so the numbers match and it is not
    // reported twice. A loss during shutdown is expected and stays silent.
    if (error.GetErrorInfo().lErrorNo != GetLastError().GetErrorInfo().lErrorNo && m_bServiceLink.load() &&
        lState != PROGSTATE_SHUTDOWN && lState != PROGSTATE_SYSTEM_SHUTDOWN) {
        Report(error);
    }
    // Giving up the interface can fail when the service has gone; the remaining steps must run all
    // the same.
    try {
        SetNetCom(nullptr);
    } catch (...) {
    }
    // SetNetCom clears the flag itself, but not if it threw before getting there.
    m_bServiceLink.store(false);
    // Only the connection thread sets or drops its callback reference.
    if (m_pCallback != nullptr && ::GetCurrentThreadId() == GetThreadId())
        ::CoDisconnectObject(static_cast<IZDasNetCom*>(m_pCallback), 0);
    {
        std::lock_guard<std::mutex> guard(m_lockContact);
        // The drop counts as an attempt, so the reconnect interval runs from the loss and not from
        // the last connect.
        m_tLastAttempt = COleDateTime::GetCurrentTime();
        m_tLastContact = COleDateTime(LOST_LINK_MARK);
    }
    RepaintStatusPage();
}

void CNetObj::ConnectToZDcs()
{
    const char* const pszFunction = "CNetObj::ConnectToZDcs";
    if (m_bBusy.load()) return;
    const tagDasSettings& settings = GetDasContext().settings;
    {
        std::lock_guard<std::mutex> guard(m_lockContact);
        // Zero means never tried, so the first attempt starts at once. With an interval of 60, a
        // timer message 60 seconds after the last attempt still returns and one at 61 seconds goes
        // on.
        if (m_tLastAttempt.m_dt != 0 &&
            SecondsApart(COleDateTime::GetCurrentTime(), m_tLastAttempt) <= settings.dwReconnectInterval)
            return;
    }
    // Checked before the attempt time is set, so that waiting for the running state does not cost
    // a whole reconnect interval.
    if (CBasicError::GetModuleInfo().nProgState.load() != PROGSTATE_RUNNING) return;
    // Set after the last early return. From here both outer catch blocks fall through to the line
    // that clears it.
    m_bBusy.store(true);
    {
        std::lock_guard<std::mutex> guard(m_lockContact);
        m_tLastAttempt = COleDateTime::GetCurrentTime();
    }
    IDcsNetConnectPtr pConnect;
    try {
        if (dcs::base::EqualNoCase(m_strServer, LocalComputerName())) {
            // Local COM.
            CheckHr(::CoCreateInstance(CLSID_DcsNetConnectItf, nullptr, CLSCTX_LOCAL_SERVER,
                                       dcs::IidOf<IDcsNetConnect>::value,
                                       reinterpret_cast<void**>(&pConnect.GetInterfacePtr())));
        } else {
            // The network proxy; remote COM on the default port as the last resort.
            try {
                _com_ptr_t<ISimZDcs> pSim;
                CheckHr(::CoCreateInstance(CLSID_CSimZDcs, nullptr, CLSCTX_ALL, dcs::IidOf<ISimZDcs>::value,
                                           reinterpret_cast<void**>(&pSim.GetInterfacePtr())));
                const LONG lTrace = (CBasicError::GetModuleInfo().dwTraceFlags.load() & 8) != 0 ? 1 : 0;
                // The proxy has to know its target before it is asked for the connect interface
                // and used.
                CheckHr(pSim->SetDcsAddress(_bstr_t(m_strServer.c_str()), m_wPort,
                                            static_cast<LONG>(settings.wStdTimeout), lTrace));
                CheckHr(pSim->QueryInterface(dcs::IidOf<IDcsNetConnect>::value,
                                             reinterpret_cast<void**>(&pConnect.GetInterfacePtr())));
            } catch (const _com_error& e) {
                // This stores the proxy's error and sets the lost mark. If remote COM then fails
                // too, the outer handler finds the mark and adds no second report, and the last
                // error remains that of the proxy.
                HandleComError(e, pszFunction);
                pConnect = nullptr;
            }
            if (pConnect == nullptr && m_wPort == settings.wDefaultPort) {
                _bstr_t bstrServer(m_strServer.c_str());
                COSERVERINFO info{0, bstrServer.GetBSTR(), nullptr, 0};
                MULTI_QI qi{&dcs::IidOf<IDcsNetConnect>::value, nullptr, S_OK};
                const HRESULT hr =
                    ::CoCreateInstanceEx(CLSID_DcsNetConnectItf, nullptr, CLSCTX_LOCAL_SERVER, &info, 1, &qi);
                if (FAILED(hr) || FAILED(qi.hr)) {
                    if (qi.pItf != nullptr) qi.pItf->Release();
                    // The interface's own code is preferred. It was preset to S_OK, so a call that
                    // failed before filling it in falls back to the overall result.
                    _com_issue_error(FAILED(qi.hr) ? qi.hr : hr);
                }
                // Attach takes over the reference that the call returned; an assignment would add
                // another one and leak the object.
                pConnect.Attach(static_cast<IDcsNetConnect*>(qi.pItf));
            }
            if (pConnect == nullptr) _com_issue_error(E_POINTER);
        }
        // Made once and used again for later connects; the connection's reference lasts until
        // FinishThread.
        if (m_pCallback == nullptr) {
            CheckHr(CZDasNetComItf::Create(&m_pCallback, m_pLink));
        }
        ::ResetEvent(m_hReady);
        DWORD dwCookie = 0;
        _bstr_t bstrClient(GetDasContext().strClientName.c_str());
        // DcsReady may come while this call is still running, which is why the event is reset
        // before it and not after. A late signal from an earlier attempt would otherwise satisfy
        // the wait below at once.
        CheckHr(pConnect->ConnectToDcs(static_cast<IZDasNetCom*>(m_pCallback), bstrClient, &dwCookie));
        if (::WaitForSingleObject(m_hReady, settings.wStdTimeout) != WAIT_OBJECT_0) _com_issue_error(HR_READY_TIMEOUT);
        RepaintStatusPage();
        TraceOut("CNetObj::ConnectToZDcs, bis Ende durchgelaufen\n");
        ClearLastError();
    } catch (const _com_error& e) {
        HandleComError(e, pszFunction);
    } catch (...) {
        SetAndReportError(CBasicError::FromCurrentException(pszFunction));
    }
    pConnect = nullptr;
    m_bBusy.store(false);
}

void CNetObj::OnTimer()
{
    const DWORD dwNow = ::GetTickCount();
    // Timer messages that piled up behind a slow call are skipped here. The unsigned difference
    // survives the wrap of the tick counter: from 0xFFFFFFF0 to 0x10 it is 32 ms. The flag is
    // needed because 0 is a valid tick value.
    if (m_bLastTickValid && static_cast<DWORD>(std::labs(static_cast<long>(dwNow - m_dwLastTick))) < 500) return;
    try {
        if (!IsConnected()) {
            ConnectToZDcs();
        } else {
            try {
                const tagDasSettings& settings = GetDasContext().settings;
                // Any successful call renews the contact, so only a silent link is pinged. With an
                // interval of 20 the ping goes out from second 21 on, well before IsConnected
                // gives up at second 60.
                if (SecondsApart(COleDateTime::GetCurrentTime(), GetLastContact()) > settings.dwPingInterval) {
                    IDcsNetComPtr pNetCom = GetNetCom();
                    if (pNetCom == nullptr) _com_issue_error(E_POINTER);
                    HRESULT hr = E_FAIL;
                    m_bPingPending.store(true);
                    try {
                        hr = pNetCom->Ping();
                    } catch (...) {
                        // The flag must not stay set when the call throws, or the connection would
                        // appear to wait for an answer for good.
                        m_bPingPending.store(false);
                        throw;
                    }
                    m_bPingPending.store(false);
                    CheckHr(hr);
                    SetLastContact();
                }
                if (settings.bAutoTimeSync) HandleTimeSync();
            } catch (const _com_error& e) {
                HandleComError(e, "CNetObj::OnTimer");
            } catch (...) {
                Report(CAppError(-1, "1", "CNetObj::OnTimer"));
            }
        }
    } catch (...) {
        Report(CAppError(-1, "2", "CNetObj::OnTimer"));
    }
    // Taken at the end, so the 500 ms count from when the work finished, however long it took.
    m_dwLastTick = ::GetTickCount();
    m_bLastTickValid = true;
}

void CNetObj::HandleTimeSync()
{
    try {
        if (m_pSetTime == nullptr) {
            // The clock synchronisation object of this program; its Execute limits itself.
            ICComSetTimePtr pSetTime;
            CheckHr(::CoCreateInstance(CLSID_CComSetTime, nullptr, CLSCTX_ALL, dcs::IidOf<ICComSetTime>::value,
                                       reinterpret_cast<void**>(&pSetTime.GetInterfacePtr())));
            if (pSetTime == nullptr) _com_issue_error(E_POINTER);
            CheckHr(pSetTime->SetServer(_bstr_t(GetServerName().c_str())));
            // Kept only once SetServer has succeeded; after a failure the next call starts with a
            // new object. Errors are reported in this method and do not drop the service link.
            m_pSetTime = pSetTime;
        }
        CheckHr(m_pSetTime->Execute());
    } catch (...) {
        Report(CBasicError::FromCurrentException("CNetObj::HandleTimeSync"));
    }
}

void CNetObj::OnUpdateColdLink(DWORD dwRequestID)
{
    try {
        IDcsNetComPtr pNetCom = GetNetCom();
        if (pNetCom == nullptr) _com_issue_error(E_POINTER);
        CheckHr(pNetCom->UpdateLink(dwRequestID));
        SetLastContact();
    } catch (const _com_error& e) {
        HandleComError(e, "CNetObj::OnUpdateColdLink");
    }
}

void CNetObj::GetInfo(std::string& strRow, std::string& strDetail)
{
    strDetail.clear();
    std::string strState;
    if (IsConnected()) {
        CStdText::GetText("Text", "IDS_YES", strState);
        IDcsNetComPtr pNetCom = GetNetCom();
        _com_ptr_t<ISimZDcs> pSim;
        // A link object that answers to ISimZDcs came through the network proxy and is shown as
        // TCP; anything else, a missing interface included, is shown as DCOM.
        const bool bTcp =
            pNetCom != nullptr && SUCCEEDED(pNetCom->QueryInterface(dcs::IidOf<ISimZDcs>::value,
                                                                    reinterpret_cast<void**>(&pSim.GetInterfacePtr())));
        strState += bTcp ? ", TCP" : ", DCOM";
    } else {
        CStdText::GetText("Text", "IDS_NO", strState);
    }
    // The row format comes from the list's header: one left-aligned column per title.
    std::string strHeader;
    CStdText::GetText("Text", "IDS_SERVERLIST_HEADER", strHeader);
    const COleDateTime tLast = GetLastContact();
    strRow = DasListFormatLine(DasListFormatHeader(strHeader), {strState, m_strDisplayName, tLast.Format("%H:%M:%S")});
}

void CNetObj::SetCallAbort(std::function<void()> fnAbort)
{
    std::lock_guard<std::mutex> guard(m_lockAbort);
    m_fnAbort = std::move(fnAbort);
}

void CNetObj::RequestStop()
{
    m_bStopRequested.store(true);
    // The link is dropped without a call: a call into the service that is still running ends
    // when its transport goes.
    m_bServiceLink.store(false);
    // Copied under the lock and called outside it, so the function may block or call SetCallAbort
    // itself. It runs before the end message is posted, because the thread cannot read that
    // message while it is stuck in a call.
    std::function<void()> fnAbort;
    {
        std::lock_guard<std::mutex> guard(m_lockAbort);
        fnAbort = m_fnAbort;
    }
    if (fnAbort) fnAbort();
    PostThreadMessage(WM_KILL_THIS_THREAD, 0, 0);
}

bool CNetObj::HasThreadEnded() const
{
    const HANDLE hThread = GetThreadHandle();
    // A wait of zero only polls the handle and does not block the caller.
    return hThread == nullptr || ::WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0;
}

void CNetObj::InitThread()
{
    // Remembered because only a successful initialisation may be paired with CoUninitialize in
    // FinishThread.
    m_bComInitialized = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    RepaintStatusPage();
    // Starts the first connect right away instead of at the next timer message.
    PostThreadMessage(WM_NETOBJ_TIMER, 0, 0);
}

void CNetObj::OnThreadMessage(const MSG& msg)
{
    switch (msg.message) {
    case WM_NETOBJ_TIMER:
        OnTimer();
        break;
    case WM_NETOBJ_DISCONNECT:
        DoDisconnect(true);
        break;
    case WM_NETOBJ_NEW_REQUEST:
        OnNewRequest(static_cast<DWORD>(msg.wParam & 0xFFFF));
        break;
    case WM_NETOBJ_UPDATE_LINK:
        OnUpdateColdLink(static_cast<DWORD>(msg.wParam));
        break;
    default:
        OnCommonThreadMessage(msg);
        break;
    }
}

void CNetObj::FinishThread()
{
    DoDisconnect(true);
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->NetObj_Invalid(this);
    // Released here while COM is still open on this thread; in the destructor it would be too
    // late.
    m_pSetTime = nullptr;
    if (m_pCallback != nullptr) {
        // The service's references were cut; the object ends once its last holder lets go.
        CZDasNetComItf* pCallback = m_pCallback;
        m_pCallback = nullptr;
        pCallback->Release();
        // The callback object may still be held elsewhere. The wait gives it up to StdTimeout to
        // end; if it lives on, DetachCallback below cuts it off from this connection.
        if (HasCallback()) ::WaitForSingleObject(m_hCallbackReleased, GetDasContext().settings.wStdTimeout);
    }
    DetachCallback();
    if (m_bComInitialized) {
        m_bComInitialized = false;
        ::CoUninitialize();
    }
}

void CNetObj::OnNewRequest(DWORD dwRequestID)
{
    const char* const pszFunction = "CNetObj::OnNewRequest";
    CClientRequestList* pList = CClientRequestList::GetThisPtr(false);
    if (pList == nullptr) return;
    try {
        std::string strAddress;
        // Preset to the value that ends the method below, so a request for which nothing is filled
        // in is skipped.
        LONG lMode = 1;
        LONG lState = 0;
        pList->GetNewRequest(dwRequestID, strAddress, lMode, lState);
        if (lMode == 1) return;
        // Leaves the list even without a connection. The service is told afterwards from the local
        // copies, which do not need the list entry.
        if (lState == REQ_STATE_STOPPED) pList->RemoveRequestFromList(dwRequestID);
        if (IsConnected()) {
            IDcsNetComPtr pNetCom = GetNetCom();
            if (pNetCom == nullptr) _com_issue_error(E_POINTER);
            const _bstr_t bstrAddress(strAddress.c_str());
            if (lState == REQ_STATE_STOPPED) {
                CheckHr(pNetCom->StopLink(dwRequestID));
            } else if (lMode == REQ_MODE_WATCH || lMode == REQ_MODE_WATCH_ALL || lMode == REQ_MODE_READ) {
                CheckHr(pNetCom->StartLink(dwRequestID, bstrAddress, static_cast<int>(lMode)));
            } else if (lMode == REQ_MODE_WRITE) {
                _variant_t vValue;
                pList->GetArray(dwRequestID, -1, &vValue, false, nullptr);
                CheckHr(pNetCom->SendData(dwRequestID, bstrAddress, vValue));
            }
        } else if (lState != REQ_STATE_STOPPED) {
            // Without a connection the request gets the last error as its result, so that the
            // client has an answer.
            _variant_t vPosition(1, VT_I4), vError;
            GetLastError().AsVariant(&vError);
            pList->PushResult(dwRequestID, vPosition, vError);
        }
        SetLastContact();
    } catch (const _com_error& e) {
        HandleComError(e, pszFunction);
    } catch (...) {
        Report(CBasicError::FromCurrentException(pszFunction));
    }
}

CNetObj* FindNetObj(const std::string& strName)
{
    CUseObjList<CNetObj> netObjs;
    for (CNetObj* pNetObj : netObjs)
        if (pNetObj->IsServer(strName)) return pNetObj;
    return nullptr;
}
