// The event list under load: adding HMI value changes while 10,000 changes wait in the queue
// (each add replaces a waiting value), and delivering 10,000 events to 10 receivers.
#include "collection/core/EventList.h"
#include "foundation/BasicError.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace
{

constexpr int kPending = 10000;

tagEventEntry MakeChange(std::int32_t lVisiId, std::int32_t nElement, LONG lValue)
{
    tagVisiVarEntry var;
    var.SetName("M01.Status");
    var.lVisiId = lVisiId;
    var.lType = 310;
    var.nMode = 2;
    var.vValue = tagZarvoVARIANT(lValue);
    return tagEventEntry(var, nElement);
}

class CCountingReceiver : public CProcessEvents
{
  public:
    void ProcessEvent(const tagEventEntry& entry) override { m_nSum += entry.VisiVar.vValue.lVal; }
    long long m_nSum = 0;
};

// AddEvent with 10,000 changes of distinct variable elements already queued; every add is a
// change of one of them, so it replaces the waiting value.
void BM_AddEventWithPendingChanges(benchmark::State& state)
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    CEventList list;
    for (int i = 0; i < kPending; ++i)
        list.AddEvent(MakeChange(i / 4, i % 4, i));
    std::vector<tagEventEntry> changes;
    for (int i = 0; i < 1024; ++i)
        changes.push_back(MakeChange((i * 7919) % kPending / 4, (i * 7919) % 4, i));
    std::size_t n = 0;
    for (auto _ : state) {
        list.AddEvent(changes[n++ & 1023]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["queued"] = static_cast<double>(list.GetQueueLength());
    state.counters["adds_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddEventWithPendingChanges);

// Delivery of 10,000 queued events to 10 receivers in one OnProcessEvent call.
void BM_Deliver10000EventsTo10Receivers(benchmark::State& state)
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    CEventList list;
    std::vector<std::unique_ptr<CCountingReceiver>> receivers;
    for (int i = 0; i < 10; ++i)
        receivers.push_back(std::make_unique<CCountingReceiver>());
    std::vector<tagEventEntry> events;
    for (int i = 0; i < kPending; ++i)
        events.push_back(i % 2 ? MakeChange(i, 0, i) : tagEventEntry(EVT_TIMER));
    for (auto _ : state) {
        state.PauseTiming();
        for (const tagEventEntry& e : events)
            list.AddEvent(e);
        state.ResumeTiming();
        list.OnProcessEvent();
    }
    state.counters["events"] = kPending;
    benchmark::DoNotOptimize(receivers.front()->m_nSum);
}
BENCHMARK(BM_Deliver10000EventsTo10Receivers)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
