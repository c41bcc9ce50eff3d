// The spreadsheet-to-PLC copy: dcs_copy.ini and its bad entries, conditions, the word
// conversions, the due test, and the copy of real global.xls blocks per machine, also after a
// client write through the shift control.
#include "collection/machinedata/CopyXlsToPlc.h"
#include "collection/machinedata/ItemLists.h"
#include "collection/machinedata/ShiftCtrl.h"
#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "collection/machinedata/tests/MemoryVisiLink.h"
#include "platform/testkit/TestKit.h"

#include <map>
#include <set>

namespace
{

using namespace mdfake;
using Copy = CCopyXlsToPlc;

// ---- the file ---------------------------------------------------------------------------------

class CopyIniTest : public MachineTest
{
  protected:
    // Writes the file and returns its path on the test drive. The flush makes a later read see the
    // new text when one test writes the file more than once.
    std::string WriteIni(const std::string& text)
    {
        drive.Write("DCS/dcs_copy.ini", text);
        dcs::win::FlushProfileCache();
        return "t:\\dcs\\dcs_copy.ini";
    }
    // Numbers in the order the errors occurred; Errors() has the newest first.
    static std::vector<long> ErrorNumbers()
    {
        std::vector<long> numbers;
        const auto list = Errors();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            numbers.push_back(static_cast<long>(it->lErrorNo));
        return numbers;
    }
};

// The section name is matched in any case (Recipe and [recipe]) and text after the slash is a
// comment. The line in quotes, the unknown key and the command with count 0 are dropped without an
// error, so two instructions towards the PLC remain.
TEST_F(CopyIniTest, ReadsTheListedSectionsTheirSettingsAndInstructions)
{
    Copy copy;
    copy.ReadIni(WriteIni("[GENERAL]\nByteSwap=1\nDB_BytesPerIndex=4\n"
                          "[COPY_SECTIONS]\n01=Recipe\n03=Never\n"
                          "[recipe]\n"
                          "interval = 10 / every ten seconds\n"
                          "BasicCell=C5\n"
                          "XlsOffset=0, 4\n"
                          "VW_Name_rd=PLC.DB20\n"
                          "VW_Name_wr=PLC.DB21\n"
                          "StringLen=8\n"
                          "ConditionWr=plc.w0.3 == 0\n"
                          "'3;c;plc;w90 = A1\n"
                          "Unknown=1\n"
                          "3;c;plc;w10 = B2\n"
                          "0;c;plc;w11 = B2\n"
                          "1;r;plc;s20 = B1\n"
                          "2;r;XLS;D1 = D40\n"
                          "[Never]\nInterval=3\n"));
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(copy.GetByteSwap());
    EXPECT_FALSE(copy.GetWordSwap());
    EXPECT_EQ(copy.GetBytesPerIndex(), 4);
    ASSERT_EQ(copy.GetSections().size(), 1u); // 02 is missing: 03 is never read
    const Copy::tagCOPY_SECTION& s = copy.GetSections()[0];
    EXPECT_EQ(s.strName, "Recipe");
    EXPECT_EQ(s.nInterval, 10);
    EXPECT_EQ(s.BasicCell, CRef("C5"));
    // The offset is given as rows, columns: 0, 4 puts the block of each further machine four
    // columns to the right in the same rows.
    EXPECT_EQ(s.nRowOffset, 0);
    EXPECT_EQ(s.nColumnOffset, 4);
    EXPECT_EQ(s.strVW_Name_rd, "PLC.DB20");
    EXPECT_EQ(s.strVW_Name_wr, "PLC.DB21");
    EXPECT_EQ(s.nStringLen, 8);
    EXPECT_EQ(s.ConditionWr.GetOperator(), 2);
    EXPECT_EQ(s.ConditionRd.GetOperator(), Copy::CCondition::NONE);
    ASSERT_EQ(s.XlsToPlc.size(), 2u);
    // The count becomes a cell range: 3 down the column from B2 is B2-B4, and 2 along the row from
    // D1 is D1-E1.
    EXPECT_EQ(s.XlsToPlc[0].Range, CRefRange("B2-B4"));
    EXPECT_TRUE(s.XlsToPlc[0].bByColumn);
    EXPECT_EQ(s.XlsToPlc[1].cType, 's');
    EXPECT_EQ(s.XlsToPlc[1].nPlcWord, 20);
    ASSERT_EQ(s.PlcToXls.size(), 1u);
    // In "XLS;D1 = D40" the side decides the meaning: with a sheet target, D1 on the left is a
    // cell and D40 on the right is the double word at word 40.
    EXPECT_EQ(s.PlcToXls[0].Range, CRefRange("D1-E1"));
    EXPECT_EQ(s.PlcToXls[0].cType, 'd');
    EXPECT_EQ(s.PlcToXls[0].nPlcWord, 40);

    EXPECT_EQ(copy.DumpInstructions(), "Copy Instructions:\n"
                                       "Section: [Recipe]\n"
                                       "  Interval= 10, BasicCell= C5, Row Offset= 0, Column Offset= 4\n"
                                       "  XLS -> PLC\n"
                                       "   Count= 3, PLC=w10 , XLS=B2-B4\n"
                                       "   Count= 1, PLC=s20 , XLS=B1-B1\n"
                                       "  PLC -> XLS\n"
                                       "   Count= 2, PLC=d40 , XLS=D1-E1\n"
                                       "\n");
}

// Entries that make a section unusable return E_FAIL and add no section, even when an earlier line
// was good, as with B2 before 1B. Lesser faults are reported or skipped, and the section is added
// with the lines that remain.
TEST_F(CopyIniTest, BadEntriesDropTheirLineOrSection)
{
    const struct {
        const char* name;
        std::string text;
        HRESULT hr;
        std::vector<long> errors;
        std::size_t nInstructions; // of the section when it was added
    } cases[] = {
        {"bad cell", "3;c;plc;w10=B2\n1;c;plc;w10=1B\n", E_FAIL, {15}, 0},
        {"cell below the sheet", "300000;c;plc;w0=A1\n", E_FAIL, {15}, 0},
        {"negative count", "-2;c;plc;w0=A1\n", E_FAIL, {19}, 0},
        {"bad BasicCell", "BasicCell=5C\n", E_FAIL, {15}, 0},
        {"string without length", "StringLen=0\n1;r;plc;s0=A1\n", E_FAIL, {55}, 0},
        {"key of 200 fields", "1;c;plc;w0" + std::string(197, ';') + "=A1\n", E_FAIL, {0}, 0},
        {"condition without operator", "ConditionWr=abc\n1;r;plc;w0=A1\n", S_OK, {55}, 1},
        {"interval 0 counts as 1", "Interval=0\n1;r;plc;w0=A1\n", S_OK, {55}, 1},
        {"instruction of two fields", "3;c=A1\n1;r;plc;w0=A1\n", S_OK, {55}, 1},
        {"no number, no line", "x;c;plc;w0=A1\nno equals sign\n", S_OK, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CBasicError::ClearErrorList();
        Copy copy;
        EXPECT_EQ(copy.AnalyseCopySection("S", c.text), c.hr);
        std::vector<long> numbers = ErrorNumbers();
        // The number 0 in the table marks an error whose own number is not compared; one listed
        // error is enough.
        if (!c.errors.empty() && c.errors[0] == 0) {
            ASSERT_EQ(numbers.size(), 1u); // a standard-library error, not an application one
        } else {
            EXPECT_EQ(numbers, c.errors);
        }
        for (const _ERROR_INFO& e : Errors())
            EXPECT_TRUE(e.strFunction == "CCopyXlsToPlc::AnalyseCopySection" || e.strFunction == "CCondition::Init")
                << e.strFunction;
        ASSERT_EQ(copy.GetSections().size(), c.hr == S_OK ? 1u : 0u);
        if (c.hr == S_OK) {
            EXPECT_EQ(copy.GetSections()[0].XlsToPlc.size(), c.nInstructions);
            // An interval of 0 is reported and raised to 1, so no added section has an interval
            // below one second.
            EXPECT_GE(copy.GetSections()[0].nInterval, 1);
        }
    }
}

// ---- conditions, conversions, the due test ------------------------------------------------------

// Answers global.xls cells from a map.
class CCells : public CProcessFetch
{
  public:
    // A global.xls cell that is not in the map is answered with an empty value, not refused. Other
    // kinds of location are refused.
    bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) override
    {
        if (location.nKind != LOC_GLOBAL_XLS) return false;
        const auto it = cells.find(location.strName);
        value = it == cells.end() ? tagZarvoVARIANT() : it->second;
        return true;
    }
    std::map<std::string, tagZarvoVARIANT> cells;
};

tagZarvoVARIANT Words(std::vector<LONG> words)
{
    tagZarvoVARIANT v;
    v.nKind = ZV_WORD_ARRAY;
    v.vecInt = std::move(words);
    return v;
}

TEST_F(CopyIniTest, ConditionsCompareWordsBitsCellsAndConstants)
{
    CCells cells;
    // Cells in a condition are relative to the block: B3 is one column and two rows from the
    // corner, so from D5 it is E7. The map has no other cell, so a wrong offset would read an
    // empty value.
    cells.cells["E7"] = tagZarvoVARIANT(static_cast<LONG>(12)); // B3 of the block at D5
    // Bits count from 0: 7 has bit 3 clear, 8 has it set. D1 is words 1 and 2, 1*65536 + 3 =
    // 65539. Bit 16 of 0x10000 counts, so a word is not cut to 16 bits. The cell value 12 has bit
    // 2 set, so "!= 1" fails. 4 >= 4.9 holds because the constant is cut to 4.
    const struct {
        const char* text;
        std::vector<LONG> words;
        bool result;
    } cases[] = {
        {"plc.w0.3==0", {7}, true},
        {"plc.w0.3==0", {8}, false},
        {"plc.w0<=5", {5}, true},
        {"plc.w0<=5", {6}, false},
        {"plc.w0.0==1", {1}, true},
        {"plc.w0.0==1", {3}, false}, // bit 0 means the whole word
        {"PLC.D1 == 65539", {0, 1, 3}, true},
        {"plc.w1.16 > 0", {0, 0x10000}, true},
        {"xls.B3 > 11", {}, true},
        {"xls.b3.2 != 1", {}, false},
        {"-5 < plc.w0", {0}, true},
        {"4 >= 4.9", {}, true},
        {"", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Copy::CCondition cond;
        cond.Init("S", "ConditionWr", c.text);
        EXPECT_EQ(cond.Check(Words(c.words), CRef("D5"), &cells), c.result);
    }
    EXPECT_TRUE(Errors().empty());

    Copy::CCondition bad;
    bad.Init("S", "ConditionRd", "abc");
    // An unreadable condition is false, so it blocks the copy, while the empty text in the table
    // above is true and lets it run.
    EXPECT_EQ(bad.GetOperator(), Copy::CCondition::INVALID);
    EXPECT_FALSE(bad.Check(Words({0}), CRef("A1"), &cells));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors().front().lErrorNo, 55);
    EXPECT_EQ(Errors().front().strFunction, "CCondition::Init");

    Copy::CCondition beyond;
    beyond.Init("S", "ConditionRd", "plc.d3 == 0");
    // d3 needs words 3 and 4, and the array ends at word 3. The error comes from Check, not from
    // Init, because the array length is not known before.
    EXPECT_THROW(beyond.Check(Words({0, 0, 0, 0}), CRef("A1"), &cells), std::out_of_range);
}

Copy::tagCOPY_INSTRUCTION Instr(char cType, int nWord)
{
    Copy::tagCOPY_INSTRUCTION in;
    in.cType = cType;
    in.nPlcWord = nWord;
    return in;
}

// Byte swap works inside each word and word swap exchanges the two words of a double word:
// 0x0A0B0C0D becomes 0x0B0A, 0x0D0C or 0x0C0D, 0x0A0B. Of 70000 a word keeps 70000 - 65536 = 4464.
TEST_F(CopyIniTest, WordConversionsBothWays)
{
    const struct {
        const char* name;
        bool bByteSwap, bWordSwap;
        char cType;
        tagZarvoVARIANT value;
        std::vector<LONG> words;
    } cases[] = {
        {"word", false, false, 'w', tagZarvoVARIANT(static_cast<LONG>(0x1234)), {0x1234, -1}},
        {"word, bytes swapped", true, false, 'w', tagZarvoVARIANT(static_cast<LONG>(0x1234)), {0x3412, -1}},
        {"word keeps the low 16 bits", false, false, 'w', tagZarvoVARIANT(static_cast<LONG>(70000)), {4464, -1}},
        {"double word -2", false, false, 'd', tagZarvoVARIANT(static_cast<LONG>(-2)), {65535, 65534}},
        {"double word", false, false, 'd', tagZarvoVARIANT(static_cast<LONG>(0x0A0B0C0D)), {0x0A0B, 0x0C0D}},
        {"double word, bytes", true, false, 'd', tagZarvoVARIANT(static_cast<LONG>(0x0A0B0C0D)), {0x0B0A, 0x0D0C}},
        {"double word, words", false, true, 'd', tagZarvoVARIANT(static_cast<LONG>(0x0A0B0C0D)), {0x0C0D, 0x0A0B}},
        {"double word, both", true, true, 'd', tagZarvoVARIANT(static_cast<LONG>(0x0A0B0C0D)), {0x0D0C, 0x0B0A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Copy copy;
        copy.SetSwap(c.bByteSwap, c.bWordSwap);
        // Filled with -1 so that an untouched word can be told from a written one; a "w" value
        // must leave the word after it alone.
        std::vector<LONG> words{-1, -1, -1, -1};
        // Value 1 of the instruction from word 0 lands on word 1 ("w") or word 2 ("d").
        const Copy::tagCOPY_INSTRUCTION in = Instr(c.cType, c.cType == 'd' ? -2 : 0);
        copy.ValueToPlc(c.value, words, in, 1, 0);
        const std::size_t first = c.cType == 'd' ? 0 : 1;
        EXPECT_EQ(words[first], c.words[0]);
        EXPECT_EQ(words[first + 1], c.words[1]);
        const LONG lBack = copy.PlcToValue(words, in, 1, 0).lVal;
        // The value that lost its upper bits comes back as 4464 and not as 70000, so this case is
        // left out of the way back.
        if (std::string(c.name).find("low 16") == std::string::npos) {
            EXPECT_EQ(lBack, c.value.lVal);
        }
    }
}

TEST_F(CopyIniTest, StringsTakeTwoCharactersPerWordAndEndWithAZeroByte)
{
    Copy copy;
    copy.SetSwap(true, true); // no swap applies to strings
    const Copy::tagCOPY_INSTRUCTION s = Instr('s', 0);
    std::vector<LONG> words{7, 7, 7, 7, 7, 7, 7, 7};
    // With four words per string, string 1 starts at word 4. The first character is in the low
    // byte, so "AB" is 0x4241. The last word is kept for the closing zero, so eight characters are
    // cut to "ABCDEF".
    copy.ValueToPlc(tagZarvoVARIANT(std::string("ABCDEFGH")), words, s, 1, 4);
    EXPECT_EQ(words, (std::vector<LONG>{7, 7, 7, 7, 0x4241, 0x4443, 0x4645, 0x0000}));
    EXPECT_EQ(copy.PlcToValue(words, s, 1, 4).sText, "ABCDEF");
    copy.ValueToPlc(tagZarvoVARIANT(std::string("ABC")), words, s, 0, 4);
    // A short string writes no further than the word with its zero byte: "ABC" fills words 0 and
    // 1, and words 2 and 3 keep their 7.
    EXPECT_EQ(words, (std::vector<LONG>{0x4241, 0x0043, 7, 7, 0x4241, 0x4443, 0x4645, 0x0000}));
    EXPECT_EQ(copy.PlcToValue(words, s, 0, 4).sText, "ABC");
    copy.ValueToPlc(tagZarvoVARIANT(), words, s, 0, 4);
    // An empty value writes one zero word, which is enough to read back as an empty string
    // although "C" is still in word 1.
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(copy.PlcToValue(words, s, 0, 4).sText, "");

    // A string or word beyond the array is a range error; another letter copies nothing.
    EXPECT_THROW(copy.ValueToPlc(tagZarvoVARIANT(std::string("ABCDEF")), words, s, 2, 4), std::out_of_range);
    EXPECT_THROW(copy.PlcToValue(words, s, 2, 4), std::out_of_range);
    EXPECT_THROW(copy.PlcToValue(words, Instr('d', 7), 0, 0), std::out_of_range);
    EXPECT_THROW(copy.ValueToPlc(tagZarvoVARIANT(static_cast<LONG>(1)), words, Instr('w', -1), 0, 0),
                 std::out_of_range);
    const std::vector<LONG> before = words;
    copy.ValueToPlc(tagZarvoVARIANT(static_cast<LONG>(1)), words, Instr('x', 0), 0, 0);
    EXPECT_EQ(words, before);
    EXPECT_EQ(copy.PlcToValue(words, Instr('x', 0), 0, 0).nKind, ZV_EMPTY);
}

// At second 20, a multiple of the interval, a copy is due 3 seconds after the last one but not
// after 2; second 21 still counts for a tick that came late. Away from the multiples more than the
// whole interval must have passed: 11 seconds are due, 10 are not. A last copy in the future is
// due at once.
TEST(CopyDueTest, IntervalSecondOfTheDayAndElapsedTime)
{
    const COleDateTime day(2026, 12, 17, 10, 0, 0); // second of the day 36000, a multiple of 10
    auto at = [&day](int s) { return day + COleDateTimeSpan(0, 0, 0, s); };
    const struct {
        int nInterval;
        int nNow;  // seconds after 10:00:00
        int nLast; // seconds after 10:00:00
        bool bDue;
    } cases[] = {
        {10, 20, 17, true}, {10, 20, 18, false}, {10, 25, 14, true},  {10, 25, 15, false},
        {10, 21, 18, true}, {10, 22, 10, true},  {10, 22, 12, false}, {10, 20, 31, true}, // clock set back
        {1, 5, 4, false},   {1, 5, 3, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Copy::IsCopyDue(c.nInterval, at(c.nNow), at(c.nLast)), c.bDue)
            << c.nInterval << " " << c.nNow << " " << c.nLast;
    EXPECT_TRUE(Copy::IsCopyDue(10, at(0), COleDateTime(0.0))); // the first tick after the start
}

// ---- the copy over real global.xls blocks --------------------------------------------------------

// The machines' neighbours: global.xls, the copy object, and HMI arrays per machine and name.
class CCopySite : public CFakeSite
{
  public:
    // The call is recorded before its result is chosen, so failed check-ins are in the list too. A
    // name in failing returns E_FAIL and throws nothing.
    HRESULT CheckInVars(CMachineDataObj& m, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        checkIns.push_back(m.GetTopic() + " " + strName + " " + std::to_string(nCount) + " " + std::to_string(nMode) +
                           " " + std::to_string(nTag));
        if (bThroughLink) return CMachineDataSite::CheckInVars(m, strName, nCount, nMode, nTag);
        return failing.count(strName) != 0 ? E_FAIL : S_OK;
    }
    // An unknown array gives an empty value, not an error value, so the copy has to cope with a
    // variable that is checked in but holds no array.
    void GetVisiValue(CMachineDataObj& m, const std::string& strName, int nElement, tagZarvoVARIANT& value) override
    {
        if (bThroughLink) return CMachineDataSite::GetVisiValue(m, strName, nElement, value);
        const auto it = arrays.find(m.GetTopic() + "/" + strName);
        value = it == arrays.end() ? tagZarvoVARIANT() : Words(it->second);
    }
    CXlsSheet* GetGlobalSheet() override { return pSheet; }
    CMachineCopyControl* GetCopyControl() override { return pCopy; }

    // Neither pointer is owned: the fixture holds the sheet and the copy object and sets both
    // pointers.
    CXlsSheet* pSheet = nullptr;
    CMachineCopyControl* pCopy = nullptr;
    std::map<std::string, std::vector<LONG>> arrays; // "<Topic>/<name>"
    std::set<std::string> failing;                   // names whose check-in fails
    std::vector<std::string> checkIns;
    bool bThroughLink = false; // check-ins and reads through the machine's registry and the current link
};

// The PLC writes: "<Topic>/<name>" and the words written.
class CPlcWrites : public CProcessResults
{
  public:
    // Writes are only recorded and do not change the site's arrays. A later copy therefore reads
    // DB21 as 30 words of 7 again and has the same words to write.
    void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) override
    {
        if (location.nKind == LOC_VISI_VAR)
            writes.emplace_back(location.strName + "/" + location.strText2, value.vecInt);
    }
    std::vector<std::pair<std::string, std::vector<LONG>>> writes;
};

// The shift control cut down to the sheet: it finds no shift files, no machines and no window to
// redraw.
class CSheetShiftCtrl : public CShiftCTRL
{
  protected:
    std::vector<std::string> GetShiftDirXlsFiles() override { return {}; }
    std::vector<tagShiftMachine> GetMachines() override { return {}; }
    void InvalidateMainWindow() override {}
};

// The blocks start at C5, G5 and K5 for machines 0, 1 and 2. B2 of the block is thus D6, H6 or L6,
// C2 is E6, I6 or M6, and D2 is F6, J6 or N6; the tests below name these cells directly.
const char* const kRecipe = "[GENERAL]\nByteSwap=0\n[COPY_SECTIONS]\n01=Recipe\n"
                            "[Recipe]\nInterval=10\nBasicCell=C5\nXlsOffset=0,4\nVW_Name_rd=DB20\nVW_Name_wr=DB21\n"
                            "StringLen=4\n3;c;plc;w10=B2\n1;r;plc;s20=C2\n2;c;xls;D2=d40\n";

// Three machines of the example ZDcs.ini on global.xls with the copy blocks, the shift control
// on the same sheet, Monday 3 January 2005 22:30:00.
class CopyPlcTest : public CopyIniTest
{
  protected:
    void SetUp() override
    {
        CopyIniTest::SetUp();
        const std::pair<const char*, const char*> cells[] = {
            {"ChangeCell", "B1"}, {"HeaderInfo", "B2"},  {"SysTime", "B5"}, {"AutoShiftChange", "B6"},
            {"BrandInfo", "B7"},  {"ShiftTimes", "B19"}, {"OpIDs", "F10"},  {"ShiftActivePassive", "B10"},
        };
        for (const auto& [key, cell] : cells)
            SetKey("global_xls", key, cell);
        // The clock is fixed because the due test and the time of the last copy depend on it;
        // tests move it by hand.
        dcs::clock::SetClockForTest(At2005(22, 30, 0));
        m_file = (drive.Native() / "DCS" / "global.xls").string();
        // The tests work on a copy because values from the PLC are written into the file.
        std::filesystem::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/copy_global.xls", m_file,
                                   std::filesystem::copy_options::overwrite_existing);
        sheet = std::make_unique<CXlsSheet>(&m_info, m_file, 0);
        shift = std::make_unique<CSheetShiftCtrl>();
        shift->Init(sheet.get());
        plc = std::make_unique<CPlcWrites>();
        copySite.pSheet = sheet.get();
        SetMachineDataSite(&copySite);
    }
    void TearDown() override
    {
        // Users go before what they use: the machines before the copy object, the shift control
        // before its sheet, and the sheet before the VARIANT it was given a pointer to.
        machines.clear();
        copy.reset();
        plc.reset();
        shift.reset();
        sheet.reset();
        VariantClear(&m_info);
        CopyIniTest::TearDown();
    }
    static SYSTEMTIME At2005(int h, int m, int s)
    {
        SYSTEMTIME st{};
        st.wYear = 2005;
        st.wMonth = 1;
        st.wDay = 3;
        st.wHour = static_cast<WORD>(h);
        st.wMinute = static_cast<WORD>(m);
        st.wSecond = static_cast<WORD>(s);
        return st;
    }
    // The copy object of the file and the three machines, set up; each machine's DB20 holds
    // (k + 1, 2) at words 40, 41 and 0x0300, 4 at 42, 43; DB21 is 30 words of 7.
    void Start(const std::string& ini)
    {
        copy = std::make_unique<Copy>();
        // The site knows the copy object before the first machine is made, so it can be found
        // during the machine's Init. The arrays are filled after Init, once the topic that forms
        // their key can be asked for.
        copySite.pCopy = copy.get();
        copy->ReadIni(WriteIni(ini));
        for (int k = 0; k < 3; ++k) {
            machines.push_back(std::make_unique<CMachineDataObj>(k));
            machines.back()->Init();
            std::vector<LONG> rd(50, 0);
            rd[40] = k + 1, rd[41] = 2, rd[42] = 0x0300, rd[43] = 4;
            copySite.arrays[machines.back()->GetTopic() + "/DB20"] = rd;
            copySite.arrays[machines.back()->GetTopic() + "/DB21"] = std::vector<LONG>(30, 7);
        }
    }
    // One timer event for all machines in index order, without an event time of its own.
    void Tick()
    {
        for (auto& m : machines)
            copy->PrivatOnTimer(*m);
    }
    void CheckInAll()
    {
        for (auto& m : machines)
            copy->CheckInSectionVars(*m);
    }
    std::vector<std::string> Written() const
    {
        std::vector<std::string> names;
        for (const auto& w : plc->writes)
            names.push_back(w.first);
        return names;
    }
    // Takes words from write n. A missing write throws through at(), but from + count must lie
    // within the array, as nothing checks it.
    std::vector<LONG> Slice(std::size_t n, std::size_t from, std::size_t count) const
    {
        const std::vector<LONG>& v = plc->writes.at(n).second;
        return std::vector<LONG>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + count));
    }
    // Reads the cell from the file on disk, not from the open sheet object, so it shows that a
    // value was really saved. Numbers come back as floating-point text such as 65538.0.
    std::string Xlrd(const std::string& cell) const { return mdxlrd::XlrdCell(m_file, cell, true); }

