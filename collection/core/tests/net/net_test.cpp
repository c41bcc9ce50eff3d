// Client connections of the collection service with data servers in other processes:
// connecting, cookies and id bases, the per-client object's methods, the system items, sends,
// keep-alives, client failures, shutdown.
// g++ 12 warns falsely about overlapping copies in chains of std::string additions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "collection/core/tests/net/NetTestHost.h"
#include "platform/win/VersionInfo.h"

#include <regex>

DCS_TESTKIT_FRESH_REGISTRY()

DCS_VERSION_INFO(.productName = "ZDcs", .productVersion = "4.2.7");

namespace net_test
{
namespace
{

using Net = NetHostTest;

// The "data" lines of callback k for client request id.
std::string DataPrefix(int k, DWORD id)
{
    return "data " + std::to_string(k) + " " + std::to_string(id) + " ";
}

TEST_F(Net, ConnectionsGetCookiesAndBasesAndBadArgumentsAreRefused)
{
    // The cookies of the process's connections count from 1 (the tests run one per process
    // under ctest; run together, they continue the count).
    const DWORD c = CDcsNetConnectItf::PeekNextCookie();
    auto cookie = [&](DWORD n) { return " " + std::to_string(c + n); };
    ChildDas& das = NewChild();
    EXPECT_EQ(das.Call("connect 1 Alpha"), "connect 1 0x00000000" + cookie(0));
    EXPECT_EQ(das.Call("connect 2 Beta"), "connect 2 0x00000000" + cookie(1));
    EXPECT_EQ(das.Call("connect 3 Alpha"), "connect 3 0x00000000" + cookie(2));
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(das.WaitFor("ready " + std::to_string(k)));

    // Two of one name run side by side with different bases.
    const auto clients = Clients();
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0].name, "Alpha|DCOM");
    EXPECT_EQ(clients[2].name, "Alpha|DCOM");
    EXPECT_NE(clients[0].base, clients[2].base);
    EXPECT_EQ(clients[0].base % 0x10000, 0u);
    EXPECT_EQ(clients[2].base % 0x10000, 0u);

    // A null callback; a callback without IZDasNetCom (E_POINTER and error information).
    EXPECT_EQ(das.Call("connectnull 1 X"), "connectnull 1 0x80070057");
    const std::string bad = das.Call("connectbad 1 X");
    EXPECT_EQ(bad.rfind("connectbad 1 0x80004003 ", 0), 0u) << bad;
    EXPECT_GT(bad.size(), std::string("connectbad 1 0x80004003 -").size()) << "error information expected";

    // Outside state 2 the connect object cannot be made; one made before fails ConnectToDcs.
    ChildDas& late = NewChild();
    EXPECT_EQ(late.Call("create 1"), "create 1 0x00000000");
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_INIT;
    EXPECT_EQ(late.Call("create 2"), "create 2 0x8009033F");
    EXPECT_EQ(late.Call("connect 1 Late"), "connect 1 0x80004005 0");
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    EXPECT_EQ(late.Call("connect 1 Late"), "connect 1 0x00000000" + cookie(3))
        << "cookies count successful connections";
}

