// The status object over real result files: time per status and group, changes with their "A"
// lines, invalid statuses, shift end and shutdown, a gap between evaluations, the restart
// after an interruption and the finishing of an old shift, and the operator override.
#include "collection/machinedata/StatusDataObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using namespace statfix;

const std::string kStatus = "700.Machine.Status";
const std::string kOverride = "700.Machine.Override";

// Cells of the test layout: statuses from C30 (time) and D30 (count).
std::string TimeOf(long s)
{
    // Status numbers start at 1, so status 1 is in row 30 and status 12 in row 41.
    return "C" + std::to_string(29 + s);
}
std::string CountOf(long s)
{
    return "D" + std::to_string(29 + s);
}
std::string GroupOf(int g)
{
    // Group 1 is in B16, because 15 + 1 = 16.
    return "B" + std::to_string(15 + g);
}

// Fixture for the status tests. The tests drive the machine through events and then read the
// result cells, the history lines, the reported errors and the values written to the link.
class StatusTest : public StatDataTest
{
  protected:
    void SetUp() override
    {
        StatDataTest::SetUp();
        InstallStatusDataObjFactory();
    }
    CStatusDataObj& Status() { return Obj<CStatusDataObj>(); }
    void Start(const COleDateTime& t = Time(6, 0, 0))
    {
        StartShift(t);
        // Takes the line of the shift start out of the way, so that the next NewHistory() returns
        // just what the test itself caused. Tests that check the start line call StartShift
        // directly.
        NewHistory();
    }
};

TEST_F(StatusTest, TicksAddTimeToTheStatusAndItsGroupsAndChangesCountAndWriteALines)
{
    StartShift(Time(6, 0, 0));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:00;A;1   ; ;    ;;"});
    EXPECT_EQ(Long(CountOf(1)), 1);
    // C15 counts status entries across all statuses: 1 at the start, then 2 and 3 after the two
    // changes below.
    EXPECT_EQ(Long("C15"), 1);

    // An unchanged status: time to the status, its groups and the run-down time; no line.
    Tick(Time(6, 0, 10));
    EXPECT_EQ(Seconds(TimeOf(1)), 10);
    EXPECT_EQ(Seconds(GroupOf(1)), 10);
    EXPECT_EQ(Seconds(GroupOf(2)), 0);
    // Status 1 belongs to groups 1 and 3 but not to group 2. Status 3 below adds to groups 2 and
    // 3, so group 3 collects the time of both.
    EXPECT_EQ(Seconds(GroupOf(3)), 10);
    EXPECT_EQ(Seconds("D18"), 10);
    EXPECT_EQ(CellValue("F3").dblVal, static_cast<DATE>(Time(6, 0, 10)));
    EXPECT_TRUE(NewHistory().empty());

    // Out of RUN: the start time moves and the run-down time starts again.
    Change(kStatus, 3, Time(6, 0, 20));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:20;A;3   ;-1 ;    ;;"});
    // A change first books the time since the last evaluation to the status being left: 10 s from
    // the tick plus the 10 s up to 06:00:20.
    EXPECT_EQ(Seconds(TimeOf(1)), 20);
    EXPECT_EQ(Long(CountOf(3)), 1);
    EXPECT_EQ(Long("C15"), 2);
    EXPECT_EQ(Long("D16"), 3);
    EXPECT_EQ(CellValue("D17").dblVal, static_cast<DATE>(Time(6, 0, 20)));
    EXPECT_EQ(Seconds("D18"), 0);

    // 3 -> 5: neither is RUN, so the start time stays and the run-down time goes on.
    Tick(Time(6, 0, 30));
    Tick(Time(6, 0, 40));
    Change(kStatus, 5, Time(6, 0, 50));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:50;A;5   ;-1 ;    ;;"});
    EXPECT_EQ(Seconds(TimeOf(3)), 30);
    EXPECT_EQ(Seconds(GroupOf(2)), 30);
    // 20 s of status 1 plus 30 s of status 3.
    EXPECT_EQ(Seconds(GroupOf(3)), 50);
    EXPECT_EQ(Long(CountOf(5)), 1);
    EXPECT_EQ(Long("C15"), 3);
    EXPECT_EQ(CellValue("D17").dblVal, static_cast<DATE>(Time(6, 0, 20)));
    EXPECT_EQ(Seconds("D18"), 30);

    // Back into RUN: the start time moves again.
    Change(kStatus, 1, Time(6, 0, 55));
    EXPECT_EQ(CellValue("D17").dblVal, static_cast<DATE>(Time(6, 0, 55)));
    EXPECT_EQ(Seconds("D18"), 0);
    // The 5 s from 06:00:50 to 06:00:55 belong to status 5, although the event that closes them
    // already carries status 1.
    EXPECT_EQ(Seconds(TimeOf(5)), 5);
}