    VARIANT m_info{};
    std::string m_file;
    std::unique_ptr<CXlsSheet> sheet;
    std::unique_ptr<CSheetShiftCtrl> shift;
    std::unique_ptr<CPlcWrites> plc;
    std::unique_ptr<Copy> copy;
    std::vector<std::unique_ptr<CMachineDataObj>> machines;
    CCopySite copySite;
};

TEST_F(CopyPlcTest, EveryMachineCopiesItsOwnBlockBothWays)
{
    Start(kRecipe);
    DispatchResult(tagValueLocation("I6"), tagZarvoVARIANT(std::string("ABCDEFGH"))); // machine 1's string
    CheckInAll();
    CheckInAll(); // once until the HMI stops
    EXPECT_EQ(copySite.checkIns,
              (std::vector<std::string>{"Wrapper1 DB20 0 1 7", "Wrapper1 DB21 0 1 7", "Cartoner2 DB20 0 1 7",
                                        "Cartoner2 DB21 0 1 7", "Palletiser3 DB20 0 1 7", "Palletiser3 DB21 0 1 7"}));
    Tick();
    ASSERT_EQ(Written(), (std::vector<std::string>{"Wrapper1/DB21", "Cartoner2/DB21", "Palletiser3/DB21"}));
    // Words 10 to 12 are the three cells down from the block's B2. The 7 on either side shows that
    // the neighbours were left alone.
    EXPECT_EQ(Slice(0, 9, 5), (std::vector<LONG>{7, 11, 12, 13, 7}));
    EXPECT_EQ(Slice(1, 9, 5), (std::vector<LONG>{7, 21, 22, 23, 7}));
    EXPECT_EQ(Slice(2, 9, 5), (std::vector<LONG>{7, 31, 32, 33, 7}));
    // The string in I6 has eight characters and four words of room, so it is cut to ABCDEF with a
    // zero word. Word 24 behind it keeps its 7.
    EXPECT_EQ(Slice(1, 20, 5), (std::vector<LONG>{0x4241, 0x4443, 0x4645, 0, 7}));
    // The PLC values are in every machine's cells, and in the file.
    tagZarvoVARIANT v;
    ASSERT_TRUE(DispatchFetch(tagValueLocation("J6"), v));
    // Machine 1 has the words 2 and 2 at 40 and 41, which make 2*65536 + 2 = 131074. Machine 0
    // gives 1*65536 + 2 = 65538 and machine 2 gives 3*65536 + 2 = 196610.
    EXPECT_EQ(v.GetAsString(), "131074");
    EXPECT_EQ(Xlrd("F6"), "65538.0");
    EXPECT_EQ(Xlrd("F7"), std::to_string(0x03000004) + ".0");
    EXPECT_EQ(Xlrd("N6"), "196610.0");
    EXPECT_TRUE(Errors().empty());
    const COleDateTime tCopied = copy->GetSections()[0].tLastCopy;
    EXPECT_NEAR(tCopied.m_dt, COleDateTime(2005, 1, 3, 22, 30, 0).m_dt, 1e-9);

    // The interval counts once for all machines: nothing one and nine seconds later, all at 22:30:10.
    plc->writes.clear();
    dcs::clock::SetClockForTest(At2005(22, 30, 1));
    Tick();
    dcs::clock::SetClockForTest(At2005(22, 30, 9));
    Tick();
    EXPECT_TRUE(Written().empty());
    dcs::clock::SetClockForTest(At2005(22, 30, 10));
    Tick();
    EXPECT_EQ(Written().size(), 3u);

    // The HMI stops: nothing until the variables are checked in again.
    plc->writes.clear();
    copy->ResetVisiVars();
    dcs::clock::SetClockForTest(At2005(22, 31, 0));
    // The copy is due by the clock, but no variable is checked in. This tick must not use up the
    // interval, since the one after the check-in runs in the same second and has to copy.
    Tick();
    EXPECT_TRUE(Written().empty());
    CheckInAll();
    Tick();
    EXPECT_EQ(Written().size(), 3u);
}

