// CWork: the configuration of the run (own INI file, ZDcs.ini, the HMI project's parameter
// INI file), the copy of INI values into ZDcs.ini, the copy list and the templates entry.
#include "setupcopy/SetupCopy.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/Environment.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/Profile.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace
{

using dcs::base::Lower;

// "section.key" -> section and key (the text before and after the first ".").
void SplitReference(const std::string& strRef, std::string& strSection, std::string& strKey)
{
    // Only the first dot splits, so "A.B.C" gives section "A" and key "B.C". Without a dot,
    // substr(0, npos) takes the whole text as the section and the key stays empty.
    const size_t dot = strRef.find('.');
    strSection = dcs::base::TrimCopy(strRef.substr(0, dot), dcs::base::kSpaceTab);
    strKey =
        dot == std::string::npos ? std::string() : dcs::base::TrimCopy(strRef.substr(dot + 1), dcs::base::kSpaceTab);
}

// Works from left to right and steps past each inserted text, so a replacement that contains the
// search text is not replaced again. The search is case-sensitive, which is why ReadIni lowers the
// program path before it looks for ".exe".
void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    // An empty search text is found at any position, so the loop below would not end.
    if (what.empty()) return;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
        text.replace(pos, what.size(), with);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// INI helpers
// ---------------------------------------------------------------------------------------------

std::string RdString(const char* pszSection, const char* pszKey, const std::string& strFile, bool bRequired,
                     DWORD nSize)
{
    // nSize includes the terminating zero: a value holds at most nSize - 1 characters and a longer
    // one arrives cut. The returned count leaves the zero out, so resizing to it keeps just the
    // value.
    std::string buf(nSize, '\0');
    const DWORD n = ::GetPrivateProfileStringA(pszSection, pszKey, "", buf.data(), nSize, strFile.c_str());
    buf.resize(n);
    // With "" as the default, a missing key and an empty value look the same here. A required
    // entry throws in both cases; an optional one returns an empty string, which CopyIniValues
    // takes as the end of its list.
    if (buf.empty() && bRequired) {
        char ext[1024];
        std::snprintf(ext, sizeof ext, "section= '%s', entry= '%s', file= '%s'", pszSection, pszKey, strFile.c_str());
        throw CAppError(SCERR_INI_ENTRY_MISSING, ext, "RdString");
    }
    return buf;
}

// An unreadable section and one without lines both throw, so a caller that gets a result has at
// least one line.
std::vector<std::string> RdSection(const char* pszSection, const std::string& strFile)
{
    auto lines = dcs::win::ReadProfileSection(strFile, pszSection);
    if (!lines || lines->empty()) {
        char ext[1024];
        std::snprintf(ext, sizeof ext, "section= '%s', file= '%s'", pszSection, strFile.c_str());
        throw CAppError(SCERR_INI_ENTRY_MISSING, ext, "RdSection");
    }
    return std::move(*lines);
}

// The API returns an unsigned value; the cast turns a default such as -1 back into a negative
// number. The default stands for a missing key only: text that does not start with a number reads
// as 0.
int RdInt(const char* pszSection, const char* pszKey, int nDefault, const std::string& strFile)
{
    return static_cast<int>(::GetPrivateProfileIntA(pszSection, pszKey, nDefault, strFile.c_str()));
}

// Existence is tested by opening, so a file that cannot be opened for reading counts as missing.
// The share flags let the test succeed while another process has the file open for reading or
// writing.
bool FileExists(const std::string& strPath)
{
    return dcs::win::FileOpensForReading(strPath, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// A relative path is joined to strDir instead of being left to the current directory: "ZDcs.ini"
// with "C:\App" gives "C:\App\ZDcs.ini". An empty path is returned as it is; joined, it would turn
// into the directory itself.
std::string MakeFullPath(const std::string& strPath, const std::string& strDir)
{
    if (strPath.empty()) return strPath;
    if (dcs::win::IsAbsolutePath(strPath)) return dcs::win::GetFullPath(strPath);
    std::string dir = strDir;
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dcs::win::GetFullPath(dir + strPath);
}

// ---------------------------------------------------------------------------------------------
// CWork: environment, copy lines, filter texts
// ---------------------------------------------------------------------------------------------

CWork::~CWork()
{
    // In simulation mode CreateObjects leaves m_pVisuMdb null, hence the test. An exception from
    // Close must end here, since one that leaves a destructor terminates the program.
    try {
        if (m_pVisuMdb) m_pVisuMdb->Close();
    } catch (...) {
    }
    m_pVisuMdb.Release();
    m_pXls.Release();
}

// A variable that already exists wins over strValue. The caller's environment can thus override
// INI values, and of several calls with the same name only the first has an effect.
void CWork::SetEnvDefault(const char* pszName, const std::string& strValue)
{
    if (!dcs::win::GetEnv(pszName)) dcs::win::SetEnv(pszName, strValue);
}

std::string CWork::ExpandEnv(const std::string& strText)
{
    std::string result = dcs::win::ExpandEnvironment(strText);
    if (result.size() > 1023) result.resize(1023);
    return result;
}

// Callers append file names directly to the result, so m_strCopyDir must end with a separator when
// it is set.
std::string CWork::TargetDir() const
{
    return m_strCopyDir.empty() ? GetProgramDir() : m_strCopyDir;
}

std::string CWork::TargetTemplate(const std::string& strType) const
{
    return TargetDir() + "D" + strType + ".xls";
}

// Splits "prefix.first-last;target". For example "Data.Preset.5-8;B10." gives the prefix
// "Data.Preset." with its dot, nFirst 5, nCount 4, target "B10" and bDownwards true. Only the
// first 255 characters of the line are looked at.
void CWork::AnalyseCopyLine(const std::string& strLine, _COPY_ENTRY& entry)
{
    entry = _COPY_ENTRY{};
    const std::string line = strLine.substr(0, 255);
    const size_t comment = line.find("//");
    // A line that starts with "//", or has it after one character, leaves the entry in its initial
    // state and is no error.
    if (comment == 0 || comment == 1) return;

    const size_t semi = line.find(';');
    // The dot must stand before the semicolon. This also guarantees that the rfind below finds
    // one, so the prefix and the number part can be cut without a further test.
    if (semi == std::string::npos || line.substr(0, semi).find('.') == std::string::npos)
        throw CAppError(SCERR_COPY_SECTION, line.c_str(), "CWork::AnalyseCopyLine");

    const std::string left = dcs::base::TrimCopy(line.substr(0, semi), dcs::base::kSpaceTab);
    const size_t dot = left.rfind('.');
    entry.strKeyPrefix = ExpandEnv(left.substr(0, dot + 1));
    const std::string numbers = left.substr(dot + 1);
    // Numbers are taken as they fit a sheet: a row or column run is never longer than 65536.
    auto number = [](const std::string& text) {
        // strtoll stops at the first character that is no digit, so "5-8" yields 5. The clamp
        // keeps the result within int for the cast to nFirst.
        const long long v = std::strtoll(text.c_str(), nullptr, 10);
        return std::clamp<long long>(v, INT_MIN / 2, INT_MAX / 2);
    };
    const long long nFirst = number(numbers);
    entry.nFirst = static_cast<int>(nFirst);
    const size_t dash = numbers.find('-');
    if (dash != std::string::npos) {
        // The end of the range may be a variable: with Alarms set to 256, "1-%Alarms%" covers 256
        // entries. ReadIni therefore sets the count variables before it reads the copy list.
        const long long nLast = number(ExpandEnv(dcs::base::TrimCopy(numbers.substr(dash + 1), dcs::base::kSpaceTab)));
        // A reversed range such as "8-5" would give -2 and is raised to 0, which makes ReadIni
        // drop the entry.
        entry.nCount = static_cast<int>(std::clamp<long long>(nLast - nFirst + 1, 0, 65536));
    } else {
        entry.nCount = 1;
    }

    std::string right = dcs::base::TrimCopy(line.substr(semi + 1), dcs::base::kSpaceTab);
    // The closing dot is only a direction mark. It has to be noted before the next line removes
    // the dots from the target text.
    entry.bDownwards = !right.empty() && right.back() == '.';
    right.erase(std::remove(right.begin(), right.end(), '.'), right.end());
    entry.strTarget = ExpandEnv(dcs::base::TrimCopy(right, dcs::base::kSpaceTab));
}

// A field starting with "u" lists hexadecimal bytes, low byte first: "u 41 00 42 00" becomes "AB".
// With another first letter, that letter is dropped and the rest is the text itself. The field is
// lowered first, so literal text comes out in lower case. An empty field gives an empty filter.
std::u16string CWork::ParseFilterText(const std::string& strField)
{
    const std::string field = Lower(dcs::base::TrimCopy(strField, dcs::base::kSpaceTab));
    if (field.empty()) return {};
    std::u16string text;
    if (field[0] == 'u') {
        std::vector<unsigned> bytes;
        size_t pos = field.find(' ');
        while (pos != std::string::npos) {
            const size_t start = field.find_first_not_of(' ', pos);
            if (start == std::string::npos) break;
            const size_t stop = field.find(' ', start);
            const std::string token = field.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
            char* end = nullptr;
            const unsigned long value = std::strtoul(token.c_str(), &end, 16);
            // A token counts only if it is hexadecimal to its last character and fits a byte;
            // others are skipped without leaving a gap.
            if (end && *end == '\0' && value <= 0xFF) bytes.push_back(static_cast<unsigned>(value));
            pos = stop;
        }
        // Two bytes form one character, the second being the high byte: 41 and 00 give 0x0041. A
        // single byte left at the end is ignored.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    } else {
        text = dcs::AnsiToWide(dcs::base::TrimCopy(field.substr(1), dcs::base::kSpaceTab));
    }
    if (text.size() > 39) text.resize(39);
    return text;
}

// ---------------------------------------------------------------------------------------------
// CWork::ReadIni
// ---------------------------------------------------------------------------------------------

void CWork::ReadIni()
{
    // The order of the steps matters. Environment defaults come before the paths that may name
    // them, the parameter file before the counts read from it, and the counts and CopyIniValues
    // before the copy list, whose lines may use the variables they set. A required entry that is
    // missing ends the run with a CAppError.
    _SETUP_CONFIG& cfg = m_Cfg;
    const std::string progDir = GetProgramDir();

    // The list's usual name until the own INI file names it: a run that fails before sets
    // that list aside as well.
    cfg.strPresetTextList = TargetDir() + "PresetTextList.txt";

    // 1. Environment defaults.
    SetEnvDefault("ZarvoDcsDir", "C:\\ZarvoDcs");
    SetEnvDefault("VisuDir", "C:\\Mira2000");

    // 2. The own INI file.
    std::string own = Lower(GetProgramFile());
    ReplaceAll(own, ".exe", ".ini");
    cfg.strOwnIni = own;
    if (!FileExists(own)) throw CAppError(SCERR_INI_MISSING, own.c_str(), "CWork::ReadIni");
    cfg.lcid[1] = RdInt("general", "LanguageTable2", 0, own);

    // 3. Paths.
    if (m_strCopyDir.empty()) {
        // Without a copy directory the four paths come from the own INI file and may hold
        // environment variables. With one, they follow a fixed layout below it and those entries
        // are not needed.
        cfg.strZDcsIni = ExpandEnv(RdString("general", "PathZDcs", own, true));
        cfg.strProjectFile = ExpandEnv(RdString("general", "Mira2000_mdb", own, true));
        cfg.strTemplatesDir = ExpandEnv(RdString("general", "Templates", own, true));
        cfg.strParameterIni = ExpandEnv(RdString("general", "Parameter", own, true));
    } else {
        cfg.strZDcsIni = m_strCopyDir + "ZDcs.ini";
        cfg.strParameterIni = m_strCopyDir + "Parameter\\Program.ini";
        cfg.strProjectFile = m_strCopyDir + "Program\\Mira2000.???";
        cfg.strTemplatesDir = m_strCopyDir + "ZarvoDcs\\Templates";
    }
    cfg.strZDcsIni = MakeFullPath(cfg.strZDcsIni, progDir);
    cfg.strProjectFile = MakeFullPath(cfg.strProjectFile, progDir);
    cfg.strTemplatesDir = MakeFullPath(cfg.strTemplatesDir, progDir);
    cfg.strParameterIni = MakeFullPath(cfg.strParameterIni, progDir);

    // 4. Kind of the HMI project file.
    {
        std::string section, key;
        SplitReference(RdString("general", "VWStudio", own, true), section, key);
        const std::string value = RdString(section.c_str(), key.c_str(), cfg.strParameterIni, false);
        ReplaceAll(cfg.strProjectFile, "???",
                   Lower(dcs::base::TrimCopy(value, dcs::base::kSpaceTab)) == "true" ? "vws" : "mdb");
    }

    // 5. Counts from the parameter file.
    auto readCount = [&](const char* pszName, int nDefault) {
        // The own INI file does not hold the count but a "section.key" reference to where it
        // stands in the parameter file. The configuration takes the number from that file even if
        // an environment variable of the same name already exists.
        std::string section, key;
        SplitReference(RdString("general", pszName, own, true), section, key);
        const int n = RdInt(section.c_str(), key.c_str(), nDefault, cfg.strParameterIni);
        SetEnvDefault(pszName, std::to_string(n));
        return n;
    };
    cfg.nAlarms = readCount("Alarms", 256);
    cfg.nWarnings = readCount("Warnings", 256);
    cfg.nRejects = readCount("Rejects", 48);
    // One count above its limit is enough for the large set: 256 alarms, 256 warnings and 48
    // rejects give "256", while 65 rejects give "1000". CopyIniValues builds its section name from
    // this.
    cfg.strFileID = (cfg.nAlarms > 256 || cfg.nWarnings > 256 || cfg.nRejects > 64) ? "1000" : "256";
    SetEnvDefault("FileID", cfg.strFileID);
    cfg.nMaxPresets = RdInt("general", "MaxPresets", 3000, own);
    SetEnvDefault("MaxPresets", std::to_string(cfg.nMaxPresets));
    // Needed before CopyIniValues, which writes one section per machine for targets with a "?".
    cfg.nMachines = RdInt("general", "MachinesCount", 1, cfg.strZDcsIni);

    // 6. INI copy.
    CopyIniValues();

    // 8. The preset text list.
    cfg.strPresetTextList = TargetDir() + RdString("general", "PresetTextList", own, true);

    // 9. Rebuild mode and trace window.
    cfg.nMode = RdInt("general", "Mode", -1, own);
    // A missing key reads as -1 and leaves the trace window off; only 1 turns it on.
    cfg.bUseTraceView = RdInt("general", "UseTraceView", -1, own) == 1;

    // 10. The copy list, read whole.
    m_CopyList.clear();
    for (const std::string& line : RdSection("copy", own)) {
        _COPY_ENTRY entry;
        AnalyseCopyLine(line, entry);
        // Comment lines and reversed ranges come back without a count and are left out here.
        if (entry.nCount > 0) m_CopyList.push_back(entry);
    }

    // 11. The preset definition database.
    cfg.strPresetDefsMdb = m_strCopyDir.empty() ? RdString("GENERAL", "ProjectMdb", cfg.strZDcsIni, true)
                                                : m_strCopyDir + "ZarvoDefs\\ZarvoDefs.mdb";

    // 12. Language, simulation, preset range and machines from ZDcs.ini.
    cfg.lcid[0] = RdInt("GENERAL", "FileLanguage", 0, cfg.strZDcsIni);
    // Any value but 0 means simulation, and so does a missing key, as its default is -1.
    // CreateObjects then works without the HMI text object.
    cfg.bSimulation = RdInt("GENERAL", "TestClient", -1, cfg.strZDcsIni) != 0;
    cfg.strPresetRange = RdString("DATA_XLS", "PresetRange", cfg.strZDcsIni, true);
    cfg.machineTypes.clear();
    cfg.serialNos.clear();
    // Both lists grow together, so index 0 holds type and serial number of section M01, index 1
    // those of M02. An incomplete machine section throws.
    for (int m = 1; m <= cfg.nMachines; ++m) {
        char section[16];
        std::snprintf(section, sizeof section, "M%02i", m);
        cfg.machineTypes.push_back(RdString(section, "Type", cfg.strZDcsIni, true));
        cfg.serialNos.push_back(RdString(section, "SerialNo", cfg.strZDcsIni, true));
    }

    // 13./14. The templates entry.
    ReadTemplatesEntry();

    // 15. The source template, from the templates directory when missing.
    if (!FileExists(cfg.strSourceTemplate)) {
        // Only the file name is looked up in the templates directory; a subdirectory in the
        // templates entry does not count there.
        const size_t sep = cfg.strSourceTemplate.find_last_of("\\/");
        const std::string name =
            sep == std::string::npos ? cfg.strSourceTemplate : cfg.strSourceTemplate.substr(sep + 1);
        std::string from = cfg.strTemplatesDir;
        if (!from.empty() && from.back() != '\\' && from.back() != '/') from += '\\';
        from += name;
        // TRUE makes the copy fail if the destination exists, so a file that is there but could
        // not be opened is not overwritten.
        if (!::CopyFileA(from.c_str(), cfg.strSourceTemplate.c_str(), TRUE))
            throw CAppError(SCERR_FILE_NOT_FOUND, cfg.strSourceTemplate.c_str(), "CWork::ReadIni");
    }

    // 16. The spreadsheet and HMI text objects.
    CreateObjects();
}

bool CWork::SplitCopyValue(const std::string& strEntry, std::string& strSection, std::string& strKey,
                           std::string& strValue)
{
    // section.key=value: section and key end at the first "." and "=", the value is the rest
    // after the "=" (it may hold both, as paths do).
    const size_t eq = strEntry.find('=');
    const size_t dot = strEntry.find('.');
    // A dot behind the "=" belongs to the value, so "Path=C:\a.b" has no section and is refused.
    if (eq == std::string::npos || dot == std::string::npos || dot > eq) return false;
    strSection = dcs::base::TrimCopy(strEntry.substr(0, dot), dcs::base::kSpaceTab);
    strKey = dcs::base::TrimCopy(strEntry.substr(dot + 1, eq - dot - 1), dcs::base::kSpaceTab);
    strValue = dcs::base::TrimCopy(strEntry.substr(eq + 1), dcs::base::kSpaceTab);
    return !strSection.empty() && !strKey.empty();
}

// Reads the entries "1", "2" and so on from the section "ZDcsINI_" plus file ID, and stops at the
// first number that is missing or empty. With a copy directory nothing is written to ZDcs.ini; the
// entries then serve only to set the "Line" variables.
void CWork::CopyIniValues()
{
    _SETUP_CONFIG& cfg = m_Cfg;
    const std::string section = "ZDcsINI_" + cfg.strFileID;
    for (int n = 1;; ++n) {
        const std::string entry = RdString(section.c_str(), std::to_string(n).c_str(), cfg.strOwnIni, false, 4096);
        if (entry.empty()) break;

        std::string target, key, value;
        if (!SplitCopyValue(entry, target, key, value))
            throw CAppError(SCERR_INI_ENTRY_STRUCTURE, (section + ": " + entry).c_str(), "CWork::ReadIni");
        value = dcs::base::TrimCopy(ExpandEnv(value), dcs::base::kSpaceTab);

        if (m_strCopyDir.empty()) {
            std::vector<std::string> sections;
            if (target.find('?') != std::string::npos) {
                for (int m = 1; m <= cfg.nMachines; ++m) {
                    char number[16];
                    std::snprintf(number, sizeof number, "%02i", m);
                    std::string s = target;
                    // "M?" becomes "M01", "M02" and so on, matching the section names that ReadIni
                    // reads later.
                    ReplaceAll(s, "?", number);
                    sections.push_back(s);
                }
            } else {
                sections.push_back(target);
            }
            for (const std::string& s : sections) {
                const std::string current = dcs::base::TrimCopy(
                    RdString(s.c_str(), key.c_str(), cfg.strZDcsIni, false, 4096), dcs::base::kSpaceTab);
                // An equal value is not written again, so a repeated run leaves the file alone. A
                // missing key reads as empty and thus equals an empty value.
                if (current == value) continue;
                if (!::WritePrivateProfileStringA(s.c_str(), key.c_str(), value.c_str(), cfg.strZDcsIni.c_str()))
                    throw CAppError(SCERR_OPEN_FILE, (cfg.strZDcsIni + ": [" + s + "] " + key).c_str(),
                                    "CWork::ReadIni");
                LogText("[%s] %s=%s written into '%s'.", s.c_str(), key.c_str(), value.c_str(), cfg.strZDcsIni.c_str());
            }
        }
        // For values made of one character and a number, the part after the first character is
        // published: key "Alarm" with "C12" sets LineAlarm to "12". The size test protects the
        // access to value[1].
        if (value.size() > 1 && std::isdigit(static_cast<unsigned char>(value[1])))
            SetEnvDefault(("Line" + key).c_str(), value.substr(1));
    }
}

void CWork::ReadTemplatesEntry()
{
    _SETUP_CONFIG& cfg = m_Cfg;
    std::string entry;
    try {
        entry = RdString("Templates", std::to_string(cfg.lcid[0]).c_str(), cfg.strOwnIni, true);
    } catch (const CBasicError& e) {
        // Only a missing entry leads to the fallback under 1033; other errors go on to the caller.
        // If 1033 is missing too, the second read throws.
        if (e.GetErrorInfo().lErrorNo != SCERR_INI_ENTRY_MISSING) throw;
        entry = RdString("Templates", "1033", cfg.strOwnIni, true);
        LogText("Template for the selected language is not defined (lcid=%li). Program uses the template for english "
                "languange.",
                static_cast<long>(cfg.lcid[0]));
    }
    entry = ExpandEnv(entry);
    const size_t comment = entry.find("//");
    if (comment != std::string::npos) entry.resize(comment);
    entry = dcs::base::TrimCopy(entry, dcs::base::kSpaceTab);

    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t semi = entry.find(';', start);
        fields.push_back(entry.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // Left-out fields become empty strings, so indexes 0 to 3 exist for any entry.
    fields.resize(std::max<size_t>(fields.size(), 4));

    cfg.strSourceTemplate = GetProgramDir() + dcs::base::TrimCopy(fields[0], dcs::base::kSpaceTab);
    cfg.nLanguages = std::atoi(dcs::base::TrimCopy(fields[1], dcs::base::kSpaceTab).c_str());
    // An empty or non-numeric field gives 0 from atoi and so ends up as one language, like any
    // number other than 1 or 2.
    if (cfg.nLanguages < 1 || cfg.nLanguages > 2) cfg.nLanguages = 1;
    cfg.strFilter[0] = ParseFilterText(fields[2]);
    cfg.strFilter[1] = ParseFilterText(fields[3]);
}

// Needs bSimulation and strProjectFile, so ReadIni calls it last. COM failures leave here as
// CAppError, with the text of the step that was running.
void CWork::CreateObjects()
{
    const char* step = "m_pXls.CreateInstance";
    try {
        HRESULT hr = m_pXls.CreateInstance(PROGID_XLSOBJ, nullptr, CLSCTX_ALL);
        if (FAILED(hr)) _com_issue_error(hr);
        if (!m_Cfg.bSimulation) {
            step = "m_pVisuMdb.CreateInstance";
            hr = m_pVisuMdb.CreateInstance(PROGID_VISUTEXTOBJ, nullptr, CLSCTX_ALL);
            if (FAILED(hr)) _com_issue_error(hr);
            step = "m_pVisuMdb->Init";
            _bstr_t name(m_Cfg.strProjectFile.c_str());
            hr = m_pVisuMdb->Init(name);
            // Creation errors have only their HRESULT, but here an object exists, so its own error
            // information is fetched for the message.
            if (FAILED(hr)) _com_issue_errorex(hr, m_pVisuMdb, dcs::IidOf<IVisuTextObj>::value);
        }
    } catch (const _com_error& e) {
        throw CAppError(CBasicError(e, step, "CWork::ReadIni"));
    }
}
