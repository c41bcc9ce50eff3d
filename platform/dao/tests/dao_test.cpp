/*
 * Drives the DAO classes against real database files in scratch directories and checks record
 * order, field values, VARIANT types and the error numbers that calls throw. The fixture-based
 * tests each get a new file built from the same SQL script, so the numbers expected in one test do
 * not depend on what another one changed. The later file tests open their own databases, because
 * they are about opening, locking, read snapshots and the code page. Failing calls run inside
 * lambdas handed to DaoError, which turns the thrown exception into its number and lets the test
 * go on with the same objects. Many steps build on the current record or the open edit that the
 * step before left behind, so statements cannot be reordered freely within a test.
 */
#include "platform/dao/Dao.h"
#include "platform/dao/Engine.h"
#include "platform/dao/tests/DaoTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace daotest;

namespace
{

// GoogleTest makes a new object of this class for each TEST_F, so directory, file and connection
// are never shared between tests.
class DaoTest : public ::testing::Test
{
  protected:
    // The script is run through SQLite directly and that handle is closed before DAO opens the
    // file. The order matters: opening first would meet a file that does not exist yet.
    void SetUp() override
    {
        path_ = dir_.File("Recipe.mdb");
        BuildFromScript("recipe.sql", path_);
        db_.Open(path_.c_str());
    }
    // Some tests close db_ themselves, as the compacting one does, so this Close must also be
    // harmless on a database that is closed already.
    void TearDown() override { db_.Close(); }

    // Declared before db_, so it is destroyed after it: members go in reverse order, and the
    // directory is removed once the database object is gone.
    ScratchDir dir_;
    std::string path_;
    CDaoDatabase db_;
};

} // namespace

TEST_F(DaoTest, SeekOnACompositeIndexFindsTheRecord)
{
    // The recordset is opened through a table definition here, while other tests pass the table
    // name; both ways give a table recordset that can seek.
    CDaoTableDef td(&db_);
    td.Open("TidxTexts");
    CDaoRecordset rs(&db_);
    rs.Open(&td, dbOpenTable);
    EXPECT_EQ(DaoError([&] {
                  COleVariant k(7L);
                  rs.Seek("=", &k);
              }),
              3019); // no current index yet
    rs.SetCurrentIndex("PIDName");
    // One variant per index column, in the index's order: PID first, then Name.
    COleVariant pid(7L), name("bye");
    ASSERT_TRUE(rs.Seek("=", &pid, &name)); // texts are found without regard to case
    EXPECT_EQ(Text(rs.GetFieldValue("L1031")), "Tschüss");
    EXPECT_EQ(rs.GetFieldValue("L1033").vt, VT_NULL);

    // A failed seek returns false and does not throw, so callers have to test the result before
    // they read fields.
    COleVariant missing("Nobody");
    EXPECT_FALSE(rs.Seek("=", &pid, &missing));
    EXPECT_EQ(Text(rs.GetFieldValue("Name")), "Bye"); // the current record stays

    // Range comparisons follow the index order (PID, Name).
    ASSERT_TRUE(rs.Seek(">", &pid, &name));
    // The entries with PID 7 are (7, Bye) and (7, Hello), so the first one greater than (7, bye)
    // still has PID 7. Comparing PID alone would have skipped it.
    EXPECT_EQ(Text(rs.GetFieldValue("Name")), "Hello");
    EXPECT_EQ(Long(rs.GetFieldValue("PID")), 7);
    ASSERT_TRUE(rs.Seek("<", &pid, &name));
    // The entry just before (7, Bye) belongs to another PID, so "<" takes the nearest smaller key
    // and not the first record of the table.
    EXPECT_EQ(Long(rs.GetFieldValue("PID")), 0);
    // With fewer keys than index columns just the leading part is compared. Both entries of PID 7
    // then count as equal: ">=" stops at the first of them, Bye, and "<=" at the last, Hello.
    ASSERT_TRUE(rs.Seek(">=", &pid));
    EXPECT_EQ(Text(rs.GetFieldValue("Name")), "Bye");
    ASSERT_TRUE(rs.Seek("<=", &pid));
    EXPECT_EQ(Text(rs.GetFieldValue("Name")), "Hello");
    EXPECT_EQ(Long(rs.GetFieldValue("PID")), 7);
    // No PID lies above 100, so the seek runs off the end of the index and reports no match.
    COleVariant big(100L);
    EXPECT_FALSE(rs.Seek(">", &big));

    // After a seek the records go on in index order.
    ASSERT_TRUE(rs.Seek("=", &pid, &name));
    // From (7, Bye) one step leads to (7, Hello) and the next to the end. Reaching the end is no
    // error; moving on from there is.
    rs.MoveNext();
    EXPECT_EQ(Text(rs.GetFieldValue("Name")), "Hello");
    rs.MoveNext();
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_EQ(DaoError([&] { rs.MoveNext(); }), 3021);
}

TEST_F(DaoTest, SeekOnACompositePrimaryKey)
{
    // No index is set before the first loop, which shows that the primary key gives the order by
    // itself.
    CDaoRecordset rs(&db_);
    rs.Open(dbOpenTable, "TidxGroups");
    std::vector<long> ids; // primary-key order: (PID, Name, Type)
    for (; !rs.IsEOF(); rs.MoveNext())
        ids.push_back(Long(rs.GetFieldValue("ID")));
    // The IDs are not ascending because ID is no part of the key; record 10 has the smallest (PID,
    // Name, Type).
    EXPECT_EQ(ids, (std::vector<long>{10, 7, 8, 9}));
    rs.SetCurrentIndex("PrimaryKey");
    // Records 8 and 9 agree in PID and Name and differ in Type alone, 0 against 1, so all three
    // keys are needed to tell them apart.
    COleVariant pid(7L), name("Group"), type(1L), none(0L);
    ASSERT_TRUE(rs.Seek("=", &pid, &name, &type));
    EXPECT_EQ(Long(rs.GetFieldValue("ID")), 9);
    ASSERT_TRUE(rs.Seek("=", &pid, &name, &none));
    EXPECT_EQ(Long(rs.GetFieldValue("ID")), 8);
    // The same seek with the keys in an array and their count, for callers that collect the key
    // values at run time.
    COleVariant keys[3] = {COleVariant(0L), COleVariant("benutzertexte"), COleVariant(0L)};
    ASSERT_TRUE(rs.Seek("=", keys, 3));
    EXPECT_EQ(Long(rs.GetFieldValue("ID")), 7);
    COleVariant other("Other");
    EXPECT_FALSE(rs.Seek("=", &pid, &other, &none));
    // Three different failures: a key that cannot be converted to the column's number type, an
    // unknown comparison operator, and an index name the table does not have.
    COleVariant notANumber("x");
    EXPECT_EQ(DaoError([&] { rs.Seek("=", &notANumber); }), 3421);
    EXPECT_EQ(DaoError([&] { rs.Seek("~", &pid); }), 3001);
    EXPECT_EQ(DaoError([&] { rs.SetCurrentIndex("NoSuchIndex"); }), 3800);
}

