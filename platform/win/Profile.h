// INI profile files with the semantics of the Windows private-profile functions.
//
// Reading:
//  - the file is read as bytes; lines end with CR LF, LF or a lone CR; a UTF-8 byte order mark
//    before the first line is skipped; a file that starts with the UTF-16LE byte order mark is
//    read as UTF-16 (names and values come back in the ANSI code page);
//  - "[name]" starts a section (name trimmed, text after "]" ignored); lines before the first
//    section belong to none and are invisible; lines starting with ";" are comments;
//  - "key=value": key and value trimmed of blanks and tabs; a line without "=" is a key without
//    value (listed, but reading it gives the default);
//  - sections and keys match without regard to (ASCII) case; the first section and the first
//    key of a name win; a value in one pair of matching quotes (" or ') comes back without them;
//  - repeated reads of an unchanged file (same inode, size and times) use the parse cached
//    from the first read.
// Writing (WritePrivateProfileString/Section):
//  - an existing key is rewritten in its line; a new key goes after the last key line of its
//    section; a new section is appended at the end of the file; every other line (comments,
//    blank lines, order, other sections, lines before the first section) stays byte for byte;
//  - the file keeps its line-end style (a new file gets CR LF) and its encoding (a UTF-16LE file
//    is written back as UTF-16LE with its byte order mark; a new file is ANSI);
//  - the file is locked for the read-modify-write (flock on the file, so concurrent writers in
//    this and other processes never lose each other's keys) and replaced atomically through the
//    file seam (FileSeam.h: written beside it, synced, renamed into place); when the folder
//    refuses the file beside it (no write permission on the folder) but the file itself is
//    writable, the file is rewritten in place and flushed instead (not atomic then);
//  - a read-only file (no write permission bits) is not written (ERROR_ACCESS_DENIED), and a
//    missing folder is not created (ERROR_PATH_NOT_FOUND);
//  - names and values that would change the structure of the file (a line break anywhere, "]"
//    in a section name, "=" in a key, a key starting with "[" or ";") are refused with
//    ERROR_INVALID_PARAMETER and the file stays as it was.
// A file name without any folder ("app.ini") lives in the Windows directory (C:\WINDOWS);
// a null file name means "win.ini" there.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Value of a key (default when missing, trailing blanks of the default removed), or with a null
// section the section names, with a null key the key names of the section, as a list of
// zero-terminated strings ended by a second zero. Returns the characters copied (without the
// final zero); a value that does not fit is cut to nSize - 1 characters (result nSize - 1), a
// list that does not fit is cut and ended with two zeros (result nSize - 2).
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);
// The value read as an integer: blanks, an optional sign, then decimal digits (or 0x hex, 0o
// octal, 0b binary) up to the first other character; no digits gives 0. nDefault when the key
// is missing or its value is empty.
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
// The section's lines ("key=value", or "key" for a line without "="; comments left out) as a
// list of zero-terminated strings ended by a second zero; size rules as for lists above.
DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
DWORD GetPrivateProfileSectionNamesA(LPSTR lpszReturnBuffer, DWORD nSize, LPCSTR lpFileName);
// Sets a key (creating file and section as needed); a null value deletes the key, a null key
// deletes the section. All three null: flushes the read cache.
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
// Replaces the section's lines with the given ones: zero-terminated strings ended by an empty
// one; a string may also hold several lines separated by CR and/or LF. Null deletes the section.
BOOL WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName);

inline DWORD GetPrivateProfileString(LPCSTR a, LPCSTR k, LPCSTR d, LPSTR r, DWORD n, LPCSTR f)
{
    return GetPrivateProfileStringA(a, k, d, r, n, f);
}
inline UINT GetPrivateProfileInt(LPCSTR a, LPCSTR k, INT d, LPCSTR f)
{
    return GetPrivateProfileIntA(a, k, d, f);
}
inline DWORD GetPrivateProfileSection(LPCSTR a, LPSTR r, DWORD n, LPCSTR f)
{
    return GetPrivateProfileSectionA(a, r, n, f);
}
inline DWORD GetPrivateProfileSectionNames(LPSTR r, DWORD n, LPCSTR f)
{
    return GetPrivateProfileSectionNamesA(r, n, f);
}
inline BOOL WritePrivateProfileString(LPCSTR a, LPCSTR k, LPCSTR s, LPCSTR f)
{
    return WritePrivateProfileStringA(a, k, s, f);
}
inline BOOL WritePrivateProfileSection(LPCSTR a, LPCSTR s, LPCSTR f)
{
    return WritePrivateProfileSectionA(a, s, f);
}

namespace dcs::win
{

// Plain helpers over the same reader and writer, with std::string in and out and no length
// limits. File names follow the rules above.

// The value (quotes stripped) or nothing when the file, section or key (with a value) is missing.
std::optional<std::string> ReadProfileString(std::string_view file, std::string_view section, std::string_view key);
std::string ReadProfileString(std::string_view file, std::string_view section, std::string_view key,
                              std::string_view defaultValue);
int ReadProfileInt(std::string_view file, std::string_view section, std::string_view key, int defaultValue);
std::vector<std::string> ReadProfileSectionNames(std::string_view file);
std::vector<std::string> ReadProfileKeyNames(std::string_view file, std::string_view section);
// The section's lines as GetPrivateProfileSection gives them; nothing when the section is missing.
std::optional<std::vector<std::string>> ReadProfileSection(std::string_view file, std::string_view section);
// value nullopt deletes the key. False with GetLastError set on failure.
bool WriteProfileString(std::string_view file, std::string_view section, std::string_view key,
                        const std::optional<std::string>& value);
bool DeleteProfileSection(std::string_view file, std::string_view section);
bool WriteProfileSection(std::string_view file, std::string_view section, const std::vector<std::string>& lines);
// The native file a profile name refers to.
std::string ProfilePath(std::string_view file);
// Drops every cached parse.
void FlushProfileCache();

} // namespace dcs::win
