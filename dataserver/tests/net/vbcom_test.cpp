// VBComItf in this process over a connection to the collection service stand-in: links and
// their events, sorted reads, one-time reads and writes, the creation gate, gone clients.
#include "dataserver/VBComItf.h"
#include "dataserver/tests/net/NetFixture.h"

namespace
{

using das_net_test::NetObjTest;
using das_net_test::WaitUntil;

// The OR acts as an addition as long as n + 512 fits in the low 16 bits. Error 18 gives 530, which
// is 0x212, so the result is 0x80040212.
constexpr HRESULT HR_ERROR(LONG n)
{
    return static_cast<HRESULT>(0x80040000u | static_cast<unsigned>(n + 512));
}

// Stands in for a user program's event receiver. The counters are atomic because events come in
// while the test thread polls them. Whatever is in answer goes back to the caller of the event, so
// a test can play a failing client without a second process.
class Sink final : public dcs::com::ComObject<Sink, IVBComEvents>
{
  public:
    HRESULT OnNewData() override
    {
        ++newData;
        return answer.load();
    }
    HRESULT OnNewLinkStatus(LONG bActive) override
    {
        (bActive ? up : down)++;
        return answer.load();
    }
    std::atomic<int> newData{0}, up{0}, down{0};
    std::atomic<HRESULT> answer{S_OK};
};

// Each test gets one VBComItf object with a sink already advised on it, over a connection that is
// up. Tests talk to the object directly, steer the service through m_service->Call and read the
// request list through m_list.
class VBComTest : public NetObjTest
{
  protected:
    void SetUp() override
    {
        NetObjTest::SetUp();
        StartService();
        StartNetObj();
        // Connecting is finished before the object exists, so the short time-outs in the tests
        // measure the service's answer and not the connection.
        ASSERT_TRUE(WaitConnected());
        ASSERT_EQ(CCVBComItf::Create(&m_pVB), S_OK);
        ASSERT_EQ(Sink::Create(&m_pSink), S_OK);
        IConnectionPoint* pCP = nullptr;
        ASSERT_EQ(m_pVB->FindConnectionPoint(dcs::IidOf<IVBComEvents>::value, &pCP), S_OK);
        ASSERT_EQ(pCP->Advise(static_cast<IVBComEvents*>(m_pSink), &m_dwCookie), S_OK);
        pCP->Release();
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT in SetUp gave up early, so either pointer can still be
        // null. The object count must reach zero before the base class takes down the connection.
        if (m_pVB) m_pVB->Release();
        if (m_pSink) m_pSink->Release();
        // An event being delivered holds the object a moment longer.
        EXPECT_TRUE(WaitUntil([] { return CObjectList<CCVBComItf>::GetObjectCount() == 0; }));
        NetObjTest::TearDown();
    }
    // Rows of column c of a two-dimensional table.
    static std::vector<std::string> Column(const VARIANT& v, LONG c)
    {
        std::vector<std::string> out;
        // Anything but an array of variants gives an empty list, so a plain value or VT_EMPTY
        // never equals a list of expected rows.
        if (v.vt != (VT_ARRAY | VT_VARIANT)) return out;
        // Rows are the second dimension and count from 0: an upper bound of 2 means three rows.
        const LONG rows = GetSafeArrayUBound(v.parray, 2) + 1;
        for (LONG r = 0; r < rows; ++r) {
            _variant_t cell, text;
            GetSafeArrayElement2D(r, c, v.parray, &cell);
            VariantChangeType(&text, &cell, 0, VT_BSTR);
            // Numbers are compared as text, so an I4 of 3 becomes "3". A cell that does not
            // convert still takes its place as "?", which keeps the row count right.
            out.push_back(text.vt == VT_BSTR ? dcs::WideToAnsi(std::u16string_view(text.bstrVal)) : "?");
        }
        return out;
    }
    static std::string ErrorDescription()
    {
        // GetErrorInfo hands over the thread's error object and clears it, so a second call
        // without a new error returns an empty text.
        IErrorInfo* pInfo = nullptr;
        std::string text;
        if (::GetErrorInfo(0, &pInfo) == S_OK && pInfo) {
            BSTR d = nullptr;
            if (SUCCEEDED(pInfo->GetDescription(&d)) && d) text = dcs::WideToAnsi(std::u16string_view(d));
            ::SysFreeString(d);
            pInfo->Release();
        }
        return text;
    }

