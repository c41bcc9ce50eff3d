// The shift directories and the archive of the collection service.
//
// The result files of every shift live in shift directories beside ZDcs.ini: Shift.1 holds the
// running shift, Shift.2 the previous one, up to Shift.n (n = ShiftDirs). On disk each has this
// one spelling; every lookup finds it whatever case a caller writes ("SHIFT.2", "shift.1"), and
// no rename or create here makes a second directory that differs only in case.
//
// At a file move (EVT_FILE_MOVE) the core object runs MoveDirectories: the oldest shift's files
// go into the archive folder (HandleArchiv), the directories rotate by one, and the running
// shift's files move into Shift.2, leaving Shift.1 empty for the new shift. A clean-up pass at
// the lowest priority then deletes archived result files older than ArchivMaxAgeInDays.
//
// Only result files of the service take part in the clean-up: a name that begins with D, H or
// T, then a name part, "_DDMMYY_", a shift letter, a counter, optionally "-k" (an archived
// duplicate) and an extension. Anything else in the archive folder stays untouched.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <atomic>
#include <memory>
#include <string>

// The archive age limit, shared by the core object and every clean-up pass still running.
using CArchiveAgeLimit = std::shared_ptr<std::atomic<int>>;

class CShiftArchive
{
  public:
    // The lowest value to which a nearly full archive disk lowers the age limit.
    static constexpr int MIN_LOWERED_AGE_DAYS = 1;
    static constexpr int AGE_LOWERING_STEP_DAYS = 5;
    // Names tried for an archived file whose name the archive already holds ("-1" to "-999").
    static constexpr int MAX_DUPLICATE_SUFFIX = 999;

    // strIniFileName: full name of ZDcs.ini (its folder holds the shift directories).
    CShiftArchive(const std::string& strIniFileName, int nShiftDirs, const std::string& strArchivDir,
                  int nArchivMaxAgeInDays);

    // Archive, rotation and moving of the running shift's files. Reports its errors
    // (function "CDcs::MoveDirectories") and returns normally.
    void MoveDirectories();
    // Moves the oldest shift's files into the archive, lowers the age limit when the archive
    // disk is nearly full and starts a clean-up pass. Reports its errors (function
    // "CDcs::HandleArchiv") and returns normally.
    void HandleArchiv();
    // Shift.1 holds no entry (names beginning with "." not counted); true, with the failed
    // listing reported, when the directory does not exist.
    bool IsShiftDirEmpty() const;

    // Folder of ZDcs.ini + "Shift.%i".
    std::string ShiftDir(int n) const;
    int GetArchivMaxAgeInDays() const { return m_spMaxAge->load(); }
    const CArchiveAgeLimit& GetAgeLimit() const { return m_spMaxAge; }

  private:
    std::string m_strIniFolder; // ends with a separator (or is empty)
    int m_nShiftDirs;
    std::string m_strArchivDir;
    CArchiveAgeLimit m_spMaxAge;
};

// One clean-up pass over the archive folder: every result file whose date stamp lies more than
// the age limit (read once per file, as an unsigned 32-bit number) in whole days before or
// after now is deleted (a read-only one after its attribute is reset). Runs at the calling
// thread's priority; the thread below lowers its own.
void ArchiveCleanupPass(const std::string& strArchivDir, const std::atomic<int>& nMaxAgeInDays);

// Starts a clean-up pass on a thread of its own at THREAD_PRIORITY_LOWEST; false when the
// thread cannot be started.
bool StartArchiveCleanupThread(const std::string& strArchivDir, const CArchiveAgeLimit& spMaxAge);
// Waits at most dwMilliseconds until no clean-up pass runs; true when none runs.
bool WaitForArchiveCleanups(DWORD dwMilliseconds);

// The date stamp of a result file name (upper or lower case, without folder): false when the
// name is no result file name of the service or its date does not exist.
bool ParseResultFileDate(const std::string& strFileName, int& nDay, int& nMonth, int& nYear);
// The name under which an archived file is kept when the archive holds its own name already:
// "-k" follows the counter ("D123_311299_A1.XLS", 2 -> "D123_311299_A1-2.XLS").
std::string MakeDuplicateName(const std::string& strFileName, int k);

// Free bytes available to the caller on the drive of a directory (GetDiskFreeSpaceEx unless a
// test replaced it); FALSE with the last error set when the query fails.
using PFN_ARCHIVE_FREE_SPACE = BOOL (*)(const char* pszDirectory, ULONGLONG* pullAvailable);
PFN_ARCHIVE_FREE_SPACE SetArchiveFreeSpaceQuery(PFN_ARCHIVE_FREE_SPACE pfn) noexcept;
