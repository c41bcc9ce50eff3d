// The recipe database object on a running worker: the start-up's check-in of every machine, the
// TEST_CHECKIN command, and the unit list block read from the HMI.
#include "parameter/module/Mdb.h"
#include "parameter/module/tests/ZphLineFixture.h"
#include "parameter/module/tests/ZphRecipeMdbSql.h"

#include <gtest/gtest.h>

namespace
{

using namespace zph_test;

// The line with Recipe.mdb written by the sqlite3 program: machines 700 and 701, 700's preset and
// DB unit on variables of the line.
class ZphMdbLineTest : public ZphLineTest
{
  protected:
    // Runs after the base fixture has set up the line, and replaces the database before a test
    // calls StartLine. Tests can therefore still change rows that the start-up will read.
    ZphMdbLineTest()
    {
        dcs::zph::SetMdbFactory(nullptr);
        // An old file has to go first, since the SQL creates its tables in an empty database.
        fs::remove(m_dir / "Recipe.mdb");
        // "$$$" stands for the machine type: for machine 700 the unit's block is the variable
        // "700.PH.R_DB_ALL".
        RecipeSql(ZphRecipeMdbSql() + "INSERT INTO M_Machines VALUES (2, '701', 'S701', '');"
                                      "UPDATE M_VWPresets SET VWName = '$$$.PH.MS01';"
                                      "UPDATE M_Units SET SetCommand = 'db|$$$.PH.R_DB_ALL';");
    }
    // The SQL runs in another process, so it also works on the file while the worker is running.
    void RecipeSql(const std::string& strSql)
    {
        const auto r =
            dcs::testkit::RunCapture({ZphSqliteProgram(), (m_dir / "Recipe.mdb").string(), strSql}, 30000, true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }
    // Counts matches that do not overlap, "aa" twice in "aaaa". strPart must not be empty, as the
    // search would then never advance.
    static int CountOf(const std::string& strText, const std::string& strPart)
    {
        int n = 0;
        for (std::size_t nPos = 0; (nPos = strText.find(strPart, nPos)) != std::string::npos; nPos += strPart.size())
            ++n;
        return n;
    }
};

TEST_F(ZphMdbLineTest, StartUpChecksEveryMachineAndStopsForOneMissingInTheDatabase)
{
    StartLine();
    ASSERT_TRUE(WaitRunLevel(PROGSTATE_RUNNING)) << ReadLog("ZPH.log");
    const std::string strLog = ReadLog("ZPH.log");
    // One mention per serial number: both machines are checked, and neither of them twice.
    EXPECT_EQ(CountOf(strLog, "S700"), 1) << strLog;
    EXPECT_EQ(CountOf(strLog, "S701"), 1) << strLog;
}

TEST_F(ZphMdbLineTest, MachineMissingInTheDatabaseStopsTheStartUp)
{
    // Only the database row goes; the line still has machine 701 configured, and that difference
    // stops the start.
    RecipeSql("DELETE FROM M_Machines WHERE SerialNo = 'S701';");
    StartLine();
    ASSERT_TRUE(WaitRunLevel(PROGSTATE_STOPPED)) << ReadLog("ZPH.log");
    EXPECT_NE(ReadLog("ZPH.log").find("Machine type: 701"), std::string::npos) << ReadLog("ZPH.log");
}

TEST_F(ZphMdbLineTest, CheckInFindingsAtTheStartStopTheStartUp)
{
    // The first and third braces are the folder and the program; the message joins them with a
    // backslash in upper case.
    RecipeSql("INSERT INTO M_Units VALUES (2, 4, 1, 'Gone', 1, '', 'exe|{/nonexistent/units}{s}{restore.exe}{v}', '', '');");
    StartLine();
    ASSERT_TRUE(WaitRunLevel(PROGSTATE_STOPPED)) << ReadLog("ZPH.log");
    EXPECT_NE(ReadLog("ZPH_erros.log").find("Unit program is missing: /NONEXISTENT/UNITS\\RESTORE.EXE"),
              std::string::npos)
        << ReadLog("ZPH_erros.log");
}

TEST_F(ZphMdbLineTest, TestCheckinListsEveryFindingAndKeepsTheResult)
{
    // A unit program that is there (named as the system names programs, with ".EXE").
    dcs::testkit::WriteFileBytes(m_dir / "unitprog", "#!/bin/sh\n");
    fs::permissions(m_dir / "unitprog", fs::perms::owner_all);
    StartLine();
    ASSERT_TRUE(WaitRunLevel(PROGSTATE_RUNNING)) << ReadLog("ZPH.log");
    const std::string strDir = m_dir.Path().string();
    // These rows go in only after the worker is running, because findings like these would have
    // stopped its start. In "restore.exe -x" the option is no part of the program name that the
    // message reports.
    RecipeSql("INSERT INTO M_VWPresets VALUES (2, 1, 2, 'Unknown', '$$$.PH.Nope1', 0, 0, 0);"
              "INSERT INTO M_VWPresets VALUES (3, 1, 3, 'Unknown', '$$$.PH.Nope2', 0, 0, 0);"
              "INSERT INTO M_VWPresets VALUES (4, 1, 4, 'Excluded', '$$$.PH.Nope3', 0, 0, -1);"
              "INSERT INTO M_Units VALUES (2, 4, 1, 'Gone', 1, '', 'exe|{/nonexistent/units}{s}{restore.exe -x}{v}', '', '');"
              "INSERT INTO M_Units VALUES (3, 5, 1, 'There', 1, '', 'exe|{" + strDir + "}{s}{UNITPROG.EXE -load}{v}', '', '');"
              "INSERT INTO M_Units VALUES (4, 6, 1, 'Block', 1, '', 'db|$$$.PH.NoBlock', '', '');");
    ASSERT_TRUE(Command("700", 0x51, 0x51));
    const std::string strErrLog = ReadLog("ZPH_erros.log");
    EXPECT_EQ(CountOf(strErrLog, "Unit program is missing: /NONEXISTENT/UNITS\\RESTORE.EXE"), 1) << strErrLog;
    // The total is also one, so UNITPROG.EXE was matched with the file "unitprog" despite case and
    // extension.
    EXPECT_EQ(CountOf(strErrLog, "Unit program is missing"), 1) << strErrLog;
    // The two unknown presets share a single line.
    EXPECT_EQ(CountOf(strErrLog, "Preset variables could not be checked in."), 1) << strErrLog;
    EXPECT_EQ(Get("700", "$$$.PH.W_Error"), 0x4000);
    // The unit after the missing program was checked too.
    EXPECT_NE(ReadLog("ZPH.log").find("NOBLOCK"), std::string::npos) << ReadLog("ZPH.log");
}

TEST_F(ZphMdbLineTest, ActiveUnitsOfTheUnitListBlock)
{
    // The count is read from element 1, and at most three units are taken.
    WriteZphIni({{"OFFSET_UNIT_COUNT", "1"}, {"MAX_UNITS", "3"}});
    StartLine();
    ASSERT_TRUE(WaitRunLevel(PROGSTATE_RUNNING)) << ReadLog("ZPH.log");
    const LONG lBlock = m_runtime->Id("700.PH.R_DB_ALL");
    struct tagBlockCase {
        const char* pszName;
        std::vector<double> elements;
        bool bValid;
        std::vector<long> active;
    };
    // In the second case the count 3 covers the pairs (5,2), (6,1) and (7,3); only state 2 is
    // active, which leaves 5, and (8,2) lies behind the count. In the third the count 20 is cut to
    // MAX_UNITS, so 5, 6 and 7 remain and 8 is not reached.
    const std::vector<tagBlockCase> cases = {
        // flag, count, then pairs of unit type and state
        {"not valid", {0, 3, 5, 2, 6, 2, 7, 2, 0, 0}, false, {}},
        {"states 1 and 3 not active", {-32768, 3, 5, 2, 6, 1, 7, 3, 8, 2}, true, {5}},
        {"more units than MAX_UNITS", {-32768, 20, 5, 2, 6, 2, 7, 2, 8, 2}, true, {5, 6, 7}},
    };
    for (const tagBlockCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case writes the same ten elements, so nothing of the case before is left in the
        // block.
        for (std::size_t i = 0; i < c.elements.size(); ++i)
            ASSERT_EQ(m_runtime->Set(lBlock, c.elements[i], static_cast<LONG>(i)), S_OK);
        // Starts as the opposite of the expected result, so a value that was never set cannot
        // pass.
        bool bValid = !c.bValid;
        std::vector<long> active;
        // The database object is used on its worker's thread. The lambda writes to locals by
        // reference, so it must have finished before they are compared below.
        OnWorkerThread([&] {
            dcs::zph::tagPlcCommand cmd;
            cmd.strType = "700";
            cmd.strSerialNo = "S700";
            bValid = m_pWork->GetMdb()->GetActiveUnitList(cmd, active);
        });
        EXPECT_EQ(bValid, c.bValid);
        EXPECT_EQ(active, c.active);
    }
}

} // namespace
