// File names, program start, patterns and number lists, line splitting, date and time texts.
#include "collection/core/FileName.h"
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/SplitLineObj.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "foundation/StdText.h"

#include <stdexcept>

namespace
{

using dcs_test::CoreTest;
using dcs_test::DriveDir;

// ---------------------------------------------------------------------------------------------
// CFileName
// ---------------------------------------------------------------------------------------------

TEST(FileName, SplitTable)
{
    // withFile decides what the last part of the path is: "c:\data" gives directory "\" and file
    // "DATA" with it, but directory "\DATA\" and no file without it.
    struct Case {
        const char* path;
        bool withFile;
        const char* head;
        const char* dir;
        const char* file;
    };
    // Parts come out in upper case, and the head is a drive or a server name. The relative rows
    // fix the leading backslash: "data\sub" as a directory gets none, while "sub" and the
    // directory of "data\f.x" do.
    const Case cases[] = {
        {"c:\\data\\file.txt", true, "C:", "\\DATA\\", "FILE.TXT"},
        {"c:\\data", true, "C:", "\\", "DATA"},
        {"c:\\data", false, "C:", "\\DATA\\", ""},
        {"c:\\data\\", false, "C:", "\\DATA\\", ""},
        {"\\\\srv\\share\\dir\\f.x", true, "\\\\SRV", "\\SHARE\\DIR\\", "F.X"},
        {"\\\\srv", true, "\\\\SRV", "\\", ""},
        {"data\\sub", false, "", "DATA\\SUB\\", ""},
        {"data\\f.x", true, "", "\\DATA\\", "F.X"},
        {"c:file.txt", true, "C:", "\\", "FILE.TXT"},
        {"sub", false, "", "\\SUB\\", ""},
        {"", true, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const CFileName name(c.path, c.withFile);
        EXPECT_EQ(name.GetHead(), c.head);
        EXPECT_EQ(name.GetDirectory(), c.dir);
        EXPECT_EQ(name.GetFileName(), c.file);
        // The directory brings its own backslashes, so the full name is the three parts joined
        // with nothing between them.
        EXPECT_EQ(name.GetFullName(), std::string(c.head) + c.dir + c.file);
    }
}

TEST(FileName, PartsAreReplacedAndExtended)
{
    CFileName name("c:\\result\\shift.1\\m01.csv", true);
    // Only the last part of the argument is used; its drive and directory are ignored.
    name.SetFileName("d:\\other\\trend.csv");
    EXPECT_EQ(name.GetFullName(), "C:\\RESULT\\SHIFT.1\\TREND.CSV");
    // The reverse case: the whole argument is taken as head and directory, and the file name
    // stays.
    name.SetPath("d:\\archiv");
    EXPECT_EQ(name.GetFullName(), "D:\\ARCHIV\\TREND.CSV");
    name.AddSubDir("2026\\03");
    EXPECT_EQ(name.GetFullName(), "D:\\ARCHIV\\2026\\03\\TREND.CSV");
    // A leading backslash in the argument must not end up doubled in the directory.
    name.AddSubDir("\\x");
    EXPECT_EQ(name.GetDirectory(), "\\ARCHIV\\2026\\03\\X\\");
    const CFileName copy = name;
    EXPECT_EQ(copy.GetFullName(), name.GetFullName());
}

class FileNameDisk : public CoreTest
{
  protected:
    DriveDir drive;
};

TEST_F(FileNameDisk, CreateListAndDeleteWithoutTouchingTheCurrentDirectory)
{
    const std::filesystem::path cwd = std::filesystem::current_path();
    CFileName dir("t:\\archiv\\dcs\\2026", false);
    EXPECT_FALSE(dir.DirExists());
    // Creates the missing levels one below the other, in the upper-case spelling the class stores.
    dir.CreatePath();
    EXPECT_TRUE(dir.DirExists());
    EXPECT_TRUE(std::filesystem::is_directory(drive.Native() / "ARCHIV" / "DCS" / "2026"));

    drive.Write("ARCHIV/DCS/2026/dM01_260301_A1.xls", "x");
    drive.Write("ARCHIV/DCS/2026/hM01_260301_A1.csv", "abc");
    drive.Write("ARCHIV/DCS/2026/.hidden", "h");
    CFileName pattern("t:\\archiv\\dcs\\2026\\*.*", true);
    std::vector<std::string> files;
    // Three files lie there, but the one whose name starts with a dot is not listed.
    EXPECT_EQ(pattern.FindFiles(files), 2);
    ASSERT_EQ(files.size(), 2u);
    // Compares only the common beginning, since either of the two files may come first.
    EXPECT_EQ(files[0].substr(0, 17), "T:\\ARCHIV\\DCS\\202");
    CFileName csvOnly("t:\\archiv\\dcs\\2026\\*.csv", true);
    // The same vector is used again and must hold this result alone, not three names.
    EXPECT_EQ(csvOnly.FindFiles(files), 1);
    // The directory part is in upper case while the file name keeps its spelling on disk. Callers
    // must not compare it with a name taken from a CFileName letter by letter.
    EXPECT_EQ(files[0], "T:\\ARCHIV\\DCS\\2026\\hM01_260301_A1.csv");

    // Written in another case than on disk and stored in upper case, yet the file is found and its
    // 3 bytes are counted.
    CFileName file("t:\\archiv\\dcs\\2026\\hm01_260301_a1.csv", true);
    EXPECT_TRUE(file.FileExists());
    EXPECT_EQ(file.getFileSize(), 3u);
    EXPECT_EQ(std::filesystem::current_path(), cwd);

    // Removes the directory with its files, the hidden one included; a directory that still held
    // it could not be deleted.
    EXPECT_EQ(dir.DeleteDir(), S_OK);
    EXPECT_FALSE(std::filesystem::exists(drive.Native() / "ARCHIV" / "DCS" / "2026"));
    EXPECT_EQ(dir.DeleteDir(), S_OK); // nothing left to delete
    EXPECT_TRUE(Errors().empty());
}

TEST_F(FileNameDisk, MissingThingsAreReported)
{
    CFileName missing("t:\\nowhere\\*.*", true);
    // Starts with an entry, so the test shows that a failed search empties the vector too and
    // leaves no old names to work on.
    std::vector<std::string> files{"stale"};
    EXPECT_EQ(missing.FindFiles(files), 0);
    EXPECT_TRUE(files.empty());
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].strFunction, "CFileName::ChangeIntoDir");
    EXPECT_EQ(Errors()[0].strExtMsg, "T:\\NOWHERE\\");

