// ZDcsExe: the collection service as a program and COM local server.
//
//   ZDcsExe [/RegServer | /UnregServer | -Embedding]
//
// Reads ZDcs.ini beside the program; without it the program ends and registers nothing.
// /RegServer and /UnregServer write or remove the registry entries and end; -Embedding (COM
// started the program) writes nothing; without a switch the entries are written and the
// program runs. It runs until the HMI runtime releases its service object.
#include "collection/core/CoreTrace.h"
#include "collection/core/DcsNetConnectItf.h"
#include "collection/core/DcsThread.h"
#include "collection/core/ZDcsExeApp.h"
#include "collection/machinedata/MachineDataObj.h"
#include "foundation/Trace.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/win/VersionInfo.h"

DCS_VERSION_INFO(.productName = "Zarvo DCS", .productVersion = "1.2.0.0", .fileVersion = {1, 2, 0, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "Zarvo Data Collection System (DCS)",
                 .internalName = "ZDcsExe", .originalFilename = "ZDcsExe.EXE", .language = 0x0409, .codePage = 0x04b0);

namespace
{

void TraceToWindow(const char* pszText)
{
    TraceOut("%s", pszText);
}

} // namespace

int main(int argc, char** argv)
{
    dcs::hmi::RegisterVisiWinProxies();
    // The data servers' interfaces, and the client-connection classes of the object map.
    dcs::collection::RegisterDcsNetProxies();
    dcs::dataserver::RegisterZDasNetComProxy();
    AddDcsObjectMapEntry({kDcsNetServerClasses[0], "DcsNetComItf Class"});
    AddDcsObjectMapEntry({kDcsNetServerClasses[1], "DcsNetConnectItf Class"});
    AddDcsTypeLibInterface(dcs::IidOf<IDcsNetConnect>::value, "IDcsNetConnect");
    AddDcsTypeLibInterface(dcs::IidOf<IDcsNetCom>::value, "IDcsNetCom");
    // The machines of the installation and their data objects.
    InstallMachineDataFactories();
    dcs::trace::InstallTraceHooks();
    SetCoreTraceHook(&TraceToWindow);
    int nResult = 0;
    {
        CZDcsExeApp app;
        std::unique_ptr<CMainDlg> spMainDlg;
        app.m_fnCreateMainWindow = [&spMainDlg] { return (spMainDlg = CreateDcsMainWindow()) != nullptr; };
        app.m_fnDestroyMainWindow = [&spMainDlg] { DestroyDcsMainWindow(spMainDlg); };
        const bool bRun = app.InitInstance(argc, argv);
        if (bRun) {
            nResult = app.Run();
        } else {
            // A registration switch ends start-up on purpose; anything else is a failed start.
            const bool bSwitch = app.m_nCommand == dcs::com::ServerCommand::RegServer ||
                                 app.m_nCommand == dcs::com::ServerCommand::UnregServer;
            nResult = bSwitch && ::WaitForSingleObject(app.m_hInitDone, 0) == WAIT_OBJECT_0 ? 0 : 1;
        }
        const int nExit = app.ExitInstance();
        if (nResult == 0) nResult = nExit;
    }
    SetCoreTraceHook(nullptr);
    dcs::trace::ResetTraceClient();
    return nResult;
}
