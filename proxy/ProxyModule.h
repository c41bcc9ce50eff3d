// The library's identity (type library, AppID, classes) and what its entry points do: serve the
// three classes' class factories and write or remove the registration.
#pragma once

#include "platform/com/ComObject.h"
#include "proxy/SimItf.h"

#include <cstddef>

namespace dcs::proxy
{

// Type library "ZDcs_psi" 1.0, locale 0x409; the AppID is the same GUID.
inline constexpr GUID LIBID_ZDcs_psi = dcs::GuidFromLiteral("{C5F7E8BB-1912-4933-B528-98E72200B7FB}");
inline constexpr GUID APPID_ZDcs_psi = LIBID_ZDcs_psi;

// The classes (the two that other subsystems name are declared with their interfaces).
inline constexpr CLSID CLSID_SimDcsSvr = ::CLSID_CSimDcsSvr;
inline constexpr CLSID CLSID_SimZDcs = dcs::GuidFromLiteral("{F036F16C-0B2E-4284-AEA8-36AF722718BE}");
inline constexpr CLSID CLSID_SimZDas = ::CLSID_CSimZDas;

// The creators of the three classes. Until a class is built its creator answers E_NOTIMPL; the
// class's own source replaces it (SetProxyClassCreator at its load, or a table entry here).
using ProxyCreator = dcs::com::CreatorFunction;
void SetProxyClassCreator(REFCLSID clsid, ProxyCreator create);

// The class factory of one of the three classes; CLASS_E_CLASSNOTAVAILABLE for any other.
HRESULT GetProxyClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

// The registration (under the system default thread locale for the duration): the AppID keys,
// then per class its ProgIDs and CLSID key ("Programmable", "InprocServer32" with the path of
// the library that holds moduleAddress and ThreadingModel "free", "AppID", "TypeLib"), then the
// type library. The first failing HRESULT, or S_OK.
HRESULT RegisterProxyServer(const void* moduleAddress);
// Removes the classes, their ProgIDs and the type library, then the AppID keys.
HRESULT UnregisterProxyServer();

// The class table (for tests and diagnostics).
const dcs::com::ServerClass* ProxyClasses(std::size_t* count);

} // namespace dcs::proxy
