// File and directory calls of Win32 on a POSIX file system. Names go through ToNativePath
// (Paths.h): Windows-form paths, drive letters and names in any case work.
//
// Attributes: FILE_ATTRIBUTE_DIRECTORY for directories; FILE_ATTRIBUTE_READONLY for a file
// without any write permission bit (setting it clears the write bits, clearing it gives the
// owner, and group and others where they may read and the umask allows, write permission);
// FILE_ATTRIBUTE_HIDDEN for names starting with "."; FILE_ATTRIBUTE_NORMAL when none applies.
// A read-only file is refused for writing, truncation, deletion and as the target of a copy or
// move (ERROR_ACCESS_DENIED) also for root, as on Windows.
//
// Share modes (CreateFile, OpenFile, _lopen) are enforced between all handles on the same file,
// in this process and in other processes using these calls: every handle holds shared
// open-file-description locks (fcntl F_OFD_SETLK) on marker bytes far beyond any real data
// ("opened for reading", "for writing", "denies reading", "denies writing", "denies deletion"),
// and an open checks the markers of the others under a short flock() on the file. A second open
// that the first one's share mode excludes fails with ERROR_SHARING_VIOLATION; DeleteFile,
// MoveFile(Ex) and a CopyFile onto the file fail the same way while a handle without
// FILE_SHARE_DELETE (respectively FILE_SHARE_WRITE) is open. Not enforced: programs that open
// the file by other means, files the process may not read, directories, and byte-range locks.
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/win/Handle.h" // CloseHandle, WaitForSingleObject

#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD DELETE = 0x00010000;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
using WIN32_FIND_DATA = WIN32_FIND_DATAA;
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

// ---- handles ----

// FALSE/INVALID_HANDLE_VALUE with GetLastError on failure. CREATE_ALWAYS and OPEN_ALWAYS set
// ERROR_ALREADY_EXISTS when the file existed. A directory opens only with
// FILE_FLAG_BACKUP_SEMANTICS. Overlapped I/O is not supported (a non-null lpOverlapped fails).
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              void* lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               void* lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);
DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL SetEndOfFile(HANDLE hFile);
BOOL FlushFileBuffers(HANDLE hFile);
// Creation time is the birth time where the file system keeps one, else the change time.
BOOL GetFileTime(HANDLE hFile, FILETIME* lpCreationTime, FILETIME* lpLastAccessTime, FILETIME* lpLastWriteTime);
// Sets access and write times (null or zero: unchanged); a creation time cannot be set and is ignored.
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime);

// ---- OpenFile and the _l calls ----

using HFILE = int;
constexpr HFILE HFILE_ERROR = -1;
constexpr UINT OFS_MAXPATHNAME = 128;
struct OFSTRUCT {
    BYTE cBytes;
    BYTE fFixedDisk;
    WORD nErrCode;
    WORD Reserved1;
    WORD Reserved2;
    CHAR szPathName[OFS_MAXPATHNAME];
};
using LPOFSTRUCT = OFSTRUCT*;
constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_WRITE = 0x0001;
constexpr UINT OF_READWRITE = 0x0002;
constexpr UINT OF_SHARE_COMPAT = 0x0000;
constexpr UINT OF_SHARE_EXCLUSIVE = 0x0010;
constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
constexpr UINT OF_SHARE_DENY_READ = 0x0030;
constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
constexpr UINT OF_PARSE = 0x0100;
constexpr UINT OF_DELETE = 0x0200;
constexpr UINT OF_CREATE = 0x1000;
constexpr UINT OF_EXIST = 0x4000;

// OF_PARSE only fills the full name; OF_EXIST tests and closes (result 1); OF_DELETE deletes
// (result 1). HFILE_ERROR with lpReOpenBuff->nErrCode (and GetLastError) on failure.
HFILE OpenFile(LPCSTR lpFileName, LPOFSTRUCT lpReOpenBuff, UINT uStyle);
HFILE _lopen(LPCSTR lpPathName, int iReadWrite);
HFILE _lcreat(LPCSTR lpPathName, int iAttribute);
// HFILE_ERROR (as UINT) on failure.
UINT _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes);
// uBytes 0 cuts the file at the current position.
UINT _lwrite(HFILE hFile, LPCSTR lpBuffer, UINT uBytes);
LONG _llseek(HFILE hFile, LONG lOffset, int iOrigin);
HFILE _lclose(HFILE hFile);