    CFileName noFile("t:\\nofile.txt", true);
    EXPECT_FALSE(noFile.FileExists());
    EXPECT_EQ(noFile.getFileSize(), 0u);
    // FileExists reports nothing for a missing file, while getFileSize records an error and
    // returns 0. Index 0 is the newest error.
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors()[0].lErrorNo, 2);
    EXPECT_EQ(Errors()[0].strFunction, "CFileName::getFileSize");

    // A level that is a file cannot become a directory.
    drive.Write("BLOCK", "file");
    CFileName blocked("t:\\block\\sub", false);
    try {
        blocked.CreatePath();
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 0);
        // The message names the level that failed, not the full path "T:\BLOCK\SUB\".
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "T:\\BLOCK");
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CFileName::CreatePath");
    }
}

// ---------------------------------------------------------------------------------------------
// StartPrg
// ---------------------------------------------------------------------------------------------

class StartPrgTest : public CoreTest
{
};

TEST_F(StartPrgTest, ExitCodesAndFailures)
{
    EXPECT_EQ(StartPrg("true"), 0);
    const auto traces = dcs_test::CapturedTraces();
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces[0], "Start StartPrg, cmd:'true'");
    EXPECT_EQ(traces[1], "End StartPrg, lExitCode:'0'");

    struct Case {
        const char* command;
        const char* what;
    };
    // A bad exit code, a program that cannot be started and an empty command all end in the same
    // error 58. The return value of StartPrg is thus of use only for success.
    const Case cases[] = {
        {"false", "exit code 1"},
        {"no-such-program-dcs --x", "not started"},
        {"", "empty command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            StartPrg(c.command);
            FAIL() << "no error";
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, 58);
            EXPECT_EQ(e.GetErrorInfo().strFunction, "StartPrg");
            EXPECT_NE(e.GetErrorInfo().strExtMsg.find(c.command), std::string::npos);
        }
    }
}

TEST_F(StartPrgTest, ErrorTextsComeFromTheTextFile)
{
    DriveDir drive;
    // The "%s" takes the command and the "%lu" the exit code. Their order in the text must match
    // the order in which StartPrg passes them.
    drive.Write("DCS/ZDcs_1033.txt", "[Errors]\n58a=Program '%s' ended with exit code %lu.\n");
    CStdText text;
    // The text file name comes from the module path: "ZDcs.exe" with language 1033 leads to
    // "ZDcs_1033.txt" in the same directory.
    ASSERT_EQ(text.InitFromModulePath("t:\\dcs\\ZDcs.exe", 1033), S_OK);
    try {
        // The quotes hold "exit 3" together as one argument of sh; split at the blank, sh would
        // run a bare exit.
        StartPrg("sh -c \"exit 3\"");
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "Program 'sh -c \"exit 3\"' ended with exit code 3.");
    }
}

