// The machine object's event processing: its own share per event kind (PLC-ready time, save
// test, program-start decision, file work, version check, clock change) and the hand-over to its
// data objects under the catch chain.
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "collection/machinedata/tests/MemoryVisiLink.h"

namespace
{

using namespace mdfake;

// Drives single machines by calling ProcessEvent directly, without the event list. What a machine
// does shows in the journal, and what it queues for later is fetched with TakeQueued.
class MachineEventsTest : public MachineTest
{
  protected:
    // Machine n of the example with a status and a speed recording object.
    std::unique_ptr<CMachineDataObj> Make(int n = 0)
    {
        // Both factories must be in place before Init, since Init makes the data objects.
        SetDataObjFactory(DATAOBJ_STATUS, [](CMachineDataObj& m) -> std::unique_ptr<CBasicDataObj> {
            return std::make_unique<CRecordingObj>(&m, "CStatusDataObj");
        });
        SetDataObjFactory(DATAOBJ_SPEED, [](CMachineDataObj& m) -> std::unique_ptr<CBasicDataObj> {
            return std::make_unique<CRecordingObj>(&m, "CSpeedDataObj");
        });
        auto sp = std::make_unique<CMachineDataObj>(n);
        sp->Init();
        // The newest entry in files belongs to the machine just made. With an equal version cell
        // no shift start writes the version, so the journals stay short unless a test changes the
        // cell.
        files.back()->cells["H2"] = site.strVersion; // the version cell is up to date
        // Drops the entries of the set-up, so that a test sees only what its own events cause.
        Journal().clear();
        return sp;
    }
    // The cast holds only for machines from Make, whose factories make nothing but recording
    // objects. Index 0 is the status object and index 1 the speed object.
    static CRecordingObj& Obj(CMachineDataObj& m, std::size_t n)
    {
        return *static_cast<CRecordingObj*>(m.GetDataObj(n));
    }
    static tagEventEntry Timer(const COleDateTime& t) { return tagEventEntry(EVT_TIMER, t); }
    static tagEventEntry Visi(const std::string& name, LONG value, const COleDateTime& t)
    {
        tagVisiVarEntry var;
        var.SetName(name);
        var.tTime = t;
        var.vValue = tagZarvoVARIANT(value);
        return tagEventEntry(var, 0);
    }
    // Puts the data objects into a running shift.
    static void StartShift(CMachineDataObj& m)
    {
        m.ProcessEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES));
        m.ProcessEvent(tagEventEntry(EVT_SHIFT_START));
    }
    // Counts entries equal to the whole text. A part of an entry does not match.
    int Count(const std::string& s) { return static_cast<int>(std::count(Journal().begin(), Journal().end(), s)); }
};

// The stopped state holds back both the machine's own work and the hand-over. The last save time
// stays 0.0 as well, so the same tick saves at once when the program runs again.
TEST_F(MachineEventsTest, StoppedProgramHandsNothingOnAndDoesNothing)
{
    auto m = Make();
    StartShift(*m);
    Journal().clear();
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    m->ProcessEvent(Timer(Time(6, 5, 0)));
    m->ProcessEvent(tagEventEntry(EVT_SHIFT_END));
    EXPECT_TRUE(Journal().empty());
    EXPECT_EQ(static_cast<DATE>(m->GetLastSaveTime()), 0.0);
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    m->ProcessEvent(Timer(Time(6, 5, 0)));
    EXPECT_EQ(Count("Wrapper1 write files"), 1);
    EXPECT_EQ(Count("CStatusDataObj OnTimer"), 1);
    EXPECT_EQ(Count("CSpeedDataObj OnTimer"), 1);
}

