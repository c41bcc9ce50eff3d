// The shift control: the plan search, the file suffix and its file tests, the start-up
// counter, the timer test and the shift change's event table, over an in-memory global sheet.
//
// Divisions, in order:
//   the plan search
//   the control over an in-memory global sheet
//   requests              shift items, commands, shift times, operator IDs
//   the shift file        on a real sheet
#include "collection/machinedata/ShiftCtrl.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "platform/testkit/TestKit.h"

#include <map>

namespace
{

using namespace mdfake;

// Gives a clock time as the fraction of a day, the form OLE dates use and the plan's cells hold:
// H(6) is 360 / 1440 = 0.25, and H(23, 30) is 1410 / 1440, about 0.979167.
constexpr double H(int h, int m = 0)
{
    return (h * 60 + m) / 1440.0;
}

COleDateTime Day(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return COleDateTime(y, mo, d, h, mi, s);
}

// Converts to the SYSTEMTIME that the test clock takes. A date that does not convert fails the
// expectation here, but the test goes on with whatever st then holds.
SYSTEMTIME Sys(const COleDateTime& t)
{
    SYSTEMTIME st{};
    EXPECT_TRUE(t.GetAsSystemTime(st));
    return st;
}

// A plan of one row for every weekday.
tagShiftPlan Plan(double a, double b, double c, double d, bool bAuto = true)
{
    tagShiftPlan plan;
    // The first index is the weekday with Sunday as 0, the second the shift, with A to D as 0 to
    // 3. The Active table below uses the same order.
    for (auto& row : plan.Times) {
        row[0] = a;
        row[1] = b;
        row[2] = c;
        row[3] = d;
    }
    for (auto& row : plan.Active)
        for (long& v : row)
            v = 1;
    plan.IsAutoShiftChange = bAuto;
    return plan;
}

// ---- the plan search ------------------------------------------------------------------------

struct PlanCase {
    // Goes into the trace of the loop, so that a failed expectation tells which row of the table
    // it belongs to.
    const char* name;
    tagShiftPlan plan;
    COleDateTime now;
    // 0 to 3 for the shifts A to D.
    int nShift;
    // The weekday whose plan row the shift comes from, Sunday being 0. It can differ from the
    // weekday of now: at 03:00 on a Saturday, Friday's D still runs and the value is 5.
    int nDayOfWeek;
    COleDateTime begin;
    COleDateTime end;
    // Day, month and two-digit year of the shift's begin, then the letter and the counter plus
    // one. D of 7 January 2005 with counter 0 gives "_070105_D1".
    const char* suffix;
};

// Makes three neighbouring days differ, so that a search which takes a begin or an end from the
// wrong row gives a visibly wrong time. The days not set here keep 06:00, 14:00, 22:00 and 23:00.
tagShiftPlan FridayPlan()
{
    tagShiftPlan p = Plan(H(6), H(14), H(22), H(23));
    // C and D begin together at 22:00, which leaves C no time at all. D then runs over midnight to
    // Saturday's A at 06:00.
    p.Times[5][0] = H(6), p.Times[5][1] = H(14), p.Times[5][2] = H(22), p.Times[5][3] = H(22); // Friday
    p.Times[6][0] = H(6), p.Times[6][1] = H(14), p.Times[6][2] = H(18), p.Times[6][3] = H(22); // Saturday
    // Saturday's D must end at this 07:00 and not at the 06:00 of the other days.
    p.Times[0][0] = H(7);                                                                      // Sunday
    return p;
}

// Checks weekday, begin, end and suffix together, because a shift that crosses midnight takes them
// from two plan rows: the begin from its own day and the end from the A of the next day.
TEST(ShiftPlanTest, SearchFindsTheShiftThatHoldsNow)
{
    // A shift holds from its begin up to, but not including, its end: 14:00 sharp is already B,
    // and 05:59:59 is still D of the day before. In the last row the whole days of the cells drop
    // out, so 45000.25 means 06:00 and -1 + H(14) means 14:00. With four zeros A, B and C are
    // empty and D covers the day from midnight to midnight.
    const PlanCase cases[] = {
        // Friday 7 January 2005; C of Friday is empty and D runs to Saturday's A.
        {"D past midnight", FridayPlan(), Day(2005, 1, 8, 3), 3, 5, Day(2005, 1, 7, 22), Day(2005, 1, 8, 6),
         "_070105_D1"},
        {"C never current", FridayPlan(), Day(2005, 1, 7, 22), 3, 5, Day(2005, 1, 7, 22), Day(2005, 1, 8, 6),
         "_070105_D1"},
        {"Saturday ends at Sunday's begin", FridayPlan(), Day(2005, 1, 8, 23), 3, 6, Day(2005, 1, 8, 22),
         Day(2005, 1, 9, 7), "_080105_D1"},
        {"empty plan: D all day", Plan(0, 0, 0, 0), Day(2005, 1, 5, 12), 3, 3, Day(2005, 1, 5), Day(2005, 1, 6),
         "_050105_D1"},
        {"C of 3 January", Plan(H(6), H(14), H(22), H(23)), Day(2005, 1, 3, 22, 30), 2, 1, Day(2005, 1, 3, 22),
         Day(2005, 1, 3, 23), "_030105_C1"},
        {"begin belongs to the shift", Plan(H(6), H(14), H(22), H(23)), Day(2005, 1, 3, 14), 1, 1, Day(2005, 1, 3, 14),
         Day(2005, 1, 3, 22), "_030105_B1"},
        {"before the first begin: yesterday's D", Plan(H(6), H(14), H(22), H(23)), Day(2005, 1, 3, 5, 59, 59), 3, 0,
         Day(2005, 1, 2, 23), Day(2005, 1, 3, 6), "_020105_D1"},
        {"full dates and negative values", Plan(45000.25, -1.0 + H(14), 38355.0 + H(22), -3.0 + H(23)),
         Day(2005, 1, 3, 22, 30), 2, 1, Day(2005, 1, 3, 22), Day(2005, 1, 3, 23), "_030105_C1"},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        tagShiftInfo info;
        // The third argument is the shift counter. It is 0 here, which is why the expected
        // suffixes end in 1.
        const tagShiftSearch s = CalcShiftTimes(c.plan, c.now, 0, info);
        EXPECT_TRUE(s.bFound);
        EXPECT_EQ(info.ShiftIndex, c.nShift);
        EXPECT_EQ(info.DayOfWeek, c.nDayOfWeek);
        EXPECT_EQ(info.Begin.GetStatus(), COleDateTime::valid);
        // Adding a day and a fraction of a day is not exact in a double, so the times are compared
        // within 1e-9 days, which is less than a tenth of a millisecond.
        EXPECT_NEAR(info.Begin.m_dt, c.begin.m_dt, 1e-9);
        EXPECT_NEAR(info.End.m_dt, c.end.m_dt, 1e-9);
        EXPECT_EQ(info.FileSuffix, c.suffix);
        EXPECT_TRUE(info.IsActive);
        EXPECT_TRUE(info.IsAutoShiftChange);
    }
}

// Follows one shift, Monday's C, through a passive flag, a counter other than zero and the mode
// without automatic change.
TEST(ShiftPlanTest, ActiveFlagCounterAndManualMode)
{
    tagShiftPlan plan = Plan(H(6), H(14), H(22), H(23));
    plan.Active[1][2] = 0; // Monday C passive
    tagShiftInfo info;
    // The counter passes unchanged into the record, while the suffix shows it plus one: 4 becomes
    // "C5".
    CalcShiftTimes(plan, Day(2005, 1, 3, 22, 30), 4, info);
    EXPECT_FALSE(info.IsActive);
    EXPECT_EQ(info.ShiftCounter, 4);
    EXPECT_EQ(info.FileSuffix, "_030105_C5");

    plan.IsAutoShiftChange = false;
    // The 17 seconds tell the two modes apart: with the automatic change the begin would be the
    // plan's 22:00:00, without it the begin is now.
    const COleDateTime now = Day(2005, 1, 3, 22, 30, 17);
    CalcShiftTimes(plan, now, 0, info);
    EXPECT_NEAR(info.Begin.m_dt, now.m_dt, 1e-9);
    // Without the automatic change the end is a fixed far date, day 73501 of the OLE count. The
    // three lines below spell it out as 27 March 2101.
    EXPECT_EQ(info.End.m_dt, 73501.0);
    EXPECT_EQ(info.End.GetYear(), 2101);
    EXPECT_EQ(info.End.GetMonth(), 3);
    EXPECT_EQ(info.End.GetDay(), 27);
    // Monday's C is still passive in the plan at this point, so without the automatic change the
    // record is active whatever the plan's flag says.
    EXPECT_TRUE(info.IsActive);
    EXPECT_FALSE(info.IsAutoShiftChange);
    EXPECT_EQ(info.ShiftIndex, 2);
    EXPECT_EQ(info.FileSuffix, "_030105_C1"); // still names the plan's shift
}

TEST(ShiftPlanTest, SuffixOfAnInvalidBegin)
{
    COleDateTime bad;
    bad.SetStatus(COleDateTime::invalid);
    // Day, month and year of an invalid COleDateTime each read as -1, and they go into the suffix
    // as they are. The formatting has to bear this without failing; letter and counter stay
    // usable.
    EXPECT_EQ(FormatShiftSuffix(bad, 1, 0), "_-1-1-1_B1");
    // Day and month get two digits and the year its last two, while the counter is not padded or
    // cut: index 0 and counter 11 give "A12".
    EXPECT_EQ(FormatShiftSuffix(Day(2010, 11, 9, 6), 0, 11), "_091110_A12");
}

// A plan cell may hold a full date or a negative number, and just its place within the day counts.
TEST(ShiftPlanTest, TimeOfDayIsTakenModuloOneDay)
{
    EXPECT_NEAR(ShiftTimeOfDay(45000.25), 0.25, 1e-9);
    // The remainder is taken upwards from the next lower whole day: -0.25 lies 0.75 after -1, so
    // it means 18:00. Dropping the sign would give 06:00 instead.
    EXPECT_NEAR(ShiftTimeOfDay(-0.25), 0.75, 1e-9);
    EXPECT_NEAR(ShiftTimeOfDay(1.0), 0.0, 1e-9);
    // NaN and infinity have no time of day. They count as midnight, so that they cannot spread
    // into the begin and end of a shift.
    EXPECT_EQ(ShiftTimeOfDay(std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_EQ(ShiftTimeOfDay(std::numeric_limits<double>::infinity()), 0.0);
}

// After a restart the counter is recovered from the names of the files in the shift directory. The
// result is the number in the name less one, since the suffix shows the counter plus one.
TEST(ShiftFileTest, CounterFromTheShiftDirectory)
{
    // A file counts if its date and letter agree with the suffix, whatever the case of the name;
    // the number in the suffix itself plays no part, so "C2" is found with "_030105_C1". Another
    // date, another letter, missing digits or a name without a date give 0. So does "C0", which
    // would otherwise come out as -1.
    const struct {
        const char* file;
        int counter;
    } cases[] = {
        {"DMACH_030105_C2.xls", 1},
        {"dmach_030105_c3.XLS", 2},
        {"DMACH_X_030105_C1.xls", 0},
        {"DMACH_030105_C0.xls", 0},
        {"DMACH_040105_C2.xls", 0},
        {"DMACH_030105_B2.xls", 0},
        {"DMACH_030105_C.xls", 0},
        {"C2.xls", 0},
        {"_C2.xls", 0},
        {"DM_030105_C12.xls", 11},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShiftCounterFromFileName(c.file, "_030105_C1"), c.counter) << c.file;
}

// Decides whether a file belongs to the running shift. Here the counter must agree in full,
// because "C1" is also the start of "C12", which is a different shift file.
TEST(ShiftFileTest, CurrentShiftFileNeedsTheWholeCounter)
{
    // With an empty prefix the name just has to end in the suffix; with a prefix it must be the
    // prefix followed directly by the suffix. Case is ignored. Directories are left out of the
    // test, so a folder named like a shift does not match, and the dot in "Shift.1" is not taken
    // for the start of the extension.
    const struct {
        const char* file;
        const char* prefix;
        bool current;
    } cases[] = {
        {"DMACH_X_030105_C1.xls", "", true},
        {"DMACH_X_030105_C12.xls", "", false},
        {"DMACH_X_030105_C1.xls", "DMACH_X", true},
        {"DMACH_X_030105_C12.xls", "DMACH_X", false},
        {"c:\\dcs\\shift.1\\dmach_x_030105_c1.XLS", "DMach_X", true},
        {"d:/dcs/Shift.1/DM1_030105_C1", "DM1", true},
        {"DMACH_030105_C1.xls", "DMACH_X", false},
        {"DMACH_030105_C2.xls", "", false},
        {"DMACH_040105_C1.xls", "", false},
        {"DMACH030105C1.xls", "", false},
        {"c:\\a_030105_C1\\DMACH.xls", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsShiftFileOf(c.file, "_030105_C1", c.prefix), c.current) << c.file;
    // Every name ends in an empty suffix, so without this rule any file would pass for the current
    // one.
    EXPECT_FALSE(IsShiftFileOf("DMACH_030105_C1.xls", ""));
}

// ---- the control over an in-memory global sheet -----------------------------------------------

class CMemShiftCtrl : public CShiftCTRL
{
  public:
    // Keyed by zero-based row and column, as CRef holds them: "B1" is {0, 1}. A cell that is not
    // set reads as an empty variant.
    std::map<std::pair<std::uint32_t, std::uint32_t>, tagZarvoVARIANT> cells;
    // Keeps the block definitions that Init hands over, so that a test can compare them with the
    // configured cells.
    std::vector<tagXlsRangeDef> declared;
    // An entry is the zero-based "row,column", so the change cell B1 shows up as "0,1".
    std::vector<std::string> written; // cells whose blocks were written; "*" for all
    // The members from here to strFirstFile are the answers about the machine files. They decide
    // which events a shift change queues, and a test sets them after Init and before the event.
    bool bFilesComplete = true;
    bool bShiftDirEmpty = true;
    std::string strFirstFile;
    // Read for the counter at start-up, so a test has to fill it before it calls Init.
    std::vector<std::string> shiftDir;
    int nOpIDs = 4;
    int nInvalidated = 0;

    void Set(const std::string& cell, const tagZarvoVARIANT& v) { SetAt(CRef(cell), v); }
    void SetAt(const CRef& r, const tagZarvoVARIANT& v) { cells[{r.m_nRow, r.m_nColumn}] = v; }
    // Public way to the protected read, so that a test sees a cell through the same override as
    // the control does.
    tagZarvoVARIANT Get(const std::string& cell) { return GetCellValue(CRef(cell)); }

  protected:
    void DeclareBlocks(const std::vector<tagXlsRangeDef>& d) override { declared = d; }
    tagZarvoVARIANT GetCellValue(const CRef& cell) override
    {
        auto it = cells.find({cell.m_nRow, cell.m_nColumn});
        return it == cells.end() ? tagZarvoVARIANT() : it->second;
    }
    void SetCellValue(const tagZarvoVARIANT& value, const CRef& cell) override
    {
        cells[{cell.m_nRow, cell.m_nColumn}] = value;
    }
    void WriteBlocksAt(const CRef& cell) override
    {
        written.push_back(std::to_string(cell.m_nRow) + "," + std::to_string(cell.m_nColumn));
    }
    void WriteAllBlocks() override { written.push_back("*"); }
    bool CheckMachineFiles() override { return bFilesComplete; }
    bool IsShiftDirEmpty() override { return bShiftDirEmpty; }
    std::string GetFirstMachineXlsFileName() override { return strFirstFile; }
    void InvalidateMainWindow() override { ++nInvalidated; }
    std::vector<std::string> GetShiftDirXlsFiles() override { return shiftDir; }
    int GetOpIDsCount() override { return nOpIDs; }

  public:
    // The request side's neighbours.
    std::vector<tagShiftMachine> machines;
    // Records the control's outward calls in one list, since their order across the different
    // kinds is part of what the tests check.
    std::vector<std::string> journal; // "fetch <n>", "list <caller>", "speed <topic>", "end <time>"
    // Holds a copy of each list, because the control passes its own list by reference and nothing
    // carries the instructions out here.
    std::vector<tagInstructionList> lists;
    bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) override
    {
        // Only shift items are noted; cell reads would fill the journal with entries the tests do
        // not compare. The value itself still comes from the real implementation.
        if (location.nKind == LOC_SHIFT_ITEM) journal.push_back("fetch " + std::to_string(location.nNumber));
        return CShiftCTRL::FetchValue(location, value);
    }

  protected:
    std::vector<tagShiftMachine> GetMachines() override { return machines; }
    void RunCopyList(const char* pszCaller, tagInstructionList& list) override
    {
        // Empty lists leave no trace, so for the tests an empty journal or an empty lists member
        // means that no copy was asked for.
        if (list.empty()) return;
        journal.push_back(std::string("list ") + pszCaller);
        lists.push_back(list);
    }
    void FillSpeedRanges(const tagShiftMachine& m) override { journal.push_back("speed " + m.strTopic); }
    // Writes the time as the plain day number, so the far end date of the mode without automatic
    // change reads "end 73501".
    void WriteMachineShiftEndTimes(const COleDateTime& t) override { journal.push_back("end " + DoubleToText(t.m_dt)); }
};

// Puts the control at a fixed moment in a known plan. The cells are laid out to fit the configured
// names: B10 to E16 the active flags, B19 to E25 the times, both with Sunday as the first row, and
// F10 downwards the operator IDs.
class ShiftCtrlTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        SetKey("global_xls", "ChangeCell", "B1");
        SetKey("global_xls", "HeaderInfo", "B2");
        SetKey("global_xls", "SysTime", "B5");
        SetKey("global_xls", "AutoShiftChange", "B6");
        SetKey("global_xls", "BrandInfo", "B7");
        SetKey("global_xls", "ShiftActivePassive", "B10");
        SetKey("global_xls", "ShiftTimes", "B19");
        SetKey("global_xls", "OpIDs", "F10");
        // Monday 3 January 2005, 22:30: shift C of A 06:00, B 14:00, C 22:00, D 23:00.
        dcs::clock::SetClockForTest(Sys(Day(2005, 1, 3, 22, 30)));
        // The clock and the configured cells are in place before the control exists, and SetPlan
        // writes through the control, so this order has to stay.
        ctrl = std::make_unique<CMemShiftCtrl>();
        SetPlan(H(6), H(14), H(22), H(23));
        ctrl->Set("B6", tagZarvoVARIANT(static_cast<LONG>(1)));
        for (int i = 0; i < 3; ++i) {
            ctrl->SetAt(CRef(1 + i, 1), tagZarvoVARIANT("Header " + std::to_string(i)));
            ctrl->SetAt(CRef(6 + i, 1), tagZarvoVARIANT("Brand " + std::to_string(i)));
        }
        for (int i = 0; i < 8; ++i)
            ctrl->SetAt(CRef(9 + i, 5), tagZarvoVARIANT("Op" + std::to_string(i)));
    }
    void TearDown() override
    {
        // The control has to go before the base class takes its surroundings down, because it is
        // registered at the machine data site and withdraws itself when it is destroyed.
        ctrl.reset();
        MachineTest::TearDown();
    }
    // Writes the same four times for the seven weekdays and also sets the 28 active flags to 1. A
    // test that wants a passive shift must therefore clear the flag after this call.
    void SetPlan(double a, double b, double c, double d)
    {
        const double t[4] = {a, b, c, d};
        for (std::uint32_t r = 0; r < 7; ++r)
            for (std::uint32_t col = 0; col < 4; ++col) {
                ctrl->SetAt(CRef(18 + r, 1 + col), tagZarvoVARIANT(t[col], ZV_DATE));
                ctrl->SetAt(CRef(9 + r, 1 + col), tagZarvoVARIANT(static_cast<LONG>(1)));
            }
    }
    // Empties the queue and returns the event types in order, without processing them. What a
    // queued event would do happens only if the test passes it to ProcessEvent; pEntries gives the
    // full events for that.
    std::vector<std::int32_t> Drain(std::vector<tagEventEntry>* pEntries = nullptr)
    {
        std::vector<std::int32_t> kinds;
        tagEventEntry e;
        while (events->GetNextEvent(e)) {
            kinds.push_back(e.nEventType);
            if (pEntries) pEntries->push_back(e);
        }
        return kinds;
    }
    // The control compares the time inside the event with the shift's begin and end, so a test can
    // move through the shift without touching the clock.
    static tagEventEntry Timer(const COleDateTime& t) { return tagEventEntry(EVT_TIMER, t); }
    static tagEventEntry Create(int bManual = 0)
    {
        tagEventEntry e(EVT_CREATE_SHIFT_INFO);
        e.bIsManualShiftChange = bManual;
        return e;
    }

    std::unique_ptr<CMemShiftCtrl> ctrl;
};

// What ends a shift. The event that computes the new record comes last, so the two before it still
// find the old shift in the record.
const std::vector<std::int32_t> kShiftEnd = {EVT_BEFORE_SHIFT_END, EVT_SHIFT_END, EVT_CREATE_SHIFT_INFO};
// The files of the old shift are moved away before new ones are made. This list applies when the
// shift directory still holds files of another shift.
const std::vector<std::int32_t> kMove = {EVT_BEFORE_FILE_MOVE, EVT_FILE_MOVE, EVT_AFTER_FILE_MOVE,
                                         EVT_CREATE_NEW_SHIFT_FILES, EVT_SHIFT_START};
const std::vector<std::int32_t> kNew = {EVT_CREATE_NEW_SHIFT_FILES, EVT_SHIFT_START};
// The files already belong to the running shift, so they are kept and just brought up to date.
const std::vector<std::int32_t> kExisting = {EVT_UPDATE_EXISTING_FILES, EVT_SHIFT_START};

TEST_F(ShiftCtrlTest, InitDeclaresTheBlocksAndComputesTheRecord)
{
    ctrl->nOpIDs = 8;
    // The null sheet will do because the overrides above answer the block and cell calls from
    // memory.
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    ASSERT_EQ(ctrl->declared.size(), 8u);
    const char* cells[] = {"B7", "B1", "B2", "F10", "B10", "B19", "B5", "B6"};
    const int types[] = {XLS_TYPE_TEXT, XLS_TYPE_LONG, XLS_TYPE_TEXT, XLS_TYPE_TEXT,
                         XLS_TYPE_LONG, XLS_TYPE_DATE, XLS_TYPE_DATE, XLS_TYPE_LONG};
    // The row counts are those of the cell areas: three brand and three header lines, seven
    // weekdays for flags and times, and as many operator rows as nOpIDs says.
    const int rows[] = {3, 1, 3, 8, 7, 7, 1, 1};
    const int cols[] = {1, 1, 1, 1, 4, 4, 1, 1};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(ctrl->declared[i].strCell, cells[i]) << i;
        EXPECT_EQ(ctrl->declared[i].nType, types[i]) << i;
        EXPECT_EQ(ctrl->declared[i].nRows, rows[i]) << i;
        EXPECT_EQ(ctrl->declared[i].nColumns, cols[i]) << i;
    }
    const tagShiftInfo& info = ctrl->GetShiftInfo();
    EXPECT_EQ(info.FileSuffix, "_030105_C1");
    EXPECT_EQ(info.HeaderText[2], "Header 2");
    EXPECT_EQ(info.BrandText[0], "Brand 0");
    ASSERT_EQ(info.OperatorIDs.size(), 8u); // all eight, not only the first five
    EXPECT_EQ(info.OperatorIDs[7], "Op7");
    // Starting up reads the sheet but does not save it while the change cell is empty.
    EXPECT_TRUE(ctrl->written.empty());

