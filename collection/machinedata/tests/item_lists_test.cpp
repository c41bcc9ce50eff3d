// Client links to result-file cells (CCsvItemList, CXlsItemList) over the real request table,
// with a fake owner that answers the reads; client writes to the global sheet
// (CXlsSendItemList) over the real sheet and request processor.
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ServerRequestList.h"
#include "collection/machinedata/ItemLists.h"
#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "foundation/SafeArrayUtil.h"

#include <functional>
#include <map>

namespace
{

using mdtest::MachineDataTest;

// Stands for the client behind a request. It reports thread id 0, and the tests collect start data
// and changes themselves by calling GetResult on the request table.
class CNoThreadOwner : public CRequestOwner
{
  public:
    DWORD GetOwnerThreadId() const override { return 0; }
    std::string GetOwnerName() const override { return "Das1|DCOM"; }
};

// The owner's reads: a function of the record; every record asked is kept.
class CFakeFetch : public CProcessFetch
{
  public:
    CFakeFetch() : CProcessFetch(false) {}
    // The record is kept before the answer is worked out, so seen also holds reads that fail. With
    // no answer set, a read returns false.
    bool FetchValue(const tagValueLocation& location, tagZarvoVARIANT& value) override
    {
        seen.push_back(location);
        return answer ? answer(location, value) : false;
    }
    // Tests may replace this between two calls on the same list; the next read then uses the new
    // function.
    std::function<bool(const tagValueLocation&, tagZarvoVARIANT&)> answer;
    std::vector<tagValueLocation> seen;
};

// Builds the array value that a CSV block read returns: Texts(3, "c") gives c0, c1, c2.
tagZarvoVARIANT Texts(int n, const std::string& prefix)
{
    tagZarvoVARIANT v;
    v.nKind = ZV_VAR_ARRAY;
    for (int i = 0; i < n; ++i)
        v.vecVar.emplace_back(prefix + std::to_string(i));
    return v;
}

// Reads one element of a one-dimensional SAFEARRAY. A failed read marks the test as failed but
// does not stop it; the caller then goes on with whatever v holds.
_variant_t Element(const VARIANT& array, LONG i)
{
    _variant_t v;
    EXPECT_EQ(GetSafeArrayElementAsVariant(array.parray, &i, &v), S_OK);
    return v;
}

// One change: (range, row, column) -> value as text.
using Changes = std::map<std::tuple<LONG, LONG, LONG>, std::string>;

// Shared set-up for the list tests. Link takes a request through its whole start phase, after
// which TakeChanges collects what the list has reported since the last call.
class ItemListTest : public MachineDataTest
{
  protected:
    void SetUp() override
    {
        MachineDataTest::SetUp();
        // The table must exist before any link is made: CUseServerRequest is given just the
        // request id, and Link reads the address back from the table.
        m_requests = std::make_unique<CServerRequestList>();
        m_ini = std::make_unique<CIni>();
        m_ini->m_nShiftDirs = 3;
    }
    void TearDown() override
    {
        m_requests.reset();
        m_ini.reset();
        MachineDataTest::TearDown();
    }

