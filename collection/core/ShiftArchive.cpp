/*
 * Moves the result files of past shifts on at a shift change and keeps the archive within its age
 * limit and disk space. MoveDirectories first lets HandleArchiv carry the oldest shift folder's
 * files into the archive, then rotates the folders and empties Shift.1 into Shift.2. HandleArchiv
 * may lower the age limit and then starts a clean-up thread, which judges files by the date in
 * their names. The limit is shared between the archive object and its clean-up threads, and a
 * global count lets a caller wait for running passes. Failures go to the error list, so that the
 * shift change continues.
 */
#include "collection/core/ShiftArchive.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/FileName.h"
#include "collection/core/Ini.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/base/Text.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/Files.h"
#include "platform/win/Threads.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace
{

constexpr const char* FN_MOVE = "CDcs::MoveDirectories";
constexpr const char* FN_ARCHIV = "CDcs::HandleArchiv";

BOOL DefaultFreeSpace(const char* pszDirectory, ULONGLONG* pullAvailable)
{
    // The first output is the space available to the calling user, which a quota can make smaller
    // than the disk's free space.
    ULARGE_INTEGER avail{};
    if (!::GetDiskFreeSpaceExA(pszDirectory, &avail, nullptr, nullptr)) return FALSE;
    *pullAvailable = avail.QuadPart;
    return TRUE;
}

// Never null, since SetArchiveFreeSpaceQuery puts the default in place of null; HandleArchiv calls
// it without a test.
std::atomic<PFN_ARCHIVE_FREE_SPACE> g_pfnFreeSpace{&DefaultFreeSpace};

// The clean-up passes that run.
std::mutex g_cleanupLock;
std::condition_variable g_cleanupDone;
// Guarded by g_cleanupLock; raised before a thread starts and lowered when its pass ends.
int g_nCleanupsRunning = 0;

// The last component of a full name (after "\" or "/").
std::string LastComponent(const std::string& strFullName)
{
    const std::size_t pos = strFullName.find_last_of("\\/");
    return pos == std::string::npos ? strFullName : strFullName.substr(pos + 1);
}

std::string DirNamesText(const std::string& strSource, const std::string& strTarget)
{
    std::string text;
    CStdText::Format("Text", "IDS_DIR_NAMES", "%s%s", text, strSource.c_str(), strTarget.c_str());
    return text;
}

void ReportMoveFailed(const std::string& strSource, const std::string& strTarget, const char* pszFunction)
{
    CAppError(31, DirNamesText(strSource, strTarget).c_str(), pszFunction).AddToList();
}

// Lists the entries of a directory (pattern "*.*"), names beginning with "." left out.
std::vector<std::string> ListDir(const std::string& strDir)
{
    // The callers treat the entries as full names: they pass them straight to DeleteFileA and
    // MoveFileA and cut them with LastComponent.
    std::vector<std::string> list;
    CFileName(strDir + "\\*.*", true).FindFiles(list);
    return list;
}

bool IsDirectory(const std::string& strPath)
{
    const DWORD attr = ::GetFileAttributesA(strPath.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const std::string& strPath)
{
    return ::GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(char c)
{
    // Knows capitals only, so the name has to be in upper case before it is tested.
    return c >= 'A' && c <= 'Z';
}

// Whole days from the file date (its day at 00:00:00) to now, the span rounded to the nearest
// half second and then cut towards zero.
long long DaysSince(int nDay, int nMonth, int nYear, const SYSTEMTIME& now)
{
    const long long fileDays = dcs::DaysFromCivil(nYear, static_cast<unsigned>(nMonth), static_cast<unsigned>(nDay));
    const long long nowDays = dcs::DaysFromCivil(now.wYear, now.wMonth, now.wDay);
    // A file dated the 1st has an age of 10 days on the 11th at 18:00, as the part day is cut off.
    const double seconds = static_cast<double>(nowDays - fileDays) * 86400.0 + now.wHour * 3600.0 + now.wMinute * 60.0 +
                           now.wSecond + now.wMilliseconds / 1000.0;
    // At 23:59:59.800 the 86399.8 seconds become 86400, so the file already counts as one day
    // older.
    const double halfSeconds = std::floor(seconds * 2.0 + 0.5) / 2.0;
    return static_cast<long long>(std::trunc(halfSeconds / 86400.0));
}

void DeleteTwice(const std::string& strFullName)
{
    // A read-only file cannot be deleted, so after a failure the attributes are reset and the
    // deletion tried once more. A second failure is not reported.
    if (::DeleteFileA(strFullName.c_str())) return;
    CFileName(strFullName, true, true).setNormalFileAttribut();
    ::DeleteFileA(strFullName.c_str());
}

} // namespace

PFN_ARCHIVE_FREE_SPACE SetArchiveFreeSpaceQuery(PFN_ARCHIVE_FREE_SPACE pfn) noexcept
{
    // The previous query is returned, so a caller can put it back afterwards.
    return g_pfnFreeSpace.exchange(pfn ? pfn : &DefaultFreeSpace);
}

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

bool ParseResultFileDate(const std::string& strFileName, int& nDay, int& nMonth, int& nYear)
{
    // Upper case makes the test independent of spelling: "dab_150324_a12.dat" is accepted like
    // "DAB_150324_A12.DAT".
    const std::string name = dcs::base::Upper(LastComponent(strFileName));
    if (name.empty() || (name[0] != 'D' && name[0] != 'H' && name[0] != 'T')) return false;
    const std::size_t last = name.rfind('_');
    // Kind letter, at least one character of name, "_", six digits, "_".
    if (last == std::string::npos || last < 9 || name[last - 7] != '_') return false;
    for (std::size_t i = last - 6; i < last; ++i)
        if (!IsDigit(name[i])) return false;
    // After the last "_": shift letter, counter, optionally "-k", optionally an extension.
    std::size_t i = last + 1;
    if (i >= name.size() || !IsLetter(name[i])) return false;
    ++i;
    const std::size_t counterStart = i;
    while (i < name.size() && IsDigit(name[i]))
        ++i;
    if (i == counterStart) return false;
    if (i < name.size() && name[i] == '-') {
        // Names from MakeDuplicateName carry this suffix. It must be accepted here, or the
        // clean-up would never remove archived duplicates.
        const std::size_t suffixStart = ++i;
        while (i < name.size() && IsDigit(name[i]))
            ++i;
        if (i == suffixStart) return false;
    }
    if (i < name.size()) {
        if (name[i] != '.') return false;
        for (++i; i < name.size(); ++i)
            if (!IsLetter(name[i]) && !IsDigit(name[i])) return false;
    }

    // The six digits are day, month, year: "150324" is 15 March 2024.
    const char* d = name.c_str() + last - 6;
    nDay = (d[0] - '0') * 10 + (d[1] - '0');
    nMonth = (d[2] - '0') * 10 + (d[3] - '0');
    const int yy = (d[4] - '0') * 10 + (d[5] - '0');
    // 79 becomes 2079 and 80 becomes 1980.
    nYear = yy < 80 ? 2000 + yy : 1900 + yy;
    // The outputs are already set when an impossible date such as 310224 is refused, so they count
    // only when the result is true.
    return nMonth >= 1 && nMonth <= 12 && nDay >= 1 &&
           static_cast<unsigned>(nDay) <= dcs::DaysInMonth(nYear, static_cast<unsigned>(nMonth));
}

std::string MakeDuplicateName(const std::string& strFileName, int k)
{
    const std::size_t last = strFileName.rfind('_');
    std::size_t dot = strFileName.rfind('.');
    // A dot before the last "_" belongs to the name, not to an extension: "D.B_150324_A1" with k =
    // 1 becomes "D.B_150324_A1-1", while "DAB_150324_A12.DAT" becomes "DAB_150324_A12-1.DAT".
    if (dot == std::string::npos || (last != std::string::npos && dot < last)) dot = strFileName.size();
    return strFileName.substr(0, dot) + "-" + std::to_string(k) + strFileName.substr(dot);
}

// ---------------------------------------------------------------------------------------------
// Clean-up
// ---------------------------------------------------------------------------------------------

void ArchiveCleanupPass(const std::string& strArchivDir, const std::atomic<int>& nMaxAgeInDays)
{
    std::vector<std::string> files = ListDir(strArchivDir);
    SYSTEMTIME now;
    dcs::clock::NowLocal(now);
    for (const std::string& file : files) {
        int day = 0, month = 0, year = 0;
        if (!ParseResultFileDate(file, day, month, year)) continue; // not ours: stays
        // The distance counts in both directions, so a file dated ahead of the clock is judged
        // like one equally far in the past.
        const long long days = std::llabs(DaysSince(day, month, year, now));
        // Read anew for each file, so a limit lowered meanwhile applies to the rest of a running
        // pass. A negative limit turns into a value above 2000 million days, so nothing is
        // deleted.
        const auto limit = static_cast<std::uint32_t>(nMaxAgeInDays.load());
        // A file exactly at the limit stays: with 90 days, one of 90 is kept and one of 91 is
        // deleted.
        if (days > static_cast<long long>(limit)) DeleteTwice(file);
    }
}

bool StartArchiveCleanupThread(const std::string& strArchivDir, const CArchiveAgeLimit& spMaxAge)
{
    {
        std::lock_guard<std::mutex> guard(g_cleanupLock);
        // Counted before the thread exists; otherwise a waiter could find 0 between the start and
        // the thread's first step.
        ++g_nCleanupsRunning;
    }
    auto done = [] {
        std::lock_guard<std::mutex> guard(g_cleanupLock);
        --g_nCleanupsRunning;
        g_cleanupDone.notify_all();
    };
    // Folder name and limit are captured by value, the limit as a shared pointer, so the pass may
    // outlive the CShiftArchive that started it.
    HANDLE h = dcs::win::StartThread("ArchiveCleanupThread", [strArchivDir, spMaxAge, done]() -> DWORD {
        ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_LOWEST);
        try {
            ArchiveCleanupPass(strArchivDir, *spMaxAge);
        } catch (...) {
            // The clean-up reports nothing; a listing failure was reported by the listing.
        }
        done();
        return 0;
    });
    if (h == nullptr) {
        // No thread will lower the count in this case. Left raised, it would make each later
        // WaitForArchiveCleanups run into its timeout.
        done();
        return false;
    }
    ::CloseHandle(h);
    return true;
}

bool WaitForArchiveCleanups(DWORD dwMilliseconds)
{
    std::unique_lock<std::mutex> guard(g_cleanupLock);
    // Gives true at once when no pass runs, and false when one still runs after the given time. It
    // stops no pass.
    return g_cleanupDone.wait_for(guard, std::chrono::milliseconds(dwMilliseconds),
                                  [] { return g_nCleanupsRunning == 0; });
}

// ---------------------------------------------------------------------------------------------
// CShiftArchive
// ---------------------------------------------------------------------------------------------

CShiftArchive::CShiftArchive(const std::string& strIniFileName, int nShiftDirs, const std::string& strArchivDir,
                             int nArchivMaxAgeInDays)
    : m_nShiftDirs(nShiftDirs), m_strArchivDir(strArchivDir),
      m_spMaxAge(std::make_shared<std::atomic<int>>(nArchivMaxAgeInDays))
{
    const std::size_t pos = strIniFileName.find_last_of("\\/");
    // The separator is kept, so ShiftDir can append its name directly. An INI name without a
    // folder leaves this empty, and the shift folders are then relative to the current directory.
    if (pos != std::string::npos) m_strIniFolder = strIniFileName.substr(0, pos + 1);
}

std::string CShiftArchive::ShiftDir(int n) const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "Shift.%i", n);
    return m_strIniFolder + buf;
}