// A save needs more than 60 seconds since the last one, in either direction. Taking the distance
// without its sign keeps the saves going when the clock is set back; otherwise nothing would be
// saved until the old time is reached again.
TEST_F(MachineEventsTest, SaveIntervalIsStrictAndCountsClockSetBack)
{
    auto m = Make();
    site.bConnected = false;
    m->ProcessEvent(Timer(Time(6, 0, 0))); // last save 0.0: saves at once
    EXPECT_EQ(Count("Wrapper1 write files"), 1);
    EXPECT_EQ(Count("Wrapper1 fill headers"), 0); // the HMI link is down
    site.bConnected = true;
    // Exactly 60 seconds after 06:00:00 is not enough, but 61 seconds are. The headers also wait
    // for the first save that finds the link up, at 06:01:01.
    m->ProcessEvent(Timer(Time(6, 1, 0)));
    EXPECT_EQ(Count("Wrapper1 write files"), 1);
    m->ProcessEvent(Timer(Time(6, 1, 1)));
    EXPECT_EQ(Count("Wrapper1 write files"), 2);
    EXPECT_EQ(Count("Wrapper1 fill headers"), 1);
    EXPECT_EQ(GetTimeText(m->GetLastSaveTime()), "06:01:01");
    m->ProcessEvent(Timer(Time(6, 0, 0))); // 61 s back
    EXPECT_EQ(Count("Wrapper1 write files"), 3);
    EXPECT_EQ(Count("Wrapper1 fill headers"), 1); // filled once
    // The last save is now 06:00:00, so 05:59:00 is exactly 60 seconds away and saves nothing.
    m->ProcessEvent(Timer(Time(5, 59, 0)));
    EXPECT_EQ(Count("Wrapper1 write files"), 3);
}

// The copy object gets its timer only while the PLC is ready, which needs the checked-in variable.
// An exception from it is caught and reported within the machine, so the shift data are still
// written on the same tick.
TEST_F(MachineEventsTest, CopyTimerRunsOnlyWithReadyPlcAndItsErrorDoesNotStopTheSave)
{
    auto m = Make();
    site.bHasCopy = true;
    m->ProcessEvent(Timer(Time(6, 0, 0)));
    EXPECT_EQ(Count("copy timer Wrapper1"), 0); // the PLC-ready variable is not checked in
    m->ProcessEvent(tagEventEntry(EVT_VISI_START));
    site.copy.bThrowOnTimer = true;
    m->ProcessEvent(Timer(Time(6, 5, 0)));
    EXPECT_EQ(Count("copy timer Wrapper1"), 1);
    // One save comes from 06:00:00 and one from 06:05:00, the tick on which the copy timer throws.
    EXPECT_EQ(Count("Wrapper1 write files"), 2);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 29);
    EXPECT_EQ(errors[0].strFunction, "CMachineDataObj::ProcessEvent");
    EXPECT_EQ(errors[0].strExtMsg, "Event: 'EVT_TIMER') - copy");
}

// Only a change between zero and non-zero counts. The first 0 queues a change without setting a
// time; the 1 queues another, takes the time of the event and has the variables read again.
TEST_F(MachineEventsTest, PlcReadyVariableZeroThenOneQueuesTwoChangesAndReadsTheVariablesAgain)
{
    auto m = Make();
    EXPECT_EQ(static_cast<DATE>(m->GetPlcReadyTime()), DCS_NO_TIME);
    m->ProcessEvent(Visi("700.PLC.Ready", 0, Time(6, 0, 1)));
    EXPECT_EQ(static_cast<DATE>(m->GetPlcReadyTime()), DCS_NO_TIME);
    m->ProcessEvent(Visi("700.PLC.Ready", 1, Time(6, 0, 7)));
    EXPECT_EQ(GetTimeText(m->GetPlcReadyTime()), "06:00:07");
    EXPECT_EQ(Count("refresh Wrapper1"), 1);
    EXPECT_EQ(TakeQueued(), (std::vector<std::int32_t>{EVT_PLC_READY_CHANGED, EVT_PLC_READY_CHANGED}));
    // 5 means ready just as 1 does, so this is no change: the time stays 06:00:07 and nothing is
    // queued.
    m->ProcessEvent(Visi("700.PLC.Ready", 5, Time(6, 0, 9)));
    EXPECT_EQ(GetTimeText(m->GetPlcReadyTime()), "06:00:07");
    EXPECT_TRUE(TakeQueued().empty());
    // Another name, or the same in other case, is not the PLC-ready variable.
    m->ProcessEvent(Visi("700.plc.ready", 0, Time(6, 0, 9)));
    m->ProcessEvent(Visi("701.PLC.Ready", 0, Time(6, 0, 9)));
    EXPECT_TRUE(TakeQueued().empty());
    EXPECT_EQ(Count("refresh Wrapper1"), 1);
}

