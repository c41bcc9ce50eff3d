// The service-counter object: the counter record in ZMCycles.ini (working copy beside ZDcs.ini,
// backup copy; only this machine's copy adopted), its run-time texts, the shift totals, resets
// from the HMI bit field with their "V" lines, the counter table of a real shift sheet, and a
// save killed half-way. Python's configparser reads the file as an outside program.
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/ServiceCounterObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "platform/win/Profile.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace dotest;

// Machine 700 (M01, SerialNo 700-4711) with 20 service counters, the table at Q70 of the sheet
// fixture (lifetime cells P66 and P67), total-time group 3 in B18, the backup in T:\DCS\Backup.
class ServiceCounterTest : public DataObjTest
{
  protected:
    void SetUp() override
    {
        DataObjTest::SetUp();
        SetKey("Version_1_2", "ProcessServiceIntervalCounter", "1");
        SetKey("general", "ServiceIntervalCounters", "20");
        SetKey("general", "BackupPath", "T:\\DCS\\Backup");
        SetKey("VisiWin", "ServiceBitmap", "$$$.Service.Bitmap");
        SetKey("VisiWin", "ServiceComment", "$$$.Service.Comment%%");
        SetKey("VisiWin", "BrandChangeBit", "$$$.Brand.ChangeBit");
        SetKey("Data_xls", "ServiceCounters", "Q70");
        ReloadIni();
        drive.Write("DCS/Backup/readme.txt", "backup folder");
        InstallServiceCounterObjFactory();
        link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{0});
        link->values["700.Service.Bitmap"] = Words({0, 0, 0});
    }
    void TearDown() override
    {
        machine.reset();
        DataObjTest::TearDown();
    }
    // The machine with its service-counter object, the Cycles variable checked in (as the
    // production object does), the HMI started and a new shift's sheet.
    CServiceCounterObj& Make()
    {
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
        machine->CUsesVisiVars::CheckInVars("$$$.Counter.Cycles", 0, 1, 0);
        machine->ProcessEvent(tagEventEntry(EVT_VISI_START));
        OpenSheet();
        machine->ProcessEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES));
        machine->ProcessEvent(tagEventEntry(EVT_SHIFT_START));
        return Counter();
    }
    CServiceCounterObj& Counter()
    {
        for (std::size_t i = 0; i < machine->GetDataObjCount(); ++i)
            if (auto* p = dynamic_cast<CServiceCounterObj*>(machine->GetDataObj(i))) return *p;
        throw std::logic_error("no service-counter object");
    }
    fs::path Working() const { return drive.Native() / "DCS" / "ZMCycles.ini"; }
    fs::path Backup() const { return drive.Native() / "DCS" / "Backup" / "ZMCycles.ini"; }
    static void WriteCopy(const fs::path& p, const std::string& type, const std::string& serial, long long cycles,
                          const std::string& runtime, const std::string& extra = {})
    {
        std::ofstream(p, std::ios::binary) << "[M01]\r\nType=" << type << "\r\nSerialNo=" << serial
                                           << "\r\nTotalRuntime=" << runtime << "\r\nTotalCycles=" << cycles << "\r\n"
                                           << extra;
        dcs::win::FlushProfileCache();
    }
    // The machine's section as Python's configparser (keys as written) reads it: "key=value".
    static std::vector<std::string> ConfigParser(const fs::path& p)
    {
        const char* script = "import configparser, sys\n"
                             "c = configparser.ConfigParser(interpolation=None)\n"
                             "c.optionxform = str\n"
                             "c.read(sys.argv[1], encoding='latin-1')\n"
                             "for k, v in c['M01'].items():\n"
                             "    print('%s=%s' % (k, v))\n";
        const auto r = dcs::testkit::RunPython(script, {p.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void Tick() { machine->ProcessEvent(tagEventEntry(EVT_TIMER)); }
    void SetShiftRuntime(double days) { sheet->SetValue(tagZarvoVARIANT(days, ZV_DOUBLE), CRef("B18")); }
    std::vector<ErrorSeen> ReportedNo(long n) const
    {
        std::vector<ErrorSeen> out;
        for (const auto& e : Reported())
            if (e.lErrorNo == n) out.push_back(e);
        return out;
    }

    std::unique_ptr<CMachineDataObj> machine;
};

TEST_F(ServiceCounterTest, RunTimeTextsRoundToTheNearestSecond)
{
    const double s = 1.0 / 86400.0;
    struct Case {
        double days;
        const char* plain;
        const char* padded;
    };
    const Case cases[] = {
        {1.5 - 0.25 * s, "1:12:0:0", "01:12:00:00"},
        {1.5 - 0.75 * s, "1:11:59:59", "01:11:59:59"},
        {2.0 / 24.0, "0:2:0:0", "00:02:00:00"},
        {0.0, "0:0:0:0", "00:00:00:00"},
        {-(1.0 + 3600.0 * s), "-1:-1:0:0", "-1:-1:00:00"},
        {400.0 + 59.6 * s, "400:0:1:0", "400:00:01:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(CServiceCounterObj::FormatRuntime(COleDateTimeSpan(c.days), false), c.plain);
        EXPECT_EQ(CServiceCounterObj::FormatRuntime(COleDateTimeSpan(c.days), true), c.padded);
        const auto back = CServiceCounterObj::ParseRuntime(c.padded);
        ASSERT_TRUE(back.has_value());
        EXPECT_NEAR(static_cast<double>(*back), c.days, 0.6 * s);
    }
    // Texts that are not four numbers; a span beyond the valid range is invalid.
    for (const char* bad : {"", "1:2:3", "1:2:3:4:5", "a:0:0:0", "1::0:0", "1:2:3:4x"})
        EXPECT_FALSE(CServiceCounterObj::ParseRuntime(bad).has_value()) << bad;
    EXPECT_EQ(CServiceCounterObj::ParseRuntime(std::string(80, '1')), std::nullopt);
    EXPECT_EQ(CServiceCounterObj::ParseRuntime("3615898:0:0:0")->GetStatus(), COleDateTimeSpan::invalid);
    EXPECT_EQ(CServiceCounterObj::ParseRuntime("-3615897:0:0:0")->GetStatus(), COleDateTimeSpan::valid);
}

TEST_F(ServiceCounterTest, FirstStartReportsBothCopiesAndTheFirstShiftEndWritesAFileConfigParserReads)
{
    CServiceCounterObj& obj = Make();
    // The working copy lies beside ZDcs.ini, whatever the process's folder.
    EXPECT_EQ(obj.GetWorkingCopy(), GetDcsProgramFolder() + "ZMCycles.ini");
    const auto fours = ReportedNo(4);
    ASSERT_EQ(fours.size(), 2u);
    EXPECT_NE(fours[0].strExtMsg.find(obj.GetWorkingCopy()), std::string::npos) << fours[0].strExtMsg;
    EXPECT_NE(fours[1].strExtMsg.find(obj.GetBackupCopy()), std::string::npos) << fours[1].strExtMsg;
    EXPECT_EQ(obj.GetCounterRecord().Lines.size(), 20u);
    EXPECT_EQ(obj.GetCounterRecord().TotalCycles, 0);
    EXPECT_FALSE(fs::exists(Working()));

    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{1234});
    SetShiftRuntime(0.25);
    machine->ProcessEvent(tagEventEntry(EVT_BEFORE_SHIFT_END));
    ASSERT_TRUE(fs::exists(Working()));
    const auto keys = ConfigParser(Working());
    ASSERT_EQ(keys.size(), 25u);
    EXPECT_EQ(keys[0], "Type=700");
    EXPECT_EQ(keys[1], "SerialNo=700-4711");
    EXPECT_EQ(keys[2].rfind("LastUpdate=", 0), 0u);
    EXPECT_EQ(keys[3], "TotalRuntime=0:6:0:0");
    EXPECT_EQ(keys[4], "TotalCycles=1234");
    EXPECT_EQ(keys[5].rfind("001=00:00:00:00; 0; ", 0), 0u) << keys[5];
    EXPECT_EQ(keys[24].rfind("020=", 0), 0u);
    EXPECT_EQ(ReadText(Working()), ReadText(Backup()));
    // A brand change adds the cycles only.
    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{6});
    machine->ProcessEvent(tagEventEntry(EVT_BEFORE_BRAND_CHANGE));
    EXPECT_EQ(obj.GetCounterRecord().TotalCycles, 1240);
    EXPECT_NEAR(static_cast<double>(obj.GetCounterRecord().TotalRuntime), 0.25, 1e-9);
    EXPECT_EQ(ReportedNo(4).size(), 2u);
    EXPECT_EQ(Reported().size(), 2u);
}

TEST_F(ServiceCounterTest, OnlyThisMachinesCopyIsAdoptedAndOfTwoTheOneWithMoreCycles)
{
    struct Case {
        const char* name;
        const char* workingSerial; // null: no working copy
        long long workingCycles;
        const char* backupSerial; // null: no backup copy
        long long backupCycles;
        long long adoptedCycles;
        double adoptedDays;
        std::size_t reports;
    };
    const Case cases[] = {
        {"backup has more", "700-4711", 100, "700-4711", 200, 200, 2.0, 0},
        {"equal: working", "700-4711", 150, "700-4711", 150, 150, 1.0, 0},
        {"other machine's working copy with more", "700-9999", 500, "700-4711", 100, 100, 2.0, 1},
        {"no backup", "700-4711", 300, nullptr, 0, 300, 1.0, 1},
        {"none of this machine", "700-9999", 500, "701-0815", 700, 0, 0.0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBasicError::ClearErrorList();
        fs::remove(Working());
        fs::remove(Backup());
        if (c.workingSerial) WriteCopy(Working(), "700", c.workingSerial, c.workingCycles, "1:0:0:0");
        if (c.backupSerial) WriteCopy(Backup(), "700", c.backupSerial, c.backupCycles, "2:0:0:0");
        CServiceCounterObj& obj = Make();
        EXPECT_EQ(obj.GetCounterRecord().TotalCycles, c.adoptedCycles);
        EXPECT_NEAR(static_cast<double>(obj.GetCounterRecord().TotalRuntime), c.adoptedDays, 1e-9);
        EXPECT_EQ(ReportedNo(4).size(), c.reports);
        machine.reset();
    }
}

TEST_F(ServiceCounterTest, ResetBitsCloseIntervalsWriteVLinesAndTheBitmapBackAndBitsBeyondNAreClearedOnce)
{
    WriteCopy(Working(), "700", "700-4711", 10000, "10:0:0:0",
              "018=01:00:00:00; 9000; 12/1/2026 6:00:00 AM; 00:00:00:00; 0; old\r\n");
    CServiceCounterObj& obj = Make();
    ASSERT_EQ(obj.GetCounterRecord().Lines[17].CyclesAtReset, 9000);
    CBasicError::ClearErrorList();
    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{1000});
    link->values["700.Service.Comment01"] = tagZarvoVARIANT(std::string("Filter changed; by A"));
    link->values["700.Service.Comment18"] = tagZarvoVARIANT(std::string(" Belt"));
    SetShiftRuntime(0.5);
    // Bit 0 of element 0 and bit 1 of element 1 (counters 1 and 18); bit 4 of element 1 and bit
    // 15 of element 2 name counters 21 and 48, which do not exist.
    link->values["700.Service.Bitmap"] = Words({0x0001, 0x0012, 0x8000});
    dcs::clock::SetClockForTest(At(6, 30, 0));
    Tick();

    EXPECT_EQ(sheetFiles.back()->history,
              (std::vector<std::string>{"06:30:00;V;1;11000;10:12:00:00;Filter changed; by A;",
                                        "06:30:00;V;18;2000;09:12:00:00; Belt;"}));
    ASSERT_FALSE(link->writes.empty());
    EXPECT_EQ(link->writes.back().first, "700.Service.Bitmap");
    EXPECT_EQ(link->writes.back().second.vecInt, (std::vector<LONG>{0, 0, 0}));
    const auto beyond = ReportedNo(11);
    ASSERT_EQ(beyond.size(), 1u);
    EXPECT_NE(beyond[0].strExtMsg.find("21,48"), std::string::npos) << beyond[0].strExtMsg;
    // The lifetime cells and the closed intervals in the sheet.
    EXPECT_EQ(sheet->GetValue(CRef("P67")), tagZarvoVARIANT(11000.0, ZV_DOUBLE));
    EXPECT_NEAR(sheet->GetValue(CRef("P66")).dblVal, 10.5, 1e-9);
    EXPECT_NEAR(sheet->GetValue(CRef("T70")).dblVal, 10.5, 1e-9);
    EXPECT_EQ(sheet->GetValue(CRef("U87")), tagZarvoVARIANT(2000.0, ZV_DOUBLE));
    EXPECT_EQ(sheet->GetValue(CRef("V87")).sText, " Belt");
    EXPECT_EQ(sheet->GetValue(CRef("S70")), tagZarvoVARIANT(Time(6, 30, 0)));

    // The next tick: nothing reset or reported again; the counters run from their resets.
    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{1100});
    SetShiftRuntime(0.75);
    Tick();
    EXPECT_EQ(sheetFiles.back()->history.size(), 2u);
    EXPECT_EQ(ReportedNo(11).size(), 1u);
    EXPECT_EQ(sheet->GetValue(CRef("R70")), tagZarvoVARIANT(100.0, ZV_DOUBLE));
    EXPECT_EQ(sheet->GetValue(CRef("R87")), tagZarvoVARIANT(100.0, ZV_DOUBLE));
    EXPECT_NEAR(sheet->GetValue(CRef("Q87")).dblVal, 0.25, 1e-9);
    EXPECT_EQ(sheet->GetValue(CRef("R71")), tagZarvoVARIANT(0.0, ZV_DOUBLE)); // never reset: not written

    // The file: the comment up to its first ";" comes back, a leading blank stays.
    const auto keys = ConfigParser(Working());
    EXPECT_NE(std::find(keys.begin(), keys.end(),
                        "001=10:12:00:00; 11000; 12/17/2026 6:30:00 AM; 10:12:00:00; 11000; Filter changed; by A"),
              keys.end());
    CServiceCounterObj::_FileInfo again;
    obj.ReadINIFile(0, obj.GetWorkingCopy(), again);
    EXPECT_EQ(again.Lines[0].Comment, "Filter changed");
    EXPECT_EQ(again.Lines[17].Comment, " Belt");
    EXPECT_EQ(again.Lines[17].CyclesAtReset, 11000);
    EXPECT_NEAR(static_cast<DATE>(again.Lines[0].LastReset), static_cast<DATE>(Time(6, 30, 0)), 1e-8);
    EXPECT_NEAR(static_cast<double>(again.Lines[17].LastIntervalRuntime), 9.5, 1e-6);
}

