// The special counters: the current values and texts follow the PLC into the counter block; a
// counter that went down was reset: one "C" line, one more reset, the time and the old value.
#include "collection/machinedata/CounterObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using namespace prodtest;

// Fixture for the special counters: Configure() sets up the ini and the object factory,
// SetCounters() plays the PLC, and the tests then start a machine and read cells, history and
// errors after each Tick(). Configure() comes before the machine is created.
class CounterTest : public ProdTest
{
  protected:
    void Configure(int n)
    {
        SetKey("Version_1_2", "ProcessSpecialCounter", "1");
        SetKey("general", "Counters", std::to_string(n));
        SetKey("VisiWin", "Counter_cur", "$$$.Special.Cur");
        SetKey("VisiWin", "Counter_old", "$$$.Special.Old");
        SetKey("VisiWin", "Counter_txt", "$$$.Special.Txt%");
        // Counter i has row 69 + i, so counter 3 is in row 72: B holds the current value, C the
        // text, D the resets, E the time of the last reset and F the old value.
        SetKey("Data_xls", "CounterStart", "B70");
        ReloadIni();
        InstallCounterObjFactory();
    }
    // The prefix selects the machine: 700 goes with machine 0, 701 with machine 1.
    void SetCounters(std::vector<LONG> cur, std::vector<LONG> old, const std::string& strType = "700")
    {
        link.Set(strType + ".Special.Cur", LongArray(std::move(cur)));
        link.Set(strType + ".Special.Old", LongArray(std::move(old)));
    }
};

TEST_F(CounterTest, ARiseOnlyFollowsAndADropIsOneResetWithItsLine)
{
    Configure(3);
    // The % of the configured text pattern becomes the 1-based counter number.
    for (int i = 1; i <= 3; ++i)
        link.Set("700.Special.Txt" + std::to_string(i), tagZarvoVARIANT("Knife " + std::to_string(i)));
    SetCounters({5, 7, 9}, {0, 0, 0});
    CMachineDataObj& m = Start();
    ASSERT_NE(Obj<CCounterObj>(m), nullptr);
    Tick(m, Time(6, 0, 1));
    EXPECT_EQ(LongOf("B70"), 5);
    EXPECT_EQ(LongOf("B72"), 9);
    EXPECT_EQ(CellOf("C71").GetAsString(), "Knife 2");
    EXPECT_TRUE(Files().history.empty());

    // Counter 1 rises from 5 to 6, counter 2 stays at 7 and counter 3 drops from 9 to 2, so one
    // line is due.
    SetCounters({6, 7, 2}, {0, 0, 123});
    Tick(m, Time(6, 0, 2));
    ASSERT_EQ(Files().history.size(), 1u);
    // The old value is the 123 of the Old array, not the 9 seen on the tick before.
    EXPECT_EQ(Files().history[0], "06:00:02;C;3;123;Knife 3;");
    EXPECT_EQ(LongOf("B70"), 6);
    EXPECT_EQ(LongOf("D70"), 0); // a rise is no reset
    EXPECT_EQ(LongOf("B72"), 2);
    EXPECT_EQ(LongOf("D72"), 1);
    EXPECT_EQ(LongOf("F72"), 123);
    EXPECT_EQ(static_cast<DATE>(COleDateTime(CellOf("E72").dblVal)), static_cast<DATE>(Time(6, 0, 2)));

    // Unchanged: nothing more; a second drop counts once more.
    Tick(m, Time(6, 0, 3));
    SetCounters({6, 7, 1}, {0, 0, 2});
    Tick(m, Time(6, 0, 4));
    // One line for each of the two drops; the tick at 06:00:03 with unchanged values added none.
    EXPECT_EQ(Files().history.size(), 2u);
    EXPECT_EQ(LongOf("D72"), 2);
    EXPECT_EQ(LongOf("F72"), 2);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CounterTest, NothingIsEvaluatedWithoutCountersOrWhileThePlcIsNotReady)
{
    Configure(0);
    SetCounters({}, {});
    CMachineDataObj& m0 = Start();
    Tick(m0, Time(6, 0, 1));
    EXPECT_TRUE(Files(0).history.empty());
    EXPECT_TRUE(Errors().empty());
    // No text variables either: the pattern itself is not checked in as a variable.
    for (const std::string& s : link.checkedIn)
        EXPECT_EQ(s.find(".Special.Txt"), std::string::npos) << s;

    Configure(1);
    SetCounters({4}, {0}, "701");
    CMachineDataObj& m1 = Start(1);
    Tick(m1, Time(6, 0, 1));
    EXPECT_EQ(LongOf("B70", 1), 4);
    // The event has to follow the new value and come before the drop from 4 to 1, which would
    // otherwise count as a reset.
    link.Set("701.PLC.Ready", L(0));
    Send(m1, tagEventEntry(EVT_PLC_READY_CHANGED));
    SetCounters({1}, {4}, "701");
    Tick(m1, Time(6, 0, 2));
    EXPECT_EQ(LongOf("B70", 1), 4);
    EXPECT_TRUE(Files(1).history.empty());
}

TEST_F(CounterTest, ShortOrBrokenArraysEndThePassWithAReportAndBookNothing)
{
    Configure(2);
    SetCounters({5, 6}, {0, 0});
    CMachineDataObj& m = Start();
    Tick(m, Time(6, 0, 1));
    ASSERT_TRUE(Errors().empty());
    // A short current array, a short old array, and a text in place of an array.
    const struct {
        tagZarvoVARIANT cur;
        tagZarvoVARIANT old;
    } cases[] = {
        {LongArray({1}), LongArray({9, 9})},
        {LongArray({1, 1}), LongArray({9})},
        {tagZarvoVARIANT(std::string("broken")), LongArray({9, 9})},
    };
    for (const auto& c : cases) {
        link.Set("700.Special.Cur", c.cur);
        link.Set("700.Special.Old", c.old);
        // Reports pile up over the cases, so each pass is measured against the count just before
        // it.
        const std::size_t nErrors = Errors().size();
        Tick(m, Time(6, 0, 2));
        EXPECT_EQ(Errors().size(), nErrors + 1);
        // In the first two cases counter 1 has a valid drop from 5 to 1, yet even that is not
        // booked.
        EXPECT_EQ(LongOf("B70"), 5);
        EXPECT_EQ(LongOf("D70"), 0);
        EXPECT_TRUE(Files().history.empty());
    }
    EXPECT_EQ(Errors().front().strFunction, "CMachineDataObj::ProcessEvent");
}

TEST_F(CounterTest, AVariableThatCannotBeCheckedInStopsTheService)
{
    Configure(2);
    link.failing.insert("700.Special.Old");
    CMachineDataObj m(0);
    // The inner catch checks the error's details and rethrows; without the rethrow EXPECT_THROW
    // would see no exception and fail.
    EXPECT_THROW(
        {
            try {
                m.Init();
            } catch (const CBasicError& e) {
                EXPECT_EQ(e.GetErrorInfo().lErrorNo, 49);
                EXPECT_EQ(e.GetErrorInfo().strFunction, "CCounterObj::OnVisiStart");
                throw;
            }
        },
        CBasicError);
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
    // The first failure ends the check-in.
    for (const std::string& s : link.checkedIn)
        EXPECT_EQ(s.find(".Special.Txt"), std::string::npos) << s;
}

} // namespace
