/*
 * Runs functions on detached POSIX threads and represents them by waitable kernel objects,
 * per-thread records and a process-wide registry from id to record. StartThread enters a record
 * and passes its ThreadObject to ThreadMain, which adopts the record, waits out a suspension, runs
 * the function, gives up the id and queue, and then signals the handle. A thread started elsewhere
 * gets its record at its first CurrentThread call and gives it up through a thread_local
 * destructor. The registry lock covers the records, the wait lock an ended thread's results, and
 * suspendLock the suspend count.
 */
#include "platform/win/Threads.h"

#include "platform/oleaut/Clock.h"
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace dcs::win
{

class ThreadObject;

// Shared by the registry, the running thread and its ThreadObject, so it outlives the thread while
// a handle is still open.
struct ThreadRecord {
    // Written once by Enter, before the record can be found, and therefore read elsewhere without
    // the lock.
    DWORD id = 0;
    // Guarded by the registry lock.
    std::string name;
    std::shared_ptr<MessageQueue> queue;
    pthread_t pthread{};
    bool running = false;        // pthread is valid
    ThreadObject* obj = nullptr; // the CreateThread handle object (not counted), or nullptr
    pid_t tid = 0;
    // The Windows value as requested, not the nice value derived from it; read and written under
    // the registry lock.
    int priority = 0;
    // Atomic because another thread sets it while the owner polls it without the registry lock.
    std::atomic<bool> stopRequested{false};
};

namespace
{

// The lock covers the map, lastId, the hooks and the changing fields of the records; abandon is
// atomic and is read without it.
struct Registry {
    std::shared_mutex lock;
    std::unordered_map<DWORD, std::shared_ptr<ThreadRecord>> threads;
    DWORD lastId = 0;
    std::vector<ThreadExitHook> hooks;
    std::atomic<ThreadAbandonHandler> abandon{nullptr};
};

// Never destroyed: threads may still end while the process exits.
Registry& Reg()
{
    static Registry* r = new Registry;
    return *r;
}

// Gives the record a fresh id and enters it. Ids grow (wrapping past 0) so that a recently
// ended thread's id is not reused soon.
void Enter(const std::shared_ptr<ThreadRecord>& rec)
{
    Registry& r = Reg();
    std::unique_lock<std::shared_mutex> lock(r.lock);
    DWORD id;
    do {
        // The increment wraps from 0xFFFFFFFF to 0, which is skipped, so the next candidate is 1;
        // ids of live threads are passed over as well.
        id = ++r.lastId;
    } while (id == 0 || r.threads.count(id) != 0);
    rec->id = id;
    r.threads.emplace(id, rec);
}

std::shared_ptr<ThreadRecord> Find(DWORD id)
{
    Registry& r = Reg();
    std::shared_lock<std::shared_mutex> lock(r.lock);
    auto it = r.threads.find(id);
    return it == r.threads.end() ? nullptr : it->second;
}

// 100-ns units since 1601-01-01, from the process's clock.
std::uint64_t NowFileTime()
{
    return dcs::clock::NowUtcTicks();
}

// Gives 0 when the clock cannot be read. For example, 1 s and 500 ns become 10000005 units.
std::uint64_t CpuTime100ns(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

void ApplyName(pthread_t t, const std::string& name)
{
    // Linux accepts 15 characters and a terminator and refuses a longer name outright, so snprintf
    // cuts it first: "CommunicationServer" is shown as "CommunicationSe".
    char shortName[16];
    std::snprintf(shortName, sizeof shortName, "%s", name.c_str());
    pthread_setname_np(t, shortName);
}

void DefaultAbandonHandler(DWORD threadId, const char* name)
{
    std::fprintf(stderr, "thread %u (%s) did not stop in time and was left running\n", threadId, name);
}

void EndCurrentThread();

// Owns the calling thread's record and gives it up when the thread exits.
struct RecordHolder {
    std::shared_ptr<ThreadRecord> rec;
    // The body runs before rec is destroyed, so the raw t_record pointer stays valid throughout.
    // On a thread that went through ThreadMain the clean-up is already done and the call returns
    // at once.
    ~RecordHolder() { EndCurrentThread(); }
};

thread_local ThreadRecord* t_record = nullptr; // fast path
thread_local DWORD t_lastId = 0;               // id kept for calls made while the thread ends
// Keeps CurrentThread from adopting the thread a second time when a late thread_local destructor
// calls into this layer.
thread_local bool t_ending = false;
thread_local RecordHolder t_holder;

// Touching t_holder here also constructs it for this thread, which is what arranges for its
// destructor to run at thread exit. The record must already have its id.
void Adopt(const std::shared_ptr<ThreadRecord>& rec)
{
    t_holder.rec = rec;
    t_record = rec.get();
    t_lastId = rec->id;
}

} // namespace

// The kernel object behind a CreateThread handle.
class ThreadObject final : public KernelObject
{
  public:
    // Evaluated with the wait lock held, the same lock under which ThreadMain sets ended_.
    bool IsSignaledLocked() const override { return ended_; }

    std::shared_ptr<ThreadRecord> record;
    std::function<DWORD()> fn;
    std::uint64_t creationTime = 0;

    // Guarded by the wait lock.
    bool ended_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    std::uint64_t exitTime_ = 0;
    std::uint64_t cpuAtExit_ = 0;

    // Suspension.
    std::mutex suspendLock;
    std::condition_variable resumed;
    DWORD suspendCount = 0;
};

ThreadRecord* CurrentThread();

namespace
{

// The thread object behind a handle; the pseudo handle of GetCurrentThread names the calling
// thread's own object (none for a thread the platform did not create).
ThreadObject* ThreadFromHandle(HANDLE h)
{
    // The result is not counted: the caller must keep its handle open while using the object. A
    // handle to another kind of kernel object gives nullptr through the dynamic_cast.
    if (h == reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2))) {
        ThreadRecord* rec = CurrentThread();
        return rec ? rec->obj : nullptr;
    }
    return dynamic_cast<ThreadObject*>(FromHandle(h));
}

// Runs the exit hooks, takes the thread out of the registry and passes its queue to the message
// layer. A second call, or a call on a thread without a record, does nothing.
void EndCurrentThread()
{
    ThreadRecord* rec = t_record;
    if (!rec || t_ending) return;
    Registry& r = Reg();
    std::vector<ThreadExitHook> hooks;
    {
        std::shared_lock<std::shared_mutex> lock(r.lock);
        // The hooks run from a copy with the lock released, since a hook may call functions that
        // take the registry lock themselves.
        hooks = r.hooks;
    }
    // Last registered runs first, so a layer that registered later cleans up while the earlier
    // ones still work. The record, id and queue are still in place at this point.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
        (*it)();
    t_ending = true;
    std::shared_ptr<MessageQueue> queue;
    {
        std::unique_lock<std::shared_mutex> lock(r.lock);
        // This drops only the registry's reference; t_holder still keeps the record alive for the
        // lines below. Moving the queue out under the same lock means that no lookup finds the id
        // without its queue being settled.
        r.threads.erase(rec->id);
        queue = std::move(rec->queue);
        rec->running = false;
    }
    detail::OnThreadEnded(rec->id, queue);
    t_record = nullptr;
}

// Owns one reference to the object, taken by StartThread before the thread was created, and gives
// it back as its last act.
void* ThreadMain(void* arg)
{
    auto* obj = static_cast<ThreadObject*>(arg);
    Adopt(obj->record);
    {
        std::unique_lock<std::shared_mutex> lock(Reg().lock);
        obj->record->pthread = pthread_self();
        obj->record->tid = static_cast<pid_t>(syscall(SYS_gettid));
        obj->record->running = true;
        // A name set before this point was only stored, because running was still false; it is
        // applied now.
        if (!obj->record->name.empty()) ApplyName(pthread_self(), obj->record->name);
    }
    {
        std::unique_lock<std::mutex> lock(obj->suspendLock);
        // The predicate covers spurious wake-ups and a ResumeThread that came before the wait. The
        // thread is already registered, so it can be named or asked to stop while suspended.
        obj->resumed.wait(lock, [&] { return obj->suspendCount == 0; });
    }
    const DWORD code = obj->fn();
    // Destroys the captured state on this thread, before a waiter can see the handle signalled.
    obj->fn = nullptr;
    // Read before the hooks run, so their CPU time is not part of the reported total.
    const std::uint64_t cpu = CpuTime100ns(CLOCK_THREAD_CPUTIME_ID);
    // Must precede the signalling below: whoever wakes on the handle can rely on the id and the
    // queue being gone.
    EndCurrentThread();
    {
        std::lock_guard<std::mutex> lock(KernelObject::WaitLock());
        // The end flag, exit code and times change under one hold of the wait lock, so a reader
        // sees either the running state or the complete result.
        obj->ended_ = true;
        obj->exitCode_ = code;
        obj->exitTime_ = NowFileTime();
        obj->cpuAtExit_ = cpu;
        KernelObject::NotifyAllLocked();
    }
    {
        std::unique_lock<std::shared_mutex> lock(Reg().lock);
        // The record's pointer is not counted, so it is cleared under the registry lock before the
        // reference is released; OpenThread relies on this order.
        obj->record->obj = nullptr;
    }
    // This may destroy the object if the handles are already closed, so nothing may use obj
    // afterwards.
    obj->Release();
    return nullptr;
}

} // namespace