    // A cyclic link: entered into the list under the request's guard, start data taken, state 3.
    template <class List> int Link(List& list, DWORD id, const std::string& address, VARIANT* pStartData = nullptr)
    {
        // The request goes in first, because the address handed to the list is the table's own
        // copy, not the caller's text.
        m_requests->AddRequest(&m_owner, id, address, REQ_MODE_CYCLIC);
        const std::string upper = m_requests->GetRequestInfo(id).sAddress;
        int nCycle = 0;
        {
            // The guard covers both entering the link and filling its start data, which goes
            // straight into the request. The braces end it before TakeStartData checks the state
            // and takes the result.
            CUseServerRequest use(id);
            nCycle = list.AddItem(upper, id);
            list.GetAllData(id, use.GetStartData());
        }
        TakeStartData(id, pStartData);
        // The state is set after the start data has been taken. Later GetResult calls are then
        // read as changes by TakeChanges.
        m_requests->SetRequestState(id, REQ_STATE_LINKED);
        return nCycle;
    }
    // Takes the one-time start table of a request. The request must be in the data-ready state, so
    // a second call also proves that the list has filled the request again.
    void TakeStartData(DWORD id, VARIANT* pStartData)
    {
        EXPECT_EQ(m_requests->GetRequestState(id), REQ_STATE_DATA_READY);
        _variant_t status, values;
        m_requests->GetResult(id, &status, &values);
        EXPECT_EQ(status.vt, VT_I4);
        EXPECT_EQ(status.lVal, RES_START_DATA);
        // VariantCopy clears its target first, so the caller must pass an initialised variant, or
        // null when the values do not matter.
        if (pStartData) VariantCopy(pStartData, &values);
    }
    // Returns what GetResult reports as changed since it was last asked. Positions come as a 3 by
    // n array (range, row, column) and values as a 1 by n array, with the same second index for
    // the same change.
    Changes TakeChanges(DWORD id)
    {
        Changes out;
        _variant_t positions, values;
        m_requests->GetResult(id, &positions, &values);
        // A plain number in place of the position array means there is nothing to report, so
        // parray must not be touched.
        if (positions.vt == VT_I4) return out; // no changes
        // The second dimension counts the changes. Its lower bound is 0, so an upper bound of 2
        // means three changes.
        const LONG n = GetSafeArrayUBound(positions.parray, 2) + 1;
        for (LONG i = 0; i < n; ++i) {
            LONG p[3];
            for (LONG k = 0; k < 3; ++k) {
                const LONG rgIndices[2] = {k, i};
                _variant_t v;
                GetSafeArrayElementAsVariant(positions.parray, rgIndices, &v);
                p[k] = static_cast<LONG>(v);
            }
            const LONG rgIndices[2] = {0, i};
            _variant_t v;
            GetSafeArrayElementAsVariant(values.parray, rgIndices, &v);
            // Turning every value into text lets numbers and strings share one map: LONG 14
            // compares as "14".
            v.ChangeType(VT_BSTR);
            // A second change of the same cell in one result overwrites the first, so the map's
            // size counts different cells, not reports.
            out[{p[0], p[1], p[2]}] = static_cast<std::string>(_bstr_t(v));
        }
        return out;
    }
    // Cell (row, col) of block b of a start-data table, as text.
    static std::string Cell(const VARIANT& table, LONG b, LONG row, LONG col)
    {
        // The start table is nested three deep: an array of blocks, each an array of rows, each an
        // array of cells. All three indices count from 0 within the block, not from the sheet's
        // first cell.
        _variant_t v = Element(Element(Element(table, b), row), col);
        v.ChangeType(VT_BSTR);
        return static_cast<std::string>(_bstr_t(v));
    }

