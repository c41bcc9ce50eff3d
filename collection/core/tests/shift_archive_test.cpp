// Shift directories, archive and the archive clean-up.
#include "collection/core/ShiftArchive.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/Files.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace
{

namespace fs = std::filesystem;
using dcs_test::CoreTest;
using dcs_test::DriveDir;

// A missing directory and an empty one both give an empty set, so a test that cares about the
// difference has to check existence separately. Subdirectories are listed like files, which lets
// the same helper check the layout of the installation folder.
std::set<std::string> Names(const fs::path& dir)
{
    std::set<std::string> names;
    if (!fs::is_directory(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so comparing with a non-empty text also proves that the file exists.
std::string Read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Free space of the archive drive as the tests want it.
ULONGLONG g_available = ~0ULL;
bool g_freeSpaceFails = false;
// Installed in place of the real query as a plain function pointer, which is why its answers come
// from globals instead of fixture members. The path is ignored, so every archive folder sees the
// same free space.
BOOL FakeFreeSpace(const char*, ULONGLONG* pAvailable)
{
    // On failure the output stays untouched and the last error is set, as a Win32 call would do
    // it.
    if (g_freeSpaceFails) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    *pAvailable = g_available;
    return TRUE;
}

// An installation folder T:\DCS with ZDcs.ini and Shift.1 to Shift.3, an archive T:\Archiv.
class ShiftArchiveTest : public CoreTest
{
  protected:
    // The two globals outlive a single test, so they are set back here; otherwise a test that
    // simulates a full disk or a failing query would influence the next one. The number of
    // directories created must match the default of three in Make().
    void SetUp() override
    {
        CoreTest::SetUp();
        g_available = ~0ULL;
        g_freeSpaceFails = false;
        SetArchiveFreeSpaceQuery(&FakeFreeSpace);
        drive.Write("DCS/ZDcs.ini", "[general]\n");
        for (int n = 1; n <= 3; ++n)
            fs::create_directories(Dcs() / ("Shift." + std::to_string(n)));
        SYSTEMTIME st{};
        st.wYear = 2007;
        st.wMonth = 3;
        st.wDay = 1;
        st.wHour = 6;
        // File ages are counted from this fixed time, 01.03.2007 06:00. The dates in the file
        // names of the tests are chosen relative to it.
        dcs::clock::SetClockForTest(st);
    }
    void TearDown() override
    {
        // Clean-ups run on their own threads and can outlast the test body. They must have ended
        // before the clock and the free space query are switched back, or a late one would work
        // with the wrong time.
        EXPECT_TRUE(WaitForArchiveCleanups(10000));
        dcs::clock::ResetClockForTest();
        SetArchiveFreeSpaceQuery(nullptr);
        CoreTest::TearDown();
    }
    fs::path Dcs() const { return drive.Native() / "DCS"; }
    fs::path Shift(int n) const { return Dcs() / ("Shift." + std::to_string(n)); }
    fs::path Archive() const { return drive.Native() / "Archiv"; }
    // The defaults describe the normal case: a limit of 150 days and three shift directories, so
    // Shift.3 is the oldest. Every call gives a new object that starts with its own age limit.
    CShiftArchive Make(int nMaxAge = 150, const char* pszArchive = "T:\\Archiv", int nShiftDirs = 3)
    {
        return CShiftArchive("T:\\DCS\\ZDcs.ini", nShiftDirs, pszArchive, nMaxAge);
    }
    void Put(int shift, const std::string& name, const std::string& content)
    {
        drive.Write("DCS/Shift." + std::to_string(shift) + "/" + name, content);
    }

    DriveDir drive;
};

TEST_F(ShiftArchiveTest, RotationMovesEveryShiftOneDownAndArchivesTheOldest)
{
    Put(1, "D700_010307_A1.XLS", "running");
    Put(1, "H700_010307_A1.CSV", "running history");
    Put(2, "D700_280207_C1.XLS", "previous");
    Put(3, "D700_280207_B1.XLS", "oldest");
    Put(3, "T700_280207_B1.CSV", "oldest trend");

    CShiftArchive archive = Make();
    archive.MoveDirectories();
    ASSERT_TRUE(WaitForArchiveCleanups(10000));

    // The message after << is evaluated only when the check fails, so Errors()[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(Errors().empty()) << Errors()[0].strExtMsg;
    EXPECT_TRUE(Names(Shift(1)).empty());
    // Needed beside the check above, because Names() would also be empty if Shift.1 had not been
    // created again.
    EXPECT_TRUE(fs::is_directory(Shift(1)));
    EXPECT_EQ(Names(Shift(2)), (std::set<std::string>{"D700_010307_A1.XLS", "H700_010307_A1.CSV"}));
    EXPECT_EQ(Names(Shift(3)), (std::set<std::string>{"D700_280207_C1.XLS"}));
    EXPECT_EQ(Names(Archive()), (std::set<std::string>{"D700_280207_B1.XLS", "T700_280207_B1.CSV"}));
    EXPECT_EQ(Read(Archive() / "D700_280207_B1.XLS"), "oldest");
    // One spelling on disk: no upper-case twin, no leftover rotation directory.
    EXPECT_EQ(Names(Dcs()), (std::set<std::string>{"Shift.1", "Shift.2", "Shift.3", "ZDcs.ini"}));

    // A second shift change goes on in the same way.
    Put(1, "D700_010307_B1.XLS", "next");
    // Shift.2 with its two files becomes Shift.3, and the one file that was in Shift.3 joins the
    // two already archived, which makes three. All of them are a day old at most, so a clean-up
    // running meanwhile removes none of them.
    archive.MoveDirectories();
    EXPECT_EQ(Names(Shift(2)), (std::set<std::string>{"D700_010307_B1.XLS"}));
    EXPECT_EQ(Names(Shift(3)).size(), 2u);
    EXPECT_EQ(Names(Archive()).size(), 3u);
    EXPECT_EQ(Names(Dcs()).size(), 4u);
}

TEST_F(ShiftArchiveTest, AgeLimitZeroSwitchesTheArchiveOff)
{
    Put(3, "D700_280207_B1.XLS", "oldest");
    CShiftArchive archive = Make(0);
    archive.MoveDirectories();
    EXPECT_TRUE(Errors().empty());
    // With a limit of 0 not even the archive folder is created, yet the rotation still runs and
    // the oldest files are dropped without an error.
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_TRUE(Names(Shift(2)).empty()); // the oldest shift's files are gone
    EXPECT_TRUE(Names(Shift(3)).empty());
}

TEST(ResultFileNames, DateStamps)
{
    struct Case {
        const char* name;
        bool ok;
        int day, month, year;
    };
    // Two-digit years turn over between 79 and 80: 150679 is read as 2079, 150680 as 1980. The
    // accepted names also show that case does not matter, that a leading path is skipped, that the
    // extension may be missing and that the name part may itself contain an underscore.
    const Case cases[] = {
        {"D123_311299_A1.XLS", true, 31, 12, 1999},
        {"D123_010107_A1.XLS", true, 1, 1, 2007},
        {"h700_150679_c12.csv", true, 15, 6, 2079},
        {"T700_150680_B3.CSV", true, 15, 6, 1980},
        {"T:\\ARCHIV\\D123_311299_A1-2.XLS", true, 31, 12, 1999},
        {"D_A_311299_A1", true, 31, 12, 1999},
        {"notes.txt", false},
        {"X123_311299_A1.XLS", false},      // not a result kind
        {"D_311299_A1.XLS", false},         // no name part
        {"D123_31129_A1.XLS", false},       // five digits
        {"D123_3112X9_A1.XLS", false},      // not digits
        {"D123_311299_A.XLS", false},       // no counter
        {"D123_311299_1.XLS", false},       // no shift letter
        {"D123_311299_A1 copy.XLS", false}, // something else after the counter
        {"D123_310299_A1.XLS", false},      // no such day
        {"D123_001399_A1.XLS", false},      // no such month
        {"D123_290200_A1.XLS", true, 29, 2, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int d = 0, m = 0, y = 0;
        // ASSERT ends the whole test at the first wrong verdict, so the remaining cases are not
        // run then; SCOPED_TRACE names the one that failed.
        ASSERT_EQ(ParseResultFileDate(c.name, d, m, y), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(d, c.day);
        EXPECT_EQ(m, c.month);
        EXPECT_EQ(y, c.year);
    }
    // The number goes in front of the extension, or at the end if there is none.
    EXPECT_EQ(MakeDuplicateName("D123_311299_A1.XLS", 2), "D123_311299_A1-2.XLS");
    EXPECT_EQ(MakeDuplicateName("H1_311299_A1", 1), "H1_311299_A1-1");
    int d, m, y;
    // A duplicate name must still parse as a result file, otherwise the clean-up would never
    // delete renamed files from the archive.
    EXPECT_TRUE(ParseResultFileDate(MakeDuplicateName("T9_010203_C4.CSV", 12), d, m, y));
}

// Age comes from the date in the name, not from the file time: all these files are written just
// now. The distance counts in both directions, so 010308, 366 days ahead, goes just like a file
// that is too old.
TEST_F(ShiftArchiveTest, CleanupDeletesOnlyOldResultFiles)
{
    // Now: 01.03.2007 06:00. Limit 30 days.
    fs::create_directories(Archive());
    drive.Write("Archiv/D123_311299_A1.XLS", "old");       // 7 years: goes
    drive.Write("Archiv/H123_010107_A1.CSV", "59 days");   // goes
    drive.Write("Archiv/T123_290107_A1.CSV", "31 days");   // goes
    drive.Write("Archiv/T123_300107_A1.CSV", "30 days");   // stays (not more than 30)
    drive.Write("Archiv/D123_010307_A1-1.XLS", "today");   // stays
    drive.Write("Archiv/D123_010308_A1.XLS", "a year on"); // future beyond the limit: goes
    drive.Write("Archiv/notes.txt", "keep");               // not a result file: stays
    drive.Write("Archiv/D123_311299_A1.bak_copy", "keep"); // stays
    drive.Write("Archiv/D123_ABCDEF_A1.XLS", "keep");      // stays
    drive.Write("Archiv/RO_D.XLS", "keep");
    drive.Write("Archiv/D700_010199_B2.XLS", "read-only and old");
    // Windows refuses to delete a read-only file, so the clean-up has to clear the attribute
    // first. The file is missing from the expected set below, which proves that it does.
    ASSERT_TRUE(::SetFileAttributesA("T:\\Archiv\\D700_010199_B2.XLS", FILE_ATTRIBUTE_READONLY));

    std::atomic<int> limit{30};
    // Called directly, the pass runs on the test's own thread, so the result can be checked
    // without waiting.
    ArchiveCleanupPass("T:\\Archiv", limit);
    EXPECT_EQ(Names(Archive()), (std::set<std::string>{"T123_300107_A1.CSV", "D123_010307_A1-1.XLS", "notes.txt",
                                                       "D123_311299_A1.bak_copy", "D123_ABCDEF_A1.XLS", "RO_D.XLS"}));

    // A negative limit reads as a very large unsigned number: every dated file stays.
    drive.Write("Archiv/D123_311299_A1.XLS", "old");
    // As a 32-bit unsigned number -5 is 4294967291, far above the 2617 days between 31.12.1999 and
    // the test clock.
    limit = -5;
    ArchiveCleanupPass("T:\\Archiv", limit);
    EXPECT_TRUE(fs::exists(Archive() / "D123_311299_A1.XLS"));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ShiftArchiveTest, CleanupRunsAfterTheArchiveOnItsOwnThread)
{
    fs::create_directories(Archive());
    drive.Write("Archiv/D123_311299_A1.XLS", "old");
    drive.Write("Archiv/notes.txt", "keep");
    // The temporary object is destroyed at the end of this statement while the clean-up may still
    // be running, so the thread must not depend on the object's lifetime. Shift.3 is empty here,
    // which shows that the clean-up starts even when there is nothing to archive.
    Make().MoveDirectories();
    ASSERT_TRUE(WaitForArchiveCleanups(10000));
    EXPECT_EQ(Names(Archive()), (std::set<std::string>{"notes.txt"}));
}

TEST_F(ShiftArchiveTest, NameCollisionKeepsBothFiles)
{
    fs::create_directories(Archive());
    drive.Write("Archiv/D123_010307_A1.XLS", "archived before");
    drive.Write("Archiv/D123_010307_A1-1.XLS", "archived before, twice");
    Put(3, "D123_010307_A1.XLS", "newer");
    // The plain name and -1 are both taken, so the newcomer gets the next free number, -2, and
    // neither older file is overwritten.
    Make().MoveDirectories();
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(Read(Archive() / "D123_010307_A1.XLS"), "archived before");
    EXPECT_EQ(Read(Archive() / "D123_010307_A1-2.XLS"), "newer");
}

TEST_F(ShiftArchiveTest, NearlyFullDiskLowersTheLimitDownToOneDay)
{
    g_available = 999; // 10 x 100 bytes do not fit
    CShiftArchive archive = Make(150);
    std::vector<int> seen;
    for (int i = 0; i < 33; ++i) {
        // Each round needs a new spreadsheet in Shift.3, because HandleArchiv() empties the
        // directory and without a spreadsheet there is no estimate that could lower the limit.
        Put(3, "D700_010307_A" + std::to_string(i) + ".XLS", std::string(100, 'x'));
        archive.HandleArchiv();
        seen.push_back(archive.GetArchivMaxAgeInDays());
    }
    ASSERT_EQ(seen.size(), 33u);
    EXPECT_EQ(seen[0], 145);
    // After round i the limit is 150 - 5 * (i + 1): 145 for i = 0 and 5 for i = 28. Round 29 would
    // reach 0, which means no archive at all, so it is held at 1.
    EXPECT_EQ(seen[28], 5);
    EXPECT_EQ(seen[29], 1);
    EXPECT_EQ(seen[32], 1);
    EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 1);
    // Each lowering is reported (30 of them), no report once the floor is reached.
    EXPECT_EQ(Errors().size(), 30u);
    // The newest error comes first, so this is the last lowering, to 1. The trace searched for
    // below belongs to the first one, to 145.
    EXPECT_EQ(Errors()[0].strExtMsg, "Hard drive of Archiv nearly full. ArchivMaxAgeInDays= 1");
    EXPECT_EQ(Errors()[0].strFunction, "CDcs::HandleArchiv");
    const auto traces = dcs_test::CapturedTraces();
    EXPECT_NE(std::find(traces.begin(), traces.end(),
                        "Hard drive of Archiv nearly full. m_nArchivMaxAgeInDays=m_nArchivMaxAgeInDays-5; "
                        "m_nArchivMaxAgeInDays= 145"),
              traces.end());

    // A limit that is no multiple of 5 stops at 1 too; enough room lowers nothing; a spreadsheet
    // file sets the estimate, other files do not.
    CShiftArchive odd = Make(3);
    // At 100000 bytes this file is far bigger than the 999 free bytes, yet the limit stays at 3
    // because it is no spreadsheet. The spreadsheet that follows lowers it: 3 - 5 is below the
    // floor, so it becomes 1.
    Put(3, "H700_010307_A1.CSV", std::string(100000, 'x'));
    odd.HandleArchiv();
    EXPECT_EQ(odd.GetArchivMaxAgeInDays(), 3);
    Put(3, "D700_010307_Z1.XLS", std::string(100, 'x'));
    odd.HandleArchiv();
    EXPECT_EQ(odd.GetArchivMaxAgeInDays(), 1);
    // Exactly the 10 x 100 bytes needed: equal counts as enough room, only less lowers the limit.
    g_available = 1000;
    CShiftArchive roomy = Make(150);
    Put(3, "D700_010307_Y1.XLS", std::string(100, 'x'));
    roomy.HandleArchiv();
    EXPECT_EQ(roomy.GetArchivMaxAgeInDays(), 150);
}

TEST_F(ShiftArchiveTest, FailedFreeSpaceQuerySkipsTheArchiveForThisChangeOnly)
{
    Put(1, "D700_010307_A1.XLS", "running");
    Put(3, "D700_280207_B1.XLS", "oldest");
    g_freeSpaceFails = true;
    Make().MoveDirectories();
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].nErrorType, 2); // system error
    EXPECT_EQ(Errors()[0].strExtMsg, "GetDiskFreeSpaceEx() failed. ArchivDir= T:\\Archiv");
    EXPECT_EQ(Errors()[0].strFunction, "CDcs::HandleArchiv");
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_EQ(Names(Shift(2)), (std::set<std::string>{"D700_010307_A1.XLS"}));

    g_freeSpaceFails = false;
    Put(3, "D700_280207_C1.XLS", "next oldest");
    Make().MoveDirectories();
    // Only the second file arrives. The one from the failed change was not kept for later; it left
    // Shift.3 with the rotation and is lost.
    EXPECT_EQ(Names(Archive()), (std::set<std::string>{"D700_280207_C1.XLS"}));
}

TEST_F(ShiftArchiveTest, BadArchiveAndMissingShiftDirAreReportedAndTheChangeGoesOn)
{
    // The archive folder cannot be created (a level is a file) and the oldest shift's
    // directory is missing.
    drive.Write("BLOCK", "file");
    Put(1, "D700_010307_A1.XLS", "running");
    Put(2, "D700_280207_C1.XLS", "previous");
    fs::remove_all(Shift(3));
    // Windows ignores case in names, so Block in this path meets the file BLOCK and the folder
    // below it cannot be created.
    Make(150, "T:\\Block\\Archiv").MoveDirectories();

    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 3u);
    // Newest first: the two rotations without a source, then the archive.
    EXPECT_EQ(errors[0].lErrorNo, 31);
    EXPECT_EQ(errors[0].strFunction, "CDcs::MoveDirectories");
    EXPECT_NE(errors[0].strExtMsg.find("IDS_DIR_NAMES"), std::string::npos); // no text file here
    EXPECT_EQ(errors[1].lErrorNo, 31);
    EXPECT_EQ(errors[2].lErrorNo, 0);
    EXPECT_EQ(errors[2].strFunction, "CFileName::CreatePath");
    // The shift change went on: Shift.1 is free for the next shift, the others moved down.
    EXPECT_TRUE(Names(Shift(1)).empty());
    EXPECT_EQ(Names(Shift(2)), (std::set<std::string>{"D700_010307_A1.XLS"}));
    EXPECT_EQ(Names(Shift(3)), (std::set<std::string>{"D700_280207_C1.XLS"}));
    // Shift.3 was missing at the start, but all three directories exist again afterwards, so the
    // next change finds a complete set.
    EXPECT_EQ(Names(Dcs()), (std::set<std::string>{"Shift.1", "Shift.2", "Shift.3", "ZDcs.ini"}));
}

TEST_F(ShiftArchiveTest, ShiftDirEmptyIgnoresDotNamesAndReportsAMissingDir)
{
    CShiftArchive archive = Make();
    EXPECT_EQ(archive.ShiftDir(2), "T:\\DCS\\Shift.2");
    // The check looks at Shift.1, the running shift, as the files put there below show.
    EXPECT_TRUE(archive.IsShiftDirEmpty());
    Put(1, ".lock", "");
    EXPECT_TRUE(archive.IsShiftDirEmpty());
    Put(1, "D700_010307_A1.XLS", "x");
    EXPECT_FALSE(archive.IsShiftDirEmpty());
    // Proves that no error came from the calls so far, so the single one counted at the end
    // belongs to the missing directory. That case still answers "empty".
    EXPECT_TRUE(Errors().empty());
    fs::remove_all(Shift(1));
    EXPECT_TRUE(archive.IsShiftDirEmpty());
    EXPECT_EQ(Errors().size(), 1u);
}

} // namespace
