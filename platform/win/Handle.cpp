/*
 * Runs the waits on handles with one mutex and one condition variable for the whole process. A
 * handle is an object pointer, which FromHandle turns back into the object. Both public wait calls
 * end in WaitForObjectsOrWake, which tests the objects under the lock and sleeps until a
 * notification makes it look again, so a state change without a notification can go unnoticed
 * until the time-out. References taken for the wait keep the objects alive while CloseHandle drops
 * others.
 */
#include "platform/win/Handle.h"

#include "platform/oleaut/Clock.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace dcs::win
{
namespace
{
// Never destroyed: detached threads (process reapers, threads left behind) may still signal
// objects while the process runs its exit handlers.
std::mutex& g_waitLock = *new std::mutex;
std::condition_variable& g_waitCv = *new std::condition_variable;
std::uint64_t g_lastTicket = 0;          // guarded by g_waitLock
thread_local std::uint64_t t_ticket = 0; // the calling thread's current wait
} // namespace

std::mutex& KernelObject::WaitLock()
{
    return g_waitLock;
}
std::uint64_t KernelObject::CurrentWaitTicketLocked()
{
    return t_ticket;
}
std::uint64_t KernelObject::LastWaitTicketLocked()
{
    return g_lastTicket;
}
void KernelObject::NotifyAllLocked()
{
    g_waitCv.notify_all();
}
// Taking the lock closes the gap between a waiter's test and its sleep, where a notification would
// be lost. The mutex is not recursive, so a caller that holds it uses NotifyAllLocked instead.
void KernelObject::SetStateChanged()
{
    std::lock_guard<std::mutex> lock(g_waitLock);
    g_waitCv.notify_all();
}

KernelObject* FromHandle(HANDLE h)
{
    // Pseudo handles (GetCurrentProcess -1, GetCurrentThread -2, ...) name no object here.
    const auto value = reinterpret_cast<std::intptr_t>(h);
    if (h == nullptr || (value < 0 && value >= -16)) return nullptr;
    // No table is consulted: any other value is taken as a pointer made by ToHandle from the
    // KernelObject base.
    return static_cast<KernelObject*>(h);
}

namespace
{
// Waits until pred() holds (with the lock held) or the time-out passes; true when it held.
template <class Pred> bool WaitUntil(std::unique_lock<std::mutex>& lock, DWORD ms, Pred pred)
{
    if (ms == INFINITE) {
        g_waitCv.wait(lock, pred);
        return true;
    }
    // With 0 ms this tests once and returns. At the deadline pred is tested a last time, so a late
    // change still counts.
    return g_waitCv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}
} // namespace
} // namespace dcs::win

using dcs::win::KernelObject;

BOOL CloseHandle(HANDLE hObject)
{
    KernelObject* obj = dcs::win::FromHandle(hObject);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->Release();
    return TRUE;
}

HANDLE DuplicateKernelHandle(HANDLE h)
{
    KernelObject* obj = dcs::win::FromHandle(h);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    obj->AddRef();
    // Both handles have the same value, and each needs its own CloseHandle.
    return h;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return dcs::win::WaitForObjectsOrWake(nCount, lpHandles, bWaitAll, dcs::clock::RealWaitMs(dwMilliseconds), nullptr);
}

DWORD dcs::win::WaitForObjectsOrWake(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                     const std::function<bool()>& wake)
{
    if (nCount > MAXIMUM_WAIT_OBJECTS || (nCount > 0 && lpHandles == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // All handles are resolved before any reference is taken, so a bad one can return without
    // undoing anything.
    std::vector<KernelObject*> objs(nCount);
    for (DWORD i = 0; i < nCount; ++i) {
        objs[i] = dcs::win::FromHandle(lpHandles[i]);
        if (!objs[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    // A waited-on object lives until the wait ends, also when another thread closes its last
    // handle meanwhile (released after the wait lock, as a release may free the object).
    struct Hold {
        std::vector<KernelObject*>& objs;
        ~Hold()
        {
            for (KernelObject* o : objs)
                o->Release();
        }
    };
    for (KernelObject* o : objs)
        o->AddRef();
    // Declared before the lock, hence destroyed after it.
    const Hold hold{objs};
    std::unique_lock<std::mutex> lock(KernelObject::WaitLock());
    // Set before the first test of ready, because IsSignaledLocked may compare tickets. Counting
    // starts at 1, which leaves 0 for a thread that is not waiting.
    t_ticket = ++g_lastTicket;
    DWORD index = 0;
    bool woken = false;
    auto ready = [&] {
        if (nCount > 0) {
            if (bWaitAll) {
                bool all = true;
                for (auto* o : objs)
                    if (!o->IsSignaledLocked()) {
                        all = false;
                        break;
                    }
                if (all) return true;
            } else {
                for (DWORD i = 0; i < nCount; ++i)
                    if (objs[i]->IsSignaledLocked()) {
                        index = i;
                        return true;
                    }
            }
        }
        // Asked only when the objects do not end the wait, so a signalled object wins over a
        // wake-up.
        if (wake && wake()) {
            woken = true;
            return true;
        }
        return false;
    };
    const bool ok = dcs::win::WaitUntil(lock, dwMilliseconds, ready);
    t_ticket = 0;
    if (!ok) return WAIT_TIMEOUT;
    if (woken) return WAIT_OBJECT_0 + nCount;
    // The lock is still held, so no other waiter can take a signal between the test and this step.
    // With bWaitAll nothing is consumed until all objects are signalled at the same moment.
    if (bWaitAll) {
        for (auto* o : objs)
            o->OnWaitSatisfiedLocked();
        return WAIT_OBJECT_0;
    }
    objs[index]->OnWaitSatisfiedLocked();
    return WAIT_OBJECT_0 + index;
}