    CCVBComItf* m_pVB = nullptr;
    Sink* m_pSink = nullptr;
    DWORD m_dwCookie = 0;
};

TEST_F(VBComTest, StartLinkWithoutWaitReturnsAtOnceAndTheValueArrivesAsEvent)
{
    // Both 0 and -1 mean no waiting. The service holds its answer back for 400 ms, so returning in
    // under 300 ms shows that StartLink did not wait for it.
    for (LONG lTimeOut : {0L, -1L}) {
        SCOPED_TRACE(lTimeOut);
        ASSERT_TRUE(m_service->Call("late 400"));
        // The second pass starts with the first pass's events already counted, so only growth
        // beyond this number proves a new one.
        const int nBefore = m_pSink->newData.load();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(m_pVB->StartLink(_bstr_t("dastest.m1!value"), 0, lTimeOut), S_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
        ASSERT_TRUE(WaitUntil([&] { return m_pSink->newData.load() > nBefore; }));
        _variant_t value, cell;
        ASSERT_EQ(m_pVB->GetLinkData(0, &value, -1, 0, 0), S_OK);
        ASSERT_EQ(GetSafeArrayElement2D(0, 0, value.parray, &cell), S_OK);
        EXPECT_EQ(cell.lVal, 7);
        ASSERT_TRUE(m_service->Call("late 0"));
    }
}

TEST_F(VBComTest, StartLinkWaitsForTheFirstValueAndASecondStopsTheFirst)
{
    ASSERT_EQ(m_pVB->StartLink(_bstr_t("DASTEST.M1!VALUE"), 1, 5000), S_OK);
    const DWORD dwFirst = m_pVB->GetRequestID();
    // No polling is needed here: with a time-out of 5000 StartLink returns only after the first
    // value is in the list.
    EXPECT_EQ(m_list->GetState(dwFirst), REQ_STATE_VALUE);
    ASSERT_EQ(m_pVB->StartLink(_bstr_t("DASTEST.M1!TAB"), 1, 5000), S_OK);
    EXPECT_NE(m_pVB->GetRequestID(), dwFirst);
    ASSERT_TRUE(m_service->WaitFor("stop " + std::to_string(dwFirst)));
    // The first values have been told (the first link's only while it was the object's).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The baseline is taken after the pause so that late start values are not mistaken for the
    // changes made below.
    const int nEvents = m_pSink->newData.load();
    ASSERT_TRUE(m_service->Call("set M1!VALUE I4 99"));
    ASSERT_TRUE(m_service->Call("set M1!TAB I4 5"));
    // Two items change but only one event may come, since M1!VALUE belonged to the link that the
    // second StartLink replaced. The further 100 ms give a stray event time to show up.
    ASSERT_TRUE(WaitUntil([&] { return m_pSink->newData.load() == nEvents + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_pSink->newData.load(), nEvents + 1) << "no event for the stopped link";
    EXPECT_EQ(m_pVB->StopLink(), S_OK);
    // Without a link the request ID is 0, and reading link data gives error 12.
    EXPECT_EQ(m_pVB->GetRequestID(), 0u);
    _variant_t value;
    EXPECT_EQ(m_pVB->GetLinkData(0, &value, -1, 0, 0), HR_ERROR(12));
}

TEST_F(VBComTest, StartLinkTimeOutKeepsTheLink)
{
    ASSERT_TRUE(m_service->Call("late 1500"));
    // The wait of 200 ms ends long before the answer at 1500 ms, which gives error 11. The request
    // stays in place all the same: its ID is not 0, and the value and its event arrive later.
    EXPECT_EQ(m_pVB->StartLink(_bstr_t("DASTEST.M1!VALUE"), 0, 200), HR_ERROR(11));
    const DWORD id = m_pVB->GetRequestID();
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(WaitUntil([&] { return m_list->GetState(id) == REQ_STATE_VALUE; }));
    EXPECT_TRUE(WaitUntil([&] { return m_pSink->newData.load() >= 1; }));
}

// Column 0 holds 3, 1, 2 and column 1 c, a, B.
TEST_F(VBComTest, GetLinkDataSortsByColumn)
{
    ASSERT_EQ(m_pVB->StartLink(_bstr_t("DASTEST.M1!TAB"), 0, 5000), S_OK);
    struct Case {
        LONG lColumn, bDescending;
        std::vector<std::string> col0;
    };
    // The rows are (3, c), (1, a) and (2, B). Sorting column 1 downwards gives c, B, a and so 3,
    // 2, 1 in column 0. An upward sort that respected case would put B first and give 2, 1, 3.
    // Column -1 leaves the service's order.
    const Case cases[] = {{0, 1, {"3", "2", "1"}},
                          {0, 0, {"1", "2", "3"}},
                          {1, 0, {"1", "2", "3"}}, // a, B, c without regard to case
                          {1, 1, {"3", "2", "1"}},
                          {-1, 0, {"3", "1", "2"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lColumn * 10 + c.bDescending);
        _variant_t value;
        ASSERT_EQ(m_pVB->GetLinkData(0, &value, c.lColumn, c.bDescending, 0), S_OK);
        EXPECT_EQ(Column(value, 0), c.col0);
    }
    _variant_t value;
    // The table has only columns 0 and 1, so column 2 is refused with error 18 and a report that
    // begins with "#".
    EXPECT_EQ(m_pVB->GetLinkData(0, &value, 2, 0, 0), HR_ERROR(18));
    EXPECT_EQ(ErrorDescription().substr(0, 1), "#");
    // A value that is no table: error 23.
    ASSERT_TRUE(m_service->Call("set M1!TAB S x"));
    // The old table is still returned until the change arrives, hence the polling. Column reads
    // "x" only from an array, so the single string is handed out as a table with one row.
    ASSERT_TRUE(WaitUntil([&] {
        _variant_t v;
        m_pVB->GetLinkData(0, &v, -1, 0, 0);
        return Column(v, 0) == std::vector<std::string>{"x"};
    }));
}

// A cell changed by position array: GetLinkData2 hands out the change once.
TEST_F(VBComTest, GetLinkData2HandsOutCellChanges)
{
    ASSERT_EQ(m_pVB->StartLink(_bstr_t("DASTEST.M1!TAB"), 1, 5000), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return m_pSink->newData.load() >= 1; })); // the start value
    ASSERT_TRUE(m_service->Call("cell M1!TAB 2 0 I4 55"));
    ASSERT_TRUE(WaitUntil([&] { return m_pSink->newData.load() >= 2; }));
    _variant_t value, changes;
    ASSERT_EQ(m_pVB->GetLinkData2(0, &value, 0, &changes), S_OK);
    // The command changed row 2 of column 0, so the former 2 reads 55 and the other rows keep
    // their values.
    EXPECT_EQ(Column(value, 0), (std::vector<std::string>{"3", "1", "55"}));
    EXPECT_NE(changes.vt, VT_EMPTY);
    _variant_t again;
    // The full value is still returned by the second call; only the list of changes is empty, as
    // the first call took it.
    ASSERT_EQ(m_pVB->GetLinkData2(0, &value, 0, &again), S_OK);
    EXPECT_EQ(again.vt, VT_EMPTY) << "a change is handed out once";
}

TEST_F(VBComTest, OneTimeReadsAndWrites)
{
    _variant_t value;
    EXPECT_EQ(m_pVB->GetData(_bstr_t("system!version"), &value, 0, 0), S_OK);
    EXPECT_EQ(value.vt, VT_ARRAY | VT_VARIANT);
    _variant_t cell;
    EXPECT_EQ(m_pVB->GetData(_bstr_t("DASTEST.M1!VALUE"), &cell, 5000, 0), S_OK);
    EXPECT_EQ(m_pVB->GetData2(_bstr_t("DASTEST.M1!TAB"), 0, &cell, 5000), S_OK);
    EXPECT_EQ(Column(cell, 1), (std::vector<std::string>{"c", "a", "B"}));
    // A server name that is not known gives error 8, not the time-out error 11.
    EXPECT_EQ(m_pVB->GetData(_bstr_t("NOSERVER.M1!VALUE"), &value, 0, 0), HR_ERROR(8));

    // The service answers late: time-out 0 finds no answer.
    ASSERT_TRUE(m_service->Call("late 300"));
    EXPECT_EQ(m_pVB->SendData(_bstr_t("DASTEST.M1!VALUE"), _variant_t(LONG(4), VT_I4), 0), HR_ERROR(11));
    ASSERT_TRUE(m_service->Call("late 0"));
    EXPECT_EQ(m_pVB->SendData(_bstr_t("DASTEST.M1!VALUE"), _variant_t(LONG(5), VT_I4), 5000), S_OK);
    EXPECT_TRUE(m_service->WaitFor("write "));
    // The temporary requests are gone.
    EXPECT_TRUE(WaitUntil([&] { return m_list->GetCount() == 0; }));
}

// The service answers in lists of rows; a list without rows is a result too: an empty value
// for the one-time reads and the link, never an error.
TEST_F(VBComTest, AnEmptyTableIsAResultWithoutRows)
{
    ASSERT_TRUE(m_service->Call("set M1!ROWS ROWS x,1/y,2"));
    ASSERT_TRUE(m_service->Call("set M1!NONE ROWS -"));
    _variant_t value;
    EXPECT_EQ(m_pVB->GetData(_bstr_t("DASTEST.M1!ROWS"), &value, 5000, 0), S_OK);
    EXPECT_EQ(Column(value, 0), (std::vector<std::string>{"x", "y"}));
    for (const bool bIndexed : {false, true}) {
        // The variant is filled beforehand, so VT_EMPTY afterwards proves that the call itself
        // cleared it.
        value = _variant_t(1L);
        const HRESULT hr = bIndexed ? m_pVB->GetData2(_bstr_t("DASTEST.M1!NONE"), 0, &value, 5000)
                                    : m_pVB->GetData(_bstr_t("DASTEST.M1!NONE"), &value, 5000, 0);
        EXPECT_EQ(hr, S_OK) << bIndexed << " " << ErrorDescription();
        EXPECT_EQ(value.vt, VT_EMPTY) << bIndexed;
    }
    ASSERT_EQ(m_pVB->StartLink(_bstr_t("DASTEST.M1!NONE"), 0, 5000), S_OK);
    value = _variant_t(1L);
    EXPECT_EQ(m_pVB->GetLinkData(0, &value, -1, 0, 0), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    // An item the service has no value for stays an error.
    EXPECT_EQ(m_pVB->GetData(_bstr_t("DASTEST.M1!UNKNOWN"), &value, 5000, 0), HR_ERROR(23));
    EXPECT_TRUE(WaitUntil([&] { return m_list->GetCount() == 1; })); // the link only
}

// A sink whose process is gone: the object's requests stop.
TEST_F(VBComTest, GoneClientStopsTheObjectsRequests)
{
    ASSERT_EQ(m_pVB->StartLink(_bstr_t("DASTEST.M1!VALUE"), 0, 5000), S_OK);
    const DWORD id = m_pVB->GetRequestID();
    // The sink stays alive and only answers with an RPC error, as a proxy does when its process is
    // gone. The next event carries that answer back to the object, which then stops its request.
    m_pSink->answer = static_cast<HRESULT>(0x800706BAu);
    ASSERT_TRUE(m_service->Call("set M1!VALUE I4 1"));
    ASSERT_TRUE(WaitUntil([&] { return m_list->GetState(id) != REQ_STATE_VALUE; }));
    EXPECT_TRUE(m_list->GetState(id) == REQ_STATE_STOPPED || m_list->GetState(id) == 1);
}

// A user program in another process that is killed: its references go with its connection (or
// at the latest its next event fails with an RPC error), the object's request stops and the
// object is freed.
TEST_F(VBComTest, KilledClientProcessIsCutOffAndItsObjectFreed)
{
    dcs::dataserver::RegisterVBComProxies();
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        // The inner block makes the class objects and the client go away before CoUninitialize
        // runs.
        das_net_test::ClassObjects classes;
        ASSERT_EQ(classes.Result(), S_OK);
        const long nOwn = CObjectList<CCVBComItf>::GetObjectCount(); // the fixture's object
        das_net_test::ChildService client(std::vector<std::string>{TEST_VBCLIENT_PROGRAM, "DASTEST.M1!VALUE"});
        ASSERT_TRUE(client.WaitFor("linked 0x00000000", 20000));
        std::string start;
        ASSERT_TRUE(m_service->WaitFor("start ", 10000, &start));
        // Skips the six characters of "start " and takes the text up to the next space: in "start
        // 12 X" the space is at 8, so two characters, "12", are the ID.
        const std::string id = start.substr(6, start.find(' ', 6) - 6);
        ASSERT_TRUE(client.WaitFor("event"));
        EXPECT_EQ(CObjectList<CCVBComItf>::GetObjectCount(), nOwn + 1);
        // Emptied just before the kill, so the list read below holds only errors that came after
        // it.
        CBasicError::ClearErrorList();
        client.Kill();
        ASSERT_TRUE(m_service->Call("set M1!VALUE I4 43"));
        EXPECT_TRUE(m_service->WaitFor("stop " + id, 10000));
        EXPECT_TRUE(WaitUntil([&] { return CObjectList<CCVBComItf>::GetObjectCount() == nOwn; }));
        // An event that met the dead client failed with an RPC error; nothing else went wrong.
        std::vector<_ERROR_INFO> errors;
        CBasicError::GetErrorList(errors);
        // The list may be empty: if the dead client's references went first, no event was sent to
        // it. Otherwise each entry must be an RPC failure of OnNewData.
        for (const _ERROR_INFO& e : errors) {
            EXPECT_EQ(e.strFunction, "CCVBComItf::OnNewData");
            const HRESULT hr = static_cast<HRESULT>(e.lErrorNo);
            EXPECT_TRUE(hr == static_cast<HRESULT>(0x800706BAu) || hr == static_cast<HRESULT>(0x800706BFu))
                << std::hex << hr;
        }
    }
    ::CoUninitialize();
}

TEST_F(VBComTest, CreationWaitsForTheRunningProgram)
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    IUnknown* pUnk = nullptr;
    // In shutdown the gate refuses at once, as waiting could not help. During start-up it waits
    // for the program to get ready and gives up after roughly two and a half seconds.
    mi.nProgState.store(PROGSTATE_SHUTDOWN);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CCVBComItf::CreateGated(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pUnk)), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    mi.nProgState.store(PROGSTATE_INIT);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CCVBComItf::CreateGated(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pUnk)), E_FAIL);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(2400));
    EXPECT_LT(waited, std::chrono::milliseconds(3500));
    // Changes the state while CreateGated is already waiting, so the call must notice the change
    // during its wait. This also leaves the state at running.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mi.nProgState.store(PROGSTATE_RUNNING);
    });
    EXPECT_EQ(CCVBComItf::CreateGated(nullptr, dcs::IidOf<IVBCom>::value, reinterpret_cast<void**>(&pUnk)), S_OK);
    // The join comes before the ASSERT, which returns from the test on failure; destroying a
    // thread that is still joinable would end the whole process.
    starter.join();
    ASSERT_NE(pUnk, nullptr);
    pUnk->Release();
}

} // namespace
