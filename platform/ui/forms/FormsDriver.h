// Drives forms as a user would, for tests and for the view: every action is user input, delivered
// through the runtime (so it waits while a handler runs) and fires the toolkit's events in its
// order. The driver also answers message boxes and common dialogs from a script while it lives,
// and runs the forms' timers on its own clock (AdvanceTimers).
#pragma once

#include "platform/ui/CommonDialog.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/forms/Forms.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace dcs::forms
{

class FormsDriver
{
  public:
    explicit FormsDriver(FormsRuntime& runtime);
    ~FormsDriver();
    FormsDriver(const FormsDriver&) = delete;
    FormsDriver& operator=(const FormsDriver&) = delete;

    // The user moves the focus to the control (Tab or a click on it).
    void Focus(Control& control);
    // Types text key by key into a text box or editable combo box: one Change per key.
    void Type(Control& control, const std::string& text);
    // Replaces the whole text at once (a paste): one Change when it differs.
    void SetText(Control& control, const std::string& text);
    // A mouse click: the focus first (for a control that takes it), then what the click does (a
    // check box toggles, an option button is set, a button fires Click).
    void Click(Control& control);
    // Picks a list entry (Click when it changes the selection).
    void Select(Control& control, int index);
    // Ticks a check box (Value 1) or the check box of a list entry (Selected, ItemCheck).
    void Check(Control& control, int item = -1, bool checked = true);
    // The close box of a form: QueryUnload with vbFormControlMenu, then Unload.
    void Close(Form& form);
    // Moves the timers' clock on by ms, firing every period that falls within it.
    void AdvanceTimers(std::int64_t ms);

    // Answers of the next message boxes, in order; a box with no scripted answer gets its default
    // button. Every box is recorded.
    void AnswerMsgBox(int answer) { msgBoxAnswers_.push_back(answer); }
    const std::vector<dcs::ui::MessageBoxRequest>& MsgBoxes() const { return boxes_; }
    // Answers of the next common dialogs, in order (nothing: cancel); unscripted ones cancel.
    void AnswerDialog(std::optional<dcs::ui::CommonDialogAnswer> answer)
    {
        dialogAnswers_.push_back(std::move(answer));
    }
    const std::vector<dcs::ui::CommonDialogRequest>& Dialogs() const { return dialogs_; }
    // Runs inside the next message box while it is open (on the forms thread).
    void WhileMsgBoxOpen(std::function<void()> fn) { whileBoxOpen_ = std::move(fn); }

  private:
    FormsRuntime& runtime_;
    std::deque<int> msgBoxAnswers_;
    std::vector<dcs::ui::MessageBoxRequest> boxes_;
    std::deque<std::optional<dcs::ui::CommonDialogAnswer>> dialogAnswers_;
    std::vector<dcs::ui::CommonDialogRequest> dialogs_;
    std::function<void()> whileBoxOpen_;
    dcs::ui::MessageBoxSink previousBoxSink_;
    dcs::ui::CommonDialogSink previousDialogSink_;
};

// What the user's input does to a control's state, for the driver and the view alike; fires the
// events of the rules. Runs on the forms thread, inside a delivered event.
void UserFocus(Control& control);
void UserClick(Control& control);
void UserType(Control& control, const std::string& text);
void UserSelect(Control& control, int index);
void UserCheck(Control& control, int item, bool checked);

} // namespace dcs::forms
