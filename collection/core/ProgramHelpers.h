// Small services of the collection service: starting a program and waiting for it, file
// tests and full paths, date and time texts, name patterns and number lists.
#pragma once

#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/WinTypes.h"

#include <string>

// ---------------------------------------------------------------------------------------------
// Programs and files
// ---------------------------------------------------------------------------------------------

// How long StartPrg waits for the program.
constexpr DWORD START_PRG_TIMEOUT_MS = 60000;

// Runs a command line hidden and waits for it (at most dwTimeoutMs). The command is split into
// an argument vector by the Windows rules and started without a shell. Returns 0; throws
// application error 58 (function "StartPrg") when the program cannot be started (text: the
// command), does not end in time (text "58b"; the program keeps running) or ends with an exit
// code other than 0 (text "58a").
int StartPrg(const std::string& strCommand, DWORD dwTimeoutMs = START_PRG_TIMEOUT_MS);

// A directory search for the name (wildcards allowed) finds an entry.
bool FileExists(const std::string& strName);

// Replaces the name by its full path, relative to the directory (or to the current directory
// when pszDirectory is null or empty); an absolute name stays absolute.
void GetFullPath(const char* pszDirectory, std::string& strName);

// ---------------------------------------------------------------------------------------------
// Number lists and name patterns
// ---------------------------------------------------------------------------------------------

// The list "1,3-5,9" holds n: a field equal to n, or "a-b" with a < n <= b; the scan ends at
// the first empty field ("1,3-" holds 3 but not 4).
bool IsInRangeList(const std::string& strList, long n);

// The name matches the pattern, in which "$" stands for the name's characters up to the first
// occurrence of the character that follows the "$" (no backtracking); a "$" at the end of a
// pattern never matches.
bool MatchPattern(const std::string& strName, const std::string& strPattern);

// Replaces every "$$$" of a configured HMI variable name by an object's name part, in one pass:
// a "$$$" that the name part itself brings in stays as it is.
std::string ReplaceObjectName(const std::string& strName, const std::string& strObjectName);

// ---------------------------------------------------------------------------------------------
// Date and time texts
// ---------------------------------------------------------------------------------------------

// What the shift control tells about the current shift, for the time texts.
struct tagShiftTimeInfo {
    bool bTimeOnly = false;   // times are written without a date
    COleDateTime tShiftStart; // start of the current shift
};

// The shift control's side of the time texts; the shift control registers itself while it
// exists (SetShiftTimeSource) and removes itself (null) before it goes.
class CShiftTimeSource
{
  public:
    virtual ~CShiftTimeSource() = default;
    virtual tagShiftTimeInfo GetShiftTimeInfo() const = 0;
};
void SetShiftTimeSource(CShiftTimeSource* pSource) noexcept;
// What the registered shift control tells; false (and info untouched) without one.
bool GetCurrentShiftTimeInfo(tagShiftTimeInfo& info);

// The date in the DateFormat setting (DD/D, MM/M, YYYY/YY; "DD.MM.YYYY" without settings).
std::string ConvertDateFormat(const COleDateTime& t);
// "%H:%M:%S".
std::string GetTimeText(const COleDateTime& t);
// The time, or the date (ConvertDateFormat), a blank and the time when the shift control does
// not ask for times only and the day of the year differs from that of the current shift's start.
// Without a shift control the date is always written.
std::string GetTimeDateText(const COleDateTime& t);

// The first "h:m:s" token followed by a blank or the end, as a time of day; 0 without one.
COleDateTime ParseTimeText(const std::string& strText);
// The first date token (three numbers and the DateFormat's separator) followed by a blank or
// the end, its fields by the letters of DateFormat; invalid for a date that does not exist; 0
// without one.
COleDateTime ParseDateText(const std::string& strText);
// With "," or exactly one ".", a number of days; otherwise ParseDateText + ParseTimeText.
COleDateTime ParseDateTimeText(const std::string& strText);
