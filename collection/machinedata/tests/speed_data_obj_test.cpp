// The speed object over real result files: the current speed and the "S" lines in and out of
// RUN, the range of a speed at and around the limits, a single range, the window maximum, and
// the range labels of a new sheet.
#include "collection/machinedata/SpeedDataObj.h"
#include "collection/machinedata/StatusDataObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using namespace statfix;

const std::string kStatus = "700.Machine.Status";
const std::string kSpeed = "700.Machine.Speed";

// Range k (1-based): time in B(19+k), label in A(19+k).
std::string TimeOf(int k)
{
    return "B" + std::to_string(19 + k);
}
std::string LabelOf(int k)
{
    return "A" + std::to_string(19 + k);
}

class SpeedTest : public StatDataTest
{
  protected:
    void SetUp() override
    {
        StatDataTest::SetUp();
        // Four ranges: up to 100, up to 200, up to 300, above.
        global->cells = {{"B30", 100}, {"B31", 200}, {"B32", 300}};
        // The status object checks the Status variable in.
        InstallStatusDataObjFactory();
        InstallSpeedDataObjFactory();
    }
    CSpeedDataObj& Speed() { return Obj<CSpeedDataObj>(); }
    void Start()
    {
        StartShift(Time(6, 0, 0));
        NewHistory();
    }
    void Run(LONG lSpeed, const COleDateTime& t)
    {
        link.values[kSpeed] = tagZarvoVARIANT(lSpeed);
        Tick(t);
    }
    std::string Text(const std::string& strCell)
    {
        tagZarvoVARIANT v = CellValue(strCell);
        return v.GetAsString();
    }
};

TEST_F(SpeedTest, OutOfRunTheSpeedIsZeroNoTimeIsBookedAndTheLinesMarkOnlyRangeChanges)
{
    link.values[kStatus] = tagZarvoVARIANT(LONG{3});
    link.values[kSpeed] = tagZarvoVARIANT(LONG{150});
    Start();
    Tick(Time(6, 0, 5));
    EXPECT_EQ(Long("F5"), 0);
    for (int k = 1; k <= 4; ++k)
        EXPECT_EQ(Seconds(TimeOf(k)), 0);
    // No range since the shift start: nothing changed.
    EXPECT_TRUE(NewHistory().empty());
    Change(kStatus, 1, Time(6, 0, 8));
    NewHistory();
    Tick(Time(6, 0, 10));
    Tick(Time(6, 0, 15));
    EXPECT_EQ(Long("F5"), 150);
    EXPECT_EQ(Seconds(TimeOf(2)), 10);
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:10;S;2; ; ;;"});
    Change(kStatus, 4, Time(6, 0, 18));
    NewHistory();
    Tick(Time(6, 0, 20));
    EXPECT_EQ(Long("F5"), 0);
    EXPECT_EQ(Seconds(TimeOf(2)), 10);
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:20;S;0; ; ;;"});
}

TEST_F(SpeedTest, ASpeedBelongsToTheRangeOfTheFirstLimitItDoesNotExceed)
{
    Start();
    const struct {
        LONG speed;
        int range;
    } cases[] = {{1, 1}, {100, 1}, {101, 2}, {200, 2}, {300, 3}, {301, 4}, {30000, 4}};
    int nSecond = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        const long before = Seconds(TimeOf(c.range));
        Run(c.speed, Time(6, 0, ++nSecond));
        EXPECT_EQ(Seconds(TimeOf(c.range)), before + 1);
        EXPECT_EQ(Speed().GetLastRange(), c.range - 1);
    }
}

TEST_F(SpeedTest, WithOneRangeEveryPositiveSpeedIsRangeOneAndNoLimitIsRead)
{
    SetKey("M01", "SpeedRanges", "1");
    Start();
    EXPECT_EQ(Text(LabelOf(1)), "           1 -    ");
    global->reads = 0;
    Run(5000, Time(6, 0, 3));
    EXPECT_EQ(Seconds(TimeOf(1)), 3);
    EXPECT_EQ(global->reads, 0u);
    EXPECT_EQ(NewHistory(), std::vector<std::string>{"06:00:03;S;1; ; ;;"});
}

TEST_F(SpeedTest, ANewSheetGetsTheLabelsOfTheRanges)
{
    Start();
    EXPECT_EQ(Text(LabelOf(1)), "          1 - 100");
    EXPECT_EQ(Text(LabelOf(2)), "        101 - 200");
    EXPECT_EQ(Text(LabelOf(3)), "        201 - 300");
    EXPECT_EQ(Text(LabelOf(4)), "         301 -    ");
}

TEST_F(SpeedTest, OnlyASpeedHeldOverTheWholeWindowRaisesTheMaximum)
{
    Start();
    int nSecond = 0;
    for (int i = 0; i < CSpeedDataObj::WINDOW; ++i)
        Run(100, Time(6, 0, 0) + COleDateTimeSpan(++nSecond / 86400.0));
    EXPECT_EQ(Long("F4"), 100);
    // A short peak.
    for (int i = 0; i < 5; ++i)
        Run(250, Time(6, 0, 0) + COleDateTimeSpan(++nSecond / 86400.0));
    Run(100, Time(6, 0, 0) + COleDateTimeSpan(++nSecond / 86400.0));
    EXPECT_EQ(Long("F4"), 100);
    // Held for one tick less than the window: not yet.
    for (int i = 0; i < CSpeedDataObj::WINDOW - 1; ++i)
        Run(180, Time(6, 0, 0) + COleDateTimeSpan(++nSecond / 86400.0));
    EXPECT_EQ(Long("F4"), 100);
    Run(200, Time(6, 0, 0) + COleDateTimeSpan(++nSecond / 86400.0));
    EXPECT_EQ(Long("F4"), 180);
    // The same range on every tick wrote one line per change of range.
    EXPECT_EQ(NewHistory().size(), 4u);
}

} // namespace
