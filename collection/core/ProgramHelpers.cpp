/*
 * Free functions that run a command line and wait for its end, test and complete file names, match
 * number lists and name patterns, and turn dates and times into text and back. They keep no state
 * of their own except one registered pointer to a shift time source, which decides whether a time
 * is written with its date. Formatting and parsing of dates both start from the same configured
 * date format, so a date written by one can be read by the other. The parsers look for a token of
 * three numbers anywhere in the text and report a bad date or time through the status of the
 * returned value.
 */
#include "collection/core/ProgramHelpers.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Ini.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace
{

// Not owned here. Null means that no source is registered, and the readers below then fall back to
// their behaviour without a shift.
std::atomic<CShiftTimeSource*> g_pShiftTimeSource{nullptr};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A run of digits at pos as a number (saturated at INT_MAX); pos moves past it. false when
// there is no digit at pos.
bool ReadNumber(const std::string& s, std::size_t& pos, int& value)
{
    if (pos >= s.size() || !IsDigit(s[pos])) return false;
    long long v = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
        // Growth stops once v has reached INT_MAX, so v stays far below the limit of long long
        // however many digits follow. The remaining digits are still skipped, which leaves pos
        // behind the whole run.
        if (v < INT_MAX) v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    value = static_cast<int>(std::min<long long>(v, INT_MAX));
    return true;
}

// Finds the first token "number sep number sep number" that begins a run of digits and is
// followed by a blank or the end. The token's start and end go to begin/end.
bool FindTripleToken(const std::string& s, char sep, int (&fields)[3], std::size_t& begin, std::size_t& end)
{
    for (std::size_t start = 0; start < s.size(); ++start) {
        // Starting inside a run would cut a number: without this test "112.3.2024" could also be
        // read from its second digit as "12.3.2024".
        if (!IsDigit(s[start]) || (start > 0 && IsDigit(s[start - 1]))) continue;
        std::size_t pos = start;
        bool bOk = ReadNumber(s, pos, fields[0]);
        for (int k = 1; bOk && k < 3; ++k) {
            bOk = pos < s.size() && s[pos] == sep;
            if (bOk) {
                ++pos;
                bOk = ReadNumber(s, pos, fields[k]);
            }
        }
        // In "1.2.3.2024" the token from the first digit ends before a "." and is refused; the
        // scan goes on and accepts "2.3.2024".
        if (bOk && (pos == s.size() || s[pos] == ' ')) {
            begin = start;
            end = pos;
            return true;
        }
    }
    return false;
}

std::string CurrentDateFormat()
{
    if (const CIni* pIni = CIni::GetThisPtr(false); pIni != nullptr && !pIni->m_strDateFormat.empty())
        return pIni->m_strDateFormat;
    return "DD.MM.YYYY";
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to)
{
    // find() reports an empty text at every position, so the loop below would not end.
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continuing behind the inserted text keeps it from being searched again; "%" replaced by
        // "%%" would otherwise go on forever.
        pos += to.size();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Programs and files
// ---------------------------------------------------------------------------------------------

int StartPrg(const std::string& strCommand, DWORD dwTimeoutMs)
{
    CoreTrace("Start StartPrg, cmd:'%s'", strCommand.c_str());
    const std::vector<std::string> args = dcs::win::CommandLineToArgv(strCommand);
    // A command without a single argument names no program, so it gets the same error as one that
    // cannot be started.
    if (args.empty()) throw CAppError(58, strCommand.c_str(), "StartPrg");
    const dcs::win::RunResult result = dcs::win::RunProgram(args, dwTimeoutMs, false);
    switch (result.status) {
    case dcs::win::RunStatus::NotStarted:
        throw CAppError(58, strCommand.c_str(), "StartPrg");
    case dcs::win::RunStatus::TimedOut: {
        std::string text;
        // Without its text the error still names the command.
        if (FAILED(CStdText::FormatErrorText(58, "b", "%s", text, strCommand.c_str()))) text += " " + strCommand;
        throw CAppError(58, text.c_str(), "StartPrg");
    }
    case dcs::win::RunStatus::Exited:
        break;
    }
    CoreTrace("End StartPrg, lExitCode:'%li'", static_cast<long>(result.exitCode));
    // The trace shows the code signed and the error text unsigned: an exit code of -1 is traced as
    // -1 and reported as 4294967295.
    if (result.exitCode != 0) {
        std::string text;
        if (FAILED(CStdText::FormatErrorText(58, "a", "%s%lu", text, strCommand.c_str(),
                                             static_cast<unsigned long>(result.exitCode))))
            text += " " + strCommand + " " + std::to_string(result.exitCode);
        throw CAppError(58, text.c_str(), "StartPrg");
    }
    return 0;
}

bool FileExists(const std::string& strName)
{
#if defined(DCS_INPROC_EVENT_KINDS)
    // The in-process build counts a file as present when it can be opened for reading. The test
    // allows every kind of sharing, so that it never makes another's move or delete fail.
    return dcs::win::FileOpensForReading(strName, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
#else
    // The stand-alone service only looks the name up in the directory (wildcards allowed).
    WIN32_FIND_DATAA data;
    // A directory of that name counts as found too, since only the entry is looked up and its
    // attributes are not examined.
    HANDLE h = ::FindFirstFileA(strName.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::FindClose(h);
    return true;
#endif
}

void GetFullPath(const char* pszDirectory, std::string& strName)
{
    if (pszDirectory == nullptr || *pszDirectory == '\0' || dcs::win::IsAbsolutePath(strName)) {
        strName = dcs::win::GetFullPath(strName);
        return;
    }
    std::string dir = pszDirectory;
    // The directory is known to be non-empty here, which back() needs. "C:\data" and "a.ini"
    // become "C:\data\a.ini"; a separator already present is not doubled.
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    strName = dcs::win::GetFullPath(dir + strName);
}

// ---------------------------------------------------------------------------------------------
// Number lists and name patterns
// ---------------------------------------------------------------------------------------------

bool IsInRangeList(const std::string& strList, long n)
{
    std::size_t start = 0;
    // The comparison includes the end of the list, so a trailing comma yields one last empty
    // field, and an empty list yields one at once; both end in false.
    while (start <= strList.size()) {
        std::size_t comma = strList.find(',', start);
        if (comma == std::string::npos) comma = strList.size();
        const std::string field = strList.substr(start, comma - start);
        if (field.empty()) return false;
        const std::size_t dash = field.find('-');
        // Without a dash, substr takes the whole field. The dash is a separator and not a sign, so
        // "-5" reads as the range 0 to 5.
        const long lo = std::strtol(field.substr(0, dash).c_str(), nullptr, 10);
        if (n == lo) return true;
        if (dash != std::string::npos) {
            const std::string hiText = field.substr(dash + 1);
            // For n = 4 in "1,3-5,9" the field "3-5" gives lo 3 and an upper end of 5, so it
            // holds. A reversed range such as "5-3" holds just its first number.
            if (!hiText.empty() && n > lo && std::strtol(hiText.c_str(), nullptr, 10) >= n) return true;
        }
        start = comma + 1;
    }
    return false;
}

// Walks both texts once. "AB12X" against "AB$X": A and B match, "$" opens a run, 1 and 2 are
// skipped, X matches and closes the run, and both texts end together.
bool MatchPattern(const std::string& strName, const std::string& strPattern)
{
    std::size_t i = 0, j = 0;
    bool bRun = false;
    while (i < strName.size()) {
        if (j == strPattern.size()) return false;
        if (strPattern[j] == '$') {
            ++j;
            bRun = true;
            // The name does not advance on "$", so the run may be empty: "AB" matches "A$B".
            continue;
        }
        if (strName[i] == strPattern[j]) {
            ++i;
            ++j;
            // From here a mismatch fails again. "AXBX" does not match "$X", because the run ended
            // at the first X.
            bRun = false;
        } else if (bRun) {
            ++i;
        } else {
            return false;
        }
    }
    return j == strPattern.size();
}

std::string ReplaceObjectName(const std::string& strName, const std::string& strObjectName)
{
    std::string result = strName;
    ReplaceAll(result, "$$$", strObjectName);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Date and time texts
// ---------------------------------------------------------------------------------------------

void SetShiftTimeSource(CShiftTimeSource* pSource) noexcept
{
    g_pShiftTimeSource.store(pSource);
}

bool GetCurrentShiftTimeInfo(tagShiftTimeInfo& info)
{
    const CShiftTimeSource* pSource = g_pShiftTimeSource.load();
    // The pointer is loaded once, so the test and the call use the same source even if another
    // thread changes the registration in between.
    if (pSource == nullptr) return false;
    info = pSource->GetShiftTimeInfo();
    return true;
}

// Rewrites the setting step by step into a strftime format: "DD.MM.YYYY" becomes "%d.%m.%Y", and
// "D.M.YY" becomes "%#d.%#m.%y", which writes 5 March 2024 as "5.3.24". The setting's own "%" must
// be doubled before the steps that insert format codes, or those codes would be doubled too.
std::string ConvertDateFormat(const COleDateTime& t)
{
    std::string format = CurrentDateFormat();
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A "%" of the setting is printed as it is.
    ReplaceAll(format, "%", "%%");
    // The long form is tested first, because replacing single letters in "DD" would print the day
    // twice. The inserted codes for day and month are lower case, so later steps do not find them.
    if (format.find("DD") != std::string::npos)
        ReplaceAll(format, "DD", "%d");
    else
        ReplaceAll(format, "D", "%#d");
    if (format.find("MM") != std::string::npos)
        ReplaceAll(format, "MM", "%m");
    else
        ReplaceAll(format, "M", "%#m");
    if (format.find("YYYY") != std::string::npos)
        ReplaceAll(format, "YYYY", "%Y");
    else
        ReplaceAll(format, "YY", "%y");
    return t.Format(format.c_str());
}

std::string GetTimeText(const COleDateTime& t)
{
    return t.Format("%H:%M:%S");
}

std::string GetTimeDateText(const COleDateTime& t)
{
    bool bWithDate = true;
    if (const CShiftTimeSource* pSource = g_pShiftTimeSource.load()) {
        const tagShiftTimeInfo info = pSource->GetShiftTimeInfo();
        // With a shift begun at 22:00, a time at 23:00 is written alone, while 02:00 of the next
        // day gets its date.
        bWithDate = !info.bTimeOnly && t.GetDayOfYear() != info.tShiftStart.GetDayOfYear();
    }
    if (bWithDate) return ConvertDateFormat(t) + " " + GetTimeText(t);
    return GetTimeText(t);
}

COleDateTime ParseTimeText(const std::string& strText)
{
    int fields[3];
    std::size_t begin = 0, end = 0;
    // The value 0 has a valid status, so ParseDateTimeText takes a text without a time as midnight
    // of its date.
    if (!FindTripleToken(strText, ':', fields, begin, end)) return COleDateTime(0.0);
    COleDateTime t;
    t.ParseDateTime(strText.substr(begin, end - begin), VAR_TIMEVALUEONLY, LANG_USER_DEFAULT);
    return t;
}

COleDateTime ParseDateText(const std::string& strText)
{
    const std::string format = CurrentDateFormat();
    // Stays in use when the format consists of letters only.
    char sep = '.';
    for (char c : format)
        if (!IsLetter(c)) {
            sep = c;
            break;
        }
    int fields[3];
    std::size_t begin = 0, end = 0;
    if (!FindTripleToken(strText, sep, fields, begin, end)) return COleDateTime(0.0);

    // The letters at the three field positions of the format.
    char letters[3] = {0, 0, 0};
    // The letter after each separator tells what that field means. With "MM/DD/YYYY" the letters
    // are M, D and Y, so "3/5/2024" gives month 3 and day 5. Positions that the format lacks keep
    // 0 and are ignored below.
    if (!format.empty()) letters[0] = format[0];
    const std::size_t s1 = format.find(sep);
    if (s1 != std::string::npos && s1 + 1 < format.size()) letters[1] = format[s1 + 1];
    const std::size_t s2 = s1 == std::string::npos ? std::string::npos : format.find(sep, s1 + 1);
    if (s2 != std::string::npos && s2 + 1 < format.size()) letters[2] = format[s2 + 1];

    int day = 0, month = 0, year = 0;
    for (int k = 0; k < 3; ++k) {
        switch (std::toupper(static_cast<unsigned char>(letters[k]))) {
        case 'D':
            day = fields[k];
            break;
        case 'M':
            month = fields[k];
            break;
        case 'Y':
            year = fields[k];
            break;
        default:
            break;
        }
    }
    // Two-digit years fall into 1980 to 2079: 24 becomes 2024, 79 becomes 2079 and 80 becomes
    // 1980.
    if (year <= 79)
        year += 2000;
    else if (year <= 1979)
        year += 1900;
    COleDateTime t;
    t.SetDate(year, month, day);
    return t;
}

COleDateTime ParseDateTimeText(const std::string& strText)
{
    // The comma is taken as a decimal sign: "45000,25" is 45000.25, a quarter past the start of
    // day 45000, which is 06:00 on 15 March 2023.
    if (strText.find(',') != std::string::npos) {
        std::string number = strText;
        std::replace(number.begin(), number.end(), ',', '.');
        return COleDateTime(std::strtod(number.c_str(), nullptr));
    }
    // A date such as "15.03.2023" has two dots and so goes on to the token parsers.
    if (std::count(strText.begin(), strText.end(), '.') == 1)
        return COleDateTime(std::strtod(strText.c_str(), nullptr));
    const COleDateTime date = ParseDateText(strText);
    if (date.GetStatus() != COleDateTime::valid) return date;
    const COleDateTime time = ParseTimeText(strText);
    if (time.GetStatus() != COleDateTime::valid) return time;
    // The date carries whole days and the time the fraction of a day, so the sum is the moment. A
    // missing part adds 0.
    return COleDateTime(date.m_dt + time.m_dt);
}
