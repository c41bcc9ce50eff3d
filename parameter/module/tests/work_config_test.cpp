// The worker's configuration: the variable-name rule, the debug level, the material-code names,
// the machine sections, missing keys; the project database that has no DBID_Vars, and the
// command texts and flags.
#include "parameter/module/tests/ZphLineFixture.h"

namespace
{

using namespace zph_test;
using dcs::zph::CWork;
using dcs::zph::g_WorkCfg;

// Builds a worker directly, without the service object, so Init can be tested on its own; the
// tests that call StartLine go through m_pObj instead. The settings land in the global g_WorkCfg,
// not in m_work, so a test reads them there after Init.
class ZphWorkConfigTest : public ZphLineTest
{
  protected:
    HRESULT InitWorker()
    {
        // Emptied first, so an error found in the list afterwards comes from this Init.
        CBasicError::ClearErrorList();
        return m_work.Init();
    }
    CWork m_work;
};

TEST_F(ZphWorkConfigTest, VariableEntriesFollowTheNameRule)
{
    // With bVWStudio set, the part left of the bar replaces each "###" in the right part:
    // "A|###.B.###" gives "A.B.A". Without it the left part alone is the name. Blanks round the
    // parts go, and an entry without a bar is the name itself.
    struct {
        bool bVWStudio;
        const char* pszEntry;
        const char* pszName;
    } const cases[] = {
        {true, "L|R###X", "RLX"},      {false, "L|R###X", "L"},     {true, " L | R###X ", "RLX"},
        {false, " L | R###X ", "L"},   {true, " Plain.Name ", "Plain.Name"},
        {true, "A|###.B.###", "A.B.A"},
    };
    for (const auto& c : cases) {
        g_WorkCfg.bVWStudio = c.bVWStudio;
        std::string strName = c.pszEntry;
        // The name is rewritten in place, which is why the entry is copied into a string first.
        m_work._TranslateVarName(strName);
        EXPECT_EQ(strName, c.pszName) << c.pszEntry << " VWStudio " << c.bVWStudio;
    }
}

TEST_F(ZphWorkConfigTest, InitReadsTheSettingsAndTheMachines)
{
    // A level of -1 gives 4 just as 7 does, so a negative level is not raised to the nearest
    // bound, 0.
    for (const char* pszLevel : {"7", "-1"}) {
        WriteZphIni({{"DebugLevel", pszLevel}, {"VWStudio", "1"}, {"R_CMD", " ignored | $$$.PH.R_CMD "}});
        ASSERT_EQ(InitWorker(), S_OK) << pszLevel;
        EXPECT_EQ(g_WorkCfg.lDebugLevel, 4) << pszLevel;
    }
    // The right part of this entry has no "###", so with VWStudio on the left part, "ignored",
    // leaves no trace in the name.
    EXPECT_EQ(g_WorkCfg.R_CMD, "$$$.PH.R_CMD");
    // The index is written with two digits: 1 becomes "01".
    EXPECT_EQ(dcs::zph::MaterialCodeName(1), "$$$.PH.Code01");
    EXPECT_EQ(dcs::zph::MaterialCodeName(3), "$$$.PH.Code03");
    EXPECT_EQ(g_WorkCfg.nMcCount, 3);
    EXPECT_EQ(g_WorkCfg.strMdbPath, (m_dir / "Recipe.mdb").string());
    ASSERT_EQ(g_WorkCfg.machines.size(), 2u);
    EXPECT_EQ(g_WorkCfg.machines[1].strType, "701");
    EXPECT_EQ(g_WorkCfg.machines[1].strSerialNo, "S701");
}

TEST_F(ZphWorkConfigTest, TheExampleIniHoldsEveryKey)
{
    std::string strIni = dcs::testkit::ReadFileText(BrandchangeFolder() / "ZPH.ini");
    const std::string strKey = "ZDcsINI=C:\\ZarvoDcs\\ZDcs.ini";
    const std::size_t nPos = strIni.find(strKey);
    // Without this check a missing key would make the replace below throw std::out_of_range.
    ASSERT_NE(nPos, std::string::npos);
    strIni.replace(nPos, strKey.size(), "ZDcsINI=" + (m_dir / "ZDcs.ini").string());
    // The temporary stream closes at the end of the statement, so the text is on disk before Init
    // reads it.
    std::ofstream(m_dir / "ZPH.ini", std::ios::trunc) << strIni;
    EXPECT_EQ(InitWorker(), S_OK);
    EXPECT_EQ(g_WorkCfg.R_CMD, "$$$.PH.R_CMD");
    EXPECT_EQ(dcs::zph::MachineValueName(5), "$$$.PH.MachVal05");
}

TEST_F(ZphWorkConfigTest, TenMachinesTakeTheTenthFromSectionM10)
{
    // Ten is the first count at which the two section spellings differ: "M10" against "M010". For
    // 1 to 9 both give "M01" to "M09".
    WriteZdcsIni(10);
    ASSERT_EQ(InitWorker(), S_OK);
    ASSERT_EQ(g_WorkCfg.machines.size(), 10u);
    EXPECT_EQ(g_WorkCfg.machines[9].strType, "709");
    EXPECT_EQ(g_WorkCfg.machines[9].strSerialNo, "S709");

    // The older spelling "M0<n>" still serves when "M<nn>" is missing.
    {
        // The inner scope closes the stream before InitWorker opens the file.
        std::ofstream ini(m_dir / "ZDcs.ini", std::ios::trunc);
        ini << "[GENERAL]\nProjectMdb=x\nMachinesCount=10\n";
        for (int n = 1; n <= 10; ++n)
            ini << "[M0" << n << "]\nType=T" << n << "\nSerialNo=N" << n << "\n";
    }
    ASSERT_EQ(InitWorker(), S_OK);
    ASSERT_EQ(g_WorkCfg.machines.size(), 10u);
    EXPECT_EQ(g_WorkCfg.machines[9].strType, "T10");
}

TEST_F(ZphWorkConfigTest, AMissingKeyFailsInitNamingSectionAndKey)
{
    WriteZphIni({{"W_DB_ALL", ""}});
    EXPECT_EQ(InitWorker(), E_FAIL);
    const std::string strLog = ReadLog("ZPH.log");
    EXPECT_NE(strLog.find("VisiWin"), std::string::npos);
    EXPECT_NE(strLog.find("W_DB_ALL"), std::string::npos) << strLog;

    // Through the service object: no worker, run level 4.
    EXPECT_EQ(StartLine(), SERVER_DOWN);
    EXPECT_EQ(dcs::zph::GetRunLevel(), PROGSTATE_STOPPED);
    EXPECT_FALSE(m_pObj->HasWorker());
}

TEST_F(ZphWorkConfigTest, AMissingCollectionIniIsErrorThree)
{
    WriteZphIni({{"ZDcsINI", (m_dir / "NoSuch.ini").string()}});
    EXPECT_EQ(InitWorker(), E_FAIL);
    // InitWorker emptied the list before Init, so error 3 belongs to this run.
    EXPECT_TRUE(ErrorListed(3));
}

TEST_F(ZphWorkConfigTest, AJetProjectDatabaseWithoutDbidVarsStopsTheStart)
{
    m_strProjectMdb = (fs::path(DCS_SOURCE_DIR) / "platform/dao/tests/fixtures/nwind.mdb").string();
    WriteZdcsIni(2);
    // The start itself still reports SERVER_ACTIVE; the failure shows later as the run level, so
    // the test has to wait for it. A missing key, by contrast, makes StartLine return SERVER_DOWN
    // at once.
    ASSERT_EQ(StartLine(), SERVER_ACTIVE);
    ASSERT_TRUE(WaitRunLevel(PROGSTATE_STOPPED));
    const std::string strLog = ReadLog("ZPH.log");
    EXPECT_NE(strLog.find("CWork::_ReadDBIDVarsFromMDB"), std::string::npos);
    EXPECT_NE(strLog.find("Program stopped."), std::string::npos);
    LONG lCounter = 0;
    // Starts at the opposite value, so the SERVER_DOWN checked below must have been written by
    // SPing, which itself still succeeds after the stop.
    tagSERVER_STATE state = SERVER_ACTIVE;
    EXPECT_EQ(m_pObj->SPing(&lCounter, &state), S_OK);
    EXPECT_EQ(state, SERVER_DOWN);
    EXPECT_EQ(m_calls->Count(), 0u);
}

TEST_F(ZphWorkConfigTest, WithoutAKernelTheWorkerStopsCleanly)
{
    dcs::hmi::SetRunningObject(dcs::hmi::CLSID_VWKernel, nullptr);
    ASSERT_EQ(StartLine(), SERVER_ACTIVE);
    ASSERT_TRUE(WaitRunLevel(PROGSTATE_STOPPED));
    EXPECT_NE(ReadLog("ZPH.log").find("Program stopped."), std::string::npos);
}

TEST_F(ZphWorkConfigTest, CommandNumbersDecodeToTheirFlags)
{
    using namespace dcs::zph;
    // The numbers are codes, not bit masks: 0x50 and 0x51 differ in one bit but share no listed
    // flag name. Gaps such as 0x06 and negative numbers give CMD_UNKNOWN, while 0x100 and 0x101
    // give CMD_NOP and 0x102 is unknown again.
    struct {
        LONG lCmd;
        DWORD dwFlags;
    } const cases[] = {
        {0x00, CMD_NOP},
        {0x03, CMD_BRAND | CMD_VERIFY},
        {0x11, CMD_RECIPE | CMD_RESTORE},
        {0x34, CMD_INIT | CMD_DELETE_ALL},
        {0x50, CMD_DELETE_ALL},
        {0x51, CMD_TEST_CHECKIN},
        {0x06, CMD_UNKNOWN},
        {0x52, CMD_UNKNOWN},
        {0x100, CMD_NOP},
        {0x101, CMD_NOP},
        {0x102, CMD_UNKNOWN},
        {-5, CMD_UNKNOWN},
    };
    for (const auto& c : cases) {
        tagPlcCommand cmd;
        cmd.lCmd = c.lCmd;
        // No separate decode call is made: dwFlags is compared after nothing but the assignment to
        // lCmd and this IsFlag call.
        EXPECT_TRUE(cmd.IsFlag(c.dwFlags)) << std::hex << c.lCmd;
        EXPECT_EQ(cmd.dwFlags, c.dwFlags) << std::hex << c.lCmd;
    }
}

TEST_F(ZphWorkConfigTest, CommandErrorsKeepAResultThatHoldsBit0x100)
{
    using namespace dcs::zph;
    // The first four rows start from 0x4000 and show which result an error number gives. The last
    // two show the rule: 0x110 has bit 0x100 set and survives error 30, while 0x211 has it clear
    // and is replaced by 0x414.
    struct {
        LONG lErrNo;
        LONG lBefore;
        LONG lAfter;
    } const cases[] = {
        {12, 0x4000, 0x414}, {24, 0x4000, 0x213}, {30, 0x4000, 0x211},
        {7, 0x4000, 0x110},  {30, 0x110, 0x110},  {12, 0x211, 0x414},
    };
    for (const auto& c : cases) {
        tagPlcCommand cmd;
        cmd.lResult = c.lBefore;
        CBasicError error(c.lErrNo, "ext", "test");
        CMdb::SetCommandError(error, cmd);
        EXPECT_EQ(cmd.lResult, c.lAfter) << c.lErrNo << " " << std::hex << c.lBefore;
    }
}

} // namespace