    ctrl->nOpIDs = 2;
    // Index 3 is the block of the operator IDs. It has at least five rows, so two IDs still
    // declare five, while eight declare eight.
    EXPECT_EQ(ctrl->GetBlockDefinitions()[3].nRows, 5);
}

// A restart within a shift must go on with the files of that shift, and a command left in the
// change cell from before must not run late.
TEST_F(ShiftCtrlTest, StartupCounterAndDroppedCommand)
{
    // The first name carries the date and letter of the running shift and gives counter 1. The
    // second has a higher number but another date and must not count.
    ctrl->shiftDir = {"DMACH_030105_C2.xls", "DMACH_040105_C7.xls"};
    ctrl->Set("B1", tagZarvoVARIANT(static_cast<LONG>(16)));
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    EXPECT_EQ(ctrl->GetShiftCounter(), 1);
    EXPECT_EQ(ctrl->GetShiftInfo().FileSuffix, "_030105_C2");
    EXPECT_EQ(ctrl->Get("B1").lVal, 0);
    EXPECT_EQ(ctrl->written, std::vector<std::string>{"0,1"}); // only the change cell's blocks
    EXPECT_TRUE(Drain().empty());                              // nothing executed
    EXPECT_TRUE(ctrl->IsCurrentShiftFile("DMACH_030105_C2.xls"));
    EXPECT_FALSE(ctrl->IsCurrentShiftFile("DMACH_030105_C1.xls"));
}