// The operator sets the reset bit of counter 18 (element 1) right after the tick has read the
// bitmap for counter 1 (element 0): where the HMI link writes single elements only element 0 is
// written back and counter 18 is reset at the next tick; a link that writes whole values only
// still gets the whole bitmap.
class ServiceCounterBitmapRaceTest : public ServiceCounterTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ServiceCounterBitmapRaceTest, ABitSetAfterTheReadIsKeptWhereTheLinkWritesSingleElements)
{
    const bool bElementWrites = GetParam();
    link->bElementWrites = bElementWrites;
    Make();
    link->values["700.Service.Bitmap"] = Words({0x0001, 0, 0});
    bool bOperatorPending = true;
    link->afterRead = [&](const std::string& name) {
        if (name != "700.Service.Bitmap" || !bOperatorPending) return;
        bOperatorPending = false;
        link->values[name].vecInt[1] = 0x0002;
    };
    dcs::clock::SetClockForTest(At(6, 30, 0));
    Tick();
    EXPECT_FALSE(bOperatorPending);
    EXPECT_EQ(link->values["700.Service.Bitmap"].vecInt,
              bElementWrites ? std::vector<LONG>({0, 0x0002, 0}) : std::vector<LONG>({0, 0, 0}));
    if (bElementWrites) {
        EXPECT_EQ(link->elementWrites, (std::vector<std::pair<std::string, long>>{{"700.Service.Bitmap", 0}}));
    }
    ASSERT_EQ(sheetFiles.back()->history.size(), 1u);