    std::unique_ptr<CServerRequestList> m_requests;
    std::unique_ptr<CIni> m_ini;
    CNoThreadOwner m_owner;
    CFakeFetch m_fetch;
};

// ---------------------------------------------------------------------------------------------
// CCsvItemList
// ---------------------------------------------------------------------------------------------

class CsvItemListTest : public ItemListTest
{
  protected:
    void SetUp() override
    {
        ItemListTest::SetUp();
        // The lambda holds this, so m_lines is read at the time of each fetch and a test can let
        // the file grow after linking.
        m_fetch.answer = [this](const tagValueLocation& l, tagZarvoVARIANT& v) {
            if (l.strItem == "A13-E20")
                v = Texts(40, "c");
            else if (l.strItem == "lines" || l.strItem == "B9")
                v = tagZarvoVARIANT(static_cast<LONG>(m_lines));
            else
                v = tagZarvoVARIANT(std::string("x"));
            return true;
        };
    }
    static tagValueLocation Record(int nKind, const std::string& item, int nShift = 0,
                                   const std::string& topic = "Line1")
    {
        return tagValueLocation(nKind, topic, nShift, item);
    }
    long m_lines = 13;
};

TEST_F(CsvItemListTest, NewLineAndLineCountReachTheLinkOfTheConfiguredTopicThroughBothRanges)
{
    CCsvItemList list(&m_fetch, LOC_HISTORY, "Line1");
    _variant_t start;
    // The request table gives the address upper-cased; results carry the Topic as configured.
    EXPECT_EQ(Link(list, 7, "line1_H!A13-E20,B9[5]", &start), 5);
    // One read for each range of the address: a whole block is fetched at once, not cell by cell.
    ASSERT_EQ(m_fetch.seen.size(), 2u);
    EXPECT_EQ(m_fetch.seen[0].nKind, LOC_HISTORY);
    EXPECT_EQ(m_fetch.seen[0].strName, "Line1");
    EXPECT_EQ(m_fetch.seen[1].strItem, "B9");
    EXPECT_EQ(Cell(start, 0, 0, 0), "c0");
    // Values are laid out row by row, so row 1, column 2 is element 1 * 5 + 2 = 7.
    EXPECT_EQ(Cell(start, 0, 1, 2), "c7");
    EXPECT_EQ(Cell(start, 0, 7, 4), "c39");
    EXPECT_EQ(Cell(start, 1, 0, 0), "13");

    // A new line 14 (row 13): fields A to E of row 13, the empty third field ends it.
    list.EnternewResult(Record(LOC_HISTORY, "end"), tagZarvoVARIANT(std::string("06:00:00;T;;-10;")));
    list.EnternewResult(Record(LOC_HISTORY, "B9"), tagZarvoVARIANT(LONG{14}));
    // The fake reports 13 lines, so the new one has row index 13. The block starts at A13, index
    // 12, which makes it row 1 of the block. The "-10" behind the empty field is not reported.
    const Changes expected{{{0, 1, 0}, "06:00:00"}, {{0, 1, 1}, "T"}, {{1, 0, 0}, "14"}};
    EXPECT_EQ(TakeChanges(7), expected);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CsvItemListTest, OtherKindsOlderShiftsAndOtherMachinesGetNothing)
{
    CCsvItemList list(&m_fetch, LOC_HISTORY, "Line1");
    Link(list, 1, "LINE1_H!A13-E20");
    // The 2 before the H selects shift number 1 in the records; an address without a digit means
    // shift 0.
    Link(list, 2, "LINE1_2H!A13-E20");
    list.EnternewResult(Record(LOC_TREND, "end"), tagZarvoVARIANT(std::string("a;b;")));
    list.EnternewResult(Record(LOC_HISTORY, "end", 0, "Line2"), tagZarvoVARIANT(std::string("a;b;")));
    // Neither another kind nor another topic may reach the link. This must be checked before the
    // matching record is entered, since that one would hide a wrong delivery.
    EXPECT_TRUE(TakeChanges(1).empty());
    list.EnternewResult(Record(LOC_HISTORY, "end"), tagZarvoVARIANT(std::string("a;b;")));
    EXPECT_EQ(TakeChanges(1).size(), 2u);
    EXPECT_TRUE(TakeChanges(2).empty());
    // The older shift's own file growing reaches it.
    list.EnternewResult(Record(LOC_HISTORY, "end", 1), tagZarvoVARIANT(std::string("a;")));
    EXPECT_EQ(TakeChanges(2).size(), 1u);
}

TEST_F(CsvItemListTest, UpdateAllReloadsEveryLinkOfTheMachineAndShift)
{
    CCsvItemList list(&m_fetch, LOC_HISTORY, "Line1");
    Link(list, 1, "LINE1_H!B9");
    Link(list, 2, "LINE1_H!A13-E20,B9");
    // Changed after both links took their start data, so a 40 can come only from a new read.
    m_lines = 40;
    // The record carries an empty value; it just tells the list to fetch again. Both requests
    // become data-ready once more, and their results are full start tables rather than changes.
    list.EnternewResult(Record(LOC_HISTORY, "update_all"), tagZarvoVARIANT());
    _variant_t a, b;
    TakeStartData(1, &a);
    TakeStartData(2, &b);
    EXPECT_EQ(Cell(a, 0, 0, 0), "40");
    EXPECT_EQ(Cell(b, 1, 0, 0), "40");
}

TEST_F(CsvItemListTest, BadRangesAndWrongBlockSizesAreErrors)
{
    CCsvItemList list(&m_fetch, LOC_HISTORY, "Line1");
    // The first range is good and the second runs backwards. The address is refused as a whole, so
    // no half-entered link stays in the list.
    EXPECT_THROW(list.AddItem("LINE1_H!B9,E20-A13", 1), CBasicError);
    EXPECT_EQ(list.GetCount(), 0u);
    // Three values for A1-B2, which has four cells.
    m_fetch.answer = [](const tagValueLocation&, tagZarvoVARIANT& v) {
        v = Texts(3, "c");
        return true;
    };
    list.AddItem("LINE1_H!A1-B2", 2);
    std::vector<_variant_t> table;
    try {
        list.GetAllData(2, &table);
        ADD_FAILURE() << "no error";
    } catch (CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 45);
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CCsvItemList::GetAllData");
    }
    // An unknown id fills nothing.
    table.emplace_back(1L);
    list.GetAllData(99, &table);
    // The one element is the value added just above. This also shows that the failed fill before
    // it left the table empty.
    EXPECT_EQ(table.size(), 1u);
    list.RemoveItem(2);
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST_F(CsvItemListTest, AFillEndsQuietlyWhenTheRequestIsStopped)
{
    CCsvItemList list(&m_fetch, LOC_HISTORY, "Line1");
    m_requests->AddRequest(&m_owner, 3, "LINE1_H!A13-E20", REQ_MODE_CYCLIC);
    list.AddItem("LINE1_H!A13-E20", 3);
    // Stopped after the link is entered but before the fill, so GetAllData meets a request that no
    // longer wants data.
    m_requests->SetRequestState(3, REQ_STATE_STOPPED);
    std::vector<_variant_t> table;
    EXPECT_NO_THROW(list.GetAllData(3, &table));
    ASSERT_EQ(table.size(), 1u);
    // The block already has its rows and columns, but the cells are still empty. In this vector
    // form each block is one element, so two index steps reach a cell.
    EXPECT_EQ(Element(Element(table[0], 0), 0).vt, VT_EMPTY);
}

// ---------------------------------------------------------------------------------------------
// CXlsItemList
// ---------------------------------------------------------------------------------------------

TEST_F(ItemListTest, XlsLinksOfAMachineGetTheirCellsAndTheirChanges)
{
    // The answer names the cell and the shift it was asked for, so each value shows which read
    // filled it. Unlike the CSV list, this one asks for every cell separately.
    m_fetch.answer = [](const tagValueLocation& l, tagZarvoVARIANT& v) {
        v = tagZarvoVARIANT(l.strItem + "@" + std::to_string(l.nNumber));
        return true;
    };
    CXlsItemList list(&m_fetch, 1, "Line1");
    _variant_t start;
    Link(list, 4, "line1_2D!B5-C6,D8", &start);
    EXPECT_EQ(Cell(start, 0, 0, 0), "B5@1");
    EXPECT_EQ(Cell(start, 0, 1, 1), "C6@1");
    EXPECT_EQ(Cell(start, 1, 0, 0), "D8@1");
    EXPECT_EQ(m_fetch.seen.front().strName, "Line1");
    // Only this record has the list's kind, topic and shift 1. The next has shift 0 and the last
    // is a global-sheet record, so neither 4 nor 5 may replace the 3.
    list.PushNewValue(tagValueLocation(LOC_DATA_XLS, "Line1", 1, "C5"), tagZarvoVARIANT(LONG{3}));
    list.PushNewValue(tagValueLocation(LOC_DATA_XLS, "Line1", 0, "C5"), tagZarvoVARIANT(LONG{4}));
    list.PushNewValue(tagValueLocation("C5"), tagZarvoVARIANT(LONG{5}));
    EXPECT_EQ(TakeChanges(4), (Changes{{{0, 0, 1}, "3"}}));
    // An unknown id is reported by the return value and the null table is not used. CCsvItemList
    // leaves the table unchanged in that case.
    EXPECT_EQ(list.GetAllData(99, nullptr), E_FAIL);
}

TEST_F(ItemListTest, GlobalSheetLinksMatchEveryRecordOfKindTwo)
{
    // For the global sheet the cell name travels in strName, whereas for a machine's sheet it is
    // in strItem.
    m_fetch.answer = [](const tagValueLocation& l, tagZarvoVARIANT& v) {
        EXPECT_EQ(l.nKind, LOC_GLOBAL_XLS);
        v = tagZarvoVARIANT(l.strName);
        return true;
    };
    // Without a topic the list serves the global sheet.
    CXlsItemList list(&m_fetch, 0);
    _variant_t start;
    Link(list, 5, "M_PP!B4-B6", &start);
    EXPECT_EQ(Cell(start, 0, 2, 0), "B6");
    list.PushNewValue(tagValueLocation("B5"), tagZarvoVARIANT(std::string("new")));
    // Same cell, but a machine's record: if it got through, B5 would read "1" instead of "new".
    list.PushNewValue(tagValueLocation(LOC_DATA_XLS, "M", 0, "B5"), tagZarvoVARIANT(LONG{1}));
    EXPECT_EQ(TakeChanges(5), (Changes{{{0, 1, 0}, "new"}}));
}

TEST_F(ItemListTest, XlsFillStoresTenErrorValuesAndFailsAtTheEleventhOrAtAFileError)
{
    // Captured by reference, as is the error number, so the same list can be filled again under
    // new conditions.
    int nFailing = 10;
    LONG lErrorNo = 5;
    m_fetch.answer = [&](const tagValueLocation& l, tagZarvoVARIANT& v) {
        const CRef cell(l.strItem);
        // Rows count from 0, so a limit of 10 makes A1 to A10 fail and A11 and A12 succeed.
        if (static_cast<int>(cell.m_nRow) < nFailing)
            v = tagZarvoVARIANT(CAppError(lErrorNo, l.strItem.c_str(), "Fetch"));
        else
            v = tagZarvoVARIANT(LONG{1});
        return true;
    };
    CXlsItemList list(&m_fetch, 1, "M");
    m_requests->AddRequest(&m_owner, 6, "M_D!A1-A12", REQ_MODE_CYCLIC);
    list.AddItem("M_D!A1-A12", 6);
    std::vector<_variant_t> table;
    EXPECT_EQ(list.GetAllData(6, &table), S_OK);
    EXPECT_EQ(table.size(), 1u);

    // A1 to A11 now fail, one more than the list tolerates.
    nFailing = 11;
    try {
        list.GetAllData(6, &table);
        ADD_FAILURE() << "no error";
    } catch (CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 45);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg.rfind("M_D!A1-A12 | ", 0), 0u) << e.GetErrorInfo().strExtMsg;
    }
    // The table still held the block of the first fill. A failed fill empties it, so a caller
    // cannot take old or partial data for a result.
    EXPECT_TRUE(table.empty());

    // One failing cell is enough with error 54: it ends the fill at once and comes out with its
    // own number and cell, not as the summary error 45.
    nFailing = 1;
    lErrorNo = 54;
    table.emplace_back(1L);
    try {
        list.GetAllData(6, &table);
        ADD_FAILURE() << "no error";
    } catch (CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, 54);
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "A1");
    }
    EXPECT_TRUE(table.empty());
}

