// The window behind an HWND.
//
// A Window is what a view puts on the screen for a dialog or a control: the Qt view
// (platform/ui/qt) over widgets, or the headless view (platform/ui/Headless.h) that keeps the same
// state in memory for services without a display and for tests. The window's logic lives in a
// plain class (CWnd/CDialog, platform/ui/Dialog.h); the view tells it about events (clicks, timers,
// size changes) and the logic changes the window through the calls of WinUser.h.
//
// Every live Window is registered, so that IsWindow() tells a live handle from a stale one.
// All windows belong to the user-interface thread; only IsWindow() may be called from others.
#pragma once

#include "platform/ui/WinUser.h"

#include <string>
#include <vector>

class CWnd;

namespace dcs::ui
{

// A menu command or, with id 0 and no text, a separator.
struct MenuItem {
    UINT id = 0;
    std::string text;
};

// One popup of a menu bar and its items.
struct MenuPopup {
    std::string text;
    std::vector<MenuItem> items;
};

// A dialog's menu bar (template's menu resource); no popups: none. A menu command reaches the
// dialog's logic as OnCommand(id, 0).
struct MenuTemplate {
    int id = 0;
    std::vector<MenuPopup> popups;

    bool HasCommand(UINT id) const
    {
        for (const MenuPopup& p : popups)
            for (const MenuItem& i : p.items)
                if (i.id != 0 && i.id == id) return true;
        return false;
    }
};

// What a control is; the view builds the matching widget.
enum class ControlKind {
    Dialog,   // a top-level window
    Button,   // push button (BS_DEFPUSHBUTTON: the default one)
    Static,   // static text (SS_LEFT, SS_CENTER, SS_RIGHT)
    Edit,     // edit field (ES_MULTILINE, ES_READONLY, WS_HSCROLL, WS_VSCROLL, WS_BORDER)
    ListBox,  // list box (LBS_NOTIFY, WS_VSCROLL)
    GroupBox, // frame with a title
    Icon,     // icon; the control's text names the icon resource number
};

class Window
{
  public:
    Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    virtual ~Window();

    HWND Handle() const { return const_cast<Window*>(this); }
    // The live window of a handle; nullptr (and the last error ERROR_INVALID_WINDOW_HANDLE) for
    // anything else.
    static Window* FromHandle(HWND hWnd);

    virtual ControlKind Kind() const = 0;
    virtual int Id() const = 0;
    virtual Window* Parent() const = 0;
    virtual Window* Child(int id) const = 0;

    // The logic that gets this window's events (the dialog's CWnd; controls report to their
    // dialog's). nullptr detaches it: events are then dropped.
    void SetOwner(CWnd* owner) { owner_ = owner; }
    CWnd* Owner() const;

    virtual std::string Text() const = 0;
    virtual void SetText(const std::string& text) = 0;
    // A top-level window: shown on the screen; a control: its own flag (it shows with its dialog).
    virtual bool IsVisible() const = 0;
    virtual void Show(int nCmdShow) = 0;
    virtual bool IsEnabled() const = 0;
    virtual void Enable(bool enable) = 0;
    virtual bool IsMinimized() const = 0;

    // Outer frame in screen coordinates.
    virtual RECT WindowRect() const = 0;
    // Size of the client area.
    virtual SIZE ClientSize() const = 0;
    // Screen position of the client area's top-left corner.
    virtual POINT ClientOrigin() const = 0;
    // Top-level: outer frame in screen coordinates; control: parent's client coordinates.
    virtual void Move(int x, int y, int cx, int cy, bool repaint) = 0;
    virtual void Invalidate() {}
    // Height of a text line of the window's font: character height plus external leading.
    virtual int LineHeight() const = 0;
    virtual void ShowScrollBar(int bar, bool show) = 0;
    virtual bool IsScrollBarShown(int bar) const = 0;

    // List box (other kinds answer LB_ERR or nothing).
    virtual int AddString(const std::string& text) { return LB_ERR; }
    virtual void ResetContent() {}
    virtual int Count() const { return 0; }
    virtual std::string ItemText(int index) const { return {}; }
    virtual int CurSel() const { return LB_ERR; }
    virtual int SetCurSel(int index) { return LB_ERR; }
    // A list box of several selected lines (LBS_EXTENDEDSEL, LBS_MULTIPLESEL): selects or clears
    // one line, or every line with index -1 (LB_SETSEL); LB_ERR for a line that is not there or
    // a list of one selection.
    virtual int SetSel(bool select, int index) { return LB_ERR; }
    // The selected lines, in list order (LB_GETSELITEMS).
    virtual std::vector<int> SelItems() const { return {}; }

    // Timers of a top-level window: OnTimer(id) of the owner every ms milliseconds until killed.
    // Setting an existing id restarts it with the new period.
    virtual bool SetTimer(UINT_PTR id, UINT ms) { return false; }
    virtual bool KillTimer(UINT_PTR id) { return false; }

    // A top-level window: ends its modal loop with the result / goes away.
    virtual void EndDialog(INT_PTR result) {}
    virtual void Destroy() {}

    // A top-level window's system menu: the items appended to it (id 0 with no text: separator).
    virtual void AppendSystemMenuItem(const MenuItem& item) { systemMenu_.push_back(item); }
    const std::vector<MenuItem>& SystemMenuItems() const { return systemMenu_; }
    bool HasSystemCommand(UINT id) const
    {
        for (const MenuItem& i : systemMenu_)
            if (i.id != 0 && i.id == id) return true;
        return false;
    }

    // List box: the width its lines scroll over (0: none set).
    virtual void SetHorizontalExtent(int cx) { extent_ = cx; }
    int HorizontalExtent() const { return extent_; }
    // Width in pixels of a text in the window's font.
    virtual int TextWidth(const std::string& text) const { return 6 * static_cast<int>(text.size()); }

    // A top-level window's large icon, by icon resource number (0: none set).
    virtual void SetIcon(int resourceId) { icon_ = resourceId; }
    int IconId() const { return icon_; }

  protected:
    // Takes the handle out of the live set; a view calls it first in its destructor, so that
    // nothing reaches a half-destroyed window. Calling it again does nothing.
    void Unregister();

  private:
    CWnd* owner_ = nullptr;
    int icon_ = 0;
    int extent_ = 0;
    std::vector<MenuItem> systemMenu_;
};

} // namespace dcs::ui
