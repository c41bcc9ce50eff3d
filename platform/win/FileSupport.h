// Internal helpers of the file-based stand-ins (profile files, registry, file calls):
// errno mapping, whole-file reads, file identity stamps, locked read-modify-write with an
// atomic replace, and ASCII case folding. Not part of the Win32 surface.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace dcs::win::detail
{

// Win32 error code for an errno value.
DWORD ErrorFromErrno(int err);
// SetLastError(ErrorFromErrno(err)).
void SetLastErrorFromErrno(int err);

// ASCII case folding (the file system names and profile names compare this way).
inline char FoldChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string FoldCase(std::string_view s);
bool EqualNoCase(std::string_view a, std::string_view b);

// Identity of one version of a file: a cached parse stays valid while the stamp is unchanged.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const struct stat& st);

// Reads the whole file behind fd from offset 0; false (errno set) on failure or when it exceeds maxBytes.
bool ReadAll(int fd, std::string& out, size_t maxBytes);
// Writes all bytes; false with errno on failure.
bool WriteAll(int fd, const char* data, size_t size);

// True when the mode carries no write bit at all (the file's read-only attribute).
inline bool IsReadOnlyMode(mode_t mode)
{
    return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// A file held under an exclusive lock for a read-modify-write. The lock is an flock() on the
// file itself; after it is taken the descriptor is checked to still be the file at the path
// (a writer that replaced it in the meantime makes us open and lock again).
class LockedFile
{
  public:
    LockedFile() = default;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    // Opens and locks path. create: an absent file is created empty. Returns false with
    // GetLastError set (ERROR_FILE_NOT_FOUND when absent and !create).
    bool Open(const std::string& path, bool create);
    int Fd() const { return fd_; }
    const struct stat& Stat() const { return st_; }
    bool Created() const { return created_; }

  private:
    int fd_ = -1;
    bool created_ = false;
    struct stat st_ {
    };
};

// Replaces the file at path with content through the file seam (FileSeam.h): the bytes are
// written to a hidden file beside it, synced, given the old file's mode and owner (old may be
// null for a new file) and a modification time later than the old one, then renamed over the
// path and the folder synced. Returns false with GetLastError set; the old file is untouched
// then (unless only the folder sync failed).
bool ReplaceFileContent(const std::string& path, std::string_view content, const struct stat* old);

// ToNativePath (Paths.h) that also tells whether the result exists; *st receives its stat
// (of the link itself for a dangling symbolic link) when it does.
std::string ResolvePath(std::string_view path, struct stat* st, bool* found);

// The process's file-creation mask.
mode_t CurrentUmask();

// Creates every missing directory of path (like mkdir -p) with the given mode.
bool MakeDirectories(const std::string& path, mode_t mode);

} // namespace dcs::win::detail
