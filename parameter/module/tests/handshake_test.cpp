// The command handshake with the PLC: the start-up's idle answer on every machine, the answers of
// the command numbers, errors of the database as result codes, commands while busy, repeated
// reports and commands waiting since the start; the kernel's reports, good and bad.
#include "parameter/module/tests/ZphLineFixture.h"

#include "parameter/module/AppErr.h"

#include <algorithm>
#include <cstring>

namespace
{

using namespace zph_test;
using dcs::zph::tagPlcCommand;

// Plays the PLC's side against the running module. A test writes the R_ variables, waits for the
// command number to come back in W_CMD, and then compares the other W_ variables with what m_calls
// recorded in place of the database object. Its onCommand hook runs inside the command and lets a
// test throw, write an error text or take time. ZphReport and Report take the other way in: they
// hand a packed report directly to OnValueChange on the worker thread.
class ZphHandshakeTest : public ZphLineTest
{
  protected:
    // The idle answer puts 0x4000 into W_DBID too, so the machine's own number is checked in
    // DBID_A, for example 7000 for machine 700.
    void ExpectIdleValues(const char* pszType, double dbid)
    {
        SCOPED_TRACE(pszType);
        for (const char* pszVar : {"$$$.PH.W_Error", "$$$.PH.W_DevNo", "$$$.PH.W_DevVer", "$$$.PH.W_INIT_GRP"})
            EXPECT_EQ(Get(pszType, pszVar), 0x4000) << pszVar;
        EXPECT_EQ(Get(pszType, "$$$.PH.W_DBID"), 0x4000);
        EXPECT_EQ(Get(pszType, "$$$.PH.W_RECIPE_ID"), 0x40000000);
        EXPECT_EQ(Get(pszType, "$$$.DBID_A"), dbid);
    }
    void StartRunning()
    {
        ASSERT_EQ(StartLine(), SERVER_ACTIVE);
        ASSERT_TRUE(WaitRunLevel(PROGSTATE_RUNNING));
        // The run level alone does not show that the idle answers are written. Waiting for 701
        // lets a test send it a command at once; a test that needs 700's idle answer waits for it
        // separately.
        ASSERT_TRUE(WaitValue("701", "$$$.PH.W_CMD", 0x100));
    }
    // A packed report of (kernel id, 16-bit value) records.
    static VARIANT ZphReport(const std::vector<std::pair<LONG, std::int16_t>>& records, std::size_t nBytes = 0)
    {
        std::vector<VWChangeRecord> recs;
        for (const auto& [id, value] : records) {
            // The braces zero the whole record, so the value bytes behind the two copied below are
            // defined.
            VWChangeRecord r{};
            r.lVisiId = id;
            r.value.lType = VW_TYPE_INT16;
            std::memcpy(r.value.value, &value, 2);
            recs.push_back(r);
        }
        // Zero stands for "exactly the records". Another size makes an array that need not agree
        // with the records or with the count passed to Report.
        if (nBytes == 0) nBytes = recs.size() * sizeof(VWChangeRecord);
        VARIANT v;
        ::VariantInit(&v);
        v.vt = VT_ARRAY | VT_UI1;
        v.parray = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(nBytes));
        void* pData = nullptr;
        EXPECT_EQ(::SafeArrayAccessData(v.parray, &pData), S_OK);
        // The smaller size keeps the copy inside both the array and the record list.
        std::memcpy(pData, recs.data(), std::min(nBytes, recs.size() * sizeof(VWChangeRecord)));
        ::SafeArrayUnaccessData(v.parray);
        // The caller owns the array; Report frees it after the call.
        return v;
    }
    LONG Id(const char* pszType, const char* pszVar) { return m_runtime->Id(ZphMachineVar(pszType, pszVar)); }
    void Report(int nCount, VARIANT v)
    {
        // The lambda refers to v by reference, so it must have finished before VariantClear
        // releases the array.
        OnWorkerThread([&] { m_pWork->GetVWItf()->OnValueChange(nCount, v, 0); });
        ::VariantClear(&v);
    }
};

