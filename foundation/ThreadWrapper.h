// Base of the worker threads: a thread with its own message loop that catches and reports
// every failure per message; plus the debugger thread name and two small handle holders.
#pragma once

#include "foundation/BasicError.h"
#include "platform/oleaut/WinTypes.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <memory>
#include <string>

// Thread messages every worker takes: end the thread, and take the debugger thread name.
constexpr UINT WM_KILL_THIS_THREAD = WM_USER + 100; // 1124
constexpr UINT WM_SET_THREAD_NAME = WM_USER + 101;  // 1125

// Names a thread for a debugger: dwThreadID (DWORD)-1 is the calling thread. Without a
// debugger nothing visible happens.
void SetThreadName(DWORD dwThreadID, const char* szThreadName);

// Receives the trace lines of the thread base (for example "CThreadWrapper::OnKillThis -- ...").
// Null (no output) until the trace client sets it; returns the previous hook.
using PFN_THREAD_TRACE_LINE = void (*)(const char* pszLine);
PFN_THREAD_TRACE_LINE SetThreadWrapperTraceHook(PFN_THREAD_TRACE_LINE pfn) noexcept;

// A worker thread with its own message loop.
//
// Derived classes implement InitThread (run on the thread before the loop), OnThreadMessage
// (every thread message; route WM_USER+100 to OnKillThis and WM_USER+101 to OnSetThreadName,
// for example by handing every message of its own to OnCommonThreadMessage)
// and FinishThread (run on the thread after the loop). Each message is handled inside the
// complete catch chain: an error object is reported unchanged, a COM error, a standard-library
// exception, a structured exception or anything else becomes an error object with the function
// text "CThreadWrapper::MyThread, Object= <name>" and is reported; the loop goes on.
//
// Stopping: post WM_USER+100; OnKillThis marks the object killed and posts WM_QUIT; the loop
// ends, FinishThread runs, and the thread deletes its own object. Create such objects with new.
//
// An owner that deletes a wrapper whose thread still runs asks the thread to stop and waits
// for it; a thread that does not end in time is left running (it no longer touches the
// object) and the fact is reported. There is no forced termination.
class CThreadWrapper
{
  public:
    // hOwner: an owner window or object kept for the derived class (may be null).
    CThreadWrapper(HWND hOwner, const char* szObjectName);
    virtual ~CThreadWrapper();
    CThreadWrapper(const CThreadWrapper&) = delete;
    CThreadWrapper& operator=(const CThreadWrapper&) = delete;

    // One thread message (runs on the object's thread).
    virtual void OnThreadMessage(const MSG& msg) = 0;
    // Clean-up at the end of the thread (runs on the object's thread).
    virtual void FinishThread() = 0;
    // Set-up at the start of the thread (runs on the object's thread); an error skips the loop
    // and FinishThread.
    virtual void InitThread() = 0;

    // Starts the thread once; a second call does nothing. Returns when the thread's message
    // queue exists, so messages can be posted at once. false when the thread cannot be created.
    bool StartThread();
    // Posts to the object's thread; FALSE when it has no thread (yet) or the post fails.
    BOOL PostThreadMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    // Posts to the thread of pWrapper; a null object posts nothing and returns 0.
    static BOOL PostThreadMessage(CThreadWrapper* pWrapper, UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);

    // Handler of WM_USER+100: traces, marks the object killed and posts WM_QUIT to its thread.
    void OnKillThis();
    // Handler of WM_USER+101: names the calling thread after the object.
    void OnSetThreadName();
    // The messages every worker takes: WM_USER+100 to OnKillThis, WM_USER+101 to
    // OnSetThreadName, any other to ::DispatchMessage.
    void OnCommonThreadMessage(const MSG& msg);

    // The last error kept for callers (a copy, read under the object lock).
    CAppError GetLastError();
    // Keeps a copy of the error's record under the object lock.
    void SetLastError(const CBasicError& error);
    // The last error becomes application error 0 with the object name as extended message.
    void ClearLastError();

    const std::string& GetObjectName() const { return strObjectName; }
    DWORD GetThreadId() const { return dwThreadId.load(); }
    HANDLE GetThreadHandle() const { return m_hThread; }
    bool IsKilled() const { return bKilled.load(); }
    HWND GetOwner() const { return m_hOwner.load(); }
    void SetOwner(HWND hOwner) { m_hOwner.store(hOwner); }

    // How long the destructor waits, after the first 10 ms, for a thread it asked to stop.
    static constexpr DWORD STOP_GRACE_MS = 2000;

  protected:
    static DWORD ThreadProc(LPVOID pParam);
    void MyThread();

    std::string strObjectName;
    std::atomic<DWORD> dwThreadId{0};
    CRITICAL_SECTION m_csLock;
    CAppError m_LastError;
    std::atomic<bool> bKilled{false};
    std::atomic<HWND> m_hOwner{nullptr};
    HANDLE m_hThread = nullptr;

  private:
    // Shared by the object and its thread; outlives the object when the thread is left running.
    struct ThreadControl;
    std::shared_ptr<ThreadControl> m_pControl;
};

// Holds an event handle.
class CEventHandle
{
  public:
    explicit CEventHandle(HANDLE hEvent = nullptr) : m_hEvent(hEvent) {}
    ~CEventHandle() { Close(); }
    CEventHandle(const CEventHandle&) = delete;
    CEventHandle& operator=(const CEventHandle&) = delete;

    // Waits up to dwMilliseconds; the wait result (WAIT_FAILED without a handle).
    DWORD Wait(DWORD dwMilliseconds);
    // Closes the handle and sets it to null.
    void Close();
    HANDLE Get() const { return m_hEvent; }
    void Attach(HANDLE hEvent)
    {
        Close();
        m_hEvent = hEvent;
    }

    HANDLE m_hEvent;
};

// Holds a thread's handle and id.
class CThreadHandle
{
  public:
    // Posts to the held thread id; does nothing (FALSE) while the id is 0.
    BOOL PostThreadMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);

    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
};
