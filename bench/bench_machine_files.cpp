// The periodic save of the machines' result files: WriteCurrentFiles of 10 machines, each with
// a real shift spreadsheet (the example's d700.xls through ZXls in process) with three text
// cells changed and ten new lines in each CSV file (target: below 1 s for all 10), next to the
// peer of writing the same bytes of lines with one append per file.
#include "collection/core/Ini.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "platform/com/Com.h"

#include "bench/BenchDir.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
constexpr int kMachines = 10;

const dcs::bench::BenchDir g_dir{"bench_machine_files"};

const fs::path& Dir()
{
    return g_dir.Path();
}

std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteText(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

const std::string kTemplate = "h1;b;c;d;\r\nh2;b;c;d;\r\nh3;b;c;d;\r\nh4;b;c;d;\r\nh5;b;c;d;\r\nh6;b;c;d;\r\n"
                              "h7;b;c;d;\r\nh8;b;c;d;\r\nLines;12;c;d;\r\nh10;b;c;d;\r\nh11;b;c;d;\r\nh12;b;c;d;\r\n";
const std::string kLine = "06:00:00;S;120; ; ;";

class CShift : public CMachineShiftControl
{
  public:
    int GetShiftCount() const override { return 3; }
    bool IsAutoShiftChange() const override { return true; }
    bool IsCurrentShiftFile(const std::string&) const override { return true; }
    std::string GetFileSuffix() const override { return "_170126_A1"; }
} g_shift;

// The example installation with ten machines of types 700 to 709.
struct World {
    World()
    {
        const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
        std::string ini = ReadText(example / "ZDcs.ini");
        std::string machines, tables;
        for (int m = 4; m <= kMachines; ++m) {
            char buf[512];
            std::snprintf(buf, sizeof buf,
                          "\r\n[M%02i]\r\nType=7%02i\r\nTypeAppendix=\r\nTopic=Machine%i\r\nSerialNo=%i\r\n"
                          "StatusCounters=12\r\nWarningCounters=16\r\nRejectCounters=8\r\nUniversalCounters=4\r\n"
                          "PresetCounters=48\r\nTrends=0\r\nSpeedRanges=4\r\n",
                          m, m - 1, m, m);
            machines += buf;
            std::snprintf(buf, sizeof buf, "SpeedMachine%02i=B%i\r\nTargetMachine%02i=F%i\r\n", m, 50 + 10 * m, m,
                          50 + 10 * m);
            tables += buf;
        }
        const std::string anchor = "TargetMachine03=F50";
        const std::size_t at = ini.find(anchor);
        if (at == std::string::npos) std::exit(1);
        const std::size_t eol = ini.find('\n', at);
        ini.insert(eol + 1, tables);
        ini += machines;
        WriteText(Dir() / "ZDcs.ini", ini);
        WriteText(Dir() / "ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        WriteText(Dir() / "History.csv", kTemplate);
        WriteText(Dir() / "Trend.csv", kTemplate);
        for (int m = 0; m < kMachines; ++m)
            fs::copy_file(example / "d700.xls", Dir() / ("d70" + std::to_string(m) + ".xls"));
        SetIniFileName((Dir() / "ZDcs.ini").string());
        pIni = std::make_unique<CIni>();
        pIni->SetTextModulePath((Dir() / "ZDcs.exe").string());
        if (FAILED(pIni->Init())) std::exit(2);
        InstallMachineFiles();
        SetMachineShiftControl(&g_shift);
        for (int m = 0; m < kMachines; ++m) {
            auto machine = std::make_unique<CMachineDataObj>(m);
            machine->ReadIni();
            auto& files = static_cast<CMachineFiles&>(machine->GetFiles());
            files.CreateNewDataFiles();
            files.BuildShiftFileSets();
            files.PrepareCurrentSheet();
            if (!files.HasCurrentShiftFiles()) std::exit(3);
            // A block of text cells that the template holds.
            files.GetCurrentSheet()->Init({{"E30", XLS_TYPE_TEXT, 3, 1}});
            machines_.push_back(std::move(machine));
        }
    }
    ~World()
    {
        machines_.clear();
        pIni.reset();
        SetMachineFileWorkFactory(nullptr);
        SetMachineShiftControl(nullptr);
    }
    std::unique_ptr<CIni> pIni;
    std::vector<std::unique_ptr<CMachineDataObj>> machines_;
};

std::unique_ptr<World> g_world;

World& GetWorld()
{
    if (!g_world) {
        try {
            g_world = std::make_unique<World>();
        } catch (const CBasicError& e) {
            std::fprintf(stderr, "set-up failed: %ld %s %s\n", static_cast<long>(e.GetErrorInfo().lErrorNo),
                         e.GetErrorInfo().strFunction.c_str(), e.GetErrorInfo().strExtMsg.c_str());
            std::exit(4);
        }
    }
    return *g_world;
}

void BM_WriteCurrentFiles_10Machines(benchmark::State& state)
{
    World& w = GetWorld();
    long n = 0;
    try {
        for (auto _ : state) {
            state.PauseTiming();
            ++n;
            for (auto& machine : w.machines_) {
                auto& files = static_cast<CMachineFiles&>(machine->GetFiles());
                CXlsSheet* pSheet = files.GetCurrentSheet();
                for (std::uint32_t r = 0; r < 3; ++r)
                    pSheet->SetValue(tagZarvoVARIANT("Text " + std::to_string(n)), CRef(29 + r, 4));
                tagShiftFileSet& set = files.GetSet(0);
                for (int i = 0; i < 10; ++i) {
                    set.History.AppendToBuffer(kLine);
                    set.Trend.AppendToBuffer(kLine);
                }
            }
            state.ResumeTiming();
            for (auto& machine : w.machines_)
                machine->GetFiles().WriteCurrentFiles();
        }
    } catch (const CBasicError& e) {
        const std::string text = std::to_string(e.GetErrorInfo().lErrorNo) + " " + e.GetErrorInfo().strFunction + " " +
                                 e.GetErrorInfo().strExtMsg;
        state.SkipWithError(text.c_str());
    }
}
BENCHMARK(BM_WriteCurrentFiles_10Machines)->Unit(benchmark::kMillisecond);

void BM_WriteCurrentFiles_Peer_Appends(benchmark::State& state)
{
    std::string lines;
    for (int i = 0; i < 10; ++i)
        lines += kLine + ";\r\n";
    for (auto _ : state) {
        for (int m = 0; m < kMachines; ++m)
            for (const char* name : {"peer_h.csv", "peer_t.csv"}) {
                std::ofstream out(Dir() / (std::to_string(m) + name), std::ios::binary | std::ios::app);
                out << lines;
            }
    }
}
BENCHMARK(BM_WriteCurrentFiles_Peer_Appends)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const std::string registry = (Dir() / "registry").string();
    ::setenv("DCS_REGISTRY_DIR", registry.c_str(), 1);
    CBasicError().InitTexts();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    void* h = ::dlopen(ZXLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto reg = h ? reinterpret_cast<HRESULT (*)()>(::dlsym(h, "DllRegisterServer")) : nullptr;
    if (reg == nullptr || FAILED(reg())) {
        std::fprintf(stderr, "cannot register %s\n", ZXLS_LIBRARY);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The example's d700.xls has no cell records at some of the machine's own cells (B2-B5,
    // F2, H2-H5): their first write is reported once per cell.
    std::vector<_ERROR_INFO> errors;
    CBasicError::GetErrorList(errors);
    std::fprintf(stderr, "errors reported: %zu\n", errors.size());
    g_world.reset();
    CoUninitialize();
    return 0;
}
