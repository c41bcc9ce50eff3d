// Small registry helpers of the servers' registration code.
#pragma once

#include "platform/win/Registry.h"

#include <string>

namespace dcs::win
{

// Creates the key (and the keys above it) below HKEY_CLASSES_ROOT without values, as a server
// marks its class ("CLSID\{...}\Programmable"); false when it cannot be made.
inline bool CreateEmptyClassesKey(const std::string& key)
{
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

} // namespace dcs::win
