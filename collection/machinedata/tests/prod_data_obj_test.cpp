// The production per brand: the PLC's counters go into the current brand row and their increases
// into the totals row; a brand change books the old brand ("B" line) and opens the next row; the
// totals go to History.csv (header fields, "U" lines). Brand events that arrive while the PLC is
// not ready wait inside the object and are handled there once it is ready.
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/ProdDataObj.h"
#include "collection/machinedata/RejectDataObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

#include <algorithm>
#include <sstream>

namespace
{

using namespace prodtest;

class ProdDataTest : public ProdTest
{
  protected:
    // Brand table at B24 with nBrands rows and nUni universal counters for M01 and M02.
    void Configure(int nBrands, int nUni, bool bUnitLines = false)
    {
        SetKey("general", "MaxBrandCount", std::to_string(nBrands));
        SetKey("M01", "UniversalCounters", std::to_string(nUni));
        SetKey("M02", "UniversalCounters", std::to_string(nUni));
        SetKey("VisiWin", "UniCounter", "$$$.Counter.U%");
        SetKey("Version_1_2", "CopyProdDataToHistory", bUnitLines ? "1" : "0");
        ReloadIni();
        InstallProdDataObjFactory();
    }
    // Sets the PLC's counters of a machine type: cycles, good, bad, universal counters.
    void Counters(const std::vector<long>& values, const std::string& strType = "700")
    {
        const char* const names[] = {".Counter.Cycles", ".Counter.Good", ".Counter.Bad"};
        for (std::size_t j = 0; j < values.size(); ++j)
            link.Set(strType + (j < 3 ? names[j] : ".Counter.U" + std::to_string(j - 2)), L(values[j]));
    }
    // Started on new files; the first evaluation asks the PLC for the reset, which it then did.
    CMachineDataObj& StartReady(int n = 0)
    {
        const std::string strType = n == 0 ? "700" : "701";
        Counters({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, strType);
        // The PLC's text variables hold texts.
        link.Set("System.CompanyName", tagZarvoVARIANT(std::string()));
        link.Set(strType + ".Brand.Name", tagZarvoVARIANT(std::string()));
        CMachineDataObj& m = Start(n);
        return m;
    }
    // Ticks every 5 s after from up to and with to.
    static void TickUntil(CMachineDataObj& m, const COleDateTime& from, const COleDateTime& to)
    {
        for (COleDateTime t = from + COleDateTimeSpan(5.0 / 86400.0); t <= to + COleDateTimeSpan(0.5 / 86400.0);
             t += COleDateTimeSpan(5.0 / 86400.0))
            Tick(m, t);
    }
    static tagEventEntry Before(const COleDateTime& t)
    {
        tagEventEntry e(EVT_BEFORE_BRAND_CHANGE, t);
        e.strText1 = "Old first";
        e.strText3 = "Old third";
        return e;
    }
    void BrandChange(CMachineDataObj& m, const COleDateTime& t)
    {
        Send(m, Before(t));
        Send(m, tagEventEntry(EVT_BRAND_CHANGE, t));
    }
    std::vector<std::string> Lines(const char* pszKind, std::size_t n = 0)
    {
        std::vector<std::string> out;
        for (const std::string& s : Files(n).history)
            if (s.find(std::string(";") + pszKind + ";") == 8) out.push_back(s);
        return out;
    }
};

TEST_F(ProdDataTest, CountersFillTheBrandRowAndTheirChangesTheTotals)
{
    Configure(3, 1);
    CMachineDataObj& m = StartReady();
    EXPECT_EQ(Writes(), (std::vector<std::string>{"System.CompanyName=item0", "700.Brand.Name=item3",
                                                  "700.Command.ResetProduction=1", "700.Counter.CyclesIntern=0"}));
    EXPECT_EQ(CellOf("B24").GetAsString(), "item4");
    EXPECT_EQ(CellOf("C24").GetAsString(), "item5");
    EXPECT_NE(CellOf("D24").dblVal, 0.0);

    Counters({10, 8, 2, 1});
    Tick(m, Time(6, 0, 10));
    EXPECT_EQ(LongOf("F24"), 10);
    EXPECT_EQ(LongOf("G24"), 8);
    EXPECT_EQ(LongOf("I24"), 1);
    EXPECT_EQ(LongOf("G27"), 8); // totals row below the three brand rows
    EXPECT_EQ(LongOf("H27"), 2);
    EXPECT_EQ(Files().header["B10"], "8");
    EXPECT_EQ(Files().header["B11"], "2");
    EXPECT_NEAR(CellOf("E24").dblVal * 86400.0, 10.0, 1e-6);
    EXPECT_NEAR(CellOf("E27").dblVal * 86400.0, 10.0, 1e-6);

    // Unchanged counters write nothing; one that went down lowers the total by as much.
    const std::map<std::string, int> before = Files().cellWrites;
    Counters({12, 5, 2, 1});
    Tick(m, Time(6, 0, 11));
    EXPECT_EQ(LongOf("G24"), 5);
    EXPECT_EQ(LongOf("G27"), 5);
    EXPECT_EQ(LongOf("F27"), 12);
    EXPECT_EQ(Files().cellWrites["H24"], before.at("H24"));
    EXPECT_EQ(Files().cellWrites["H27"], before.at("H27"));
    EXPECT_EQ(Files().cellWrites["I27"], before.at("I27"));
    EXPECT_TRUE(Errors().empty());
}

// The shift's files made on a later tick (a full disk at the shift start): the counters are not
// reset a second time, so what the PLC counted since the start stays the shift's.
TEST_F(ProdDataTest, ShiftFilesMadeLateDoNotResetTheCountersAgain)
{
    Configure(3, 1);
    CMachineDataObj& m = StartReady();
    Writes();
    Counters({10, 8, 2, 1});
    Tick(m, Time(6, 0, 10));
    const tagEventEntry late(EVT_TIMER, Time(6, 0, 12));
    for (std::size_t i = 0; i < m.GetDataObjCount(); ++i)
        m.GetDataObj(i)->OnNewShiftFilesLate(&late);
    EXPECT_FALSE(Obj<CProdDataObj>(m)->IsResetPending());
    Tick(m, Time(6, 0, 15));
    for (const std::string& w : Writes())
        EXPECT_EQ(w.find("ResetProduction"), std::string::npos) << w;
    EXPECT_EQ(LongOf("G24"), 8);
}

TEST_F(ProdDataTest, ABrandChangeBooksTheOldBrandAndOpensTheNextRow)
{
    Configure(3, 1);
    CMachineDataObj& m = StartReady();
    Counters({10, 8, 2, 1});
    Tick(m, Time(6, 0, 10));
    Counters({11, 9, 2, 1});
    shiftItems->texts = {{4, "New first"}, {5, "New third"}};
    BrandChange(m, Time(6, 0, 20));
    EXPECT_EQ(Lines("B"), (std::vector<std::string>{"06:00:20;B;Old first;Old third;11;9;2;1;"}));
    EXPECT_EQ(LongOf("G24"), 9); // the old brand was booked up to the change
    EXPECT_EQ(CellOf("B25").GetAsString(), "New first");
    EXPECT_EQ(CellOf("C25").GetAsString(), "New third");
    Writes();
    Tick(m, Time(6, 0, 21));
    EXPECT_EQ(Writes(), (std::vector<std::string>{"700.Command.ResetProduction=1", "700.Counter.CyclesIntern=0"}));
    Counters({3, 3, 0, 0});
    Tick(m, Time(6, 0, 22));
    EXPECT_EQ(LongOf("G25"), 3);
    EXPECT_EQ(LongOf("G27"), 12);
    EXPECT_EQ(LongOf("I27"), 1); // the new row starts at 0 like the PLC's counter: no change
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ProdDataTest, WithOneBrandRowEveryBrandChangeReusesRowZero)
{
    Configure(1, 0);
    CMachineDataObj& m = StartReady();
    for (int k = 1; k <= 2; ++k) {
        shiftItems->texts = {{4, "Brand " + std::to_string(k)}};
        BrandChange(m, Time(6, 1, k));
        EXPECT_EQ(CellOf("B24").GetAsString(), "Brand " + std::to_string(k));
        EXPECT_EQ(Obj<CProdDataObj>(m)->GetCurrentBrandRow(), 0);
    }
    // U = 0: three counter columns; the "B" line ends with the bad production.
    Counters({4, 3, 1});
    TickUntil(m, Time(6, 1, 2), Time(6, 3, 0));
    BrandChange(m, Time(6, 3, 0));
    EXPECT_EQ(Lines("B").back(), "06:03:00;B;Old first;Old third;4;3;1;");
    EXPECT_EQ(LongOf("H25"), 1); // the totals row right below the one brand row
}

TEST_F(ProdDataTest, TheTotalsRowDeclaresItsDateCellAndItsCountersApart)
{
    Configure(3, 2);
    StartReady();
    std::vector<std::string> ranges;
    for (const CXlsRange& r : Files().pSheet->GetRanges())
        ranges.push_back(r.GetRange().GetText() + ":" + std::to_string(r.GetType()));
    EXPECT_EQ(ranges, (std::vector<std::string>{"B24-C26:3", "D24-E26:1", "F24-J26:2", "E27-E27:1", "F27-J27:2"}));
}

TEST_F(ProdDataTest, UnitLinesOncePerMinute)
{
    Configure(3, 1, true);
    CMachineDataObj& m = StartReady();
    Counters({5, 4, 1, 2});
    TickUntil(m, Time(6, 0, 0), Time(6, 2, 0));
    // The line's own ";" after every total, and the one that ends every line.
    EXPECT_EQ(Lines("U"),
              (std::vector<std::string>{"06:00:05;U;5;4;1;2;;", "06:01:00;U;5;4;1;2;;", "06:02:00;U;5;4;1;2;;"}));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ProdDataTest, BrandEventsWaitingForThePlcAreHandledOnceInsideTheObject)
{
    Configure(3, 1);
    CMachineDataObj& m0 = StartReady(0);
    CMachineDataObj& m1 = StartReady(1);
    TakeQueued();
    link.Set("700.PLC.Ready", L(0));
    Send(m0, tagEventEntry(EVT_PLC_READY_CHANGED));
    // Every machine receives the brand change; M01's PLC is not ready.
    for (CMachineDataObj* p : {&m0, &m1}) {
        TickUntil(*p, Time(6, 0, 0), Time(6, 5, 0));
        BrandChange(*p, Time(6, 5, 0));
    }
    EXPECT_TRUE(Lines("B", 0).empty());
    EXPECT_EQ(Obj<CProdDataObj>(m0)->GetPendingBrandEventCount(), 2u);
    ASSERT_EQ(Lines("B", 1).size(), 1u);
    const std::vector<std::string> otherHistory = Files(1).history;
    EXPECT_EQ(Obj<CProdDataObj>(m1)->GetCurrentBrandRow(), 1);

    link.Set("700.PLC.Ready", L(1));
    Send(m0, tagEventEntry(EVT_PLC_READY_CHANGED));
    Counters({7, 6, 1, 0});
    TickUntil(m0, Time(6, 5, 0), Time(6, 6, 0));
    EXPECT_EQ(Lines("B", 0), (std::vector<std::string>{"06:05:05;B;Old first;Old third;7;6;1;0;"}));
    EXPECT_EQ(Obj<CProdDataObj>(m0)->GetCurrentBrandRow(), 1);
    EXPECT_EQ(Obj<CProdDataObj>(m0)->GetPendingBrandEventCount(), 0u);
    // Nothing went back into the service's event list: the other machine saw the change once.
    for (std::int32_t kind : TakeQueued())
        EXPECT_TRUE(kind != EVT_BEFORE_BRAND_CHANGE && kind != EVT_BRAND_CHANGE) << kind;
    TickUntil(m1, Time(6, 5, 0), Time(6, 6, 0));
    EXPECT_EQ(Lines("B", 1).size(), 1u);
    EXPECT_EQ(Obj<CProdDataObj>(m1)->GetCurrentBrandRow(), 1);
    // Waiting did not make the running time negative.
    EXPECT_TRUE(std::none_of(Files(0).history.begin(), Files(0).history.end(),
                             [](const std::string& s) { return s.find(";Error;") != std::string::npos; }));
}

// A replayed brand event that fails is reported; the one that waited behind it is still handled.
TEST_F(ProdDataTest, AFailingReplayedBrandEventLeavesTheNextOneHandled)
{
    Configure(3, 1);
    CMachineDataObj& m = StartReady();
    link.Set("700.PLC.Ready", L(0));
    Send(m, tagEventEntry(EVT_PLC_READY_CHANGED));
    TickUntil(m, Time(6, 0, 0), Time(6, 5, 0));
    BrandChange(m, Time(6, 5, 0));
    ASSERT_EQ(Obj<CProdDataObj>(m)->GetPendingBrandEventCount(), 2u);
    link.Set("700.PLC.Ready", L(1));
    Send(m, tagEventEntry(EVT_PLC_READY_CHANGED));
    Counters({7, 6, 1, 0});
    // The evaluation replayed before the change finds a counter unreadable (error 10, no "B"
    // line); the change behind it still opens the next row.
    link.readsBeforeError["700.Counter.Bad"] = 0;
    Tick(m, Time(6, 5, 5));
    EXPECT_FALSE(Errors().empty());
    EXPECT_TRUE(Lines("B").empty());
    EXPECT_EQ(Obj<CProdDataObj>(m)->GetPendingBrandEventCount(), 0u);
    EXPECT_EQ(Obj<CProdDataObj>(m)->GetCurrentBrandRow(), 1);
}

TEST_F(ProdDataTest, ACounterThatReadsAsAnErrorBooksNothing)
{
    Configure(3, 1);
    CMachineDataObj& m = StartReady();
    Counters({10, 8, 2, 1});
    link.Set("700.Counter.Bad", tagZarvoVARIANT(CAppError(10, "x", "kernel")));
    Tick(m, Time(6, 0, 10));
    EXPECT_EQ(LongOf("F24"), 0);
    EXPECT_EQ(LongOf("F27"), 0);
    EXPECT_FALSE(Errors().empty());
    link.Set("700.Counter.Bad", L(2));
    Tick(m, Time(6, 0, 11));
    EXPECT_EQ(LongOf("F27"), 10);
}

} // namespace

// Over the machine's real result files (the new shift's files made from prod.xls and a CSV
// template, written by the periodic save): Python's csv module and python3-xlrd read them back.
class ProdFilesTest : public ProdDataTest
{
  protected:
    class CSuffixShift : public CFakeShiftControl
    {
      public:
        std::string GetFileSuffix() const override { return "_171226_A1"; }
    };
    class CFilesSite : public CLinkSite
    {
      public:
        CMachineShiftControl* GetShiftControl() override { return &suffixShift; }
        CSuffixShift suffixShift;
    };
    void SetUp() override
    {
        ProdDataTest::SetUp();
        const std::string strTemplate = "h1;b;\r\nh2;b;\r\nh3;b;\r\nh4;b;\r\nh5;b;\r\nh6;b;\r\nh7;b;\r\nh8;b;\r\n"
                                        "Lines;12;\r\nh10;b;\r\nh11;b;\r\nh12;b;\r\n";
        drive.Write("DCS/History.csv", strTemplate);
        drive.Write("DCS/Trend.csv", strTemplate);
        fs::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/prod.xls", drive.Native() / "DCS/d700.xls");
        SetMachineDataSite(&filesSite);
        InstallMachineFiles();
    }
    // The rows of the shift's History.csv as Python's csv module reads them (fields joined by "|").
    std::vector<std::string> HistoryRows()
    {
        const auto r = dcs::testkit::RunPython("import csv, sys\n"
                                               "for row in csv.reader(open(sys.argv[1], newline=''), delimiter=';'):\n"
                                               "    print('|'.join(row))\n",
                                               {(drive.Native() / "DCS/Shift.1/H700_171226_A1.csv").string()});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        std::vector<std::string> rows;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            rows.push_back(line);
        return rows;
    }
    // The cells of the shift's spreadsheet as python3-xlrd reads them: "F24" -> "20.0" or "'text'".
    std::map<std::string, std::string> SheetCells()
    {
        return mdxlrd::XlrdCells((drive.Native() / "DCS/Shift.1/D700_171226_A1.xls").string());
    }
    CFilesSite filesSite;
};

TEST_F(ProdFilesTest, TheShiftsHistoryHoldsTheTotalsInItsHeaderAndTheLinesBelow)
{
    Configure(3, 0);
    InstallRejectDataObjFactory();
    SetKey("VisiWin", "Rejects", "$$$.Reject.C%");
    ReloadIni();
    for (int i = 1; i <= 8; ++i)
        link.Set("700.Reject.C" + std::to_string(i), L(0));
    link.Set("700.Command.ResetRejects", L(0));
    CMachineDataObj& m = StartReady();
    TickUntil(m, Time(6, 0, 0), Time(6, 0, 10));
    link.Set("700.Command.ResetRejects", L(0));
    Counters({20, 17, 3});
    TickUntil(m, Time(6, 0, 10), Time(6, 0, 15));
    Send(m, link.Change("700.Reject.C4", L(2), Time(6, 0, 16)));
    BrandChange(m, Time(6, 0, 20));
    m.GetFiles().WriteCurrentFiles();

    const std::vector<std::string> rows = HistoryRows();
    ASSERT_EQ(rows.size(), 14u);
    // Field B of lines 10 and 11 (field A is the machine's header text).
    EXPECT_EQ(rows[9].substr(rows[9].find('|')), "|17|");
    EXPECT_EQ(rows[10].substr(rows[10].find('|')), "|3|");
    EXPECT_EQ(rows[12], "06:00:16|D|4|2|");
    EXPECT_EQ(rows[13], "06:00:20|B|Old first|Old third|20|17|3|");

    const auto cells = SheetCells();
    EXPECT_EQ(cells.at("F24"), "20.0");
    EXPECT_EQ(cells.at("G27"), "17.0");
    EXPECT_EQ(cells.at("B25"), "'item4'");
    EXPECT_EQ(cells.at("F53"), "2.0");
    EXPECT_EQ(cells.at("F59"), "2.0");
}
