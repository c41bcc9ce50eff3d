/*
 * Checks the lookup of program texts in a language-dependent text file with sections and keys. The
 * fixture writes such a file into a temporary directory and initialises one CStdText from the
 * module path beside it; the static CStdText calls then work through that registered instance. A
 * failed lookup normally yields E_FAIL plus a visible marker of the form [Section].Key, and many
 * tests compare that marker. The same table also feeds formatted texts, dialog controls, menus
 * with their help lines, and the base texts of the error classes. The last test covers the field
 * splitter GetToken, which needs no table.
 */
#include "ErrorTestSupport.h"
#include <map>

using namespace dcs_test;

namespace
{

// The doubled backslash in IDS_TWO_LINES puts a backslash and an n into the file, not a line
// break. Gaps are deliberate parts of the data: Errors has no 4 to 6 and no 8, Menus has no 0_1,
// and the tests count on them.
const char* const kTextFile = "[Text]\n"
                              "IDS_VERSION=Version %s\n"
                              "IDS_TWO_LINES=first\\nsecond\n"
                              "IDS_EMPTY=\n"
                              "IDS_FILE=File %s, line %li\n"
                              "IDS_FILE_SWAPPED=Line %li in file %s\n"
                              "IDS_ADJACENT=%s%li\n"
                              "IDS_PERCENT_FIRST=100%% of %s, %li\n"
                              "IDS_EXTRA=File %s, line %li, column %li\n"
                              "IDS_WRONG_KIND=File %d, line %li\n"
                              "IDS_NO_ARGS=Ready\n"
                              "[Errors]\n"
                              "0=No error\n"
                              "1=Object missing\n"
                              "2=Two\n"
                              "3=Three\n"
                              "7=Text missing\n"
                              "58a=Program %s ended with %lu\n"
                              "[BasicError]\n"
                              "0=FEHLER\n"
                              "1=Zeit / Datum\n"
                              "19=Anwendungsfehler.\n"
                              "[Menus]\n"
                              "0=&Datei\n"
                              "0_0=&Oeffnen\n"
                              "0_0_h=Oeffnet eine Datei\n"
                              "0_2=&Beenden\n"
                              "1=&Hilfe\n"
                              "1_0=&Info\n"
                              "NoHelp=Keine Hilfe\n"
                              "[Dialog]\n"
                              "IDC_L_RUN_MODE=Betriebsart : x\n";

class StdTextTest : public ErrorStateTest
{
  protected:
    void SetUp() override
    {
        ErrorStateTest::SetUp();
        // The name must match what InitFromModulePath derives from ZDas.exe and language 1031,
        // otherwise the table finds no file.
        m_dir.Write("ZDas_1031.txt", kTextFile);
        ASSERT_EQ(m_text.InitFromModulePath(m_dir.Path("ZDas.exe"), 1031), S_OK);
    }
    // Goes through the static GetText, so it reaches m_text only because that object is the
    // registered instance. The expected result defaults to success; a test for a missing key
    // passes E_FAIL and compares the returned marker.
    std::string Text(const char* section, const char* key, HRESULT expected = S_OK)
    {
        std::string text = "<unchanged>";
        EXPECT_EQ(CStdText::GetText(section, key, text), expected) << section << "." << key;
        return text;
    }

    TempDir m_dir;
    CStdText m_text;
};

} // namespace

