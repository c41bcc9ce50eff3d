// The Qt views of the windows, dialogs and controls.
//
// Divisions, in order:
//   helpers               posted calls, texts, fonts, message boxes, button widths
//   the dialog view       QtDialogView, the application and its message loops, icons
//   QtWindow              a control or window: children, text, showing, lists
//   QtDialogWindow        a dialog: modal and modeless runs, the desktop's window list
#include "platform/ui/qt/QtView.h"

#include "platform/ui/CommonDialog.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/WaitCursor.h"
#include "platform/win/Desktop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpressionValidator>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace dcs::ui::qt
{

namespace
{

// A function to run, as an event of its own type.
class CallEvent : public QEvent
{
  public:
    // The type is registered once, at first use. A function-local static is initialised safely
    // when several threads post at once, so they all see the same number.
    static QEvent::Type Id()
    {
        static const QEvent::Type id = static_cast<QEvent::Type>(QEvent::registerEventType());
        return id;
    }
    explicit CallEvent(std::function<void()> fn) : QEvent(Id()), m_fn(std::move(fn)) {}
    void Run() const
    {
        // An empty function is let through as a no-op, since calling an empty std::function would
        // throw.
        if (m_fn) m_fn();
    }

  private:
    std::function<void()> m_fn;
};

// Runs the call events posted to it, on the thread it was moved to.
class CallReceiver : public QObject
{
  protected:
    // The type is compared before the cast, and other events go on to QObject, which needs its own
    // ones. Qt deletes a posted event after delivery, so whatever the function captured is
    // released on the receiver's thread.
    bool event(QEvent* e) override
    {
        if (e->type() != CallEvent::Id()) return QObject::event(e);
        static_cast<CallEvent*>(e)->Run();
        return true;
    }
};

QString Q(const std::string& s)
{
    // The size is passed along so that a zero byte inside the string does not cut it short.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string S(const QString& s)
{
    // The byte array needs a name of its own: the pointer taken from it must stay valid while the
    // string is built.
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// "&x" marks a mnemonic and "&&" is an ampersand in a static text.
QString WithoutPrefix(const std::string& text)
{
    // Working on bytes is fine for UTF-8, as '&' cannot occur inside a multi-byte character.
    // "&Open" gives "Open", "A && B" gives "A & B" and "Save&" gives "Save".
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Skips the mark and copies whatever follows it, so the second '&' of a pair is taken as
        // text and not looked at again as a mark.
        if (text[i] == '&' && i + 1 < text.size())
            ++i;
        else if (text[i] == '&')
            continue;
        out += text[i];
    }
    return Q(out);
}

// Edit controls keep lines as CR LF; the widget as LF.
QString ToWidgetLines(const std::string& text)
{
    // Drops each CR, even one without an LF: "a\r\nb" becomes "a\nb".
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    return Q(out);
}

// The way back from ToWidgetLines: a CR goes in front of each LF, so "a\nb" becomes "a\r\nb". The
// input is expected to hold no CR, as one already there would be doubled.
std::string FromWidgetLines(const QString& text)
{
    std::string out;
    for (char c : S(text)) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The handles of the modal dialogs now running, innermost last. RunModal pushes and pops them in
// pairs, and CurrentModalDialog reads the end.
std::vector<HWND>& ModalStack()
{
    static std::vector<HWND> stack;
    return stack;
}

// Empty until SetIconProvider fills it, so a reader has to test it before calling.
std::function<QIcon(int)>& IconProvider()
{
    static std::function<QIcon(int)> provider;
    return provider;
}

// Fonts of the same widths where the dialogs' own fonts are not installed.
void AddFontSubstitutes()
{
    // Qt turns to these lists when the named family is missing, and tries the names in the order
    // given.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Courier New"),
                               {QStringLiteral("Liberation Mono"), QStringLiteral("Cousine"),
                                QStringLiteral("Nimbus Mono PS"), QStringLiteral("DejaVu Sans Mono")});
}

// Builds the font from the same name and point size that give the dialog its base units. The size
// is set in pixels, so Qt does not scale it again by the screen's resolution as it would a point
// size.
QFont DialogFont(const DialogTemplate& t)
{
    QFont f(Q(t.fontName));
    // Qt rejects a pixel size of zero or less, hence the lower bound of 1.
    f.setPixelSize(std::max(FontPixelHeight(t.fontPoints), 1));
    QString lower = Q(t.fontName).toLower();
    if (lower.contains(QLatin1String("courier")) || lower.contains(QLatin1String("mono"))) {
        f.setStyleHint(QFont::TypeWriter);
        f.setFixedPitch(true);
    } else {
        f.setStyleHint(QFont::SansSerif);
    }
    return f;
}

// Shows the request as a Qt message box and gives the ID of the chosen button. An empty result
// means that no box was shown: there is no application or no display, or the call came from
// another thread.
std::optional<int> ScreenBox(const MessageBoxRequest& r)
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Widgets may be used on the application's thread alone, so a request from a worker thread is
    // declined here before a widget is touched.
    if (app == nullptr || !HasDisplay() || QThread::currentThread() != app->thread()) return std::nullopt;
    QWidget* parent = nullptr;
    // The owner may be a control. Its top-level window is taken as parent, so that the box is
    // modal to the whole dialog.
    if (QtWindow* w = QtWindow::FromHandleQt(r.owner))
        parent = w->Widget() != nullptr ? w->Widget()->window() : nullptr;
    QMessageBox box(parent);
    box.setWindowTitle(Q(r.caption));
    // Without this Qt guesses the format, and a message with something like "<b>" in it would be
    // drawn as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(ToWidgetLines(r.text));
    switch (r.type & MB_ICONMASK) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    // Pairs the Qt button with the ID to return. The order within the list matters too: the
    // default button is picked by its position.
    struct Choice {
        QMessageBox::StandardButton button;
        int id;
    };
    std::vector<Choice> choices;
    switch (r.type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_ABORTRETRYIGNORE:
        choices = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case MB_YESNOCANCEL:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
        break;
    case MB_RETRYCANCEL:
        choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_CANCELTRYCONTINUE:
        // Qt has no standard buttons for "try again" and "continue", so Retry and Ignore take
        // their place and the IDs carry the difference.
        choices = {
            {QMessageBox::Cancel, IDCANCEL}, {QMessageBox::Retry, IDTRYAGAIN}, {QMessageBox::Ignore, IDCONTINUE}};
        break;
    default:
        choices = {{QMessageBox::Ok, IDOK}};
        break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices)
        buttons |= c.button;
    box.setStandardButtons(buttons);
    // The default-button bits count in steps of 0x100, so the shift gives an index: MB_YESNO with
    // MB_DEFBUTTON2 gives 1, the No button. An index past the end, such as the second button of a
    // plain OK box, falls back to the first.
    const size_t def = (r.type & MB_DEFMASK) >> 8;
    box.setDefaultButton(choices[def < choices.size() ? def : 0].button);
    box.exec();
    // If no choice matches the clicked button, the answer is the default one for the box's type.
    const auto clicked = box.standardButton(box.clickedButton());
    for (const Choice& c : choices)
        if (c.button == clicked) return c.id;
    return DefaultMessageBoxAnswer(r.type);
}

// The handler in place before FilterMessages was installed; the messages that are not dropped are
// passed on to it. Null until EnsureApplication makes the application.
QtMessageHandler g_previousHandler = nullptr;

// The offscreen platform cannot hand size limits to a window manager and says so each time a
// fixed-size dialog is resized; nothing is lost, so that message is dropped.
void FilterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Compares the whole text, so a message that merely contains these words still gets through.
    if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
    if (g_previousHandler != nullptr) g_previousHandler(type, context, message);
}

// The width a push button needs to show its whole caption: the text as drawn (mnemonic marks
// removed) in the button's font, with the style's frame, margin and default-button ring.
int CaptionWidth(const QPushButton& b)
{
    const QString shown = WithoutPrefix(S(b.text()));
    // Zero asks for no minimum: FitButtonRows takes the larger of this and the placed width, so a
    // button without a caption keeps its size.
    if (shown.isEmpty()) return 0;
    QStyleOptionButton opt;
    // initFrom copies the general widget state and knows nothing of push buttons, so the two
    // default-button flags are added by hand for the style to see.
    opt.initFrom(&b);
    if (b.isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
    if (b.autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
    const QStyle* style = b.style();
    // With a text of 60 pixels, a button margin of 6, a frame of 2 and a ring of 1, this gives 60
    // + 6 + 4 = 70, and 72 once the ring is added on both sides.
    int width = b.fontMetrics().horizontalAdvance(shown) + style->pixelMetric(QStyle::PM_ButtonMargin, &opt, &b) +
                2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, &b);
    if (b.isDefault() || b.autoDefault()) width += 2 * style->pixelMetric(QStyle::PM_ButtonDefaultIndicator, &opt, &b);
    return width;
}

// Room kept between two buttons of a row that a wider caption pushes together.
constexpr int kMaxButtonGap = 8;

// The file dialogs of the common dialog road (a view with more to offer, the forms' one, sets
// its own after the application exists).
std::optional<CommonDialogAnswer> ScreenFileDialog(const CommonDialogRequest& r)
{
    // Font requests are declined here along with those made without a display; the code below
    // handles files alone.
    if (!HasDisplay() || r.kind == CommonDialogKind::Font) return std::nullopt;
    QStringList filters;
    // The filter is a row of description and pattern pairs: "Text|*.txt;*.log" becomes Qt's "Text
    // (*.txt *.log)". A last part without a partner is left out by the loop's condition.
    const QStringList parts = Q(r.filter).split('|');
    for (int i = 0; i + 1 < parts.size(); i += 2)
        filters << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
    // The start path is the directory, the file name, or both joined by a slash, depending on
    // which of them the request gives.
    QString start = Q(r.initDir);
    if (!r.fileName.empty()) start = start.isEmpty() ? Q(r.fileName) : start + "/" + Q(r.fileName);
    QWidget* owner = nullptr;
    if (auto* w = QtWindow::FromHandleQt(r.owner)) owner = w->Widget();
    const QString filter = filters.join(";;");
    const QString name = r.kind == CommonDialogKind::Save ? QFileDialog::getSaveFileName(owner, Q(r.title), start, filter)
                                                          : QFileDialog::getOpenFileName(owner, Q(r.title), start, filter);
    // Qt returns an empty name when the user cancels.
    if (name.isEmpty()) return std::nullopt;
    CommonDialogAnswer a;
    a.fileName = S(name);
    return a;
}

// One host serves all dialogs. SetDialogHost is given its address, so it has to stay in place for
// the rest of the process.
QtDialogHost& Host()
{
    static QtDialogHost host;
    return host;
}

} // namespace

// The top-level widget of a dialog; hands the window's events to the dialog's logic.
class QtDialogView : public QDialog
{
  public:
    QtDialogView(QWidget* parent, QtDialogWindow* window) : QDialog(parent), window_(window) {}
    // Called by the window's destructor. The view can outlive its window, as a modeless one is
    // deleted later from the event loop, and from here on it must not reach back.
    void Detach() { window_ = nullptr; }

    // Escape arrives here. It is turned into an IDCANCEL command and the dialog stays open until
    // the logic calls EndDialog, which closes through done() and so does not come back here. The
    // plain QDialog behaviour is left for a view already detached.
    void reject() override
    {
        if (CWnd* o = Owner())
            o->OnCommand(IDCANCEL, BN_CLICKED);
        else if (window_ == nullptr)
            QDialog::reject();
    }
    // The counterpart of reject, with IDOK; here too the logic decides whether the dialog ends.
    void accept() override
    {
        if (CWnd* o = Owner())
            o->OnCommand(IDOK, BN_CLICKED);
        else if (window_ == nullptr)
            QDialog::accept();
    }

  protected:
    void showEvent(QShowEvent* e) override
    {
        // The base class goes first; UpdateDesktopEntry then reads the widget's visibility to
        // decide between publishing and withdrawing the entry.
        QDialog::showEvent(e);
        if (window_ != nullptr) window_->UpdateDesktopEntry();
    }
    void hideEvent(QHideEvent* e) override
    {
        QDialog::hideEvent(e);
        if (window_ != nullptr) window_->UpdateDesktopEntry();
    }
    void closeEvent(QCloseEvent* e) override
    {
        // A detached view has no logic left to ask, so it may simply close.
        if (window_ == nullptr) {
            e->accept();
            return;
        }
        e->ignore(); // the logic decides (EndDialog / DestroyWindow)
        if (CWnd* o = Owner()) o->OnClose();
    }
    void resizeEvent(QResizeEvent* e) override
    {
        QDialog::resizeEvent(e);
        // A minimised window is reported by changeEvent with a size of 0 by 0; its leftover size
        // must not reach the logic as a normal one.
        if (isMinimized()) return;
        // The menu bar is in no layout, so it has to be stretched by hand. Only direct children
        // are searched, which leaves out a menu bar deeper inside a control.
        if (auto* bar = findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly))
            bar->setGeometry(0, 0, width(), bar->height());
        // The logic gets the client size: a view 300 high with a menu of 20 is reported as 280.
        if (CWnd* o = Owner()) o->OnSize(isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED, width(), ClientHeight());
    }
    void changeEvent(QEvent* e) override
    {
        QDialog::changeEvent(e);
        if (e->type() == QEvent::WindowTitleChange && window_ != nullptr) window_->UpdateDesktopEntry();
        if (e->type() != QEvent::WindowStateChange) return;
        // The event type was checked just above, which is what makes this cast valid.
        const auto old = static_cast<QWindowStateChangeEvent*>(e)->oldState();
        CWnd* o = Owner();
        if (o == nullptr) return;
        // Only going into and coming out of the minimised state is reported from here. A change
        // between normal and maximised alters the size and is reported by resizeEvent.
        if (isMinimized() && !(old & Qt::WindowMinimized))
            o->OnSize(SIZE_MINIMIZED, 0, 0);
        else if (!isMinimized() && (old & Qt::WindowMinimized))
            o->OnSize(isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED, width(), ClientHeight());
    }

  private:
    // The view's height includes the menu bar, while the logic counts its client area from below
    // it.
    int ClientHeight() const { return height() - (window_ != nullptr ? window_->MenuHeight() : 0); }
    // Null when the view is detached or no logic is attached to the window, so each caller tests
    // it.
    CWnd* Owner() const { return window_ != nullptr ? window_->Owner() : nullptr; }
    QtDialogWindow* window_;
};

