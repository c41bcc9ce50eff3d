// ZphMaint's start and end: the settings, the log's start and exit lines and the one run of
// the silent mode.
#pragma once

#include <functional>
#include <string>

namespace dcs::zphmaint
{

// The command line as the program sees it: the program path and the arguments, joined by
// one blank each.
std::string JoinCommandLine(int argc, char** argv);

// Runs the program once: ParseCommandLine, InitLog (appending), an empty line and the start
// line to the log file, then, in silent mode, run() with no log window, or, otherwise,
// interactive(); last the exit line. Returns the exit code (0: it carries no result).
int RunZphMaint(const std::string& commandLine, const std::string& programPath, const std::function<void()>& run,
                const std::function<void()>& interactive);

} // namespace dcs::zphmaint