// Returns the calling thread's record, adopting a thread not started here at its first call. An
// adopted record has no ThreadObject. The result is nullptr only once the thread has given up its
// record.
ThreadRecord* CurrentThread()
{
    if (t_record) return t_record;
    if (t_ending) return nullptr;
    auto rec = std::make_shared<ThreadRecord>();
    // These fields need no lock because Enter has not yet made the record visible to other
    // threads.
    rec->pthread = pthread_self();
    rec->tid = static_cast<pid_t>(syscall(SYS_gettid));
    rec->running = true;
    Enter(rec);
    Adopt(rec);
    return t_record;
}

HANDLE StartThread(const std::string& name, std::function<DWORD()> fn, DWORD* threadId, DWORD creationFlags,
                   SIZE_T stackSize)
{
    if (!fn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* obj = new ThreadObject;
    obj->fn = std::move(fn);
    obj->creationTime = NowFileTime();
    // Set before the thread exists, so no lock is needed and the thread cannot slip past the
    // suspension.
    obj->suspendCount = (creationFlags & CREATE_SUSPENDED) ? 1 : 0;
    obj->record = std::make_shared<ThreadRecord>();
    obj->record->name = name;
    obj->record->obj = obj;
    // Done before pthread_create because ThreadMain adopts the record at once and copies its id.
    Enter(obj->record);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize > 0) {
        const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
        // pthread_attr_setstacksize refuses sizes below the minimum and, on some systems, sizes
        // that are not whole pages. With 4096-byte pages and a minimum of 16384, a request for
        // 20000 becomes 20480.
        SIZE_T size = stackSize < static_cast<SIZE_T>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : stackSize;
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    // Taken before the thread starts: a short function could otherwise finish and release the
    // object while it is still needed here.
    obj->AddRef(); // the thread's own reference
    pthread_t t;
    const int rc = pthread_create(&t, &attr, ThreadMain, obj);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        {
            std::unique_lock<std::shared_mutex> lock(Reg().lock);
            // Undoes Enter, so the id of a thread that never ran cannot be found. The two releases
            // that follow give back the thread's reference and the creator's.
            Reg().threads.erase(obj->record->id);
            obj->record->obj = nullptr;
        }
        obj->Release();
        obj->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The creator's own reference keeps obj valid here even if the thread has already ended. The
    // thread may run before this store, so it should get its id from GetCurrentThreadId.
    if (threadId) *threadId = obj->record->id;
    return ToHandle(obj);
}

bool SetThreadName(DWORD threadId, const std::string& name)
{
    if (threadId == static_cast<DWORD>(-1)) {
        ThreadRecord* rec = CurrentThread();
        if (!rec) return false;
        threadId = rec->id;
    }
    std::shared_ptr<ThreadRecord> rec = Find(threadId);
    if (!rec) return false;
    std::unique_lock<std::shared_mutex> lock(Reg().lock);
    rec->name = name;
    // An ending thread clears running under this same lock, so while it is held and running is
    // true the pthread_t is still valid.
    if (rec->running) ApplyName(rec->pthread, name);
    return true;
}

std::string GetThreadName(DWORD threadId)
{
    std::shared_ptr<ThreadRecord> rec = Find(threadId);
    if (!rec) return {};
    std::shared_lock<std::shared_mutex> lock(Reg().lock);
    return rec->name;
}

bool IsThreadAlive(DWORD threadId)
{
    // True from StartThread on, even while suspended, until the exit hooks have run; it turns
    // false shortly before the handle is signalled.
    return Find(threadId) != nullptr;
}

bool RequestThreadStop(DWORD threadId)
{
    std::shared_ptr<ThreadRecord> rec = Find(threadId);
    if (!rec) return false;
    // Set before the message is posted, so a thread woken by WM_QUIT already sees the flag.
    rec->stopRequested.store(true);
    PostThreadMessage(threadId, WM_QUIT, 0, 0); // fails harmlessly without a queue
    return true;
}

bool ThreadStopRequested()
{
    ThreadRecord* rec = CurrentThread();
    return rec && rec->stopRequested.load();
}

bool StopThread(HANDLE hThread, DWORD timeoutMs)
{
    ThreadObject* obj = ThreadFromHandle(hThread);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const DWORD id = obj->record->id;
    RequestThreadStop(id);
    if (WaitForSingleObject(hThread, timeoutMs) == WAIT_OBJECT_0) return true;
    std::string name;
    {
        // The name is copied so that the handler runs without the registry lock and may call back
        // into this layer.
        std::shared_lock<std::shared_mutex> lock(Reg().lock);
        name = obj->record->name;
    }
    ThreadAbandonHandler handler = Reg().abandon.load();
    (handler ? handler : DefaultAbandonHandler)(id, name.c_str());
    // Set after the handler, which may itself change the last error.
    SetLastError(WAIT_TIMEOUT);
    return false;
}

void SetThreadAbandonHandler(ThreadAbandonHandler handler)
{
    // A null handler brings back the default one, chosen in StopThread.
    Reg().abandon.store(handler);
}

void AddThreadExitHook(ThreadExitHook hook)
{
    std::unique_lock<std::shared_mutex> lock(Reg().lock);
    Reg().hooks.push_back(hook);
}

namespace detail
{

std::shared_ptr<MessageQueue> FindQueue(DWORD threadId)
{
    Registry& r = Reg();
    std::shared_lock<std::shared_mutex> lock(r.lock);
    auto it = r.threads.find(threadId);
    // The shared_ptr is copied under the lock, so the caller may go on using the queue even if its
    // thread ends meanwhile.
    return it == r.threads.end() ? nullptr : it->second->queue;
}

std::shared_ptr<MessageQueue> CurrentQueue(bool create)
{
    ThreadRecord* rec = CurrentThread();
    if (!rec) return nullptr;
    Registry& r = Reg();
    {
        std::shared_lock<std::shared_mutex> lock(r.lock);
        if (rec->queue || !create) return rec->queue;
    }
    // Built without the registry lock, which is then held only for the assignment. If the record
    // has a queue by then, that one is kept and the new one is dropped.
    std::shared_ptr<MessageQueue> q = NewMessageQueue(rec->id);
    std::unique_lock<std::shared_mutex> lock(r.lock);
    if (!rec->queue) rec->queue = std::move(q);
    return rec->queue;
}

} // namespace detail
} // namespace dcs::win