TEST_F(StatusTest, StatusesOutsideTheConfiguredOnesAreReportedAndBookedAsSoftwareError)
{
    Start();
    int nSecond = 0;
    for (LONG lBad : {0L, 13L, -4L}) {
        SCOPED_TRACE(lBad);
        // Going back to 1 makes each bad value a fresh entry into status 10, which is why its
        // count reaches 3 below. Bad values arrive at seconds 2, 4 and 6, good ones at 1, 3 and 5.
        Change(kStatus, 1, Time(6, 0, ++nSecond));
        // Cleared just before the bad value, so that the list compared below holds the error of
        // this change alone.
        CBasicError::ClearErrorList();
        Change(kStatus, lBad, Time(6, 0, ++nSecond));
        EXPECT_EQ(ErrorNumbers(), std::vector<long>{15});
        EXPECT_EQ(Long("D16"), 10);
    }
    EXPECT_EQ(Long(CountOf(10)), 3);
    EXPECT_EQ(NewHistory().back(), std::string("06:00:06;A;10  ;-1 ;    ;;"));
    Tick(Time(6, 0, 11));
    // Status 10 was in force from second 2 to 3 and from 4 to 5, then from 6 to the tick at 11.
    EXPECT_EQ(Seconds(TimeOf(10)), 2 + 5);
    // A value that is no number is reported and changes nothing.
    tagVisiVarEntry var;
    var.SetName(kStatus);
    var.vValue = tagZarvoVARIANT(std::string("run"));
    tagEventEntry e(var, 0);
    // For a variable event this field carries the index of the variable in the link, whatever its
    // name says. The event is built by hand here to give it a text value.
    e.bIsManualShiftChange = static_cast<std::int32_t>(link.IndexOf(kStatus));
    CBasicError::ClearErrorList();
    machine->ProcessEvent(e);
    EXPECT_EQ(ErrorNumbers(), std::vector<long>{10});
    EXPECT_TRUE(NewHistory().empty());
    // GetCurStatus() keeps the raw value from the PLC, while the cells and the line show the 10 it
    // was booked as. The unreadable value left the -4 in place.
    EXPECT_EQ(Status().GetCurStatus(), -4);
}

TEST_F(StatusTest, WithoutThePlcOrTheHmiLinkTheirOwnStatusesAreBooked)
{
    Start();
    link.values["700.PLC.Ready"] = tagZarvoVARIANT(LONG{0});
    machine->ProcessEvent(tagEventEntry(EVT_PLC_READY_CHANGED, Time(6, 0, 1)));
    // The ready event itself writes no line. The tick after it finds the PLC not ready and changes
    // to 12, hence the line at second 2 and not at second 1.
    Tick(Time(6, 0, 2));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:02;A;12  ;-1 ;    ;;"});
    // The PLC is still not ready at this point, so status 9 also shows that a lost link takes
    // precedence over status 12.
    linkSite.bConnected = false;
    Tick(Time(6, 0, 5));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:05;A;9   ;-1 ;    ;;"});
    EXPECT_EQ(Seconds(TimeOf(12)), 3);
    // Back with the PLC: the tick keeps the status in force until the Status variable changes.
    linkSite.bConnected = true;
    link.values["700.PLC.Ready"] = tagZarvoVARIANT(LONG{1});
    machine->ProcessEvent(tagEventEntry(EVT_PLC_READY_CHANGED, Time(6, 0, 6)));
    Change(kStatus, 2, Time(6, 0, 8));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:08;A;2   ;-1 ;    ;;"});
    // Status 9 stays in force past the reconnection at second 6, up to the change at second 8: 8 -
    // 5 = 3.
    EXPECT_EQ(Seconds(TimeOf(9)), 3);
}

