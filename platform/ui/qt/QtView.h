// The Qt view: dialogs and controls as Qt widgets.
//
// EnsureApplication() creates the process's QApplication on first use (without a display it
// picks the offscreen platform, so a program without a screen still runs), makes this view the
// process's dialog host and lets the default message box sink show boxes on the screen.
//
// A dialog's widgets are built from its template: positions and sizes from the dialog units of
// its font, the font itself at 96 dots per inch (a font that is not installed is replaced by one
// of the same kind, fixed-pitch for "Courier New"). Every control's widget is named after its id
// (objectName "1004"). A push button is never narrower than its caption in its font: a caption
// that does not fit widens the button, the buttons right of it in its row move along, and a
// dialog of fixed size grows where the row no longer fits (with a right margin as wide as the
// row's left one); the rectangle the template or the logic gave stays the button's smallest.
// Events go to the dialog's logic: button clicks and list box notifications as OnCommand, the
// close box as OnClose, Escape as the IDCANCEL command, size changes as OnSize, timers as OnTimer.
#pragma once

#include "platform/ui/Dialog.h"

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QApplication;
class QTimer;

namespace dcs::ui::qt
{

class QtDialogView;

// True when the environment names a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set and
// not empty): a program then shows its windows through this view, otherwise it runs headless.
bool DisplayWanted();
// The process's application object, created on first call.
QApplication& EnsureApplication();
// True when windows appear on a real screen (not the offscreen or minimal platform).
bool HasDisplay();
// Runs the message loop until QuitMessageLoop; returns its exit code.
int RunMessageLoop();
void QuitMessageLoop(int exitCode);
// A program's main loop: the message loop with pump called every pumpMs milliseconds to serve
// the calling thread's queue. When pump returns false (WM_QUIT read; *pExitCode its code) the
// serving stops and onQuit gets the exit code. Returns the loop's exit code.
int RunPumpedMessageLoop(int pumpMs, const std::function<bool(int*)>& pump, const std::function<void(int)>& onQuit);
// Stops the serving of RunPumpedMessageLoop and ends the loop with exitCode.
void QuitPumpedMessageLoop(int exitCode);

// Queues fn to run on the thread of the application object; callable from any thread. The call
// travels as a posted event, whose queue's lock orders the two threads (a queued functor call of
// Qt's own would hand its slot object back by a reference count that a thread checker built
// without Qt cannot see). Calls still queued when the process ends are dropped.
void PostToApplicationThread(std::function<void()> fn);

// The icon of an icon resource number (the program registers its icons; without one the
// application's window icon, else the information icon of the style).
void SetIconProvider(std::function<QIcon(int resourceId)> provider);
QIcon IconResource(int resourceId);

// The innermost modal dialog of this view that is open now (nullptr: none).
HWND CurrentModalDialog();

// A top-level window's entry of the desktop's window list (platform/win/Desktop.h): listed while
// the window is shown and has a title. A message that comes through the list (WM_CLOSE,
// WM_DESTROY, WM_QUIT from this or another process) reaches onMessage on the application thread;
// one that arrives after the entry went is dropped.
class DesktopEntry
{
  public:
    explicit DesktopEntry(std::function<void(UINT msg)> onMessage);
    ~DesktopEntry();
    DesktopEntry(const DesktopEntry&) = delete;
    DesktopEntry& operator=(const DesktopEntry&) = delete;

    // Publishes, renames or withdraws the entry.
    void Update(bool shown, const std::string& title, const std::string& className);
    // The handle the list gives the window (nullptr while it is not listed).
    HWND Handle() const { return desktop_; }

  private:
    HWND desktop_ = nullptr;
    std::shared_ptr<std::function<void(UINT)>> onMessage_;
};

// A window of this view.
class QtWindow : public Window
{
  public:
    QtWindow(ControlKind kind, int id, DWORD style, QWidget* widget, QtWindow* parent);
    ~QtWindow() override;

    // The Qt window of a handle; nullptr for other views' windows.
    static QtWindow* FromHandleQt(HWND hWnd);
    QWidget* Widget() const { return widget_; }
    DWORD Style() const { return style_; }

