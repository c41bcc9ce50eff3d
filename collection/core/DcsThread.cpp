/*
 * Runs the service thread and connects it to the main window. InitThread creates the core object,
 * and FinishThread takes everything down in a fixed order. A mutex, a condition variable and two
 * flags let another thread wait until EVT_SHUT_DOWN has been delivered. The window reaches the
 * thread and the service's data through two adapter classes, and the client and request lists ask
 * it for repaints through hooks.
 */
#include "collection/core/DcsThread.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Dcs.h"
#include "collection/core/NetObj.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/VisiItf.h"
#include "platform/win/Handle.h"
#include "platform/win/Threads.h"

#include <condition_variable>
#include <mutex>

namespace
{

// Shutdown delivery: set once the service thread has delivered EVT_SHUT_DOWN.
std::mutex g_shutdownLock;
std::condition_variable g_shutdownCond;
bool g_bShutdownDelivered = false;
std::atomic<bool> g_bServiceRunning{false};

void RepaintMainDlg()
{
    if (CMainDlg* pDlg = CMainDlg::GetThis()) pDlg->Invalidate();
}

} // namespace

CDcs* GetDcsCoreObject() noexcept
{
    return GetServiceCoreObject();
}

bool WaitForShutdownDelivered(DWORD dwMilliseconds)
{
    // The condition is tested before any sleep, so an earlier delivery or a service that is not
    // running returns true immediately. After a time-out the result is the condition's last value:
    // false means the service still runs and nothing was delivered.
    std::unique_lock<std::mutex> guard(g_shutdownLock);
    return g_shutdownCond.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), [] {
        return g_bShutdownDelivered || !g_bServiceRunning.load() ||
               CBasicError::GetModuleInfo().nProgState != PROGSTATE_RUNNING;
    });
}

CDcsThread::CDcsThread() : CServiceThread(tagServiceThreadRules{}, false), CSingleObject<CDcsThread>("CDcsThread")
{
    {
        // The flag is global and outlives the thread object, so a delivery by an earlier service
        // thread must not satisfy a wait on this one.
        std::lock_guard<std::mutex> guard(g_shutdownLock);
        g_bShutdownDelivered = false;
    }
    RegisterEvents();
}

CDcsThread::~CDcsThread()
{
    StopTicker();
    UnregisterEvents();
}

// Other receivers may still be waiting for their turn in the same delivery, so the waiters are not
// released here; OnDelivered does that.
void CDcsThread::ProcessEvent(const tagEventEntry& entry)
{
    if (entry.nEventType == EVT_SHUT_DOWN) m_bShutdownSeen = true;
}

void CDcsThread::RepaintMainWindow()
{
    RepaintMainDlg();
}

void CDcsThread::OnCoreStarted()
{
    g_bServiceRunning.store(true);
}

