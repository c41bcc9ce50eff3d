// The recipe database object on a Recipe.mdb written by the sqlite3 program: the start-up
// (structure check, orphans, material codes), the command dispatch and the access helpers.
#include "parameter/module/Mdb.h"
#include "parameter/module/Work.h"
#include "parameter/module/WorkCfg.h"
#include "parameter/module/tests/ZphLineFixture.h"
#include "parameter/module/tests/ZphRecipeMdbSql.h"
#include "platform/oleaut/Clock.h"

#include <gtest/gtest.h>

namespace
{

using namespace zph_test;
using dcs::zph::CMdb;
using dcs::zph::tagPlcCommand;

// The database object with its database in reach of the tests; without a worker there is no HMI
// link, so the check-in of variables is left out (the line tests run it).
class CZphMdbUnderTest : public CMdb
{
  public:
    using CMdb::m_pDB;
    // The method is virtual, so this empty body is also what Init and the dispatch reach.
    void TestCheckin(tagPlcCommand&, dcs::zph::CDb_Recordsets&) override {}
};

// Gives each test a Recipe.mdb of its own and a configuration with the one machine 700. The
// database is not opened here: a test may change the file first and then calls StartMdb. StartMdb
// and RunCommand turn exceptions into error numbers, so expected failures can be compared like
// results.
class ZphMdbTest : public ZphStartedInFolder
{
  protected:
    ZphMdbTest()
    {
        // g_WorkCfg is global, so it is saved before the change and put back in the destructor.
        m_savedCfg = dcs::zph::g_WorkCfg;
        dcs::zph::g_WorkCfg.machines = {{"700", "S700", {}}};
        m_strMdb = (m_dir / "Recipe.mdb").string();
        Sql(ZphRecipeMdbSql());
    }
    ~ZphMdbTest() override
    {
        // The database object goes first, while the test's configuration is still in force and its
        // folder still exists.
        m_pMdb.reset();
        dcs::zph::g_WorkCfg = m_savedCfg;
    }
    // Runs SQL on Recipe.mdb with the sqlite3 program; its output.
    std::string Sql(const std::string& strSql)
    {
        // The SQL runs in a separate process, which sees only what the module has already
        // committed to the file.
        const auto r = dcs::testkit::RunCapture({ZphSqliteProgram(), m_strMdb, strSql}, 30000, true);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        // Without its line ends, a single value can be compared with plain text.
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    // The table name goes into the SQL as it is, and stoi throws when the answer is no number.
    int Count(const char* pszTable) { return std::stoi(Sql(std::string("select count(*) from ") + pszTable)); }
    // Init; the error it threw (number 0 when none).
    LONG StartMdb()
    {
        // The new object is built before the old one is destroyed, so a test that starts twice
        // resets m_pMdb first.
        m_pMdb = std::make_unique<CZphMdbUnderTest>();
        try {
            m_pMdb->Init(m_strMdb, nullptr);
        } catch (...) {
            // CurrentError works on the exception being handled, so it has to be called inside the
            // handler.
            return dcs::zph::CurrentError("ZphMdbTest").GetErrorInfo().lErrorNo;
        }
        return 0;
    }
    // A command run through the dispatch; the error it threw (number 0 when none).
    LONG RunCommand(tagPlcCommand& cmd)
    {
        try {
            m_pMdb->SetCmdParameter(cmd);
        } catch (...) {
            CBasicError e = dcs::zph::CurrentError("ZphMdbTest");
            // Written only on a failure; after a command that succeeds, the text of an earlier
            // failure is still there.
            m_strLastError = e.GetErrorInfo().strExtMsg;
            return e.GetErrorInfo().lErrorNo;
        }
        return 0;
    }
    // The type is 700 whatever the serial number: it appears in error messages, while the machine
    // row is found by the serial number. Device and recipe are left for the test to fill in.
    static tagPlcCommand MdbCommand(const char* pszSerial, LONG lCmd)
    {
        tagPlcCommand cmd;
        cmd.strSerialNo = pszSerial;
        cmd.strType = "700";
        cmd.lCmd = lCmd;
        return cmd;
    }
    // The listed errors of number lErrNo, as their extended messages.
    static std::vector<std::string> ListedErrors(LONG lErrNo)
    {
        // The order of Errors() is kept, newest first, so callers that expect several texts sort
        // them.
        std::vector<std::string> texts;
        for (const _ERROR_INFO& info : Errors())
            if (info.lErrorNo == lErrNo) texts.emplace_back(info.strExtMsg);
        return texts;
    }
    // Counts lines, not matches: a line that holds the part twice counts once.
    static int CountLines(const std::vector<std::string>& lines, const std::string& strPart)
    {
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(strPart) != std::string::npos; }));
    }

    dcs::zph::tagWorkCfg m_savedCfg;
    std::string m_strMdb;
    // Null until StartMdb; it has to be reset before the database file is replaced.
    std::unique_ptr<CZphMdbUnderTest> m_pMdb;
    std::string m_strLastError;
};

