// ZphMaint's log (file, window, standard output, cutting) and error object.
#include "parameter/maint/App.h"
#include "parameter/maint/AppErr.h"
#include "parameter/maint/Info.h"
#include "parameter/maint/Log.h"
#include "platform/dao/DaoException.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/WinTypes.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/FileSeamTest.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

using namespace dcs::zphmaint;

namespace
{

// Binary mode keeps each byte for the exact comparisons below. A file that cannot be opened gives
// an empty string, the same as an empty log.
std::string ReadWholeLogFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ZphMaintRecordingLogWindow : public CLogWindow
{
  public:
    // Keeps each text in order, empty ones too, so a test can compare the whole sequence.
    void AddText(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

class ZphMaintLogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_info = SInfo{};
        path_ = dir_.File("ZphMaint.log");
        InitLog(path_, false);
    }
    // The recording window is a local variable of the test and is gone by now, so the pointer is
    // dropped before anything logs again.
    void TearDown() override
    {
        SetLogWindow(nullptr);
        InitLog("", false);
        g_info = SInfo{};
    }

    // A log of numbered lines of lineLength bytes each (line feed included), size bytes in all
    // (the last line shorter when size is no multiple).
    std::string WriteNumberedLog(size_t size, size_t lineLength)
    {
        std::string text;
        for (size_t n = 0; text.size() < size; ++n) {
            std::string line = "line " + std::to_string(n) + " ";
            // Pads the numbered start with "x" and leaves one byte for the line feed, so a line is
            // exactly lineLength bytes and its number shows where it came from.
            line.resize(lineLength - 1, 'x');
            line += '\n';
            text += line;
        }
        text.resize(size);
        // Cutting to size can drop the last line feed, so the last byte is set to one again. This
        // needs a size above zero.
        text.back() = '\n';
        std::ofstream(path_, std::ios::binary) << text;
        return text;
    }

    dcs::testkit::TempDir dir_{"zphmaint_log"};
    std::string path_;
};

} // namespace

TEST_F(ZphMaintLogTest, WriteLogLineFormat)
{
    WriteLog("progress %s %d", "CMdb::Open", kLogInfo);
    WriteLog("", "", kLogInfo);
    WriteLog("failed\nsecond line", "CWork::Run", kLogError);
    std::string log = ReadWholeLogFile(path_);
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // One line for the first call, one empty line for the second and two for the text with an
    // inner line feed make four. The second half of that text has no prefix.
    ASSERT_EQ(lines.size(), 4u) << log;
    EXPECT_EQ(lines[0].substr(0, 3), "T; ");
    EXPECT_NE(lines[0].find("; CMdb::Open; progress %s %d"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2].substr(0, 3), "E; ");
    EXPECT_NE(lines[2].find("; CWork::Run; failed"), std::string::npos);
    EXPECT_EQ(lines[3], "second line");
}

