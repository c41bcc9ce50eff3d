// Registry stand-in: a file-backed key tree with the Win32 registry calls.
// Root keys: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE. Names match
// case-insensitively. The tree lives in the directory named by the environment variable
// DCS_REGISTRY_DIR (default: $DCS_DATA_DIR/registry, see Paths.h; that is
// $XDG_DATA_HOME/zarvodcs/registry, else ~/.local/share/zarvodcs/registry), one text file per
// hive (HKEY_LOCAL_MACHINE.reg, HKEY_CURRENT_USER.reg). HKEY_CLASSES_ROOT is the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as on Windows for machine-wide registrations.
// It is safe against several processes writing at once: every change locks the hive file,
// reads it afresh, and replaces it atomically; readers re-read a hive whose file changed.
// Subkeys enumerate in name order (ignoring case), values in the order they were created.
// Limits: key names up to 255 characters, at most 512 levels.
#pragma once

#include "platform/oleaut/WinTypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// All return ERROR_SUCCESS or a Win32 error code (ERROR_FILE_NOT_FOUND for a missing key or
// value, ERROR_MORE_DATA for a short buffer, ERROR_NO_MORE_ITEMS at the end of an enumeration).
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        void* lpSecurityAttributes, PHKEY phkResult, DWORD* lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPSTR lpClass,
                      DWORD* lpcchClass, void* lpftLastWriteTime);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// Deletes the key with all its subkeys.
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

// Counts and longest names of a key; every pointer may be null.
LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues, DWORD* lpcbMaxValueNameLen,
                         DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);

inline LSTATUS RegOpenKeyEx(HKEY k, LPCSTR s, DWORD o, REGSAM sam, PHKEY r)
{
    return RegOpenKeyExA(k, s, o, sam, r);
}
inline LSTATUS RegCreateKeyEx(HKEY k, LPCSTR s, DWORD r, LPSTR c, DWORD o, REGSAM sam, void* sa, PHKEY res, DWORD* d)
{
    return RegCreateKeyExA(k, s, r, c, o, sam, sa, res, d);
}
inline LSTATUS RegQueryValueEx(HKEY k, LPCSTR n, DWORD* r, DWORD* t, BYTE* d, DWORD* cb)
{
    return RegQueryValueExA(k, n, r, t, d, cb);
}
inline LSTATUS RegSetValueEx(HKEY k, LPCSTR n, DWORD r, DWORD t, const BYTE* d, DWORD cb)
{
    return RegSetValueExA(k, n, r, t, d, cb);
}
inline LSTATUS RegEnumValue(HKEY k, DWORD i, LPSTR n, DWORD* cn, DWORD* r, DWORD* t, BYTE* d, DWORD* cb)
{
    return RegEnumValueA(k, i, n, cn, r, t, d, cb);
}
inline LSTATUS RegEnumKeyEx(HKEY k, DWORD i, LPSTR n, DWORD* cn, DWORD* r, LPSTR c, DWORD* cc, void* ft)
{
    return RegEnumKeyExA(k, i, n, cn, r, c, cc, ft);
}
inline LSTATUS RegDeleteValue(HKEY k, LPCSTR n)
{
    return RegDeleteValueA(k, n);
}
inline LSTATUS RegDeleteKey(HKEY k, LPCSTR s)
{
    return RegDeleteKeyA(k, s);
}
inline LSTATUS RegDeleteTree(HKEY k, LPCSTR s)
{
    return RegDeleteTreeA(k, s);
}

// Plain helpers over the calls above, for the system's code and the COM stand-in.
#include <string>
// Reads a REG_SZ value ("" names the key's default value); false when key or value is missing.
bool RegReadString(HKEY root, const std::string& subKey, const std::string& valueName, std::string& value);
// Creates the key as needed and writes a REG_SZ value.
bool RegWriteString(HKEY root, const std::string& subKey, const std::string& valueName, const std::string& value);

namespace dcs::win
{
// The directory holding the hive files.
std::string RegistryDirectory();
} // namespace dcs::win
