// What the machine-data benchmarks share: text files in and out, the CSV template, the example
// installation's machine sections, the spreadsheet library registered in the run's own registry,
// the one-time set-up of a benchmark's world and the error list printed at the end.
#pragma once

#include "bench/BenchDir.h"
#include "collection/core/Ini.h"
#include "collection/machinedata/MachineSite.h"
#include "foundation/BasicError.h"
#include "platform/base/Format.h"
#include "platform/com/Com.h"
#include "platform/win/Process.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The program's own folder g_dir below /tmp (named after prefix) and Dir(), its path.
#define DCS_BENCH_DIR(prefix)                                                                                          \
    const dcs::bench::BenchDir g_dir{prefix};                                                                          \
    const std::filesystem::path& Dir()                                                                                 \
    {                                                                                                                  \
        return g_dir.Path();                                                                                           \
    }

namespace dcs::bench
{

inline std::string ReadText(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteText(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// A shift plan of three shifts changed automatically, whose every file is the current shift's and
// whose current file suffix is fixed.
class CBenchShift : public CMachineShiftControl
{
  public:
    explicit CBenchShift(std::string strSuffix) : m_strSuffix(std::move(strSuffix)) {}
    int GetShiftCount() const override { return 3; }
    bool IsAutoShiftChange() const override { return true; }
    bool IsCurrentShiftFile(const std::string&) const override { return true; }
    std::string GetFileSuffix() const override { return m_strSuffix; }

  private:
    std::string m_strSuffix;
};

// The example installation's folder (ZDcs.ini, ZDcs_1033.txt, d700.xls).
inline std::filesystem::path ExampleDir()
{
    return std::filesystem::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
}

// The settings and shift template the machine benchmarks were measured with (the former
// example's ZDcs.ini and d700.xls, kept as the machine-data tests' fixtures).
inline std::filesystem::path BenchFixture(const char* name)
{
    return std::filesystem::path(DCS_SOURCE_DIR) / "collection/machinedata/tests/fixtures" / name;
}

// History.csv / Trend.csv template: twelve header lines, the ninth the line count.
inline const std::string kCsvTemplate =
    "h1;b;c;d;\r\nh2;b;c;d;\r\nh3;b;c;d;\r\nh4;b;c;d;\r\nh5;b;c;d;\r\nh6;b;c;d;\r\n"
    "h7;b;c;d;\r\nh8;b;c;d;\r\nLines;12;c;d;\r\nh10;b;c;d;\r\nh11;b;c;d;\r\nh12;b;c;d;\r\n";

// The ZDcs.ini section of machine m (1-based): type 7(m-1), topic Machine<m>, nTrends trends.
inline std::string MachineSection(int m, int nTrends)
{
    return dcs::base::Format("\r\n[M%02i]\r\nType=7%02i\r\nTypeAppendix=\r\nTopic=Machine%i\r\nSerialNo=%i\r\n"
                             "StatusCounters=12\r\nWarningCounters=16\r\nRejectCounters=8\r\nUniversalCounters=4\r\n"
                             "PresetCounters=48\r\nTrends=%i\r\nSpeedRanges=4\r\n",
                             m, m - 1, m, m, nTrends);
}

// The speed and target cells of machine m in [global_xls], row at.
inline std::string MachineCells(int m, int nRow)
{
    return dcs::base::Format("SpeedMachine%02i=B%i\r\nTargetMachine%02i=F%i\r\n", m, nRow, m, nRow);
}

// The example's ZDcs.ini with nMachines machines and the shift control's cells of a global.xls
// made by the benchmark: [global_xls] is replaced (speed and target cells in rows 1010, 1020 …),
// the machines after the example's three appended; MachinesCount is left to the caller.
inline std::string ShiftSheetIni(const std::string& exampleIni, int nMachines)
{
    std::string global = "[global_xls]\r\nChangeCell=B1\r\nHeaderInfo=B2\r\nSysTime=B5\r\nAutoShiftChange=B6\r\n"
                         "BrandInfo=B7\r\nShiftTimes=B19\r\nShiftActivePassive=B10\r\nOpIDs=F10\r\n";
    std::string machines;
    for (int m = 1; m <= nMachines; ++m) {
        global += MachineCells(m, 1000 + 10 * m);
        if (m > 3) machines += MachineSection(m, 0);
    }
    const std::size_t from = exampleIni.find("[global_xls]");
    const std::size_t to = exampleIni.find("\n[", from);
    if (from == std::string::npos || to == std::string::npos) std::exit(1);
    return exampleIni.substr(0, from) + global + exampleIni.substr(to + 1) + machines;
}

// Runs a python3-xlwt script that writes the spreadsheet path (its first argument).
inline void MakeXlsWithPython(const char* pszScript, const std::filesystem::path& path)
{
    const auto r = dcs::win::RunProgram({"/usr/bin/python3", "-c", pszScript, path.string()}, 120000, true);
    if (r.status != dcs::win::RunStatus::Exited || r.exitCode != 0) {
        std::fprintf(stderr, "cannot make %s (python3-xlwt)\n", path.filename().string().c_str());
        std::exit(5);
    }
}

// A registry of the run's own below dir.
inline void UseOwnRegistry(const std::filesystem::path& dir)
{
    const std::string registry = (dir / "registry").string();
    ::setenv("DCS_REGISTRY_DIR", registry.c_str(), 1);
}

// Registers the spreadsheet library (ZXls, loaded in process) in the run's registry.
inline bool RegisterXlsLibrary(const char* pszLibrary)
{
    void* h = ::dlopen(pszLibrary, RTLD_NOW | RTLD_LOCAL);
    auto reg = h ? reinterpret_cast<HRESULT (*)()>(::dlsym(h, "DllRegisterServer")) : nullptr;
    if (reg == nullptr || FAILED(reg())) {
        std::fprintf(stderr, "cannot register %s\n", pszLibrary);
        return false;
    }
    return true;
}

// The service's ini object over the ZDcs.ini named before, its texts beside dir/ZDcs.exe; a
// failed read ends the program.
inline std::unique_ptr<CIni> LoadIni(const std::filesystem::path& dir)
{
    auto pIni = std::make_unique<CIni>();
    pIni->SetTextModulePath((dir / "ZDcs.exe").string());
    if (FAILED(pIni->Init())) std::exit(2);
    return pIni;
}

// Reads the benchmark options. Call it first in main: --help and a wrong option end the program
// here, before anything is set up (an exit after the set-up would end the set-up's objects after
// the static objects they use).
inline void ReadBenchmarkOptions(int& argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) std::exit(1);
}

// Runs the benchmarks whose options ReadBenchmarkOptions read.
inline void RunBenchmarks()
{
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

inline void PrintSetUpError(const CBasicError& e)
{
    std::fprintf(stderr, "set-up failed: %ld %s %s\n", static_cast<long>(e.GetErrorInfo().lErrorNo),
                 e.GetErrorInfo().strFunction.c_str(), e.GetErrorInfo().strExtMsg.c_str());
}

// The benchmark's world, made at its first use; a failed set-up ends the program.
template <class World> World& SetUpOnce(std::unique_ptr<World>& pWorld)
{
    if (!pWorld) {
        try {
            pWorld = std::make_unique<World>();
        } catch (const CBasicError& e) {
            PrintSetUpError(e);
            std::exit(4);
        }
    }
    return *pWorld;
}

// The number of errors the run reported and the first nShown of them (their extra text cut to
// nTextMax characters).
inline void PrintErrors(std::size_t nShown, std::size_t nTextMax = std::string::npos,
                        const char* pszLabel = "errors reported")
{
    std::vector<_ERROR_INFO> errors;
    CBasicError::GetErrorList(errors);
    std::fprintf(stderr, "%s: %zu\n", pszLabel, errors.size());
    for (std::size_t i = 0; i < errors.size() && i < nShown; ++i)
        std::fprintf(stderr, "  %ld %s %s\n", static_cast<long>(errors[i].lErrorNo), errors[i].strFunction.c_str(),
                     errors[i].strExtMsg.substr(0, nTextMax).c_str());
}

// How a machine-data benchmark program runs: its own registry below dir, the error texts, the
// COM runtime with the spreadsheet library registered, its benchmarks, then its errors (see
// PrintErrors) and its world ended before the runtime.
struct MachineBenchMain {
    std::filesystem::path dir;
    const char* pszXlsLibrary = nullptr;
    std::size_t nErrorsShown = 5;
    std::size_t nErrorTextMax = std::string::npos;
    const char* pszErrorsLabel = "errors reported";
    std::function<void()> afterTexts; // before the COM runtime starts
    std::function<int()> beforeRun;   // after the library's registration; not 0 ends the program with it
};

template <class World>
int RunMachineBench(int& argc, char** argv, const MachineBenchMain& m, std::unique_ptr<World>& pWorld)
{
    ReadBenchmarkOptions(argc, argv);
    UseOwnRegistry(m.dir);
    CBasicError().InitTexts();
    if (m.afterTexts) m.afterTexts();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!RegisterXlsLibrary(m.pszXlsLibrary)) return 1;
    if (m.beforeRun) {
        if (const int rc = m.beforeRun()) return rc;
    }
    RunBenchmarks();
    PrintErrors(m.nErrorsShown, m.nErrorTextMax, m.pszErrorsLabel);
    pWorld.reset();
    CoUninitialize();
    return 0;
}

} // namespace dcs::bench