TEST_F(DaoTest, TableRecordsetsFollowThePrimaryKeyAndTheCurrentIndex)
{
    // The counterpart for a key of one column: the IDs come ascending.
    CDaoRecordset rs(&db_);
    rs.Open(dbOpenTable, "PRESET_DEFS");
    std::vector<long> ids;
    for (; !rs.IsEOF(); rs.MoveNext())
        ids.push_back(Long(rs.GetFieldValue("ID")));
    EXPECT_EQ(ids, (std::vector<long>{5, 10, 20, 30}));
    // The loop above has visited all the records by now, so the count is complete.
    EXPECT_EQ(rs.GetRecordCount(), 4);
    COleVariant id(20L);
    EXPECT_EQ(DaoError([&] { rs.FindFirst("ID=20"); }), 3251); // Find is for dynasets and snapshots
    // The refused Find has not spoiled the recordset: an index can still be chosen and sought on.
    rs.SetCurrentIndex("PrimaryKey");
    ASSERT_TRUE(rs.Seek("=", &id));
    EXPECT_EQ(rs.GetFieldValue("text").vt, VT_NULL);
}

TEST_F(DaoTest, DynasetsComeInTheQueriesOrder)
{
    CDaoRecordset rs(&db_);
    rs.Open(dbOpenDynaset, "select * from PRESET_DEFS order by ID;");
    std::vector<long> ids;
    while (!rs.IsEOF()) {
        ids.push_back(Long(rs.GetFieldValue("ID")));
        rs.MoveNext();
    }
    EXPECT_EQ(ids, (std::vector<long>{5, 10, 20, 30}));
    // The loop left the recordset at its end; MoveLast brings it back onto a record, and MovePrev
    // steps from 30 to 20.
    rs.MoveLast();
    EXPECT_EQ(Long(rs.GetFieldValue(0)), 30);
    rs.MovePrev();
    EXPECT_EQ(Long(rs.GetFieldValue(0)), 20);
    // Five steps back from the third of four records go past the start. That sets the BOF state
    // and does not throw.
    rs.Move(-5);
    EXPECT_TRUE(rs.IsBOF());
    rs.MoveFirst();
    // Moves are relative to the current record: two steps from ID 5 pass 10 and end on 20.
    rs.Move(2);
    EXPECT_EQ(Long(rs.GetFieldValue(0)), 20);

    // Field values carry the DAO types.
    rs.MoveFirst();
    rs.Move(1); // ID 10
    COleVariant bit = rs.GetFieldValue("isBitArray");
    // The variant type follows the column's declared type, not the way the value is stored: a
    // yes/no field gives VT_BOOL with VARIANT_TRUE, which is -1 and not 1.
    EXPECT_EQ(bit.vt, VT_BOOL);
    EXPECT_EQ(bit.boolVal, VARIANT_TRUE);
    EXPECT_EQ(rs.GetFieldValue("offset_or_bitno").vt, VT_I2);
    EXPECT_EQ(rs.GetFieldValue("ID").vt, VT_I4);
    // A field without a value comes back as VT_NULL, so callers must look at vt before they read a
    // member of the variant.
    EXPECT_EQ(rs.GetFieldValue("page_name").vt, VT_NULL);
    EXPECT_EQ(Text(rs.GetFieldValue("machine_type")), "700");
    EXPECT_EQ(DaoError([&] { rs.GetFieldValue("nonesuch"); }), 3265);
}

