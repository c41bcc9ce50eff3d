/*
 * Implements the window calls on top of a process-wide set of live Window addresses. A Window
 * enters the set in its constructor and leaves it on Unregister(); FromHandle() looks a handle up
 * there, and the calls reach the virtual methods of the Window it returns. A handle that is not in
 * the set yields FALSE, 0, null or an empty text, with the last error set by FromHandle(). The
 * text and visibility queries first ask whether the handle belongs to the desktop's window list,
 * whose entries are not Window objects.
 */
#include "platform/ui/Window.h"
#include "platform/win/ForeignWindows.h"

#include "platform/base/Text.h"
#include "platform/ui/Dialog.h"
#include "platform/win/Desktop.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace dcs::ui
{

namespace
{

constexpr DWORD kInvalidWindowHandle = 1400; // ERROR_INVALID_WINDOW_HANDLE

struct Registry {
    std::mutex lock;
    std::unordered_set<const Window*> live;
};

Registry& Windows()
{
    static Registry* registry = new Registry; // outlives windows destroyed during exit
    return *registry;
}

// Copies what fits with its terminating zero and returns the bytes without the zero: "abcdef" with
// max 4 gives "abc" and 3. A null buffer or a max below 1 writes nothing, which also keeps max - 1
// from turning into a huge size_t.
int CopyOut(const std::string& s, LPSTR buf, int max)
{
    if (buf == nullptr || max <= 0) return 0;
    const size_t n = dcs::base::Utf8Prefix(s, static_cast<size_t>(max - 1));
    std::memcpy(buf, s.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

} // namespace

Window::Window()
{
    auto& r = Windows();
    std::lock_guard<std::mutex> guard(r.lock);
    // The handle is live from here on, before the derived view's constructor has run.
    r.live.insert(this);
}

Window::~Window()
{
    // Covers a view that did not unregister itself; erasing an absent address does nothing.
    Unregister();
}

void Window::Unregister()
{
    auto& r = Windows();
    std::lock_guard<std::mutex> guard(r.lock);
    r.live.erase(this);
}

Window* Window::FromHandle(HWND hWnd)
{
    if (hWnd != nullptr) {
        auto& r = Windows();
        std::lock_guard<std::mutex> guard(r.lock);
        // The handle is only compared as an address until it is found, so a stale one is never
        // dereferenced. The lock ends with the return and does not keep the window alive: the
        // caller must use the pointer on the thread that destroys windows.
        if (r.live.count(static_cast<const Window*>(hWnd)) != 0) return static_cast<Window*>(hWnd);
    }
    SetLastError(kInvalidWindowHandle);
    return nullptr;
}

CWnd* Window::Owner() const
{
    // The nearest owner wins: a control without one of its own reports to its dialog's, and one
    // set on the control itself takes precedence.
    for (const Window* w = this; w != nullptr; w = w->Parent())
        if (w->owner_ != nullptr) return w->owner_;
    return nullptr;
}

std::string GetWindowText(HWND hWnd)
{
    if (dcs::win::desktop::IsDesktopHandle(hWnd)) {
        dcs::win::desktop::Entry entry;
        return dcs::win::desktop::Find(hWnd, entry) ? entry.title : std::string();
    }
    Window* w = Window::FromHandle(hWnd);
    return w != nullptr ? w->Text() : std::string();
}

std::string GetDlgItemText(HWND hDlg, int nIDDlgItem)
{
    return GetWindowText(::GetDlgItem(hDlg, nIDDlgItem));
}

} // namespace dcs::ui

using dcs::ui::Window;

namespace
{
BOOL UiIsWindow(HWND hWnd)
{
    return Window::FromHandle(hWnd) != nullptr ? TRUE : FALSE;
}

BOOL UiDestroyWindow(HWND hWnd)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr) return FALSE;
    // Destroy() may end the object's life, so w is not used after it.
    w->Destroy();
    return TRUE;
}

// IsWindow and DestroyWindow live in the message layer, which hands this layer's handles here.
[[maybe_unused]] const bool g_windowCallsInstalled = [] {
    // The constant exists for its initializer, which registers the two functions during static
    // initialization.
    dcs::win::SetForeignWindowCalls({&UiIsWindow, &UiDestroyWindow});
    return true;
}();
} // namespace

BOOL IsIconic(HWND hWnd)
{
    Window* w = Window::FromHandle(hWnd);
    return w != nullptr && w->IsMinimized() ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd)
{
    // The desktop's window list holds visible windows only.
    dcs::win::desktop::Entry entry;
    if (dcs::win::desktop::IsDesktopHandle(hWnd)) return dcs::win::desktop::Find(hWnd, entry) ? TRUE : FALSE;
    Window* w = Window::FromHandle(hWnd);
    return w != nullptr && w->IsVisible() ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd)
{
    Window* w = Window::FromHandle(hWnd);
    return w != nullptr && w->IsEnabled() ? TRUE : FALSE;
}

HWND GetParent(HWND hWnd)
{
    // Null has two meanings: a top-level window has no parent and the last error stays as it was,
    // while a stale handle sets it.
    Window* w = Window::FromHandle(hWnd);
    Window* p = w != nullptr ? w->Parent() : nullptr;
    return p != nullptr ? p->Handle() : nullptr;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    Window* w = Window::FromHandle(hDlg);
    if (w == nullptr) return nullptr;
    Window* c = w->Child(nIDDlgItem);
    if (c == nullptr) {
        SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
        return nullptr;
    }
    return c->Handle();
}

