// The headless view: windows that keep their state in memory.
//
// Services without a display run their windows' logic on it, and tests drive dialogs through it:
// the host builds a HeadlessWindow from the dialog's template (pixel geometry from the dialog
// units, the font's character height as line height, no frame), attaches it, calls OnInitDialog
// and then hands the dialog to a driver, which plays the user: it clicks, double-clicks, fires
// timers, resizes, and ends the dialog. Timers never fire on their own.
#pragma once

#include "platform/ui/Dialog.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace dcs::ui
{

class HeadlessWindow : public Window
{
  public:
    HeadlessWindow(ControlKind kind, int id, HeadlessWindow* parent, DWORD style);
    ~HeadlessWindow() override;

    // A top-level window with the template's controls; placed at the parent's client origin.
    static std::unique_ptr<HeadlessWindow> FromTemplate(const DialogTemplate& tmpl, HWND parent);

    HeadlessWindow* AddChild(ControlKind kind, int id, DWORD style, RECT rc, const std::string& text);

    ControlKind Kind() const override { return kind_; }
    int Id() const override { return id_; }
    Window* Parent() const override { return parent_; }
    Window* Child(int id) const override;
    DWORD Style() const { return style_; }

    std::string Text() const override { return text_; }
    void SetText(const std::string& text) override { text_ = text; }
    bool IsVisible() const override { return visible_; }
    void Show(int nCmdShow) override;
    bool IsEnabled() const override { return enabled_; }
    void Enable(bool enable) override { enabled_ = enable; }
    bool IsMinimized() const override { return minimized_; }

    RECT WindowRect() const override;
    SIZE ClientSize() const override { return SIZE{rect_.right - rect_.left, rect_.bottom - rect_.top}; }
    POINT ClientOrigin() const override;
    void Move(int x, int y, int cx, int cy, bool repaint) override;
    int LineHeight() const override { return lineHeight_; }
    void SetLineHeight(int h) { lineHeight_ = h; }
    void ShowScrollBar(int bar, bool show) override;
    bool IsScrollBarShown(int bar) const override;

    int AddString(const std::string& text) override;
    void ResetContent() override;
    int Count() const override { return static_cast<int>(items_.size()); }
    std::string ItemText(int index) const override;
    int CurSel() const override { return curSel_; }
    int SetCurSel(int index) override;
    int SetSel(bool select, int index) override;
    std::vector<int> SelItems() const override;
    // The font's average character width per character.
    int TextWidth(const std::string& text) const override { return charWidth_ * static_cast<int>(text.size()); }
    const MenuTemplate& Menu() const { return menu_; }

    bool SetTimer(UINT_PTR id, UINT ms) override;
    bool KillTimer(UINT_PTR id) override;
    const std::map<UINT_PTR, UINT>& Timers() const { return timers_; }

    void EndDialog(INT_PTR result) override;
    void Destroy() override;
    bool Ended() const { return ended_; }
    INT_PTR Result() const { return result_; }
    // A modal window's Destroy() ends its loop; a modeless one deletes itself.
    void SetModal(bool modal) { modal_ = modal; }

    // The user's side (delivered to the owning logic like the Qt view does).
    void Click(int id);
    void DoubleClick(int id, int index);
    void FireTimer(UINT_PTR id);
    void ResizeClient(int cx, int cy);
    void Close();
    // A command of the window's menu bar or system menu; ids that neither holds do nothing.
    void MenuCommand(UINT id);
    void SystemCommand(UINT id);
    // Types into an edit field, replacing its text (an ES_NUMBER field takes the digits only).
    void Type(int id, const std::string& text);

  private:
    ControlKind kind_;
    int id_;
    HeadlessWindow* parent_;
    DWORD style_;
    std::string text_;
    bool visible_;
    bool enabled_;
    bool minimized_ = false;
    RECT rect_{};
    int lineHeight_ = 13;
    int charWidth_ = 6;
    MenuTemplate menu_;
    bool hscroll_;
    bool vscroll_;
    std::vector<std::unique_ptr<HeadlessWindow>> children_;
    std::vector<std::string> items_;
    std::vector<bool> selected_; // per line, for lists of several selected lines
    int curSel_ = LB_ERR;
    std::map<UINT_PTR, UINT> timers_;
    bool modal_ = false;
    bool ended_ = false;
    INT_PTR result_ = 0;
};

// Runs dialogs on HeadlessWindows. Install with SetDialogHost (ScopedHeadlessHost does both).
class HeadlessDialogHost : public DialogHost
{
  public:
    // Plays the user of a modal dialog; the dialog ends with IDCANCEL when the driver leaves it open.
    using Driver = std::function<void(CDialog& dlg, HeadlessWindow& window)>;

    void SetDriver(Driver driver) { driver_ = std::move(driver); }
    INT_PTR RunModal(CDialog& dlg, HWND parent) override;
    bool CreateModeless(CDialog& dlg, HWND parent) override;
    // How many modal dialogs ran so far.
    int ModalCount() const { return modalCount_; }

  private:
    Driver driver_;
    int modalCount_ = 0;
};

class ScopedHeadlessHost : public HeadlessDialogHost
{
  public:
    ScopedHeadlessHost() : previous_(SetDialogHost(this)) {}
    ~ScopedHeadlessHost() override { SetDialogHost(previous_); }

  private:
    DialogHost* previous_;
};

} // namespace dcs::ui
