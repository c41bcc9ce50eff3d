// The in-process server ZVisuMdb: class VisuTextObj, its registration and the library's start
// and end.
#include "platform/com/ComObject.h"
#include "platform/win/Registry.h"
#include "platform/win/VersionInfo.h"
#include "support/common/DaoThread.h"
#include "support/texts/Mdb.h"
#include "support/texts/VisuTextObj.h"

#include <chrono>
#include <thread>

DCS_VERSION_INFO(.productName = "ZVisuMdb Module", .productVersion = "1.0.7", .fileVersion = {1, 0, 7, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "ZVisuMdb Module", .internalName = "ZVisuMdb",
                 .originalFilename = "ZVisuMdb.DLL", .isLibrary = true);

// C linkage keeps the names unmangled, so a loader can find them with dlsym by their plain names.
#define DCS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

const dcs::com::ServerClass kClasses[] = {
    {CLSID_VisuTextObj, "Zarvo & Co, VisuTextObj Class", ZVISUMDB_PROGID, ZVISUMDB_VI_PROGID, "Both",
     &CVisuTextObj::CreateInstance},
};

// At unload the library waits for its worker threads (100 ms steps, at most 10 s).
struct LibraryEnd {
    ~LibraryEnd()
    {
        // The count is looked at before each sleep, so an unload with no thread left does not wait
        // at all. After 100 rounds the unload goes on even if a thread is still registered.
        for (int i = 0; i < 100 && CDaoThread::GetRegisteredCount(CMdb::DaoThreadForm()) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
} g_libraryEnd;

} // namespace

DCS_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    // Runs before the factory is handed out, so the error texts and the code-page table are in
    // place for its first object.
    CVisuTextObj::InitLibrary();
    return dcs::com::module::GetServerClassObject(kClasses, std::size(kClasses), rclsid, riid, ppv);
}

DCS_EXPORT HRESULT DllCanUnloadNow()
{
    return dcs::com::module::CanUnloadNow();
}

DCS_EXPORT HRESULT DllRegisterServer()
{
    CVisuTextObj::InitLibrary();
    HRESULT hr = dcs::com::RegisterServerClasses(reinterpret_cast<const void*>(&DllGetClassObject), kClasses,
                                                 std::size(kClasses));
    if (FAILED(hr)) return hr;
    const std::string clsid = GuidToString(CLSID_VisuTextObj);
    const std::string libid = GuidToString(LIBID_ZVISUMDBLib);
    // The chain stops at the first write that fails; keys written before it stay, and the caller
    // gets SELFREG_E_CLASS.
    const bool ok = RegWriteString(HKEY_CLASSES_ROOT, ZVISUMDB_VI_PROGID, "", "VisuTextObj Class") &&
                    RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\Programmable", "", "") &&
                    RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\TypeLib", "", libid) &&
                    RegWriteString(HKEY_CLASSES_ROOT, "TypeLib\\" + libid + "\\1.0", "", "ZVisuMdb 1.0 Typbibliothek");
    return ok ? S_OK : SELFREG_E_CLASS;
}

DCS_EXPORT HRESULT DllUnregisterServer()
{
    // Takes the whole library key with every version under it, not just 1.0. The result is
    // dropped, so a missing key does not keep the classes from being unregistered.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("TypeLib\\" + GuidToString(LIBID_ZVISUMDBLib)).c_str());
    return dcs::com::UnregisterServerClasses(kClasses, std::size(kClasses));
}
