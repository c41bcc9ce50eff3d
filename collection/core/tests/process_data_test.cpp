// The dispatchers, the request-handler list and the request processor.
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "foundation/StdText.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using dcs_test::CoreTest;

// Runs the dispatchers, the request-handler list and CProcessData against in-memory handlers and
// checks what arrives, in what order, and which errors are recorded. No test passes a handler to a
// dispatcher: constructing one while the dispatcher exists attaches it and its destruction
// detaches it, so the order in which objects are declared is part of each test. In the instruction
// tests one store plays both parts, answering the fetches and receiving the writes. Errors collect
// in a shared list that Errors() returns and ClearErrorList empties. The last tests cover address
// parsing and location texts.
const std::string kTextModule = std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/ZDcs.exe";

// A result and fetch handler that serves kind-2 locations (global cells by name) from a map and
// records the writes it gets. A name listed in throwOn makes it throw.
class CStore : public CProcessResults, public CProcessFetch
{
  public:
    // FetchValue reads this map and WriteResult updates it, so a later fetch sees what an earlier
    // write left. Tests fill it before a run and read the final values from it.
    std::map<std::string, tagZarvoVARIANT> cells;
    std::vector<std::pair<std::string, tagZarvoVARIANT>> writes;
    std::map<std::string, int> throwOn; // name -> 1 application error, 2 std exception
    int nFetches = 0;

    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.nKind != LOC_GLOBAL_XLS) return;
        // Throws before anything is recorded, so a failing store leaves both writes and cells as
        // they were.
        Throw(loc.strName);
        writes.emplace_back(loc.strName, value);
        cells[loc.strName] = value;
    }
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        // Counted before the kind check and before a possible throw, so this is the number of
        // calls, not of answers. A count of 0 proves that the dispatcher did not ask this store.
        ++nFetches;
        if (loc.nKind != LOC_GLOBAL_XLS) return false;
        Throw(loc.strName);
        const auto it = cells.find(loc.strName);
        if (it == cells.end()) return false;
        value = it->second;
        return true;
    }

  private:
    void Throw(const std::string& name)
    {
        const auto it = throwOn.find(name);
        if (it == throwOn.end()) return;
        // The two kinds take different ways through the result dispatcher: the application error
        // keeps its number 33 and its function name, while the std exception is turned into a new
        // record that names the dispatcher.
        if (it->second == 1) throw CAppError(33, "store", "CStore");
        throw std::runtime_error("store failed");
    }
};

// The dispatchers are made before the processor and all members are released in reverse order, so
// the processor does not outlive them. The members are pointers so that a test can drop and
// rebuild single objects in the middle of its run.
class ProcessDataTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        m_text = std::make_unique<CStdText>();
        ASSERT_EQ(m_text->InitFromModulePath(kTextModule, 1033), S_OK);
        m_ini = std::make_unique<CIni>();
        // Sets the highest shift number that SplitAddress accepts: with 3, "X_3T" gives index 2,
        // while "X_4H" fails with error 54.
        m_ini->m_nShiftDirs = 3;
        m_results = std::make_unique<CDispResults>();
        m_fetch = std::make_unique<CDispFetch>();
        m_process = std::make_unique<CProcessData>();
    }
    void TearDown() override
    {
        m_process.reset();
        m_fetch.reset();
        m_results.reset();
        m_ini.reset();
        m_text.reset();
        CoreTest::TearDown();
    }

    std::unique_ptr<CStdText> m_text;
    std::unique_ptr<CIni> m_ini;
    std::unique_ptr<CDispResults> m_results;
    std::unique_ptr<CDispFetch> m_fetch;
    std::unique_ptr<CProcessData> m_process;
};

// ---------------------------------------------------------------------------------------------
// Dispatchers
// ---------------------------------------------------------------------------------------------

