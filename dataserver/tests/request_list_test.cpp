/*
 * Drives a client request list as its callers would: a test adds a request, pushes a result or a
 * connection event for its id, then reads back state, value and the messages posted. A request
 * needs its connection made with Connect first; without one it goes straight to the error state
 * and posts nothing. Values travel as a VARIANT array whose elements are two-dimensional tables,
 * and the helpers at the top read single cells and bounds out of that nesting. CountNet counts
 * posts towards the connection, CountMain those towards the main side, both per message and
 * request id. Later tests add owner callbacks, many threads at once and a clock moved by hand.
 */
#include "dataserver/tests/DasTestSupport.h"

#include "platform/oleaut/Clock.h"
#include "platform/oleaut/OleAuto.h"

#include <atomic>
#include <thread>

namespace
{

using das_test::RequestListTest;

// The error number is the low part of the HRESULT, added to 0x80040200: 8 gives 0x80040208, 10
// gives 0x8004020A and 24, which is 0x18, gives 0x80040218.
constexpr HRESULT HR_ERROR_8 = static_cast<HRESULT>(0x80040208);
constexpr HRESULT HR_ERROR_10 = static_cast<HRESULT>(0x8004020A);
constexpr HRESULT HR_ERROR_24 = static_cast<HRESULT>(0x80040218);

// Yields a plain VT_I4. As the second argument of PushResult it is the result code; elsewhere in
// these tests the same helper just makes an integer value or cell.
_variant_t Code(int n)
{
    return _variant_t(n, VT_I4);
}

// Element (column, row) of the two-dimensional table held in element 0 of the answer.
_variant_t Cell(const VARIANT& vAnswer, LONG lCol, LONG lRow)
{
    // SafeArrayGetElement copies the nested array into vTable, so the cell is read from a copy
    // that the _variant_t frees on return.
    _variant_t vTable;
    LONG index = 0;
    EXPECT_EQ(::SafeArrayGetElement(vAnswer.parray, &index, &vTable), S_OK);
    _variant_t vCell;
    // The first index belongs to dimension 1, the columns, and the second to dimension 2, the
    // rows. Swapping them would read the transposed cell.
    const LONG rg[2] = {lCol, lRow};
    EXPECT_EQ(::SafeArrayGetElement(vTable.parray, rg, &vCell), S_OK);
    return vCell;
}

// Upper bound of one dimension of the same nested table. nDim counts from 1, and since the tables
// start at 0 the result is one less than the number of columns (1) or rows (2).
LONG Bound(const VARIANT& vAnswer, UINT nDim)
{
    _variant_t vTable;
    LONG index = 0;
    EXPECT_EQ(::SafeArrayGetElement(vAnswer.parray, &index, &vTable), S_OK);
    // Stays -1 if the bound can't be read, which no table with at least one column or row would
    // give.
    LONG lUpper = -1;
    ::SafeArrayGetUBound(vTable.parray, nDim, &lUpper);
    return lUpper;
}

// An address without a connection name goes to the local connection. Otherwise the name is matched
// without regard to case and cut off, so the entry keeps just the item. With both PC12 and
// PC12.LINE.2 present, "PC12.LINE.2.M01!X" must go to the longer name. A badly formed item gives
// error 10, an unknown connection error 8.
TEST_F(RequestListTest, AddressesGoToTheirConnection)
{
    // All three are connected up front, because a request on an unconnected one posts nothing and
    // the count of 1 at the end of each case would fail.
    for (CNetObj* p : {m_pLocal, m_pPc12, m_pLine})
        Connect(p);
    struct {
        const char* address;
        CNetObj* pNetObj;
        const char* item;
        HRESULT hr;
    } const cases[] = {
        {"M01!COUNTER", m_pLocal, "M01!COUNTER", S_OK}, {"PC12.M01!COUNTER", m_pPc12, "M01!COUNTER", S_OK},
        {"PC12.LINE.2.M01!X", m_pLine, "M01!X", S_OK},  {"pc12.M01!X", m_pPc12, "M01!X", S_OK},
        {"PC12.M01", nullptr, "", HR_ERROR_10},         {"PC12.M01!COUNTER.A", nullptr, "", HR_ERROR_10},
        {"NOSUCH.M01!X", nullptr, "", HR_ERROR_8},      {"PC12:2011.M01!X", nullptr, "", HR_ERROR_8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        DWORD id = 0;
        // Accepted requests pile up from case to case, so a refused one is checked against the
        // count just before it: it must leave no entry behind.
        const std::size_t before = m_list->GetCount();
        EXPECT_EQ(HResultOf([&] { id = m_list->AddRequest(nullptr, nullptr, c.address, REQ_MODE_WATCH); }), c.hr);
        if (FAILED(c.hr)) {
            EXPECT_EQ(m_list->GetCount(), before);
            continue;
        }
        std::vector<tagClientRequestEntry> entries;
        m_list->CopyRequestList(entries);
        // The checks below read the last entry of the copy, so the case stops here if that is not
        // the request just added.
        ASSERT_EQ(entries.back().dwRequestID, id);
        EXPECT_EQ(entries.back().pNetObj, c.pNetObj);
        EXPECT_EQ(entries.back().strAddress, c.item);
        EXPECT_EQ(m_list->CountNet(WM_NETOBJ_NEW_REQUEST, id), 1u);
    }
}

// Ids start at 1 and count up to MAX_REQUESTS. Once the list is full and ids 1 and 3 are freed,
// the next two requests must get 1 and then 3, passing over 2, which is still in use.
TEST_F(RequestListTest, IdsWrapSkipThoseInUseAndRunOut)
{
    Connect(m_pPc12);
    // The bound is inclusive, so that the loop takes the last id as well and the next add finds
    // none free.
    for (DWORD i = 1; i <= CClientRequestList::MAX_REQUESTS; ++i)
        ASSERT_EQ(m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH), i);
    // Every id in use: refused instead of searching for ever.
    EXPECT_EQ(HResultOf([&] { m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH); }), HR_ERROR_24);
    m_list->RemoveRequestFromList(1);
    m_list->RemoveRequestFromList(3);
    EXPECT_EQ(m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH), 1u);
    EXPECT_EQ(m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH), 3u);
}

