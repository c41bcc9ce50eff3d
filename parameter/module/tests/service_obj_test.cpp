// The HMI service object with a recording worker: the states it answers, the run levels it
// sets, what it does with the worker and what it writes into the main log.
#include "parameter/module/tests/ZphTestSupport.h"

#include "platform/com/Com.h"

#include <algorithm>

namespace
{

using namespace zph_test;
using dcs::zph::CVWServiceObj;
using dcs::zph::GetRunLevel;

// Drives CVWServiceObj through its server calls with a worker that only records what is done to
// it. SInitServer fetches the worker from the factory that UseWorkerInit installs; start, stop and
// deletion then show up in the counters of m_calls, which fixture and workers share. The run level
// is set and read through free functions outside the object, so a test can play the worker's part
// and set the running level itself. The log is read back to see which changes leave a line.
class ZphServiceObjTest : public ZphStartedInFolder
{
  protected:
    ZphServiceObjTest()
    {
        // Must come before UseWorkerInit, which copies this pointer into the factory.
        m_calls = std::make_shared<tagFakeWorkerCalls>();
        UseWorkerInit(S_OK);
        EXPECT_EQ(CVWServiceObj::Create(&m_pObj), S_OK);
    }
    ~ZphServiceObjTest() override
    {
        if (m_pObj) m_pObj->Release();
    }
    void UseWorkerInit(HRESULT hr)
    {
        // The lambda holds its own share of the counters and not the fixture, so they stay valid
        // as long as the factory or a worker exists, also for the deletion count.
        auto calls = m_calls;
        dcs::zph::SetWorkerFactory([calls, hr]() -> std::unique_ptr<dcs::zph::CWorkerBase> {
            return std::make_unique<CRecordingZphWorker>(calls, hr);
        });
    }
    tagSERVER_STATE Start()
    {
        // Preset to a state that no test expects, so a call that leaves its out parameter
        // unwritten is noticed. Init and Ping do the same.
        tagSERVER_STATE state = SERVER_PASSIVE;
        EXPECT_EQ(m_pObj->SStartServer(0, &state), S_OK);
        return state;
    }
    tagSERVER_STATE Init()
    {
        tagSERVER_STATE state = SERVER_PASSIVE;
        EXPECT_EQ(m_pObj->SInitServer(0, &state), S_OK);
        return state;
    }
    tagSERVER_STATE Ping(LONG& lCounter)
    {
        tagSERVER_STATE state = SERVER_PASSIVE;
        EXPECT_EQ(m_pObj->SPing(&lCounter, &state), S_OK);
        return state;
    }
    long CountLines(const std::string& text)
    {
        const std::vector<std::string> lines = LogLines("ZPH.log");
        // Counts lines that contain the text, whatever stands before it. Expecting exactly 1
        // therefore also catches a line written twice.
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::shared_ptr<tagFakeWorkerCalls> m_calls;
    CVWServiceObj* m_pObj = nullptr;
};

TEST_F(ZphServiceObjTest, StartBeforeInitAnswersDown)
{
    EXPECT_EQ(Start(), SERVER_DOWN);
    EXPECT_EQ(m_calls->nStart, 0);
}

TEST_F(ZphServiceObjTest, FailedWorkerInitStopsWithoutWorkerButAnswersOnInit)
{
    // Replaces the constructor's factory in time, since the worker is fetched only in Init. The
    // failure does not show in the answer of Init but in the run level, the missing worker and the
    // refused Start.
    UseWorkerInit(E_FAIL);
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    EXPECT_EQ(GetRunLevel(), PROGSTATE_STOPPED);
    EXPECT_FALSE(m_pObj->HasWorker());
    EXPECT_EQ(m_calls->nDeleted, 1);
    EXPECT_EQ(Start(), SERVER_DOWN);
    EXPECT_EQ(CountLines("Run level: Stopped"), 1);
}

TEST_F(ZphServiceObjTest, LifeCycleWithAWorker)
{
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    EXPECT_EQ(GetRunLevel(), PROGSTATE_INIT);
    EXPECT_EQ(CountLines("Run level: Initialization"), 1);
    EXPECT_EQ(CountLines("*** Program start *** (zph.dll, Version: "), 1);
    EXPECT_EQ(Start(), SERVER_ACTIVE);
    EXPECT_EQ(Start(), SERVER_ACTIVE);
    EXPECT_EQ(m_calls->nStart, 2); // the worker ignores a second start

    // Only run level 2 (set by the worker) counts as running.
    LONG lCounter = 7;
    // The worker was started, but the recording one does not raise the run level, so it is still
    // at initialization. The counter moves in either state: 7 becomes 8 here and 9 with the next
    // ping.
    EXPECT_EQ(Ping(lCounter), SERVER_DOWN);
    dcs::zph::SetRunLevel(PROGSTATE_RUNNING);
    EXPECT_EQ(Ping(lCounter), SERVER_ACTIVE);
    EXPECT_EQ(lCounter, 9);

    EXPECT_EQ(m_pObj->SStopServer(), S_OK);
    EXPECT_EQ(GetRunLevel(), PROGSTATE_SHUTDOWN);
    EXPECT_EQ(m_calls->nStop, 1);
    EXPECT_EQ(m_pObj->SExitServer(), S_OK);
    EXPECT_EQ(m_calls->nDeleted, 1);
    EXPECT_FALSE(m_pObj->HasWorker());
    EXPECT_EQ(CountLines("*** Program exit *** (zph.dll)"), 1);
}

TEST_F(ZphServiceObjTest, SecondInitStopsAndDeletesTheFirstWorker)
{
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    // Both workers count into the same record: two were initialised, one was stopped and deleted,
    // so one is left.
    EXPECT_EQ(m_calls->nInit, 2);
    EXPECT_EQ(m_calls->nStop, 1);
    EXPECT_EQ(m_calls->nDeleted, 1);
    EXPECT_TRUE(m_pObj->HasWorker());
}

TEST_F(ZphServiceObjTest, PingCountsOncePerCallAndRefusesNullPointers)
{
    LONG lCounter = 41;
    tagSERVER_STATE state = SERVER_PASSIVE;
    // A refused call must leave the counter alone: it stays 41, and the three good pings then make
    // 44.
    EXPECT_EQ(m_pObj->SPing(nullptr, &state), E_POINTER);
    EXPECT_EQ(m_pObj->SPing(&lCounter, nullptr), E_POINTER);
    EXPECT_EQ(lCounter, 41);
    for (int i = 0; i < 3; ++i)
        Ping(lCounter);
    EXPECT_EQ(lCounter, 44);
    EXPECT_EQ(m_pObj->SInitServer(0, nullptr), E_POINTER);
    EXPECT_EQ(m_pObj->SStartServer(0, nullptr), E_POINTER);
    BSTR bstr = nullptr;
    EXPECT_EQ(m_pObj->SVersionInfo(&bstr, nullptr), E_POINTER);
    EXPECT_EQ(m_pObj->SVersionInfo(nullptr, &bstr), E_POINTER);
}

TEST_F(ZphServiceObjTest, ShutDownSetsTheSessionLevelWithoutALogLine)
{
    EXPECT_EQ(Init(), SERVER_ON_INIT);
    // Raised to running first, so that the final SERVER_DOWN comes from SShutDown and not from the
    // initialization level. The log lines are counted after this change, as it may write one
    // itself.
    dcs::zph::SetRunLevel(PROGSTATE_RUNNING);
    const std::size_t nLines = LogLines("ZPH.log").size();
    EXPECT_EQ(m_pObj->SShutDown(1), S_OK);
    EXPECT_EQ(GetRunLevel(), PROGSTATE_SYSTEM_SHUTDOWN);
    EXPECT_EQ(LogLines("ZPH.log").size(), nLines);
    LONG lCounter = 0;
    EXPECT_EQ(Ping(lCounter), SERVER_DOWN);
}

TEST_F(ZphServiceObjTest, SameRunLevelAgainWritesNothing)
{
    dcs::zph::SetRunLevel(PROGSTATE_INIT);
    dcs::zph::SetRunLevel(PROGSTATE_INIT);
    EXPECT_EQ(CountLines("Run level: Initialization"), 1);
}

TEST_F(ZphServiceObjTest, OffersServiceEventsAndTheFreeThreadedMarshaler)
{
    IConnectionPointContainer* pContainer = nullptr;
    // Each successful query hands out a reference. They are released here, so that the Release in
    // the fixture's destructor can be the last one.
    ASSERT_EQ(m_pObj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pContainer)), S_OK);
    IConnectionPoint* pPoint = nullptr;
    EXPECT_EQ(pContainer->FindConnectionPoint(dcs::IidOf<IVWServiceEvents>::value, &pPoint), S_OK);
    if (pPoint) pPoint->Release();
    pContainer->Release();
    IUnknown* pMarshal = nullptr;
    EXPECT_EQ(m_pObj->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&pMarshal)), S_OK);
    if (pMarshal) pMarshal->Release();
}

} // namespace
