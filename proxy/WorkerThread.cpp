/*
 * Runs a procedure on its own thread and lets the holder post messages to it, wait for it and stop
 * it. Holder and thread meet only in a State record that both own through a shared_ptr and whose
 * lock guards its changing fields. The handle and the pointer to the record have no lock, so calls
 * to one holder that may overlap with Start or Stop need ordering by the caller.
 */
#include "proxy/WorkerThread.h"

#include "foundation/ThreadWrapper.h"
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "proxy/ProxyTrace.h"

#include <chrono>
#include <mutex>
#include <thread>

// What the holder and its thread share; the thread keeps it alive after a Stop that left it
// running.
struct CWorkerThread::State {
    std::mutex lock;
    // Not 0 only from Start's recording of the id until the procedure returns or Stop clears it.
    DWORD dwThreadId = 0;
    // Set once the procedure has returned; tells Start that the id is no longer worth storing.
    bool bEnded = false;
    std::string strName;
    PROC pfnProc = nullptr;
    void* pParameter = nullptr;
};

namespace
{

void Pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

CWorkerThread::CWorkerThread() : m_state(std::make_shared<State>()) {}

CWorkerThread::~CWorkerThread()
{
    Stop();
    // A thread left running may be swapping the name out at this moment.
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->strName.clear();
}

bool CWorkerThread::Start(PROC pfnProc, void* pParameter, const char* szName)
{
    Stop();
    // A new shared record per thread: one left running keeps its own.
    auto state = std::make_shared<State>();
    // No lock is needed yet: the thread that will share the record does not exist.
    state->pfnProc = pfnProc;
    state->pParameter = pParameter;
    state->strName = szName ? szName : "";
    m_state = state;
    DWORD dwId = 0;
    // A separate copy, since the new thread empties the record's name while StartThread may still
    // be using its argument.
    const std::string name = state->strName;
    m_hThread = dcs::win::StartThread(
        name,
        [state]() -> DWORD {
            // The trampoline: name the thread, clear the stored name and parameter, run.
            PROC pfn = nullptr;
            void* pParam = nullptr;
            std::string threadName;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                pfn = state->pfnProc;
                pParam = state->pParameter;
                threadName.swap(state->strName);
                state->pParameter = nullptr;
            }
            SetThreadName(static_cast<DWORD>(-1), threadName.c_str());
            // Runs with the lock released; otherwise GetThreadId, and with it Post and Stop, would
            // block until the procedure returned.
            const unsigned result = pfn ? pfn(pParam) : 0;
            std::lock_guard<std::mutex> guard(state->lock);
            state->dwThreadId = 0;
            state->bEnded = true;
            return static_cast<DWORD>(result);
        },
        &dwId);
    if (m_hThread == nullptr) return false;
    std::lock_guard<std::mutex> guard(state->lock);
    // A short procedure can return before this line is reached. Storing the id then would let Post
    // address a finished thread, whose id the system may reuse.
    if (!state->bEnded) state->dwThreadId = dwId;
    return true;
}

DWORD CWorkerThread::GetThreadId() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->dwThreadId;
}

std::string CWorkerThread::GetName() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->strName;
}

bool CWorkerThread::Post(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    const DWORD dwId = GetThreadId();
    if (dwId == 0) return false;
    const bool bPosted = PostThreadMessage(dwId, uMsg, wParam, lParam) != FALSE;
    if (uMsg == WM_QUIT) Pause(5);
    return bPosted;
}

long CWorkerThread::WaitForEnd(DWORD dwMilliseconds)
{
    if (m_hThread == nullptr) return -1;
    // A thread waiting for its own end would just sit out the whole time-out.
    if (GetThreadId() != GetCurrentThreadId()) WaitForSingleObject(m_hThread, dwMilliseconds);
    DWORD dwCode = 0;
    if (!GetExitCodeThread(m_hThread, &dwCode)) return -1;
    // The step through LONG keeps the sign where long has 64 bits: 0xFFFFFFFF becomes -1, not
    // 4294967295.
    return static_cast<long>(static_cast<LONG>(dwCode));
}

void CWorkerThread::Stop()
{
    if (m_hThread == nullptr) return;
    const DWORD dwId = GetThreadId();
    // An id of 0 means the procedure has already returned, so only the handle is left to close.
    if (dwId != 0) {
        // Post pauses 5 ms after WM_QUIT.
        Post(WM_QUIT, 0, 0);
        WaitForEnd(100);
        DWORD dwCode = 0;
        const bool bRunning = GetExitCodeThread(m_hThread, &dwCode) && dwCode == STILL_ACTIVE;
        if (bRunning && dwId != GetCurrentThreadId()) {
            // No thread is ever killed: it is reported and left running.
            WriteTrace("CWorkerThread::Stop; Thread %lu did not end within 100 ms, left running\n",
                       static_cast<unsigned long>(dwId));
            dcs::win::StopThread(m_hThread, 0);
        }
    }
    // Closing the handle does not end a thread that is still running.
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Makes later Post calls return false even if the thread was left running.
    m_state->dwThreadId = 0;
}