// The code decides what becomes of the pushed 42: code 0 stores it, code 2 drops it and leaves a
// VT_I4 zero, code 3 counts as a value but leaves the entry empty. Code 4 reaches the main side in
// watch-all mode but not in plain watch mode, and a read posts no message even for code 0.
TEST_F(RequestListTest, ResultCodesSetStateValueAndNotification)
{
    Connect(m_pPc12);
    struct {
        LONG mode;
        int code;
        LONG state;
        // Expected number of WM_MAIN_NEW_DATA posts, not of signals on the event handle, which is
        // set in all six cases.
        std::size_t events;
    } const cases[] = {
        {REQ_MODE_WATCH, 0, REQ_STATE_VALUE, 1},       {REQ_MODE_WATCH, 2, REQ_STATE_NO_VALUE, 1},
        {REQ_MODE_WATCH, 3, REQ_STATE_VALUE, 0},       {REQ_MODE_WATCH, 4, REQ_STATE_UPDATED, 0},
        {REQ_MODE_WATCH_ALL, 4, REQ_STATE_UPDATED, 1}, {REQ_MODE_READ, 0, REQ_STATE_VALUE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " code " << c.code);
        // Auto-reset and not signalled at first, so the wait below succeeds only if the handle was
        // set in the meantime.
        const HANDLE hEvent = ::CreateEvent(nullptr, FALSE, FALSE, nullptr);
        const DWORD id = m_list->AddRequest(nullptr, hEvent, "PC12.M01!X", c.mode);
        EXPECT_TRUE(m_list->PushResult(id, Code(c.code), _variant_t(42, VT_I4)));
        EXPECT_EQ(m_list->GetState(id), c.state);
        EXPECT_EQ(m_list->CountMain(WM_MAIN_NEW_DATA, id), c.events);
        // The zero timeout makes this a poll: the event must be set by the time PushResult has
        // returned, not some time later.
        EXPECT_EQ(::WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
        _variant_t v;
        m_list->GetArray(id, -1, &v, false, nullptr);
        if (c.code == 0) {
            // lVal means something only for VT_I4; for another type the -1 makes the comparison
            // fail instead of reading the wrong union member.
            EXPECT_EQ(v.vt == VT_I4 ? v.lVal : -1, 42);
        }
        if (c.code == 2) {
            EXPECT_TRUE(v.vt == VT_I4 && v.lVal == 0);
        }
        if (c.code == 3) {
            EXPECT_EQ(v.vt, VT_EMPTY);
        }
    }
    // Only six ids have been given out here, so 60000 is unknown. PushResult answers false for it
    // and does not throw.
    EXPECT_FALSE(m_list->PushResult(60000, Code(0), Code(1)));
}

// Code 1 marks the value as a packed error. The entry then reads as VT_ERROR with the matching
// HRESULT, 0x80040200 + 11 = 0x8004020B, and the full error can be fetched separately.
TEST_F(RequestListTest, ErrorResultGivesStateEightAndItsHResult)
{
    Connect(m_pPc12);
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    _variant_t vError;
    CAppError(11, "x", "Remote").AsVariant(&vError);
    ASSERT_TRUE(m_list->PushResult(id, Code(1), vError));
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_ERROR);
    _variant_t v, vChanges;
    m_list->GetArray(id, -1, &v, false, &vChanges);
    EXPECT_EQ(v.vt, VT_ERROR);
    EXPECT_EQ(v.scode, static_cast<SCODE>(0x8004020B));
    // After an error there are no changed cells to list, so the changes come back as a plain VT_I4
    // and not as an array.
    EXPECT_EQ(vChanges.vt, VT_I4);
    CAppError last;
    m_list->GetLastError(id, last);
    // The number has survived the way into the variant and back out of the entry.
    EXPECT_EQ(last.GetErrorInfo().lErrorNo, 11);
}

