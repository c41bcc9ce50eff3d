/*
 * Answers questions about a locale from a fixed table of separators, date and time pictures,
 * designators and code pages. An LCID is first made concrete, then looked up exactly, then by its
 * language, with 1033 as the last resort. The row found serves internal callers and the
 * GetLocaleInfo functions, which gather text as UTF-8 and convert it at the end. The user's locale
 * is one atomic value for the process, while each thread may set an LCID of its own, which
 * GetThreadLocale prefers.
 */
#include "platform/oleaut/Locale.h"

#include "platform/oleaut/CodePage.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace dcs
{
namespace
{
// clang-format off
const LocaleData kLocales[] = {
    {1033, "en-US", "English (United States)", "ENU", u'.', u',', "M/d/yyyy", "h:mm:ss tt", "AM", "PM", "True", "False", 1252, 437},
    {2057, "en-GB", "English (United Kingdom)", "ENG", u'.', u',', "dd/MM/yyyy", "HH:mm:ss", "AM", "PM", "True", "False", 1252, 850},
    {3081, "en-AU", "English (Australia)", "ENA", u'.', u',', "d/MM/yyyy", "h:mm:ss tt", "AM", "PM", "True", "False", 1252, 850},
    {4105, "en-CA", "English (Canada)", "ENC", u'.', u',', "yyyy-MM-dd", "h:mm:ss tt", "a.m.", "p.m.", "True", "False", 1252, 850},
    {1031, "de-DE", "German (Germany)", "DEU", u',', u'.', "dd.MM.yyyy", "HH:mm:ss", "", "", "Wahr", "Falsch", 1252, 850},
    {3079, "de-AT", "German (Austria)", "DEA", u',', u'.', "dd.MM.yyyy", "HH:mm:ss", "", "", "Wahr", "Falsch", 1252, 850},
    {2055, "de-CH", "German (Switzerland)", "DES", u'.', u'\'', "dd.MM.yyyy", "HH:mm:ss", "", "", "Wahr", "Falsch", 1252, 850},
    {1036, "fr-FR", "French (France)", "FRA", u',', u'\u00A0', "dd/MM/yyyy", "HH:mm:ss", "", "", "Vrai", "Faux", 1252, 850},
    {1040, "it-IT", "Italian (Italy)", "ITA", u',', u'.', "dd/MM/yyyy", "HH:mm:ss", "", "", "Vero", "Falso", 1252, 850},
    {3082, "es-ES", "Spanish (Spain)", "ESN", u',', u'.', "dd/MM/yyyy", "H:mm:ss", "", "", "Verdadero", "Falso", 1252, 850},
    {1034, "es-ES_tradnl", "Spanish (Spain, Traditional Sort)", "ESP", u',', u'.', "dd/MM/yyyy", "H:mm:ss", "", "", "Verdadero", "Falso", 1252, 850},
    {2058, "es-MX", "Spanish (Mexico)", "ESM", u'.', u',', "dd/MM/yyyy", "hh:mm:ss tt", "a. m.", "p. m.", "Verdadero", "Falso", 1252, 850},
    {1043, "nl-NL", "Dutch (Netherlands)", "NLD", u',', u'.', "d-M-yyyy", "HH:mm:ss", "", "", "Waar", "Onwaar", 1252, 850},
    {2067, "nl-BE", "Dutch (Belgium)", "NLB", u',', u'.', "d/MM/yyyy", "H:mm:ss", "", "", "Waar", "Onwaar", 1252, 850},
    {1046, "pt-BR", "Portuguese (Brazil)", "PTB", u',', u'.', "dd/MM/yyyy", "HH:mm:ss", "", "", "Verdadeiro", "Falso", 1252, 850},
    {2070, "pt-PT", "Portuguese (Portugal)", "PTG", u',', u' ', "dd/MM/yyyy", "HH:mm:ss", "", "", "Verdadeiro", "Falso", 1252, 850},
    {1053, "sv-SE", "Swedish (Sweden)", "SVE", u',', u' ', "yyyy-MM-dd", "HH:mm:ss", "", "", "True", "False", 1252, 850},
    {1030, "da-DK", "Danish (Denmark)", "DAN", u',', u'.', "dd-MM-yyyy", "HH:mm:ss", "", "", "True", "False", 1252, 850},
    {1044, "nb-NO", "Norwegian Bokmal (Norway)", "NOR", u',', u' ', "dd.MM.yyyy", "HH:mm:ss", "", "", "True", "False", 1252, 850},
    {1035, "fi-FI", "Finnish (Finland)", "FIN", u',', u' ', "d.M.yyyy", "H:mm:ss", "", "", "True", "False", 1252, 850},
    {1045, "pl-PL", "Polish (Poland)", "PLK", u',', u' ', "dd.MM.yyyy", "HH:mm:ss", "", "", "True", "False", 1250, 852},
    {1029, "cs-CZ", "Czech (Czech Republic)", "CSY", u',', u' ', "dd.MM.yyyy", "H:mm:ss", "", "", "True", "False", 1250, 852},
    {1051, "sk-SK", "Slovak (Slovakia)", "SKY", u',', u' ', "d. M. yyyy", "H:mm:ss", "", "", "True", "False", 1250, 852},
    {1038, "hu-HU", "Hungarian (Hungary)", "HUN", u',', u' ', "yyyy. MM. dd.", "H:mm:ss", "", "", "True", "False", 1250, 852},
    {1060, "sl-SI", "Slovenian (Slovenia)", "SLV", u',', u'.', "d. MM. yyyy", "H:mm:ss", "", "", "True", "False", 1250, 852},
    {1050, "hr-HR", "Croatian (Croatia)", "HRV", u',', u'.', "d.M.yyyy.", "H:mm:ss", "", "", "True", "False", 1250, 852},
    {1048, "ro-RO", "Romanian (Romania)", "ROM", u',', u'.', "dd.MM.yyyy", "HH:mm:ss", "", "", "True", "False", 1250, 852},
    {1049, "ru-RU", "Russian (Russia)", "RUS", u',', u' ', "dd.MM.yyyy", "H:mm:ss", "", "", "True", "False", 1251, 866},
    {1058, "uk-UA", "Ukrainian (Ukraine)", "UKR", u',', u' ', "dd.MM.yyyy", "H:mm:ss", "", "", "True", "False", 1251, 866},
    {1026, "bg-BG", "Bulgarian (Bulgaria)", "BGR", u',', u' ', "d.M.yyyy", "H:mm:ss", "", "", "True", "False", 1251, 866},
    {1032, "el-GR", "Greek (Greece)", "ELL", u',', u'.', "d/M/yyyy", "h:mm:ss tt", "\u03C0\u03BC", "\u03BC\u03BC", "True", "False", 1253, 737},
    {1055, "tr-TR", "Turkish (Turkey)", "TRK", u',', u'.', "dd.MM.yyyy", "HH:mm:ss", "", "", "True", "False", 1254, 857},
    {1037, "he-IL", "Hebrew (Israel)", "HEB", u'.', u',', "dd/MM/yyyy", "HH:mm:ss", "", "", "True", "False", 1255, 862},
    {1025, "ar-SA", "Arabic (Saudi Arabia)", "ARA", u'.', u',', "dd/MM/yy", "hh:mm:ss tt", "AM", "PM", "True", "False", 1256, 720},
    {1061, "et-EE", "Estonian (Estonia)", "ETI", u',', u' ', "d.MM.yyyy", "H:mm:ss", "", "", "True", "False", 1257, 775},
    {1062, "lv-LV", "Latvian (Latvia)", "LVI", u',', u' ', "dd.MM.yyyy", "HH:mm:ss", "", "", "True", "False", 1257, 775},
    {1063, "lt-LT", "Lithuanian (Lithuania)", "LTH", u',', u' ', "yyyy-MM-dd", "HH:mm:ss", "", "", "True", "False", 1257, 775},
    {1066, "vi-VN", "Vietnamese (Vietnam)", "VIT", u',', u'.', "dd/MM/yyyy", "h:mm:ss tt", "SA", "CH", "True", "False", 1258, 1258},
    {1054, "th-TH", "Thai (Thailand)", "THA", u'.', u',', "d/M/yyyy", "H:mm:ss", "AM", "PM", "True", "False", 874, 874},
    {1041, "ja-JP", "Japanese (Japan)", "JPN", u'.', u',', "yyyy/MM/dd", "H:mm:ss", "\u5348\u524D", "\u5348\u5F8C", "True", "False", 932, 932},
    {2052, "zh-CN", "Chinese (Simplified, PRC)", "CHS", u'.', u',', "yyyy/M/d", "H:mm:ss", "\u4E0A\u5348", "\u4E0B\u5348", "True", "False", 936, 936},
    {1028, "zh-TW", "Chinese (Traditional, Taiwan)", "CHT", u'.', u',', "yyyy/M/d", "tt hh:mm:ss", "\u4E0A\u5348", "\u4E0B\u5348", "True", "False", 950, 950},
    {1042, "ko-KR", "Korean (Korea)", "KOR", u'.', u',', "yyyy-MM-dd", "tt h:mm:ss", "\uC624\uC804", "\uC624\uD6C4", "True", "False", 949, 949},
};
// clang-format on

std::atomic<LCID> g_userLcid{1033};
thread_local LCID t_threadLcid = 0; // 0: follow the user's locale

// Exact match only, null when the table has no such row. Sort bits must be removed before the
// call.
const LocaleData* Find(LCID lcid)
{
    for (const auto& l : kLocales)
        if (l.lcid == lcid) return &l;
    return nullptr;
}

// The first row of a language wins, so the table order decides what an unlisted region gets:
// 11274, another Spanish LCID, finds 3082 because that row stands before 1034 and 2058. A new row
// must not be put ahead of its language's default by accident.
const LocaleData* FindLanguage(unsigned primary)
{
    for (const auto& l : kLocales)
        if (PRIMARYLANGID(LANGIDFROMLCID(l.lcid)) == primary) return &l;
    return nullptr;
}

// Turns neutral and default LCIDs into the user's locale and the invariant one into 1033, and
// strips the sort bits from the others: 66567 becomes 1031. The result need not be in the table.
// The thread's own locale plays no part here.
LCID Placeholder(LCID lcid)
{
    const LCID lang = LANGIDFROMLCID(lcid);
    if (lcid == LOCALE_NEUTRAL || lang == LANG_USER_DEFAULT || lang == LANG_SYSTEM_DEFAULT ||
        lang == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) || lang == MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT))
        return g_userLcid.load(std::memory_order_relaxed);
    if (lcid == LOCALE_INVARIANT) return 1033;
    return lang;
}
} // namespace

