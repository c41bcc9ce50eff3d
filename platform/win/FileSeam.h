// The one way the system writes files that must survive a crash: every write, sync, rename and
// beside-file creation of the file writers (profile files, registry hive, logs, the trace
// window's log files, file copies, spreadsheet templates, the plain-file spreadsheet stream)
// goes through here, so that one place decides how a file is replaced and tests can make any
// of these operations fail (FileSeamTest.h).
//
// Replacing a file (ReplaceFile, BesideWriter, CommitBeside): the new bytes are written to a
// file beside the target (same folder, so the rename cannot cross file systems), synced
// (fdatasync), closed and renamed over the target; then the folder is synced (fsync of the
// directory), so that the rename itself survives a power cut. A crash or a failed operation at
// any point leaves the old file or the new one at the target, never a mixture; a failed
// replace removes its beside file. When only the folder sync fails, the new file is already in
// place: the call still reports the failure (the replacement may not survive a power cut). A
// file system that cannot sync folders (EINVAL) is taken as synced.
//
// A file that another writer changes in place (a spreadsheet template filled through the
// compound-file writer) is filled as a copy beside its target and moved into place with
// CommitBeside when it is complete.
//
// Appending lines (LineAppender): lines are collected in memory and written at Flush (or
// Close) in one write at the end of the file; a write that fails or is cut short is undone
// (the file is cut back to its length before the write), so a line is in the file whole or
// not at all. Nothing is synced on the way: appends are not replacements, and a log line lost
// to a power cut is acceptable. One appender writes a file at a time (writers in several
// threads or processes take a lock around Flush, as the log does).
//
// All functions return false with errno set on failure; none of them touches GetLastError.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace dcs::win::seam
{

// ---- the counted operations (each call is one operation for the fault hook) ----

// Writes all bytes at the current position (a short write is continued).
bool Write(int fd, const void* data, size_t size);
// Writes all bytes at the offset.
bool WriteAt(int fd, const void* data, size_t size, off_t offset);
// Cuts or extends the file to size (counted as a write).
bool Truncate(int fd, off_t size);
// fdatasync.
bool Sync(int fd);
// fsync of the folder that holds path.
bool SyncParent(const std::string& path);
// rename(from, to).
bool Rename(const std::string& from, const std::string& to);
// Creates a new, empty file beside target (open O_CREAT|O_EXCL with mode): with an empty name a
// hidden one with a random part (".name.XXXXXX"), else the given path (a file already there is
// removed first). The path is stored in *created. Returns the descriptor or -1.
int CreateBeside(const std::string& target, const std::string& name, mode_t mode, std::string* created);

// The modification time for a new version of a file: now, or just after the old version's
// time (old may be null) when the clock has not moved past it.
struct timespec NewModificationTime(const struct stat* old);

// The folder part of a native path ("." for a bare name).
std::string ParentOf(const std::string& path);

// ---- replacing a file ----

struct ReplaceOptions {
    mode_t mode = 0666;                     // permission bits of the new file (before the umask below)
    bool applyUmask = true;                 // mode &= ~umask
    const struct stat* old = nullptr;       // the file being replaced: its mode and owner are kept and
                                            // the new file gets a modification time later than its
    const struct timespec* times = nullptr; // when set: access and modification time (two
                                            // entries) of the new file, instead of the above
    std::string besideName;                 // fixed beside file name (native path); empty: a hidden one
    bool durable = true;                    // false: neither file nor folder is synced (files that do not
                                            // outlive a power cut anyway, such as runtime entries)
};

// A file written beside its target and moved into place by Commit. A writer that is destroyed
// without a successful Commit removes its beside file; the target is untouched then.
class BesideWriter
{
  public:
    BesideWriter() = default;
    BesideWriter(const BesideWriter&) = delete;
    BesideWriter& operator=(const BesideWriter&) = delete;
    ~BesideWriter();

    bool Open(const std::string& target, const ReplaceOptions& options = {});
    bool Write(const void* data, size_t size);
    bool Write(std::string_view text) { return Write(text.data(), text.size()); }
    // Sync, close, rename over the target, sync the folder.
    bool Commit();
    // Removes the beside file (also done by the destructor before Commit).
    void Abandon();
    const std::string& BesidePath() const { return beside_; }

  private:
    int fd_ = -1;
    std::string target_;
    std::string beside_;
    ReplaceOptions options_;
};

// Replaces (or creates) the file at path with content.
bool ReplaceFile(const std::string& path, std::string_view content, const ReplaceOptions& options = {});

// Moves a finished file that another writer filled beside its target into place: syncs it,
// renames it over the target and syncs the folder. On failure the beside file stays (the
// caller decides) and the target is untouched.
bool CommitBeside(const std::string& beside, const std::string& target);

// ---- appending whole lines ----

class LineAppender
{
  public:
    LineAppender() = default;
    LineAppender(const LineAppender&) = delete;
    LineAppender& operator=(const LineAppender&) = delete;
    ~LineAppender(); // Close(), its result dropped

    // Opens (creating with mode, before the umask) the file for appending; truncate starts it
    // empty.
    bool Open(const std::string& path, mode_t mode = 0666, bool truncate = false);
    // Takes an open descriptor (not owned: Close leaves it open) positioned for appending.
    void Attach(int fd);
    bool IsOpen() const { return fd_ >= 0; }
    // Adds one line; lineEnd is appended to it. The text must not hold a line end itself
    // (such a text is still written whole, as one unit).
    void Append(std::string_view line, std::string_view lineEnd = "\n");
    // Adds bytes that form whole lines already (one unit).
    void AppendRaw(std::string_view lines);
    // Writes what was appended; false (the file as before the call) when the write fails.
    // Lines that could not be written are dropped.
    bool Flush();
    // Flush and close.
    bool Close();
    // The file's length after the last write (or at Open/Attach).
    off_t Size() const { return size_; }
    size_t Pending() const { return buffer_.size(); }

  private:
    int fd_ = -1;
    bool owned_ = false;
    off_t size_ = 0;
    std::string buffer_;
};

} // namespace dcs::win::seam
