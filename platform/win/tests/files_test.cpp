/*
 * Checks DOS wildcard matching and then the Win32-style file calls on real files. The tests act
 * through drive paths such as C:\\a\\src.txt and compare the outcome with the same file seen
 * through its native path under driveC_ or driveD_, so both the case-insensitive lookup and the
 * bytes on disk are covered. A refusal is checked by its return value and mostly by GetLastError
 * as well, which has to be read before another call can change it. Open handles are state shared
 * between the steps of a test: their share modes decide whether a later open or delete of that
 * file succeeds, so handles are closed before the next case starts.
 */
#include "platform/win/Files.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"
#include "platform/win/SystemTime.h"

#include "win_test_support.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

using namespace dcs::win;
using dcs::win::test::ReadBytes;
using dcs::win::test::WaitFor;
using dcs::win::test::WriteBytes;

namespace
{

class FilesTest : public dcs::win::test::IsolatedTest
{
  protected:
    // Returns the names in the order the search yields them, without sorting, so the callers'
    // expected lists fix that order too. No match and a missing folder both give an empty list.
    std::vector<std::string> FindAll(const std::string& pattern)
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAA d;
        HANDLE h = FindFirstFileA(pattern.c_str(), &d);
        if (h == INVALID_HANDLE_VALUE) return names;
        do
            names.push_back(d.cFileName);
        while (FindNextFileA(h, &d));
        // The loop ends on any FALSE, and only this code tells the end of the listing from a
        // failure halfway. It is read before FindClose, which could set another one.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(h));
        return names;
    }
    // The default disposition creates a missing file and opens an existing one, so the sharing
    // tests can start from either. The caller owns the returned handle and has to close it.
    HANDLE Open(const char* name, DWORD access, DWORD share, DWORD disposition = OPEN_ALWAYS)
    {
        return CreateFileA(name, access, share, nullptr, disposition, 0, nullptr);
    }
};

