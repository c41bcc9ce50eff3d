// Windows-form paths on a POSIX file system.
//
// Every stand-in that opens a file takes the name through ToNativePath:
//  - "\" and "/" both separate components;
//  - a drive letter maps to a root directory: environment DCS_DRIVE_<LETTER> (for example
//    DCS_DRIVE_C=/srv/zarvo/c), by default $DCS_DATA_DIR/drive_<letter>; DCS_DATA_DIR defaults
//    to $XDG_DATA_HOME/zarvodcs, else ~/.local/share/zarvodcs. "." and ".." of a drive path are
//    resolved by name and never lead above the drive's root;
//  - a UNC name \\server\share\... maps to $DCS_DATA_DIR/unc/server/share/...;
//  - native absolute and relative paths are used as they are;
//  - a component that does not exist as spelled is looked up without regard to (ASCII) case,
//    component by component; the first component that matches nothing and all after it stay as
//    spelled (so that a file can be created under that name);
//  - the last component "NAME.exe" that does not exist finds the program file "NAME" (program
//    files carry no ".exe" here, while the system's code names them with it).
//
// Paths handed back to the system's code (GetModuleFileName, GetFullPathName, current
// directory, temp path) are in Windows form: a native path below a drive's root comes back as
// "X:\...", any other absolute native path as "\dir\file" (which ToNativePath maps back).
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>
#include <string_view>

namespace dcs::win
{

// The installation's data directory (DCS_DATA_DIR or the default above), native.
std::string DataDirectory();
// The native root directory of a drive letter (either case).
std::string DriveRoot(char letter);
// The native path for a Windows-form or native path (rules above). "" stays "".
std::string ToNativePath(std::string_view path);
// The Windows form of a native path.
std::string ToWindowsPath(std::string_view nativePath);
// The full Windows-form path: relative names are taken against the current directory,
// "." and ".." are resolved by name, separators become "\". No file system access beyond
// the current directory.
std::string GetFullPath(std::string_view path);
// The current directory in Windows form.
std::string CurrentDirectory();
// The running program's file, native (from /proc/self/exe).
std::string ProgramPath();
// The file of a module in Windows form: the program for a null module, otherwise the shared
// object that contains the address hModule (a module handle is its load address, as on
// Windows). The program's name gets ".exe" when its file name has no extension. "" when the
// address belongs to no module.
std::string ModuleFileName(HMODULE hModule);
// The module (its load address) that contains an address; null when none does.
HMODULE ModuleFromAddress(const void* address);
// True when the path is absolute in Windows or native form ("C:\", "\\srv", "\x", "/x").
bool IsAbsolutePath(std::string_view path);

} // namespace dcs::win

// Returns the length copied (without the zero) or, when the buffer is too small, the size
// needed with the zero. *lpFilePart (optional) points at the last component in the buffer.
DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart);
// Returns the length copied; when the buffer is too small it holds the first nSize - 1
// characters, the result is nSize and the error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// Null name: the program's module. Otherwise a loaded shared object whose file name equals
// the name without regard to case (".dll" also finds ".so" and "lib" + name). Null when none.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL SetCurrentDirectoryA(LPCSTR lpPathName);
// TMP, TEMP or TMPDIR, else /tmp; always ends with "\".
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
// "<path>\<first three characters of prefix><hex number>.TMP". uUnique 0: a free number is
// chosen and the (empty) file is created; otherwise the name is only formed. Returns the number.
UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName);
// "C:\WINDOWS" and "C:\WINDOWS\system32": where profile files given without a folder live.
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);

inline DWORD GetFullPathName(LPCSTR f, DWORD n, LPSTR b, LPSTR* p)
{
    return GetFullPathNameA(f, n, b, p);
}
inline DWORD GetModuleFileName(HMODULE m, LPSTR b, DWORD n)
{
    return GetModuleFileNameA(m, b, n);
}
inline HMODULE GetModuleHandle(LPCSTR n)
{
    return GetModuleHandleA(n);
}
inline DWORD GetCurrentDirectory(DWORD n, LPSTR b)
{
    return GetCurrentDirectoryA(n, b);
}
inline BOOL SetCurrentDirectory(LPCSTR p)
{
    return SetCurrentDirectoryA(p);
}
inline DWORD GetTempPath(DWORD n, LPSTR b)
{
    return GetTempPathA(n, b);
}
inline UINT GetTempFileName(LPCSTR p, LPCSTR x, UINT u, LPSTR b)
{
    return GetTempFileNameA(p, x, u, b);
}
inline UINT GetWindowsDirectory(LPSTR b, UINT n)
{
    return GetWindowsDirectoryA(b, n);
}
inline UINT GetSystemDirectory(LPSTR b, UINT n)
{
    return GetSystemDirectoryA(b, n);
}