TEST_F(ZphMdbTest, StartUpDeletesOrphansAndOneTrailingAtPerStart)
{
    ASSERT_EQ(StartMdb(), 0);
    EXPECT_TRUE(Errors().empty());
    // The environment row without its dependence, then its two values (relations in table order).
    EXPECT_EQ(Sql("select group_concat(Environment_idx) from D_Environment"), "1");
    EXPECT_EQ(Sql("select group_concat(VW_DBValue_idx) from D_DBValues"), "1");
    const auto lines = LogLines("ZPH.log");
    // Environment row 2 goes because dependence 77 does not exist. Only then does row 2 of
    // D_DBValues, which refers to it, become an orphan; checked in the opposite order, it would
    // survive this start.
    EXPECT_EQ(CountLines(lines, "Deleted from D_Environment: row 2 (Dependence_id = 77, parent M_Dependences)"), 1);
    EXPECT_EQ(CountLines(lines, "Deleted from D_DBValues: row 2 (Environment_id = 2, parent D_Environment)"), 1);
    EXPECT_EQ(CountLines(lines, "Deleted from D_DBValues: row 3"), 1);
    // No deletions beyond the three above.
    EXPECT_EQ(CountLines(lines, "Deleted from"), 3);
    // One "@" is taken off per start: the second column still ends in "@" here and loses it at the
    // next start.
    EXPECT_EQ(Sql("select Influence_1 || '|' || Influence_2 from D_Environment"), "A|B@");
    EXPECT_EQ(CountLines(lines, "Remove @ from material code: A@"), 1);
    // The start-up checked the machine's variables and units.
    EXPECT_EQ(CountLines(lines, "S700"), 1);
    // Closes the database, so that the next Init is a start of its own on the cleaned file.
    m_pMdb.reset();
    ASSERT_EQ(StartMdb(), 0);
    EXPECT_EQ(Sql("select Influence_1 || '|' || Influence_2 from D_Environment"), "A|B");
}

