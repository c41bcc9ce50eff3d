// The reject counters: a change moves the counter's cell and its column's sum by the difference
// (with a "D" line for rejects), only while the PLC's reset request reads 0; the startup pass
// books what changed while nobody watched; shift end and brand change talk to the PLC.
#include "collection/machinedata/RejectDataObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

#include <algorithm>

namespace
{

using namespace prodtest;

constexpr const char* RESET = "700.Command.ResetRejects";

class RejectTest : public ProdTest
{
  protected:
    void Configure(bool bRejected, const std::string& strFlag = "", int nCounters = 8)
    {
        SetKey("VisiWin", "Rejects", "$$$.Reject.C%");
        SetKey("M01", "RejectCounters", std::to_string(nCounters));
        SetKey("VisiWin", "ShiftChangeFlag", strFlag);
        SetKey("general", "RejectedCounters", bRejected ? "1" : "0");
        if (bRejected) {
            SetKey("VisiWin", "Rejected", "$$$.Rejected.C%");
            SetKey("VisiWin", "RejectedIntern", "$$$.Rejected.Intern");
        }
        ReloadIni();
        InstallRejectDataObjFactory();
        link.Set(RESET, L(0));
        // Each block in one run of link indexes, as the HMI link gives them.
        for (int i = 1; i <= nCounters; ++i)
            link.Set("700.Reject.C" + std::to_string(i), L(0));
        for (int i = 1; bRejected && i <= nCounters; ++i)
            link.Set("700.Rejected.C" + std::to_string(i), L(0));
    }
    // Started on new files; the first tick asks the PLC for the reset, which the PLC then did.
    CMachineDataObj& StartReady()
    {
        CMachineDataObj& m = Start();
        Tick(m, Time(6, 0, 1));
        link.Set(RESET, L(0));
        Writes();
        return m;
    }
    void Change(CMachineDataObj& m, const std::string& strName, long v, const COleDateTime& t)
    {
        Send(m, link.Change(strName, L(v), t));
    }
};

TEST_F(RejectTest, ChangesMoveCellAndSumAndWriteSignedLinesOnlyWhileNoResetIsRequested)
{
    Configure(false);
    CMachineDataObj& m = StartReady();
    Change(m, "700.Reject.C3", 5, Time(6, 1, 0));
    Change(m, "700.Reject.C1", 1, Time(6, 1, 1));
    Change(m, "700.Reject.C3", 2, Time(6, 1, 2));
    EXPECT_EQ(LongOf("F52"), 2);
    EXPECT_EQ(LongOf("F50"), 1);
    EXPECT_EQ(LongOf("F59"), 3);
    EXPECT_EQ(Files().history, (std::vector<std::string>{"06:01:00;D;3;5;", "06:01:01;D;1;1;", "06:01:02;D;3;-3;"}));

    // While the reset request stands (or reads as no number), nothing is booked.
    for (const tagZarvoVARIANT& reset : {L(1), tagZarvoVARIANT()}) {
        link.Set(RESET, reset);
        Change(m, "700.Reject.C3", 9, Time(6, 2, 0));
        EXPECT_EQ(LongOf("F52"), 2);
        EXPECT_EQ(LongOf("F59"), 3);
        EXPECT_EQ(Files().history.size(), 3u);
    }
    // One column only: no rejected counters are checked in or written.
    for (const std::string& s : link.checkedIn)
        EXPECT_EQ(s.find("Rejected"), std::string::npos) << s;
    EXPECT_TRUE(Errors().empty());
}

TEST_F(RejectTest, CheckInOrderAndTheSecondColumnWithoutLines)
{
    Configure(true, "$$$.Command.ShiftChange");
    CMachineDataObj& m = StartReady();
    std::vector<std::string> checkins;
    for (const std::string& s : Journal())
        if (s.rfind("checkin ", 0) == 0 && s.find("PLC.Ready") == std::string::npos) checkins.push_back(s);
    EXPECT_EQ(checkins, (std::vector<std::string>{
                            "checkin $$$.Command.ResetRejects 0 1 9", "checkin $$$.Reject.C% 8 2 2",
                            "checkin $$$.Reject.CountersIntern 0 1 9", "checkin $$$.Command.ShiftChange 0 1 9",
                            "checkin $$$.Rejected.C% 8 2 3", "checkin $$$.Rejected.Intern 0 1 9"}));
    Change(m, "700.Rejected.C2", 4, Time(6, 1, 0));
    EXPECT_EQ(LongOf("G51"), 4);
    EXPECT_EQ(LongOf("G59"), 4);
    EXPECT_EQ(LongOf("F59"), 0);
    EXPECT_TRUE(Files().history.empty());
}

TEST_F(RejectTest, TheStartupPassBooksWhatChangedWhileNobodyWatched)
{
    Configure(false);
    link.Set("700.Reject.C2", L(7));
    link.Set("700.Reject.C5", L(3));
    CMachineDataObj& m = Start(0, false);
    Tick(m, Time(6, 0, 5));
    EXPECT_EQ(LongOf("F51"), 7);
    EXPECT_EQ(LongOf("F54"), 3);
    EXPECT_EQ(LongOf("F59"), 10);
    EXPECT_EQ(Files().history, (std::vector<std::string>{"06:00:05;D;2;7;", "06:00:05;D;5;3;"}));
    EXPECT_TRUE(Obj<CRejectDataObj>(m)->IsStartupDone());
    Tick(m, Time(6, 0, 6));
    EXPECT_EQ(Files().history.size(), 2u);
}

TEST_F(RejectTest, ShiftEndAsksForTheResetAndABrandChangeHandsOverTheCounters)
{
    const struct {
        int nCounters;
        bool bRejected;
        std::string strFlag;
        std::vector<std::string> reset;
    } cases[] = {
        {3,
         false,
         "$$$.Command.ShiftChange",
         {"700.Command.ResetRejects=1", "700.Command.ShiftChange=1", "700.Reject.CountersIntern=w[0,0,0,]"}},
        {2,
         true,
         "",
         {"700.Command.ResetRejects=1", "700.Reject.CountersIntern=w[0,0,]", "700.Rejected.Intern=l[0,0,]"}},
        {0, false, "", {"700.Command.ResetRejects=1", "700.Reject.CountersIntern=w[]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nCounters);
        Configure(c.bRejected, c.strFlag, c.nCounters);
        machines.clear();
        machineFiles.clear();
        link.checkedIn.clear();
        CMachineDataObj& m = StartReady();
        // Without counters no counter variable is checked in (not the pattern as one variable).
        const std::size_t nCounterCheckIns = static_cast<std::size_t>(
            std::count_if(link.checkedIn.begin(), link.checkedIn.end(), [](const std::string& s) {
                return s.rfind("700.Reject.C", 0) == 0 && s.find("Intern") == std::string::npos;
            }));
        EXPECT_EQ(nCounterCheckIns, static_cast<std::size_t>(c.nCounters));
        Send(m, tagEventEntry(EVT_SHIFT_END, Time(14, 0, 0)));
        EXPECT_TRUE(Writes().empty());
        Send(m, tagEventEntry(EVT_SHIFT_START, Time(14, 0, 0)));
        Tick(m, Time(14, 0, 1));
        EXPECT_EQ(Writes(), c.reset);
        Tick(m, Time(14, 0, 2));
        EXPECT_TRUE(Writes().empty());
    }
    // The brand change: the current counters into the intern array.
    machines.clear();
    machineFiles.clear();
    Configure(false, "", 3);
    CMachineDataObj& m = StartReady();
    link.Set("700.Reject.C2", L(6));
    link.Set("700.Reject.C3", L(2));
    Send(m, tagEventEntry(EVT_BRAND_CHANGE));
    EXPECT_EQ(Writes(), (std::vector<std::string>{"700.Reject.CountersIntern=w[0,6,2,]"}));
}

TEST_F(RejectTest, AShiftChangeFlagThatCannotBeCheckedInIsSwitchedOff)
{
    Configure(false, "$$$.Command.ShiftChange", 1);
    link.failing.insert("700.Command.ShiftChange");
    CMachineDataObj& m = StartReady();
    EXPECT_TRUE(CIni::GetThisPtr()->m_VisiVarNames.ShiftChangeFlag.empty());
    Send(m, tagEventEntry(EVT_SHIFT_END, Time(14, 0, 0)));
    Send(m, tagEventEntry(EVT_SHIFT_START, Time(14, 0, 0)));
    Tick(m, Time(14, 0, 1));
    EXPECT_EQ(Writes(), (std::vector<std::string>{"700.Command.ResetRejects=1", "700.Reject.CountersIntern=w[0,]"}));
}

TEST_F(RejectTest, ACounterThatReadsAsNoNumberIsReportedAndNothingIsBooked)
{
    Configure(false, "", 2);
    CMachineDataObj& m = StartReady();
    const std::size_t nErrors = Errors().size();
    Send(m, link.Change("700.Reject.C1", tagZarvoVARIANT(CAppError(10, "x", "kernel")), Time(6, 1, 0)));
    EXPECT_EQ(LongOf("F50"), 0);
    EXPECT_EQ(LongOf("F59"), 0);
    EXPECT_TRUE(Files().history.empty());
    const auto errors = Errors();
    ASSERT_GT(errors.size(), nErrors);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const _ERROR_INFO& e) { return e.strFunction == "CRejectDataObj::EvalRejects"; }));
}

} // namespace

