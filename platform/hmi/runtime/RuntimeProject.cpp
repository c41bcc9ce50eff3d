/*
 * Turns an INI project into a filled RuntimeProject by reading single keys through the profile API
 * and then loading the variable list, the scenario and, where named, the text table.
 * LoadRuntimeProject works on a local object and hands it over after the last check, so a failed
 * load leaves the caller's object as it was. The variables are parsed before the progress names,
 * which are checked against them. The profile API gives no line numbers, so ProjectKeyPlace scans
 * the INI file again when a message needs one.
 */
#include "platform/hmi/runtime/RuntimeProject.h"

#include "platform/win/Profile.h"

#include "platform/base/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dcs::hmi
{
namespace
{

// A key that is not there comes back as an empty string, which the callers take as "not given".
// The buffer holds at most 4095 characters and the terminator.
std::string Key(const std::string& ini, const char* key)
{
    char value[4096] = {};
    GetPrivateProfileStringA("Project", key, "", value, sizeof value, ini.c_str());
    return value;
}

// Makes the path from text alone, without touching the disk: folder /plant/a and name
// ../b/line.vwl give /plant/b/line.vwl. An absolute name ignores the folder.
std::string Resolve(const std::filesystem::path& folder, const std::string& name)
{
    const std::filesystem::path p(name);
    return (p.is_absolute() ? p : folder / p).lexically_normal().string();
}

// The most a project file (the project itself, its variable list, scenario, text table) may
// hold: 16 MiB.
constexpr std::uintmax_t kMaxProjectFileBytes = 16u * 1024 * 1024;

// The line number counts from 1, as an editor shows it.
std::string TooLarge(const std::string& path, std::size_t lines)
{
    return path + ":" + std::to_string(lines) + ": the file passes " + std::to_string(kMaxProjectFileBytes) +
           " bytes, the most a project file may hold";
}

// Reads a whole file of the project, at most kMaxProjectFileBytes of it: a folder, a device
// or a file that does not end in time is refused before it fills the memory.
bool ReadText(const std::string& path, std::string& text, std::string& error)
{
    std::error_code ec;
    // Opening a folder as a stream can succeed on POSIX and fail at the first read, so it is
    // tested before the open to give a message that says what is wrong.
    if (std::filesystem::is_directory(path, ec)) {
        error = path + ": is a folder, not a file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    text.clear();
    char block[65536];
    // The last block is usually short: read() then fails, but gcount() is above 0 and the tail is
    // still appended. The next round reads nothing and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxProjectFileBytes) {
            // The line at which the bound is passed.
            error = TooLarge(path, 1 + std::count(text.begin(), text.begin() + kMaxProjectFileBytes, '\n'));
            text.clear();
            return false;
        }
    }
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    return true;
}

} // namespace

// Finds the first line of a [Project] section that assigns the key, ignoring case. Line numbers
// start at 1. A file that cannot be read gives the plain path, so a message can still be built.
std::string ProjectKeyPlace(const std::string& ini, const char* key)
{
    std::string text, error;
    if (!ReadText(ini, text, error)) return ini;
    const std::size_t keyLength = std::strlen(key);
    bool inProject = false;
    std::istringstream lines(text);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        ++n;
        const auto b = line.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        if (line[b] == '[') {
            const auto e = line.find(']', b);
            // For "[Project]" b is 0 and e is 8, so the 7 characters between the brackets are
            // compared. A header without its closing bracket also ends the section before it.
            inProject = e != std::string::npos && dcs::base::EqualNoCase(line.substr(b + 1, e - b - 1), "Project");
            continue;
        }
        if (!inProject || line.size() - b < keyLength || !dcs::base::EqualNoCase(line.substr(b, keyLength), key))
            continue;
        // After the key nothing but blanks may stand before the '='. This keeps a search for
        // Progress from stopping at "ProgressMs=0", where the next character is 'M'.
        const auto eq = line.find_first_not_of(" \t", b + keyLength);
        if (eq != std::string::npos && line[eq] == '=') return ini + ":" + std::to_string(n);
    }
    return ini;
}

