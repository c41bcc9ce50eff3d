#include "support/common/DaoThread.h"

#include "platform/com/Com.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

// State shared by a worker thread object and its thread, so that a thread left running after
// its object was destroyed never touches freed memory.
struct DaoThreadState {
    const tagDaoThreadForm* pForm = nullptr;
    HANDLE hStart = nullptr;    // auto-reset: ready signal and handshake answer
    HANDLE hQueue = nullptr;    // manual-reset: the thread's message queue exists (or the thread ended)
    std::function<void()> idle; // run on the thread once calls stop coming (may be empty)
    std::atomic<CUseDaoBasic*> pCall{nullptr};
    std::atomic<bool> bStop{false};

    std::mutex lock;      // guards the three fields below and the served flag of the calls
    DWORD dwThreadId = 0; // 0 while the thread does not run
    bool bEnded = false;
    bool bOrphaned = false; // the object is gone: the thread unregisters itself at its end
    // The done signal: a call was served, or the thread ended. The caller sleeps on it.
    std::condition_variable done;

    // Idle action: the thread timer that brings it, and when the last call came.
    UINT_PTR idIdleTimer = 0;
    std::chrono::steady_clock::time_point lastCall;

    ~DaoThreadState()
    {
        if (hStart) CloseHandle(hStart);
        if (hQueue) CloseHandle(hQueue);
    }

    DWORD ThreadId()
    {
        std::lock_guard<std::mutex> guard(lock);
        return dwThreadId;
    }

    DWORD Run();
    // Marks the call served and wakes its caller.
    void Answer(CUseDaoBasic& call);
    void NoteCall();
    void OnIdleTimer();
    void Loop();
    void Serve(MSG& msg);
    static CBasicError ConvertFailure(const char* pszFunction);
};

namespace
{

// How long a worker thread goes without a call before its idle action runs.
constexpr DWORD kIdleAfterMs = 20;
constexpr auto kIdleAfter = std::chrono::milliseconds(kIdleAfterMs);
// How long a starter waits before it posts again when a post found no queue.
constexpr DWORD kPostRetryMs = 1;

thread_local std::string t_strDaoStepText;

// Throws the error as the library's error class.
[[noreturn]] void ThrowAs(const tagDaoThreadForm& form, const CBasicError& error)
{
    if (form.pfnThrow) form.pfnThrow(error);
    throw CAppError(error);
}

} // namespace

void SetDaoStepText(const std::string& strText)
{
    t_strDaoStepText = strText;
}

const std::string& GetDaoStepText()
{
    return t_strDaoStepText;
}

void OpenDatabaseShared(CDaoDatabase& db, const std::string& strName)
{
    const std::string native = dcs::win::ToNativePath(strName);
    try {
        db.Open(native.c_str(), FALSE, FALSE, "");
    } catch (CDaoException* e) {
        const bool bReadOnlyFile = e->m_pErrorInfo && e->m_pErrorInfo->m_lErrorCode == dcs::dao::kErrReadOnly;
        if (!bReadOnlyFile) throw;
        e->Delete();
        db.Open(native.c_str(), FALSE, TRUE, "");
    }
}

_DAO_ERROR_INFO DaoErrorInfoOf(const CDaoException& e)
{
    _DAO_ERROR_INFO info;
    if (e.m_pErrorInfo) {
        info.bHasErrorInfo = true;
        info.lErrorCode = e.m_pErrorInfo->m_lErrorCode;
        info.strDescription = e.m_pErrorInfo->m_strDescription;
        info.strSource = e.m_pErrorInfo->m_strSource;
    } else {
        info.lStatusCode = e.m_scode;
        char text[512] = {};
        if (e.GetErrorMessage(text, sizeof text)) info.strErrorMessage = text;
    }
    return info;
}

_LIB_EXCEPTION_INFO LibExceptionInfoOf(const CException& e)
{
    _LIB_EXCEPTION_INFO info;
    info.strClassName = "CException";
    char text[512] = {};
    if (e.GetErrorMessage(text, sizeof text)) info.strErrorMessage = text;
    return info;
}

CBasicError ErrorOfCurrentException(const char* pszFunction, const char* pszExtMsg)
{
    try {
        throw;
    } catch (CDaoException* e) {
        CBasicError error(DaoErrorInfoOf(*e), "", pszFunction);
        e->Delete();
        return error;
    } catch (CException* e) {
        CBasicError error(LibExceptionInfoOf(*e), "", pszFunction);
        e->Delete();
        return error;
    } catch (...) {
        return CBasicError::FromCurrentException(pszFunction, pszExtMsg);
    }
}

// ---------------------------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------------------------

CBasicError DaoThreadState::ConvertFailure(const char* pszFunction)
{
    return ErrorOfCurrentException(pszFunction, "");
}