TEST_F(StatusTest, ShiftEndAndShutdownCloseIntoDcsStopAndLeaveNoStatus)
{
    struct Case {
        std::int32_t kind;
        long countOfStop; // DCS_Stop is counted at a shutdown only
    };
    for (const Case& c : {Case{EVT_SHIFT_END, 0}, Case{EVT_SHUT_DOWN, 1}}) {
        SCOPED_TRACE(c.kind);
        // Each pass begins with new files, so the position up to which NewHistory() has read must
        // go back to the start.
        m_nSeen = 0;
        StartShift(Time(6, 0, 0));
        NewHistory();
        Tick(Time(6, 0, 5));
        machine->ProcessEvent(tagEventEntry(c.kind, Time(6, 0, 9)));
        // 5 s from the tick plus the 4 s up to the closing event.
        EXPECT_EQ(Seconds(TimeOf(1)), 9);
        EXPECT_EQ(Long("D16"), -1);
        EXPECT_EQ(Long(CountOf(11)), c.countOfStop);
        EXPECT_EQ(CellValue("D17").dblVal, 0.0);
        // The text field tells the two endings apart: a shift end writes -1, a shutdown writes a
        // text, which is empty here because no text server is set up.
        const std::string strText = c.kind == EVT_SHIFT_END ? "-1" : "";
        EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:09;A;-1  ;" + strText + " ;    ;;"});
        // The machine goes before its files are removed, so that the next pass starts with neither
        // old objects nor old results.
        machine.reset();
        fs::remove_all(drive.Native() / "DCS" / "Shift.1");
    }
}

// An event carries the first 59 characters of a variable's name; a Status variable with a longer
// name books its changes all the same, and "$$$" stands for the machine's type as at check-in.
TEST_F(StatusTest, ChangesOfAStatusVariableWithALongNameAreBooked)
{
    // The lengths cover a name that just fits into the event, one that is a single character too
    // long and one that is far too long.
    for (const std::size_t nLength : {std::size_t{59}, std::size_t{60}, std::size_t{90}}) {
        SCOPED_TRACE(nLength);
        // "700.Machine." has 12 characters, so the tail fills the name up to the wanted length,
        // for example 47 characters for 59.
        const std::string strTail(nLength - 12, 'S');
        const std::string strName = "700.Machine." + strTail;
        ASSERT_EQ(strName.size(), nLength);
        SetKey("VisiWin", "Status", "$$$.Machine." + strTail);
        link.values[strName] = tagZarvoVARIANT(LONG{1});
        m_nSeen = 0;
        StartShift(Time(6, 0, 0));
        NewHistory();
        Change(strName, 3, Time(6, 0, 5));
        EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:05;A;3   ;-1 ;    ;;"});
        EXPECT_EQ(Long(CountOf(3)), 1);
        EXPECT_EQ(Status().GetCurStatus(), 3);
        // The override variable, checked in beside it, is no status.
        Change(kOverride, 0, Time(6, 0, 6));
        EXPECT_TRUE(NewHistory().empty());
        EXPECT_TRUE(ErrorNumbers().empty());
        machine.reset();
        fs::remove_all(drive.Native() / "DCS" / "Shift.1");
    }
}