    Tick();
    EXPECT_EQ(link->values["700.Service.Bitmap"].vecInt, (std::vector<LONG>{0, 0, 0}));
    ASSERT_EQ(sheetFiles.back()->history.size(), bElementWrites ? 2u : 1u);
    if (bElementWrites) {
        EXPECT_EQ(sheetFiles.back()->history[1].rfind("06:30:00;V;18;", 0), 0u);
    }
    EXPECT_TRUE(ReportedNo(11).empty());
}

INSTANTIATE_TEST_SUITE_P(LinkKinds, ServiceCounterBitmapRaceTest, ::testing::Bool());

TEST_F(ServiceCounterTest, ReadingKeepsFieldsUpToTheFirstEmptyOneAndTakesBadRunTimeTextsAsZero)
{
    CServiceCounterObj& obj = Make();
    CBasicError::ClearErrorList();
    WriteCopy(Working(), "700", "700-4711", 42, "abc",
              "001=01:00:00:00; ; 12/1/2026 6:00:00 AM; 00:02:00:00; 5; lost\r\n"
              "002=xx; 7; 12/1/2026 6:00:00 AM; 00:02:00:00; 5; kept\r\n"
              "021=beyond the counters\r\n");
    CServiceCounterObj::_FileInfo r;
    obj.ReadINIFile(0, obj.GetWorkingCopy(), r);
    EXPECT_TRUE(r.bRead);
    EXPECT_EQ(r.TotalCycles, 42);
    EXPECT_EQ(static_cast<double>(r.TotalRuntime), 0.0);
    EXPECT_NEAR(static_cast<double>(r.Lines[0].RuntimeAtReset), 1.0, 1e-9);
    EXPECT_EQ(r.Lines[0].CyclesAtReset, 0);
    EXPECT_EQ(r.Lines[0].LastIntervalCycles, 0);
    EXPECT_EQ(r.Lines[0].Comment, "");
    EXPECT_EQ(r.Lines[1].CyclesAtReset, 7);
    EXPECT_EQ(r.Lines[1].Comment, "kept");
    EXPECT_EQ(ReportedNo(23).size(), 2u); // "abc" and "xx"
    // A save keeps the key of a counter beyond N where it was.
    machine->ProcessEvent(tagEventEntry(EVT_BEFORE_SHIFT_END));
    EXPECT_EQ(dcs::win::ReadProfileString(Working().string(), "M01", "021"), "beyond the counters");
}

