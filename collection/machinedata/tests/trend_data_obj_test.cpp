// The trend object over fake files and HMI variables: which machines get one, the check-in, the
// reset handshake, the record loop with its pointers, the error conditions with one report and
// one line per lasting condition, blocks that do not fit, clock-change lines and the lines for
// old shift files.
#include "collection/machinedata/TrendDataObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

#include <algorithm>

namespace
{

using namespace trendfake;

// Both masks replace a real start-up: the tests put them straight into the trend object, so no PLC
// or HMI connection has to raise the bits. RUNNING is the base value for a poll, and a case adds
// bits such as enumProgStart on top of it.
constexpr DWORD READY = enumInitReady | enumShiftIsActive;
constexpr DWORD RUNNING = READY | enumPLC_Ready | enumVisiVarsCheckedIn;

// Machine M01 (Type 700, Topic Wrapper1) with two trends of ring size 10; the trend table
// anchor is N6, so trend 1 writes column N (rows 6 to 20) and trend 2 column O.
class TrendTest : public MachineTest
{
  protected:
    // The keys go in here but are read by ini->Init() in Make(), so a test that needs another
    // value has to call SetKey before Make(). The "@" in a variable name is replaced by the trend
    // number; the "$$$" appears as "700" in the fake files.
    void SetUp() override
    {
        MachineTest::SetUp();
        SetKey("VisiWin", "TrendDataBlock", "$$$.Trend@.Data");
        SetKey("VisiWin", "TrendRead", "$$$.Trend@.Read");
        SetKey("VisiWin", "TrendReset", "$$$.Trend@.Reset");
        SetKey("VisiWin", "TrendNewRecord", "$$$.Trend@.NewRecord");
        SetKey("M01", "Trends", "2");
        SetKey("M01", "TrendBuffer_1", "10");
        SetKey("M01", "TrendBuffer_2", "10");
        // Ownership goes out with the returned unique_ptr and tf keeps a plain pointer to the same
        // object. A machine built later brings a new CTrendFiles, with empty variables, cells and
        // lines, and moves tf to it.
        SetMachineFileWorkFactory([this](CMachineDataObj& m) -> std::unique_ptr<CMachineFileWork> {
            auto sp = std::make_unique<CTrendFiles>(m);
            tf = sp.get();
            return sp;
        });
        InstallTrendDataObjFactory();
    }
    void TearDown() override
    {
        // The machine was built on top of what the base SetUp prepared, so it has to go before the
        // base class takes that down. From here on trend and tf point to nothing valid.
        machine.reset();
        MachineTest::TearDown();
    }