// Both errors leave ReadIni as exceptions: 22 for an entry without a usable value, with the
// entry's name in the message, and 4 for a file that is not there.
TEST_F(ShiftCtrlTest, ReadIniErrors)
{
    SetKey("global_xls", "OpIDs", "", true);
    try {
        ctrl->ReadIni();
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 22);
        EXPECT_NE(e.GetErrorInfo().strExtMsg.find("Entry= OpIDs"), std::string::npos);
    }
    SetIniFileName("t:\\dcs\\Missing.ini");
    try {
        ctrl->ReadIni();
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 4);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CShiftCTRL::ReadIni");
    }
}

// The running shift is C from 22:00 to 23:00. The end does not belong to it, so 22:59:59 does
// nothing and 23:00:00 starts the change.
TEST_F(ShiftCtrlTest, TimerTestAndPendingFlag)
{
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    ctrl->ProcessEvent(Timer(Day(2005, 1, 3, 22, 59, 59)));
    EXPECT_TRUE(Drain().empty());
    ctrl->ProcessEvent(Timer(Day(2005, 1, 3, 23)));
    EXPECT_EQ(Drain(), kShiftEnd);
    // The flag stays set from the queued end of the shift until the new record is computed.
    // Without it, each tick in between would queue the three events again.
    EXPECT_TRUE(ctrl->IsShiftChangePending());
    ctrl->ProcessEvent(Timer(Day(2005, 1, 3, 23, 0, 1))); // pending: nothing
    EXPECT_TRUE(Drain().empty());
    // The change clears the flag; a clock set back before Begin starts one again.
    dcs::clock::SetClockForTest(Sys(Day(2005, 1, 3, 23, 0, 2)));
    ctrl->ProcessEvent(Create());
    EXPECT_FALSE(ctrl->IsShiftChangePending());
    // The main window is asked once to repaint, by the event that computed the new record.
    EXPECT_EQ(ctrl->nInvalidated, 1);
    Drain();
    // The record now holds D with its begin at 23:00, so 22:59 lies before the shift and counts as
    // a clock that went back.
    ctrl->ProcessEvent(Timer(Day(2005, 1, 3, 22, 59)));
    EXPECT_EQ(Drain(), kShiftEnd);
}

