/*
 * Translates a numeric language identifier into names by a linear search of a constant table.
 * LanguageName relies on FindLocale, which first replaces the default identifiers by the user's
 * own and strips the sort bits, so both functions treat an identifier alike. Nothing here changes
 * after start-up except what dcs::UserLcid may answer. The native names are UTF-8 bytes written as
 * hex escapes; where the next letter is itself a hex digit, as in the rows for 1029 and 1036, the
 * literal is split, because the escape would otherwise swallow that letter.
 */
#include "platform/win/Lcid.h"

namespace dcs::win
{
namespace
{

// clang-format off
const LocaleEntry kLocales[] = {
    {1025, "ar-SA", "Arabic", "Saudi Arabia", "Arabic (Saudi Arabia)", "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9"},
    {1026, "bg-BG", "Bulgarian", "Bulgaria", "Bulgarian (Bulgaria)", "\xD0\xB1\xD1\x8A\xD0\xBB\xD0\xB3\xD0\xB0\xD1\x80\xD1\x81\xD0\xBA\xD0\xB8"},
    {1027, "ca-ES", "Catalan", "Spain", "Catalan (Catalan)", "catal\xC3\xA0"},
    {1028, "zh-TW", "Chinese", "Taiwan", "Chinese (Taiwan)", "\xE4\xB8\xAD\xE6\x96\x87"},
    {1029, "cs-CZ", "Czech", "Czech Republic", "Czech (Czech Republic)", "\xC4\x8D" "e\xC5\xA1tina"},
    {1030, "da-DK", "Danish", "Denmark", "Danish (Denmark)", "dansk"},
    {1031, "de-DE", "German", "Germany", "German (Germany)", "Deutsch"},
    {1032, "el-GR", "Greek", "Greece", "Greek (Greece)", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},
    {1033, "en-US", "English", "United States", "English (United States)", "English"},
    {1034, "es-ES_tradnl", "Spanish", "Spain", "Spanish (Spain, Traditional Sort)", "espa\xC3\xB1ol"},
    {1035, "fi-FI", "Finnish", "Finland", "Finnish (Finland)", "suomi"},
    {1036, "fr-FR", "French", "France", "French (France)", "fran\xC3\xA7" "ais"},
    {1037, "he-IL", "Hebrew", "Israel", "Hebrew (Israel)", "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA"},
    {1038, "hu-HU", "Hungarian", "Hungary", "Hungarian (Hungary)", "magyar"},
    {1039, "is-IS", "Icelandic", "Iceland", "Icelandic (Iceland)", "\xC3\xADslenska"},
    {1040, "it-IT", "Italian", "Italy", "Italian (Italy)", "italiano"},
    {1041, "ja-JP", "Japanese", "Japan", "Japanese (Japan)", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {1042, "ko-KR", "Korean", "Korea", "Korean (Korea)", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
    {1043, "nl-NL", "Dutch", "Netherlands", "Dutch (Netherlands)", "Nederlands"},
    {1044, "nb-NO", "Norwegian", "Norway", "Norwegian, Bokm\xC3\xA5l (Norway)", "norsk (bokm\xC3\xA5l)"},
    {1045, "pl-PL", "Polish", "Poland", "Polish (Poland)", "polski"},
    {1046, "pt-BR", "Portuguese", "Brazil", "Portuguese (Brazil)", "portugu\xC3\xAAs"},
    {1048, "ro-RO", "Romanian", "Romania", "Romanian (Romania)", "rom\xC3\xA2n\xC4\x83"},
    {1049, "ru-RU", "Russian", "Russia", "Russian (Russia)", "\xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},
    {1050, "hr-HR", "Croatian", "Croatia", "Croatian (Croatia)", "hrvatski"},
    {1051, "sk-SK", "Slovak", "Slovakia", "Slovak (Slovakia)", "sloven\xC4\x8Dina"},
    {1053, "sv-SE", "Swedish", "Sweden", "Swedish (Sweden)", "svenska"},
    {1054, "th-TH", "Thai", "Thailand", "Thai (Thailand)", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2"},
    {1055, "tr-TR", "Turkish", "Turkey", "Turkish (Turkey)", "T\xC3\xBCrk\xC3\xA7" "e"},
    {1057, "id-ID", "Indonesian", "Indonesia", "Indonesian (Indonesia)", "Bahasa Indonesia"},
    {1058, "uk-UA", "Ukrainian", "Ukraine", "Ukrainian (Ukraine)", "\xD1\x83\xD0\xBA\xD1\x80\xD0\xB0\xD1\x97\xD0\xBD\xD1\x81\xD1\x8C\xD0\xBA\xD0\xB0"},
    {1060, "sl-SI", "Slovenian", "Slovenia", "Slovenian (Slovenia)", "sloven\xC5\xA1\xC4\x8Dina"},
    {1061, "et-EE", "Estonian", "Estonia", "Estonian (Estonia)", "eesti"},
    {1062, "lv-LV", "Latvian", "Latvia", "Latvian (Latvia)", "latvie\xC5\xA1u"},
    {1063, "lt-LT", "Lithuanian", "Lithuania", "Lithuanian (Lithuania)", "lietuvi\xC5\xB3"},
    {1066, "vi-VN", "Vietnamese", "Vietnam", "Vietnamese (Vietnam)", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"},
    {1081, "hi-IN", "Hindi", "India", "Hindi (India)", "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80"},
    {1086, "ms-MY", "Malay", "Malaysia", "Malay (Malaysia)", "Bahasa Melayu"},
    {1087, "kk-KZ", "Kazakh", "Kazakhstan", "Kazakh (Kazakhstan)", "\xD2\x9A\xD0\xB0\xD0\xB7\xD0\xB0\xD2\x9B"},
    {2052, "zh-CN", "Chinese", "People's Republic of China", "Chinese (PRC)", "\xE4\xB8\xAD\xE6\x96\x87"},
    {2055, "de-CH", "German", "Switzerland", "German (Switzerland)", "Deutsch"},
    {2057, "en-GB", "English", "United Kingdom", "English (United Kingdom)", "English"},
    {2058, "es-MX", "Spanish", "Mexico", "Spanish (Mexico)", "espa\xC3\xB1ol"},
    {2060, "fr-BE", "French", "Belgium", "French (Belgium)", "fran\xC3\xA7" "ais"},
    {2064, "it-CH", "Italian", "Switzerland", "Italian (Switzerland)", "italiano"},
    {2067, "nl-BE", "Dutch", "Belgium", "Dutch (Belgium)", "Nederlands"},
    {2068, "nn-NO", "Norwegian", "Norway", "Norwegian, Nynorsk (Norway)", "norsk (nynorsk)"},
    {2070, "pt-PT", "Portuguese", "Portugal", "Portuguese (Portugal)", "portugu\xC3\xAAs"},
    {2074, "sr-Latn-CS", "Serbian", "Serbia", "Serbian (Latin, Serbia)", "srpski"},
    {3076, "zh-HK", "Chinese", "Hong Kong S.A.R.", "Chinese (Hong Kong S.A.R.)", "\xE4\xB8\xAD\xE6\x96\x87"},
    {3079, "de-AT", "German", "Austria", "German (Austria)", "Deutsch"},
    {3081, "en-AU", "English", "Australia", "English (Australia)", "English"},
    {3082, "es-ES", "Spanish", "Spain", "Spanish (Spain, International Sort)", "espa\xC3\xB1ol"},
    {3084, "fr-CA", "French", "Canada", "French (Canada)", "fran\xC3\xA7" "ais"},
    {3098, "sr-Cyrl-CS", "Serbian", "Serbia", "Serbian (Cyrillic, Serbia)", "\xD1\x81\xD1\x80\xD0\xBF\xD1\x81\xD0\xBA\xD0\xB8"},
    {4100, "zh-SG", "Chinese", "Singapore", "Chinese (Singapore)", "\xE4\xB8\xAD\xE6\x96\x87"},
    {4105, "en-CA", "English", "Canada", "English (Canada)", "English"},
    {4108, "fr-CH", "French", "Switzerland", "French (Switzerland)", "fran\xC3\xA7" "ais"},
};
// clang-format on

} // namespace

// The result points into the constant table: it stays valid for the life of the process and the
// caller must not free it.
const LocaleEntry* FindLocale(LCID lcid)
{
    // The defaults are placeholders (1024 for the user, 2048 for the system) without rows of their
    // own, so they must be replaced before the search. This comes before the masking, so the
    // user's identifier loses its sort bits too. A default that itself carries sort bits is not
    // recognised here: 0x10400 is masked to 1024 and finds no row.
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == 0) lcid = dcs::UserLcid();
    // For example 0x10407, German with another sort order, becomes 0x0407, which is 1031 and finds
    // the "de-DE" row.
    lcid &= 0xFFFF; // sort identifier bits
    // The whole 16-bit identifier must match, with no fallback to a related language: 3079 finds
    // German (Austria), but 5127, also a German identifier, finds nothing. The search does not
    // depend on the order of the rows, so a new one may stand anywhere; if an identifier were
    // entered twice, the first row would win.
    for (const auto& e : kLocales)
        if (e.lcid == lcid) return &e;
    return nullptr;
}

// The name covers the language without its country, so several identifiers share one: 1028, 2052,
// 3076 and 4100 all give "Chinese". It therefore cannot be turned back into an identifier. A
// default identifier gives the name of the user's language.
std::string LanguageName(LCID lcid)
{
    const LocaleEntry* e = FindLocale(lcid);
    // Every row has a language name, so an empty result always means that no row was found. A
    // caller that needs the country or the native name as well calls FindLocale and tests for null
    // itself.
    return e ? e->language : "";
}

} // namespace dcs::win