TEST_F(MachineEventsTest, ATypeHoldingDollarsIsPutIntoTheVariableNameOnce)
{
    SetKey("M01", "Type", "X$$$");
    auto m = Make();
    EXPECT_EQ(m->GetPlcReadyVarName(), "X$$$.PLC.Ready");
    m->ProcessEvent(tagEventEntry(EVT_VISI_START));
    EXPECT_EQ(Journal(), std::vector<std::string>({"checkin X$$$.PLC.Ready 0 2 9", "CStatusDataObj OnVisiStart",
                                                   "CSpeedDataObj OnVisiStart"}));
}

// A failed check-in leaves the machine unmarked, so the next start event tries again. After a
// success further start events do nothing, until the stop event clears the mark and resets the
// copy object.
TEST_F(MachineEventsTest, VisiStartChecksThePlcReadyVariableInOnceUntilVisiStop)
{
    auto m = Make();
    site.bHasCopy = true;
    site.hrCheckIn = E_FAIL;
    m->ProcessEvent(tagEventEntry(EVT_VISI_START));
    EXPECT_FALSE(m->IsPlcReadyVarCheckedIn());
    site.hrCheckIn = S_OK;
    m->ProcessEvent(tagEventEntry(EVT_VISI_START));
    m->ProcessEvent(tagEventEntry(EVT_VISI_START));
    EXPECT_TRUE(m->IsPlcReadyVarCheckedIn());
    // Three start events lead to two attempts: the failed one and the one that succeeds. The third
    // finds the variable already checked in.
    EXPECT_EQ(Count("checkin 700.PLC.Ready 0 2 9"), 2);
    EXPECT_EQ(Count("copy checkin Wrapper1"), 2);
    m->ProcessEvent(tagEventEntry(EVT_VISI_STOP));
    EXPECT_FALSE(m->IsPlcReadyVarCheckedIn());
    EXPECT_EQ(Count("copy reset"), 1);
    EXPECT_FALSE(m->IsPlcReady());
}

// What machine 0 finds at the program start and the events it must queue for it. The order in
// queued counts, because the events are processed in that order later.
struct StartCase {
    const char* name;
    bool filesComplete;
    bool currentFile;
    bool autoShift;
    std::vector<std::int32_t> queued;
};