TEST_F(ServiceCounterTest, UnreadableCyclesAreNotAddedAndReportedOnce)
{
    link->unknown.insert("700.Counter.Cycles");
    CServiceCounterObj& obj = Make();
    CBasicError::ClearErrorList();
    SetShiftRuntime(0.5);
    Tick();
    Tick();
    machine->ProcessEvent(tagEventEntry(EVT_BEFORE_SHIFT_END));
    EXPECT_EQ(obj.GetCounterRecord().TotalCycles, 0);
    EXPECT_NEAR(static_cast<double>(obj.GetCounterRecord().TotalRuntime), 0.5, 1e-9);
    const auto missing = ReportedNo(57);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].strExtMsg.find("700.Counter.Cycles"), std::string::npos) << missing[0].strExtMsg;
}

// The shift's run time cannot be read while the shift's files wait for space (a full disk): that
// cause was listed, the missing cell is not; once the files are there, a missing cell is listed.
TEST_F(ServiceCounterTest, TheRunTimeCellOfShiftFilesWaitingForSpaceIsNotReported)
{
    Make();
    CBasicError::ClearErrorList();
    CXlsSheet* pSheet = sheetFiles.back()->pSheet;
    sheetFiles.back()->pSheet = nullptr;
    sheetFiles.back()->bPending = true;
    Tick();
    Tick();
    EXPECT_TRUE(ReportedNo(57).empty());
    sheetFiles.back()->bPending = false;
    Tick();
    EXPECT_EQ(ReportedNo(57).size(), 1u);
    sheetFiles.back()->pSheet = pSheet;
}