// A result that can't be used must not reach the owner: the entry stays new, nothing goes to the
// main side and the connection is asked again. Five of the cases also put error 23 in the error
// list; the two with an array as position are handled without a report.
TEST_F(RequestListTest, MalformedResultsAreReportedAndAskedForAgain)
{
    Connect(m_pPc12);
    // Three columns by one row: the shape of a position array holding a single change.
    SAFEARRAYBOUND bounds[2] = {{3, 0}, {1, 0}};
    _variant_t vPositions;
    vPositions.vt = VT_ARRAY | VT_VARIANT;
    vPositions.parray = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    _variant_t vBadPositions;
    vBadPositions.vt = VT_ARRAY | VT_I4;
    // A one-dimensional array of integers, where changes need a two-dimensional VARIANT array.
    vBadPositions.parray = ::SafeArrayCreateVector(VT_I4, 0, 2);
    _variant_t vErr;
    vErr.vt = VT_ERROR;
    vErr.scode = E_FAIL;
    struct {
        const char* name;
        // Either a result code or an array of changed positions; PushResult takes both in the same
        // argument.
        _variant_t position;
        _variant_t value;
        bool reported;
    } const cases[] = {
        {"error position", vErr, Code(0), true},
        {"error value", Code(0), vErr, true},
        {"text position", _variant_t("0"), Code(0), true},
        {"empty position", _variant_t(), Code(0), true},
        {"unknown code", Code(7), Code(0), true},
        {"changes without a held table", vPositions, vPositions, false},
        {"changes of no array", vBadPositions, Code(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error list is shared by all requests, so it is emptied for each case; otherwise the
        // sizes below would add up.
        CBasicError::ClearErrorList();
        const DWORD id = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
        EXPECT_NO_THROW(m_list->PushResult(id, c.position, c.value));
        std::vector<_ERROR_INFO> errors;
        CBasicError::GetErrorList(errors);
        ASSERT_EQ(errors.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(errors[0].lErrorNo, 23);
        }
        EXPECT_EQ(m_list->CountNet(WM_NETOBJ_NEW_REQUEST, id), 2u); // the add and the request again
        EXPECT_EQ(m_list->CountMain(WM_MAIN_NEW_DATA, id), 0u);
        EXPECT_EQ(m_list->GetState(id), REQ_STATE_NEW);
    }
}

// First a whole table with the single row 1, 2 is pushed with code 0, then one change that puts 99
// in the second column. The read must show the merged table.
TEST_F(RequestListTest, ChangesApplyToTheHeldTable)
{
    Connect(m_pPc12);
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    CDataObj table;
    ASSERT_EQ(table.SetTable({{{_variant_t(1, VT_I4), _variant_t(2, VT_I4)}}}), S_OK);
    // The whole value has to come first: changes that find no held table are refused and the item
    // is requested again.
    ASSERT_TRUE(m_list->PushResult(id, Code(0), table.GetHeldValue()));
    SAFEARRAYBOUND bounds[2] = {{3, 0}, {1, 0}};
    _variant_t vPositions;
    vPositions.vt = VT_ARRAY | VT_VARIANT;
    vPositions.parray = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    // Indexes into the position array as (column, row): its columns 0, 1 and 2 take the table, row
    // and column number of the one change.
    const LONG cells[3][2] = {{0, 0}, {1, 0}, {2, 0}};
    const int values[3] = {0, 0, 1}; // table 0, row 0, column 1
    for (int i = 0; i < 3; ++i) {
        _variant_t v(values[i], VT_I4);
        ASSERT_EQ(::SafeArrayPutElement(vPositions.parray, cells[i], &v), S_OK);
    }
    _variant_t vValues;
    vValues.vt = VT_ARRAY | VT_VARIANT;
    // One element per row of the position array; the value at index 0 belongs to the position in
    // row 0.
    vValues.parray = ::SafeArrayCreateVector(VT_VARIANT, 0, 1);
    const LONG zero = 0;
    _variant_t vNew(99, VT_I4);
    ASSERT_EQ(::SafeArrayPutElement(vValues.parray, &zero, &vNew), S_OK);
    ASSERT_TRUE(m_list->PushResult(id, vPositions, vValues));
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_UPDATED);
    _variant_t v, vChanges;
    m_list->GetArray(id, -1, &v, false, &vChanges);
    // Positions are given as (table, row, column) but Cell takes (column, row), so position 0, 0,
    // 1 is read as Cell(v, 1, 0).
    EXPECT_EQ(Cell(v, 1, 0).lVal, 99);
    EXPECT_NE(vChanges.vt & VT_ARRAY, 0);
}

// A one-dimensional VARIANT array of the given elements.
_variant_t Vector(const std::vector<_variant_t>& elements)
{
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size()));
    // SafeArrayPutElement copies the VARIANT it is given, so the const_cast just satisfies the
    // signature and the source element stays as it is.
    for (LONG i = 0; i < static_cast<LONG>(elements.size()); ++i)
        EXPECT_EQ(::SafeArrayPutElement(v.parray, &i, const_cast<_variant_t*>(&elements[i])), S_OK);
    return v;
}