// The example installation's recipe database, built by the sqlite3 program from its SQL script.
TEST_F(ZphMdbTest, ExampleRecipeDatabaseStartsAndKeepsItsRelations)
{
    fs::remove(m_strMdb);
    // The shell is needed to feed the script to the program's standard input. The operands after
    // the command text become $0, $1 and $2, and quoting keeps paths with blanks whole.
    const auto r = dcs::testkit::RunCapture(
        {"/bin/sh", "-c",
         "\"$0\" \"$1\" < \"$2\" > /dev/null",
         ZphSqliteProgram(), m_strMdb, (fs::path(DCS_SOURCE_DIR) / "examples/installation/databases/Recipe.sql").string()},
        30000, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The serial numbers have to be those of the example's machine rows, since the start-up stops
    // at a machine it does not find.
    dcs::zph::g_WorkCfg.machines = {{"700", "700-4711", {}}, {"701", "701-0815", {}}, {"702", "702-1234", {}}};
    ASSERT_EQ(StartMdb(), 0);
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(m_pMdb->m_pDB->GetRelationCount(), 16);
    // Every machine's device with its dependences.
    for (const char* pszSerial : {"700-4711", "701-0815", "702-1234"}) {
        SCOPED_TRACE(pszSerial);
        tagPlcCommand cmd = MdbCommand(pszSerial, 0x02);
        cmd.lDevNo = 1;
        cmd.lDevVer = 1;
        EXPECT_EQ(RunCommand(cmd), 0) << m_strLastError;
    }
    Sql("PRAGMA foreign_keys = ON; INSERT INTO D_Environment (Dependence_id, Influence_1) VALUES (1, 'M1');"
        "INSERT INTO D_DBValues (Environment_id, DW_No, Value) SELECT max(Environment_idx), 0, 5 FROM D_Environment;"
        "INSERT INTO M_Recipe (Machine_id, RecipeName) VALUES (1, 'R');"
        "INSERT INTO M_RecipeUnitValues (Unit_id, Recipe_id, DW_No, Value) VALUES (1, 1, 0, 3);");
    tagPlcCommand cmd = MdbCommand("700-4711", 0x50);
    EXPECT_EQ(RunCommand(cmd), 0) << m_strLastError;
    for (const char* pszTable : {"D_DBValues", "D_Environment", "M_RecipeUnitValues", "M_Recipe"})
        EXPECT_EQ(Count(pszTable), 0) << pszTable;
    // The command empties the values and recipes above, while the dependences and machines stay
    // complete.
    EXPECT_EQ(Count("M_Dependences"), 15);
    EXPECT_EQ(Count("M_Machines"), 3);
}

TEST_F(ZphMdbTest, StructureCheckListsEveryDifference)
{
    struct tagCase {
        const char* pszName;
        const char* pszChange;
        std::vector<std::string> expected13; // extended messages of the listed errors 13
    };
    const std::string strDb = m_strMdb;
    // The first case expects nothing, because names are compared without case. In the third, a
    // missing table is listed without a field, and the check goes on to find the renamed field of
    // M_Recipe.
    const std::vector<tagCase> cases = {
        {"names differing only in case", "ALTER TABLE M_Devices RENAME COLUMN DeviceType_id TO devicetype_ID;", {}},
        {"third field of M_Devices renamed", "ALTER TABLE M_Devices RENAME COLUMN DeviceType_id TO Kind;",
         {"Database: " + strDb + ", table: M_Devices, field: DeviceType_id"}},
        {"M_Units dropped, later tables still checked",
         "DROP TABLE M_Units; ALTER TABLE M_Recipe RENAME COLUMN RecipeName TO Title;",
         {"Database: " + strDb + ", table: M_Units ", "Database: " + strDb + ", table: M_Recipe, field: RecipeName"}},
        {"a table with fewer fields", "ALTER TABLE D_DBValues DROP COLUMN Value;",
         {"Database: " + strDb + ", table: D_DBValues, field: Value"}},
    };
    const std::string strOriginal = (m_dir / "original.mdb").string();
    // Each case starts from this untouched copy, so changes do not add up.
    fs::copy_file(m_strMdb, strOriginal);
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The database has to be closed before its file is overwritten.
        m_pMdb.reset();
        fs::copy_file(strOriginal, m_strMdb, fs::copy_options::overwrite_existing);
        Sql(c.pszChange);
        // The list and the log are both emptied, so what is found afterwards comes from this case
        // alone.
        CBasicError::ClearErrorList();
        dcs::zph::g_ErrLog.DeleteFile();
        StartMdb();
        std::vector<std::string> listed = ListedErrors(13);
        // Both sides are sorted, so the order in which differences are found does not matter.
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> expected = c.expected13;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
        // A database of another structure is not cleaned up: its orphan stays.
        EXPECT_EQ(Count("D_Environment"), c.expected13.empty() ? 1 : 2);
        EXPECT_EQ(ReadLog("ZPH_erros.log").find("Recipe database structure differs.") != std::string::npos,
                  !c.expected13.empty());
    }
    // The list belongs to the class and not to the fixture, so the test clears what it has listed.
    CBasicError::ClearErrorList();
}