// The HMI stops before the service does (every orderly end): the ticks in between find no HMI
// link, report nothing and leave the lifetime cells as the last tick with the link wrote them.
TEST_F(ServiceCounterTest, TicksWithoutTheHmiLinkReportNothingAndKeepTheCells)
{
    WriteCopy(Working(), "700", "700-4711", 10000, "10:0:0:0");
    Make();
    CBasicError::ClearErrorList();
    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{250});
    SetShiftRuntime(0.5);
    Tick();
    ASSERT_EQ(sheet->GetValue(CRef("P67")), tagZarvoVARIANT(10250.0, ZV_DOUBLE));

    machine->ProcessEvent(tagEventEntry(EVT_VISI_STOP));
    regSite.bConnected = false;
    link->unknown.insert("700.Counter.Cycles");
    link->values.erase("700.Counter.Cycles");
    Tick();
    Tick();
    for (const auto& e : Reported())
        ADD_FAILURE() << "reported " << e.lErrorNo << " in " << e.strFunction << ": " << e.strExtMsg;
    EXPECT_EQ(sheet->GetValue(CRef("P67")), tagZarvoVARIANT(10250.0, ZV_DOUBLE));
    EXPECT_NEAR(sheet->GetValue(CRef("P66")).dblVal, 10.5, 1e-9);
}

