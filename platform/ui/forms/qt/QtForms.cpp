/*
 * Shows the forms of a FormsRuntime as Qt widgets and turns what the user does to them into model
 * input. As observer of each attached form, the view builds a window on load, copies control state
 * into the widgets through Sync, and drops the window on unload. In the other direction, Qt
 * signals and events are handed to the runtime's Deliver, which runs the User functions or sets
 * the control directly. The syncing flag of a window separates the two directions, so that a
 * change made by the view is not taken for input. RunForms keeps the message loop going while a
 * form is loaded.
 */
#include "platform/ui/forms/qt/QtForms.h"

#include "platform/ui/CommonDialog.h"
#include "platform/ui/forms/FormsDriver.h"
#include "platform/ui/qt/QtView.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFontDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabWidget>

#include <algorithm>
#include <vector>

namespace dcs::forms::qt
{

namespace
{

// A twip is 1/1440 inch, so at 96 pixels to the inch one pixel is 1440 / 96 = 15 twips.
constexpr int kTwipsPerPixel = 15;

// The division drops the remainder: 1215 twips give 81 pixels, and 100 give 6.
int Px(int twips)
{
    return twips / kTwipsPerPixel;
}

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// "Texts (*.txt)|*.txt|All|*.*" as Qt writes it: "Texts (*.txt) (*.txt);;All (*.*)".
QString QtFilter(const std::string& filter)
{
    const QStringList parts = Q(filter).split('|');
    QStringList out;
    // Parts are read in pairs of label and pattern, and a last part without a partner is dropped.
    // Qt separates patterns with spaces, so "*.bmp;*.jpg" becomes "*.bmp *.jpg".
    for (int i = 0; i + 1 < parts.size(); i += 2)
        out << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
    return out.join(";;");
}

// Asks the user with Qt's own dialogs and blocks until they close. An empty result means that
// there is no display or that the user cancelled. Kinds other than Font and Save get the open
// dialog.
std::optional<dcs::ui::CommonDialogAnswer> ScreenCommonDialog(const dcs::ui::CommonDialogRequest& r)
{
    if (!dcs::ui::qt::HasDisplay()) return std::nullopt;
    dcs::ui::CommonDialogAnswer a;
    if (r.kind == dcs::ui::CommonDialogKind::Font) {
        bool ok = false;
        QFont initial(Q(r.fontName), static_cast<int>(r.fontSize));
        initial.setBold(r.fontBold);
        const QFont f = QFontDialog::getFont(&ok, initial, nullptr, Q(r.title));
        if (!ok) return std::nullopt;
        a.fontName = f.family().toStdString();
        a.fontSize = f.pointSizeF();
        a.fontBold = f.bold();
        return a;
    }
    QString start = Q(r.initDir);
    // A directory "C:/data" and a name "a.txt" start the dialog at "C:/data/a.txt"; with no
    // directory the name is used alone.
    if (!r.fileName.empty()) start = start.isEmpty() ? Q(r.fileName) : start + "/" + Q(r.fileName);
    const QString name = r.kind == dcs::ui::CommonDialogKind::Save
                             ? QFileDialog::getSaveFileName(nullptr, Q(r.title), start, QtFilter(r.filter))
                             : QFileDialog::getOpenFileName(nullptr, Q(r.title), start, QtFilter(r.filter));
    if (name.isEmpty()) return std::nullopt;
    a.fileName = name.toStdString();
    return a;
}

// The top-level window of a form: its close box asks the form.
class FormWidget : public QWidget
{
  public:
    FormWidget(FormsRuntime& runtime, Form& form) : runtime_(runtime), form_(form) {}

  protected:
    void closeEvent(QCloseEvent* e) override
    {
        e->ignore(); // QueryUnload decides
        // The lambda holds the form and not this widget, because the delivery may wait and the
        // widget may be deleted by then. For the same reason it asks again whether the form is
        // loaded.
        Form* form = &form_;
        runtime_.Deliver([form] {
            if (form->IsLoaded()) form->Unload(vbFormControlMenu);
        });
    }

  private:
    FormsRuntime& runtime_;
    Form& form_;
};

// Turns focus changes and clicks on controls without a click signal into the model's input.
class InputFilter : public QObject
{
  public:
    InputFilter(const QtFormsView& view, FormsRuntime& runtime, Control& control)
        : QObject(nullptr), view_(view), runtime_(runtime), control_(control)
    {
    }

  protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        Control* c = &control_;
        // FocusChanged sets the syncing flag around its own setFocus, so focus the model has
        // already moved is not reported back to it.
        if (e->type() == QEvent::FocusIn && !view_.Syncing(c->Parent())) runtime_.Deliver([c] { UserFocus(*c); });
        if (e->type() == QEvent::MouseButtonRelease &&
            (c->Type() == ControlType::Label || c->Type() == ControlType::Frame))
            runtime_.Deliver([c] { UserClick(*c); });
        // The event is only watched, not consumed: the widget still handles it in its usual way.
        return QObject::eventFilter(o, e);
    }

  private:
    const QtFormsView& view_;
    FormsRuntime& runtime_;
    Control& control_;
};

} // namespace

// What the view keeps for one loaded form. The QPointers turn null when Qt deletes a widget, for
// instance along with its parent, so they are tested before use. Controls without a widget have no
// entry in the map or a null one.
struct QtFormsView::FormWindow {
    Form* form = nullptr;
    QPointer<FormWidget> window;
    std::map<const Control*, QPointer<QWidget>> widgets;
    std::unique_ptr<dcs::ui::qt::DesktopEntry> desktop;
    bool syncing = false; // the view is changing widgets: their signals are not input
};

// A form without a window counts as not syncing.
bool QtFormsView::Syncing(const Form& form) const
{
    FormWindow* w = Find(form);
    return w != nullptr && w->syncing;
}

QtFormsView::QtFormsView(FormsRuntime& runtime) : runtime_(runtime)
{
    dcs::ui::qt::EnsureApplication();
    dcs::ui::SetScreenCommonDialog(ScreenCommonDialog);
    runtime_.SetViewPump([](int waitMs) {
        // With a wait of 0 only this pass runs, so the pump does not stay to wait for new events.
        QCoreApplication::processEvents(QEventLoop::AllEvents, waitMs);
        if (waitMs > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, waitMs);
    });
    // Forms that exist already may be loaded or even visible; Attach brings their windows up to
    // that state.
    for (Form* f : runtime_.Forms())
        Attach(*f);
}

QtFormsView::~QtFormsView()
{
    runtime_.SetViewPump(nullptr);
    // Another observer may have taken this one's place since Attach, and it must stay.
    for (Form* form : attached_)
        if (form->Observer() == this) form->SetObserver(nullptr);
    // Deleting the window also deletes its child widgets and their input filters.
    for (auto& [form, w] : windows_)
        if (w->window) delete w->window.data();
}

// May be called again for the same form: it is listed once, and Build keeps a window that is
// already there.
void QtFormsView::Attach(Form& form)
{
    if (std::find(attached_.begin(), attached_.end(), &form) == attached_.end()) attached_.push_back(&form);
    form.SetObserver(this);
    if (form.IsLoaded()) Build(form);
    if (form.IsVisible()) FormShown(form);
}

// Gives null before the form is built and after it is unloaded, so callers must test the result.
QtFormsView::FormWindow* QtFormsView::Find(const Form& form) const
{
    auto it = windows_.find(&form);
    return it == windows_.end() ? nullptr : it->second.get();
}

QWidget* QtFormsView::Window(const Form& form) const
{
    FormWindow* w = Find(form);
    return w ? w->window.data() : nullptr;
}

QWidget* QtFormsView::Widget(const Control& control) const
{
    FormWindow* w = Find(control.Parent());
    if (!w) return nullptr;
    auto it = w->widgets.find(&control);
    return it == w->widgets.end() ? nullptr : it->second.data();
}

HWND QtFormsView::DesktopHandle(const Form& form) const
{
    FormWindow* w = Find(form);
    return w && w->desktop ? w->desktop->Handle() : nullptr;
}

// Returns false when the form has no window as well as when the image cannot be written.
bool QtFormsView::SaveScreenshot(const Form& form, const QString& path) const
{
    QWidget* w = Window(form);
    return w != nullptr && w->grab().save(path, "PNG");
}