TEST_F(ProcessDataTest, EveryResultHandlerGetsTheResultAlthoughEarlierOnesThrew)
{
    // The order of declaration matters: both throwing stores are attached before the good one, so
    // a write in the last store shows that the dispatcher went on after each exception.
    // DispatchResult itself lets neither exception out.
    CStore appErr, stdErr, good;
    appErr.throwOn["A1"] = 1;
    stdErr.throwOn["A1"] = 2;
    DispatchResult(tagValueLocation("A1"), tagZarvoVARIANT(LONG(7)));

    ASSERT_EQ(good.writes.size(), 1u);
    EXPECT_EQ(good.writes[0].second, tagZarvoVARIANT(LONG(7)));
    const auto errors = Errors(); // newest first
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].lErrorNo, 33); // the application error unchanged
    EXPECT_EQ(errors[1].strFunction, "CStore");
    // A std exception carries no location, so the dispatcher adds the text of the location it was
    // serving. The application error at index 1 was raised first and is therefore the older entry.
    EXPECT_EQ(errors[0].nErrorType, ERRTYPE_STL);
    EXPECT_EQ(errors[0].strFunction, "CDispResults::DispResult");
    EXPECT_EQ(errors[0].strExtMsg, "Location: global sheet, Cell: A1");
}

TEST_F(ProcessDataTest, FetchStopsAtTheFirstHandlerThatAnswers)
{
    // Asked in the order of construction: empty answers false, first answers 1, and second is not
    // reached although it holds B2 too.
    CStore empty, first, second;
    first.cells["B2"] = tagZarvoVARIANT(LONG(1));
    second.cells["B2"] = tagZarvoVARIANT(LONG(2));
    tagZarvoVARIANT v;
    ASSERT_TRUE(DispatchFetch(tagValueLocation("B2"), v));
    EXPECT_EQ(v, tagZarvoVARIANT(LONG(1)));
    EXPECT_EQ(empty.nFetches, 1);
    EXPECT_EQ(second.nFetches, 0);
    // Nobody holds C3, so the handlers are all asked and the result is false.
    EXPECT_FALSE(DispatchFetch(tagValueLocation("C3"), v));

    // A fetch handler's error reaches the caller, and the dispatcher stays usable.
    first.throwOn["B2"] = 2;
    // The opposite of DispatchResult, which records exceptions and goes on: here the caller has to
    // be ready to catch.
    EXPECT_THROW(DispatchFetch(tagValueLocation("B2"), v), std::runtime_error);
    first.throwOn.clear();
    EXPECT_TRUE(DispatchFetch(tagValueLocation("B2"), v));
}

