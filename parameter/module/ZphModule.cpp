// The library ZPH: its entry points, its registration and its start at load.
#include "parameter/module/VWServiceObj.h"
#include "parameter/module/Work.h"
#include "parameter/module/ZphApp.h"
#include "platform/com/ComObject.h"
#include "platform/win/Paths.h"
#include "platform/win/Registry.h"
#include "platform/win/RegistryKeys.h"
#include "platform/win/VersionInfo.h"

DCS_VERSION_INFO(.productName = "Zarvo Presets Handler", .productVersion = "1.2.0.4", .fileVersion = {1, 2, 0, 4},
                 .companyName = "Zarvo & Co", .fileDescription = "zph Module", .internalName = "zph",
                 .originalFilename = "zph.dll", .isLibrary = true);

#define DCS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

using namespace dcs::zph;

const dcs::com::ServerClass kClasses[] = {
    {CLSID_VWServiceObj, kVWServiceObjDescription, kVWServiceObjProgId, kVWServiceObjViProgId, "Free",
     &CVWServiceObj::CreateInstance},
};

const void* ModuleAnchor()
{
    return reinterpret_cast<const void*>(&ModuleAnchor);
}

// The library's start and end (the application object's InitInstance and ExitInstance): made at
// the first call of an entry point, which no host can pass by, so that the library's static
// objects of the other sources are all made before; ended when the process ends.
struct CZphLibrary {
    CZphLibrary()
    {
        try {
            theApp.InitInstance(dcs::win::ModuleFileName(dcs::win::ModuleFromAddress(ModuleAnchor())), ModuleAnchor());
            SetWorkerFactory([]() -> std::unique_ptr<CWorkerBase> { return std::make_unique<CWork>(); });
        } catch (...) {
        }
    }
    ~CZphLibrary()
    {
        try {
            theApp.ExitInstance();
        } catch (...) {
        }
    }
};
void StartLibrary()
{
    static const CZphLibrary library;
}

std::string TypeLibKey()
{
    return "TypeLib\\" + GuidToString(LIBID_ZPHLib);
}

} // namespace

DCS_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    try {
        StartLibrary();
        return dcs::com::module::GetServerClassObject(kClasses, std::size(kClasses), rclsid, riid, ppv);
    } catch (...) {
        return E_FAIL;
    }
}

DCS_EXPORT HRESULT DllCanUnloadNow()
{
    StartLibrary();
    return dcs::com::module::CanUnloadNow();
}

// The class with both ProgIDs, its TypeLib key and the type library's own key (no type library
// file: the interfaces are the HMI runtime's).
DCS_EXPORT HRESULT DllRegisterServer()
{
    try {
        StartLibrary();
        const HRESULT hr = dcs::com::RegisterServerClasses(ModuleAnchor(), kClasses, std::size(kClasses));
        if (FAILED(hr)) return hr;
        const std::string clsidKey = "CLSID\\" + GuidToString(CLSID_VWServiceObj);
        const std::string libid = GuidToString(LIBID_ZPHLib);
        const bool ok = dcs::win::CreateEmptyClassesKey(clsidKey + "\\Programmable") &&
                        RegWriteString(HKEY_CLASSES_ROOT, clsidKey + "\\TypeLib", "", libid) &&
                        RegWriteString(HKEY_CLASSES_ROOT, TypeLibKey() + "\\1.0", "", "zph 1.0 Typbibliothek");
        return ok ? S_OK : SELFREG_E_CLASS;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

DCS_EXPORT HRESULT DllUnregisterServer()
{
    try {
        StartLibrary();
        RegDeleteTreeA(HKEY_CLASSES_ROOT, TypeLibKey().c_str());
        return dcs::com::UnregisterServerClasses(kClasses, std::size(kClasses));
    } catch (...) {
        return E_FAIL;
    }
}
