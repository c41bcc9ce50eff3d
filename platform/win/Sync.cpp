/*
 * Implements events, mutexes and semaphores as kernel objects behind Win32 handles, and critical
 * sections directly on pthread mutexes. Each kernel object answers whether a wait may pass and, in
 * OnWaitSatisfiedLocked, takes what that wait consumes. Those two methods take no lock themselves,
 * while the state-changing methods hold the shared WaitLock and notify waiters after a change that
 * can let one through. The exported functions turn a handle into its type, call the object and
 * report failure through SetLastError.
 */
#include "platform/win/Sync.h"

#include "platform/win/Handle.h"
#include "platform/win/Threads.h"

namespace dcs::win
{
namespace
{

class Event final : public KernelObject
{
  public:
    Event(bool manual, bool initial) : manual_(manual), signaled_(initial) {}

    bool IsSignaledLocked() const override
    {
        // A set event passes every wait, so the ticket test matters only for a pulse on an unset
        // event. If the last ticket was 7 at the pulse, waits 5 and 7 pass and wait 8 does not.
        if (signaled_) return true;
        // A pulse reaches the waits that had started when it was given.
        return pulsed_ && CurrentWaitTicketLocked() != 0 && CurrentWaitTicketLocked() <= pulseTicket_;
    }
    void OnWaitSatisfiedLocked() override
    {
        // A manual-reset event stays set until ResetEvent or PulseEvent clears it.
        if (manual_) return;
        if (signaled_)
            signaled_ = false;
        else
            pulsed_ = false; // an auto-reset pulse releases one wait
    }

    void Set(bool on)
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        signaled_ = on;
        // Clearing the event cannot let a wait through, so only setting it wakes the waiters.
        if (on) NotifyAllLocked();
    }
    void Pulse()
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        signaled_ = false;
        pulsed_ = true;
        // Must be read under the same lock as the flags, or a wait starting in between could be
        // counted among those pulsed.
        pulseTicket_ = LastWaitTicketLocked();
        NotifyAllLocked();
    }

  private:
    const bool manual_;
    bool signaled_;
    bool pulsed_ = false;
    std::uint64_t pulseTicket_ = 0;
};

// Recursive lock: owner_ is 0 exactly when count_ is 0. A thread that acquires it twice brings
// count_ to 2 and must release twice before others can pass.
class Mutex final : public KernelObject
{
  public:
    explicit Mutex(DWORD owner) : owner_(owner), count_(owner ? 1 : 0) {}

    bool IsSignaledLocked() const override { return owner_ == 0 || owner_ == GetCurrentThreadId(); }
    void OnWaitSatisfiedLocked() override
    {
        owner_ = GetCurrentThreadId();
        ++count_;
    }
    bool Release()
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        // Only the owning thread may release; the caller reports false as ERROR_NOT_OWNER.
        if (owner_ != GetCurrentThreadId() || count_ == 0) return false;
        if (--count_ == 0) {
            owner_ = 0;
            NotifyAllLocked();
        }
        return true;
    }

  private:
    DWORD owner_;
    DWORD count_;
};

class Semaphore final : public KernelObject
{
  public:
    Semaphore(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}

    bool IsSignaledLocked() const override { return count_ > 0; }
    void OnWaitSatisfiedLocked() override { --count_; }
    DWORD Release(LONG n, LONG* previous)
    {
        std::lock_guard<std::mutex> lock(WaitLock());
        if (n <= 0) return ERROR_INVALID_PARAMETER;
        // Subtracting keeps the test free of overflow, since count_ stays between 0 and max_. With
        // max_ 5 and count_ 3, releasing 2 works and releasing 3 changes nothing, not even
        // *previous.
        if (n > max_ - count_) return ERROR_TOO_MANY_POSTS;
        if (previous) *previous = count_;
        count_ += n;
        NotifyAllLocked();
        return ERROR_SUCCESS;
    }

  private:
    LONG count_;
    const LONG max_;
};

template <class T> T* As(HANDLE h)
{
    // The cast checks the object's real type, so an event handle given to ReleaseMutex yields null
    // and ends as ERROR_INVALID_HANDLE.
    return dynamic_cast<T*>(FromHandle(h));
}

// Names are not supported: a non-empty one sets the error here, so callers just return null.
bool Unnamed(LPCSTR name)
{
    if (name == nullptr || *name == '\0') return true;
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

} // namespace
} // namespace dcs::win

using namespace dcs::win;

HANDLE CreateEventA(void*, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    if (!Unnamed(lpName)) return nullptr;
    // Clears any older error, as callers may check GetLastError even after a successful create.
    SetLastError(ERROR_SUCCESS);
    return ToHandle(new Event(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL SetEvent(HANDLE hEvent)
{
    Event* e = As<Event>(hEvent);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Set(true);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    Event* e = As<Event>(hEvent);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Set(false);
    return TRUE;
}

BOOL PulseEvent(HANDLE hEvent)
{
    Event* e = As<Event>(hEvent);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Pulse();
    return TRUE;
}

HANDLE CreateMutexA(void*, BOOL bInitialOwner, LPCSTR lpName)
{
    if (!Unnamed(lpName)) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return ToHandle(new Mutex(bInitialOwner ? GetCurrentThreadId() : 0));
}

BOOL ReleaseMutex(HANDLE hMutex)
{
    Mutex* m = As<Mutex>(hMutex);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!m->Release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateSemaphoreA(void*, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName)
{
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!Unnamed(lpName)) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return ToHandle(new Semaphore(lInitialCount, lMaximumCount));
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount)
{
    Semaphore* s = As<Semaphore>(hSemaphore);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const DWORD err = s->Release(lReleaseCount, lpPreviousCount);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Lets the owning thread enter again without deadlocking; each enter needs its own leave.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

// The spin count is ignored.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD)
{
    InitializeCriticalSection(cs);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutex_lock(&cs->mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    // Fails at once when another thread holds the section, but succeeds for the owner, who then
    // owes one more leave.
    return pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutex_unlock(&cs->mutex);
}

// No thread may hold the section at this point, and it must be initialized again before further
// use.
void DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutex_destroy(&cs->mutex);
}
