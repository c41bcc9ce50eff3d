// The machine's result files over real files of the example installation (d700.xls through the
// spreadsheet library, CSV templates written here): the scan of the shift directories, the new
// shift's files, the speed-range texts and clock-change line, and the client side: addresses
// claimed, links started, values read and written.
#include "collection/core/Ini.h"
#include "collection/core/ServerRequestList.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "foundation/SafeArrayUtil.h"
#include "platform/base/Text.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"
#include "platform/win/FileSeamTest.h"

#include <algorithm>

namespace
{

using namespace mdfake;

using mdfiles::CFilesSite;

// The global sheet's cells: the speed table of machine 1 and nothing else.
class CGlobalCells : public CProcessFetch
{
  public:
    // Answers just for LOC_GLOBAL_XLS and returns false for other kinds, leaving v as it was. A
    // cell absent from the map reads as the whole number 0 and still counts as answered, so a test
    // fills in only the cells it cares about.
    bool FetchValue(const tagValueLocation& l, tagZarvoVARIANT& v) override
    {
        if (l.nKind != LOC_GLOBAL_XLS) return false;
        const auto it = cells.find(l.strName);
        v = it == cells.end() ? tagZarvoVARIANT(LONG{0}) : tagZarvoVARIANT(it->second);
        return true;
    }
    // Keyed by cell name in the form CRef::GetName gives, for example "G3". Tests may fill it
    // after the machine exists, because it is looked up at each fetch.
    std::map<std::string, LONG> cells;
};

// A requester without a thread of its own. The tests therefore look at request states and results
// directly through the request list.
class CNoThreadOwner : public CRequestOwner
{
  public:
    DWORD GetOwnerThreadId() const override { return 0; }
    std::string GetOwnerName() const override { return "Das1|DCOM"; }
};

// CRef counts rows and columns from 0: "G2" is row 1, column 6, so adding one row gives row 2,
// column 6, whose name is "G3".
std::string Below(const std::string& strCell)
{
    const CRef cell(strCell);
    return CRef(cell.m_nRow + 1, cell.m_nColumn).GetName();
}

// Twelve lines, so the first line added to a copy is row 13. Row 9 holds the count 12 in column B,
// and column B of the other rows reads "b"; tests below rely on these positions.
const std::string kTemplate = "h1;b;c;d;\nh2;b;c;d;\nh3;b;c;d;\nh4;b;c;d;\nh5;b;c;d;\nh6;b;c;d;\nh7;b;c;d;\nh8;b;c;d;\n"
                              "Lines;12;c;d;\nh10;b;c;d;\nh11;b;c;d;\nh12;b;c;d;\n";

class MachineFilesTest : public MachineTest
{
  protected:
    // Puts the site, the templates and the settings in place but makes no machine. A test can
    // still add files or change keys before it calls MakeMachine, which is where the settings are
    // read.
    void SetUp() override
    {
        MachineTest::SetUp();
        SetMachineDataSite(&filesSite);
        InstallMachineFiles();
        fs::copy_file(fs::path(DCS_TEST_DIR) / "fixtures/d700.xls", Dcs() / "d700.xls");
        drive.Write("DCS/History.csv", kTemplate);
        drive.Write("DCS/Trend.csv", kTemplate);
        SetKey("general", "ArchivDir", "T:\\Archiv");
        SetKey("M01", "Topic", "line1");
        global = std::make_unique<CGlobalCells>();
    }
    // The machine goes first, while the global cells and the site it works with still exist; the
    // site pointer is cleared before filesSite itself is destroyed.
    void TearDown() override
    {
        machine.reset();
        global.reset();
        SetMachineDataSite(nullptr);
        MachineTest::TearDown();
    }
    fs::path Dcs() const { return drive.Native() / "DCS"; }
    // The cast is unchecked. It needs a machine that has already been made and whose files object
    // is a CMachineFiles.
    CMachineFiles& Files() { return static_cast<CMachineFiles&>(machine->GetFiles()); }
    // Index 0 is the machine whose settings stand under "M01". A failed ASSERT here leaves this
    // helper only, not the test that called it, so the calling test would go on without a machine.
    void MakeMachine()
    {
        ASSERT_EQ(ini->Init(), S_OK);
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
    }
    // A machine whose current shift has its three files (made from the templates).
    void MakeMachineWithFiles()
    {
        MakeMachine();
        Files().CreateNewShiftFiles();
        ASSERT_TRUE(Files().HasCurrentShiftFiles());
    }

