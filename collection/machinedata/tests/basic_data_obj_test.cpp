// The data-object base: the dispatch over the event kinds with its flag updates, the PLC-ready
// flag, the elapsed-time check with its one report per event time, the history error line and
// the sheet preparation.
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using namespace mdfake;

// The two flags a timer event needs. The PLC flag is left out, so HMI values are still held back
// with READY alone.
constexpr DWORD READY = enumInitReady | enumShiftIsActive;

// One machine (M01 of the example) with one recording data object; its PLC is ready.
class BasicDataObjTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
        // The test object does not exist yet, so it gets no check-in event and records no call
        // from it.
        machine->ProcessEvent(tagEventEntry(EVT_VISI_START)); // checks the PLC-ready variable in
        obj = std::make_unique<CRecordingObj>(machine.get(), "CTestObj");
        // Drops the events queued during the set-up, so a test starts with an empty queue.
        TakeQueued();
    }
    void TearDown() override
    {
        // The object holds a pointer to the machine and goes first.
        obj.reset();
        machine.reset();
        MachineTest::TearDown();
    }
    // Runs one event of a kind through the dispatcher from the given flags.
    void Run(std::int32_t kind, DWORD flags)
    {
        // Calls and flags are both set anew, so the cases do not depend on the ones run before
        // them.
        obj->calls.clear();
        obj->SetFlags(flags);
        const tagEventEntry e(kind);
        obj->ProcessEvent(&e);
    }
    // The reported errors with number n, so other reports do not disturb the counts in a test.
    std::vector<_ERROR_INFO> ErrorsNo(long n)
    {
        std::vector<_ERROR_INFO> out;
        for (const auto& e : Errors())
            if (e.lErrorNo == n) out.push_back(e);
        return out;
    }

    std::unique_ptr<CMachineDataObj> machine;
    std::unique_ptr<CRecordingObj> obj;
};

// One row follows the flags through a dispatch: as set before it, as the handler finds them, and
// as they are left when ProcessEvent returns. The middle value shows which changes are made before
// the handler and which after it.
struct DispatchCase {
    std::int32_t kind;
    DWORD before;
    const char* handler; // null: no handler call
    DWORD atCall;        // flags seen by the handler
    DWORD after;
};

