// The configuration step of the service program's start-up, in process: ZDcs.ini read, the text
// file checked against the key list, module record, state 1, event list, init-done event.
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/ZDcsExeApp.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "foundation/dialogs/tests/AboutBoxText.h"
#include "foundation/dialogs/DlgInfo.h"
#include "foundation/dialogs/StdDialogs.h"
#include "platform/ui/Headless.h"
#include "platform/win/Registry.h"

#include <regex>
#include <sstream>

namespace
{

using dcs_test::CoreTest;
using dcs_test::DriveDir;

// The tests run on the example installation's own files, so a change to those files can change the
// results here.
const std::string kExample = std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/";

// Binary mode keeps the line ends as they are in the file. A file that cannot be opened gives an
// empty string and no error, which then shows only in the checks that follow.
std::string ReadExample(const char* name)
{
    std::ifstream in(kExample + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ZDcsExeAppTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // The module record is shared by the whole process. The state is set back here so that a
        // test sees PROGSTATE_INIT only if its own configuration step got that far.
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_NOT_INIT;
        // Names the same file that the tests write as "DCS/ZDcs.ini" through drive.
        SetIniFileName("t:\\dcs\\ZDcs.ini");
    }
    void TearDown() override
    {
        // The ini file name outlives the fixture, so it is cleared before the base class tears
        // down.
        SetIniFileName("");
        CoreTest::TearDown();
    }
    // GoogleTest builds a new fixture for each test, so each one starts with a drive of its own
    // and writes just the files it needs.
    DriveDir drive;
};

TEST_F(ZDcsExeAppTest, ConfigurationStepFillsTheModuleRecordAndReportsMissingTexts)
{
    // (flags of both values, so that a mix-up of two of them shows)
    std::string ini = std::regex_replace(ReadExample("ZDcs.ini"), std::regex("DebugLevel=[0-9]+"), "DebugLevel=20");
    // The leading line break ties each key to the start of a line, and the replacement puts it
    // back. These three flags become 0 while the others stay as in the example, which gives the
    // mixed pattern 1, 1, 0, 0, 0, 0 expected in the trace below.
    for (const char* key : {"WarningEndInHistory", "ProcessServiceIntervalCounter", "ProcessSpecialCounter"})
        ini = std::regex_replace(ini, std::regex(std::string("\n") + key + "=[0-9]+"), std::string("\n") + key + "=0");
    drive.Write("DCS/ZDcs.ini", ini);
    // The text file without one key of the list.
    drive.Write("DCS/ZDcs_1033.txt",
                std::regex_replace(ReadExample("ZDcs_1033.txt"), std::regex("\nIDS_YES_NO=[^\n]*"), ""));
    CZDcsExeApp app;
    ASSERT_TRUE(app.InitConfiguration());
    const _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    EXPECT_EQ(mi.nProgState.load(), PROGSTATE_INIT);
    // The 20 comes from the DebugLevel written into the ini above.
    EXPECT_EQ(mi.dwTraceFlags.load(), 20u);
    EXPECT_EQ(mi.nMaxLenOfErrorList.load(), 50);
    EXPECT_EQ(mi.strModuleName, "ZDcs");
    // With false GetThisPtr can return null, as the test without an ini shows, so these checks
    // find only objects that the configuration step made.
    EXPECT_NE(CSingleObject<CEventList>::GetThisPtr(false), nullptr);
    EXPECT_NE(CSingleObject<CIni>::GetThisPtr(false), nullptr);
    // A timeout of 0 only polls: the event must already be set when InitConfiguration returns.
    EXPECT_EQ(WaitForSingleObject(app.m_hInitDone, 0), WAIT_OBJECT_0);

    const auto errors = Errors();
    // A missing text is reported once, named by section and key, but does not stop the start-up:
    // InitConfiguration returned true.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 7);
    EXPECT_EQ(errors[0].strExtMsg, "[Text].IDS_YES_NO");

    // The six flags of [Version_1_2], in order, last in the trace.
    const auto traces = dcs_test::CapturedTraces();
    // Must stop the test when it fails, since end() - 6 below would otherwise lie before the start
    // of the vector.
    ASSERT_GE(traces.size(), 6u);
    const std::vector<std::string> last(traces.end() - 6, traces.end());
    EXPECT_EQ(last, (std::vector<std::string>{"SpeedInHistory= 1\n", "BrandchangeInHistory= 1\n",
                                              "WarningEndInHistory= 0\n", "DisableWarningEvents= 0\n",
                                              "ProcessServiceIntervalCounter= 0\n", "ProcessSpecialCounter= 0\n"}));
}

TEST_F(ZDcsExeAppTest, AboutBoxShowsTheVersionTextOfTheServicesTextFile)
{
    drive.Write("DCS/ZDcs.ini", ReadExample("ZDcs.ini"));
    drive.Write("DCS/ZDcs_1033.txt", ReadExample("ZDcs_1033.txt"));
    CZDcsExeApp app;
    ASSERT_TRUE(app.InitConfiguration());
    const std::string text = OpenAboutBoxText();
    // "[Text]." is how a missing text is named in the error of the test above, so its absence
    // means that no such key name took the place of a text.
    EXPECT_EQ(text.find("[Text]."), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nVersion "), std::string::npos) << text;
    // The dialog texts are global; they are emptied so that later tests do not see those of this
    // service.
    dcs::dialogs::SetStdDialogTexts({});
}

TEST_F(ZDcsExeAppTest, WithoutIniTheStepFails)
{
    CZDcsExeApp app;
    // Nothing was written to drive, so there is no ini to read. The step must fail before it
    // leaves any trace: state, event list and init-done event all stay as they were.
    EXPECT_FALSE(app.InitConfiguration());
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_NOT_INIT);
    EXPECT_EQ(CSingleObject<CEventList>::GetThisPtr(false), nullptr);
    EXPECT_EQ(WaitForSingleObject(app.m_hInitDone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// The default value (or a named value) of a key below HKCR; "" when absent.
std::string Value(const std::string& key, const char* name = nullptr)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
    // The buffer is zeroed and one byte is held back from the size, so the text ends properly even
    // if the stored value has no terminator.
    char buf[512] = {};
    DWORD type = 0, size = sizeof buf - 1;
    // The result is not checked: a value that does not exist leaves the buffer empty, and the
    // caller gets "" just as for a missing key.
    RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return buf;
}

TEST(ZDcsExeRegistration, ClassesAndInterfacesAddedToTheMapAreRegisteredAfterTheTwoOfTheProgram)
{
    const CLSID clsid = dcs::GuidFromLiteral("{71539A44-8B44-11D2-857F-00A0C9E77613}");
    const IID iid = dcs::GuidFromLiteral("{4C3E2A10-5B6D-4E7F-8A9B-0C1D2E3F4A5B}");
    AddDcsObjectMapEntry({{clsid, "Zarvo DCS (internal,exe) - DcsNetConnectItf Class", "ZDcsExe.DcsNetConnectItf.1",
                           "ZDcsExe.DcsNetConnectItf", nullptr, nullptr},
                          "DcsNetConnectItf Class"});
    AddDcsTypeLibInterface(iid, "IDcsNetConnect");
    const auto map = GetDcsObjectMap();
    // The program brings two entries and this test adds the third. The added entry is not removed
    // again, so the count holds only while nothing else in the process adds one.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_STREQ(map[0].cls.progId, "ZDcsExe.VisiItf.1");
    EXPECT_STREQ(map[1].cls.progId, "ZDcsExe.DcsServiceItf.1");
    EXPECT_STREQ(map[2].cls.progId, "ZDcsExe.DcsNetConnectItf.1");

    ASSERT_EQ(RegisterZDcsExe("/opt/zarvo/ZDcsExe"), S_OK);
    const std::string cls = "CLSID\\" + GuidToString(clsid);
    EXPECT_EQ(Value(cls + "\\TypeLib"), "{B31EA2D3-21DF-4D14-9A3C-65AC0F45CB16}");
    // The name without a version number carries the short description, the last text of the map
    // entry, and not the long class name.
    EXPECT_EQ(Value("ZDcsExe.DcsNetConnectItf"), "DcsNetConnectItf Class");
    const std::string itf = "Interface\\" + GuidToString(iid);
    EXPECT_EQ(Value(itf), "IDcsNetConnect");
    EXPECT_EQ(Value(itf + "\\TypeLib"), "{B31EA2D3-21DF-4D14-9A3C-65AC0F45CB16}");
    EXPECT_EQ(Value(itf + "\\TypeLib", "Version"), "1.0");
    EXPECT_EQ(Value(itf + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");

    ASSERT_EQ(UnregisterZDcsExe("/opt/zarvo/ZDcsExe"), S_OK);
    // Value gives "" for a missing key and for an empty one alike. For the interface the check has
    // weight because its name was read from the same key before.
    EXPECT_EQ(Value(cls), "");
    EXPECT_EQ(Value(itf), "");
    EXPECT_EQ(Value("TypeLib\\{B31EA2D3-21DF-4D14-9A3C-65AC0F45CB16}\\1.0"), "");
}

} // namespace
