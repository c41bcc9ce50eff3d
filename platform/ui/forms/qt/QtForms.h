// The Qt view of the forms layer.
//
// QtFormsView shows every form of a runtime as a Qt top-level window while the form is visible:
// one widget per control at its twip geometry (15 twips per pixel), inside the widget of its
// Frame or SSTab, objectName the control's key ("Text1", "Option1(2)"). The model stays the
// one state: the view follows its changes, and turns user input into the model's input
// (FormsDriver.h's User* functions) delivered through the runtime, so the toolkit's event order
// holds and nothing runs inside a running handler.
//
// A visible form with a caption is on the desktop's window list; WM_CLOSE from another process
// closes it as its close box does (QueryUnload first, which may keep it).
//
// Timers, Frame/Line/Menu/CommonDialog have no input of their own; a timer has no widget, nor has
// a common dialog (its dialogs go through the common dialog sink, which this view answers with
// Qt's file and font dialogs when there is a real display).
#pragma once

#include "platform/ui/forms/Forms.h"

#include <QString>

#include <map>
#include <memory>
#include <vector>

class QWidget;

namespace dcs::forms::qt
{

class QtFormsView : public FormObserver
{
  public:
    // Made on the forms thread, which is the Qt application's thread (EnsureApplication first).
    explicit QtFormsView(FormsRuntime& runtime);
    ~QtFormsView() override;
    QtFormsView(const QtFormsView&) = delete;
    QtFormsView& operator=(const QtFormsView&) = delete;

    // Starts showing a form made after the view (forms made before it are shown already).
    void Attach(Form& form);

    // The form's window / a control's widget (nullptr while the form is not loaded).
    QWidget* Window(const Form& form) const;
    QWidget* Widget(const Control& control) const;
    // The form's handle on the desktop's window list (nullptr: not listed).
    HWND DesktopHandle(const Form& form) const;
    // Saves the form's window as PNG (QWidget::grab()); false when it cannot.
    bool SaveScreenshot(const Form& form, const QString& path) const;

    void FormLoaded(Form& form) override;
    void FormShown(Form& form) override;
    void FormHidden(Form& form) override;
    void FormUnloaded(Form& form) override;
    void FormChanged(Form& form) override;
    void ControlChanged(Control& control) override;
    void FocusChanged(Form& form, Control* control) override;
    void FormDestroyed(Form& form) override;

    // True while the view changes a form's widgets (their signals are not user input).
    bool Syncing(const Form& form) const;

    struct FormWindow;

  private:
    FormWindow* Find(const Form& form) const;
    void Build(Form& form);
    void Sync(FormWindow& w, Control& control);

    FormsRuntime& runtime_;
    std::map<const Form*, std::unique_ptr<FormWindow>> windows_;
    std::vector<Form*> attached_; // the forms this view observes
};

// A forms program's main loop: the Qt message loop, serving the runtime every pumpMs
// milliseconds, until the last form is unloaded or WM_QUIT comes. Returns the exit code.
int RunForms(FormsRuntime& runtime, int pumpMs = 10);

} // namespace dcs::forms::qt
