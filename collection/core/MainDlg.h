// The collection service's main window, as a model.
//
// CMainDlg keeps the window's logic: the status lines (program state, errors, shift, clients,
// requests, TCP interface, HMI link), the menu and its commands, the three list dialogs, the
// close and exit rules, and the one-shot timer that starts the service thread. It lives on the
// main thread, which receives its messages through a message-only window (timer 1, WM_USER+10,
// repaint requests); the program's message loop dispatches them. It runs without a display: a
// view (MainDlgView.h) is made only when there is a screen, and shows what the model holds.
//
// What the window shows of the rest of the service comes through CMainDlgSources; the service
// thread is made by a factory. The program connects the real objects, tests small fakes.
#pragma once

#include "collection/core/DcsObjects.h"
#include "collection/core/EventList.h"
#include "collection/core/MainDlgBase.h"
#include "collection/core/MainDlgUi.h"
#include "foundation/StdText.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/win/Messages.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The service thread as the window starts and stops it.
class CMainDlgServiceThread
{
  public:
    virtual ~CMainDlgServiceThread() = default;
    // Starts the thread; an error is thrown.
    virtual void Start() = 0;
    virtual bool IsStarted() const = 0;
    // Posts WM_QUIT to the thread.
    virtual void PostQuit() = 0;
    // Waits at most dwMilliseconds for the thread's end; true when it ended.
    virtual bool WaitForEnd(DWORD dwMilliseconds) = 0;
    // The thread is inside CDcs::Finish (writing the result files).
    virtual bool IsFinishing() const = 0;
};
using PFN_MAKE_SERVICE_THREAD = std::function<std::unique_ptr<CMainDlgServiceThread>()>;

class CMainDlg : public CMainDlgBase, public CProcessEvents
{
  public:
    // Dialog template 210, menu 129 and their ids.
    static constexpr int IDD = 210;
    static constexpr int IDR_MENU = 129;
    static constexpr int IDI_BIG = 216;
    // The status lines' ids: CMainDlgBase; this window adds the HMI link's line.
    static constexpr int IDC_L_VISI = 1000;
    static constexpr UINT ID_EXIT = 32773;
    static constexpr UINT WM_ENABLE_EXIT = WM_USER + 10; // 1034
    static constexpr UINT WM_REPAINT = WM_USER + 11;
    static constexpr UINT WM_MAINDLG_COMMAND = 0x0111; // WM_COMMAND: a menu command (wParam)
    static constexpr UINT_PTR TIMER_START = 1;
    static constexpr UINT START_DELAY_MS = 2000;
    static constexpr UINT START_DELAY_CONNECTED_MS = 10;
    static constexpr DWORD STOP_WAIT_MS = 20000;

    // Names the calling thread "CMainDlg" and keeps it as the main thread; registers with the
    // event list.
    CMainDlg(std::shared_ptr<CMainDlgSources> spSources, PFN_MAKE_SERVICE_THREAD pfnMakeThread);
    ~CMainDlg() override;

    // The window's creation: the message window, the menu from the text file, InitTexts, the
    // start timer (10 ms when the HMI link is connected, else 2000 ms). False when the message
    // window cannot be made.
    bool Create();
    // Destroying the window: on the main thread StopDCS and the window goes; on another thread
    // WM_QUIT is posted to the main thread instead and the window stays.
    void Destroy();
    bool IsCreated() const { return m_hWnd.load() != nullptr; }
    HWND GetMessageWindow() const { return m_hWnd.load(); }
    DWORD GetMainThreadId() const { return m_dwMainThreadId; }

    // ---- handlers (the message window calls them; tests too) ----
    // Timer 1 fires once: killed, and StartDCS when the program state is 1.
    void OnTimer(UINT_PTR nIDEvent);
    // wParam 1: the exit item enabled (lParam 0) or greyed (lParam 3).
    void OnEnableExit(WPARAM wParam, LPARAM lParam);
    // The close box: CMainDlgBase::OnCloseQuery.
    // The exit command: OK to the question posts WM_QUIT to the main thread.
    void OnExit();
    // Computes every status line (the HMI link's too).
    void OnPaint();
    // Asks for a repaint from any thread (one pending request at a time).
    void Invalidate();

    void StartDCS();
    void StopDCS();
    bool HasServiceThread() const { return m_spDcsThread != nullptr; }
    // How long StopDCS waits for the service thread (STOP_WAIT_MS; tests shorten it).
    void SetStopWait(DWORD dwMilliseconds) { m_dwStopWaitMs = dwMilliseconds; }

    void InitTexts();

    // ---- list dialogs and menu commands: CMainDlgBase (the exit command: OnExit) ----
    // The lines of the three lists and the list dialogs' buttons: CMainDlgBase.

    // ---- event receiver ----
    void ProcessEvent(const tagEventEntry& entry) override;

    // ---- what a view shows (texts, caption, commands: CMainDlgBase) ----
    // The control texts kept by the model (as a dialog's SetDlgItemText).
    void SetDlgItemText(int nID, const std::string& strText);
    bool IsMenuItemEnabled(UINT nID) const override;
    int GetIconId() const override { return IDI_BIG; }
    void SetObserver(CMainDlgObserver* pObserver);

    // The template's texts of the status lines, frames and captions.
    static std::map<int, std::string> TemplateTexts();
    static tagMenu MakeMenu();

    // The main window, while one exists.
    static CMainDlg* GetThis() noexcept;

  private:
    static LRESULT WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void NotifyObserver();
    // The list is repainted at once.
    void OnErrorsCleared() override;
    void OnOtherCommand(UINT nID) override;

    PFN_MAKE_SERVICE_THREAD m_pfnMakeThread;
    std::unique_ptr<CMainDlgServiceThread> m_spDcsThread;
    DWORD m_dwMainThreadId;
    DWORD m_dwStopWaitMs = STOP_WAIT_MS;
    std::atomic<HWND> m_hWnd{nullptr};       // written on the main thread, read by posters
    std::map<UINT, bool> m_menuEnabled;      // under m_lock
    CMainDlgObserver* m_pObserver = nullptr; // under m_lock
    std::atomic<bool> m_bRepaintPending{false};
};