using dcs::win::ThreadObject;

HANDLE CreateThread(void* lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    // Checked here because a lambda around a null pointer would still be a non-empty std::function
    // and pass StartThread's own check.
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return dcs::win::StartThread(
        {}, [lpStartAddress, lpParameter] { return lpStartAddress(lpParameter); }, lpThreadId, dwCreationFlags,
        dwStackSize);
}

std::uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr)
{
    if (!start_address) {
        errno = EINVAL;
        return 0;
    }
    DWORD id = 0;
    HANDLE h = dcs::win::StartThread(
        {}, [start_address, arglist] { return static_cast<DWORD>(start_address(arglist)); }, &id, initflag, stack_size);
    // When the start fails, id is still 0, so the caller gets 0 here as well as in the result.
    if (thrdaddr) *thrdaddr = id;
    return reinterpret_cast<std::uintptr_t>(h);
}

DWORD ResumeThread(HANDLE hThread)
{
    ThreadObject* obj = dcs::win::ThreadFromHandle(hThread);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    std::lock_guard<std::mutex> lock(obj->suspendLock);
    const DWORD previous = obj->suspendCount;
    // The count stops at 0. A thread created suspended gives 1 on the first call and starts; a
    // second call gives 0 and changes nothing.
    if (previous > 0 && --obj->suspendCount == 0) obj->resumed.notify_all();
    return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    ThreadObject* obj = dcs::win::ThreadFromHandle(hThread);
    if (!obj || !lpExitCode) {
        SetLastError(obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(dcs::win::KernelObject::WaitLock());
    *lpExitCode = obj->exitCode_;
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    dcs::win::ThreadRecord* rec = dcs::win::CurrentThread();
    // Without a record the thread is past its clean-up, and it goes on reporting the id it had.
    return rec ? rec->id : dcs::win::t_lastId;
}

DWORD GetThreadId(HANDLE Thread)
{
    ThreadObject* obj = dcs::win::ThreadFromHandle(Thread);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Also works after the thread has ended, because the object keeps the record and its id.
    return obj->record->id;
}

HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId)
{
    std::shared_ptr<dcs::win::ThreadRecord> rec = dcs::win::Find(dwThreadId);
    if (rec) {
        std::shared_lock<std::shared_mutex> lock(dcs::win::Reg().lock);
        if (rec->obj) {
            // The reference is added under the registry lock. ThreadMain must take that lock to
            // clear obj before releasing its own reference, so a pointer seen here still belongs
            // to a live object.
            rec->obj->AddRef();
            return dcs::win::ToHandle(rec->obj);
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

BOOL GetThreadTimes(HANDLE hThread, FILETIME* lpCreationTime, FILETIME* lpExitTime, FILETIME* lpKernelTime,
                    FILETIME* lpUserTime)
{
    ThreadObject* obj = dcs::win::ThreadFromHandle(hThread);
    if (!obj || !lpCreationTime || !lpExitTime || !lpKernelTime || !lpUserTime) {
        SetLastError(obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto put = [](FILETIME* ft, std::uint64_t v) {
        // The cast keeps the low 32 bits: 0x100000002 is stored as low 2 and high 1.
        ft->dwLowDateTime = static_cast<DWORD>(v);
        ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
    };
    std::uint64_t exitTime = 0, cpu = 0;
    bool ended;
    {
        std::lock_guard<std::mutex> lock(dcs::win::KernelObject::WaitLock());
        ended = obj->ended_;
        exitTime = obj->exitTime_;
        cpu = obj->cpuAtExit_;
    }
    if (!ended) {
        // Read the running thread's clock; the registry lock keeps it from ending meanwhile.
        std::shared_lock<std::shared_mutex> lock(dcs::win::Reg().lock);
        clockid_t clock;
        if (obj->record->running && pthread_getcpuclockid(obj->record->pthread, &clock) == 0)
            cpu = dcs::win::CpuTime100ns(clock);
    }
    put(lpCreationTime, obj->creationTime);
    put(lpExitTime, exitTime);
    put(lpKernelTime, 0);
    put(lpUserTime, cpu);
    return TRUE;
}

namespace
{
HANDLE const kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

// The record behind a thread handle or the pseudo handle; nullptr for a bad handle or an
// ended thread.
std::shared_ptr<dcs::win::ThreadRecord> RecordOfHandle(HANDLE h)
{
    if (h == kCurrentThreadPseudoHandle) {
        dcs::win::ThreadRecord* rec = dcs::win::CurrentThread();
        // Goes through Find to get a counted pointer instead of the raw one.
        return rec ? dcs::win::Find(rec->id) : nullptr;
    }
    ThreadObject* obj = dcs::win::ThreadFromHandle(h);
    return obj ? dcs::win::Find(obj->record->id) : nullptr;
}

// Nice values run the other way: a lower number gets more CPU time. SetThreadPriority admits only
// -15, -2 to 2 and 15, so the last return serves THREAD_PRIORITY_TIME_CRITICAL.
int NiceOf(int priority)
{
    if (priority <= THREAD_PRIORITY_IDLE) return 19;
    if (priority <= THREAD_PRIORITY_LOWEST) return 10;
    if (priority == THREAD_PRIORITY_BELOW_NORMAL) return 5;
    if (priority == THREAD_PRIORITY_NORMAL) return 0;
    if (priority == THREAD_PRIORITY_ABOVE_NORMAL) return -5;
    if (priority == THREAD_PRIORITY_HIGHEST) return -10;
    return -20;
}
} // namespace

HANDLE GetCurrentThread()
{
    return kCurrentThreadPseudoHandle;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    const bool valid = nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL ||
                       (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST);
    std::shared_ptr<dcs::win::ThreadRecord> rec = RecordOfHandle(hThread);
    if (!rec || !valid) {
        SetLastError(rec ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::unique_lock<std::shared_mutex> lock(dcs::win::Reg().lock);
    rec->priority = nPriority;
    // On Linux the nice value belongs to the single thread named by tid, while 0 would mean the
    // caller, hence the test. A refusal is ignored, and GetThreadPriority still reports the
    // requested value.
    if (rec->running && rec->tid != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(rec->tid), NiceOf(nPriority));
    return TRUE;
}

int GetThreadPriority(HANDLE hThread)
{
    std::shared_ptr<dcs::win::ThreadRecord> rec = RecordOfHandle(hThread);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    std::shared_lock<std::shared_mutex> lock(dcs::win::Reg().lock);
    return rec->priority;
}

// Returns the new value, as InterlockedDecrement does, whereas InterlockedExchangeAdd returns the
// old one: from 5, this gives 6 and adding 1 there gives 5.
LONG InterlockedIncrement(LONG volatile* Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand)
{
    // On a mismatch the builtin writes the value it found into the local Comperand. With 5 stored
    // and 3 expected, the target stays 5 and 5 is returned; the caller knows the exchange happened
    // when the result equals what it expected.
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand; // the initial value either way
}
void* InterlockedExchangePointer(void* volatile* Target, void* Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
void* InterlockedCompareExchangePointer(void* volatile* Destination, void* Exchange, void* Comperand)
{
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}
