/*
 * Keeps the shutdown going when one of its steps fails, gives the clients a limited time to leave,
 * and measures the thread's load. The end of the remaining connections runs through the same guard
 * as the other shutdown steps.
 */
#include "collection/core/ServiceThreadSteps.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/Ini.h"
#include "collection/core/NetObj.h"
#include "foundation/BasicError.h"
#include "platform/win/Handle.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"

#include <algorithm>
#include <string>

void RunFinishStep(const char* pszStep, const std::function<void()>& step)
{
    try {
        step();
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (...) {
        CBasicError::FromCurrentException("CDcsThread::FinishThread", pszStep).AddToList();
    }
}

void EndClientConnections(int nReserveMs)
{
    int nWait = nReserveMs;
    if (CIni* pIni = CIni::GetThisPtr(false)) nWait = pIni->m_nWaitBeforeTerminate;
    // With a setting of 10000 and a reserve of 3000 the wait is 7000 ms; with 2000 it is 0.
    // Without the lower bound, -1000 would become a huge DWORD. Without a CIni the two values
    // cancel out to 0.
    CObjectList<CNetObj>::WaitAllGone(static_cast<DWORD>(std::max(0, nWait - nReserveMs)));
    RunFinishStep("delete p;", [] {
        CNetObj::EndRemaining(CThreadWrapper::STOP_GRACE_MS, [](const std::string& strName) {
            CoreTrace("CDcsThread::FinishThread -- CNetObj %s zwangsweise löschen.\r\n", strName.c_str());
        });
    });
}

void CThreadLoadTrace::Trace(HANDLE hThread)
{
    FILETIME created{}, exited{}, kernel{}, user{}, wall{};
    if (hThread != nullptr) ::GetThreadTimes(hThread, &created, &exited, &kernel, &user);
    ::GetSystemTimeAsFileTime(&wall);
    const ULONGLONG k = dcs::win::FileTimeToUInt64(kernel), u = dcs::win::FileTimeToUInt64(user),
                    w = dcs::win::FileTimeToUInt64(wall);
    // Both times are in the same 100 ns units, so 0.6 s of user time within 60 s gives 1%.
    const double dW = static_cast<double>(w - m_ullWall);
    const double dK = dW > 0 ? 100.0 * static_cast<double>(k - m_ullKernel) / dW : 0.0;
    const double dU = dW > 0 ? 100.0 * static_cast<double>(u - m_ullUser) / dW : 0.0;
    CoreTrace("Thread %li; Timing; Kernel: %.2lf%%; User: %.2lf%%; Summe: %.2lf%%",
              static_cast<long>(::GetCurrentThreadId()), dK, dU, dK + dU);
    m_ullKernel = k;
    m_ullUser = u;
    m_ullWall = w;
}
