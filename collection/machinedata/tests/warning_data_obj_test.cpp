// The warning object over real result files: the watched words and the declared rows, warnings
// coming and going with their "W" lines and times, the PLC not ready, changes found by the
// tick's read, and the closing of all warnings at shift end.
#include "collection/machinedata/WarningDataObj.h"
#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using namespace statfix;

// The last argument of Change picks the word behind this pattern, counted from zero: index 1
// reaches Word02, and without it Word01 changes.
const std::string kWords = "700.Alarm.Word%%";
const std::string kWord1 = "700.Alarm.Word01";
const std::string kWord2 = "700.Alarm.Word02";

// Warning n: time in F(29+n), count in G(29+n).
std::string TimeOf(int n)
{
    // Warning 1 has its time in F30 and warning 40 in F69, so F70 is the first cell past the
    // declared rows.
    return "F" + std::to_string(29 + n);
}
std::string CountOf(int n)
{
    return "G" + std::to_string(29 + n);
}

class WarningTest : public StatDataTest
{
  protected:
    void SetUp() override
    {
        StatDataTest::SetUp();
        // Forty counters fill two whole words of 16 bits; the remaining eight have rows in the
        // sheet but no watched word.
        SetKey("M01", "WarningCounters", "40");
        link.values[kWord1] = tagZarvoVARIANT(LONG{0});
        link.values[kWord2] = tagZarvoVARIANT(LONG{0});
        // All bits are set here, so a third word watched by mistake would raise warnings at once.
        link.values["700.Alarm.Word03"] = tagZarvoVARIANT(LONG{0xFFFF});
        InstallWarningDataObjFactory();
    }
    CWarningDataObj& Warnings() { return Obj<CWarningDataObj>(); }
    void Start()
    {
        StartShift(Time(6, 0, 0));
        // Drops the lines written by the shift start, so that each test compares only what its own
        // steps add.
        NewHistory();
    }
};

TEST_F(WarningTest, FortyWarningsWatchTwoWordsAndDeclareFortyRows)
{
    Start();
    EXPECT_EQ(Warnings().GetWords().size(), 2u);
    EXPECT_EQ(ModeOf(kWord1), 2);
    EXPECT_EQ(ModeOf(kWord2), 2);
    EXPECT_EQ(link.IndexOf("700.Alarm.Word03"), -1);
    CXlsSheet* pSheet = Files().GetCurrentSheet();
    ASSERT_NE(pSheet, nullptr);
    EXPECT_EQ(pSheet->GetRangeType(CRef(TimeOf(40))), XLS_TYPE_DATE);
    EXPECT_EQ(pSheet->GetRangeType(CRef(CountOf(40))), XLS_TYPE_LONG);
    EXPECT_FALSE(pSheet->IsInRange(CRef(TimeOf(41))));
    // Bit 15 of the second word is warning 32, the last one watched.
    Change(kWords, 0x8000, Time(6, 0, 5), 1);
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:05;W;32;-10;"});
    EXPECT_EQ(Long(CountOf(32)), 1);
}

TEST_F(WarningTest, AWarningThatGoesAwayGetsItsLineWhileTheOtherKeepsCountingTime)
{
    Start();
    // 0x0005 has bits 0 and 2 set, which are warnings 1 and 3; -10 in the line marks a warning
    // that comes, -20 one that goes.
    Change(kWords, 0x0005, Time(6, 0, 2));
    EXPECT_EQ(NewHistory(), (std::vector<std::string>{"06:00:02;W;1;-10;", "06:00:02;W;3;-10;"}));
    Tick(Time(6, 0, 7));
    Change(kWords, 0x0004, Time(6, 0, 10));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:10;W;1;-20;"});
    Tick(Time(6, 0, 20));
    // Warning 1 ran from second 2 to the change at second 10; warning 3 is still active and is
    // counted up to the tick at second 20.
    EXPECT_EQ(Seconds(TimeOf(1)), 8);
    EXPECT_EQ(Seconds(TimeOf(3)), 18);
    EXPECT_EQ(Long(CountOf(1)), 1);
    EXPECT_EQ(Long(CountOf(3)), 1);
    EXPECT_TRUE(NewHistory().empty());
    // A word that cannot be read is reported and keeps its warnings.
    link.values[kWord1] = tagZarvoVARIANT(std::string("n/a"));
    Tick(Time(6, 0, 25));
    EXPECT_EQ(ErrorNumbers(), std::vector<long>{10});
    EXPECT_EQ(Warnings().GetWords()[0], 0x0004);
    // The last good word 0x0004 stays in force, so warning 3 gains the five seconds from 20 to 25.
    EXPECT_EQ(Seconds(TimeOf(3)), 23);
}