// Creates the window, its desktop entry and one widget for each control that has a visible
// counterpart, then fills them from the model. A second call for the same form returns at once, so
// FormLoaded and FormShown can both ask for it.
void QtFormsView::Build(Form& form)
{
    if (Find(form)) return;
    auto fw = std::make_unique<FormWindow>();
    FormWindow& w = *fw;
    w.form = &form;
    w.window = new FormWidget(runtime_, form);
    w.window->setObjectName(Q(form.Name()));
    Form* pForm = &form;
    // The callback keeps the form's address and looks the window up on each message, since the
    // window may have been dropped in the meantime.
    w.desktop = std::make_unique<dcs::ui::qt::DesktopEntry>([this, pForm](UINT msg) {
        // These are the Win32 values of WM_DESTROY, WM_CLOSE and WM_QUIT.
        constexpr UINT kDestroy = 0x0002, kClose = 0x0010, kQuit = 0x0012;
        FormWindow* target = Find(*pForm);
        if (msg == kQuit) return dcs::ui::qt::QuitMessageLoop(0);
        if (!target || !target->window) return;
        if (msg == kClose) target->window->close(); // as the frame's close box
        // Destroying does not pass through the close box, so the form is unloaded with a different
        // reason than in closeEvent.
        if (msg == kDestroy)
            runtime_.Deliver([pForm] {
                if (pForm->IsLoaded()) pForm->Unload(vbAppWindows);
            });
    });
    // Stored before the widgets are made, so Find and Syncing already work for this form. The
    // reference w stays valid, because only the ownership moves and not the struct.
    windows_[&form] = std::move(fw);

    for (const auto& cp : form.Controls()) {
        Control& c = *cp;
        Control* pc = &c;
        QWidget* parent = w.window;
        if (Control* box = c.Container()) {
            // A container must come before its contents in Controls(): until its widget exists
            // this lookup gives null, and the control is placed on the window itself. On a tab
            // control with 3 tabs, containerTab 1 picks the second page, while 3 is out of range
            // and falls back to the tab control.
            QWidget* boxWidget = w.widgets[box];
            if (auto* tabs = qobject_cast<QTabWidget*>(boxWidget); tabs && c.Design().containerTab < tabs->count())
                parent = tabs->widget(c.Design().containerTab);
            else if (boxWidget)
                parent = boxWidget;
        }
        QWidget* widget = nullptr;
        switch (c.Type()) {
        case ControlType::Label:
            widget = new QLabel(parent);
            break;
        case ControlType::TextBox: {
            auto* e = new QLineEdit(parent);
            // textEdited is emitted for the user's edits and not for setText, so Sync cannot
            // trigger it. Qt has already applied the edit, so the full new text is passed on and
            // not just the key.
            QObject::connect(e, &QLineEdit::textEdited, [this, pc](const QString& text) {
                runtime_.Deliver([pc, t = text.toStdString()] {
                    if (!pc->Parent().IsLoaded() || !pc->Enabled()) return;
                    UserFocus(*pc);
                    pc->SetText(t);
                });
            });
            widget = e;
            break;
        }
        case ControlType::CommandButton:
        case ControlType::CheckBox:
        case ControlType::OptionButton: {
            QAbstractButton* b =
                c.Type() == ControlType::CommandButton ? static_cast<QAbstractButton*>(new QPushButton(parent))
                : c.Type() == ControlType::CheckBox    ? static_cast<QAbstractButton*>(new QCheckBox(parent))
                                                       : static_cast<QAbstractButton*>(new QRadioButton(parent));
            b->setAutoExclusive(false); // the model clears the other option buttons
            QObject::connect(b, &QAbstractButton::clicked, [this, pc] {
                runtime_.Deliver([pc] { UserClick(*pc); });
                // Qt toggled the button itself; it shows what the model holds.
                if (FormWindow* fw = Find(pc->Parent())) Sync(*fw, *pc);
            });
            widget = b;
            break;
        }
        case ControlType::ComboBox: {
            auto* cb = new QComboBox(parent);
            // Only style 0 lets the user type text of their own.
            cb->setEditable(c.Style() == 0);
            // activated is emitted when the user picks an entry and not by setCurrentIndex, so no
            // syncing test is needed here.
            QObject::connect(cb, &QComboBox::activated,
                             [this, pc](int index) { runtime_.Deliver([pc, index] { UserSelect(*pc, index); }); });
            if (cb->lineEdit())
                QObject::connect(cb->lineEdit(), &QLineEdit::textEdited, [this, pc](const QString& text) {
                    runtime_.Deliver([pc, t = text.toStdString()] {
                        UserFocus(*pc);
                        pc->SetText(t);
                    });
                });
            widget = cb;
            break;
        }
        case ControlType::ListBox: {
            auto* lw = new QListWidget(parent);
            QObject::connect(lw, &QListWidget::currentRowChanged, [this, pc](int row) {
                // Unlike activated, currentRowChanged also follows changes made by code, hence the
                // test.
                if (!Syncing(pc->Parent())) runtime_.Deliver([pc, row] { UserSelect(*pc, row); });
            });
            QObject::connect(lw, &QListWidget::itemChanged, [this, pc, lw](QListWidgetItem* item) {
                if (Syncing(pc->Parent())) return;
                // Row and check state are read now, because the item may be gone by the time a
                // waiting delivery runs: Sync rebuilds the list and deletes the old items.
                const int row = lw->row(item);
                const bool checked = item->checkState() == Qt::Checked;
                runtime_.Deliver([pc, row, checked] { UserCheck(*pc, row, checked); });
            });
            widget = lw;
            break;
        }
        case ControlType::Frame:
            widget = new QGroupBox(parent);
            break;
        case ControlType::SSTab: {
            auto* tabs = new QTabWidget(parent);
            // The pages are added before currentChanged is connected, because adding the first one
            // emits that signal and would pass for a choice by the user. Controls placed on a tab
            // later find their page here.
            for (int i = 0; i < c.Design().tabs; ++i)
                tabs->addTab(new QWidget, QString());
            QObject::connect(tabs, &QTabWidget::currentChanged, [this, pc](int tab) {
                if (!Syncing(pc->Parent())) runtime_.Deliver([pc, tab] { UserSelect(*pc, tab); });
            });
            widget = tabs;
            break;
        }
        case ControlType::VScrollBar: {
            auto* sb = new QScrollBar(Qt::Vertical, parent);
            QObject::connect(sb, &QScrollBar::valueChanged, [this, pc](int v) {
                // valueChanged comes from setValue and from a shrinking range too, not just from
                // dragging.
                if (Syncing(pc->Parent())) return;
                runtime_.Deliver([pc, v] {
                    UserFocus(*pc);
                    pc->SetValue(v);
                });
            });
            widget = sb;
            break;
        }
        case ControlType::Line: {
            auto* line = new QFrame(parent);
            // The longer side gives the direction: width 0 and height 900 is vertical, and equal
            // sides count as horizontal.
            line->setFrameShape(c.Design().height > c.Design().width ? QFrame::VLine : QFrame::HLine);
            widget = line;
            break;
        }
        // These have no widget on the form, so Sync and Widget find nothing for them.
        case ControlType::Timer:
        case ControlType::Menu:
        case ControlType::CommonDialog:
            break;
        }
        if (!widget) continue;
        widget->setObjectName(Q(c.Key()));
        auto* filter = new InputFilter(*this, runtime_, c);
        // The filter is created without a parent; this makes the widget its owner, so both go
        // together.
        filter->setParent(widget);
        widget->installEventFilter(filter);
        w.widgets[&c] = widget;
        // Makes Qt's tab and click focus follow the model's rule. Labels, frames and lines keep
        // Qt's default policy.
        if (c.Type() != ControlType::Label && c.Type() != ControlType::Frame && c.Type() != ControlType::Line)
            widget->setFocusPolicy(TakesFocus(c.Type()) ? Qt::StrongFocus : Qt::NoFocus);
    }
    FormChanged(form);
    // Up to here the widgets have no position, text or value from the model; Sync supplies them
    // now that they exist.
    for (const auto& cp : form.Controls())
        Sync(w, *cp);
}

