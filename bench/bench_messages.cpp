// Message throughput between two threads (PostThreadMessage / GetMessage) and the round trip
// of a call into a single-threaded apartment from another thread.
#include "platform/com/ComObject.h"
#include "platform/com/Proxy.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace
{

// One producer posts state.range(0) messages to one consumer per iteration.
void BM_PostThreadMessageToGetMessage(benchmark::State& state)
{
    const long perIteration = state.range(0);
    // Manual reset: once the consumer has its queue, the event stays signaled. The event below
    // resets itself on a successful wait, so one SetEvent releases exactly one iteration.
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE batchDone = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    DWORD consumerId = 0;
    HANDLE consumer = dcs::win::StartThread(
        "consumer",
        [&]() -> DWORD {
            MSG m;
            // Touching the queue makes Windows create it for this thread. Without this,
            // PostThreadMessage could fail for a thread that has no queue yet, so it must come
            // before SetEvent.
            PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
            SetEvent(ready);
            long seen = 0;
            // The loop ends when GetMessage returns 0 for WM_QUIT, or -1 on an error.
            while (GetMessage(&m, nullptr, 0, 0) > 0)
                if (++seen == perIteration) {
                    // The count needs no lock: it belongs to this thread, and the producer posts
                    // nothing more until the event below is set.
                    seen = 0;
                    SetEvent(batchDone);
                }
            return 0;
        },
        &consumerId);
    WaitForSingleObject(ready, INFINITE);
    for (auto _ : state) {
        for (long i = 0; i < perIteration; ++i)
            while (!PostThreadMessage(consumerId, WM_USER, 0, i))
                Sleep(0); // only when the queue is full
        // The iteration includes the time until the consumer has taken the last message, so the
        // next one starts with no posts left over from this batch.
        WaitForSingleObject(batchDone, INFINITE);
    }
    state.SetItemsProcessed(state.iterations() * perIteration);
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * perIteration), benchmark::Counter::kIsRate);
    dcs::win::StopThread(consumer, 10000);
    CloseHandle(consumer);
    CloseHandle(ready);
    CloseHandle(batchDone);
}
BENCHMARK(BM_PostThreadMessageToGetMessage)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

struct IBenchTarget : IUnknown {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;

  protected:
    // Protected and not virtual: callers holding the interface cannot delete it and must end their
    // use with Release.
    ~IBenchTarget() = default;
};
DCS_DECLARE_IID(IBenchTarget, "{3E0A4B6C-1D2F-4A58-9C7B-8E6D5F4A3B21}");
DCS_INTERFACE_METHODS(IBenchTarget, &IBenchTarget::Add);

namespace
{

class BenchTargetProxy final : public dcs::com::InterfaceProxy<IBenchTarget>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    // The index 0 is the place of Add in the method list declared for the interface above; the two
    // must stay in step.
    HRESULT Add(LONG a, LONG b, LONG* sum) override { return Call<0>(a, b, sum); }
};
DCS_REGISTER_PROXY(IBenchTarget, BenchTargetProxy);

class BenchTarget final : public dcs::com::ComObject<BenchTarget, IBenchTarget>
{
  public:
    HRESULT Add(LONG a, LONG b, LONG* sum) override
    {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
};

// A call from an MTA thread on an object of an STA: the call goes through the STA's queue
// and the caller waits for the answer.
void BM_StaCallRoundTrip(benchmark::State& state)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IGlobalInterfaceTable* git = nullptr;
    // The table carries the interface from the STA to this thread. Passing the raw pointer across
    // would skip the apartment switch that is to be measured.
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void**>(&git));
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    DWORD cookie = 0;
    HANDLE sta = dcs::win::StartThread("sta", [&]() -> DWORD {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IBenchTarget* target = nullptr;
        BenchTarget::CreateObject(nullptr, dcs::IidOf<IBenchTarget>::value, reinterpret_cast<void**>(&target));
        git->RegisterInterfaceInGlobal(target, dcs::IidOf<IBenchTarget>::value, &cookie);
        // The table holds its own reference from the registration on, so the object lives until
        // the cookie is revoked.
        target->Release();
        // The cookie is written before the event is set, so the waiting thread may read it after
        // its wait.
        SetEvent(ready);
        MSG m;
        // Incoming calls arrive as messages of this thread. Without the loop, Add on the proxy
        // would never return.
        while (GetMessage(&m, nullptr, 0, 0) > 0)
            DispatchMessage(&m);
        CoUninitialize();
        return 0;
    });
    WaitForSingleObject(ready, INFINITE);
    IBenchTarget* proxy = nullptr;
    git->GetInterfaceFromGlobal(cookie, dcs::IidOf<IBenchTarget>::value, reinterpret_cast<void**>(&proxy));
    LONG sum = 0;
    for (auto _ : state) {
        proxy->Add(1, 2, &sum);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    proxy->Release();
    // The proxy is released and the cookie revoked while the STA still pumps messages, because
    // letting go of its object may need a call into that apartment.
    git->RevokeInterfaceFromGlobal(cookie);
    dcs::win::StopThread(sta, 10000);
    CloseHandle(sta);
    CloseHandle(ready);
    CoUninitialize();
}
BENCHMARK(BM_StaCallRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
