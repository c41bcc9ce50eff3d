/*
 * Fills the error configuration and module record that StartLibraryErrors needs, in two steps
 * because the library's Error object must be made between them.
 */
#include "support/common/LibraryStart.h"

#include "platform/win/Paths.h"

namespace dcs::support
{

void SetLibraryErrorConfig(std::span<const char* const> builtInTexts, const void* moduleAddress)
{
    _APP_ERROR_CONFIG config;
    config.builtInTexts.assign(builtInTexts.begin(), builtInTexts.end());
    config.hModule = dcs::win::ModuleFromAddress(moduleAddress);
    CAppError::SetConfig(config);
}

void StartLibraryErrorList()
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    mi.nMaxLenOfErrorList = 50;
    mi.dwTraceFlags = 0;
}

} // namespace dcs::support
