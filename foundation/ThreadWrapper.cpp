#include "foundation/ThreadWrapper.h"

#include "foundation/CriticalSection.h"
#include "platform/com/Com.h"
#include "platform/win/Handle.h"
#include "platform/win/Threads.h"

#include "platform/base/Format.h"
#include <cstdarg>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <vector>

namespace
{

std::atomic<PFN_THREAD_TRACE_LINE> g_pfnTraceLine{nullptr};

// Formats a trace line and hands it to the trace hook; nothing without a hook.
void TraceLine(const char* pszFormat, ...)
{
    const PFN_THREAD_TRACE_LINE pfn = g_pfnTraceLine.load();
    if (pfn == nullptr) return;
    va_list args;
    va_start(args, pszFormat);
    const std::string line = dcs::base::FormatV(pszFormat, args);
    va_end(args);
    pfn(line.c_str());
}

// Reports one error; reporting never lets a failure escape.
template <class TMake> void Report(TMake&& make) noexcept
{
    try {
        make().AddToList();
    } catch (...) {
    }
}

// Runs fn inside the catch chain of the system: the program's error object is reported
// unchanged, every other failure becomes an error object with the given function text.
template <class TFn> void RunReported(const char* pszFunction, TFn&& fn) noexcept
{
    try {
        fn();
    } catch (CBasicError& e) {
        try {
            e.AddToList();
        } catch (...) {
        }
    } catch (const _com_error& e) {
        Report([&] { return CBasicError(e, nullptr, pszFunction); });
    } catch (const std::exception& e) {
        Report([&] { return CBasicError(e, nullptr, pszFunction); });
    } catch (const CSE_Exception& e) {
        Report([&] { return CBasicError(e, nullptr, pszFunction); });
    } catch (...) {
        Report([&] { return CBasicError(-1, nullptr, pszFunction); });
    }
}

} // namespace

void SetThreadName(DWORD dwThreadID, const char* szThreadName)
{
    dcs::win::SetThreadName(dwThreadID, szThreadName != nullptr ? szThreadName : "");
}

PFN_THREAD_TRACE_LINE SetThreadWrapperTraceHook(PFN_THREAD_TRACE_LINE pfn) noexcept
{
    return g_pfnTraceLine.exchange(pfn);
}

// ---------------------------------------------------------------------------------------------
// CThreadWrapper
// ---------------------------------------------------------------------------------------------

struct CThreadWrapper::ThreadControl {
    // Set when the object is being destroyed by another thread: from then on the thread
    // touches the object no more (no message handler, no FinishThread, no self-delete).
    std::atomic<bool> bAbandoned{false};
    // Fulfilled once the thread's message queue exists.
    std::promise<void> started;
    // Fulfilled by the starter once m_hThread holds the handle: the thread waits for it before
    // it runs the object's code, which may read its own handle.
    std::promise<void> handleKnown;
};

CThreadWrapper::CThreadWrapper(HWND hOwner, const char* szObjectName)
    : strObjectName(szObjectName != nullptr ? szObjectName : ""),
      m_LastError(0, nullptr, "CThreadWrapper::CThreadWrapper init"), m_hOwner(hOwner)
{
    ::InitializeCriticalSection(&m_csLock);
}

CThreadWrapper::~CThreadWrapper()
{
    if (m_hThread != nullptr) {
        if (::GetCurrentThreadId() != dwThreadId.load()) {
            m_pControl->bAbandoned.store(true);
            if (::WaitForSingleObject(m_hThread, 10) == WAIT_TIMEOUT) {
                TraceLine("CThreadWrapper::~CThreadWrapper -- Terminate thread =%s, 0x%lx\r\n", strObjectName.c_str(),
                          static_cast<unsigned long>(::GetCurrentThreadId()));
                // No forced termination: the thread is asked to stop; one that does not end
                // is left running detached, and it no longer touches this object.
                if (!dcs::win::StopThread(m_hThread, STOP_GRACE_MS)) {
                    Report([&] {
                        return CBasicError(std::runtime_error("The thread did not end in time and was left running."),
                                           strObjectName.c_str(), "CThreadWrapper::~CThreadWrapper");
                    });
                }
            }
        }
        ::CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    ::DeleteCriticalSection(&m_csLock);
}

bool CThreadWrapper::StartThread()
{
    if (m_hThread != nullptr) return true;
    m_pControl = std::make_shared<ThreadControl>();
    std::future<void> started = m_pControl->started.get_future();
    DWORD dwId = 0;
    HANDLE hThread = ::CreateThread(nullptr, 0, &CThreadWrapper::ThreadProc, this, 0, &dwId);
    if (hThread == nullptr) {
        m_pControl.reset();
        return false;
    }
    m_hThread = hThread;
    dwThreadId.store(dwId);
    m_pControl->handleKnown.set_value();
    started.wait();
    return true;
}

DWORD CThreadWrapper::ThreadProc(LPVOID pParam)
{
    CThreadWrapper* pThis = static_cast<CThreadWrapper*>(pParam);
    const std::shared_ptr<ThreadControl> pControl = pThis->m_pControl;
    // Create the message queue before the starter returns, so that its first post arrives.
    dcs::win::EnsureMessageQueue();
    pThis->dwThreadId.store(::GetCurrentThreadId());
    pControl->started.set_value();
    pControl->handleKnown.get_future().wait();

    const HRESULT hrCom = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
        pThis->MyThread();
    } catch (...) {
    }
    if (!pControl->bAbandoned.load() && pThis->bKilled.load()) delete pThis;
    if (SUCCEEDED(hrCom)) ::CoUninitialize();
    return 0;
}

