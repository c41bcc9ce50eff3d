// The file calls: handles with share modes, the OpenFile and _l calls, directories and names.
//
// Divisions, in order:
//   share-mode markers
//   handle objects
//   helpers
//   opening
//   handles               CreateFileA, reading, writing, seeking, sizes, times
//   OpenFile and the _l calls
//   directories and names
#include "platform/win/Files.h"

#include "platform/win/FileSeam.h"
#include "platform/win/FileSupport.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/SystemTime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace dcs::win
{
namespace
{

using detail::ErrorFromErrno;
using detail::SetLastErrorFromErrno;

// ---- share-mode markers ----

constexpr off_t kMarkerBase = 0x7FFFFFFFFFFF0000LL;
// Each value is the offset of one byte after kMarkerBase, so kHasRead is locked at the base itself
// and kDenyDelete four bytes on. Record locks may lie beyond the end of a file, and these never
// touch its data. The first two say what a handle does, the last three what it forbids others.
enum Marker { kHasRead = 0, kHasWrite = 1, kDenyRead = 2, kDenyWrite = 3, kDenyDelete = 4 };

// Takes a shared lock on the marker's byte, so several handles can hold the same marker at once.
// The lock belongs to the open file description: two handles within one process see each other's
// markers, and the kernel drops them when the last descriptor of that description is closed. A
// read lock needs a descriptor opened for reading.
bool SetMarker(int fd, Marker m)
{
    struct flock fl {
    };
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kMarkerBase + m;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether another open file description holds the marker.
bool OthersHold(int fd, Marker m)
{
    struct flock fl {
    };
    // Asks about a write lock because that would collide with the shared lock of any holder.
    // F_OFD_GETLK takes nothing; it only reports a colliding lock, and locks of this same
    // description do not collide with it.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kMarkerBase + m;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// Short exclusive section around a check of the markers (flock, independent of the markers).
class Gate
{
  public:
    // The lock is held for the lifetime of the object, so the scope of a Gate is the exclusive
    // section. flock and record locks do not affect each other on a local Linux file system, which
    // lets the gate and the markers share one file.
    explicit Gate(int fd) : fd_(fd)
    {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~Gate() { flock(fd_, LOCK_UN); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

  private:
    int fd_;
};

// read, write and del are the accesses the opener wants; share is the FILE_SHARE_ mask of what it
// lets others do.
struct ShareRequest {
    bool read, write, del;
    DWORD share;
};

// Checks the request against the other handles and takes its markers; false on a conflict.
bool AcquireShare(int fd, const ShareRequest& r)
{
    // The gate covers both the check and the marking. Without it two openers could each find no
    // conflict and then both set markers that exclude one another.
    Gate gate(fd);
    // Conflicts are looked for in both directions: what the others forbid against what is wanted
    // here, and what is forbidden here against what the others already do. For example, a reader
    // that shares only reading is refused while another handle holds kHasWrite.
    if ((r.read && OthersHold(fd, kDenyRead)) || (r.write && OthersHold(fd, kDenyWrite)) ||
        (r.del && OthersHold(fd, kDenyDelete)) || (!(r.share & FILE_SHARE_READ) && OthersHold(fd, kHasRead)) ||
        (!(r.share & FILE_SHARE_WRITE) && OthersHold(fd, kHasWrite)))
        return false;
    // Markers are taken only after the whole check has passed, so a refused open leaves none
    // behind. Delete access has no marker of its own; it is only compared with kDenyDelete.
    if (r.read) SetMarker(fd, kHasRead);
    if (r.write) SetMarker(fd, kHasWrite);
    if (!(r.share & FILE_SHARE_READ)) SetMarker(fd, kDenyRead);
    if (!(r.share & FILE_SHARE_WRITE)) SetMarker(fd, kDenyWrite);
    // This marker is what later makes DeleteFileA and MoveFileExA refuse the file while the handle
    // is open.
    if (!(r.share & FILE_SHARE_DELETE)) SetMarker(fd, kDenyDelete);
    return true;
}

// Runs action while no handle that forbids it can appear; false (sharing violation) when a
// handle holding marker m is open. Files that cannot be opened for the check are not checked.
template <class Action> bool WithoutHolders(const std::string& native, Marker m, Action action)
{
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer. O_NOFOLLOW makes the open
    // of a symbolic link fail, so for a link the action runs on the link without a marker check.
    int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return action();
    bool ok;
    {
        Gate gate(fd);
        if (OthersHold(fd, m)) {
            close(fd);
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        // Runs while the gate is still held, so an opener going through AcquireShare cannot set a
        // forbidding marker between the check and the action.
        ok = action();
    }
    close(fd);
    return ok;
}

// ---- handle objects ----

class FileObject : public KernelObject
{
  public:
    // Takes over the descriptor and closes it in the destructor. deleteOnClose is a native path,
    // or empty when the file is to stay.
    FileObject(int fd, DWORD access, std::string deleteOnClose)
        : fd_(fd), access_(access), deleteOnClose_(std::move(deleteOnClose))
    {
    }
    ~FileObject() override
    {
        // The name is removed before the descriptor is closed, so the markers of this handle last
        // until the name is gone.
        if (!deleteOnClose_.empty()) unlink(deleteOnClose_.c_str());
        close(fd_);
    }
    bool IsSignaledLocked() const override { return true; }
    int Fd() const { return fd_; }
    // Judged by the access the caller asked for, not by the descriptor: OpenWin opens a write-only
    // request with O_RDWR where it can, and read() on that would succeed.
    bool CanRead() const { return access_ & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA); }
    bool CanWrite() const { return access_ & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA); }

  private:
    int fd_;
    DWORD access_;
    std::string deleteOnClose_;
};

// Returns null with ERROR_INVALID_HANDLE for a handle of another kind, such as a find handle, so
// callers only have to return their own failure value.
FileObject* AsFile(HANDLE h)
{
    auto* f = dynamic_cast<FileObject*>(FromHandle(h));
    if (!f) SetLastError(ERROR_INVALID_HANDLE);
    return f;
}

// Holds the complete listing made by FindFirstFileA; next is the index of the entry that
// FindNextFileA hands out next.
class FindObject : public KernelObject
{
  public:
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
    bool IsSignaledLocked() const override { return true; }
};

// ---- helpers ----

// The error for a missing path: ERROR_PATH_NOT_FOUND when its folder is missing too.
DWORD MissingError(const std::string& native)
{
    size_t slash = native.rfind('/');
    // A bare name lies in the current folder and "/name" in the root, so there is no folder part
    // to test. For "/data/x/a.txt" the folder "/data/x" is tested instead.
    if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    std::string dir = native.substr(0, slash);
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Accepts both kinds of separator, so it works on Windows and native paths alike. A path that ends
// in a separator gives an empty string.
std::string LastComponent(std::string_view p)
{
    size_t s = p.find_last_of("\\/");
    return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// Gives "/x" for "/x/y", "/" for "/y" and "." for "y", so that a slash and a name can be added to
// the result.
std::string ParentOf(const std::string& native)
{
    size_t s = native.rfind('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : native.substr(0, s);
}

// Derives the attributes from the mode and the name: a leading dot means hidden, except for "."
// and "..", and a missing write bit means read-only for anything but a folder.
// FILE_ATTRIBUTE_NORMAL is used only when no other bit is set, since in Win32 it is valid only
// alone.
DWORD AttributesOf(const struct stat& st, std::string_view name)
{
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    else if (detail::IsReadOnlyMode(st.st_mode))
        a |= FILE_ATTRIBUTE_READONLY;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME CreationTime(const std::string& native, const struct stat& st)
{
    struct statx sx;
    // Not every file system records a birth time, and statx can succeed without one, so the
    // returned mask has to be tested as well. The fallback is the inode change time.
    if (statx(AT_FDCWD, native.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts {
            static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)
        };
        return FileTimeFromTimespec(ts);
    }
    return FileTimeFromTimespec(st.st_ctim);
}

void FillFindData(WIN32_FIND_DATAA& d, const std::string& name, const std::string& native, const struct stat& st)
{
    // Clears the fields that are not set below, so no stray memory reaches the caller.
    std::memset(&d, 0, sizeof d);
    d.dwFileAttributes = AttributesOf(st, name);
    d.ftCreationTime = CreationTime(native, st);
    d.ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
    d.ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
    ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    // The size is split into two 32-bit halves: 0x100000002 bytes give high 1 and low 2. Folders
    // report 0.
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    // A name longer than the field is cut off, but the result is terminated in any case.
    std::snprintf(d.cFileName, sizeof d.cFileName, "%s", name.c_str());
}

bool HasWildcards(std::string_view s)
{
    return s.find_first_of("*?") != std::string_view::npos;
}

// Compares with the native folder of each drive letter as well as "/". Find uses it to leave "."
// and ".." out of a root listing, as Windows does.
bool IsDriveRoot(const std::string& native)
{
    if (native == "/") return true;
    for (char c = 'A'; c <= 'Z'; ++c)
        if (native == DriveRoot(c)) return true;
    return false;
}

// Orders "." first and ".." second, then by folded name. Names that differ only in case are
// ordered by their exact bytes, so "A.txt" and "a.txt" have a fixed order and the comparison stays
// a strict ordering, as std::sort requires.
bool LessNoCase(const std::string& a, const std::string& b)
{
    if (a == "." || b == ".") return a == "." && b != ".";
    if (a == ".." || b == "..") return a == ".." && b != "..";
    std::string fa = detail::FoldCase(a), fb = detail::FoldCase(b);
    return fa != fb ? fa < fb : a < b;
}

// Directory listing for FindFirstFile; false with GetLastError when nothing matches.
bool Find(std::string_view pattern, std::vector<WIN32_FIND_DATAA>& out, bool withDots)
{
    // Splits the pattern at the last separator: "C:\dir\*.txt" gives the folder "C:\dir\" and the
    // name pattern "*.txt". Wildcards take effect only in the name part.
    size_t sep = pattern.find_last_of("\\/");
    std::string dirPart, namePart;
    if (sep != std::string_view::npos) {
        dirPart = std::string(pattern.substr(0, sep + 1));
        namePart = std::string(pattern.substr(sep + 1));
    } else if (pattern.size() >= 2 && pattern[1] == ':') {
        // A drive without a separator is taken from the drive's root, so "C:*.txt" searches "C:\".
        dirPart = std::string(pattern.substr(0, 2)) + "\\";
        namePart = std::string(pattern.substr(2));
    } else {
        namePart = std::string(pattern);
    }
    // A pattern that ends in a separator names no entry to look for.
    if (namePart.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // A plain name needs no listing. The entry carries the last component of the resolved path,
    // not the spelling in the pattern.
    if (!HasWildcards(namePart)) {
        struct stat st;
        bool found = false;
        std::string native = detail::ResolvePath(pattern, &st, &found);
        if (!found) {
            SetLastError(MissingError(native));
            return false;
        }
        // Refreshes the data through a link. For a dangling link the call fails and the link's own
        // data from ResolvePath stays in use.
        stat(native.c_str(), &st);
        WIN32_FIND_DATAA d;
        FillFindData(d, LastComponent(native), native, st);
        out.push_back(d);
        return true;
    }
    std::string dir = dirPart.empty() ? std::string(".") : ToNativePath(dirPart);
    DIR* dp = opendir(dir.c_str());
    if (!dp) {
        // What is missing here is the folder to search, so it is reported as a path and not as a
        // file.
        SetLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return false;
    }
    bool dots = withDots && !IsDriveRoot(dir);
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dp)) {
        std::string n = e->d_name;
        if ((n == "." || n == "..") && !dots) continue;
        if (MatchesDosPattern(n, namePart)) names.push_back(std::move(n));
    }
    closedir(dp);
    // readdir returns names in no defined order; sorting makes listings repeatable.
    std::sort(names.begin(), names.end(), LessNoCase);
    for (const auto& n : names) {
        std::string native = dir == "/" ? "/" + n : dir + "/" + n;
        struct stat st;
        // stat describes the target of a link. lstat is the second try for a dangling link, which
        // is still listed as an entry.
        if (stat(native.c_str(), &st) != 0 && lstat(native.c_str(), &st) != 0) continue; // vanished
        WIN32_FIND_DATAA d;
        FillFindData(d, n, native, st);
        out.push_back(d);
    }
    // Also reached when names matched but all of them were gone by the time of the stat.
    if (out.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

// ---- opening ----

struct OpenResult {
    // existed tells whether there was a file at the path before the open. It is filled in even
    // when the open then fails, so callers test fd for success.
    int fd = -1;
    bool existed = false;
};

// Opens a file with Windows access, share mode and disposition. fd -1 with GetLastError on failure.
OpenResult OpenWin(std::string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    OpenResult r;
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return r;
    }
    struct stat st;
    bool found = false;
    std::string native = detail::ResolvePath(path, &st, &found);
    if (found && stat(native.c_str(), &st) != 0) found = false; // dangling link: treat as absent
    bool wantRead = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
    bool wantDelete = access & (DELETE | GENERIC_ALL);
    r.existed = found;

    // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS, without write access and
    // without a disposition that would create or empty it. It returns early: folders take no share
    // markers.
    if (found && S_ISDIR(st.st_mode)) {
        if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite || disposition == CREATE_NEW ||
            disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
            SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
            return r;
        }
        r.fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (r.fd < 0) SetLastErrorFromErrno(errno);
        return r;
    }
    bool create = false, truncate = false;
    switch (disposition) {
    case CREATE_NEW:
        if (found) {
            SetLastError(ERROR_FILE_EXISTS);
            return r;
        }
        create = true;
        break;
    case CREATE_ALWAYS:
        // An existing file is emptied in place, not replaced, so it keeps its inode, mode and
        // owner.
        create = !found;
        truncate = found;
        break;
    case OPEN_EXISTING:
        if (!found) {
            SetLastError(MissingError(native));
            return r;
        }
        break;
    case OPEN_ALWAYS:
        create = !found;
        break;
    case TRUNCATE_EXISTING:
        if (!found) {
            SetLastError(MissingError(native));
            return r;
        }
        if (!wantWrite) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return r;
        }
        truncate = true;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return r;
    }
    // Checked here because open() alone would not refuse it for a process running as root, which
    // passes the permission bits.
    if (found && (wantWrite || truncate) && detail::IsReadOnlyMode(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return r;
    }
    // The descriptor is opened for reading too where possible: the share markers need it.
    bool needWrite = wantWrite || truncate;
    // Truncation counts as writing: CREATE_ALWAYS with only GENERIC_READ on an existing file still
    // needs a descriptor that ftruncate accepts.
    int base = O_CLOEXEC | (needWrite ? O_RDWR : O_RDONLY);
    // The mode matters only when the file is created, and open() applies the umask to it. With
    // 0444 the creating descriptor is still writable, as the mode governs later opens.
    mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    // The second round is needed only when the file appeared between the lookup and the exclusive
    // create.
    for (int attempt = 0; attempt < 2 && r.fd < 0; ++attempt) {
        // O_EXCL makes a successful create prove that the file is new, so existed stays correct
        // for the ERROR_ALREADY_EXISTS result below.
        int of = base | (create ? (O_CREAT | O_EXCL) : 0);
        r.fd = open(native.c_str(), of, mode);
        if (r.fd < 0 && errno == EACCES && needWrite && !wantRead)
            r.fd = open(native.c_str(), (of & ~O_RDWR) | O_WRONLY, mode); // write-only file: no markers
        if (r.fd >= 0) break;
        if (errno == EEXIST && create && disposition != CREATE_NEW) { // appeared meanwhile
            create = false;
            truncate = disposition == CREATE_ALWAYS;
            r.existed = true;
            continue;
        }
        // With O_CREAT a missing file is no error, so ENOENT here means that the folder is
        // missing.
        if (errno == ENOENT && create)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else if (errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else
            SetLastErrorFromErrno(errno);
        return r;
    }
    // Asks the descriptor itself, since the fallback above may have made it write-only. Such a
    // descriptor cannot take the read locks that serve as markers.
    int accmode = fcntl(r.fd, F_GETFL) & O_ACCMODE;
    if (accmode != O_WRONLY && !AcquireShare(r.fd, {wantRead, wantWrite, wantDelete, share})) {
        close(r.fd);
        r.fd = -1;
        SetLastError(ERROR_SHARING_VIOLATION);
        return r;
    }
    // Emptied only after the share check. With O_TRUNC in the open flags, a request refused for a
    // sharing violation would already have destroyed the content.
    if (truncate && ftruncate(r.fd, 0) != 0) {
        int e = errno;
        close(r.fd);
        r.fd = -1;
        SetLastErrorFromErrno(e);
        return r;
    }
    // The open succeeds in both cases. The last error is how Win32 callers tell an existing file
    // from a new one, so CreateFileA has to carry it through unchanged.
    if ((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && r.existed)
        SetLastError(ERROR_ALREADY_EXISTS);
    else
        SetLastError(ERROR_SUCCESS);
    return r;
}

// Copies src (open) into a hidden file beside dst and moves it into place (the file seam).
bool CopyContent(int srcFd, const struct stat& srcSt, const std::string& dst)
{
    dcs::win::seam::ReplaceOptions options;
    options.mode = srcSt.st_mode & 07777;
    // The copy gets the exact permission bits of the source; the umask would take some away.
    options.applyUmask = false;
    const struct timespec times[2] = {srcSt.st_atim, srcSt.st_mtim};
    // options holds only a pointer to this array, so the array has to live until Commit.
    options.times = times;
    dcs::win::seam::BesideWriter out;
    // Takes the error as an argument, so errno is read before Abandon can change it.
    auto fail = [&](int e) {
        out.Abandon();
        SetLastErrorFromErrno(e);
        return false;
    };
    if (!out.Open(dst, options)) return fail(errno);
    char buf[1 << 16];
    off_t pos = 0;
    for (;;) {
        // Reads by offset, so the position of the source descriptor is neither used nor moved.
        ssize_t n = pread(srcFd, buf, sizeof buf, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        if (!out.Write(buf, static_cast<size_t>(n))) return fail(errno);
        pos += n;
    }
    // Until this call succeeds in renaming, a reader of dst sees the former content or no file,
    // not a half-written copy.
    if (!out.Commit()) return fail(errno);
    return true;
}

// Gives write permission back to a read-only file: to the owner, and to group and others only
// where they may read, limited by the umask. With umask 022, 0444 becomes 0644: the candidate bits
// 0222 lose 022 and leave 0200.
mode_t WritableMode(mode_t mode)
{
    mode_t add = S_IWUSR;
    if (mode & S_IRGRP) add |= S_IWGRP;
    if (mode & S_IROTH) add |= S_IWOTH;
    return mode | (add & ~detail::CurrentUmask());
}

} // namespace

bool MatchesDosPattern(std::string_view name, std::string_view pattern)
{
    // By DOS custom "*.*" means every name, including names without a dot.
    if (pattern == "*" || pattern == "*.*") return true;
    size_t lastDot = name.rfind('.');
    // Recursive match with backtracking on stars; patterns are short.
    struct Matcher {
        std::string_view n, p;
        size_t lastDot;
        // Tells whether the name from index i on matches the pattern from index j on. Fixed
        // characters advance in the loop; only a star recurses, once for each place where it could
        // end.
        bool Run(size_t i, size_t j) const
        {
            while (j < p.size()) {
                char c = p[j];
                if (c == '*') {
                    // A run of stars means the same as one, and collapsing it saves needless
                    // recursion.
                    while (j < p.size() && p[j] == '*')
                        ++j;
                    if (j == p.size()) return true;
                    // A star before a dot stops at the name's last dot.
                    size_t limit = n.size();
                    // This keeps "*." to names without an extension. For "a.txt" the star may
                    // reach only the dot at index 1, "txt" is left over and the match fails; for
                    // "readme" it may run to the end, where the dot rule below accepts.
                    if (p[j] == '.') limit = lastDot == std::string_view::npos ? n.size() : lastDot;
                    for (size_t k = i; k <= limit; ++k)
                        if (Run(k, j)) return true;
                    return false;
                }
                if (c == '?') {
                    if (i < n.size() && n[i] != '.') {
                        ++i;
                        ++j;
                    } else {
                        while (j < p.size() && p[j] == '?')
                            ++j; // matches nothing at a dot or the end
                    }
                    continue;
                }
                // Lets "readme.*" and "readme." match the name "readme", which has no dot.
                if (c == '.' && (j + 1 == p.size() || p[j + 1] == '*' || p[j + 1] == '?') && i == n.size()) {
                    ++j; // a dot before wildcards (or at the end) matches the end of the name
                    continue;
                }
                if (i >= n.size() || detail::FoldChar(n[i]) != detail::FoldChar(c)) return false;
                ++i;
                ++j;
            }
            // The pattern is used up; a rest of the name means no match.
            return i == n.size();
        }
    } m{name, pattern, lastDot};
    return m.Run(0, 0);
}

std::vector<FoundFile> FindFiles(std::string_view pattern)
{
    std::vector<FoundFile> out;
    std::vector<WIN32_FIND_DATAA> entries;
    // A failed search and one without matches both give an empty list; GetLastError tells them
    // apart.
    if (!Find(pattern, entries, false)) return out;
    for (const auto& d : entries)
        out.push_back(FoundFile{d.cFileName, d.dwFileAttributes,
                                (static_cast<ULONGLONG>(d.nFileSizeHigh) << 32) | d.nFileSizeLow, d.ftLastWriteTime});
    return out;
}

bool FileExists(std::string_view path)
{
    struct stat st;
    bool found = false;
    std::string native = detail::ResolvePath(path, &st, &found);
    // ResolvePath also reports a dangling link as found, hence the second stat. Whatever is not a
    // folder counts, devices and pipes included.
    return found && stat(native.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FileOpensForReading(std::string_view path, DWORD shareMode)
{
    if (path.empty()) return false;
    const std::string name(path);
    // Does a real open and not just a look at the mode, so a sharing conflict with another handle
    // also gives false. The markers taken on the way vanish with CloseHandle.
    HANDLE h =
        ::CreateFileA(name.c_str(), GENERIC_READ, shareMode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
}

bool DirectoryExists(std::string_view path)
{
    struct stat st;
    bool found = false;
    std::string native = detail::ResolvePath(path, &st, &found);
    return found && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReplaceFileContents(std::string_view path, std::string_view content)
{
    std::string native = ToNativePath(path);
    struct stat st;
    bool exists = stat(native.c_str(), &st) == 0;
    if (exists) {
        // The replacement is a rename, which depends on the folder's permissions and would
        // overwrite a read-only file; the attribute therefore has to be enforced here.
        if (!S_ISREG(st.st_mode) || detail::IsReadOnlyMode(st.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        char real[PATH_MAX];
        // For a symbolic link the path is changed to the file it points to. Renaming over the link
        // itself would replace the link and leave its target with the old content.
        if (realpath(native.c_str(), real)) native = real;
    }
    // Refused while an open handle does not share writing, although the old file is never written
    // to: for the other program the effect is the same as a write.
    return WithoutHolders(native, kDenyWrite,
                          [&] { return detail::ReplaceFileContent(native, content, exists ? &st : nullptr); });
}

// The descriptor is only lent: the handle still owns it and closes it. A handle that is not a file
// gives -1 and the last error is not set here.
int FileDescriptorOf(HANDLE hFile)
{
    auto* f = dynamic_cast<FileObject*>(FromHandle(hFile));
    return f ? f->Fd() : -1;
}

} // namespace dcs::win

using namespace dcs::win;
using dcs::win::detail::SetLastErrorFromErrno;

// ---- handles ----

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void*, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE)
{
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    OpenResult r = OpenWin(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
    if (r.fd < 0) return INVALID_HANDLE_VALUE;
    // A successful OpenWin leaves ERROR_ALREADY_EXISTS or ERROR_SUCCESS behind. It is kept across
    // the creation of the handle and put back afterwards.
    DWORD err = GetLastError();
    std::string delOnClose;
    // FileObject unlinks this path in its destructor, when the handle is finally released.
    if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) delOnClose = ToNativePath(lpFileName);
    HANDLE h = ToHandle(new FileObject(r.fd, dwDesiredAccess, std::move(delOnClose)));
    SetLastError(err);
    return h;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead, void* lpOverlapped)
{
    FileObject* f = AsFile(hFile);
    if (!f) return FALSE;
    // Overlapped transfers are not supported and are refused outright. A null buffer is accepted
    // only for a transfer of 0 bytes.
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (!f->CanRead()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD total = 0;
    auto* p = static_cast<char*>(lpBuffer);
    // Goes on after short reads, so fewer bytes than asked for means the end of the file. Reading
    // at the end is a success with a count of 0, which is how Win32 callers detect it.
    while (total < nNumberOfBytesToRead) {
        ssize_t n = read(f->Fd(), p + total, nNumberOfBytesToRead - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            // After an error the count still tells how many bytes had arrived in the buffer.
            if (lpNumberOfBytesRead) *lpNumberOfBytesRead = total;
            return FALSE;
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = total;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               void* lpOverlapped)
{
    FileObject* f = AsFile(hFile);
    if (!f) return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The count starts at 0 and is set to the full size only after WriteAll has written
    // everything, so a successful call never reports a short write.
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (!f->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!dcs::win::detail::WriteAll(f->Fd(), static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite)) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return TRUE;
}

namespace
{
// Common to SetFilePointer, SetFilePointerEx and _llseek. A position beyond the end of the file is
// allowed and does not change the file's length.
bool Seek(int fd, LONGLONG distance, DWORD method, LONGLONG& result)
{
    int whence = method == FILE_BEGIN     ? SEEK_SET
                 : method == FILE_CURRENT ? SEEK_CUR
                 : method == FILE_END     ? SEEK_END
                                          : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    off_t pos = lseek(fd, static_cast<off_t>(distance), whence);
    if (pos < 0) {
        // The origin has been checked above, so EINVAL from lseek points to a position before the
        // start of the file.
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : dcs::win::detail::ErrorFromErrno(errno));
        return false;
    }
    result = pos;
    return true;
}
} // namespace

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    FileObject* f = AsFile(hFile);
    if (!f) return INVALID_SET_FILE_POINTER;
    // With a high part the two halves form one signed 64-bit distance: high 1 and low 0 move by
    // 4294967296, high -1 and low -10 by -10. The low half must not be sign-extended then, or it
    // would overwrite the high bits. Without a high part the low value is itself signed.
    LONGLONG distance =
        lpDistanceToMoveHigh
            ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                    static_cast<DWORD>(lDistanceToMove))
            : static_cast<LONGLONG>(lDistanceToMove);
    LONGLONG pos;
    if (!Seek(f->Fd(), distance, dwMoveMethod, pos)) return INVALID_SET_FILE_POINTER;
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<ULONGLONG>(pos) >> 32);
    // INVALID_SET_FILE_POINTER is also a possible low half of a valid position. Callers tell the
    // two apart by GetLastError, so success has to clear it.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<ULONGLONG>(pos) & 0xFFFFFFFFu);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod)
{
    FileObject* f = AsFile(hFile);
    if (!f) return FALSE;
    LONGLONG pos;
    if (!Seek(f->Fd(), liDistanceToMove.QuadPart, dwMoveMethod, pos)) return FALSE;
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
    return TRUE;
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh)
{
    FileObject* f = AsFile(hFile);
    struct stat st;
    if (!f || fstat(f->Fd(), &st) != 0) return INVALID_FILE_SIZE;
    auto size = static_cast<ULONGLONG>(st.st_size);
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    // As with SetFilePointer, a low half equal to INVALID_FILE_SIZE is valid when the last error
    // is clear.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    FileObject* f = AsFile(hFile);
    struct stat st;
    if (!f || !lpFileSize || fstat(f->Fd(), &st) != 0) return FALSE;
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile)
{
    FileObject* f = AsFile(hFile);
    if (!f) return FALSE;
    if (!f->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The current position becomes the new length: the file is cut there, or extended with zero
    // bytes if the position lies beyond the end.
    off_t pos = lseek(f->Fd(), 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->Fd(), pos) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    FileObject* f = AsFile(hFile);
    if (!f) return FALSE;
    // fsync, not fdatasync, so that metadata such as the file times reaches the disk along with
    // the data.
    if (fsync(f->Fd()) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileTime(HANDLE hFile, FILETIME* lpCreationTime, FILETIME* lpLastAccessTime, FILETIME* lpLastWriteTime)
{
    FileObject* f = AsFile(hFile);
    struct stat st;
    if (!f || fstat(f->Fd(), &st) != 0) return FALSE;
    if (lpCreationTime) {
        struct statx sx;
        // With an empty path and AT_EMPTY_PATH statx describes the descriptor itself, so the
        // answer is still right after the file was renamed. The change time stands in where no
        // birth time is recorded, as in CreationTime.
        if (statx(f->Fd(), "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
            struct timespec ts {
                static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)
            };
            *lpCreationTime = FileTimeFromTimespec(ts);
        } else {
            *lpCreationTime = FileTimeFromTimespec(st.st_ctim);
        }
    }
    if (lpLastAccessTime) *lpLastAccessTime = FileTimeFromTimespec(st.st_atim);
    if (lpLastWriteTime) *lpLastWriteTime = FileTimeFromTimespec(st.st_mtim);
    return TRUE;
}

// The creation time argument is ignored: futimens sets only the access and modification times.
BOOL SetFileTime(HANDLE hFile, const FILETIME*, const FILETIME* lpLastAccessTime, const FILETIME* lpLastWriteTime)
{
    FileObject* f = AsFile(hFile);
    if (!f) return FALSE;
    auto conv = [](const FILETIME* ft) {
        // A null pointer, a zero time and an all-ones time each mean "leave as it is"; UTIME_OMIT
        // makes the kernel keep the old value.
        if (!ft || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
            (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu))
            return timespec{0, UTIME_OMIT};
        return TimespecFromFileTime(*ft);
    };
    struct timespec times[2] = {conv(lpLastAccessTime), conv(lpLastWriteTime)};
    if (futimens(f->Fd(), times) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// ---- OpenFile and the _l calls ----

namespace
{
// Splits an OpenFile style into the two arguments of OpenWin: the lowest two bits choose the
// access, the bits under 0x70 the sharing. OF_READWRITE | OF_SHARE_DENY_WRITE becomes read and
// write access while others may only read. Values not listed fall back to reading and to full
// sharing.
void ShareAndAccess(UINT style, DWORD& access, DWORD& share)
{
    switch (style & 0x3) {
    case OF_WRITE:
        access = GENERIC_WRITE;
        break;
    case OF_READWRITE:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
    default:
        access = GENERIC_READ;
        break;
    }
    switch (style & 0x70) {
    case OF_SHARE_EXCLUSIVE:
        share = 0;
        break;
    case OF_SHARE_DENY_WRITE:
        share = FILE_SHARE_READ;
        break;
    case OF_SHARE_DENY_READ:
        share = FILE_SHARE_WRITE;
        break;
    default:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break; // compatibility mode, deny none
    }
}
} // namespace

HFILE OpenFile(LPCSTR lpFileName, LPOFSTRUCT lpReOpenBuff, UINT uStyle)
{
    // Every exit goes through here, so the caller's structure is filled on failure too. The error
    // code is stored before GetFullPath runs, which might change the last error.
    auto finish = [&](HFILE result) {
        if (lpReOpenBuff) {
            lpReOpenBuff->cBytes = sizeof(OFSTRUCT);
            lpReOpenBuff->fFixedDisk = 1;
            lpReOpenBuff->nErrCode = result == HFILE_ERROR ? static_cast<WORD>(GetLastError()) : 0;
            std::string full = lpFileName ? GetFullPath(lpFileName) : std::string();
            std::snprintf(lpReOpenBuff->szPathName, OFS_MAXPATHNAME, "%s", full.c_str());
        }
        return result;
    };
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return finish(HFILE_ERROR);
    }
    // OF_PARSE only fills in the full path; the file is neither opened nor looked for.
    if (uStyle & OF_PARSE) return finish(0);
    if (uStyle & OF_DELETE) return finish(DeleteFileA(lpFileName) ? 1 : HFILE_ERROR);
    DWORD access, share;
    ShareAndAccess(uStyle, access, share);
    OpenResult r = OpenWin(lpFileName, access, share, (uStyle & OF_CREATE) ? CREATE_ALWAYS : OPEN_EXISTING, 0);
    if (r.fd < 0) return finish(HFILE_ERROR);
    // Only a test whether the file can be opened, so the 1 returned means success and is not a
    // handle.
    if (uStyle & OF_EXIST) {
        close(r.fd);
        return finish(1);
    }
    // The HFILE is the bare descriptor without a FileObject around it. It belongs with the _l
    // calls and is closed by _lclose, not by CloseHandle.
    return finish(r.fd);
}

HFILE _lopen(LPCSTR lpPathName, int iReadWrite)
{
    DWORD access, share;
    ShareAndAccess(static_cast<UINT>(iReadWrite), access, share);
    // A null name is passed on as an empty one, which OpenWin refuses with ERROR_PATH_NOT_FOUND.
    OpenResult r = OpenWin(lpPathName ? lpPathName : "", access, share, OPEN_EXISTING, 0);
    return r.fd < 0 ? HFILE_ERROR : r.fd;
}

// Creates the file or empties an existing one. Bit 0 of the attribute asks for read-only, which
// takes effect only if the file is new; the returned descriptor can be written to either way.
HFILE _lcreat(LPCSTR lpPathName, int iAttribute)
{
    OpenResult r =
        OpenWin(lpPathName ? lpPathName : "", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                CREATE_ALWAYS, (iAttribute & 1) ? FILE_ATTRIBUTE_READONLY : 0);
    return r.fd < 0 ? HFILE_ERROR : r.fd;
}

// Returns fewer bytes than asked for only at the end of the file. An error gives HFILE_ERROR even
// when earlier rounds had already put bytes in the buffer.
UINT _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes)
{
    UINT total = 0;
    auto* p = static_cast<char*>(lpBuffer);
    while (total < uBytes) {
        ssize_t n = read(hFile, p + total, uBytes - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return static_cast<UINT>(HFILE_ERROR);
        }
        if (n == 0) break;
        total += static_cast<UINT>(n);
    }
    return total;
}

UINT _lwrite(HFILE hFile, LPCSTR lpBuffer, UINT uBytes)
{
    // By the Win32 contract a write of 0 bytes sets the file's length to the current position, so
    // it must not be skipped as a no-op.
    if (uBytes == 0) {
        off_t pos = lseek(hFile, 0, SEEK_CUR);
        if (pos < 0 || ftruncate(hFile, pos) != 0) {
            SetLastErrorFromErrno(errno);
            return static_cast<UINT>(HFILE_ERROR);
        }
        return 0;
    }
    if (!dcs::win::detail::WriteAll(hFile, lpBuffer, uBytes)) {
        SetLastErrorFromErrno(errno);
        return static_cast<UINT>(HFILE_ERROR);
    }
    return uBytes;
}

LONG _llseek(HFILE hFile, LONG lOffset, int iOrigin)
{
    LONGLONG pos;
    // The origins 0, 1 and 2 have the same values as FILE_BEGIN, FILE_CURRENT and FILE_END, so
    // they can be passed on to Seek.
    if (iOrigin < 0 || iOrigin > 2 || !Seek(hFile, lOffset, static_cast<DWORD>(iOrigin), pos) || pos > LONG_MAX)
        return HFILE_ERROR;
    return static_cast<LONG>(pos);
}

HFILE _lclose(HFILE hFile)
{
    if (hFile < 0 || close(hFile) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return HFILE_ERROR;
    }
    return 0;
}

// ---- directories and names ----

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* obj = new FindObject();
    // Find writes straight into the object's list. On failure the object has not been handed out
    // yet and is released here.
    if (!Find(lpFileName, obj->entries, true)) {
        obj->Release();
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = obj->entries[0];
    // Find succeeds only with at least one entry, so entry 0 exists. It has just been returned,
    // and FindNextFileA goes on from entry 1.
    obj->next = 1;
    return ToHandle(obj);
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    auto* obj = dynamic_cast<FindObject*>(FromHandle(hFindFile));
    if (!obj || !lpFindFileData) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The list was fixed when the search began: files created since do not appear, and files
    // deleted since are still reported.
    if (obj->next >= obj->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *lpFindFileData = obj->entries[obj->next++];
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile)
{
    // The type check keeps a handle of another kind, such as a file, from being released through
    // this call.
    auto* obj = dynamic_cast<FindObject*>(FromHandle(hFindFile));
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->Release();
    return TRUE;
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    if (!lpExistingFileName || !lpNewFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat srcSt, dstSt;
    bool srcFound = false, dstFound = false;
    std::string src = dcs::win::detail::ResolvePath(lpExistingFileName, &srcSt, &srcFound);
    // ResolvePath may have found only a dangling link; such a source has nothing to copy and
    // counts as missing.
    if (!srcFound || stat(src.c_str(), &srcSt) != 0) {
        SetLastError(MissingError(src));
        return FALSE;
    }
    if (S_ISDIR(srcSt.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::string dst = dcs::win::detail::ResolvePath(lpNewFileName, &dstSt, &dstFound);
    if (dstFound && stat(dst.c_str(), &dstSt) == 0) {
        if (bFailIfExists) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        // The copy arrives by rename, which would replace a read-only file without complaint, so
        // the attribute is tested here.
        if (S_ISDIR(dstSt.st_mode) || dcs::win::detail::IsReadOnlyMode(dstSt.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Comparing device and inode also catches a copy onto itself through another spelling, a
        // link or a hard link.
        if (dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        char real[PATH_MAX];
        // The file behind a symbolic link is replaced and the link stays in place.
        if (realpath(dst.c_str(), real)) dst = real;
    } else {
        // Also reached for a dangling link, which is treated as no target.
        dstFound = false;
    }
    int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    bool ok;
    {
        // Only looks whether another handle forbids reading. The copy sets no markers of its own,
        // and the gate is released before the data is read.
        Gate gate(fd);
        ok = !OthersHold(fd, kDenyRead);
    }
    if (!ok) {
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (bFailIfExists) {
        // No existing target may be replaced: reserve the name first.
        int excl = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The exclusive create fails if a target appeared after the check above, so bFailIfExists
        // holds against other programs too.
        if (excl < 0) {
            int e = errno;
            close(fd);
            SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : e == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(e));
            return FALSE;
        }
        close(excl);
        // Replaces the empty file that reserves the name. If the copy fails, that file has to go,
        // or the caller would find an empty target.
        ok = CopyContent(fd, srcSt, dst);
        if (!ok) unlink(dst.c_str());
    } else {
        // An existing target is replaced only if no open handle forbids writing to it; a new
        // target has no handles to ask.
        ok = dstFound ? WithoutHolders(dst, kDenyWrite, [&] { return CopyContent(fd, srcSt, dst); })
                      : CopyContent(fd, srcSt, dst);
        // The source is already open, so a missing file at this stage can only mean the target's
        // folder.
        if (!ok && GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
    }
    close(fd);
    return ok ? TRUE : FALSE;
}

BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName)
{
    return MoveFileExA(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    // A move delayed until the next start is refused rather than done at once.
    if (!lpExistingFileName || !lpNewFileName || (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat srcSt, dstSt;
    bool srcFound = false, dstFound = false;
    std::string src = dcs::win::detail::ResolvePath(lpExistingFileName, &srcSt, &srcFound);
    if (!srcFound) {
        SetLastError(MissingError(src));
        return FALSE;
    }
    std::string dst = dcs::win::detail::ResolvePath(lpNewFileName, &dstSt, &dstFound);
    bool replace = false;
    if (dstFound) {
        struct stat s1, s2;
        // lstat compares the directory entries themselves, so a link and the file it points to
        // count as two different files here.
        if (lstat(src.c_str(), &s1) == 0 && lstat(dst.c_str(), &s2) == 0 && s1.st_dev == s2.st_dev &&
            s1.st_ino == s2.st_ino) {
            // Same file: a change of case only.
            std::string target = ParentOf(dst) + "/" + LastComponent(lpNewFileName);
            // The new name comes from the caller's spelling, because dst was resolved to the
            // existing file. Moving "Readme.txt" to "README.TXT" would otherwise rename the file
            // to its old name.
            if (rename(src.c_str(), target.c_str()) != 0) {
                SetLastErrorFromErrno(errno);
                return FALSE;
            }
            return TRUE;
        }
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // rename ignores the read-only state of the file it replaces, so it is refused here. A
        // link is exempt because its own mode bits mean nothing.
        if (S_ISDIR(s2.st_mode) || (!S_ISLNK(s2.st_mode) && dcs::win::detail::IsReadOnlyMode(s2.st_mode))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        replace = true;
    }
    auto doMove = [&]() -> bool {
        // RENAME_NOREPLACE makes the test for an existing target and the rename one step, so a
        // file that appears late is not overwritten.
        int rc = replace ? rename(src.c_str(), dst.c_str())
                         : renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && !replace && errno == EINVAL) { // file system without RENAME_NOREPLACE
            struct stat tmp;
            if (lstat(dst.c_str(), &tmp) == 0) {
                errno = EEXIST;
            } else {
                rc = rename(src.c_str(), dst.c_str());
            }
        }
        if (rc == 0) return true;
        // rename cannot cross file systems. Only a regular file is then copied, and only if the
        // caller allowed it.
        if (errno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && S_ISREG(srcSt.st_mode)) {
            int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                SetLastErrorFromErrno(errno);
                return false;
            }
            struct stat st;
            bool ok = fstat(fd, &st) == 0 && CopyContent(fd, st, dst);
            close(fd);
            // The source is removed only after the copy is complete and in place. If the removal
            // fails, the call fails and both files remain.
            if (ok && unlink(src.c_str()) != 0) {
                SetLastErrorFromErrno(errno);
                return false;
            }
            return ok;
        }
        int e = errno;
        // The source was found earlier, so ENOENT is taken to mean that the target's folder is
        // missing.
        SetLastError(e == EEXIST ? ERROR_ALREADY_EXISTS : e == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(e));
        return false;
    };
    // The target is checked first and on its own (never two gates at once, so that two moves in
    // opposite directions cannot wait for each other).
    if (replace && !WithoutHolders(dst, kDenyDelete, [] { return true; })) return FALSE;
    // The source is checked for handles that forbid deleting, since a move takes the file away
    // from its old name. doMove runs inside that check.
    return WithoutHolders(src, kDenyDelete, doMove) ? TRUE : FALSE;
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    bool found = false;
    std::string native = dcs::win::detail::ResolvePath(lpFileName, &st, &found);
    if (!found) {
        SetLastError(MissingError(native));
        return FALSE;
    }
    // unlink depends on the folder's permissions, not on the file's, so without this test a
    // read-only file would be deleted.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && dcs::win::detail::IsReadOnlyMode(st.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    bool ok = WithoutHolders(native, kDenyDelete, [&] {
        // Handles that share deleting do not prevent this. The name goes at once, while the data
        // stays until the last descriptor is closed.
        if (unlink(native.c_str()) != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        return true;
    });
    return ok ? TRUE : FALSE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, void*)
{
    if (!lpPathName || !*lpPathName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct stat st;
    bool found = false;
    std::string native = dcs::win::detail::ResolvePath(lpPathName, &st, &found);
    // Anything with this name counts, a plain file as well as a folder.
    if (found) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    // Creates one level only. A missing parent gives ENOENT, reported as ERROR_PATH_NOT_FOUND. The
    // umask narrows the 0777.
    if (mkdir(native.c_str(), 0777) != 0) {
        int e = errno;
        SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : dcs::win::detail::ErrorFromErrno(e));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName)
{
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    bool found = false;
    std::string native = dcs::win::detail::ResolvePath(lpPathName, &st, &found);
    if (!found) {
        SetLastError(MissingError(native));
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    // rmdir removes only an empty folder; otherwise ENOTEMPTY becomes ERROR_DIR_NOT_EMPTY.
    if (rmdir(native.c_str()) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    bool found = false;
    std::string native = dcs::win::detail::ResolvePath(lpFileName, &st, &found);
    if (!found || stat(native.c_str(), &st) != 0) {
        SetLastError(MissingError(native));
        return INVALID_FILE_ATTRIBUTES;
    }
    // The name is taken from the resolved path, since the hidden attribute depends on its first
    // character.
    return AttributesOf(st, LastComponent(native));
}

BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation)
{
    // Only the standard information level is supported, so the output can be treated as
    // WIN32_FILE_ATTRIBUTE_DATA below.
    if (!lpFileName || !lpFileInformation || fInfoLevelId != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    bool found = false;
    std::string native = dcs::win::detail::ResolvePath(lpFileName, &st, &found);
    if (!found || stat(native.c_str(), &st) != 0) {
        SetLastError(MissingError(native));
        return FALSE;
    }
    WIN32_FIND_DATAA d;
    // Goes through the same function as the directory listing, so both report the same attributes,
    // times and sizes for a file.
    FillFindData(d, LastComponent(native), native, st);
    auto* info = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    info->dwFileAttributes = d.dwFileAttributes;
    info->ftCreationTime = d.ftCreationTime;
    info->ftLastAccessTime = d.ftLastAccessTime;
    info->ftLastWriteTime = d.ftLastWriteTime;
    info->nFileSizeHigh = d.nFileSizeHigh;
    info->nFileSizeLow = d.nFileSizeLow;
    return TRUE;
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    bool found = false;
    std::string native = dcs::win::detail::ResolvePath(lpFileName, &st, &found);
    if (!found || stat(native.c_str(), &st) != 0) {
        SetLastError(MissingError(native));
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) return TRUE; // read-only has no meaning for folders
    mode_t mode = st.st_mode & 07777;
    // Only the read-only attribute has an effect; others are accepted and ignored. Setting it
    // turns 0644 into 0444. Without it, a file that has any write bit keeps its mode, and one that
    // has none gets write bits back through WritableMode.
    mode_t want = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                  : dcs::win::detail::IsReadOnlyMode(mode)     ? WritableMode(mode)
                                                               : mode;
    if (want != mode && chmod(native.c_str(), want) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes)
{
    std::string native = lpDirectoryName && *lpDirectoryName ? ToNativePath(lpDirectoryName) : std::string(".");
    struct statvfs vs;
    if (statvfs(native.c_str(), &vs) != 0) {
        int e = errno;
        SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : dcs::win::detail::ErrorFromErrno(e));
        return FALSE;
    }
    ULONGLONG unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    // f_bavail leaves out the blocks reserved for root, f_bfree includes them, so the caller's
    // share can be smaller than the total free space.
    if (lpFreeBytesAvailableToCaller) lpFreeBytesAvailableToCaller->QuadPart = unit * vs.f_bavail;
    if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = unit * vs.f_blocks;
    if (lpTotalNumberOfFreeBytes) lpTotalNumberOfFreeBytes->QuadPart = unit * vs.f_bfree;
    return TRUE;
}