TEST_F(Net, SystemItemsAnswerInItemOrderAndTheReadIsStopped)
{
    g_topics = {"LINE1_M01", "LINE1_M02"};
    ChildDas& das = NewChild();
    Connect(das, 1, "Sys");
    const DWORD base = Clients().at(0).base;

    EXPECT_EQ(das.Call("start 1 0x12345 X.DCS!TIME,VERSION 4"), "start 1 0x00000000");
    auto line = das.WaitFor(DataPrefix(1, 0x2345));
    ASSERT_TRUE(line);
    // Status 0, two elements: the time first (one row, one VT_DATE), then the version.
    EXPECT_TRUE(std::regex_match(
        line->text,
        std::regex(
            R"(data 1 9029 I4:0 A1\(2\)\[A1\(1\)\[A1\(1\)\[DATE:[0-9.]+\]\];A1\(1\)\[A1\(1\)\[S:4\.2\.7\]\]\])")))
        << line->text;
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(base + 0x2345) == REQ_STATE_ERROR; }))
        << "the single read is stopped and removed";

    // An unknown item: status 1 with the 2 x 12 error record (error 37).
    das.Call("start 1 2 DCS!FOO 4");
    line = das.WaitFor(DataPrefix(1, 2));
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find(" I4:1 A2(2x12)["), std::string::npos) << line->text;
    EXPECT_NE(line->text.find("I4:37"), std::string::npos) << line->text;

    // An item that fails after one that was answered: only the error reaches the client.
    das.Call("start 1 8 DCS!TIME,FOO 4");
    line = das.WaitFor(DataPrefix(1, 8));
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find(" I4:1 A2(2x12)["), std::string::npos) << line->text;
    // (A tick may send the error once more before the request is stopped; never start data.)
    EXPECT_FALSE(das.WaitForContaining(DataPrefix(1, 8), " I4:0 ", 300)) << "no start data";

    // An empty item ends the list.
    das.Call("start 1 3 DCS!TIME,,VERSION 4");
    line = das.WaitFor(DataPrefix(1, 3));
    ASSERT_TRUE(line);
    EXPECT_TRUE(
        std::regex_match(line->text, std::regex(R"(data 1 3 I4:0 A1\(1\)\[A1\(1\)\[A1\(1\)\[DATE:[0-9.]+\]\]\])")))
        << line->text;

    // Nothing after "DCS!": error 37, the client gets an answer.
    das.Call("start 1 4 DCS! 4");
    line = das.WaitFor(DataPrefix(1, 4));
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find(" I4:1 A2(2x12)["), std::string::npos) << line->text;
    EXPECT_NE(line->text.find("I4:37"), std::string::npos) << line->text;

    // TOPICS: one row per machine.
    das.Call("start 1 5 DCS!TOPICS 4");
    line = das.WaitFor(DataPrefix(1, 5));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "data 1 5 I4:0 A1(1)[A1(2)[A1(1)[S:LINE1_M01];A1(1)[S:LINE1_M02]]]");

    // ERRORS with an empty list: one row "<text> 0", 0, then ten empty columns.
    CBasicError::ClearErrorList();
    das.Call("start 1 6 DCS!ERRORS 4");
    line = das.WaitFor(DataPrefix(1, 6));
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_match(
        line->text, std::regex(R"(data 1 6 I4:0 A1\(1\)\[A1\(1\)\[A1\(12\)\[S:[^;]* 0;I4:0(;E){10}\]\]\])")))
        << line->text;
    // ... and with records: the head row counts them, one row of 12 values each.
    CAppError(12, "first", "Test").AddToList();
    CAppError(13, "second", "Test").AddToList();
    das.Call("start 1 7 DCS!ERRORS 4");
    line = das.WaitFor(DataPrefix(1, 7));
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find("A1(3)[A1(12)[S:"), std::string::npos) << line->text;
    EXPECT_NE(line->text.find(" 2;I4:2;"), std::string::npos) << line->text;
    EXPECT_LT(line->text.find("S:second"), line->text.find("S:first")) << "newest first";
}

TEST_F(Net, RequestIdsKeepTheirLowBitsAndBadAddressesAnswerAnError)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "Ids");
    Connect(das, 2, "Ids");
    const auto clients = Clients();
    ASSERT_EQ(clients.size(), 2u);

    // Same client id on two connections: two entries, each under its own base.
    das.Call("start 1 0x7FFF0005 M1!VAL 2");
    das.Call("start 2 5 M1!VAL 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 5)));
    ASSERT_TRUE(das.WaitFor(DataPrefix(2, 5)));
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(clients[0].base + 5) == REQ_STATE_LINKED; }));
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(clients[1].base + 5) == REQ_STATE_LINKED; }));

    // Garbage: no handler serves it (error 34, status 1), and the client stays connected.
    das.Call("start 1 9 @@!!,,%% 2");
    auto line = das.WaitFor(DataPrefix(1, 9));
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find(" I4:1 A2(2x12)["), std::string::npos) << line->text;
    EXPECT_NE(line->text.find("I4:34"), std::string::npos) << line->text;
    EXPECT_TRUE(Clients().at(0).hasCallback);

    // A write: confirmation status 3 once, then stopped.
    EXPECT_EQ(das.Call("send 1 0x10011 M1!VAL I4 5"), "send 1 0x00000000");
    line = das.WaitFor(DataPrefix(1, 0x11));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "data 1 17 I4:3 E");

    // UpdateLink and StopLink use the low 16 bits too: the update answers "no new data" (4),
    // the stop removes the link of connection 1 only.
    EXPECT_EQ(das.Call("update 1 0x12340005"), "update 1 0x00000000");
    line = das.WaitForContaining(DataPrefix(1, 5), " I4:4 E", 5000);
    EXPECT_TRUE(line);
    EXPECT_EQ(das.Call("stop 1 0x55550005"), "stop 1 0x00000000");
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(clients[0].base + 5) == REQ_STATE_ERROR; }))
        << "stopped and removed";
    EXPECT_EQ(m_pList->GetRequestState(clients[1].base + 5), REQ_STATE_LINKED);

    // StopLink and UpdateLink of unknown ids change nothing and succeed.
    EXPECT_EQ(das.Call("stop 1 4711"), "stop 1 0x00000000");
    EXPECT_EQ(das.Call("update 1 4711"), "update 1 0x00000000");
    EXPECT_EQ(das.Call("ping 1"), "ping 1 0x00000000");

    // A per-client object made from outside serves no client.
    EXPECT_EQ(das.Call("createcom 3"), "createcom 3 0x00000000");
    EXPECT_EQ(das.Call("start 3 1 M1!VAL 2"), "start 3 0x8000FFFF");
    EXPECT_EQ(das.Call("stop 3 1"), "stop 3 0x8000FFFF");
    EXPECT_EQ(das.Call("update 3 1"), "update 3 0x8000FFFF");
    EXPECT_EQ(das.Call("send 3 1 M1!VAL I4 1"), "send 3 0x8000FFFF");
    EXPECT_EQ(das.Call("ping 3"), "ping 3 0x00000000");
    EXPECT_EQ(m_pList->GetCount(), 1u) << "only the link of connection 2 remains";
}