TEST_F(CopyPlcTest, ATickThatRunsIntoTheNextSecondCopiesEveryMachine)
{
    Start(kRecipe);
    CheckInAll();
    // One tick is one timer event for all machines; the clock passes 22:30:11 after machine 0.
    auto tick = [this](int nSecond) {
        const COleDateTime tEvent(2005, 1, 3, 22, 30, nSecond);
        for (std::size_t k = 0; k < machines.size(); ++k) {
            dcs::clock::SetClockForTest(At2005(22, 30, nSecond + (k == 0 ? 0 : 1)));
            copy->PrivatOnTimer(*machines[k], tEvent);
        }
    };
    tick(0);
    plc->writes.clear();
    tick(10);
    EXPECT_EQ(Written(), (std::vector<std::string>{"Wrapper1/DB21", "Cartoner2/DB21", "Palletiser3/DB21"}));
    // The time kept is that of the event, 22:30:10, and not the 22:30:11 the clock showed for the
    // last two machines.
    EXPECT_NEAR(copy->GetSections()[0].tLastCopy.m_dt, COleDateTime(2005, 1, 3, 22, 30, 10).m_dt, 1e-9);
    // The next tick is a new decision: two seconds after the copy, nothing is due.
    plc->writes.clear();
    tick(12);
    EXPECT_TRUE(Written().empty());
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CopyPlcTest, AClientWriteMakesThatMachineCopyAtTheNextTick)
{
    Start(kRecipe);
    CheckInAll();
    Tick();
    plc->writes.clear();
    // Two seconds after the copy the interval is not due, so a copy now can come only from the
    // client write.
    dcs::clock::SetClockForTest(At2005(22, 30, 2));

    // H6 lies in machine 1's block, B8 in the shift control's brand block.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        // SafeArrayPutElement stores its own copy of the VARIANT, so the local one may end with
        // each pass of the loop.
        _variant_t v = i == 0 ? _variant_t(LONG{99}) : _variant_t("Brand new");
        SafeArrayPutElement(psa, &i, &v);
    }
    VARIANT arr{};
    arr.vt = VT_ARRAY | VT_VARIANT;
    arr.parray = psa;
    EXPECT_TRUE(shift->SendData(5, "X_PP!h6,b8", arr));
    // arr is a plain VARIANT that only borrows the array. It is destroyed once, through psa, and
    // arr must not be cleared as well.
    SafeArrayDestroy(psa);
    EXPECT_EQ(shift->GetPendingWriteCount(), 1u); // the brand line waits for its command
    tagZarvoVARIANT v;
    ASSERT_TRUE(DispatchFetch(tagValueLocation("H6"), v));
    EXPECT_EQ(v.GetAsString(), "99");

    Tick();
    ASSERT_EQ(Written(), std::vector<std::string>{"Cartoner2/DB21"});
    // 99 stands in place of the 21 at word 10. The other two words show that the whole instruction
    // ran and not just the changed cell.
    EXPECT_EQ(Slice(0, 10, 3), (std::vector<LONG>{99, 22, 23}));
    EXPECT_EQ(Xlrd("H6"), "99.0");
    plc->writes.clear();
    dcs::clock::SetClockForTest(At2005(22, 30, 3));
    Tick();
    EXPECT_TRUE(Written().empty()); // the flag went with the copy
    EXPECT_TRUE(Errors().empty());
}