    CFilesSite filesSite;
    std::unique_ptr<CGlobalCells> global;
    std::unique_ptr<CMachineDataObj> machine;
    CNoThreadOwner owner;
};

// ---------------------------------------------------------------------------------------------
// Shift directories and the new shift's files
// ---------------------------------------------------------------------------------------------

TEST_F(MachineFilesTest, ScanCreatesAMissingDirectoryAndKnowsTheFilesByTheirFirstLetterInAnyCase)
{
    drive.Write("DCS/Shift.1/D700_170126_A1.xls", ReadText(Dcs() / "d700.xls"));
    drive.Write("DCS/Shift.1/H700_170126_A1.csv", kTemplate);
    drive.Write("DCS/Shift.1/T700_170126_A1.csv", kTemplate);
    // This name begins with the spreadsheet letter too, but the file is empty. The set for this
    // directory must end up with d700_010124_A1.xls instead, as checked below.
    drive.Write("DCS/Shift.3/dMACH_010124_A1.xls", "");
    // An older shift's spreadsheet of another layout (the sheet fixture).
    drive.Write("DCS/Shift.3/d700_010124_A1.xls", ReadText(std::string(DCS_TEST_DIR) + "/fixtures/sheet.xls"));
    drive.Write("DCS/Shift.3/h700_010124_A1.csv", kTemplate);
    // The first letter x stands for none of the three kinds, so the file is passed over and the
    // set's Trend keeps an empty name.
    drive.Write("DCS/Shift.3/x700_010124_A1.csv", kTemplate);
    MakeMachine();
    CMachineFiles& files = Files();
    // Directory Shift.N becomes set N - 1: Shift.1 is set 0, the current shift, and Shift.3 is set
    // 2.
    ASSERT_EQ(files.GetSetCount(), 3u);
    EXPECT_TRUE(fs::is_directory(Dcs() / "Shift.2"));
    EXPECT_TRUE(files.HasCurrentShiftFiles());
    // The directory just created is empty. Its set exists all the same, with a null sheet and
    // empty CSV names, so callers have to test the sheet pointer before using it.
    EXPECT_EQ(files.GetSet(1).spSheet, nullptr);
    EXPECT_TRUE(files.GetSet(1).History.GetFileName().empty());
    ASSERT_NE(files.GetSet(2).spSheet, nullptr);
    EXPECT_NE(files.GetSet(2).spSheet->GetFileName().find("d700_010124_A1.xls"), std::string::npos);
    EXPECT_NE(files.GetSet(2).History.GetFileName().find("h700_010124_A1.csv"), std::string::npos);
    EXPECT_TRUE(files.GetSet(2).Trend.GetFileName().empty());
    // A CSV file carries the topic and set index under which its values are addressed. Files in
    // Shift.3 must therefore carry 2, not their position among the files found.
    EXPECT_EQ(files.GetSet(2).History.m_Result.nNumber, 2);
    EXPECT_EQ(files.GetSet(0).History.m_Result.strName, "line1");
    // Each file is read through its own index.
    tagZarvoVARIANT v;
    // The two spreadsheets have different contents: B9 is text in set 0 and C3 is 5 in set 2. An
    // answer from the wrong set would show in one of the two checks.
    ASSERT_TRUE(machine->FetchValue(tagValueLocation(LOC_DATA_XLS, "line1", 0, "B9"), v));
    EXPECT_EQ(v.nKind, ZV_TEXT);
    ASSERT_TRUE(machine->FetchValue(tagValueLocation(LOC_DATA_XLS, "line1", 2, "C3"), v));
    EXPECT_EQ(v.GetAsString(), "5");
}

TEST_F(MachineFilesTest, NewShiftFilesComeFromTheTemplatesAndAnExistingFileIsContinued)
{
    // The current shift's history file is already there (a machine added while the others run).
    drive.Write("DCS/Shift.1/H700_170126_A1.csv", kTemplate + "06:00:00;A;1 ;x ;    ;\n");
    MakeMachine();
    Files().CreateNewDataFiles();
    EXPECT_TRUE(fs::exists(Dcs() / "Shift.1/D700_170126_A1.xls"));
    EXPECT_EQ(ReadText(Dcs() / "Shift.1/T700_170126_A1.csv"), kTemplate);
    // Copying the template over the file would lose the 06:00:00 line. The two files that were
    // absent are still made, so the existence test applies to each file and not to the shift as a
    // whole.
    EXPECT_EQ(ReadText(Dcs() / "Shift.1/H700_170126_A1.csv"), kTemplate + "06:00:00;A;1 ;x ;    ;\n");
    EXPECT_TRUE(Errors().empty());
}

// A template that is not there ends in an exception and a stopped program state. This differs from
// a full disk, which leaves the files pending for a later tick.
TEST_F(MachineFilesTest, AMissingTemplateStopsTheServiceAndNamesItsPath)
{
    fs::remove(Dcs() / "History.csv");
    MakeMachine();
    try {
        Files().CreateNewDataFiles();
        ADD_FAILURE() << "no error";
    } catch (CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 2);
        // The message has to hold the path as the program forms it from its own folder, not the
        // native path under which the test keeps the file.
        EXPECT_NE(e.GetErrorInfo().strExtMsg.find(GetDcsProgramFolder() + "History.csv"), std::string::npos)
            << e.GetErrorInfo().strExtMsg;
    }
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
}