// True if one of the variables is set and not empty. QT_QPA_PLATFORM counts because it names a
// platform outright, which must not be overridden; whether that platform has a screen is for
// HasDisplay to tell.
bool DisplayWanted()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name)) return true;
    return false;
}

// Makes the application at the first call and returns the same one afterwards. The message box and
// wait cursor hooks are set at every call, the other settings only when the application is made
// here. Call it before creating a widget.
QApplication& EnsureApplication()
{
    QCoreApplication* existing = QCoreApplication::instance();
    auto* app = qobject_cast<QApplication*>(existing);
    // A process can have one Qt application object, and one without GUI support cannot be turned
    // into a QApplication, so there is no way on from here.
    if (existing != nullptr && app == nullptr)
        throw std::logic_error("a non-GUI Qt application object exists; windows need a QApplication");
    if (app == nullptr) {
        // Has to come before the constructor, which loads the platform plugin and ends the process
        // if that plugin finds no display.
        if (!DisplayWanted()) qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps a reference to argc and uses argv for its whole life, so both must be
        // static.
        static int argc = 1;
        static char* argv[] = {program_invocation_short_name, nullptr};
        // Installed in this branch so that it happens once: a second time the filter would get
        // itself as the previous handler and call itself without end.
        g_previousHandler = qInstallMessageHandler(FilterMessages);
        app = new QApplication(argc, argv); // lives as long as the process
        // The loop is to end through QuitMessageLoop, not because the last dialog happens to be
        // closed or hidden.
        app->setQuitOnLastWindowClosed(false);
        AddFontSubstitutes();
        SetScreenCommonDialog(ScreenFileDialog);
    }
    SetScreenMessageBox(ScreenBox);
    // Qt keeps override cursors on a stack, so each call with true needs its own call with false.
    SetWaitCursorView([](bool wait) {
        if (wait)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
    });
    // A host that was set earlier is kept.
    if (GetDialogHost() == nullptr) SetDialogHost(&Host());
    return *app;
}

