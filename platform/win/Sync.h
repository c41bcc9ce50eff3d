// Synchronisation objects with Windows semantics: events (auto and manual reset), mutexes
// (owned, re-entrant), semaphores, and re-entrant critical sections. Events, mutexes and
// semaphores are kernel objects (Handle.h): wait on them with WaitForSingleObject /
// WaitForMultipleObjects and close them with CloseHandle.
//
// Objects are unnamed: a name gives NULL with ERROR_NOT_SUPPORTED rather than an object that
// silently is not shared. A mutex whose owner thread ends stays owned (no WAIT_ABANDONED).
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/win/Handle.h"

#include <pthread.h>

// Events.
HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
inline HANDLE CreateEvent(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    return CreateEventA(lpEventAttributes, bManualReset, bInitialState, lpName);
}
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// Releases the waits in progress (all for a manual-reset event, one for an auto-reset event)
// and leaves the event non-signalled; a wait that starts later does not see the pulse.
BOOL PulseEvent(HANDLE hEvent);

// Mutexes: owned by the thread whose wait took them; the owner may wait again (counted).
HANDLE CreateMutexA(void* lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
inline HANDLE CreateMutex(void* lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName)
{
    return CreateMutexA(lpMutexAttributes, bInitialOwner, lpName);
}
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// Semaphores.
HANDLE CreateSemaphoreA(void* lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName);
inline HANDLE CreateSemaphore(void* lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName)
{
    return CreateSemaphoreA(lpSemaphoreAttributes, lInitialCount, lMaximumCount, lpName);
}
// FALSE with ERROR_TOO_MANY_POSTS when the count would pass the maximum.
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount);

// Re-entrant critical section (a recursive mutex); Initialize before use, Delete after.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// TRUE when entered (also when the caller holds it already).
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
