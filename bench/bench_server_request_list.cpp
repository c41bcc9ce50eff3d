// The server request table under the load of a busy plant: 10 clients with 1,000 cyclic links
// each (10,000 entries in state 3), changes pushed at random cells of the links' ranges, and
// the clients' once-a-second hot-link runs that collect and take the due changes.
//
// Targets: PushResult <= 5 us per call with 20,000 calls a second, and one client's hot-link
// run (GetHotLinks and the results it names) <= 5 ms per tick. The peer is a table that finds
// entries and pending positions by walking its lists, as a plain list of entries does.
#include "collection/core/ServerRequestList.h"
#include "foundation/BasicError.h"
#include "platform/oleaut/Clock.h"

#include <benchmark/benchmark.h>

#include <array>
#include <list>
#include <memory>
#include <random>
#include <vector>

namespace
{

constexpr int kOwners = 10;
constexpr int kLinksPerOwner = 1000;
constexpr int kPushesPerSecond = 20000;
constexpr int kCellsPerLink = 50; // 10 rows x 5 columns of one range

class COwner : public CRequestOwner
{
  public:
    DWORD GetOwnerThreadId() const override { return 0; } // messages go nowhere
    std::string GetOwnerName() const override { return "bench"; }
};

DWORD IdOf(int nOwner, int nLink)
{
    return static_cast<DWORD>(nOwner) * 0x10000u + static_cast<DWORD>(nLink);
}

// The table with every link started and its start data sent (state 3).
struct CLoadedTable {
    CServerRequestList list;
    COwner owners[kOwners];

    CLoadedTable()
    {
        SYSTEMTIME start{2026, 12, 4, 17, 6, 0, 0, 0};
        dcs::clock::SetClockForTest(start, 0.0);
        for (int o = 0; o < kOwners; ++o)
            for (int l = 0; l < kLinksPerOwner; ++l) {
                const DWORD id = IdOf(o, l);
                list.AddRequest(&owners[o], id, "LINE" + std::to_string(l % 16) + "_1D!A1-E10", REQ_MODE_CYCLIC);
                list.SetRequestState(id, REQ_STATE_LINKED);
            }
        // The creation's send-now flags are used up by a first run.
        std::vector<DWORD> ids;
        for (COwner& owner : owners)
            list.GetHotLinks(&owner, ids);
    }
    ~CLoadedTable() { dcs::clock::ResetClockForTest(); }
};

struct Push {
    DWORD id;
    LONG row;
    LONG col;
};

std::vector<Push> RandomPushes(std::size_t n, int nOwnersUsed, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> owner(0, nOwnersUsed - 1), link(0, kLinksPerOwner - 1),
        cell(0, kCellsPerLink - 1);
    std::vector<Push> pushes(n);
    for (Push& p : pushes) {
        const int c = cell(rng);
        p = {IdOf(owner(rng), link(rng)), c / 5, c % 5};
    }
    return pushes;
}

void BM_PushResult(benchmark::State& state)
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    CLoadedTable table;
    const std::vector<Push> pushes = RandomPushes(1 << 16, kOwners, 1);
    std::size_t n = 0;
    _variant_t value(42);
    for (auto _ : state) {
        const Push& p = pushes[n++ & 0xFFFF];
        value.lVal = static_cast<LONG>(n);
        table.list.PushResult(p.id, 0, p.row, p.col, value);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["entries"] = static_cast<double>(table.list.GetCount());
}
BENCHMARK(BM_PushResult);

// One tick of one client: 2,000 changes (its share of 20,000 a second) have been pushed since its
// last run; it collects the due links and takes their results.
void BM_HotLinksTickPerOwner(benchmark::State& state)
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    CLoadedTable table;
    const std::vector<Push> pushes = RandomPushes(1 << 16, 1, 2); // owner 0's links
    std::size_t n = 0;
    std::vector<DWORD> ids;
    std::size_t nSent = 0, nTicks = 0;
    _variant_t value(7);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kPushesPerSecond / kOwners; ++i) {
            const Push& p = pushes[n++ & 0xFFFF];
            table.list.PushResult(p.id, 0, p.row, p.col, value);
        }
        dcs::clock::AdvanceClock(1000);
        ids.clear();
        state.ResumeTiming();

        table.list.GetHotLinks(&table.owners[0], ids);
        for (const DWORD id : ids) {
            VARIANT status, values;
            ::VariantInit(&status);
            ::VariantInit(&values);
            table.list.GetResult(id, &status, &values);
            ::VariantClear(&status);
            ::VariantClear(&values);
        }
        nSent += ids.size();
        ++nTicks;
    }
    state.counters["links_sent_per_tick"] = nTicks ? static_cast<double>(nSent) / static_cast<double>(nTicks) : 0.0;
}
BENCHMARK(BM_HotLinksTickPerOwner)->Unit(benchmark::kMillisecond);

// GetHotLinks alone for one client when none of its links is due.
void BM_GetHotLinksNothingDue(benchmark::State& state)
{
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    CLoadedTable table;
    std::vector<DWORD> ids;
    for (auto _ : state) {
        ids.clear();
        table.list.GetHotLinks(&table.owners[3], ids);
        benchmark::DoNotOptimize(ids.data());
    }
}
BENCHMARK(BM_GetHotLinksNothingDue)->Unit(benchmark::kMicrosecond);

// The peer: entries in one list found by walking it, pending positions found by walking the
// entry's change list.
struct CWalkedTable {
    struct Entry {
        DWORD id;
        std::vector<std::array<LONG, 3>> positions;
        std::vector<_variant_t> values;
    };
    std::list<Entry> entries;

    void PushResult(DWORD id, LONG p1, LONG p2, LONG p3, const VARIANT& value)
    {
        for (Entry& e : entries) {
            if (e.id != id) continue;
            for (std::size_t i = 0; i < e.positions.size(); ++i)
                if (e.positions[i] == std::array<LONG, 3>{p1, p2, p3}) {
                    e.values[i] = value;
                    return;
                }
            e.positions.push_back({p1, p2, p3});
            e.values.emplace_back(value);
            return;
        }
    }
};

void BM_PushResult_Peer_ListWalk(benchmark::State& state)
{
    CWalkedTable table;
    for (int o = 0; o < kOwners; ++o)
        for (int l = 0; l < kLinksPerOwner; ++l)
            table.entries.push_back({IdOf(o, l), {}, {}});
    const std::vector<Push> pushes = RandomPushes(1 << 16, kOwners, 1);
    std::size_t n = 0;
    _variant_t value(42);
    for (auto _ : state) {
        const Push& p = pushes[n++ & 0xFFFF];
        table.PushResult(p.id, 0, p.row, p.col, value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushResult_Peer_ListWalk);

} // namespace

BENCHMARK_MAIN();
