// The forms programs' runtime library: App, Screen, DoEvents, MsgBox, the error object, the
// conversion functions and Shell.
#pragma once

#include "platform/oleaut/ComUtil.h"
#include "platform/ui/WinUser.h"
#include "platform/ui/forms/Forms.h"

#include <string>
#include <vector>

namespace dcs::forms
{

// App: the running program. Major/Minor/Revision come from the program's DCS_VERSION_INFO record
// (file version a, b, c: Major a, Minor b, Revision c); 0 without one.
struct AppInfo {
    std::string Path;    // folder of the program file, without a trailing separator
    std::string EXEName; // program file name without extension
    int Major = 0, Minor = 0, Revision = 0;
};
AppInfo App();

// Screen: 15 twips per pixel both ways; the application's mouse pointer.
struct ScreenInfo {
    static constexpr int TwipsPerPixelX = 15;
    static constexpr int TwipsPerPixelY = 15;
};
int ScreenMousePointer();
void SetScreenMousePointer(int pointer);

// Serves the forms thread's queue once, also inside a handler.
void DoEvents();

// A message box over the process's message box sink; buttons are the MB_ flags, the answer an
// ID value. Queued events run while it is open. An empty title is the program's title.
int MsgBox(const std::string& prompt, UINT buttons = MB_OK, const std::string& title = {});

// The error object: filled by Catch from what a statement raised.
struct ErrObject {
    long Number = 0;
    std::string Description;
    std::string Source;
    long HelpContext = 0;
    void Clear() { *this = ErrObject{}; }
    // From a raised forms error; from a failed COM call its HRESULT (as a signed number) and the
    // call's error info.
    void Set(const FormsError& e);
    void Set(const _com_error& e);
    // Raises the error again (as Err.Raise in a handler).
    [[noreturn]] void Raise() const;
};

// Val: the number at the start of a text (blanks ignored, "&H"/"&O" prefixes); 0 when none.
double Val(const std::string& text);
// Conversions of a VARIANT (text, number, boolean, date): type mismatch 13 for a text that is no
// number (no date for CDate), overflow 6 out of range. CInt and CLng round half to even.
short CInt(const _variant_t& value);
long CLng(const _variant_t& value);
double CDbl(const _variant_t& value);
DATE CDate(const _variant_t& value);
// Format(value, format): numbers with "0", "#", "." and "," ("0.00", "#,##0", "000"); dates with
// yyyy, yy, mm, dd, hh, nn, ss (and "m"/"d"/"h" without a leading zero); an empty format gives
// the value's own text.
std::string Format(const _variant_t& value, const std::string& format = {});

// Shell: starts the command line split by the Windows rules (never a shell); returns the process
// id. A command naming no program, or one that is not found, raises 53.
double Shell(const std::string& commandLine, int windowStyle = 1);
// The editor of the installation: the environment's "editor", else notepad in the Windows folder.
std::string EditorCommand();
// Opens a file in an editor command line (its own arguments kept): the path is one argument of
// its own, whatever blanks or ';' it holds. Raises 53 when the editor does not start.
double OpenInEditor(const std::string& editorCommand, const std::string& path);

} // namespace dcs::forms