TEST_F(RejectTest, ADeliveryRunSeesTheResetRequestItWroteItselfAndTheNextRunThePlcs)
{
    Configure(false);
    StartReady();
    auto run = [this](std::initializer_list<tagEventEntry> queued) {
        for (const tagEventEntry& e : queued)
            ::PushEvent(e);
        events->OnProcessEvent();
    };
    auto lines = [this] {
        std::vector<std::string> d;
        for (const std::string& s : Files().history)
            if (s.find(";D;") != std::string::npos) d.push_back(s);
        return d;
    };
    // The first tick of the new shift asks the PLC for the reset: a change after it in the same
    // run is not booked.
    run({link.Change("700.Reject.C3", L(5), Time(13, 59, 59)), tagEventEntry(EVT_SHIFT_END, Time(14, 0, 0)),
         tagEventEntry(EVT_SHIFT_START, Time(14, 0, 0)), tagEventEntry(EVT_TIMER, Time(14, 0, 1)),
         link.Change("700.Reject.C1", L(1), Time(14, 0, 1))});
    EXPECT_EQ(link.Get(RESET).lVal, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"13:59:59;D;3;5;"});
    // The PLC has reset: the next run books again.
    link.Set(RESET, L(0));
    run({link.Change("700.Reject.C2", L(2), Time(14, 0, 5))});
    EXPECT_EQ(lines(), (std::vector<std::string>{"13:59:59;D;3;5;", "14:00:05;D;2;2;"}));
    // A request the PLC sets between two runs holds in the next.
    link.Set(RESET, L(1));
    run({link.Change("700.Reject.C2", L(4), Time(14, 0, 6))});
    EXPECT_EQ(lines().size(), 2u);
}
