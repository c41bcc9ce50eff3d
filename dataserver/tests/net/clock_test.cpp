// Clock synchronisation (CComSetTime) against the collection service stand-in: the service's
// time, version and shift cell are set per check, the data server's clock is the stopped plant
// clock that the tests move.
#include "dataserver/ComSetTime.h"
#include "dataserver/ExtItfHost.h"
#include "dataserver/VBComItf.h"
#include "dataserver/ZDasApp.h"
#include "dataserver/tests/net/NetFixture.h"
#include "platform/win/Threads.h"

#include <cstdio>

namespace
{

using das_net_test::ClassObjects;
using das_net_test::NetObjTest;
using das_net_test::WaitUntil;

class ClockTest : public NetObjTest
{
  protected:
    void SetUp() override
    {
        NetObjTest::SetUp();
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        m_classes = std::make_unique<ClassObjects>();
        ASSERT_EQ(m_classes->Result(), S_OK);
    }
    void TearDown() override
    {
        if (HasFailure()) { // what the checks met, for the reader of a failed run
            std::vector<_ERROR_INFO> list;
            CBasicError::GetErrorList(list);
            for (const _ERROR_INFO& e : list)
                std::printf("error list: %s; %li; %s; %s\n", e.strFunction.c_str(), static_cast<long>(e.lErrorNo),
                            e.strErrorMsg.c_str(), e.strExtMsg.c_str());
        }
        m_pSetTime = nullptr;
        m_pObject = nullptr;
        EXPECT_TRUE(WaitUntil([] { return CObjectList<CCVBComItf>::GetObjectCount() == 0; }));
        m_classes.reset();
        ::CoUninitialize();
        NetObjTest::TearDown();
    }
    void Start(const std::string& version, const std::string& extra = {})
    {
        StartService("DCS!VERSION S " + version + "\nDCS!TOPICS TAB M1,M2\n" + extra);
        StartNetObj();
        ASSERT_TRUE(WaitConnected());
        ASSERT_EQ(::CoCreateInstance(CLSID_CComSetTime, nullptr, CLSCTX_ALL, dcs::IidOf<ICComSetTime>::value,
                                     reinterpret_cast<void**>(&m_pSetTime.GetInterfacePtr())),
                  S_OK);
        m_pObject = dynamic_cast<CComSetTime*>(m_pSetTime.GetInterfacePtr());
        ASSERT_NE(m_pObject, nullptr);
        ASSERT_EQ(m_pSetTime->SetServer(_bstr_t("DASTEST")), S_OK);
    }
    // The service's clock (item) reads the data server's time less seconds.
    void SetServiceTime(const std::string& item, double seconds)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.10f",
                      static_cast<DATE>(COleDateTime::GetCurrentTime()) - seconds / 86400.0);
        ASSERT_TRUE(m_service->Call("set " + item + " D " + text));
    }
    // The clock moves by more than PingInterval; the connection's tick pings the service and so
    // keeps its link. Waits for that contact: a tick handled only after a later move would find
    // the link silent for three ping intervals.
    void TickWithPing(ULONGLONG ms)
    {
        dcs::clock::AdvanceClock(ms);
        const DATE tMoved = COleDateTime::GetCurrentTime().m_dt;
        m_pNetObj->PostThreadMessage(WM_NETOBJ_TIMER);
        ASSERT_TRUE(WaitUntil([&] { return m_pNetObj->GetLastContact().m_dt >= tMoved; }, 20000));
    }
    // 21 s later (the connection's tick keeps its link): the service's time is set, Execute
    // starts one check; waits for its end.
    void Check(const std::string& item, double secondsApart)
    {
        TickWithPing(21000);
        ASSERT_TRUE(WaitConnected());
        SetServiceTime(item, secondsApart);
        const long before = m_pObject->GetChecksDone();
        ASSERT_EQ(m_pSetTime->Execute(), S_OK);
        ASSERT_TRUE(WaitUntil([&] { return m_pObject->GetChecksDone() > before; }, 30000));
    }
    std::size_t Writes() { return m_service->Count("write "); }
    static std::size_t CountErrors(const std::string& function)
    {
        std::vector<_ERROR_INFO> list;
        CBasicError::GetErrorList(list);
        std::size_t n = 0;
        for (const _ERROR_INFO& e : list)
            n += e.strFunction == function;
        return n;
    }

    std::unique_ptr<ClassObjects> m_classes;
    ICComSetTimePtr m_pSetTime;
    CComSetTime* m_pObject = nullptr;
};