// A collection service's whole value comes as lists of rows (one list per item, each row a list of
// cells); it is held as two-dimensional tables, so that cells read by (column, row) and the
// service's later changes by (item, row, column) land.
TEST_F(RequestListTest, RowListsOfAServiceAreHeldAsTables)
{
    Connect(m_pPc12);
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "PC12.M01_1D!A1-B2", REQ_MODE_WATCH);
    // Row 0 is 1, 2 and row 1 only 3. The further Vector around it in the push is the outer list,
    // with one entry per item.
    const _variant_t rows =
        Vector({Vector({_variant_t(1, VT_I4), _variant_t(2, VT_I4)}), Vector({_variant_t(3, VT_I4)})});
    ASSERT_TRUE(m_list->PushResult(id, Code(0), Vector({rows})));
    _variant_t v;
    m_list->GetArray(id, -1, &v, false, nullptr);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(Bound(v, 1), 1); // two columns: the narrow row is filled
    EXPECT_EQ(Bound(v, 2), 1); // two rows
    EXPECT_EQ(Cell(v, 1, 0).lVal, 2);
    EXPECT_EQ(Cell(v, 0, 1).lVal, 3);
    // The cell missing from the short row exists in the table but is empty.
    EXPECT_EQ(Cell(v, 1, 1).vt, VT_EMPTY);

    SAFEARRAYBOUND bounds[2] = {{3, 0}, {1, 0}};
    _variant_t vPositions;
    vPositions.vt = VT_ARRAY | VT_VARIANT;
    vPositions.parray = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    const int position[3] = {0, 1, 1}; // item 0, row 1, column 1
    for (LONG k = 0; k < 3; ++k) {
        const LONG rg[2] = {k, 0};
        _variant_t p(position[k], VT_I4);
        ASSERT_EQ(::SafeArrayPutElement(vPositions.parray, rg, &p), S_OK);
    }
    // The change goes to the cell that was filled in for the short row, which works only if the
    // table really is two by two.
    ASSERT_TRUE(m_list->PushResult(id, vPositions, Vector({_variant_t(4, VT_I4)})));
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_UPDATED);
    m_list->GetArray(id, -1, &v, false, nullptr);
    EXPECT_EQ(Cell(v, 1, 1).lVal, 4);

    // Other forms are held as they came: a scalar, and a set whose rows are no lists.
    for (const _variant_t& other : {Code(7), Vector({Vector({Code(1), Code(2)})})}) {
        // Code 0 replaces the held value as a whole, so the table and its change from above have
        // no effect on these cases.
        ASSERT_TRUE(m_list->PushResult(id, Code(0), other));
        _variant_t held;
        m_list->GetArray(id, -1, &held, false, nullptr);
        EXPECT_EQ(held.vt, other.vt);
        if (other.vt == VT_I4) {
            EXPECT_EQ(held.lVal, 7);
        }
    }
}

