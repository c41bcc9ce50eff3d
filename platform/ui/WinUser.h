// Window types, styles and the window calls of the user-interface layer.
//
// An HWND is the handle of a dcs::ui::Window (platform/ui/Window.h): a dialog or one of its
// controls. A view (the Qt one, or the headless one used by services and tests) implements
// Window; the calls below work on any of them. Strings are UTF-8 (the process's ANSI code page).
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>

// Show commands (ShowWindow) come with the process calls, POINT with the messages.
#include "platform/win/Messages.h"
#include "platform/win/Process.h"

// Window errors (GetLastError).
constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;

using INT_PTR = std::intptr_t;

struct SIZE {
    LONG cx = 0;
    LONG cy = 0;
};

struct RECT {
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
};
using LPRECT = RECT*;

inline bool operator==(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator==(const POINT& a, const POINT& b)
{
    return a.x == b.x && a.y == b.y;
}
inline bool operator==(const SIZE& a, const SIZE& b)
{
    return a.cx == b.cx && a.cy == b.cy;
}

// Message box types, icons, default buttons and answers.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_CANCELTRYCONTINUE = 0x6;
constexpr UINT MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONSTOP = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONASTERISK = 0x40;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_ICONMASK = 0xF0;
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_DEFBUTTON4 = 0x300;
constexpr UINT MB_DEFMASK = 0xF00;
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr UINT MB_TOPMOST = 0x40000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDCLOSE = 8;
constexpr int IDHELP = 9;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_MINIMIZE = 0x20000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_MAXIMIZE = 0x01000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD DS_CENTER = 0x800;

// Control styles.
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD ES_LEFT = 0x0;
constexpr DWORD ES_CENTER = 0x1;
constexpr DWORD ES_RIGHT = 0x2;
constexpr DWORD ES_MULTILINE = 0x4;
constexpr DWORD ES_AUTOVSCROLL = 0x40;
constexpr DWORD ES_AUTOHSCROLL = 0x80;
constexpr DWORD ES_READONLY = 0x800;
constexpr DWORD ES_NUMBER = 0x2000; // digits only (typing; a text set by the program is taken as it is)
constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_CENTER = 0x1;
constexpr DWORD SS_RIGHT = 0x2;
constexpr DWORD SS_NOPREFIX = 0x80;
constexpr DWORD LBS_NOTIFY = 0x1;
constexpr DWORD LBS_SORT = 0x2;
constexpr DWORD LBS_MULTIPLESEL = 0x8;  // each click toggles a line
constexpr DWORD LBS_EXTENDEDSEL = 0x800; // ranges with Shift, single lines with Ctrl

// Notification codes (high word of WM_COMMAND's wParam).
constexpr UINT BN_CLICKED = 0;
constexpr UINT LBN_SELCHANGE = 1;
constexpr UINT LBN_DBLCLK = 2;
constexpr int LB_ERR = -1;

// Size types of OnSize.
constexpr UINT SIZE_RESTORED = 0;
constexpr UINT SIZE_MINIMIZED = 1;
constexpr UINT SIZE_MAXIMIZED = 2;

// Scroll bars of a window (ShowScrollBar).
constexpr int SB_HORZ = 0;
constexpr int SB_VERT = 1;
constexpr int SB_CTL = 2;
constexpr int SB_BOTH = 3;

// a * b / c, rounded half away from zero; -1 when c is 0 (as Windows' MulDiv).
int MulDiv(int nNumber, int nNumerator, int nDenominator);

// Shows a message box (through the process's message box sink, platform/ui/MessageBox.h) and
// returns the button chosen (IDOK, IDYES, ...). A null caption reads "Error".
int MessageBox(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// Window calls. A handle that is not a live window fails with ERROR_INVALID_WINDOW_HANDLE (1400).
// A handle of the desktop's window list (platform/win/Desktop.h: a window of this or another
// process) answers IsWindow, IsWindowVisible and GetWindowText.
BOOL IsWindow(HWND hWnd);
BOOL IsIconic(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
BOOL IsWindowEnabled(HWND hWnd);
HWND GetParent(HWND hWnd);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
int GetDlgCtrlID(HWND hWnd);
BOOL SetWindowText(HWND hWnd, LPCSTR lpString);
// Copies at most nMaxCount - 1 bytes (never splitting a UTF-8 sequence) and a terminating zero;
// returns the bytes copied.
int GetWindowText(HWND hWnd, LPSTR lpString, int nMaxCount);
int GetWindowTextLength(HWND hWnd);
BOOL SetDlgItemText(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
UINT GetDlgItemText(HWND hDlg, int nIDDlgItem, LPSTR lpString, int nMaxCount);
BOOL ShowWindow(HWND hWnd, int nCmdShow);     // the previous visibility
BOOL EnableWindow(HWND hWnd, BOOL bEnable);   // TRUE when the window was disabled before
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect); // screen coordinates
BOOL GetClientRect(HWND hWnd, LPRECT lpRect); // (0, 0, width, height) of the client area
BOOL ClientToScreen(HWND hWnd, POINT* lpPoint);
BOOL ScreenToClient(HWND hWnd, POINT* lpPoint);
// A top-level window: x, y, nWidth, nHeight are its outer frame in screen coordinates; a control:
// in its parent's client coordinates.
BOOL MoveWindow(HWND hWnd, int x, int y, int nWidth, int nHeight, BOOL bRepaint);
BOOL ShowScrollBar(HWND hWnd, int wBar, BOOL bShow);
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
BOOL DestroyWindow(HWND hWnd);
// Ends a dialog as its logic's EndDialog does.
BOOL EndDialog(HWND hDlg, INT_PTR nResult);

// The same calls for std::string.
namespace dcs::ui
{
std::string GetWindowText(HWND hWnd);
std::string GetDlgItemText(HWND hDlg, int nIDDlgItem);

// A top-level window's system menu: appends a command (id and text) or, with id 0 and an empty
// text, a separator. The command reaches the window's logic as OnSysCommand(id).
BOOL AppendSystemMenuItem(HWND hWnd, UINT id, const std::string& text);
// A list box's horizontal extent (LB_SETHORIZONTALEXTENT): the width in pixels its lines scroll
// over; with WS_HSCROLL the scroll bar shows while the extent exceeds the list's width.
BOOL SetHorizontalExtent(HWND hList, int cx);
int GetHorizontalExtent(HWND hList);
// Width in pixels of a text in the window's font (0 for a stale handle).
int GetTextWidth(HWND hWnd, const std::string& text);
} // namespace dcs::ui
