// The in-process server ZDcs_psi: its entry points, the registration of its three classes, its
// type library and its AppID.
//
// The library never starts Windows Sockets: every host process has started them first.
#include "platform/com/ComObject.h"
#include "platform/win/VersionInfo.h"
#include "proxy/ProxyModule.h"

DCS_VERSION_INFO(.productName = "ZDcs_psi Module", .productVersion = "1.0.0.1", .fileVersion = {1, 0, 0, 1},
                 .companyName = "Zarvo & Co", .fileDescription = "ZDcs_psi Module", .internalName = "ZDcs_psi",
                 .originalFilename = "ZDcs_psi.DLL", .isLibrary = true);

#define DCS_EXPORT extern "C" __attribute__((visibility("default")))

DCS_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    return dcs::proxy::GetProxyClassObject(rclsid, riid, ppv);
}

DCS_EXPORT HRESULT DllCanUnloadNow()
{
    return dcs::com::module::CanUnloadNow();
}

DCS_EXPORT HRESULT DllRegisterServer()
{
    return dcs::proxy::RegisterProxyServer(reinterpret_cast<const void*>(&DllGetClassObject));
}

DCS_EXPORT HRESULT DllUnregisterServer()
{
    return dcs::proxy::UnregisterProxyServer();
}