// ---- directories and names ----

// The pattern's last component may hold DOS wildcards: "*" any run, "?" one character (none at
// a "." or at the end of the name), "." before only wildcards also matches the end of a name;
// "*" and "*.*" match every name, also one without a dot. Names compare without regard to case.
// Entries come sorted by name, "." and ".." first (left out in a drive's root).
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// Keeps the source's permissions and last-write time; writes the copy beside the target and
// renames it into place.
BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
// MoveFileA = MoveFileExA with MOVEFILE_COPY_ALLOWED. A target that differs only in case from
// the source renames the source. Files move across file systems by copy and delete.
BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
BOOL DeleteFileA(LPCSTR lpFileName);
BOOL CreateDirectoryA(LPCSTR lpPathName, void* lpSecurityAttributes);
BOOL RemoveDirectoryA(LPCSTR lpPathName);
DWORD GetFileAttributesA(LPCSTR lpFileName);
BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);
BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation);
// Null directory: the current one. "D:" names the drive's root.
BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);

inline HANDLE CreateFile(LPCSTR n, DWORD a, DWORD s, void* sa, DWORD d, DWORD f, HANDLE t)
{
    return CreateFileA(n, a, s, sa, d, f, t);
}
inline HANDLE FindFirstFile(LPCSTR n, LPWIN32_FIND_DATAA d)
{
    return FindFirstFileA(n, d);
}
inline BOOL FindNextFile(HANDLE h, LPWIN32_FIND_DATAA d)
{
    return FindNextFileA(h, d);
}
inline BOOL CopyFile(LPCSTR s, LPCSTR d, BOOL f)
{
    return CopyFileA(s, d, f);
}
inline BOOL MoveFile(LPCSTR s, LPCSTR d)
{
    return MoveFileA(s, d);
}
inline BOOL MoveFileEx(LPCSTR s, LPCSTR d, DWORD f)
{
    return MoveFileExA(s, d, f);
}
inline BOOL DeleteFile(LPCSTR n)
{
    return DeleteFileA(n);
}
inline BOOL CreateDirectory(LPCSTR n, void* sa)
{
    return CreateDirectoryA(n, sa);
}
inline BOOL RemoveDirectory(LPCSTR n)
{
    return RemoveDirectoryA(n);
}
inline DWORD GetFileAttributes(LPCSTR n)
{
    return GetFileAttributesA(n);
}
inline BOOL SetFileAttributes(LPCSTR n, DWORD a)
{
    return SetFileAttributesA(n, a);
}
inline BOOL GetFileAttributesEx(LPCSTR n, GET_FILEEX_INFO_LEVELS l, LPVOID i)
{
    return GetFileAttributesExA(n, l, i);
}
inline BOOL GetDiskFreeSpaceEx(LPCSTR d, PULARGE_INTEGER a, PULARGE_INTEGER t, PULARGE_INTEGER f)
{
    return GetDiskFreeSpaceExA(d, a, t, f);
}

namespace dcs::win
{

// Whether name matches a DOS wildcard pattern (rules at FindFirstFileA).
bool MatchesDosPattern(std::string_view name, std::string_view pattern);
// One entry found by FindFiles.
struct FoundFile {
    std::string name;
    DWORD attributes;
    ULONGLONG size;
    FILETIME lastWriteTime;
};
// The entries FindFirstFile/FindNextFile would give for the pattern ("." and ".." left out).
std::vector<FoundFile> FindFiles(std::string_view pattern);
bool FileExists(std::string_view path);      // a file (not a directory) exists
bool DirectoryExists(std::string_view path); // a directory exists
// Whether the file opens for reading as an existing file with the given sharing (and is closed
// again at once): a directory, a file another handle holds against that sharing and a file
// without read permission count as absent. Never sets more than GetLastError.
bool FileOpensForReading(std::string_view path, DWORD shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE);
// Replaces the file's content atomically (written beside it, synced, renamed into place);
// creates it when absent. False with GetLastError set; the old file is then unchanged.
bool ReplaceFileContents(std::string_view path, std::string_view content);
// The descriptor behind a file handle (-1 for anything else); it stays owned by the handle.
int FileDescriptorOf(HANDLE hFile);

} // namespace dcs::win
