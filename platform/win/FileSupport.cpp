/*
 * Gives the Win32-style file calls their POSIX groundwork: errno values become last-error codes,
 * whole files are read and written through interrupted calls, and a file can be locked for a
 * read-modify-write. The raw readers and writers report through errno, while the functions that
 * open, replace or create things translate that errno into the last error. LockedFile::Open checks
 * after locking that the path still names the locked file, because replacement works by rename and
 * puts a different file at the same path.
 */
#include "platform/win/FileSupport.h"

#include "platform/win/FileSeam.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace dcs::win::detail
{

// The mapping loses detail: ENOSPC, EDQUOT and EFBIG all become ERROR_DISK_FULL, and a value not
// listed becomes ERROR_INVALID_FUNCTION. ENOENT gives ERROR_FILE_NOT_FOUND here; a caller that
// knows the folder is missing has to choose ERROR_PATH_NOT_FOUND itself.
DWORD ErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EAGAIN:
        return ERROR_LOCK_VIOLATION;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case EFBIG:
        return ERROR_DISK_FULL;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EIO:
        return ERROR_READ_FAULT;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

void SetLastErrorFromErrno(int err)
{
    SetLastError(ErrorFromErrno(err));
}

std::string FoldCase(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        c = FoldChar(c);
    return r;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

FileStamp StampOf(const struct stat& st)
{
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    // Seconds and nanoseconds are joined into one number, so 5 s and 20 ns give 5000000020 and two
    // versions written within the same second still differ.
    s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return s;
}

bool ReadAll(int fd, std::string& out, size_t maxBytes)
{
    out.clear();
    struct stat st;
    // The size is only an early refusal and a reserve hint. Files under /proc report size 0 and
    // still have content, so the loop below reads to the end whatever fstat said.
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        out.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        // Checked again for each block, since the file may grow after fstat or may have reported
        // no size.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return true;
}

// On failure the bytes written so far stay in the file and the position has moved past them;
// undoing that is up to the caller.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

LockedFile::~LockedFile()
{
    if (fd_ >= 0) close(fd_); // closing the descriptor releases the flock
}

bool LockedFile::Open(const std::string& path, bool create)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        created_ = false;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The first open goes without O_CREAT so that created_ becomes true only when this call
        // made the file.
        if (fd < 0 && errno == ENOENT && create) {
            fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0)
                created_ = true;
            else if (errno == EEXIST)
                continue; // somebody else created it just now
        }
        if (fd < 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // errno is saved first because close may overwrite it.
                int e = errno;
                close(fd);
                SetLastErrorFromErrno(e);
                return false;
            }
        }
        struct stat held, current;
        if (fstat(fd, &held) != 0) {
            int e = errno;
            close(fd);
            SetLastErrorFromErrno(e);
            return false;
        }
        // Device and inode together identify the file. If the path now names another one, the lock
        // just taken guards an old version, and a change based on it would be lost.
        if (stat(path.c_str(), &current) == 0 && current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
            fd_ = fd;
            st_ = held;
            return true;
        }
        close(fd); // replaced (or removed) while we waited: lock the file now at the path
    }
    // Reached only when every attempt found the file replaced, removed or created by others.
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
}

mode_t CurrentUmask()
{
    // Read from /proc: calling umask() to learn it would change it for other threads for a moment.
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string text;
        bool ok = ReadAll(fd, text, 1 << 20);
        close(fd);
        size_t pos = ok ? text.find("\nUmask:") : std::string::npos;
        // The 8 skips the line break, "Umask:" and the tab after it. The digits are octal, so
        // "0022" is read as 022.
        if (pos != std::string::npos) return static_cast<mode_t>(std::strtoul(text.c_str() + pos + 8, nullptr, 8));
    }
    return 022;
}

bool ReplaceFileContent(const std::string& path, std::string_view content, const struct stat* old)
{
    seam::ReplaceOptions options;
    options.old = old;
    if (seam::ReplaceFile(path, content, options)) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool MakeDirectories(const std::string& path, mode_t mode)
{
    if (path.empty()) return false;
    std::string cur;
    size_t pos = 0;
    // For "a/b/c" this makes "a", "a/b" and "a/b/c" in turn; the empty prefix before a leading
    // slash is skipped.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty()) {
            if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
                SetLastErrorFromErrno(errno);
                return false;
            }
        }
        pos = next + 1;
    }
    // mkdir also says EEXIST when a plain file has the name, so only this check proves that the
    // result is a folder.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

} // namespace dcs::win::detail
