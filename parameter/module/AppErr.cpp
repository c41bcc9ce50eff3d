#include "parameter/module/AppErr.h"

#include "platform/win/Paths.h"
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
    _APP_ERROR_CONFIG config = CAppError::GetConfig();
    config.builtInTexts.clear();
    config.lMaxErrorNo = ZPH_ERR_LAST;
    config.hModule = dcs::win::ModuleFromAddress(moduleAddress);
    CAppError::SetConfig(config);
    CAppErr error(0, nullptr, "CZphApp::InitInstance");
    error.InitTexts();
    error.CheckModuleInfo();
    dcs::support::StartLibraryErrorList();
    dcs::support::InstallTraceErrorHook();
}

} // namespace dcs::zph
