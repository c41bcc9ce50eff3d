/*
 * Supplies the preset library's error class with its texts and its one-time start. InitLibrary
 * sets the configuration before the trace hook, and call_once makes concurrent or repeated calls
 * harmless.
 */
#include "support/presets/AppErr.h"

#include "support/common/LibraryStart.h"
#include "support/common/TraceClient.h"

#include <mutex>

namespace
{

// The position is the error number, so ZPM_ERR_TABLE_EMPTY (9) finds "Table empty."; insert
// nothing in between.
const char* const kErrorTexts[] = {
    "No Error",
    "'new' operator failed.",
    "File not found.",
    "Open file failed.",
    "INI file is missing.",
    "Text file is missing.",
    "Contents of Variant has no error sturctur.",
    "Text entry is missing.",
    "Object not initilized.",
    "Table empty.",
    "Presets list is empty.",
    "Unknown category.",
    "Unknown machine type.",
    "Invalid path or file name.",
    "Invalid value in database.",
};

} // namespace

void CAppErr::InitTexts()
{
    CBasicError::InitTexts();
}

void CAppErr::CheckModuleInfo()
{
    // A filled module name marks the record as done.
    if (!GetModuleInfo().strModuleName.empty()) return;
    InitTexts();
    CAppError::CheckModuleInfo();
}

void CAppErr::InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        dcs::support::StartLibraryErrors<CAppErr>(kErrorTexts, reinterpret_cast<const void*>(&CAppErr::InitLibrary));
        dcs::support::InstallTraceErrorHook();
    });
}

void CAppErr::Throw(const CBasicError& error)
{
    throw CAppErr(error);
}