    // Builds the machine the way the service does, then sets the flags by hand. It returns void
    // because the ASSERT macros need that. The trend object is taken from index 0, which the count
    // of 1 makes unambiguous.
    void Make()
    {
        ASSERT_EQ(ini->Init(), S_OK);
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
        ASSERT_EQ(machine->GetDataObjCount(), 1u);
        trend = dynamic_cast<CTrendDataObj*>(machine->GetDataObj(0));
        ASSERT_NE(trend, nullptr);
        trend->SetFlags(RUNNING);
    }
    static std::string Var(int n, const char* kind) { return "700.Trend" + std::to_string(n) + "." + kind; }
    void Data(int n, const tagZarvoVARIANT& v) { tf->vars[Var(n, "Data")] = v; }
    void Data(int n, const Block& b) { Data(n, b.Words()); }
    // Sets the HMI variable, not the pointer inside the data block. The trend object compares the
    // two, so a test that wants records has to give both the same value.
    void ReadPointer(int n, LONG l) { tf->vars[Var(n, "Read")] = tagZarvoVARIANT(l); }
    void Poll(DWORD dwExtra = 0)
    {
        // The flags are built from RUNNING again at each poll, so an extra bit passed for one case
        // is not added to the next. The timer's 06:00:00 is the time that starts the expected
        // record and error lines.
        trend->SetFlags(RUNNING | dwExtra);
        const tagEventEntry timer(EVT_TIMER, Time(6, 0, 0));
        trend->ProcessEvent(&timer);
    }
    // Every trend through the reset handshake into recording, with both pointers 0.
    void StartRecording()
    {
        for (int n = 1; n <= 2; ++n) {
            Data(n, Block(10));
            ReadPointer(n, 0);
        }
        Poll();
        Poll();
        ASSERT_EQ(trend->GetTrendState(0), 3);
        ASSERT_EQ(trend->GetTrendState(1), 3);
        Forget();
    }
    // Clears the results of earlier polls but leaves the Data and Read variables in place, so
    // Forget() followed by Poll() evaluates the same block a second time. NewRecord is erased so
    // that no earlier request is still standing.
    void Forget()
    {
        tf->log.clear();
        tf->lines.clear();
        tf->typed.clear();
        tf->vars.erase(Var(1, "NewRecord"));
        tf->vars.erase(Var(2, "NewRecord"));
        CBasicError::ClearErrorList();
    }
    bool Wrote(const std::string& entry) const
    {
        return std::find(tf->log.begin(), tf->log.end(), entry) != tf->log.end();
    }
    // Filters by number, so reports with other numbers do not disturb a count. Tests that allow no
    // report at all check Errors() itself.
    static std::vector<_ERROR_INFO> ErrorsNo(long n)
    {
        std::vector<_ERROR_INFO> out;
        for (const auto& e : Errors())
            if (e.lErrorNo == n) out.push_back(e);
        return out;
    }

    std::unique_ptr<CMachineDataObj> machine;
    // Borrowed, like tf below: both belong to the machine's object tree and are stale after
    // machine.reset() until Make() sets them again.
    CTrendDataObj* trend = nullptr;
    CTrendFiles* tf = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Creation and check-in
// ---------------------------------------------------------------------------------------------

TEST_F(TrendTest, OnlyAMachineWithTrendsAndWithoutTestClientHasATrendObject)
{
    struct Case {
        const char* trends;
        const char* testClient;
        bool bMade;
    } cases[] = {{"2", "0", true}, {"0", "0", false}, {"2", "1", false}};
    for (const Case& c : cases) {
        SetKey("M01", "Trends", c.trends);
        SetKey("general", "TestClient", c.testClient);
        // Init() runs again in each round because the changed keys take effect only when the
        // configuration is read anew.
        ASSERT_EQ(ini->Init(), S_OK);
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
        EXPECT_EQ(machine->GetDataObjCount(), c.bMade ? 1u : 0u) << c.trends << " " << c.testClient;
    }
}

TEST_F(TrendTest, CheckInNamesEachTrendsFourVariablesWithItsNumberAndTheResetWithMode2)
{
    Make();
    std::vector<std::string> checkins;
    for (const std::string& j : Journal())
        if (j.rfind("checkin $$$.Trend", 0) == 0) checkins.push_back(j);
    // The order counts too: Data, Read, Reset, NewRecord for trend 1, then the same for trend 2.
    // The second number after the name is the mode, which is 2 for Reset and 1 for the other
    // three.
    const std::vector<std::string> expected = {
        "checkin $$$.Trend1.Data 0 1 4",      "checkin $$$.Trend1.Read 0 1 4",      "checkin $$$.Trend1.Reset 0 2 4",
        "checkin $$$.Trend1.NewRecord 0 1 4", "checkin $$$.Trend2.Data 0 1 4",      "checkin $$$.Trend2.Read 0 1 4",
        "checkin $$$.Trend2.Reset 0 2 4",     "checkin $$$.Trend2.NewRecord 0 1 4",
    };
    EXPECT_EQ(checkins, expected);
    // Both "@" are replaced, and by the whole number: 12 gives "T12_12".
    EXPECT_EQ(CTrendDataObj::GetTrendVarName("T@_@", 12), "T12_12");
}

TEST_F(TrendTest, AFailedCheckInStopsTheServiceWithError49)
{
    // Has to be set before machine->Init(), since the check-in happens there. The test does
    // without Make() so that it can catch the exception right at that call.
    site.hrCheckIn = E_FAIL;
    ASSERT_EQ(ini->Init(), S_OK);
    machine = std::make_unique<CMachineDataObj>(0);
    try {
        machine->Init();
        ADD_FAILURE() << "no error";
    } catch (CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 49);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CTrendDataObj::OnVisiStart");
        EXPECT_NE(e.GetErrorInfo().strExtMsg.find("Configuration error"), std::string::npos);
    }
    EXPECT_EQ(CBasicError::GetModuleInfo().nProgState, PROGSTATE_STOPPED);
    // The error is both thrown and entered in the error list. The assertion guards front() against
    // an empty list.
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors().front().strFunction, "CTrendDataObj::OnVisiStart");
}

