// A shared library with a version record, loaded by the tests of module names and versions.
#include "platform/win/Paths.h"
#include "platform/win/VersionInfo.h"

DCS_VERSION_INFO(.productName = "Test Module", .productVersion = "2.3.4", .fileVersion = {2, 3, 4, 5},
                 .internalName = "win_test_module", .isLibrary = true);

extern "C" __attribute__((visibility("default"))) HMODULE dcs_win_test_module_handle()
{
    return dcs::win::ModuleFromAddress(reinterpret_cast<const void*>(&dcs_win_test_module_handle));
}
