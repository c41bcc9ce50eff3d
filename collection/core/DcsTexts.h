// The texts the collection service needs from its text file ("ZDcs_<LCID>.txt" beside ZDcs.ini):
// the key list that start-up checks with CStdText::CheckForMissingText, and the required
// format of every text that is formatted with values.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <span>

// The key list in CStdText::CheckForMissingText's form ("\nSection" starts a section of named
// keys, "\tSection,a-b" checks numbered keys), ended by an empty string. It holds every key the
// service reads: Errors 0-64 and the suffixed error texts, BasicError 0-26, the Text keys, the
// main window's Dialog keys, the list dialogs' Buttons and the main menu's Menus.
extern const char* const g_pszDcsTextKeys[];

// A text that is formatted with values: section, key and the conversions the callers pass.
struct tagDcsTextFormat {
    const char* pszSection;
    const char* pszKey;
    const char* pszFormat;
};
std::span<const tagDcsTextFormat> GetDcsTextFormats() noexcept;

// The module name under which the text file is found: "ZDcs" (module path without extension,
// then "_%4i.txt").
constexpr const char* DCS_TEXT_MODULE_NAME = "ZDcs";

// Checks the registered text table against g_pszDcsTextKeys; every missing key is reported as
// application error 7. S_OK when all are present.
HRESULT CheckDcsTexts();