namespace
{

// A key that is not given leaves value untouched, so the default in RuntimeProject stays in force.
bool Number(const std::string& ini, const char* key, unsigned& value, std::string& error)
{
    const std::string text = Key(ini, key);
    if (text.empty()) return true;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // strtoul takes a leading minus and wraps the result, so '-' is refused by hand. *end catches
    // trailing text such as the 's' of "5s", and the upper limit is one day in milliseconds, which
    // fits an unsigned.
    if (*end != 0 || text[0] == '-' || v > 86400000ul) {
        error = ProjectKeyPlace(ini, key) + ": " + key + "=" + text + " is not a number of milliseconds";
        return false;
    }
    value = static_cast<unsigned>(v);
    return true;
}

// The names of a comma-separated list, trimmed; empty entries left out.
std::vector<std::string> NameList(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream list(text);
    for (std::string name; std::getline(list, name, ',');) {
        const auto b = name.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        // For " A.B.1 " b is 1 and the last non-blank is at 5, which gives the 5 characters of
        // A.B.1.
        out.push_back(name.substr(b, name.find_last_not_of(" \t") - b + 1));
    }
    return out;
}

} // namespace

bool LoadRuntimeProject(const std::string& path, RuntimeProject& out, std::string& error)
{
    RuntimeProject p;
    std::error_code ec;
    // Folders and devices are turned away here too, since neither is a regular file.
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = path + ": no such project file";
        return false;
    }
    p.file = std::filesystem::absolute(path, ec).lexically_normal().string();
    // On failure file_size returns the largest value, which would pass the bound, so ec is looked
    // at after the comparison. ReadText is called for its message with the line number; the
    // fallback serves a file that shrank in between and now reads in full.
    if (std::filesystem::file_size(p.file, ec) > kMaxProjectFileBytes && !ec) {
        std::string text;
        if (ReadText(p.file, text, error)) error = TooLarge(p.file, 1); // names the line where the bound is passed
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(p.file).parent_path();
    const std::string vars = Key(p.file, "Variables");
    const std::string scenario = Key(p.file, "Scenario");
    if (vars.empty() || scenario.empty()) {
        error = p.file + ": [Project] must name Variables and Scenario";
        return false;
    }
    std::string text;
    p.variablesFile = Resolve(folder, vars);
    // The same text buffer serves all three files, because ReadText clears it before filling it.
    if (!ReadText(p.variablesFile, text, error) || !ParseVariableList(text, p.variablesFile, p.variables, error))
        return false;
    p.scenarioFile = Resolve(folder, scenario);
    if (!ReadText(p.scenarioFile, text, error) || !ParseScenario(text, p.scenarioFile, p.scenario, error)) return false;
    const std::string texts = Key(p.file, "Texts");
    if (!texts.empty()) {
        p.textsFile = Resolve(folder, texts);
        if (!ReadText(p.textsFile, text, error) || !ParseTextTable(text, p.textsFile, p.texts, error)) return false;
    }
    if (!Number(p.file, "InitReadyDelayMs", p.initReadyDelayMs, error) || !Number(p.file, "PingMs", p.pingMs, error))
        return false;
    p.components = NameList(Key(p.file, "Components"));
    p.progress = NameList(Key(p.file, "Progress"));
    for (const auto& name : p.progress) {
        // The sizes are compared first because std::equal reads as many characters from v.name as
        // name has. The casts to unsigned char keep tolower defined for bytes above 0x7F.
        const bool known = std::any_of(p.variables.begin(), p.variables.end(), [&](const VariableDef& v) {
            return v.name.size() == name.size() &&
                   std::equal(name.begin(), name.end(), v.name.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                   });
        });
        if (!known) {
            error = ProjectKeyPlace(p.file, "Progress") + ": Progress names \"" + name + "\", which " +
                    p.variablesFile + " does not hold";
            return false;
        }
    }
    if (!Number(p.file, "ProgressMs", p.progressMs, error)) return false;
    // Zero is accepted for InitReadyDelayMs and PingMs but not here, where it would leave no time
    // between two lines.
    if (p.progressMs == 0) {
        error = ProjectKeyPlace(p.file, "ProgressMs") + ": ProgressMs=0 is not a time between two lines";
        return false;
    }
    const std::string log = Key(p.file, "Log");
    // Without a Log key, /plant/line1.ini logs to /plant/line1.log, beside the project.
    p.logFile = log.empty() ? std::filesystem::path(p.file).replace_extension(".log").string() : Resolve(folder, log);
    const std::string values = Key(p.file, "ValueLog");
    if (!values.empty()) p.valueLogFile = Resolve(folder, values);
    out = std::move(p);
    return true;
}

} // namespace dcs::hmi
