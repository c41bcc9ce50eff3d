// Ends a local server that nobody uses: once the server has not been in use (no other process
// holds one of its objects, no server-process reference is held) for the time-out, the monitor
// takes the class objects away from COM, checks once more and, when still nothing holds the
// server, asks the program to end. A client that came in meanwhile keeps it running and the
// class objects are offered again.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CShutdownMonitor
{
  public:
    struct Handlers {
        std::function<bool()> inUse;   // the server is held
        std::function<void()> suspend; // take the class objects away from COM
        std::function<void()> resume;  // offer them again
        std::function<void()> quit;    // end the program (called once)
    };

    CShutdownMonitor(DWORD dwTimeOutMs, Handlers handlers);
    ~CShutdownMonitor();
    CShutdownMonitor(const CShutdownMonitor&) = delete;
    CShutdownMonitor& operator=(const CShutdownMonitor&) = delete;

    void Start();
    // Ends the monitor thread (without quitting the program).
    void Stop();

  private:
    void _Run();

    DWORD m_dwTimeOut;
    Handlers m_handlers;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bStop = false;
    std::thread m_thread;
};
