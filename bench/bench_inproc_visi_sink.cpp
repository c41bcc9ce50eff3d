// The in-process HMI event sink's side of a change report: CVisiItf::OnValueChange of 1,000
// single-value records (each stored and queued as an EVT_VISI event, coalesced with the one
// still queued from the previous report) while 10,000 events are queued; the kernel is the test
// kernel in this process. Next to it, in the same run, the floor of that work: a plain hash
// look-up of each record's id and an append of the value to a vector.
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/inproc/VisiItf.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

constexpr int kRecords = 1000;
constexpr int kQueued = 10000;
const CLSID CLSID_BenchKernel = dcs::GuidFromLiteral("{3A5F7C19-2D8E-4B61-9E04-6B1C8D2A7F35}");

std::shared_ptr<dcs::hmi::Runtime> g_runtime;

HRESULT CreateBenchKernel(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::hmi::CreateKernel(g_runtime, riid, ppv);
}

std::string Name(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "S%d", i);
    return name;
}

std::vector<VWChangeRecord> Records(int round)
{
    std::vector<VWChangeRecord> records;
    for (int i = 0; i < kRecords; ++i) {
        VWChangeRecord r{};
        r.lVisiId = i + 1;
        r.value.lType = VW_TYPE_INT32;
        const std::int32_t v = round + i;
        std::memcpy(r.value.value, &v, 4);
        records.push_back(r);
    }
    return records;
}

void BM_OnValueChange1000Scalars_10000Queued(benchmark::State& state)
{
    CEventList events;
    for (int i = 0; i < kQueued; ++i)
        events.AddEvent(tagEventEntry(EVT_TIMER));
    CVisiItf* sink = nullptr;
    if (FAILED(CVisiItf::Create(&sink))) {
        state.SkipWithError("no sink");
        return;
    }
    try {
        sink->Connect();
    } catch (...) {
        sink->Release();
        state.SkipWithError("no kernel");
        return;
    }
    for (int i = 0; i < kRecords; ++i) {
        long idx = 0;
        sink->CheckinVarName(&idx, Name(i), 1);
    }
    VARIANT report;
    dcs::hmi::Runtime::PackReport(Records(1), &report);
    for (auto _ : state)
        benchmark::DoNotOptimize(sink->OnValueChange(kRecords, report, 0));
    VariantClear(&report);
    state.counters["queued"] = static_cast<double>(events.GetQueueLength());
    sink->CheckOutVars();
    sink->Disconnect();
    sink->Release();
}

void BM_HashLookupAndAppend1000(benchmark::State& state)
{
    std::unordered_map<std::int32_t, long> index;
    for (int i = 0; i < kRecords; ++i)
        index[i + 1] = i;
    const std::vector<VWChangeRecord> records = Records(1);
    std::vector<std::pair<long, std::int32_t>> out;
    out.reserve(kRecords);
    for (auto _ : state) {
        out.clear();
        for (const VWChangeRecord& r : records) {
            const auto it = index.find(r.lVisiId);
            if (it == index.end()) continue;
            std::int32_t v = 0;
            std::memcpy(&v, r.value.value, 4);
            out.emplace_back(it->second, v);
        }
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

BENCHMARK(BM_OnValueChange1000Scalars_10000Queued)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashLookupAndAppend1000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // The benchmark options first: --help ends the program before anything is set up.
    ::benchmark::Initialize(&argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<dcs::hmi::VariableDef> vars;
    for (int i = 0; i < kRecords; ++i)
        vars.push_back({Name(i), VW_TYPE_INT32, 1, {}, {}});
    g_runtime = std::make_shared<dcs::hmi::Runtime>();
    g_runtime->Load(vars);
    dcs::com::RegisterBuiltinClass(CLSID_BenchKernel, &CreateBenchKernel, dcs::com::ThreadingModel::Both);
    CVisiItf::SetTestKernelClass(CLSID_BenchKernel);
    auto ini = std::make_unique<CIni>();
    ini->m_nTestClient = 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    ini.reset();
    dcs::com::UnregisterBuiltinClass(CLSID_BenchKernel);
    g_runtime.reset();
    CoUninitialize();
    return 0;
}
