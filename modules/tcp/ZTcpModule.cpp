// The library module ZTcp: its start, its class object and its registration.
#include "foundation/StdText.h"
#include "modules/framework/ModuleServer.h"
#include "modules/tcp/MainThread.h"
#include "modules/tcp/TcpObj.h"
#include "platform/ui/WinUser.h"
#include "platform/win/VersionInfo.h"

// Ties the TCP module to the shared module framework. The static theApp, built while the library
// loads, hands over the server factory, the class data in kServer and two callbacks, one making
// the main thread and one showing the information box. The entry points at the end work from the
// same kServer and anchor address.
DCS_VERSION_INFO(.productName = "ZTcp", .productVersion = "1.0.3", .fileVersion = {1, 0, 3, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "Zarvo TCP Interface Module", .internalName = "ZTcp",
                 .originalFilename = "ZTcp.DLL", .isLibrary = true);

namespace
{

const tagModuleServer kServer = {
    tagModuleBuild::Tcp,
    CLSID_ZTcpZarvoExtItf,
    LIBID_ZTCPLib,
    "Zarvo DCS (internal) - ZarvoExtItf Class (TCP/IP)",
    kZTcpProgIdVersion,
    kZTcpProgId,
    "Zarvo DCS (internal) - TCP Interface Module (ZTcp.dll), Type Library Version 1.0",
};

// String 100 of the module's string table.
constexpr const char* kCaption = "Zarvo TCP Interface Module";

std::unique_ptr<IModuleMainThread> CreateMainThread()
{
    return std::make_unique<CMainThread>();
}

HRESULT ShowInfo(LONG hParentWnd)
{
    std::string text;
    CStdText::GetText("Text", "IDS_NO_INFOS", text);
    // The handle arrives as a 32-bit LONG and is widened through LONG_PTR to pointer size before
    // the cast.
    MessageBox(reinterpret_cast<HWND>(static_cast<LONG_PTR>(hParentWnd)), text.c_str(), kCaption, MB_OK);
    return S_OK;
}

const void* ModuleAnchor()
{
    return reinterpret_cast<const void*>(&CreateMainThread);
}

class CZTcpApp
{
  public:
    CZTcpApp()
    {
        // An exception leaving the constructor of a static object would end the loading process,
        // so none gets past here.
        try {
            SetTcpServerFactory(CTcpObj::Create);
            StartModuleLibrary(kServer, ModuleAnchor(), {CreateMainThread, ShowInfo});
        } catch (...) {
        }
    }
};
const CZTcpApp theApp;

} // namespace

DCS_MODULE_ENTRY_POINTS(kServer, ModuleAnchor())
