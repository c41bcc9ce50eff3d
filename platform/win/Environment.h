// Environment variables with Windows name rules, computer and user name.
//
// Variable names compare without regard to case ("%ZARVODCSDIR%" finds ZarvoDcsDir); setting a
// variable that exists under another spelling updates that variable. All calls of this file
// take one process-wide lock, so they may be used from any thread; code that calls getenv or
// setenv directly while other threads use these calls is not protected.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
constexpr DWORD UNLEN = 256;

// Copies the value; returns its length without the terminating zero, or the size needed
// (with the zero) when nSize is too small; 0 with ERROR_ENVVAR_NOT_FOUND when not set.
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// lpValue null removes the variable. FALSE with ERROR_INVALID_PARAMETER for an empty name or
// a name holding "=".
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
// Replaces every %NAME% whose variable is set; an unset reference stays as written. Returns
// the size of the result with its terminating zero; when nSize is smaller, the buffer gets
// the first nSize - 1 characters.
DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);
// The computer name: the host name up to its first dot, upper case. *nSize: in the buffer
// size, out the length (without zero); FALSE with ERROR_BUFFER_OVERFLOW and the needed size
// (with zero) when the buffer is too small.
BOOL GetComputerNameA(LPSTR lpBuffer, DWORD* nSize);
// The login name of the effective user. *pcbBuffer: in the buffer size, out the length with
// the terminating zero; FALSE with ERROR_INSUFFICIENT_BUFFER and the needed size otherwise.
BOOL GetUserNameA(LPSTR lpBuffer, DWORD* pcbBuffer);

// Unsuffixed names (inline functions rather than macros, so that members of the same name
// in the system's classes are not renamed).
inline DWORD GetEnvironmentVariable(LPCSTR n, LPSTR b, DWORD s)
{
    return GetEnvironmentVariableA(n, b, s);
}
inline BOOL SetEnvironmentVariable(LPCSTR n, LPCSTR v)
{
    return SetEnvironmentVariableA(n, v);
}
inline DWORD ExpandEnvironmentStrings(LPCSTR s, LPSTR d, DWORD n)
{
    return ExpandEnvironmentStringsA(s, d, n);
}
inline BOOL GetComputerName(LPSTR b, DWORD* n)
{
    return GetComputerNameA(b, n);
}
inline BOOL GetUserName(LPSTR b, DWORD* n)
{
    return GetUserNameA(b, n);
}

namespace dcs::win
{

// The value of a variable (name without regard to case), or nothing when it is not set.
std::optional<std::string> GetEnv(std::string_view name);
// Sets (value) or removes (nullopt) a variable; false for an invalid name.
bool SetEnv(std::string_view name, const std::optional<std::string>& value);
// %NAME% expansion with the rules of ExpandEnvironmentStringsA.
std::string ExpandEnvironment(std::string_view text);
// A copy of the whole environment as NAME=value strings (for starting processes).
std::vector<std::string> EnvironmentSnapshot();
std::string ComputerName();
std::string UserName();
// The user's home directory.
std::string HomeDirectory();

} // namespace dcs::win