TEST_F(StatusTest, TheLinesOfAProgramStartAndOfAShutdownCarryTheTextServersTexts)
{
    // The setup has an order: the interface table and the class registration come first, then the
    // settings are read, and the text server is started before the shift whose first line needs
    // it.
    ASSERT_EQ(CreateDcsGlobalInterfaceTable(), S_OK);
    dcs::com::RegisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer, &mdfiles::CreateEchoTextServer,
                                   dcs::com::ThreadingModel::Both);
    SetKey("general", "TestClient", "1");
    ASSERT_EQ(ini->Init(), S_OK);
    ini->InitTextServer();
    StartShift(Time(6, 0, 0));
    // The test server's answer contains the number of the requested text, so the line shows that a
    // start asks for 100 and the shutdown below for 101.
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:00;A;1   ;@dcs.100/1031 ;    ;;"});
    Change(kStatus, 3, Time(6, 0, 5));
    // An ordinary change keeps the -1 even with a text server running.
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:05;A;3   ;-1 ;    ;;"});
    machine->ProcessEvent(tagEventEntry(EVT_SHUT_DOWN, Time(6, 0, 9)));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:09;A;-1  ;@dcs.101/1031 ;    ;;"});
    // Taken down in the reverse order of the setup, as the registration and the table would
    // otherwise outlive this test.
    ini->RevokeTextServer();
    dcs::com::UnregisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer);
    ReleaseDcsGlobalInterfaceTable();
}

TEST_F(StatusTest, AGapBetweenEvaluationsIsReportedAndBookedInFull)
{
    Start();
    // 11 s without an evaluation is reported, whereas the 10 s steps in the other tests are not.
    // The time is still booked to the status in force.
    Tick(Time(6, 0, 11));
    EXPECT_EQ(ErrorNumbers(), std::vector<long>{41});
    EXPECT_EQ(Seconds(TimeOf(1)), 11);
    // The error line carries the time of the last evaluation before the gap, not that of the tick
    // that noticed it.
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:00;Error;41;dt=11;;"});
    // A clock going back books nothing.
    Tick(Time(6, 0, 1));
    EXPECT_EQ(Seconds(TimeOf(1)), 11);
}

TEST_F(StatusTest, ARestartClosesTheInterruptedRunAndFinishingAnOldShiftBooksUpToItsEnd)
{
    for (const bool bFinish : {false, true}) {
        SCOPED_TRACE(bFinish);
        m_nSeen = 0;
        StartShift(Time(6, 0, 0));
        Change(kStatus, 3, Time(6, 0, 10));
        Tick(Time(6, 0, 20));
        // The stored shift end is what the finishing pass books up to, so it must be in the files
        // before the machine goes.
        Files().WriteShiftEndTime(static_cast<DATE>(Time(6, 30, 0)));
        NewHistory();
        machine.reset(); // no shutdown: the service was interrupted

        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
        machine->ProcessEvent(tagEventEntry(EVT_VISI_START));
        machine->ProcessEvent(tagEventEntry(EVT_PROG_START, Time(6, 40, 0)));
        TakeQueued();
        // The new machine takes its last sample and status from the files: the tick at 06:00:20,
        // not the program start at 06:40:00.
        EXPECT_EQ(static_cast<DATE>(machine->GetLastSampleTime()), static_cast<DATE>(Time(6, 0, 20)));
        EXPECT_EQ(machine->GetLastStatus(), 3);
        if (bFinish) {
            machine->ProcessEvent(tagEventEntry(EVT_FINISH_OLD_SHIFT_FILES, Time(6, 40, 0)));
            // The end of the run at the last sample, then the rest of the shift without a line.
            EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:20;A;-1  ; ;    ;;"});
            // From the last sample at 06:00:20 to the stored shift end at 06:30:00 is 29 min 40 s.
            EXPECT_EQ(Seconds(TimeOf(11)), 29 * 60 + 40);
            EXPECT_EQ(Long("D16"), -1);
            EXPECT_EQ(CellValue("F3").dblVal, static_cast<DATE>(Time(6, 30, 0)));
        } else {
            // The existing files are brought up to date before the shift start. The interrupted
            // run is closed at 06:00:20, then status 3, still the value in the link, is entered at
            // 06:40:00.
            machine->ProcessEvent(tagEventEntry(EVT_UPDATE_EXISTING_FILES, Time(6, 40, 0)));
            machine->ProcessEvent(tagEventEntry(EVT_SHIFT_START, Time(6, 40, 0)));
            EXPECT_EQ(NewHistory(),
                      (std::vector<std::string>{"06:00:20;A;-1  ; ;    ;;", "06:40:00;A;3   ;-1 ;    ;;"}));
            // The time without service is DCS_Stop's.
            EXPECT_EQ(Seconds(TimeOf(11)), 39 * 60 + 40);
            EXPECT_EQ(Long(CountOf(11)), 1);
            EXPECT_EQ(Long("D16"), 3);
        }
        machine.reset();
        fs::remove_all(drive.Native() / "DCS" / "Shift.1");
    }
}