TEST_F(WarningTest, WithThePlcNotReadyActiveWarningsKeepTheirTimeAndNoLineIsWritten)
{
    Start();
    Change(kWords, 0x0002, Time(6, 0, 1));
    NewHistory();
    link.values["700.PLC.Ready"] = tagZarvoVARIANT(LONG{0});
    machine->ProcessEvent(tagEventEntry(EVT_PLC_READY_CHANGED, Time(6, 0, 2)));
    // This new word must not be taken over while the PLC is not ready: warning 1 stays at zero
    // seconds and the held word remains 0x0002.
    link.values[kWord1] = tagZarvoVARIANT(LONG{0x0001});
    Tick(Time(6, 0, 6));
    Tick(Time(6, 0, 11));
    EXPECT_TRUE(NewHistory().empty());
    EXPECT_EQ(Seconds(TimeOf(2)), 10);
    EXPECT_EQ(Seconds(TimeOf(1)), 0);
    EXPECT_EQ(Warnings().GetWords()[0], 0x0002);
}

TEST_F(WarningTest, WithoutChangeEventsTheTickFindsTheChangesAtItsOwnTime)
{
    // Set before Start, because the mode in which the words are watched, 1 here instead of 2, is
    // checked right after it.
    SetKey("Version_1_2", "DisableWarningEvents", "1");
    Start();
    EXPECT_EQ(ModeOf(kWord1), 1);
    // The word changes without an event, so its lines carry the time of the tick that finds it,
    // 06:00:04.
    link.values[kWord2] = tagZarvoVARIANT(LONG{0x0003});
    Tick(Time(6, 0, 4));
    EXPECT_EQ(NewHistory(), (std::vector<std::string>{"06:00:04;W;17;-10;", "06:00:04;W;18;-10;"}));
    link.values[kWord2] = tagZarvoVARIANT(LONG{0x0002});
    Tick(Time(6, 0, 9));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:09;W;17;-20;"});
    EXPECT_EQ(Seconds(TimeOf(17)), 5);
    EXPECT_EQ(Seconds(TimeOf(18)), 5);
}

TEST_F(WarningTest, WithWarningEndInHistoryAShiftEndClosesEveryWarningAndTheNextShiftOpensThemAgain)
{
    SetKey("Version_1_2", "WarningEndInHistory", "1");
    Start();
    Change(kWords, 0x0001, Time(6, 0, 1));
    // Bit 8 of the second word is warning 16 + 8 + 1 = 25.
    Change(kWords, 0x0100, Time(6, 0, 2), 1);
    NewHistory();
    machine->ProcessEvent(tagEventEntry(EVT_SHIFT_END, Time(6, 0, 8)));
    EXPECT_EQ(NewHistory(), (std::vector<std::string>{"06:00:08;W;1;-20;", "06:00:08;W;25;-20;"}));
    EXPECT_EQ(Seconds(TimeOf(1)), 7);
    EXPECT_EQ(Seconds(TimeOf(25)), 6);
    // The held words go to zero although the PLC still has the bits set; the next shift start
    // therefore sees both warnings as new and counts each a second time.
    EXPECT_EQ(Warnings().GetWords(), (std::vector<WORD>{0, 0}));
    machine->ProcessEvent(tagEventEntry(EVT_SHIFT_START, Time(6, 0, 9)));
    EXPECT_EQ(NewHistory(), (std::vector<std::string>{"06:00:09;W;1;-10;", "06:00:09;W;25;-10;"}));
    EXPECT_EQ(Long(CountOf(1)), 2);
    EXPECT_EQ(Long(CountOf(25)), 2);
}

TEST_F(WarningTest, WithoutWarningEndInHistoryAShiftEndEvaluatesLikeATick)
{
    Start();
    Change(kWords, 0x0001, Time(6, 0, 1));
    NewHistory();
    // No event announces this bit, so only the read at the shift end can find it. Warning 1 stays
    // open and gets no closing line.
    link.values[kWord2] = tagZarvoVARIANT(LONG{0x0001});
    machine->ProcessEvent(tagEventEntry(EVT_SHIFT_END, Time(6, 0, 8)));
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:08;W;17;-10;"});
    EXPECT_EQ(Seconds(TimeOf(1)), 7);
    EXPECT_EQ(Warnings().GetWords(), (std::vector<WORD>{1, 1}));
}

} // namespace