TEST_F(DaoTest, FindFirstTakesCriteriaAsPredicates)
{
    // The query has no ORDER BY; the expectations below rest on the machines coming as 1, 2, 3.
    CDaoRecordset rs(&db_);
    rs.Open(dbOpenDynaset, "select * from M_Machines");
    ASSERT_TRUE(rs.FindFirst("Type='700' and SerialNo='1234'"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 1);
    // Within a quoted text a doubled apostrophe stands for one, so the value compared is O'Brien.
    ASSERT_TRUE(rs.FindFirst("Type='700' and SerialNo='O''Brien'"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 2);
    // All of this is one literal with the value O'Brien' or '1'='1, which no machine has. If the
    // doubled quotes ended the text early, the OR part would match and the result would be true.
    EXPECT_FALSE(rs.FindFirst("Type='700' and SerialNo='O''Brien'' or ''1''=''1'"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 2); // no match: the record stays

    ASSERT_TRUE(rs.FindFirst("SerialNo='1234'"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 1);
    // The search goes on behind the current record: from machine 1 it passes 2 and finds 3. The
    // next call finds nothing, as the search does not start again at the top.
    ASSERT_TRUE(rs.FindNext("SerialNo='1234'"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 3);
    EXPECT_FALSE(rs.FindNext("SerialNo='1234'"));
    // Searched from the end: machine 3 is of type 800, so 2 is the last match. FindPrev then goes
    // backwards from there to 1.
    ASSERT_TRUE(rs.FindLast("Type <> '800'"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 2);
    ASSERT_TRUE(rs.FindPrev("Type = '700'"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 1);
    // Machine 1 is of type 700 and gets through by VariantofType=0, the second half of the OR.
    ASSERT_TRUE(rs.FindFirst("(Type='800' OR VariantofType=0) AND CommentMachine Is Null"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 1);
    // Incomplete criteria and an unknown field name are told apart by their error numbers.
    EXPECT_EQ(DaoError([&] { rs.FindFirst("Type='700' and"); }), 3077);
    EXPECT_EQ(DaoError([&] { rs.FindFirst("Colour='red'"); }), 3070);

    // Qualified names and a snapshot over a join.
    CDaoRecordset env(&db_);
    // Both tables are named in the query, so criteria may use a field with its table's name or,
    // where it is clear, without.
    env.Open(dbOpenSnapshot, "SELECT D_DBValues.*, D_Environment.Influence_1 FROM D_DBValues INNER JOIN D_Environment "
                             "ON D_DBValues.Environment_id = D_Environment.Environment_idx");
    ASSERT_TRUE(env.FindFirst("D_DBValues.DW_No=11"));
    EXPECT_EQ(Long(env.GetFieldValue("Value")), 110);
    // The comparison ignores case here too: the delete in a later test finds the same record with
    // the text in small letters.
    ASSERT_TRUE(env.FindFirst("Influence_1='IT''S'"));
    EXPECT_EQ(Long(env.GetFieldValue("Value")), 200);
    EXPECT_EQ(DaoError([&] { env.Edit(); }), 3027);
}

// Criteria of one form with other literals (numbers, signs, texts met by numbers, patterns, lists)
// find each its own record; a literal the field cannot take fails and leaves the criteria before.
TEST_F(DaoTest, FindFirstWithCriteriaOfOneFormFindsEachItsRecord)
{
    CDaoRecordset rs(&db_);
    rs.Open(dbOpenDynaset, "select * from M_Machines");
    // Neighbouring cases share their form and differ in the literals. A search that kept the
    // previous case's value, or its type, would return the wrong machine for the second of them.
    const struct {
        const char* criteria;
        long expected; // 0: no match
    } cases[] = {
        {"Machine_idx=1", 1},
        {"Machine_idx=3", 3},
        {"Type=800", 3},
        {"Type=700", 1},
        {"Type='700' and SerialNo='O''Brien'", 2},
        {"Type='800' and SerialNo='1234'", 3},
        {"Type='800' and SerialNo='O''Brien'", 0},
        {"VariantofType > -1 and Machine_idx > 2", 3},
        {"VariantofType > -1 and Machine_idx > 0", 1},
        {"VariantofType > 0.5 and Machine_idx > 0", 3},
        {"SerialNo Like 'O*'", 2},
        {"SerialNo Like '1*'", 1},
        {"Machine_idx In (2, 3)", 2},
        {"Machine_idx In (3, 1)", 1},
        {"VariantofType='1'", 3},
        {"VariantofType='0'", 1},
    };
    // FindFirst starts at the top each time, so a case that expects machine 1 works right after
    // one that stopped at 3. In (3, 1) gives 1 for the same reason: record order decides, not the
    // order of the list.
    for (const auto& c : cases) {
        // Without a match the recordset stays on the record of an earlier case, so there is no
        // field value worth comparing.
        if (c.expected == 0) {
            EXPECT_FALSE(rs.FindFirst(c.criteria)) << c.criteria;
            continue;
        }
        ASSERT_TRUE(rs.FindFirst(c.criteria)) << c.criteria;
        EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), c.expected) << c.criteria;
    }
    EXPECT_EQ(DaoError([&] { rs.FindFirst("VariantofType='x'"); }), 3464);
    // The last case stopped at machine 1 and the failed search has not moved the recordset.
    // VariantofType is 0, 0 and 1 for machines 1 to 3, so the next 0 after machine 1 is at 2.
    ASSERT_TRUE(rs.FindNext("VariantofType='0'"));
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 2);
}

TEST_F(DaoTest, AddNewNumbersRecordsAndBookmarksFindThem)
{
    CDaoRecordset rs(&db_);
    rs.Open(dbOpenTable, "M_Machines");
    // The script's machines are numbered 1 to 3, so the first new number has to be greater than 3.
    long last = 3;
    for (int i = 0; i < 3; ++i) {
        rs.AddNew();
        EXPECT_EQ(rs.GetEditMode(), dbEditAdd);
        rs.SetFieldValue("Type", "900");
        rs.SetFieldValue("SerialNo", COleVariant(std::to_string(i)));
        rs.Update();
        // Update does not make an added record the current one; the bookmark of the last modified
        // record leads to it, and the generated number can be read there.
        rs.SetBookmark(rs.GetLastModifiedBookmark());
        const long id = Long(rs.GetFieldValue("Machine_idx"));
        EXPECT_GT(id, last);
        last = id;
    }
    // A deleted record's number is not given again.
    rs.SetBookmark(rs.GetLastModifiedBookmark());
    // The deleted record stays current until the next move, and reading its fields throws.
    rs.Delete();
    EXPECT_EQ(DaoError([&] { rs.GetFieldValue("Type"); }), 3167);
    rs.AddNew();
    rs.SetFieldValue("Type", "901");
    rs.Update();
    rs.SetBookmark(rs.GetLastModifiedBookmark());
    // If the loop handed out 4, 5 and 6 and record 6 was deleted, the next number is 7 and not 6
    // again.
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), last + 1);
    // Three records from the script, three added, one deleted and one added.
    EXPECT_EQ(rs.GetRecordCount(), 6);

    // Edit, CancelUpdate and errors of the edit cycle.
    rs.MoveFirst();
    rs.Edit();
    rs.SetFieldValue("CommentMachine", "changed");
    rs.CancelUpdate();
    EXPECT_EQ(rs.GetFieldValue("CommentMachine").vt, VT_NULL);
    // CancelUpdate has closed the edit, so Update and SetFieldValue both fail until Edit or AddNew
    // is called again.
    EXPECT_EQ(DaoError([&] { rs.Update(); }), 3020);
    EXPECT_EQ(DaoError([&] { rs.SetFieldValue("Type", "x"); }), 3020);
    rs.Edit();
    // Length and type are checked when the value is set, not at Update. The failed calls leave the
    // edit open, so the valid value below can still be set and saved.
    EXPECT_EQ(DaoError([&] { rs.SetFieldValue("Type", COleVariant(std::string(51, 'x'))); }), 3163);
    EXPECT_EQ(DaoError([&] { rs.SetFieldValue("VariantofType", "abc"); }), 3421);
    // A text is accepted for a number field if it can be converted: "42" is stored as 42, while
    // "abc" was refused.
    rs.SetFieldValue("VariantofType", "42");
    rs.Update();
    EXPECT_EQ(Long(rs.GetFieldValue("VariantofType")), 42);
    // Any bytes that are not a bookmark of this recordset are refused instead of moving it
    // somewhere.
    EXPECT_EQ(DaoError([&] { rs.SetBookmark(COleVariant(std::vector<BYTE>{1, 2})); }), 3159);
}

TEST_F(DaoTest, AnAutoNumberKeyCanBeRenumbered)
{
    // The machine table's way: machine n of the list gets Machine_idx n.
    db_.Execute("delete * from TidxTexts");
    // The texts are deleted first because the script's rows refer to PIDs such as 0 and 7, which
    // no machine has, and a new relation is checked against the existing rows. The flag cascades
    // deletes, not changes of the key.
    db_.CreateRelation("Machine_Presets", "M_Machines", "TidxTexts", dbRelationDeleteCascade, "Machine_idx", "PID");
    CDaoRecordset rs(&db_);
    rs.Open(dbOpenDynaset, "select * from M_Machines");
    ASSERT_TRUE(rs.FindFirst("Type='800' and SerialNo='1234'"));
    rs.Edit();
    rs.SetFieldValue("Machine_idx", 9L);
    rs.Update();
    // The recordset stays on the record although its key changed from 3 to 9, so it must take over
    // the new key when it saves.
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 9);
    rs.MoveFirst();
    // Moving away and back shows that the new number is also kept in the recordset's list of
    // records, not just for the current one.
    rs.MoveLast();
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 9);
    ASSERT_TRUE(rs.FindFirst("Machine_idx=9"));
    rs.AddNew();
    // An explicit value takes the place of the generated number, even one below the highest in
    // use.
    rs.SetFieldValue("Machine_idx", 4L);
    rs.SetFieldValue("Type", "900");
    rs.Update();
    rs.SetBookmark(rs.GetLastModifiedBookmark());
    EXPECT_EQ(Text(rs.GetFieldValue("Type")), "900");
    // A number that another record holds, or one that related records refer to, is refused.
    rs.Edit();
    rs.SetFieldValue("Machine_idx", 9L);
    EXPECT_EQ(DaoError([&] { rs.Update(); }), 3022);
    // A refused Update leaves the edit open; it has to be cancelled before the next one starts.
    rs.CancelUpdate();
    // Machine 4 now has a dependent row, and changing its number to 5 would leave that row without
    // a parent.
    db_.Execute("insert into TidxTexts (PID, Name) values (4, 'x')");
    rs.Edit();
    rs.SetFieldValue("Machine_idx", 5L);
    EXPECT_EQ(DaoError([&] { rs.Update(); }), 3200);
    rs.CancelUpdate();
}

TEST_F(DaoTest, DynasetEditsReachTheTableAndOtherRecordsets)
{
    // A join whose fields all come from one table is updated through that table.
    CDaoRecordset j(&db_);
    j.Open(dbOpenDynaset, "SELECT D_DBValues.* FROM D_DBValues INNER JOIN D_Environment ON D_DBValues.Environment_id = "
                          "D_Environment.Environment_idx WHERE D_Environment.Influence_1='4711'");
    ASSERT_TRUE(j.CanUpdate());
    EXPECT_EQ(j.GetRecordCount(), 2);
    // The new record meets the join's condition, belonging to environment 1, and is counted at
    // once without a Requery.
    j.AddNew();
    j.SetFieldValue("Environment_id", 1L);
    j.SetFieldValue("DW_No", 12L);
    j.Update();
    EXPECT_EQ(j.GetRecordCount(), 3);
    j.MoveLast();
    EXPECT_EQ(Long(j.GetFieldValue("DW_No")), 12);
    // Deleting works through the join as well and takes away the row added above, which brings the
    // count back to 2.
    j.Delete();
    j.MoveFirst();
    EXPECT_EQ(j.GetRecordCount(), 2);

    // Two recordsets on one database: a holds the rows of a query, b walks the table itself. What
    // one of them writes the other must see without being reopened.
    CDaoRecordset a(&db_), b(&db_);
    a.Open(dbOpenDynaset, "SELECT D_Environment.* FROM D_Environment WHERE D_Environment.Dependence_id=1");
    b.Open(dbOpenTable, "D_Environment");
    ASSERT_TRUE(a.FindFirst("D_Environment.Influence_1='4711'"));
    a.Edit();
    // 9.25 has an exact binary form, so it can be compared for equality after storing.
    a.SetFieldValue("VW_Value", COleVariant(9.25));
    a.SetFieldValue("WriteTime", COleVariant(COleDateTime(2024, 5, 6, 7, 8, 9)));
    a.Update();
    // b was opened before the change and has not moved, so its field value is read from the table
    // as it is now.
    EXPECT_EQ(b.GetFieldValue("VW_Value").dblVal, 9.25);
    COleVariant when = b.GetFieldValue("WriteTime");
    ASSERT_EQ(when.vt, VT_DATE);
    EXPECT_EQ(COleDateTime(when.date).GetMinute(), 8);

    // A record added through a dynaset joins its end; one deleted elsewhere is skipped.
    a.AddNew();
    a.SetFieldValue("Dependence_id", 1L);
    a.SetFieldValue("Influence_1", "new");
    a.Update();
    EXPECT_EQ(a.GetRecordCount(), 3);
    // b goes on to the second record, which is also among those a holds. After its deletion a's
    // walk has to pass over it, leaving 4711 and the new one.
    b.MoveNext();
    b.Delete();
    a.MoveFirst();
    std::vector<std::string> seen;
    for (; !a.IsEOF(); a.MoveNext())
        seen.push_back(Text(a.GetFieldValue("Influence_1")));
    EXPECT_EQ(seen, (std::vector<std::string>{"4711", "new"}));
}

TEST_F(DaoTest, ExecuteRunsTheJetStatements)
{
    CDaoRecordset like(&db_);
    // The Jet wildcards are used here: * for any run of characters and ? for one. 'o*' finds
    // O'Brien at machine 2 whatever the case, and '8?0' finds type 800 at machine 3.
    like.Open(dbOpenSnapshot,
              "select * from M_Machines where SerialNo like 'o*' or [Type] like '8?0' order by Machine_idx");
    EXPECT_EQ(like.GetRecordCount(), 2);
    EXPECT_EQ(Long(like.GetFieldValue("Machine_idx")), 2);
    CDaoRecordset distinct(&db_);
    distinct.Open(dbOpenDynaset, "SELECT distinct D_DBValues.DW_No from D_DBValues");
    EXPECT_EQ(distinct.GetRecordCount(), 2);
    // A row of a DISTINCT query can stand for several table rows, so there is no single record to
    // write to.
    EXPECT_FALSE(distinct.CanUpdate());

    // The fixture has three values, two of environment 1 and one of environment 2. The latter
    // goes, and the counts below build on the two that are left.
    db_.Execute("delete * from D_DBValues where (Environment_id=2)", dbFailOnError);
    EXPECT_EQ(db_.GetRecordsAffected(), 1);
    db_.Execute("UPDATE D_DBValues SET D_DBValues.Value = Value + 1 WHERE DW_No = 10");
    EXPECT_EQ(db_.GetRecordsAffected(), 1);
    // The statement reads the table it inserts into. It must copy just the two rows that were
    // there before, giving DW_No 110 and 111, and not its own new rows.
    db_.Execute("insert into D_DBValues (Environment_id, DW_No, Value) select Environment_id, DW_No + 100, Value from "
                "D_DBValues");
    EXPECT_EQ(db_.GetRecordsAffected(), 2);
    db_.Execute("delete from D_Environment where Influence_1 = 'it''s'");
    EXPECT_EQ(db_.GetRecordsAffected(), 1);
    CDaoRecordset rs(&db_);
    // The condition leaves out the copies. The sum is 101, which was 100 before the update, plus
    // 110, so 211.
    rs.Open(dbOpenSnapshot, "SELECT Sum(Value) AS Total, Count(*) AS N FROM D_DBValues WHERE DW_No < 100");
    EXPECT_EQ(Long(rs.GetFieldValue("N")), 2);
    EXPECT_EQ(rs.GetFieldValue("Total").lVal, 211);

    // Unknown tables, unknown column names, a SELECT given to Execute, a second statement after
    // the first and a duplicate key each have their own number. An unknown column counts as a
    // parameter without a value.
    EXPECT_EQ(DaoError([&] { db_.Execute("delete * from NoSuchTable"); }), 3078);
    EXPECT_EQ(DaoError([&] { db_.Execute("delete * from D_DBValues where Colour = 1"); }), 3061);
    EXPECT_EQ(DaoError([&] { db_.Execute("select * from D_DBValues"); }), 3065);
    EXPECT_EQ(DaoError([&] { db_.Execute("delete * from D_DBValues; drop table M_Machines"); }), 3142);
    EXPECT_EQ(DaoError([&] { db_.Execute("insert into M_Machines (Machine_idx) values (1)"); }), 3022);
    CDaoRecordset count(&db_);
    // Neither the refused second statement nor the duplicate insert has left a trace: the table
    // still exists and has its three rows.
    count.Open(dbOpenTable, "M_Machines");
    EXPECT_EQ(count.GetRecordCount(), 3);
}

TEST_F(DaoTest, ParameterQueriesTakeValues)
{
    CDaoQueryDef qd(&db_);
    // The query has no name, so it serves just this object. pSerial is declared and pType is not;
    // names the query cannot resolve become parameters as well, which makes two.
    qd.Create(nullptr,
              "PARAMETERS [pSerial] Text; SELECT * FROM M_Machines WHERE SerialNo = [pSerial] AND Type = pType");
    ASSERT_EQ(qd.GetParameterCount(), 2);
    // The value is passed as it is, with a single apostrophe, since it is no part of the SQL text.
    qd.SetParamValue("pSerial", COleVariant("O'Brien"));
    CDaoRecordset rs(&db_);
    EXPECT_EQ(DaoError([&] { rs.Open(&qd); }), 3061); // pType has no value yet
    qd.SetParamValue("pType", COleVariant("700"));
    // The failed Open has left the recordset closed and usable, so the same object can be opened
    // once the last value is set.
    rs.Open(&qd);
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(Long(rs.GetFieldValue("Machine_idx")), 2);
    rs.MoveNext();
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_EQ(DaoError([&] { qd.SetParamValue("pOther", COleVariant(1L)); }), 3265);

    CDaoQueryDef del(&db_);
    del.Create(nullptr, "DELETE * FROM D_DBValues WHERE DW_No = pNo");
    del.SetParamValue("pNo", COleVariant(10L));
    del.Execute();
    // Both values with DW_No 10 go, one from each environment; the count is kept by the query
    // object that ran the statement.
    EXPECT_EQ(del.GetRecordsAffected(), 2);

    // A recordset on SQL with an unknown name: too few parameters.
    EXPECT_EQ(DaoError([&] { rs.Open(dbOpenDynaset, "SELECT * FROM M_Machines WHERE SerialNo = pSerial"); }), 3061);
}

TEST_F(DaoTest, TransactionsAreAllOrNothing)
{
    // Transactions belong to the workspace, not to the database object; db_ uses the one it was
    // opened in.
    CDaoWorkspace* ws = db_.m_pWorkspace;
    ws->BeginTrans();
    db_.Execute("delete * from D_DBValues");
    CDaoRecordset rs(&db_);
    rs.Open(dbOpenTable, "D_DBValues");
    // Within the transaction the same connection sees its own uncommitted delete.
    EXPECT_EQ(rs.GetRecordCount(), 0);
    ws->Rollback();
    // The recordset was filled while the table was empty, so it must be queried again to show the
    // restored rows.
    rs.Requery();
    EXPECT_EQ(rs.GetRecordCount(), 3);

    ws->BeginTrans();
    rs.AddNew();
    rs.SetFieldValue("DW_No", 99L);
    rs.Update();
    ws->BeginTrans(); // nested
    db_.Execute("delete * from D_DBValues where DW_No = 10");
    // The inner rollback takes back just the delete. The record added before it still belongs to
    // the outer transaction and is committed with that one.
    ws->Rollback();
    ws->CommitTrans();
    // Each BeginTrans has been matched by now, so there is nothing left to commit.
    EXPECT_EQ(DaoError([&] { ws->CommitTrans(); }), 3034);
    // Closing and reopening makes the count come from the file: three rows from the script plus
    // the one with DW_No 99.
    db_.Close();
    db_.Open(path_.c_str());
    CDaoRecordset again(&db_);
    again.Open(dbOpenTable, "D_DBValues");
    EXPECT_EQ(again.GetRecordCount(), 4);

    // Schema changes that rebuild a table wait for the transaction's end.
    db_.BeginTrans();
    EXPECT_EQ(DaoError([&] {
                  db_.CreateRelation("R", "D_Environment", "D_DBValues", 0, "Environment_idx", "Environment_id");
              }),
              3246);
    db_.Rollback();
}

TEST_F(DaoTest, RelationsCascadeAndRefuse)
{
    db_.CreateRelation("Environment_DBValues", "D_Environment", "D_DBValues", dbRelationDeleteCascade,
                       "Environment_idx", "Environment_id");
    CDaoRecordset env(&db_);
    env.Open(dbOpenTable, "D_Environment");
    env.SetCurrentIndex("PrimaryKey");
    COleVariant one(1L);
    ASSERT_TRUE(env.Seek("=", &one));
    // Deleting through a recordset sets off the cascade just as a DELETE statement does.
    env.Delete();
    CDaoRecordset vals(&db_);
    vals.Open(dbOpenSnapshot, "select * from D_DBValues");
    EXPECT_EQ(vals.GetRecordCount(), 1); // the children of environment 1 went with it
    EXPECT_EQ(Long(vals.GetFieldValue("Environment_id")), 2);

    // A child without a parent is refused; so is deleting a parent with children when
    // the relation does not cascade.
    CDaoRecordset add(&db_);
    add.Open(dbOpenTable, "D_DBValues");
    add.AddNew();
    add.SetFieldValue("Environment_id", 77L);
    // The parent is looked for when the record is saved, so setting the value 77 goes through and
    // Update throws.
    EXPECT_EQ(DaoError([&] { add.Update(); }), 3201);
    add.CancelUpdate();
    db_.DeleteRelation("Environment_DBValues");
    // The same relation with attributes 0: it is enforced, but deletes no longer cascade.
    db_.CreateRelation("Environment_DBValues", "D_Environment", "D_DBValues", 0, "Environment_idx", "Environment_id");
    // The delete throws although dbFailOnError is not passed.
    EXPECT_EQ(DaoError([&] { db_.Execute("delete * from D_Environment"); }), 3200);
    // A table that takes part in a relation cannot be dropped until the relation is deleted.
    EXPECT_EQ(DaoError([&] { db_.DeleteTableDef("D_DBValues"); }), 3303);

    // Existing data that breaks a new relation: the relation is not made.
    db_.Execute("insert into D_DBValues (Environment_id, DW_No) values (2, 1)");
    // The row for environment 2 was accepted while the relation was in force. The one for 55 has
    // no parent and can be inserted only after the relation is gone.
    db_.DeleteRelation("Environment_DBValues");
    db_.Execute("insert into D_DBValues (Environment_id, DW_No) values (55, 1)");
    EXPECT_EQ(DaoError([&] {
                  db_.CreateRelation("Environment_DBValues", "D_Environment", "D_DBValues", dbRelationDeleteCascade,
                                     "Environment_idx", "Environment_id");
              }),
              3378);
    EXPECT_EQ(db_.GetRelationCount(), 0);
    // Without enforcement it is only recorded.
    db_.CreateRelation("Loose", "D_Environment", "D_DBValues", dbRelationDontEnforce | dbRelationLeft,
                       "Environment_idx", "Environment_id");
    CDaoRelationInfo info;
    db_.GetRelationInfo("Loose", info);
    // The attributes come back just as given, with both flags, and so do the table and field
    // names.
    EXPECT_EQ(info.m_lAttributes, dbRelationDontEnforce | dbRelationLeft);
    EXPECT_EQ(info.m_strForeignTable, "D_DBValues");
    ASSERT_EQ(info.m_nFields, 1);
    EXPECT_EQ(info.m_pFieldInfos[0].m_strForeignName, "Environment_id");
    // The primary side needs a unique index.
    EXPECT_EQ(DaoError([&] { db_.CreateRelation("Bad", "D_DBValues", "D_Environment", 0, "DW_No", "Dependence_id"); }),
              3173);
}

TEST_F(DaoTest, TableDefinitionsRoundTrip)
{
    CDaoTableDef td(&db_);
    // Fields and indexes are collected in the definition object first; Append creates the table in
    // the database.
    td.Create("Kinds");
    td.CreateField("Id", dbLong, 4, dbAutoIncrField);
    td.CreateField("Flag", dbBoolean, 1);
    td.CreateField("Small", dbByte, 1);
    td.CreateField("Short", dbInteger, 2);
    td.CreateField("Price", dbCurrency, 8);
    td.CreateField("Ratio", dbSingle, 4);
    td.CreateField("Amount", dbDouble, 8);
    td.CreateField("When", dbDate, 8);
    td.CreateField("Code", dbText, 12);
    td.CreateField("Notes", dbMemo, 0);
    // The structure form of CreateField is needed where the short form has no argument, as for the
    // required flag and the default value.
    CDaoFieldInfo req;
    req.m_strName = "Must";
    req.m_nType = dbText;
    req.m_lSize = 5;
    req.m_bRequired = TRUE;
    // The default is an expression, so the quotes are part of the string; the value a new record
    // gets is x without them.
    req.m_strDefaultValue = "\"x\"";
    td.CreateField(req);
    CDaoIndexFieldInfo pkField[1];
    pkField[0].m_strName = "Id";
    CDaoIndexInfo pk;
    pk.m_strName = "PrimaryKey";
    // The index description points to the caller's array and does not hold the fields itself, so
    // the array has to outlive its use.
    pk.m_pFieldInfos = pkField;
    pk.m_nFields = 1;
    pk.m_bPrimary = TRUE;
    td.CreateIndex(pk);
    CDaoIndexFieldInfo two[2];
    two[0].m_strName = "Code";
    two[1].m_strName = "When";
    two[1].m_bDescending = TRUE;
    CDaoIndexInfo idx;
    idx.m_strName = "CodeWhen";
    idx.m_pFieldInfos = two;
    idx.m_nFields = 2;
    idx.m_bUnique = TRUE;
    td.CreateIndex(idx);
    td.Append();
    td.Close();
    // Reopening the file makes the checks below read the stored definition and not one still held
    // in memory.
    db_.Close();
    db_.Open(path_.c_str());

    td.Open("Kinds");
    struct Expect {
        const char* name;
        short type;
        long size;
    } expect[] = {{"Id", dbLong, 4},        {"Flag", dbBoolean, 1}, {"Small", dbByte, 1},    {"Short", dbInteger, 2},
                  {"Price", dbCurrency, 8}, {"Ratio", dbSingle, 4}, {"Amount", dbDouble, 8}, {"When", dbDate, 8},
                  {"Code", dbText, 12},     {"Notes", dbMemo, 0},   {"Must", dbText, 5}};
    ASSERT_EQ(td.GetFieldCount(), 11);
    for (int i = 0; i < 11; ++i) {
        CDaoFieldInfo fi;
        td.GetFieldInfo(i, fi, AFX_DAO_ALL_INFO);
        EXPECT_EQ(fi.m_strName, expect[i].name);
        EXPECT_EQ(fi.m_nType, expect[i].type) << expect[i].name;
        EXPECT_EQ(fi.m_lSize, expect[i].size) << expect[i].name;
        // Just the first field, Id, may carry the auto-number flag.
        EXPECT_EQ((fi.m_lAttributes & dbAutoIncrField) != 0, i == 0) << expect[i].name;
    }
    CDaoFieldInfo must;
    td.GetFieldInfo("Must", must, AFX_DAO_ALL_INFO);
    EXPECT_TRUE(must.m_bRequired);
    EXPECT_EQ(must.m_strDefaultValue, "\"x\"");
    ASSERT_EQ(td.GetIndexCount(), 2);
    CDaoIndexInfo ii;
    td.GetIndexInfo("CodeWhen", ii);
    EXPECT_TRUE(ii.m_bUnique);
    EXPECT_FALSE(ii.m_bPrimary);
    ASSERT_EQ(ii.m_nFields, 2);
    EXPECT_EQ(ii.m_pFieldInfos[1].m_strName, "When");
    EXPECT_TRUE(ii.m_pFieldInfos[1].m_bDescending);
    // The structure is filled a second time, so the primary flag and the name must replace what
    // CodeWhen left in it.
    td.GetIndexInfo(0, ii);
    EXPECT_TRUE(ii.m_bPrimary);
    EXPECT_EQ(ii.m_strName, "PrimaryKey");

    // Values of every type come back with their VARIANT types.
    CDaoRecordset rs(&db_);
    rs.Open(&td);
    rs.AddNew();
    // The values are given in types other than the field's where a conversion is to be tested: a
    // long for the yes/no field, a double for the currency, a text for the date.
    rs.SetFieldValue("Flag", COleVariant(1L));
    rs.SetFieldValue("Small", COleVariant(static_cast<BYTE>(200)));
    rs.SetFieldValue("Short", COleVariant(static_cast<short>(-5)));
    rs.SetFieldValue("Price", COleVariant(12.3456));
    rs.SetFieldValue("Ratio", COleVariant(0.5f));
    rs.SetFieldValue("Amount", COleVariant(1e20));
    rs.SetFieldValue("When", COleVariant("2021-12-02 18:00"));
    rs.SetFieldValue("Code", "ab");
    rs.SetFieldValue("Notes", COleVariant(std::string(5000, 'n')));
    rs.Update();
    // 70000 does not fit a 16-bit integer, whose highest value is 32767. AddNew has succeeded by
    // then, so the new record must be cancelled afterwards.
    EXPECT_EQ(DaoError([&] {
                  rs.AddNew();
                  rs.SetFieldValue("Short", COleVariant(70000L));
              }),
              3349);
    rs.CancelUpdate();
    rs.MoveFirst();
    struct VtCase {
        const char* field;
        VARTYPE vt;
    } vts[] = {{"Id", VT_I4},     {"Flag", VT_BOOL},  {"Small", VT_UI1}, {"Short", VT_I2},
               {"Price", VT_CY},  {"Ratio", VT_R4},   {"Amount", VT_R8}, {"When", VT_DATE},
               {"Code", VT_BSTR}, {"Notes", VT_BSTR}, {"Must", VT_BSTR}};
    for (auto& c : vts)
        EXPECT_EQ(rs.GetFieldValue(c.field).vt, c.vt) << c.field;
    EXPECT_EQ(rs.GetFieldValue("Flag").boolVal, VARIANT_TRUE);
    // Currency is a 64-bit integer in units of 1/10000, so 12.3456 is held as 123456.
    EXPECT_EQ(rs.GetFieldValue("Price").cyVal.int64, 123456);
    // A DATE counts days, with the time as a fraction: 2 December 2021 is day 44532 and 18:00 is
    // 0.75 of a day.
    EXPECT_EQ(rs.GetFieldValue("When").date, 44532.75);
    EXPECT_EQ(Text(rs.GetFieldValue("Must")), "x"); // the default value
    rs.Close();

    // Renaming, deleting and adding fields, indexes and tables.
    EXPECT_EQ(DaoError([&] { td.DeleteField("Code"); }), 3280);
    td.DeleteIndex("CodeWhen");
    td.DeleteField("Code");
    td.CreateField("Code", dbText, 128);
    CDaoFieldInfo code;
    // A field created later is put at the end, so its index is the new field count less one.
    td.GetFieldInfo(td.GetFieldCount() - 1, code);
    EXPECT_EQ(code.m_strName, "Code");
    EXPECT_EQ(code.m_lSize, 128);
    td.RenameField("Notes", "Remarks");
    td.SetName("Kinds2");
    td.Close();
    EXPECT_EQ(DaoError([&] { td.Open("Kinds"); }), 3265);
    td.Open("Kinds2");
    CDaoFieldInfo renamed;
    td.GetFieldInfo("Remarks", renamed);
    EXPECT_EQ(renamed.m_nType, dbMemo);
    td.Close();
    // Collected in a set, so the check does not depend on the order in which the tables are
    // listed.
    std::set<std::string> names;
    for (short i = 0; i < db_.GetTableDefCount(); ++i) {
        CDaoTableDefInfo ti;
        db_.GetTableDefInfo(i, ti);
        names.insert(ti.m_strName);
    }
    EXPECT_EQ(names, (std::set<std::string>{"M_Machines", "PRESET_DEFS", "TidxTexts", "D_Environment", "D_DBValues",
                                            "TidxGroups", "Kinds2"}));
    db_.DeleteTableDef("Kinds2");
    EXPECT_EQ(db_.GetTableDefCount(), 6);
}

TEST_F(DaoTest, AutoNumberKeyBecomesAPlainLong)
{
    // The structure upgrade's way: copy the definition without the auto-number, copy the rows,
    // replace the table.
    CDaoTableDef old(&db_);
    old.Open("M_Machines");
    CDaoTableDef copy(&db_);
    copy.Create("Temp_1");
    std::string columns;
    for (short i = 0; i < old.GetFieldCount(); ++i) {
        CDaoFieldInfo fi;
        old.GetFieldInfo(i, fi, AFX_DAO_ALL_INFO);
        // Clears the one bit and leaves the other attributes as they were.
        fi.m_lAttributes &= ~dbAutoIncrField;
        fi.m_nOrdinalPosition = 0;
        copy.CreateField(fi);
        // The column list is built in field order, the order in which select * delivers the
        // values, so each value of the insert below lands in its own column.
        columns += (i ? "," : "") + fi.m_strName;
    }
    for (short i = 0; i < old.GetIndexCount(); ++i) {
        CDaoIndexInfo ii;
        old.GetIndexInfo(i, ii, AFX_DAO_ALL_INFO);
        copy.CreateIndex(ii);
    }
    copy.Append();
    db_.Execute(("insert into Temp_1 (" + columns + ") select * from M_Machines").c_str(), dbFailOnError);
    // Both definitions are closed before the old table is dropped and the copy takes over its
    // name.
    old.Close();
    copy.Close();
    db_.DeleteTableDef("M_Machines");
    copy.Open("Temp_1");
    copy.SetName("M_Machines");
    CDaoFieldInfo key;
    copy.GetFieldInfo(0, key);
    EXPECT_EQ(key.m_lAttributes & dbAutoIncrField, 0);
    EXPECT_EQ(copy.GetRecordCount(), 3);
    CDaoRecordset rs(&db_);
    rs.Open(&copy);
    rs.AddNew();
    EXPECT_EQ(DaoError([&] { rs.Update(); }), 3314); // a plain key needs its value
    // The failed Update has kept the new record open, so setting the missing key and calling
    // Update again is enough.
    rs.SetFieldValue("Machine_idx", 17L);
    rs.Update();
    rs.SetBookmark(rs.GetLastModifiedBookmark());
    EXPECT_EQ(Long(rs.GetFieldValue(0)), 17);
}

TEST_F(DaoTest, WideningAColumnKeepsTheFirstRecord)
{
    // The project path writer's way: delete a too short column and create it anew.
    db_.Execute("delete * from M_Machines where Machine_idx > 1");
    CDaoTableDef td(&db_);
    td.Open("M_Machines");
    CDaoRecordset rs(&db_);
    rs.Open(&td);
    // The value is taken out before the column is deleted, since its content is lost with it.
    COleVariant saved = rs.GetFieldValue("CommentMachine");
    CDaoFieldInfo fi;
    td.GetFieldInfo("CommentMachine", fi, AFX_DAO_ALL_INFO);
    // The recordset is closed while the column is exchanged and opened again afterwards, so it
    // works with the new set of fields.
    rs.Close();
    td.DeleteField("CommentMachine");
    fi.m_lSize = 128;
    td.CreateField(fi);
    // Open stands on the first record, the single one left, so Edit needs no move or search before
    // it.
    rs.Open(&td);
    rs.Edit();
    rs.SetFieldValue("CommentMachine", COleVariant(std::string(120, 'p')));
    rs.Update();
    EXPECT_EQ(Text(rs.GetFieldValue("CommentMachine")).size(), 120u);
    rs.Edit();
    // The saved value is Null, and writing that variant back must clear the field and not store an
    // empty text.
    rs.SetFieldValue("CommentMachine", saved);
    rs.Update();
    EXPECT_EQ(rs.GetFieldValue("CommentMachine").vt, VT_NULL);
}

TEST_F(DaoTest, CompactDatabaseKeepsEveryRow)
{
    db_.CreateRelation("Environment_DBValues", "D_Environment", "D_DBValues", dbRelationDeleteCascade,
                       "Environment_idx", "Environment_id");
    // Compacting takes paths, not an open database, so the connection is closed first.
    db_.Close();
    const std::string copy = dir_.File("Recipe.tmp");
    CDaoWorkspace::CompactDatabase(path_.c_str(), copy.c_str(), dbLangGeneral);
    // An existing target is refused and not overwritten.
    EXPECT_EQ(DaoError([&] { CDaoWorkspace::CompactDatabase(path_.c_str(), copy.c_str()); }), 3204);
    CDaoDatabase a, b;
    // The source is opened shared and read-only, since it is just compared.
    a.Open(path_.c_str(), FALSE, TRUE);
    b.Open(copy.c_str());
    ASSERT_EQ(a.GetTableDefCount(), b.GetTableDefCount());
    for (short t = 0; t < a.GetTableDefCount(); ++t) {
        CDaoTableDefInfo ti;
        a.GetTableDefInfo(t, ti);
        CDaoRecordset ra(&a), rb(&b);
        ra.Open(dbOpenTable, ti.m_strName.c_str());
        rb.Open(dbOpenTable, ti.m_strName.c_str());
        ASSERT_EQ(ra.GetFieldCount(), rb.GetFieldCount());
        size_t rows = 0;
        // Both recordsets come in the same order and are stepped together, so rows are compared in
        // pairs. The check for rb's end stops the test before it reads past a copy that is too
        // short.
        for (; !ra.IsEOF(); ra.MoveNext(), rb.MoveNext(), ++rows) {
            ASSERT_FALSE(rb.IsEOF());
            for (short f = 0; f < ra.GetFieldCount(); ++f)
                EXPECT_TRUE(SameValue(ra.GetFieldValue(f), rb.GetFieldValue(f))) << ti.m_strName << " field " << f;
        }
        // The loop ends with the source, so this is what finds surplus rows in the copy.
        EXPECT_TRUE(rb.IsEOF());
        EXPECT_EQ(static_cast<long>(rows), ra.GetRecordCount());
    }
    EXPECT_EQ(b.GetRelationCount(), 1);
    b.Execute("delete * from D_Environment where Environment_idx = 1");
    CDaoRecordset left(&b);
    left.Open(dbOpenTable, "D_DBValues");
    EXPECT_EQ(left.GetRecordCount(), 1); // the relation still cascades in the copy
}

TEST(DaoFiles, OpenErrors)
{
    ScratchDir dir;
    CDaoDatabase db;
    // A missing file in an existing directory and a missing directory give different numbers.
    EXPECT_EQ(DaoError([&] { db.Open(dir.File("missing.mdb").c_str()); }), 3024);
    EXPECT_EQ(DaoError([&] { db.Open((dir.File("nodir") + "/x.mdb").c_str()); }), 3044);
    {
        // The block closes the stream, so the text is in the file before Open looks at it.
        std::ofstream junk(dir.File("junk.mdb"));
        junk << "this is no database at all, just some text";
    }
    EXPECT_EQ(DaoError([&] { db.Open(dir.File("junk.mdb").c_str()); }), 3343);
    // The failed opens have left the object closed, and calls that need an open database say so.
    EXPECT_EQ(DaoError([&] { db.GetTableDefCount(); }), 3420);
    db.Create(dir.File("new.mdb").c_str());
    EXPECT_EQ(db.GetTableDefCount(), 0);
    db.Close();
    // Create does not replace an existing file. The object stays closed after that and is used
    // again for the read-only open.
    EXPECT_EQ(DaoError([&] { db.Create(dir.File("new.mdb").c_str()); }), 3204);

    // Read-only: no change gets through.
    BuildFromScript("recipe.sql", dir.File("r.mdb"));
    // The second argument asks for exclusive use and the third for read-only.
    db.Open(dir.File("r.mdb").c_str(), FALSE, TRUE);
    EXPECT_FALSE(db.CanUpdate());
    EXPECT_EQ(DaoError([&] { db.Execute("delete * from M_Machines"); }), 3027);
    CDaoRecordset rs(&db);
    rs.Open(dbOpenDynaset, "M_Machines");
    EXPECT_FALSE(rs.CanUpdate());
    EXPECT_EQ(DaoError([&] { rs.Edit(); }), 3027);
    db.Close();
    EXPECT_FALSE(rs.IsOpen()); // closing the database closes its recordsets
}

TEST(DaoFiles, TwoConnectionsShareTheFile)
{
    ScratchDir dir;
    BuildFromScript("recipe.sql", dir.File("r.mdb"));
    // The writer gets a workspace of its own, so BeginTrans covers its connection alone and the
    // reader stays outside the transaction.
    CDaoWorkspace own;
    own.Create("writer", "", "");
    CDaoDatabase writer(&own), reader;
    writer.Open(dir.File("r.mdb").c_str());
    reader.Open(dir.File("r.mdb").c_str());
    own.BeginTrans();
    writer.Execute("delete * from D_DBValues");
    CDaoRecordset rs(&reader);
    rs.Open(dbOpenSnapshot, "select * from D_DBValues");
    EXPECT_EQ(rs.GetRecordCount(), 3); // the reader sees the last committed state
    own.CommitTrans();
    // The recordset keeps the three rows it was filled with, so it must be queried again to see
    // the committed delete.
    rs.Requery();
    EXPECT_EQ(rs.GetRecordCount(), 0);

    // A criteria's hits are found again after another connection changed the file.
    CDaoRecordset machines(&reader);
    machines.Open(dbOpenDynaset, "select * from M_Machines");
    // This search without a hit comes first on purpose: if its result were remembered, the same
    // criteria would miss the record changed by the other connection. No Requery stands between
    // the two searches.
    EXPECT_FALSE(machines.FindFirst("CommentMachine='seen'"));
    writer.Execute("update M_Machines set CommentMachine = 'seen' where Machine_idx = 3");
    ASSERT_TRUE(machines.FindFirst("CommentMachine='seen'"));
    EXPECT_EQ(Long(machines.GetFieldValue("Machine_idx")), 3);
    machines.Close();
    rs.Close();
    writer.Close();
    EXPECT_EQ(DaoError([&] { writer.Execute("delete * from M_Machines"); }), 3420);

    // An exclusive open keeps others out.
    reader.Close();
    // The exclusive open is going to be refused, so the wait for the lock is kept short. The
    // setting is not tied to one database, which is why it is put back at the end.
    dcs::dao::SetBusyTimeout(200);
    CDaoDatabase exclusive, other;
    exclusive.Open(dir.File("r.mdb").c_str(), TRUE);
    // The lambda also reads the table count, because the lock may show at the first access and not
    // yet at Open.
    EXPECT_EQ(DaoError([&] {
                  other.Open(dir.File("r.mdb").c_str());
                  other.GetTableDefCount();
              }),
              3045);
    exclusive.Close();
    other.Open(dir.File("r.mdb").c_str());
    EXPECT_EQ(other.GetTableDefCount(), 6);
    dcs::dao::SetBusyTimeout(10000);
}

TEST(DaoFiles, AReadSnapshotSeesOneStateUntilItEndsOrTheReaderWrites)
{
    ScratchDir dir;
    BuildFromScript("recipe.sql", dir.File("r.mdb"));
    CDaoWorkspace own;
    own.Create("writer", "", "");
    CDaoDatabase writer(&own), reader;
    writer.Open(dir.File("r.mdb").c_str());
    reader.Open(dir.File("r.mdb").c_str());
    // Opens a new recordset for each call, so the number comes from the file as that connection
    // sees it now and not from rows fetched earlier.
    auto count = [](CDaoDatabase& db) {
        CDaoRecordset rs(&db);
        rs.Open(dbOpenSnapshot, "select * from D_DBValues");
        return rs.GetRecordCount();
    };

    // Reads in a snapshot see the file as of the first of them; its end shows the changes.
    reader.BeginRead();
    EXPECT_TRUE(reader.IsReading());
    EXPECT_EQ(count(reader), 3);
    writer.Execute("delete * from D_DBValues where DW_No = 11");
    // The writer can commit while the snapshot is open, and the reader still counts 3. The deleted
    // row is missing only after EndRead.
    EXPECT_EQ(count(reader), 3);
    reader.EndRead();
    EXPECT_FALSE(reader.IsReading());
    EXPECT_EQ(count(reader), 2);
    reader.EndRead(); // without a snapshot: nothing

    // A write of the reader ends its snapshot and is committed at once, as without one.
    reader.BeginRead();
    EXPECT_EQ(count(reader), 2);
    reader.Execute("insert into D_DBValues (Environment_id, DW_No, [Value]) values (3, 12, 300)");
    EXPECT_FALSE(reader.IsReading());
    // Counted through the other connection, which can see the row only if it was committed.
    EXPECT_EQ(count(writer), 3);
    {
        // The same for a write through a recordset opened before the snapshot began. The block
        // closes it before the transaction part starts.
        CDaoRecordset rs(&reader);
        rs.Open(dbOpenTable, "D_DBValues");
        reader.BeginRead();
        rs.AddNew();
        rs.SetFieldValue("DW_No", 13L);
        rs.Update();
        EXPECT_FALSE(reader.IsReading());
        EXPECT_EQ(count(writer), 4);
    }

    // A transaction ends a snapshot; inside one a snapshot is not begun.
    reader.BeginRead();
    reader.BeginTrans();
    EXPECT_FALSE(reader.IsReading());
    // The call is ignored inside a transaction and does not throw.
    reader.BeginRead();
    EXPECT_FALSE(reader.IsReading());
    reader.Rollback();

    // Closing ends it; a closed database has none to begin.
    reader.BeginRead();
    EXPECT_EQ(count(reader), 4);
    reader.Close();
    EXPECT_FALSE(reader.IsReading());
    EXPECT_EQ(DaoError([&] { reader.BeginRead(); }), 3420);
    // The writer can still change the file, so the closed reader has left no lock behind.
    writer.Execute("delete * from D_DBValues");
    EXPECT_EQ(count(writer), 0);
}

TEST(DaoFiles, NamesAndTextsSpeakTheAnsiCodePage)
{
    // Puts the code page back in its destructor, so a failed ASSERT, which leaves the function
    // early, does not pass 1252 on to the tests that follow.
    struct Restore {
        ~Restore() { dcs::SetAnsiCodePage(CP_UTF8); }
    } restore;
    ScratchDir dir;
    CDaoDatabase db;
    db.Create(dir.File("cp.mdb").c_str());
    ASSERT_TRUE(dcs::SetAnsiCodePage(1252));
    CDaoTableDef td(&db);
    td.Create("Ums\xE4tze");
    // The literal is split because a hex escape takes in all hex digits that follow: written
    // together, \xDF and the e would be read as one number.
    td.CreateField("Gr\xF6\xDF"
                   "e",
                   dbText, 10);
    td.Append();
    CDaoRecordset rs(&db);
    rs.Open(dbOpenTable, "Ums\xE4tze");
    rs.AddNew();
    rs.SetFieldValue("Gr\xF6\xDF"
                     "e",
                     "\xE4");
    rs.Update();
    rs.MoveFirst();
    // Byte E4 is converted from code page 1252 to UTF-16 when stored, and Text gives it back in
    // UTF-8 as C3 A4.
    EXPECT_EQ(Text(rs.GetFieldValue(0)), "\xC3\xA4"); // the BSTR holds U+00E4
    CDaoRecordset dyn(&db);
    // Table name, field name and text literal all hold characters outside ASCII, so the whole SQL
    // text has to be converted, not just the values.
    dyn.Open(dbOpenDynaset, "SELECT * FROM [Ums\xE4tze] WHERE Gr\xF6\xDF"
                            "e = '\xE4'");
    EXPECT_EQ(dyn.GetRecordCount(), 1);
    ASSERT_TRUE(dyn.FindFirst("Gr\xF6\xDF"
                              "e='\xE4'"));
    CDaoTableDefInfo info;
    db.GetTableDefInfo(0, info);
    EXPECT_EQ(info.m_strName, "Ums\xE4tze");
    dcs::SetAnsiCodePage(CP_UTF8);
    // The same call returns the name in the code page set at that moment: E4 becomes the two bytes
    // C3 A4, though the table has not been touched.
    db.GetTableDefInfo(0, info);
    EXPECT_EQ(info.m_strName, "Ums\xC3\xA4tze"); // kept in UTF-8
}
