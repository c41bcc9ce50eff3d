/*
 * Ties the main window's life to the service thread's. Create makes a message-only window and arms
 * a timer, and the timer's tick builds and starts the service thread through the factory. Events
 * and Invalidate post messages to that window, and WndProc passes them to the handlers, which
 * change the model under m_lock and then tell the observer. Destroy stops the service thread
 * before it removes the window. The object has to be constructed on the thread that pumps the
 * messages, because the id kept there decides who may destroy the window and who may notify.
 */
#include "collection/core/MainDlg.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/ProgramHelpers.h"
#include "foundation/BasicError.h"
#include "platform/win/Threads.h"

#include <cstdio>

namespace
{

std::atomic<CMainDlg*> g_pMainDlg{nullptr};

} // namespace

CMainDlg::CMainDlg(std::shared_ptr<CMainDlgSources> spSources, PFN_MAKE_SERVICE_THREAD pfnMakeThread)
    : CMainDlgBase(tagMainDlgRules{}, std::move(spSources), TemplateTexts(), MakeMenu()), CProcessEvents(false),
      m_pfnMakeThread(std::move(pfnMakeThread)), m_dwMainThreadId(::GetCurrentThreadId())
{
    dcs::win::SetThreadName(static_cast<DWORD>(-1), "CMainDlg");
    // IsMenuItemEnabled takes an id missing from this map as disabled, so a new menu command needs
    // an entry here or OnCommand drops it.
    for (UINT id : {ID_ERROR_LIST, ID_REQUEST_LIST, ID_CLIENT_LIST, ID_INFO, ID_EXIT})
        m_menuEnabled[id] = true;
    g_pMainDlg.store(this);
    // Registered last, when the members are ready for ProcessEvent. Until Create has stored the
    // window, events are dropped there.
    RegisterEvents();
}

CMainDlg::~CMainDlg()
{
    UnregisterEvents();
    CMainDlg* pThis = this;
    // Clears the pointer only if it still names this object; a later instance that has replaced it
    // stays registered.
    g_pMainDlg.compare_exchange_strong(pThis, nullptr);
    // The exchange lets just one of Destroy and the destructor get the handle. The user data is
    // zeroed first, so messages sent during DestroyWindow go to DefWindowProc and not to this
    // object.
    if (HWND hWnd = m_hWnd.exchange(nullptr)) {
        ::SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        ::DestroyWindow(hWnd);
    }
}

CMainDlg* CMainDlg::GetThis() noexcept
{
    return g_pMainDlg.load();
}

std::map<int, std::string> CMainDlg::TemplateTexts()
{
    std::map<int, std::string> texts = SharedTemplateTexts();
    texts[IDC_L_RUN_MODE] = "Run Mode          :  ?Active";
    texts[IDC_L_ERRORS] = "Errors in List    :  ?10";
    texts[IDC_L_VISI] = "VisiWin connected :  ?False";
    return texts;
}

tagMenu CMainDlg::MakeMenu()
{
    return MakeListsMenu({{"E&xit", ID_EXIT, false, {}}});
}

bool CMainDlg::Create()
{
    if (m_hWnd.load() != nullptr) return true;
    HWND hWnd = dcs::win::CreateMessageWindow(&CMainDlg::WndProc, "CMainDlg", reinterpret_cast<LONG_PTR>(this));
    if (hWnd == nullptr) return false;
    m_hWnd.store(hWnd);
    {
        // The lock ends with this block: InitTexts takes m_lock itself, and a std::mutex locked
        // twice by one thread deadlocks.
        std::lock_guard<std::mutex> guard(m_lock);
        CStdText::TranslateMenu(m_menu);
    }
    InitTexts();
    ::SetTimer(hWnd, TIMER_START, m_spSources->IsVisiConnected() ? START_DELAY_CONNECTED_MS : START_DELAY_MS, nullptr);
    return true;
}

void CMainDlg::Destroy()
{
    if (::GetCurrentThreadId() != m_dwMainThreadId) {
        ::PostThreadMessage(m_dwMainThreadId, WM_QUIT, 0, 0);
        return;
    }
    // The window still exists during the wait, so the service thread can go on posting to it while
    // it ends.
    StopDCS();
    if (HWND hWnd = m_hWnd.exchange(nullptr)) {
        ::SetWindowLongPtr(hWnd, GWLP_USERDATA, 0);
        ::DestroyWindow(hWnd);
    }
}

