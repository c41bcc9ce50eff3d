// Threads: creation with Windows semantics over POSIX threads, small stable thread ids,
// exit codes, names, CPU times, a cooperative stop, and the Interlocked* operations.
//
// Every thread that calls into this layer gets a 32-bit id (never 0, not reused while the
// thread lives, not reused soon after). The thread handle of CreateThread is a kernel object
// that becomes signalled when the thread has ended; the thread's message queue (Messages.h)
// is gone by then, so a message posted afterwards fails. A new thread has no message queue
// until its first message call (as on Windows): a creator that posts to it at once lets the
// thread create its queue (PeekMessage) and signal an event first.
//
// There is no TerminateThread: a thread is asked to stop (its stop flag and WM_QUIT), waited
// for with a time-out, and when it does not end it is left running and reported to the
// abandon handler. Threads never need joining: they are detached from the start.
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/win/Process.h" // STILL_ACTIVE, CREATE_SUSPENDED, SYNCHRONIZE

#include <cstdint>

#include <functional>
#include <memory>
#include <string>

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);
using SIZE_T = std::size_t;
using LPDWORD = DWORD*;

constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFF;

// Starts lpStartAddress(lpParameter) on a new thread. The handle (close it with CloseHandle)
// is signalled when the thread has ended. CREATE_SUSPENDED holds the thread until
// ResumeThread. NULL with GetLastError on failure.
HANDLE CreateThread(void* lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
// The C run-time's thread start: the same thread, the handle as an integer (0 on failure).
std::uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr);
// Lowers the suspend count of a thread created suspended; returns the previous count, or
// (DWORD)-1 for a bad handle.
DWORD ResumeThread(HANDLE hThread);
// STILL_ACTIVE while the thread runs, afterwards the value its start routine returned.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE Thread);
// A new handle to a thread started by CreateThread, by id; NULL (ERROR_INVALID_PARAMETER) when
// there is none or it has ended.
HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
// Creation time (wall clock), exit time (0 while running), kernel and user CPU time in
// 100-ns units. CPU time is measured per thread; it is all reported as user time.
BOOL GetThreadTimes(HANDLE hThread, FILETIME* lpCreationTime, FILETIME* lpExitTime, FILETIME* lpKernelTime,
                    FILETIME* lpUserTime);

// The pseudo handle of the calling thread, for the calls below (not a kernel object to wait on).
HANDLE GetCurrentThread();

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
// The priority is kept as given; a lower one is applied as the thread's nice value, a higher
// one only as far as the process may raise it (without privileges: not at all).
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);

// Atomic operations on 32-bit and pointer-sized values (sequentially consistent).
LONG InterlockedIncrement(LONG volatile* Addend);
LONG InterlockedDecrement(LONG volatile* Addend);
LONG InterlockedExchange(LONG volatile* Target, LONG Value);
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);
void* InterlockedExchangePointer(void* volatile* Target, void* Value);
void* InterlockedCompareExchangePointer(void* volatile* Destination, void* Exchange, void* Comperand);

namespace dcs::win
{

// Starts fn on a new named thread (see CreateThread); the handle or NULL.
// stackSize 0 takes the system's default.
HANDLE StartThread(const std::string& name, std::function<DWORD()> fn, DWORD* threadId = nullptr,
                   DWORD creationFlags = 0, SIZE_T stackSize = 0);

// Names a thread for debuggers and reports (the system truncates the visible name to 15
// characters; the full name is kept). threadId (DWORD)-1 names the calling thread.
// false when the thread is unknown.
bool SetThreadName(DWORD threadId, const std::string& name);
// The name given to a live thread, or "".
std::string GetThreadName(DWORD threadId);

// True when threadId belongs to a thread that runs.
bool IsThreadAlive(DWORD threadId);

// Cooperative stop: sets the thread's stop flag and posts WM_QUIT to it when it has a message
// queue. The thread reads its flag with ThreadStopRequested().
bool RequestThreadStop(DWORD threadId);
bool ThreadStopRequested();

// Asks the thread to stop (RequestThreadStop) and waits up to timeoutMs for its end. A thread
// that has not ended by then is left running (it is detached) and reported to the abandon
// handler; the result is then false. The handle stays open either way.
bool StopThread(HANDLE hThread, DWORD timeoutMs);

// Called for every thread that StopThread leaves behind. The default writes a line to stderr.
using ThreadAbandonHandler = void (*)(DWORD threadId, const char* name);
void SetThreadAbandonHandler(ThreadAbandonHandler handler);

// Functions run on a thread as it ends (after its start routine returned, or when a thread
// not started by CreateThread exits), before its id is given up and before its handle is
// signalled. Registered once per process by the layers above (COM uses one to close the
// thread's apartment). Hooks must not block.
using ThreadExitHook = void (*)();
void AddThreadExitHook(ThreadExitHook hook);

// Internal, shared with the message layer (Messages.cpp).
class MessageQueue;
namespace detail
{
// The message queue of a live thread, or nullptr when it has none (yet) or has ended.
std::shared_ptr<MessageQueue> FindQueue(DWORD threadId);
// The calling thread's queue, created on demand when create is set; nullptr when the thread
// has none or is ending.
std::shared_ptr<MessageQueue> CurrentQueue(bool create);
// Defined by the message layer: a new queue, and the clean-up of an ending thread's queue and
// windows (called on that thread after its id was given up).
std::shared_ptr<MessageQueue> NewMessageQueue(DWORD ownerId);
void OnThreadEnded(DWORD threadId, const std::shared_ptr<MessageQueue>& queue);
} // namespace detail

} // namespace dcs::win
