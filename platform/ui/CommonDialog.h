// The one road of the common dialogs (open a file, save a file, pick a font).
//
// A program asks for a dialog with ShowCommonDialog(); the process's sink answers it. The default
// sink asks the screen when a view can show the dialog (the Qt view registers that ability),
// otherwise it answers "cancelled". Tests install a sink of their own that records the request
// and answers it.
#pragma once

#include "platform/ui/WinUser.h"

#include <functional>
#include <optional>
#include <string>

namespace dcs::ui
{

enum class CommonDialogKind { Open, Save, Font };

struct CommonDialogRequest {
    CommonDialogKind kind = CommonDialogKind::Open;
    HWND owner = nullptr;
    std::string title;
    // Pairs of "text|pattern" joined by '|': "Texts (*.txt)|*.txt|All files|*.*"; a pattern may
    // hold several globs separated by ';'.
    std::string filter;
    int filterIndex = 1; // 1-based pair shown first
    std::string initDir;
    std::string fileName; // proposed name (file dialogs)
    // Font dialog: the font shown first.
    std::string fontName;
    double fontSize = 0;
    bool fontBold = false;
};

// What the user chose. For a file dialog fileName is the chosen file, for a font dialog the font
// fields are.
struct CommonDialogAnswer {
    std::string fileName;
    int filterIndex = 1;
    std::string fontName;
    double fontSize = 0;
    bool fontBold = false;
};

// Answers a request; nothing means cancelled.
using CommonDialogSink = std::function<std::optional<CommonDialogAnswer>(const CommonDialogRequest&)>;

// Installs a sink (an empty one restores the default); returns the previous sink.
CommonDialogSink SetCommonDialogSink(CommonDialogSink sink);
// The screen's part of the default sink, set by the view: shows the dialog and returns the choice
// (nothing: cancelled).
void SetScreenCommonDialog(CommonDialogSink show);
// Shows the dialog through the process's sink.
std::optional<CommonDialogAnswer> ShowCommonDialog(const CommonDialogRequest& request);

// Installs a sink for a scope.
class ScopedCommonDialogSink
{
  public:
    explicit ScopedCommonDialogSink(CommonDialogSink sink) : previous_(SetCommonDialogSink(std::move(sink))) {}
    ~ScopedCommonDialogSink() { SetCommonDialogSink(std::move(previous_)); }
    ScopedCommonDialogSink(const ScopedCommonDialogSink&) = delete;
    ScopedCommonDialogSink& operator=(const ScopedCommonDialogSink&) = delete;

  private:
    CommonDialogSink previous_;
};

} // namespace dcs::ui