// At a shift end from READY and PLC the handler also sees enumLastCycle, and afterwards just the
// PLC flag is left. At a shift start enumLastCycle and enumProgShutdown go before the handler,
// which sees enumFirstCycle. After it, enumFirstCycle and enumProgStart are cleared and
// enumInitReady is set, which opens the way for timer events.
TEST_F(BasicDataObjTest, DispatchCallsTheHandlerOfEachKindOnlyWhenItsFlagsAllowAndUpdatesTheFlags)
{
    // The site reports a ready PLC in this test, so the rows that read the flag anew expect it
    // even when they start from 0.
    constexpr DWORD PLC = enumPLC_Ready;
    const DispatchCase cases[] = {
        // Timer and HMI values only while ready; HMI values also need the PLC.
        {EVT_TIMER, enumShiftIsActive | enumFirstCycle, nullptr, 0, enumShiftIsActive | enumFirstCycle},
        {EVT_TIMER, READY, "OnTimer", READY, READY},
        {EVT_VISI, READY, nullptr, 0, READY},
        {EVT_VISI, READY | PLC, "OnVisiChange", READY | PLC, READY | PLC},
        {EVT_VISI, PLC | enumShiftIsActive, nullptr, 0, PLC | enumShiftIsActive},
        // Shift end while not ready: no handler, and the shift flags are still cleared.
        {EVT_SHIFT_END, enumShiftIsActive | enumFirstCycle, nullptr, 0, enumFirstCycle},
        {EVT_SHIFT_END, READY | PLC, "OnShiftEnd", READY | PLC | enumLastCycle, PLC},
        {EVT_SHUT_DOWN, READY, "OnShutDown", READY | enumProgShutdown, enumShiftIsActive},
        {EVT_SHUT_DOWN, enumShiftIsActive, nullptr, 0, enumShiftIsActive},
        {EVT_PROG_START, 0, "OnProgStart", enumFirstCycle | enumProgStart | PLC, enumFirstCycle | enumProgStart | PLC},
        {EVT_CREATE_NEW_SHIFT_FILES, enumProgShutdown | enumLastCycle | enumProgStart, "OnCreateNewShiftFiles",
         enumShiftIsActive | enumProgStart, enumShiftIsActive | enumProgStart},
        {EVT_SHIFT_START, enumProgStart | enumLastCycle | enumProgShutdown, "OnShiftStart",
         enumProgStart | enumShiftIsActive | enumFirstCycle | PLC, enumShiftIsActive | enumInitReady | PLC},
        {EVT_PLC_READY_CHANGED, 0, "OnPlcReadyChanged", PLC, PLC},
        {EVT_VISI_START, 0, "OnVisiStart", 0, 0},
        {EVT_VISI_STOP, 0, "OnVisiStop", 0, 0},
        {EVT_BEFORE_SHIFT_END, 0, "OnBeforeShiftEnd", 0, 0},
        {EVT_FINISH_OLD_SHIFT_FILES, 0, "OnFinishOldShiftFiles", 0, 0},
        {EVT_UPDATE_EXISTING_FILES, 0, "OnUpdateExistingFiles", 0, 0},
        {EVT_BEFORE_BRAND_CHANGE, 0, "OnBeforeBrandChange", 0, 0},
        {EVT_CHANGE_BRAND_INFO, 0, "OnChangeBrandInfo", 0, 0},
        {EVT_BRAND_CHANGE, 0, "OnBrandChange", 0, 0},
        {EVT_WRITE_SYS_TIME_CHANGED, 0, "OnWriteSysTimeChanged", 0, 0},
        // Kinds without handler.
        {EVT_EMPTY, READY, nullptr, 0, READY},
        {EVT_CREATE_SHIFT_INFO, READY, nullptr, 0, READY},
        {EVT_BEFORE_FILE_MOVE, READY, nullptr, 0, READY},
        {EVT_FILE_MOVE, READY, nullptr, 0, READY},
        {EVT_AFTER_FILE_MOVE, READY, nullptr, 0, READY},
        {EVT_CHANGE_SYS_TIME, READY, nullptr, 0, READY},
        {23, READY, nullptr, 0, READY},
        {-1, READY, nullptr, 0, READY},
    };
    for (const DispatchCase& c : cases) {
        // A kind without a name gives null, and a std::string must not be built from null, hence
        // the text "other".
        SCOPED_TRACE(std::string(GetEventTypeName(c.kind) ? GetEventTypeName(c.kind) : "other") + " from " +
                     FormatDataObjFlags(c.before));
        Run(c.kind, c.before);
        if (c.handler == nullptr) {
            // The flags are compared below for these rows too: a shift end while not ready calls
            // nothing but still clears enumShiftIsActive.
            EXPECT_TRUE(obj->calls.empty());
        } else {
            // ASSERT and not EXPECT, because the next lines read calls[0].
            ASSERT_EQ(obj->calls.size(), 1u);
            EXPECT_EQ(obj->calls[0].first, c.handler);
            // Compared as texts, so a failure shows the flag names instead of two numbers.
            EXPECT_EQ(FormatDataObjFlags(obj->calls[0].second), FormatDataObjFlags(c.atCall));
        }
        EXPECT_EQ(FormatDataObjFlags(obj->GetFlags()), FormatDataObjFlags(c.after));
    }
}