// The list answers SYSTEM items itself while adding the request, so the value is there without a
// PushResult. The parts named after the "!" are stacked in one table: SERVERS fills rows 0 to 2
// and VERSION row 3.
TEST_F(RequestListTest, SystemServersAndVersionIsOneTable)
{
    Connect(m_pPc12);
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "SYSTEM!SERVERS,VERSION", REQ_MODE_READ);
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_VALUE);
    _variant_t v;
    m_list->GetArray(id, -1, &v, false, nullptr);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(Bound(v, 1), 1); // two columns
    EXPECT_EQ(Bound(v, 2), 3); // three servers and the version
    EXPECT_EQ(std::string(_bstr_t(Cell(v, 0, 0))), "LOCALPC");
    EXPECT_EQ(Cell(v, 1, 1).vt, VT_BOOL);
    // Only one connection was made, so row 1 is true and row 0 false. VARIANT_TRUE is -1, hence
    // the comparison with the constants and not with 1.
    EXPECT_EQ(Cell(v, 1, 1).boolVal, VARIANT_TRUE);
    EXPECT_EQ(Cell(v, 1, 0).boolVal, VARIANT_FALSE);
    EXPECT_EQ(std::string(_bstr_t(Cell(v, 0, 3))), "3, 1, 0, 7");
    // The version needs one column; the second is there because the server rows have two.
    EXPECT_EQ(Cell(v, 1, 3).vt, VT_EMPTY);

    GetDasContext().settings.bNoServerNameInLinkState = true;
    // A name before SYSTEM does not lead to a lookup of that connection, and the server name is
    // found in lower case too. With the setting above, the first cell holds the state alone.
    const DWORD idState = m_list->AddRequest(nullptr, nullptr, "X.SYSTEM!pc12", REQ_MODE_READ);
    m_list->GetArray(idState, -1, &v, false, nullptr);
    EXPECT_EQ(std::string(_bstr_t(Cell(v, 0, 0))), "1");
}

// One unknown part fails the whole request, although VERSION by itself could be answered; the
// error text names the part at fault. No connection is needed for SYSTEM items.
TEST_F(RequestListTest, SystemItemWithoutAnswerIsErrorTwentyTwo)
{
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "SYSTEM!VERSION,NOSUCH", REQ_MODE_READ);
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_ERROR);
    CAppError last;
    m_list->GetLastError(id, last);
    EXPECT_EQ(last.GetErrorInfo().lErrorNo, 22);
    EXPECT_EQ(last.GetErrorInfo().strExtMsg, "NOSUCH");
    _variant_t vPosition, vValue;
    // Called directly, the function returns code 1 as the position, the same code that marks an
    // error in PushResult.
    CClientRequestList::GetSystemInfo("SYSTEM!NOSUCH", &vPosition, &vValue);
    EXPECT_EQ(vPosition.vt, VT_I4);
    EXPECT_EQ(vPosition.lVal, 1);
}

// Row 0 is the caption with the number of errors, and each error follows in a row of its own. Two
// errors give rows 0 to 2 and ten columns give 0 to 9, hence the bounds 2 and 9.
TEST_F(RequestListTest, SystemErrorsHasACaptionRowOfTenColumns)
{
    CAppError(19, "PC9", "Test").AddToList();
    CAppError(15, "PC8", "Test").AddToList();
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "SYSTEM!ERRORS", REQ_MODE_READ);
    _variant_t v;
    m_list->GetArray(id, -1, &v, false, nullptr);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(Bound(v, 1), 9);
    EXPECT_EQ(Bound(v, 2), 2);
    std::string caption;
    CStdText::Format("Text", "IDS_MAIN_PAGE_00", "%i", caption, 2);
    EXPECT_EQ(caption, "Errors in the list: 2");
    EXPECT_EQ(std::string(_bstr_t(Cell(v, 0, 0))), caption);
    EXPECT_EQ(Cell(v, 1, 0).lVal, 2);
    EXPECT_EQ(Cell(v, 9, 0).vt, VT_EMPTY);
    EXPECT_EQ(Cell(v, 9, 1).lVal, 15); // newest first
    EXPECT_EQ(Cell(v, 1, 1).vt, VT_DATE);
}