TEST(StdTextName, FileNamePerLanguage)
{
    struct Case {
        std::string module;
        LCID lcid;
        std::string expected;
        bool ok;
    };
    const std::string longDir = "C:\\" + std::string(90, 'd') + "\\bin";
    // The language number is padded with blanks to four places, so 7 becomes "   7", while 12345
    // keeps its five digits. The last module has no extension: the call reports false but still
    // builds a name, and the dot in the directory zarvo.d is not taken for one.
    const Case cases[] = {
        {"C:\\ZarvoDcs\\ZDas.exe", 1033, "C:\\ZarvoDcs\\ZDas_1033.txt", true},
        {"C:\\ZarvoDcs\\ZDas.exe", 7, "C:\\ZarvoDcs\\ZDas_   7.txt", true},
        {"C:\\ZarvoDcs\\ZDas.exe", 12345, "C:\\ZarvoDcs\\ZDas_12345.txt", true},
        {longDir + "\\ZDcs.exe", 1031, longDir + "\\ZDcs_1031.txt", true},
        {"/opt/zarvo.d/ZDas", 1033, "/opt/zarvo.d/ZDas_1033.txt", false},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(CStdText::MakeFileName(c.module, c.lcid, name), c.ok) << c.module;
        EXPECT_EQ(name, c.expected);
    }
}

TEST(StdTextName, MissingFileOrTableIsNotFatal)
{
    TempDir dir;
    std::string text = "<unchanged>";
    // Without an instance the output stays as it was; the marker appears only once a table exists,
    // as the block below shows.
    EXPECT_EQ(CStdText::GetText("Text", "IDS_VERSION", text), E_FAIL); // nothing registered
    EXPECT_EQ(text, "<unchanged>");
    {
        CStdText table;
        EXPECT_EQ(CStdText::GetThis(), &table);
        EXPECT_EQ(table.InitFromModulePath(dir.Path("ZDas.exe"), 1033), E_FAIL);
        EXPECT_EQ(table.GetFileName(), dir.Path("ZDas_1033.txt"));
        EXPECT_EQ(CStdText::GetText("Text", "IDS_VERSION", text), E_FAIL);
        EXPECT_EQ(text, "[Text].IDS_VERSION");
        EXPECT_EQ(CStdText::Format("Text", "IDS_VERSION", "%s", text, "1.0"), E_FAIL);
        EXPECT_EQ(text, "[Text].IDS_VERSION");
        // Menu keys are built from positions: the first top item is 0 and its first child 0_0.
        // Missing texts do not fail the translation, they put markers into the menu.
        tagMenu menu;
        menu.items.push_back({"File", 0, false, {{"Open", 100, false, {}}}});
        EXPECT_EQ(CStdText::TranslateMenu(menu), S_OK);
        EXPECT_EQ(menu.items[0].strText, "[Menus].0");
        EXPECT_EQ(menu.items[0].subMenu[0].strText, "[Menus].0_0");
    }
    // The table has left its scope, so its destructor has withdrawn the registered pointer and
    // menu calls fail again.
    EXPECT_EQ(CStdText::GetThis(), nullptr);
    tagMenu menu;
    EXPECT_EQ(CStdText::TranslateMenu(menu), E_FAIL);
    EXPECT_EQ(CStdText::GetMenuHelpText(0, text), E_FAIL);
}

TEST_F(StdTextTest, GetText)
{
    EXPECT_EQ(Text("Text", "IDS_VERSION"), "Version %s");
    EXPECT_EQ(Text("text", "ids_version"), "Version %s"); // sections and keys ignore case
    EXPECT_EQ(Text("Text", "IDS_TWO_LINES"), "first\nsecond");
    EXPECT_EQ(Text("Text", "IDS_ABSENT", E_FAIL), "[Text].IDS_ABSENT");
    // A key with an empty value counts as missing.
    EXPECT_EQ(Text("Text", "IDS_EMPTY", E_FAIL), "[Text].IDS_EMPTY");
    // The key holds a backslash and an n; the marker comes back with a real line break, so the
    // escape is converted there too.
    EXPECT_EQ(Text("Nowhere", "x\\ny", E_FAIL), "[Nowhere].x\ny");
    std::string text;
    EXPECT_EQ(CStdText::GetText("Errors", 7, text), S_OK);
    EXPECT_EQ(text, "Text missing");
}

