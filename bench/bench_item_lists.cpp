// Client links to a history file, each next to a plain peer in the same run:
//   - GetAllData of a link to A13-E10012 of a History.csv of 10,012 lines (target: below 1 s) /
//     reading the same range from the file without the link;
//   - one new history line pushed to 100 links of the file / pushing the same five fields to one
//     request directly.
#include "collection/core/Ini.h"
#include "collection/core/ServerRequestList.h"
#include "collection/machinedata/Csv.h"
#include "collection/machinedata/ItemLists.h"

#include "bench/BenchDir.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;

// World is built after this object and so destroyed before it, which keeps the directory object
// alive as long as the CCsv that works on a file in it.
const dcs::bench::BenchDir g_dir{"bench_item_lists"};

const fs::path& Dir()
{
    return g_dir.Path();
}

class COwner : public CRequestOwner
{
  public:
    DWORD GetOwnerThreadId() const override { return 0; }
    std::string GetOwnerName() const override { return "bench"; }
};

// The machine's reads of its history file.
class CCsvFetch : public CProcessFetch
{
  public:
    // Two kinds of item reach the CSV from here: the word "lines" gives the line count as a LONG,
    // and other text is parsed as a cell range such as A13-E10012.
    CCsvFetch() : CProcessFetch(false) {}
    bool FetchValue(const tagValueLocation& l, tagZarvoVARIANT& v) override
    {
        if (l.strItem == "lines") {
            v = tagZarvoVARIANT(static_cast<LONG>(pCsv->GetLineCount()));
            return true;
        }
        std::string item = l.strItem;
        pCsv->RdRange(CRefRange(item), v);
        return true;
    }
    // Not owned. It is null until World's constructor sets it, and FetchValue dereferences it
    // unchecked, so no list may fetch before that.
    CCsv* pCsv = nullptr;
};

struct World {
    World()
    {
        ini.m_nShiftDirs = 3;
        ini.m_nMaxFileSize = 0;
        const std::string file = (Dir() / "History.csv").string();
        {
            // The inner block closes the stream, so the whole file is written out before csv.Init
            // opens it.
            std::ofstream out(file, std::ios::binary);
            for (int i = 1; i <= 12; ++i)
                out << (i == 9 ? "Lines;10012;\r\n" : "h;\r\n");
            for (int i = 13; i <= 10012; ++i)
                out << "06:00:" << (i % 60) << ";S;" << i << "; ; ;\r\n";
        }
        csv.Init(file, tagValueLocation(LOC_HISTORY, "Line1", 0, "A1"));
        fetch.pCsv = &csv;
    }
    CIni ini;
    CServerRequestList requests;
    CCsv csv;
    CCsvFetch fetch;
    COwner owner;
};

// Built on the first call and shared by the benchmarks, so each one must remove the requests it
// added before it returns.
World& GetWorld()
{
    static World world;
    return world;
}

void BM_GetAllData_Link(benchmark::State& state)
{
    World& w = GetWorld();
    CCsvItemList list(&w.fetch, LOC_HISTORY, "Line1");
    w.requests.AddRequest(&w.owner, 1, "LINE1_H!A13-E10012", REQ_MODE_CYCLIC);
    // The id must match the one given to AddRequest, because the list and the request are tied
    // together only by this number.
    list.AddItem("LINE1_H!A13-E10012", 1);
    for (auto _ : state) {
        CUseServerRequest use(1);
        list.GetAllData(1, use.GetStartData());
        benchmark::DoNotOptimize(use.GetStartData()->size());
    }
    w.requests.RemoveRequest(1);
}
BENCHMARK(BM_GetAllData_Link)->Unit(benchmark::kMillisecond);

// Covers the same 10,000 lines by 5 columns as the link, but with no request or item list
// involved. The result is a new variant each round, so building and freeing it is timed too.
void BM_GetAllData_Peer_RdRange(benchmark::State& state)
{
    World& w = GetWorld();
    for (auto _ : state) {
        tagZarvoVARIANT v;
        w.csv.RdRange(CRefRange("A13-E10012"), v);
        benchmark::DoNotOptimize(v.vecVar.size());
    }
}
BENCHMARK(BM_GetAllData_Peer_RdRange)->Unit(benchmark::kMillisecond);

void BM_NewLineTo100Links(benchmark::State& state)
{
    World& w = GetWorld();
    CCsvItemList list(&w.fetch, LOC_HISTORY, "Line1");
    for (DWORD id = 100; id < 200; ++id) {
        // The range runs past the file's 10,012 lines, so a line added at the end still falls
        // inside it.
        w.requests.AddRequest(&w.owner, id, "LINE1_H!A13-E20000", REQ_MODE_CYCLIC);
        list.AddItem("LINE1_H!A13-E20000", id);
        w.requests.SetRequestState(id, REQ_STATE_LINKED);
    }
    const tagValueLocation end(LOC_HISTORY, "Line1", 0, "end");
    const tagZarvoVARIANT line(std::string("06:00:00;S;120; ; ;"));
    for (auto _ : state) {
        list.EnternewResult(end, line);
        // Clearing is kept out of the measured time. Without it, the changes of earlier rounds
        // would stay in the requests and later rounds would not start from the same state.
        state.PauseTiming();
        for (DWORD id = 100; id < 200; ++id)
            if (tagServerRequestEntry* p = w.requests.LockRequest(id)) {
                p->ClearChanges();
                w.requests.UnlockRequest(id);
            }
        state.ResumeTiming();
    }
    for (DWORD id = 100; id < 200; ++id)
        w.requests.RemoveRequest(id);
}
BENCHMARK(BM_NewLineTo100Links)->Unit(benchmark::kMicrosecond);

void BM_NewLine_Peer_DirectPush(benchmark::State& state)
{
    World& w = GetWorld();
    w.requests.AddRequest(&w.owner, 300, "LINE1_H!A13-E20000", REQ_MODE_CYCLIC);
    w.requests.SetRequestState(300, REQ_STATE_LINKED);
    _variant_t v("06:00:00");
    for (auto _ : state) {
        // Columns 0 to 4 stand for A to E. The same text goes into each, whereas the line pushed
        // through the list has differing fields.
        for (LONG c = 0; c < 5; ++c)
            w.requests.PushResult(300, 0, 10000, c, v);
        state.PauseTiming();
        if (tagServerRequestEntry* p = w.requests.LockRequest(300)) {
            p->ClearChanges();
            w.requests.UnlockRequest(300);
        }
        state.ResumeTiming();
    }
    w.requests.RemoveRequest(300);
}
BENCHMARK(BM_NewLine_Peer_DirectPush)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