// Only machine 0 decides, so the start events are queued once for the whole program. Incomplete
// files lead to new shift info even if the file would be the current one. An old file is finished
// only with automatic shift change; without it the old shift goes on just like a current one.
TEST_F(MachineEventsTest, ProgramStartOfMachineZeroDecidesWhichStartEventsFollow)
{
    const StartCase cases[] = {
        {"files incomplete", false, true, true, {EVT_PLC_READY_CHANGED, EVT_CREATE_SHIFT_INFO}},
        {"current shift's file", true, true, true, {EVT_PLC_READY_CHANGED, EVT_UPDATE_EXISTING_FILES, EVT_SHIFT_START}},
        {"old file, automatic change",
         true,
         false,
         true,
         {EVT_PLC_READY_CHANGED, EVT_FINISH_OLD_SHIFT_FILES, EVT_CREATE_SHIFT_INFO}},
        {"old file, no automatic change",
         true,
         false,
         false,
         {EVT_PLC_READY_CHANGED, EVT_UPDATE_EXISTING_FILES, EVT_SHIFT_START}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        site.bFilesComplete = c.filesComplete;
        site.shift.bCurrent = c.currentFile;
        site.shift.bAuto = c.autoShift;
        // A fresh machine for each case, so no state is carried over. Make also clears the
        // journal, which lets the counts below start from zero each time.
        auto m = Make(0);
        m->ProcessEvent(tagEventEntry(EVT_PROG_START, Time(6, 0, 3)));
        EXPECT_EQ(TakeQueued(), c.queued);
        // The own ranges are read back only from complete files.
        EXPECT_EQ(Count("Wrapper1 read own ranges"), c.filesComplete ? 1 : 0);
        EXPECT_EQ(Count("CStatusDataObj OnProgStart"), 1);
    }
    // The other machines queue nothing; the PLC-ready time is the event's when the PLC is ready.
    site.bFilesComplete = true;
    // Machine 1 still reads its own ranges and hands the event on, but it neither queues anything
    // nor asks the shift control about a file.
    auto m = Make(1);
    m->ProcessEvent(tagEventEntry(EVT_VISI_START));
    m->ProcessEvent(tagEventEntry(EVT_PROG_START, Time(6, 0, 3)));
    EXPECT_TRUE(TakeQueued().empty());
    EXPECT_EQ(Count("Cartoner2 read own ranges"), 1);
    EXPECT_EQ(Count("IsCurrentShiftFile 700_A_171226.xls"), 0);
    EXPECT_EQ(GetTimeText(m->GetPlcReadyTime()), "06:00:03");
    // The ready state is looked up again at each program start. With the value 0 the time from the
    // first start is taken back to DCS_NO_TIME.
    site.lPlcValue = 0;
    m->ProcessEvent(tagEventEntry(EVT_PROG_START, Time(6, 0, 4)));
    EXPECT_EQ(static_cast<DATE>(m->GetPlcReadyTime()), DCS_NO_TIME);
}

// The question is put with the name of the spreadsheet machine 0 has at that moment, and only once
// for each program start.
TEST_F(MachineEventsTest, ProgramStartAsksTheShiftControlAboutTheCurrentSpreadsheet)
{
    auto m = Make(0);
    m->ProcessEvent(tagEventEntry(EVT_PROG_START));
    EXPECT_EQ(Count("IsCurrentShiftFile 700_A_171226.xls"), 1);
}

// Each data object is called under its own catch, so one broken object cannot keep the event from
// those behind it. The report names the object and the event, which the exception text alone would
// not tell.
TEST_F(MachineEventsTest, ADataObjectThrowingIsReportedOnceAndTheNextStillGetsTheEvent)
{
    auto m = Make();
    StartShift(*m);
    // Set after the shift has started, so that only the shift end throws.
    Obj(*m, 0).nThrowOn = EVT_SHIFT_END;
    Journal().clear();
    m->ProcessEvent(tagEventEntry(EVT_SHIFT_END));
    EXPECT_EQ(Journal(), std::vector<std::string>({"CStatusDataObj OnShiftEnd", "CSpeedDataObj OnShiftEnd"}));
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 26);
    EXPECT_EQ(errors[0].strFunction, "CMachineDataObj::ProcessEvent");
    EXPECT_EQ(errors[0].strExtMsg, "Object: CStatusDataObj, Event: 'EVT_SHIFT_END' - broken");
    // The next object's dispatch ran to its end.
    EXPECT_EQ(Obj(*m, 1).GetFlags() & enumShiftIsActive, 0u);
}

// The version is compared at the shift start and written only when it differs. The infos and the
// cell come before the data objects get the event.
TEST_F(MachineEventsTest, ShiftStartWritesTheVersionWhenTheCellDiffersAndResumesTheLinks)
{
    auto m = Make();
    // Replaces the matching text from Make, so that there is a difference to find.
    files[0]->cells["H2"] = "ZDcsExe, 3.9";
    m->ProcessEvent(tagEventEntry(EVT_SHIFT_START));
    EXPECT_EQ(Journal(), std::vector<std::string>({"Wrapper1 write infos", "Wrapper1 cell H2=ZDcsExe, 4.1.0.7",
                                                   "CStatusDataObj OnShiftStart", "CSpeedDataObj OnShiftStart"}));
    EXPECT_EQ(files[0]->cells["H2"], "ZDcsExe, 4.1.0.7");
    bool bTraced = false;
    // The old version goes to the trace, because the write that follows removes it from the cell.
    // The line may stand anywhere, so all of them are searched.
    for (const std::string& line : dcs_test::CapturedTraces())
        bTraced |= line == "Wrapper1 -- Version: 'ZDcsExe, 3.9' (release)\r\n";
    EXPECT_TRUE(bTraced);
    Journal().clear();
    // The cell now holds the current version, so the second start goes straight to the data
    // objects.
    m->ProcessEvent(tagEventEntry(EVT_SHIFT_START));
    EXPECT_EQ(Journal(), std::vector<std::string>({"CStatusDataObj OnShiftStart", "CSpeedDataObj OnShiftStart"}));
    EXPECT_TRUE(Errors().empty());
}