TEST_F(Net, CyclicLinkSendsChangesAndWideValuesArriveAsDoubles)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "Wide");
    das.Call("start 1 1 M1!I8 2");
    auto line = das.WaitFor(DataPrefix(1, 1));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "data 1 1 I4:0 A1(1)[A1(1)[A1(1)[R8:123456789012345]]]");
    const DWORD id = m_pMachine->IdOf("M1!I8");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(id) == REQ_STATE_LINKED; }));

    // A change of a wide value: positions and values, the value as VT_R8.
    m_pList->PushResult(id, 0, 0, 0, CTestMachine::Kind10(9007199254740993LL));
    line = das.WaitFor(DataPrefix(1, 1));
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find("R8:9007199254740992"), std::string::npos) << line->text;
    EXPECT_TRUE(Clients().at(0).hasCallback) << "the client stays connected";
    EXPECT_EQ(das.Call("ping 1"), "ping 1 0x00000000");
}

TEST_F(Net, CallbackAnsweringAbortStopsThatRequestOnly)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "Abort");
    das.Call("start 1 1 M1!VAL 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 1)));
    das.Call("answerid 1 2 0x80004004");
    das.Call("start 1 2 M1!OTHER 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 2)));
    const DWORD base = Clients().at(0).base;
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(base + 2) == REQ_STATE_ERROR; }))
        << "the refused request is stopped and removed";
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(base + 1) == REQ_STATE_LINKED; }));
    EXPECT_TRUE(Clients().at(0).hasCallback);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(Net, DisconnectedCallbackOnHotLinkIsReleasedQuietly)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "Gone");
    das.Call("start 1 1 M1!VAL 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 1)));
    const DWORD id = m_pMachine->IdOf("M1!VAL");
    ASSERT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(id) == REQ_STATE_LINKED; }));
    das.Call("answer 1 0x80010108");
    CBasicError::ClearErrorList();
    m_pList->PushResult(id, 0, 0, 0, _variant_t(8));
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 1)));
    EXPECT_TRUE(WaitUntil([&] { return !Clients().at(0).hasCallback; }));
    EXPECT_TRUE(Errors().empty()) << "no report for a client that is gone";
}

TEST_F(Net, FailingCallbackIsCutOffWithOneReport)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "Failing");
    das.Call("start 1 1 M1!VAL 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 1)));
    das.Call("start 1 2 M1!A 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 2)));
    CBasicError::ClearErrorList();
    // Every send fails from now on: the first failure cuts the client off.
    das.Call("answer 1 0x80004005");
    const std::string started = das.Call("start 1 3 M1!B 2");
    ASSERT_TRUE(das.WaitFor("data 1 ")) << started;
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetCount() == 0; })) << "the client's requests are removed";
    EXPECT_FALSE(Clients().at(0).hasCallback);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, static_cast<LONG>(E_FAIL));
    EXPECT_TRUE(errors[0].strFunction == "CNetObj::OnNewData" || errors[0].strFunction == "CNetObj::OnUpdateHotLinks")
        << errors[0].strFunction;
    EXPECT_NE(errors[0].strExtMsg.find("Failing"), std::string::npos);
    EXPECT_EQ(Clients().at(0).name, "Failing") << "without a callback the bare name";
}