// Asks the platform that was really loaded, so it is false before the application exists. The
// platforms named here draw into memory or not at all, and a box shown on them would wait for a
// click that cannot come.
bool HasDisplay()
{
    if (QCoreApplication::instance() == nullptr) return false;
    const QString name = QGuiApplication::platformName();
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal") &&
           name != QLatin1String("minimalegl");
}

int RunMessageLoop()
{
    return EnsureApplication().exec();
}

// Qt ends all event loops running on the application's thread, so the nested loop of a modal
// dialog returns as well as the outer one.
void QuitMessageLoop(int exitCode)
{
    QCoreApplication::exit(exitCode);
}

namespace
{
// Points at a local variable of RunPumpedMessageLoop, hence the reset to null before that function
// returns.
QTimer* g_pPump = nullptr; // while RunPumpedMessageLoop runs
} // namespace

// Calls pump every pumpMs milliseconds from within the Qt loop. Pump returns true to go on, or
// false after writing the exit code. False stops the timer but does not leave the loop: onQuit
// receives the code, and the loop runs until something quits it.
int RunPumpedMessageLoop(int pumpMs, const std::function<bool(int*)>& pump, const std::function<void(int)>& onQuit)
{
    QTimer timer;
    // Capturing by reference works because this function stays in RunMessageLoop for as long as
    // the timer can fire.
    QObject::connect(&timer, &QTimer::timeout, [&timer, &pump, &onQuit] {
        int exitCode = 0;
        if (pump(&exitCode)) return;
        timer.stop(); // nothing is read after WM_QUIT
        if (onQuit) onQuit(exitCode);
    });
    timer.start(pumpMs);
    g_pPump = &timer;
    const int result = RunMessageLoop();
    g_pPump = nullptr;
    return result;
}

// Works for a plain loop too, where there is no timer to stop. The timer is stopped first so that
// the pump is not called again while the loop winds down.
void QuitPumpedMessageLoop(int exitCode)
{
    if (g_pPump != nullptr) g_pPump->stop(); // WM_QUIT may have come through the view's pump
    QuitMessageLoop(exitCode);
}

void SetIconProvider(std::function<QIcon(int)> provider)
{
    IconProvider() = std::move(provider);
}

// Tries the provider, then the application's own icon, then a standard icon of the style. A
// provider that does not know the number may return a null icon to pass it on.
QIcon IconResource(int resourceId)
{
    if (IconProvider()) {
        QIcon icon = IconProvider()(resourceId);
        if (!icon.isNull()) return icon;
    }
    if (!QApplication::windowIcon().isNull()) return QApplication::windowIcon();
    return QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
}

HWND CurrentModalDialog()
{
    return ModalStack().empty() ? nullptr : ModalStack().back();
}

// ---------------------------------------------------------------------------------------------

QtWindow::QtWindow(ControlKind kind, int id, DWORD style, QWidget* widget, QtWindow* parent)
    : kind_(kind), id_(id), style_(style), widget_(widget), parent_(parent), hscroll_((style & WS_HSCROLL) != 0),
      vscroll_((style & WS_VSCROLL) != 0)
{
}

// The window is taken out of the handle table first, so that no lookup finds it while its children
// are being destroyed.
QtWindow::~QtWindow()
{
    Unregister();
    children_.clear();
}

// Null also for a handle whose window is not a Qt one, which the dynamic cast sorts out.
QtWindow* QtWindow::FromHandleQt(HWND hWnd)
{
    return dynamic_cast<QtWindow*>(Window::FromHandle(hWnd));
}

// Searches the direct children in the order they were added; with a repeated ID the first one
// wins.
Window* QtWindow::Child(int id) const
{
    for (const auto& c : children_)
        if (c->id_ == id) return c.get();
    return nullptr;
}