// The text is the original file name, a comma with a blank, and the product version. It must be
// built the same way each time, as it is compared with the cell as a whole.
TEST_F(MachineEventsTest, TheProgramsVersionTextComesFromItsVersionBlock)
{
    EXPECT_EQ(GetProgramVersionText(), GetVersionInfo("\\StringFileInfo\\?\\OriginalFileName") + ", " +
                                           GetVersionInfo("\\StringFileInfo\\?\\ProductVersion"));
}

// The data are saved before the sets are destroyed, and the sets are rebuilt only after the move.
// These three events leave no entry from the data objects. For new shift files and a changed clock
// the machine does its own file work first, so the data objects find the files ready.
TEST_F(MachineEventsTest, FileMoveEventsSaveCloseAndRebuildTheShiftFiles)
{
    auto m = Make();
    m->ProcessEvent(tagEventEntry(EVT_BEFORE_FILE_MOVE));
    m->ProcessEvent(tagEventEntry(EVT_FILE_MOVE));
    m->ProcessEvent(tagEventEntry(EVT_AFTER_FILE_MOVE));
    m->ProcessEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES));
    m->ProcessEvent(tagEventEntry(EVT_WRITE_SYS_TIME_CHANGED));
    EXPECT_EQ(Journal(), std::vector<std::string>(
                             {"Wrapper1 write files", "Wrapper1 destroy sets", "Wrapper1 rebuild sets",
                              "Wrapper1 create new files", "CStatusDataObj OnCreateNewShiftFiles",
                              "CSpeedDataObj OnCreateNewShiftFiles", "Wrapper1 write time changed",
                              "CStatusDataObj OnWriteSysTimeChanged", "CSpeedDataObj OnWriteSysTimeChanged"}));
}

// The new shift's files kept out by a full disk: each tick tries again; the tick that makes them
// gives each data object its share of new files once and checks the version cell.
TEST_F(MachineEventsTest, ShiftFilesMadeOnALaterTickReachEveryDataObjectOnce)
{
    auto m = Make();
    files.back()->bPending = true;
    // One retry fails: the first tick fails, the second makes the files, and the third finds
    // nothing pending. That gives two retries but only one hand-over to each data object.
    files.back()->nFailingRetries = 1;
    files.back()->cells["H2"] = "older";
    m->ProcessEvent(Timer(COleDateTime(2026, 12, 17, 6, 0, 1)));
    EXPECT_EQ(Count("CStatusDataObj OnCreateNewShiftFiles"), 0);
    m->ProcessEvent(Timer(COleDateTime(2026, 12, 17, 6, 0, 2)));
    m->ProcessEvent(Timer(COleDateTime(2026, 12, 17, 6, 0, 3)));
    EXPECT_EQ(Count("Wrapper1 retry new files"), 2);
    EXPECT_EQ(Count("CStatusDataObj OnCreateNewShiftFiles"), 1);
    EXPECT_EQ(Count("CSpeedDataObj OnCreateNewShiftFiles"), 1);
    EXPECT_EQ(Count("Wrapper1 write infos"), 1);
    EXPECT_EQ(files.back()->cells["H2"], site.strVersion);
}

// A change is matched by the index of its variable and not by its name alone. Without this check
// each machine would pass the changes of all the others to its data objects.
TEST_F(MachineEventsTest, AChangeReachesTheDataObjectsOnlyOfTheMachineThatCheckedItIn)
{
    // Declared before the machine and therefore destroyed after it, so the link is still there
    // while the machine is being destroyed.
    dcs_memlink::CMemoryVisiLink link;
    auto m = Make();
    ASSERT_EQ(m->CUsesVisiVars::CheckInVars("700.Speed", 0, 1, 3), S_OK);
    long nForeign = -1;
    ASSERT_EQ(link.CheckinVarName(&nForeign, "701.Speed", 1), S_OK); // another machine's
    const long nOwn = m->GetInfoIdx("700.Speed", 0);
    // With equal indexes the two events below could not be told apart and the test would prove
    // nothing.
    ASSERT_NE(nOwn, nForeign);
    m->ProcessEvent(tagEventEntry(EVT_VISI_START)); // the PLC-ready variable: ready
    StartShift(*m);
    Journal().clear();

    tagEventEntry foreign = Visi("701.Speed", 5, Time(6, 0, 1));
    // For a variable event this field carries the index of the changed variable, whatever its name
    // says. The machine decides by it whether the change is its own.
    foreign.bIsManualShiftChange = static_cast<std::int32_t>(nForeign);
    m->ProcessEvent(foreign);
    EXPECT_TRUE(Journal().empty());

    tagEventEntry own = Visi("700.Speed", 5, Time(6, 0, 2));
    own.bIsManualShiftChange = static_cast<std::int32_t>(nOwn);
    m->ProcessEvent(own);
    EXPECT_EQ(Journal(), std::vector<std::string>({"CStatusDataObj OnVisiChange", "CSpeedDataObj OnVisiChange"}));
}