LRESULT CMainDlg::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = reinterpret_cast<CMainDlg*>(::GetWindowLongPtr(hWnd, GWLP_USERDATA));
    if (pThis == nullptr) return ::DefWindowProc(hWnd, uMsg, wParam, lParam);
    switch (uMsg) {
    case WM_TIMER:
        pThis->OnTimer(static_cast<UINT_PTR>(wParam));
        return 0;
    case WM_ENABLE_EXIT:
        pThis->OnEnableExit(wParam, lParam);
        return 0;
    case WM_REPAINT:
        // Reset before the lines are computed, so a change made during OnPaint can queue another
        // repaint. Reset afterwards, that request would be lost.
        pThis->m_bRepaintPending.store(false);
        pThis->OnPaint();
        return 0;
    case WM_MAINDLG_COMMAND:
        pThis->OnCommand(static_cast<UINT>(wParam & 0xFFFF));
        return 0;
    case WM_CLOSE:
        if (pThis->OnCloseQuery()) pThis->Destroy();
        return 0;
    default:
        return ::DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

void CMainDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != TIMER_START) return;
    // A Windows timer repeats until it is killed; this makes it fire once.
    if (HWND hWnd = m_hWnd.load()) ::KillTimer(hWnd, TIMER_START);
    if (CBasicError::GetModuleInfo().nProgState == PROGSTATE_INIT) StartDCS();
}

void CMainDlg::StartDCS()
{
    // Nothing may be thrown out of here, since the call comes from a window procedure. A failure
    // ends up in the error list instead.
    try {
        m_spDcsThread.reset();
        if (!m_pfnMakeThread) throw CAppError(1, "CDcsThread", "CMainDlg::StartDCS");
        m_spDcsThread = m_pfnMakeThread();
        if (!m_spDcsThread) throw CAppError(1, "CDcsThread", "CMainDlg::StartDCS");
        m_spDcsThread->Start();
    } catch (...) {
        CBasicError::FromCurrentException("CMainDlg::StartDCS").AddToList();
    }
}

void CMainDlg::StopDCS()
{
    if (!m_spDcsThread) return;
    if (m_spDcsThread->IsStarted()) {
        m_spDcsThread->PostQuit();
        // A timeout outside CDcs::Finish gives up the wait. Inside it the loop below goes on
        // without a total limit, in steps of one second so that IsFinishing is asked again each
        // time.
        if (!m_spDcsThread->WaitForEnd(m_dwStopWaitMs) && m_spDcsThread->IsFinishing()) {
            // The thread writes the result files: it is never given up there.
            CAppError(0, "The service thread did not end within 20000 ms; waiting for CDcs::Finish",
                      "CMainDlg::StopDCS")
                .AddToList();
            while (!m_spDcsThread->WaitForEnd(1000)) {
                if (!m_spDcsThread->IsFinishing()) {
                    // Out of CDcs::Finish: the rest of the shutdown gets the usual time.
                    m_spDcsThread->WaitForEnd(m_dwStopWaitMs);
                    break;
                }
            }
        }
    }
    m_spDcsThread.reset();
}

void CMainDlg::OnEnableExit(WPARAM wParam, LPARAM lParam)
{
    if (wParam != 1) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // ProcessEvent sends 3 to grey the item and 0 to enable it; any value but 0 greys.
        m_menuEnabled[ID_EXIT] = (lParam == 0);
    }
    NotifyObserver();
}

bool CMainDlg::IsMenuItemEnabled(UINT nID) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_menuEnabled.find(nID);
    return it != m_menuEnabled.end() && it->second;
}

void CMainDlg::OnExit()
{
    std::string question;
    if (FAILED(CStdText::GetText("Dialog", "IDC_ASK_EXIT", question))) question = "Close Application now?";
    const int answer = m_spUi->MessageBox(question, GetCaption(), MAINDLG_MB_OKCANCEL_QUESTION);
    if (answer == MAINDLG_IDOK) ::PostThreadMessage(m_dwMainThreadId, WM_QUIT, 0, 0);
}

