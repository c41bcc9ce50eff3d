/*
 * Simulates windows, controls and dialogs in memory and hands user actions to the owning logic as
 * direct calls. The host builds a window tree from a template, attaches it to the dialog and calls
 * OnInitDialog; for a modal dialog a driver then plays the user. Ending a modal dialog only sets a
 * flag and a result, which RunModal reads once the driver returns. Controls belong to their
 * parent's list, while a modeless dialog window owns itself until Destroy deletes it.
 */
#include "platform/ui/Headless.h"

#include <algorithm>

namespace dcs::ui
{

HeadlessWindow::HeadlessWindow(ControlKind kind, int id, HeadlessWindow* parent, DWORD style)
    : kind_(kind), id_(id), parent_(parent), style_(style), visible_((style & WS_VISIBLE) != 0),
      enabled_((style & WS_DISABLED) == 0), hscroll_((style & WS_HSCROLL) != 0), vscroll_((style & WS_VSCROLL) != 0)
{
    // The font metrics are copied once, so a parent must have its own set before children are
    // added; later changes do not reach them.
    if (parent != nullptr) {
        lineHeight_ = parent->lineHeight_;
        charWidth_ = parent->charWidth_;
    }
}

HeadlessWindow::~HeadlessWindow()
{
    Unregister();
    children_.clear();
}

std::unique_ptr<HeadlessWindow> HeadlessWindow::FromTemplate(const DialogTemplate& tmpl, HWND parent)
{
    // The window starts hidden whatever the template says, so that the host can show it after
    // OnInitDialog.
    auto dlg = std::make_unique<HeadlessWindow>(ControlKind::Dialog, tmpl.id, nullptr, tmpl.style & ~WS_VISIBLE);
    dlg->text_ = tmpl.caption;
    const SIZE base = GetDialogBaseUnits(tmpl.fontName, tmpl.fontPoints);
    dlg->lineHeight_ = base.cy;
    dlg->charWidth_ = base.cx;
    dlg->menu_ = tmpl.menu;
    POINT origin{};
    if (Window* p = Window::FromHandle(parent)) origin = p->ClientOrigin();
    const SIZE client = DialogClientSize(tmpl);
    dlg->rect_ = RECT{origin.x, origin.y, origin.x + client.cx, origin.y + client.cy};
    for (const ControlTemplate& c : tmpl.controls)
        dlg->AddChild(c.kind, c.id, c.style, ControlRect(c, base), c.text);
    return dlg;
}

HeadlessWindow* HeadlessWindow::AddChild(ControlKind kind, int id, DWORD style, RECT rc, const std::string& text)
{
    children_.push_back(std::make_unique<HeadlessWindow>(kind, id, this, style));
    HeadlessWindow* c = children_.back().get();
    c->rect_ = rc;
    c->text_ = text;
    return c;
}

Window* HeadlessWindow::Child(int id) const
{
    // Only direct children are searched, and among equal ids the one added first is found.
    for (const auto& c : children_)
        if (c->id_ == id) return c.get();
    return nullptr;
}

void HeadlessWindow::Show(int nCmdShow)
{
    const bool wasMinimized = minimized_;
    switch (nCmdShow) {
    case SW_HIDE:
        visible_ = false;
        return;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
        visible_ = true;
        minimized_ = true;
        break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
    case SW_SHOWMAXIMIZED:
        visible_ = true;
        minimized_ = false;
        break;
    // SW_SHOW ends up here: a minimized window becomes visible but stays minimized, so no OnSize
    // follows.
    default:
        visible_ = true;
        break;
    }
    CWnd* owner = parent_ == nullptr ? Owner() : nullptr;
    // The logic hears of a size change only when a top-level window enters or leaves the minimized
    // state.
    if (owner == nullptr || wasMinimized == minimized_) return;
    const SIZE sz = ClientSize();
    if (minimized_)
        owner->OnSize(SIZE_MINIMIZED, 0, 0);
    else
        owner->OnSize(SIZE_RESTORED, sz.cx, sz.cy);
}

RECT HeadlessWindow::WindowRect() const
{
    if (parent_ == nullptr) return rect_;
    // WindowRect and ClientOrigin call each other up the parent chain until the top-level window,
    // whose rect_ is already in screen coordinates. A control at (10, 20) in a dialog at (100, 50)
    // comes out at (110, 70).
    const POINT o = parent_->ClientOrigin();
    return RECT{rect_.left + o.x, rect_.top + o.y, rect_.right + o.x, rect_.bottom + o.y};
}

POINT HeadlessWindow::ClientOrigin() const
{
    const RECT rc = WindowRect();
    return POINT{rc.left, rc.top};
}

void HeadlessWindow::Move(int x, int y, int cx, int cy, bool)
{
    const SIZE before = ClientSize();
    rect_ = RECT{x, y, x + cx, y + cy};
    // rect_ is already updated, so a handler that asks for the client size gets the new one. A
    // move without a size change sends nothing.
    if (parent_ == nullptr && (before.cx != cx || before.cy != cy) && !minimized_) {
        if (CWnd* owner = Owner()) owner->OnSize(SIZE_RESTORED, cx, cy);
    }
}

void HeadlessWindow::ShowScrollBar(int bar, bool show)
{
    (bar == SB_HORZ ? hscroll_ : vscroll_) = show;
}

bool HeadlessWindow::IsScrollBarShown(int bar) const
{
    return bar == SB_HORZ ? hscroll_ : vscroll_;
}

int HeadlessWindow::AddString(const std::string& text)
{
    if (kind_ != ControlKind::ListBox) return LB_ERR;
    size_t at = items_.size();
    // Equal strings go after those already there, and the comparison is case-sensitive, so "Z"
    // sorts before "a". Adding "b" to "a", "c" returns 1.
    if ((style_ & LBS_SORT) != 0) at = static_cast<size_t>(std::upper_bound(items_.begin(), items_.end(), text) - items_.begin());
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), text);
    // selected_ must keep one entry per item at the same index, so both grow at the same place.
    selected_.insert(selected_.begin() + static_cast<std::ptrdiff_t>(at), false);
    return static_cast<int>(at);
}

