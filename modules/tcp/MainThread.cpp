/*
 * Runs the module on one thread: it has the factory make the server, starts it, pumps messages
 * until WM_QUIT and stops the server again. SetTcpServerFactory has to come before the thread's
 * start, because the factory is read once there. RequestStop, called from another thread, posts
 * the WM_QUIT and waits. Failures are reported and kept in ModuleState instead of leaving the
 * thread.
 */
#include "modules/tcp/MainThread.h"

#include "foundation/StdText.h"
#include "modules/framework/ModuleSettings.h"
#include "platform/win/Messages.h"

#include <atomic>

namespace
{

std::atomic<CMainThread*> s_pThis{nullptr};
std::atomic<TcpServerFactory> s_factory{nullptr};

const char* const kTcpTexts[] = {"\tErrors,0-21", "\nText",     "IDS_EXIT",          "IDS_OK",
                                 "IDS_ROW_COL",   "IDS_ERR_NO", "\tBasicError,0-26", nullptr};

} // namespace

void SetTcpServerFactory(TcpServerFactory factory)
{
    s_factory = factory;
}

CMainThread::CMainThread() : CModuleThread("ZTcp main")
{
    s_pThis = this;
}

CMainThread::~CMainThread()
{
    WaitForEnd(10);
    CMainThread* self = this;
    // Clears the pointer only while it still names this object, so a newer CMainThread stays
    // registered.
    s_pThis.compare_exchange_strong(self, nullptr);
    m_pTcpObj.reset();
}

CMainThread* CMainThread::GetThis() noexcept
{
    return s_pThis.load();
}

bool CMainThread::RequestStop()
{
    if (GetThreadId()) Post(WM_QUIT, 0, 0);
    return WaitForEnd(30000);
}

void CMainThread::MainThread()
{
    const char* fn = "CMainThread::MainThread";
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    if (CZarvoExtItf::GetThis()) {
        CStdText::CheckForMissingText(kTcpTexts);
        try {
            // Without a factory no server is made, yet the state still becomes ITF_RUN.
            if (const TcpServerFactory factory = s_factory.load()) {
                m_pTcpObj = factory();
                m_pTcpObj->Start(ModuleSettings().wTcpPort);
            }
            ModuleState() = ITF_RUN;
        } catch (...) {
            ReportModuleError(CBasicError::FromCurrentException(fn));
            ModuleState() = ITF_ERROR;
        }
        // Stays ITF_ERROR when GetThis returns null, so that case skips the loop as well.
        tagItfSTATE state = ITF_ERROR;
        CZarvoExtItf* itf = CZarvoExtItf::GetThis();
        if (itf) itf->GetState(&state);
        if (state != ITF_ERROR) {
            // From the start's state only: a Stop that came first keeps its state.
            LONG starting = PROGSTATE_INIT;
            mi.nProgState.compare_exchange_strong(starting, PROGSTATE_RUNNING);
            MSG msg;
            // Comparing with 1 ends the loop on WM_QUIT (0) and also on a failure (-1).
            while (GetMessage(&msg, nullptr, 0, 0) == 1) {
                try {
                    TranslateMessage(&msg);
                    DispatchMessage(&msg);
                } catch (...) {
                    ReportModuleError(CBasicError::FromCurrentException(fn));
                    ModuleState() = ITF_ERROR;
                }
            }
        }
    }
    // A system shutdown keeps its own state; any other end, a failed start included, becomes
    // PROGSTATE_SHUTDOWN before the server is stopped.
    if (mi.nProgState.load() != PROGSTATE_SYSTEM_SHUTDOWN) mi.nProgState = PROGSTATE_SHUTDOWN;
    if (m_pTcpObj) {
        try {
            m_pTcpObj->Stop();
        } catch (...) {
            ReportModuleError(CBasicError::FromCurrentException(fn));
        }
        m_pTcpObj.reset();
    }
}