void DaoThreadState::Serve(MSG& msg)
{
    switch (msg.message) {
    case WM_DAO_RUN_CALL:
        if (CUseDaoBasic* pCurrent = pCall.load()) {
            pCurrent->StartFunction();
            Answer(*pCurrent);
        }
        break;
    case WM_DAO_HANDSHAKE:
        SetEvent(hStart);
        break;
    case WM_TIMER:
        if (idIdleTimer != 0 && msg.hwnd == nullptr && msg.wParam == idIdleTimer) {
            OnIdleTimer();
            break;
        }
        DispatchMessage(&msg);
        break;
    default:
        DispatchMessage(&msg);
        break;
    }
}

void DaoThreadState::Answer(CUseDaoBasic& call)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        call.m_bServed = true;
    }
    done.notify_one(); // one caller waits at a time (the call lock)
}

void DaoThreadState::NoteCall()
{
    // One timer for a run of calls: it is set by the first and looks at the time of the last.
    lastCall = std::chrono::steady_clock::now();
    if (idIdleTimer == 0) idIdleTimer = SetTimer(nullptr, 0, kIdleAfterMs, nullptr);
}

void DaoThreadState::OnIdleTimer()
{
    if (std::chrono::steady_clock::now() - lastCall < kIdleAfter) return; // calls keep coming
    KillTimer(nullptr, idIdleTimer);
    idIdleTimer = 0;
    idle();
}

void DaoThreadState::Loop()
{
    // The thread sleeps in GetMessage until a message comes; the caller sleeps until its answer.
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_DAO_RUN_CALL && idle) NoteCall();
        if (!pForm->bLoopCatchesAll) {
            Serve(msg);
            continue;
        }
        try {
            Serve(msg);
        } catch (...) {
            // The failure of this message is dropped; a waiting caller still gets an answer.
            const CBasicError error = ConvertFailure("CDaoThread::MyThread");
            if (msg.message == WM_DAO_RUN_CALL) {
                if (CUseDaoBasic* pCurrent = pCall.load()) {
                    pCurrent->SetThreadFailure(error);
                    Answer(*pCurrent);
                }
            }
        }
    }
}

DWORD DaoThreadState::Run()
{
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    AfxDaoInit();
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE); // the queue exists from here on
    SetEvent(hQueue);
    if (pForm->bSignalWhenReady) SetEvent(hStart);
    if (pForm->pfnThreadReady) pForm->pfnThreadReady();

    bool bFailed = false;
    if (!bStop) {
        try {
            Loop();
        } catch (...) {
            // A failure that no call caught ends the thread; the waiting caller gets it.
            CBasicError error = ConvertFailure("CDaoThread::MyThread");
            error.AddToList();
            if (CUseDaoBasic* pCurrent = pCall.load()) {
                pCurrent->SetThreadFailure(error);
                std::lock_guard<std::mutex> guard(lock);
                pCurrent->m_bServed = true;
            }
            bFailed = true;
        }
    }

    bool bUnregister = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        dwThreadId = 0;
        bEnded = true;
        bUnregister = bOrphaned;
    }
    done.notify_all();
    SetEvent(hQueue);
    SetEvent(hStart);
    if (!bFailed) AfxDaoTerm();
    if (SUCCEEDED(hrCom)) CoUninitialize();
    if (bUnregister && pForm->pRegistered) --*pForm->pRegistered;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The thread object
// ---------------------------------------------------------------------------------------------

CDaoThread::CDaoThread(const tagDaoThreadForm& form, std::function<void()> idle)
    : m_Form(form), m_pState(std::make_shared<DaoThreadState>())
{
    InitializeCriticalSection(&m_csCall);
    m_pState->pForm = &form;
    m_pState->hStart = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    m_pState->hQueue = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    m_pState->idle = std::move(idle);
    if (m_Form.pRegistered) ++*m_Form.pRegistered;
    if (m_Form.bSeparateStart) return;

    // Start at once and post the handshake until the thread answers. The thread makes its
    // queue only after its set-up: the first post waits for that, so that it is answered at once.
    Start();
    if (m_hThread) {
        const DWORD dwLimit = m_Form.dwHandshakeWaitMs * static_cast<DWORD>(std::max(m_Form.nHandshakePosts, 1));
        WaitForSingleObject(m_pState->hQueue, dwLimit);
        if (Handshake()) return;
    }
    Abandon();
}

CDaoThread::~CDaoThread()
{
    m_pState->bStop = true;
    const DWORD id = GetThreadId();
    if (id != 0) PostThreadMessage(id, WM_QUIT, 0, 0);
    bool bEnded = true;
    if (m_hThread) {
        bEnded = WaitForSingleObject(m_hThread, m_Form.dwQuitWaitMs) == WAIT_OBJECT_0;
        CloseHandle(m_hThread);
    }
    bool bUnregister = true;
    if (!bEnded) {
        // Left running: the thread keeps its own state and unregisters itself when it ends.
        std::lock_guard<std::mutex> guard(m_pState->lock);
        if (!m_pState->bEnded) {
            m_pState->bOrphaned = true;
            bUnregister = false;
        }
    }
    if (bUnregister && m_Form.pRegistered) --*m_Form.pRegistered;
    DeleteCriticalSection(&m_csCall);
}