// Takes only LCIDs that have a row, with no fallback by language, so the stored value can be found
// again by Find. On false the old locale stays. Default LCIDs are not resolved and fail.
bool SetUserLcid(LCID lcid)
{
    const LCID concrete = LANGIDFROMLCID(lcid);
    if (!Find(concrete)) return false;
    // Relaxed order is enough, as no other data is published together with this value.
    g_userLcid.store(concrete, std::memory_order_relaxed);
    return true;
}

LCID UserLcid()
{
    return g_userLcid.load(std::memory_order_relaxed);
}

// Whatever comes in, the result is the LCID of a table row: an exact match, the first row of the
// same language, or 1033.
LCID ResolveLcid(LCID lcid)
{
    const LCID l = Placeholder(lcid);
    if (Find(l)) return l;
    if (const LocaleData* d = FindLanguage(PRIMARYLANGID(static_cast<LANGID>(l)))) return d->lcid;
    return 1033;
}

const LocaleData& GetLocaleData(LCID lcid)
{
    const LocaleData* d = Find(ResolveLcid(lcid));
    // The reference points into the constant table and stays valid for the whole run, so callers
    // need not copy the row.
    return d ? *d : kLocales[0];
}

// Stricter than GetLocaleData, since a match by language does not count: 11274 is unknown here,
// although GetLocaleData would answer with the row of 3082.
bool IsKnownLcid(LCID lcid)
{
    return Find(Placeholder(lcid)) != nullptr;
}