// Creates the widget for one template entry, places it and connects it to the logic. The new
// window belongs to children_, so the returned pointer must not be deleted; it is null for a
// nested dialog entry. menuHeight_ and the view's font should be settled before the call, as
// placement and size depend on them.
QtWindow* QtWindow::AddChild(const ControlTemplate& ctl, SIZE base)
{
    QWidget* parentWidget = widget_;
    QWidget* w = nullptr;
    const QString text = Q(ctl.text);
    switch (ctl.kind) {
    case ControlKind::Button: {
        auto* b = new QPushButton(text, parentWidget);
        // The button's kind is a number in the low four bits, not a set of flags, so it is masked
        // out and compared whole.
        if ((ctl.style & 0xF) == BS_DEFPUSHBUTTON) b->setDefault(true);
        w = b;
        break;
    }
    case ControlKind::Static: {
        auto* l = new QLabel(parentWidget);
        // Set before the text, so that the label does not take it for markup.
        l->setTextFormat(Qt::PlainText);
        l->setText((ctl.style & SS_NOPREFIX) != 0 ? text : WithoutPrefix(ctl.text));
        // The alignment is a number in the low two bits; a value that is neither centre nor right
        // is shown on the left.
        const DWORD align = ctl.style & 0x3;
        l->setAlignment((align == SS_CENTER  ? Qt::AlignHCenter
                         : align == SS_RIGHT ? Qt::AlignRight
                                             : Qt::AlignLeft) |
                        Qt::AlignTop);
        w = l;
        break;
    }
    case ControlKind::Edit:
        if ((ctl.style & ES_MULTILINE) != 0) {
            auto* e = new QTextEdit(parentWidget);
            e->setAcceptRichText(false);
            e->setReadOnly((ctl.style & ES_READONLY) != 0);
            e->document()->setDocumentMargin(2);
            const DWORD align = ctl.style & 0x3;
            if (align != ES_LEFT) {
                // Alignment goes into the document's default option so that it also holds for text
                // set later. Setting it on the widget would change just the current paragraph.
                QTextOption opt = e->document()->defaultTextOption();
                opt.setAlignment(align == ES_CENTER ? Qt::AlignHCenter : Qt::AlignRight);
                e->document()->setDefaultTextOption(opt);
            }
            e->setPlainText(ToWidgetLines(ctl.text));
            w = e;
        } else {
            auto* e = new QLineEdit(ToWidgetLines(ctl.text), parentWidget);
            e->setReadOnly((ctl.style & ES_READONLY) != 0);
            if ((ctl.style & WS_BORDER) == 0) e->setFrame(false);
            // The validator holds back what the user types; text set by the program is not checked
            // by it. The edit field owns it.
            if ((ctl.style & ES_NUMBER) != 0)
                e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
            w = e;
        }
        break;
    case ControlKind::ListBox: {
        auto* l = new QListWidget(parentWidget);
        // If both styles are set, extended selection wins.
        l->setSelectionMode((ctl.style & LBS_EXTENDEDSEL) != 0   ? QAbstractItemView::ExtendedSelection
                            : (ctl.style & LBS_MULTIPLESEL) != 0 ? QAbstractItemView::MultiSelection
                                                                 : QAbstractItemView::SingleSelection);
        l->setUniformItemSizes(true);
        // With sorting on, a new item may land anywhere, which is why AddString asks for its row
        // afterwards.
        l->setSortingEnabled((ctl.style & LBS_SORT) != 0);
        w = l;
        break;
    }
    case ControlKind::GroupBox: {
        auto* g = new QGroupBox(text, parentWidget);
        // The frame surrounds other controls, and clicks meant for them must pass through it.
        g->setAttribute(Qt::WA_TransparentForMouseEvents);
        w = g;
        break;
    }
    case ControlKind::Icon: {
        auto* l = new QLabel(parentWidget);
        // The icon is drawn square with the shorter side of its rectangle, so a place of 32 by 30
        // gives 30. The lower bound of 1 avoids an empty pixmap.
        const RECT rc = ControlRect(ctl, base);
        const int side = std::max(1, std::min<int>(rc.right - rc.left, rc.bottom - rc.top));
        // The entry's text holds the resource number in decimal; text that does not start with a
        // number gives 0.
        l->setPixmap(IconResource(std::atoi(ctl.text.c_str())).pixmap(side, side));
        w = l;
        break;
    }
    case ControlKind::Dialog:
        return nullptr;
    }
    if (ctl.kind == ControlKind::Edit && (ctl.style & ES_READONLY) != 0) {
        // A read-only edit field shows on the dialog's face colour.
        QPalette pal = w->palette();
        pal.setColor(QPalette::Base, pal.color(QPalette::Window));
        w->setPalette(pal);
    }
    // Reached by list boxes and multi-line edits; the other widgets made here are not scroll
    // areas.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
        if (auto* frame = qobject_cast<QFrame*>(w);
            frame != nullptr && (ctl.style & WS_BORDER) == 0 && ctl.kind == ControlKind::Edit)
            frame->setFrameShape(QFrame::NoFrame);
        area->setHorizontalScrollBarPolicy((ctl.style & WS_HSCROLL) != 0 ? Qt::ScrollBarAlwaysOn
                                                                         : Qt::ScrollBarAlwaysOff);
        // Where the style asks for a vertical bar, a list shows it once its items need it, while
        // an edit shows it all the time.
        const bool list = ctl.kind == ControlKind::ListBox;
        area->setVerticalScrollBarPolicy((ctl.style & WS_VSCROLL) == 0 ? Qt::ScrollBarAlwaysOff
                                         : list                        ? Qt::ScrollBarAsNeeded
                                                                       : Qt::ScrollBarAlwaysOn);
    }
    w->setObjectName(QString::number(ctl.id));
    const RECT rc = ControlRect(ctl, base);
    // Template positions count from the client area, widget positions from the top of the view, so
    // the menu's height is added.
    w->setGeometry(rc.left, rc.top + menuHeight_, rc.right - rc.left, rc.bottom - rc.top);
    // The place the template gave, before FitButtonRows moves anything. Each fit starts from it,
    // so repeated fits do not add up.
    const QRect placed = w->geometry();
    if ((ctl.style & WS_VISIBLE) == 0) w->setVisible(false);
    if ((ctl.style & WS_DISABLED) != 0) w->setEnabled(false);
    // Widgets made later lie on top, so the frame is sent to the back to keep it from covering the
    // controls it surrounds.
    if (ctl.kind == ControlKind::GroupBox) w->lower();

    // The lambdas below keep the child's address. It stays the same when the vector grows, because
    // the vector moves the pointers and not the windows.
    children_.push_back(std::make_unique<QtWindow>(ctl.kind, ctl.id, ctl.style, w, this));
    QtWindow* child = children_.back().get();
    child->text_ = ctl.text;
    child->placed_ = placed;
    child->ApplyWrap();

    const UINT id = static_cast<UINT>(ctl.id);
    if (auto* b = qobject_cast<QPushButton*>(w)) {
        // The owner is looked up at the time of the click, since the logic is attached after the
        // controls are made. With the button as context, the connection ends when the button does.
        QObject::connect(b, &QPushButton::clicked, b, [child, id] {
            if (CWnd* o = child->Owner()) o->OnCommand(id, BN_CLICKED);
        });
    } else if (auto* l = qobject_cast<QListWidget*>(w); l != nullptr && (ctl.style & LBS_NOTIFY) != 0) {
        // A list without LBS_NOTIFY gets no connections and so sends nothing to the logic.
        QObject::connect(l, &QListWidget::itemDoubleClicked, l, [child, id](QListWidgetItem*) {
            if (CWnd* o = child->Owner()) o->OnCommand(id, LBN_DBLCLK);
        });
        // This signal comes from the mouse, so a selection made by SetCurSel or SetSel is not
        // reported back to the logic.
        QObject::connect(l, &QListWidget::itemClicked, l, [child, id](QListWidgetItem*) {
            if (CWnd* o = child->Owner()) o->OnCommand(id, LBN_SELCHANGE);
        });
    }
    return child;
}