TEST_F(ShiftCtrlTest, NoTimerChangeWithoutAutoShiftChange)
{
    ctrl->Set("B6", tagZarvoVARIANT(static_cast<LONG>(0)));
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    // One time past the plan's end, one long before the begin and one equal to the far end date 27
    // March 2101. Even the last starts no change, so it is the mode that blocks it and not just
    // the distance.
    for (const COleDateTime& t : {Day(2005, 1, 3, 23), Day(2000, 1, 1), Day(2101, 3, 27)}) {
        ctrl->ProcessEvent(Timer(t));
        EXPECT_TRUE(Drain().empty());
    }
}

TEST_F(ShiftCtrlTest, CommittedFullDateCausesNoChangeAtEveryTick)
{
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    // Row 18 is Sunday, so 18 + 1 is Monday; column 4 is E, the begin of D. Day 45000 lies in
    // 2023, far from the test's day in 2005.
    ctrl->SetAt(CRef(18 + 1, 4), tagZarvoVARIANT(45000.0 + H(23), ZV_DATE)); // Monday D: 23:00 with a date
    ctrl->SetAt(CRef(18 + 1, 1), tagZarvoVARIANT(45000.25, ZV_DATE));        // Monday A: 06:00 with a date
    ctrl->ProcessEvent(Create());
    Drain();
    // If the end were taken with its date, it would not fit the running shift and the ticks could
    // start one change after another. With the time of day alone, 22:30:01 to 22:30:04 lie well
    // inside C.
    for (int s = 1; s < 5; ++s) {
        ctrl->ProcessEvent(Timer(Day(2005, 1, 3, 22, 30, s)));
        EXPECT_TRUE(Drain().empty());
    }
    EXPECT_NEAR(ctrl->GetShiftInfo().End.m_dt, Day(2005, 1, 3, 23).m_dt, 1e-9);
}

struct CreateCase {
    const char* name;
    bool bAuto;
    bool bActive;
    int bManual;
    bool bFilesComplete;
    const char* file;
    // Matters when the machine files are incomplete: files left in the directory have to be moved
    // first, an empty directory just gets new ones.
    bool bDirEmpty;
    std::vector<std::int32_t> expected;
};

// Takes one row of conditions at a time through the event that computes the record and compares
// the events it queues for the files.
TEST_F(ShiftCtrlTest, CreateShiftInfoQueuesItsRowOfEvents)
{
    // A passive shift queues nothing. With the automatic change a complete set of the current
    // shift is kept, and other files are moved. Without it files are moved just for a manual
    // change; otherwise they are kept if they fit, or new ones are made. In the row "manual
    // without auto" the change raises the counter, so the suffix becomes C2 and the C1 file is no
    // longer the current one.
    const CreateCase cases[] = {
        {"passive", true, false, 0, true, "DM_030105_C1.xls", false, {}},
        {"current file", true, true, 0, true, "c:\\x\\DM_030105_C1.xls", false, kExisting},
        {"other file", true, true, 0, true, "DM_030105_B1.xls", true, kMove},
        {"longer counter", true, true, 0, true, "DM_030105_C12.xls", true, kMove},
        {"incomplete, dir full", true, true, 0, false, "", false, kMove},
        {"incomplete, dir empty", true, true, 0, false, "", true, kNew},
        {"manual without auto", false, true, 1, true, "DM_030105_C1.xls", true, kMove},
        {"no auto, no file", false, true, 0, true, "", false, kNew},
        {"no auto, file", false, true, 0, true, "DM_030105_C1.xls", true, kExisting},
        {"no auto, incomplete", false, true, 0, false, "DM_030105_C1.xls", false, kNew},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new control for each row, since counter and record would otherwise carry over from the
        // row before.
        ctrl = std::make_unique<CMemShiftCtrl>();
        SetPlan(H(6), H(14), H(22), H(23));
        ctrl->Set("B6", tagZarvoVARIANT(static_cast<LONG>(c.bAuto ? 1 : 0)));
        // Has to follow SetPlan, which sets the flags back to 1. Row 10 and column 3 are Monday's
        // C.
        ctrl->SetAt(CRef(9 + 1, 3), tagZarvoVARIANT(static_cast<LONG>(c.bActive ? 1 : 0))); // Monday C
        ctrl->Init(static_cast<CXlsSheet*>(nullptr));
        ctrl->bFilesComplete = c.bFilesComplete;
        ctrl->strFirstFile = c.file;
        ctrl->bShiftDirEmpty = c.bDirEmpty;
        ctrl->ProcessEvent(Create(c.bManual));
        EXPECT_EQ(Drain(), c.expected);
        // Without the automatic change the record is active in any case, as the plan's flag then
        // has no say.
        EXPECT_EQ(ctrl->GetShiftInfo().IsActive, c.bActive || !c.bAuto);
        EXPECT_FALSE(ctrl->IsShiftChangePending());
    }
}

// A manual change stays in the same plan shift, so date and letter remain and the counter alone
// keeps the file names apart.
TEST_F(ShiftCtrlTest, ManualChangeCountsUpAndBeginsNow)
{
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    dcs::clock::SetClockForTest(Sys(Day(2005, 1, 3, 22, 40, 5)));
    ctrl->ProcessEvent(Create(1));
    EXPECT_EQ(ctrl->GetShiftCounter(), 1);
    EXPECT_EQ(ctrl->GetShiftInfo().FileSuffix, "_030105_C2");
    EXPECT_NEAR(ctrl->GetShiftInfo().Begin.m_dt, Day(2005, 1, 3, 22, 40, 5).m_dt, 1e-9);
    // The end still comes from the plan. The new shift is just the rest of C, from 22:40:05 to
    // 23:00.
    EXPECT_NEAR(ctrl->GetShiftInfo().End.m_dt, Day(2005, 1, 3, 23).m_dt, 1e-9);
    ctrl->ProcessEvent(Create(1));
    EXPECT_EQ(ctrl->GetShiftInfo().FileSuffix, "_030105_C3");
    // A change that is not manual takes the begin from the plan again and starts the count at 0.
    ctrl->ProcessEvent(Create(0));
    EXPECT_EQ(ctrl->GetShiftCounter(), 0);
    EXPECT_EQ(ctrl->GetShiftInfo().FileSuffix, "_030105_C1");
    // The copies for other threads follow the record.
    const tagShiftSnapshot snap = ctrl->GetShiftSnapshot();
    EXPECT_TRUE(snap.bHasInfo);
    EXPECT_EQ(snap.nLetterIdx, 2);
    EXPECT_EQ(snap.nShiftNo, 0);
    EXPECT_NEAR(snap.tBegin.m_dt, Day(2005, 1, 3, 22).m_dt, 1e-9);
    const tagShiftTimeInfo t = ctrl->GetShiftTimeInfo();
    EXPECT_TRUE(t.bTimeOnly);
    EXPECT_NEAR(t.tShiftStart.m_dt, Day(2005, 1, 3, 22).m_dt, 1e-9);
}

// Timer events that piled up while the change was waiting must not start the same change a second
// time.
TEST_F(ShiftCtrlTest, StaleTimerEventsGoWithTheChange)
{
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    // The old shift runs from 22:00 to 23:00. 22:45 lies inside it and stays in the queue;
    // 23:00:00 is its end and 21:00 lies before its begin, so these two are taken out.
    PushEvent(Timer(Day(2005, 1, 3, 22, 45)));
    PushEvent(Timer(Day(2005, 1, 3, 23, 0, 0)));
    PushEvent(Timer(Day(2005, 1, 3, 21, 0, 0)));
    dcs::clock::SetClockForTest(Sys(Day(2005, 1, 3, 23, 0, 1)));
    ctrl->ProcessEvent(Create());
    std::vector<tagEventEntry> left;
    const auto kinds = Drain(&left);
    // One timer event is left, followed by the events of the file move that the change queued
    // behind it.
    ASSERT_EQ(kinds.size(), 1u + kMove.size());
    EXPECT_EQ(kinds[0], EVT_TIMER);
    EXPECT_NEAR(left[0].tEventTime.m_dt, Day(2005, 1, 3, 22, 45).m_dt, 1e-9);
    EXPECT_EQ(std::vector<std::int32_t>(kinds.begin() + 1, kinds.end()), kMove);
    EXPECT_EQ(ctrl->GetShiftInfo().ShiftIndex, 3);
}