// ---------------------------------------------------------------------------------------------
// Cells and lines the machine writes itself
// ---------------------------------------------------------------------------------------------

TEST_F(MachineFilesTest, SpeedRangeTexts)
{
    MakeMachineWithFiles();
    // Two limits are enough for three ranges, since the last range is open upwards. The second
    // limit stands in the cell directly below the first.
    global->cells[machine->GetSpeedTableCell()] = 50;
    global->cells[Below(machine->GetSpeedTableCell())] = 120;
    // Each range begins one above the previous limit. With limits 50 and 120, three ranges give 1
    // to 50, 51 to 120, and 121 with no end; a single range uses no limit and starts at 1.
    struct Case {
        int nRanges;
        std::vector<std::string> texts; // A20, A21, ...
    } cases[] = {
        {0, {}},
        {1, {"           1 -    "}},
        {3, {"          1 -  50", "         51 - 120", "         121 -    "}},
    };
    // The texts go one column left of the SpeedRange cell, here into text cells of d700.xls.
    SetKey("Data_xls", "SpeedRange", "F30");
    // The number of ranges comes from the settings, so each case reads them again and builds a
    // fresh machine. That machine finds the shift files made at the start of the test on disk.
    for (const Case& c : cases) {
        SetKey("M01", "SpeedRanges", std::to_string(c.nRanges));
        ASSERT_EQ(ini->Init(), S_OK);
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
        Files().PrepareCurrentSheet();
        CXlsSheet* pSheet = Files().GetCurrentSheet();
        ASSERT_NE(pSheet, nullptr);
        // E30 is the cell left of F30, where the first text would go. Its content is kept because
        // a machine with no ranges must leave it alone.
        const std::string before = pSheet->GetValue(CRef("E30")).GetAsString();
        Files().FillSpeedRanges();
        if (c.texts.empty()) {
            EXPECT_EQ(pSheet->GetValue(CRef("E30")).GetAsString(), before);
        }
        // CRef(29, 4) is E30 counted from 0, and each further text stands one row lower, so the
        // third text is in E32.
        for (std::size_t k = 0; k < c.texts.size(); ++k)
            // (the file's reader drops trailing blanks)
            EXPECT_EQ(pSheet->GetValue(CRef(29 + static_cast<std::uint32_t>(k), 4)).GetAsString(),
                      std::string(dcs::base::TrimRight(c.texts[k])))
                << c.nRanges << " " << k;
    }
}

