// The HMI kernel stand-in's change reports: records delivered to one in-process client per
// second, and the time to build one report of 1,000 records (take the pending changes, pack the
// byte array OnValueChange carries).
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/Runtime.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace
{

using namespace dcs::hmi;

// Measures how fast change reports leave the kernel and how long building one takes, all within
// one process. A Client loads the variables, connects a CountingSink through the kernel's
// connection point and checks every variable in under the cookie it got from Advise. The delivery
// benchmark then sets values and sleeps until the sink has counted one record per Set. The build
// benchmark leaves events unstarted and takes the pending changes itself, so no delivery is
// involved.
class CountingSink : public dcs::com::ComObject<CountingSink, IVWEvents>
{
  public:
    HRESULT OnValueChange(int n, VARIANT, DATE) override
    {
        // The waiting benchmark tests records under the same lock, so a report cannot slip in
        // between its test and its sleep.
        std::lock_guard<std::mutex> g(lock);
        records += n;
        cv.notify_all();
        return S_OK;
    }
    HRESULT OnInitReady(DATE) override { return S_OK; }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }
    std::mutex lock;
    std::condition_variable cv;
    // A running total that is never reset; waiters compare it with a total of their own.
    long long records = 0;
};

std::string Name(int i)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "V%d", i);
    return buf;
}

struct Client {
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
    VWControl* kernel = nullptr;
    IConnectionPoint* point = nullptr;
    CountingSink* sink = nullptr;
    DWORD cookie = 0;

    // The order matters: Load comes before the check-ins by name, and Advise before them because
    // CheckIn needs its cookie. With start false, StartEvents is left out and the changes stay
    // pending for TakeReportForTest.
    Client(int variables, bool start)
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::vector<VariableDef> defs;
        for (int i = 0; i < variables; ++i)
            defs.push_back({Name(i), VW_TYPE_INT32, 1, {}, {}});
        runtime->Load(defs);
        CreateKernel(runtime, dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&kernel));
        IConnectionPointContainer* cpc = nullptr;
        kernel->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
        cpc->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point);
        cpc->Release();
        CountingSink::Create(&sink);
        point->Advise(static_cast<IVWEvents*>(sink), &cookie);
        for (int i = 0; i < variables; ++i) {
            const std::string narrow = Name(i);
            const std::u16string wide(narrow.begin(), narrow.end());
            BSTR name = SysAllocString(wide.c_str());
            LONG id, type, unused, count;
            VWValueRecord rec;
            BSTR text = nullptr;
            kernel->CheckIn(cookie, name, VW_CHECKIN_REPORT_CHANGES, 0, &id, &type, &unused, &count, &rec, &text);
            SysFreeString(name);
        }
        if (start) kernel->StartEvents(cookie);
    }
    // Disconnects while the connection point is still held, and drops every COM reference before
    // CoUninitialize. The runtime is reset by hand because members are otherwise destroyed only
    // after this body, and so after CoUninitialize.
    ~Client()
    {
        point->Unadvise(cookie);
        sink->Release();
        point->Release();
        kernel->Release();
        runtime.reset();
        CoUninitialize();
    }
};

// Every iteration changes all variables once and waits until the client has their records.
void BM_ReportsToOneClient(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Client c(n, true);
    double value = 0;
    long long expect = 0;
    for (auto _ : state) {
        value += 1;
        // Ids are taken to be 1 to n in load order; those returned by CheckIn are not kept.
        for (LONG id = 1; id <= n; ++id)
            c.runtime->Set(id, value);
        expect += n;
        std::unique_lock<std::mutex> g(c.sink->lock);
        // There is no timeout, so this relies on a record arriving for each Set. With n = 200000,
        // the third iteration waits for a total of 600000.
        c.sink->cv.wait(g, [&] { return c.sink->records >= expect; });
    }
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
// Real time is used because this thread sleeps while the reports are delivered, which its CPU time
// would not show.
BENCHMARK(BM_ReportsToOneClient)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One report of 1,000 records: taking the pending changes and packing the byte array.
void BM_BuildReportOf1000Records(benchmark::State& state)
{
    Client c(1000, false);
    std::vector<VWChangeRecord> records;
    double value = 0;
    for (auto _ : state) {
        state.PauseTiming();
        value += 1;
        for (LONG id = 1; id <= 1000; ++id)
            c.runtime->Set(id, value);
        state.ResumeTiming();
        c.runtime->TakeReportForTest(c.cookie, records);
        VARIANT v;
        Runtime::PackReport(records, &v);
        benchmark::DoNotOptimize(v.parray);
        // Freeing the array is inside the timed part, so the figure covers it too.
        VariantClear(&v);
    }
    if (records.size() != 1000) state.SkipWithError("the report does not hold 1,000 records");
}
BENCHMARK(BM_BuildReportOf1000Records)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
