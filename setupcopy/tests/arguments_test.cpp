// Command line, copy lines, filter texts and exit codes.
#include "setupcopy/tests/TestSupport.h"

#include "platform/oleaut/CodePage.h"

using namespace sctest;

namespace
{

// One row of the option table: the arguments without the program name, which the loop puts in
// front, then the expected return value and the state the call leaves behind.
struct ArgCase {
    std::vector<std::string> args;
    bool bEnd;
    bool bVerbose;
    bool bAlways;
    std::string copyDir; // empty: none
};

// The fixture sets the program file to C:\ZarvoDcs\setupcopy32.exe, which is why the relative
// "-d=Copy" is expected as C:\ZarvoDcs\Copy\.
class ArgumentsTest : public InstallationTest
{
};

TEST_F(ArgumentsTest, OptionsAreMatchedByTheirFirstCharacters)
{
    // Case and the lead character, '-' or '/', make no difference, and unknown or bare arguments
    // are passed over. The last row shows that an option that ends the run does not stop the
    // parsing: -d and -a after it still count. A directory ends in exactly one backslash, whether
    // or not it was given with one.
    const ArgCase cases[] = {
        {{}, false, false, false, ""},
        {{"-v"}, false, true, false, ""},
        {{"/VERBOSE"}, false, true, false, ""},
        {{"-A"}, false, false, true, ""},
        {{"-h"}, true, false, false, ""},
        {{"/?"}, true, false, false, ""},
        {{"-regserver"}, true, false, false, ""},
        {{"/UnregServer"}, true, false, false, ""},
        {{"-x", "plain", "-"}, false, false, false, ""},
        {{"-d=Copy"}, false, false, false, "C:\\ZarvoDcs\\Copy\\"},
        {{"-d=C:\\Line2"}, false, false, false, "C:\\Line2\\"},
        {{"-d=\\\\srv\\share\\"}, false, false, false, "\\\\srv\\share\\"},
        {{"-help", "-d=C:\\Line2", "-a"}, true, false, true, "C:\\Line2\\"},
    };
    for (const ArgCase& c : cases) {
        CWork work;
        // The verbose flag lives outside CWork, so a new work object does not clear it; without
        // this the "-v" row would spoil the next one.
        SetVerbose(false);
        std::vector<std::string> args = c.args;
        // Must come before the pointers are taken, as inserting moves the strings.
        args.insert(args.begin(), "setupcopy32");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        testing::internal::CaptureStdout();
        const bool bEnd = AnalyseArguments(static_cast<int>(argv.size()), argv.data(), work);
        const std::string out = testing::internal::GetCapturedStdout();
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        EXPECT_EQ(bEnd, c.bEnd) << label;
        EXPECT_EQ(IsVerbose(), c.bVerbose) << label;
        EXPECT_EQ(work.m_bAlwaysNewList, c.bAlways) << label;
        EXPECT_EQ(work.m_strCopyDir, c.copyDir) << label;
        // Only help prints the usage; -regserver ends the run without it. The size test guards
        // args[0] in the row without arguments.
        EXPECT_EQ(out.find("Usage:") != std::string::npos,
                  c.args.size() && (c.args[0] == "-h" || c.args[0] == "/?" || c.args[0] == "-help"))
            << label;
    }
    SetVerbose(false);
}

TEST_F(ArgumentsTest, CopyDirectoryKeepsItsCaseAndMovesTheLog)
{
    const fs::path dir = root_ / "Line Copy";
    fs::create_directories(dir);
    CWork work;
    std::string arg = "-D=" + dir.string();
    char* argv[] = {const_cast<char*>("setupcopy32"), arg.data()};
    EXPECT_FALSE(AnalyseArguments(2, argv, work));
    EXPECT_EQ(work.m_strCopyDir, dir.string() + "\\");
    // The log name is brought to native form first, so that both sides are spelled alike.
    EXPECT_EQ(dcs::win::ToNativePath(GetLog().GetFileName()), (dir / "setupcopy32.log").string());
}

TEST(CopyLineTest, LinesGiveKeysAndTargets)
{
    // Lets one line take its last number from the environment: 1-%SC_TEST_LAST% becomes 1-4, a
    // count of 4.
    dcs::win::SetEnv("SC_TEST_LAST", "4");
    // The count is last - first + 1, so 1-12 gives 12, and the reversed 5-3 gives 0. A key without
    // a number counts as one entry from 0. A dot after the target means downwards and is not part
    // of it.
    struct Case {
        const char* line;
        const char* prefix;
        int first;
        int count;
        bool down;
        const char* target;
    } const cases[] = {
        {"TXT_STATE.1-12;B5", "TXT_STATE.", 1, 12, false, "B5"},
        {"TXT_STATE.1-12;B5.", "TXT_STATE.", 1, 12, true, "B5"},
        {"@M$$$.Warning.3;E30.", "@M$$$.Warning.", 3, 1, true, "E30"},
        {"@A.B.1-%SC_TEST_LAST%; C7 ", "@A.B.", 1, 4, false, "C7"},
        {"A.B;C3", "A.", 0, 1, false, "C3"},
        {"X.5-3;A1", "X.", 5, 0, false, "A1"},
        {"// a comment; with.dots", "", 0, 0, false, ""},
        {" // indented comment", "", 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        _COPY_ENTRY entry;
        CWork::AnalyseCopyLine(c.line, entry);
        EXPECT_EQ(entry.strKeyPrefix, c.prefix) << c.line;
        EXPECT_EQ(entry.nFirst, c.first) << c.line;
        EXPECT_EQ(entry.nCount, c.count) << c.line;
        EXPECT_EQ(entry.bDownwards, c.down) << c.line;
        EXPECT_EQ(entry.strTarget, c.target) << c.line;
    }
    // In turn: no dot in the key, no semicolon, and text after the target's closing dot. Each must
    // throw, with the whole line as the extra message.
    for (const char* bad : {"AB;C3", "A.B C3", "AB;C3.D"}) {
        _COPY_ENTRY entry;
        try {
            CWork::AnalyseCopyLine(bad, entry);
            ADD_FAILURE() << bad;
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, SCERR_COPY_SECTION) << bad;
            EXPECT_EQ(e.GetErrorInfo().strExtMsg, bad);
        }
    }
    dcs::win::SetEnv("SC_TEST_LAST", std::nullopt);
}

TEST(FilterTextTest, FieldsGiveTheWorksheetFilter)
{
    // "a" takes the rest as text, trimmed and in lower case, cut to 39 characters. "u" takes hex
    // bytes, low byte first, so 3a 04 is U+043A; an incomplete last pair is dropped.
    struct Case {
        const char* field;
        std::u16string text;
    } const cases[] = {
        {"", u""},
        {"   ", u""},
        {"a ~~", u"~~"},
        {" A  MARK ", u"mark"},
        {"u 41 00 e4 00 3a 04", u"A\u00e4\u043a"},
        {"U 41 00 4", u"A"},
        {"a 0123456789012345678901234567890123456789xyz", u"012345678901234567890123456789012345678"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CWork::ParseFilterText(c.field), c.text) << c.field;
}

TEST(ExitCodeTest, EveryFailureExitsNonZero)
{
    EXPECT_EQ(ExitCodeOfError(4), 4);
    EXPECT_EQ(ExitCodeOfError(14), 14);
    EXPECT_EQ(ExitCodeOfError(255), 255);
    EXPECT_EQ(ExitCodeOfError(0), 255);   // standard-library and unknown exceptions carry 0
    EXPECT_EQ(ExitCodeOfError(256), 255); // would be 0 in 8 bits
    // Cutting to 8 bits would give 5 here and 205 for 3021; codes outside 1 to 255 become 255
    // instead.
    EXPECT_EQ(ExitCodeOfError(static_cast<LONG>(0x80004005)), 255);
    EXPECT_EQ(ExitCodeOfError(3021), 255);
}

TEST(ErrorTextTest, NumbersOutsideTheTableHaveTheMissingText)
{
    // Sets up the message table first, as the last check expects a real text from it.
    InitSetupCopyErrors();
    for (LONG n : {13L, 14L, 99L}) {
        CAppError e(n, "", "test");
        EXPECT_EQ(e.GetErrorInfo().strErrorMsg, "Fault message is missing. Error No: " + std::to_string(n));
    }
    EXPECT_EQ(CAppError(SCERR_INI_MISSING, "", "test").GetErrorInfo().strErrorMsg, "INI file is missing.");
}

} // namespace