// Copies the complete state of one control into its widget, whichever property changed. A control
// without a widget is skipped.
void QtFormsView::Sync(FormWindow& w, Control& c)
{
    auto it = w.widgets.find(&c);
    if (it == w.widgets.end() || !it->second) return;
    QWidget* widget = it->second;
    const ControlProps& s = c.State();
    // The earlier value is put back at the end instead of false, so a nested call does not end the
    // outer one's syncing early.
    const bool was = w.syncing;
    w.syncing = true;
    // Holds back this widget's own signals; the flag covers handlers and filters that ask Syncing.
    QSignalBlocker block(widget);
    widget->setGeometry(Px(s.left), Px(s.top), Px(s.width), Px(s.height));
    widget->setVisible(s.visible);
    widget->setEnabled(s.enabled);
    widget->setToolTip(Q(s.toolTipText));
    QFont font(Q(s.font.name));
    font.setPointSizeF(s.font.size);
    font.setBold(s.font.bold);
    widget->setFont(font);
    // Values outside this range are not plain RGB, and the widget keeps the palette it has.
    if (s.backColor >= 0 && s.backColor <= 0xFFFFFF) {
        // An RGB value of the toolkit is 0xBBGGRR.
        QPalette p = widget->palette();
        // For example 0xFF8000 gives red 0, green 128 and blue 255.
        p.setColor(QPalette::Window, QColor(s.backColor & 0xFF, (s.backColor >> 8) & 0xFF, (s.backColor >> 16) & 0xFF));
        // Window is the background of labels and frames, Base that of text fields and lists.
        p.setColor(QPalette::Base, p.color(QPalette::Window));
        widget->setPalette(p);
        widget->setAutoFillBackground(true);
    }
    switch (c.Type()) {
    case ControlType::Label:
        static_cast<QLabel*>(widget)->setText(Q(s.caption));
        break;
    case ControlType::TextBox:
        // setText moves the cursor to the end even for equal text. Without this test, the model's
        // echo of a key typed in the middle would make the cursor jump.
        if (static_cast<QLineEdit*>(widget)->text() != Q(s.caption))
            static_cast<QLineEdit*>(widget)->setText(Q(s.caption));
        break;
    case ControlType::CommandButton:
        static_cast<QAbstractButton*>(widget)->setText(Q(s.caption));
        break;
    case ControlType::CheckBox: {
        auto* b = static_cast<QCheckBox*>(widget);
        b->setText(Q(s.caption));
        // The third state is allowed only while the model holds 2; otherwise a click in Qt
        // switches between the two plain states.
        b->setTristate(s.value == 2);
        b->setCheckState(s.value == 0 ? Qt::Unchecked : s.value == 1 ? Qt::Checked : Qt::PartiallyChecked);
        break;
    }
    case ControlType::OptionButton:
        static_cast<QAbstractButton*>(widget)->setText(Q(s.caption));
        static_cast<QAbstractButton*>(widget)->setChecked(s.value != 0);
        break;
    case ControlType::ComboBox: {
        auto* cb = static_cast<QComboBox*>(widget);
        // Clearing also loses the current entry and the edit text, so both are set again after the
        // list is refilled.
        cb->clear();
        for (const ListEntry& e : s.list)
            cb->addItem(Q(e.text));
        cb->setCurrentIndex(s.listIndex);
        // Has to follow setCurrentIndex, which overwrites the edit text with the chosen entry.
        if (cb->isEditable()) cb->setEditText(Q(s.caption));
        break;
    }
    case ControlType::ListBox: {
        auto* lw = static_cast<QListWidget*>(widget);
        lw->clear();
        for (const ListEntry& e : s.list) {
            auto* item = new QListWidgetItem(Q(e.text), lw);
            // Style 1 is the list with check boxes: the ticks show each entry's selected flag,
            // while listIndex is the current row.
            if (c.Style() == 1) {
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                item->setCheckState(e.selected ? Qt::Checked : Qt::Unchecked);
            }
        }
        // Set last because clear() dropped the current row; -1 leaves no row current.
        lw->setCurrentRow(s.listIndex);
        break;
    }
    case ControlType::Frame:
        static_cast<QGroupBox*>(widget)->setTitle(Q(s.caption));
        break;
    case ControlType::SSTab: {
        auto* tabs = static_cast<QTabWidget*>(widget);
        for (int i = 0; i < tabs->count(); ++i)
            tabs->setTabText(i, Q(c.TabCaption(i)));
        tabs->setCurrentIndex(s.tab);
        break;
    }
    case ControlType::VScrollBar: {
        auto* sb = static_cast<QScrollBar*>(widget);
        // The model's min may be the larger one, but Qt wants the lower bound first: min 100 and
        // max 0 become 0 to 100. The range precedes the value because setValue clamps to it.
        sb->setRange(std::min(s.min, s.max), std::max(s.min, s.max));
        sb->setSingleStep(s.smallChange);
        sb->setPageStep(s.largeChange);
        sb->setValue(s.value);
        break;
    }
    default:
        break;
    }
    w.syncing = was;
}