void HeadlessWindow::ResetContent()
{
    items_.clear();
    selected_.clear();
    curSel_ = LB_ERR;
}

std::string HeadlessWindow::ItemText(int index) const
{
    return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)] : std::string();
}

int HeadlessWindow::SetCurSel(int index)
{
    // An index out of range, -1 included, clears the selection.
    if (index < 0 || index >= Count()) {
        curSel_ = LB_ERR;
        return LB_ERR;
    }
    curSel_ = index;
    return index;
}

int HeadlessWindow::SetSel(bool select, int index)
{
    if (kind_ != ControlKind::ListBox || (style_ & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) == 0) return LB_ERR;
    // Index -1 addresses all lines at once.
    if (index == -1) {
        std::fill(selected_.begin(), selected_.end(), select);
        return 0;
    }
    if (index < 0 || index >= Count()) return LB_ERR;
    selected_[static_cast<size_t>(index)] = select;
    return 0;
}

std::vector<int> HeadlessWindow::SelItems() const
{
    std::vector<int> out;
    // A single-selection list keeps its choice in curSel_, the other kinds in selected_.
    if ((style_ & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) == 0) {
        if (curSel_ != LB_ERR) out.push_back(curSel_);
        return out;
    }
    for (size_t i = 0; i < selected_.size(); ++i)
        if (selected_[i]) out.push_back(static_cast<int>(i));
    return out;
}

bool HeadlessWindow::SetTimer(UINT_PTR id, UINT ms)
{
    if (parent_ != nullptr) return false;
    // Setting an id that is already in use replaces its interval.
    timers_[id] = ms;
    return true;
}

bool HeadlessWindow::KillTimer(UINT_PTR id)
{
    return timers_.erase(id) != 0;
}

void HeadlessWindow::EndDialog(INT_PTR result)
{
    ended_ = true;
    result_ = result;
}

// The outcome depends on who owns the window. A control is erased from its parent's list; a modal
// dialog is only marked as ended, because RunModal still holds it; a modeless one informs its
// logic and deletes itself. After the first and last case the object is gone, so callers must not
// touch it again.
void HeadlessWindow::Destroy()
{
    if (parent_ != nullptr) {
        auto& siblings = parent_->children_;
        auto it = std::find_if(siblings.begin(), siblings.end(), [this](const auto& c) { return c.get() == this; });
        if (it != siblings.end()) siblings.erase(it); // deletes this
        return;
    }
    if (modal_) {
        EndDialog(IDCANCEL);
        return;
    }
    if (CWnd* owner = Owner()) {
        // OnDestroy comes before the handle is cleared, so the logic can still read its controls
        // there.
        owner->OnDestroy();
        if (auto* dlg = dynamic_cast<CDialog*>(owner))
            dlg->DetachWindow();
        else
            owner->m_hWnd = nullptr;
    }
    delete this;
}