void CDaoThread::Start()
{
    ResetEvent(m_pState->hStart);
    std::shared_ptr<DaoThreadState> state = m_pState;
    DWORD id = 0;
    m_hThread = dcs::win::StartThread(
        m_Form.pszThreadName ? m_Form.pszThreadName : "DAO worker", [state]() -> DWORD { return state->Run(); }, &id);
    if (!m_hThread) return;
    std::lock_guard<std::mutex> guard(m_pState->lock);
    if (!m_pState->bEnded) m_pState->dwThreadId = id;
}

void CDaoThread::Abandon()
{
    m_pState->bStop = true;
    DWORD id = 0;
    {
        std::lock_guard<std::mutex> guard(m_pState->lock);
        id = m_pState->dwThreadId;
        m_pState->dwThreadId = 0;
    }
    m_pState->done.notify_all();
    if (id != 0) PostThreadMessage(id, WM_QUIT, 0, 0);
}

bool CDaoThread::PostHandshake(DWORD id)
{
    // A post that finds no queue yet is tried again after a moment, within one handshake wait.
    for (DWORD dwWaited = 0; !PostThreadMessage(id, WM_DAO_HANDSHAKE, 0, 0); dwWaited += kPostRetryMs) {
        if (GetThreadId() != id || dwWaited >= m_Form.dwHandshakeWaitMs) return false;
        Sleep(kPostRetryMs);
    }
    return true;
}

bool CDaoThread::Handshake()
{
    for (int i = 0; i < m_Form.nHandshakePosts; ++i) {
        const DWORD id = GetThreadId();
        if (id == 0) return false;
        if (PostHandshake(id) && WaitForSingleObject(m_pState->hStart, m_Form.dwHandshakeWaitMs) == WAIT_OBJECT_0)
            return IsRunning();
        ++m_nHandshakeTimeouts;
    }
    return false;
}

void CDaoThread::ThrowStartError(const char* pszWhy)
{
    Abandon();
    ThrowAs(m_Form, CBasicError(m_Form.lErrStartThread, pszWhy, "CDaoThread::Init"));
}

void CDaoThread::Init()
{
    if (IsRunning() || m_hThread) return; // started already
    Start();
    if (!m_hThread) ThrowStartError("3");
    DWORD dwExit = 0;
    if (!GetExitCodeThread(m_hThread, &dwExit) || dwExit != STILL_ACTIVE) ThrowStartError("3");
    if (WaitForSingleObject(m_pState->hStart, m_Form.dwReadyWaitMs) != WAIT_OBJECT_0) ThrowStartError("1");
    if (!IsRunning()) ThrowStartError("3");
    ResetEvent(m_pState->hStart);
    if (Handshake()) return;
    ThrowStartError(IsRunning() ? "2" : "3");
}

DWORD CDaoThread::GetThreadId() const
{
    return m_pState->ThreadId();
}

int CDaoThread::GetRegisteredCount(const tagDaoThreadForm& form)
{
    return form.pRegistered ? form.pRegistered->load() : 0;
}

void CDaoThread::Call(CDaoThread* pThread, const tagDaoThreadForm& form, CUseDaoBasic& call)
{
    if (!pThread) ThrowAs(form, CBasicError(form.lErrNotInitialized, "CDaoThread", call.GetFunction().c_str()));
    pThread->CallInThread(call);
}

void CDaoThread::CallInThread(CUseDaoBasic& call)
{
    auto notRunning = [&]() {
        ThrowAs(m_Form, CBasicError(m_Form.lErrStartThread, "CDaoThread: the worker thread does not run",
                                    call.GetFunction().c_str()));
    };
    if (!IsRunning()) notRunning();

    UseCricticalSection lock(&m_csCall);
    const DWORD id = GetThreadId();
    if (id == 0) notRunning();
    call.m_bServed = false;
    m_pState->pCall = &call;
    if (!PostThreadMessage(id, WM_DAO_RUN_CALL, 0, 0)) {
        m_pState->pCall = nullptr;
        notRunning();
    }
    // The caller sleeps until the thread has served the call or has ended.
    {
        std::unique_lock<std::mutex> guard(m_pState->lock);
        m_pState->done.wait(guard, [&] { return call.m_bServed || m_pState->bEnded || m_pState->dwThreadId == 0; });
    }
    m_pState->pCall = nullptr;
    if (!call.m_bServed) notRunning();
    if (call.HasError()) ThrowAs(m_Form, call.GetError());
}