// The position in the list matters: the single flags come first, and the name for all flags
// together is the last of the 11.
TEST_F(BasicDataObjTest, FlagNamesFollowTheBitOrderAndEndWithAllFlags)
{
    const auto names = GetDataObjFlagNames();
    ASSERT_EQ(names.size(), 11u);
    EXPECT_STREQ(names[0], "enumPLC_Ready");
    EXPECT_STREQ(names[7], "enumShiftIsActive");
    EXPECT_STREQ(names[9], "enumFirstCycleAfterCheckIn");
    EXPECT_STREQ(names[10], "enumAllFlags");
    // The names are joined with "|" in list order, from position 0 to position 7 here.
    EXPECT_EQ(FormatDataObjFlags(enumPLC_Ready | enumShiftIsActive), "enumPLC_Ready|enumShiftIsActive");
}

// A handler's own flag changes stay; the clearing after it works on them.
class CFlagSetter : public CBasicDataObj
{
  public:
    using CBasicDataObj::CBasicDataObj;
    void Init() override {}
    void PrepareSheet(CXlsSheet*) override {}
    // enumProgShutdown is a flag the dispatcher clears before this handler. Setting it here shows
    // that the clearing is not repeated afterwards.
    void OnShiftStart(const tagEventEntry*) override { m_dwFlags |= enumNoHistoryEntry | enumProgShutdown; }
    // enumFirstCycle is set while the dispatcher still has its own clearing for the shift end to
    // do.
    void OnShiftEnd(const tagEventEntry*) override { m_dwFlags |= enumFirstCycle; }
};

TEST_F(BasicDataObjTest, ChangesAHandlerMakesToTheFlagsStay)
{
    CFlagSetter setter(machine.get(), "CFlagSetter");
    const tagEventEntry start(EVT_SHIFT_START);
    setter.ProcessEvent(&start);
    // The first three flags come from the dispatcher, the last two from the handler.
    // enumFirstCycle is missing because it is cleared after the handler.
    EXPECT_EQ(
        FormatDataObjFlags(setter.GetFlags()),
        FormatDataObjFlags(enumPLC_Ready | enumShiftIsActive | enumInitReady | enumNoHistoryEntry | enumProgShutdown));
    const tagEventEntry end(EVT_SHIFT_END);
    setter.ProcessEvent(&end);
    // The shift end takes away enumShiftIsActive and enumInitReady and leaves the handler's flags
    // of both events. enumFirstCycle stays this time, as a shift end does not clear it.
    EXPECT_EQ(FormatDataObjFlags(setter.GetFlags()),
              FormatDataObjFlags(enumPLC_Ready | enumNoHistoryEntry | enumProgShutdown | enumFirstCycle));
}

// The flag is read anew at a PLC change, a shift start and a program start, and it needs both a
// value other than 0 and a connected HMI.
TEST_F(BasicDataObjTest, PlcReadyFlagFollowsTheMachineAtPlcReadyChanged)
{
    site.lPlcValue = 0;
    Run(EVT_PLC_READY_CHANGED, enumPLC_Ready | READY);
    // Just the PLC flag goes; the two READY flags are not touched by this event.
    EXPECT_EQ(obj->GetFlags(), READY);
    site.lPlcValue = 1;
    // The value says ready, but without a connection it does not count.
    site.bConnected = false;
    Run(EVT_SHIFT_START, 0);
    EXPECT_EQ(obj->GetFlags() & enumPLC_Ready, 0u);
    site.bConnected = true;
    Run(EVT_PROG_START, 0);
    EXPECT_NE(obj->GetFlags() & enumPLC_Ready, 0u);
}

// The last time moves by the same amount as the clock. From 07:00 to 06:30 is minus 30 minutes, so
// 06:00:00 becomes 05:30:00 and the next time difference does not contain the jump.
TEST_F(BasicDataObjTest, ClockChangeMovesTheLastTimeWithoutHandler)
{
    obj->SetLastTime(Time(6, 0, 0));
    tagEventEntry e(EVT_CHANGE_SYS_TIME);
    e.dtOldSysTime = Time(7, 0, 0);
    e.dtNewSysTime = Time(6, 30, 0);
    obj->calls.clear();
    obj->ProcessEvent(&e);
    EXPECT_TRUE(obj->calls.empty());
    EXPECT_EQ(GetTimeText(obj->GetLastTime()), "05:30:00");
}