// ---------------------------------------------------------------------------------------------
// CXlsSendItemList
// ---------------------------------------------------------------------------------------------

// The global sheet's cells as the request processor reads and writes them.
class CGlobalCells : public CProcessFetch, public CProcessResults
{
  public:
    bool FetchValue(const tagValueLocation& l, tagZarvoVARIANT& v) override
    {
        if (l.nKind != LOC_GLOBAL_XLS) return false;
        const auto it = cells.find(l.strName);
        // A cell that has not been written yet reads as the number 0, not as a failed read.
        v = it == cells.end() ? tagZarvoVARIANT(LONG{0}) : it->second;
        return true;
    }
    void WriteResult(const tagValueLocation& l, const tagZarvoVARIANT& v) override
    {
        if (l.nKind != LOC_GLOBAL_XLS) return;
        cells[l.strName] = v;
        // The map sorts by cell name, so the sequence of the writes has to be kept separately.
        order.push_back(l.strName);
    }
    std::map<std::string, tagZarvoVARIANT> cells;
    std::vector<std::string> order;
};

class SendItemListTest : public ItemListTest
{
  protected:
    // The sheet comes first, then the dispatchers and the processor, and the cells last. TearDown
    // releases them in exactly the reverse order.
    void SetUp() override
    {
        ItemListTest::SetUp();
        m_file = CopyFixture("sheet.xls");
        m_sheet = std::make_unique<CXlsSheet>(&m_info, m_file, 0);
        // B2 with 3 rows and 3 columns covers B2 to D4; B5 with 3 rows and 1 column covers B5 to
        // B7. B4-B6 therefore crosses from one range into the other, while B1 and E2 lie outside
        // both.
        m_sheet->Init({{"B2", XLS_TYPE_LONG, 3, 3}, {"B5", XLS_TYPE_LONG, 3, 1}});
        ASSERT_TRUE(m_sheet->IsInRange(CRef("B7")));
        m_results = std::make_unique<CDispResults>();
        m_fetchDisp = std::make_unique<CDispFetch>();
        m_process = std::make_unique<CProcessData>();
        m_cells = std::make_unique<CGlobalCells>();
    }
    void TearDown() override
    {
        m_cells.reset();
        m_process.reset();
        m_fetchDisp.reset();
        m_results.reset();
        m_sheet.reset();
        // A raw VARIANT has no destructor, so it is cleared by hand, and only after the sheet that
        // was given its address is gone.
        VariantClear(&m_info);
        ItemListTest::TearDown();
    }
    static _variant_t Array(std::vector<LONG> values)
    {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
            _variant_t v(values[static_cast<std::size_t>(i)]);
            // SafeArrayPutElement stores a copy, so the local variant may release its own value.
            SafeArrayPutElement(psa, &i, &v);
        }
        VARIANT v{};
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = psa;
        // With false the _variant_t takes over the array instead of copying it. The raw variant
        // must not be cleared as well, or the array would be freed twice.
        return _variant_t(v, false);
    }

    VARIANT m_info{};
    std::string m_file;
    std::unique_ptr<CXlsSheet> m_sheet;
    std::unique_ptr<CDispResults> m_results;
    std::unique_ptr<CDispFetch> m_fetchDisp;
    std::unique_ptr<CProcessData> m_process;
    std::unique_ptr<CGlobalCells> m_cells;
};

