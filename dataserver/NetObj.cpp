#include "dataserver/NetObj.h"

#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "foundation/Trace.h"
#include "platform/base/Text.h"
#include "platform/win/Messages.h"

#include <cmath>

namespace
{
// The last contact of a link that was lost and whose error was reported.
constexpr DATE LOST_LINK_MARK = 1.0;
} // namespace

namespace
{
std::string ThreadName(const std::string& strServer)
{
    std::string name = "CNetObj ";
    name.append(strServer);
    return name;
}
} // namespace

CNetObj::CNetObj(const std::string& strServer, WORD wPort, HWND hMainWnd)
    : CThreadWrapper(hMainWnd, ThreadName(strServer).c_str()), m_strServer(strServer), m_wPort(wPort)
{
    m_strDisplayName = m_strServer;
    if (wPort != GetDasContext().settings.wDefaultPort) {
        m_strDisplayName.push_back(':');
        m_strDisplayName.append(std::to_string(wPort));
    }
    m_LastError = CAppError(15, nullptr, "CNetObj::CNetObj");
}

CNetObj::~CNetObj()
{
    // Walkers of the connection list never meet a connection that is being taken apart.
    LeaveObjectList();
    RepaintStatusPage();
}

bool CNetObj::IsServer(const std::string& strName) const
{
    return dcs::base::EqualNoCase(strName, m_strDisplayName);
}

bool CNetObj::IsConnected() const
{
    if (!m_bServiceLink.load()) return false;
    const COleDateTime tLast = GetLastContact();
    const double dSeconds =
        std::fabs(std::round((COleDateTime::GetCurrentTime().m_dt - static_cast<double>(tLast.m_dt)) * 86400.0));
    return dSeconds < 3.0 * GetDasContext().settings.dwPingInterval;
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

void CNetObj::DoDisconnect(bool bWithError)
{
    TraceOut("CNetObj::DoDisconnect Server= %s\r\n", m_strServer);
    const CAppError error = bWithError ? CAppError(15, m_strServer.c_str(), "CNetObj::DoDisconnect") : GetLastError();
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->SetNetObjError(this, error);
    const LONG lState = CBasicError::GetModuleInfo().nProgState.load();
    if (error.GetErrorInfo().lErrorNo != GetLastError().GetErrorInfo().lErrorNo && m_bServiceLink.load() &&
        lState != PROGSTATE_SHUTDOWN && lState != PROGSTATE_SYSTEM_SHUTDOWN) {
        CAppError report(error);
        report.AddToList();
    }
    m_bServiceLink.store(false);
    {
        std::lock_guard<std::mutex> guard(m_lockContact);
        m_tLastContact = COleDateTime(LOST_LINK_MARK);
    }
    RepaintStatusPage();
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
    return hThread == nullptr || ::WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0;
}

void CNetObj::InitThread()
{
    RepaintStatusPage();
    PostThreadMessage(WM_NETOBJ_TIMER, 0, 0);
}

void CNetObj::OnThreadMessage(const MSG& msg)
{
    switch (msg.message) {
    case WM_NETOBJ_TIMER:
        break;
    case WM_NETOBJ_DISCONNECT:
        DoDisconnect(true);
        break;
    case WM_NETOBJ_NEW_REQUEST:
        OnNewRequest(static_cast<DWORD>(msg.wParam & 0xFFFF));
        break;
    case WM_NETOBJ_UPDATE_LINK:
        break;
    case WM_KILL_THIS_THREAD:
        OnKillThis();
        break;
    case WM_SET_THREAD_NAME:
        OnSetThreadName();
        break;
    default:
        ::DispatchMessage(&msg);
        break;
    }
}

void CNetObj::FinishThread()
{
    DoDisconnect(true);
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->NetObj_Invalid(this);
}

void CNetObj::OnNewRequest(DWORD dwRequestID)
{
    CClientRequestList* pList = CClientRequestList::GetThisPtr(false);
    if (pList == nullptr) return;
    std::string strAddress;
    LONG lMode = 1;
    LONG lState = 0;
    pList->GetNewRequest(dwRequestID, strAddress, lMode, lState);
    if (lMode == 1) return;
    if (lState == REQ_STATE_STOPPED) pList->RemoveRequestFromList(dwRequestID);
    if (!IsConnected() && lState != REQ_STATE_STOPPED) {
        _variant_t vPosition(1, VT_I4), vError;
        GetLastError().AsVariant(&vError);
        pList->PushResult(dwRequestID, vPosition, vError);
    }
}

CNetObj* FindNetObj(const std::string& strName)
{
    CUseObjList<CNetObj> netObjs;
    for (CNetObj* pNetObj : netObjs)
        if (pNetObj->IsServer(strName)) return pNetObj;
    return nullptr;
}
