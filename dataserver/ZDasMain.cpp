// ZDas: the Zarvo Data Server, a program with a main window that is a COM local server.
//
//   ZDas                 runs until its window closes (started by hand or by COM, -Embedding)
//   ZDas -RegServer      writes the registry entries and ends
//   ZDas /UnregServer    removes them and ends
//
// SIGINT and SIGHUP close the main window as its Exit command does; SIGTERM is Windows ending
// the session (program state 0x8000, no trace output, the modules hear of a system shutdown).
#include "collection/core/DcsNetItf.h"
#include "dataserver/MainFrame.h"
#include "dataserver/VBComItfDefs.h"
#include "dataserver/ZDasApp.h"
#include "dataserver/ZDasNetItf.h"
#include "dataserver/ZDasQt.h"
#include "foundation/Trace.h"
#include "platform/win/Messages.h"
#include "platform/win/VersionInfo.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>

DCS_VERSION_INFO(.productName = "Zarvo Data Server", .productVersion = "3.1.0.0", .fileVersion = {3, 1, 0, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "Zarvo Data Server", .internalName = "ZDas",
                 .originalFilename = "ZDas.EXE", .language = 0x0409, .codePage = 0x04b0);

namespace
{

// Turns the ending signals into closes of the main window; SIGUSR2 ends the thread.
class CSignalCloser
{
  public:
    explicit CSignalCloser(CZDasApp& app) : m_app(app)
    {
        sigemptyset(&m_set);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR2})
            sigaddset(&m_set, s);
        pthread_sigmask(SIG_BLOCK, &m_set, nullptr); // every later thread inherits the mask
        m_thread = std::thread([this] {
            for (;;) {
                int sig = 0;
                if (sigwait(&m_set, &sig) != 0) continue;
                if (sig == SIGUSR2) {
                    if (m_bStopping.load()) return;
                    continue;
                }
                m_app.RequestClose(sig == SIGTERM);
            }
        });
    }
    ~CSignalCloser()
    {
        m_bStopping.store(true);
        pthread_kill(m_thread.native_handle(), SIGUSR2);
        m_thread.join();
    }
    CSignalCloser(const CSignalCloser&) = delete;
    CSignalCloser& operator=(const CSignalCloser&) = delete;

  private:
    CZDasApp& m_app;
    sigset_t m_set;
    std::atomic<bool> m_bStopping{false};
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    // The ending signals are held from the first moment: one that comes during the start waits
    // for the closer instead of ending the program unclean.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR2})
        sigaddset(&ending, s);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::string strCommandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) strCommandLine += ' ';
        strCommandLine += argv[i];
    }
    // Errors and the worker threads' lines go to the trace window as the trace flags say.
    dcs::trace::InstallTraceHooks();
    // The connections call collection services in other processes and are called back.
    dcs::collection::RegisterDcsNetProxies();
    dcs::dataserver::RegisterZDasNetComProxy();
    // User programs call VBComItf from their processes and hear its events.
    dcs::dataserver::RegisterVBComProxies();
    // With a display the main window shows its view (Qt); without one only its model runs.
#ifdef DCS_ZDAS_QT
    const bool bQt = dcs::zdas::DisplayWanted();
    if (bQt) dcs::zdas::EnsureQtApplication();
#else
    const bool bQt = false;
#endif
    CZDasApp app;
    int nExitCode = 0;
    {
        std::unique_ptr<CMainFrameViewHandle> spView;
        CMainFrame* pFrame = nullptr;
        app.SetMainWindowHook([&](CMainFrame& frame) {
            if (!bQt) return;
            CMainFrameObserver* pObserver = nullptr;
            spView = OpenMainFrameView(frame, &pObserver, [](int nCode) {
#ifdef DCS_ZDAS_QT
                dcs::zdas::QuitQtMessageLoop(nCode);
#else
                (void)nCode;
#endif
            });
            if (spView != nullptr) {
                frame.SetObserver(pObserver);
                pFrame = &frame;
            }
        });
        CSignalCloser closer(app);
        if (app.InitInstance(strCommandLine)) {
#ifdef DCS_ZDAS_QT
            // The program serves the main thread's queue itself; the view only shows it.
            if (spView != nullptr)
                dcs::zdas::RunQtMessageLoop(USER_TIMER_MINIMUM, [](int nCode) { dcs::zdas::QuitQtMessageLoop(nCode); });
            else
#endif
                app.Run();
        }
        if (pFrame != nullptr) pFrame->SetObserver(nullptr);
        spView.reset();
        nExitCode = app.ExitInstance();
    }
    return nExitCode;
}
