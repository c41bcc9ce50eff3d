// ZphMaint's log: one plain-text file beside the program, the log window in the interactive
// mode and standard output in the silent mode. Logging never throws and reports nothing of
// its own failures.
#pragma once

#include <string>

namespace dcs::zphmaint
{

// Kinds of a log line.
constexpr int kLogInfo = 0;  // "T"
constexpr int kLogError = 1; // "E"

// Where logged texts are shown besides the file (the log window).
class CLogWindow
{
  public:
    virtual ~CLogWindow() = default;
    virtual void AddText(const std::string& text) = 0;
};

// The window LogText writes to; nullptr for none (silent mode, before the main dialog).
void SetLogWindow(CLogWindow* window);
// Stores the log file's path (Windows form or native); with overwrite, or when the file is
// missing, an empty file is created, otherwise an existing file stays as it is.
void InitLog(const std::string& path, bool overwrite);
// The log file's path as InitLog stored it.
const std::string& LogFilePath();
// Appends one line "<T|E>; <date time>; <function>; <text>" (an empty text: an empty line).
void WriteLog(const std::string& text, const std::string& function, int kind);
// When g_info.nDbgLevel reaches level: the text to the log window, the file and, in silent
// mode, standard output (unchanged, no line feed added).
void LogText(const std::string& text, int level, const std::string& function, int kind);
// Shortens a log longer than limitKb KB to its newest lines, about fraction x limit bytes
// (half the limit when fraction is outside 0.1 .. 1). The shortened log replaces the old one
// in one rename, so a failure at any point leaves the old log whole.
void CutLog(long limitKb, double fraction);

} // namespace dcs::zphmaint
