#include "dataserver/MainFrame.h"

#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/NetObj.h"
#include "dataserver/VBComItf.h"
#include "dataserver/ZDasApp.h"
#include "foundation/BasicError.h"
#include "foundation/ThreadWrapper.h"
#include "platform/win/Messages.h"
#include "platform/win/Timers.h"

CMainFrame::~CMainFrame()
{
    Destroy();
}

bool CMainFrame::Create()
{
    const HWND hWnd = dcs::win::CreateMessageWindow(&CMainFrame::WndProc, "ZDas", reinterpret_cast<LONG_PTR>(this));
    if (hWnd == nullptr) return false;
    ::SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_hWnd.store(hWnd);
    GetDasContext().hMainWnd.store(hWnd);
    m_dwLastCleanUp = ::GetTickCount();
    return true;
}

void CMainFrame::StartTimer()
{
    if (const HWND hWnd = m_hWnd.load()) m_bTimer = ::SetTimer(hWnd, TIMER_ID, TIMER_MS, nullptr) != 0;
}

void CMainFrame::Destroy()
{
    const HWND hWnd = m_hWnd.exchange(nullptr);
    if (hWnd == nullptr) return;
    HWND hExpected = hWnd;
    GetDasContext().hMainWnd.compare_exchange_strong(hExpected, nullptr);
    if (m_bTimer) ::KillTimer(hWnd, TIMER_ID);
    m_bTimer = false;
    ::DestroyWindow(hWnd);
}

void CMainFrame::OnTimer()
{
    {
        CUseObjList<CNetObj> netObjs;
        for (CNetObj* pNetObj : netObjs)
            pNetObj->PostThreadMessage(WM_NETOBJ_TIMER, 0, 0);
    }
    const DWORD dwNow = ::GetTickCount();
    if (dwNow - m_dwLastCleanUp > CLEANUP_INTERVAL_MS) {
        m_dwLastCleanUp = dwNow;
        if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->CleanUpList(true);
    }
}

void CMainFrame::OnNewData(DWORD dwRequestID)
{
    if (CBasicError::GetModuleInfo().nProgState.load() != PROGSTATE_RUNNING) return;
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->OnNewData(dwRequestID);
}

void CMainFrame::OnNewNetStatus(DWORD dwRequestID)
{
    if (CBasicError::GetModuleInfo().nProgState.load() != PROGSTATE_RUNNING) return;
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->OnNewNetStatus(dwRequestID);
}

void CMainFrame::OnQueryEndSession()
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    mi.nProgState.store(PROGSTATE_SYSTEM_SHUTDOWN);
    mi.dwTraceFlags.store(0);
}

void CMainFrame::OnClose()
{
    const HWND hWnd = m_hWnd.load();
    if (hWnd == nullptr) return;
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    const bool bSessionEnd = mi.nProgState.load() == PROGSTATE_SYSTEM_SHUTDOWN;
    if (!bSessionEnd) mi.nProgState.store(PROGSTATE_SHUTDOWN);
    if (m_bTimer) ::KillTimer(hWnd, TIMER_ID);
    m_bTimer = false;
    if (CZDasApp* pApp = CZDasApp::GetApp()) pApp->StopExtInterfaces(bSessionEnd);
    {
        CUseObjList<CNetObj> netObjs;
        for (CNetObj* pNetObj : netObjs)
            pNetObj->PostThreadMessage(WM_KILL_THIS_THREAD, 0, 0);
    }
    {
        // Every user program hears that its link is gone and is cut off. Under the list's lock:
        // an object that ends meanwhile stays in memory until its destructor leaves the list.
        CUseObjList<CCVBComItf> list;
        for (CCVBComItf* pObject : list)
            pObject->Disconnect();
    }
    CObjectList<CCVBComItf>::WaitAllGone(VBCOM_WAIT_MS);
    Destroy();
    ::PostQuitMessage(0);
}

LRESULT CMainFrame::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = reinterpret_cast<CMainFrame*>(::GetWindowLongPtr(hWnd, GWLP_USERDATA));
    if (pThis == nullptr) return ::DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case WM_TIMER:
        if (wParam == TIMER_ID) pThis->OnTimer();
        return 0;
    case WM_MAIN_NEW_DATA:
        pThis->OnNewData(static_cast<DWORD>(wParam));
        return 0;
    case WM_MAIN_NET_STATUS:
        pThis->OnNewNetStatus(static_cast<DWORD>(wParam));
        return 0;
    case WM_QUERYENDSESSION_MSG:
        pThis->OnQueryEndSession();
        return 1;
    case WM_COMMAND_MSG:
        if ((wParam & 0xFFFF) == ID_APP_EXIT_CMD) pThis->OnClose();
        return 0;
    case WM_CLOSE:
        pThis->OnClose();
        return 0;
    default:
        return ::DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}