TEST_F(MachineFilesTest, ClockChangeLineCarriesTheRoundedSeconds)
{
    MakeMachineWithFiles();
    const COleDateTime old = Time(6, 0, 0);
    tagEventEntry entry(EVT_WRITE_SYS_TIME_CHANGED, old);
    entry.dtOldSysTime = old.m_dt;
    // These times count in days, so seconds are divided by 86400. The shift of 90.6 seconds is
    // written as 91.
    entry.dtNewSysTime = old.m_dt + 90.6 / 86400.0;
    Files().WriteSystemTimeChanged(entry);
    entry.dtNewSysTime = old.m_dt - 3.0 / 86400.0;
    Files().WriteSystemTimeChanged(entry);
    // Both lines carry the old clock time and a signed difference, new minus old: 91 forwards and
    // -3 backwards. They are checked in the memory buffer because nothing has written them to the
    // file yet.
    EXPECT_EQ(Files().GetSet(0).History.m_strBuffer, "06:00:00;T;91;-10;;\n06:00:00;T;-3;-10;;\n");

    // Automatic shift change off, the shift begun on the 14th: a line of the 15th has its date.
    class CDayBefore : public CShiftTimeSource
    {
      public:
        tagShiftTimeInfo GetShiftTimeInfo() const override
        {
            tagShiftTimeInfo info;
            info.bTimeOnly = false;
            info.tShiftStart = COleDateTime(2024, 3, 14, 22, 0, 0);
            return info;
        }
    } dayBefore;
    SetShiftTimeSource(&dayBefore);
    // Removes the two earlier lines so that the comparison sees the dated line alone.
    Files().GetSet(0).History.m_strBuffer.clear();
    entry.dtOldSysTime = COleDateTime(2024, 3, 15, 6, 0, 0).m_dt;
    entry.dtNewSysTime = entry.dtOldSysTime + 2.0 / 86400.0;
    Files().WriteSystemTimeChanged(entry);
    // Put back before dayBefore goes out of scope; otherwise the registered pointer would outlive
    // its object.
    SetShiftTimeSource(&timeOnly);
    EXPECT_EQ(Files().GetSet(0).History.m_strBuffer, "15.03.2024 06:00:00;T;2;-10;;\n");
}

// The shift control's items by number.
class CShiftItems : public CProcessFetch
{
  public:
    // Items 5, 7, 8 and 9 have real types: a number, a date and two times. The others return their
    // own number as text, so a cell reading "Item 6" shows which item reached it.
    bool FetchValue(const tagValueLocation& l, tagZarvoVARIANT& v) override
    {
        if (l.nKind != LOC_SHIFT_ITEM) return false;
        switch (l.nNumber) {
        case 5:
            v = tagZarvoVARIANT(LONG{1});
            break;
        case 7:
            v = tagZarvoVARIANT(COleDateTime(2026, 12, 17, 0, 0, 0));
            break;
        case 8:
        case 9:
            v = tagZarvoVARIANT(COleDateTime(2026, 12, 17, l.nNumber == 8 ? 6 : 14, 0, 0));
            break;
        default:
            v = tagZarvoVARIANT("Item " + std::to_string(l.nNumber));
        }
        return true;
    }
};

// What reaches the result dispatcher: "kind:item=value".
class CResultRecorder : public CProcessResults
{
  public:
    // Topic and set index are left out of the entry, so equal cells of different shifts look alike
    // here. The value is recorded in its text form, for example "5:B8=17.12.2026".
    void WriteResult(const tagValueLocation& l, const tagZarvoVARIANT& v) override
    {
        seen.push_back(std::to_string(l.nKind) + ":" + l.strItem + "=" + v.GetAsString());
    }
    // Looks for one exact entry anywhere in the list, because header filling writes many more
    // cells than a test names.
    bool Saw(const std::string& entry) const { return std::find(seen.begin(), seen.end(), entry) != seen.end(); }
    std::vector<std::string> seen;
};

