// The data server's client request list with 5,000 live requests: a result stored and read back
// by request id (PushResult + GetArray), next to the same work on a list searched linearly by
// id. Figures: lookups per second (two per iteration).
#include "dataserver/ClientRequestList.h"
#include "dataserver/DasContext.h"
#include "dataserver/NetObj.h"
#include "foundation/CriticalSection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <vector>

namespace
{

constexpr int kRequests = 5000;

// The request ids in a fixed random order of access.
std::vector<DWORD> AccessOrder(const std::vector<DWORD>& ids)
{
    std::vector<DWORD> order = ids;
    // The fixed seed gives both benchmarks the same order of positions, because both pass lists of
    // equal length. Shuffling keeps the linear search from meeting its entries in list order; over
    // a full round it compares about 2,500 entries per search.
    std::mt19937 rng(4711);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

void BM_RequestList_PushResultGetArray(benchmark::State& state)
{
    CBasicError().InitTexts();
    CBasicError::GetModuleInfo().strComputer = "LOCALPC";
    auto pList = std::make_unique<CClientRequestList>();
    auto pNetObj = std::make_unique<CNetObj>("PC12", 2010, nullptr);
    pNetObj->SetServiceLink(true);
    pNetObj->SetLastContact();
    std::vector<DWORD> ids;
    // The ids are kept as AddRequest hands them out, so the benchmark assumes nothing about how
    // they are numbered.
    for (int i = 0; i < kRequests; ++i)
        ids.push_back(pList->AddRequest(nullptr, nullptr, "PC12.M01!COUNTER" + std::to_string(i), REQ_MODE_WATCH_ALL));
    const std::vector<DWORD> order = AccessOrder(ids);
    const _variant_t vPosition(0, VT_I4);
    std::size_t n = 0;
    for (auto _ : state) {
        // The index wraps round after all requests have had their turn. n is already incremented
        // when the value is made: the first pass stores 1 in order[0], and pass 5,001 stores 5001
        // there, so a request never gets the same value twice running.
        const DWORD id = order[n++ % order.size()];
        const _variant_t vValue(static_cast<int>(n), VT_I4);
        pList->PushResult(id, vPosition, vValue);
        VARIANT v;
        ::VariantInit(&v);
        pList->GetArray(id, -1, &v, false, nullptr);
        benchmark::DoNotOptimize(v.lVal);
        ::VariantClear(&v);
    }
    // One push and one read per iteration count as two lookups; kIsRate divides the total by the
    // elapsed time.
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestList_PushResultGetArray);

// The same work on a list searched from its head for the id.
void BM_LinearSearch_PushResultGetArray(benchmark::State& state)
{
    CRITICAL_SECTION cs;
    ::InitializeCriticalSection(&cs);
    std::list<tagClientRequestEntry> list;
    std::vector<DWORD> ids;
    for (int i = 0; i < kRequests; ++i) {
        tagClientRequestEntry entry;
        // The ids run from 1 to 5,000 in list order, so finding id 1 takes one comparison and
        // finding id 5000 takes 5,000.
        entry.dwRequestID = static_cast<DWORD>(i + 1);
        entry.strAddress = "M01!COUNTER" + std::to_string(i);
        entry.lMode = REQ_MODE_WATCH_ALL;
        list.push_back(std::move(entry));
        ids.push_back(static_cast<DWORD>(i + 1));
    }
    const std::vector<DWORD> order = AccessOrder(ids);
    // Returns list.end() for an unknown id, which both callers check before they use the entry. It
    // takes no lock itself; the callers hold cs.
    auto find = [&list](DWORD id) {
        return std::find_if(list.begin(), list.end(),
                            [id](const tagClientRequestEntry& e) { return e.dwRequestID == id; });
    };
    std::size_t n = 0;
    for (auto _ : state) {
        const DWORD id = order[n++ % order.size()];
        const _variant_t vValue(static_cast<int>(n), VT_I4);
        {
            // The lock covers the search as well as the change and is released at the end of the
            // block. The read below takes it again and searches anew, so each iteration pays for
            // two locks and two searches, as two separate calls would.
            UseCricticalSection lock(&cs, "PushResult");
            auto it = find(id);
            if (it != list.end()) {
                it->value.SetValue(vValue);
                it->lState = REQ_STATE_VALUE;
                it->tLastChange = COleDateTime::GetCurrentTime();
            }
        }
        VARIANT v;
        ::VariantInit(&v);
        {
            UseCricticalSection lock(&cs, "GetArray");
            auto it = find(id);
            if (it != list.end()) it->value.GetValue(&v, -1, false, nullptr);
        }
        benchmark::DoNotOptimize(v.lVal);
        ::VariantClear(&v);
    }
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate);
    ::DeleteCriticalSection(&cs);
}
BENCHMARK(BM_LinearSearch_PushResultGetArray);

} // namespace

BENCHMARK_MAIN();
