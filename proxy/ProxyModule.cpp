/*
 * One table of three COM classes drives factory lookup, registration and removal. Each row holds a
 * fixed function that reads a replaceable creator slot when an object is requested, so swapping a
 * creator leaves the table untouched. Registration and removal both run under the system thread
 * locale and build their keys from the same GUIDs, so a key added to one needs its counterpart in
 * the other.
 */
#include "proxy/ProxyModule.h"

#include "platform/oleaut/Locale.h"
#include "platform/win/Paths.h"
#include "platform/win/Registry.h"
#include "proxy/SimDcsSvr.h"
#include "proxy/SimZDas.h"
#include "proxy/SimZDcs.h"

#include <atomic>
#include <string>

namespace dcs::proxy
{

namespace
{

constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu);
constexpr const char* kTypeLibHelp = "ZDcs_psi 1.0 Typbibliothek";
constexpr const char* kAppName = "ZDcs_psi";
// Maps the module name to the AppID GUID, beside the key named by the GUID itself.
constexpr const char* kAppKey = "AppID\\ZDcs_psi.DLL";

// Clears the output pointer so that a caller that ignores the HRESULT sees null.
HRESULT NotBuilt(IUnknown*, REFIID, void** ppv)
{
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
}

// Slot order must match kClasses: SetProxyClassCreator uses a row's index as the slot index, and
// Create<N> reads slot N. The slots are atomic because a creator may be replaced while another
// thread creates an object.
std::atomic<ProxyCreator> g_creators[3] = {&CSimDcsSvr::Creator, &CSimZDcs::Creator, &CSimZDas::Creator};

template <int N> HRESULT Create(IUnknown* outer, REFIID riid, void** ppv)
{
    return g_creators[N].load()(outer, riid, ppv);
}

const dcs::com::ServerClass kClasses[] = {
    {CLSID_SimDcsSvr, "CSimDcsSvr Object", "ZDcs_psi.SimDcsSvr.1", "ZDcs_psi.SimDcsSvr", "free", &Create<0>},
    {CLSID_SimZDcs, "CSimZDcs Object", "ZDcs_psi.SimZDcs.1", "ZDcs_psi.SimZDcs", "free", &Create<1>},
    {CLSID_SimZDas, "CSimZDas Object", "ZDcs_psi.SimZDas.1", "ZDcs_psi.SimZDas", "free", &Create<2>},
};

// Runs fn with the thread locale set to the system default, restored afterwards.
template <class F> HRESULT WithSystemLocale(F fn)
{
    const LCID old = GetThreadLocale();
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
    const HRESULT hr = fn();
    SetThreadLocale(old);
    return hr;
}

bool Write(const std::string& key, const std::string& name, const std::string& value)
{
    return RegWriteString(HKEY_CLASSES_ROOT, key, name, value);
}

// Keeps the trailing separator: "/opt/lib/a.so" gives "/opt/lib/", and a bare file name gives an
// empty string.
std::string Folder(const std::string& path)
{
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

} // namespace

// A null create puts NotBuilt in the slot; an unknown clsid changes nothing.
void SetProxyClassCreator(REFCLSID clsid, ProxyCreator create)
{
    for (int i = 0; i < 3; ++i)
        if (kClasses[i].clsid == clsid) g_creators[i] = create ? create : &NotBuilt;
}

const dcs::com::ServerClass* ProxyClasses(std::size_t* count)
{
    if (count) *count = std::size(kClasses);
    return kClasses;
}

HRESULT GetProxyClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return dcs::com::module::GetServerClassObject(kClasses, std::size(kClasses), rclsid, riid, ppv);
}

HRESULT RegisterProxyServer(const void* moduleAddress)
{
    return WithSystemLocale([moduleAddress]() -> HRESULT {
        const std::string appId = GuidToString(APPID_ZDcs_psi);
        // The AppID script.
        if (!Write("AppID\\" + appId, "", kAppName) || !Write(kAppKey, "AppID", appId)) return SELFREG_E_CLASS;
        // The classes.
        HRESULT hr = dcs::com::RegisterServerClasses(moduleAddress, kClasses, std::size(kClasses));
        if (FAILED(hr)) return hr;
        const std::string libId = GuidToString(LIBID_ZDcs_psi);
        // Runs after the general class registration has succeeded and ties each class to the AppID
        // and the type library.
        for (const dcs::com::ServerClass& c : kClasses) {
            const std::string key = "CLSID\\" + GuidToString(c.clsid);
            if (!Write(key + "\\Programmable", "", "") || !Write(key, "AppID", appId) ||
                !Write(key + "\\TypeLib", "", libId))
                return SELFREG_E_CLASS;
        }
        // The type library: resource TYPELIB 1 of the library itself.
        const std::string path =
            dcs::win::ToNativePath(dcs::win::ModuleFileName(dcs::win::ModuleFromAddress(moduleAddress)));
        const std::string tlb = "TypeLib\\" + libId + "\\1.0";
        if (!Write(tlb, "", kTypeLibHelp) || !Write(tlb + "\\409\\win32", "", path) ||
            !Write(tlb + "\\FLAGS", "", "0") || !Write(tlb + "\\HELPDIR", "", Folder(path)))
            return TYPE_E_REGISTRYACCESS;
        return S_OK;
    });
}

HRESULT UnregisterProxyServer()
{
    return WithSystemLocale([]() -> HRESULT {
        // This result alone is returned: the tree deletions run even when it is a failure, and a
        // key that is already gone does not make the removal fail.
        const HRESULT hr = dcs::com::UnregisterServerClasses(kClasses, std::size(kClasses));
        RegDeleteTreeA(HKEY_CLASSES_ROOT, ("TypeLib\\" + GuidToString(LIBID_ZDcs_psi)).c_str());
        // The AppID script's removal.
        RegDeleteTreeA(HKEY_CLASSES_ROOT, ("AppID\\" + GuidToString(APPID_ZDcs_psi)).c_str());
        RegDeleteTreeA(HKEY_CLASSES_ROOT, kAppKey);
        return hr;
    });
}

} // namespace dcs::proxy
