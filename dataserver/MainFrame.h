// The data server's main window as far as the process frame needs it: the one-second timer
// that drives the connections and the clean-up of stopped requests, the messages 1028 and 1030
// of the request list, the end of the Windows session, and the close that starts the stop.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <atomic>

constexpr UINT WM_QUERYENDSESSION_MSG = 0x0011;
constexpr UINT WM_COMMAND_MSG = 0x0111;
constexpr UINT ID_APP_EXIT_CMD = 0xE141;

class CMainFrame
{
  public:
    static constexpr UINT_PTR TIMER_ID = 1;
    static constexpr UINT TIMER_MS = 1000;
    // Stopped requests are cleaned up when this much time passed since the last clean-up.
    static constexpr DWORD CLEANUP_INTERVAL_MS = 20000;
    // How long the close waits for the VBComItf objects to go.
    static constexpr DWORD VBCOM_WAIT_MS = 5000;

    CMainFrame() = default;
    ~CMainFrame();
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;

    // Creates the window on the calling thread and makes it the data server's main window.
    bool Create();
    HWND GetSafeHwnd() const { return m_hWnd.load(); }
    void StartTimer();
    // Destroys the window (if it still exists) and forgets it as the main window.
    void Destroy();

    void OnTimer();
    void OnNewData(DWORD dwRequestID);
    void OnNewNetStatus(DWORD dwRequestID);
    // Windows ends the session: program state 0x8000 and no more trace output.
    void OnQueryEndSession();
    // The window's part of the stop; the message loop ends.
    void OnClose();

  private:
    static LRESULT WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    std::atomic<HWND> m_hWnd{nullptr};
    bool m_bTimer = false;
    DWORD m_dwLastCleanUp = 0;
};