void CThreadWrapper::MyThread()
{
    const std::shared_ptr<ThreadControl> pControl = m_pControl;
    const std::string strFunction = "CThreadWrapper::MyThread, Object= " + strObjectName;
    const char* pszFunction = strFunction.c_str();

    RunReported(pszFunction, [&] {
        SetThreadName(static_cast<DWORD>(-1), strObjectName.c_str());
        InitThread();
        MSG msg{};
        for (;;) {
            const BOOL bRet = ::GetMessage(&msg, nullptr, 0, 0);
            if (bRet == 0 || bRet == -1) break;
            if (pControl->bAbandoned.load()) return;
            RunReported(pszFunction, [&] {
                ::TranslateMessage(&msg);
                if (bKilled.load())
                    ::DispatchMessage(&msg);
                else
                    OnThreadMessage(msg);
            });
        }
        if (pControl->bAbandoned.load()) return;
        FinishThread();
    });
}

BOOL CThreadWrapper::PostThreadMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    const DWORD dwId = dwThreadId.load();
    if (dwId == 0) return FALSE;
    return ::PostThreadMessage(dwId, uMsg, wParam, lParam);
}

BOOL CThreadWrapper::PostThreadMessage(CThreadWrapper* pWrapper, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (pWrapper == nullptr) return 0;
    return pWrapper->PostThreadMessage(uMsg, wParam, lParam);
}

void CThreadWrapper::OnKillThis()
{
    TraceLine("CThreadWrapper::OnKillThis -- %s\r\n", strObjectName.c_str());
    bKilled.store(true);
    ::PostThreadMessage(dwThreadId.load(), WM_QUIT, 0, 0);
}

void CThreadWrapper::OnSetThreadName()
{
    SetThreadName(static_cast<DWORD>(-1), strObjectName.c_str());
}

void CThreadWrapper::OnCommonThreadMessage(const MSG& msg)
{
    switch (msg.message) {
    case WM_KILL_THIS_THREAD:
        OnKillThis();
        break;
    case WM_SET_THREAD_NAME:
        OnSetThreadName();
        break;
    default:
        ::DispatchMessage(&msg);
        break;
    }
}

CAppError CThreadWrapper::GetLastError()
{
    UseCricticalSection lock(&m_csLock, "CThreadWrapper::GetLastError", false);
    return m_LastError;
}

void CThreadWrapper::SetLastError(const CBasicError& error)
{
    UseCricticalSection lock(&m_csLock, "CThreadWrapper::SetLastError", false);
    m_LastError = CAppError(error);
}

void CThreadWrapper::ClearLastError()
{
    CAppError cleared(0, strObjectName.c_str(), "CThreadWrapper::ClearLastError");
    UseCricticalSection lock(&m_csLock, "CThreadWrapper::ClearLastError", false);
    m_LastError = cleared;
}

// ---------------------------------------------------------------------------------------------
// Handle holders
// ---------------------------------------------------------------------------------------------

DWORD CEventHandle::Wait(DWORD dwMilliseconds)
{
    if (m_hEvent == nullptr) return WAIT_FAILED;
    return ::WaitForSingleObject(m_hEvent, dwMilliseconds);
}

void CEventHandle::Close()
{
    if (m_hEvent != nullptr) ::CloseHandle(m_hEvent);
    m_hEvent = nullptr;
}

BOOL CThreadHandle::PostThreadMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (m_dwThreadId == 0) return FALSE;
    return ::PostThreadMessage(m_dwThreadId, uMsg, wParam, lParam);
}
