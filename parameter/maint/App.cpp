/*
 * Runs the program once between a start and an exit line in the log. Settings are parsed first,
 * since the log path and the silent flag come from them.
 */
#include "parameter/maint/App.h"

#include "parameter/maint/Info.h"
#include "parameter/maint/Log.h"

namespace dcs::zphmaint
{

std::string JoinCommandLine(int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i) line += ' ';
        // A null argument adds no text but keeps its separating blank, so a null between two
        // others leaves two blanks.
        line += argv[i] ? argv[i] : "";
    }
    return line;
}

int RunZphMaint(const std::string& commandLine, const std::string& programPath, const std::function<void()>& run,
                const std::function<void()>& interactive)
{
    ParseCommandLine(commandLine, programPath);
    InitLog(g_info.sLogFile, false);
    WriteLog("", "", kLogInfo);
    WriteLog("  *** Start ZphMaint.exe, Version: " + g_info.sVersion + " ***", "", kLogInfo);
    if (g_info.bMode_Silent) {
        SetLogWindow(nullptr);
        if (run) run();
    } else if (interactive) {
        interactive();
    }
    WriteLog("  *** Exit ZphMaint.exe ***", "", kLogInfo);
    return 0;
}

} // namespace dcs::zphmaint