// ---------------------------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------------------------

TEST_F(TrendTest, ResetHandshakeWritesTheStaticValuesOnceTheBufferIsReadyAndAcknowledged)
{
    Make();
    Block b(10);
    // Elements 6 and 7 are signed 16-bit values that get divided: 0xFFFE is -2, and -2 / 2 gives
    // -1 in N6, while 10 / 2 gives 5 in N7. Elements 4 and 5 go undivided to N8 and N9. The time's
    // two words form 1 * 65536 + 2 = 65538.
    b.Divisor(2).Set(6, 0xFFFE).Set(7, 10).Set(4, 7).Set(5, 9).Set(34, 4).PlcTime(1, 2);
    Data(1, b);
    Data(2, b);
    ReadPointer(1, 0);
    ReadPointer(2, 0);
    // State 0: both resets are requested at the end of the poll.
    Poll();
    EXPECT_EQ(tf->log, (std::vector<std::string>{"var 700.Trend1.Reset=1", "var 700.Trend2.Reset=1"}));
    EXPECT_EQ(trend->GetTrendState(0), 1);
    tf->log.clear();

    // State 1 waits while the buffer is not ready, the read pointer is not 0 or not yet taken over.
    struct Wait {
        LONG flags, readPointer, readVar;
    } waits[] = {{0x8000, 0, 0}, {0, 3, 3}, {0, 0, 5}};
    for (const Wait& w : waits) {
        // Each round changes a copy of b, so one condition does not leak into the next. In the
        // second case the variable agrees with the block, yet 3 is not 0; in the third the block
        // already says 0 while the variable still holds 5.
        Data(1, Block(b).Set(0, w.flags).Set(30, w.readPointer).Set(31, w.readPointer));
        ReadPointer(1, w.readVar);
        Poll();
        EXPECT_EQ(trend->GetTrendState(0), 1) << w.flags << " " << w.readPointer << " " << w.readVar;
    }
    // N9 is one of the static values, so an empty cell shows that none of the waiting polls wrote
    // it.
    EXPECT_EQ(tf->Cell("N9"), "<none>");

    // Ready: static values, then at once recording.
    Data(1, b);
    ReadPointer(1, 0);
    Poll();
    EXPECT_EQ(trend->GetTrendState(0), 3);
    EXPECT_EQ(tf->Cell("N6"), "-1");
    EXPECT_EQ(tf->Cell("N7"), "5");
    EXPECT_EQ(tf->Cell("N8"), "7");
    EXPECT_EQ(tf->Cell("N9"), "9");
    EXPECT_EQ(tf->Cell("N10"), "2");
    EXPECT_EQ(tf->Cell("N11"), "65538");
    // The evaluation of the same poll filled the rest of the column.
    EXPECT_EQ(tf->Cell("N19"), "65538");

    // A new shift resets again; static values already in the sheet stay as they are.
    const tagEventEntry end(EVT_SHIFT_END, Time(6, 0, 0));
    trend->SetFlags(RUNNING);
    trend->ProcessEvent(&end);
    EXPECT_EQ(trend->GetTrendState(0), 0);
    Poll();
    // 42 differs from the -1 the block would give, and element 5 is now 77 instead of 9. If the
    // second handshake overwrote filled cells, N6 would become -1 and N9 would become 77.
    tf->typed["N6"] = tagZarvoVARIANT(42.0, ZV_DOUBLE);
    Data(1, Block(b).Set(5, 77));
    Poll();
    EXPECT_EQ(trend->GetTrendState(0), 3);
    EXPECT_EQ(tf->Cell("N6"), "42");
    EXPECT_EQ(tf->Cell("N9"), "9");
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

TEST_F(TrendTest, RecordsFromTheReadPointerToTheWritePointerAroundTheRing)
{
    Make();
    StartRecording();
    // Reading runs from r up to but not including w, modulo the ring size 10: r = 8 and w = 2 give
    // records 8, 9, 0 and 1, and TrendRead becomes 2. Equal pointers mean that there is nothing to
    // read. Status 3 marks the pointers valid, status 0 does not; then 13 % 10 = 3 is the start.
    struct Case {
        LONG status, r, w;
        DWORD flags;
        std::vector<int> records;
        const char* readWritten; // null: TrendRead not written
    } cases[] = {
        {3, 8, 2, 0, {8, 9, 0, 1}, "2"},
        {3, 5, 5, 0, {}, nullptr},
        // Program start: the reading starts at the write pointer, TrendRead is always written.
        {3, 5, 5, enumProgStart, {}, "5"},
        // Pointers not marked valid: a read pointer beyond the ring is taken modulo K.
        {0, 13, 5, 0, {3, 4}, "5"},
    };
    for (const Case& c : cases) {
        Forget();
        Block b(10);
        b.Status(c.status).Divisor(2).Pointers(c.r, c.w).PlcTime(0, 100);
        // Value and time differ for each slot, so a wrong index or order shows in the line. Record
        // 8 holds 81 and time 1008; with divisor 2 its line is "06:00:00;1008;1;40.5;".
        for (int k = 0; k < 10; ++k)
            b.Record(k, 10 * k + 1, 1000 + k);
        Data(1, b);
        ReadPointer(1, c.flags & enumProgStart ? c.w : c.r);
        Poll(c.flags);
        std::vector<std::string> expected;
        for (int k : c.records)
            expected.push_back("06:00:00;" + std::to_string(1000 + k) + ";1;" + DoubleToText((10 * k + 1) / 2.0) + ";");
        EXPECT_EQ(tf->RecordLines(), expected) << c.r << " " << c.w;
        const std::string write = "var 700.Trend1.Read=" + std::string(c.readWritten ? c.readWritten : "");
        EXPECT_EQ(Wrote(write), c.readWritten != nullptr) << c.r << " " << c.w;
        // The read pointer reaches the PLC before the lines reach the file.
        if (c.readWritten != nullptr && !c.records.empty()) {
            EXPECT_EQ(tf->log.front(), write);
        }
        // Rows 6 to 14 are rewritten on every poll; row 14 is the record before the new pointer.
        const int last =
            c.records.empty() ? (std::stoi(c.readWritten ? c.readWritten : "5") + 9) % 10 : c.records.back();
        // Rows count from the anchor N6, so row 13 is N19 (the PLC time) and row 14 is N20. With
        // pointer 5 and no new records the last sample is slot (5 + 9) % 10 = 4, which holds 41,
        // so N20 shows 20.5. Adding 9 instead of subtracting 1 keeps the index from going negative
        // at pointer 0.
        EXPECT_EQ(tf->Cell("N19"), "100") << c.r << " " << c.w;
        EXPECT_EQ(tf->Cell("N20"), DoubleToText((10 * last + 1) / 2.0)) << c.r << " " << c.w;
        EXPECT_TRUE(Errors().empty()) << c.r << " " << c.w;
    }
}

TEST_F(TrendTest, RecordValueIsSigned16BitWhileTheLastSampleIsTheElementAsDelivered)
{
    Make();
    StartRecording();
    Block b(10);
    // The word 65535 goes to the csv line as -1 but to N20 as 65535. Elements 14 to 19 are three
    // pairs, high word first: 1 and 2 give 65538, 0 and 3 give 3, and twice 0xFFFF gives -1,
    // because the joined 32-bit value is signed.
    b.Status(3).Pointers(0, 1).Record(0, 65535, 7).Set(10, 300).Set(12, 200).Set(11, 100).Set(13, 50);
    b.Set(14, 1).Set(15, 2).Set(16, 0).Set(17, 3).Set(18, 0xFFFF).Set(19, 0xFFFF);
    Data(1, b);
    ReadPointer(1, 0);
    Poll();
    EXPECT_EQ(tf->RecordLines(), (std::vector<std::string>{"06:00:00;7;1;-1;"}));
    EXPECT_EQ(tf->Cell("N20"), "65535");
    // Rows 6 to 12: the word pairs, then elements 10, 12, 11, 13 (not in ascending order).
    EXPECT_EQ(tf->Cell("N12"), "65538");
    EXPECT_EQ(tf->Cell("N13"), "3");
    EXPECT_EQ(tf->Cell("N14"), "-1");
    EXPECT_EQ(tf->Cell("N15"), "300");
    EXPECT_EQ(tf->Cell("N16"), "200");
    EXPECT_EQ(tf->Cell("N17"), "100");
    EXPECT_EQ(tf->Cell("N18"), "50");
}

TEST_F(TrendTest, AReadPointerNotYetTakenOverLeavesTheTrendAlone)
{
    Make();
    StartRecording();
    // The block says 4 while the variable still says 2, so the PLC has not followed yet. Records 4
    // to 6 are waiting, but reading now would start from a pointer the two sides do not agree on.
    Data(1, Block(10).Status(3).Pointers(4, 7));
    ReadPointer(1, 2);
    Poll();
    EXPECT_TRUE(tf->lines.empty());
    EXPECT_EQ(tf->Cell("N19"), "<none>");
    EXPECT_EQ(tf->Cell("N20"), "<none>");
    EXPECT_FALSE(Wrote("var 700.Trend1.Read=7"));
}

// ---------------------------------------------------------------------------------------------
// Error conditions
// ---------------------------------------------------------------------------------------------

TEST_F(TrendTest, ErrorConditionsGiveOneReportAndOneLineAndStopTheTrendsEvaluation)
{
    // "Rising" is measured against the blocks from StartRecording(), which had neither bit set.
    // Error 51 is the one error here that lets the evaluation go on. With status 0 a read pointer
    // of 13 is reduced modulo 10, but a write pointer of 12 is an error 40 all the same.
    struct Case {
        const char* what;
        LONG status, divisor, r, w;
        DWORD flags;
        long error;     // 0: none
        bool bReported; // error-list entry
        bool bRecords;  // the evaluation went on
        const char* ext;
    } cases[] = {
        {"bit 15 rising", 0x8003, 1, 1, 3, 0, 50, true, false, "Trend 1"},
        {"bit 2 rising", 0x0007, 1, 1, 3, 0, 50, true, false, "Trend 1"},
        {"divisor 0", 3, 0, 1, 3, 0, 39, true, false, "Trend 1"},
        {"bit 3 outside program start", 0x000B, 1, 1, 3, 0, 51, true, true, "Trend 1"},
        {"bit 3 during program start", 0x000B, 1, 3, 3, enumProgStart, 0, false, false, ""},
        {"read pointer outside, pointers valid", 3, 1, 13, 3, 0, 40, true, false,
         "Trend 1: read pointer 13, write pointer 3"},
        {"write pointer outside, pointers not valid", 0, 1, 8, 12, 0, 40, true, false,
         "Trend 1: read pointer 8, write pointer 12"},
        {"shutdown", 3, 1, 1, 3, enumProgShutdown, 53, false, false, "Trend 1"},
    };
    for (const Case& c : cases) {
        // A new machine for each case, because the trend remembers the status bits and the last
        // error from poll to poll; a bit left set by one case would not count as rising in the
        // next.
        machine.reset();
        Make();
        StartRecording();
        Data(1, Block(10).Status(c.status).Divisor(c.divisor).Pointers(c.r, c.w).PlcTime(2, 3));
        ReadPointer(1, c.flags & enumProgStart ? c.w : c.r);
        Poll(c.flags);
        // Filtered to trend 1, since a shutdown gives trend 2 an error line as well. The expected
        // time is PlcTime(2, 3), that is 2 * 65536 + 3 = 131075.
        std::vector<std::string> errorLines;
        for (const std::string& l : tf->lines)
            if (l.find(";1;Error;") != std::string::npos) errorLines.push_back(l);
        if (c.error == 0) {
            EXPECT_TRUE(errorLines.empty()) << c.what;
        } else {
            EXPECT_EQ(errorLines,
                      (std::vector<std::string>{"06:00:00;131075;1;Error;" + std::to_string(c.error) + ";;"}))
                << c.what;
        }
        EXPECT_EQ(trend->GetLastErrorNo(0), c.error) << c.what;
        const auto reported = ErrorsNo(c.error);
        EXPECT_EQ(reported.size(), c.bReported ? 1u : 0u) << c.what;
        if (!reported.empty()) {
            EXPECT_EQ(reported.front().strFunction, "CTrendDataObj::CheckErrorFlags") << c.what;
            EXPECT_EQ(reported.front().strExtMsg, c.ext) << c.what;
        }
        EXPECT_EQ(!tf->RecordLines().empty(), c.bRecords) << c.what;
        // Without evaluation no cell is written and the read pointer stays.
        if (!c.bRecords && c.error != 0) {
            EXPECT_EQ(tf->Cell("N19"), "<none>") << c.what;
            EXPECT_FALSE(Wrote("var 700.Trend1.Read=" + std::to_string(c.w))) << c.what;
        }
        // An error does not send the trend back to the handshake: it stays in recording and can go
        // on with the next good block.
        EXPECT_EQ(trend->GetTrendState(0), 3) << c.what;
    }
}

TEST_F(TrendTest, ALastingConditionIsReportedOnceAndAFallingBitAsksForANewRecord)
{
    Make();
    StartRecording();
    Block b(10);
    // b keeps status 0x8003 throughout the test; the later steps change copies of it. That is why
    // Block(b) at the end sets bit 15 again after the poll with status 3.
    b.Status(0x8003).Pointers(1, 3).PlcTime(0, 9);
    Data(1, b);
    ReadPointer(1, 1);
    Poll();
    EXPECT_EQ(ErrorsNo(50).size(), 1u);
    EXPECT_EQ(tf->lines, (std::vector<std::string>{"06:00:00;9;1;Error;50;;"}));

    // Still set: unchanged, so no error, and the stored error is cleared; the records flow.
    Forget();
    // The same block again: bit 15 is set but has not changed since the last poll, so records 1
    // and 2, held back by the error before, are now written.
    Poll();
    EXPECT_TRUE(ErrorsNo(50).empty());
    EXPECT_EQ(trend->GetLastErrorNo(0), 0);
    EXPECT_EQ(tf->RecordLines().size(), 2u);
    EXPECT_FALSE(Wrote("var 700.Trend1.NewRecord=1"));

    // Falling: a new record is requested.
    Forget();
    // Bit 15 goes from set to clear, and it is this change that triggers the request. With both
    // pointers at 3 there is nothing to record.
    Data(1, Block(b).Status(3).Pointers(3, 3));
    ReadPointer(1, 3);
    Poll();
    EXPECT_TRUE(Wrote("var 700.Trend1.NewRecord=1"));
    EXPECT_TRUE(Errors().empty());

    // The same condition again later is a new report.
    Data(1, Block(b).Pointers(3, 3));
    Poll();
    EXPECT_EQ(ErrorsNo(50).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Blocks that do not fit
// ---------------------------------------------------------------------------------------------

TEST_F(TrendTest, ABlockThatDoesNotFitTheRingSkipsOnlyThatTrend)
{
    Make();
    StartRecording();
    // Two kinds of misfit: an array with the wrong number of elements is reported as error 40,
    // while a value that is no array at all is passed over without a report. Trend 2 gets a good
    // block with one record each time, to show that the loop goes on after trend 1.
    struct Case {
        const char* what;
        tagZarvoVARIANT value;
        bool bReported;
    } cases[] = {
        {"60 elements for K = 10", Block(10, 60).Status(3).Pointers(8, 2).Words(), true},
        {"no elements", Block(10, 0).Longs(), true},
        {"a text", tagZarvoVARIANT(std::string("1,2,3")), false},
        {"a long", tagZarvoVARIANT(LONG{7}), false},
        {"nothing", tagZarvoVARIANT(), false},
    };
    for (const Case& c : cases) {
        Forget();
        Data(1, c.value);
        ReadPointer(1, 8);
        Data(2, Block(10).Status(3).Pointers(0, 1).Record(0, 5, 1));
        ReadPointer(2, 0);
        Poll();
        const auto reported = ErrorsNo(40);
        EXPECT_EQ(reported.size(), c.bReported ? 1u : 0u) << c.what;
        if (!reported.empty()) {
            EXPECT_EQ(reported.front().strExtMsg, "Trend 1") << c.what;
        }
        // Trend 1 left alone, trend 2 evaluated.
        EXPECT_EQ(tf->RecordLines(), (std::vector<std::string>{"06:00:00;1;2;5;"})) << c.what;
        EXPECT_EQ(tf->Cell("N19"), "<none>") << c.what;
        EXPECT_EQ(trend->GetTrendState(0), 3) << c.what;
        // The stored error of a lasting bad block is cleared by the next good check.
        Data(1, Block(10).Status(3));
        ReadPointer(1, 0);
        Poll();
        EXPECT_EQ(trend->GetLastErrorNo(0), 0) << c.what;
    }

    // A ring size below 1 is no ring.
    SetKey("M01", "TrendBuffer_2", "0");
    // The new ring size needs a new machine. The poll follows Make() without a handshake, so the
    // check also holds in state 0. Trend 1 has no data in the new fake files, which gives no
    // report, so the single error 40 belongs to trend 2.
    machine.reset();
    Make();
    Forget();
    Data(2, Block(0, 60).Status(3));
    ReadPointer(2, 0);
    Poll();
    ASSERT_EQ(ErrorsNo(40).size(), 1u);
    EXPECT_EQ(ErrorsNo(40).front().strExtMsg, "Trend 2");
}

// ---------------------------------------------------------------------------------------------
// Clock changes and old shift files
// ---------------------------------------------------------------------------------------------

TEST_F(TrendTest, ClockChangeGivesOneLinePerTrendWithTheRoundedSeconds)
{
    // No handshake comes first: the clock-change lines do not depend on a trend being in
    // recording.
    Make();
    Data(1, Block(10).PlcTime(0, 11));
    Data(2, Block(10).PlcTime(1, 0));
    struct Case {
        // Rounded to the nearest second, with halves away from zero: -90.6 gives -91, where
        // cutting off would give -90, and -0.4 has to appear as "0" without a sign.
        double seconds;
        const char* text;
    } cases[] = {{3600.0, "3600"}, {-0.4, "0"}, {0.5, "1"}, {-90.6, "-91"}};
    for (const Case& c : cases) {
        tf->lines.clear();
        tagEventEntry e(EVT_WRITE_SYS_TIME_CHANGED, Time(6, 0, 5));
        // The old time differs from the event's own 06:00:05, so the expected 05:59:59 proves
        // which of the two is written. Times are counted in days, hence the division by 86400.
        e.dtOldSysTime = Time(5, 59, 59).m_dt;
        e.dtNewSysTime = e.dtOldSysTime + c.seconds / 86400.0;
        trend->ProcessEvent(&e);
        EXPECT_EQ(tf->lines, (std::vector<std::string>{"05:59:59;11;1,T;" + std::string(c.text) + ";",
                                                       "05:59:59;65536;2,T;" + std::string(c.text) + ";"}))
            << c.seconds;
    }
    // A block without a time stamp ends the operation; nothing is written for the earlier trend.
    tf->lines.clear();
    // With nine elements the access to the time stamp runs past the end and throws. Trend 1's
    // block is still good, so the empty file shows that its line had been held back.
    Data(2, Block(10, 9).Words());
    tagEventEntry e(EVT_WRITE_SYS_TIME_CHANGED, Time(6, 0, 5));
    EXPECT_THROW(trend->ProcessEvent(&e), std::out_of_range);
    EXPECT_TRUE(tf->lines.empty());
}

TEST_F(TrendTest, OldShiftFilesGetAnError53LinePerTrendUnlessTheLastStatusWasClosed)
{
    const std::string lastSample = ini->m_DataXlsCells.LastSample;
    const std::string curStatus = ini->m_DataXlsCells.CurStatus;
    struct Case {
        LONG status;
        std::vector<std::string> lines;
    } cases[] = {
        {3, {"05:40:00;4711;1;Error;53;;", "05:40:00;4712;2;Error;53;;"}},
        {-1, {}},
    };
    for (const Case& c : cases) {
        machine.reset();
        Make();
        // The line is to carry the time of the last sample, 05:40:00, not the 06:00:00 of the
        // events. N19 and O19 hold the last PLC time of trends 1 and 2, which becomes the second
        // field.
        tf->typed[lastSample] = tagZarvoVARIANT(Time(5, 40, 0));
        tf->typed[curStatus] = tagZarvoVARIANT(c.status);
        tf->typed["N19"] = tagZarvoVARIANT(4711.0, ZV_DOUBLE);
        tf->typed["O19"] = tagZarvoVARIANT(4712.0, ZV_DOUBLE);
        const tagEventEntry start(EVT_PROG_START, Time(6, 0, 0));
        // The trend object has to take note of the old status at this event. By the time the old
        // files are finished the cell reads -1 in both cases, so a later look could not tell an
        // open status from a closed one.
        trend->ProcessEvent(&start);
        // (the status object closes the old status in the sheet before the trend object's turn)
        tf->typed[curStatus] = tagZarvoVARIANT(LONG{-1});
        trend->SetFlags(trend->GetFlags() | enumProgShutdown);
        const tagEventEntry finish(EVT_FINISH_OLD_SHIFT_FILES, Time(6, 0, 0));
        trend->ProcessEvent(&finish);
        EXPECT_EQ(tf->lines, c.lines) << c.status;
        // The shutdown flag is cleared when the lines have been written and stays set when the old
        // status was already closed.
        EXPECT_EQ((trend->GetFlags() & enumProgShutdown) == 0, !c.lines.empty()) << c.status;
        EXPECT_TRUE(Errors().empty());
    }
}

TEST_F(TrendTest, ShutdownPassEvaluatesWithError53LinesWithoutReport)
{
    Make();
    StartRecording();
    Data(1, Block(10).Status(3).Pointers(0, 2).PlcTime(0, 5));
    Data(2, Block(10).Status(3).PlcTime(0, 6));
    // The shutdown bit is not set here; the event alone has to bring about error 53. Trend 1 has
    // records 0 and 1 waiting, but the lines are compared as a whole, so these must not be
    // written.
    trend->SetFlags(RUNNING);
    const tagEventEntry down(EVT_SHUT_DOWN, Time(6, 0, 0));
    trend->ProcessEvent(&down);
    EXPECT_EQ(tf->lines, (std::vector<std::string>{"06:00:00;5;1;Error;53;;", "06:00:00;6;2;Error;53;;"}));
    EXPECT_TRUE(Errors().empty());
}

} // namespace