// DB21 has words 0 to 29, so w30 is the first one beyond it. The four sections share one machine
// and one tick, which shows whether a failing section holds up those after it.
TEST_F(CopyPlcTest, RangeErrorsAndMissingVariablesStopOnlyTheirSection)
{
    Start("[COPY_SECTIONS]\n01=Beyond\n02=Recipe\n03=Missing\n04=Unread\n"
          "[Beyond]\nBasicCell=C5\nXlsOffset=0,4\nVW_Name_rd=DB20\nVW_Name_wr=DB21\n1;r;plc;w30=B2\n"
          "[Recipe]\nBasicCell=C5\nXlsOffset=0,4\nVW_Name_rd=DB20\nVW_Name_wr=DB21\n1;r;plc;w10=B2\n"
          "[Missing]\nBasicCell=C5\nVW_Name_rd=DB20\nVW_Name_wr=DB99\n1;r;plc;w0=B2\n"
          "[Unread]\nBasicCell=C5\nVW_Name_rd=DB20\nVW_Name_wr=DB98\n1;r;plc;w0=B2\n");
    copySite.failing = {"DB99"};
    // One machine is enough, and it keeps the counts of errors and writes simple.
    machines.resize(1);
    CheckInAll();
    Tick();
    // Beyond: word 30 of 30 words; Recipe copies; Missing is not checked in; DB98 is no array.
    ASSERT_EQ(Written(), std::vector<std::string>{"Wrapper1/DB21"});
    // Only the range error is listed. The failed check-in of DB99 and the missing array of DB98
    // make their sections skip the copy without an entry.
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors().front().strFunction, "CCopyXlsToPlc::PrivatOnTimer");
    EXPECT_EQ(Errors().front().strExtMsg, "Beyond");
    EXPECT_FALSE(copy->GetSections()[0].Machines[0].bVarsReady);

    // The section stays off until the next check-in; the error is not repeated.
    dcs::clock::SetClockForTest(At2005(22, 30, 20));
    Tick();
    // Recipe has copied a second time, while Beyond was skipped and added no error.
    EXPECT_EQ(Written().size(), 2u);
    EXPECT_EQ(Errors().size(), 1u);
    copy->ResetVisiVars();
    CheckInAll();
    dcs::clock::SetClockForTest(At2005(22, 30, 40));
    Tick();
    // Reset and check-in make Beyond ready again, so it runs into the same range error once more.
    EXPECT_EQ(Errors().size(), 2u);
}

