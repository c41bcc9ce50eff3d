// ZphMaint's settings: environment defaults, options, the debug level rule, the studio test
// and the version text.
#include "parameter/maint/App.h"
#include "parameter/maint/Info.h"
#include "platform/testkit/TestKit.h"

#include <filesystem>
#include <fstream>
#include <optional>

using namespace dcs::zphmaint;
using dcs::testkit::ScopedEnv;
using dcs::testkit::TempDrive;

namespace
{

// A fresh g_info on a temporary drive C with none of the installation variables set.
class ZphMaintInfoTest : public ::testing::Test
{
  protected:
    // g_info is one global object shared by the tests, so it is reset on both sides of each test.
    void SetUp() override { g_info = SInfo{}; }
    void TearDown() override { g_info = SInfo{}; }

    // Writes the file to the place on the temporary drive C where the parser looks for it. Opening
    // the stream empties an earlier file, so each case sees its own text alone.
    void WriteProgramIni(const std::string& body)
    {
        auto dir = drive_.Drive() / "Mira2000" / "Parameter";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "Program.ini") << body;
    }

    TempDrive drive_;
    // Values set on the machine that runs the tests would move the expected default paths, so the
    // three variables are removed for the length of a test.
    ScopedEnv zarvo_{"ZarvoDCSDir", std::nullopt};
    ScopedEnv visu_{"VisuDir", std::nullopt};
    ScopedEnv brand_{"BrandchangeDir", std::nullopt};
};

const char* const kZphMaintExe = "C:\\ZarvoDcs\\bin\\ZphMaint.exe";

} // namespace

TEST_F(ZphMaintInfoTest, DefaultsWithoutOptionsOrEnvironment)
{
    ParseCommandLine("C:\\ZarvoDcs\\bin\\ZphMaint.exe", kZphMaintExe);
    EXPECT_EQ(g_info.sTargetMdb, "C:\\Brandchange\\Recipe.mdb");
    EXPECT_EQ(g_info.sSourceMdb, "");
    EXPECT_EQ(g_info.sZdcsIni, "C:\\ZarvoDcs\\zdcs.ini");
    EXPECT_EQ(g_info.sPresetsList, "C:\\ZarvoDcs\\PresetTextList.txt");
    EXPECT_EQ(g_info.sMira2000, "C:\\Mira2000\\Program\\Mira2000.mdb");
    // The log path comes from the program path, the second argument, with ".exe" replaced by
    // ".log"; the other defaults are fixed folders on drive C.
    EXPECT_EQ(g_info.sLogFile, "C:\\ZarvoDcs\\bin\\ZphMaint.log");
    EXPECT_FALSE(g_info.bIsVWStudio);
    EXPECT_FALSE(g_info.bMode_Silent);
    EXPECT_FALSE(g_info.bMode_Help);
    EXPECT_EQ(g_info.nDbgLevel, 10);
    EXPECT_EQ(g_info.LCID, 1031);
}

TEST_F(ZphMaintInfoTest, EnvironmentVariablesMoveTheFiles)
{
    ScopedEnv zarvo("ZarvoDCSDir", "D:\\Z");
    ScopedEnv visu("VisuDir", "D:\\V");
    ScopedEnv brand("BrandchangeDir", "D:\\B");
    // The quotes and the upper-case ".EXE" must not reach the log path, which stays beside the
    // program while the three variables move the other files.
    ParseCommandLine("\"C:\\x\\ZphMaint.exe\"", "\"C:\\x\\ZphMaint.EXE\"");
    EXPECT_EQ(g_info.sTargetMdb, "D:\\B\\Recipe.mdb");
    EXPECT_EQ(g_info.sZdcsIni, "D:\\Z\\zdcs.ini");
    EXPECT_EQ(g_info.sPresetsList, "D:\\Z\\PresetTextList.txt");
    EXPECT_EQ(g_info.sMira2000, "D:\\V\\Program\\Mira2000.mdb");
    EXPECT_EQ(g_info.sLogFile, "C:\\x\\ZphMaint.log");
}

