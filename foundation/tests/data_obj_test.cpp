// The data object: tables, pending cell changes, transposition, the text form of values,
// and the safe-array helpers it uses.
#include "foundation/BasicError.h"
#include "foundation/DataObj.h"
#include "foundation/SafeArrayUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// A VARIANT that frees itself, for the tests.
struct Var : VARIANT {
    // VariantClear in the destructor reads vt, so it has to be VT_EMPTY even when a test leaves
    // before anything is stored.
    Var() { ::VariantInit(this); }
    // Frees whatever vt says is held. A test that sets vt and parray by hand therefore gives the
    // array to this object and must not destroy it itself.
    ~Var() { ::VariantClear(this); }
    // A member-wise copy would share one parray or BSTR, and both destructors would free it.
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

// Numbers the cells row by row, starting at lFirst: Table(3, 2, 11) gives the rows 11, 12, 13 and
// 14, 15, 16. Since no value repeats within a table, a swapped row and column shows up as a wrong
// number.
CDataTable Table(LONG lCols, LONG lRows, LONG lFirst)
{
    CDataTable table;
    for (LONG r = 0; r < lRows; ++r) {
        CDataRow row;
        for (LONG c = 0; c < lCols; ++c)
            row.emplace_back(static_cast<int>(lFirst + r * lCols + c));
        table.push_back(row);
    }
    return table;
}

// Element (col, row) of a two-dimensional VARIANT array as a LONG.
LONG Cell(SAFEARRAY* psa, LONG lCol, LONG lRow)
{
    // The helper takes the row before the column, the reverse of this function's own order. The
    // checks are EXPECT because ASSERT can only be used in functions that return void.
    Var v;
    EXPECT_EQ(GetSafeArrayElement2D(lRow, lCol, psa, &v), S_OK);
    // Converting in place makes lVal the valid member, whatever integer type the cell was stored
    // with.
    EXPECT_EQ(::VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    return v.lVal;
}

// A positions array {table, row, col} per entry and the matching values array.
void MakeChanges(const std::vector<std::vector<LONG>>& positions, const std::vector<LONG>& values, Var& vPos, Var& vVal)
{
    // The first dimension holds the three fields and the second the entries, the same
    // column-and-row layout as a table. Entry i is therefore written as row i and field f as
    // column f.
    const SAFEARRAYBOUND rgPos[2] = {{3, 0}, {static_cast<ULONG>(positions.size()), 0}};
    vPos.vt = VT_ARRAY | VT_VARIANT;
    vPos.parray = ::SafeArrayCreate(VT_VARIANT, 2, rgPos);
    for (LONG i = 0; i < static_cast<LONG>(positions.size()); ++i) {
        for (LONG f = 0; f < 3; ++f) {
            _variant_t v(static_cast<int>(positions[i][f]));
            ASSERT_EQ(PutSafeArrayElement2D(i, f, vPos.parray, &v), S_OK);
        }
    }
    vVal.vt = VT_ARRAY | VT_VARIANT;
    // Sized by the values alone, so a test can build a values array that does not match the
    // positions.
    vVal.parray = ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        _variant_t v(static_cast<int>(values[i]));
        ASSERT_EQ(::SafeArrayPutElement(vVal.parray, &i, &v), S_OK);
    }
}

// The entries of a change array as {table, row, col, value}.
std::vector<std::vector<LONG>> Entries(const VARIANT& vChanges)
{
    std::vector<std::vector<LONG>> entries;
    // No changes come back as VT_EMPTY, not as an array with no entries, and there is no parray to
    // look at.
    if (vChanges.vt == VT_EMPTY) return entries;
    EXPECT_EQ(vChanges.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(::SafeArrayGetDim(vChanges.parray), 2u);
    // An upper bound of 3 with a lower bound of 0 means four fields: the three of a position plus
    // the new value.
    EXPECT_EQ(GetSafeArrayUBound(vChanges.parray, 1), 3);
    const LONG n = GetSafeArrayUBound(vChanges.parray, 2) + 1;
    for (LONG i = 0; i < n; ++i)
        entries.push_back({Cell(vChanges.parray, 0, i), Cell(vChanges.parray, 1, i), Cell(vChanges.parray, 2, i),
                           Cell(vChanges.parray, 3, i)});
    return entries;
}

// Multiplies the lengths of the dimensions, so a single empty dimension makes the result 0. The
// order in which rgsabound stores the dimensions does not matter for a product.
ULONG ElementCountOf(SAFEARRAY* psa)
{
    ULONG n = 1;
    for (UINT d = 0; d < ::SafeArrayGetDim(psa); ++d)
        n *= psa->rgsabound[d].cElements;
    return n;
}

// Each test gets a new fixture and with it a new obj, so changes left pending by one test cannot
// reach the next.
class DataObjTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Two tables: 2 columns x 3 rows (1..6) and 3 columns x 2 rows (11..16).
        ASSERT_EQ(obj.SetTable({Table(2, 3, 1), Table(3, 2, 11)}), S_OK);
    }
    CDataObj obj;
};