// ---------------------------------------------------------------------------------------------
// Override
// ---------------------------------------------------------------------------------------------

TEST_F(StatusTest, AnOverrideWhileRunningMovesTheStopToTheNewReasonAndResetsTheVariable)
{
    Start();
    TickUntil(Time(6, 1, 0));
    Change(kStatus, 4, Time(6, 1, 0));
    // TickUntil evaluates in steps short enough to avoid the gap error and stops before its end
    // time, which is left to the next event.
    TickUntil(Time(6, 3, 0));
    Change(kStatus, 1, Time(6, 3, 0));
    link.values[kOverride] = tagZarvoVARIANT(LONG{5});
    Tick(Time(6, 3, 5));
    const std::vector<std::string> lines = History();
    ASSERT_EQ(lines.size(), 3u);
    // The stop's line is rewritten in place: 5 is the new reason and the field after the -1 keeps
    // the original 4. The number of lines stays at three.
    EXPECT_EQ(lines[1], "06:01:00;A;5   ;-1 ;4   ;;");
    EXPECT_EQ(Long(CountOf(4)), 0);
    EXPECT_EQ(Long(CountOf(5)), 1);
    EXPECT_EQ(Seconds(TimeOf(4)), 0);
    EXPECT_EQ(Seconds(TimeOf(5)), 120);
    // The stop is already over, so the override is used up and 0 is written back to the variable.
    ASSERT_EQ(link.writes.size(), 1u);
    EXPECT_EQ(link.writes[0].first, kOverride);
    EXPECT_EQ(link.writes[0].second.GetAsString(), "0");
    EXPECT_EQ(Status().GetCurStatus(), 1);
    // The variable is back at 0: the next tick changes nothing.
    Tick(Time(6, 3, 10));
    EXPECT_EQ(Status().GetHistorySearchCount(), 1u);
    // 60 s before the stop and 10 s since 06:03:00. The override leaves the running time alone.
    EXPECT_EQ(Seconds(TimeOf(1)), 70);
}

TEST_F(StatusTest, AnOverrideDuringAStopBecomesTheCurrentStatus)
{
    Start();
    TickUntil(Time(6, 1, 0));
    Change(kStatus, 4, Time(6, 1, 0));
    TickUntil(Time(6, 1, 40));
    // The last tick was at 06:01:30, so the 10 s up to 06:01:40 are still open when the override
    // arrives.
    EXPECT_EQ(Seconds(TimeOf(4)), 30);
    link.values[kOverride] = tagZarvoVARIANT(LONG{6});
    Tick(Time(6, 1, 40));
    EXPECT_EQ(Status().GetCurStatus(), 6);
    EXPECT_EQ(Seconds(TimeOf(4)), 0);
    // The open 10 s are booked along with the move, so the whole stop since 06:01:00 goes to
    // status 6.
    EXPECT_EQ(Seconds(TimeOf(6)), 40);
    EXPECT_EQ(Long("D16"), 6);
    // Unlike an override after the stop, this one is not reset, since the stop it names is still
    // going on.
    EXPECT_TRUE(link.writes.empty());
    EXPECT_EQ(History().back(), "06:01:00;A;6   ;-1 ;4   ;;");
    // Equal to the current status now: nothing more happens.
    Tick(Time(6, 1, 45));
    EXPECT_EQ(Status().GetHistorySearchCount(), 1u);
    EXPECT_EQ(Seconds(TimeOf(6)), 45);
}