// A multi-line edit wraps at its width unless it can scroll sideways, by its bar or by its style.
// Does nothing for other widgets.
void QtWindow::ApplyWrap()
{
    if (auto* e = qobject_cast<QTextEdit*>(widget_.data()))
        e->setLineWrapMode(hscroll_ || (style_ & ES_AUTOHSCROLL) != 0 ? QTextEdit::NoWrap : QTextEdit::WidgetWidth);
}

// Widens push buttons whose captions do not fit, moves their right-hand neighbours along and, if a
// row has outgrown its place, widens a fixed-size dialog. It starts from placed_ each time, so it
// can be run again after a caption or a position has changed.
void QtWindow::FitButtonRows()
{
    // Buttons share a row only if their top edges are equal; one pixel of difference makes two
    // rows.
    std::map<int, std::vector<QtWindow*>> rows; // by top edge
    for (const auto& c : children_)
        if (c->kind_ == ControlKind::Button && qobject_cast<QPushButton*>(c->widget_.data()) != nullptr)
            rows[c->placed_.top()].push_back(c.get());
    int needed = 0; // client width that holds every row with its margin
    for (auto& [top, row] : rows) {
        std::sort(row.begin(), row.end(),
                  [](const QtWindow* a, const QtWindow* b) { return a->placed_.left() < b->placed_.left(); });
        const int leftMargin = row.front()->placed_.left();
        int placedEnd = leftMargin, end = leftMargin; // right edge so far: as placed, as laid out
        for (QtWindow* c : row) {
            const QRect& r = c->placed_;
            // The placed gap is kept up to kMaxButtonGap, and no button moves left of its place.
            // Two buttons 50 wide at 10 and 70, the first needing 60: it ends at 70, the gap of 10
            // shrinks to 8, and the second goes to 78 and ends at 128 instead of 120.
            const int left = std::max(r.left(), end + std::clamp(r.left() - placedEnd, 0, kMaxButtonGap));
            const int width = std::max(r.width(), CaptionWidth(*static_cast<QPushButton*>(c->widget_.data())));
            c->widget_->setGeometry(left, r.top(), width, r.height());
            // The placed edge advances by the template's widths and the other one by the real
            // widths; their difference shows whether the row has outgrown its place.
            placedEnd = std::max(placedEnd, r.left() + r.width());
            end = left + width;
        }
        // The row's right margin: as placed, but no wider than its left one.
        if (end > placedEnd)
            needed = std::max(needed, end + std::clamp(templateWidth_ - placedEnd, 0, std::max(leftMargin, 0)));
    }
    // Only a dialog of fixed size grows: a sizeable one keeps the size its user or logic gave.
    QWidget* w = widget_;
    // needed is still 0 if no row ran past its placed end, so the dialog is left alone. It grows
    // here but does not shrink again when captions get shorter.
    if (parent_ != nullptr || w == nullptr || (style_ & WS_THICKFRAME) != 0 || needed <= w->width()) return;
    w->setFixedSize(needed, w->height());
}

// Edit fields are read from the widget, as the user may have typed in them. Other kinds return the
// stored text, with its '&' marks still in it. Lines come back with CR LF from a multi-line edit.
std::string QtWindow::Text() const
{
    if (widget_ == nullptr) return text_;
    if (auto* e = qobject_cast<QTextEdit*>(widget_.data())) return FromWidgetLines(e->toPlainText());
    if (auto* e = qobject_cast<QLineEdit*>(widget_.data())) return S(e->text());
    return text_;
}

void QtWindow::SetIcon(int resourceId)
{
    Window::SetIcon(resourceId);
    // The icon goes to the top-level window, even when this is called on a control.
    if (QWidget* w = widget_) w->window()->setWindowIcon(IconResource(resourceId));
}

void QtWindow::SetText(const std::string& text)
{
    // Stored before the widget is touched: setting a dialog's title raises a change event at once,
    // and UpdateDesktopEntry then reads text_.
    text_ = text;
    QWidget* w = widget_;
    if (w == nullptr) return;
    if (kind_ == ControlKind::Dialog)
        w->setWindowTitle(Q(text));
    else if (auto* e = qobject_cast<QTextEdit*>(w))
        e->setPlainText(ToWidgetLines(text));
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(ToWidgetLines(text));
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(Q(text));
        // The new caption may need another width, and the whole row has to follow.
        if (kind_ == ControlKind::Button && parent_ != nullptr) parent_->FitButtonRows();
    } else if (auto* g = qobject_cast<QGroupBox*>(w))
        g->setTitle(Q(text));
    else if (auto* l = qobject_cast<QLabel*>(w); l != nullptr && kind_ == ControlKind::Static)
        l->setText((style_ & SS_NOPREFIX) != 0 ? Q(text) : WithoutPrefix(text));
}

// A control is judged relative to its dialog, so it counts as visible while the dialog itself is
// not yet shown, as during OnInitDialog. A dialog is judged by whether it is really shown.
bool QtWindow::IsVisible() const
{
    if (widget_ == nullptr) return false;
    return parent_ == nullptr ? widget_->isVisible() : widget_->isVisibleTo(widget_->window());
}

void QtWindow::Show(int nCmdShow)
{
    QWidget* w = widget_;
    if (w == nullptr) return;
    // A control has no minimised or maximised state, so each command but SW_HIDE simply shows it.
    if (parent_ != nullptr) {
        w->setVisible(nCmdShow != SW_HIDE);
        return;
    }
    switch (nCmdShow) {
    case SW_HIDE:
        w->hide();
        break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
        w->showMinimized();
        break;
    case SW_SHOWMAXIMIZED:
        w->showMaximized();
        break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
        w->showNormal();
        break;
    default:
        // Other commands, SW_SHOW among them, show the window in the state it already has.
        w->show();
        break;
    }
}

// As with visibility, a control reports its own state even if the dialog around it is disabled.
bool QtWindow::IsEnabled() const
{
    if (widget_ == nullptr) return false;
    return parent_ == nullptr ? widget_->isEnabled() : widget_->isEnabledTo(widget_->window());
}

void QtWindow::Enable(bool enable)
{
    if (widget_ != nullptr) widget_->setEnabled(enable);
}

bool QtWindow::IsMinimized() const
{
    return parent_ == nullptr && widget_ != nullptr && widget_->isMinimized();
}