TEST_F(ZphHandshakeTest, StartUpAnswersEveryMachineIdleAndRuns)
{
    StartRunning();
    // StartRunning waited for 701 only.
    ASSERT_TRUE(WaitValue("700", "$$$.PH.W_CMD", 0x100));
    ExpectIdleValues("700", 7000);
    ExpectIdleValues("701", 7010);
    // Exactly the DBID variables DBID_Vars names for the machine's type.
    EXPECT_EQ(Get("700", "$$$.DBID_B"), 7000);
    EXPECT_EQ(Get("701", "$$$.DBID_B"), 0);
    LONG lCounter = 0;
    tagSERVER_STATE state = SERVER_DOWN;
    EXPECT_EQ(m_pObj->SPing(&lCounter, &state), S_OK);
    EXPECT_EQ(state, SERVER_ACTIVE);
    EXPECT_EQ(m_calls->nInit, 1);
    EXPECT_EQ(m_calls->strInitPath, (m_dir / "Recipe.mdb").string());
    // The idle answers at the start are given without calling the database object.
    EXPECT_EQ(m_calls->Count(), 0u);
    EXPECT_EQ(ReadLog("ZPH.log").find("Wrong ThreadId"), std::string::npos);
}

// Each row: a command into R_CMD of 701 (after the idle answer of 0), what the database object
// does, and the answer.
struct tagZphHandshakeRow {
    const char* pszName;
    double lCmd;
    int nThrow; // error number the database object throws, 0 none
    // Whether the command must reach the database object; a call that throws counts as well.
    bool bCalled;
    double lError;
    // The value awaited in W_CMD, which is the command itself except that 0 is answered with
    // 0x100.
    double lAnswer;
};

