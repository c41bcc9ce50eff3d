// The library module ZDde: its start, its class object and its registration.
#include "modules/dde/DdeInfo.h"
#include "modules/dde/MainThread.h"
#include "modules/framework/ModuleServer.h"
#include "platform/win/VersionInfo.h"

DCS_VERSION_INFO(.productName = "ZDde", .productVersion = "1.0.6", .fileVersion = {1, 0, 6, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "Zarvo DDE Interface Module", .internalName = "ZDde",
                 .originalFilename = "ZDde.DLL", .isLibrary = true);

namespace
{

const tagModuleServer kServer = {
    tagModuleBuild::Dde,
    CLSID_ZDdeZarvoExtItf,
    LIBID_ZDDELib,
    "Zarvo DCS (internal) - ZarvoExtItf Class",
    kZDdeProgIdVersion,
    kZDdeProgId,
    "Zarvo DCS (internal) - DDE Interface Module (ZDde.dll), Type Library Version 1.0",
};

std::unique_ptr<IModuleMainThread> CreateMainThread()
{
    return std::make_unique<CMainThread>();
}

// The information sheet, shown by the library's window layer when the program has a screen.
HRESULT ShowInfo(LONG)
{
    return ShowDdeInfoSheet(CMainThread::GetThis());
}

const void* ModuleAnchor()
{
    return reinterpret_cast<const void*>(&CreateMainThread);
}

class CZDdeApp
{
  public:
    CZDdeApp()
    {
        try {
            StartModuleLibrary(kServer, ModuleAnchor(), {CreateMainThread, ShowInfo});
        } catch (...) {
        }
    }
};
const CZDdeApp theApp;

} // namespace

DCS_MODULE_ENTRY_POINTS(kServer, ModuleAnchor())
