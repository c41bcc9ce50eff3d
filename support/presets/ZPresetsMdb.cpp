// The in-process server ZPresetsMdb: class PresetDefs, its registration and the library's start
// and end.
#include "platform/com/ComObject.h"
#include "platform/win/Registry.h"
#include "platform/win/VersionInfo.h"
#include "support/presets/DefsMdb.h"
#include "support/presets/PresetDefs.h"

#include <chrono>
#include <thread>

// Exposes the class PresetDefs through the four standard COM entry points of an in-process server,
// with one class table behind creation, registration and unregistration. A request for a class
// object first sets up the library's shared state and then searches the table. Registration writes
// the class entries before the type library keys. A static object holds up the end of the library
// while worker threads are still registered.
DCS_VERSION_INFO(.productName = "ZPresetsMdb Module", .productVersion = "1.0.10", .fileVersion = {1, 0, 10, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "ZPresetsMdb Module", .internalName = "ZPresetsMdb",
                 .originalFilename = "ZPresetsMdb.DLL", .isLibrary = true);

#define DCS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

const dcs::com::ServerClass kClasses[] = {
    {CLSID_PresetDefs, "Zarvo & Co, PresetDefs Class", ZPRESETSMDB_PROGID, ZPRESETSMDB_VI_PROGID, "Both",
     &CPresetDefs::CreateInstance},
};

// At unload the library waits for worker threads that were left running (at most 10 s).
struct LibraryEnd {
    ~LibraryEnd()
    {
        // The count is tested before each sleep, so with no registered thread the loop ends at
        // once; 100 rounds of 100 ms give the limit.
        for (int i = 0; i < 100 && CDaoThread::GetRegisteredCount(CDefsMdb::DaoThreadForm()) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
} g_libraryEnd;

} // namespace

DCS_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    CPresetDefs::InitLibrary();
    return dcs::com::module::GetServerClassObject(kClasses, std::size(kClasses), rclsid, riid, ppv);
}

DCS_EXPORT HRESULT DllCanUnloadNow()
{
    return dcs::com::module::CanUnloadNow();
}

DCS_EXPORT HRESULT DllRegisterServer()
{
    HRESULT hr = dcs::com::RegisterServerClasses(reinterpret_cast<const void*>(&DllGetClassObject), kClasses,
                                                 std::size(kClasses));
    if (FAILED(hr)) return hr;
    const std::string clsid = GuidToString(CLSID_PresetDefs);
    const std::string libid = GuidToString(LIBID_ZPRESETSMDBLib);
    // The chain stops at the first write that fails; what was written before it stays in the
    // registry.
    const bool ok =
        RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\Programmable", "", "") &&
        RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\TypeLib", "", libid) &&
        RegWriteString(HKEY_CLASSES_ROOT, "TypeLib\\" + libid + "\\1.0", "", "ZPresetsMdb 1.0 Typbibliothek");
    return ok ? S_OK : SELFREG_E_CLASS;
}

DCS_EXPORT HRESULT DllUnregisterServer()
{
    // The result is not looked at, so a TypeLib key that is already gone does not make
    // unregistration fail.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("TypeLib\\" + GuidToString(LIBID_ZPRESETSMDBLib)).c_str());
    return dcs::com::UnregisterServerClasses(kClasses, std::size(kClasses));
}
