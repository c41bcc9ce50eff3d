// The service's text files: readable by an outside INI reader, complete for the key list, and
// every formatted text holds its conversions in order.
#include "collection/core/DcsTexts.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "foundation/StdText.h"
#include "platform/testkit/TestKit.h"

#include <algorithm>
#include <string>

namespace
{

using dcs_test::CoreTest;

// Loads the text file of one language through CStdText and checks it twice: with Python's own INI
// parser and with the lookups the program uses. SetUp points m_text at the file for the language
// id given as the test parameter. CheckDcsTexts, CStdText::GetText and CStdText::Format are then
// called without an object and answer from that file, so m_text has to stay alive for the length
// of the test.
const std::string kTextDir = std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs";

class DcsTextFileTest : public CoreTest, public ::testing::WithParamInterface<int>
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // The file is found from a module path plus the language id. A fatal failure in SetUp
        // keeps the test body from running on texts that were not loaded.
        ASSERT_EQ(m_text.InitFromModulePath(kTextDir + "/" + DCS_TEXT_MODULE_NAME + ".exe", GetParam()), S_OK)
            << m_text.GetFileName();
    }
    CStdText m_text;
};

TEST_P(DcsTextFileTest, OutsideReaderTakesTheFile)
{
    // interpolation=None leaves the "%" conversions as plain text, strict=False accepts a key
    // given twice, and optionxform=str stops keys that differ only in case from falling together.
    const auto r = dcs::testkit::RunPython("import configparser,sys\n"
                                           "c=configparser.ConfigParser(strict=False,interpolation=None)\n"
                                           "c.optionxform=str\n"
                                           "c.read_file(open(sys.argv[1],encoding='utf-8'))\n"
                                           "print(len(c['Errors']),len(c['BasicError']),'IDS_YES_NO' in c['Text'])\n",
                                           {m_text.GetFileName()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Exact key counts: adding or removing an error text means changing this line too.
    EXPECT_EQ(r.out, "71 27 True\n");
}

TEST_P(DcsTextFileTest, HoldsEveryKeyOfTheList)
{
    EXPECT_EQ(CheckDcsTexts(), S_OK);
    for (const auto& e : Errors())
        ADD_FAILURE() << e.strExtMsg;
}

TEST_P(DcsTextFileTest, FormattedTextsHoldTheirConversions)
{
    for (const tagDcsTextFormat& f : GetDcsTextFormats()) {
        std::string text;
        ASSERT_EQ(CStdText::GetText(f.pszSection, f.pszKey, text), S_OK) << f.pszKey;
        EXPECT_TRUE(CStdText::CheckRequiredFormat(text, f.pszFormat)) << f.pszKey << ": " << text;
    }
    std::string text;
    // "M%%" goes in as an argument, not as the format, so both percent signs must come out again.
    EXPECT_EQ(CStdText::Format("Text", "IDS_VAR_NAME_IDX", "%s%i", text, "M%%", 2), S_OK) << text;
    EXPECT_NE(text.find("M%%"), std::string::npos);
}

TEST_P(DcsTextFileTest, ListTextsHaveTheirFields)
{
    const auto fields = [](const char* key, char sep) {
        std::string text;
        EXPECT_EQ(CStdText::GetText("Text", key, text), S_OK);
        return 1 + std::count(text.begin(), text.end(), sep);
    };
    EXPECT_EQ(fields("IDS_LOCATION_STRING", ','), 21);
    EXPECT_EQ(fields("IDS_ACTIVE_PASSIVE", ','), 3);
    EXPECT_EQ(fields("IDS_YES_NO", '|'), 2);
    // Item k (counted from 0) names mode or state k.
    EXPECT_EQ(fields("IDS_REQUEST_MODE_SHORT_STR", ','), 6);
    EXPECT_EQ(fields("IDS_REQUEST_MODE_LONG_STR", ','), 6);
    EXPECT_EQ(fields("IDS_REQUEST_STATE_SHORT_STR", ','), 9);
    EXPECT_EQ(fields("IDS_REQUEST_STATE_LONG_STR", ','), 9);
    EXPECT_EQ(fields("IDS_REQUEST_MODE_VAL_NAME", ','), 7);
    // A status label keeps its text up to the character after the colon.
    std::string label;
    ASSERT_EQ(CStdText::GetText("Dialog", "IDC_L_RUN_MODE", label), S_OK);
    const std::size_t colon = label.find(':');
    ASSERT_NE(colon, std::string::npos);
    // At least one character must follow the colon: with the colon at index 4 the label needs 6
    // characters or more.
    EXPECT_LT(colon + 1, label.size());
}

INSTANTIATE_TEST_SUITE_P(Languages, DcsTextFileTest, ::testing::Values(1033, 1031));

} // namespace
