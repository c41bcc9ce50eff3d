// Connections to collection services and the callback object, against the collection service
// stand-in test_dcs in another process, on a stopped plant clock that the tests move.
#include "dataserver/tests/net/NetFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

// Every test process meets its own services: a runtime directory of its own.
class RuntimeDir : public ::testing::Environment
{
  public:
    RuntimeDir() : m_dir("das_net_rt"), m_env("DCS_COM_RUNTIME_DIR", m_dir.Str()) {}

  private:
    dcs::testkit::TempDir m_dir;
    dcs::testkit::ScopedEnv m_env;
};
::testing::Environment* const g_runtimeDir = ::testing::AddGlobalTestEnvironment(new RuntimeDir);

using das_net_test::FakeNetCom;
using das_net_test::HR_ERROR_15;
using das_net_test::NetObjTest;
using das_net_test::WaitUntil;

// The server is named like this computer in other case: local COM, whatever the port; the
// display name carries a port that is not the default.
TEST_F(NetObjTest, LocalServerInOtherCaseIsReachedByLocalComAndServesLinks)
{
    StartService();
    for (WORD wPort : {WORD(2010), WORD(2011)}) {
        SCOPED_TRACE(wPort);
        StartNetObj("DASTEST", wPort);
        EXPECT_EQ(m_pNetObj->GetServerName(), wPort == 2010 ? "DASTEST" : "DASTEST:2011");
        ASSERT_TRUE(m_service->WaitFor("connect DASTEST|tester"));
        ASSERT_TRUE(WaitConnected());
        const std::string server = m_pNetObj->GetServerName();
        const DWORD id = m_list->AddRequest(&m_client, NewEvent(), server + ".M1!VALUE", REQ_MODE_WATCH);
        ASSERT_TRUE(m_service->WaitFor("start " + std::to_string(id) + " M1!VALUE 2"));
        ASSERT_EQ(::WaitForSingleObject(m_hEvent, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(State(id), REQ_STATE_VALUE);
        ASSERT_TRUE(WaitUntil([&] { return m_client.newData.load() >= 1; }));
        // A change reaches the owner.
        ASSERT_TRUE(m_service->Call("set M1!VALUE I4 8"));
        ASSERT_EQ(::WaitForSingleObject(m_hEvent, 10000), WAIT_OBJECT_0);
        _variant_t value;
        m_list->GetArray(id, 0, &value, false, nullptr);
        ASSERT_EQ(value.vt, VT_ARRAY | VT_VARIANT);
        _variant_t cell;
        ASSERT_EQ(GetSafeArrayElement2D(0, 0, value.parray, &cell), S_OK);
        EXPECT_EQ(cell.vt, VT_I4);
        EXPECT_EQ(cell.lVal, 8);
        // A stop leaves the service's list.
        m_list->StopLink(id);
        ASSERT_TRUE(m_service->WaitFor("stop " + std::to_string(id)));
        m_pNetObj->PostThreadMessage(WM_KILL_THIS_THREAD);
        ASSERT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
        m_pNetObj = nullptr;
        EXPECT_EQ(CObjectList<CZDasNetComItf>::GetObjectCount(), 0);
    }
}

// Another name goes through the network proxy; without it, remote COM on the default port
// fails as the platform has none; a non-default port never tries remote COM. Either way the
// error is listed once, and the next attempt waits for more than ReconnectInterval.
TEST_F(NetObjTest, UnreachableServerIsTriedAtOnceThenAfterReconnectIntervalAndListedOnce)
{
    for (WORD wPort : {WORD(2010), WORD(2011)}) {
        SCOPED_TRACE(wPort);
        CBasicError::ClearErrorList();
        StartNetObj("PC12", wPort);
        EXPECT_EQ(m_pNetObj->GetServerName(), wPort == 2010 ? "PC12" : "PC12:2011");
        ASSERT_TRUE(WaitUntil([&] { return m_pNetObj->GetLastAttempt().m_dt != 0; }));
        Sync();
        EXPECT_EQ(CountErrors(), 1);
        const DATE tFirst = m_pNetObj->GetLastAttempt().m_dt;
        Tick(60000);
        EXPECT_EQ(m_pNetObj->GetLastAttempt().m_dt, tFirst) << "60 s are not more than ReconnectInterval";
        Tick(1000);
        EXPECT_TRUE(WaitUntil([&] { return m_pNetObj->GetLastAttempt().m_dt > tFirst; }));
        Tick(61000);
        EXPECT_EQ(CountErrors(), 1);
        EXPECT_FALSE(m_pNetObj->IsConnected());
        m_pNetObj->PostThreadMessage(WM_KILL_THIS_THREAD);
        ASSERT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
        m_pNetObj = nullptr;
    }
}

// The connection tests run twice: by local COM, and through the network proxy (both ends
// loaded from the registry, the service named LOCALHOST, which is not this computer's name).
class NetTransportTest : public NetObjTest, public ::testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        NetObjTest::SetUp();
        if (GetParam()) {
            UseProxy();
        }
    }
};
INSTANTIATE_TEST_SUITE_P(Transport, NetTransportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Proxy" : "LocalCom"; });

// Over the proxy the service sees a TCP client, and the server list says so.
TEST_P(NetTransportTest, ServiceAndServerListTellTheTransport)
{
    StartService();
    StartNetObj();
    ASSERT_TRUE(m_service->WaitFor(GetParam() ? "connect DASTEST|tester|TCP " : "connect DASTEST|tester "));
    ASSERT_TRUE(WaitConnected());
    if (GetParam()) {
        EXPECT_EQ(m_pNetObj->GetServerName(), "LOCALHOST:" + std::to_string(ProxyPort()));
    }
    std::string row, detail;
    m_pNetObj->GetInfo(row, detail);
    EXPECT_EQ(das_net_test::Cells(row).at(0), GetParam() ? "Yes, TCP" : "Yes, DCOM") << row;
}

// A silent link is pinged after PingInterval; after 3 x PingInterval without contact it counts
// as not connected and new requests get its error at once.
TEST_P(NetTransportTest, SilentLinkIsPingedAndCountsAsLostAfterThreePingIntervals)
{
    StartService();
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    Tick(10000);
    EXPECT_EQ(m_service->Count("ping"), 0u) << "not more than PingInterval";
    Tick(1000);
    const DATE tPinged = COleDateTime::GetCurrentTime().m_dt;
    EXPECT_TRUE(m_service->WaitFor("ping"));
    // The answer is contact: the clock moves on once the connection has taken it.
    ASSERT_TRUE(WaitUntil([&] { return m_pNetObj->GetLastContact().m_dt >= tPinged; }));
    dcs::clock::AdvanceClock(30000);
    EXPECT_FALSE(m_pNetObj->IsConnected());
    const DWORD id = m_list->AddRequest(&m_client, NewEvent(), Address("M1!VALUE"), REQ_MODE_WATCH);
    // Answered at once with the connection's last error (none since the connect), unsent.
    ASSERT_EQ(::WaitForSingleObject(m_hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(RequestError(id),
              m_pNetObj->GetLastError().GetErrorInfo().lErrorNo == 0 ? S_OK : m_pNetObj->GetLastError().GetHResult());
    EXPECT_NE(State(id), REQ_STATE_VALUE);
    EXPECT_EQ(m_service->Count("start"), 0u);
}

// A half-open link over the proxy (the service hangs, its socket stays open): the ping waits
// for its result the proxy's fixed 60 s of the tick count, then fails; the link is lost and
// comes back once the service answers again.
TEST_F(NetObjTest, HalfOpenProxyLinkFailsThePingAfterSixtySecondsAndReconnects)
{
    UseProxy();
    StartService();
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    const DWORD id = m_list->AddRequest(&m_client, NewEvent(), Address("M1!VALUE"), REQ_MODE_WATCH);
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
    // The value may come before StartLink's answer: the service is stopped only once the
    // connection's thread is free again, shown by a ping of a later tick that reached the
    // service and has its answer (the thread sends it only after StartLink returned).
    bool bPinged = false;
    for (int i = 0; i < 3 && !bPinged; ++i) {
        dcs::clock::AdvanceClock(11000);
        m_pNetObj->PostThreadMessage(WM_NETOBJ_TIMER);
        bPinged = m_service->WaitFor("ping", 4000);
    }
    ASSERT_TRUE(bPinged);
    ASSERT_TRUE(WaitUntil([&] { return !m_pNetObj->IsPingPending(); }));
    m_service->Signal(SIGSTOP);
    // The ping goes out at a tick more than PingInterval after the last contact, and waits. A
    // value the service sent before it stopped may still arrive and count as contact: then the
    // tick comes again one PingInterval later (still within three of them).
    bool bPinging = false;
    for (int i = 0; i < 2 && !bPinging; ++i) {
        dcs::clock::AdvanceClock(11000);
        m_pNetObj->PostThreadMessage(WM_NETOBJ_TIMER);
        bPinging = WaitUntil([&] { return m_pNetObj->IsPingPending(); }, 4000);
    }
    ASSERT_TRUE(bPinging);
    dcs::clock::AdvanceClock(59000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(State(id), REQ_STATE_VALUE) << "the ping still waits before 60 s";
    // Past 60 s of the ping's own wait (it may have gone out a little after the timer message
    // on a loaded machine): it fails.
    bool bFailed = false;
    for (int i = 0; i < 45 && !bFailed; ++i) {
        dcs::clock::AdvanceClock(1500);
        bFailed = WaitUntil([&] { return State(id) == REQ_STATE_ERROR; }, 1000);
    }
    ASSERT_TRUE(bFailed);
    // The proxy's result time-out (WAIT_TIMEOUT, 258 + 512 in FACILITY_ITF).
    EXPECT_EQ(RequestError(id), static_cast<HRESULT>(0x80040302u)) << std::hex << RequestError(id);
    EXPECT_TRUE(WaitUntil([&] { return !m_pNetObj->IsConnected(); }));
    m_service->Signal(SIGCONT);
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
}

// Keep-alives with content count as contact: no ping is needed.
TEST_P(NetTransportTest, KeepAlivesSpareThePing)
{
    StartService();
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(m_service->Call("keepalive 50"));
    dcs::clock::AdvanceClock(11000);
    const DATE tMoved = COleDateTime::GetCurrentTime().m_dt;
    ASSERT_TRUE(WaitUntil([&] { return m_pNetObj->GetLastContact().m_dt >= tMoved; }));
    Tick();
    EXPECT_EQ(m_service->Count("ping"), 0u);
}

// A service that shuts down answers 1115 and refuses new connections: the link goes and stays
// away until the service runs again.
TEST_P(NetTransportTest, ShuttingDownServiceIsLeftUntilItRunsAgain)
{
    StartService();
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    const DWORD id = m_list->AddRequest(&m_client, NewEvent(), Address("M1!VALUE"), REQ_MODE_WATCH);
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
    ASSERT_TRUE(m_service->Call("shutdown"));
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_ERROR; }));
    // The loss is listed by the connection's thread, possibly just after the state changed.
    ASSERT_TRUE(WaitUntil([&] { return CountErrors() > 0; }));
    const DATE tLost = m_pNetObj->GetLastAttempt().m_dt;
    const long nErrors = CountErrors();
    Tick(61000); // refused with SEC_E_SHUTDOWN_IN_PROGRESS; the loss was reported already
    EXPECT_TRUE(WaitUntil([&] { return m_pNetObj->GetLastAttempt().m_dt > tLost; }));
    EXPECT_FALSE(m_pNetObj->IsConnected());
    EXPECT_EQ(CountErrors(), nErrors);
    ASSERT_TRUE(m_service->Call("run"));
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
}

// DcsShutdown drops the link: the requests take error 15 (state 8) and come back after the
// reconnect.
TEST_P(NetTransportTest, DcsShutdownPutsRequestsInErrorUntilTheReconnect)
{
    StartService();
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    const DWORD id = m_list->AddRequest(&m_client, NewEvent(), Address("M1!VALUE"), REQ_MODE_WATCH);
    ASSERT_TRUE(m_service->WaitFor("start " + std::to_string(id)));
    ASSERT_EQ(::WaitForSingleObject(m_hEvent, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(m_service->Call("endclient"));
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_ERROR; }));
    EXPECT_EQ(RequestError(id), HR_ERROR_15);
    // The requests hear of the loss before the service interface goes.
    EXPECT_TRUE(WaitUntil([&] { return !m_pNetObj->IsConnected(); }));
    ASSERT_TRUE(WaitUntil([&] { return m_client.linkDown.load() >= 1; }));
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(m_service->WaitFor("start " + std::to_string(id)));
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
    EXPECT_GE(m_client.linkUp.load(), 1);
}