void CMainDlg::OnOtherCommand(UINT nID)
{
    if (nID == ID_EXIT) OnExit();
}

void CMainDlg::InitTexts()
{
    const std::string product = GetVersionInfo("\\StringFileInfo\\?\\ProductName");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Without a product name the default caption stays.
        if (!product.empty()) m_strCaption = product;
    }
    // The three frames appear twice, under two keys each. The entries are applied in order, so a
    // text set through the later key replaces the earlier one.
    const std::pair<int, const char*> keys[] = {
        {IDC_F_PRG_STATUS, "Frame1"},           {IDC_F_SHIFT_INFO, "Frame2"},
        {IDC_F_CLIENT_INFO, "Frame3"},          {IDC_F_PRG_STATUS, "IDC_F_PRG_STATUS"},
        {IDC_L_RUN_MODE, "IDC_L_RUN_MODE"},     {IDC_L_ERRORS, "IDC_L_ERRORS"},
        {IDC_F_SHIFT_INFO, "IDC_F_SHIFT_INFO"}, {IDC_L_SHIFT_ACTIVE, "IDC_L_SHIFT_ACTIVE"},
        {IDC_L_SHIFT_CHAR, "IDC_L_SHIFT_CHAR"}, {IDC_L_SHIFT_BEGIN, "IDC_L_SHIFT_BEGIN"},
        {IDC_L_SHIFT_END, "IDC_L_SHIFT_END"},   {IDC_F_CLIENT_INFO, "IDC_F_CLIENT_INFO"},
        {IDC_L_CLIENTS, "IDC_L_CLIENTS"},       {IDC_L_REQUESTS, "IDC_L_REQUESTS"},
        {IDC_L_TCP_ITF, "IDC_L_TCP_ITF"},
    };
    for (const auto& [id, key] : keys)
        CStdText::SetDlgItemText(*this, id, key);
    m_strYesNo = Text("Text", "IDS_YES_NO");
    NotifyObserver();
}

void CMainDlg::SetDlgItemText(int nID, const std::string& strText)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_texts[nID] = strText;
}

void CMainDlg::OnPaint()
{
    RefreshStatusLines();
    SetStatusLine(IDC_L_VISI, Field(m_strYesNo, m_spSources->IsVisiConnected() ? 1 : 2, "|"));
    NotifyObserver();
}

void CMainDlg::Invalidate()
{
    HWND hWnd = m_hWnd.load();
    if (hWnd == nullptr) return;
    // The first caller finds false and posts; callers after it find true and rely on that message.
    // If the post fails the flag must fall back, or later requests would be swallowed.
    if (m_bRepaintPending.exchange(true)) return;
    if (!::PostMessage(hWnd, WM_REPAINT, 0, 0)) m_bRepaintPending.store(false);
}

void CMainDlg::SetObserver(CMainDlgObserver* pObserver)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pObserver = pObserver;
}

void CMainDlg::NotifyObserver()
{
    // Copied under the lock but called outside it, so the observer can read the model through
    // getters that take m_lock. Calls from other threads notify nobody.
    CMainDlgObserver* pObserver;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pObserver = m_pObserver;
    }
    if (pObserver != nullptr && ::GetCurrentThreadId() == m_dwMainThreadId) pObserver->OnModelChanged();
}

void CMainDlg::OnErrorsCleared()
{
    OnPaint();
}

// ---- event receiver ----

void CMainDlg::ProcessEvent(const tagEventEntry& entry)
{
    HWND hWnd = m_hWnd.load();
    if (hWnd == nullptr) return;
    // Posted rather than changed here, so the menu flag is set on the window's thread whichever
    // thread delivers the event. Exit is greyed while the HMI runs.
    if (entry.nEventType == EVT_VISI_START)
        ::PostMessage(hWnd, WM_ENABLE_EXIT, 1, 3);
    else if (entry.nEventType == EVT_VISI_STOP)
        ::PostMessage(hWnd, WM_ENABLE_EXIT, 1, 0);
}
