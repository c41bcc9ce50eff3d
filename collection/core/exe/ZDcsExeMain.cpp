// ZDcsExe: the collection service as a program and COM local server.
//
//   ZDcsExe [/RegServer | /UnregServer | -Embedding]
//
// Reads ZDcs.ini beside the program; without it the program ends and registers nothing.
// /RegServer and /UnregServer write or remove the registry entries and end; -Embedding (COM
// started the program) writes nothing; without a switch the entries are written and the
// program runs. It runs until the HMI runtime releases its service object.
//
// With a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set) the main window is shown
// (Qt), minimised at start; without one the window's logic runs headless. The service is the
// same in both: the Qt event loop serves the main thread's queue (the calls into its apartment,
// the window's timer and messages) as the headless loop does, and WM_QUIT ends either.
#include "collection/core/CoreTrace.h"
#include "collection/core/DcsNetConnectItf.h"
#include "collection/core/DcsThread.h"
#include "collection/core/MainDlg.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/ZDcsExeApp.h"
#include "collection/machinedata/DataObjFactories.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/ShiftCtrl.h"
#include "foundation/Trace.h"
#include "platform/hmi/VisiWinProxies.h"
#include "platform/win/Messages.h"
#include "platform/win/VersionInfo.h"

#ifdef DCS_ZDCSEXE_QT
#include "collection/core/exe/ZDcsExeQt.h"
#endif

#include <optional>

// The service of both builds (ZDcs carries the same version): it answers the system item TIME,
// which data servers read from services of version 1.3.0.2 on.
DCS_VERSION_INFO(.productName = "Zarvo DCS", .productVersion = "4.1.0.7", .fileVersion = {4, 1, 0, 7},
                 .companyName = "Zarvo & Co", .fileDescription = "Zarvo Data Collection System (DCS)",
                 .internalName = "ZDcsExe", .originalFilename = "ZDcsExe.EXE", .language = 0x0409, .codePage = 0x04b0);

namespace
{

void TraceToWindow(const char* pszText)
{
    TraceOut("%s", pszText);
}

// The message loop of the main thread, on the Qt view or headless (the local server's loop).
// Both end at the first WM_QUIT of the main thread's queue and answer its exit code.
class CMessageLoop
{
  public:
    explicit CMessageLoop(bool bQt) : m_bQt(bQt) {}

    bool IsQt() const { return m_bQt; }
    // No view could be opened: the program runs headless.
    void SetHeadless() { m_bQt = false; }

    int Run(CZDcsExeApp& app)
    {
#ifdef DCS_ZDCSEXE_QT
        if (m_bQt) {
            if (m_nQuitCode) return *m_nQuitCode; // WM_QUIT met in a dialog's loop during start-up
            m_bRunning = true;
            // The program serves its queue itself, so that the service does not depend on the
            // view's window (which its close box may take away).
            const int nResult =
                dcs::zdcsexe::RunQtMessageLoop(static_cast<int>(PUMP_MS), [this](int nExitCode) { Quit(nExitCode); });
            m_bRunning = false;
            return m_nQuitCode.value_or(nResult);
        }
#endif
        return app.Run();
    }

    // WM_QUIT came (through the program's pump or the view's): leave the loop.
    void Quit(int nExitCode)
    {
        if (m_nQuitCode) return;
        m_nQuitCode = nExitCode;
#ifdef DCS_ZDCSEXE_QT
        if (m_bRunning) dcs::zdcsexe::QuitQtMessageLoop(nExitCode);
#endif
    }

  private:
    static constexpr UINT PUMP_MS = USER_TIMER_MINIMUM;
    bool m_bQt;
    [[maybe_unused]] bool m_bRunning = false; // used with Qt only
    std::optional<int> m_nQuitCode;
};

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
    // global.xls with the shift control, the machines of the installation and their data objects.
    InstallShiftControlFactories();
    InstallMachineDataFactories();
    InstallDataObjFactories();
    InstallMachineFiles();
    dcs::trace::InstallTraceHooks();
    SetCoreTraceHook(&TraceToWindow);
    const bool bQt =
#ifdef DCS_ZDCSEXE_QT
        dcs::zdcsexe::DisplayWanted();
#else
        false;
#endif
#ifdef DCS_ZDCSEXE_QT
    if (bQt) dcs::zdcsexe::EnsureQtApplication();
#endif
    int nResult = 0;
    // The request table of the clients' links, for the life of the program: the client
    // connections enter their requests here from the first ConnectToDcs on.
    CServerRequestList requestTable;
    {
        CZDcsExeApp app;
        CMessageLoop loop(bQt);
        std::unique_ptr<CMainDlg> spMainDlg;
        std::unique_ptr<CMainDlgViewHandle> spView;
        app.m_fnCreateMainWindow = [&] {
            spMainDlg = CreateDcsMainWindow();
            if (spMainDlg == nullptr) return false;
            if (loop.IsQt()) {
                CMainDlgObserver* pObserver = nullptr;
                spView = OpenMainDlgView(*spMainDlg, &pObserver, [&loop](int nExitCode) { loop.Quit(nExitCode); });
                if (spView != nullptr)
                    spMainDlg->SetObserver(pObserver);
                else
                    loop.SetHeadless();
            }
            return true;
        };
        app.m_fnDestroyMainWindow = [&] {
            // The service thread stops first; the view goes with the window.
            if (spMainDlg != nullptr) {
                spMainDlg->Destroy();
                spMainDlg->SetObserver(nullptr);
            }
            spView.reset();
            DestroyDcsMainWindow(spMainDlg);
        };
        const bool bRun = app.InitInstance(argc, argv);
        if (bRun) {
            nResult = loop.Run(app);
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
