// Kernel objects behind HANDLEs (events, threads, processes, mutexes, waitable timers)
// and the waits on them.
//
// Every waitable object derives from dcs::win::KernelObject. Its signalled state is read and
// changed under one process-wide wait lock; whoever changes it calls NotifyAllLocked() (or
// SetStateChanged()) so that blocked waiters look again. The simplicity of one lock and one
// condition variable is deliberate: waits in this system are few and coarse.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace dcs::win
{

class KernelObject
{
  public:
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() = default;

    // Signalled state, read with the wait lock held.
    virtual bool IsSignaledLocked() const = 0;
    // Called with the wait lock held when a wait is satisfied by this object
    // (an auto-reset event resets itself here, a mutex takes its owner).
    virtual void OnWaitSatisfiedLocked() {}

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    static std::mutex& WaitLock();
    // Every wait takes a ticket (increasing) when it starts. The calling thread's ticket of its
    // current wait, and the newest ticket given out; both read with the wait lock held.
    // PulseEvent uses them to release only the waits already in progress.
    static std::uint64_t CurrentWaitTicketLocked();
    static std::uint64_t LastWaitTicketLocked();
    // Wakes every waiter; call with the wait lock held after changing a state.
    static void NotifyAllLocked();
    // Takes the wait lock, runs nothing else, and wakes every waiter.
    static void SetStateChanged();

  private:
    std::atomic<long> refs_{1};
};

// A HANDLE is a pointer to a KernelObject (holding one reference).
inline HANDLE ToHandle(KernelObject* obj)
{
    return static_cast<HANDLE>(obj);
}
// nullptr for NULL or INVALID_HANDLE_VALUE.
KernelObject* FromHandle(HANDLE h);

// WaitForMultipleObjects that also ends when wake() (called with the wait lock held) returns
// true: the result is then WAIT_OBJECT_0 + nCount. nCount may be 0. Whoever makes wake()
// true calls KernelObject::SetStateChanged() afterwards.
DWORD WaitForObjectsOrWake(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                           const std::function<bool()>& wake);

} // namespace dcs::win

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Releases the handle's reference; FALSE with ERROR_INVALID_HANDLE for a bad handle.
BOOL CloseHandle(HANDLE hObject);
// Adds a reference and returns a second handle to the same object.
HANDLE DuplicateKernelHandle(HANDLE h);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
