// A preset change among 200 presets of one machine: the machine object (M01 of the example
// ZDcs.ini with PresetCounters=200) hands an HMI change to its preset object, which finds the
// preset, reads its stored value, and writes the "P" line, the count, SumPresets and the new
// value through the request processor. 100 presets are elements of one array variable and 100
// are bits of seven words; each run changes one of them (alternately an array element and a
// bit), so every change is recorded. The peer finds the same preset in a hash map by name and
// element and formats the same line, what a lookup table and a string would cost at least.
//
// Figures: ns per array-element change, ns per bit change (16 bit lookups), ns of the peer.
#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/PresetDataObj.h"
#include "collection/machinedata/tests/MemoryVisiLink.h"
#include "platform/base/Format.h"
#include "platform/com/Com.h"
#include "platform/com/ComObject.h"
#include "platform/com/Dispatch.h"
#include "support/presets/PresetDefsItf.h"

#include "bench/BenchDir.h"
#include "bench/MachineBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace dcs::bench;
constexpr int kArrayPresets = 100;
// 100 bits need seven words: six full ones make 96, and the seventh holds the last 4.
constexpr int kBitPresets = 100;

const dcs::bench::BenchDir g_dir{"bench_preset_changes"};

// The 200 presets: "700.Array" elements 0..99 in rows 0..99, then bits of the words
// "700.Bits1".."700.Bits7" (16, 16, ... 4 presets) in rows 100..199.
_variant_t PresetList()
{
    const LONG nRows = kArrayPresets + kBitPresets;
    // The first dimension is the field, the second the preset, so an index is {field, row}.
    SAFEARRAYBOUND bounds[2] = {{10, 0}, {static_cast<ULONG>(nRows), 0}};
    SAFEARRAY* psa = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    for (LONG j = 0; j < nRows; ++j) {
        const bool bBit = j >= kArrayPresets;
        const int k = bBit ? j - kArrayPresets : j;
        // Row 137 is bit preset 37: 37 / 16 + 1 gives "700.Bits3", and 37 % 16 gives bit 5. Row 37
        // is simply element 37 of "700.Array".
        const std::string var = bBit ? "700.Bits" + std::to_string(k / 16 + 1) : std::string("700.Array");
        const _variant_t fields[10] = {_variant_t(bBit),        _variant_t(static_cast<short>(bBit ? k % 16 : k)),
                                       _variant_t(short{2}),    _variant_t(static_cast<short>(j)),
                                       _variant_t("700"),       _variant_t("Presets.mdb"),
                                       _variant_t("Page"),      _variant_t("Text"),
                                       _variant_t(var.c_str()), _variant_t(short{1})};
        for (LONG i = 0; i < 10; ++i) {
            const LONG index[2] = {i, j};
            ::SafeArrayPutElement(psa, index, &fields[i]);
        }
    }
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    // The variant now owns the array and frees it when it is destroyed.
    v.parray = psa;
    return v;
}

class CListDefs : public dcs::com::ComObject<CListDefs, IPresetDefs>
{
  public:
    DCS_DISPATCH_FROM_TABLE(IPresetDefs)
    HRESULT Init(BSTR, LONG) override { return S_OK; }
    // Hands out a full copy, which the caller must clear; the local list is freed on return. It is
    // built anew on each call, which costs nothing in the timed loops as long as the list is read
    // at start-up alone.
    HRESULT GetPresetsList(BSTR, VARIANT* pResult) override
    {
        ::VariantInit(pResult);
        const _variant_t v = PresetList();
        return ::VariantCopy(pResult, &v);
    }
    HRESULT GetVersion(BSTR* p) override
    {
        *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetListOfPresetMDBs(BSTR* p) override
    {
        *p = nullptr;
        return E_NOTIMPL;
    }
};

HRESULT CreateListDefs(IUnknown* pOuter, REFIID riid, void** ppv)
{
    return CListDefs::CreateObject(pOuter, riid, ppv);
}

// Answers the machine object's questions with fixed values and offers no controls or global sheet,
// so no outside state enters the figures.
class CSite : public CMachineDataSite
{
  public:
    bool IsVisiConnected() override { return true; }
    long GetVisiLong(CMachineDataObj&, const std::string&) override { return 1; }
    bool CheckMachineFiles() override { return true; }
    CMachineShiftControl* GetShiftControl() override { return nullptr; }
    CMachineCopyControl* GetCopyControl() override { return nullptr; }
    CXlsSheet* GetGlobalSheet() override { return nullptr; }
} g_site;

// The machine's cells in a map (kinds as the preset table declares them), lines in a buffer.
class CMapFiles : public CNoMachineFiles
{
  public:
    explicit CMapFiles(CMachineDataObj& m) : m_machine(m) {}
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        // A location that names another topic is not served here; false tells the caller that no
        // value was found.
        if (loc.strName != m_machine.GetTopic()) return false;
        if (loc.nKind == LOC_HISTORY) {
            // History is only appended to in this class, so reading it back yields an empty text.
            value = tagZarvoVARIANT(std::string());
            return true;
        }
        if (loc.nKind != LOC_DATA_XLS) return false;
        const auto it = cells.find(loc.strItem);
        // A cell that was never written reads as 0 instead of failing, so counts and sums can
        // start without a stored value.
        value = it != cells.end() ? it->second : tagZarvoVARIANT(LONG{0});
        return true;
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return;
        if (loc.nKind == LOC_HISTORY) {
            lines += value.GetAsString();
            // Emptied once it passes 1 MiB (1,048,576 characters), so a long run does not keep
            // growing in memory. The buffer is therefore not a full record of the run.
            if (lines.size() > (1u << 20)) lines.clear();
        } else if (loc.nKind == LOC_DATA_XLS) {
            cells[loc.strItem] = value;
        }
    }
    std::unordered_map<std::string, tagZarvoVARIANT> cells;
    std::string lines;

