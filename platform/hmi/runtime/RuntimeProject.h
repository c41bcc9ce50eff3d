// The project of the HMI runtime program: an INI file whose [Project] section names
//
//   Variables=line1.vwl         the variable list (required)
//   Scenario=line1.vws          the scenario (required)
//   Texts=line1.vwt             the text table (optional)
//   Components=A.B.1, C.D.1     the server components by ProgID, in start order (optional)
//   InitReadyDelayMs=0          between a client's StartEvents and its OnInitReady
//   PingMs=5000                 between two pings of the server components
//   Log=line1.log               the runtime's log (default: the project's name with .log)
//   ValueLog=line1.values       the value log written at the end (optional)
//   Progress=A.Status, A.Good   variables whose values a progress line shows (optional)
//   ProgressMs=10000            plant milliseconds between two progress lines (default 10000)
//
// Relative paths are taken from the project file's folder. File formats: HmiFiles.md.
#pragma once

#include "platform/hmi/Runtime.h"
#include "platform/hmi/Scenario.h"

#include <string>
#include <vector>

namespace dcs::hmi
{

struct RuntimeProject {
    std::string file;
    std::string variablesFile;
    std::vector<VariableDef> variables;
    std::string scenarioFile;
    Scenario scenario;
    std::string textsFile;
    TextTable texts;
    std::vector<std::string> components; // ProgIDs, in start order
    unsigned initReadyDelayMs = 0;
    unsigned pingMs = 5000;
    std::string logFile;
    std::string valueLogFile;
    std::vector<std::string> progress; // variable names, in the line's order
    unsigned progressMs = 10000;
};

// Reads a project and the files it names. False with a message naming the file (and line)
// at fault: a missing project, a missing required key, a file that cannot be read or parsed, a
// number that is not one, a progress variable the list does not hold.
bool LoadRuntimeProject(const std::string& path, RuntimeProject& out, std::string& error);

// Where a key of the project's [Project] section stands, for a message: "<file>:<line>", or
// the file alone when the key is not written there.
std::string ProjectKeyPlace(const std::string& ini, const char* key);

} // namespace dcs::hmi
