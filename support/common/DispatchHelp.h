// Helpers of the support libraries' COM classes (their late binding comes from the interface
// tables, platform/com/Dispatch.h).
#pragma once

#include "platform/oleaut/OleAuto.h"

#include <string>

namespace dcs::support
{

// The ProgID registered for a class (narrow, ANSI code page), or the fallback when the
// registry does not name one.
std::string ProgIdOf(REFCLSID clsid, const char* pszFallback);

} // namespace dcs::support
