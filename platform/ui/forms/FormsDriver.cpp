/*
 * Turns user actions into changes of a control's state, and stands in for the person who answers
 * message boxes and common dialogs. The free functions test the form and the control, move the
 * focus, then change the state; the driver's methods run them, or similar steps, through the
 * runtime's Deliver. The constructor switches the runtime to manual timers and puts its own sinks
 * in place, and the destructor hands back the previous ones, so nested drivers must end in reverse
 * order.
 */
#include "platform/ui/forms/FormsDriver.h"

namespace dcs::forms
{

void UserFocus(Control& control)
{
    Form& form = control.Parent();
    if (!form.IsLoaded() || !control.Enabled() || !control.Visible() || !TakesFocus(control.Type())) return;
    control.SetFocus();
}

void UserClick(Control& control)
{
    if (!control.Parent().IsLoaded() || !control.Enabled() || !control.Visible()) return;
    if (TakesFocus(control.Type())) {
        UserFocus(control);
        // A handler of LostFocus or GotFocus may have disabled the control or unloaded the form.
        if (!control.Parent().IsLoaded() || !control.Enabled()) return;
    }
    switch (control.Type()) {
    case ControlType::CheckBox:
        // Anything but 1 becomes 1: 0 and 2 both end at 1, and 1 ends at 0.
        control.SetValue(control.Value() == 1 ? 0 : 1);
        break;
    case ControlType::OptionButton:
        control.SetValue(1);
        break;
    case ControlType::CommandButton:
        control.SetValue(1);
        break;
    case ControlType::Label:
    case ControlType::Frame:
    case ControlType::Menu:
        // These kinds get no new value from a click, so the event is fired directly.
        control.Parent().FireUserEvent(control, FormEvent::Click);
        break;
    default:
        break;
    }
}

void UserType(Control& control, const std::string& text)
{
    if (!control.Parent().IsLoaded() || !control.Enabled()) return;
    UserFocus(control);
    // Text goes at the end, as there is no caret: "b" typed into "a" gives "ab".
    control.SetText(control.Text() + text);
}

void UserSelect(Control& control, int index)
{
    if (!control.Parent().IsLoaded() || !control.Enabled()) return;
    UserFocus(control);
    if (control.Type() == ControlType::SSTab)
        control.SetTab(index);
    else
        control.SetListIndex(index);
}

void UserCheck(Control& control, int item, bool checked)
{
    if (!control.Parent().IsLoaded() || !control.Enabled()) return;
    if (control.Type() == ControlType::ListBox && item >= 0) {
        UserFocus(control);
        // An entry already in the wanted state raises no ItemCheck, though the focus has moved by
        // then.
        if (control.Selected(item) == checked) return;
        control.SetSelected(item, checked);
        control.Parent().FireUserEvent(control, FormEvent::ItemCheck, item);
        return;
    }
    if (control.Type() == ControlType::CheckBox) {
        UserFocus(control);
        control.SetValue(checked ? 1 : 0);
        return;
    }
    // A list box with a negative item also lands here, where a click does no more than move the
    // focus.
    UserClick(control);
}

FormsDriver::FormsDriver(FormsRuntime& runtime) : runtime_(runtime)
{
    runtime_.SetManualTimers(true);
    previousBoxSink_ = dcs::ui::SetMessageBoxSink([this](const dcs::ui::MessageBoxRequest& r) {
        boxes_.push_back(r);
        if (whileBoxOpen_) {
            // Taken out before the call, so a box opened by fn itself does not run it again.
            auto fn = std::move(whileBoxOpen_);
            whileBoxOpen_ = nullptr;
            fn();
        }
        // Read after fn has run: a box opened inside it takes the first answer, and this one the
        // next.
        if (msgBoxAnswers_.empty()) return dcs::ui::DefaultMessageBoxAnswer(r.type);
        const int a = msgBoxAnswers_.front();
        msgBoxAnswers_.pop_front();
        return a;
    });
    previousDialogSink_ = dcs::ui::SetCommonDialogSink([this](const dcs::ui::CommonDialogRequest& r) {
        dialogs_.push_back(r);
        if (dialogAnswers_.empty()) return std::optional<dcs::ui::CommonDialogAnswer>();
        auto a = std::move(dialogAnswers_.front());
        dialogAnswers_.pop_front();
        return a;
    });
}

FormsDriver::~FormsDriver()
{
    dcs::ui::SetMessageBoxSink(std::move(previousBoxSink_));
    dcs::ui::SetCommonDialogSink(std::move(previousDialogSink_));
    runtime_.SetManualTimers(false);
}

void FormsDriver::Focus(Control& control)
{
    runtime_.Deliver([&control] { UserFocus(control); });
}

void FormsDriver::Type(Control& control, const std::string& text)
{
    for (char c : text)
        runtime_.Deliver([&control, c] { UserType(control, std::string(1, c)); });
}

void FormsDriver::SetText(Control& control, const std::string& text)
{
    // The text is copied because delivery may wait; the control is only referenced and must still
    // exist then.
    runtime_.Deliver([&control, text] {
        if (!control.Parent().IsLoaded() || !control.Enabled()) return;
        UserFocus(control);
        control.SetText(text);
    });
}

void FormsDriver::Click(Control& control)
{
    runtime_.Deliver([&control] { UserClick(control); });
}

void FormsDriver::Select(Control& control, int index)
{
    runtime_.Deliver([&control, index] { UserSelect(control, index); });
}

void FormsDriver::Check(Control& control, int item, bool checked)
{
    runtime_.Deliver([&control, item, checked] { UserCheck(control, item, checked); });
}

void FormsDriver::Close(Form& form)
{
    runtime_.Deliver([&form] { form.Unload(vbFormControlMenu); });
}

void FormsDriver::AdvanceTimers(std::int64_t ms)
{
    runtime_.AdvanceTimers(ms);
}

} // namespace dcs::forms
