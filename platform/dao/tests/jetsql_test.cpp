/*
 * Checks with GoogleTest how Jet SQL is rewritten for SQLite, and how filter criteria, wildcard
 * patterns and dates are evaluated. Several tests walk a table of cases and print the input beside
 * a mismatch. Two helpers carry them: ErrorOf turns a thrown CDaoException into its number, and
 * Match parses criteria, binds them to a row in memory and evaluates them. No database is opened,
 * so translated statements are compared as text and not run.
 */
#include "platform/dao/Criteria.h"
#include "platform/dao/DaoException.h"
#include "platform/dao/JetSql.h"

#include <gtest/gtest.h>

using namespace dcs::dao;

namespace
{

// Returns the DAO error code that f raises, or 0 when f returns normally. The exception is caught
// as a pointer and has to be released with Delete(), so the code is copied out first.
long ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (CDaoException* e) {
        long code = e->m_pErrorInfo->m_lErrorCode;
        e->Delete();
        return code;
    }
    return 0;
}

} // namespace

TEST(JetSql, TranslatesTheSystemsStatements)
{
    // The comparison is exact, so the expected texts also fix the layout: one space between
    // tokens, upper-case keywords and quoted identifiers. True becomes -1, & becomes ||, mod
    // becomes %, TOP 3 moves to the end as LIMIT 3, and a column being SET loses its table name.
    struct Case {
        const char* jet;
        const char* sqlite;
    } cases[] = {
        {"select * from PRESET_DEFS order by ID;", "SELECT * FROM \"PRESET_DEFS\" ORDER BY \"ID\""},
        {"delete * from M_Recipe where (Recipe_idx=12)", "DELETE FROM \"M_Recipe\" WHERE ( \"Recipe_idx\" = 12 )"},
        {"delete from D_Environment where Dependence_id=7",
         "DELETE FROM \"D_Environment\" WHERE \"Dependence_id\" = 7"},
        {"insert into Temp_1 (A,B) select * from T", "INSERT INTO \"Temp_1\" ( \"A\" , \"B\" ) SELECT * FROM \"T\""},
        {"SELECT M_VWPresets.*  FROM M_VWPresets WHERE ((M_VWPresets.DoNotUse)=True)",
         "SELECT \"M_VWPresets\".* FROM \"M_VWPresets\" WHERE ( ( \"M_VWPresets\".\"DoNotUse\" ) = -1 )"},
        {"UPDATE M_Devices SET M_Devices.Version = 1 WHERE Version Is Null",
         "UPDATE \"M_Devices\" SET \"Version\" = 1 WHERE \"Version\" IS NULL"},
        {"SELECT TOP 3 [Company Name] AS Co FROM Customers",
         "SELECT \"Company Name\" AS \"Co\" FROM \"Customers\" LIMIT 3"},
        {"select a & b from T", "SELECT \"a\" || \"b\" FROM \"T\""},
        {"select x from T where y mod 2 = 1", "SELECT \"x\" FROM \"T\" WHERE \"y\" % 2 = 1"},
    };
    for (auto& c : cases)
        EXPECT_EQ(TranslateJetSql(c.jet).sql, c.sqlite) << c.jet;
}

TEST(JetSql, BindsEveryLiteral)
{
    // Three spellings of a literal: a doubled quote inside a string ('it''s' gives it's), a string
    // in double quotes, and a date between # signs. Placeholder ?1 takes its value from slots[0],
    // ?2 from slots[1]. Numbers stay inline, as in the cases above.
    auto t = TranslateJetSql("select * from T where A='it''s' and B=\"x\" and C=#2021-12-02 10:30#");
    EXPECT_EQ(t.sql, "SELECT * FROM \"T\" WHERE \"A\" = ?1 AND \"B\" = ?2 AND \"C\" = ?3");
    // An ASSERT, because the lines below index into slots.
    ASSERT_EQ(t.slots.size(), 3u);
    EXPECT_EQ(t.slots[0].literal, Value::Text("it's"));
    EXPECT_EQ(t.slots[1].literal, Value::Text("x"));
    double d;
    ASSERT_TRUE(DateFromParts(2021, 12, 2, 10, 30, 0, d));
    EXPECT_EQ(t.slots[2].literal, Value::Date(d));
}

TEST(JetSql, DeleteOverAJoinNamesItsTable)
{
    // SQLite's DELETE accepts no join, so the join moves into a subquery that yields the rowids to
    // delete.
    auto t = TranslateJetSql("delete D_DBValues.* from D_DBValues inner join D_Environment on "
                             "D_DBValues.Environment_id = D_Environment.Environment_idx where Influence_1 = 'x'");
    EXPECT_EQ(t.sql,
              "DELETE FROM \"D_DBValues\" WHERE rowid IN (SELECT \"D_DBValues\".rowid FROM \"D_DBValues\" INNER "
              "JOIN \"D_Environment\" ON \"D_DBValues\".\"Environment_id\" = \"D_Environment\".\"Environment_idx\" "
              "WHERE \"Influence_1\" = ?1 )");
    // Without a table named before "from", nothing says which side of the join loses its rows.
    EXPECT_EQ(ErrorOf([] { TranslateJetSql("delete * from A inner join B on A.x=B.y"); }), 3128);
}