TEST_F(ZphMdbTest, DeleteAllEmptiesValuesAndRecipesOfAnyMachine)
{
    // In the second pass, deleting a recipe also takes its unit values through the relation; the
    // command must cope with both.
    for (const char* pszCopy : {"without relations", "with cascading relations"}) {
        SCOPED_TRACE(pszCopy);
        if (std::string(pszCopy) == "with cascading relations") {
            m_pMdb.reset();
            fs::remove(m_strMdb);
            Sql(ZphRecipeMdbSql());
        }
        ASSERT_EQ(StartMdb(), 0);
        if (std::string(pszCopy) == "with cascading relations") {
            // Added after Init, on the connection the command will use.
            m_pMdb->m_pDB->CreateRelation("RecipeUnitValues", "M_Recipe", "M_RecipeUnitValues",
                                          dbRelationDeleteCascade, "Recipe_idx", "Recipe_id");
        }
        // Command 0x50 needs no machine row, unlike 0x02, which fails with error 18 without one.
        Sql("DELETE FROM M_Machines;");
        tagPlcCommand cmd = MdbCommand("S700", 0x50);
        EXPECT_EQ(RunCommand(cmd), 0);
        for (const char* pszTable : {"D_DBValues", "D_Environment", "M_RecipeValues", "M_RecipeUnitValues", "M_Recipe"})
            EXPECT_EQ(Count(pszTable), 0) << pszTable;
        // The configuration tables must keep their rows.
        for (const char* pszTable : {"M_VWPresets", "M_Devices", "M_Influences", "M_Dependences", "M_Units"})
            EXPECT_GT(Count(pszTable), 0) << pszTable;
    }
}

TEST_F(ZphMdbTest, DispatchErrorsOfMissingRows)
{
    ASSERT_EQ(StartMdb(), 0);
    {
        tagPlcCommand cmd = MdbCommand("S999", 0x02);
        // Error 18 is an unknown machine; its message gives the type, not the serial number that
        // was searched for.
        EXPECT_EQ(RunCommand(cmd), 18);
        EXPECT_EQ(m_strLastError, "Machine type: 700");
    }
    {
        tagPlcCommand cmd = MdbCommand("S700", 0x02);
        cmd.lDevNo = 5;
        cmd.lDevVer = 2;
        // Error 20: the machine is found, but not this device. Version 1 of the same device
        // succeeds below, so it is the version that fails here.
        EXPECT_EQ(RunCommand(cmd), 20);
        EXPECT_EQ(m_strLastError, "Machine type: 700, device number: 5, device version: 2");
        cmd = MdbCommand("S700", 0x02);
        cmd.lDevNo = 5;
        cmd.lDevVer = 1;
        EXPECT_EQ(RunCommand(cmd), 0);
    }
    {
        // A serial number is a parameter of the query, never part of its text.
        tagPlcCommand cmd = MdbCommand("S700' or 'a'='a", 0x02);
        EXPECT_EQ(RunCommand(cmd), 18);
        cmd = MdbCommand("s700", 0x02);
        cmd.lDevNo = 5;
        cmd.lDevVer = 1;
        EXPECT_EQ(RunCommand(cmd), 0) << "serial numbers compare without case";
    }
    // The machine row deleted after the start.
    Sql("DELETE FROM M_Machines;");
    tagPlcCommand cmd = MdbCommand("S700", 0x02);
    // The machine is looked up again for each command, not remembered from the start.
    EXPECT_EQ(RunCommand(cmd), 18);
    CBasicError::ClearErrorList();
}

