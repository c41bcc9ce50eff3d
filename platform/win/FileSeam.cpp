/*
 * Carries out file writes, syncs, renames and creations so that a new version replaces a file as a
 * whole and appended lines are rolled back when their write fails. BesideWriter fills a file next
 * to the target and renames it over the target in Commit; LineAppender collects lines in memory
 * and writes them at the end of the file in Flush. Both go through the small functions above them,
 * which count themselves in Faulted, so a test can make a chosen operation fail. Failures are
 * reported as false or -1 with the reason in errno, which is why cleanup code saves and restores
 * it.
 */
#include "platform/win/FileSeam.h"

#include "platform/win/FileSeamTest.h"
#include "platform/win/FileSupport.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace dcs::win::seam
{
namespace
{

std::atomic<unsigned long> g_count{0};
// Number of the operation to fail. Counting starts at 1, so 0 means none.
std::atomic<unsigned long> g_failAt{0};
std::atomic<int> g_failErr{EIO};
std::atomic<bool> g_failed{false};

// Counts one operation; true (errno set) when this one is to fail.
bool Faulted()
{
    // The number is taken atomically, so at most one operation fails per arming: after
    // FailOperation(3, ENOSPC) the first two pass, the third fails and the fourth passes again.
    const unsigned long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != g_failAt.load(std::memory_order_relaxed)) return false;
    g_failed.store(true);
    errno = g_failErr.load();
    return true;
}

// Continues after short writes: if 4 of 10 bytes went out, the next round writes 6 from p + 4. The
// offset matters only when positioned is true.
bool WriteLoop(int fd, const char* p, size_t size, off_t offset, bool positioned)
{
    while (size > 0) {
        const ssize_t n = positioned ? ::pwrite(fd, p, size, offset) : ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Stands in for a write that breaks off midway: of 9 bytes, 4 really reach the file, then the call
// fails with the errno that Faulted set.
bool TornWrite(int fd, const char* p, size_t size, off_t offset, bool positioned)
{
    const int err = errno;
    (void)WriteLoop(fd, p, size / 2, offset, positioned);
    errno = err;
    return false;
}

std::string BaseOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

namespace test
{
void FailOperation(unsigned long n, int err)
{
    g_failErr.store(err);
    g_failed.store(false);
    g_failAt.store(n);
    // The counter is reset last, after the new settings are in place, so the next operation is
    // number 1.
    g_count.store(0);
}
unsigned long OperationCount()
{
    return g_count.load();
}
bool FaultHappened()
{
    return g_failed.load();
}
} // namespace test

bool Write(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    if (Faulted()) return TornWrite(fd, p, size, 0, false);
    return WriteLoop(fd, p, size, 0, false);
}

bool WriteAt(int fd, const void* data, size_t size, off_t offset)
{
    const char* p = static_cast<const char*>(data);
    if (Faulted()) return TornWrite(fd, p, size, offset, true);
    return WriteLoop(fd, p, size, offset, true);
}

bool Truncate(int fd, off_t size)
{
    if (Faulted()) return false;
    // An interrupted call is repeated; any other error ends the loop with errno intact.
    while (::ftruncate(fd, size) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool Sync(int fd)
{
    if (Faulted()) return false;
    return ::fdatasync(fd) == 0;
}

struct timespec NewModificationTime(const struct stat* old)
{
    // Every version gets a later modification time than the one it replaces, so that the
    // stamp of a cached parse never matches a newer version written within the same tick.
    struct timespec now {
    };
    clock_gettime(CLOCK_REALTIME, &now);
    if (old) {
        const struct timespec& prev = old->st_mtim;
        // Also covers a clock that was set back. If the old time is 100 s and 999999999 ns and the
        // clock is not past it, the result is 101 s and 0 ns.
        if (now.tv_sec < prev.tv_sec || (now.tv_sec == prev.tv_sec && now.tv_nsec <= prev.tv_nsec)) {
            now = prev;
            if (++now.tv_nsec >= 1000000000L) {
                now.tv_nsec = 0;
                ++now.tv_sec;
            }
        }
    }
    return now;
}

std::string ParentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the cut at the slash would leave an empty string, so the root is returned
    // explicitly. A bare "a" gives ".".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool SyncParent(const std::string& path)
{
    if (Faulted()) return false;
    const int fd = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // A rename is durable only once its directory is synced. EINVAL is accepted because some file
    // systems cannot sync a directory.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool Rename(const std::string& from, const std::string& to)
{
    if (Faulted()) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Returns an open descriptor the caller must close, or -1. An empty name picks a unique hidden one
// in the target's directory, which keeps the later rename within one directory; a given name is
// used as the path as it stands.
int CreateBeside(const std::string& target, const std::string& name, mode_t mode, std::string* created)
{
    if (Faulted()) return -1;
    int fd = -1;
    std::string path;
    if (name.empty()) {
        path = ParentOf(target) + "/." + BaseOf(target) + ".XXXXXX";
        // mkostemp replaces the X characters in path itself, so path then holds the real name. It
        // creates the file for the owner only, hence the fchmod.
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0 && ::fchmod(fd, mode) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            errno = err;
            return -1;
        }
    } else {
        path = name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
        // A leftover of the same name was removed above; O_EXCL then makes sure the file is new
        // and not one put there in between, link or otherwise.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    }
    if (fd >= 0 && created) *created = path;
    return fd;
}

// ---- BesideWriter ----

BesideWriter::~BesideWriter()
{
    Abandon();
}

// May be called repeatedly, and does nothing after a successful Commit. Closing and unlinking can
// change errno, so callers that report an error save it first.
void BesideWriter::Abandon()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!beside_.empty()) ::unlink(beside_.c_str());
    beside_.clear();
}

bool BesideWriter::Open(const std::string& target, const ReplaceOptions& options)
{
    Abandon();
    target_ = target;
    // The copy holds just the pointer to the old file's stat, so that must stay valid until
    // Commit, which reads it again.
    options_ = options;
    mode_t mode = options.mode & 07777;
    if (options.old) {
        // An existing file keeps its permission bits, whatever options.mode says. For a new one,
        // 0666 under a umask of 022 becomes 0644.
        mode = options.old->st_mode & 07777;
    } else if (options.applyUmask) {
        mode &= ~detail::CurrentUmask();
    }
    std::string created;
    // Created without group and other bits; they are set with fchmod below, past the umask.
    fd_ = CreateBeside(target, options.besideName, mode & 0700, &created);
    if (fd_ < 0) return false;
    beside_ = created;
    // Done before fchmod because a change of owner can clear the set-id bits. A failure is ignored
    // and leaves the file with its present owner.
    if (options.old && ::geteuid() == 0) (void)!::fchown(fd_, options.old->st_uid, options.old->st_gid);
    if (::fchmod(fd_, mode) != 0) {
        const int err = errno;
        Abandon();
        errno = err;
        return false;
    }
    return true;
}

// A failed write keeps the partial file open, so the caller must not go on to Commit; ReplaceFile
// stops through its && chain.
bool BesideWriter::Write(const void* data, size_t size)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return seam::Write(fd_, data, size);
}

bool BesideWriter::Commit()
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    auto fail = [this] {
        const int err = errno;
        Abandon();
        errno = err;
        return false;
    };
    // The content reaches the disk before the rename, otherwise a crash could leave the target's
    // name on incomplete data. A durable commit counts as three operations: sync, rename and
    // directory sync.
    if (options_.durable && !Sync(fd_)) return fail();
    // UTIME_OMIT leaves the access time alone unless the options give both times.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    if (options_.times) {
        times[0] = options_.times[0];
        times[1] = options_.times[1];
    } else {
        times[1] = NewModificationTime(options_.old);
    }
    (void)::futimens(fd_, times);
    const int fd = fd_;
    // Cleared before close, so that Abandon in the failure path does not close the same descriptor
    // twice.
    fd_ = -1;
    if (::close(fd) != 0) return fail();
    if (!Rename(beside_, target_)) return fail();
    beside_.clear();
    // False here means the target already has its new content, but the rename may not survive a
    // crash.
    return !options_.durable || SyncParent(target_);
}

bool ReplaceFile(const std::string& path, std::string_view content, const ReplaceOptions& options)
{
    BesideWriter writer;
    return writer.Open(path, options) && writer.Write(content) && writer.Commit();
}

// Finishes a file that was written and closed earlier. Unlike BesideWriter, it leaves the beside
// file in place when syncing or renaming fails.
bool CommitBeside(const std::string& beside, const std::string& target)
{
    const int fd = ::open(beside.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool synced = Sync(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    if (!synced || !Rename(beside, target)) return false;
    return SyncParent(target);
}

// ---- LineAppender ----

LineAppender::~LineAppender()
{
    (void)Close();
}

bool LineAppender::Open(const std::string& path, mode_t mode, bool truncate)
{
    (void)Close();
    // Opened without O_APPEND, since on Linux pwrite would then ignore the offset that Flush
    // computes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), mode);
    if (fd < 0) return false;
    Attach(fd);
    // Set after Attach, which marks the descriptor as not owned; otherwise Close would leave it
    // open.
    owned_ = true;
    return true;
}

// Drops unflushed lines and does not close an earlier descriptor, so Close comes first when
// switching. The caller stays responsible for closing the attached one.
void LineAppender::Attach(int fd)
{
    buffer_.clear();
    fd_ = fd;
    owned_ = false;
    struct stat st {
    };
    size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Touches memory only; write errors show up in Flush or Close.
void LineAppender::Append(std::string_view line, std::string_view lineEnd)
{
    buffer_.append(line);
    buffer_.append(lineEnd);
}

void LineAppender::AppendRaw(std::string_view lines)
{
    buffer_.append(lines);
}

bool LineAppender::Flush()
{
    if (buffer_.empty()) return true;
    if (fd_ < 0) {
        buffer_.clear();
        errno = EBADF;
        return false;
    }
    // The end of the file now (another writer may have appended meanwhile): the write goes
    // there, and a failed write is cut back to it.
    struct stat st {
    };
    const off_t start = ::fstat(fd_, &st) == 0 ? st.st_size : size_;
    const bool ok = WriteAt(fd_, buffer_.data(), buffer_.size(), start);
    const int err = errno;
    if (ok) {
        size_ = start + static_cast<off_t>(buffer_.size());
    } else {
        // With 100 bytes in the file and 40 buffered, a write failing after 20 is cut back to 100.
        // The system call is used directly, so this rollback is neither counted nor made to fail
        // by a test.
        while (::ftruncate(fd_, start) != 0 && errno == EINTR) {
        }
        size_ = start;
    }
    // Emptied after a failure too: those lines are not tried again by the next Flush.
    buffer_.clear();
    errno = err;
    return ok;
}

bool LineAppender::Close()
{
    if (fd_ < 0) {
        buffer_.clear();
        return true;
    }
    bool ok = Flush();
    const int err = errno;
    // The first error wins: errno comes from close only if the flush had succeeded, otherwise the
    // saved value is put back.
    if (owned_ && ::close(fd_) != 0 && ok)
        ok = false;
    else
        errno = err;
    fd_ = -1;
    owned_ = false;
    return ok;
}

} // namespace dcs::win::seam