TEST(JetSql, ParametersAreBoundByName)
{
    // pType occurs twice and gets ?1 both times: a parameter keeps one number however often it is
    // used, with or without brackets.
    auto t = TranslateJetSql("PARAMETERS [pType] Text(50), pNo Long; select * from DBID_Vars where machine_type = "
                             "[pType] and No > pNo and Other = pType");
    EXPECT_EQ(t.sql, "SELECT * FROM \"DBID_Vars\" WHERE \"machine_type\" = ?1 AND \"No\" > ?2 AND \"Other\" = ?1");
    ASSERT_EQ(t.paramNames.size(), 2u);
    EXPECT_EQ(t.paramTypes[0], dbText);
    EXPECT_EQ(t.paramTypes[1], dbLong);
    // Names passed as the second argument count as parameters without a PARAMETERS clause, so y
    // becomes ?1 while T.x stays a column.
    auto u = TranslateJetSql("select * from T where T.x = y", {"y"});
    EXPECT_EQ(u.sql, "SELECT * FROM \"T\" WHERE \"T\".\"x\" = ?1");
}

TEST(JetSql, FindsTablesOfNestedJoins)
{
    auto t = TranslateJetSql(
        "SELECT M_Units.* FROM M_Units  INNER JOIN (M_Devices INNER JOIN M_Machines ON M_Devices.Machine_id = "
        "M_Machines.Machine_idx) ON M_Units.Device_id = M_Devices.Device_idx  where M_Machines.Machine_idx=3");
    ASSERT_EQ(t.fromTables.size(), 3u);
    EXPECT_EQ(t.fromTables[0].name, "M_Units");
    EXPECT_EQ(t.fromTables[2].name, "M_Machines");
    // selectListEnd is an offset into the translated text, just behind the select list, so the
    // tail starts with the space before FROM.
    EXPECT_EQ(t.sql.substr(t.selectListEnd),
              " FROM \"M_Units\" INNER JOIN ( \"M_Devices\" INNER JOIN \"M_Machines\" ON "
              "\"M_Devices\".\"Machine_id\" = \"M_Machines\".\"Machine_idx\" ) ON "
              "\"M_Units\".\"Device_id\" = \"M_Devices\".\"Device_idx\" WHERE "
              "\"M_Machines\".\"Machine_idx\" = 3");
    auto a = TranslateJetSql("select u.Name from M_Units as u, M_Devices d");
    ASSERT_EQ(a.fromTables.size(), 2u);
    EXPECT_EQ(a.fromTables[0].alias, "u");
    EXPECT_EQ(a.fromTables[1].alias, "d");
}

TEST(JetSql, RefusesWhatItCannotRun)
{
    // 3129 stands for text that starts no accepted statement, 3142 for more text after the
    // semicolon, and 3075 for broken syntax such as an open quote, bracket or parenthesis.
    struct Case {
        const char* jet;
        long code;
    } cases[] = {
        {"drop table T", 3129},
        {"select * from T; delete * from T", 3142},
        {"select * from T where a = 'open", 3075},
        {"select * from [T", 3075},
        {"select * from T where d = #not a date#", 3075},
        {"select * from T where (a = 1", 3075},
        {"select a ? b from T", 3075},
        {"", 3129},
    };
    for (auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { TranslateJetSql(c.jet); }), c.code) << c.jet;
}

namespace
{

// Three parallel vectors: entry i of each belongs to the same field, so their lengths must agree.
struct Row {
    std::vector<std::string> names;
    std::vector<short> types;
    std::vector<Value> values;
};

bool Match(const char* criteria, const Row& row)
{
    Criteria c = Criteria::Parse(criteria);
    // Binding has to precede Matches, which receives nothing but the values. The first callback
    // maps a name to its index without regard to case, or to -1 when the row lacks it; the second
    // gives the type at that index.
    c.Bind(
        [&](std::string_view, std::string_view name) {
            for (size_t i = 0; i < row.names.size(); ++i)
                if (CompareTextNoCase(row.names[i], name) == 0) return static_cast<int>(i);
            return -1;
        },
        [&](int f) { return row.types[static_cast<size_t>(f)]; });
    return c.Matches(row.values.data());
}

} // namespace