TEST_F(ZphHandshakeTest, CommandsAreAnsweredByTheirNumbers)
{
    // Written before the start and different from each other, so an answer or a command field
    // filled from the wrong variable shows.
    Set("701", "$$$.PH.R_DevNo", 3);
    Set("701", "$$$.PH.R_DevVer", 4);
    Set("701", "$$$.PH.R_INIT_GRP", 5);
    Set("701", "$$$.PH.R_RECIPE_ID", 123456);
    ASSERT_EQ(m_runtime->SetText(Id("701", "$$$.PH.Code02"), u"MAT-2"), S_OK);
    Set("701", "$$$.PH.MS02", -7);
    StartRunning();
    // Atomic because the test changes it between rows while the hook reads it on the worker's
    // side.
    std::atomic<int> nThrow{0};
    m_calls->onCommand = [&](tagPlcCommand&) {
        if (nThrow) throw dcs::zph::CAppErr(nThrow.load(), "test", "fake database");
    };
    // The order counts: the recipe restore comes first and is examined as commands.at(0) at the
    // end. Error 25 must become 0x415 and error 18 becomes 0x110.
    const tagZphHandshakeRow rows[] = {
        {"recipe restore", 0x11, 0, true, 0x4000, 0x11},
        {"idle", 0, 0, false, 0x4000, 0x100},
        {"idle 0x101", 0x101, 0, false, 0x4000, 0x101},
        {"idle from 0x102 up", 0x102, 0, false, 0x4000, 0x102},
        {"negative", -5, 0, false, 0x4000, -5},
        {"recipe missing", 0x11, 25, true, 0x415, 0x11},
        {"any other error", 0x13, 18, true, 0x110, 0x13},
    };
    std::size_t nCalls = 0;
    for (const tagZphHandshakeRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // The numbers 0x01 to 0xFF are sent only after a 0 has been answered, because 0x11 occurs
        // twice and a repeated value is no new command.
        if (row.lCmd > 0 && row.lCmd < 0x100) {
            ASSERT_TRUE(Command("701", 0, 0x100));
        }
        nThrow = row.nThrow;
        ASSERT_TRUE(Command("701", row.lCmd, row.lAnswer));
        if (row.bCalled) ++nCalls;
        ASSERT_EQ(m_calls->Count(), nCalls);
        EXPECT_EQ(Get("701", "$$$.PH.W_Error"), row.lError);
        // Three kinds of answer: 0 and everything from 0x100 up give the idle values, a negative
        // number gives zeros with the machine's DBID, and the rest echo the PLC's inputs. So
        // R_DevNo 3 comes back as 3 for 0x11 but as 0 for -5.
        if (row.lCmd >= 0x100 || row.lCmd == 0) {
            ExpectIdleValues("701", 7010);
        } else if (row.lCmd < 0) {
            for (const char* pszVar : {"$$$.PH.W_DevNo", "$$$.PH.W_DevVer", "$$$.PH.W_INIT_GRP", "$$$.PH.W_RECIPE_ID"})
                EXPECT_EQ(Get("701", pszVar), 0) << pszVar;
            EXPECT_EQ(Get("701", "$$$.PH.W_DBID"), 7010);
        } else {
            EXPECT_EQ(Get("701", "$$$.PH.W_DevNo"), 3);
            EXPECT_EQ(Get("701", "$$$.PH.W_RECIPE_ID"), 123456);
        }
    }
    std::lock_guard<std::mutex> g(m_calls->lock);
    const tagPlcCommand& first = m_calls->commands.at(0);
    EXPECT_EQ(first.strSerialNo, "S701");
    EXPECT_EQ(first.strType, "701");
    // Masking with both flags and comparing with both demands that each is set; a plain test for
    // non-zero would accept one.
    EXPECT_EQ(first.dwFlags & (dcs::zph::CMD_RECIPE | dcs::zph::CMD_RESTORE),
              dcs::zph::CMD_RECIPE | dcs::zph::CMD_RESTORE);
    EXPECT_EQ(first.lDevNo, 3);
    EXPECT_EQ(first.lDevVer, 4);
    EXPECT_EQ(first.lInitGroup, 5);
    EXPECT_EQ(first.dwRecipeId, 123456u);
    EXPECT_EQ(first.lDbId, 7010);
    ASSERT_EQ(first.saMatCodes.size(), 3u);
    // The list counts from 0, so Code02 is entry 1; MS02 below likewise.
    EXPECT_EQ(first.saMatCodes[1], "MAT-2");
    ASSERT_EQ(first.alMsValues.size(), 2u);
    EXPECT_EQ(first.alMsValues[1], -7);
    // Machine 700 was never touched.
    EXPECT_EQ(Get("700", "$$$.PH.W_CMD"), 0x100);
}

TEST_F(ZphHandshakeTest, VerifyLeavesTheDbidVariablesAndTheErrorTextIsCutToNinetySevenCharacters)
{
    StartRunning();
    Set("700", "$$$.PH.R_DBID", 7001);
    // A letter outside ASCII, so that the check also covers the conversion to ANSI and back, and
    // the cut is counted in characters: 97 of 120 remain.
    std::u16string long120(120, u'\u00e4');
    m_calls->onCommand = [&](tagPlcCommand& cmd) {
        if (cmd.lCmd == 0x12) dcs::zph::g_ErrLog.Write(dcs::WideToAnsi(long120));
    };
    ASSERT_TRUE(Command("700", 0x12, 0x12));
    EXPECT_EQ(Get("700", "$$$.PH.W_DBID"), 7001);
    // W_DBID already answers 7001, but DBID_A keeps 7000 until the idle answer to the following 0
    // takes the new number over.
    EXPECT_EQ(Get("700", "$$$.DBID_A"), 7000);
    EXPECT_EQ(GetText("700", "$$$.PH.W_ERR_MSG"), long120.substr(0, 97));
    ASSERT_TRUE(Command("700", 0, 0x100));
    EXPECT_EQ(Get("700", "$$$.DBID_A"), 7001);
}