UINT AnsiCodePageOfLcid(LCID lcid)
{
    return GetLocaleData(lcid).ansiCodePage;
}

} // namespace dcs

LCID GetUserDefaultLCID()
{
    return dcs::UserLcid();
}
LANGID GetUserDefaultLangID()
{
    return LANGIDFROMLCID(dcs::UserLcid());
}
// No separate system locale is kept, so the system defaults follow SetUserLcid as well.
LCID GetSystemDefaultLCID()
{
    return dcs::UserLcid();
}
LANGID GetSystemDefaultLangID()
{
    return LANGIDFROMLCID(dcs::UserLcid());
}

// Until the thread sets its own locale, a change of the user's locale shows here at once.
LCID GetThreadLocale()
{
    return dcs::t_threadLcid ? dcs::t_threadLcid : dcs::UserLcid();
}

BOOL SetThreadLocale(LCID locale)
{
    if (!dcs::IsKnownLcid(locale)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The resolved LCID is stored, not the placeholder. Passing LOCALE_USER_DEFAULT therefore
    // fixes the thread to the user's locale of that moment, and a later SetUserLcid no longer
    // reaches it. ResolveLcid does not return 0, so this call cannot bring back the following
    // state.
    dcs::t_threadLcid = dcs::ResolveLcid(locale);
    return TRUE;
}

BOOL IsValidLocale(LCID locale, DWORD)
{
    return dcs::IsKnownLcid(locale) ? TRUE : FALSE;
}

namespace
{
// Windows picture of the short date and time for GetLocaleInfo; the answer in UTF-8.
bool LocaleText(LCID lcid, LCTYPE type, std::string& out, DWORD& number, bool& isNumber)
{
    // An unknown locale is refused here; otherwise GetLocaleData would answer with another
    // region's data.
    if (!dcs::IsKnownLcid(lcid)) return false;
    const dcs::LocaleData& d = dcs::GetLocaleData(lcid);
    isNumber = false;
    // Finds the separator as the first character of the picture that is not in letters:
    // "dd/MM/yyyy" gives "/", and "d. M. yyyy" gives "." without the blank. A picture made of
    // those letters alone gives an empty text.
    auto sep = [](const char* picture, const char* letters) {
        for (const char* p = picture; *p; ++p)
            if (!std::strchr(letters, *p)) return std::string(1, *p);
        return std::string();
    };
    // Pads with zeros to the given width, so 1031 becomes "0407".
    auto hex = [](DWORD v, int digits) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(v));
        return std::string(buf);
    };
    // The two flag bits are removed so that the plain constants match. Whether a number was asked
    // for is left to the callers, which see the original type.
    switch (type & ~LOCALE_RETURN_NUMBER & ~LOCALE_NOUSEROVERRIDE) {
    case LOCALE_ILANGUAGE:
        out = hex(d.lcid, 4);
        number = d.lcid;
        isNumber = true;
        return true;
    // The table holds one name per locale, so all three requests get the English one.
    case LOCALE_SLANGUAGE:
    case LOCALE_SENGLANGUAGE:
    case LOCALE_SNATIVELANGNAME:
        out = d.englishName;
        return true;
    case LOCALE_SABBREVLANGNAME:
        out = d.abbrev;
        return true;
    case LOCALE_SNAME:
        out = d.name;
        return true;
    case LOCALE_SDECIMAL:
        out = dcs::Utf16ToUtf8(std::u16string(1, d.decimal));
        return true;
    case LOCALE_STHOUSAND:
        out = dcs::Utf16ToUtf8(std::u16string(1, d.thousand));
        return true;
    case LOCALE_SDATE:
        out = sep(d.shortDate, "dMy");
        return true;
    case LOCALE_STIME:
        // The blank is among the letters because some pictures start with the designator: "tt
        // hh:mm:ss" must give ":" and not the blank after tt.
        out = sep(d.timeFormat, "hHmst ");
        return true;
    case LOCALE_SSHORTDATE:
        out = d.shortDate;
        return true;
    // There is only one date picture per row, so the long date is the same as the short one.
    case LOCALE_SLONGDATE:
        out = d.shortDate;
        return true;
    case LOCALE_STIMEFORMAT:
        out = d.timeFormat;
        return true;
    // Empty for locales whose row has no designators. That still counts as success, and the caller
    // gets just the terminator, length 1.
    case LOCALE_S1159:
        out = d.am;
        return true;
    case LOCALE_S2359:
        out = d.pm;
        return true;
    case LOCALE_IDEFAULTANSICODEPAGE:
        number = d.ansiCodePage;
        out = std::to_string(number);
        isNumber = true;
        return true;
    case LOCALE_IDEFAULTCODEPAGE:
        number = d.oemCodePage;
        out = std::to_string(number);
        isNumber = true;
        return true;
    default:
        return false;
    }
}