TEST_F(Net, KilledDataServerLosesItsCallbackAndRequests)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "Victim");
    ChildDas& other = NewChild();
    Connect(other, 1, "Survivor");
    das.Call("start 1 1 M1!VAL 2");
    other.Call("start 1 1 M1!OTHER 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 1)));
    ASSERT_TRUE(other.WaitFor(DataPrefix(1, 1)));
    const DWORD id = m_pMachine->IdOf("M1!VAL");
    ASSERT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(id) == REQ_STATE_LINKED; }));
    CBasicError::ClearErrorList();

    das.Kill();
    ::waitpid(das.Pid(), nullptr, 0);
    for (int i = 0; i < 3; ++i) {
        m_pList->PushResult(id, 0, 0, 0, _variant_t(100 + i));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    EXPECT_TRUE(WaitUntil([&] { return m_pList->GetRequestState(id) == REQ_STATE_ERROR; }))
        << "the killed client's requests are removed";
    EXPECT_LE(Errors().size(), 1u);
    // The other client is served on.
    const DWORD otherId = m_pMachine->IdOf("M1!OTHER");
    m_pList->PushResult(otherId, 0, 0, 0, _variant_t(5));
    auto line = other.WaitForContaining(DataPrefix(1, 1), "I4:5");
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find("I4:5"), std::string::npos) << line->text;
}

TEST_F(Net, ShutdownStateAnswers1115AndFinishThreadDisconnectsAKeptObject)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "Late");
    das.Call("start 1 1 M1!VAL 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 1)));
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    EXPECT_EQ(das.Call("start 1 2 M1!X 2"), "start 1 0x0000045B");
    EXPECT_EQ(das.Call("stop 1 1"), "stop 1 0x0000045B");
    EXPECT_EQ(das.Call("update 1 1"), "update 1 0x0000045B");
    EXPECT_EQ(das.Call("send 1 3 M1!X I4 1"), "send 1 0x0000045B");
    EXPECT_EQ(das.Call("ping 1"), "ping 1 0x0000045B");
    EXPECT_EQ(Clients().at(0).name, "") << "no names while shutting down";
    EXPECT_EQ(m_pList->GetCount(), 1u) << "nothing was added or stopped";

    // The data server keeps its per-client object: FinishThread waits for it, then disconnects it.
    CNetObj::KillAll();
    EXPECT_TRUE(das.WaitFor("shutdown 1"));
    EXPECT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
    EXPECT_EQ(m_pList->GetCount(), 0u);
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    EXPECT_EQ(das.Call("ping 1"), "ping 1 0x80010108");
}

TEST_F(Net, ReleasedPerClientObjectEndsTheClientThread)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "Leaving");
    das.Call("start 1 1 M1!VAL 2");
    ASSERT_TRUE(das.WaitFor(DataPrefix(1, 1)));
    das.Call("release 1");
    EXPECT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
    EXPECT_EQ(m_pList->GetCount(), 0u);
    EXPECT_FALSE(das.WaitFor("shutdown 1", 300)) << "no per-client object, no DcsShutdown";
}

TEST_F(Net, AllBasesTakenRefusesTheConnectionAndTheServiceGoesOn)
{
    ChildDas& das = NewChild();
    Connect(das, 1, "First");
    const DWORD c = CDcsNetConnectItf::PeekNextCookie();
    CNetObj::SetBaseTakenHook([](DWORD) { return true; });
    CBasicError::ClearErrorList();
    EXPECT_EQ(das.Call("connect 2 Second"), "connect 2 0x8007000E 0");
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].lErrorNo, 1);
    EXPECT_EQ(errors[0].strFunction, "CDcsNetConnectItf::ConnectToDcs");
    CNetObj::SetBaseTakenHook(nullptr);
    EXPECT_EQ(das.Call("connect 3 Third"), "connect 3 0x00000000 " + std::to_string(c));
    EXPECT_TRUE(das.WaitFor("ready 3"));
    EXPECT_EQ(das.Call("ping 1"), "ping 1 0x00000000");
}

// With the plant clock running ten times as fast and a tick per plant second.
// The host starts in each test, with the ping interval the test names.
class NetKeepAlive : public NetHostTest
{
  protected:
    void SetUp() override
    {
        SYSTEMTIME st{2026, 12, 4, 17, 8, 0, 0, 0};
        ASSERT_TRUE(dcs::clock::SetClockForTest(st, 10.0));
    }
};

TEST_F(NetKeepAlive, KeepAliveAfterPingIntervalWithoutTraffic)
{
    StartHost(100, 5);
    ChildDas& das = NewChild();
    Connect(das, 1, "Idle");
    auto first = das.WaitFor("data 1 0 I4:0 I4:0", 5000);
    auto second = das.WaitFor("data 1 0 I4:0 I4:0", 5000);
    ASSERT_TRUE(first && second);
    const double dGap = (second->stamp - first->stamp) * 86400.0;
    EXPECT_GT(dGap, 4.9);
    EXPECT_LT(dGap, 8.5);
}

TEST_F(NetKeepAlive, NoKeepAliveWithinFiftyPlantSecondsAt29)
{
    StartHost(100, 29);
    ChildDas& das = NewChild();
    Connect(das, 2, "Idle");
    EXPECT_FALSE(das.WaitFor("data 2 0 ", 5000)) << "no keep-alive for 50 plant seconds";
}

} // namespace
} // namespace net_test