TEST_F(StatusTest, AnOverrideEqualToTheStopsStatusChangesNothingAndIsNotSearchedAgain)
{
    Start();
    TickUntil(Time(6, 1, 0));
    Change(kStatus, 4, Time(6, 1, 0));
    TickUntil(Time(6, 1, 30));
    Change(kStatus, 1, Time(6, 1, 30));
    const std::vector<std::string> before = History();
    link.values[kOverride] = tagZarvoVARIANT(LONG{4});
    Tick(Time(6, 1, 35));
    Tick(Time(6, 1, 40));
    EXPECT_EQ(History(), before);
    EXPECT_EQ(Long(CountOf(4)), 1);
    EXPECT_EQ(Seconds(TimeOf(4)), 30);
    // The first tick searches and finds the stop already at 4. The second sees the same override
    // and the same history, so it does not search again.
    EXPECT_EQ(Status().GetHistorySearchCount(), 1u);
}

TEST_F(StatusTest, AnOverrideWithoutAStopLineSearchesOnlyAgainWhenTheHistoryOrTheOverrideChanges)
{
    Start();
    // A line of the wrong shape is reported once per search and skipped.
    Files().GetSet(0).History.AppendToBuffer("06:00:01;A;x1 ;-1 ;    ;");
    link.values[kOverride] = tagZarvoVARIANT(LONG{5});
    Tick(Time(6, 0, 5));
    EXPECT_EQ(ErrorNumbers(), std::vector<long>{45});
    for (int s = 6; s < 10; ++s)
        Tick(Time(6, 0, s));
    // Five ticks, from second 5 to second 9, share one search because neither the override nor the
    // history changed.
    EXPECT_EQ(Status().GetHistorySearchCount(), 1u);
    link.values[kOverride] = tagZarvoVARIANT(LONG{6});
    Tick(Time(6, 0, 10));
    EXPECT_EQ(Status().GetHistorySearchCount(), 2u);
    Change(kStatus, 3, Time(6, 0, 11));
    Tick(Time(6, 0, 12));
    // The override is still 6. The new line from the change to status 3 is what sets off this
    // search.
    EXPECT_EQ(Status().GetHistorySearchCount(), 3u);
    EXPECT_EQ(Long(CountOf(6)), 0);
}

TEST_F(StatusTest, AnOverrideWithoutAFourthTotalTimeGroupIsReportedOnceAndIgnored)
{
    SetKey("general", "TotalTimeCounters", "3");
    Start();
    TickUntil(Time(6, 1, 0));
    Change(kStatus, 4, Time(6, 1, 0));
    link.values[kOverride] = tagZarvoVARIANT(LONG{5});
    for (int s = 1; s < 4; ++s)
        Tick(Time(6, 1, s));
    // Three ticks meet the same override but report it once, and the check comes before the
    // history is searched, hence the count of 0 below.
    EXPECT_EQ(ErrorNumbers(), std::vector<long>{22});
    EXPECT_EQ(Status().GetCurStatus(), 4);
    EXPECT_EQ(Long(CountOf(5)), 0);
    EXPECT_EQ(Status().GetHistorySearchCount(), 0u);
}

// One stop across or at midnight: the shift begin, the start and end of the stop, and the time
// texts expected in its two lines.
struct MidnightCase {
    const char* name;
    bool bTimeOnly;
    COleDateTime tBegin;
    COleDateTime tStop, tRun;
    const char* stopText;
    const char* runText;
};