// A recipe that is not there is looked for ten times, 500 ms apart; a delete of it deletes nothing.
TEST_F(ZphMdbTest, MissingRecipeAfterTenOpens)
{
    ASSERT_EQ(StartMdb(), 0);
    // The third field is the day of the week, with 1 for Monday; the day of the month follows it.
    SYSTEMTIME st{2026, 3, 1, 2, 13, 57, 0, 0};
    // Pauses follow a plant clock running ten times faster than real time: the ten tries of a
    // missing recipe take half a second, and the work of one open stays well below one pause
    // even in a slow (sanitizer) build.
    dcs::clock::SetClockForTest(st, 10.0);
    dcs::clock::SetWaitsFollowClockForTest(true);
    struct tagRecipeCase {
        LONG lCmd;
        DWORD dwRecipeId;
        LONG lError;
    };
    for (const tagRecipeCase& c : {tagRecipeCase{0x11, 99, 25}, tagRecipeCase{0x13, 99, 25},
                                   tagRecipeCase{0x13, 1, 0}}) {
        SCOPED_TRACE(c.lCmd);
        tagPlcCommand cmd = MdbCommand("S700", c.lCmd);
        cmd.dwRecipeId = c.dwRecipeId;
        // Two clocks are taken: the plant clock shows the pauses the module made, the real one
        // that the test stayed short.
        const ULONGLONG ullStart = dcs::clock::NowTickMs();
        const auto realStart = std::chrono::steady_clock::now();
        EXPECT_EQ(RunCommand(cmd), c.lError);
        const ULONGLONG ullPlantMs = dcs::clock::NowTickMs() - ullStart;
        EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(3));
        if (c.lError) {
            // Ten pauses of 500 ms make 5000 ms of plant time, which is half a second of real time
            // at ten times the speed.
            EXPECT_GE(ullPlantMs, 5000u);
            EXPECT_NE(m_strLastError.find("Recipe_idx=99"), std::string::npos) << m_strLastError;
        } else {
            // Less than a single pause, so the first open must have succeeded.
            EXPECT_LT(ullPlantMs, 500u) << "a recipe that is there is opened without a pause";
        }
    }
    // The clock settings are global and would otherwise carry over into later tests.
    dcs::clock::SetWaitsFollowClockForTest(false);
    dcs::clock::ResetClockForTest();
    // Command 0x13 succeeded on recipe 1 above, yet the recipe and its value are still there.
    EXPECT_EQ(Count("M_Recipe"), 1);
    EXPECT_EQ(Count("M_RecipeValues"), 1);
}

TEST_F(ZphMdbTest, UnitRecordsFromSetCommand)
{
    ASSERT_EQ(StartMdb(), 0);
    struct tagUnitCase {
        const char* pszSetCommand;
        int nKind;
        std::string strDbArg;
        std::vector<std::string> exeArgs;
        bool bError29;
    };
    // The text before the bar sets the kind without regard to case, 1 for "db" and 2 for "exe".
    // The rest is turned to upper case, and each pair of braces fills one of four places:
    // "Exe|{a}{b}" gives "A", "B" and two empty ones. "EXE{x}" has no bar, so its kind is 0 and
    // error 29 is listed.
    const std::vector<tagUnitCase> cases = {
        {"db|Var_$$$", 1, "VAR_$$$", {"", "", "", ""}, false},
        {"Exe|{a}{b}", 2, "", {"A", "B", "", ""}, false},
        {"exe|{dir}{st -s}{ld}{vf}", 2, "", {"DIR", "ST -S", "LD", "VF"}, false},
        {"EXE{x}", 0, "", {"", "", "", ""}, true},
        {"", 0, "", {"", "", "", ""}, true},
    };
    for (const tagUnitCase& c : cases) {
        SCOPED_TRACE(c.pszSetCommand);
        CBasicError::ClearErrorList();
        CDaoRecordset rs(m_pMdb->m_pDB.get());
        rs.Open(dbOpenDynaset, "select * from M_Units", 0);
        // DAO accepts a field change only between Edit and Update, and the edited row stays the
        // current one, which the unit record then reads.
        rs.Edit();
        rs.SetFieldValue("SetCommand", COleVariant(c.pszSetCommand));
        rs.Update();
        dcs::zph::CUnitRecord unit(&rs);
        EXPECT_EQ(unit.nKind, c.nKind);
        EXPECT_EQ(unit.lUnitIdx, 1);
        EXPECT_EQ(unit.lUnitTypeId, 3);
        EXPECT_EQ(unit.strDbArg, c.strDbArg);
        EXPECT_EQ(std::vector<std::string>(std::begin(unit.strExeArg), std::end(unit.strExeArg)), c.exeArgs);
        // A malformed command is only listed, not thrown; the record exists all the same, with its
        // ids filled.
        EXPECT_EQ(ListedErrors(29), c.bError29 ? std::vector<std::string>{"Unit: Glue, unit id: 1"}
                                               : std::vector<std::string>{});
        rs.Close();
    }
    CBasicError::ClearErrorList();
}