// A change made by a client begins now: a timer event queued a second before it (the change's
// run crossed a second) goes with it instead of starting another change.
TEST_F(ShiftCtrlTest, TimerEventsBeforeAManualChangeGoWithIt)
{
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    PushEvent(Timer(Day(2005, 1, 3, 22, 40, 4)));
    // Equal to the new begin. It belongs to the new shift and stays, while 22:40:04 lies one
    // second before it and goes.
    PushEvent(Timer(Day(2005, 1, 3, 22, 40, 5)));
    dcs::clock::SetClockForTest(Sys(Day(2005, 1, 3, 22, 40, 5)));
    ctrl->ProcessEvent(Create(1));
    std::vector<tagEventEntry> left;
    const auto kinds = Drain(&left);
    ASSERT_EQ(kinds.size(), 1u + kMove.size());
    EXPECT_EQ(kinds[0], EVT_TIMER);
    EXPECT_NEAR(left[0].tEventTime.m_dt, Day(2005, 1, 3, 22, 40, 5).m_dt, 1e-9);
    // Processes the event that was left, to show that a time equal to the begin does not count as
    // before the shift.
    ctrl->ProcessEvent(left[0]);
    EXPECT_TRUE(Drain().empty()) << "no further change";
    EXPECT_EQ(ctrl->GetShiftCounter(), 1);
}

TEST_F(ShiftCtrlTest, RegistersAsTimeSourceAndMachineShiftControl)
{
    // The qualified call reads the base class's own pointer even where the test's site overrides
    // the method. The control is already entered before Init, so its constructor does it.
    EXPECT_EQ(GetMachineDataSite().CMachineDataSite::GetShiftControl(), ctrl.get());
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    // While the control lives, it serves as the time source and dates are shown as the time alone.
    // The last line shows that the format changes back once it is gone.
    EXPECT_EQ(GetTimeDateText(Day(2005, 1, 4, 1, 2, 3)), "01:02:03");
    ctrl.reset();
    EXPECT_EQ(GetMachineDataSite().CMachineDataSite::GetShiftControl(), nullptr);
    EXPECT_NE(GetTimeDateText(Day(2005, 1, 4, 1, 2, 3)), "01:02:03");
}

TEST_F(ShiftCtrlTest, ClockEventSetsTheSimulatedClockOrIsReported)
{
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    tagEventEntry e(EVT_CHANGE_SYS_TIME);
    e.dtNewSysTime = Day(2005, 1, 3, 12).m_dt;
    // The failure does not leave ProcessEvent as an exception. It goes to the error list with the
    // time that was asked for, and the clock keeps its value.
    ctrl->ProcessEvent(e); // refused: the clock is not settable
    const auto errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().lErrorNo, 0);
    EXPECT_EQ(errors.front().strFunction, "CShiftCTRL::ProcessEvent");
    EXPECT_NE(errors.front().strExtMsg.find("12:00:00"), std::string::npos);
    EXPECT_NEAR(COleDateTime::GetCurrentTime().m_dt, Day(2005, 1, 3, 22, 30).m_dt, 1e-9);

    dcs::testkit::ScopedEnv settable("DCS_CLOCK_SETTABLE", "1");
    ASSERT_TRUE(dcs::clock::AttachSharedOffset((drive.Native() / "clock.offset").string()));
    ctrl->ProcessEvent(e);
    EXPECT_NEAR(COleDateTime::GetCurrentTime().m_dt, Day(2005, 1, 3, 12).m_dt, 1e-9);
    // The offset stays attached for the process: back to no offset for the tests that follow.
    EXPECT_TRUE(dcs::clock::SetSharedLocalTime(Sys(Day(2005, 1, 3, 22, 30))));
}

// New texts in the cells do not reach the record by themselves. The event reads brand texts and
// operator IDs again and queues nothing, so no shift change comes of it.
TEST_F(ShiftCtrlTest, BrandEventReadsTheTextsAnew)
{
    ctrl->Init(static_cast<CXlsSheet*>(nullptr));
    ctrl->Set("B8", tagZarvoVARIANT(std::string("New brand")));
    ctrl->Set("F11", tagZarvoVARIANT(std::string("New op")));
    EXPECT_EQ(ctrl->GetShiftInfo().BrandText[1], "Brand 1");
    ctrl->ProcessEvent(tagEventEntry(EVT_CHANGE_BRAND_INFO));
    EXPECT_EQ(ctrl->GetShiftInfo().BrandText[1], "New brand");
    EXPECT_EQ(ctrl->GetShiftInfo().OperatorIDs[1], "New op");
    EXPECT_TRUE(Drain().empty());
}

class ShiftRequestTest : public ShiftCtrlTest
{
  protected:
    void SetUp() override
    {
        ShiftCtrlTest::SetUp();
        // The machines are entered before Init. B30 and F30 are the top left cells of the two
        // target tables, with a row for each weekday and a column for each shift.
        ctrl->machines = {{"M01", "B30", "B40", 3, nullptr}, {"M02", "F30", "F40", 2, nullptr}};
        ctrl->Init(static_cast<CXlsSheet*>(nullptr));
        Drain();
    }
    tagZarvoVARIANT Item(std::int32_t n)
    {
        tagZarvoVARIANT v;
        EXPECT_TRUE(ctrl->FetchValue(tagValueLocation(n), v)) << n;
        return v;
    }
    // Picks the copy lists out of the journal and returns the names of the callers without the
    // leading "list ".
    std::vector<std::string> Lists() const
    {
        std::vector<std::string> out;
        for (const auto& j : ctrl->journal)
            if (j.rfind("list ", 0) == 0) out.push_back(j.substr(5));
        return out;
    }
};

TEST_F(ShiftRequestTest, ShiftItemsAndCells)
{
    // The order of the item numbers differs from that of the cells: item 3 is the second brand
    // line and item 4 the first. Item 6 is the letter with the counter plus one.
    const char* texts[] = {"Header 0", "Header 1", "Header 2", "Brand 1", "Brand 0", "Brand 2", "C1"};
    for (std::int32_t n = 0; n < 7; ++n)
        EXPECT_EQ(Item(n).sText, texts[n]) << n;
    // Item 7 is the day of the shift without a time, items 8 and 9 are its begin and end.
    EXPECT_EQ(Item(7).nKind, ZV_DATE);
    EXPECT_NEAR(Item(7).dblVal, Day(2005, 1, 3).m_dt, 1e-9);
    EXPECT_NEAR(Item(8).dblVal, Day(2005, 1, 3, 22).m_dt, 1e-9);
    EXPECT_NEAR(Item(9).dblVal, Day(2005, 1, 3, 23).m_dt, 1e-9);

    tagZarvoVARIANT v;
    // Ten is one past the last item: the call returns false and leaves error 25. A location that
    // holds just a constant is turned down too, while a cell name reads the sheet.
    EXPECT_FALSE(ctrl->FetchValue(tagValueLocation(static_cast<std::int32_t>(10)), v));
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors().front().lErrorNo, 25);
    EXPECT_EQ(Errors().front().strFunction, "CShiftCTRL::FetchValue");
    EXPECT_FALSE(ctrl->FetchValue(tagValueLocation(tagZarvoVARIANT(static_cast<LONG>(1))), v));
    ASSERT_TRUE(ctrl->FetchValue(tagValueLocation(std::string("B8")), v));
    EXPECT_EQ(v.sText, "Brand 1");

    ctrl->SetAt(CRef(9 + 1, 3), tagZarvoVARIANT(static_cast<LONG>(0))); // Monday C passive
    ctrl->ProcessEvent(Create());
    // For a passive shift the letter item is empty, so nothing takes it for a shift with files.
    EXPECT_EQ(Item(6).sText, "");
}

// The part before "!" must contain "_PP", with the underscore; more text may follow, as in
// "LINE_PPX". For another address SendData returns false and leaves the request to others.
TEST_F(ShiftRequestTest, OnlyPPAddressesAreServed)
{
    EXPECT_EQ(ctrl->GetRequestHandler("X_PP!b19-e25,b1"), ctrl.get());
    EXPECT_EQ(ctrl->GetRequestHandler("LINE_PPX!A1"), ctrl.get());
    EXPECT_EQ(ctrl->GetRequestHandler("X_PQ!b1"), nullptr);
    EXPECT_EQ(ctrl->GetRequestHandler("XPP!b1"), nullptr);
    VARIANT v{};
    v.vt = VT_I4;
    EXPECT_FALSE(ctrl->SendData(1, "X_PQ!b1", v));
}

