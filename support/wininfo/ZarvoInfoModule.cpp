// The library module ZarvoInfo: its class objects and its registration.
#include "platform/com/ComObject.h"
#include "platform/win/Paths.h"
#include "platform/win/Registry.h"
#include "platform/win/RegistryKeys.h"
#include "platform/win/VersionInfo.h"
#include "support/common/CodePageTable.h"
#include "support/wininfo/StringConversion.h"
#include "support/wininfo/WinInfo.h"

#include <string>

// Gives COM the four entry points of an in-process server and feeds them from one class table, so
// creation, registration and removal work on the same two classes. DllGetClassObject hands the
// table to the shared module code. DllRegisterServer writes the code-page values, then the
// classes, then the type library and interface keys, and DllUnregisterServer works from the same
// class and interface tables.
DCS_VERSION_INFO(.productName = "ZarvoInfo", .productVersion = "1, 0, 11, 0", .fileVersion = {1, 0, 11, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "ZarvoInfo Module", .internalName = "ZarvoInfo",
                 .originalFilename = "ZarvoInfo.DLL", .isLibrary = true);

// C linkage keeps the names unmangled and default visibility keeps them exported even if the build
// hides symbols, so a loader can find them by name.
#define ZARVOINFO_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

HRESULT CreateWinInfo(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CWinInfo::CreateInstance(pUnkOuter, riid, ppv);
}
HRESULT CreateStringConversion(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CStringConversion::CreateInstance(pUnkOuter, riid, ppv);
}

// A class must have a row here to be created, registered and removed. "Apartment" makes COM run
// its objects in a single-threaded apartment.
const dcs::com::ServerClass kClasses[] = {
    {CLSID_WinInfo, "WinInfo Class", ZARVOINFO_WININFO_PROGID, ZARVOINFO_WININFO_VI_PROGID, "Apartment", CreateWinInfo},
    {CLSID_StringConversion, "StringConversion Class", ZARVOINFO_STRINGCONVERSION_PROGID,
     ZARVOINFO_STRINGCONVERSION_VI_PROGID, "Apartment", CreateStringConversion},
};
constexpr std::size_t kClassCount = sizeof kClasses / sizeof kClasses[0];

struct InterfaceName {
    IID iid;
    const char* name;
};
// Registration and removal both loop over this table, so a new interface needs only a row here.
const InterfaceName kInterfaces[] = {{IID_IWinInfo, "IWinInfo"}, {IID_IStringConversion, "IStringConversion"}};

// The address of a function in this library, which leads to the library's own file rather than to
// the program that loaded it.
const void* ModuleAnchor()
{
    return reinterpret_cast<const void*>(&CreateWinInfo);
}

std::string TypeLibKey()
{
    return "TypeLib\\" + GuidToString(LIBID_ZARVOINFOLib);
}
std::string InterfaceKey(const InterfaceName& i)
{
    return "Interface\\" + GuidToString(i.iid);
}

using dcs::win::CreateEmptyClassesKey;

// The type library's keys, the dual interfaces' and the classes' TypeLib; StringConversion is
// marked 'Programmable', WinInfo is not.
HRESULT RegisterTypeLibrary()
{
    const std::string path = dcs::win::ModuleFileName(dcs::win::ModuleFromAddress(ModuleAnchor()));
    const std::size_t sep = path.find_last_of("\\/");
    // The directory without its last separator: "/opt/x/lib.so" gives "/opt/x". A path with no
    // separator gives an empty text.
    const std::string dir = sep == std::string::npos ? std::string() : path.substr(0, sep);
    const std::string libid = GuidToString(LIBID_ZARVOINFOLib);
    const std::string lib = TypeLibKey() + "\\1.0";
    // The chain of && stops at the first failed write, and ok carries that failure through the
    // loops below, so nothing more is written. Keys written before it stay.
    bool ok = RegWriteString(HKEY_CLASSES_ROOT, lib, "", "ZarvoInfo 1.0 Typbibliothek") &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\FLAGS", "", "0") &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\HELPDIR", "", dir) &&
              RegWriteString(HKEY_CLASSES_ROOT, lib + "\\0\\win32", "", path);
    for (const InterfaceName& i : kInterfaces)
        ok = ok && RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey(i), "", i.name) &&
             RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey(i) + "\\TypeLib", "", libid) &&
             RegWriteString(HKEY_CLASSES_ROOT, InterfaceKey(i) + "\\TypeLib", "Version", "1.0");
    for (const auto& c : kClasses)
        ok = ok && RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(c.clsid) + "\\TypeLib", "", libid);
    ok = ok && CreateEmptyClassesKey("CLSID\\" + GuidToString(CLSID_StringConversion) + "\\Programmable");
    // Whichever write failed, the caller gets this one code.
    return ok ? S_OK : SELFREG_E_CLASS;
}

} // namespace

ZARVOINFO_EXPORT HRESULT DllCanUnloadNow()
{
    return dcs::com::module::CanUnloadNow();
}

ZARVOINFO_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    // The code-page table starts as the built-in pairs; GetCodePage reads the registry when it
    // misses.
    return dcs::com::module::GetServerClassObject(kClasses, kClassCount, rclsid, riid, ppv);
}

ZARVOINFO_EXPORT HRESULT DllRegisterServer()
{
    // The code-page values first; their failures do not count.
    try {
        dcs::support::RegisterCodePageTable();
    } catch (...) {
    }
    HRESULT hr = dcs::com::RegisterServerClasses(ModuleAnchor(), kClasses, kClassCount);
    // Runs only after the classes are registered; a failure there is returned as it is.
    if (SUCCEEDED(hr)) hr = RegisterTypeLibrary();
    return hr;
}

ZARVOINFO_EXPORT HRESULT DllUnregisterServer()
{
    // The code-page key stays: it holds the installation's settings.
    const HRESULT hr = dcs::com::UnregisterServerClasses(kClasses, kClassCount);
    // The results of the deletions are dropped, so a key that is already gone does not turn the
    // removal into a failure; hr speaks for the classes alone.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, TypeLibKey().c_str());
    for (const InterfaceName& i : kInterfaces)
        RegDeleteTreeA(HKEY_CLASSES_ROOT, InterfaceKey(i).c_str());
    return hr;
}
