/*
 * Connects a module library to COM: it prepares the framework at load, hands out the class object
 * and writes or removes the registry entries. StartModuleLibrary must run before an object is
 * started, because it chooses the build and sets the hooks that Start relies on. Registration
 * needs only the server record and an address inside the library, from which the file path is
 * found.
 */
#include "modules/framework/ModuleServer.h"

#include "platform/win/Paths.h"
#include "platform/win/Registry.h"
#include "platform/win/RegistryKeys.h"

#include <string>

namespace
{

dcs::com::ServerClass ClassOf(const tagModuleServer& s)
{
    // The one place where a server record becomes a class entry, so class object, registration and
    // removal all use the same identity.
    return {s.clsid, s.pszDescription, s.pszProgId, s.pszVersionIndependentProgId, "Free", CreateZarvoExtItf};
}

using dcs::win::CreateEmptyClassesKey;

std::string InterfaceKey(REFIID iid)
{
    return "Interface\\" + GuidToString(iid);
}

} // namespace

void StartModuleLibrary(const tagModuleServer& server, const void* moduleAddress, const tagModuleHooks& hooks)
{
    const HMODULE hModule = dcs::win::ModuleFromAddress(moduleAddress);
    // Must come before lMaxErrorNo is read below: it is 19 for the DDE build and 21 for TCP.
    SetModuleBuild(server.build, dcs::win::ModuleFileName(hModule));
    // Read, changed in two fields and put back, so the other fields keep their values.
    _APP_ERROR_CONFIG config = CAppError::GetConfig();
    config.lMaxErrorNo = ModuleDefs().lMaxErrorNo;
    config.hModule = hModule;
    CAppError::SetConfig(config);
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    mi.nMaxLenOfErrorList = 50;
    mi.dwTraceFlags = 0;
    SetModuleHooks(hooks);
}

HRESULT CreateZarvoExtItf(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CZarvoExtItf::CreateObject(pUnkOuter, riid, ppv);
}

HRESULT GetModuleClassObject(const tagModuleServer& server, REFCLSID rclsid, REFIID riid, void** ppv)
{
    const dcs::com::ServerClass c = ClassOf(server);
    return dcs::com::module::GetServerClassObject(&c, 1, rclsid, riid, ppv);
}

HRESULT RegisterModuleServer(const tagModuleServer& server, const void* moduleAddress)
{
    const dcs::com::ServerClass c = ClassOf(server);
    HRESULT hr = dcs::com::RegisterServerClasses(moduleAddress, &c, 1);
    if (FAILED(hr)) return hr;
    const std::string path = dcs::win::ModuleFileName(dcs::win::ModuleFromAddress(moduleAddress));
    // For "C:\bin\m.dll" the directory is "C:\bin"; a path without a separator gives an empty one.
    const std::size_t sep = path.find_last_of("\\/");
    const std::string dir = sep == std::string::npos ? std::string() : path.substr(0, sep);
    const std::string libid = GuidToString(server.libid);
    // The version in this key must agree with the "Version" value written for the interfaces
    // below.
    const std::string lib = "TypeLib\\" + libid + "\\1.0";
    const std::string clsidKey = "CLSID\\" + GuidToString(server.clsid);
    // The chain stops at the first write that fails; entries already written are not taken back.
    bool ok = RegWriteString(HKEY_CLASSES_ROOT, lib, "", server.pszLibDoc) &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\FLAGS", "", "0") &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\HELPDIR", "", dir) &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\0\\win32", "", path) &&
              RegWriteString(HKEY_CLASSES_ROOT, clsidKey + "\\TypeLib", "", libid) &&
              CreateEmptyClassesKey(clsidKey + "\\Programmable");
    for (const auto& [iid, name] :
         {std::pair{IID_IZarvoExtItf, "IZarvoExtItf"}, std::pair{IID__IZarvoExtItfEvents, "_IZarvoExtItfEvents"}}) {
        // Once a write has failed, ok skips the remaining interfaces too.
        ok = ok && RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey(iid), "", name) &&
             RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey(iid) + "\\TypeLib", "", libid) &&
             RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey(iid) + "\\TypeLib", "Version", "1.0");
    }
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterModuleServer(const tagModuleServer& server)
{
    const dcs::com::ServerClass c = ClassOf(server);
    const HRESULT hr = dcs::com::UnregisterServerClasses(&c, 1);
    // Removes the library's key with all versions under it. Its result is not looked at; the
    // caller gets that of the class removal.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("TypeLib\\" + GuidToString(server.libid)).c_str());
    // The interface keys are shared by both modules: they stay.
    return hr;
}
