// Language names of the language identifiers (LCIDs) the system uses.
//
// GetLocaleInfoA and the LOCALE_* types come from the automation library's locale table
// (platform/oleaut/Locale.h, included here). This table adds what a language choice shows:
// the English name of the language alone ("German" for 1031, as LOCALE_SENGLANGUAGE gives it
// on Windows), its country and its native name.
#pragma once

#include "platform/oleaut/Locale.h"
#include "platform/oleaut/WinTypes.h"

#include <string>

namespace dcs::win
{

struct LocaleEntry {
    LCID lcid;
    const char* tag;      // "de-DE"
    const char* language; // English language name: "German"
    const char* country;  // English country name: "Germany"
    const char* display;  // "German (Germany)"
    const char* native;   // native language name, UTF-8: "Deutsch"
};

// The table entry of an LCID (sort bits ignored; LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT
// are the process's user locale), or null for an LCID the table does not know.
const LocaleEntry* FindLocale(LCID lcid);
// The English name of the LCID's language ("German" for 1031); "" for an unknown LCID.
std::string LanguageName(LCID lcid);

} // namespace dcs::win