// A full disk at the shift start: the cause is listed once ("disk full" with the file's path),
// the cells and lines of the missing files add no error on the ticks after, and the first tick
// with space makes the files; the shift's lines that waited in memory go into them.
TEST_F(MachineFilesTest, ShiftFilesThatAFullDiskKeptOutAreMadeOnALaterTick)
{
    namespace fault = dcs::win::seam::test;
    MakeMachine();
    CShiftItems items;
    // Errors of missing or unwritable files (the example's d700.xls lacks some header cells,
    // whose errors are not this test's).
    const auto fileErrors = [] {
        std::size_t n = 0;
        for (const auto& e : Errors())
            n += e.lErrorNo == 0 || e.lErrorNo == 2 || e.lErrorNo == 3 || e.lErrorNo == 27 || e.lErrorNo == 56;
        return n;
    };
    // Clears what making the machine may have reported, so that the count of one below belongs to
    // the shift start alone.
    CBasicError::ClearErrorList();
    fault::FailOperation(1, ENOSPC); // the first copy's file beside its target
    // Sent as an event, not as a direct call, because the events are what remember the pending
    // files and try again on timer ticks.
    machine->ProcessEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES));
    EXPECT_TRUE(fault::FaultHappened());
    EXPECT_FALSE(Files().HasCurrentShiftFiles());
    EXPECT_TRUE(Files().AreNewShiftFilesPending());
    EXPECT_FALSE(fs::exists(Dcs() / "Shift.1/D700_170126_A1.xls"));
    ASSERT_EQ(Errors().size(), 1u);
    // The message names the final target, although the operation made to fail is on the file
    // beside it.
    const std::string strDest = GetDcsProgramFolder() + "Shift.1\\D700_170126_A1.xls";
    EXPECT_NE(Errors().front().strExtMsg.find("disk full: " + strDest), std::string::npos)
        << Errors().front().strExtMsg;

    std::string strLines;
    for (int i = 1; i <= 3; ++i) {
        // The fault has to be armed again for each tick. FaultHappened then proves that the tick
        // really tried to make the files and was not skipped.
        fault::FailOperation(1, ENOSPC);
        machine->ProcessEvent(tagEventEntry(EVT_TIMER, COleDateTime(At(6, 0, i))));
        EXPECT_TRUE(fault::FaultHappened()) << i;
        tagZarvoVARIANT v;
        // Neither the read nor the write has a spreadsheet to go to. The return value is ignored
        // since only the error count matters here.
        machine->FetchValue(tagValueLocation(LOC_DATA_XLS, "line1", 0, "B9"), v);
        machine->WriteResult(tagValueLocation(LOC_DATA_XLS, "line1", 0, "B9"), tagZarvoVARIANT(LONG{1}));
        const std::string strLine = "06:00:0" + std::to_string(i) + ";A;" + std::to_string(i);
        machine->WriteResult(tagValueLocation(LOC_HISTORY, "line1", 0, "end"), tagZarvoVARIANT(strLine));
        // Appending closes the line with a semicolon and a line break, so "06:00:01;A;1" is
        // expected in the file as "06:00:01;A;1;" followed by CR LF.
        strLines += strLine + ";\r\n";
    }
    EXPECT_FALSE(Files().HasCurrentShiftFiles());
    // Still the one error from the shift start: three failed retries and the reads and writes
    // between them added nothing.
    EXPECT_EQ(fileErrors(), 1u);

    // Disarms the fault, so the next tick finds space again.
    fault::FailOperation(0);
    machine->ProcessEvent(tagEventEntry(EVT_TIMER, COleDateTime(At(6, 0, 10))));
    ASSERT_TRUE(Files().HasCurrentShiftFiles());
    EXPECT_FALSE(Files().AreNewShiftFilesPending());
    // The waiting lines reach the disk with this call. The search that follows takes them as one
    // block, so it also checks their order and that nothing stands between them.
    Files().WriteCurrentFiles();
    const std::string strHistory = ReadText(Dcs() / "Shift.1/H700_170126_A1.csv");
    EXPECT_NE(strHistory.find(strLines), std::string::npos) << strHistory;
    EXPECT_TRUE(fs::exists(Dcs() / "Shift.1/D700_170126_A1.xls"));
    EXPECT_EQ(fileErrors(), 1u);
}

TEST_F(MachineFilesTest, HeaderBlockGoesToTheSheetAndBothCsvFiles)
{
    MakeMachineWithFiles();
    CShiftItems items;
    CResultRecorder recorder;
    Files().FillHeaders();
    EXPECT_TRUE(Files().AreHeadersFilled());
    // (the example's d700.xls has no cells at B2-B5, so the sheet's copies cannot be checked
    // in the file; the CSV files take them)
    for (const char* kind : {"5", "6"}) {
        // The recorder puts the location kind before the colon; 5 and 6 are the kinds of the two
        // CSV files, while 1 is the spreadsheet.
        const std::string k = kind;
        EXPECT_TRUE(recorder.Saw(k + ":B2=Item 0")) << k;
        EXPECT_TRUE(recorder.Saw(k + ":B4=Item 2")) << k;
        EXPECT_TRUE(recorder.Saw(k + ":B7=Item 6")) << k;
        EXPECT_TRUE(recorder.Saw(k + ":B8=17.12.2026")) << k;
    }
    // Type and serial number were written by the new shift's files already (a copy happens only
    // when the value differs).
    for (CCsv* csv : {&Files().GetSet(0).History, &Files().GetSet(0).Trend}) {
        std::string text;
        csv->RdSingleText(CRef("B5"), text);
        EXPECT_EQ(text, "700");
        csv->RdSingleText(CRef("B6"), text);
        EXPECT_EQ(text, "700-4711");
        csv->RdSingleText(CRef("B7"), text);
        EXPECT_EQ(text, "Item 6");
    }
}

