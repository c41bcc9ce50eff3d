// Helpers shared by the sources of the error objects; not for use outside foundation/.
#pragma once

#include "foundation/BasicError.h"

#include <string>
#include <string_view>

namespace dcs::foundation_detail
{
// Writes a text of a "#"-description so that it holds no "#" (labels also no ":"); a text
// without them is returned unchanged.
std::string EscapeDescriptionText(std::string_view text, bool bLabel);
std::string UnescapeDescriptionText(std::string_view text);
// A base text, or "" while the table has no such entry.
std::string SafeBaseText(int nIndex);
// The report of an error, with its texts escaped for a description when bEscape is set.
std::string FormatReport(const CBasicError& error, const char* pszPrefix, bool bEscape);
// The system's text of a Win32 error code.
std::string SystemErrorText(DWORD dwError);
} // namespace dcs::foundation_detail