// A service killed with SIGKILL: the next call fails at once, the requests go to state 8, and
// they return once a new service is there.
TEST_P(NetTransportTest, KilledServiceFailsTheNextCallAndRequestsReturnAfterRestart)
{
    StartService();
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    const DWORD id = m_list->AddRequest(&m_client, NewEvent(), Address("M1!VALUE"), REQ_MODE_WATCH);
    ASSERT_TRUE(m_service->WaitFor("start " + std::to_string(id)));
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
    m_service->Kill();
    const auto t0 = std::chrono::steady_clock::now();
    Tick(11000); // the ping is the next call
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_ERROR; }, 1000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // Local COM: an RPC error; the proxy: its "Socket invalid." (WSAENOTSOCK, 10038 + 512 in
    // FACILITY_ITF) when it saw its connection end first, else the reset its send met
    // (WSAECONNRESET, 10054 + 512).
    const HRESULT hr = RequestError(id);
    if (GetParam()) {
        EXPECT_TRUE(hr == static_cast<HRESULT>(0x80042936u) || hr == static_cast<HRESULT>(0x80042946u))
            << std::hex << hr;
    } else {
        EXPECT_TRUE(hr == static_cast<HRESULT>(0x800706BAu) || hr == static_cast<HRESULT>(0x800706BFu) ||
                    hr == RPC_E_DISCONNECTED)
            << std::hex << hr;
    }
    StartService();
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(m_service->WaitFor("start " + std::to_string(id)));
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
}