// Whole-array writes of a machine's HMI variables reach the link, as the machine's files pass
// them on.
class CVisiWritesToMachine : public CProcessResults
{
  public:
    // Holds a reference: the machine must outlive this object, so it is made after the list of
    // machines has been cut to one.
    explicit CVisiWritesToMachine(CMachineDataObj& m) : m_machine(m) {}
    void WriteResult(const tagValueLocation& location, const tagZarvoVARIANT& value) override
    {
        if (location.nKind == LOC_VISI_VAR && location.strName == m_machine.GetTopic())
            m_machine.SetVisiValue(value, location.strText2, location.nNumber);
    }

  private:
    CMachineDataObj& m_machine;
};

// The PLC changes word 5 of the write variable right after the copy has read it: where the HMI
// link writes single elements the copy writes back only the words it changed and word 5 keeps
// the PLC's value; a link that writes whole values only still gets the whole array.
class CopyPlcLinkTest : public CopyPlcTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CopyPlcLinkTest, AWordThePlcChangedAfterTheReadKeepsItsValueWhereTheLinkWritesSingleElements)
{
    const bool bElementWrites = GetParam();
    dcs_memlink::CMemoryVisiLink link;
    link.bElementWrites = bElementWrites;
    const auto words = [](std::vector<LONG> elements) {
        tagZarvoVARIANT v;
        v.nKind = ZV_WORD_ARRAY;
        v.vecInt = std::move(elements);
        return v;
    };
    // Set before Start, so check-ins and reads go to the real registry and the link from the
    // machine's Init on. The arrays that Start fills then serve only as a source for the link's
    // values.
    copySite.bThroughLink = true;
    Start(kRecipe);
    machines.resize(1);
    link.values["DB20"] = words(copySite.arrays.at("Wrapper1/DB20"));
    link.values["DB21"] = words(std::vector<LONG>(30, 7));
    CVisiWritesToMachine toLink(*machines[0]);
    CheckInAll();
    bool bPlcPending = true;
    // Runs after a read and acts once, on the first read of DB21. That puts the PLC's change of
    // word 5 between the copy's read and its write.
    link.afterRead = [&](const std::string& name) {
        if (name != "DB21" || !bPlcPending) return;
        bPlcPending = false;
        link.values["DB21"].vecInt[5] = 99;
    };
    Tick();
    // Proves that the hook ran; without it the check of word 5 would say nothing about a change
    // made in between.
    EXPECT_FALSE(bPlcPending);
    const std::vector<LONG>& db21 = link.values["DB21"].vecInt;
    EXPECT_EQ(std::vector<LONG>(db21.begin() + 9, db21.begin() + 14), (std::vector<LONG>{7, 11, 12, 13, 7}));
    EXPECT_EQ(db21[20], 0); // the empty string
    // A whole-array write carries the 7 that was read before the change and so overwrites the 99.
    // Single-element writes never touch word 5.
    EXPECT_EQ(db21[5], bElementWrites ? 99 : 7);
    if (bElementWrites) {
        EXPECT_TRUE(Written().empty()); // nothing as a whole array
        // The neighbouring words 10 to 12 go out as one write starting at element 10. The empty
        // string changes just its first word, 20.
        EXPECT_EQ(link.elementWrites, (std::vector<std::pair<std::string, long>>{{"DB21", 10}, {"DB21", 20}}));
    } else {
        EXPECT_EQ(Written(), std::vector<std::string>{"Wrapper1/DB21"});
    }
    // The PLC-to-sheet direction is as before.
    tagZarvoVARIANT v;
    ASSERT_TRUE(DispatchFetch(tagValueLocation("F6"), v));
    EXPECT_EQ(v.GetAsString(), "65538");
    EXPECT_TRUE(Errors().empty());