bool CShiftArchive::IsShiftDirEmpty() const
{
    std::vector<std::string> list;
    return CFileName(m_strIniFolder + "shift.1\\*.*", true).FindFiles(list) == 0;
}

void CShiftArchive::MoveDirectories()
{
    try {
        // Must come before the rotation: the oldest folder becomes Shift.2 and is emptied there,
        // so files not archived by then are deleted. HandleArchiv reports its own errors, so the
        // rotation follows even when archiving failed.
        HandleArchiv();

        // Rotation: Shift.n -> Shift.n+1, ..., Shift.2 -> Shift.3, then the former oldest
        // (now Shift.n+1) -> Shift.2.
        for (int n = m_nShiftDirs; n >= 1; --n) {
            // With three shift folders the moves are 3 to 4, 2 to 3 and finally 4 to 2. The
            // descending order frees each target before it is needed, and the oldest folder is
            // reused instead of a new one being made.
            const std::string source = ShiftDir(n == 1 ? m_nShiftDirs + 1 : n);
            const std::string target = ShiftDir(n + 1);
            CFileName targetDir(target, false, true);
            // MoveFileA does not replace an existing directory, so the target must go first; if it
            // cannot, this move is left out and the others are still tried.
            if (FAILED(targetDir.DeleteDir())) {
                CAppError(30, (target + "\\*.*").c_str(), FN_MOVE).AddToList();
                continue;
            }
            if (!::MoveFileA(source.c_str(), target.c_str())) ReportMoveFailed(source, target, FN_MOVE);
        }

        // The previous shift's directory must exist for the running shift's files; a missing
        // one was reported by the rotation and is made again here, so that the shift change
        // goes on.
        const std::string shift2 = ShiftDir(2);
        if (!IsDirectory(shift2)) CFileName(shift2, false, true).CreatePath();

        // Empty Shift.2 (what the archive left of the former oldest shift).
        for (const std::string& file : ListDir(shift2)) {
            if (!::DeleteFileA(file.c_str())) CAppError(0, file.c_str(), FN_MOVE).AddToList();
        }

        // Move the running shift's files into Shift.2.
        const std::string pattern1 = m_strIniFolder + "Shift.1\\*.*";
        const std::string pattern2 = shift2 + "\\*.*";
        // The files are moved one by one and not the folder, so Shift.1 itself stays in place. A
        // file that fails to move is reported and the next one is tried.
        for (const std::string& file : ListDir(ShiftDir(1))) {
            const std::string target = shift2 + "\\" + LastComponent(file);
            if (!::MoveFileA(file.c_str(), target.c_str())) ReportMoveFailed(pattern1, pattern2, FN_MOVE);
        }
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (...) {
        const CBasicError error = CBasicError::FromCurrentException(FN_MOVE);
        CAppError(0, error.GetErrorInfo().strErrorMsg.c_str(), FN_MOVE).AddToList();
    }
}

void CShiftArchive::HandleArchiv()
{
    try {
        // A limit of 0 switches archiving off: nothing is moved, no space is checked and no
        // clean-up starts.
        if (m_spMaxAge->load() == 0) return;

        const CFileName archive(m_strArchivDir, false, true);
        const std::string drive = archive.GetHead().empty() ? std::string("\\") : archive.GetHead();
        ULONGLONG available = 0;
        // Asked before the files are moved, so the later comparison uses the space as it was
        // before this shift was archived.
        if (!g_pfnFreeSpace.load()(drive.c_str(), &available)) {
            CAppError(-1, ("GetDiskFreeSpaceEx() failed. ArchivDir= " + m_strArchivDir).c_str(), FN_ARCHIV).AddToList();
            return;
        }

        if (!archive.DirExists()) archive.CreatePath();
        std::string archiveDir = archive.GetPath();
        // Prevents a doubled separator in the names built below; a path of only "\" is kept.
        if (archiveDir.size() > 1 && archiveDir.back() == '\\') archiveDir.pop_back();

        ULONGLONG estimate = 0;
        for (const std::string& file : ListDir(ShiftDir(m_nShiftDirs))) {
            const std::string name = LastComponent(file);
            // The first file with kind letter D that is not empty serves as the measure; with
            // none, the estimate stays 0 and the limit is not lowered.
            if (estimate == 0 && !name.empty() && (name[0] == 'D' || name[0] == 'd'))
                estimate = CFileName(file, true, true).getFileSize();
            std::string target = archiveDir + "\\" + name;
            // A name the archive holds already: the newer file is kept under a name of its own.
            for (int k = 1; Exists(target) && k <= MAX_DUPLICATE_SUFFIX; ++k)
                target = archiveDir + "\\" + MakeDuplicateName(name, k);
            if (!::MoveFileA(file.c_str(), target.c_str())) ReportMoveFailed(file, target, FN_MOVE);
        }

        // Room for ten files of the measured size is wanted: a file of 3 MB asks for 30 MB.
        if (10ULL * estimate > available) {
            const int before = m_spMaxAge->load();
            // A limit already at or below the minimum is left as it is, so this step never raises
            // one.
            if (before > MIN_LOWERED_AGE_DAYS) {
                int after = before - AGE_LOWERING_STEP_DAYS;
                if (after < MIN_LOWERED_AGE_DAYS) after = MIN_LOWERED_AGE_DAYS;
                m_spMaxAge->store(after);
                // The value in CIni is kept equal to the shared one; the clean-up threads read
                // only the shared one.
                if (CIni* pIni = CIni::GetThisPtr(false)) pIni->m_nArchivMaxAgeInDays.store(after);
                CoreTrace("Hard drive of Archiv nearly full. m_nArchivMaxAgeInDays=m_nArchivMaxAgeInDays-5; "
                          "m_nArchivMaxAgeInDays= %i",
                          after);
                char text[128];
                std::snprintf(text, sizeof text, "Hard drive of Archiv nearly full. ArchivMaxAgeInDays= %i", after);
                CAppError(0, text, FN_ARCHIV).AddToList();
            }
        }

        // Started after a possible lowering, so this pass already works with the new limit. A
        // failed start is not reported and does not undo the archiving.
        StartArchiveCleanupThread(archiveDir, m_spMaxAge);
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (...) {
        CBasicError::FromCurrentException(FN_ARCHIV).AddToList();
    }
}