// A service that dies while it serves a call: the call fails within a second, the request
// takes the error, and the connection comes back with a new service.
TEST_P(NetTransportTest, ServiceDyingDuringACallFailsItQuicklyAndTheLinkReturns)
{
    StartService();
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(m_service->Call("late 5000"));
    const DWORD id = m_list->AddRequest(&m_client, NewEvent(), Address("M1!VALUE"), REQ_MODE_WATCH);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // StartLink is under way
    m_service->Kill();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_ERROR; }, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_TRUE(WaitUntil([&] { return !m_pNetObj->IsConnected(); }));
    StartService();
    ASSERT_TRUE(Reconnect());
    ASSERT_TRUE(m_service->WaitFor("start " + std::to_string(id)));
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
}

// DcsReady late or never: the attempt ends with 0x8000401E; twice: the requests are sent again
// and nothing is lost.
TEST_P(NetTransportTest, DcsReadyNeverTimesOutAndTwiceLosesNothing)
{
    StartService();
    ASSERT_TRUE(m_service->Call("ready never"));
    StartNetObj();
    ASSERT_TRUE(m_service->WaitFor("connect "));
    ASSERT_TRUE(WaitUntil([&] { return m_pNetObj->GetLastError().GetHResult() == static_cast<HRESULT>(0x8000401Eu); }));
    EXPECT_FALSE(m_pNetObj->IsConnected());
    // A request meanwhile takes the connection's error at once.
    const DWORD id = m_list->AddRequest(&m_client, NewEvent(), Address("M1!VALUE"), REQ_MODE_WATCH);
    EXPECT_EQ(State(id), REQ_STATE_ERROR);
    EXPECT_EQ(RequestError(id), static_cast<HRESULT>(0x8000401Eu));

    ASSERT_TRUE(m_service->Call("ready twice"));
    ASSERT_TRUE(Reconnect());
    // Each DcsReady sends the request again; it ends with its value.
    ASSERT_TRUE(m_service->WaitFor("start " + std::to_string(id)));
    ASSERT_TRUE(WaitUntil([&] { return State(id) == REQ_STATE_VALUE; }));
    ASSERT_TRUE(m_service->Call("set M1!VALUE I4 9"));
    ASSERT_TRUE(WaitUntil([&] {
        _variant_t value, cell;
        m_list->GetArray(id, 0, &value, false, nullptr);
        return value.vt == (VT_ARRAY | VT_VARIANT) && SUCCEEDED(GetSafeArrayElement2D(0, 0, value.parray, &cell)) &&
               cell.vt == VT_I4 && cell.lVal == 9;
    }));
}