TEST_F(ShiftRequestTest, CommandsRunInBitOrderThenResetAndSave)
{
    ctrl->Set("B1", tagZarvoVARIANT(static_cast<LONG>(0x13)));
    // 0x13 is 1 + 2 + 16, that is brand, header and shift times. They run from the lowest bit up,
    // whatever order the client had in mind.
    ctrl->ProcessChangeCell(0x13);
    const std::vector<std::string> expected = {"fetch 4", "fetch 5", "list CShiftCTRL::SetNewHeaderText",
                                               "list CShiftCTRL::SetNewShiftTimes"};
    EXPECT_EQ(ctrl->journal, expected);
    std::vector<tagEventEntry> queued;
    EXPECT_EQ(Drain(&queued),
              (std::vector<std::int32_t>{EVT_BEFORE_BRAND_CHANGE, EVT_CHANGE_BRAND_INFO, EVT_BRAND_CHANGE}));
    // The events carry copies of the texts, so they still show what held when the command ran,
    // even if the cells change before they are processed.
    EXPECT_EQ(queued[0].strText1, "Brand 0");
    EXPECT_EQ(queued[0].strText2, "Brand 2");
    EXPECT_EQ(queued[0].strText3, "Brand 2");
    // The change cell goes back to 0 after the commands and the sheet is then saved once for all
    // three, not once per command.
    EXPECT_EQ(ctrl->Get("B1").lVal, 0);
    EXPECT_EQ(ctrl->written, std::vector<std::string>{"*"});

    ctrl->journal.clear();
    // A change cell of 0 holds no command. It must not save the sheet again, so the count of
    // writes stays at one.
    ctrl->ProcessChangeCell(0);
    EXPECT_TRUE(ctrl->journal.empty());
    EXPECT_EQ(ctrl->written.size(), 1u);
}

TEST_F(ShiftRequestTest, HeaderListCopiesTheThreeLinesToEveryFile)
{
    site.bConnected = true;
    ctrl->ProcessChangeCell(0x2);
    site.bConnected = false;
    ctrl->ProcessChangeCell(0x2);
    ASSERT_EQ(ctrl->lists.size(), 2u);
    // Two machines with three lines in three places each make 18 instructions; the company name
    // adds one per machine while the HMI is connected.
    ASSERT_EQ(ctrl->lists[0].size(), 20u); // with the HMI link: the company name of each machine
    const tagInstruction& company = ctrl->lists[0].back();
    EXPECT_EQ(company.Source.vValue.sText, "Header 0");
    EXPECT_EQ(company.Target.nKind, LOC_VISI_VAR);
    EXPECT_EQ(company.Target.strName, "M02");
    EXPECT_EQ(company.Target.strText2, CIni::GetThisPtr()->m_VisiVarNames.CompanyName);
    const tagInstructionList& list = ctrl->lists[1];
    ASSERT_EQ(list.size(), 18u); // no HMI link: no company name
    const tagDataXlsCells& cells = CIni::GetThisPtr()->m_DataXlsCells;
    auto it = list.begin();
    for (const char* topic : {"M01", "M02"})
        for (int h = 0; h < 3; ++h)
            for (int kind : {LOC_DATA_XLS, LOC_HISTORY, LOC_TREND}) {
                // The source is the shift item and not its text, so the value is read when the
                // list runs.
                EXPECT_EQ(it->Source.nKind, LOC_SHIFT_ITEM);
                EXPECT_EQ(it->Source.nNumber, h);
                EXPECT_EQ(it->Target.nKind, kind);
                EXPECT_EQ(it->Target.strName, topic);
                const CRef header(cells.Header);
                // The three lines go below each other, starting at the configured header cell.
                EXPECT_EQ(it->Target.strItem, CRef(header.m_nRow + h, header.m_nColumn).GetName());
                ++it;
            }
}

TEST_F(ShiftRequestTest, NewShiftTimesInTheSameShift)
{
    // The HMI text server answers a key with the key, "/" and the language.
    ASSERT_EQ(CreateDcsGlobalInterfaceTable(), S_OK);
    dcs::com::RegisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer, &mdfiles::CreateEchoTextServer,
                                   dcs::com::ThreadingModel::Both);
    ini->m_nTestClient = 1;
    ini->InitTextServer();
    SetPlan(H(6), H(14), H(22), H(23, 30)); // the end moves to 23:30
    ctrl->ProcessChangeCell(0x10);
    // An ASSERT that fails leaves the function at once, so the server has to be taken down before
    // the checks start.
    ini->RevokeTextServer();
    dcs::com::UnregisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer);
    ReleaseDcsGlobalInterfaceTable();
    ASSERT_EQ(ctrl->lists.size(), 1u);
    const tagInstructionList& list = ctrl->lists[0];
    // Four instructions for each of the two machines: the new end as a date for the data sheet,
    // the same end as text for the history, a note in the data sheet and a line at the end of the
    // history.
    ASSERT_EQ(list.size(), 8u);
    const tagDataXlsCells& cells = CIni::GetThisPtr()->m_DataXlsCells;
    const CRef header(cells.Header);
    const std::string strEndCell = CRef(header.m_nRow + 7, header.m_nColumn + 1).GetName();
    for (std::size_t m = 0; m < 2; ++m) {
        const char* topic = m == 0 ? "M01" : "M02";
        // The list is ordered by machine, so the instructions of the second one start at index 4.
        auto it = std::next(list.begin(), static_cast<std::ptrdiff_t>(4 * m));
        EXPECT_NEAR(it->Source.vValue.dblVal, Day(2005, 1, 3, 23, 30).m_dt, 1e-9);
        EXPECT_EQ(it->Target.nKind, LOC_DATA_XLS);
        EXPECT_EQ(it->Target.strName, topic);
        EXPECT_EQ(it->Target.strItem, strEndCell);
        ++it;
        EXPECT_EQ(it->Source.vValue.sText, "23:30:00");
        EXPECT_EQ(it->Target.nKind, LOC_HISTORY);
        EXPECT_EQ(it->Target.strItem, strEndCell);
        ++it;
        EXPECT_EQ(it->Source.vValue.sText, "@dcs.40/1031");
        EXPECT_EQ(it->Target.nKind, LOC_DATA_XLS);
        EXPECT_EQ(it->Target.strItem, cells.ShiftTimesChanged);
        ++it;
        EXPECT_EQ(it->Source.vValue.sText, "22:30:00;T;0;-20\n");
        EXPECT_EQ(it->Target.nKind, LOC_HISTORY);
        EXPECT_EQ(it->Target.strName, topic);
        EXPECT_EQ(it->Target.strItem, "end");
    }
    EXPECT_TRUE(Drain().empty());
    EXPECT_FALSE(ctrl->IsShiftChangePending());
    // Now still lies in C, so the record takes the new end at once and no shift change is needed.
    EXPECT_NEAR(ctrl->GetShiftInfo().End.m_dt, Day(2005, 1, 3, 23, 30).m_dt, 1e-9);
}

TEST_F(ShiftRequestTest, NewShiftTimesThatMoveTheCurrentShift)
{
    // C now begins at 23:00. The record says C while the new plan says B, and that difference
    // calls for a shift change.
    SetPlan(H(6), H(14), H(23), H(23, 30)); // 22:30 now lies in B
    ctrl->ProcessChangeCell(0x10);
    ASSERT_EQ(ctrl->lists.size(), 1u);
    // The old shift ends now, so the machines get 22:30 as its end and not a time from the new
    // plan.
    EXPECT_NEAR(ctrl->lists[0].front().Source.vValue.dblVal, Day(2005, 1, 3, 22, 30).m_dt, 1e-9);
    EXPECT_EQ(Drain(), kShiftEnd);
    EXPECT_TRUE(ctrl->IsShiftChangePending());
    EXPECT_EQ(ctrl->GetShiftInfo().ShiftIndex, 2); // the record waits for the shift change
}

TEST_F(ShiftRequestTest, NewShiftTimesWithoutAutoShiftChangeOnlyCommit)
{
    ctrl->Set("B6", tagZarvoVARIANT(static_cast<LONG>(0)));
    // This event queues nothing itself, so the empty queue below speaks for the shift times
    // command alone.
    ctrl->ProcessEvent(tagEventEntry(EVT_CHANGE_BRAND_INFO));
    SetPlan(H(6), H(14), H(23), H(23, 30));
    ctrl->ProcessChangeCell(0x10);
    // The shift's end does not depend on the plan in this mode, so there is nothing to tell the
    // machines, but the new times are still saved.
    EXPECT_TRUE(ctrl->lists.empty());
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(ctrl->written, std::vector<std::string>{"*"});
}