TEST(Criteria, EvaluatesTheSystemsConditions)
{
    // 44532.5 is noon on 2 December 2021, which lies between the two dates of the When case.
    Row row{{"Type", "SerialNo", "DW_No", "IsBitArray", "Influence_1", "Comment", "When"},
            {dbText, dbText, dbLong, dbBoolean, dbText, dbMemo, dbDate},
            {Value::Text("700"), Value::Text("12'34"), Value::Long(10), Value::Bool(true), Value::Text("4711"),
             Value::Null(), Value::Date(44532.5)}};
    // A comparison with Null is neither true nor false, so both Comment = 'x' and its negation
    // fail to match. Numbers and texts are converted for comparison, yet a trailing blank counts:
    // '700 ' is not '700'.
    struct Case {
        const char* criteria;
        bool match;
    } cases[] = {
        {"Type='700' and SerialNo='12''34'", true},
        {"Type='700' and SerialNo='1234'", false},
        {"type = \"700\"", true},
        {"TYPE='700' AND (SerialNo='x' OR DW_No=10)", true},
        {"D_DBValues.DW_No=10", true},
        {"DW_No<>10", false},
        {"DW_No > 9 and DW_No <= 10", true},
        {"IsBitArray=-1 and IsBitArray=True", true},
        {"Comment Is Null", true},
        {"Comment Is Not Null", false},
        {"Comment = 'x'", false},
        {"not Comment = 'x'", false},
        {"Type Like '7*'", true},
        {"Type Like '7#0'", true},
        {"Type Not Like '8*'", true},
        {"DW_No Between 5 And 10", true},
        {"DW_No In (1, 2, 10)", true},
        {"Type = 700", true},
        {"DW_No = '10'", true},
        {"When > #12/01/2021# and When < #2021-12-03#", true},
        {"[Influence_1]='4711'", true},
        {"", true},
        {"Type='ABC' or Type='700'", true},
        {"type='700' and Type = '700 '", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(Match(c.criteria, row), c.match) << c.criteria;
}

TEST(Criteria, ComparesTextsWithoutCase)
{
    Row row{{"Code"}, {dbText}, {Value::Text("abc")}};
    EXPECT_TRUE(Match("Code='ABC'", row));
    EXPECT_TRUE(Match("Code > 'AB'", row));
}

TEST(Criteria, ReportsErrors)
{
    // 3077 reports syntax, 3070 a name the row does not have, and 3464 a text that cannot be
    // converted to the field's type.
    Row row{{"A", "D"}, {dbLong, dbDate}, {Value::Long(1), Value::Date(1)}};
    struct Case {
        const char* criteria;
        long code;
    } cases[] = {
        {"A=", 3077},      {"A=1 and", 3077},   {"(A=1", 3077},    {"A='x", 3077},
        {"A = 1 B", 3077}, {"Missing=1", 3070}, {"A='abc'", 3464}, {"D='not a date'", 3464},
    };
    for (auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { Match(c.criteria, row); }), c.code) << c.criteria;
}

TEST(JetLike, FollowsJetWildcards)
{
    EXPECT_TRUE(JetLike("Hello", "h*"));
    EXPECT_TRUE(JetLike("Hello", "H?llo"));
    EXPECT_TRUE(JetLike("A1", "A#"));
    EXPECT_FALSE(JetLike("AB", "A#"));
    EXPECT_TRUE(JetLike("a*b", "a[*]b"));
    EXPECT_FALSE(JetLike("axb", "a[*]b"));
    EXPECT_TRUE(JetLike("b", "[a-c]"));
    EXPECT_FALSE(JetLike("b", "[!a-c]"));
    // The percent sign is an ordinary character here, unlike in SQL's own LIKE.
    EXPECT_TRUE(JetLike("100%", "100%"));
    EXPECT_FALSE(JetLike("1000", "100%"));
    // The ? has to cover ß as one character, however many bytes the text uses for it.
    EXPECT_TRUE(JetLike("Straße", "Stra?e"));
}

TEST(Dates, RoundTripAndParse)
{
    double d;
    // Day 0 is 30 December 1899; the fraction is the part of the day gone by, so 18:00 is .75.
    ASSERT_TRUE(DateFromParts(1899, 12, 30, 0, 0, 0, d));
    EXPECT_EQ(d, 0);
    ASSERT_TRUE(ParseDate("12/02/2021", d));
    EXPECT_EQ(d, 44532);
    ASSERT_TRUE(ParseDate("2021-12-02 18:00", d));
    EXPECT_EQ(d, 44532.75);
    ASSERT_TRUE(ParseDate("12/2/21 6:00 PM", d));
    EXPECT_EQ(d, 44532.75);
    // Before day 0 the fraction still counts forward from midnight: 29 December is -1, and 6:00
    // extends it to -1.25, not to -0.75.
    ASSERT_TRUE(ParseDate("1899-12-29 06:00:00", d));
    EXPECT_EQ(d, -1.25);
    int y, m, dd, h, mi, s;
    ASSERT_TRUE(DateToParts(-1.25, y, m, dd, h, mi, s));
    EXPECT_EQ(y * 10000 + m * 100 + dd, 18991229);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(FormatDate(44532.75), "2021-12-02 18:00:00");
    EXPECT_FALSE(ParseDate("2021-02-30", d));
    // The month comes first with slashes, and 13 is not retried as a day.
    EXPECT_FALSE(ParseDate("13/01/2021", d));
}