void CDcsThread::OnDelivered()
{
    if (m_bShutdownSeen) {
        // Every receiver has had it once this delivery returned.
        std::lock_guard<std::mutex> guard(g_shutdownLock);
        g_bShutdownDelivered = true;
        g_shutdownCond.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------------------------

void CDcsThread::InitThread()
{
    BeginServiceThread();
    // A failed start of the core is not passed on as an exception. It shows up as the stopped
    // state, in which WaitForShutdownDelivered does not wait.
    try {
        CreateAndStartCore();
    } catch (CBasicError& e) {
        // The error is in the list before the state says stopped: whoever sees the state finds it.
        e.AddToList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    } catch (...) {
        CBasicError(-1, nullptr, "CDcsThread::InitThread").AddToList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    }
}

// Clients are told to quit first and waited for near the end, so they can wind down while the core
// is being finished. The shutdown event is delivered, and the ticker stopped, before the core is
// deleted. This method sets the stopped state only after the client wait.
void CDcsThread::FinishThread()
{
    // 1.
    CoreTrace("CDcsThread::FinishThread 1\r\n");
    // 2.
    {
        // Posting does not wait, so the list stays locked meanwhile: no client goes away under it.
        CUseObjList<CNetObj> clients;
        for (CNetObj* pClient : clients)
            CThreadWrapper::PostThreadMessage(pClient, WM_KILL_THIS_THREAD);
    }
    // 3.
    DeliverShutdown();
    // 4.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    g_bServiceRunning.store(false);
    // 5.
    StopTicker();
    // 6. - 7.
    FinishAndDeleteCore();
    // 8. - 9.
    EndClientConnections(CLIENT_WAIT_RESERVE_MS);
    // 10.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    CoreTrace("CDcsThread::FinishThread 2\r\n");
    EndServiceThread();
}

// ---------------------------------------------------------------------------------------------
// For the main window
// ---------------------------------------------------------------------------------------------

namespace
{

class CDcsThreadControl : public CMainDlgServiceThread
{
  public:
    void Start() override
    {
        m_spThread = std::make_unique<CDcsThread>();
        if (!m_spThread->StartThread()) throw CAppError(1, "CDcsThread", "CMainDlg::StartDCS");
    }
    bool IsStarted() const override { return m_spThread && m_spThread->GetThreadHandle() != nullptr; }
    void PostQuit() override
    {
        if (m_spThread) m_spThread->PostThreadMessage(WM_QUIT);
    }
    // Returns true when nothing was started, so the caller needs no check of its own. A time-out
    // and a failed wait both give false.
    bool WaitForEnd(DWORD dwMilliseconds) override
    {
        return !IsStarted() || ::WaitForSingleObject(m_spThread->GetThreadHandle(), dwMilliseconds) == WAIT_OBJECT_0;
    }
    bool IsFinishing() const override { return m_spThread && m_spThread->IsInFinish(); }

  private:
    std::unique_ptr<CDcsThread> m_spThread;
};

class CDcsSources : public CMainDlgSources
{
  public:
    bool IsVisiConnected() const override { return ::IsVisiConnected(); }
    bool GetShiftSnapshot(tagShiftSnapshot& snapshot) const override { return GetDcsShiftSnapshot(snapshot); }
    int GetClientCount() const override { return static_cast<int>(CObjectList<CNetObj>::GetObjectCount()); }
    std::vector<tagClientRow> GetClients() const override
    {
        std::vector<tagClientRow> rows;
        CUseObjList<CNetObj> clients;
        for (CNetObj* p : clients)
            rows.push_back({p->GetName(), p->GetIdBase()});
        return rows;
    }
    bool GetRequestCount(int& nCount) const override
    {
        CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
        // False means there is no request table and leaves nCount untouched; an empty table gives
        // true with 0.
        if (pList == nullptr) return false;
        nCount = static_cast<int>(pList->GetCount());
        return true;
    }
    std::vector<std::pair<std::string, std::string>> CopyRequestLines() const override
    {
        CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
        if (pList == nullptr) return {};
        return pList->CopyRequestLines();
    }
    int GetTcpState() const override { return GetDcsTcpState(); }
};

} // namespace

std::unique_ptr<CMainDlgServiceThread> MakeDcsServiceThread()
{
    return std::make_unique<CDcsThreadControl>();
}

std::shared_ptr<CMainDlgSources> MakeDcsMainDlgSources()
{
    return std::make_shared<CDcsSources>();
}

namespace
{
void RepaintHook()
{
    RepaintMainDlg();
}
} // namespace

std::unique_ptr<CMainDlg> CreateDcsMainWindow()
{
    auto spDlg = std::make_unique<CMainDlg>(MakeDcsMainDlgSources(), &MakeDcsServiceThread);
    if (!spDlg->Create()) return nullptr;
    CNetObj::SetMainWindow(spDlg->GetMessageWindow());
    CNetObj::SetClientsChangedHook(&RepaintHook);
    CServerRequestList::SetRepaintHook(&RepaintHook);
    return spDlg;
}

void DestroyDcsMainWindow(std::unique_ptr<CMainDlg>& spDlg)
{
    if (!spDlg) return;
    // The window goes first, because its service thread may still change clients and requests
    // while it ends. The hooks are cleared afterwards and the pointer last, so a second call
    // returns at once.
    spDlg->Destroy();
    CServerRequestList::SetRepaintHook(nullptr);
    CNetObj::SetClientsChangedHook(nullptr);
    CNetObj::SetMainWindow(nullptr);
    spDlg.reset();
}
