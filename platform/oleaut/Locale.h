// Locales: the process's user locale (a setting, default 1033) and the few facts of a
// locale that number and date texts need.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>

constexpr LANGID MAKELANGID(unsigned p, unsigned s)
{
    return static_cast<LANGID>((s << 10) | p);
}
constexpr unsigned PRIMARYLANGID(LANGID lgid)
{
    return lgid & 0x3FFu;
}
constexpr unsigned SUBLANGID(LANGID lgid)
{
    return static_cast<unsigned>(lgid) >> 10;
}
constexpr LCID MAKELCID(LANGID lgid, unsigned srtid)
{
    return (static_cast<DWORD>(srtid) << 16) | lgid;
}
constexpr LANGID LANGIDFROMLCID(LCID lcid)
{
    return static_cast<LANGID>(lcid & 0xFFFFu);
}
constexpr unsigned SORT_DEFAULT = 0;
constexpr unsigned LANG_NEUTRAL = 0x00;
constexpr unsigned SUBLANG_NEUTRAL = 0x00;
constexpr unsigned SUBLANG_DEFAULT = 0x01;
constexpr unsigned SUBLANG_SYS_DEFAULT = 0x02;
constexpr unsigned LANG_ENGLISH = 0x09;
constexpr unsigned LANG_GERMAN = 0x07;
// LCIDs that stand for the user's or the system's setting.
constexpr LCID LANG_USER_DEFAULT = 0x0400;
constexpr LCID LANG_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_NEUTRAL = 0x0000;

// GetLocaleInfo types (the subset the stand-in answers).
constexpr LCTYPE LOCALE_ILANGUAGE = 0x00000001;
constexpr LCTYPE LOCALE_SLANGUAGE = 0x00000002;
constexpr LCTYPE LOCALE_SENGLANGUAGE = 0x00001001;
constexpr LCTYPE LOCALE_SABBREVLANGNAME = 0x00000003;
constexpr LCTYPE LOCALE_SNATIVELANGNAME = 0x00000004;
constexpr LCTYPE LOCALE_SDECIMAL = 0x0000000E;
constexpr LCTYPE LOCALE_STHOUSAND = 0x0000000F;
constexpr LCTYPE LOCALE_SDATE = 0x0000001D;
constexpr LCTYPE LOCALE_STIME = 0x0000001E;
constexpr LCTYPE LOCALE_SSHORTDATE = 0x0000001F;
constexpr LCTYPE LOCALE_SLONGDATE = 0x00000020;
constexpr LCTYPE LOCALE_STIMEFORMAT = 0x00001003;
constexpr LCTYPE LOCALE_S1159 = 0x00000028;
constexpr LCTYPE LOCALE_S2359 = 0x00000029;
constexpr LCTYPE LOCALE_IDEFAULTANSICODEPAGE = 0x00001004;
constexpr LCTYPE LOCALE_IDEFAULTCODEPAGE = 0x0000000B;
constexpr LCTYPE LOCALE_SNAME = 0x0000005C;
constexpr LCTYPE LOCALE_RETURN_NUMBER = 0x20000000;
constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000;

// The user's locale: the setting (dcs::SetUserLcid), 1033 unless set.
LCID GetUserDefaultLCID();
LANGID GetUserDefaultLangID();
// The system locale: the same setting (one locale per process).
LCID GetSystemDefaultLCID();
LANGID GetSystemDefaultLangID();
// The calling thread's locale: the user's unless the thread set its own.
LCID GetThreadLocale();
BOOL SetThreadLocale(LCID locale);
// TRUE for a locale the stand-in knows (see dcs::IsKnownLcid).
BOOL IsValidLocale(LCID locale, DWORD dwFlags);
constexpr DWORD LCID_INSTALLED = 0x1;
constexpr DWORD LCID_SUPPORTED = 0x2;
// Windows buffer semantics: cchData 0 gives the length needed (with the terminator);
// a too small buffer fails with ERROR_INSUFFICIENT_BUFFER; an unknown locale or type with
// ERROR_INVALID_PARAMETER. Returns the characters written including the terminator, or 0.
int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);

namespace dcs
{

// How a locale writes numbers, dates and times.
struct LocaleData {
    LCID lcid;
    const char* name;        // "en-US"
    const char* englishName; // "English (United States)"
    const char* abbrev;      // "ENU"
    char16_t decimal;        // '.' or ','
    char16_t thousand;       // ',' '.' ' ' '\''
    const char* shortDate;   // "M/d/yyyy", "dd.MM.yyyy", "yyyy-MM-dd" ...
    const char* timeFormat;  // "h:mm:ss tt", "HH:mm:ss"
    const char* am;          // "AM" ("" when the locale has no AM/PM)
    const char* pm;          // "PM"
    const char* trueName;    // "True" / "Wahr" (VARIANT_LOCALBOOL)
    const char* falseName;   // "False" / "Falsch"
    UINT ansiCodePage;       // 1252 ...
    UINT oemCodePage;        // 437, 850 ...
};

// Sets the process's user locale (every thread; LOCALE_USER_DEFAULT and
// LOCALE_SYSTEM_DEFAULT resolve to it). false for an unknown locale (nothing changes).
bool SetUserLcid(LCID lcid);
LCID UserLcid();
// Maps LOCALE_USER_DEFAULT / LOCALE_SYSTEM_DEFAULT / LOCALE_NEUTRAL / LANG_NEUTRAL sublanguages
// to a concrete locale; a locale that is not known falls back to its language's main
// locale, then to 1033.
LCID ResolveLcid(LCID lcid);
// The facts of a locale (after ResolveLcid). Never null.
const LocaleData& GetLocaleData(LCID lcid);
// True when the locale (after mapping the user/system placeholders) is in the table.
bool IsKnownLcid(LCID lcid);
// The ANSI code page of a locale's language (1252 for 1031, 1251 for 1049, 932 for 1041 ...).
UINT AnsiCodePageOfLcid(LCID lcid);

} // namespace dcs