// Returns the length with its terminator, so "AM" needs 3. A size of 0 only asks for that length
// and the buffer is not touched; one that is too small returns 0 and copies nothing.
template <class Char> int CopyOut(const std::basic_string<Char>& text, Char* buffer, int cchData)
{
    const int need = static_cast<int>(text.size()) + 1;
    if (cchData == 0) return need;
    if (cchData < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return need;
}
} // namespace

int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData)
{
    std::string text;
    DWORD number = 0;
    bool isNumber = false;
    // A null buffer is allowed only together with size 0. An unknown locale or type ends in the
    // same error as a bad argument.
    if (cchData < 0 || (cchData > 0 && !lpLCData) || !LocaleText(Locale, LCType, text, number, isNumber)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (LCType & LOCALE_RETURN_NUMBER) {
        // Only the language id and the two code pages have a number; other types cannot be asked
        // for in this form.
        if (!isNumber) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        // The number is returned as a DWORD in the buffer (2 WCHARs).
        if (cchData == 0) return 2;
        if (cchData < 2) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        // Copied as bytes because a WCHAR buffer need not be aligned for a DWORD.
        std::memcpy(lpLCData, &number, sizeof number);
        return 2;
    }
    return CopyOut(dcs::Utf8ToUtf16(text), lpLCData, cchData);
}

int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData)
{
    std::string text;
    DWORD number = 0;
    bool isNumber = false;
    // The number form exists only in the wide function, so LOCALE_RETURN_NUMBER is an invalid
    // parameter here.
    if (cchData < 0 || (cchData > 0 && !lpLCData) || !LocaleText(Locale, LCType, text, number, isNumber) ||
        (LCType & LOCALE_RETURN_NUMBER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The size is checked against the converted text, so a character that takes two bytes in the
    // ANSI code page counts twice.
    return CopyOut(dcs::WideToAnsi(dcs::Utf8ToUtf16(text)), lpLCData, cchData);
}