    ControlKind Kind() const override { return kind_; }
    int Id() const override { return id_; }
    Window* Parent() const override { return parent_; }
    Window* Child(int id) const override;
    QtWindow* AddChild(const ControlTemplate& ctl, SIZE baseUnits);

    std::string Text() const override;
    void SetText(const std::string& text) override;
    bool IsVisible() const override;
    void Show(int nCmdShow) override;
    bool IsEnabled() const override;
    void Enable(bool enable) override;
    bool IsMinimized() const override;

    RECT WindowRect() const override;
    SIZE ClientSize() const override;
    POINT ClientOrigin() const override;
    void Move(int x, int y, int cx, int cy, bool repaint) override;
    void Invalidate() override;
    int LineHeight() const override;
    void ShowScrollBar(int bar, bool show) override;
    bool IsScrollBarShown(int bar) const override;

    int AddString(const std::string& text) override;
    void ResetContent() override;
    int Count() const override;
    std::string ItemText(int index) const override;
    int CurSel() const override;
    int SetCurSel(int index) override;
    int SetSel(bool select, int index) override;
    std::vector<int> SelItems() const override;
    void SetIcon(int resourceId) override;
    void SetHorizontalExtent(int cx) override;
    int TextWidth(const std::string& text) const override;
    // A dialog's menu bar height: the client area begins below it (0: no menu).
    int MenuHeight() const { return menuHeight_; }

  protected:
    void ApplyWrap();
    // Lays out the rows of push buttons among the children (buttons that share a top edge) so
    // that every caption fits; see the file comment.
    void FitButtonRows();

    ControlKind kind_;
    int id_;
    DWORD style_;
    QPointer<QWidget> widget_;
    QtWindow* parent_;
    std::string text_; // as set, for controls that show it altered (mnemonics)
    bool hscroll_;
    bool vscroll_;
    std::vector<std::unique_ptr<QtWindow>> children_;
    QRect placed_;          // a control's rectangle as the template or the logic placed it
    int templateWidth_ = 0; // a dialog's client width in its template
    int menuHeight_ = 0;    // a dialog's menu bar above its client area
};

// A dialog of this view: the top-level window with its controls, timers and modal loop.
class QtDialogWindow : public QtWindow
{
  public:
    QtDialogWindow(const DialogTemplate& tmpl, HWND parent);
    ~QtDialogWindow() override;

    QtDialogView* View() const;

    bool SetTimer(UINT_PTR id, UINT ms) override;
    bool KillTimer(UINT_PTR id) override;
    void EndDialog(INT_PTR result) override;
    void Destroy() override;
    // Shown as the dialog's context menu (a window of this view has no system menu of its own).
    void AppendSystemMenuItem(const MenuItem& item) override;

    // Runs the modal loop unless the dialog already ended; returns the result.
    INT_PTR Exec();
    void SetModal(bool modal) { modal_ = modal; }

    // The desktop's window list (platform/win/Desktop.h): the dialog is on it while it is shown
    // and has a title. The view calls this when either changes.
    void UpdateDesktopEntry();
    // The handle the desktop's window list gives the dialog (nullptr while it is not listed).
    HWND DesktopHandle() const { return desktop_.Handle(); }

  private:
    // A message that came through the desktop's list, on the dialog's thread: WM_CLOSE as the
    // close box, WM_DESTROY as DestroyWindow, WM_QUIT ends the message loop.
    void OnDesktopMessage(UINT msg);

    std::string className_;
    DesktopEntry desktop_;
    std::map<UINT_PTR, QTimer*> timers_;
    bool modal_ = false;
    bool inLoop_ = false;
    bool ended_ = false;
    INT_PTR result_ = IDCANCEL;
};

class QtDialogHost : public DialogHost
{
  public:
    INT_PTR RunModal(CDialog& dlg, HWND parent) override;
    bool CreateModeless(CDialog& dlg, HWND parent) override;
};

} // namespace dcs::ui::qt