void HeadlessWindow::Click(int id)
{
    HeadlessWindow* c = static_cast<HeadlessWindow*>(Child(id));
    if (c == nullptr || !c->visible_ || !c->enabled_) return;
    // The handler may end a modeless dialog and thereby delete this window, so nothing here may
    // use a member after the call.
    if (CWnd* owner = Owner()) owner->OnCommand(static_cast<UINT>(id), BN_CLICKED);
}

void HeadlessWindow::MenuCommand(UINT id)
{
    if (!menu_.HasCommand(id)) return;
    if (CWnd* owner = Owner()) owner->OnCommand(id, 0);
}

void HeadlessWindow::SystemCommand(UINT id)
{
    if (!HasSystemCommand(id)) return;
    if (CWnd* owner = Owner()) owner->OnSysCommand(id);
}

void HeadlessWindow::Type(int id, const std::string& text)
{
    auto* c = static_cast<HeadlessWindow*>(Child(id));
    if (c == nullptr || c->kind_ != ControlKind::Edit || !c->enabled_ || (c->style_ & ES_READONLY) != 0) return;
    if ((c->style_ & ES_NUMBER) == 0) {
        c->text_ = text;
        return;
    }
    // For a number field, typing "a1b2" leaves "12".
    std::string digits;
    for (char ch : text)
        if (ch >= '0' && ch <= '9') digits += ch;
    c->text_ = digits;
}

void HeadlessWindow::DoubleClick(int id, int index)
{
    HeadlessWindow* c = static_cast<HeadlessWindow*>(Child(id));
    // SetCurSel runs as part of this test, so the line is selected even when the list lacks
    // LBS_NOTIFY and the owner hears nothing.
    if (c == nullptr || c->kind_ != ControlKind::ListBox || c->SetCurSel(index) == LB_ERR) return;
    if ((c->style_ & LBS_NOTIFY) == 0) return;
    if (CWnd* owner = Owner()) owner->OnCommand(static_cast<UINT>(id), LBN_DBLCLK);
}

void HeadlessWindow::FireTimer(UINT_PTR id)
{
    // A timer that was never set or has been killed is ignored; firing leaves the entry in place,
    // so it can fire again.
    if (timers_.count(id) == 0) return;
    if (CWnd* owner = Owner()) owner->OnTimer(id);
}

void HeadlessWindow::ResizeClient(int cx, int cy)
{
    Move(rect_.left, rect_.top, cx, cy, true);
}

void HeadlessWindow::Close()
{
    if (CWnd* owner = Owner()) owner->OnClose();
}

INT_PTR HeadlessDialogHost::RunModal(CDialog& dlg, HWND parent)
{
    ++modalCount_;
    std::unique_ptr<HeadlessWindow> w = HeadlessWindow::FromTemplate(dlg.Template(), parent);
    w->SetModal(true);
    dlg.AttachWindow(w.get(), true);
    dlg.OnInitDialog();
    // OnInitDialog may already have ended the dialog; it is then neither shown nor given to the
    // driver.
    if (!w->Ended()) {
        w->Show(SW_SHOW);
        if (driver_) driver_(dlg, *w);
    }
    const INT_PTR result = w->Ended() ? w->Result() : IDCANCEL;
    dlg.OnDestroy();
    // The dialog lets go before w is destroyed at the end of this function, so no handle to a dead
    // window stays behind.
    dlg.DetachWindow();
    return result;
}

bool HeadlessDialogHost::CreateModeless(CDialog& dlg, HWND parent)
{
    HeadlessWindow* w = HeadlessWindow::FromTemplate(dlg.Template(), parent).release(); // owns itself
    // The handle is saved because OnInitDialog may destroy the window and leave w dangling.
    // IsWindow is therefore asked before w is used again, and the call still returns true in that
    // case.
    const HWND h = w->Handle();
    dlg.AttachWindow(w, false);
    dlg.OnInitDialog();
    if (IsWindow(h) && (dlg.Template().style & WS_VISIBLE) != 0) w->Show(SW_SHOW);
    return true;
}

} // namespace dcs::ui