void QtFormsView::FormLoaded(Form& form)
{
    Build(form);
}

void QtFormsView::FormShown(Form& form)
{
    Build(form);
    FormWindow* w = Find(form);
    if (!w || !w->window) return;
    // The widgets are refreshed before the window appears, so it does not open with old content.
    for (const auto& cp : form.Controls())
        Sync(*w, *cp);
    w->window->show();
    // The focus the model already holds is carried over to the new window; with no active control
    // Qt's choice stands.
    if (Control* active = form.ActiveControl()) FocusChanged(form, active);
    w->desktop->Update(true, form.Caption(), "FormWindow");
}

// Window and widgets are kept, so the next FormShown uses them again.
void QtFormsView::FormHidden(Form& form)
{
    FormWindow* w = Find(form);
    if (!w) return;
    w->desktop->Update(false, {}, {});
    if (w->window) w->window->hide();
}

void QtFormsView::FormUnloaded(Form& form)
{
    auto it = windows_.find(&form);
    if (it == windows_.end()) return;
    // The entry leaves the map before anything is torn down, so a callback that arrives meanwhile
    // finds no window and does nothing. A later load builds a fresh one.
    std::unique_ptr<FormWindow> w = std::move(it->second);
    windows_.erase(it);
    w->desktop.reset();
    // The widget may be inside one of its own events (its close box): it goes later.
    if (w->window) {
        w->window->hide();
        w->window->deleteLater();
    }
}

