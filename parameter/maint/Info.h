// ZphMaint's settings: the global record g_info, filled once at start from the environment,
// the HMI project's parameter file and the command line.
#pragma once

#include <cstdint>
#include <string>

namespace dcs::zphmaint
{

struct SInfo {
    std::string sTargetMdb;   // target recipe database
    std::string sSourceMdb;   // source (engineering) database; empty = none
    std::string sMira2000;    // HMI project file
    std::string sZdcsIni;     // the collection service's INI file
    std::string sPresetsList; // PresetTextList.txt
    std::string sLogFile;     // the program's log file
    std::string sVersion;     // the program's product version
    bool bCpEngineering = false;
    int32_t LCID = 1031;
    bool bMode_Silent = false;
    bool bMode_Help = false;
    bool bIsVWStudio = false;
    int32_t nDbgLevel = 10;
};

extern SInfo g_info;

// The defaults of the installation folders when their variables are unset.
inline constexpr const char* kDefaultZarvoDcsDir = "C:\\ZarvoDcs";
inline constexpr const char* kDefaultVisuDir = "C:\\Mira2000";
inline constexpr const char* kDefaultBrandchangeDir = "C:\\Brandchange";

// The value of the option key in the command line. The key is looked for in the folded text
// (small letters, "/" as "-", a blank appended, as FoldCommandLine makes it); the value is
// taken from the same positions of the original text, so paths keep their case and slashes.
// The value runs up to the next blank (when it begins with a blank: the whole rest), blanks
// trimmed at both ends. Empty when the key is missing.
std::string GetArgValue(const std::string& folded, const std::string& original, const std::string& key);
// The command line in small letters, every "/" as "-", one blank appended.
std::string FoldCommandLine(const std::string& commandLine);

// The debug level rule of "-dbg=" and the dialog's level box: a text that begins with a digit
// sets its leading number; a level outside 0..100 becomes 10.
void SetDebugLevel(const std::string& text);

// The product version of a program or library file ("" without a version record).
std::string GetVersionString(const std::string& modulePath);

// Fills g_info: the environment, the version, the log path (programPath with ".exe" replaced
// by ".log"), the options of commandLine (program path included), the default paths and the
// studio test of the HMI project.
void ParseCommandLine(const std::string& commandLine, const std::string& programPath);

// Whether the HMI project in visuDir is a studio project ("VWStudio" of [Project] in
// Parameter\Program.ini holds "true" in any case).
bool IsStudioProject(const std::string& visuDir);

} // namespace dcs::zphmaint