TEST_F(ZphMaintInfoTest, StudioProjectByProgramIni)
{
    struct Case {
        const char* ini;
        bool studio;
    };
    // The value counts as set when it contains "true" in any case, as "it is True" shows. The
    // right value under another key or in another section does not count.
    const Case cases[] = {
        {"[Project]\nVWStudio=TRUE\n", true},
        {"[Project]\nVWStudio=it is True\n", true},
        {"[Project]\nVWStudio=FALSE\n", false},
        {"[Project]\nOther=TRUE\n", false},
        {"[Machine1]\nVWStudio=TRUE\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        // Without a fresh g_info, a flag set by one case could carry over into the next.
        g_info = SInfo{};
        WriteProgramIni(c.ini);
        ParseCommandLine("ZphMaint.exe", kZphMaintExe);
        EXPECT_EQ(g_info.bIsVWStudio, c.studio);
        EXPECT_EQ(g_info.sMira2000,
                  c.studio ? "C:\\Mira2000\\Program\\Mira2000.vws" : "C:\\Mira2000\\Program\\Mira2000.mdb");
    }
}

TEST_F(ZphMaintInfoTest, DebugLevelAndLanguageOptions)
{
    struct Case {
        const char* args;
        int level;
        int lcid;
    };
    // Leading digits are enough, so "50x" gives 50. Numbers above 100, an overflowing number and
    // text without a leading digit end at the default 10. For the language, 0, an empty value and
    // plain text leave 1031.
    const Case cases[] = {
        {"-dbg=150", 10, 1031}, {"-dbg=-5", 10, 1031},  {"-dbg=abc", 10, 1031},       {"-dbg=0", 0, 1031},
        {"-dbg=100", 100, 1031}, {"-dbg=50x", 50, 1031}, {"-dbg=", 10, 1031},          {"/DBG=75", 75, 1031},
        {"-lcid=0", 10, 1031},  {"-lcid=1033", 10, 1033}, {"-lcid=abc", 10, 1031},    {"-lcid=", 10, 1031},
        {"-dbg=99999999999999999999", 10, 1031},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        g_info = SInfo{};
        ParseCommandLine(std::string("ZphMaint.exe ") + c.args, kZphMaintExe);
        EXPECT_EQ(g_info.nDbgLevel, c.level);
        EXPECT_EQ(g_info.LCID, c.lcid);
    }
}

TEST_F(ZphMaintInfoTest, SetDebugLevelKeepsTheLevelForTextWithoutLeadingDigit)
{
    // Starts at 50, not the default 10, so that a level kept for unusable text differs from one
    // reset for a number out of range: "x12" keeps 50, while "101" gives 10.
    g_info.nDbgLevel = 50;
    SetDebugLevel("x12");
    EXPECT_EQ(g_info.nDbgLevel, 50);
    SetDebugLevel("");
    EXPECT_EQ(g_info.nDbgLevel, 50);
    SetDebugLevel("7");
    EXPECT_EQ(g_info.nDbgLevel, 7);
    SetDebugLevel("101");
    EXPECT_EQ(g_info.nDbgLevel, 10);
}

TEST_F(ZphMaintInfoTest, SilentAndHelpModes)
{
    struct Case {
        const char* args;
        bool silent;
        bool help;
    };
    // The silent option has to match as a whole word, so "-source=" and "-silent" do not set it.
    // Help also accepts a bare "?", and both modes can be set together.
    const Case cases[] = {
        {"-s", true, false},     {"/S", true, false},         {"-source=x.mdb", false, false},
        {"-s -dbg=3", true, false}, {"-h", false, true},       {"-help", false, true},
        {"?", false, true},      {"/HELP /S", true, true},    {"-silent", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        g_info = SInfo{};
        ParseCommandLine(std::string("ZphMaint.exe ") + c.args, kZphMaintExe);
        EXPECT_EQ(g_info.bMode_Silent, c.silent);
        EXPECT_EQ(g_info.bMode_Help, c.help);
    }
}

// Options are found without regard to case and slash form, but their values keep the text as
// it was given: native paths and case-sensitive names survive.
TEST_F(ZphMaintInfoTest, PathValuesKeepCaseAndSlashes)
{
    struct Case {
        const char* args;
        const char* target;
        const char* source;
    };
    // An unquoted value ends at the first blank, so "C:\A B\x.mdb" becomes "C:\A". When a blank
    // follows the equals sign, the rest of the line is the value, here "-s". The first of two
    // equal options wins, and an empty value leaves the default.
    const Case cases[] = {
        {"-target=/Data/Recipe.mdb", "/Data/Recipe.mdb", ""},
        {"/TARGET=C:\\Brand\\Recipe.MDB", "C:\\Brand\\Recipe.MDB", ""},
        {"-TARGET=C:\\A B\\x.mdb", "C:\\A", ""},
        {"-source=/Eng/Src.mdb -target=T.mdb", "T.mdb", "/Eng/Src.mdb"},
        {"-target= -s", "-s", ""},
        {"-target=a.mdb -target=b.mdb", "a.mdb", ""},
        {"-target=", "C:\\Brandchange\\Recipe.mdb", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        g_info = SInfo{};
        ParseCommandLine(std::string("ZphMaint.exe ") + c.args, kZphMaintExe);
        EXPECT_EQ(g_info.sTargetMdb, c.target);
        EXPECT_EQ(g_info.sSourceMdb, c.source);
    }
}

TEST(ZphMaintArgValue, TakesValueFromTheOriginalText)
{
    std::string original = "Prog.exe -Source=/Mixed/Case.mdb  -Dbg=  42  ";
    std::string folded = FoldCommandLine(original);
    // Folding lowers the case, turns "/" into "-" and adds one blank at the end. Each character
    // keeps its position, so a place found in the folded text also marks the value in the
    // original, and the path keeps its case and slashes.
    EXPECT_EQ(folded, "prog.exe -source=-mixed-case.mdb  -dbg=  42   ");
    EXPECT_EQ(GetArgValue(folded, original, "-source="), "/Mixed/Case.mdb");
    // A value that begins with a blank takes the whole rest of the line.
    EXPECT_EQ(GetArgValue(folded, original, "-dbg="), "42");
    EXPECT_EQ(GetArgValue(folded, original, "-target="), "");
}

TEST_F(ZphMaintInfoTest, LongCommandLine)
{
    // The line is more than 20,000 characters long. The path must come back uncut and must stop at
    // the blank before the second long word.
    std::string longPath(10000, 'P');
    ParseCommandLine("ZphMaint.exe -dbg=20 -target=" + longPath + " " + std::string(10000, 'y'), kZphMaintExe);
    EXPECT_EQ(g_info.sTargetMdb, longPath);
    EXPECT_EQ(g_info.nDbgLevel, 20);
}

TEST(ZphMaintVersion, ProgramRecordAndFileWithoutRecord)
{
    // The expected text is the version in the program's DCS_VERSION_INFO record, so the two have
    // to change together. A file without a record and a file that does not exist both give an
    // empty text.
    EXPECT_EQ(GetVersionString(ZPHMAINT_PROGRAM), "1.0.0.6");
    dcs::testkit::TempDir dir("zphmaint_version");
    std::ofstream(dir.File("plain.exe")) << "no record";
    EXPECT_EQ(GetVersionString(dir.File("plain.exe")), "");
    EXPECT_EQ(GetVersionString(dir.File("missing.exe")), "");
}