  private:
    // Not owned: the machine must outlive this object.
    CMachineDataObj& m_machine;
};

// Everything a preset change needs, built in order of dependence: settings, request processor,
// site and factories, then the machine that uses them.
struct World {
    World()
    {
        const fs::path example = ExampleDir();
        std::string ini = ReadText(BenchFixture("ZDcs.ini"));
        const std::string key = "PresetCounters=48";
        // The key must be in the settings text: if find fails, replace throws out_of_range. The
        // text may change in length, as it does from 48 to 200.
        ini.replace(ini.find(key), key.size(), "PresetCounters=200");
        WriteText(g_dir.Path() / "ZDcs.ini", ini);
        WriteText(g_dir.Path() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        // Set before the settings object is created and initialised, so that it reads the changed
        // copy.
        SetIniFileName((g_dir.Path() / "ZDcs.ini").string());
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
        pIni = std::make_unique<CIni>();
        pIni->SetTextModulePath((g_dir.Path() / "ZDcs.exe").string());
        if (FAILED(pIni->Init())) std::exit(2);
        pResults = std::make_unique<CDispResults>();
        pFetch = std::make_unique<CDispFetch>();
        pProcess = std::make_unique<CProcessData>();
        SetMachineDataSite(&g_site);
        SetMachineFileWorkFactory([this](CMachineDataObj& m) {
            auto sp = std::make_unique<CMapFiles>(m);
            // Keeps a plain pointer for looking at the cells; ownership goes to the caller with
            // the returned object.
            pFiles = sp.get();
            return sp;
        });
        // Must be in place before the machine is initialised, so that its preset list comes from
        // CListDefs.
        dcs::com::RegisterBuiltinClass(CLSID_PresetDefs, &CreateListDefs, dcs::com::ThreadingModel::Both);
        InstallPresetDataObjFactory();
        tagZarvoVARIANT zeros;
        zeros.nKind = ZV_WORD_ARRAY;
        // One variable of 100 words. The same object is then cut to a single word and reused for
        // the seven bit variables.
        zeros.vecInt.assign(kArrayPresets, 0);
        link.values["700.Array"] = zeros;
        zeros.vecInt.assign(1, 0);
        for (int i = 1; i <= 7; ++i)
            link.values["700.Bits" + std::to_string(i)] = zeros;
        pMachine = std::make_unique<CMachineDataObj>(0);
        pMachine->Init();
        // The events bring the machine through its start in this order; the timer event completes
        // it, as the check below requires.
        pMachine->ProcessEvent(tagEventEntry(EVT_VISI_START));
        pMachine->ProcessEvent(tagEventEntry(EVT_SHIFT_START));
        pMachine->ProcessEvent(tagEventEntry(EVT_TIMER)); // the startup values
        auto* pPreset = dynamic_cast<CPresetDataObj*>(pMachine->GetDataObj(0));
        // Stops the program unless all 200 presets are loaded and the start-up values are in.
        // Otherwise the benchmarks would time changes that reach no preset.
        if (pPreset == nullptr || pPreset->GetPresetList().size() != 200 || !pPreset->IsStartupDone()) std::exit(3);
    }
    ~World()
    {
        // The machine goes first, while the factories, the site and the request processor it was
        // built with still exist.
        pMachine.reset();
        ResetDataObjFactories();
        SetMachineFileWorkFactory(nullptr);
        SetMachineDataSite(nullptr);
        dcs::com::UnregisterBuiltinClass(CLSID_PresetDefs);
    }
    // Declared first and so destroyed last, after the objects that may still refer to it.
    dcs_memlink::CMemoryVisiLink link;
    std::unique_ptr<CIni> pIni;
    std::unique_ptr<CDispResults> pResults;
    std::unique_ptr<CDispFetch> pFetch;
    std::unique_ptr<CProcessData> pProcess;
    std::unique_ptr<CMachineDataObj> pMachine;
    CMapFiles* pFiles = nullptr;
};

std::unique_ptr<World> g_world;

World& GetWorld()
{
    if (!g_world) g_world = std::make_unique<World>();
    return *g_world;
}

void BM_PresetChange_ArrayElement(benchmark::State& state)
{
    World& w = GetWorld();
    std::vector<LONG> values(kArrayPresets, 0);
    const COleDateTime t(2026, 12, 17, 6, 30, 0);
    long n = 0;
    for (auto _ : state) {
        const int k = static_cast<int>(n % kArrayPresets);
        // The new value always differs from the old one: element 5 becomes 6, then 106, then 206.
        // An unchanged value would leave nothing to record.
        values[static_cast<std::size_t>(k)] = static_cast<LONG>(++n);
        tagZarvoVARIANT v;
        v.nKind = ZV_WORD_ARRAY;
        v.vecInt = values;
        // The whole array is passed along with the index of the one element that changed, here k.
        w.pMachine->ProcessEvent(w.link.Change("700.Array", v, k, t));
    }
    state.counters["lines"] = static_cast<double>(n);
}
BENCHMARK(BM_PresetChange_ArrayElement)->Unit(benchmark::kMicrosecond);

void BM_PresetChange_Bit(benchmark::State& state)
{
    World& w = GetWorld();
    const COleDateTime t(2026, 12, 17, 6, 30, 0);
    LONG word = 0;
    long n = 0;
    for (auto _ : state) {
        // Bits 0 to 15 are set one after the other, then cleared in the same order: the word is
        // 0xFFFF after 16 runs and 0 again after 32.
        word ^= 1L << (n++ % 16); // one bit of sixteen changes
        tagZarvoVARIANT v;
        v.nKind = ZV_WORD_ARRAY;
        v.vecInt = {word};
        // The third word is a full one: its 16 bits are presets 132 to 147 by row, so whichever
        // bit flips belongs to a preset.
        w.pMachine->ProcessEvent(w.link.Change("700.Bits3", v, 0, t));
    }
}
BENCHMARK(BM_PresetChange_Bit)->Unit(benchmark::kMicrosecond);

void BM_PresetChange_Peer_MapAndLine(benchmark::State& state)
{
    std::unordered_map<std::string, int> rows;
    for (int k = 0; k < kArrayPresets; ++k)
        rows["700.Array#" + std::to_string(k)] = k;
    std::string lines;
    long n = 0;
    for (auto _ : state) {
        const int k = static_cast<int>(n % kArrayPresets);
        // The key is built anew in each run on purpose of the comparison: the cost of forming name
        // and element counts as part of the lookup.
        const int row = rows.at("700.Array#" + std::to_string(k));
        lines += dcs::base::Format("%s;P;%i;%s;%s\n", "06:30:00", row + 1, DoubleToText(static_cast<double>(n)).c_str(),
                                   DoubleToText(static_cast<double>(n + 1)).c_str());
        // The same limit as in CMapFiles, so both sides carry a like cost for their line buffer.
        if (lines.size() > (1u << 20)) lines.clear();
        ++n;
        benchmark::DoNotOptimize(lines.data());
    }
}
BENCHMARK(BM_PresetChange_Peer_MapAndLine)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    ReadBenchmarkOptions(argc, argv);
    // Comes before the COM calls and the building of the world, so that they work on the
    // benchmark's own registry directory.
    UseOwnRegistry(g_dir.Path());
    CBasicError().InitTexts();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RunBenchmarks();
    PrintErrors(0);
    // The world removes its class registration and frees its objects here, while COM is still
    // initialised and the benchmark directory object still exists.
    g_world.reset();
    CoUninitialize();
    return 0;
}
