// The configuration step of the service program's start-up, in process: ZDcs.ini read, the text
// file checked against the key list, module record, state 1, event list, init-done event.
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/ZDcsExeApp.h"
#include "collection/core/tests/CoreTestSupport.h"

#include <regex>
#include <sstream>

namespace
{

using dcs_test::CoreTest;
using dcs_test::DriveDir;

const std::string kExample = std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/";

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
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_NOT_INIT;
        SetIniFileName("t:\\dcs\\ZDcs.ini");
    }
    void TearDown() override
    {
        SetIniFileName("");
        CoreTest::TearDown();
    }
    DriveDir drive;
};

TEST_F(ZDcsExeAppTest, ConfigurationStepFillsTheModuleRecordAndReportsMissingTexts)
{
    drive.Write("DCS/ZDcs.ini",
                std::regex_replace(ReadExample("ZDcs.ini"), std::regex("DebugLevel=[0-9]+"), "DebugLevel=20"));
    // The text file without one key of the list.
    drive.Write("DCS/ZDcs_1033.txt",
                std::regex_replace(ReadExample("ZDcs_1033.txt"), std::regex("\nIDS_YES_NO=[^\n]*"), ""));
    CZDcsExeApp app;
    ASSERT_TRUE(app.InitConfiguration());
    const _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    EXPECT_EQ(mi.nProgState.load(), PROGSTATE_INIT);
    EXPECT_EQ(mi.dwTraceFlags.load(), 20u);
    EXPECT_EQ(mi.nMaxLenOfErrorList.load(), 50);
    EXPECT_EQ(mi.strModuleName, "ZDcs");
    EXPECT_NE(CSingleObject<CEventList>::GetThisPtr(false), nullptr);
    EXPECT_NE(CSingleObject<CIni>::GetThisPtr(false), nullptr);
    EXPECT_EQ(WaitForSingleObject(app.m_hInitDone, 0), WAIT_OBJECT_0);

    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 7);
    EXPECT_EQ(errors[0].strExtMsg, "[Text].IDS_YES_NO");

    // The six flags of [Version_1_2], in order, last in the trace.
    const auto traces = dcs_test::CapturedTraces();
    ASSERT_GE(traces.size(), 6u);
    const std::vector<std::string> last(traces.end() - 6, traces.end());
    EXPECT_EQ(last, (std::vector<std::string>{"SpeedInHistory= 1\n", "BrandchangeInHistory= 1\n",
                                              "WarningEndInHistory= 0\n", "DisableWarningEvents= 0\n",
                                              "ProcessServiceIntervalCounter= 0\n", "ProcessSpecialCounter= 0\n"}));
}

TEST_F(ZDcsExeAppTest, WithoutIniTheStepFails)
{
    CZDcsExeApp app;
    EXPECT_FALSE(app.InitConfiguration());
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState.load(), PROGSTATE_NOT_INIT);
    EXPECT_EQ(CSingleObject<CEventList>::GetThisPtr(false), nullptr);
    EXPECT_EQ(WaitForSingleObject(app.m_hInitDone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

} // namespace
