/*
 * Fills the global settings record from the environment, the program file's version data, the
 * command line and the HMI project. Options are searched in a folded copy of the command line,
 * while their values are cut from the original at the same positions, so folding must never change
 * the length before the end. Defaults that depend on an option are filled in after the options are
 * read. The other code reads the record directly, so parsing has to come first.
 */
#include "parameter/maint/Info.h"

#include "platform/oleaut/WinTypes.h"
#include "platform/win/Environment.h"
#include "platform/win/Profile.h"
#include "platform/win/VersionInfo.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace dcs::zphmaint
{

SInfo g_info;

namespace
{

std::string EnvironmentOr(const char* name, const char* fallback)
{
    char small[1];
    DWORD needed = GetEnvironmentVariableA(name, small, 0);
    if (needed == 0) return fallback;
    std::vector<char> buffer(needed + 1);
    DWORD n = GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A variable that is set but empty yields 0 here and so gets the fallback too.
    if (n == 0 || n >= buffer.size()) return fallback;
    return std::string(buffer.data(), n);
}

std::string TrimBlanks(const std::string& text)
{
    size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(' ');
    return text.substr(b, e - b + 1);
}

// The leading number of a text, saturated to the int range; nothing when it holds no digit
// first.
bool LeadingNumber(const std::string& text, long* value)
{
    // Signs and leading blanks are refused: "-5" and " 7" give nothing, while "12abc" gives 12.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    long v = std::strtol(text.c_str(), nullptr, 10);
    // Both tests are needed: where long has 64 bits, a value above INT_MAX can be read without
    // ERANGE.
    if (errno == ERANGE || v > INT_MAX) v = INT_MAX;
    *value = v;
    return true;
}

} // namespace

std::string FoldCommandLine(const std::string& commandLine)
{
    std::string folded = commandLine;
    for (char& c : folded) {
        // The cast is needed because tolower is undefined for negative char values, such as
        // umlauts where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '/') c = '-';
    }
    // The blank lets a switch at the very end, such as "-s", be found as "-s ".
    folded += ' ';
    return folded;
}

std::string GetArgValue(const std::string& folded, const std::string& original, const std::string& key)
{
    // The first occurrence counts. In "zm -dbg=50 -s" the key is found at 3, the value begins at
    // 8, and the rest "50 -s " is cut at its first blank to "50".
    size_t at = folded.find(key);
    if (at == std::string::npos) return {};
    size_t begin = at + key.size();
    // The original without the appended blank: positions match one to one.
    std::string source = original;
    source.resize(folded.size(), ' ');
    std::string rest = source.substr(begin);
    // A value that begins with a blank is not cut, so it may contain blanks itself but also takes
    // in any options behind it.
    if (!rest.empty() && rest[0] != ' ') {
        size_t end = rest.find(' ');
        if (end != std::string::npos) rest.resize(end);
    }
    return TrimBlanks(rest);
}

void SetDebugLevel(const std::string& text)
{
    long value = 0;
    if (LeadingNumber(text, &value)) g_info.nDbgLevel = static_cast<int32_t>(value);
    // 0 and 100 are kept, 101 becomes 10. The test also runs when the text held no number and the
    // old level stayed.
    if (g_info.nDbgLevel < 0 || g_info.nDbgLevel > 100) g_info.nDbgLevel = 10;
}

std::string GetVersionString(const std::string& modulePath)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(modulePath.c_str(), &handle);
    if (size == 0) return {};
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(modulePath.c_str(), handle, size, block.data())) return {};
    void* translation = nullptr;
    UINT length = 0;
    // Four bytes are one pair of 16-bit words, language and code page; only the first pair is
    // used.
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) || length < 4) return {};
    const auto* words = static_cast<const WORD*>(translation);
    char code[16];
    // The pair names the string block: 0x0409 and 0x04B0 give "040904b0".
    std::snprintf(code, sizeof code, "%08lx",
                  (static_cast<unsigned long>(words[0]) << 16) | static_cast<unsigned long>(words[1]));
    std::string name = std::string("\\StringFileInfo\\") + code + "\\ProductVersion";
    void* value = nullptr;
    if (!VerQueryValueA(block.data(), name.c_str(), &value, &length) || value == nullptr) return {};
    // The value points into block, so it is copied before block is freed.
    return std::string(static_cast<const char*>(value));
}

