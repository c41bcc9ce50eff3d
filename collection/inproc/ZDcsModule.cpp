// The library ZDcs: its entry points, its start (the error system, the request table, the
// class objects served to other processes while it is loaded) and its version block.
#include "collection/inproc/ZDcsApp.h"
#include "collection/machinedata/DataObjFactories.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/ShiftCtrl.h"
#include "foundation/BasicError.h"
#include "platform/win/Paths.h"
#include "platform/win/VersionInfo.h"

DCS_VERSION_INFO(.productName = "Zarvo DCS", .productVersion = "4.1.0.7", .fileVersion = {4, 1, 0, 7},
                 .companyName = "Zarvo & Co", .fileDescription = "Zarvo Data Collection System, in-process (DCS)",
                 .internalName = "ZDcs", .originalFilename = "ZDcs.dll", .isLibrary = true);

#define DCS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// The library's start and end (its application object's InitInstance and ExitInstance).
struct CZDcsLibrary {
    CZDcsLibrary()
    {
        _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        if (mi.strModuleName.empty()) {
            // The library's folder, version, computer and user; its name whatever the file is called.
            CBasicError().InitModuleInfo(
                dcs::win::ModuleFromAddress(reinterpret_cast<const void*>(&zdcs::GetModulePath)));
            mi.strModuleName = "ZDcs";
        }
        mi.nMaxLenOfErrorList = 50;
        CBasicError().InitTexts();
        zdcs::InitModuleFileNames();
        // global.xls with the shift control, the machines of the installation and their data objects.
        InstallShiftControlFactories();
        InstallMachineDataFactories();
        InstallDataObjFactories();
        InstallMachineFiles();
        // Not evaluated: without it only clients of other processes miss the service.
        zdcs::RegisterLocalClassObjects();
    }
    ~CZDcsLibrary() { zdcs::RevokeLocalClassObjects(); }
};

CZDcsLibrary& Library()
{
    static CZDcsLibrary library;
    return library;
}

} // namespace

DCS_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    Library();
    return zdcs::GetClassObject(rclsid, riid, ppv);
}

DCS_EXPORT HRESULT DllCanUnloadNow()
{
    return zdcs::CanUnloadNow();
}

DCS_EXPORT HRESULT DllRegisterServer()
{
    return zdcs::RegisterServer();
}

DCS_EXPORT HRESULT DllUnregisterServer()
{
    return zdcs::UnregisterServer();
}