TEST_F(SendItemListTest, ThreeValuesBecomeThreeEntriesAndThreeWritesInRowOrder)
{
    CXlsSendItemList list;
    // Nothing is returned because no key cell has been set.
    EXPECT_EQ(list.AddEntry(*m_sheet, "B4-B6", Array({10, 20, 30})).vt, VT_EMPTY);
    EXPECT_EQ(list.GetEntryCount(), 3u);
    // A range that covers none of them writes nothing.
    list.WriteNewValues(CRefRange("C1-D9"), tagValueLocation("X"));
    EXPECT_TRUE(m_cells->order.empty());
    list.WriteNewValues(CRefRange("B4-B6"), tagValueLocation("X"));
    // Written entries leave the list, so a second call would not write them again.
    EXPECT_EQ(list.GetEntryCount(), 0u);
    EXPECT_EQ(m_cells->order, (std::vector<std::string>{"B4", "B5", "B6"}));
    EXPECT_EQ(m_cells->cells["B6"].GetAsString(), "30");
    EXPECT_TRUE(Errors().empty());
}

TEST_F(SendItemListTest, IndexOutsideTheArrayOrASecondCellForASingleValueIsError38)
{
    // The text holds the valid index range, the index asked for and the cell that needed it.
    struct Case {
        const char* cells;
        _variant_t value;
        const char* text;
    } cases[] = {
        {"B4-B7", Array({1, 2, 3}), "1 Field = 0 -2, index= 3, Cell= B7"},
        {"B4,B5", _variant_t(LONG{7}), "2 Field = 0 -0, index= 1, Cell= B5"},
    };
    for (Case& c : cases) {
        CXlsSendItemList list;
        try {
            list.AddEntry(*m_sheet, c.cells, c.value);
            ADD_FAILURE() << c.cells;
        } catch (CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, 38);
            EXPECT_EQ(e.GetErrorInfo().strExtMsg, c.text);
            EXPECT_EQ(e.GetErrorInfo().strFunction, "CXlsSendItemList::AddEntry");
        }
    }
}

