/*
 * Polls the server's use about every 100 ms on a thread of its own and ends the program once the
 * polls have found it idle for the whole time-out. m_lock guards the stop flag; Stop wakes the
 * thread through m_wake, so it need not wait out the poll.
 */
#include "support/trace/ShutdownMonitor.h"

#include "platform/win/Timers.h"

CShutdownMonitor::CShutdownMonitor(DWORD dwTimeOutMs, Handlers handlers)
    : m_dwTimeOut(dwTimeOutMs), m_handlers(std::move(handlers))
{
}

CShutdownMonitor::~CShutdownMonitor()
{
    Stop();
}

void CShutdownMonitor::Start()
{
    if (!m_thread.joinable()) m_thread = std::thread([this] { _Run(); });
}

void CShutdownMonitor::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bStop = true;
    }
    m_wake.notify_all();
    // A call from the monitor thread itself skips the join, since a thread cannot join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void CShutdownMonitor::_Run()
{
    ULONGLONG tIdleSince = GetTickCount64();
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_bStop) {
        m_wake.wait_for(lock, std::chrono::milliseconds(100));
        if (m_bStop) break;
        if (m_handlers.inUse()) {
            tIdleSince = GetTickCount64();
            continue;
        }
        if (GetTickCount64() - tIdleSince < m_dwTimeOut) continue;
        lock.unlock();
        // Suspending comes before the second check, so a client that slipped in after the first
        // one is still seen.
        if (m_handlers.suspend) m_handlers.suspend();
        if (!m_handlers.inUse()) {
            if (m_handlers.quit) m_handlers.quit();
            return;
        }
        // A client came meanwhile.
        if (m_handlers.resume) m_handlers.resume();
        tIdleSince = GetTickCount64();
        lock.lock();
    }
}
