// What the benchmarks of machine data objects over an HMI kernel of their own process share: the
// kernel's runtime served as the HMI link's test kernel, the service's parts a tick runs on (event
// list, dispatchers, request processor, configuration, HMI link) with the machines, INI editing,
// and the program's run.
#pragma once

#include "bench/MachineBench.h"
#include "collection/core/Dispatchers.h"
#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/VisiItf.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/VisiWinProxies.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dcs::bench
{

// Sets key=value in [section] of an INI text (lines end with CR LF or LF), adding it when missing.
inline void SetIniKey(std::string& ini, const std::string& section, const std::string& key, const std::string& value)
{
    const std::size_t sec = ini.find("[" + section + "]");
    if (sec == std::string::npos) {
        ini += "\r\n[" + section + "]\r\n" + key + "=" + value + "\r\n";
        return;
    }
    const std::size_t next = ini.find("\n[", sec);
    const std::size_t end = next == std::string::npos ? ini.size() : next + 1;
    const std::size_t at = ini.find("\n" + key + "=", sec);
    if (at != std::string::npos && at < end) {
        std::size_t eol = ini.find_first_of("\r\n", at + 1);
        if (eol == std::string::npos) eol = ini.size();
        ini.replace(at + 1, eol - at - 1, key + "=" + value);
    } else {
        const bool bLineEnded = end > 0 && ini[end - 1] == '\n';
        ini.insert(end, (bLineEnded ? "" : "\r\n") + key + "=" + value + "\r\n");
    }
}

// The HMI runtime behind the program's kernel (its variables loaded before the benchmarks run).
inline std::shared_ptr<dcs::hmi::Runtime>& KernelRuntime()
{
    static std::shared_ptr<dcs::hmi::Runtime> runtime;
    return runtime;
}

inline HRESULT CreateKernelOfThisProcess(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::hmi::CreateKernel(KernelRuntime(), riid, ppv);
}

// The service's parts of a tick over the ZDcs.ini of a folder, the HMI link connected to the
// program's kernel, and the machines; ended in the service's order.
struct KernelMachineWorld {
    // Reads dir/ZDcs.ini and connects the HMI link (it finds the kernel as its test client).
    void StartCore(const std::filesystem::path& dir)
    {
        SetIniFileName((dir / "ZDcs.ini").string());
        events = std::make_unique<CEventList>();
        results = std::make_unique<CDispResults>();
        fetch = std::make_unique<CDispFetch>();
        process = std::make_unique<CProcessData>();
        pIni = LoadIni(dir);
        if (FAILED(CVisiItf::Create(&link))) std::exit(3);
        link->Connect();
        for (int i = 0; i < 1000 && !CVisiItf::IsConnected(); ++i)
            ::Sleep(5);
    }
    // Makes and starts nMachines machines (with the data-object factories installed before).
    void MakeMachines(int nMachines)
    {
        for (int m = 0; m < nMachines; ++m) {
            machines.push_back(std::make_unique<CMachineDataObj>(m));
            machines.back()->Init();
        }
    }
    ~KernelMachineWorld()
    {
        machines.clear();
        if (link != nullptr) {
            link->Disconnect();
            link->Release();
        }
        pIni.reset();
        process.reset();
        fetch.reset();
        results.reset();
        events.reset();
        SetMachineFileWorkFactory(nullptr);
        SetMachineShiftControl(nullptr);
        ResetDataObjFactories();
    }

    std::unique_ptr<CEventList> events;
    std::unique_ptr<CDispResults> results;
    std::unique_ptr<CDispFetch> fetch;
    std::unique_ptr<CProcessData> process;
    std::unique_ptr<CIni> pIni;
    CVisiItf* link = nullptr;
    std::vector<std::unique_ptr<CMachineDataObj>> machines;
};

// Runs a machine-data benchmark program whose HMI kernel (class clsid, the variables of vars)
// lives in the program; its world is made before the benchmarks run (a set-up error ends the
// program with 4).
template <class World>
int RunKernelMachineBench(int& argc, char** argv, const std::filesystem::path& dir, const char* pszXlsLibrary,
                          const CLSID& clsid, const std::function<std::vector<dcs::hmi::VariableDef>()>& vars,
                          std::unique_ptr<World>& pWorld)
{
    return RunMachineBench(argc, argv,
                           {.dir = dir,
                            .pszXlsLibrary = pszXlsLibrary,
                            .nErrorsShown = 3,
                            .nErrorTextMax = 120,
                            .afterTexts = [] { dcs::hmi::RegisterVisiWinProxies(); },
                            .beforeRun =
                                [&] {
                                    KernelRuntime() = std::make_shared<dcs::hmi::Runtime>();
                                    KernelRuntime()->Load(vars());
                                    dcs::com::RegisterBuiltinClass(clsid, &CreateKernelOfThisProcess,
                                                                   dcs::com::ThreadingModel::Both);
                                    CVisiItf::SetTestKernelClass(clsid);
                                    try {
                                        pWorld = std::make_unique<World>();
                                    } catch (const CBasicError& e) {
                                        PrintSetUpError(e);
                                        return 4;
                                    }
                                    return 0;
                                }},
                           pWorld);
}

} // namespace dcs::bench