// A dialog's control text from section Dialog; the marker when the key is missing.
TEST_F(StdTextTest, SetDlgItemTextFromSectionDialog)
{
    // SetDlgItemText accepts this plain struct, so a dialog needs no window here, just a member of
    // that name taking an ID and a string.
    struct Dialog {
        std::map<int, std::string> texts;
        void SetDlgItemText(int nID, const std::string& text) { texts[nID] = text; }
    } dlg;
    EXPECT_EQ(CStdText::SetDlgItemText(dlg, 204, "IDC_L_RUN_MODE"), S_OK);
    EXPECT_EQ(CStdText::SetDlgItemText(dlg, 205, "IDC_ABSENT"), E_FAIL);
    EXPECT_EQ(dlg.texts[204], "Betriebsart : x");
    EXPECT_EQ(dlg.texts[205], "[Dialog].IDC_ABSENT");
}

TEST_F(StdTextTest, LongValuesAreCut)
{
    // Replaces the file after SetUp has initialised the table, and no second init follows: the
    // lookup must read the new contents. Of the 400 characters, 254 are returned.
    m_dir.Write("ZDas_1031.txt", "[Text]\nIDS_LONG=" + std::string(400, 'x') + "\n");
    EXPECT_EQ(Text("Text", "IDS_LONG"), std::string(254, 'x'));
}