TEST_F(ProcessDataTest, HandlersOutsideTheDispatchersLifeAreNeverCalled)
{
    // The processor goes first, as in TearDown. Without it the counts at the end of this test
    // depend on the stores alone.
    m_process.reset();
    m_fetch.reset();
    m_results.reset();
    CStore early; // made while no dispatcher exists
    early.cells["A1"] = tagZarvoVARIANT(LONG(1));
    tagZarvoVARIANT v;
    EXPECT_FALSE(DispatchFetch(tagValueLocation("A1"), v)); // no dispatcher: nothing answers
    // Without a dispatcher the result is dropped silently; the call must not crash or throw.
    DispatchResult(tagValueLocation("A1"), v);

    m_results = std::make_unique<CDispResults>();
    m_fetch = std::make_unique<CDispFetch>();
    // Attaching happens in the handler's constructor alone. A dispatcher made later does not pick
    // up handlers that already exist, so early stays detached for the rest of its life.
    EXPECT_FALSE(DispatchFetch(tagValueLocation("A1"), v));
    DispatchResult(tagValueLocation("A1"), tagZarvoVARIANT(LONG(5)));
    EXPECT_EQ(early.nFetches, 0);
    EXPECT_TRUE(early.writes.empty());

    {
        CStore gone;
        // The count is 1 and not 2, although early is still alive: only gone was constructed while
        // this dispatcher existed.
        EXPECT_EQ(m_results->GetCount(), 1u);
    }
    EXPECT_EQ(m_results->GetCount(), 0u); // removed at destruction
    EXPECT_EQ(m_fetch->GetCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Request-handler list
// ---------------------------------------------------------------------------------------------

class CHandler : public CProcessRequests
{
  public:
    explicit CHandler(std::string prefix, bool bTake = false, bool bFail = false)
        : m_prefix(std::move(prefix)), m_bTake(bTake)
    {
        // The base class is complete when this throws, so its destructor still runs and has to
        // take the half-built handler off the list again.
        if (bFail) throw std::runtime_error("construction failed");
    }
    void StopLink(DWORD) override {}
    bool StartLink(DWORD, const std::string&, int) override { return true; }
    CProcessRequests* GetRequestHandler(const std::string& address) override
    {
        // True only if the address starts with the prefix: rfind from position 0 can match nowhere
        // else. An address may fit several handlers, for example "M1_D!A1" fits both "M1" and "M".
        return address.rfind(m_prefix, 0) == 0 ? this : nullptr;
    }
    bool SendData(DWORD, const std::string&, const VARIANT&) override
    {
        // Counts the offer whether or not it is taken. The address is ignored, so a handler made
        // with bTake takes every write.
        ++nSends;
        return m_bTake;
    }
    int nSends = 0;

  private:
    std::string m_prefix;
    bool m_bTake;
};

TEST_F(ProcessDataTest, RequestHandlerListFindsTheFirstAndOffersWritesToAll)
{
    // All counts are compared with this start value, so handlers that exist before the test do not
    // disturb them.
    const std::size_t nBefore = GetRequestHandlerCount();
    CHandler m1("M1"), any("M"), taker("X", true), last("Y");
    EXPECT_THROW(CHandler("Z", false, true), std::runtime_error);
    EXPECT_EQ(GetRequestHandlerCount(), nBefore + 4); // the failed one is gone again

    // Both m1 and any fit this address; the one constructed first wins. Swapping their
    // declarations would change the result.
    EXPECT_EQ(FindRequestHandler("M1_D!A1"), &m1);
    EXPECT_EQ(FindRequestHandler("M2_D!A1"), &any);
    EXPECT_EQ(FindRequestHandler("Q_D!A1"), nullptr);

    _variant_t v(1);
    // The result is true as soon as one handler takes the write, but the loop does not end there:
    // the sum of 4 is one offer for each of the four handlers.
    EXPECT_TRUE(DispatchSendData(7, "X", v));
    EXPECT_EQ(m1.nSends + any.nSends + taker.nSends + last.nSends, 4); // also the one after the taker
    {
        CHandler other("W");
        EXPECT_EQ(GetRequestHandlerCount(), nBefore + 5);
        // True because of taker, which accepts any address; other is offered the write and
        // declines it.
        EXPECT_TRUE(DispatchSendData(7, "W", v));
        EXPECT_EQ(other.nSends, 1);
    }
    EXPECT_EQ(GetRequestHandlerCount(), nBefore + 4);
}

// ---------------------------------------------------------------------------------------------
// Instruction lists
// ---------------------------------------------------------------------------------------------

TEST_F(ProcessDataTest, InstructionsCopyAddAndSubtract)
{
    // The store supplies the sources and the present values of the targets. The processor has to
    // read the target as well, both to compute with it and to see whether a write is needed.
    CStore store;
    store.cells["SAME"] = tagZarvoVARIANT(LONG(4));
    store.cells["SRC"] = tagZarvoVARIANT(LONG(4));
    store.cells["DBL"] = tagZarvoVARIANT(2.5, ZV_DOUBLE);
    store.cells["SUB"] = tagZarvoVARIANT(LONG(10));
    store.cells["TXT"] = tagZarvoVARIANT(std::string("old"));

    tagInstructionList list;
    list.emplace_back(tagValueLocation("SRC"), OP_COPY, tagValueLocation("SAME")); // equal: no write
    // The target is the first operand and gives the result its type: 2.5 + 4 = 6.5, stored as a
    // double.
    list.emplace_back(tagValueLocation("SRC"), OP_ADD, tagValueLocation("DBL"));   // long to double
    // Target minus source: 10 - 4 = 6, not -6.
    list.emplace_back(tagValueLocation("SRC"), OP_SUBTRACT, tagValueLocation("SUB"));
    // The source is a constant, which needs no cell in the store.
    list.emplace_back(tagValueLocation(tagZarvoVARIANT(std::string("new"))), OP_COPY, tagValueLocation("TXT"));
    EXPECT_TRUE(m_process->ProcessInstructionVector("Caller", list));
    // Finished instructions are taken off the list, so an empty list means that everything was
    // worked through, including the copy that needed no write.
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(Errors().empty());

    ASSERT_EQ(store.writes.size(), 3u);
    EXPECT_EQ(store.writes[0].first, "DBL");
    EXPECT_EQ(store.writes[0].second.nKind, ZV_DOUBLE);
    EXPECT_DOUBLE_EQ(store.writes[0].second.dblVal, 6.5);
    EXPECT_EQ(store.writes[1].first, "SUB");
    EXPECT_EQ(store.writes[1].second, tagZarvoVARIANT(LONG(6)));
    EXPECT_EQ(store.writes[2].first, "TXT");
    EXPECT_EQ(store.writes[2].second.sText, "new");
}

TEST_F(ProcessDataTest, UnansweredOrErrorValuesAreReportedAndSkipped)
{
    CStore store;
    store.cells["T"] = tagZarvoVARIANT(LONG(1));
    // This cell does answer, but with an error value. The processor treats it like a missing
    // answer, so the error does not spread into the target.
    store.cells["ERR"] = tagZarvoVARIANT(CBasicError(5, "x", "f"));
    store.cells["S"] = tagZarvoVARIANT(LONG(2));
    tagInstructionList list;
    list.emplace_back(tagValueLocation("MISSING"), OP_COPY, tagValueLocation("T"));
    list.emplace_back(tagValueLocation("ERR"), OP_COPY, tagValueLocation("T"));
    // Here the source is fine and the target is the one nobody answers for. The report still names
    // the source.
    list.emplace_back(tagValueLocation("S"), OP_COPY, tagValueLocation("NOWHERE"));
    list.emplace_back(tagValueLocation("S"), OP_COPY, tagValueLocation("T"));
    // Not answered is not counted as a failure of the list.
    EXPECT_TRUE(m_process->ProcessInstructionVector("Caller", list));
    const auto errors = Errors();
    // One report for each of the first three instructions, newest first: index 2 belongs to
    // MISSING and index 0 to the copy to NOWHERE.
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) {
        EXPECT_EQ(e.lErrorNo, 26);
        EXPECT_EQ(e.strFunction, "CProcessData::ProcessInstructionVector");
    }
    EXPECT_EQ(errors[2].strExtMsg, "Caller - Location: global sheet, Cell: MISSING");
    EXPECT_EQ(errors[0].strExtMsg, "Caller - Location: global sheet, Cell: S"); // the source's text
    // The single write comes from the fourth instruction, so the three before it left T alone.
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.cells["T"], tagZarvoVARIANT(LONG(2)));
}

