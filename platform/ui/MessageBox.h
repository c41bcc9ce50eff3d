// The one road of every message box.
//
// MessageBox() (WinUser.h) and CWnd::MessageBox hand the box to the process's sink. The default
// sink shows the box on the screen when a view can (the Qt view registers that ability once the
// application object exists, it shows the box only on the user-interface thread and with a real
// display); otherwise it writes "caption: text" to stderr and answers with the box's default
// button. Tests install a sink of their own that records the box and answers it.
#pragma once

#include "platform/ui/WinUser.h"

#include <functional>
#include <optional>
#include <string>

namespace dcs::ui
{

struct MessageBoxRequest {
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = MB_OK;
};

// Answers a message box with IDOK, IDCANCEL, IDYES, ...
using MessageBoxSink = std::function<int(const MessageBoxRequest&)>;

// Installs a sink (an empty one restores the default); returns the previous sink.
MessageBoxSink SetMessageBoxSink(MessageBoxSink sink);

// The answer of a box when nobody is asked: the button MB_DEFBUTTONn names among the type's buttons
// (the first one when n is beyond them).
int DefaultMessageBoxAnswer(UINT type);

// The screen's part of the default sink: shows the box and returns the answer, or nothing when it
// cannot show it now. Set by the view.
using ScreenMessageBox = std::function<std::optional<int>(const MessageBoxRequest&)>;
void SetScreenMessageBox(ScreenMessageBox show);

// The default sink itself.
int DefaultMessageBox(const MessageBoxRequest& request);

// A program's error that ends its start: always one line "caption: text" on stderr (a program
// started by COM or a script is seen there), and the box (MB_OK | MB_ICONERROR) through the
// process's sink when a test installed one, else on the screen when a view can show it.
void ShowStartError(const std::string& text, const std::string& caption);

// Installs a sink for a scope.
class ScopedMessageBoxSink
{
  public:
    explicit ScopedMessageBoxSink(MessageBoxSink sink) : previous_(SetMessageBoxSink(std::move(sink))) {}
    ~ScopedMessageBoxSink() { SetMessageBoxSink(std::move(previous_)); }
    ScopedMessageBoxSink(const ScopedMessageBoxSink&) = delete;
    ScopedMessageBoxSink& operator=(const ScopedMessageBoxSink&) = delete;

  private:
    MessageBoxSink previous_;
};

} // namespace dcs::ui
