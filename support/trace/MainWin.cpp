/*
 * Holds the trace window: lines come in from COM threads, are shown page by page and go to a cycle
 * of three log files. DeliverLine passes a text to AddLine of the current window, which puts each
 * line into a display buffer and a log queue under m_csBuffer and raises flags without touching a
 * control. The window's timer picks up the flags, refreshes status and page, and calls WriteLog to
 * empty the queue. The constructor publishes the window for DeliverLine, and the destructor
 * withdraws it before the final write.
 */
#include "support/trace/MainWin.h"

#include "foundation/BasicError.h"
#include "foundation/CriticalSection.h"
#include "platform/com/Com.h"
#include "platform/win/Environment.h"
#include "platform/win/FileSeam.h"
#include "platform/win/Handle.h"
#include "platform/win/Process.h"
#include "support/trace/TraceSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace
{

// The process-wide pointer to the main window; COM threads read it, the window's thread sets
// and clears it.
std::shared_mutex g_WinLock;
// DeliverLine holds the shared lock for its whole call, so the destructor, which needs the lock
// exclusively to clear the pointer, waits until running deliveries are done.
CMainWin* g_pMainWin = nullptr;

bool FileExists(const std::string& path)
{
    struct stat st {
    };
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

CMainWin::CMainWin(const std::string& strProgramPath, bool bHoldServerLock)
    : CDialog(MakeTemplate()), m_bHoldServerLock(bHoldServerLock)
{
    InitializeCriticalSection(&m_csBuffer);
    // The base name: the program's path without its extension.
    const std::size_t slash = strProgramPath.find_last_of('/');
    // A dot starts an extension only after the last slash: "/opt/bin/tv.exe" gives "/opt/bin/tv",
    // while "/opt/v1.2/tv" stays whole.
    const std::size_t dot = strProgramPath.rfind('.');
    m_strProgramBase = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                           ? strProgramPath.substr(0, dot)
                           : strProgramPath;
    m_strSavedFile = m_strProgramBase + ".log";
    m_strStatus = "lines / max lines: 0 / " + std::to_string(TraceSettings().lMaxLines);
    if (m_bHoldServerLock) CoAddRefServerProcess();
    // Published last, because COM threads may call AddLine from here on and need the critical
    // section to be initialized.
    std::unique_lock<std::shared_mutex> lock(g_WinLock);
    g_pMainWin = this;
}

CMainWin::~CMainWin()
{
    {
        // Withdrawing the window first stops new lines; only then can the last WriteLog empty the
        // queue for good and the critical section be deleted.
        std::unique_lock<std::shared_mutex> lock(g_WinLock);
        if (g_pMainWin == this) g_pMainWin = nullptr;
    }
    // Lines that came in while the window closed are written too.
    try {
        WriteLog();
    } catch (...) {
    }
    if (m_bHoldServerLock) CoReleaseServerProcess();
    DeleteCriticalSection(&m_csBuffer);
}

dcs::ui::DialogTemplate CMainWin::MakeTemplate()
{
    using dcs::ui::ControlKind;
    dcs::ui::DialogTemplate t;
    t.id = IDD;
    // OnInitDialog puts the product version in place of the first "?" of the caption.
    t.caption = "   TraceView                  ***   Zarvo & Co,  Version: ?   ***";
    t.fontName = "Courier New";
    t.fontPoints = 8;
    t.cx = 362;
    t.cy = 163;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    t.controls = {
        {IDC_LINES, ControlKind::Edit, "", 3, 0, 345, 144,
         WS_VISIBLE | WS_BORDER | WS_HSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL},
        // The view puts its scroll bar widget in this place.
        {IDC_VSCROLL, ControlKind::Static, "", 348, 5, 10, 131, WS_VISIBLE | SS_NOPREFIX},
        {IDOK, ControlKind::Button, "E&xit", 313, 146, 45, 15, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {IDC_CLEAR, ControlKind::Button, "&Clear Window", 5, 147, 57, 15, WS_VISIBLE | WS_TABSTOP},
        {IDC_SAVE, ControlKind::Button, "&Save to file", 64, 147, 57, 15, WS_VISIBLE | WS_TABSTOP},
        {IDC_OPEN_LOG, ControlKind::Button, "&Open log file", 123, 147, 57, 15, WS_VISIBLE | WS_TABSTOP},
        {IDC_TEST_LINES, ControlKind::Button, "Button1", 0, 146, 7, 12, 0},
        {IDC_STATUS, ControlKind::Static, "Static", 184, 149, 126, 10, WS_VISIBLE | SS_RIGHT},
    };
    return t;
}

bool CMainWin::DeliverLine(std::string_view text)
{
    std::shared_lock<std::shared_mutex> lock(g_WinLock);
    if (g_pMainWin == nullptr) return false;
    g_pMainWin->AddLine(text);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------------------------

void CMainWin::_AddLineLocked(std::string&& line)
{
    // The caller must hold m_csBuffer. The log gets its copy first, since the move below gives the
    // text away.
    m_LogQueue.push_back(line);
    m_DisplayBuffer.push_back(std::move(line));
}

void CMainWin::AddLine(std::string_view text)
{
    std::string s(text);
    // CR becomes a blank before the split at LF: "a\r\nb" gives "a " and "b". An LF at the end
    // adds no empty line, but "a\n\nb" gives an empty one in the middle.
    std::replace(s.begin(), s.end(), '\r', ' ');
    {
        UseCricticalSection guard(&m_csBuffer, "CMainWin::AddLine");
        std::size_t start = 0;
        for (std::size_t lf = s.find('\n'); lf != std::string::npos; lf = s.find('\n', start)) {
            _AddLineLocked(s.substr(start, lf - start));
            start = lf + 1;
        }
        if (start < s.size()) _AddLineLocked(s.substr(start));
        // A setting below 1 counts as 1. Old lines leave only the display; the log queue is not
        // shortened, so they still go to WriteLog.
        const std::size_t maxLines = static_cast<std::size_t>(std::max<LONG>(TraceSettings().lMaxLines, 1));
        while (m_DisplayBuffer.size() >= maxLines)
            m_DisplayBuffer.pop_front();
    }
    _UpdateStatus();
    m_bChanged = true;
}

// Only prepares the text and raises the flag, since it also runs on COM threads through AddLine;
// _ApplyStatus puts the text into the control.
void CMainWin::_UpdateStatus()
{
    UseCricticalSection guard(&m_csBuffer, "CMainWin::_UpdateStatus");
    char text[96];
    std::snprintf(text, sizeof text, "lines / max lines: %li / %li", static_cast<long>(m_DisplayBuffer.size()),
                  static_cast<long>(TraceSettings().lMaxLines));
    m_strStatus = text;
    m_bStatusChanged = true;
}

void CMainWin::_ApplyStatus()
{
    // The flag is reset before the text is read, so a later change raises it again for the next
    // timer tick. A missing window uses up the flag too, which is why OnInitDialog calls
    // _UpdateStatus first.
    if (!m_bStatusChanged.exchange(false) || m_hWnd == nullptr) return;
    SetDlgItemText(IDC_STATUS, StatusText());
}

std::vector<std::string> CMainWin::DisplayLines() const
{
    UseCricticalSection guard(&m_csBuffer);
    return std::vector<std::string>(m_DisplayBuffer.begin(), m_DisplayBuffer.end());
}

std::size_t CMainWin::LogQueueSize() const
{
    UseCricticalSection guard(&m_csBuffer);
    return m_LogQueue.size();
}

std::string CMainWin::StatusText() const
{
    UseCricticalSection guard(&m_csBuffer);
    return m_strStatus;
}

// ---------------------------------------------------------------------------------------------
// View
// ---------------------------------------------------------------------------------------------

void CMainWin::SetScrollListener(std::function<void(int nPos, int nMax, int nPage)> listener)
{
    m_onScroll = std::move(listener);
    if (m_onScroll) m_onScroll(m_nScrollPos, m_nScrollMax, m_nVisibleLines);
}

void CMainWin::_SetScroll(int nPos, int nMax)
{
    m_nScrollMax = std::max(nMax, 0);
    m_nScrollPos = std::clamp(nPos, 0, m_nScrollMax);
    if (m_onScroll) m_onScroll(m_nScrollPos, m_nScrollMax, m_nVisibleLines);
}

void CMainWin::Refresh(bool bForced)
{
    if (m_hWnd == nullptr || !IsWindow(m_hWnd) || (!bForced && !m_bChanged) || m_nVisibleLines == 0) return;
    // Reset before the buffer is read: a line added afterwards sets it again and is drawn at the
    // next tick.
    m_bChanged = false;
    std::string text;
    int pos = 0, newMax = 0;
    {
        UseCricticalSection guard(&m_csBuffer, "CMainWin::Refresh");
        const int n = static_cast<int>(m_DisplayBuffer.size());
        newMax = std::max(n, m_nVisibleLines);
        // A view at the end of its range follows the new lines.
        pos = m_nScrollPos == m_nScrollMax ? newMax : std::min(m_nScrollPos, newMax);
        // pos may run up to n, so the last positions all show the last page. With 100 lines, 16
        // visible and pos 100, first becomes 84; pos 40 shows the indices 40 to 55. A buffer
        // shorter than the page gives a negative value, which is raised to 0.
        int first = pos;
        if (first + m_nVisibleLines >= n) first = n - m_nVisibleLines;
        if (first < 0) first = 0;
        for (int i = first; i < first + m_nVisibleLines && i < n; ++i) {
            text += m_DisplayBuffer[static_cast<std::size_t>(i)];
            text += "\r\n";
        }
    }
    _SetScroll(pos, newMax);
    if (text != m_strLastView) {
        m_strLastView = text;
        SetDlgItemText(IDC_LINES, text);
    }
}

void CMainWin::OnVScroll(UINT nSBCode, int nPos)
{
    const int p = m_nScrollPos;
    int n = 0;
    {
        UseCricticalSection guard(&m_csBuffer);
        n = static_cast<int>(m_DisplayBuffer.size());
    }
    int next = p;
    switch (nSBCode) {
    case SB_LINEUP:
        next = p - 1;
        break;
    case SB_LINEDOWN:
        next = p + 1;
        break;
    case SB_PAGEUP:
        next = p - m_nVisibleLines;
        break;
    case SB_PAGEDOWN:
        next = p + m_nVisibleLines;
        break;
    case SB_THUMBPOSITION:
        next = nPos;
        break;
    case SB_TOP:
        next = 0;
        break;
    case SB_BOTTOM:
        next = n;
        break;
    default:
        break;
    }
    next = std::clamp(next, 0, n);
    // The old maximum is passed on and may lag behind n. With maximum 100 and 105 lines, SB_BOTTOM
    // asks for 105 and gets 100; Refresh then finds the view at its end and moves both to 105.
    _SetScroll(next, m_nScrollMax);
    Refresh(true);
}

// Keys go through OnVScroll and so share its limits. The 0 has no effect, as only SB_THUMBPOSITION
// reads nPos.
void CMainWin::KeyboardScroll(UINT nVirtKey)
{
    switch (nVirtKey) {
    case VK_PRIOR:
        OnVScroll(SB_PAGEUP, 0);
        break;
    case VK_NEXT:
        OnVScroll(SB_PAGEDOWN, 0);
        break;
    case VK_END:
        OnVScroll(SB_BOTTOM, 0);
        break;
    case VK_HOME:
        OnVScroll(SB_TOP, 0);
        break;
    case VK_UP:
        OnVScroll(SB_LINEUP, 0);
        break;
    case VK_DOWN:
        OnVScroll(SB_LINEDOWN, 0);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Log files
// ---------------------------------------------------------------------------------------------

std::string CMainWin::LogFileName(int n) const
{
    return m_strProgramBase + "_" + std::to_string(n) + ".log";
}

std::string CMainWin::SavedFileName() const
{
    return m_strSavedFile;
}

// Finds the file to go on with from the files that exist. They are begun in the order 1, 2, 3, so
// file 1 is current while 2 is missing, and file 2 while 3 is missing.
void CMainWin::_ChooseLogFile()
{
    if (!FileExists(LogFileName(1)) || !FileExists(LogFileName(2))) {
        m_strLogFile = LogFileName(1);
    } else if (!FileExists(LogFileName(3))) {
        m_strLogFile = LogFileName(2);
    } else {
        // The one written last.
        int newest = 1;
        std::filesystem::file_time_type newestTime = std::filesystem::file_time_type::min();
        // A file whose time cannot be read is passed over. If none can be read, file 1 is taken.
        for (int n = 1; n <= 3; ++n) {
            std::error_code ec;
            const auto t = std::filesystem::last_write_time(LogFileName(n), ec);
            if (!ec && t > newestTime) {
                newestTime = t;
                newest = n;
            }
        }
        m_strLogFile = LogFileName(newest);
    }
}

// m_strLogFile and m_bTruncate are used without the lock, so two calls must not overlap. An empty
// queue returns before a file is chosen or opened.
void CMainWin::WriteLog()
{
    std::deque<std::string> lines;
    {
        UseCricticalSection guard(&m_csBuffer, "CMainWin::WriteLog");
        if (m_LogQueue.empty()) return;
        // The swap takes all lines in one short step, so threads that add lines do not wait for
        // the disk.
        lines.swap(m_LogQueue);
    }
    if (m_strLogFile.empty()) _ChooseLogFile();
    // Whole lines only (the file seam's line appender): a failed write leaves no part of a line.
    dcs::win::seam::LineAppender file;
    const bool bTruncate = std::exchange(m_bTruncate, false);
    if (!file.Open(m_strLogFile, 0644, bTruncate)) return; // the lines are dropped
    for (const std::string& l : lines)
        file.Append(l);
    (void)file.Close();
    const off_t end = file.Size();
    if (end > LOG_FILE_LIMIT) {
        // The next file of the cycle 1 -> 2 -> 3 -> 1, started anew.
        const char digit = m_strLogFile[m_strLogFile.size() - 5];
        m_strLogFile = LogFileName(digit == '1' ? 2 : digit == '2' ? 3 : 1);
        m_bTruncate = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Buttons
// ---------------------------------------------------------------------------------------------

void CMainWin::_Clear()
{
    {
        // Only the display is emptied; lines waiting in the log queue are still written.
        UseCricticalSection guard(&m_csBuffer, "CMainWin::Clear");
        m_DisplayBuffer.clear();
    }
    _SetScroll(0, 0);
    // Must be emptied together with the control: if the next page equalled the old one, Refresh
    // would otherwise skip it and leave the control blank.
    m_strLastView.clear();
    SetDlgItemText(IDC_LINES, "");
    _UpdateStatus();
    _ApplyStatus();
}

void CMainWin::_Save()
{
    MessageBox(m_strSavedFile, "Save TraceView contents", MB_OK);
    // The saved file is replaced as a whole (the file seam): a failed save leaves the one before.
    struct stat old {
    };
    dcs::win::seam::ReplaceOptions options;
    options.mode = 0644;
    bool bOpen = true;
    if (::stat(m_strSavedFile.c_str(), &old) == 0) {
        // What cannot be opened for writing cannot be replaced either.
        if (S_ISDIR(old.st_mode)) {
            // No call has failed here, so errno is set by hand for the message below; access sets
            // it itself.
            errno = EISDIR;
            bOpen = false;
        } else if (::access(m_strSavedFile.c_str(), W_OK) != 0) {
            bOpen = false;
        }
        if (S_ISREG(old.st_mode)) options.old = &old;
    }
    dcs::win::seam::BesideWriter file;
    if (!bOpen || !file.Open(m_strSavedFile, options)) {
        std::string reason = std::system_category().message(errno);
        reason.erase(std::remove(reason.begin(), reason.end(), '\r'), reason.end());
        MessageBox("Unable to open the log file, " + reason, "Error", MB_OK);
        return;
    }
    // The text is collected under the lock and written after it, so a slow disk does not hold up
    // AddLine.
    std::string data;
    {
        UseCricticalSection guard(&m_csBuffer, "CMainWin::Save");
        for (const std::string& l : m_DisplayBuffer) {
            data += l;
            data += '\n';
        }
    }
    if (!file.Write(data) || !file.Commit()) MessageBox("Unable to write in the log file", "Error", MB_OK);
}

void CMainWin::_OpenSavedFile()
{
    std::string editor;
    if (auto e = dcs::win::GetEnv("editor"); e && !e->empty())
        editor = *e;
    else
        editor = dcs::win::GetEnv("windir").value_or("") + "\\system32\\notepad.exe";
    // The editor is one program name; the file is its argument. No shell is involved.
    const HANDLE h = dcs::win::StartProcess({editor, m_strSavedFile});
    // Closing the handle does not end the editor. A failed start gives no message.
    if (h != nullptr) CloseHandle(h);
}

void CMainWin::_AddTestLines()
{
    for (int i = 0; i < 10; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "Zeile = %i, gg\xC3\x9C\xC3\x9C", m_nTestLine++);
        AddLine(line);
    }
    _ApplyStatus();
}

void CMainWin::_Close()
{
    // Exit and the close box both lead here, and OnDestroy sets the flag too, so m_onQuit is
    // called at most once, after the window is destroyed.
    if (m_bClosing.exchange(true)) return;
    DestroyWindow();
    if (m_onQuit) m_onQuit();
}

// ---------------------------------------------------------------------------------------------
// Window messages
// ---------------------------------------------------------------------------------------------

BOOL CMainWin::OnInitDialog()
{
    _UpdateStatus();
    _ApplyStatus();
    SetTimer(TIMER_ID, TIMER_MS);
    std::string caption = GetWindowText();
    const std::size_t mark = caption.find('?');
    if (mark != std::string::npos)
        caption.replace(mark, 1, GetVersionInfo("\\StringFileInfo\\000004b0\\ProductVersion"));
    SetWindowText(caption);
    m_Resize.AddControl(IDC_LINES, 0x30);
    m_Resize.AddControl(IDC_VSCROLL, 0x32);
    m_Resize.AddControl(IDC_CLEAR, 0x11);
    m_Resize.AddControl(IDC_SAVE, 0x11);
    m_Resize.AddControl(IDC_OPEN_LOG, 0x11);
    m_Resize.AddControl(IDC_TEST_LINES, 0x11);
    m_Resize.AddControl(IDC_STATUS, 0x31);
    m_Resize.AddControl(IDOK, 0x33);
    m_Resize.Init(m_hWnd);
    return TRUE;
}

void CMainWin::OnSize(UINT nType, int cx, int cy)
{
    // The controls are moved first, because the page height comes from the new size of the edit
    // control, less both frame edges and the horizontal scroll bar. The integer division drops a
    // line that would show only in part.
    m_Resize.Resize(m_hWnd);
    RECT rc{};
    if (GetWindowRect(GetDlgItem(IDC_LINES), &rc))
        m_nVisibleLines = std::max(1, ((rc.bottom - rc.top) - 2 * FRAME_PIXELS - HSCROLL_PIXELS) / LINE_PIXELS);
    else
        m_nVisibleLines = 16;
    Refresh(true);
    Invalidate();
}

void CMainWin::OnTimer(UINT_PTR nIDEvent)
{
    // Each tick brings what other threads have queued to the screen and then to the log.
    _ApplyStatus();
    Refresh(false);
    WriteLog();
}

BOOL CMainWin::OnCommand(UINT id, UINT code)
{
    switch (id) {
    case IDOK:
    case IDCANCEL:
        return CDialog::OnCommand(id, code);
    case IDC_CLEAR:
        _Clear();
        return TRUE;
    case IDC_SAVE:
        _Save();
        return TRUE;
    case IDC_OPEN_LOG:
        _OpenSavedFile();
        return TRUE;
    case IDC_TEST_LINES:
        _AddTestLines();
        return TRUE;
    default:
        return FALSE;
    }
}

void CMainWin::OnOK()
{
    _Close();
}

void CMainWin::OnCancel()
{
    // Escape does not close the trace window; the close box and Exit do.
}

void CMainWin::OnClose()
{
    _Close();
}

// g_pMainWin is still set here, so lines can keep coming after this write; the destructor writes
// those.
void CMainWin::OnDestroy()
{
    KillTimer(TIMER_ID);
    m_bClosing = true;
    // What is queued now still goes to the log.
    WriteLog();
}
