// Locale information for the language identifiers (LCIDs) of the system's languages.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>

using LCTYPE = DWORD;
constexpr LCTYPE LOCALE_ILANGUAGE = 0x0001;            // "0407"
constexpr LCTYPE LOCALE_SLANGUAGE = 0x0002;            // "German (Germany)"
constexpr LCTYPE LOCALE_SABBREVLANGNAME = 0x0003;      // "DEU"
constexpr LCTYPE LOCALE_SNATIVELANGNAME = 0x0004;      // "Deutsch"
constexpr LCTYPE LOCALE_SENGLANGUAGE = 0x1001;         // "German"
constexpr LCTYPE LOCALE_SENGCOUNTRY = 0x1002;          // "Germany"
constexpr LCTYPE LOCALE_IDEFAULTANSICODEPAGE = 0x1004; // "1252"
constexpr LCTYPE LOCALE_SISO639LANGNAME = 0x0059;      // "de"
constexpr LCTYPE LOCALE_SISO3166CTRYNAME = 0x005A;     // "DE"
constexpr LCTYPE LOCALE_SNAME = 0x005C;                // "de-DE"
constexpr LCTYPE LOCALE_NOUSEROVERRIDE = 0x80000000u;
constexpr LCTYPE LOCALE_RETURN_NUMBER = 0x20000000u;

// The value as text with its terminating zero; returns the characters written (with the zero),
// with cchData 0 the size needed. 0 with ERROR_INVALID_PARAMETER for an unknown LCID,
// ERROR_INVALID_FLAGS for an unknown type, ERROR_INSUFFICIENT_BUFFER for a short buffer.
// LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT are 1033 (English, United States).
// With LOCALE_RETURN_NUMBER, LOCALE_ILANGUAGE and LOCALE_IDEFAULTANSICODEPAGE give a DWORD
// (cchData counts characters, so 4 are needed).
int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);
inline int GetLocaleInfo(LCID l, LCTYPE t, LPSTR d, int n)
{
    return GetLocaleInfoA(l, t, d, n);
}

namespace dcs::win
{

struct LocaleEntry {
    LCID lcid;
    const char* tag;          // "de-DE"
    const char* language;     // English language name: "German"
    const char* country;      // English country name: "Germany"
    const char* display;      // "German (Germany)"
    const char* native;       // native language name, UTF-8: "Deutsch"
    const char* abbreviation; // "DEU"
    UINT ansiCodePage;        // 0 where the language has only Unicode
};

// The table entry of an LCID (sort bits ignored), or null.
const LocaleEntry* FindLocale(LCID lcid);
// The English name of the LCID's language ("German" for 1031); "" for an unknown LCID.
std::string LanguageName(LCID lcid);
// The ANSI code page of the LCID's language (1252 for unknown LCIDs).
UINT AnsiCodePageOf(LCID lcid);

} // namespace dcs::win