bool IsStudioProject(const std::string& visuDir)
{
    char value[20] = {};
    std::string file = visuDir + "\\Parameter\\Program.ini";
    // A missing file or key gives the empty default and so false; at most 19 characters of the
    // value are looked at.
    GetPrivateProfileStringA("Project", "VWStudio", "", value, sizeof value, file.c_str());
    std::string text = value;
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("true") != std::string::npos;
}

void ParseCommandLine(const std::string& commandLine, const std::string& programPath)
{
    std::string zarvoDir = EnvironmentOr("ZarvoDCSDir", kDefaultZarvoDcsDir);
    std::string visuDir = EnvironmentOr("VisuDir", kDefaultVisuDir);
    std::string brandchangeDir = EnvironmentOr("BrandchangeDir", kDefaultBrandchangeDir);

    g_info.sVersion = GetVersionString(programPath);

    std::string unquoted;
    for (char c : programPath)
        if (c != '"') unquoted += c;
    // The length test keeps size() - 4 from wrapping around on a shorter path.
    if (unquoted.size() >= 4) {
        std::string ext = unquoted.substr(unquoted.size() - 4);
        for (char& c : ext)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".exe") unquoted.replace(unquoted.size() - 4, 4, ".log");
    }
    g_info.sLogFile = unquoted;

    std::string folded = FoldCommandLine(commandLine);
    // The test for the key separates a missing option, which keeps the present value, from one
    // with nothing behind it, which empties it.
    if (folded.find("-source=") != std::string::npos) g_info.sSourceMdb = GetArgValue(folded, commandLine, "-source=");
    if (folded.find("-target=") != std::string::npos) g_info.sTargetMdb = GetArgValue(folded, commandLine, "-target=");
    if (folded.find("-dbg=") != std::string::npos) SetDebugLevel(GetArgValue(folded, commandLine, "-dbg="));
    if (folded.find("-lcid=") != std::string::npos) {
        std::string text = GetArgValue(folded, commandLine, "-lcid=");
        errno = 0;
        long value = std::strtol(text.c_str(), nullptr, 10);
        // Out-of-range numbers become 0, as text without a number does, and 0 then becomes 1031.
        if (errno == ERANGE || value > INT_MAX || value < INT_MIN) value = 0;
        g_info.LCID = static_cast<int32_t>(value);
        if (g_info.LCID == 0) g_info.LCID = 1031;
    }
    // The blank in the pattern keeps "-source=" from switching on silent mode.
    if (folded.find("-s ") != std::string::npos) g_info.bMode_Silent = true;
    if (folded.find("-h ") != std::string::npos || folded.find("-help ") != std::string::npos ||
        folded.find("? ") != std::string::npos)
        g_info.bMode_Help = true;

    // Comes after the options, so an empty "-target=" also gets the default.
    if (g_info.sTargetMdb.empty()) g_info.sTargetMdb = brandchangeDir + "\\Recipe.mdb";
    g_info.sZdcsIni = zarvoDir + "\\zdcs.ini";
    g_info.sPresetsList = zarvoDir + "\\PresetTextList.txt";
    g_info.bIsVWStudio = IsStudioProject(visuDir);
    // Needs the studio flag set just before. With VisuDir unset and no studio project the result
    // is C:\Mira2000\Program\Mira2000.mdb.
    g_info.sMira2000 = visuDir + (g_info.bIsVWStudio ? "\\Program\\Mira2000.vws" : "\\Program\\Mira2000.mdb");
}

} // namespace dcs::zphmaint