TEST_F(SendItemListTest, WatchedCellReturnsItsValueAndCellsOutsideTheSheetsRangesUseUpElements)
{
    CXlsSendItemList list;
    const _variant_t r = list.AddEntry(*m_sheet, "B1", _variant_t(LONG{5}));
    // B1 lies in no range of the sheet: nothing entered, nothing returned.
    EXPECT_EQ(r.vt, VT_EMPTY);
    // From here on, an entry for B2 also hands its value back to the caller.
    list.SetKeyCell(CRef("B2"));
    const _variant_t key = list.AddEntry(*m_sheet, "B2", _variant_t(LONG{5}));
    ASSERT_EQ(key.vt, VT_I4);
    EXPECT_EQ(key.lVal, 5);
    // E2 is outside every range: element 0 is used up, D2 gets element 1.
    list.AddEntry(*m_sheet, "E2,D2", Array({1, 2}));
    // A second value for B2 replaces the pending one.
    list.AddEntry(*m_sheet, "B2", _variant_t(LONG{6}));
    // B2 and D2 remain: B1 and E2 were not entered, and the two values for B2 share one entry.
    EXPECT_EQ(list.GetEntryCount(), 2u);
    list.WriteNewValues(CRefRange("A1-Z100"), tagValueLocation("X"));
    // B2 is written first although its final value was added after D2.
    EXPECT_EQ(m_cells->order, (std::vector<std::string>{"B2", "D2"}));
    EXPECT_EQ(m_cells->cells["B2"].GetAsString(), "6");
    EXPECT_EQ(m_cells->cells["D2"].GetAsString(), "2");
}

} // namespace
