// TraceView: the trace window program, a COM local server of the class DbgItf.
//
// With a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set) the window is shown (Qt),
// minimised at start; without one the window's logic runs headless and the program still logs.
// Started by COM (-Embedding) it ends 5 s after its last client is gone; started by hand it
// runs until its window is closed. SIGTERM, SIGINT and SIGHUP close the window as Exit does.
// Lines still queued for the log when the window closes are written before the program ends.
#include "platform/com/Com.h"
#include "platform/com/LocalServer.h"
#include "platform/ui/Headless.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Environment.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"
#include "platform/win/VersionInfo.h"
#include "support/trace/DbgItf.h"
#include "support/trace/MainWin.h"
#include "support/trace/ShutdownMonitor.h"
#include "support/trace/TraceSettings.h"

#ifdef DCS_TRACEVIEW_QT
#include "platform/ui/qt/QtView.h"
#include "support/trace/qt/TraceViewQt.h"

#include <QApplication>
#include <QMetaObject>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

DCS_VERSION_INFO(.productName = "TraceView", .productVersion = "1.0.0.1", .fileVersion = {1, 0, 0, 1},
                 .companyName = "Zarvo & Co", .fileDescription = "TraceView", .internalName = "TraceView",
                 .originalFilename = "TraceView.EXE", .language = 0x0000, .codePage = 0x04b0);

namespace
{

constexpr DWORD kIdleTimeOutMs = 5000;

// The message loop of the program, on the Qt view or headless.
class CMessageLoop
{
  public:
    explicit CMessageLoop(bool bQt) : m_bQt(bQt) {}

    // Runs until Quit(); the headless loop serves the window's timer itself.
    void Run(CMainWin& win)
    {
#ifdef DCS_TRACEVIEW_QT
        if (m_bQt) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (m_bQuit) return;
                m_bRunning = true;
            }
            dcs::ui::qt::RunMessageLoop();
            return;
        }
#endif
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_bQuit) {
            m_wake.wait_for(lock, std::chrono::milliseconds(CMainWin::TIMER_MS));
            if (m_bQuit || win.m_hWnd == nullptr) break;
            lock.unlock();
            win.OnTimer(CMainWin::TIMER_ID);
            lock.lock();
        }
    }

    // From any thread: close the window (as its Exit button does) on the window's thread.
    void RequestClose(CMainWin& win)
    {
#ifdef DCS_TRACEVIEW_QT
        if (m_bQt) {
            QMetaObject::invokeMethod(
                qApp, [&win] { win.OnClose(); }, Qt::QueuedConnection);
            return;
        }
#endif
        Quit();
    }

    // The window has closed: leave the loop.
    void Quit()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bQuit = true;
#ifdef DCS_TRACEVIEW_QT
        if (m_bQt && m_bRunning) dcs::ui::qt::QuitMessageLoop(0);
#endif
        m_wake.notify_all();
    }

  private:
    bool m_bQt;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bQuit = false;
    bool m_bRunning = false;
};

// Waits for the signals that end the program and hands them to the current handler;
// SIGUSR2 ends the waiting thread itself.
class CSignalThread
{
  public:
    CSignalThread()
    {
        sigemptyset(&m_set);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR2})
            sigaddset(&m_set, s);
        pthread_sigmask(SIG_BLOCK, &m_set, nullptr); // inherited by every thread started later
        m_thread = std::thread([this] {
            for (;;) {
                int sig = 0;
                if (sigwait(&m_set, &sig) != 0) continue;
                if (sig == SIGUSR2 && m_bStopping) return;
                std::lock_guard<std::mutex> g(m_lock);
                if (sig != SIGUSR2 && m_handler) m_handler();
            }
        });
    }
    ~CSignalThread()
    {
        m_bStopping = true;
        pthread_kill(m_thread.native_handle(), SIGUSR2);
        m_thread.join();
    }
    // Sets the handler (an empty one: none); returns after a running call of the old one ended.
    void SetHandler(std::function<void()> handler)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_handler = std::move(handler);
    }

  private:
    sigset_t m_set;
    std::atomic<bool> m_bStopping{false};
    std::mutex m_lock;
    std::function<void()> m_handler;
    std::thread m_thread;
};

void ShowRegistrationError(HRESULT hr, const std::string& strCommandLine)
{
    const _com_error error(hr);
    MessageBox(nullptr, error.ErrorMessage(), strCommandLine.c_str(), MB_OK | MB_ICONERROR);
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts, so that the signals reach only the signal thread.
    CSignalThread signalThread;
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string strCommandLine = dcs::win::BuildCommandLine(args);
    const CStartOptions options = ParseCommandLine(strCommandLine, TraceSettings());
    const bool bQt =
#ifdef DCS_TRACEVIEW_QT
        dcs::ui::qt::DisplayWanted();
#else
        false;
#endif
#ifdef DCS_TRACEVIEW_QT
    if (bQt) dcs::ui::qt::EnsureApplication();
#endif

    if (options.nAction == START_REGSERVER || options.nAction == START_UNREGSERVER) {
        const std::string strProgram = dcs::com::CurrentProgramPath();
        const HRESULT hr =
            options.nAction == START_REGSERVER ? RegisterTraceView(strProgram) : UnregisterTraceView(strProgram);
        if (FAILED(hr)) ShowRegistrationError(hr, strCommandLine);
        return FAILED(hr) ? 1 : 0;
    }
    if (options.nAction == START_USAGE) {
        MessageBox(nullptr, UsageText().c_str(), "TraceView", MB_OK);
        return 0;
    }

    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int nResult = 0;
    {
        // The window's logic exists before clients can call, so that no line is lost.
        CMainWin win(dcs::com::CurrentProgramPath(), !options.bEmbedding);
        CMessageLoop loop(bQt);
        win.SetQuitHandler([&loop] { loop.Quit(); });
        signalThread.SetHandler([&] { loop.RequestClose(win); });

        // The trace window's interface crosses from the clients' processes.
        dcs::trace::RegisterDbgItfInterface();
        dcs::com::LocalServerClassObjects registration(&DbgItfServerClass(), 1);
        CShutdownMonitor monitor(kIdleTimeOutMs,
                                 {[] { return dcs::com::LocalServerInUse(); }, [] { CoSuspendClassObjects(); },
                                  [] { CoResumeClassObjects(); }, [&] { loop.RequestClose(win); }});
        monitor.Start();
        const HRESULT hr = registration.Register();
        if (FAILED(hr)) {
            // Mostly a COM runtime folder that cannot be used: the words name it and say why.
            dcs::ui::ShowStartError(dcs::com::LocalServerStartError(hr), "TraceView");
            nResult = 1;
        } else {
            std::unique_ptr<dcs::ui::ScopedHeadlessHost> headless;
            if (!bQt) headless = std::make_unique<dcs::ui::ScopedHeadlessHost>();
            if (win.Create()) {
#ifdef DCS_TRACEVIEW_QT
                if (bQt) dcs::traceview::qt::AttachView(win);
#endif
                win.ShowWindow(SW_SHOWMINIMIZED);
                loop.Run(win);
            }
            if (win.m_hWnd != nullptr) win.OnClose();
        }
        monitor.Stop();
        signalThread.SetHandler(nullptr);
        registration.Revoke();
        // Calls already on their way still reach the window's queue.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    CoUninitialize();
    return nResult;
}
