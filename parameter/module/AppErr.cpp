#include "parameter/module/AppErr.h"

#include "support/common/LibraryStart.h"
#include "support/common/TraceClient.h"

namespace dcs::zph
{

void CAppErr::InitTexts()
{
    CBasicError::InitTexts();
}

void CAppErr::CheckModuleInfo()
{
    if (!GetModuleInfo().strModuleName.empty()) return;
    InitTexts();
    CAppError::CheckModuleInfo();
}

void CAppErr::StartErrors(const void* moduleAddress)
{
    // No built-in error texts: they come from section "Errors" of the text file.
    dcs::support::StartLibraryErrors<CAppErr>({}, moduleAddress);
    _APP_ERROR_CONFIG config = CAppError::GetConfig();
    config.lMaxErrorNo = ZPH_ERR_LAST;
    CAppError::SetConfig(config);
    dcs::support::InstallTraceErrorHook();
}

} // namespace dcs::zph