TEST_F(MachineFilesTest, TargetComesFromTheShiftsWeekdayRowAndPlanColumn)
{
    MakeMachineWithFiles();
    CShiftItems items; // the shift begins on Thursday 17 December 2026: row 4 of the table
    CResultRecorder recorder;
    // The value put in each cell tells its place: 1000 times the row plus 10 times the column plus
    // 1. Row 4, column 3 gives 4031, and the added 1 keeps the first cell from being 0.
    const CRef table(machine->GetTargetTableCell());
    for (std::uint32_t row = 0; row < 7; ++row)
        for (std::uint32_t col = 0; col < 4; ++col)
            global->cells[CRef(table.m_nRow + row, table.m_nColumn + col).GetName()] =
                static_cast<LONG>(1000 * row + 10 * col + 1);
    const std::string target = "1:" + ini->m_DataXlsCells.Target + "=";
    // The shift index picks the column and the weekday the row, so the expected targets are 4011,
    // 4031 and 4001.
    for (int shift : {1, 3, 0}) {
        filesSite.suffixShift.index = shift;
        // Without clearing, a target recorded for an earlier shift could satisfy the check for
        // this one.
        recorder.seen.clear();
        Files().FillHeaders();
        EXPECT_TRUE(recorder.Saw(target + std::to_string(4000 + 10 * shift + 1))) << "shift " << shift;
    }
}

TEST_F(MachineFilesTest, VersionConfigurationAndShiftEndCells)
{
    MakeMachineWithFiles();
    CResultRecorder recorder;
    Files().WriteDCSInfos();
    // DCS_Info H3: the counts in column I (a copy happens only where the cell differs, so the
    // zeros of the template stay unwritten).
    for (const char* entry : {"1:I3=12", "1:I4=16", "1:I5=8", "1:I6=48", "1:I8=4", "1:I9=4", "1:I12=1031"})
        EXPECT_TRUE(recorder.Saw(entry)) << entry;
    EXPECT_FALSE(recorder.Saw("1:K9=0"));
    recorder.seen.clear();
    Files().WriteShiftEndTime(COleDateTime(2026, 12, 17, 14, 0, 0).m_dt);
    int nTargets = 0;
    // Compares only the start of each entry, so the text form of the time is left open. Three hits
    // mean the end time went to C9 of the sheet and of both CSV files.
    for (const std::string& e : recorder.seen)
        nTargets += e.rfind("1:C9=", 0) == 0 || e.rfind("5:C9=", 0) == 0 || e.rfind("6:C9=", 0) == 0;
    EXPECT_EQ(nTargets, 3);
}

TEST_F(MachineFilesTest, CsvHeadersHoldTheTextServersTextsAndTheDateFormat)
{
    // The table is made before the text server is registered and released after it is revoked and
    // unregistered, so clean-up runs in reverse order.
    ASSERT_EQ(CreateDcsGlobalInterfaceTable(), S_OK);
    dcs::com::RegisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer, &mdfiles::CreateEchoTextServer,
                                   dcs::com::ThreadingModel::Both);
    // Set before the machine is made, because MakeMachineWithFiles reads the settings and
    // InitTextServer comes after that.
    SetKey("general", "TestClient", "1");
    MakeMachineWithFiles();
    ini->InitTextServer();
    Files().FillCsvHeaders();
    auto Cell = [](CCsv& csv, const char* cell) {
        std::string text;
        csv.RdSingleText(CRef(cell), text);
        return text;
    };
    CCsv& history = Files().GetSet(0).History;
    CCsv& trend = Files().GetSet(0).Trend;
    // The echo server returns the text number and language it was asked for. Rows 1 to 8 of column
    // A must therefore show texts 200 to 207, the same in both files.
    for (int n = 1; n <= 8; ++n) {
        const std::string cell = "A" + std::to_string(n);
        EXPECT_EQ(Cell(history, cell.c_str()), "@dcs." + std::to_string(199 + n) + "/1031");
        EXPECT_EQ(Cell(trend, cell.c_str()), "@dcs." + std::to_string(199 + n) + "/1031");
    }
    EXPECT_EQ(Cell(history, "C1"), "@dcs.1/1031");
    EXPECT_EQ(Cell(trend, "C1"), "@dcs.2/1031");
    EXPECT_EQ(Cell(history, "B12"), "@dcs.16/1031");
    EXPECT_EQ(Cell(history, "D12"), "@dcs.18/1031");
    EXPECT_EQ(Cell(history, "A12"), "@dcs.15/1031");
    EXPECT_EQ(Cell(trend, "A9"), "@dcs.12/1031");
    EXPECT_EQ(Cell(trend, "A12"), "@dcs.20/1031");
    EXPECT_EQ(Cell(trend, "D12"), "@dcs.23/1031");
    EXPECT_EQ(Cell(history, "C7"), "DD.MM.YYYY");
    EXPECT_EQ(Cell(trend, "C7"), "DD.MM.YYYY");
    ini->RevokeTextServer();
    dcs::com::UnregisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer);
    ReleaseDcsGlobalInterfaceTable();
}