// The time moves by the difference between the new and the old clock: 8:00 less 7:00 is one hour,
// so 06:00:07 becomes 07:00:07. DCS_NO_TIME must stay untouched, since a moved marker would pass
// for a real time.
TEST_F(MachineEventsTest, ClockChangeMovesASetPlcReadyTimeOnly)
{
    auto m = Make();
    tagEventEntry change(EVT_CHANGE_SYS_TIME);
    change.dtOldSysTime = Time(7, 0, 0);
    change.dtNewSysTime = Time(8, 0, 0);
    m->ProcessEvent(change);
    EXPECT_EQ(static_cast<DATE>(m->GetPlcReadyTime()), DCS_NO_TIME);
    m->ProcessEvent(Visi("700.PLC.Ready", 1, Time(6, 0, 7)));
    m->ProcessEvent(change);
    EXPECT_EQ(GetTimeText(m->GetPlcReadyTime()), "07:00:07");
}

} // namespace

namespace
{

// The least an owner needs for AddRequest: a thread id and a name, both fixed.
class COwner : public CRequestOwner
{
  public:
    DWORD GetOwnerThreadId() const override { return 0; }
    std::string GetOwnerName() const override { return "PC1"; }
};

// Two machines share one request processor, and each request belongs to the machine set as its
// handler. The move takes request 11 from state 1 to 4 and the shift start takes it to 6, while
// request 12 of the other machine stays at 1 throughout.
TEST_F(MachineEventsTest, TheMachinesLinksAreHeldAroundTheFileMoveAndResumedAtShiftStart)
{
    auto m = Make(0);
    auto other = Make(1);
    COwner owner;
    requests->AddRequest(&owner, 11, "WRAPPER1_D1[B2]", 1);
    requests->SetRequestHandler(11, m.get());
    requests->AddRequest(&owner, 12, "CARTONER2_D1[B2]", 1);
    requests->SetRequestHandler(12, other.get());
    m->ProcessEvent(tagEventEntry(EVT_BEFORE_FILE_MOVE));
    EXPECT_EQ(requests->GetRequestState(11), 4);
    EXPECT_EQ(requests->GetRequestState(12), 1);
    m->ProcessEvent(tagEventEntry(EVT_SHIFT_START));
    EXPECT_EQ(requests->GetRequestState(11), 6);
    EXPECT_EQ(requests->GetRequestState(12), 1);
    // The requests were given the addresses of the owner and of both machines, which are local
    // here. They have to go before these objects are destroyed at the end of the test.
    requests->EraseAllRequests();
}

} // namespace

namespace
{

// An event holds only 59 characters of a name, so the machine compares just that many. With the
// full 74 characters a long name would never match and the PLC would never count as ready.
TEST_F(MachineEventsTest, ALongPlcReadyNameIsMatchedByTheFirst59CharactersAnEventCarries)
{
    // Set before Make, because Init derives the name from it. Type 700 replaces three dollars by
    // three digits, so the length stays 4 + 70 = 74.
    ini->m_VisiVarNames.SpsReady = "$$$." + std::string(70, 'R');
    auto m = Make();
    ASSERT_EQ(m->GetPlcReadyVarName().size(), 74u);
    m->ProcessEvent(Visi(m->GetPlcReadyVarName(), 1, Time(6, 0, 2)));
    EXPECT_EQ(GetTimeText(m->GetPlcReadyTime()), "06:00:02");
    EXPECT_EQ(TakeQueued(), std::vector<std::int32_t>{EVT_PLC_READY_CHANGED});
}

} // namespace