void QtFormsView::FormDestroyed(Form& form)
{
    FormUnloaded(form);
    // The destructor goes through attached_ and calls each form, so a destroyed form must not stay
    // in it.
    attached_.erase(std::remove(attached_.begin(), attached_.end(), &form), attached_.end());
}

// Brings title, size and window state in line with the form; does nothing before Build or after
// unloading.
void QtFormsView::FormChanged(Form& form)
{
    FormWindow* w = Find(form);
    if (!w || !w->window) return;
    w->window->setWindowTitle(Q(form.Caption()));
    w->window->resize(Px(form.Width()), Px(form.Height()));
    if (form.WindowState() == vbMinimized)
        w->window->setWindowState(Qt::WindowMinimized);
    else if (form.WindowState() == vbMaximized)
        w->window->setWindowState(Qt::WindowMaximized);
    else
        w->window->setWindowState(Qt::WindowNoState);
    // A hidden form's desktop entry is left alone, as this call would mark it as shown.
    if (form.IsVisible()) w->desktop->Update(true, form.Caption(), "FormWindow");
}

void QtFormsView::ControlChanged(Control& control)
{
    if (FormWindow* w = Find(control.Parent())) Sync(*w, control);
}

// A null control leaves Qt's focus where it is.
void QtFormsView::FocusChanged(Form& form, Control* control)
{
    FormWindow* w = Find(form);
    if (!w || !control) return;
    QWidget* widget = Widget(*control);
    if (!widget) return;
    const bool was = w->syncing;
    // setFocus can send FocusIn before it returns, and InputFilter drops it while the flag is set.
    w->syncing = true;
    widget->setFocus(Qt::OtherFocusReason);
    w->syncing = was;
}

// Serves the runtime on each pump of the message loop and returns the loop's exit code.
int RunForms(FormsRuntime& runtime, int pumpMs)
{
    return dcs::ui::qt::RunPumpedMessageLoop(
        pumpMs,
        [&runtime](int* pExitCode) {
            if (!runtime.Serve(pExitCode)) return false;
            // One loaded form is enough to go on, even if it is hidden; when none is left the loop
            // is told to quit with code 0.
            for (Form* f : runtime.Forms())
                if (f->IsLoaded()) return true;
            dcs::ui::qt::QuitPumpedMessageLoop(0);
            return true;
        },
        [](int exitCode) { dcs::ui::qt::QuitMessageLoop(exitCode); });
}

} // namespace dcs::forms::qt
