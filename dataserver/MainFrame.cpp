/*
 * Window messages reach WndProc, which finds the object through the window's user data and hands
 * them to the handlers. Timer ticks clean up the request list and wake the connection threads,
 * while data and status messages go on to the request list only in the running state. OnClose
 * performs the stop in a fixed order: modules, connection threads, user programs, observer,
 * window, quit message. The diagnostic lists are snapshots taken when a dialog opens, and their
 * extra buttons come back through OnListDlgButton. Create has to come before StartTimer, which
 * does nothing without a window.
 */
#include "dataserver/MainFrame.h"

#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/NetObj.h"
#include "dataserver/VBComItf.h"
#include "dataserver/ZDasApp.h"
#include "foundation/BasicError.h"
#include "foundation/ThreadWrapper.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/MessagePump.h"
#include "platform/win/Messages.h"
#include "platform/win/Timers.h"

#include <cmath>
#include <cstdio>

namespace
{

// Asks the main window to repaint its status page (RepaintStatusPage).
constexpr UINT WM_MAIN_REPAINT_STATUS = 0x0400 + 7;
// The title: resource string 61204.
constexpr const char* TITLE = " Zarvo Data Server";

std::string Text(const char* pszSection, const char* pszKey)
{
    std::string text;
    CStdText::GetText(pszSection, pszKey, text);
    return text;
}

// Field n (from 1) of a "|"-separated text; empty when there are fewer fields.
std::string Field(const std::string& text, int n)
{
    std::size_t begin = 0;
    for (int i = 1; i < n; ++i) {
        begin = text.find('|', begin);
        if (begin == std::string::npos) return {};
        ++begin;
    }
    const std::size_t end = text.find('|', begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Takes the length from the BSTR itself instead of searching for a terminator, so embedded zero
// characters are kept. A null BSTR gives an empty string.
std::string FromBstr(BSTR b)
{
    return b == nullptr ? std::string() : dcs::WideToAnsi(std::u16string_view(b, ::SysStringLen(b)));
}

} // namespace

CMainFrame::CMainFrame() : m_menu(MakeMenu()), m_spUi(MakeMainFrameUi()) {}

// After a regular close the handle is already cleared and Destroy returns at once; the call
// matters when the object goes without OnClose.
CMainFrame::~CMainFrame()
{
    Destroy();
}

bool CMainFrame::Create()
{
    const HWND hWnd = dcs::win::CreateMessageWindow(&CMainFrame::WndProc, "ZDas", reinterpret_cast<LONG_PTR>(this));
    if (hWnd == nullptr) return false;
    ::SetWindowLongPtr(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The handle is published after the user data is set, so a message that another thread posts
    // to hMainWnd finds its object in WndProc.
    m_hWnd.store(hWnd);
    GetDasContext().hMainWnd.store(hWnd);
    return true;
}

void CMainFrame::StartTimer()
{
    if (const HWND hWnd = m_hWnd.load()) m_bTimer = ::SetTimer(hWnd, TIMER_ID, TIMER_MS, nullptr) != 0;
}

// The exchange lets one caller alone obtain the handle, so a repeated call, as from the destructor
// after OnClose, does nothing.
void CMainFrame::Destroy()
{
    const HWND hWnd = m_hWnd.exchange(nullptr);
    if (hWnd == nullptr) return;
    // The global handle is cleared only if it still names this window; one that was stored later
    // by another window stays.
    HWND hExpected = hWnd;
    GetDasContext().hMainWnd.compare_exchange_strong(hExpected, nullptr);
    if (m_bTimer) ::KillTimer(hWnd, TIMER_ID);
    m_bTimer = false;
    ::DestroyWindow(hWnd);
}

void CMainFrame::OnTimer()
{
    // A clock set back or forward by more than the interval cleans up at once.
    const COleDateTime now = COleDateTime::GetCurrentTime();
    // A DATE counts days, hence the factor 86400. The rounded distance must exceed the interval:
    // 20.4 s rounds to 20 and waits, 20.6 s rounds to 21 and cleans up. As m_tLastCleanUp starts
    // at 0.0, the first tick cleans up too.
    const double dSeconds = std::fabs((static_cast<DATE>(now) - static_cast<DATE>(m_tLastCleanUp)) * 86400.0);
    if (std::llround(dSeconds) > CLEANUP_INTERVAL_S) {
        if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->CleanUpList(true);
        m_tLastCleanUp = now;
    }
    // Connections get their tick as a posted message, so the work is done on their own threads and
    // the main thread does not wait for it.
    CUseObjList<CNetObj> netObjs;
    for (CNetObj* pNetObj : netObjs)
        pNetObj->PostThreadMessage(WM_NETOBJ_TIMER, 0, 0);
}

void CMainFrame::OnNewData(DWORD dwRequestID)
{
    // Messages still queued when the stop begins are dropped here, because OnClose and
    // OnQueryEndSession have changed the state by then.
    if (CBasicError::GetModuleInfo().nProgState.load() != PROGSTATE_RUNNING) return;
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->OnNewData(dwRequestID);
}

void CMainFrame::OnNewNetStatus(DWORD dwRequestID)
{
    if (CBasicError::GetModuleInfo().nProgState.load() != PROGSTATE_RUNNING) return;
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->OnNewNetStatus(dwRequestID);
    Repaint();
}

void CMainFrame::OnQueryEndSession()
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    // The state must be set before WM_CLOSE is sent: OnClose reads it to tell the end of the
    // session from an ordinary exit.
    mi.nProgState.store(PROGSTATE_SYSTEM_SHUTDOWN);
    mi.dwTraceFlags.store(0);
}

void CMainFrame::OnClose()
{
    const HWND hWnd = m_hWnd.load();
    if (hWnd == nullptr) return;
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    const bool bSessionEnd = mi.nProgState.load() == PROGSTATE_SYSTEM_SHUTDOWN;
    // The session-end state is kept, not overwritten with the ordinary shutdown state, so code
    // that reads it later can still tell the two apart.
    if (!bSessionEnd) mi.nProgState.store(PROGSTATE_SHUTDOWN);
    // The timer goes first so that no further tick is produced for connections that are about to
    // end.
    if (m_bTimer) ::KillTimer(hWnd, TIMER_ID);
    m_bTimer = false;
    if (CZDasApp* pApp = CZDasApp::GetApp()) pApp->StopExtInterfaces(bSessionEnd);
    {
        // The inner block gives the connection list back before the next steps. Posting only
        // requests the end of the threads; nothing here waits for them.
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
    // This wait must stay outside the block above: objects leave the list in their destructors,
    // which could not happen while the list is held here. It is bounded by m_dwVBComWaitMs, so a
    // user program that keeps its reference cannot hold up the close for good.
    CObjectList<CCVBComItf>::WaitAllGone(m_dwVBComWaitMs);
    // The observer hears of the close while the window still exists; Destroy then clears m_hWnd,
    // which makes a second OnClose return at its first check.
    if (m_pObserver != nullptr) m_pObserver->OnClosed();
    Destroy();
    ::PostQuitMessage(0);
}

void CMainFrame::Repaint()
{
    if (m_pObserver != nullptr) m_pObserver->OnRepaint();
}

// ---- menu and status page ----

tagMenu CMainFrame::MakeMenu()
{
    tagMenu menu;
    // The view gives one button to each command in this order and has room for six, which these
    // entries fill exactly. A new command also needs a case in OnCommand and another button in the
    // view.
    menu.items = {{"&Exit", 0, false, {{"E&xit", ID_APP_EXIT_CMD}}},
                  {"&Diagnostic",
                   0,
                   false,
                   {{"Server", ID_SERVER_LIST_CMD},
                    {"Request List", ID_REQUEST_LIST_CMD},
                    {"Errors", ID_ERROR_LIST_CMD},
                    {"External interfaces", ID_ITF_LIST_CMD}}},
                  {"&Info", 0, false, {{"&About ZDas...", ID_APP_ABOUT_CMD}}}};
    return menu;
}

void CMainFrame::TranslateMenu()
{
    // Starting again from the built-in texts keeps a repeated call from translating texts that are
    // already translated.
    m_menu = MakeMenu();
    CStdText::TranslateMenu(m_menu);
    Repaint();
}

std::string CMainFrame::GetMenuHelp(UINT nID) const
{
    std::string text;
    // A failed lookup and an empty text both fall back to the general "NoHelp" text.
    if (FAILED(CStdText::GetMenuHelpText(nID, text)) || text.empty()) CStdText::GetText("Menus", "NoHelp", text);
    return text;
}

std::string CMainFrame::GetTitle() const
{
    return TITLE;
}

tagStatusCounts CMainFrame::GetStatusCounts()
{
    tagStatusCounts counts;
    {
        std::vector<_ERROR_INFO> errors;
        CBasicError::GetErrorList(errors);
        counts.nErrors = static_cast<int>(errors.size());
    }
    {
        // Both connection counters come from one pass over the held list, so nConnected cannot
        // exceed nNetObjs. The counters of the other sources are read one after another and may
        // belong to slightly different moments.
        CUseObjList<CNetObj> netObjs;
        for (CNetObj* pNetObj : netObjs) {
            ++counts.nNetObjs;
            counts.nConnected += pNetObj->IsConnected() ? 1 : 0;
        }
    }
    counts.nVBComItfs = static_cast<int>(CObjectList<CCVBComItf>::GetObjectCount());
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false))
        counts.nRequests = static_cast<int>(pList->GetCount());
    if (CZDasApp* pApp = CZDasApp::GetApp()) counts.nModules = static_cast<int>(pApp->GetExtItfList().size());
    return counts;
}

std::vector<std::string> CMainFrame::GetStatusLines()
{
    const tagStatusCounts c = GetStatusCounts();
    std::vector<std::string> lines(5);
    // The "%i" strings list the types of the arguments that follow, so they must be changed
    // together with the arguments; the wording comes from the text table under the given key.
    CStdText::Format("Text", "IDS_MAIN_PAGE_00", "%i", lines[0], c.nErrors);
    CStdText::Format("Text", "IDS_MAIN_PAGE_01", "%i%i", lines[1], c.nNetObjs, c.nConnected);
    CStdText::Format("Text", "IDS_MAIN_PAGE_02", "%i", lines[2], c.nVBComItfs);
    CStdText::Format("Text", "IDS_MAIN_PAGE_03", "%i", lines[3], c.nRequests);
    CStdText::Format("Text", "IDS_MAIN_PAGE_04", "%i", lines[4], c.nModules);
    return lines;
}

// ---- list dialogs ----

tagDasListDlg CMainFrame::MakeRequestList() const
{
    tagDasListDlg spec;
    spec.nDlgId = DLG_REQUESTS;
    spec.strTitle = Text("Text", "IDS_REQUEST_TITLE");
    spec.strHeader = Text("Text", "IDS_REQUEST_HEADER");
    spec.strOk = Text("Buttons", "BT_IDOK");
    // The rows are made from a copy of the requests, so formatting does not work on the live list.
    // Without a request list the dialog opens empty.
    std::vector<tagClientRequestEntry> entries;
    if (CClientRequestList* pList = CClientRequestList::GetThisPtr(false)) pList->CopyRequestList(entries);
    spec.lines.reserve(entries.size());
    for (const tagClientRequestEntry& entry : entries) {
        std::string row, detail;
        entry.GetInfo(spec.strHeader, row, detail);
        spec.lines.emplace_back(std::move(row), std::move(detail));
    }
    return spec;
}

tagDasListDlg CMainFrame::MakeServerList() const
{
    tagDasListDlg spec;
    spec.nDlgId = DLG_SERVERS;
    spec.strTitle = Text("Text", "IDS_SERVERLIST_TITLE");
    spec.strHeader = Text("Text", "IDS_SERVERLIST_HEADER");
    spec.strOk = Text("Buttons", "BT_IDOK");
    CUseObjList<CNetObj> netObjs;
    for (CNetObj* pNetObj : netObjs) {
        std::string row, detail;
        pNetObj->GetInfo(row, detail);
        spec.lines.emplace_back(std::move(row), std::move(detail));
    }
    return spec;
}

tagDasListDlg CMainFrame::MakeErrorList() const
{
    tagDasListDlg spec;
    spec.nDlgId = DLG_ERRORS;
    spec.strTitle = Text("Text", "IDS_ERROR_HIST_TITLE");
    spec.strHeader = Text("Text", "IDS_ERROR_HIST_HEADER");
    spec.strOk = Text("Buttons", "BT_IDOK");
    spec.strButton1 = Text("Buttons", "BT_ClsList");
    spec.strButton2 = Text("Buttons", "BT_CREATE_LOG_FILE");
    std::vector<_ERROR_INFO> errors;
    CBasicError::GetErrorList(errors);
    const std::string format = DasListFormatHeader(spec.strHeader);
    char number[32];
    for (const _ERROR_INFO& info : errors) {
        // Negative numbers are HRESULT style codes and shown in hex: -2147467259 becomes
        // 0x80004005. Both forms are ten characters wide, which keeps the column aligned. The cast
        // to ULONG cuts the value to 32 bits before it is widened, so no sign bits appear where
        // long is longer.
        if (info.lErrorNo < 0)
            std::snprintf(number, sizeof number, "0x%8lx",
                          static_cast<unsigned long>(static_cast<ULONG>(info.lErrorNo)));
        else
            std::snprintf(number, sizeof number, "%10li", static_cast<long>(info.lErrorNo));
        const std::string when = COleDateTime(info.tTime).Format("%H:%M:%S");
        spec.lines.emplace_back(DasListFormatLine(format, {when, number, info.strErrorMsg}),
                                CBasicError(info).FormatReport());
    }
    return spec;
}

tagDasListDlg CMainFrame::MakeItfList() const
{
    tagDasListDlg spec;
    spec.nDlgId = DLG_MODULES;
    spec.strTitle = Text("Text", "IDS_ITF_LIST_TITLE");
    spec.strHeader = Text("Text", "IDS_ITF_LIST_HEADER");
    spec.strOk = Text("Buttons", "BT_IDOK");
    spec.strButton1 = Text("Buttons", "BT_ShowExtItfWin");
    CZDasApp* pApp = CZDasApp::GetApp();
    if (pApp == nullptr) return spec;
    const std::string format = DasListFormatHeader(spec.strHeader);
    const std::string states = Text("Text", "IDS_ITF_STATES");
    // Each entry yields exactly one row, even without a module or after a failed call.
    // OnListDlgButton depends on this, as it uses the row number as index into the same list.
    for (const tagExtItfEntry& entry : pApp->GetExtItfList()) {
        LONG lState = ITF_ERROR;
        std::string name, version;
        if (entry.pModule != nullptr) {
            try {
                tagItfSTATE state = ITF_ERROR;
                BSTR bstrName = nullptr, bstrVersion = nullptr;
                // A failure is raised as an exception so that error codes and thrown errors end in
                // the same handler: the row shows the error state without name and version, and
                // the remaining modules are still listed.
                if (FAILED(entry.pModule->GetState(&state))) _com_issue_error(E_FAIL);
                const HRESULT hr = entry.pModule->GetVersionInfo(&bstrName, &bstrVersion);
                // Both strings are copied and freed before hr is checked, so a failed call that
                // has already filled one of them does not leak it.
                name = FromBstr(bstrName);
                version = FromBstr(bstrVersion);
                ::SysFreeString(bstrName);
                ::SysFreeString(bstrVersion);
                if (FAILED(hr)) _com_issue_error(hr);
                lState = state;
            } catch (...) {
                lState = ITF_ERROR;
                name.clear();
                version.clear();
            }
        }
        // States count from 0 and fields from 1, so state 2 takes the third field of the text. A
        // state beyond the last field shows an empty text.
        const std::string stateText = Field(states, static_cast<int>(lState) + 1);
        std::string detail;
        CStdText::Format("Text", "IDS_EXTITF_FORMAT_LONG", "%s%s%s%s", detail, name, version, entry.strProgId,
                         stateText);
        spec.lines.emplace_back(DasListFormatLine(format, {name, stateText}), detail);
    }
    return spec;
}

void CMainFrame::OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg)
{
    if (nDlgId == DLG_MODULES) {
        if (nButton != 0) return;
        CZDasApp* pApp = CZDasApp::GetApp();
        // The row comes from the dialog's snapshot, so it is checked against the present module
        // list before use; -1 means that no row is selected.
        const int nLine = m_spUi->GetAnchorLine(pDlg);
        if (pApp == nullptr || nLine < 0) return;
        const auto& modules = pApp->GetExtItfList();
        if (static_cast<std::size_t>(nLine) >= modules.size()) return;
        const IZarvoExtItfPtr& pModule = modules[static_cast<std::size_t>(nLine)].pModule;
        if (pModule == nullptr) return;
        try {
            const HRESULT hr = pModule->ShowInfo(m_spUi->GetDlgWindow(pDlg));
            // The failure code is thrown so that it reaches the error list the same way as an
            // exception from the module.
            if (FAILED(hr)) _com_issue_error(hr);
        } catch (...) {
            CBasicError error = CBasicError::FromCurrentException("CMainFrame::OnListDlgButton");
            error.AddToList();
        }
        return;
    }
    // The dialog number is not tested from here on, because apart from the module list only the
    // error list defines extra buttons. A button added to the request or server list would
    // otherwise clear or save the errors.
    if (nButton == 0) {
        CBasicError::ClearErrorList();
        m_spUi->ClearList(pDlg);
        Repaint();
    } else if (nButton == 1) {
        std::string strPath;
        // Without a writer, or when writing fails, no confirmation appears. On success the writer
        // has filled in the path that the message shows.
        if (!m_writeLog || !m_writeLog(strPath)) return;
        std::string text;
        CStdText::Format("Text", "IDS_SAVE_TO_LOG", "%s", text, strPath);
        m_spUi->MessageBox(text, TITLE, pDlg);
    }
}