TEST_F(StdTextTest, FormatChecksTheRequiredConversions)
{
    struct Case {
        const char* key;
        HRESULT hr;
        const char* expected;
    };
    // The required conversions must occur in order and without extras. On a mismatch the raw text
    // is returned with each percent sign doubled, followed by the required list: "100%% of"
    // becomes "100%%%% of". The absent key gives the plain marker instead.
    const Case cases[] = {
        {"IDS_FILE", S_OK, "File a.xls, line 12"},
        {"IDS_ADJACENT", S_OK, "a.xls12"},
        {"IDS_FILE_SWAPPED", E_FAIL, "Line %%li in file %%s \n - Format CString missing: %%s%%li"},
        {"IDS_PERCENT_FIRST", E_FAIL, "100%%%% of %%s, %%li \n - Format CString missing: %%s%%li"},
        // More conversions than the program passes: never formatted.
        {"IDS_EXTRA", E_FAIL, "File %%s, line %%li, column %%li \n - Format CString missing: %%s%%li"},
        // A conversion of another kind than the argument.
        {"IDS_WRONG_KIND", E_FAIL, "File %%d, line %%li \n - Format CString missing: %%s%%li"},
        {"IDS_ABSENT", E_FAIL, "[Text].IDS_ABSENT"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(CStdText::Format("Text", c.key, "%s%li", text, "a.xls", 12), c.hr) << c.key;
        EXPECT_EQ(text, c.expected) << c.key;
    }
    std::string text;
    EXPECT_EQ(CStdText::Format("Text", "IDS_NO_ARGS", "", text), S_OK);
    EXPECT_EQ(text, "Ready");
    EXPECT_EQ(CStdText::Format("Text", "IDS_VERSION", "%s", text, std::string("3.1")), S_OK);
    EXPECT_EQ(text, "Version 3.1");
    // Number and suffix are joined to the key, so 58 and "a" read entry 58a of section Errors.
    EXPECT_EQ(CStdText::FormatErrorText(58, "a", "%s%lu", text, "setupcopy32.exe", 3u), S_OK);
    EXPECT_EQ(text, "Program setupcopy32.exe ended with 3");
}

TEST_F(StdTextTest, RequiredFormatTest)
{
    struct Case {
        const char* text;
        const char* required;
        bool ok;
    };
    // Free text may stand between the conversions if the required string has none there, as in "a
    // %s b %li c". Literal text inside the required string must match too, which is why the
    // translated "Sektion= %s, Eintrag= %s" fails. An escaped percent before the real %s also
    // makes the check fail.
    const Case cases[] = {
        {"anything", "", true},
        {"a %s b %li c", "%s%li", true},
        {"%s%li", "%s%li", true},
        {"%li %s", "%s%li", false},
        {"%s only", "%s%li", false},
        {"%%s %s", "%s", false},
        {"Section= %s, Entry= %s", "Section= %s, Entry= %s", true},
        {"Sektion= %s, Eintrag= %s", "Section= %s, Entry= %s", false},
        {"x %s - %li", "%s - %li", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CStdText::CheckRequiredFormat(c.text, c.required), c.ok) << c.text << " / " << c.required;
}

TEST_F(StdTextTest, CheckForMissingText)
{
    // An entry starting with a tab names a section and number ranges to look up, one starting with
    // a line break sets the section for the plain keys after it, and an empty string ends the
    // list.
    const char* const present[] = {"\tErrors,0-3,7-7", "\nText", "IDS_VERSION", "IDS_FILE", ""};
    EXPECT_EQ(CStdText::CheckForMissingText(present), S_OK);
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    EXPECT_TRUE(list.empty());

    const char* const keys[] = {"\tErrors,0-3,7-8", "\nText", "IDS_VERSION",  "IDS_ABSENT",
                                "IDS_EMPTY",        "",       "IDS_AFTER_END"};
    EXPECT_EQ(CStdText::CheckForMissingText(keys), E_FAIL);
    CBasicError::GetErrorList(list);
    // The error list has the newest entry first, so the first missing text, [Errors].8, is at
    // index 2. IDS_AFTER_END stands behind the empty string and is not reported.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].strExtMsg, "[Errors].8"); // 0, 1, 2, 3, 7 present
    EXPECT_EQ(list[1].strExtMsg, "[Text].IDS_ABSENT");
    EXPECT_EQ(list[0].strExtMsg, "[Text].IDS_EMPTY");
    EXPECT_EQ(list[0].lErrorNo, 7);
    EXPECT_EQ(list[0].nErrorType, ERRTYPE_APPLICATION);
    EXPECT_EQ(list[0].strFunction, "CStdText::CheckForMissingText");
}

TEST_F(StdTextTest, RangeListsCheckEveryNumber)
{
    // Only keys 0-3 and 7 exist in section Errors; count what a list asks for.
    struct Case {
        const char* entry;
        std::size_t missing;
    };
    const Case cases[] = {
        {"\tErrors,0-3,7-8", 1},                     // 0 1 2 3 7 8
        {"\tErrors,0-8", 4},                         // 4 5 6 8
        {"\tErrors,4-5,,7-9", 2},                    // an empty range ends the list: 4 5
        {"\tErrors,9-9", 1},      {"\tErrors,5", 1}, // a single number
        {"\tErrors", 0},
    };
    for (const Case& c : cases) {
        // Missing texts are added to the shared error list, so leftovers of the previous case
        // would spoil the count.
        CBasicError::ClearErrorList();
        // A null pointer ends the list just as the empty string does above.
        const char* const keys[] = {c.entry, nullptr};
        CStdText::CheckForMissingText(keys);
        std::vector<_ERROR_INFO> list;
        CBasicError::GetErrorList(list);
        EXPECT_EQ(list.size(), c.missing) << c.entry;
    }
}

TEST_F(StdTextTest, BaseTextsFromTheTextFile)
{
    CAppError().InitTexts();
    EXPECT_EQ(CBasicError::GetBaseText(0), "FEHLER");
    EXPECT_EQ(CBasicError::GetBaseText(1), "Zeit / Datum");
    // Type texts share section BasicError with the base texts; the text for type 1 comes from key
    // 19.
    EXPECT_EQ(CBasicError::GetTypeText(1), "Anwendungsfehler.");
    EXPECT_EQ(CBasicError::GetBaseText(2), "Computer"); // missing: the built-in text stays

    _APP_ERROR_CONFIG config;
    config.bMarkMissingBaseTexts = true;
    CAppError::SetConfig(config);
    // The setting takes effect when the texts are loaded again: key 2 is missing, and its marker
    // now replaces the built-in "Computer".
    CAppError().InitTexts();
    EXPECT_EQ(CBasicError::GetBaseText(2), "[BasicError].2");
    EXPECT_EQ(CBasicError::GetBaseText(0), "FEHLER");

    // Application error texts come from section Errors.
    EXPECT_EQ(CAppError(1, "", "F").GetErrorInfo().strErrorMsg, "Object missing");
    EXPECT_EQ(CAppError(5, "", "F").GetErrorInfo().strErrorMsg, "[Errors].5");
}

TEST_F(StdTextTest, MenuTranslationAndHelp)
{
    tagMenu menu;
    // The separator in the middle has its own position, so Exit is looked up as 0_2 and not as
    // 0_1.
    menu.items.push_back({"File", 0, false, {{"Open", 101, false, {}}, {"", 0, true, {}}, {"Exit", 102, false, {}}}});
    menu.items.push_back({"Help", 0, false, {{"About", 0x10103, false, {}}}});
    ASSERT_EQ(CStdText::TranslateMenu(menu), S_OK);
    EXPECT_EQ(menu.items[0].strText, "&Datei");
    EXPECT_EQ(menu.items[0].subMenu.size(), 3u);
    EXPECT_EQ(menu.items[0].subMenu[0].strText, "&Oeffnen");
    EXPECT_EQ(menu.items[0].subMenu[0].nID, 101u);
    EXPECT_FALSE(menu.items[0].subMenu[1].bSeparator); // every item becomes a text item
    EXPECT_EQ(menu.items[0].subMenu[1].strText, "[Menus].0_1");
    EXPECT_EQ(menu.items[0].subMenu[2].strText, "&Beenden");
    EXPECT_EQ(menu.items[1].strText, "&Hilfe");

    std::string help;
    // Help is asked for by command ID, and TranslateMenu is what linked 101 to position 0_0; the
    // help key is that position plus _h. The menu must therefore be translated first.
    EXPECT_EQ(CStdText::GetMenuHelpText(101, help), S_OK);
    EXPECT_EQ(help, "Oeffnet eine Datei");
    EXPECT_EQ(CStdText::GetMenuHelpText(102, help), E_FAIL);
    EXPECT_EQ(help, "[Menus].0_2_h");
    // 0x20103 and the item's own 0x10103 share the low word 0x0103, so both lead to item 1_0,
    // which has no help text.
    EXPECT_EQ(CStdText::GetMenuHelpText(0x20103, help), E_FAIL); // low 16 bits: item 1_0
    EXPECT_EQ(help, "[Menus].1_0_h");
    EXPECT_EQ(CStdText::GetMenuHelpText(0, help), S_OK);
    EXPECT_EQ(help, "Keine Hilfe");
    // An ID that belongs to no menu item has no key to show, so the text is emptied instead of
    // marked.
    EXPECT_EQ(CStdText::GetMenuHelpText(999, help), E_FAIL);
    EXPECT_EQ(help, "");
}

TEST(GetTokenTest, Fields)
{
    std::string field;
    // Fields are counted from 1, and the last argument is a set of separator characters, not one
    // separator string. Beyond the last field the result is false and the field is emptied; index
    // 0 is refused as well.
    EXPECT_TRUE(GetToken("Errors,0-3,7-8", field, 1, ","));
    EXPECT_EQ(field, "Errors");
    EXPECT_TRUE(GetToken("Errors,0-3,7-8", field, 3, ","));
    EXPECT_EQ(field, "7-8");
    EXPECT_FALSE(GetToken("Errors,0-3,7-8", field, 4, ","));
    EXPECT_EQ(field, "");
    EXPECT_TRUE(GetToken("a;b,c", field, 3, ",;"));
    EXPECT_EQ(field, "c");
    EXPECT_FALSE(GetToken("abc", field, 0, ","));
}