// Without a link nobody has to be told of the stop, so the entry goes at once. With a link it must
// stay, marked as stopped, until the connection has been able to pass the stop on.
TEST_F(RequestListTest, StoppingRemovesAtOnceOnlyWithoutALink)
{
    const DWORD idOff = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    // Not connected: the connection's error at once, nothing posted.
    EXPECT_EQ(m_list->GetState(idOff), REQ_STATE_ERROR);
    EXPECT_TRUE(m_list->netPosts.empty());
    // Error 15 of the missing connection: 0x80040200 + 15 = 0x8004020F.
    EXPECT_EQ(HResultOf([&] { m_list->UpdateLink(idOff); }), static_cast<HRESULT>(0x8004020F));
    m_list->StopLink(idOff);
    EXPECT_EQ(m_list->GetCount(), 0u);

    Connect(m_pPc12);
    const DWORD id =
        m_list->AddRequest(nullptr, ::CreateEvent(nullptr, FALSE, FALSE, nullptr), "PC12.M01!X", REQ_MODE_WATCH);
    m_list->StopLink(id);
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_STOPPED);
    // One post for the add and one for the stop; the connection learns of both through the same
    // message and tells them apart by the state.
    EXPECT_EQ(m_list->CountNet(WM_NETOBJ_NEW_REQUEST, id), 2u);
    // A result between the stop and the connection thread's turn leaves the entry stopped, so
    // that the thread sends the stop and removes it.
    EXPECT_TRUE(m_list->PushResult(id, Code(0), Code(5)));
    EXPECT_TRUE(m_list->PushResult(id, Code(2), Code(5)));
    _variant_t vError;
    CAppError(11, "x", "Remote").AsVariant(&vError);
    EXPECT_TRUE(m_list->PushResult(id, Code(1), vError));
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_STOPPED);
    std::string strAddress;
    LONG lMode = 0, lState = 0;
    // This is what the connection reads on its turn. If one of the three results above had changed
    // the state, it would not see the stop.
    m_list->GetNewRequest(id, strAddress, lMode, lState);
    EXPECT_EQ(lState, REQ_STATE_STOPPED);
    // With the flag set, a stopped entry stays while its link is up and goes once the link is
    // down.
    m_list->CleanUpList(true);
    EXPECT_EQ(m_list->GetCount(), 1u);
    m_pPc12->SetServiceLink(false);
    m_list->CleanUpList(true);
    EXPECT_EQ(m_list->GetCount(), 0u);
}

// An error on one connection touches that connection's requests and no others, and each real
// change of status is posted once. Reconnecting puts the request back to new, so that it is asked
// for again.
TEST_F(RequestListTest, ConnectionErrorAndReconnect)
{
    Connect(m_pPc12);
    Connect(m_pLine);
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    const DWORD idOther = m_list->AddRequest(nullptr, nullptr, "PC12.LINE.2.M01!X", REQ_MODE_WATCH);
    m_list->SetNetObjError(m_pPc12, CAppError(15, "PC12", "Test"));
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_ERROR);
    EXPECT_EQ(m_list->GetState(idOther), REQ_STATE_NEW);
    EXPECT_EQ(m_list->CountMain(WM_MAIN_NET_STATUS, id), 1u);
    m_list->SetNetObjError(m_pPc12, CAppError(15, "PC12", "Test")); // same number: no news
    EXPECT_EQ(m_list->CountMain(WM_MAIN_NET_STATUS, id), 1u);

    CBasicError::ClearErrorList();
    m_list->SetNetObjReconnect(m_pPc12);
    EXPECT_EQ(m_list->GetState(id), REQ_STATE_NEW);
    EXPECT_EQ(m_list->CountMain(WM_MAIN_NET_STATUS, id), 2u);
    std::vector<_ERROR_INFO> errors;
    CBasicError::GetErrorList(errors);
    ASSERT_EQ(errors.size(), 1u); // had been in contact: error 19
    EXPECT_EQ(errors[0].lErrorNo, 19);

    // The entry outlives its connection: the pointer is cleared while the request stays in the
    // list.
    m_list->NetObj_Invalid(m_pPc12);
    std::vector<tagClientRequestEntry> entries;
    m_list->CopyRequestList(entries);
    EXPECT_EQ(entries[0].pNetObj, nullptr);
}