// Writes reach the service and come back as position 3; a position array changes one cell.
TEST_P(NetTransportTest, WritesAndPositionArraysTravel)
{
    StartService();
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    const DWORD idTab = m_list->AddRequest(&m_client, NewEvent(), Address("M1!TAB"), REQ_MODE_WATCH_ALL);
    ASSERT_TRUE(WaitUntil([&] { return State(idTab) == REQ_STATE_VALUE; }));
    ASSERT_TRUE(m_service->Call("cell M1!TAB 1 1 I4 77"));
    ASSERT_TRUE(WaitUntil([&] { return State(idTab) == REQ_STATE_UPDATED; }));
    _variant_t value, cell;
    m_list->GetArray(idTab, 0, &value, false, nullptr);
    ASSERT_EQ(value.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(GetSafeArrayElement2D(1, 1, value.parray, &cell), S_OK);
    EXPECT_EQ(cell.vt, VT_I4);
    EXPECT_EQ(cell.lVal, 77);

    HANDLE hWrite = NewEvent();
    const DWORD idWrite = m_list->AddRequest(&m_client, hWrite, Address("M1!VALUE"), _variant_t(LONG(5), VT_I4));
    ASSERT_TRUE(m_service->WaitFor("write " + std::to_string(idWrite) + " M1!VALUE 5"));
    EXPECT_EQ(::WaitForSingleObject(hWrite, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(RequestError(idWrite), S_OK);
    m_list->StopLink(idWrite);
}

// --- the callback object on its own ------------------------------------------------------------

class CallbackTest : public NetObjTest
{
  protected:
    void SetUp() override
    {
        NetObjTest::SetUp();
        m_pNetObj = new CNetObj("DASTEST", 2010, nullptr); // no thread
        m_pLink = m_pNetObj->GetLink();
        ASSERT_EQ(CZDasNetComItf::Create(&m_pCallback, m_pLink), S_OK);
    }
    void TearDown() override
    {
        if (m_pCallback) m_pCallback->Release();
        delete m_pNetObj;
        m_pNetObj = nullptr;
        NetObjTest::TearDown();
    }
    std::shared_ptr<tagNetComLink> m_pLink;
    CZDasNetComItf* m_pCallback = nullptr;
};

TEST_F(CallbackTest, KeepAlivesWithoutContentLeaveTheLastContact)
{
    m_pNetObj->SetLastContact();
    const DATE t0 = m_pNetObj->GetLastContact().m_dt;
    dcs::clock::AdvanceClock(5000);
    const _variant_t i4zero(LONG(0), VT_I4), empty, text("x");
    EXPECT_EQ(m_pCallback->OnNewData(0, i4zero, empty), S_OK);
    EXPECT_EQ(m_pCallback->OnNewData(0, empty, text), S_OK);
    EXPECT_EQ(m_pNetObj->GetLastContact().m_dt, t0);
    EXPECT_EQ(m_pCallback->OnNewData(0, i4zero, i4zero), S_OK);
    EXPECT_GT(m_pNetObj->GetLastContact().m_dt, t0);
}

TEST_F(CallbackTest, UnknownIdsAndWrongFormsAreAnsweredWithoutHarm)
{
    const DWORD id = m_list->AddRequest(&m_client, NewEvent(), "DASTEST.M1!VALUE", REQ_MODE_WATCH);
    m_list->RemoveRequestFromList(id);
    const _variant_t i4zero(LONG(0), VT_I4), value(LONG(3), VT_I4);
    EXPECT_EQ(m_pCallback->OnNewData(id, i4zero, value), E_ABORT);
    EXPECT_EQ(m_pCallback->OnNewData(4711, i4zero, value), E_ABORT);
    // A wrong form is the request's error 23 (reported), never a failed call.
    const DWORD id2 = m_list->AddRequest(&m_client, NewEvent(), "DASTEST.M1!VALUE", REQ_MODE_WATCH);
    const long nBefore = CountErrors();
    EXPECT_EQ(m_pCallback->OnNewData(id2, _variant_t(LONG(9), VT_I4), value), S_OK);
    EXPECT_GT(CountErrors(), nBefore);
}

TEST_F(CallbackTest, DcsReadyWithNullKeepsAnExistingLinkAndFailsWithout)
{
    EXPECT_EQ(m_pCallback->DcsReady(nullptr), E_FAIL);
    EXPECT_EQ(m_pNetObj->GetLastError().GetHResult(), E_FAIL);
    FakeNetCom* pFake = nullptr;
    ASSERT_EQ(FakeNetCom::Create(&pFake), S_OK);
    EXPECT_EQ(m_pCallback->DcsReady(static_cast<IDcsNetCom*>(pFake)), S_OK);
    EXPECT_TRUE(m_pNetObj->IsConnected());
    EXPECT_EQ(m_pCallback->DcsReady(nullptr), S_OK);
    EXPECT_EQ(m_pNetObj->GetNetCom().GetInterfacePtr(), static_cast<IDcsNetCom*>(pFake));
    m_pNetObj->SetNetCom(nullptr);
    pFake->Release();
}

// The row of the diagnostic server list: state, display name, last contact, in the columns of
// the list's header (each cell starts right after the header's bar before it).
TEST_F(CallbackTest, ServerListRowTellsStateAndTransportInTheHeadersColumns)
{
    std::string header;
    CStdText::GetText("Text", "IDS_SERVERLIST_HEADER", header);
    const std::size_t bar1 = header.find('|'), bar2 = header.find('|', bar1 + 1);
    ASSERT_NE(bar2, std::string::npos);
    std::string row, detail = "x";
    m_pNetObj->GetInfo(row, detail);
    EXPECT_EQ(das_net_test::Cells(row), (std::vector<std::string>{"No", "DASTEST", "00:00:00"})) << row;
    EXPECT_EQ(detail, "");
    FakeNetCom* pFake = nullptr;
    ASSERT_EQ(FakeNetCom::Create(&pFake), S_OK);
    ASSERT_EQ(m_pCallback->DcsReady(static_cast<IDcsNetCom*>(pFake)), S_OK);
    m_pNetObj->GetInfo(row, detail);
    EXPECT_EQ(das_net_test::Cells(row), (std::vector<std::string>{"Yes, DCOM", "DASTEST", "08:00:00"})) << row;
    EXPECT_EQ(row.find('|'), bar1) << row;
    EXPECT_EQ(row.find('|', bar1 + 1), bar2) << row;
    m_pNetObj->SetNetCom(nullptr);
    pFake->Release();
}

TEST_F(CallbackTest, CallbackWithoutConnectionFailsDcsReadyAndIgnoresDcsShutdown)
{
    delete m_pNetObj;
    m_pNetObj = nullptr; // the connection detaches the record
    EXPECT_EQ(m_pLink->pNetObj, nullptr);
    EXPECT_EQ(m_pCallback->DcsShutdown(), S_OK);
    EXPECT_EQ(m_pCallback->DcsReady(nullptr), E_FAIL);
    EXPECT_EQ(m_pCallback->OnNewData(5, _variant_t(LONG(0), VT_I4), _variant_t(LONG(1), VT_I4)), E_ABORT);
}

} // namespace