void CMainFrame::OnCommand(UINT nID)
{
    switch (nID) {
    case ID_APP_EXIT_CMD:
        OnClose();
        break;
    case ID_APP_ABOUT_CMD:
        m_spUi->ShowAbout();
        break;
    case ID_REQUEST_LIST_CMD:
        m_spUi->ShowList(MakeRequestList(), this);
        break;
    case ID_SERVER_LIST_CMD:
        m_spUi->ShowList(MakeServerList(), this);
        break;
    case ID_ERROR_LIST_CMD:
        m_spUi->ShowList(MakeErrorList(), this);
        break;
    case ID_ITF_LIST_CMD:
        m_spUi->ShowList(MakeItfList(), this);
        break;
    default:
        break;
    }
}

void CMainFrame::OnCloseBox()
{
    OnClose();
}

LRESULT CMainFrame::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = reinterpret_cast<CMainFrame*>(::GetWindowLongPtr(hWnd, GWLP_USERDATA));
    // Messages that arrive during creation, before the user data is set, get the default handling.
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
    case WM_MAIN_REPAINT_STATUS:
        pThis->Repaint();
        return 0;
    case WM_QUERYENDSESSION_MSG:
        // The close runs before Windows hears that it may end the session.
        pThis->OnQueryEndSession();
        ::SendMessage(hWnd, WM_CLOSE, 0, 0);
        return 1;
    case WM_COMMAND_MSG:
        // The low word of wParam holds the command number; the high word carries the notification
        // source and is cut off.
        pThis->OnCommand(static_cast<UINT>(wParam & 0xFFFF));
        return 0;
    case WM_CLOSE:
        // The default handling of WM_CLOSE would destroy the window, which OnClose has already
        // done through Destroy, so the message ends here.
        pThis->OnClose();
        return 0;
    default:
        return ::DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

// The view calls this from its own timer; a false result means that WM_QUIT was read and exit code
// was stored.
bool PumpMainFrameMessages(int* pExitCode)
{
    return dcs::win::PumpQueuedMessages(pExitCode);
}