TEST_F(ProcessDataTest, ProcessingStopsAfterTheSixthError)
{
    CStore store;
    store.throwOn["BAD"] = 1;
    store.cells["T"] = tagZarvoVARIANT(LONG(0));
    tagInstructionList list;
    // Seven failing instructions and a good one make eight. The failed ones are taken off the list
    // too: after six errors 8 - 6 = 2 remain.
    for (int i = 0; i < 7; ++i)
        list.emplace_back(tagValueLocation("BAD"), OP_COPY, tagValueLocation("T"));
    list.emplace_back(tagValueLocation(tagZarvoVARIANT(LONG(9))), OP_COPY, tagValueLocation("T"));
    EXPECT_FALSE(m_process->ProcessInstructionVector("Caller", list));
    EXPECT_EQ(list.size(), 2u); // the seventh and the last are left
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 6u);
    EXPECT_EQ(errors[0].lErrorNo, 33);
    // The handler's number 33 is kept, but its own extra text "store" is replaced by the caller
    // and the location, which tells where in the list it failed.
    EXPECT_EQ(errors[0].strExtMsg, "Caller - Location: global sheet, Cell: BAD");
    EXPECT_TRUE(store.writes.empty());

    // Fewer errors: the good instruction after them still runs, the result is still false.
    CBasicError::ClearErrorList();
    // The limit counts the errors of one call: six from the run before do not stop this one after
    // its first error.
    tagInstructionList shortList;
    shortList.emplace_back(tagValueLocation("BAD"), OP_COPY, tagValueLocation("T"));
    shortList.emplace_back(tagValueLocation(tagZarvoVARIANT(LONG(9))), OP_COPY, tagValueLocation("T"));
    EXPECT_FALSE(m_process->ProcessInstructionVector("Caller", shortList));
    EXPECT_EQ(store.cells["T"], tagZarvoVARIANT(LONG(9)));
}