int GetDlgCtrlID(HWND hWnd)
{
    Window* w = Window::FromHandle(hWnd);
    return w != nullptr ? w->Id() : 0;
}

BOOL SetWindowText(HWND hWnd, LPCSTR lpString)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr) return FALSE;
    w->SetText(lpString != nullptr ? lpString : "");
    return TRUE;
}

int GetWindowText(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    if (dcs::win::desktop::IsDesktopHandle(hWnd)) return GetDesktopWindowTextA(hWnd, lpString, nMaxCount);
    // Cleared before the lookup, so that a stale handle leaves an empty string and not the
    // buffer's old contents.
    if (lpString != nullptr && nMaxCount > 0) lpString[0] = '\0';
    Window* w = Window::FromHandle(hWnd);
    return w != nullptr ? dcs::ui::CopyOut(w->Text(), lpString, nMaxCount) : 0;
}

int GetWindowTextLength(HWND hWnd)
{
    Window* w = Window::FromHandle(hWnd);
    // Counts UTF-8 bytes, not characters, without the terminating zero; a buffer for the whole
    // text needs one more.
    return w != nullptr ? static_cast<int>(w->Text().size()) : 0;
}

BOOL SetDlgItemText(HWND hDlg, int nIDDlgItem, LPCSTR lpString)
{
    // A missing control gives a null handle, which SetWindowText() answers with FALSE.
    return SetWindowText(GetDlgItem(hDlg, nIDDlgItem), lpString);
}

UINT GetDlgItemText(HWND hDlg, int nIDDlgItem, LPSTR lpString, int nMaxCount)
{
    return static_cast<UINT>(GetWindowText(GetDlgItem(hDlg, nIDDlgItem), lpString, nMaxCount));
}

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr) return FALSE;
    // Read before Show() changes it, since the return value is the previous visibility and not
    // success.
    const bool was = w->IsVisible();
    w->Show(nCmdShow);
    return was ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr) return FALSE;
    // FALSE is also the normal answer for a window that was enabled, so it does not by itself mean
    // failure.
    const bool wasDisabled = !w->IsEnabled();
    w->Enable(bEnable != FALSE);
    return wasDisabled ? TRUE : FALSE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr || lpRect == nullptr) return FALSE;
    *lpRect = w->WindowRect();
    return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr || lpRect == nullptr) return FALSE;
    const SIZE sz = w->ClientSize();
    *lpRect = RECT{0, 0, sz.cx, sz.cy};
    return TRUE;
}

BOOL ClientToScreen(HWND hWnd, POINT* lpPoint)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr || lpPoint == nullptr) return FALSE;
    // With the client area at (100, 50) on the screen, client point (5, 7) becomes (105, 57);
    // ScreenToClient() subtracts the same origin.
    const POINT o = w->ClientOrigin();
    lpPoint->x += o.x;
    lpPoint->y += o.y;
    return TRUE;
}

BOOL ScreenToClient(HWND hWnd, POINT* lpPoint)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr || lpPoint == nullptr) return FALSE;
    const POINT o = w->ClientOrigin();
    lpPoint->x -= o.x;
    lpPoint->y -= o.y;
    return TRUE;
}

BOOL MoveWindow(HWND hWnd, int x, int y, int nWidth, int nHeight, BOOL bRepaint)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr) return FALSE;
    // Negative sizes become 0, so a view gets no negative width or height from here.
    w->Move(x, y, std::max(nWidth, 0), std::max(nHeight, 0), bRepaint != FALSE);
    return TRUE;
}

BOOL ShowScrollBar(HWND hWnd, int wBar, BOOL bShow)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr) return FALSE;
    // SB_BOTH is split here, so the view's method is called for one bar at a time.
    if (wBar == SB_BOTH) {
        w->ShowScrollBar(SB_HORZ, bShow != FALSE);
        w->ShowScrollBar(SB_VERT, bShow != FALSE);
    } else {
        w->ShowScrollBar(wBar, bShow != FALSE);
    }
    return TRUE;
}

BOOL InvalidateRect(HWND hWnd, const RECT*, BOOL)
{
    Window* w = Window::FromHandle(hWnd);
    if (w == nullptr) return FALSE;
    // The rectangle and the erase flag are ignored: the whole window is invalidated.
    w->Invalidate();
    return TRUE;
}

namespace dcs::ui
{

BOOL AppendSystemMenuItem(HWND hWnd, UINT id, const std::string& text)
{
    Window* w = Window::FromHandle(hWnd);
    // Only a top-level window has a system menu; a control is refused.
    if (w == nullptr || w->Parent() != nullptr) return FALSE;
    w->AppendSystemMenuItem(MenuItem{id, text});
    return TRUE;
}

BOOL SetHorizontalExtent(HWND hList, int cx)
{
    Window* w = Window::FromHandle(hList);
    if (w == nullptr || w->Kind() != ControlKind::ListBox) return FALSE;
    w->SetHorizontalExtent(std::max(cx, 0));
    return TRUE;
}

int GetHorizontalExtent(HWND hList)
{
    Window* w = Window::FromHandle(hList);
    return w == nullptr ? 0 : w->HorizontalExtent();
}

int GetTextWidth(HWND hWnd, const std::string& text)
{
    Window* w = Window::FromHandle(hWnd);
    // Unless the view overrides TextWidth(), this is 6 pixels for each byte: "abcd" gives 24.
    return w == nullptr ? 0 : w->TextWidth(text);
}

} // namespace dcs::ui