TEST_F(StartPrgTest, TimeOutLeavesTheProgramRunning)
{
    DriveDir drive;
    const std::string marker = (drive.Native() / "done").string();
    // The program outlives the wait and still finishes its work afterwards.
    const std::string command = "sh -c \"sleep 1; touch '" + marker + "'\"";
    try {
        // Waits 100 ms for a program that takes at least a second, so the time-out comes first.
        StartPrg(command, 100);
        FAIL() << "no time-out";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 58);
        EXPECT_NE(e.GetErrorInfo().strExtMsg.find(command), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Waits up to 100 times 50 ms for the marker. It appears only if the time-out left the program
    // alone instead of ending it.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
        ::usleep(50000);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(StartPrgTest, CommandIsNoShellLine)
{
    DriveDir drive;
    const std::string marker = (drive.Native() / "injected").string();
    // ";" is part of an argument, not a second command.
    EXPECT_THROW(StartPrg("true; touch " + marker), CBasicError);
    // With the blank, the program is "true" and ";" is its first argument. In the call above,
    // "true;" is itself the program name and cannot be started.
    EXPECT_EQ(StartPrg("true ; touch " + marker), 0); // all after "true" are arguments of true
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// ---------------------------------------------------------------------------------------------
// Patterns and number lists
// ---------------------------------------------------------------------------------------------

TEST(MatchPattern, Table)
{
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    // "$" takes a run of characters that does not go past a ".": in "M01.STATUS" the pattern
    // "M$.STATUS" lets it take "01". The run may be empty between two characters, as in "a$b" for
    // "ab", but not once the name has ended, as in "M01$" for "M01". Case counts, and the pattern
    // must cover the whole name.
    const Case cases[] = {
        {"M01.STATUS", "M$.STATUS", true},
        {"M01.STATUS", "M$", false},
        {"M01.XSTATUS", "M$.STATUS", false},
        {"M01.STATUS", "M01.STATUS", true},
        {"M01.STATUS", "m01.status", false},
        {"M01.STATUS", "$.STATUS", true},
        {"M01", "M01$", false},
        {"", "", true},
        {"", "$", false},
        {"A.B.C", "$.C", false}, // the run ends at the first "."
        {"ab", "a$b", true},
        {"ab", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchPattern(c.name, c.pattern), c.match) << c.name << " / " << c.pattern;
}

TEST(IsInRangeList, Table)
{
    struct Case {
        const char* list;
        long n;
        bool in;
    };
    // Both ends of a range belong to it. A range without an end, "3-", holds only 3, and an empty
    // entry ends the list, so the 3 in "1,,3" is not found. An empty list holds no number, not
    // even 0.
    const Case cases[] = {
        {"1,3-5", 4, true}, {"1,3-5", 1, true},  {"1,3-5", 2, false}, {"1,3-5", 5, true}, {"1,3-5", 6, false},
        {"1,3-", 3, true},  {"1,3-", 4, false},  {"", 0, false},      {"", 1, false},     {"1,,3", 3, false},
        {"7", 7, true},     {"10-20", 10, true}, {"10-20", 9, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsInRangeList(c.list, c.n), c.in) << c.list << " / " << c.n;
}

TEST(ReplaceObjectName, OnePass)
{
    EXPECT_EQ(ReplaceObjectName("$$$.Speed", "M01"), "M01.Speed");
    // Both places are filled, and the percent signs stay as they are for whoever formats the text
    // later.
    EXPECT_EQ(ReplaceObjectName("$$$.Rej$$$%%", "A"), "A.RejA%%");
    EXPECT_EQ(ReplaceObjectName("$$$.X", "$$$"), "$$$.X"); // the name part is not expanded again
    EXPECT_EQ(ReplaceObjectName("$$$.X", "$$"), "$$.X");
    EXPECT_EQ(ReplaceObjectName("Sys.Language", "M01"), "Sys.Language");
}

// ---------------------------------------------------------------------------------------------
// CSplitLineObj
// ---------------------------------------------------------------------------------------------

TEST(SplitLineObj, FieldsAndLimits)
{
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    };
    // A separator at the end opens no further field, but one in the middle or at the start does,
    // even if the field is empty. There is always at least one field: an empty line and a lone ";"
    // both give one empty text.
    const Case cases[] = {
        {"a;b;", {"a", "b"}}, {"a;;b", {"a", "", "b"}}, {"", {""}}, {";", {""}}, {"x", {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const CSplitLineObj split(c.line, ";");
        ASSERT_EQ(split.GetCount(), static_cast<int>(c.fields.size()));
        for (std::size_t i = 0; i < c.fields.size(); ++i)
            EXPECT_STREQ(split[static_cast<int>(i)], c.fields[i].c_str());
        // An index outside the fields gives a null pointer on both sides, so callers can ask for
        // optional fields without checking the count.
        EXPECT_EQ(split.GetField(-1), nullptr);
        EXPECT_EQ(split.GetField(split.GetCount()), nullptr);
    }
    // Each character of the second argument separates. The leading "," opens an empty field, and
    // the fields are "", "a" and "b".
    const CSplitLineObj two(",a;b,", ",;");
    EXPECT_EQ(two.GetCount(), 3);

    const CSplitLineObj most(std::string(198, ';'), ";");
    EXPECT_EQ(most.GetCount(), 198); // the trailing separator opens no field
    // 198 separators with text after the last give 199 fields, the most a line may have.
    const CSplitLineObj most2(std::string(198, ';') + "z", ";");
    EXPECT_EQ(most2.GetCount(), 199);
    EXPECT_STREQ(most2[198], "z");
    try {
        // One separator more would need a 200th field. The constructor throws instead of dropping
        // the rest of the line.
        CSplitLineObj tooMany(std::string(199, ';') + "z", ";");
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "CSplitLineObj::CSplitLineObj");
    }
}

TEST(SplitLineObj, BufferSplitInPlace)
{
    CSplitLineObj split;
    // The order for filling the buffer directly: Reset, write a line of at most GetBufferSize
    // bytes, then SplitInPlace. The fields point into the buffer, so the next line overwrites
    // them.
    split.Reset();
    ASSERT_EQ(split.GetBufferSize(), CSplitLineObj::LINE_BUFFER_SIZE);
    std::strcpy(split.GetBuffer(), "06:00:00;120;RUN");
    split.SplitInPlace();
    ASSERT_EQ(split.GetCount(), 3);
    EXPECT_STREQ(split[2], "RUN");
    split.Reset();
    EXPECT_EQ(split.GetCount(), 0);
    EXPECT_EQ(split.GetField(0), nullptr);
    // A buffer filled to its end without a terminating zero stays inside its bytes.
    std::memset(split.GetBuffer(), 'a', split.GetBufferSize());
    split.GetBuffer()[10] = ';';
    split.SplitInPlace();
    ASSERT_EQ(split.GetCount(), 2);
    // The separator at index 10 ends the first field, so the second starts at 11. Of the bytes
    // from there on the last becomes the terminating zero, which leaves the buffer size less 12.
    EXPECT_EQ(std::strlen(split[1]), CSplitLineObj::LINE_BUFFER_SIZE - 12);
}

// ---------------------------------------------------------------------------------------------
// Date and time texts
// ---------------------------------------------------------------------------------------------

class FixedShift : public CShiftTimeSource
{
  public:
    tagShiftTimeInfo GetShiftTimeInfo() const override { return info; }
    // Open to the tests, which change it between two calls; the next call of the text functions
    // must see the new values.
    tagShiftTimeInfo info;
};

class TimeTexts : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // The date functions are given no format; they take it from this object, so a test
        // switches formats by setting the field.
        ini.m_strDateFormat = "DD.MM.YYYY";
    }
    void TearDown() override
    {
        // The source is a local object of the test body and is gone by now. This covers a test
        // that left before it reset the pointer itself.
        SetShiftTimeSource(nullptr);
        CoreTest::TearDown();
    }
    CIni ini;
};

TEST_F(TimeTexts, DateFormats)
{
    const COleDateTime t(2026, 3, 5, 7, 8, 9);
    struct Case {
        const char* format;
        const char* text;
    };
    // Day and month have one digit here, so "DD" and "D" give different texts. In the last row the
    // percent sign is ordinary text and a single "Y" is no year code, so both stay as written.
    const Case cases[] = {
        {"DD.MM.YYYY", "05.03.2026"}, {"D.M.YY", "5.3.26"},       {"YYYY-MM-DD", "2026-03-05"},
        {"MM/DD/YY", "03/05/26"},     {"100%D.M.Y", "100%5.3.Y"},
    };
    for (const Case& c : cases) {
        ini.m_strDateFormat = c.format;
        EXPECT_EQ(ConvertDateFormat(t), c.text) << c.format;
    }
    EXPECT_EQ(GetTimeText(t), "07:08:09");
}

TEST_F(TimeTexts, DateOnlyWhenTheDayDiffersFromTheShiftStart)
{
    FixedShift shift;
    shift.info.tShiftStart = COleDateTime(2026, 3, 5, 22, 0, 0);
    SetShiftTimeSource(&shift);
    // The shift starts on the 5th at 22:00. 23:00 falls on the same day and needs no date; 01:00
    // falls on the 6th and gets one, although it belongs to the same shift.
    EXPECT_EQ(GetTimeDateText(COleDateTime(2026, 3, 5, 23, 0, 0)), "23:00:00");
    EXPECT_EQ(GetTimeDateText(COleDateTime(2026, 3, 6, 1, 0, 0)), "06.03.2026 01:00:00");
    shift.info.bTimeOnly = true;
    EXPECT_EQ(GetTimeDateText(COleDateTime(2026, 3, 6, 1, 0, 0)), "01:00:00");
    SetShiftTimeSource(nullptr);
    // Without a shift there is no day to compare with, so the date is shown.
    EXPECT_EQ(GetTimeDateText(COleDateTime(2026, 3, 5, 23, 0, 0)), "05.03.2026 23:00:00");
}

TEST_F(TimeTexts, ParsingDatesAndTimes)
{
    auto fields = [](const COleDateTime& t) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.GetYear(), t.GetMonth(), t.GetDay(),
                      t.GetHour(), t.GetMinute(), t.GetSecond());
        return std::string(buf);
    };
    EXPECT_EQ(fields(ParseDateTimeText("24.12.2026 18:30:15")), "2026-12-24 18:30:15");
    // Text around the date and time is skipped. A short year is completed: 99 becomes 1999 and 5,
    // in the next line, becomes 2005.
    EXPECT_EQ(fields(ParseDateTimeText("x 1.2.99 6:05:00 y")), "1999-02-01 06:05:00");
    EXPECT_EQ(fields(ParseDateTimeText("1.2.5")), "2005-02-01 00:00:00");
    // A plain number is taken as a day count with the time as its fraction, so .5 is noon. Comma
    // and point both serve as the decimal sign.
    EXPECT_EQ(ParseDateTimeText("46000,5").m_dt, 46000.5);
    EXPECT_EQ(ParseDateTimeText("46000.25").m_dt, 46000.25);
    EXPECT_EQ(ParseDateTimeText("no date").m_dt, 0.0);
    // Two kinds of failure: a text in the right form with an impossible day gives an invalid
    // status, while a text in which no date is found gives the value 0. Callers have to test for
    // both.
    EXPECT_EQ(ParseDateText("31.02.2026").GetStatus(), COleDateTime::invalid);
    EXPECT_EQ(ParseDateText("1.2.2026x").m_dt, 0.0); // not followed by a blank or the end
    EXPECT_EQ(ParseTimeText("at 25:00").m_dt, 0.0);
    // A time alone falls on day 0 of COleDateTime, which is 30 December 1899.
    EXPECT_EQ(fields(ParseTimeText("at 12:34:56")), "1899-12-30 12:34:56");

    // The format sets the order of the parts as well as the separator; read day first,
    // "12/24/2026" would have month 24.
    ini.m_strDateFormat = "MM/DD/YYYY";
    EXPECT_EQ(fields(ParseDateText("12/24/2026")), "2026-12-24 00:00:00");
    EXPECT_EQ(ParseDateText("24.12.2026").m_dt, 0.0); // another separator
    ini.m_strDateFormat = "YYYY-MM-DD";
    EXPECT_EQ(fields(ParseDateText("2026-03-05")), "2026-03-05 00:00:00");
    // Digit runs that do not fit in a number are no crash.
    EXPECT_EQ(ParseDateText("99999999999999999999-1-1").GetStatus(), COleDateTime::invalid);
}

TEST_F(TimeTexts, FileExistsAndFullPath)
{
    DriveDir drive;
    drive.Write("DATA/A.TXT", "a");
    EXPECT_TRUE(FileExists("t:\\data\\a.txt"));
    // A pattern is accepted too and holds true when at least one file matches.
    EXPECT_TRUE(FileExists("t:\\data\\*.txt"));
    EXPECT_FALSE(FileExists("t:\\data\\b.txt"));
    std::string name = "sub\\..\\x.ini";
    // The name is both input and result. The relative part is joined to the directory and "sub\.."
    // cancels out; letter case is kept, unlike in CFileName.
    GetFullPath("c:\\dcs", name);
    EXPECT_EQ(name, "c:\\dcs\\x.ini");
    // A name with its own drive is already complete, so the directory is not used.
    name = "d:\\abs.ini";
    GetFullPath("c:\\dcs", name);
    EXPECT_EQ(name, "d:\\abs.ini");
}

} // namespace