TEST_F(ProcessDataTest, TheProcessorAnswersConstantsOnly)
{
    tagZarvoVARIANT v;
    // Called directly, without the dispatcher. A constant carries its value in the location
    // itself; for any other kind the processor answers false and leaves it to other handlers.
    EXPECT_TRUE(m_process->FetchValue(tagValueLocation(tagZarvoVARIANT(LONG(3))), v));
    EXPECT_EQ(v, tagZarvoVARIANT(LONG(3)));
    EXPECT_FALSE(m_process->FetchValue(tagValueLocation("A1"), v));
    EXPECT_FALSE(m_process->FetchValue(tagValueLocation(LOC_DATA_XLS, "M", 0, "A1"), v));
}

// ---------------------------------------------------------------------------------------------
// Addresses and location texts
// ---------------------------------------------------------------------------------------------

TEST_F(ProcessDataTest, SplitAddress)
{
    // The index is the shift number minus 1, 0 if the address has none and -1 for a file in
    // brackets. The count comes from the square brackets: "[5]" gives 5, while "[-3]" or no
    // brackets give 1. The name ends at the last underscore, so "LINE_A_DA" splits into "LINE_A"
    // and "DA". An unclosed file bracket leaves the rest empty but is no error.
    struct Case {
        const char* item;
        const char* name;
        const char* rest;
        int index;
        int count;
    } cases[] = {
        {"X_2H!B5", "X", "H", 1, 1},
        {"X_1D!A1[5]", "X", "D", 0, 5},
        {"X_3T!A1[-3]", "X", "T", 2, 1},
        {"LINE_A_DA!A1", "LINE_A", "DA", 0, 1},
        {"X_D", "X", "D", 0, 1},
        {"X_", "X", "", 0, 1},
        {"X_03", "X", "", 2, 1},
        {"M_F(d123)!A1", "M", "d123.xls", -1, 1},
        {"M_F(h7)!B1[2]", "M", "h7.csv", -1, 2},
        {"MF(d1)!A1", "", "d1.xls", -1, 1},
        {"M_F(d123!A1", "M", "", -1, 1},
    };
    for (const Case& c : cases) {
        std::string name, rest;
        // Start values that no case expects, so an output that SplitAddress fails to set shows up.
        int index = 99, count = 99;
        ASSERT_NO_THROW(CProcessData::SplitAddress(c.item, name, rest, index, count)) << c.item;
        EXPECT_EQ(name, c.name) << c.item;
        EXPECT_EQ(rest, c.rest) << c.item;
        EXPECT_EQ(index, c.index) << c.item;
        EXPECT_EQ(count, c.count) << c.item;
    }

    struct Bad {
        const char* item;
        // Error 54 is a shift number outside 1 to 3, and the 14-digit number must end there too
        // instead of wrapping into the valid range. Error 37 is an address with neither an
        // underscore nor a file bracket.
        LONG error;
    } bad[] = {{"X_0H!A1", 54}, {"X_4H!A1", 54}, {"X_99999999999999H", 54}, {"XH!A1", 37}, {"", 37}};
    for (const Bad& b : bad) {
        std::string name, rest;
        int index = 0, count = 0;
        try {
            CProcessData::SplitAddress(b.item, name, rest, index, count);
            ADD_FAILURE() << "no error for " << b.item;
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, b.error) << b.item;
            EXPECT_EQ(e.GetErrorInfo().strExtMsg, b.item);
            EXPECT_EQ(e.GetErrorInfo().strFunction, "SplitAddress");
        }
    }
}