    // Nothing changed since: where single elements are written, the next copy writes nothing.
    link.elementWrites.clear();
    plc->writes.clear();
    dcs::clock::SetClockForTest(At2005(22, 30, 10));
    Tick();
    EXPECT_TRUE(link.elementWrites.empty());
    // A link that takes whole values gets the array again although no word has changed; only the
    // element way compares and stays silent.
    EXPECT_EQ(Written().size(), bElementWrites ? 0u : 1u);
}

// Runs the test twice, with false for whole-value writes and true for single elements.
INSTANTIATE_TEST_SUITE_P(LinkKinds, CopyPlcLinkTest, ::testing::Bool());

// The same path as in the tests above, but driven by the machines: the start event checks the
// variables in and the timer event copies. The stop event of machine 0 alone ends the check-in of
// machine 1 too, so the reset covers all machines.
TEST_F(CopyPlcTest, TheMachineRunsTheCopyOnItsEvents)
{
    Start(kRecipe);
    for (auto& m : machines)
        m->ProcessEvent(tagEventEntry(EVT_VISI_START));
    EXPECT_TRUE(copy->IsCheckedIn(2));
    for (auto& m : machines)
        m->ProcessEvent(tagEventEntry(EVT_TIMER, COleDateTime::GetCurrentTime()));
    EXPECT_EQ(Written().size(), 3u);
    machines[0]->ProcessEvent(tagEventEntry(EVT_VISI_STOP));
    EXPECT_FALSE(copy->IsCheckedIn(1));
}

TEST_F(CopyPlcTest, TheCoreFactoryMakesTheRegisteredCopyObject)
{
    // The factories are shared by the whole process, so the former set is kept and put back at the
    // end for the tests that follow.
    const tagDcsFactories saved = GetDcsFactories();
    InstallCopyXlsToPlcFactory();
    {
        std::unique_ptr<CDcsCopyObject> sp = GetDcsFactories().copyObject();
        auto* pCopy = dynamic_cast<Copy*>(sp.get());
        ASSERT_NE(pCopy, nullptr);
        // The qualified call goes past the override in CCopySite, which would return the fixture's
        // own pointer, and asks the base class for the registered object.
        EXPECT_EQ(GetMachineDataSite().CMachineDataSite::GetCopyControl(), pCopy);
        EXPECT_EQ(Copy::GetThisPtr(false), pCopy);
    }
    // The object removes its registration when it is destroyed at the end of the block, so no
    // pointer to a dead object is left behind.
    EXPECT_EQ(GetMachineDataSite().CMachineDataSite::GetCopyControl(), nullptr);
    SetDcsFactories(saved);
}

} // namespace
