/*
 * Checks the module record that errors draw their module name and version from: InitModuleInfo
 * fills it from the running program and resets its settings, CheckModuleInfo does so just when the
 * module name is empty. The record is shared and reached by reference, so the tests change it
 * directly before each call. Version queries and the name of the program's text file are checked
 * against the same program.
 */
#include "ErrorTestSupport.h"

#include "platform/win/Environment.h"
#include "platform/win/Paths.h"
#include "platform/win/VersionInfo.h"

using namespace dcs_test;

// Language and code page form the block name queried below: 0x0407 and 1200, which is 0x04b0, give
// "040704b0".
DCS_VERSION_INFO(.productName = "FoundationTests", .productVersion = "3, 1, 0, 7", .fileVersion = {3, 1, 0, 7},
                 .language = 0x0407, .codePage = 1200);

namespace
{

class ModuleInfoTest : public ErrorStateTest
{
};

// The path up to, but without, the last backslash.
std::string ProgramDirectory()
{
    const std::string path = dcs::win::ModuleFileName(nullptr);
    return path.substr(0, path.find_last_of('\\'));
}

} // namespace

TEST_F(ModuleInfoTest, FilledFromTheProgramFile)
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    // Values other than the defaults, so the resets checked below are visible.
    mi.nProgState = PROGSTATE_RUNNING;
    mi.dwTraceFlags = 0x1F;
    mi.nMaxLenOfErrorList = 7;
    CBasicError().InitModuleInfo(nullptr);
    EXPECT_EQ(mi.strModuleName, "dcs_foundation_tests");
    EXPECT_EQ(mi.strModuleDir, ProgramDirectory());
    EXPECT_EQ(mi.strProductVersion, "3, 1, 0, 7");
    EXPECT_EQ(mi.strComputer, dcs::win::ComputerName());
    EXPECT_EQ(mi.strUser, dcs::win::UserName());
    EXPECT_FALSE(mi.strComputer.empty());
    EXPECT_EQ(mi.strDateFormat, "%d.%m.%Y");
    EXPECT_EQ(mi.strTimeFormat, "%H:%M:%S");
    EXPECT_EQ(mi.strDateTimeFormat, "%d.%m.%Y, %H:%M:%S");
    EXPECT_EQ(mi.nProgState, PROGSTATE_NOT_INIT);
    EXPECT_EQ(mi.dwTraceFlags, 0u);
    EXPECT_EQ(mi.nMaxLenOfErrorList, 50);

    const CAppError error(3, "", "F");
    EXPECT_EQ(error.GetErrorInfo().strModule, "dcs_foundation_tests");
    EXPECT_EQ(error.GetErrorInfo().strModuleVersion, "3, 1, 0, 7");
}

TEST_F(ModuleInfoTest, VersionInfoQueries)
{
    // The "?" takes the place of the language and code page block; the query with the block
    // spelled out finds the same name.
    EXPECT_EQ(GetVersionInfo("\\StringFileInfo\\?\\ProductVersion"), "3, 1, 0, 7");
    EXPECT_EQ(GetVersionInfo("\\StringFileInfo\\?\\ProductName"), "FoundationTests");
    EXPECT_EQ(GetVersionInfo("\\StringFileInfo\\040704b0\\ProductName"), "FoundationTests");
    EXPECT_EQ(GetVersionInfo("\\StringFileInfo\\?\\NoSuchValue"), "");
    EXPECT_EQ(GetVersionInfo(nullptr), "");
}

TEST_F(ModuleInfoTest, CheckModuleInfoFillsOnlyAnEmptyRecord)
{
    _APP_ERROR_CONFIG config;
    config.strModuleNameOverride = "ZDcs";
    CAppError::SetConfig(config);
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    // An empty module name is what makes CheckModuleInfo fill the record.
    mi.strModuleName.clear();
    CAppError().CheckModuleInfo();
    EXPECT_EQ(mi.strModuleName, "ZDcs");
    EXPECT_EQ(mi.strProductVersion, "3, 1, 0, 7");

    mi.strModuleName = "Kept";
    // A refill would set this back to 50.
    mi.nMaxLenOfErrorList = 9;
    CAppError().CheckModuleInfo();
    EXPECT_EQ(mi.strModuleName, "Kept");
    EXPECT_EQ(mi.nMaxLenOfErrorList, 9);
}

TEST_F(ModuleInfoTest, TextFileOfTheProgram)
{
    CStdText table;
    EXPECT_EQ(table.Init(nullptr, 1033), E_FAIL); // no text file beside the test program
    EXPECT_EQ(table.GetFileName(), ProgramDirectory() + "\\dcs_foundation_tests_1033.txt");
    // The number is padded with blanks to four places, and the unknown module falls back to the
    // program's name.
    table.Init("NoSuchModule.so", 7);
    EXPECT_EQ(table.GetFileName(), ProgramDirectory() + "\\dcs_foundation_tests_   7.txt");
}