// Gives screen coordinates, for a dialog with its frame. Right and bottom lie one past the last
// pixel, so they are summed up: left 100 and width 50 give 150, where QRect::right() would give
// 149.
RECT QtWindow::WindowRect() const
{
    if (widget_ == nullptr) return RECT{};
    if (parent_ == nullptr) {
        const QRect fg = widget_->frameGeometry();
        return RECT{fg.left(), fg.top(), fg.left() + fg.width(), fg.top() + fg.height()};
    }
    const QPoint tl = widget_->mapToGlobal(QPoint(0, 0));
    return RECT{tl.x(), tl.y(), tl.x() + widget_->width(), tl.y() + widget_->height()};
}

SIZE QtWindow::ClientSize() const
{
    return widget_ == nullptr ? SIZE{} : SIZE{widget_->width(), widget_->height() - menuHeight_};
}

// The screen position of the first point below the menu bar, the origin the logic counts from.
POINT QtWindow::ClientOrigin() const
{
    if (widget_ == nullptr) return POINT{};
    const QPoint tl = widget_->mapToGlobal(QPoint(0, menuHeight_));
    return POINT{tl.x(), tl.y()};
}

// For a control, x and y count from the parent's client area. For a dialog they are screen
// coordinates, and cx and cy include the frame.
void QtWindow::Move(int x, int y, int cx, int cy, bool repaint)
{
    QWidget* w = widget_;
    if (w == nullptr) return;
    if (parent_ != nullptr) {
        w->setGeometry(x, y + parent_->menuHeight_, cx, cy);
        // This becomes the new starting place for the row. The fit that follows may widen or shift
        // the button at once, so its final rectangle can differ from the one asked for.
        placed_ = w->geometry();
        if (kind_ == ControlKind::Button) parent_->FitButtonRows();
    } else {
        const QRect fg = w->frameGeometry();
        const QRect g = w->geometry();
        // Takes the frame off the requested size: with a frame of 210 around a content of 200, a
        // cx of 310 leaves 300. A request smaller than the frame gives 0.
        const int cw = std::max(cx - (fg.width() - g.width()), 0);
        const int ch = std::max(cy - (fg.height() - g.height()), 0);
        // A window of fixed size has equal minimum and maximum limits, which would hold back a
        // plain resize; setting a new fixed size moves the limits too.
        if ((style_ & WS_THICKFRAME) == 0)
            w->setFixedSize(cw, ch);
        else
            w->resize(cw, ch);
        w->move(x, y);
    }
    if (repaint) w->update();
}

void QtWindow::Invalidate()
{
    if (widget_ != nullptr) widget_->update();
}

int QtWindow::LineHeight() const
{
    if (widget_ == nullptr) return 0;
    const QFontMetrics fm(widget_->font());
    // Some fonts report a negative leading, which would make the lines overlap in the count.
    return fm.height() + std::max(fm.leading(), 0);
}

void QtWindow::ShowScrollBar(int bar, bool show)
{
    auto* area = qobject_cast<QAbstractScrollArea*>(widget_.data());
    if (area == nullptr) return;
    const auto policy = show ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (bar == SB_HORZ) {
        // Set before ApplyWrap, which reads it: an edit stops wrapping when its horizontal bar is
        // switched on and wraps again when it goes, unless its style forbids that.
        hscroll_ = show;
        area->setHorizontalScrollBarPolicy(policy);
        ApplyWrap();
    } else if (bar == SB_VERT) {
        vscroll_ = show;
        area->setVerticalScrollBarPolicy(policy);
    }
}

bool QtWindow::IsScrollBarShown(int bar) const
{
    auto* area = qobject_cast<QAbstractScrollArea*>(widget_.data());
    if (area == nullptr) return false;
    const Qt::ScrollBarPolicy p = bar == SB_HORZ ? area->horizontalScrollBarPolicy() : area->verticalScrollBarPolicy();
    if (p == Qt::ScrollBarAlwaysOn) return true;
    if (p == Qt::ScrollBarAlwaysOff) return false;
    // With the as-needed policy the bar itself is asked, relative to its area, so that the answer
    // does not depend on the dialog being on screen.
    QScrollBar* sb = bar == SB_HORZ ? area->horizontalScrollBar() : area->verticalScrollBar();
    return sb->isVisibleTo(area);
}

