#include "collection/core/DcsThread.h"

#include "collection/core/CoreTiming.h"
#include "collection/core/CoreTrace.h"
#include "collection/core/Dcs.h"
#include "collection/core/Ini.h"
#include "collection/core/NetObj.h"
#include "collection/core/ProcessInterfaces.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/VisiItf.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/Handle.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace
{

// The owning pointer to the core object (deleted under the core lock).
std::unique_ptr<CDcs>& CoreObject()
{
    static std::unique_ptr<CDcs> sp;
    return sp;
}

// Shutdown delivery: set once the service thread has delivered EVT_SHUT_DOWN.
std::mutex g_shutdownLock;
std::condition_variable g_shutdownCond;
bool g_bShutdownDelivered = false;
std::atomic<bool> g_bServiceRunning{false};

void RepaintMainWindow()
{
    if (CMainDlg* pDlg = CMainDlg::GetThis()) pDlg->Invalidate();
}

} // namespace

CDcs* GetDcsCoreObject() noexcept
{
    return CoreObject().get();
}

bool WaitForShutdownDelivered(DWORD dwMilliseconds)
{
    std::unique_lock<std::mutex> guard(g_shutdownLock);
    return g_shutdownCond.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), [] {
        return g_bShutdownDelivered || !g_bServiceRunning.load() ||
               CBasicError::GetModuleInfo().nProgState != PROGSTATE_RUNNING;
    });
}

CDcsThread::CDcsThread()
    : CThreadWrapper(nullptr, "CDcsThread"), CSingleObject<CDcsThread>("CDcsThread"), CProcessEvents(false)
{
    {
        std::lock_guard<std::mutex> guard(g_shutdownLock);
        g_bShutdownDelivered = false;
    }
    RegisterEvents();
}

CDcsThread::~CDcsThread()
{
    StopTicker();
    if (m_hSelf != nullptr) ::CloseHandle(m_hSelf);
    UnregisterEvents();
}

void CDcsThread::ProcessEvent(const tagEventEntry& entry)
{
    if (entry.nEventType == EVT_SHUT_DOWN) m_bShutdownSeen = true;
}

void CDcsThread::DeliverEvents()
{
    if (CEventList* pList = CEventList::GetThisPtr(false)) pList->OnProcessEvent();
    if (m_bShutdownSeen) {
        // Every receiver has had it once this delivery returned.
        std::lock_guard<std::mutex> guard(g_shutdownLock);
        g_bShutdownDelivered = true;
        g_shutdownCond.notify_all();
    }
}

void CDcsThread::RecordRun(const char* pszKind, std::chrono::steady_clock::time_point tStart, long nVarCallsBefore,
                           std::int64_t nCpuBefore)
{
    const CEventList* pList = CEventList::GetThisPtr(false);
    CoreTimingRecord(pszKind, tStart, pList != nullptr ? pList->GetLastRunEvents() : 0,
                     pList != nullptr ? pList->GetLastRunVisiEvents() : 0, GetVisiVarCallCount() - nVarCallsBefore,
                     CoreThreadCpuMicroseconds() - nCpuBefore);
}

// ---------------------------------------------------------------------------------------------
// Ticker
// ---------------------------------------------------------------------------------------------

void CDcsThread::StartTicker()
{
    StopTicker();
    {
        std::lock_guard<std::mutex> guard(m_tickerLock);
        m_bTickerStop = false;
    }
    const DWORD dwTarget = GetThreadId();
    m_ticker = std::thread([this, dwTarget] {
        dcs::win::SetThreadName(static_cast<DWORD>(-1), "CDcsThread ticker");
        std::unique_lock<std::mutex> guard(m_tickerLock);
        while (!m_bTickerStop) {
            guard.unlock();
            if (CDcsThread::GetThisPtr(false) != nullptr) ::PostThreadMessage(dwTarget, WM_TIMER, 0, 0);
            guard.lock();
            m_tickerWake.wait_for(guard, std::chrono::milliseconds(dcs::clock::PacingMs(TICK_MS)), [this] { return m_bTickerStop; });
        }
    });
}

void CDcsThread::StopTicker()
{
    {
        std::lock_guard<std::mutex> guard(m_tickerLock);
        m_bTickerStop = true;
    }
    m_tickerWake.notify_all();
    if (m_ticker.joinable()) m_ticker.join();
}

bool CDcsThread::IsTickerRunning() const
{
    return m_ticker.joinable();
}

// ---------------------------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------------------------