// ---------------------------------------------------------------------------------------------
// Client side
// ---------------------------------------------------------------------------------------------

TEST_F(MachineFilesTest, AddressesTheMachineClaims)
{
    drive.Write("Archiv/h123.csv", kTemplate);
    drive.Write("h..x.csv", kTemplate);
    MakeMachine();
    // The topic matches in any case, but the letter after the underscore must be a capital, and an
    // address without an item is not claimed. Archive names need an existing file: h123 is there,
    // h999 is not.
    const struct {
        const char* address;
        bool claimed;
    } cases[] = {
        {"Line1_D!B5", true},          {"LINE1_2H!lines", true},      {"Line1_X!B5", false},
        {"Line1_d!B5", false},         {"Line2_D!B5", false},         {"Line1_D", false},
        {"LINE1_F(h123)!A1", true},    {"LINE1_F(h999)!A1", false},   {"LINE1_F(x123)!A1", false},
        {"Line1_F(h..\\x)!A1", false}, {"Line1_F(/etc/x)!A1", false}, {"Line1_F(..)!A1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(machine->GetRequestHandler(c.address) == machine.get(), c.claimed) << c.address;
    // An age of 0 turns archive access off. The same machine object now refuses an address it
    // claimed a moment ago, so the setting is consulted at each request and not kept from Init.
    SetKey("general", "ArchivMaxAgeInDays", "0");
    ASSERT_EQ(ini->Init(), S_OK);
    EXPECT_EQ(machine->GetRequestHandler("LINE1_F(h123)!A1"), nullptr);
}

TEST_F(MachineFilesTest, ArchiveFilesAreLinkedAndReadOnlyInsideTheArchiveFolder)
{
    drive.Write("Archiv/h123.csv", kTemplate);
    MakeMachine();
    requests->AddRequest(&owner, 1, "line1_F(h123)!A1-B2", REQ_MODE_CYCLIC);
    // The link is started with the address as the request list holds it, which may differ in case
    // from the text given to AddRequest.
    ASSERT_TRUE(machine->StartLink(1, requests->GetRequestInfo(1).sAddress, REQ_MODE_CYCLIC));
    EXPECT_EQ(requests->GetRequestState(1), REQ_STATE_DATA_READY);
    tagZarvoVARIANT v;
    ASSERT_TRUE(machine->FetchValue(tagValueLocation("LINE1", "h123.csv", "B2"), v));
    EXPECT_EQ(v.GetAsString(), "b");
    // A name that leaves the folder is no file of the machine's archive.
    ASSERT_TRUE(machine->FetchValue(tagValueLocation("LINE1", "..\\DCS\\History.csv", "A1"), v));
    EXPECT_EQ(v.nKind, ZV_ERROR);
    requests->AddRequest(&owner, 2, "line1_F(h999)!A1", REQ_MODE_CYCLIC);
    EXPECT_FALSE(machine->StartLink(2, requests->GetRequestInfo(2).sAddress, REQ_MODE_CYCLIC));
    EXPECT_EQ(requests->GetRequestState(2), REQ_STATE_ERROR);
    EXPECT_EQ(Errors().front().lErrorNo, 2);
}

TEST_F(MachineFilesTest, LineCountIsReadOnceOnlyAndCountsBufferedLines)
{
    MakeMachineWithFiles();
    machine->WriteResult(tagValueLocation(LOC_HISTORY, "line1", 0, "end"), tagZarvoVARIANT(std::string("a;b;")));
    // The line count cannot be written. The buffer checked next holds only the line added before,
    // closed with its extra semicolon.
    machine->WriteResult(tagValueLocation(LOC_HISTORY, "line1", 0, "lines"), tagZarvoVARIANT(std::string("x")));
    EXPECT_EQ(Files().GetSet(0).History.m_strBuffer, "a;b;;\n");
    tagZarvoVARIANT lines;
    ASSERT_TRUE(machine->FetchValue(tagValueLocation(LOC_HISTORY, "LINE1", 0, "lines"), lines));
    EXPECT_EQ(lines.nKind, ZV_LONG);
    // Twelve lines in the file plus the one still waiting in the buffer.
    EXPECT_EQ(lines.lVal, 13);

    requests->AddRequest(&owner, 1, "line1_H!lines", REQ_MODE_CYCLIC);
    // A count may be read once but not followed: the cyclic link fails and leaves the error
    // checked at the end, while the same address in read mode is ready at once.
    EXPECT_FALSE(machine->StartLink(1, "LINE1_H!LINES", REQ_MODE_CYCLIC));
    EXPECT_EQ(requests->GetRequestState(1), REQ_STATE_ERROR);
    requests->AddRequest(&owner, 2, "line1_H!lines", REQ_MODE_READ);
    EXPECT_TRUE(machine->StartLink(2, "LINE1_H!LINES", REQ_MODE_READ));
    EXPECT_EQ(requests->GetRequestState(2), REQ_STATE_DATA_READY);
    _variant_t status, values;
    // Even a single value comes back nested: the result array holds a block, the block a row, and
    // the row the count. Each step takes element 0.
    requests->GetResult(2, &status, &values);
    const LONG zero = 0;
    _variant_t block, row, count;
    ASSERT_EQ(GetSafeArrayElementAsVariant(values.parray, &zero, &block), S_OK);
    ASSERT_EQ(GetSafeArrayElementAsVariant(block.parray, &zero, &row), S_OK);
    ASSERT_EQ(GetSafeArrayElementAsVariant(row.parray, &zero, &count), S_OK);
    EXPECT_EQ(static_cast<long>(count), 13);
    const auto errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().lErrorNo, 64);
}

TEST_F(MachineFilesTest, WritesToAnOlderShiftAreRefusedAndChangeNoFile)
{
    MakeMachineWithFiles();
    drive.Write("DCS/Shift.2/D700_160126_A1.xls", ReadText(Dcs() / "d700.xls"));
    // The older file was added after the machine had scanned its directories, so the sets are
    // built again; otherwise set 1 would have no spreadsheet to refuse the write for.
    Files().BuildShiftFileSets();
    const std::string before = ReadText(Dcs() / "Shift.2/D700_160126_A1.xls");
    machine->WriteResult(tagValueLocation(LOC_DATA_XLS, "LINE1", 1, "B5"), tagZarvoVARIANT(LONG{7}));
    const auto errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().lErrorNo, 27);
    EXPECT_EQ(errors.front().strFunction, "CMachineDataObj::WriteResult");
    // Had the refused value been kept in memory, this is where it could reach the disk, so the
    // file is compared only afterwards.
    Files().WriteCurrentFiles();
    EXPECT_EQ(ReadText(Dcs() / "Shift.2/D700_160126_A1.xls"), before);
}

