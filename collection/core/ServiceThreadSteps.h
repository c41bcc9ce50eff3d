// Steps the service thread of either build takes the same way (the stand-alone service's
// CDcsThread and the in-process library's): the guarded steps of its shutdown, the end of the
// client connections, and the thread's load trace every so many ticks.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <functional>

// Runs one step of FinishThread in its guard: an application error is reported unchanged,
// anything else with the function "CDcsThread::FinishThread" and the step text. The shutdown
// goes on either way.
void RunFinishStep(const char* pszStep, const std::function<void()>& step);

// Waits for the client connections to end within WaitBeforeTerminate less the reserve
// (a negative remainder counts as 0), then tells those still there to end once more and waits
// for them; their threads delete them. One whose thread does not end is traced and left running.
void EndClientConnections(int nReserveMs);

// The service thread's load: kernel and user time of the thread against the wall time since the
// previous trace, traced as "Thread <id>; Timing; Kernel: …%; User: …%; Summe: …%".
class CThreadLoadTrace
{
  public:
    // Reads the times of hThread, the calling thread's own handle (the platform's GetThreadTimes
    // takes no pseudo handle; null: kernel and user 0), and traces the load since the previous call.
    void Trace(HANDLE hThread);

  private:
    ULONGLONG m_ullKernel = 0, m_ullUser = 0, m_ullWall = 0;
};