TEST_F(StatusTest, AStopOverMidnightMovesItsRealDurationOnTheWritersDateBasis)
{
    SetKey("general", "DateFormat", "DD.MM.YYYY");
    const MidnightCase cases[] = {
        // Times only: the line after midnight lies before the shift begin's time, the day after.
        {"times only", true, Time(22, 0, 0), Time(23, 50, 0), Time(23, 50, 0) + COleDateTimeSpan(20.0 / 1440),
         "23:50:00", "00:10:00"},
        // Automatic shift change off: the line of the next day carries its date.
        {"with dates", false, COleDateTime(2024, 3, 15, 22, 0, 0), COleDateTime(2024, 3, 15, 23, 50, 0),
         COleDateTime(2024, 3, 16, 0, 10, 0), "23:50:00", "16.03.2024 00:10:00"},
        // A stop that begins at midnight: its time text reads as the zero date.
        {"from midnight", true, Time(22, 0, 0), Time(0, 0, 0) + COleDateTimeSpan(1.0),
         Time(0, 20, 0) + COleDateTimeSpan(1.0), "00:00:00", "00:20:00"},
    };
    for (const MidnightCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_nSeen = 0;
        shiftTimes.info.bTimeOnly = c.bTimeOnly;
        shiftTimes.info.tShiftStart = c.tBegin;
        StartShift(c.tBegin);
        // The jump from the shift begin to 5 s before the stop is a gap. It may add an error line,
        // so the checks below count lines from the end of the history.
        Tick(c.tStop - COleDateTimeSpan(5.0 / 86400));
        Change(kStatus, 4, c.tStop);
        // Steps of 10 s avoid further gap errors, so the stop's line and the line of the return to
        // RUN stay the last two.
        for (COleDateTime t = c.tStop + COleDateTimeSpan(10.0 / 86400); t < c.tRun; t += COleDateTimeSpan(10.0 / 86400))
            Tick(t);
        Change(kStatus, 1, c.tRun);
        const std::vector<std::string> lines = History();
        ASSERT_GE(lines.size(), 2u);
        // The 4 extra characters are ";A;4", so the time text and the status are compared and the
        // rest of the line is ignored.
        EXPECT_EQ(lines[lines.size() - 2].substr(0, std::string(c.stopText).size() + 4),
                  std::string(c.stopText) + ";A;4");
        EXPECT_EQ(lines.back().substr(0, std::string(c.runText).size() + 4), std::string(c.runText) + ";A;1");
        // Every case has a stop of 20 minutes, 1200 s, whichever way the dates are written.
        EXPECT_EQ(Seconds(TimeOf(4)), 1200);
        link.values[kOverride] = tagZarvoVARIANT(LONG{5});
        Tick(c.tRun + COleDateTimeSpan(5.0 / 86400));
        EXPECT_EQ(Seconds(TimeOf(4)), 0);
        // The full 1200 s move. A duration taken from the two time texts alone would be wrong
        // here, as 00:10:00 reads as earlier than 23:50:00.
        EXPECT_EQ(Seconds(TimeOf(5)), 1200);
        EXPECT_EQ(Long(CountOf(5)), 1);
        // Without this the next case would start with the override still set.
        link.values[kOverride] = tagZarvoVARIANT(LONG{0});
        link.writes.clear();
        machine.reset();
        fs::remove_all(drive.Native() / "DCS" / "Shift.1");
    }
}

TEST_F(StatusTest, CheckInAsksForStatusChangesAndAFailedCheckInStopsTheService)
{
    Start();
    EXPECT_EQ(ModeOf(kStatus), 2);
    EXPECT_EQ(ModeOf(kOverride), 1);
    // Set after Start(), so the machine's own object is already checked in and the failure meets
    // the second object below.
    linkSite.hrCheckIn = E_FAIL;
    CStatusDataObj obj(machine.get());
    try {
        obj.Init();
        FAIL() << "no error";
    } catch (const CAppError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 49);
    }
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
    // The program state is shared by the whole process, so it is put back for the tests that run
    // after this one.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
}

} // namespace