TEST_F(ZphHandshakeTest, AnUnchangedValueIsNotWrittenAgain)
{
    StartRunning();
    ASSERT_TRUE(Command("700", 0x11, 0x11));
    ASSERT_TRUE(Command("700", 0, 0x100));
    ASSERT_TRUE(Command("700", 0x13, 0x13));
    // A text write always reaches the runtime's log; the empty error text stayed empty.
    for (const auto& w : Writes())
        EXPECT_NE(w.strVar, "700.PH.W_ERR_MSG") << w.strSource;
    // The loop above would also pass if the error text were never considered. This line in the log
    // shows that the write was reached and left out as unchanged.
    EXPECT_NE(ReadLog("ZPH.log").find("Wert ist unverändert. Variable: 700.PH.W_ERR_MSG, Text: "), std::string::npos);
}

TEST_F(ZphHandshakeTest, ACommandWhileBusyRunsOnceAfterTheFirstIsAcknowledged)
{
    StartRunning();
    std::atomic<bool> bFirst{true};
    std::mutex callLock;
    std::vector<double> w701AtCall;
    m_calls->onCommand = [&](tagPlcCommand&) {
        {
            std::lock_guard<std::mutex> g(callLock);
            // Notes 701's answer at the moment of each call. The second entry belongs to 700's
            // command and must already be 0x11, which proves that 701 was answered before 700 ran.
            w701AtCall.push_back(Get("701", "$$$.PH.W_CMD"));
        }
        // Only the first call plays the second PLC; otherwise 700's own command would send itself
        // again.
        if (bFirst.exchange(false)) {
            // The PLC of 700 sends its command while 701's runs; its report comes in as well.
            Set("700", "$$$.PH.R_CMD", 0x10);
            m_pWork->PostMsg(dcs::zph::WM_ZPH_NEW_DATA, static_cast<WPARAM>(Id("700", "$$$.PH.R_CMD")), 0);
            // Keeps the first command busy while the report for 700 arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    };
    ASSERT_TRUE(Command("701", 0x11, 0x11));
    ASSERT_TRUE(WaitValue("700", "$$$.PH.W_CMD", 0x10, 3000));
    // Leaves time for a wrong second run to show up before the calls are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::lock_guard<std::mutex> g(m_calls->lock);
    ASSERT_EQ(m_calls->commands.size(), 2u);
    EXPECT_EQ(m_calls->commands[1].strSerialNo, "S700");
    std::lock_guard<std::mutex> h(callLock);
    EXPECT_EQ(w701AtCall.at(1), 0x11);
}

TEST_F(ZphHandshakeTest, ThreeRecordsOfOneCommandRunItOnce)
{
    StartRunning();
    Set("701", "$$$.PH.R_CMD", 0x11);
    ASSERT_TRUE(WaitValue("701", "$$$.PH.W_CMD", 0x11));
    const LONG id = Id("701", "$$$.PH.R_CMD");
    // R_CMD still holds 0x11 and is already answered, so none of the three records may start the
    // command again.
    Report(3, ZphReport({{id, 0x11}, {id, 0x11}, {id, 0x11}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(m_calls->Count(), 1u);
    // A new command passes through 0.
    ASSERT_TRUE(Command("701", 0, 0x100));
    ASSERT_TRUE(Command("701", 0x11, 0x11));
    EXPECT_EQ(m_calls->Count(), 2u);
}

TEST_F(ZphHandshakeTest, ACommandWrittenBeforeTheStartRunsOnceAtRunLevelTwo)
{
    Set("700", "$$$.PH.R_CMD", 0x11);
    StartRunning();
    ASSERT_TRUE(WaitValue("700", "$$$.PH.W_CMD", 0x11));
    ASSERT_TRUE(m_calls->WaitCount(1));
    // WaitCount returns at the first call, so a short pause follows to catch a duplicate.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(m_calls->lock);
    ASSERT_EQ(m_calls->commands.size(), 1u);
    EXPECT_EQ(m_calls->commands[0].strSerialNo, "S700");
}

TEST_F(ZphHandshakeTest, BadReportsAreListedAndAnsweredWithTheLinkError)
{
    StartRunning();
    // [known, unknown id]: the first is handled (its value from the report), error 16, 0x212 on
    // both machines.
    Report(2, ZphReport({{Id("700", "$$$.PH.R_CMD"), 0x15}, {9999, 1}}));
    ASSERT_TRUE(WaitValue("700", "$$$.PH.W_CMD", 0x15));
    EXPECT_TRUE(ErrorListed(16));
    EXPECT_EQ(Get("701", "$$$.PH.W_Error"), 0x212);
    bool b700 = false;
    // Searches the writes instead of the current value, because the answer to 700's own command
    // writes W_Error too and may have replaced 0x212.
    for (const auto& w : Writes())
        b700 |= w.strVar == "700.PH.W_Error" && w.value == 0x212;
    EXPECT_TRUE(b700);

    // A count beyond the bytes: the two whole records, then error 28.
    CBasicError::ClearErrorList();
    Report(5, ZphReport({{Id("701", "$$$.PH.R_CMD"), 0x14}, {Id("700", "$$$.PH.R_CMD"), 0x16}}, 48));
    ASSERT_TRUE(WaitValue("701", "$$$.PH.W_CMD", 0x14));
    ASSERT_TRUE(WaitValue("700", "$$$.PH.W_CMD", 0x16, 3000));
    EXPECT_TRUE(ErrorListed(28));
    // One call each for 0x15, 0x14 and 0x16: the faulty parts of the reports added none and lost
    // none.
    EXPECT_EQ(m_calls->Count(), 3u);

    // A value that is no byte array.
    CBasicError::ClearErrorList();
    VARIANT v;
    ::VariantInit(&v);
    // VT_I4 is 3, hence the "vValue.vt=0x3" expected in the error's text.
    v.vt = VT_I4;
    Report(1, v);
    bool b27 = false;
    for (const _ERROR_INFO& e : Errors())
        b27 |= e.lErrorNo == 27 && e.strExtMsg == "vValue.vt=0x3";
    EXPECT_TRUE(b27);
    EXPECT_NE(ReadLog("ZPH.log").find("CVWItf::OnValueChange; 1 - vValue hat falschen Typ"), std::string::npos);
    EXPECT_EQ(dcs::zph::GetRunLevel(), PROGSTATE_RUNNING);
}

} // namespace

namespace
{

using namespace zph_test;

// A worker thread that does not end in the stop's time is reported and left running, never
// killed; it ends on its own once its command returns.
TEST_F(ZphLineTest, StopLeavesAWorkerThatDoesNotEndAndReportsIt)
{
    ASSERT_EQ(StartLine(), SERVER_ACTIVE);
    ASSERT_TRUE(WaitRunLevel(PROGSTATE_RUNNING));
    std::atomic<bool> bRelease{false};
    m_calls->onCommand = [&](dcs::zph::tagPlcCommand&) {
        // The limit of 600 turns of 5 ms ends the command after about 3 s even without the
        // release.
        for (int i = 0; i < 600 && !bRelease; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    Set("700", "$$$.PH.R_CMD", 0x11);
    // The stop must meet a command in progress; an idle worker would end within the 100 ms.
    ASSERT_TRUE(m_calls->WaitCount(1));
    dcs::zph::CWork::SetStopWaitForTest(100);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_pObj->SStopServer(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The wait time is static and outlives this test's objects, so it is raised again before
    // anything else stops a worker.
    dcs::zph::CWork::SetStopWaitForTest(60000);
    EXPECT_NE(ReadLog("ZPH.log").find("did not end in 100 ms, left running"), std::string::npos);
    bRelease = true;
    EXPECT_TRUE(WaitRunLevel(PROGSTATE_STOPPED));
}

} // namespace
