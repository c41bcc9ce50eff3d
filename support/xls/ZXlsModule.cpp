// The library module ZXls: its start, its class objects and its registration.
#include "platform/com/ComObject.h"
#include "platform/win/Paths.h"
#include "platform/win/Registry.h"
#include "platform/win/RegistryKeys.h"
#include "platform/win/VersionInfo.h"
#include "support/common/CodePageTable.h"
#include "support/xls/AppErr.h"
#include "support/xls/XlsFileInfo.h"
#include "support/xls/XlsObj.h"

#include <string>

// productVersion and fileVersion state the same number in two forms, so they change together.
DCS_VERSION_INFO(.productName = "ZXls", .productVersion = "1.0.5", .fileVersion = {1, 0, 5, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "ZXls Module", .internalName = "ZXls",
                 .originalFilename = "ZXls.DLL", .isLibrary = true);

// extern "C" keeps the plain names by which a loader looks up the entry points, and default
// visibility exports them even if the build hides symbols.
#define ZXLS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
HRESULT CreateXlsObj(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CXlsObj::CreateInstance(pUnkOuter, riid, ppv);
}
HRESULT CreateXlsFileInfo(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CXlsFileInfo::CreateInstance(pUnkOuter, riid, ppv);
}

// Class lookup, registration and unregistration all walk this table. The first versioned ProgID
// equals CXlsObj::PROGID, the source name in error information, so the two have to stay alike.
const dcs::com::ServerClass kClasses[] = {
    {CLSID_XlsObj, "XlsObj Class", "ZXls.XlsObj.1", "ZXls.XlsObj", "Both", CreateXlsObj},
    {CLSID_XlsFileInfo, "XlsFileInfo Class", "ZXls.XlsFileInfo.1", "ZXls.XlsFileInfo", "Both", CreateXlsFileInfo},
};
constexpr std::size_t kClassCount = sizeof kClasses / sizeof kClasses[0];

// Any address inside this library will do: it lets ModuleFromAddress find this module and not the
// program that loaded it.
const void* ModuleAnchor()
{
    return reinterpret_cast<const void*>(&CreateXlsObj);
}

// The application object: the library's start when it is loaded.
class CZXlsApp
{
  public:
    CZXlsApp()
    {
        // The constructor runs during static initialization, where an escaping exception would end
        // the process. If InitLibrary throws, the code-page table is not loaded either.
        try {
            CAppErr::InitLibrary(dcs::win::ModuleFromAddress(ModuleAnchor()));
            dcs::support::LoadCodePageTable();
        } catch (...) {
            // Registry or module problems leave the built-in tables.
        }
    }
};
const CZXlsApp theApp;

// Keys of the type library and of the dual interface.
std::string TypeLibKey()
{
    return "TypeLib\\" + GuidToString(LIBID_ZXLSLib);
}
std::string InterfaceKey()
{
    return "Interface\\" + GuidToString(IID_IXlsObj);
}

using dcs::win::CreateEmptyClassesKey;

// Writes the keys of the type library and the interface, then links each class to the library. The
// first failed write stops the rest through the && chain and gives SELFREG_E_CLASS; keys already
// written stay.
HRESULT RegisterTypeLibrary()
{
    const std::string path = dcs::win::ModuleFileName(dcs::win::ModuleFromAddress(ModuleAnchor()));
    // Either kind of slash counts, so C:\lib\ZXls.DLL gives C:\lib. A path without a slash gives
    // an empty HELPDIR.
    const std::size_t sep = path.find_last_of("\\/");
    const std::string dir = sep == std::string::npos ? std::string() : path.substr(0, sep);
    const std::string libid = GuidToString(LIBID_ZXLSLib);
    const std::string lib = TypeLibKey() + "\\1.0";
    bool ok = RegWriteString(HKEY_CLASSES_ROOT, lib, "", "ZXls 1.0 Type Library") &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\FLAGS", "", "0") &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\HELPDIR", "", dir) &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\0\\win32", "", path) &&
              RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey(), "", "IXlsObj") &&
              RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey() + "\\TypeLib", "", libid) &&
              RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey() + "\\TypeLib", "Version", "1.0");
    for (const auto& c : kClasses)
        ok = ok && RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(c.clsid) + "\\TypeLib", "", libid);
    // The key carries no value; its presence marks the class as usable through automation.
    ok = ok && CreateEmptyClassesKey("CLSID\\" + GuidToString(CLSID_XlsObj) + "\\Programmable");
    return ok ? S_OK : SELFREG_E_CLASS;
}
} // namespace

ZXLS_EXPORT HRESULT DllCanUnloadNow()
{
    return dcs::com::module::CanUnloadNow();
}

ZXLS_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    return dcs::com::module::GetServerClassObject(kClasses, kClassCount, rclsid, riid, ppv);
}

ZXLS_EXPORT HRESULT DllRegisterServer()
{
    // The code-page values first; their failures do not count.
    try {
        // Caught separately, so that a failure here cannot keep the classes from being registered.
        dcs::support::RegisterCodePageTable();
    } catch (...) {
    }
    HRESULT hr = dcs::com::RegisterServerClasses(ModuleAnchor(), kClasses, kClassCount);
    // Follows only after the classes are registered, and its own failure becomes the result of the
    // call without undoing them.
    if (SUCCEEDED(hr)) hr = RegisterTypeLibrary();
    return hr;
}

ZXLS_EXPORT HRESULT DllUnregisterServer()
{
    // The code-page key stays: it holds the installation's settings.
    const HRESULT hr = dcs::com::UnregisterServerClasses(kClasses, kClassCount);
    // The results of both deletions are ignored: keys that are already gone do not turn the call
    // into a failure, and only the classes' result is returned.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, TypeLibKey().c_str());
    RegDeleteTreeA(HKEY_CLASSES_ROOT, InterfaceKey().c_str());
    return hr;
}