TEST(ComSetTimeVersion, ComparesUpToFourPartsSplitAtDotsAndCommas)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"1,3,0,2", "1.3.0.2", 0}, {"1.3.0.2", "1.3.0.2", 0},  {"1.2.9", "1.3.0.2", -1}, {"", "1.3.0.2", -1},
        {"1.3", "1.3.0.0", 0},     {"1.3.0.10", "1.3.0.2", 1}, {"2", "1.9.9.9", 1},      {"1.3.0.2.9", "1.3.0.2", 0},
        {"1..3", "1.0.3", 0},      {"x.3", "0.3", 0},
    };
    for (const Case& c : cases) {
        const int r = dcs::das::CompareVersions(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

// The program's class objects registered in this process are served directly, without a
// proxy: the clock object's VBComItf and the modules' sink live in the data server itself.
TEST_F(ClockTest, ClassObjectsOfThisProcessAreServedDirectly)
{
    IVBCom2Ptr pVB;
    ASSERT_EQ(::CoCreateInstance(CLSID_VBComItf, nullptr, CLSCTX_ALL, dcs::IidOf<IVBCom2>::value,
                                 reinterpret_cast<void**>(&pVB.GetInterfacePtr())),
              S_OK);
    EXPECT_NE(dynamic_cast<CCVBComItf*>(pVB.GetInterfacePtr()), nullptr);
    _IZarvoExtItfEventsPtr pSink;
    ASSERT_EQ(::CoCreateInstance(CLSID_ExtItfSink, nullptr, CLSCTX_ALL, IID__IZarvoExtItfEvents,
                                 reinterpret_cast<void**>(&pSink.GetInterfacePtr())),
              S_OK);
    EXPECT_NE(dynamic_cast<CExtItfSink*>(pSink.GetInterfacePtr()), nullptr);
    ICComSetTimePtr pSetTime;
    ASSERT_EQ(::CoCreateInstance(CLSID_CComSetTime, nullptr, CLSCTX_ALL, dcs::IidOf<ICComSetTime>::value,
                                 reinterpret_cast<void**>(&pSetTime.GetInterfacePtr())),
              S_OK);
    EXPECT_NE(dynamic_cast<CComSetTime*>(pSetTime.GetInterfacePtr()), nullptr);
    EXPECT_EQ(dcs::win::GetThreadName(dynamic_cast<CComSetTime*>(pSetTime.GetInterfacePtr())->GetThreadId()),
              "TimeSync");
    IVBComEventsPtr pEvents;
    ASSERT_EQ(
        pSetTime->QueryInterface(dcs::IidOf<IVBComEvents>::value, reinterpret_cast<void**>(&pEvents.GetInterfacePtr())),
        S_OK);
    EXPECT_EQ(pEvents->OnNewData(), E_NOTIMPL);
}

// Clocks 3 s apart: written at the fifth check, 84 s after the first; the value is
// [now (VT_DATE), 32768 (VT_I4)] to the first topic's "_pp" cells B10,B1.
TEST_F(ClockTest, ThreeSecondsApartAreWrittenAtTheFifthCheck)
{
    Start("1.3.0.2");
    // SetServer starts the 20 s: a check needs more than that.
    TickWithPing(20000);
    ASSERT_EQ(m_pSetTime->Execute(), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_pObject->GetChecksDone(), 0);

    COleDateTime first;
    CBasicError::ClearErrorList();
    for (int i = 1; i <= 4; ++i) {
        Check("DCS!TIME", 3);
        if (i == 1) first = COleDateTime::GetCurrentTime();
        EXPECT_EQ(Writes(), 0u) << "check " << i;
        EXPECT_EQ(m_pObject->GetDeviationCount(), i);
    }
    Check("DCS!TIME", 3);
    std::string line;
    ASSERT_TRUE(m_service->WaitFor("write ", 10000, &line));
    EXPECT_NEAR((static_cast<DATE>(COleDateTime::GetCurrentTime()) - first) * 86400.0, 84.0, 0.01);
    EXPECT_NE(line.find(" M1_PP!B10,B1 [7:"), std::string::npos) << line;
    EXPECT_NE(line.find(";3:32768]"), std::string::npos) << line;
    EXPECT_EQ(m_pObject->GetDeviationCount(), 0);
    EXPECT_EQ(m_pObject->GetAddressing(), 1);
    EXPECT_EQ(CountErrors("CComSetTime::RdOneCell"), 0u);
}

TEST_F(ClockTest, DeviationCountDecidesWhenToWrite)
{
    struct Case {
        const char* name;
        std::vector<double> apart;
        std::size_t writes;
    };
    const Case cases[] = {
        {"21 s apart: at the first check", {21}, 1},
        {"alternately 3 s and 1 s: never", {3, 1, 3, 1, 3, 1, 3, 1, 3, 1}, 0},
        {"2 s is not apart", {2, 2, 2, 2, 2}, 0},
    };
    Start("1.3.0.2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Writes();
        for (double d : c.apart)
            Check("DCS!TIME", d);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(Writes() - before, c.writes);
        EXPECT_EQ(CountErrors("CComSetTime::RdOneCell"), 0u);
        EXPECT_EQ(m_pObject->GetDeviationCount(), 0);
    }
}

// Older services: the time from cell B19 of the first topic's "_1d" sheet, compared only while
// a shift runs (B22 > 0).
TEST_F(ClockTest, OlderServiceComparesOnlyWhileAShiftRuns)
{
    Start("1,2,9", "M1_1D!B22 I4 0\n");
    Check("M1_1D!B19", 30);
    Check("M1_1D!B19", 30);
    EXPECT_EQ(m_pObject->GetAddressing(), 2);
    EXPECT_EQ(Writes(), 0u);
    ASSERT_TRUE(m_service->Call("set M1_1D!B22 I4 1"));
    Check("M1_1D!B19", 30);
    ASSERT_TRUE(m_service->WaitFor("write ", 10000));
    EXPECT_EQ(CountErrors("CComSetTime::RdOneCell"), 0u);
}

// A time item without a date-time switches to the old time cell at the next check; a read that
// gives no array is reported.
TEST_F(ClockTest, TimeItemWithoutDateSwitchesToTheOldCell)
{
    struct Case {
        const char* name;
        const char* setup; // command for the service, or empty
        std::size_t readErrors;
    };
    const Case cases[] = {
        {"empty TIME", "set DCS!TIME E x", 0},
        {"no TIME item", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBasicError::ClearErrorList();
        Start("1,3,0,2", "M1_1D!B22 I4 1\n");
        if (*c.setup) {
            ASSERT_TRUE(m_service->Call(c.setup));
        }
        dcs::clock::AdvanceClock(21000);
        ASSERT_EQ(m_pSetTime->Execute(), S_OK);
        ASSERT_TRUE(WaitUntil([&] { return m_pObject->GetChecksDone() == 1; }, 30000));
        EXPECT_EQ(m_pObject->GetAddressing(), 2);
        EXPECT_EQ(CountErrors("CComSetTime::RdOneCell"), c.readErrors);
        Check("M1_1D!B19", 25);
        std::string line;
        bool sawB19 = false;
        while (m_service->WaitFor("start ", 200, &line))
            sawB19 = sawB19 || line.find(" M1_1D!B19 ") != std::string::npos;
        EXPECT_TRUE(sawB19);
        ASSERT_TRUE(m_service->WaitFor("write ", 10000));
        m_pSetTime = nullptr;
        m_pObject = nullptr;
        m_pNetObj->PostThreadMessage(WM_KILL_THIS_THREAD);
        ASSERT_TRUE(CObjectList<CNetObj>::WaitAllGone(10000));
        m_pNetObj = nullptr;
        m_service.reset();
    }
}

// Released while a check runs: the release returns only after the thread has ended.
TEST_F(ClockTest, ReleaseDuringACheckWaitsForTheThread)
{
    Start("1.3.0.2");
    ASSERT_TRUE(m_service->Call("late 700"));
    dcs::clock::AdvanceClock(21000);
    SetServiceTime("DCS!TIME", 0);
    ASSERT_EQ(m_pSetTime->Execute(), S_OK);
    ASSERT_TRUE(m_service->WaitFor("start ", 10000)); // the check is inside a read
    const DWORD dwThread = m_pObject->GetThreadId();
    m_pObject = nullptr;
    m_pSetTime = nullptr;
    EXPECT_FALSE(dcs::win::IsThreadAlive(dwThread));
    ASSERT_TRUE(m_service->Call("late 0"));
}

// The connection's own road with AutoTimeSync: it makes the object, names it and calls Execute.
TEST_F(ClockTest, ConnectionDrivesTheClockObject)
{
    GetDasContext().settings.bAutoTimeSync = true; // before the connection's thread exists
    StartService("DCS!VERSION S 1.3.0.2\nDCS!TOPICS TAB M1\n");
    StartNetObj();
    ASSERT_TRUE(WaitConnected());
    // Ticks a second apart, the service's clock 40 s behind: the object the connection makes
    // checks once more than 20 s have passed, and writes at that first check.
    for (int i = 0; i < 60 && m_service->Count("write ") == 0; ++i) {
        SetServiceTime("DCS!TIME", 40);
        Tick(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(m_service->WaitFor("write ", 15000));
    // The settings are read without a lock: the next test's set-up writes them anew.
}

} // namespace