TEST_F(MachineFilesTest, AHistoryLinkOnTheUpperCasedAddressGetsTheNewLines)
{
    MakeMachineWithFiles();
    requests->AddRequest(&owner, 5, "line1_H!A13-E20", REQ_MODE_CYCLIC);
    ASSERT_TRUE(machine->StartLink(5, requests->GetRequestInfo(5).sAddress, REQ_MODE_CYCLIC));
    _variant_t status, values;
    // Collects the first answer for the linked range. The request is then set to linked, so that
    // the next result can hold only what changed since.
    requests->GetResult(5, &status, &values);
    requests->SetRequestState(5, REQ_STATE_LINKED);
    machine->WriteResult(tagValueLocation(LOC_HISTORY, "line1", 0, "end"), tagZarvoVARIANT(std::string("x;y;")));
    requests->GetResult(5, &status, &values);
    ASSERT_TRUE((status.vt & VT_ARRAY) != 0) << status.vt;
    // The two fields of row 13 (the first row of the range), and no more.
    EXPECT_EQ(GetSafeArrayUBound(status.parray, 2), 1);
    // Ending the link must also drop its entry from the history items, or later lines would still
    // be matched against a request that is gone.
    machine->StopLink(5);
    EXPECT_EQ(Files().GetHistoryItems().GetCount(), 0u);
}

} // namespace