TEST_F(ShiftRequestTest, OperatorIDsAndTargetsWhilePassiveTouchNoMachine)
{
    ctrl->nOpIDs = 8;
    ctrl->ProcessChangeCell(0x4 | 0x8);
    ASSERT_EQ(ctrl->lists.size(), 2u);
    EXPECT_EQ(ctrl->lists[0].size(), 16u); // all eight IDs for both machines
    // Eight IDs from F10 downwards end at F17.
    EXPECT_EQ(ctrl->lists[0].back().Source.strName, "F17");
    EXPECT_EQ(ctrl->lists[1].front().Source.strName, "D31"); // Monday row, column C of B30
    ctrl->SetAt(CRef(9 + 1, 3), tagZarvoVARIANT(static_cast<LONG>(0)));
    ctrl->ProcessEvent(Create());
    Drain();
    ctrl->lists.clear();
    // In a passive shift no copy list is built, yet the command counts as done and the sheet is
    // saved.
    ctrl->ProcessChangeCell(0x4 | 0x8 | 0x20);
    EXPECT_TRUE(ctrl->lists.empty());
    EXPECT_EQ(ctrl->written.back(), "*");
}

// The command queues the end of the shift with the manual mark on its last event. It is this mark
// that raises the counter, so two rounds lead from C1 to C3.
TEST_F(ShiftRequestTest, ShiftChangeNowTwiceNumbersTheFilesUp)
{
    for (int i = 0; i < 2; ++i) {
        ctrl->ProcessChangeCell(0x4000);
        std::vector<tagEventEntry> queued;
        EXPECT_EQ(Drain(&queued), kShiftEnd);
        EXPECT_EQ(queued.back().bIsManualShiftChange, 1);
        // Unlike a change found by the timer, a change asked for by a client does not set the
        // flag.
        EXPECT_FALSE(ctrl->IsShiftChangePending());
        ctrl->ProcessEvent(queued.back());
        Drain();
    }
    EXPECT_EQ(ctrl->GetShiftInfo().FileSuffix, "_030105_C3");
    // The machines get their shift end time once per command.
    EXPECT_EQ(std::count_if(ctrl->journal.begin(), ctrl->journal.end(),
                            [](const std::string& j) { return j.rfind("end ", 0) == 0; }),
              2);
}

TEST_F(ShiftRequestTest, ClockCommand)
{
    dcs::clock::SetClockForTest(Sys(Day(2005, 1, 3, 10)));
    ctrl->ProcessEvent(Create());
    Drain();
    // A value below one is a time without a date. It is joined with the current day, so 0.5 means
    // 12:00 on 3 January. Old and new time both lie in A, so no shift change follows.
    ctrl->Set("B5", tagZarvoVARIANT(0.5, ZV_DATE));
    ctrl->ProcessChangeCell(0x8000);
    std::vector<tagEventEntry> queued;
    EXPECT_EQ(Drain(&queued), (std::vector<std::int32_t>{EVT_WRITE_SYS_TIME_CHANGED, EVT_CHANGE_SYS_TIME}));
    EXPECT_NEAR(queued[1].dtNewSysTime, Day(2005, 1, 3, 12).m_dt, 1e-9);
    EXPECT_NEAR(queued[1].dtOldSysTime, Day(2005, 1, 3, 10).m_dt, 1e-9);

    ctrl->Set("B5", tagZarvoVARIANT(Day(2005, 1, 3, 15).m_dt, ZV_DATE)); // into B
    ctrl->ProcessChangeCell(0x8000);
    // The old shift is ended while the old time still holds. Then the clock is set, and after that
    // the new record is computed, so that it is found with the new time.
    EXPECT_EQ(Drain(), (std::vector<std::int32_t>{EVT_WRITE_SYS_TIME_CHANGED, EVT_BEFORE_SHIFT_END, EVT_SHIFT_END,
                                                  EVT_CHANGE_SYS_TIME, EVT_CREATE_SHIFT_INFO}));
    EXPECT_TRUE(ctrl->IsShiftChangePending());

    ctrl->written.clear();
    ctrl->Set("B1", tagZarvoVARIANT(static_cast<LONG>(0x8000)));
    // Zero is no usable time, so the command fails with error 24.
    ctrl->Set("B5", tagZarvoVARIANT(0.0, ZV_DATE));
    ctrl->ProcessChangeCell(0x8000);
    EXPECT_EQ(Errors().front().lErrorNo, 24);
    const auto errors = Errors();
    EXPECT_EQ(errors.front().strFunction, "CShiftCTRL::SetTimeAndDate");
    // Reported once, where the command failed.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](const _ERROR_INFO& e) { return e.lErrorNo == 24; }), 1);
    EXPECT_TRUE(Drain().empty());
    // After a failed command the change cell keeps its value, nothing is saved and no event is
    // queued.
    EXPECT_EQ(ctrl->Get("B1").lVal, 0x8000);
    EXPECT_TRUE(ctrl->written.empty());
}

// Switching the automatic change off moves the end to the far date, and the machines are told this
// new end. The shift itself goes on, so no event is queued.
TEST_F(ShiftRequestTest, AutoShiftChangeSwitchWritesTheNewEnd)
{
    ctrl->Set("B6", tagZarvoVARIANT(static_cast<LONG>(0)));
    ctrl->ProcessChangeCell(0x2000);
    EXPECT_FALSE(ctrl->GetShiftInfo().IsAutoShiftChange);
    EXPECT_EQ(ctrl->journal, std::vector<std::string>{"end 73501"});
    EXPECT_TRUE(Drain().empty());
}

TEST_F(ShiftRequestTest, SpeedRangesPerMachine)
{
    ctrl->ProcessChangeCell(0x40);
    EXPECT_EQ(ctrl->journal, (std::vector<std::string>{"speed M01", "speed M02"}));
}

} // namespace

namespace
{

using namespace mdfake;

// The shift control on a real global.xls, with the core's request processor and dispatchers.
class CFileShiftCtrl : public CShiftCTRL
{
  protected:
    // No files in the shift directory means counter 0 at the start, and no machines means that the
    // commands have nothing to copy to. The tests below thus see the sheet alone.
    std::vector<std::string> GetShiftDirXlsFiles() override { return {}; }
    std::vector<tagShiftMachine> GetMachines() override { return {}; }
    void InvalidateMainWindow() override {}
};

// Runs the control on a copy of the fixture file, so that a test can look both at the record in
// memory and at what reached the disk.
class ShiftFileTestOnSheet : public ShiftCtrlTest
{
  protected:
    void SetUp() override
    {
        ShiftCtrlTest::SetUp();
        // The in-memory control has to withdraw from the site before the one on the sheet is made,
        // since both register in the same place.
        ctrl.reset();
        m_file = (drive.Native() / "DCS" / "global.xls").string();
        std::filesystem::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/global.xls", m_file,
                                   std::filesystem::copy_options::overwrite_existing);
        sheet = std::make_unique<CXlsSheet>(&m_info, m_file, 0);
        file = std::make_unique<CFileShiftCtrl>();
        file->Init(sheet.get());
    }
    void TearDown() override
    {
        // The control holds a pointer to the sheet, and the sheet was given the address of m_info,
        // so they go in this order.
        file.reset();
        sheet.reset();
        VariantClear(&m_info);
        ShiftCtrlTest::TearDown();
    }
    // Builds the one-dimensional array in which a client sends the values of several cells.
    static _variant_t Array(const std::vector<double>& values)
    {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
            _variant_t v(values[static_cast<std::size_t>(i)]);
            // Stores a copy of the element, so the local v may go at the end of each round.
            SafeArrayPutElement(psa, &i, &v);
        }
        VARIANT v{};
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = psa;
        // With false the variant takes the array over instead of copying it, and frees it when it
        // is destroyed.
        return _variant_t(v, false);
    }
    // Reads the cell from the file on disk and not through the sheet object, so it shows what was
    // really saved.
    static std::string Xlrd(const std::string& path, const std::string& cell)
    {
        return mdxlrd::XlrdCell(path, cell, false);
    }

    VARIANT m_info{};
    std::string m_file;
    std::unique_ptr<CXlsSheet> sheet;
    std::unique_ptr<CFileShiftCtrl> file;
};

