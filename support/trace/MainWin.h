// The main window of the trace window program: keeps the newest lines for display, shows as
// many as fit (scrolled by its own scroll bar), and appends every line to rotating log files.
//
// Lines arrive on any thread (DeliverLine, from the COM calls); the display and the log are
// served on the window's thread by a one-second timer: refresh the view, then append the
// queued lines to the current log file. The logs lie beside the program: "<program>_1.log",
// "_2.log" and "_3.log", each written until it passes 2 MB, then the next one is started anew.
// The buttons clear the view, save the display buffer to "<program>.log" and open that file
// in the editor named by the environment variable "editor".
//
// The class is the window's logic; it runs under the Qt view (qt/TraceViewQt.h adds the scroll
// bar widget and the keys) and headless.
#pragma once

#include "platform/ui/Dialog.h"
#include "platform/win/Sync.h"
#include "support/trace/Resize.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class CMainWin : public CDialog
{
  public:
    // Dialog template and controls.
    static constexpr int IDD = 102;
    static constexpr int IDC_LINES = 201;
    static constexpr int IDC_CLEAR = 202;
    static constexpr int IDC_TEST_LINES = 203;
    static constexpr int IDC_SAVE = 204;
    static constexpr int IDC_STATUS = 206;
    static constexpr int IDI_MAIN = 207;
    static constexpr int IDC_VSCROLL = 210;
    static constexpr int IDC_OPEN_LOG = 211;
    static constexpr UINT_PTR TIMER_ID = 1;
    static constexpr UINT TIMER_MS = 1000;
    // A log file is left for the next one once it is larger than this.
    static constexpr long long LOG_FILE_LIMIT = 0x200000;
    // Pixel height of a line of the view, and the frame and scroll bar heights of the edit control.
    static constexpr int LINE_PIXELS = 14;
    static constexpr int FRAME_PIXELS = 4;
    static constexpr int HSCROLL_PIXELS = 17;

    // Scroll codes (the low word of a vertical-scroll message) and the keys that scroll.
    static constexpr UINT SB_LINEUP = 0;
    static constexpr UINT SB_LINEDOWN = 1;
    static constexpr UINT SB_PAGEUP = 2;
    static constexpr UINT SB_PAGEDOWN = 3;
    static constexpr UINT SB_THUMBPOSITION = 4;
    static constexpr UINT SB_THUMBTRACK = 5;
    static constexpr UINT SB_TOP = 6;
    static constexpr UINT SB_BOTTOM = 7;
    static constexpr UINT SB_ENDSCROLL = 8;
    static constexpr UINT VK_PRIOR = 0x21;
    static constexpr UINT VK_NEXT = 0x22;
    static constexpr UINT VK_END = 0x23;
    static constexpr UINT VK_HOME = 0x24;
    static constexpr UINT VK_UP = 0x26;
    static constexpr UINT VK_DOWN = 0x28;

    // strProgramPath: the program file (native path); the log files lie beside it.
    // bHoldServerLock: the window keeps the server running while it is open (a program started
    // by hand); a program started by COM ends when its clients are gone.
    explicit CMainWin(const std::string& strProgramPath, bool bHoldServerLock = true);
    ~CMainWin() override;

    static dcs::ui::DialogTemplate MakeTemplate();

    // Hands a text to the main window when one exists (any thread); false when there is none.
    static bool DeliverLine(std::string_view text);

    // add-line: carriage returns become blanks; every line of the text goes to the display
    // buffer and the log queue; the buffer keeps the newest (maximum - 1) lines. Any thread.
    void AddLine(std::string_view text);
    // Redraws the line view when forced or when lines were added.
    void Refresh(bool bForced);
    // Appends the log queue to the current log file.
    void WriteLog();
    // Page up, page down, end, home, up and down scroll the view; other keys do nothing.
    void KeyboardScroll(UINT nVirtKey);
    // A scroll bar action (SB_...); nPos is the thumb position of SB_THUMBPOSITION.
    void OnVScroll(UINT nSBCode, int nPos);

    BOOL OnInitDialog() override;
    void OnSize(UINT nType, int cx, int cy) override;
    void OnTimer(UINT_PTR nIDEvent) override;
    BOOL OnCommand(UINT id, UINT code) override;
    void OnClose() override;
    void OnDestroy() override;
    void OnOK() override;
    void OnCancel() override;

    // State, read on the window's thread (the view and tests).
    int VisibleLines() const { return m_nVisibleLines; }
    int ScrollPos() const { return m_nScrollPos; }
    int ScrollMax() const { return m_nScrollMax; }
    std::vector<std::string> DisplayLines() const;
    std::size_t LogQueueSize() const;
    std::string StatusText() const;
    bool IsClosing() const { return m_bClosing.load(); }
    const std::string& CurrentLogFile() const { return m_strLogFile; }
    // "<program>_n.log" (n 1 to 3) and "<program>.log".
    std::string LogFileName(int n) const;
    std::string SavedFileName() const;

    // The view's part: called whenever the scroll bar's position or range changes.
    void SetScrollListener(std::function<void(int nPos, int nMax, int nPage)> listener);
    // Called when the window has closed and the program's message loop should end.
    void SetQuitHandler(std::function<void()> handler) { m_onQuit = std::move(handler); }

  private:
    void _AddLineLocked(std::string&& line);
    void _UpdateStatus();
    void _ApplyStatus();
    void _SetScroll(int nPos, int nMax);
    void _ChooseLogFile();
    void _Clear();
    void _Save();
    void _OpenSavedFile();
    void _AddTestLines();
    void _Close();

    std::string m_strProgramBase; // the program's path without extension
    std::string m_strSavedFile;
    bool m_bHoldServerLock;

    mutable CRITICAL_SECTION m_csBuffer; // guards the two queues and the status text
    std::string m_strStatus;
    std::atomic<bool> m_bStatusChanged{false};
    std::atomic<bool> m_bChanged{false};
    std::atomic<bool> m_bClosing{false};
    CResize m_Resize;
    std::deque<std::string> m_DisplayBuffer;
    std::deque<std::string> m_LogQueue;
    bool m_bTruncate = false;
    std::string m_strLogFile;

    int m_nVisibleLines = 14;
    int m_nScrollPos = 0;
    int m_nScrollMax = 0;
    std::string m_strLastView;
    int m_nTestLine = 0;
    std::function<void(int, int, int)> m_onScroll;
    std::function<void()> m_onQuit;
};