TEST_F(ZphMaintLogTest, LogTextGoesToWindowFileAndSilentOutput)
{
    ZphMaintRecordingLogWindow window;
    SetLogWindow(&window);
    g_info.bMode_Silent = true;
    g_info.nDbgLevel = 10;
    ::testing::internal::CaptureStdout();
    // At level 10 the first text just passes, the one at 50 is dropped everywhere and the one at 0
    // passes. The empty text reaches the window as an empty entry and the file as a bare line
    // feed, but adds nothing to standard output.
    LogText("copied %s rows", 10, "CWork::Copy", kLogInfo);
    LogText("per row detail", 50, "CWork::Copy", kLogInfo);
    LogText("", 0, "", kLogInfo);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "copied %s rows");
    EXPECT_EQ(window.texts, (std::vector<std::string>{"copied %s rows", ""}));
    std::string log = ReadWholeLogFile(path_);
    // The first line feed ends the copied line, the second is the empty text's own line.
    EXPECT_NE(log.find("CWork::Copy; copied %s rows\n\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("per row detail"), std::string::npos);
}

TEST_F(ZphMaintLogTest, InteractiveModeWritesNothingToStandardOutput)
{
    ::testing::internal::CaptureStdout();
    LogText("only file", 0, "", kLogInfo);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(ReadWholeLogFile(path_).find("only file"), std::string::npos);
}

TEST_F(ZphMaintLogTest, InitLogKeepsOrEmptiesTheFile)
{
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // InitLog looks for the file.
    std::ofstream(path_) << "old\n";
    InitLog(path_, false);
    EXPECT_EQ(ReadWholeLogFile(path_), "old\n");
    InitLog(path_, true);
    EXPECT_EQ(ReadWholeLogFile(path_), "");
    std::string fresh = dir_.File("fresh.log");
    InitLog(fresh, false);
    EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST_F(ZphMaintLogTest, UnwritableLogIsSilentlySkipped)
{
    std::string blocked = dir_.File("folder.log");
    // InitLog finds that the path exists and leaves it alone. Opening a folder for appending then
    // fails, WriteLog returns quietly, and LogText still goes on to standard output.
    std::filesystem::create_directories(blocked); // a folder where the file should be
    InitLog(blocked, false);
    g_info.bMode_Silent = true;
    ::testing::internal::CaptureStdout();
    LogText("still shown", 0, "", kLogInfo);
    CutLog(1, 0.4);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "still shown");
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

TEST_F(ZphMaintLogTest, CutKeepsTheNewestLines)
{
    // 1,100,000 bytes exceed the limit of 1000 x 1024 = 1,024,000, so the log is cut. With
    // 100-byte lines, those with at most 409,500 bytes after them are kept: 4096 lines, 409,600
    // bytes.
    const std::string old = WriteNumberedLog(1100000, 100);
    CutLog(1000, 0.4);
    const std::string cut = ReadWholeLogFile(path_);
    // About the last 409,600 bytes, at most one line more; a whole-line suffix of the old log.
    EXPECT_LE(cut.size(), 409600u + 100u);
    EXPECT_GE(cut.size(), 409600u - 100u);
    ASSERT_LE(cut.size(), old.size());
    EXPECT_EQ(old.compare(old.size() - cut.size(), cut.size(), cut), 0);
    // The byte just before the kept part is a line feed, so the cut log begins at the start of a
    // line.
    EXPECT_EQ(old[old.size() - cut.size() - 1], '\n');
    EXPECT_FALSE(std::filesystem::exists(dir_.File("ZphMaint.tmp")));
}

TEST_F(ZphMaintLogTest, CutLeavesSmallLogAndTakesHalfForOddFractions)
{
    // 1,000,000 bytes lie below the limit of 1,024,000, so the file has to stay the same byte for
    // byte.
    const std::string small = WriteNumberedLog(1000000, 100);
    CutLog(1000, 0.4);
    EXPECT_EQ(ReadWholeLogFile(path_), small);

    // 1.5 and 1.0 are not below 1 and 0.05 is below 0.1, so all three fall back to one half:
    // 512,000 bytes. The log is written anew for each, as the cut before has shortened it.
    for (double fraction : {1.5, 0.05, 1.0}) {
        SCOPED_TRACE(fraction);
        const std::string old = WriteNumberedLog(1100000, 100);
        CutLog(1000, fraction);
        const std::string cut = ReadWholeLogFile(path_);
        EXPECT_LE(cut.size(), 512000u + 100u);
        EXPECT_GE(cut.size(), 512000u - 100u);
        EXPECT_EQ(old.compare(old.size() - cut.size(), cut.size(), cut), 0);
    }
}

TEST_F(ZphMaintLogTest, CutKeepsLongLinesAndTheLastLine)
{
    // Lines longer than the read buffer arrive in pieces; the newest line always survives.
    std::string old(3000, 'a');
    old += '\n';
    old += std::string(2500, 'b');
    old += '\n';
    std::ofstream(path_, std::ios::binary) << old;
    // The old log has 5502 bytes. The b line is read in pieces of 1023, 1023 and 455 bytes; 455
    // bytes follow the second, which is not below 102, so just the last piece is kept.
    CutLog(1, 0.1); // limit 1024, keep 102 bytes
    const std::string cut = ReadWholeLogFile(path_);
    ASSERT_FALSE(cut.empty());
    // Fewer than 102 bytes may follow the first kept piece, and a piece has at most 1023, which
    // gives this bound.
    EXPECT_LE(cut.size(), 102u + 1023u);
    EXPECT_EQ(cut.back(), '\n');
    EXPECT_EQ(old.compare(old.size() - cut.size(), cut.size(), cut), 0);
}

// A cut that fails at any file operation leaves the old log or the cut one, whole, and no
// temporary file.
TEST_F(ZphMaintLogTest, FailedCutLeavesOldOrCutLog)
{
    // 480 lines of 64 bytes make 30,720 bytes, above the limit of 20,480. The first cut runs
    // without a fault and gives the expected result, the newest 160 lines.
    const std::string old = WriteNumberedLog(30 * 1024, 64);
    CutLog(20, 0.5);
    const std::string expected = ReadWholeLogFile(path_);
    ASSERT_LT(expected.size(), old.size());

    bool sawOld = false;
    // Each round makes the next file operation fail, counted by n. A round in which no fault
    // happened means that n has passed the last operation, and the loop ends; the bound of 20
    // stops a loop that would not.
    for (unsigned long n = 1;; ++n) {
        SCOPED_TRACE(n);
        // An earlier round may have replaced the log with the cut one, so the old text is written
        // again before each attempt.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << old;
        dcs::win::seam::test::FailOperation(n);
        CutLog(20, 0.5);
        const bool failed = dcs::win::seam::test::FaultHappened();
        // Turns the fault off, after its result was read, so that it cannot strike in a later
        // operation.
        dcs::win::seam::test::FailOperation(0);
        const std::string now = ReadWholeLogFile(path_);
        EXPECT_TRUE(now == old || now == expected);
        if (now == old) sawOld = true;
        EXPECT_FALSE(std::filesystem::exists(dir_.File("ZphMaint.tmp")));
        if (!failed) break;
        ASSERT_LT(n, 20u);
    }
    // At least one fault must have stopped the replacement; otherwise the loop would pass without
    // having tested a failed cut.
    EXPECT_TRUE(sawOld);
}

TEST_F(ZphMaintLogTest, SecondStartAppendsWithEmptyLine)
{
    dcs::testkit::TempDrive drive;
    std::string exe = dir_.File("ZphMaint.exe");
    std::string log = dir_.File("ZphMaint.log");
    // SetUp already created this file. Removing it lets the first run start without a log, as on a
    // first start.
    std::filesystem::remove(log);
    int runs = 0;
    auto run = [&] {
        ++runs;
        LogText("run line", 0, "CWork::StartProcess", kLogInfo);
    };
    ::testing::internal::CaptureStdout();
    RunZphMaint(exe + " -s", exe, run, nullptr);
    // Stands for a new process: the settings of the first run must not reach the second. The log
    // file stays, so the second run appends to it.
    g_info = SInfo{};
    RunZphMaint(exe + " /S", exe, run, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(out, "run linerun line");
    std::string text = ReadWholeLogFile(log);
    ASSERT_EQ(text.substr(0, 1), "\n") << text;
    // The first line feed ends the first run's exit line; the second is the empty line with which
    // the next start begins.
    size_t second = text.find("Exit ZphMaint.exe ***\n\n");
    ASSERT_NE(second, std::string::npos) << text;
    // The program file does not exist in the test folder, so its version is empty and two blanks
    // stand before the stars.
    EXPECT_NE(text.find("  *** Start ZphMaint.exe, Version:  ***", second), std::string::npos);
    // The searched text is 28 characters long, so this position means that the exit line is the
    // last thing in the log.
    EXPECT_EQ(text.rfind("  *** Exit ZphMaint.exe ***\n"), text.size() - 28);
}

TEST_F(ZphMaintLogTest, InteractiveStartRunsNothingButTheDialog)
{
    int runs = 0, dialogs = 0;
    std::string exe = dir_.File("ZphMaint.exe");
    // Without the silent option RunZphMaint calls the dialog function once and leaves starting the
    // work to the dialog.
    RunZphMaint(exe, exe, [&] { ++runs; }, [&] { ++dialogs; });
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(dialogs, 1);
}

TEST(ZphMaintErrors, TablesAndTexts)
{
    EXPECT_EQ(GetBuiltInText(0), "Missing file (%s): %s");
    EXPECT_EQ(GetBuiltInText(1), "Entry in PresetTextList.txt in section '%s', enrty: '%s', value: '%s'");
    // 0 and 1 are valid numbers; the one just above, a negative one and a large one all get the
    // same fallback text.
    for (long n : {2L, -1L, 1000L})
        EXPECT_EQ(GetBuiltInText(n), "Missing Text. Text number is out of range.");

    CAppErr first(ERR_NO_ERROR, "t", "f");
    EXPECT_EQ(first.m_errorText, "No Error");
    CAppErr last(ERR_DAO, "SELECT * FROM x", "CMdb::Open");
    EXPECT_EQ(last.m_kind, kErrProgram);
    EXPECT_EQ(last.GetText(), "Error: Error in DAO function.\n Text : SELECT * FROM x\n Function: CMdb::Open");
    EXPECT_EQ(CAppErr(ERR_WRONG_MACHINE_TYPE, "", "").m_errorText,
              "The recipe.mdb is configured for a different machine type.");
    EXPECT_EQ(last.m_time.GetStatus(), COleDateTime::valid);
}

TEST(ZphMaintErrors, ConstructorsFromExceptionsAndSystemErrors)
{
    // The message of 400 characters has to be shortened to at most 254, with its beginning kept.
    auto* e = new CDaoException(3021, std::string(400, 'm'), "DAO");
    CAppErr fromDao(e, "tbl", "CMdb::Read");
    EXPECT_EQ(fromDao.m_kind, kErrException);
    EXPECT_LE(fromDao.m_errorText.size(), 254u);
    EXPECT_EQ(fromDao.m_errorText.substr(0, 10), std::string(10, 'm'));

    // Set directly before the constructor, because the kind kErrSystem takes the text of the last
    // system error in place of "Unspecified". Line breaks are removed from it. With kErrException
    // the given text is kept.
    SetLastError(ERROR_FILE_NOT_FOUND);
    CAppErr fromSystem(kErrSystem, "Unspecified", "x.mdb", "CWork::Run");
    EXPECT_EQ(fromSystem.m_errorText, SystemErrorText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(fromSystem.m_errorText.find_first_of("\r\n"), std::string::npos);
    CAppErr plain(kErrException, "own text", "x", "f");
    EXPECT_EQ(plain.m_errorText, "own text");

    CAppErr fromCom(_com_error(E_INVALIDARG), "call", "CWork::Com");
    EXPECT_FALSE(fromCom.m_errorText.empty());
    EXPECT_EQ(fromCom.m_text, "call");
}