TEST_F(DataObjTest, SetTableBuildsTablesOfColumnsAndRows)
{
    Var v;
    // Index -1 asks for the whole held value, here the outer vector with one element per table.
    // The null last argument means that no change array is wanted.
    ASSERT_EQ(obj.GetValue(&v, -1, false, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(::SafeArrayGetDim(v.parray), 1u);
    EXPECT_EQ(GetSafeArrayUBound(v.parray, 1), 1);

    Var vTable;
    ASSERT_EQ(obj.GetValue(&vTable, 0, false, nullptr), S_OK);
    ASSERT_EQ(vTable.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(GetSafeArrayUBound(vTable.parray, 1), 1); // columns
    EXPECT_EQ(GetSafeArrayUBound(vTable.parray, 2), 2); // rows
    EXPECT_EQ(Cell(vTable.parray, 0, 0), 1);
    EXPECT_EQ(Cell(vTable.parray, 1, 0), 2);
    // Column 0 of row 2 is 1 + 2 * 2 + 0 = 5, which proves that the column is the first dimension.
    EXPECT_EQ(Cell(vTable.parray, 0, 2), 5);
    EXPECT_EQ(Cell(vTable.parray, 1, 2), 6);
}

TEST(DataObj, SetTableEdgeCases)
{
    CDataObj obj;
    // A list without tables leaves the object without a value, not with a vector of length zero.
    EXPECT_EQ(obj.SetTable({}), S_OK);
    EXPECT_EQ(obj.GetHeldValue().vt, VT_EMPTY);

    // An empty table leaves its element empty.
    ASSERT_EQ(obj.SetTable({CDataTable{}, Table(1, 1, 7)}), S_OK);
    Var v;
    ASSERT_EQ(obj.GetValue(&v, 0, false, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // A row shorter than the first one is refused instead of read past its end.
    CDataTable ragged = Table(3, 2, 1);
    // Row 1 now has two cells while row 0 sets the width to three.
    ragged[1].pop_back();
    EXPECT_EQ(obj.SetTable({ragged}), E_INVALIDARG);
    // The value stored by the successful call before is gone as well: a refused SetTable leaves
    // the object empty instead of keeping the old tables.
    EXPECT_EQ(obj.GetHeldValue().vt, VT_EMPTY);
}

TEST(DataObj, SetValuesWithoutValueFailsAndRecordsNothing)
{
    CDataObj obj;
    Var vPos, vVal;
    MakeChanges({{0, 0, 0}}, {9}, vPos, vVal);
    // With no value held there are no tables to index, and the result is E_FAIL, not the
    // DISP_E_BADINDEX given for a wrong position in existing tables.
    EXPECT_EQ(obj.SetValues(vPos, vVal), E_FAIL);
    EXPECT_EQ(obj.GetPendingCount(), 0u);
}

TEST_F(DataObjTest, TwoWritesToOneCellGiveOneEntryWithTheSecondValue)
{
    Var vPos1, vVal1, vPos2, vVal2;
    // Writes 100 to table 0, row 1, column 0 and 200 to table 1, row 0, column 2.
    MakeChanges({{0, 1, 0}, {1, 0, 2}}, {100, 200}, vPos1, vVal1);
    MakeChanges({{0, 1, 0}}, {101}, vPos2, vVal2);
    ASSERT_EQ(obj.SetValues(vPos1, vVal1), S_OK);
    ASSERT_EQ(obj.SetValues(vPos2, vVal2), S_OK);
    // Three writes went to two different cells. The repeated one overwrote its pending entry, so
    // the count is 2.
    EXPECT_EQ(obj.GetPendingCount(), 2u);

    Var vTable, vChanges;
    ASSERT_EQ(obj.GetValue(&vTable, 0, false, &vChanges), S_OK);
    EXPECT_EQ(Cell(vTable.parray, 0, 1), 101); // the cell holds the new value
    // Only the entry for table 0 is handed out, with 101 in place of 100. The 200 belongs to table
    // 1 and is not part of this read.
    EXPECT_EQ(Entries(vChanges), (std::vector<std::vector<LONG>>{{0, 1, 0, 101}}));
}

TEST_F(DataObjTest, ChangesOfOneTableLeaveTheOthersPending)
{
    Var vPos, vVal;
    MakeChanges({{0, 0, 0}, {1, 1, 2}, {1, 0, 0}}, {7, 8, 9}, vPos, vVal);
    ASSERT_EQ(obj.SetValues(vPos, vVal), S_OK);

    Var vTable, vChanges;
    ASSERT_EQ(obj.GetValue(&vTable, 1, false, &vChanges), S_OK);
    // The entries keep the order in which they were set, not the order of rows: row 1 comes before
    // row 0.
    EXPECT_EQ(Entries(vChanges), (std::vector<std::vector<LONG>>{{1, 1, 2, 8}, {1, 0, 0, 9}}));
    // The entry {1, 1, 2} names the row first, while Cell takes the column first, hence (2, 1).
    EXPECT_EQ(Cell(vTable.parray, 2, 1), 8);
    // Handing out changes removes them from the pending ones. Two of the three went with table 1,
    // and the one for table 0 remains.
    EXPECT_EQ(obj.GetPendingCount(), 1u);

    // A second read of table 1 has nothing new; table 0's change is still there.
    Var vAgain, vNone;
    ASSERT_EQ(obj.GetValue(&vAgain, 1, false, &vNone), S_OK);
    EXPECT_EQ(vNone.vt, VT_EMPTY);
    Var vAll, vRest;
    // Index -1 collects what is pending for all tables, which is now just the change to table 0.
    ASSERT_EQ(obj.GetValue(&vAll, -1, false, &vRest), S_OK);
    EXPECT_EQ(Entries(vRest), (std::vector<std::vector<LONG>>{{0, 0, 0, 7}}));
    EXPECT_EQ(obj.GetPendingCount(), 0u);
}

TEST_F(DataObjTest, BadPositionsChangeNothing)
{
    struct Case {
        const char* name;
        std::vector<std::vector<LONG>> positions;
    };
    // The limits are the first invalid ones: table 0 has rows 0 to 2 and table 1 has columns 0 to
    // 2. The last case demands that all positions are checked before the first cell is written.
    const Case cases[] = {
        {"table out of range", {{2, 0, 0}}},
        {"row out of range", {{0, 3, 0}}},
        {"column out of range", {{1, 0, 3}}},
        {"negative column", {{0, 0, -1}}},
        {"a good entry before a bad one", {{0, 0, 0}, {0, 5, 0}}},
    };
    for (const Case& c : cases) {
        Var vPos, vVal;
        MakeChanges(c.positions, std::vector<LONG>(c.positions.size(), 99), vPos, vVal);
        EXPECT_EQ(obj.SetValues(vPos, vVal), DISP_E_BADINDEX) << c.name;
        EXPECT_EQ(obj.GetPendingCount(), 0u) << c.name;
    }
    Var vTable;
    ASSERT_EQ(obj.GetValue(&vTable, 0, false, nullptr), S_OK);
    // The good entry {0, 0, 0} carried the value 99. Reading 1 here shows that it was not applied
    // before the bad entry was found.
    EXPECT_EQ(Cell(vTable.parray, 0, 0), 1);

    // Fewer values than positions, or positions with two fields, are malformed.
    Var vPos, vVal;
    MakeChanges({{0, 0, 0}, {0, 1, 1}}, {1}, vPos, vVal);
    EXPECT_EQ(obj.SetValues(vPos, vVal), E_INVALIDARG);
    Var vShort;
    // One entry with only two fields. vVal still holds exactly one value from the call above, so
    // the counts agree and the missing field alone is the reason for the refusal.
    const SAFEARRAYBOUND rgTwo[2] = {{2, 0}, {1, 0}};
    vShort.vt = VT_ARRAY | VT_VARIANT;
    vShort.parray = ::SafeArrayCreate(VT_VARIANT, 2, rgTwo);
    EXPECT_EQ(obj.SetValues(vShort, vVal), E_INVALIDARG);
    EXPECT_EQ(obj.GetPendingCount(), 0u);
}

TEST_F(DataObjTest, ScalarPositionReplacesTheValue)
{
    _variant_t vStatus(0);
    _variant_t vNew("whole");
    // A first argument that is no array does not address cells: SetValues then takes the second
    // argument as the complete new value.
    ASSERT_EQ(obj.SetValues(vStatus, vNew), S_OK);
    EXPECT_EQ(obj.GetHeldValue().vt, VT_BSTR);
    Var v;
    EXPECT_EQ(obj.GetValue(&v, 0, false, nullptr), E_FAIL); // no tables any more
}

TEST_F(DataObjTest, GetValueBounds)
{
    Var v;
    // Two tables have the indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(obj.GetValue(&v, 2, false, nullptr), E_FAIL);
    EXPECT_EQ(obj.GetValue(&v, 1, false, nullptr), S_OK);

    CDataObj scalar;
    scalar = _variant_t(5);
    // A scalar has no table 0, but index -1 still returns it as it is, with its own type.
    EXPECT_EQ(scalar.GetValue(&v, 0, false, nullptr), E_FAIL);
    ASSERT_EQ(scalar.GetValue(&v, -1, false, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
}

TEST_F(DataObjTest, TransposedTable)
{
    // Table 0 has 2 columns and 3 rows; transposed it has 3 columns and 2 rows.
    Var v;
    ASSERT_EQ(obj.GetValue(&v, 0, true, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    // The upper bounds of dimensions 1 and 2 change places, from 1 and 2 to 2 and 1.
    EXPECT_EQ(GetSafeArrayUBound(v.parray, 1), 2);
    EXPECT_EQ(GetSafeArrayUBound(v.parray, 2), 1);
    Var vIn;
    ASSERT_EQ(obj.GetValue(&vIn, 0, false, nullptr), S_OK);
    // The value 2, in column 1 of row 0 before, must now be in column 0 of row 1.
    for (LONG i = 0; i < 2; ++i)
        for (LONG j = 0; j < 3; ++j)
            EXPECT_EQ(Cell(v.parray, j, i), Cell(vIn.parray, i, j)) << i << "," << j;
}

TEST(DataObj, TransposingNoTableIsReported)
{
    // The error list is shared by the whole process. Entries from earlier tests would spoil the
    // count of exactly one below.
    CBasicError::ClearErrorList();
    Var vVector;
    vVector.vt = VT_ARRAY | VT_VARIANT;
    // A vector has one dimension, so there are no rows and columns to exchange.
    vVector.parray = ::SafeArrayCreateVector(VT_VARIANT, 0, 3);
    Var vOut;
    EXPECT_TRUE(FAILED(CDataObj::CopyTransponiert(&vOut, vVector)));
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strFunction, "CDataObj::CopyTransponiert");
    EXPECT_EQ(list[0].nErrorType, 3);
}

TEST_F(DataObjTest, CopyTakesTheValueOnly)
{
    Var vPos, vVal;
    MakeChanges({{0, 0, 0}}, {42}, vPos, vVal);
    ASSERT_EQ(obj.SetValues(vPos, vVal), S_OK);
    CDataObj copy(obj);
    // The copy starts with no pending changes, yet its cell holds 42, because SetValues writes to
    // the table at once and keeps the change entry separately.
    EXPECT_EQ(copy.GetPendingCount(), 0u);
    Var v;
    ASSERT_EQ(copy.GetValue(&v, 0, false, nullptr), S_OK);
    EXPECT_EQ(Cell(v.parray, 0, 0), 42);
    const CDataObj& same = copy;
    // An assignment that cleared its target before reading the source would lose the value here.
    copy = same; // assignment to itself keeps the value
    EXPECT_EQ(copy.GetHeldValue().vt, VT_ARRAY | VT_VARIANT);
}

TEST(VariantToString, TablesScalarsAndLimit)
{
    CDataObj obj;
    ASSERT_EQ(obj.SetTable({Table(2, 2, 1)}), S_OK);
    Var vTable;
    ASSERT_EQ(obj.GetValue(&vTable, 0, false, nullptr), S_OK);
    std::string text;
    VariantToString(vTable, text, 0);
    // Each value is followed by ";" and each row by a line break. The maximum of 0 means no limit.
    EXPECT_EQ(text, "1;2;\n3;4;\n");

    // The set of tables: each table in turn.
    text.clear();
    VariantToString(obj.GetHeldValue(), text, 0);
    EXPECT_EQ(text, "1;2;\n3;4;\n");

    // Appends to what is there; a scalar ends with ";".
    text = "x=";
    VariantToString(_variant_t("abc"), text, 0);
    EXPECT_EQ(text, "x=abc;");

    // Stops after the first value that makes the text longer than the maximum.
    Var vList;
    vList.vt = VT_ARRAY | VT_VARIANT;
    vList.parray = ::SafeArrayCreateVector(VT_VARIANT, 0, 4);
    const char* words[] = {"abcd", "efgh", "ijkl", "mnop"};
    for (LONG i = 0; i < 4; ++i) {
        // SafeArrayPutElement stores its own copy, so v can free its string at the end of each
        // round.
        _variant_t v(words[i]);
        ASSERT_EQ(::SafeArrayPutElement(vList.parray, &i, &v), S_OK);
    }
    text.clear();
    VariantToString(vList, text, 10);
    // After "abcd;efgh;" the text has 10 characters, which is not more than the maximum of 10, so
    // "ijkl;" is still added. That makes 15 and ends the output before "mnop". A value is never
    // cut in the middle.
    EXPECT_EQ(text, "abcd;efgh;ijkl;");
    text.clear();
    VariantToString(vList, text, 0);
    EXPECT_EQ(text, "abcd;efgh;ijkl;mnop;");

    // Arrays of another element type are read too.
    Var vLongs;
    vLongs.vt = VT_ARRAY | VT_I4;
    vLongs.parray = ::SafeArrayCreateVector(VT_I4, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        LONG l = 7 + i;
        // For a VT_I4 array the call expects a pointer to the LONG itself, not to a VARIANT.
        ASSERT_EQ(::SafeArrayPutElement(vLongs.parray, &i, &l), S_OK);
    }
    text.clear();
    VariantToString(vLongs, text, 0);
    EXPECT_EQ(text, "7;8;");
}

TEST(VariantToString, EmptyDimensionAtTheLowestBound)
{
    // An empty dimension whose lower bound is the smallest LONG has an upper bound that wraps
    // around to the largest; it still holds no cells.
    const SAFEARRAYBOUND rg[2] = {{3, 0}, {0, -2147483647 - 1}};
    Var v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = ::SafeArrayCreate(VT_VARIANT, 2, rg);
    ASSERT_NE(v.parray, nullptr);
    std::string text;
    VariantToString(v, text, 0);
    EXPECT_EQ(text, "");
    Var vOut;
    ASSERT_EQ(CDataObj::CopyTransponiert(&vOut, v), S_OK);
    // Transposing an array without cells succeeds and keeps both lengths, 0 and 3, whose product
    // is 0.
    EXPECT_EQ(ElementCountOf(vOut.parray), 0u);
}

TEST(SafeArrayUtil, UpperBoundThrowsTheCallsError)
{
    // The second dimension starts at 1 and has six elements, so its upper bound is 6 and not 5. A
    // helper that returned the length minus one would fail here.
    const SAFEARRAYBOUND rg[2] = {{4, 0}, {6, 1}};
    SAFEARRAY* psa = ::SafeArrayCreate(VT_VARIANT, 2, rg);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(GetSafeArrayUBound(psa, 1), 3);
    EXPECT_EQ(GetSafeArrayUBound(psa, 2), 6);
    LONG lDummy = 0;
    // Dimension 3 does not exist. The HRESULT of the direct call serves as the expected value, so
    // the test requires the helper to pass on that very code.
    const HRESULT hrDirect = ::SafeArrayGetUBound(psa, 3, &lDummy);
    ASSERT_TRUE(FAILED(hrDirect));
    try {
        GetSafeArrayUBound(psa, 3);
        ADD_FAILURE() << "no error thrown";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), hrDirect);
    }
    EXPECT_THROW(GetSafeArrayUBound(nullptr, 1), _com_error);

    // Element helpers refuse arrays whose elements are no VARIANTs.
    SAFEARRAY* psaLongs = ::SafeArrayCreate(VT_I4, 2, rg);
    Var v;
    // Row 1 and column 0 lie within the bounds, so only the element type can cause the refusal.
    // Treating a four-byte LONG element as a VARIANT would access memory beyond it.
    EXPECT_EQ(GetSafeArrayElement2D(1, 0, psaLongs, &v), DISP_E_BADVARTYPE);
    EXPECT_EQ(PutSafeArrayElement2D(1, 0, psaLongs, &v), DISP_E_BADVARTYPE);
    ::SafeArrayDestroy(psaLongs);
    ::SafeArrayDestroy(psa);
}

} // namespace