// An owner that counts its calls. Plain members are enough, as the test makes the calls on its own
// thread.
struct CountingClient : CRequestClient {
    int data = 0;
    int status = 0;
    bool connected = false;
    void OnNewData(DWORD) override { ++data; }
    void OnNewLinkStatus(DWORD, bool b) override
    {
        ++status;
        connected = b;
    }
};

TEST_F(RequestListTest, OwnersHearOfDataAndLinkStateUntilStopped)
{
    Connect(m_pPc12);
    CountingClient client;
    const DWORD id = m_list->AddRequest(&client, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    // The test plays the receiver of the posted message and calls the handler itself; no result
    // has been pushed.
    m_list->OnNewData(id);
    EXPECT_EQ(client.data, 1);
    m_list->OnNewNetStatus(id);
    EXPECT_EQ(client.status, 1);
    EXPECT_TRUE(client.connected);
    // News of a working link also asks the connection for the data again, which makes the second
    // post after the one from the add.
    EXPECT_EQ(m_list->CountNet(WM_NETOBJ_NEW_REQUEST, id), 2u);
    m_list->SetNetObjError(m_pPc12, CAppError(15, "PC12", "Test"));
    m_list->OnNewNetStatus(id);
    EXPECT_FALSE(client.connected);
    // Detaches the owner, which lives on this test's stack. The call after it must not reach the
    // client, so the count stays at 1.
    m_list->VBComItf_Invalid(&client);
    m_list->OnNewData(id);
    EXPECT_EQ(client.data, 1);
}

TEST_F(RequestListTest, AddressesOfAnyBytesGiveErrorEightOrTen)
{
    // The length 4 is given because the string holds zero bytes and would otherwise end before its
    // first character.
    const std::string addresses[] = {std::string("\0.\0!", 4), "\xff\xfe.!", ".", ".!", "a.b.c!d.e", "\x80.\x01!x"};
    for (const auto& address : addresses) {
        const HRESULT hr = HResultOf([&] { m_list->AddRequest(nullptr, nullptr, address, REQ_MODE_WATCH); });
        EXPECT_TRUE(hr == HR_ERROR_8 || hr == HR_ERROR_10) << std::hex << hr;
    }
}

TEST_F(RequestListTest, DiagnosticRowFollowsTheHeader)
{
    Connect(m_pPc12);
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH_ALL);
    m_list->PushResult(id, Code(0), _variant_t(7, VT_I4));
    std::vector<tagClientRequestEntry> entries;
    m_list->CopyRequestList(entries);
    std::string header, row, detail;
    CStdText::GetText("Text", "IDS_REQUEST_HEADER", header);
    entries[0].GetInfo(header, row, detail);
    EXPECT_EQ(row, "Watch all|Value      |0     |PC12.M01!X");
    // The line break is part of the search text, so that id 1 is not found in a longer number such
    // as 10.
    EXPECT_NE(detail.find("Request id : " + std::to_string(id) + "\n"), std::string::npos) << detail;
    EXPECT_NE(detail.find("Value      : 7;\n"), std::string::npos) << detail;
}

} // namespace