// Between the HMI's stop event and the moment its link goes (the runtime drops it a moment
// later, while ticks still come) a tick reads no HMI variable: a read there would race the link's
// end and list a read without connection.
TEST_F(ServiceCounterTest, TicksAfterTheHmiStopEventReadNoVariableWhileTheLinkStillStands)
{
    WriteCopy(Working(), "700", "700-4711", 10000, "10:0:0:0");
    Make();
    CBasicError::ClearErrorList();
    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{250});
    SetShiftRuntime(0.5);
    Tick();
    ASSERT_EQ(sheet->GetValue(CRef("P67")), tagZarvoVARIANT(10250.0, ZV_DOUBLE));

    std::vector<std::string> reads;
    link->afterRead = [&reads](const std::string& name) { reads.push_back(name); };
    machine->ProcessEvent(tagEventEntry(EVT_VISI_STOP));
    ASSERT_TRUE(regSite.bConnected);
    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{280});
    Tick();
    EXPECT_EQ(reads, std::vector<std::string>{});
    EXPECT_TRUE(Reported().empty());
    EXPECT_EQ(sheet->GetValue(CRef("P67")), tagZarvoVARIANT(10250.0, ZV_DOUBLE));

    // A new start of the HMI reads again.
    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{300});
    machine->ProcessEvent(tagEventEntry(EVT_VISI_START));
    Tick();
    EXPECT_FALSE(reads.empty());
    EXPECT_EQ(sheet->GetValue(CRef("P67")), tagZarvoVARIANT(10300.0, ZV_DOUBLE));
    link->afterRead = nullptr;
}

TEST_F(ServiceCounterTest, AKilledSaveLeavesReadableCopiesOfThisMachine)
{
    CServiceCounterObj& obj = Make();
    link->values["700.Counter.Cycles"] = tagZarvoVARIANT(LONG{3});
    SetShiftRuntime(0.01);
    machine->ProcessEvent(tagEventEntry(EVT_BEFORE_SHIFT_END)); // both copies exist
    for (int delayUs : {2000, 7000, 15000, 30000}) {
        SCOPED_TRACE(delayUs);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Saves without end, each with other totals, until it is killed.
            const tagEventEntry e(EVT_BEFORE_BRAND_CHANGE);
            for (;;)
                obj.AddShiftTotals(&e);
        }
        ::usleep(static_cast<useconds_t>(delayUs));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        dcs::win::FlushProfileCache();
        for (const fs::path& p : {Working(), Backup()}) {
            const auto keys = ConfigParser(p);
            ASSERT_EQ(keys.size(), 25u) << p;
            EXPECT_EQ(keys[0], "Type=700");
            CServiceCounterObj::_FileInfo r;
            obj.ReadINIFile(0, p.string(), r);
            EXPECT_EQ(r.SerialNo, "700-4711");
            EXPECT_GE(r.TotalCycles, 3);
            EXPECT_EQ(r.TotalCycles % 3, 0);
        }
    }
}

} // namespace