TEST_F(ProcessDataTest, SplitFileAddress)
{
    // The letter after the bracket selects the extension: d gives .xls, h and t give .csv, in
    // either case, and the name keeps its spelling. Another letter, an empty or unclosed bracket,
    // or a bracket at the very start gives an empty string. A closing bracket before the opening
    // one is ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"M_F(d123)!A1", "d123.xls"}, {"M_F(D5)", "D5.xls"}, {"M_F(h1)", "h1.csv"}, {"M_F(T2)", "T2.csv"},
        {"M_F(x1)!A1", ""},           {"(d1)", ""},          {"M_F()", ""},         {"M_F(d1", ""},
        {"M)_F(d1)", "d1.xls"},       {"plain", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CProcessData::SplitFileAddress(c.first), c.second) << c.first;
}

TEST_F(ProcessDataTest, LocationStringsUseTheTextFileWords)
{
    // Shifts are stored from 0 and shown from 1, so 0 reads "Shift: 1". The words come from the
    // text file that SetUp loads; without it these comparisons cannot hold.
    EXPECT_EQ(tagValueLocation(LOC_DATA_XLS, "Line1", 0, "B5").GetLocationString(),
              "Location: shift sheet, Line1, Shift: 1, Cell: B5");
    EXPECT_EQ(tagValueLocation(LOC_HISTORY, "Line1", 1, "end").GetLocationString(),
              "Location: history file, Line1, Shift: 2, Cell: end");
    EXPECT_EQ(tagValueLocation(LOC_TREND, "L", 0, "A1").GetLocationString(),
              "Location: trend file, L, Shift: 1, Cell: A1");
    EXPECT_EQ(tagValueLocation("Total").GetLocationString(), "Location: global sheet, Cell: Total");
    // An integer alone selects a shift item. Number 2 has a word in the text file; 40 and -20 have
    // none, and the text then simply ends after the comma.
    EXPECT_EQ(tagValueLocation(std::int32_t(2)).GetLocationString(), "Location: shift item, Shift number");
    EXPECT_EQ(tagValueLocation(std::int32_t(40)).GetLocationString(), "Location: shift item, ");
    EXPECT_EQ(tagValueLocation(std::int32_t(-20)).GetLocationString(), "Location: shift item, ");
    EXPECT_EQ(tagValueLocation(tagZarvoVARIANT(LONG(42))).GetLocationString(), "Location: Constant = '42'");
    EXPECT_EQ(tagValueLocation("Line1", "Speed", 3).GetLocationString(), "Location: HMI variable, Line1, Speed");
    // Three strings make yet another kind of location, and this one has no text at all.
    EXPECT_EQ(tagValueLocation("Line1", "d7", "A1").GetLocationString(), "");
    EXPECT_EQ(tagValueLocation().GetLocationString(), "Location: empty");
}

TEST_F(ProcessDataTest, LocationTextsAreCutToTheirFields)
{
    const std::string longText(200, 'x');
    // The limits depend on the kind of location, not just on the field: strName keeps 23
    // characters here, 103 for a global cell and 20 for an HMI variable. Longer texts are cut
    // without an error.
    const tagValueLocation cell(LOC_DATA_XLS, longText, 0, longText);
    EXPECT_EQ(cell.strName.size(), 23u);
    EXPECT_EQ(cell.strItem.size(), 25u);
    EXPECT_EQ(tagValueLocation(longText).strName.size(), 103u);
    const tagValueLocation var(longText, longText, 1);
    EXPECT_EQ(var.strName.size(), 20u);
    EXPECT_EQ(var.strText2.size(), 62u);
    const tagValueLocation named(longText, longText, longText);
    // This kind takes no number, which is marked by -1.
    EXPECT_EQ(named.nNumber, -1);
    EXPECT_EQ(named.strText2.size(), 49u);
}

} // namespace