TEST_F(ShiftFileTestOnSheet, ShiftTimesWrittenByAClientAreCommittedAndSaved)
{
    EXPECT_EQ(file->GetShiftInfo().FileSuffix, "_030105_C1");
    // Seven rows of four times, row by row as the address runs from B19 to E25, then the command
    // as value 29 for B1. 16 is the bit of the new shift times.
    std::vector<double> values;
    for (int r = 0; r < 7; ++r)
        for (double h : {6.0, 14.0, 22.0, 23.5})
            values.push_back(h / 24.0);
    values.push_back(16.0);
    EXPECT_TRUE(file->SendData(7, "X_PP!b19-e25,b1", Array(values)));
    EXPECT_EQ(file->GetPendingWriteCount(), 1u); // the word itself: no command commits the change cell
    EXPECT_NEAR(file->GetShiftInfo().End.m_dt, Day(2005, 1, 3, 23, 30).m_dt, 1e-9);
    EXPECT_EQ(Drain(), std::vector<std::int32_t>{});
    // 23.5 / 24 in column E, checked in the first and the last weekday row.
    EXPECT_EQ(Xlrd(m_file, "E19"), "0.9791666666666666");
    EXPECT_EQ(Xlrd(m_file, "E25"), "0.9791666666666666");
    EXPECT_EQ(Xlrd(m_file, "B1"), "0.0");

    // A write without "!" is refused with error 16; one of the wrong shape with error 38.
    EXPECT_TRUE(file->SendData(8, "X_PP", _variant_t(LONG{1})));
    EXPECT_EQ(Errors().front().lErrorNo, 16);
    EXPECT_TRUE(file->SendData(9, "X_PP!b19-c19", _variant_t(LONG{1})));
    // The newest error stands at the front of the list, so 38 now hides the 16 from before.
    EXPECT_EQ(Errors().front().lErrorNo, 38);
    // A write outside every block and not to the change cell adds nothing pending.
    const std::size_t nPending = file->GetPendingWriteCount();
    EXPECT_TRUE(file->SendData(10, "X_PP!h40", _variant_t(LONG{1})));
    EXPECT_EQ(file->GetPendingWriteCount(), nPending);
}

// The least a request needs as its owner, so that a test can enter requests and look at their
// state afterwards.
class CWriter : public CRequestOwner
{
  public:
    DWORD GetOwnerThreadId() const override { return 0; }
    std::string GetOwnerName() const override { return "PC1"; }
};

TEST_F(ShiftFileTestOnSheet, RefusedWritesLeaveTheirErrorInTheRequest)
{
    // Taken before the writes, to show at the end that none of them saved the file.
    const auto stamp = std::filesystem::last_write_time(m_file);
    CWriter writer;
    const struct {
        DWORD id;
        const char* address;
        _variant_t value;
        long error;
    } cases[] = {
        {21, "X_PP", _variant_t(LONG{1}), 16},         // no "!"
        {22, "X_PP!b19-c19", _variant_t(LONG{1}), 38}, // one value for two cells
        {23, "X_PP!b5,b1", Array({0.0, 32768.0}), 24}, // the clock command with SysTime 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The request must be entered before SendData, which stores the error under the same
        // number.
        requests->AddRequest(&writer, c.id, c.address, REQ_MODE_WRITE, &c.value);
        EXPECT_TRUE(file->SendData(c.id, c.address, c.value));
        EXPECT_EQ(requests->GetRequestState(c.id), REQ_STATE_ERROR);
        // The entry is read under a lock and must be released again, or the request list would
        // stay locked.
        tagServerRequestEntry* pEntry = requests->LockRequest(c.id);
        ASSERT_NE(pEntry, nullptr);
        EXPECT_EQ(pEntry->oError.GetErrorInfo().lErrorNo, c.error);
        requests->UnlockRequest(c.id);
    }
    const auto errors = Errors();
    EXPECT_EQ(errors.front().strFunction, "CShiftCTRL::SetTimeAndDate");
    // Reported once, where the command failed.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](const _ERROR_INFO& e) { return e.lErrorNo == 24; }), 1);
    EXPECT_EQ(std::filesystem::last_write_time(m_file), stamp); // global.xls not saved
    EXPECT_TRUE(Drain().empty());
    // The requests were entered with a pointer to the local writer, so they have to go before it
    // does.
    requests->EraseAllRequests();
}

// "Times" has no row number and cannot be read as a cell. The exception leaves Init, so a wrong
// configuration shows at the start and not at the first access.
TEST_F(ShiftFileTestOnSheet, AConfiguredNameThatIsNoCellStopsTheStart)
{
    file.reset();
    SetKey("global_xls", "ShiftTimes", "Times");
    file = std::make_unique<CFileShiftCtrl>();
    try {
        file->Init(sheet.get());
        FAIL() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 15);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CRef::CRef");
    }
}

TEST_F(ShiftFileTestOnSheet, LinksAreTakenAndBadOnesReported)
{
    const std::size_t nBefore = Errors().size();
    EXPECT_TRUE(file->StartLink(11, "X_PP!b2-b4[5]", 0));
    EXPECT_TRUE(file->StartLink(12, "X_PP!b7", REQ_MODE_READ));
    EXPECT_EQ(Errors().size(), nBefore);
    // IZ would be column 260, while a sheet of an .xls file ends at IV, the 256th. The link call
    // still returns true and the error goes to the list.
    EXPECT_TRUE(file->StartLink(13, "X_PP!IZ1", 0));
    ASSERT_GT(Errors().size(), nBefore);
    EXPECT_EQ(Errors().front().strFunction, "CRef::CRef"); // an error object goes on unchanged
    file->WriteResult(tagValueLocation(std::string("B3")), tagZarvoVARIANT(std::string("Header new")));
    EXPECT_EQ(file->GetShiftInfo().HeaderText[1], "Header 1"); // the record follows at its next computation
    file->StopLink(11);
    tagZarvoVARIANT v;
    ASSERT_TRUE(file->FetchValue(tagValueLocation(std::string("B3")), v));
    EXPECT_EQ(v.sText, "Header new");
    // A number written to a text block is stored as text.
    file->WriteResult(tagValueLocation(std::string("B4")), tagZarvoVARIANT(static_cast<LONG>(42)));
    ASSERT_TRUE(file->FetchValue(tagValueLocation(std::string("B4")), v));
    EXPECT_EQ(v.nKind, ZV_TEXT);
    EXPECT_EQ(v.sText, "42");
}

TEST_F(ShiftFileTestOnSheet, OperatorIDsBeyondTheFifthAreKept)
{
    ini->m_nOpIDs = 8;
    // The number of operator rows is fixed when the blocks are declared, so the control has to be
    // made anew after the count changes.
    file.reset();
    file = std::make_unique<CFileShiftCtrl>();
    file->Init(sheet.get());
    ASSERT_EQ(file->GetShiftInfo().OperatorIDs.size(), 8u);
    // Eight names for F10 to F17 and the command 4 for B1, which commits the operator IDs.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 9);
    for (LONG i = 0; i < 9; ++i) {
        _variant_t v(i < 8 ? _variant_t(("New" + std::to_string(i)).c_str()) : _variant_t(LONG{4}));
        SafeArrayPutElement(psa, &i, &v);
    }
    VARIANT arr{};
    arr.vt = VT_ARRAY | VT_VARIANT;
    arr.parray = psa;
    EXPECT_TRUE(file->SendData(3, "X_PP!f10-f17,b1", arr));
    // A plain VARIANT does not free its array, so the test has to do it.
    SafeArrayDestroy(psa);
    file->ProcessEvent(tagEventEntry(EVT_CHANGE_BRAND_INFO));
    EXPECT_EQ(file->GetShiftInfo().OperatorIDs[7], "New7");
    EXPECT_EQ(Xlrd(m_file, "F17").substr(0, 5), "'New7");
}

} // namespace

namespace
{

using namespace mdfake;

TEST_F(ShiftFileTestOnSheet, FactoriesMakeTheSheetAndTheControlForTheCore)
{
    file.reset();
    // The factories belong to the whole process, so the earlier ones are kept here and put back at
    // the end for other tests.
    const tagDcsFactories saved = GetDcsFactories();
    InstallShiftControlFactories();
    const tagDcsFactories f = GetDcsFactories();
    ASSERT_TRUE(f.globalSheet && f.shiftControl);
    VARIANT offsets{};
    {
        std::unique_ptr<CDcsGlobalSheet> spSheet = f.globalSheet(m_file, &offsets, 1033);
        auto* pXls = dynamic_cast<CGlobalXls*>(spSheet.get());
        ASSERT_NE(pXls, nullptr);
        // Making the sheet through the factory also enters it at the site, as the very object that
        // the wrapper holds.
        EXPECT_EQ(GetMachineDataSite().CMachineDataSite::GetGlobalSheet(), &pXls->GetSheet());
        // Declared after the sheet and therefore destroyed before it, which the control needs
        // because it works on that sheet.
        std::unique_ptr<CDcsShiftControl> spCtrl = f.shiftControl();
        spCtrl->Init(spSheet.get());
        const tagShiftSnapshot snap = spCtrl->GetShiftSnapshot();
        EXPECT_TRUE(snap.bHasInfo);
        EXPECT_TRUE(snap.bActive);
        EXPECT_EQ(snap.nLetterIdx, 2);
        EXPECT_NEAR(snap.tEnd.m_dt, Day(2005, 1, 3, 23).m_dt, 1e-9);
    }
    // The sheet has gone with the inner block and has taken its pointer at the site back.
    EXPECT_EQ(GetMachineDataSite().CMachineDataSite::GetGlobalSheet(), nullptr);
    VariantClear(&offsets);
    SetDcsFactories(saved);
}

} // namespace
