// The data server's main window: its one-second timer that drives the connections and the
// clean-up of stopped requests, the messages 1028 and 1030 of the request list, the end of the
// Windows session, the close that starts the stop, the status page of five counters and the
// four diagnostic lists of its menu (connections, requests, errors, interface modules).
//
// The window is a plain model on a message window of the main thread; a view (MainFrameUi.h)
// shows it when there is a display. Without one only the model runs.
#pragma once

#include "dataserver/MainFrameUi.h"
#include "foundation/dialogs/UsesListDlg.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/WinTypes.h"

#include <atomic>
#include <functional>
#include <memory>

constexpr UINT WM_QUERYENDSESSION_MSG = 0x0011;
constexpr UINT WM_COMMAND_MSG = 0x0111;

// The five counters of the status page.
struct tagStatusCounts {
    int nErrors = 0;
    int nNetObjs = 0;
    int nConnected = 0;
    int nVBComItfs = 0;
    int nRequests = 0;
    int nModules = 0;
};

class CMainFrame : public CUsesListDlg, public CMainFrameModel
{
  public:
    static constexpr UINT_PTR TIMER_ID = 1;
    static constexpr UINT TIMER_MS = 1000;
    // Stopped requests of lost connections are cleaned up when more than this many seconds
    // lie between now and the last clean-up (in either direction).
    static constexpr long CLEANUP_INTERVAL_S = 20;
    // How long the close waits for the VBComItf objects to go.
    static constexpr DWORD VBCOM_WAIT_MS = 5000;
    // The list dialogs.
    static constexpr int DLG_REQUESTS = 0;
    static constexpr int DLG_SERVERS = 1;
    static constexpr int DLG_ERRORS = 2;
    static constexpr int DLG_MODULES = 3;

    CMainFrame();
    ~CMainFrame() override;
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // Creates the window on the calling thread and makes it the data server's main window.
    bool Create();
    HWND GetSafeHwnd() const { return m_hWnd.load(); }
    void StartTimer();
    bool IsTimerRunning() const { return m_bTimer; }
    // Destroys the window (if it still exists) and forgets it as the main window.
    void Destroy();

    void OnTimer();
    void OnNewData(DWORD dwRequestID);
    void OnNewNetStatus(DWORD dwRequestID);
    // Windows ends the session: program state 0x8000 and no more trace output.
    void OnQueryEndSession();
    // The window's part of the stop; the message loop ends.
    void OnClose();

    // Menu 128 with the texts of section Menus.
    static tagMenu MakeMenu();
    // The status page.
    static tagStatusCounts GetStatusCounts();
    std::vector<std::string> GetStatusLines() override;
    // The list dialogs as they open.
    tagDasListDlg MakeRequestList() const;
    tagDasListDlg MakeServerList() const;
    tagDasListDlg MakeErrorList() const;
    tagDasListDlg MakeItfList() const;
    // The extra buttons of the list dialogs.
    void OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg) override;

    // CMainFrameModel
    std::string GetTitle() const override;
    const tagMenu& GetMenu() const override { return m_menu; }
    std::string GetMenuHelp(UINT nID) const override;
    void OnCommand(UINT nID) override;
    void OnCloseBox() override;

    // The dialogs and boxes (MakeMainFrameUi() unless replaced); the view that shows the page.
    void SetUi(std::unique_ptr<CMainFrameUi> spUi) { m_spUi = std::move(spUi); }
    void SetObserver(CMainFrameObserver* pObserver) { m_pObserver = pObserver; }
    // The menu translated once the text table is loaded.
    void TranslateMenu();
    // Where the error list is saved (ZDas.log beside the program).
    void SetLogWriter(std::function<bool(std::string& strPath)> writer) { m_writeLog = std::move(writer); }
    // The close's wait for the VBComItf objects.
    void SetVBComWait(DWORD dwMs) { m_dwVBComWaitMs = dwMs; }

  private:
    static LRESULT WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void Repaint();

    std::atomic<HWND> m_hWnd{nullptr};
    bool m_bTimer = false;
    COleDateTime m_tLastCleanUp{0.0};
    tagMenu m_menu;
    std::unique_ptr<CMainFrameUi> m_spUi;
    CMainFrameObserver* m_pObserver = nullptr;
    std::function<bool(std::string&)> m_writeLog;
    DWORD m_dwVBComWaitMs = VBCOM_WAIT_MS;
};