namespace
{

// The overload with a value in place of the mode makes a write request, and the value can be read
// back from the entry before any answer has come.
TEST_F(RequestListTest, WriteRequestHoldsItsValueAndEarlyRequestsWait)
{
    Connect(m_pPc12);
    const DWORD id = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", _variant_t("new text"));
    std::string strAddress;
    LONG lMode = 0, lState = 0;
    m_list->GetNewRequest(id, strAddress, lMode, lState);
    EXPECT_EQ(strAddress, "M01!X");
    EXPECT_EQ(lMode, REQ_MODE_WRITE);
    EXPECT_EQ(lState, REQ_STATE_NEW);
    _variant_t v;
    m_list->GetArray(id, -1, &v, false, nullptr);
    EXPECT_EQ(std::string(_bstr_t(v)), "new text");
    // For an unknown id the address left from the call above is cleared and the mode set to 1.
    m_list->GetNewRequest(60000, strAddress, lMode, lState);
    EXPECT_TRUE(strAddress.empty());
    EXPECT_EQ(lMode, 1);

    // In the first seconds after the start a request waits a second for the connections.
    GetDasContext().tStartTime = COleDateTime::GetCurrentTime();
    const auto start = std::chrono::steady_clock::now();
    m_list->AddRequest(nullptr, nullptr, "PC12.M01!Y", REQ_MODE_WATCH);
    // The wait happens inside AddRequest and blocks the caller. 900 ms leaves some room below the
    // full second for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

} // namespace

namespace
{

// Callers on many threads at once: user objects adding, reading and stopping, results arriving,
// connections failing and coming back, the clean-up. Every request a caller stopped is gone or
// stopped at the end; nothing else is left.
TEST_F(RequestListTest, ConcurrentCallersKeepTheListConsistent)
{
    Connect(m_pPc12);
    Connect(m_pLine);
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the other captures are
        // references to locals that outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            const std::string address = t % 2 ? "PC12.M01!X" : "PC12.LINE.2.M01!X";
            for (int i = 0; i < 500; ++i) {
                const DWORD id = m_list->AddRequest(nullptr, nullptr, address, REQ_MODE_WATCH_ALL);
                m_list->PushResult(id, Code(0), _variant_t(i, VT_I4));
                _variant_t v;
                m_list->GetArray(id, -1, &v, false, nullptr);
                m_list->StopLink(id);
                // A late result after the stop. A value state in the check below would mean that
                // it had brought the request back to life.
                m_list->PushResult(id, Code(0), _variant_t(i, VT_I4));
                const LONG lState = m_list->GetState(id);
                EXPECT_TRUE(lState == REQ_STATE_STOPPED || lState == REQ_STATE_NEW) << lState;
            }
        });
    }
    threads.emplace_back([&] {
        while (!bStop.load()) {
            m_list->SetNetObjError(m_pPc12, CAppError(15, "PC12", "Test"));
            m_list->SetNetObjReconnect(m_pPc12);
            m_list->CleanUpList(false);
            std::vector<tagClientRequestEntry> copy;
            m_list->CopyRequestList(copy);
            _variant_t vPosition, vValue;
            CClientRequestList::GetSystemInfo("SYSTEM!SERVERS,ERRORS", &vPosition, &vValue);
        }
    });
    // The four callers are joined first, while the last thread is still disturbing them. That one
    // loops until bStop is set, so joining it earlier would never return.
    for (int t = 0; t < 4; ++t)
        threads[static_cast<std::size_t>(t)].join();
    bStop = true;
    threads.back().join();
    std::vector<tagClientRequestEntry> left;
    m_list->CopyRequestList(left);
    for (const auto& entry : left)
        EXPECT_EQ(entry.lState, REQ_STATE_STOPPED);
    // With both links down, the clean-up with the flag may remove the stopped entries without
    // waiting for their age.
    m_pPc12->SetServiceLink(false);
    m_pLine->SetServiceLink(false);
    m_list->CleanUpList(true);
    EXPECT_EQ(m_list->GetCount(), 0u);
}

} // namespace

namespace
{

TEST_F(RequestListTest, CleanUpRemovesStoppedRequestsAfterThreeSeconds)
{
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 17;
    st.wHour = 6;
    ASSERT_TRUE(dcs::clock::SetClockForTest(st));
    // The destructor puts the clock back even when an ASSERT leaves the test early; otherwise
    // later tests would run on the changed time.
    struct ClockReset {
        ~ClockReset() { dcs::clock::ResetClockForTest(); }
    } reset;
    Connect(m_pPc12);
    const DWORD idStopped = m_list->AddRequest(nullptr, nullptr, "PC12.M01!X", REQ_MODE_WATCH);
    const DWORD idLive = m_list->AddRequest(nullptr, nullptr, "PC12.M01!Y", REQ_MODE_WATCH);
    m_list->StopLink(idStopped);
    // Exactly 3000 ms is not yet enough: the entry must still be there. The further second brings
    // its age to 4000 ms, past the limit.
    dcs::clock::AdvanceClock(3000);
    m_list->CleanUpList(false);
    EXPECT_EQ(m_list->GetState(idStopped), REQ_STATE_STOPPED);
    dcs::clock::AdvanceClock(1000);
    m_list->CleanUpList(true); // the link is up: only age counts, and not with the flag
    EXPECT_EQ(m_list->GetCount(), 2u);
    m_list->CleanUpList(false);
    EXPECT_EQ(m_list->GetCount(), 1u);
    // The live request is just as old as the removed one; age counts only for stopped entries.
    EXPECT_EQ(m_list->GetState(idLive), REQ_STATE_NEW);
}

} // namespace
