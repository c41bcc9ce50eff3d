// One tick of the service thread with 10 connected clients and 10 machine objects: the posts to
// the client threads, the timer event and its delivery to every receiver (the machines do a
// little work per tick, as their save-interval and trend checks do).
#include "collection/core/DcsThread.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/NetObj.h"
#include "collection/core/ServerRequestList.h"
#include "foundation/BasicError.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/Clock.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace
{

class CCallback : public dcs::com::ComObject<CCallback, IZDasNetCom>
{
  public:
    HRESULT OnNewData(DWORD, VARIANT, VARIANT) override { return S_OK; }
    // The data server keeps the per-client object while it is connected.
    HRESULT DcsReady(IUnknown* p) override
    {
        if (p != nullptr) p->AddRef();
        m_pNetCom = p;
        return S_OK;
    }
    ~CCallback()
    {
        if (m_pNetCom != nullptr) m_pNetCom->Release();
    }
    IUnknown* m_pNetCom = nullptr;
    HRESULT DcsShutdown() override { return S_OK; }
};

class CFakeMachine : public CProcessEvents
{
  public:
    void ProcessEvent(const tagEventEntry& entry) override
    {
        if (entry.nEventType != EVT_TIMER) return;
        // What a machine looks at every second: elapsed save interval, a status time.
        m_dSum += entry.tEventTime.m_dt;
        ++m_nTicks;
    }
    double m_dSum = 0;
    long m_nTicks = 0;
};

void BM_ServiceTick10Clients10Machines(benchmark::State& state)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CreateDcsGlobalInterfaceTable();
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    CBasicError::GetModuleInfo().dwTraceFlags = 0;
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 17;
    st.wHour = 8;
    st.wSecond = 1;
    dcs::clock::SetClockForTest(st);
    {
        CEventList events;
        CServerRequestList requests;
        std::vector<std::unique_ptr<CFakeMachine>> machines;
        for (int i = 0; i < 10; ++i)
            machines.push_back(std::make_unique<CFakeMachine>());
        for (int i = 0; i < 10; ++i) {
            IZDasNetCom* pCallback = nullptr;
            CCallback::CreateObject(nullptr, dcs::IidOf<IZDasNetCom>::value, reinterpret_cast<void**>(&pCallback));
            auto* pClient = new CNetObj("PC" + std::to_string(i), pCallback, nullptr);
            pCallback->Release();
            pClient->StartThread();
        }
        CDcsThread thread;
        for (auto _ : state) {
            dcs::clock::AdvanceClock(1000);
            thread.OnTimer();
        }
        state.counters["clients"] = static_cast<double>(CObjectList<CNetObj>::GetObjectCount());
        state.counters["machine_ticks"] = static_cast<double>(machines[0]->m_nTicks);
        for (CNetObj* p : CObjectList<CNetObj>::CopyList())
            CThreadWrapper::PostThreadMessage(p, WM_KILL_THIS_THREAD);
        CObjectList<CNetObj>::WaitAllGone(10000);
    }
    dcs::clock::ResetClockForTest();
    ReleaseDcsGlobalInterfaceTable();
    ::CoUninitialize();
}
BENCHMARK(BM_ServiceTick10Clients10Machines)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
