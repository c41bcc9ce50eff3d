#include "platform/win/Lcid.h"

#include <cstdio>
#include <cstring>

namespace dcs::win
{
namespace
{

const LocaleEntry kLocales[] = {
    {1025, "ar-SA", "Arabic", "Saudi Arabia", "Arabic (Saudi Arabia)",
     "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9", "ARA", 1256},
    {1026, "bg-BG", "Bulgarian", "Bulgaria", "Bulgarian (Bulgaria)",
     "\xD0\xB1\xD1\x8A\xD0\xBB\xD0\xB3\xD0\xB0\xD1\x80\xD1\x81\xD0\xBA\xD0\xB8", "BGR", 1251},
    {1027, "ca-ES", "Catalan", "Spain", "Catalan (Catalan)", "catal\xC3\xA0", "CAT", 1252},
    {1028, "zh-TW", "Chinese", "Taiwan", "Chinese (Taiwan)", "\xE4\xB8\xAD\xE6\x96\x87", "CHT", 950},
    {1029, "cs-CZ", "Czech", "Czech Republic", "Czech (Czech Republic)",
     "\xC4\x8D"
     "e\xC5\xA1tina",
     "CSY", 1250},
    {1030, "da-DK", "Danish", "Denmark", "Danish (Denmark)", "dansk", "DAN", 1252},
    {1031, "de-DE", "German", "Germany", "German (Germany)", "Deutsch", "DEU", 1252},
    {1032, "el-GR", "Greek", "Greece", "Greek (Greece)",
     "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC", "ELL", 1253},
    {1033, "en-US", "English", "United States", "English (United States)", "English", "ENU", 1252},
    {1034, "es-ES_tradnl", "Spanish", "Spain", "Spanish (Spain, Traditional Sort)", "espa\xC3\xB1ol", "ESP", 1252},
    {1035, "fi-FI", "Finnish", "Finland", "Finnish (Finland)", "suomi", "FIN", 1252},
    {1036, "fr-FR", "French", "France", "French (France)",
     "fran\xC3\xA7"
     "ais",
     "FRA", 1252},
    {1037, "he-IL", "Hebrew", "Israel", "Hebrew (Israel)", "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA", "HEB", 1255},
    {1038, "hu-HU", "Hungarian", "Hungary", "Hungarian (Hungary)", "magyar", "HUN", 1250},
    {1039, "is-IS", "Icelandic", "Iceland", "Icelandic (Iceland)", "\xC3\xADslenska", "ISL", 1252},
    {1040, "it-IT", "Italian", "Italy", "Italian (Italy)", "italiano", "ITA", 1252},
    {1041, "ja-JP", "Japanese", "Japan", "Japanese (Japan)", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "JPN", 932},
    {1042, "ko-KR", "Korean", "Korea", "Korean (Korea)", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "KOR", 949},
    {1043, "nl-NL", "Dutch", "Netherlands", "Dutch (Netherlands)", "Nederlands", "NLD", 1252},
    {1044, "nb-NO", "Norwegian", "Norway", "Norwegian, Bokm\xC3\xA5l (Norway)", "norsk (bokm\xC3\xA5l)", "NOR", 1252},
    {1045, "pl-PL", "Polish", "Poland", "Polish (Poland)", "polski", "PLK", 1250},
    {1046, "pt-BR", "Portuguese", "Brazil", "Portuguese (Brazil)", "Portugu\xC3\xAAs", "PTB", 1252},
    {1048, "ro-RO", "Romanian", "Romania", "Romanian (Romania)", "rom\xC3\xA2n\xC4\x83", "ROM", 1250},
    {1049, "ru-RU", "Russian", "Russia", "Russian (Russia)", "\xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9",
     "RUS", 1251},
    {1050, "hr-HR", "Croatian", "Croatia", "Croatian (Croatia)", "hrvatski", "HRV", 1250},
    {1051, "sk-SK", "Slovak", "Slovakia", "Slovak (Slovakia)", "sloven\xC4\x8Dina", "SKY", 1250},
    {1053, "sv-SE", "Swedish", "Sweden", "Swedish (Sweden)", "svenska", "SVE", 1252},
    {1054, "th-TH", "Thai", "Thailand", "Thai (Thailand)", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2", "THA", 874},
    {1055, "tr-TR", "Turkish", "Turkey", "Turkish (Turkey)",
     "T\xC3\xBCrk\xC3\xA7"
     "e",
     "TRK", 1254},
    {1057, "id-ID", "Indonesian", "Indonesia", "Indonesian (Indonesia)", "Bahasa Indonesia", "IND", 1252},
    {1058, "uk-UA", "Ukrainian", "Ukraine", "Ukrainian (Ukraine)",
     "\xD1\x83\xD0\xBA\xD1\x80\xD0\xB0\xD1\x97\xD0\xBD\xD1\x81\xD1\x8C\xD0\xBA\xD0\xB0", "UKR", 1251},
    {1060, "sl-SI", "Slovenian", "Slovenia", "Slovenian (Slovenia)", "sloven\xC5\xA1\xC4\x8Dina", "SLV", 1250},
    {1061, "et-EE", "Estonian", "Estonia", "Estonian (Estonia)", "eesti", "ETI", 1257},
    {1062, "lv-LV", "Latvian", "Latvia", "Latvian (Latvia)", "latvie\xC5\xA1u", "LVI", 1257},
    {1063, "lt-LT", "Lithuanian", "Lithuania", "Lithuanian (Lithuania)", "lietuvi\xC5\xB3", "LTH", 1257},
    {1066, "vi-VN", "Vietnamese", "Vietnam", "Vietnamese (Vietnam)", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t", "VIT", 1258},
    {1081, "hi-IN", "Hindi", "India", "Hindi (India)", "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80",
     "HIN", 0},
    {1086, "ms-MY", "Malay", "Malaysia", "Malay (Malaysia)", "Bahasa Melayu", "MSL", 1252},
    {1087, "kk-KZ", "Kazakh", "Kazakhstan", "Kazakh (Kazakhstan)", "\xD2\x9A\xD0\xB0\xD0\xB7\xD0\xB0\xD2\x9B", "KKZ",
     1251},
    {2052, "zh-CN", "Chinese", "People's Republic of China", "Chinese (PRC)", "\xE4\xB8\xAD\xE6\x96\x87", "CHS", 936},
    {2055, "de-CH", "German", "Switzerland", "German (Switzerland)", "Deutsch", "DES", 1252},
    {2057, "en-GB", "English", "United Kingdom", "English (United Kingdom)", "English", "ENG", 1252},
    {2058, "es-MX", "Spanish", "Mexico", "Spanish (Mexico)", "espa\xC3\xB1ol", "ESM", 1252},
    {2060, "fr-BE", "French", "Belgium", "French (Belgium)",
     "fran\xC3\xA7"
     "ais",
     "FRB", 1252},
    {2064, "it-CH", "Italian", "Switzerland", "Italian (Switzerland)", "italiano", "ITS", 1252},
    {2067, "nl-BE", "Dutch", "Belgium", "Dutch (Belgium)", "Nederlands", "NLB", 1252},
    {2068, "nn-NO", "Norwegian", "Norway", "Norwegian, Nynorsk (Norway)", "norsk (nynorsk)", "NON", 1252},
    {2070, "pt-PT", "Portuguese", "Portugal", "Portuguese (Portugal)", "portugu\xC3\xAAs", "PTG", 1252},
    {2074, "sr-Latn-CS", "Serbian", "Serbia", "Serbian (Latin, Serbia)", "srpski", "SRL", 1250},
    {3076, "zh-HK", "Chinese", "Hong Kong S.A.R.", "Chinese (Hong Kong S.A.R.)", "\xE4\xB8\xAD\xE6\x96\x87", "ZHH",
     950},
    {3079, "de-AT", "German", "Austria", "German (Austria)", "Deutsch", "DEA", 1252},
    {3081, "en-AU", "English", "Australia", "English (Australia)", "English", "ENA", 1252},
    {3082, "es-ES", "Spanish", "Spain", "Spanish (Spain, International Sort)", "espa\xC3\xB1ol", "ESN", 1252},
    {3084, "fr-CA", "French", "Canada", "French (Canada)",
     "fran\xC3\xA7"
     "ais",
     "FRC", 1252},
    {3098, "sr-Cyrl-CS", "Serbian", "Serbia", "Serbian (Cyrillic, Serbia)",
     "\xD1\x81\xD1\x80\xD0\xBF\xD1\x81\xD0\xBA\xD0\xB8", "SRB", 1251},
    {4100, "zh-SG", "Chinese", "Singapore", "Chinese (Singapore)", "\xE4\xB8\xAD\xE6\x96\x87", "ZHI", 936},
    {4105, "en-CA", "English", "Canada", "English (Canada)", "English", "ENC", 1252},
    {4108, "fr-CH", "French", "Switzerland", "French (Switzerland)",
     "fran\xC3\xA7"
     "ais",
     "FRS", 1252},
};

constexpr LCID kDefaultLcid = 1033;

} // namespace

const LocaleEntry* FindLocale(LCID lcid)
{
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == 0) lcid = kDefaultLcid;
    lcid &= 0xFFFF; // sort identifier bits
    for (const auto& e : kLocales)
        if (e.lcid == lcid) return &e;
    return nullptr;
}

std::string LanguageName(LCID lcid)
{
    const LocaleEntry* e = FindLocale(lcid);
    return e ? e->language : "";
}

UINT AnsiCodePageOf(LCID lcid)
{
    const LocaleEntry* e = FindLocale(lcid);
    return e && e->ansiCodePage ? e->ansiCodePage : 1252;
}

} // namespace dcs::win

int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData)
{
    using dcs::win::LocaleEntry;
    if (cchData < 0 || (cchData > 0 && !lpLCData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const LocaleEntry* e = dcs::win::FindLocale(Locale);
    if (!e) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool number = LCType & LOCALE_RETURN_NUMBER;
    LCTYPE type = LCType & ~(LOCALE_NOUSEROVERRIDE | LOCALE_RETURN_NUMBER);
    if (number) {
        DWORD value;
        if (type == LOCALE_ILANGUAGE)
            value = e->lcid;
        else if (type == LOCALE_IDEFAULTANSICODEPAGE)
            value = e->ansiCodePage;
        else {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        constexpr int need = sizeof(DWORD) / sizeof(CHAR);
        if (cchData == 0) return need;
        if (cchData < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(lpLCData, &value, sizeof value);
        return need;
    }
    char buf[16];
    std::string text;
    switch (type) {
    case LOCALE_ILANGUAGE:
        std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(e->lcid));
        text = buf;
        break;
    case LOCALE_SLANGUAGE:
        text = e->display;
        break;
    case LOCALE_SABBREVLANGNAME:
        text = e->abbreviation;
        break;
    case LOCALE_SNATIVELANGNAME:
        text = e->native;
        break;
    case LOCALE_SENGLANGUAGE:
        text = e->language;
        break;
    case LOCALE_SENGCOUNTRY:
        text = e->country;
        break;
    case LOCALE_IDEFAULTANSICODEPAGE:
        text = std::to_string(e->ansiCodePage);
        break;
    case LOCALE_SISO639LANGNAME: {
        std::string tag = e->tag;
        text = tag.substr(0, tag.find('-'));
        break;
    }
    case LOCALE_SISO3166CTRYNAME: {
        std::string tag = e->tag;
        size_t dash = tag.rfind('-');
        text = dash == std::string::npos ? "" : tag.substr(dash + 1, 2);
        break;
    }
    case LOCALE_SNAME:
        text = e->tag;
        break;
    default:
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    int need = static_cast<int>(text.size()) + 1;
    if (cchData == 0) return need;
    if (cchData < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpLCData, text.c_str(), text.size() + 1);
    return need;
}
