// The hand-over of events to the data objects: 100,000 events (timer ticks and HMI value changes
// of other variables, one after the other) to 10 machine objects with 10 data objects each whose
// handlers do nothing. The peer calls the same handlers directly, one virtual call per event and
// data object; the difference is what the machine layer (its own share, the contexts, the catch
// chain and the base's dispatch table) adds.
//
// Figures: data_objects (100), ns_per_event_object (machine layer, whole), peer_ns_per_event_object (direct calls),
// and added_ns_per_event_object (their difference; the target is below 2000 ns).
#include "collection/core/Ini.h"
#include "collection/machinedata/MachineDataObj.h"
#include "foundation/BasicError.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace
{

constexpr int MACHINES = 10;
constexpr int OBJECTS = 10;
constexpr int EVENTS = 100000;

class CNoOpObj : public CBasicDataObj
{
  public:
    using CBasicDataObj::CBasicDataObj;
    void Init() override {}
    void PrepareSheet(CXlsSheet*) override {}
    void OnTimer(const tagEventEntry*) override { benchmark::ClobberMemory(); }
    void OnVisiChange(const tagEventEntry*) override { benchmark::ClobberMemory(); }
};

// A site without HMI link or neighbours.
class CQuietSite : public CMachineDataSite
{
  public:
    bool IsVisiConnected() override { return false; }
    bool CheckMachineFiles() override { return true; }
    CMachineShiftControl* GetShiftControl() override { return nullptr; }
    CMachineCopyControl* GetCopyControl() override { return nullptr; }
    CXlsSheet* GetGlobalSheet() override { return nullptr; }
};

// ZDcs.ini with ten machines in a scratch folder; every data-object kind made as a no-op object,
// so that each machine holds ten.
struct Setup {
    Setup()
    {
        char tmpl[] = "/tmp/bench_machine_XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::string ini = "[general]\nSaveInterval=1000000\n[global_xls]\n";
        for (int i = 1; i <= MACHINES; ++i) {
            char buf[512];
            std::snprintf(buf, sizeof buf, "SpeedMachine%02i=B%i\nTargetMachine%02i=F%i\n", i, 20 + 10 * i, i,
                          20 + 10 * i);
            ini += buf;
        }
        for (int i = 1; i <= MACHINES; ++i) {
            char buf[512];
            std::snprintf(buf, sizeof buf,
                          "[M%02i]\nType=7%02i\nTopic=Machine%i\nSerialNo=%i\nStatusCounters=12\n"
                          "WarningCounters=16\nRejectCounters=8\nUniversalCounters=4\nPresetCounters=48\n"
                          "Trends=1\nTrendBuffer_1=100\nSpeedRanges=4\n",
                          i, i, i, i);
            ini += buf;
        }
        std::ofstream(dir + "/ZDcs.ini") << ini;
        SetIniFileName(dir + "/ZDcs.ini");
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
        pIni = std::make_unique<CIni>();
        pIni->m_bProcessSpecialCounter = true;
        pIni->m_bProcessServiceIntervalCounter = true;
        pIni->m_nSaveInterval = 1000000; // no save during the run
        SetMachineDataSite(&site);
        for (const tagDataObjCreation& c : GetDataObjCreationTable())
            SetDataObjFactory(c.nKind, [](CMachineDataObj& m) -> std::unique_ptr<CBasicDataObj> {
                return std::make_unique<CNoOpObj>(&m, "CNoOpObj");
            });
        for (int i = 0; i < MACHINES; ++i) {
            machines.push_back(std::make_unique<CMachineDataObj>(i));
            machines.back()->Init();
        }
        const COleDateTime t0(2026, 12, 17, 6, 0, 0);
        for (int n = 0; n < EVENTS; ++n) {
            const COleDateTime t = t0 + COleDateTimeSpan(n / 86400.0);
            if (n % 2 == 0) {
                events.emplace_back(EVT_TIMER, t);
            } else {
                tagVisiVarEntry var;
                var.SetName("Machine1.Counter.Good");
                var.tTime = t;
                var.vValue = tagZarvoVARIANT(static_cast<LONG>(n));
                events.emplace_back(var, 0);
            }
        }
    }
    ~Setup()
    {
        machines.clear();
        ResetDataObjFactories();
        SetMachineDataSite(nullptr);
        pIni.reset();
        SetIniFileName("");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    CQuietSite site;
    std::unique_ptr<CIni> pIni;
    std::vector<std::unique_ptr<CMachineDataObj>> machines;
    std::vector<tagEventEntry> events;
};

// Brings a data object into a running shift with a ready PLC.
void StartShift(CBasicDataObj& obj)
{
    obj.SetFlags(enumPLC_Ready | enumInitReady | enumShiftIsActive);
}

void BM_MachineHandOver(benchmark::State& state)
{
    Setup setup;
    std::vector<std::unique_ptr<CNoOpObj>> peers;
    std::size_t nObjects = 0;
    for (auto& m : setup.machines) {
        for (std::size_t k = 0; k < m->GetDataObjCount(); ++k)
            StartShift(*m->GetDataObj(k));
        nObjects += m->GetDataObjCount();
    }
    for (std::size_t k = 0; k < nObjects; ++k) {
        peers.push_back(std::make_unique<CNoOpObj>(setup.machines[0].get(), "CNoOpObj"));
        StartShift(*peers.back());
    }

    double machineNs = 0, peerNs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const tagEventEntry& e : setup.events)
            for (auto& m : setup.machines)
                m->ProcessEvent(e);
        const auto t1 = std::chrono::steady_clock::now();
        for (const tagEventEntry& e : setup.events)
            for (auto& p : peers) {
                CBasicDataObj* pObj = p.get();
                if (e.nEventType == EVT_TIMER)
                    pObj->OnTimer(&e);
                else
                    pObj->OnVisiChange(&e);
            }
        const auto t2 = std::chrono::steady_clock::now();
        machineNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations()) * EVENTS * static_cast<double>(nObjects);
    state.counters["data_objects"] = static_cast<double>(nObjects);
    state.counters["ns_per_event_object"] = machineNs / n;
    state.counters["peer_ns_per_event_object"] = peerNs / n;
    state.counters["added_ns_per_event_object"] = (machineNs - peerNs) / n;
    state.counters["errors_listed"] = static_cast<double>([] {
        std::vector<_ERROR_INFO> list;
        CBasicError::GetErrorList(list);
        return list.size();
    }());
}
BENCHMARK(BM_MachineHandOver)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