TEST(DosPattern, MatchesLikeWindows)
{
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"D700.xls", "D???.XLS", true},
        {"D7000.xls", "D???.XLS", false},
        {"D70.xls", "D???.XLS", true},
        {"README", "*.*", true},
        {"README", "*", true},
        {"README", "*.", true},
        {"a.txt", "*.", false},
        {"a.b.txt", "*.txt", true},
        {"file.xlsx", "*.xls", false},
        {"X.TXT", "*.txt", true},
        {"abc", "abc.*", true},
        {"abc.d", "abc.*", true},
        {"abcd", "abc.*", false},
        {"D999.XLS", "d*.xls", true},
        {"Template.xls", "D*.xls", false},
        {"a", "?", true},
        {"ab", "?", false},
        {".hidden", "*", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesDosPattern(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST_F(FilesTest, FindFirstFileListsMatchesWithData)
{
    // Every file holds its own name as content, which is where the size of 6 for README comes from
    // further down.
    for (const char* f : {"D700.xls", "D7000.xls", "d999.XLS", "README"})
        WriteBytes(driveC_ + "/Tpl/" + f, f);
    std::filesystem::create_directories(driveC_ + "/Tpl/Sub");
    EXPECT_EQ(FindAll("C:\\TPL\\D???.XLS"), (std::vector<std::string>{"D700.xls", "d999.XLS"}));
    // The expected order ignores case: d999.XLS comes before README, whereas plain byte order
    // would put the lower-case d after Sub. D700.xls precedes D7000.xls because the dot sorts
    // before the digit 0.
    EXPECT_EQ(FindAll("c:\\tpl\\*.*"),
              (std::vector<std::string>{".", "..", "D700.xls", "D7000.xls", "d999.XLS", "README", "Sub"}));
    EXPECT_EQ(FindAll("C:\\tpl\\readme"), (std::vector<std::string>{"README"}));
    EXPECT_EQ(FindAll("C:\\*"), (std::vector<std::string>{"Tpl"})); // no "." and ".." in a drive's root

    WIN32_FIND_DATAA d;
    // The two errors differ on purpose: an existing folder without a match gives file not found, a
    // folder that does not exist gives path not found.
    EXPECT_EQ(FindFirstFileA("C:\\Tpl\\*.doc", &d), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileA("C:\\NoDir\\*.*", &d), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    chmod((driveC_ + "/Tpl/README").c_str(), 0444);
    HANDLE h = FindFirstFileA("C:\\Tpl\\readme", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_EQ(d.nFileSizeLow, 6u);
    // The comparison is exact, so a read-only file must report this bit alone, with no normal or
    // archive bit beside it.
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    struct stat st;
    stat((driveC_ + "/Tpl/README").c_str(), &st);
    // A FILETIME counts units of 100 ns, coarser than the nanoseconds in st_mtim, so the expected
    // value is converted to the same unit before comparing.
    EXPECT_EQ(FileTimeToUInt64(d.ftLastWriteTime), FileTimeToUInt64(FileTimeFromTimespec(st.st_mtim)));
    h = FindFirstFileA("C:\\Tpl\\S*", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

// The steps build on one another: the files left by one block are the sources and obstacles of the
// next, so moving a step changes what the later ones see.
TEST_F(FilesTest, CopyMoveDeleteAndDirectories)
{
    WriteBytes(driveC_ + "/a/src.txt", "source");
    // A time far in the past, for access and modification alike, so that a copy stamped with the
    // current time would be noticed.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (driveC_ + "/a/src.txt").c_str(), old, 0);

    ASSERT_TRUE(CopyFileA("C:\\A\\SRC.TXT", "C:\\a\\copy.txt", TRUE));
    EXPECT_EQ(ReadBytes(driveC_ + "/a/copy.txt"), "source");
    struct stat st;
    stat((driveC_ + "/a/copy.txt").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000); // the last-write time travels with the copy
    // Different content makes a refused copy distinguishable from one that overwrote the target.
    WriteBytes(driveC_ + "/a/copy.txt", "other");
    EXPECT_FALSE(CopyFileA("C:\\a\\src.txt", "C:\\a\\COPY.TXT", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadBytes(driveC_ + "/a/copy.txt"), "other");
    ASSERT_TRUE(CopyFileA("C:\\a\\src.txt", "C:\\a\\COPY.TXT", FALSE));
    EXPECT_EQ(ReadBytes(driveC_ + "/a/copy.txt"), "source");
    EXPECT_FALSE(CopyFileA("C:\\a\\none.txt", "C:\\a\\x.txt", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A plain move does not replace an existing target, and its error is ERROR_ALREADY_EXISTS
    // where the copy above gives ERROR_FILE_EXISTS.
    EXPECT_FALSE(MoveFileA("C:\\a\\copy.txt", "C:\\a\\src.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(MoveFileExA("C:\\a\\copy.txt", "C:\\a\\src.txt", MOVEFILE_REPLACE_EXISTING));
    // Looked up without regard to case, the target name finds the source itself, which must not
    // count as an existing file in the way.
    ASSERT_TRUE(MoveFileA("C:\\a\\src.txt", "C:\\a\\SRC.TXT")); // a change of case only
    EXPECT_TRUE(std::filesystem::exists(driveC_ + "/a/SRC.TXT"));
    EXPECT_FALSE(std::filesystem::exists(driveC_ + "/a/src.txt"));
    // A rename cannot cross file systems, so a move between drives may need a copy followed by a
    // delete.
    ASSERT_TRUE(MoveFileA("C:\\a\\SRC.TXT", "D:\\moved.txt")); // to another drive (maybe another file system)
    EXPECT_EQ(ReadBytes(driveD_ + "/moved.txt"), "source");

    ASSERT_TRUE(CreateDirectoryA("C:\\a\\New", nullptr));
    EXPECT_FALSE(CreateDirectoryA("C:\\A\\NEW", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the last level is created; the parent C:\\x\\y is missing, so the call fails instead of
    // making the whole chain.
    EXPECT_FALSE(CreateDirectoryA("C:\\x\\y\\z", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WriteBytes(driveC_ + "/a/New/f", "1");
    // A folder with content is refused; the removal at the end succeeds only because the file in
    // it has been deleted first.
    EXPECT_FALSE(RemoveDirectoryA("C:\\a\\new"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    ASSERT_TRUE(DeleteFileA("C:\\a\\new\\F"));
    EXPECT_FALSE(DeleteFileA("C:\\a\\new\\F"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA("C:\\nodir\\F"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(RemoveDirectoryA("C:\\a\\new"));
}

TEST_F(FilesTest, ReadOnlyAttributeMapsToWriteBits)
{
    WriteBytes(driveC_ + "/ro.txt", "keep");
    chmod((driveC_ + "/ro.txt").c_str(), 0644);
    EXPECT_EQ(GetFileAttributesA("C:\\RO.TXT"), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    struct stat st;
    stat((driveC_ + "/ro.txt").c_str(), &st);
    // All write bits go, not just the owner's: 0644 becomes 0444.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);

    // Refused for root too, as on Windows.
    EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open("C:\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    WriteBytes(driveC_ + "/other.txt", "x");
    EXPECT_FALSE(CopyFileA("C:\\other.txt", "C:\\ro.txt", FALSE));
    EXPECT_EQ(ReadBytes(driveC_ + "/ro.txt"), "keep");

    // The mark has to be lifted before the delete below can succeed. Only the owner's write bit is
    // checked afterwards, so the bits of group and others are left open.
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    stat((driveC_ + "/ro.txt").c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_TRUE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA("C:\\"), FILE_ATTRIBUTE_DIRECTORY);

    WIN32_FILE_ATTRIBUTE_DATA info;
    ASSERT_TRUE(GetFileAttributesExA("C:\\other.txt", GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, 1u);
}

TEST_F(FilesTest, HandlesReadWriteSeekAndSize)
{
    HANDLE h = Open("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(GetFileSize(h, nullptr), 10u);
    // Four bytes back from the end of 10 is position 6, so the 8-byte read below returns just the
    // 4 bytes that are left, 6789, and reports n as 4.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "6789");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr)); // at the end: success with 0 bytes
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
    // The file is cut at the current position, which the seek has just set to 3.
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 3u);
    // A target before the start of the file is refused with an error of its own.
    EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_TRUE(FlushFileBuffers(h));
    FILETIME write{};
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &write));
    FILETIME past = FileTimeFromTimespec({1234567890, 0});
    EXPECT_TRUE(SetFileTime(h, &past, &past, &past));
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &write));
    EXPECT_EQ(FileTimeToUInt64(write), FileTimeToUInt64(past));
    EXPECT_TRUE(CloseHandle(h));

    EXPECT_EQ(Open("C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // CREATE_ALWAYS on an existing file succeeds and empties it, from 3 bytes to 0, yet still sets
    // ERROR_ALREADY_EXISTS. The last error therefore does not mean failure here; the handle
    // decides.
    h = Open("C:\\data.bin", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(GetFileSize(h, nullptr), 0u);
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr)); // opened for writing only
    CloseHandle(h);
    EXPECT_EQ(Open("C:\\missing.bin", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open("C:\\nodir\\x.bin", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, ShareModesInThisProcess)
{
    // Share mode 0 keeps out every further open, even a reader that shares everything, and
    // deletion too, until the handle is closed.
    HANDLE first = Open("C:\\shared.dat", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open("C:\\SHARED.DAT", GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Open("C:\\shared.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileA("C:\\shared.dat"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(first);

    // The check runs both ways: the second open succeeds only if its access is allowed by the
    // first handle's sharing and the first handle's access is allowed by its own. In the third row
    // the writer lets readers in, but the reader shares reading only and so does not tolerate the
    // writer.
    struct Case {
        DWORD access1, share1, access2, share2;
        bool second;
    } cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false}, // first denies writing
        {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false}, // second denies the writer
        {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const auto& c : cases) {
        HANDLE a = Open("C:\\shared.dat", c.access1, c.share1);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        HANDLE b = Open("C:\\shared.dat", c.access2, c.share2);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second)
            << c.access1 << "/" << c.share1 << " " << c.access2 << "/" << c.share2;
        if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
        // The handle must be gone before the next row, or its share mode would affect that row's
        // first open.
        CloseHandle(a);
    }
    HANDLE del = Open("C:\\shared.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(DeleteFileA("C:\\shared.dat")); // allowed by FILE_SHARE_DELETE
    CloseHandle(del);
}

TEST_F(FilesTest, FileOpensForReadingHonoursTheAskedSharing)
{
    HANDLE made = Open("C:\\held.dat", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    // This handle shares nothing, so leaving it open would make the checks below fail.
    CloseHandle(made);
    ASSERT_TRUE(CreateDirectoryA("C:\\folder", nullptr));
    EXPECT_TRUE(FileOpensForReading("C:\\HELD.DAT"));
    EXPECT_TRUE(FileOpensForReading("C:\\held.dat", 0));
    EXPECT_FALSE(FileOpensForReading("C:\\missing.dat"));
    EXPECT_FALSE(FileOpensForReading("C:\\folder"));
    EXPECT_FALSE(FileOpensForReading(""));

    // The same two-way rule with the asked access fixed to reading: in the first row the holder
    // writes and shares reading, and the asker shares writing, so both sides agree.
    struct Case {
        DWORD access, share; // of the handle already open
        DWORD askedShare;
        bool opens;
    } cases[] = {
        {GENERIC_WRITE, FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {GENERIC_WRITE, FILE_SHARE_READ, 0, false}, // no sharing: any other handle keeps it out
        {GENERIC_READ, FILE_SHARE_READ, 0, false},
        {GENERIC_READ, FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false}, // the holder denies readers
    };
    for (const auto& c : cases) {
        HANDLE held = Open("C:\\held.dat", c.access, c.share);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_EQ(FileOpensForReading("C:\\held.dat", c.askedShare), c.opens)
            << c.access << "/" << c.share << " asked " << c.askedShare;
        CloseHandle(held);
    }
}

// A helper process holds the file, so the refusal has to come from something both processes can
// see and not from a table in this one.
TEST_F(FilesTest, ShareModesAcrossProcesses)
{
    // The quotes keep a helper path with spaces in one piece. The string is not const because
    // CreateProcessA takes a writable command line.
    std::string cmd = std::string("\"") + DCS_WIN_TEST_HELPER + "\" hold C:\\locked.dat 0 3000";
    STARTUPINFOA si{};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // Without waiting for the ready file the test could open locked.dat before the helper holds
    // it.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(driveC_ + "/locked.dat.ready"); }));
    EXPECT_EQ(Open("C:\\locked.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    OFSTRUCT of{};
    // OpenFile reports its error in the OFSTRUCT as well, and that field is what is checked here.
    EXPECT_EQ(OpenFile("C:\\locked.dat", &of, OF_READ | OF_SHARE_DENY_NONE), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, ERROR_SHARING_VIOLATION);
    // Once the holder has ended, its claim must be gone, which the open below proves.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    HANDLE h = Open("C:\\locked.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(FilesTest, OpenFileAndTheLCalls)
{
    OFSTRUCT of{};
    HFILE f = OpenFile("C:\\l.dat", &of, OF_CREATE | OF_READWRITE | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(f, HFILE_ERROR);
    EXPECT_STREQ(of.szPathName, "C:\\l.dat");
    EXPECT_EQ(_lwrite(f, "hello world", 11), 11u);
    EXPECT_EQ(OpenFile("C:\\l.dat", &of, OF_READWRITE | OF_SHARE_EXCLUSIVE), HFILE_ERROR); // second exclusive open
    EXPECT_EQ(_llseek(f, 6, 0), 6);
    char buf[16] = {};
    // Position 6 of 11 leaves 5 bytes, fewer than the buffer holds. The buffer was zeroed, so the
    // text is terminated for the string comparison.
    EXPECT_EQ(_lread(f, buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(_llseek(f, 5, 0), 5);
    EXPECT_EQ(_lwrite(f, "", 0), 0u); // cuts the file here
    // Origin 2 is the end of the file, so the returned position is its size after the cut, 5
    // instead of 11.
    EXPECT_EQ(_llseek(f, 0, 2), 5);
    EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(ReadBytes(driveC_ + "/l.dat"), "hello");

    // With OF_EXIST and OF_DELETE the result 1 only signals success; it is not a handle to be
    // closed.
    EXPECT_EQ(OpenFile("C:\\L.DAT", &of, OF_EXIST), 1);
    HFILE r = _lopen("C:\\l.dat", OF_READ | OF_SHARE_DENY_WRITE);
    ASSERT_NE(r, HFILE_ERROR);
    EXPECT_EQ(_lopen("C:\\l.dat", OF_WRITE | OF_SHARE_DENY_NONE), HFILE_ERROR);
    _lclose(r);
    EXPECT_EQ(OpenFile("C:\\l.dat", &of, OF_DELETE), 1);
    EXPECT_EQ(OpenFile("C:\\l.dat", &of, OF_READ), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, DiskFreeSpace)
{
    ULARGE_INTEGER avail{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:", &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(avail.QuadPart, total.QuadPart);
    // Points drive Q: at a folder that does not exist, to get the path error from a drive that is
    // configured. The setting is taken back at the end so that it does not reach later tests.
    SetEnv("DCS_DRIVE_Q", root_ + "/nowhere");
    EXPECT_FALSE(GetDiskFreeSpaceExA("Q:\\", &avail, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    SetEnv("DCS_DRIVE_Q", std::nullopt);
}

// The first call creates the file; the second finds it under another spelling and must replace it,
// not add a second file whose name differs in case.
TEST_F(FilesTest, ReplaceFileContentsIsAtomicAndRespectsReadOnly)
{
    ASSERT_TRUE(ReplaceFileContents("C:\\result.csv", "a;b\r\n"));
    EXPECT_EQ(ReadBytes(driveC_ + "/result.csv"), "a;b\r\n");
    ASSERT_TRUE(ReplaceFileContents("c:\\RESULT.CSV", "c;d\r\n"));
    EXPECT_EQ(ReadBytes(driveC_ + "/result.csv"), "c;d\r\n");
    // On POSIX, renaming over a file needs write permission on the folder, not on the file, so the
    // read-only mark has to be honoured by a check of its own.
    SetFileAttributesA("C:\\result.csv", FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(ReplaceFileContents("C:\\result.csv", "x"));
    EXPECT_EQ(ReadBytes(driveC_ + "/result.csv"), "c;d\r\n");
}

} // namespace
