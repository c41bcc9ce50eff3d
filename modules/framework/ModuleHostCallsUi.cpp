// The window calls of the interface modules (their information windows), for the host program
// (dcs_module_host); apart from ModuleHostCalls.cpp, whose message declarations they repeat.
#include "platform/ui/WinUser.h"

extern const void* const g_dcsModuleHostUiCalls[];
const void* const g_dcsModuleHostUiCalls[] = {
    reinterpret_cast<const void*>(&MessageBox),
};