TEST_F(ZphMdbTest, InfluenceValuesOfADependence)
{
    ASSERT_EQ(StartMdb(), 0);
    tagPlcCommand cmd = MdbCommand("S700", 0x02);
    // Three material codes but only two machine values, so the two sources cannot be confused by
    // their length.
    cmd.saMatCodes = {"M1", "M2", "M3"};
    cmd.alMsValues = {-3, 4};
    CDaoRecordset rs(m_pMdb->m_pDB.get());
    rs.Open(dbOpenDynaset, "select * from M_Dependences order by Dependence_idx", 0);
    struct tagInfluenceCase {
        int nDependence;
        int n;
        std::string strValue;
        long lTypeId;
    };
    // Dependence 1: types 1 (InfluenceNo 12), 0, 99 (unknown), 4 (InfluenceNo 2);
    // dependence 2: types 3 (InfluenceNo 17), 2 (InfluenceNo 0).
    for (const tagInfluenceCase& c : {tagInfluenceCase{1, 0, "-3", 1}, tagInfluenceCase{1, 1, "Any", -1},
                                      tagInfluenceCase{1, 3, "M2", 4}, tagInfluenceCase{2, 0, "", 3},
                                      tagInfluenceCase{2, 1, "", 2}}) {
        SCOPED_TRACE(c.nDependence * 10 + c.n);
        rs.MoveFirst();
        // The query sorts by Dependence_idx, so dependence 2 is one step behind the first row.
        if (c.nDependence == 2) rs.MoveNext();
        // The "?" shows that an expected empty text was really written.
        std::string strValue = "?";
        long lTypeId = -1;
        m_pMdb->GetInfluenceValFromMachine(cmd, rs, c.n, strValue, &lTypeId);
        // InfluenceNo 2 gives the second material code, "M2"; InfluenceNo 12 gives the first
        // machine value, -3, as text. Numbers 17 and 0 give an empty text but still report their
        // type, while type 0 gives "Any" and -1.
        EXPECT_EQ(strValue, c.strValue);
        EXPECT_EQ(lTypeId, c.lTypeId);
    }
    rs.MoveFirst();
    std::string strValue;
    // Emptied so that the text looked for below can only come from the next call.
    dcs::zph::g_ErrLog.DeleteFile();
    try {
        // Influence 2 of dependence 1 has the unknown type 99. The type id is not wanted here, so
        // its pointer is null.
        m_pMdb->GetInfluenceValFromMachine(cmd, rs, 2, strValue, nullptr);
        ADD_FAILURE() << "an unknown influence type is an error";
    } catch (...) {
        CBasicError e = dcs::zph::CurrentError("ZphMdbTest");
        // The structure check uses number 13 too; the text in the error log tells the two apart.
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 13);
    }
    EXPECT_NE(ReadLog("ZPH_erros.log").find("Recipe database data invalid."), std::string::npos);
    // More influences than configured machine values: the command fails.
    cmd.alMsValues.clear();
    // Influence 0 needs the first machine value, which is now gone; the out_of_range reaches the
    // caller unchanged.
    EXPECT_THROW(m_pMdb->GetInfluenceValFromMachine(cmd, rs, 0, strValue, nullptr), std::out_of_range);
    rs.Close();
}

TEST_F(ZphMdbTest, BrokenOrMissingDatabaseStopsInit)
{
    // The folder "none" does not exist, so the database can neither be opened nor created there.
    const std::string strMissing = (m_dir / "none" / "Recipe.mdb").string();
    m_pMdb = std::make_unique<CZphMdbUnderTest>();
    EXPECT_ANY_THROW({
        try {
            m_pMdb->Init(strMissing, nullptr);
        } catch (...) {
            dcs::zph::CurrentError("ZphMdbTest");
            // The handler has used up the first exception, so a new one is thrown for the macro to
            // see.
            throw 1;
        }
    });
    m_pMdb.reset();
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before it is read back.
        std::ofstream(m_strMdb, std::ios::trunc | std::ios::binary) << "not a database at all, not at all";
    }
    const std::string strBefore = dcs::testkit::ReadFileText(m_strMdb);
    EXPECT_NE(StartMdb(), 0);
    // A file that is no database must be left exactly as it was, neither repaired nor replaced.
    EXPECT_EQ(dcs::testkit::ReadFileText(m_strMdb), strBefore);
    CBasicError::ClearErrorList();
}

} // namespace