void CDcsThread::InitThread()
{
    SetProcessEventsThread(::GetCurrentThreadId());
    m_hSelf = ::OpenThread(THREAD_ALL_ACCESS, FALSE, ::GetCurrentThreadId());
    try {
        {
            auto spDcs = std::make_unique<CDcs>();
            std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
            CoreObject() = std::move(spDcs);
        }
        if (!CoreObject()) throw CAppError(1, "CDcs", "CDcsThread::InitThread");
        CoreTrace("Vor 'g_spDcs->Init()'");
        if (SUCCEEDED(CoreObject()->Init())) {
            StartTicker();
            g_bServiceRunning.store(true);
            CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
            RepaintMainWindow();
        }
        CoreTrace("Hinter 'g_spDcs->Init()'");
    } catch (CBasicError& e) {
        // The error is in the list before the state says stopped: whoever sees the state finds it.
        e.AddToList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    } catch (...) {
        CBasicError(-1, nullptr, "CDcsThread::InitThread").AddToList();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    }
}

void CDcsThread::OnThreadMessage(const MSG& msg)
{
    switch (msg.message) {
    case WM_TIMER:
        OnTimer();
        break;
    case WM_NEW_REQUEST:
        OnNewRequest(static_cast<DWORD>(msg.wParam));
        break;
    case WM_PROCESS_EVENTS:
        if (IsCoreTimingOn()) {
            const auto tStart = std::chrono::steady_clock::now();
            const long nCalls = GetVisiVarCallCount();
            const std::int64_t nCpu = CoreThreadCpuMicroseconds();
            DeliverEvents();
            RecordRun("deliver", tStart, nCalls, nCpu);
        } else {
            DeliverEvents();
        }
        break;
    default:
        OnCommonThreadMessage(msg);
        break;
    }
}

void CDcsThread::OnTimer()
{
    // 1. - 2. Within the minute: a tick closer than 200 ms to the last one is skipped.
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    const long lMark = st.wSecond * 1000L + st.wMilliseconds;
    if (std::labs(lMark - m_lLastMark) < MIN_TICK_DISTANCE_MS) return;
    const auto tStart = std::chrono::steady_clock::now();
    const long nCalls = GetVisiVarCallCount();
    const std::int64_t nCpu = CoreThreadCpuMicroseconds();
    // 3.
    CNetObj::PostUpdateHotLinksToAll();
    // 4.
    ::PushEvent(tagEventEntry(EVT_TIMER));
    DeliverEvents();
    if (IsCoreTimingOn()) RecordRun("tick", tStart, nCalls, nCpu);
    // 5.
    m_lLastMark = lMark;
    RepaintMainWindow();
    // 6. The thread's load since the previous such trace.
    const long n = m_nTicks++;
    if (n % LOAD_TRACE_EVERY == 0) m_load.Trace(m_hSelf);
}

HRESULT CDcsThread::OnNewRequest(DWORD dwRequestID)
{
    return ProcessNewRequest(*CServerRequestList::GetThisPtr(), dwRequestID, false);
}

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
    ::PushEvent(tagEventEntry(EVT_SHUT_DOWN));
    DeliverEvents();
    DeliverEvents();
    // 4.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_SHUTDOWN;
    g_bServiceRunning.store(false);
    // 5.
    StopTicker();
    // 6. - 7. The result files are written here: the main thread does not give the thread up.
    m_bInFinish.store(true);
    RunFinishStep("g_spDcs->Finish()", [] {
        if (CoreObject()) CoreObject()->Finish();
    });
    RunFinishStep("g_spDcs.reset()", [] {
        std::unique_ptr<CDcs> spDcs;
        {
            std::lock_guard<std::recursive_mutex> guard(GetDcsCoreLock());
            spDcs = std::move(CoreObject());
        }
        spDcs.reset();
    });
    m_bInFinish.store(false);
    // 8. - 9.
    EndClientConnections(CLIENT_WAIT_RESERVE_MS);
    // 10.
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_STOPPED;
    CoreTrace("CDcsThread::FinishThread 2\r\n");
    SetProcessEventsThread(0);
    if (m_hSelf != nullptr) ::CloseHandle(m_hSelf);
    m_hSelf = nullptr;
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
    RepaintMainWindow();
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
    spDlg->Destroy();
    CServerRequestList::SetRepaintHook(nullptr);
    CNetObj::SetClientsChangedHook(nullptr);
    CNetObj::SetMainWindow(nullptr);
    spDlg.reset();
}