// Shows the bar if the widest item exceeds the visible part of the list: an extent of 300 over 200
// pixels shows it, an equal one does not. Lists without a horizontal bar just have the value
// recorded.
void QtWindow::SetHorizontalExtent(int cx)
{
    Window::SetHorizontalExtent(cx);
    auto* l = qobject_cast<QListWidget*>(widget_.data());
    if (l == nullptr || !hscroll_) return;
    l->setHorizontalScrollBarPolicy(cx > l->viewport()->width() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

// Measures in the widget's own font and counts '&' marks as ordinary characters.
int QtWindow::TextWidth(const std::string& text) const
{
    if (widget_ == nullptr) return 0;
    return QFontMetrics(widget_->font()).horizontalAdvance(Q(text));
}

int QtWindow::AddString(const std::string& text)
{
    auto* l = qobject_cast<QListWidget*>(widget_.data());
    if (l == nullptr) return LB_ERR;
    auto* item = new QListWidgetItem(Q(text));
    l->addItem(item);
    // The row is asked for after the insertion because a sorted list picks the place itself. The
    // list owns the item now.
    return l->row(item);
}

void QtWindow::ResetContent()
{
    if (auto* l = qobject_cast<QListWidget*>(widget_.data())) l->clear();
}

int QtWindow::Count() const
{
    auto* l = qobject_cast<QListWidget*>(widget_.data());
    return l != nullptr ? l->count() : 0;
}

std::string QtWindow::ItemText(int index) const
{
    auto* l = qobject_cast<QListWidget*>(widget_.data());
    // Qt returns null for a row out of range, which ends up as an empty string below.
    QListWidgetItem* item = l != nullptr ? l->item(index) : nullptr;
    return item != nullptr ? S(item->text()) : std::string();
}

int QtWindow::CurSel() const
{
    auto* l = qobject_cast<QListWidget*>(widget_.data());
    // In a list with multiple selection the current item can be unselected, so both conditions
    // have to hold.
    if (l == nullptr || l->currentItem() == nullptr || !l->currentItem()->isSelected()) return LB_ERR;
    return l->currentRow();
}

// For lists with multiple or extended selection; others get LB_ERR. Index -1 sets all items at
// once.
int QtWindow::SetSel(bool select, int index)
{
    auto* l = qobject_cast<QListWidget*>(widget_.data());
    if (l == nullptr || (style_ & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) == 0) return LB_ERR;
    if (index == -1) {
        for (int i = 0; i < l->count(); ++i)
            l->item(i)->setSelected(select);
        return 0;
    }
    QListWidgetItem* item = l->item(index);
    if (item == nullptr) return LB_ERR;
    item->setSelected(select);
    return 0;
}

std::vector<int> QtWindow::SelItems() const
{
    std::vector<int> out;
    auto* l = qobject_cast<QListWidget*>(widget_.data());
    if (l == nullptr) return out;
    for (int i = 0; i < l->count(); ++i)
        if (l->item(i)->isSelected()) out.push_back(i);
    return out;
}

int QtWindow::SetCurSel(int index)
{
    auto* l = qobject_cast<QListWidget*>(widget_.data());
    if (l == nullptr) return LB_ERR;
    // An index out of range, -1 included, removes the selection and returns LB_ERR, so that return
    // value does not mean nothing was done.
    if (index < 0 || index >= l->count()) {
        l->setCurrentRow(-1);
        // Taking away the current row need not unselect the items, so the selection is cleared as
        // well.
        l->clearSelection();
        return LB_ERR;
    }
    l->setCurrentRow(index);
    return index;
}

// ---------------------------------------------------------------------------------------------

QtDialogWindow::QtDialogWindow(const DialogTemplate& t, HWND parent)
    : QtWindow(ControlKind::Dialog, t.id, t.style, nullptr, nullptr),
      desktop_([this](UINT msg) { OnDesktopMessage(msg); })
{
    // The parent may be given as a control; the dialog is placed over that control's top-level
    // window.
    QWidget* parentWidget = nullptr;
    if (QtWindow* p = FromHandleQt(parent); p != nullptr && p->Widget() != nullptr)
        parentWidget = p->Widget()->window();
    auto* view = new QtDialogView(parentWidget, this);
    widget_ = view;
    text_ = t.caption;
    className_ = t.className.empty() ? "#32770" : t.className;

    Qt::WindowFlags flags = parentWidget != nullptr ? Qt::Dialog : Qt::Window;
    // CustomizeWindowHint switches off Qt's default title bar buttons, so those shown are the ones
    // the style asks for below.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if ((t.style & WS_SYSMENU) != 0) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if ((t.style & WS_MINIMIZEBOX) != 0) flags |= Qt::WindowMinimizeButtonHint;
    if ((t.style & WS_MAXIMIZEBOX) != 0) flags |= Qt::WindowMaximizeButtonHint;
    view->setWindowFlags(flags);
    view->setWindowTitle(Q(t.caption));
    // Set before the controls are made: they inherit it, and FitButtonRows measures captions with
    // it.
    view->setFont(DialogFont(t));
    view->setObjectName(QString::number(t.id));

    const SIZE client = DialogClientSize(t);
    if ((t.style & WS_THICKFRAME) != 0)
        view->resize(client.cx, client.cy);
    else
        view->setFixedSize(client.cx, client.cy);

    templateWidth_ = client.cx;
    if (!t.menu.popups.empty()) {
        // The menu bar lies above the client area, as a window's menu does.
        auto* bar = new QMenuBar(view);
        // Keeps the bar inside the window even where the desktop has a shared one, as its height
        // is part of the layout here.
        bar->setNativeMenuBar(false);
        bar->setObjectName(QStringLiteral("menu%1").arg(t.menu.id));
        for (const MenuPopup& popup : t.menu.popups) {
            QMenu* menu = bar->addMenu(Q(popup.text));
            for (const MenuItem& item : popup.items) {
                // An item with ID 0 is a separator and has no command.
                if (item.id == 0) {
                    menu->addSeparator();
                    continue;
                }
                QAction* a = menu->addAction(Q(item.text));
                a->setObjectName(QString::number(item.id));
                // Copied, because the lambda outlives the template item the loop refers to.
                const UINT id = item.id;
                QObject::connect(a, &QAction::triggered, view, [this, id] {
                    if (CWnd* o = Owner()) o->OnCommand(id, 0);
                });
            }
        }
        // Must be known before the controls are added, as AddChild shifts each one down by it. The
        // view then grows by the same amount, so the client area keeps the template's size.
        menuHeight_ = bar->sizeHint().height();
        bar->setGeometry(0, 0, client.cx, menuHeight_);
        if ((t.style & WS_THICKFRAME) != 0)
            view->resize(client.cx, client.cy + menuHeight_);
        else
            view->setFixedSize(client.cx, client.cy + menuHeight_);
    }
    const SIZE base = GetDialogBaseUnits(t.fontName, t.fontPoints);
    for (const ControlTemplate& c : t.controls)
        AddChild(c, base);
    // Needs all the controls in place, as a button's new position depends on its neighbours.
    FitButtonRows();
    // The platform window now, so that its frame is known when the logic places the window.
    view->winId();
}

// The order matters: first the ways in are closed (handle, desktop entry, timers), then the
// children go, and the view last.
QtDialogWindow::~QtDialogWindow()
{
    Unregister();
    desktop_.Update(false, {}, {});
    for (auto& [id, timer] : timers_) {
        timer->stop();
        // The timers belong to the view, which may live on for a while, and their callbacks hold
        // this object's address.
        QObject::disconnect(timer, nullptr, nullptr, nullptr);
    }
    children_.clear();
    if (QtDialogView* view = View()) {
        // Comes before hide(), whose event would otherwise call back into a window that is half
        // destroyed.
        view->Detach();
        view->hide();
        // RunModal lets go of a modal window after its loop has returned, so that view can be
        // deleted on the spot.
        if (modal_)
            delete view;
        else
            view->deleteLater(); // may be inside one of its own signals
    }
}

QtDialogView* QtDialogWindow::View() const
{
    return static_cast<QtDialogView*>(widget_.data());
}

// Setting an ID that is already in use restarts its timer with the new interval; it is connected
// once, so the logic still gets one call per tick.
bool QtDialogWindow::SetTimer(UINT_PTR id, UINT ms)
{
    QtDialogView* view = View();
    if (view == nullptr) return false;
    QTimer*& timer = timers_[id];
    if (timer == nullptr) {
        timer = new QTimer(view);
        QObject::connect(timer, &QTimer::timeout, view, [this, id] {
            if (CWnd* o = Owner()) o->OnTimer(id);
        });
    }
    // QTimer takes a signed number, so a larger interval is cut to the highest int instead of
    // turning negative.
    timer->start(static_cast<int>(std::min<UINT>(ms, 0x7FFFFFFF)));
    return true;
}

bool QtDialogWindow::KillTimer(UINT_PTR id)
{
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    it->second->stop();
    QObject::disconnect(it->second, nullptr, nullptr, nullptr);
    it->second->deleteLater(); // may be inside its own timeout
    timers_.erase(it);
    return true;
}

// May be called before the loop starts, for instance from OnInitDialog; Exec then returns the
// stored result without showing the dialog. The result is kept in full here because done() takes
// an int.
void QtDialogWindow::EndDialog(INT_PTR result)
{
    ended_ = true;
    result_ = result;
    if (inLoop_ && View() != nullptr) View()->done(static_cast<int>(result));
}

void QtDialogWindow::AppendSystemMenuItem(const MenuItem& item)
{
    Window::AppendSystemMenuItem(item);
    QtDialogView* view = View();
    if (view == nullptr) return;
    // The added system menu items are offered in the view's context menu, on a right click.
    view->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* a = new QAction(Q(item.text), view);
    // A separator needs both an ID of 0 and an empty text; an item with a text stays a command.
    if (item.id == 0 && item.text.empty()) {
        a->setSeparator(true);
    } else {
        a->setObjectName(QStringLiteral("sys%1").arg(item.id));
        const UINT id = item.id;
        QObject::connect(a, &QAction::triggered, view, [this, id] {
            if (CWnd* o = Owner()) o->OnSysCommand(id);
        });
    }
    view->addAction(a);
}

// A modal dialog merely ends its loop here, since RunModal owns the window and frees it. A
// modeless one tells the logic, detaches it and deletes itself, so the caller must not use the
// window afterwards.
void QtDialogWindow::Destroy()
{
    if (modal_) {
        EndDialog(IDCANCEL);
        return;
    }
    if (CWnd* o = Owner()) {
        // Called while the window is still attached, so that the logic can read its controls for
        // the last time.
        o->OnDestroy();
        if (auto* dlg = dynamic_cast<CDialog*>(o))
            dlg->DetachWindow();
        else
            o->m_hWnd = nullptr;
    }
    delete this;
}

// Can be called from any thread. The function is queued and runs later, from the application's
// event loop, even if the caller is already on that thread. Without an application it is dropped.
void PostToApplicationThread(std::function<void()> fn)
{
    static std::mutex lock;
    static CallReceiver* receiver = nullptr; // lives as long as the process
    static QThread* thread = nullptr;
    // Covers both static pointers, so that two threads posting at the same time do not each make a
    // receiver.
    std::lock_guard<std::mutex> guard(lock);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    // A different thread means that the application was replaced by one living elsewhere, so the
    // receiver has to be made anew.
    if (receiver == nullptr || thread != app->thread()) {
        // Made here, then handed to the application's thread (an object can be pushed from the
        // thread it lives on); one left on a thread of an ended application stays unused.
        receiver = new CallReceiver;
        thread = app->thread();
        receiver->moveToThread(thread);
    }
    // Qt owns the event from here on and deletes it after delivery.
    QCoreApplication::postEvent(receiver, new CallEvent(std::move(fn)));
}

void QtDialogWindow::UpdateDesktopEntry()
{
    desktop_.Update(widget_ != nullptr && widget_->isVisible(), text_, className_);
}

// The handler sits in a shared pointer held by this entry. Messages on their way hold weak ones,
// so they come to nothing once the entry is gone.
DesktopEntry::DesktopEntry(std::function<void(UINT msg)> onMessage)
    : onMessage_(std::make_shared<std::function<void(UINT)>>(std::move(onMessage)))
{
}

DesktopEntry::~DesktopEntry()
{
    if (desktop_ != nullptr) dcs::win::desktop::Withdraw(desktop_);
}

// Brings the desktop's list in line with the window: a hidden or untitled window is taken off, a
// listed one is updated in place, and a newly shown one is published.
void DesktopEntry::Update(bool shown, const std::string& title, const std::string& className)
{
    if (!shown || title.empty()) {
        if (desktop_ != nullptr) dcs::win::desktop::Withdraw(desktop_);
        // Cleared so that the next showing publishes a new entry.
        desktop_ = nullptr;
        return;
    }
    if (desktop_ != nullptr) {
        dcs::win::desktop::Update(desktop_, title, className);
        return;
    }
    // The message comes on the list's thread: the application thread takes it, if the entry's
    // window is still there by then.
    std::weak_ptr<std::function<void(UINT)>> weak = onMessage_;
    desktop_ = dcs::win::desktop::Publish(title, className, [weak](UINT msg) {
        // The weak pointer is locked on the application's thread, when the call is run. The lock
        // also keeps the handler alive during the call, even if the message destroys the window
        // and this entry with it.
        PostToApplicationThread([weak, msg] {
            if (auto fn = weak.lock()) (*fn)(msg);
        });
    });
}

void QtDialogWindow::OnDesktopMessage(UINT msg)
{
    // The window messages that travel through the desktop's list.
    constexpr UINT kDestroy = 0x0002, kClose = 0x0010, kQuit = 0x0012;
    switch (msg) {
    case kClose:
        // Goes through closeEvent, so the logic's OnClose decides, just as for a click on the
        // title bar's close button.
        if (QtDialogView* view = View()) view->close();
        break;
    // The window may be gone after this, so nothing of it is used before returning.
    case kDestroy:
        ::DestroyWindow(Handle());
        break;
    case kQuit:
        QuitMessageLoop(0);
        break;
    default:
        break;
    }
}

// Runs the dialog's own event loop until EndDialog or until the application quits. inLoop_ tells
// EndDialog whether there is a loop to leave.
INT_PTR QtDialogWindow::Exec()
{
    if (ended_ || View() == nullptr) return result_;
    inLoop_ = true;
    const int r = View()->exec();
    inLoop_ = false;
    // If the loop ended without EndDialog, there is no result from the logic and Qt's own code is
    // returned.
    return ended_ ? result_ : r;
}

// Runs the dialog from creation to removal and returns its result. The logic is attached before
// OnInitDialog and gets OnDestroy while the window still exists; the window itself is freed on
// return.
INT_PTR QtDialogHost::RunModal(CDialog& dlg, HWND parent)
{
    EnsureApplication();
    auto w = std::make_unique<QtDialogWindow>(dlg.Template(), parent);
    // Set before the logic gets a chance to run: Destroy relies on it to end the loop and not
    // delete a window that is owned here.
    w->SetModal(true);
    // Pushed before OnInitDialog, so that CurrentModalDialog already names this dialog there.
    ModalStack().push_back(w->Handle());
    dlg.AttachWindow(w.get(), true);
    dlg.OnInitDialog();
    const INT_PTR result = w->Exec();
    dlg.OnDestroy();
    dlg.DetachWindow();
    ModalStack().pop_back();
    return result;
}

bool QtDialogHost::CreateModeless(CDialog& dlg, HWND parent)
{
    EnsureApplication();
    auto* w = new QtDialogWindow(dlg.Template(), parent); // owns itself until destroyed
    // Kept because OnInitDialog may destroy the window, which leaves w dangling. The handle can
    // still be tested, and IsWindow comes first in the condition so that w is not touched in that
    // case.
    const HWND h = w->Handle();
    dlg.AttachWindow(w, false);
    dlg.OnInitDialog();
    if (IsWindow(h) && (dlg.Template().style & WS_VISIBLE) != 0 && !w->IsVisible()) w->Show(SW_SHOW);
    return true;
}

} // namespace dcs::ui::qt

// fontconfig keeps its configuration cache until the process ends; LeakSanitizer would report it
// in every program that shows text.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this function up by name, which is why it has C linkage and is kept
    // visible. The line leaves out leaks whose call stack passes through the fontconfig library;
    // other leaks are still reported.
    return "leak:libfontconfig.so\n";
}
