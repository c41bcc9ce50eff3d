/*
 * Holds two static tables about the service's texts: the keys that must exist and the value
 * conversions that formatted texts must carry. CheckDcsTexts hands just the key list to CStdText,
 * so conversions are not compared here; the format table goes out through GetDcsTextFormats. A new
 * formatted text therefore needs an entry in both tables, unless a numbered range already covers
 * its key.
 */
#include "collection/core/DcsTexts.h"

#include "foundation/StdText.h"

// Order matters: a named key belongs to the last section line above it, so "4a" is looked up in
// Errors and "0_0" in Menus. Numbered ranges name their own section.
const char* const g_pszDcsTextKeys[] = {
    "\tErrors,0-64",
    "\tBasicError,0-26",
    "\nErrors",
    "4a",
    "58a",
    "58b",
    "59a",
    "61a",
    "62a",
    "\nText",
    "IDS_VERSION",
    "IDS_VAR_NAME",
    "IDS_VAR_NAME_IDX",
    "IDS_DIR_NAMES",
    "IDS_FILE_NAME",
    "IDS_FILE_COPY",
    "IDS_CELL_REF",
    "IDS_ROW_COL",
    "IDS_INI_ENTRY",
    "IDS_RW_POINTER",
    "IDS_TREND_NO",
    "IDS_DIFF_TIME",
    "IDS_SAVE_TO_LOG",
    "IDS_CFG_DCS",
    "IDS_LOCATION_STRING",
    "IDS_REQUEST_MODE_SHORT_STR",
    "IDS_REQUEST_MODE_LONG_STR",
    "IDS_REQUEST_STATE_SHORT_STR",
    "IDS_REQUEST_STATE_LONG_STR",
    "IDS_REQUEST_MODE_VAL_NAME",
    "IDS_REQUEST_HEADER",
    "IDS_REQUEST_TITLE",
    "IDS_CLIENT_HEADER",
    "IDS_CLIENT_TITLE",
    "IDS_ERROR_HIST_HEADER",
    "IDS_ERROR_HIST_TITLE",
    "IDS_ACTIVE_PASSIVE",
    "IDS_YES_NO",
    "IDS_CLOSE_VISI",
    "IDS_CANT_CLOSE",
    "\nDialog",
    "Frame1",
    "Frame2",
    "Frame3",
    "IDC_F_PRG_STATUS",
    "IDC_L_RUN_MODE",
    "IDC_L_ERRORS",
    "IDC_F_SHIFT_INFO",
    "IDC_L_SHIFT_ACTIVE",
    "IDC_L_SHIFT_CHAR",
    "IDC_L_SHIFT_BEGIN",
    "IDC_L_SHIFT_END",
    "IDC_F_CLIENT_INFO",
    "IDC_L_CLIENTS",
    "IDC_L_REQUESTS",
    "IDC_L_TCP_ITF",
    "IDC_ASK_EXIT",
    "\nButtons",
    "IDOK",
    "IDS_LISTBOX_CLEAR_ERRORS",
    "BT_CREATE_LOG_FILE",
    "\nMenus",
    "NoHelp",
    "0",
    "0_0",
    "0_0_h",
    "0_1",
    "0_1_h",
    "0_2",
    "0_2_h",
    "1",
    "1_0",
    "1_0_h",
    "1_1",
    "1_1_h",
    "",
};

namespace
{

// The third column lists only the conversions, in argument order, without the surrounding text:
// "58a" takes a string and then an unsigned long. Key "64" is not in the key list by name, since
// the range 0-64 covers it.
constexpr tagDcsTextFormat kFormats[] = {
    {"Errors", "4a", "%s"},
    {"Errors", "58a", "%s%lu"},
    {"Errors", "58b", "%s"},
    {"Errors", "59a", "%s"},
    {"Errors", "61a", "%s%s%s"},
    {"Errors", "62a", "%s"},
    {"Errors", "64", "%s"},
    {"Text", "IDS_VERSION", "%s"},
    {"Text", "IDS_VAR_NAME", "%s"},
    {"Text", "IDS_VAR_NAME_IDX", "%s%i"},
    {"Text", "IDS_DIR_NAMES", "%s%s"},
    {"Text", "IDS_FILE_NAME", "%s"},
    {"Text", "IDS_FILE_COPY", "%s%s"},
    {"Text", "IDS_CELL_REF", "%s"},
    {"Text", "IDS_ROW_COL", "%li%li"},
    {"Text", "IDS_INI_ENTRY", "%s%s%s"},
    {"Text", "IDS_RW_POINTER", "%i%i%i"},
    {"Text", "IDS_TREND_NO", "%i"},
    {"Text", "IDS_DIFF_TIME", "%li"},
    {"Text", "IDS_SAVE_TO_LOG", "%s"},
};

} // namespace

std::span<const tagDcsTextFormat> GetDcsTextFormats() noexcept
{
    return kFormats;
}

HRESULT CheckDcsTexts()
{
    return CStdText::CheckForMissingText(g_pszDcsTextKeys);
}