// One call of GetTimeDiff, with the event time given relative to a last time of 06:00:00.
struct TimeDiffCase {
    int ms; // event time after m_LastTime
    DWORD flags;
    // False passes a null function name, which turns off the report for a gap that is too long but
    // not the one for a negative difference.
    bool withName;
    long report; // the dt reported, or 0 for none
    // True where the returned span must be 0 instead of the measured difference.
    bool zeroSpan;
};

// The difference is rounded to whole seconds before it is judged. 10400 ms gives 10 and no report,
// 10500 ms gives 11 and a report. 3600 is accepted. -400 ms rounds to 0 and is returned as it is,
// while -4600 ms gives -5, a report and a zero span. The cycle and shutdown flags silence the
// report for 11 but not for -5.
TEST_F(BasicDataObjTest, TimeDiffRoundsHalfAwayFromZeroAndReportsImplausibleDifferences)
{
    const TimeDiffCase cases[] = {
        {10000, 0, true, 0, false},
        {10400, 0, true, 0, false},
        {10500, 0, true, 11, false},
        {11000, 0, true, 11, false},
        {11000, 0, false, 0, false},
        {11000, enumFirstCycle, true, 0, false},
        {11000, enumLastCycle, true, 0, false},
        {11000, enumProgShutdown, true, 0, false},
        {-4600, 0, false, -5, true},
        {-5000, enumFirstCycle, true, -5, true},
        {-400, 0, true, 0, false},
        {3600000, 0, true, 3600, false},
    };
    const COleDateTime tBase = Time(6, 0, 0);
    for (const TimeDiffCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.ms) + " ms, flags " + FormatDataObjFlags(c.flags));
        CBasicError::ClearErrorList();
        // Several cases share an event time, such as 11000 ms, and a second report for the same
        // time is held back. Without this reset a later case would miss its report.
        CBasicDataObj::ResetLastReportedTime();
        files[0]->history.clear();
        obj->SetFlags(c.flags);
        obj->SetLastTime(tBase);
        // Date values count days, and a day has 86400000 ms.
        const COleDateTime tEvent = tBase + COleDateTimeSpan(c.ms / 86400000.0);
        const COleDateTimeSpan span = obj->GetTimeDiff(tEvent, c.withName ? "CTestObj::OnTimer" : nullptr);
        if (c.zeroSpan)
            EXPECT_EQ(static_cast<double>(span), 0.0);
        else
            EXPECT_NEAR(static_cast<double>(span) * 86400000.0, c.ms, 0.01);
        // 41 is the error number of this check; it appears again in the history line.
        const auto reports = ErrorsNo(41);
        if (c.report == 0) {
            EXPECT_TRUE(reports.empty());
            EXPECT_TRUE(files[0]->history.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        // The report carries the rounded seconds and not the milliseconds: 10500 ms is reported as
        // "dt=11".
        EXPECT_EQ(reports[0].strExtMsg, "dt=" + std::to_string(c.report));
        EXPECT_EQ(reports[0].strFunction, c.withName ? "CTestObj::OnTimer" : "");
        ASSERT_EQ(files[0]->history.size(), 1u);
        // The line starts with 06:00:00 even for the event at 06:00:11, so its first field is not
        // the event time.
        EXPECT_EQ(files[0]->history[0], "06:00:00;Error;41;dt=" + std::to_string(c.report) + ";;");
    }
}

