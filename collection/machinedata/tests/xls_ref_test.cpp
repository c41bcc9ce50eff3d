// Cell names and ranges: "A1" notation both ways, the limits of both constructors, range
// parsing and its errors, cell numbering.
#include "collection/machinedata/XlsRef.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using mdtest::MachineDataTest;

class XlsRefTest : public MachineDataTest
{
};

// Runs fn and gives the number of the CBasicError it throws, or 0 when it throws nothing.
// pFunction is written only on an error; exceptions of other types pass through to the test.
long ErrorOf(const std::function<void()>& fn, std::string* pFunction = nullptr)
{
    try {
        fn();
    } catch (const CBasicError& e) {
        if (pFunction) *pFunction = e.GetErrorInfo().strFunction;
        return e.GetErrorInfo().lErrorNo;
    }
    return 0;
}

TEST_F(XlsRefTest, NamesParseToRowAndColumn)
{
    // Letters count in base 26 with A as 1, then one is taken off: IU is 9 * 26 + 21 - 1 = 254.
    // Lower case and leading zeros are accepted, and text after the digits is ignored.
    const struct {
        const char* name;
        std::uint32_t row, column;
    } cases[] = {{"A1", 0, 0},  {"AA10", 9, 26}, {"aa10", 9, 26}, {"IU250000", 249999, 254}, {"B2xyz", 1, 1},
                 {"Z1", 0, 25}, {"AZ3", 2, 51},  {"BA1", 0, 52},  {"A0000001", 0, 0}};
    for (const auto& c : cases) {
        const CRef ref(c.name);
        EXPECT_EQ(ref.m_nRow, c.row) << c.name;
        EXPECT_EQ(ref.m_nColumn, c.column) << c.name;
    }
}

TEST_F(XlsRefTest, BadNamesAreRefusedNeverWrapped)
{
    // Column IV (256th) and row 250001 lie beyond what a name may address; a 32-bit
    // accumulation of "A4294967297" or of a long run of letters would wrap into range.
    for (const char* name : {"", "A", "1", "-B2", "A0", "IV1", "A250001", "A4294967297", "AAAAAAAAAAAAAAAAAAAAAB1",
                             "A99999999999999999999"}) {
        std::string fn;
        EXPECT_EQ(ErrorOf([&] { CRef r{std::string(name)}; }, &fn), 15) << name;
        EXPECT_EQ(fn, "CRef::CRef") << name;
    }
    // The numeric constructor reaches one row and one column further than a name: row index 250000
    // and column 255 pass, while names end at IU250000, which is row 249999 and column 254.
    EXPECT_EQ(ErrorOf([] { CRef(250000, 255); }), 0);
    EXPECT_EQ(ErrorOf([] { CRef(250001, 0); }), 15);
    EXPECT_EQ(ErrorOf([] { CRef(0, 256); }), 15);
}

TEST_F(XlsRefTest, ColumnNames)
{
    // The pairs sit on both sides of each change of the leading letter, such as 51 for AZ and 52
    // for BA.
    const std::pair<std::uint32_t, const char*> cases[] = {{0, "A1"},   {25, "Z1"},  {26, "AA1"},
                                                           {51, "AZ1"}, {52, "BA1"}, {255, "IV1"}};
    for (const auto& [column, name] : cases)
        EXPECT_EQ(CRef(0, column).GetName(), name);
    EXPECT_EQ(CRef(9, 26).GetName(), "AA10");
    EXPECT_EQ(CRef("IU250000").GetName(), "IU250000");
}

TEST_F(XlsRefTest, RangesAndTheirCells)
{
    // Three columns by three rows give nine cells, so 8 is the last valid index and 9 is refused.
    const CRefRange range("B2-D4");
    EXPECT_EQ(range.m_nCount, 9u);
    EXPECT_EQ(range.GetRef(0), CRef(1, 1));
    EXPECT_EQ(range.GetRef(4).GetName(), "C3");
    EXPECT_EQ(range.GetRef(8).GetName(), "D4");
    std::string fn;
    EXPECT_EQ(ErrorOf([&] { range.GetRef(9); }, &fn), 15);
    EXPECT_EQ(fn, "CRefRange::GetRef");
    EXPECT_EQ(range.GetText(), "B2-D4");
    EXPECT_TRUE(range.Contains(CRef("D2")));
    EXPECT_FALSE(range.Contains(CRef("E2")));
    EXPECT_FALSE(range.Contains(CRef("B5")));

    const CRefRange single("B2");
    EXPECT_EQ(single.m_nCount, 1u);
    EXPECT_EQ(single.GetText(), "B2-B2");
    // An open end after the dash means a range of the one start cell.
    EXPECT_EQ(CRefRange("B2-").m_nCount, 1u);
}

TEST_F(XlsRefTest, RangeErrors)
{
    // Number 15 comes from an end cell that is itself invalid. B4-D2, whose columns rise while its
    // rows fall, gives 19, but B4-B2 with equal columns gives 17.
    const std::pair<const char*, long> cases[] = {{"", 16},      {"-B2", 17},  {"D4-B2", 17}, {"B4-B2", 17},
                                                  {"B4-D2", 19}, {"B2-X", 15}, {"B2-IV3", 15}};
    for (const auto& c : cases) {
        const std::string text = c.first;
        EXPECT_EQ(ErrorOf([&] { CRefRange r{text}; }), c.second) << text;
    }
    try {
        // The constructor from two cells reports 19 for the same corners that give 17 as text, and
        // names both cells in the extended message.
        CRefRange(CRef("D4"), CRef("B2"));
        ADD_FAILURE();
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 19);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "D4 - B2");
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CRefRange::CRefRange");
    }
}

} // namespace
