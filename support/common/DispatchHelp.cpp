/*
 * Looks up a class's registered ProgID through COM, converts it to narrow text and frees COM's
 * string; failure leaves the fallback, or empty text.
 */
#include "support/common/DispatchHelp.h"

#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"

namespace dcs::support
{
std::string ProgIdOf(REFCLSID clsid, const char* pszFallback)
{
    LPOLESTR pszProgId = nullptr;
    std::string result = pszFallback ? pszFallback : "";
    if (SUCCEEDED(ProgIDFromCLSID(clsid, &pszProgId)) && pszProgId) {
        result = dcs::WideToAnsi(pszProgId);
        CoTaskMemFree(pszProgId);
    }
    return result;
}

} // namespace dcs::support