// The time of the last report is shared by all data objects. One clock jump reaches each object of
// a machine with the same event time, and this keeps it from filling the error list and the
// history with copies.
TEST_F(BasicDataObjTest, TwoObjectsWithTheSameEventTimeMakeOneReportAndBothGetAZeroSpan)
{
    CRecordingObj other(machine.get(), "COtherObj");
    const COleDateTime tEvent = Time(6, 0, 0);
    obj->SetLastTime(tEvent + COleDateTimeSpan(5.0 / 86400.0));
    other.SetLastTime(tEvent + COleDateTimeSpan(5.0 / 86400.0));
    EXPECT_EQ(static_cast<double>(obj->GetTimeDiff(tEvent, "CTestObj::OnTimer")), 0.0);
    // Held back as a report, but the span is still set to 0, so the second object does not count a
    // negative time either.
    EXPECT_EQ(static_cast<double>(other.GetTimeDiff(tEvent, "COtherObj::OnTimer")), 0.0);
    EXPECT_EQ(ErrorsNo(41).size(), 1u);
    EXPECT_EQ(files[0]->history, std::vector<std::string>{"06:00:00;Error;41;dt=-5;;"});
    EXPECT_EQ(static_cast<DATE>(CBasicDataObj::GetLastReportedTime()), static_cast<DATE>(tEvent));
    // A later event time is reported again.
    obj->SetLastTime(tEvent + COleDateTimeSpan(7.0 / 86400.0));
    // The last time is 06:00:07 and the event time 06:00:01, so the difference is -6. The event
    // time differs from the reported one, which makes the second report.
    obj->GetTimeDiff(tEvent + COleDateTimeSpan(1.0 / 86400.0), "CTestObj::OnTimer");
    EXPECT_EQ(ErrorsNo(41).size(), 2u);
}

// The result is false for both values of the argument, and also when the machine has no file sets
// at all.
TEST_F(BasicDataObjTest, PrepareCurrentSheetWithoutSheetCallsNoPrepareSheet)
{
    // Cleared so that entries from the set-up cannot hide or fake a call.
    Journal().clear();
    EXPECT_FALSE(obj->PrepareCurrentSheet(true));
    EXPECT_FALSE(obj->PrepareCurrentSheet(false));
    files[0]->bHasSets = false;
    EXPECT_FALSE(obj->PrepareCurrentSheet(false));
    EXPECT_TRUE(Journal().empty());
}

} // namespace

namespace
{

// Fills its slots with the shared handlers, as the counter object does.
class CSharedObj : public CRecordingObj
{
  public:
    using CRecordingObj::CRecordingObj;
    void Init() override { SharedInit(); }
    // Records the call like its base, then keeps the event kind by value, since the event belongs
    // to the caller and may be gone when the test looks.
    void OnVisiStart(const tagEventEntry* p) override
    {
        CRecordingObj::OnVisiStart(p);
        nVisiStartKind = p->nEventType;
        // Two flags are set so that the test can tell which of them SharedOnVisiStop clears.
        m_dwFlags |= enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn;
    }
    void OnVisiStop(const tagEventEntry* p) override { SharedOnVisiStop(p); }
    void OnUpdateExistingFiles(const tagEventEntry* p) override { SharedOnUpdateExistingFiles(p); }
    // -1 is no event kind with a handler, so it shows that OnVisiStart has not run.
    std::int32_t nVisiStartKind = -1;
};

TEST_F(BasicDataObjTest, SharedInitChecksInAtOnceAndSharedVisiStopClearsTheCheckInFlag)
{
    CSharedObj shared(machine.get(), "CSharedObj");
    // No event is sent by the test: SharedInit itself calls OnVisiStart with an event of kind
    // EVT_VISI_START.
    shared.Init();
    EXPECT_EQ(shared.nVisiStartKind, EVT_VISI_START);
    EXPECT_EQ(shared.GetFlags(), DWORD{enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn});
    const tagEventEntry stop(EVT_VISI_STOP);
    shared.ProcessEvent(&stop);
    // The stop takes back the check-in flag alone; enumFirstCycleAfterCheckIn stays set.
    EXPECT_EQ(shared.GetFlags(), DWORD{enumFirstCycleAfterCheckIn});
    // Without a current sheet the shared file handler prepares nothing.
    Journal().clear();
    const tagEventEntry update(EVT_UPDATE_EXISTING_FILES);
    // Goes through the dispatcher, so the override that forwards to SharedOnUpdateExistingFiles is
    // covered as well.
    shared.ProcessEvent(&update);
    EXPECT_TRUE(Journal().empty());
}

} // namespace
