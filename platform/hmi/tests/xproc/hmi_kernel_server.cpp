// A local server of the kernel for the cross-process tests: /RegServer and /UnregServer write
// and remove its entries; run by COM it serves CLSID_VWKernel over a small project (Arr: five
// 371 elements) until idle for DCS_HMI_TEST_IDLE_MS (default 2000) milliseconds.
#include "platform/com/LocalServer.h"
#include "platform/hmi/Runtime.h"
#include "platform/hmi/tests/xproc/KernelProxy.h"

#include <cstdlib>

namespace
{

std::shared_ptr<dcs::hmi::Runtime> g_runtime;

HRESULT CreateKernelObject(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::hmi::CreateKernel(g_runtime, riid, ppv);
}

const dcs::com::ServerClass kClasses[] = {
    {dcs::hmi::CLSID_VWKernel, "VisiWin kernel (test stand-in)", nullptr, nullptr, nullptr, CreateKernelObject},
};
const dcs::com::ServerApp kApp = {dcs::GuidFromLiteral("{0B7D61C4-2E55-4F0A-9D3B-7A1E64C2F905}"),
                                  "HMI kernel test server"};

} // namespace

int main(int argc, char** argv)
{
    using dcs::com::ServerCommand;
    const ServerCommand command = dcs::com::ParseServerCommandLine(argc, argv);
    const std::string self = dcs::com::CurrentProgramPath();
    if (command == ServerCommand::RegServer)
        return FAILED(dcs::com::RegisterLocalServer(self, kClasses, std::size(kClasses), &kApp)) ? 1 : 0;
    if (command == ServerCommand::UnregServer)
        return FAILED(dcs::com::UnregisterLocalServer(self, kClasses, std::size(kClasses), &kApp)) ? 1 : 0;
    const char* idleText = std::getenv("DCS_HMI_TEST_IDLE_MS");
    const DWORD idleMs = idleText ? static_cast<DWORD>(std::strtoul(idleText, nullptr, 10)) : 2000;

    g_runtime = std::make_shared<dcs::hmi::Runtime>();
    g_runtime->Load({{"Arr", VW_TYPE_UINT16_B, 5, {0, 1, 2, 3, 4}, {}}});
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int code = 1;
    {
        dcs::com::LocalServerClassObjects objects(kClasses, std::size(kClasses));
        if (SUCCEEDED(objects.Register())) code = dcs::com::RunLocalServer(idleMs);
        objects.Revoke();
    }
    g_runtime.reset();
    CoUninitialize();
    return code;
}
