#include "support/texts/DaoThread.h"

#include "platform/com/Com.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/Threads.h"

#include <chrono>
#include <mutex>
#include <thread>

// State shared by a worker thread object and its thread, so that a thread left running after
// its object was destroyed never touches freed memory.
struct DaoThreadState {
    const tagDaoThreadForm* pForm = nullptr;
    HANDLE hDone = nullptr;  // auto-reset: a call has finished
    HANDLE hStart = nullptr; // auto-reset: ready signal and handshake answer
    std::atomic<CUseDaoBasic*> pCall{nullptr};
    std::atomic<bool> bStop{false};

    std::mutex lock;      // guards the three fields below
    DWORD dwThreadId = 0; // 0 while the thread does not run
    bool bEnded = false;
    bool bOrphaned = false; // the object is gone: the thread unregisters itself at its end

    ~DaoThreadState()
    {
        if (hDone) CloseHandle(hDone);
        if (hStart) CloseHandle(hStart);
    }

    DWORD ThreadId()
    {
        std::lock_guard<std::mutex> guard(lock);
        return dwThreadId;
    }

    DWORD Run();
    bool NextMessage(MSG& msg, bool bExpectCall);
    void Loop();
    void Serve(MSG& msg);
    static CBasicError ConvertFailure(const char* pszFunction);
};

namespace
{

// How long a worker thread looks for the next call before it sleeps, and how long a caller
// looks for the end of its call before it waits for the done event.
constexpr auto kSpinAfterCall = std::chrono::microseconds(200);
constexpr auto kSpinForAnswer = std::chrono::microseconds(100);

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

// ---------------------------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------------------------

CBasicError DaoThreadState::ConvertFailure(const char* pszFunction)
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
        return CBasicError::FromCurrentException(pszFunction, "");
    }
}

void DaoThreadState::Serve(MSG& msg)
{
    switch (msg.message) {
    case WM_DAO_RUN_CALL:
        if (CUseDaoBasic* pCurrent = pCall.load()) {
            pCurrent->StartFunction();
            pCurrent->m_bServed = true;
            SetEvent(hDone);
        }
        break;
    case WM_DAO_HANDSHAKE:
        SetEvent(hStart);
        break;
    default:
        DispatchMessage(&msg);
        break;
    }
}

bool DaoThreadState::NextMessage(MSG& msg, bool bExpectCall)
{
    // Right after a call the next one often follows at once: look for it for a short while
    // before the thread goes to sleep.
    if (bExpectCall) {
        const auto until = std::chrono::steady_clock::now() + kSpinAfterCall;
        do {
            if (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) return msg.message != WM_QUIT;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < until);
    }
    return GetMessage(&msg, nullptr, 0, 0) > 0;
}

void DaoThreadState::Loop()
{
    MSG msg;
    bool bExpectCall = false;
    while (NextMessage(msg, bExpectCall)) {
        bExpectCall = msg.message == WM_DAO_RUN_CALL;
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
                    pCurrent->m_bServed = true;
                    SetEvent(hDone);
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
    SetEvent(hStart);
    SetEvent(hDone);
    if (!bFailed) AfxDaoTerm();
    if (SUCCEEDED(hrCom)) CoUninitialize();
    if (bUnregister && pForm->pRegistered) --*pForm->pRegistered;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The thread object
// ---------------------------------------------------------------------------------------------

CDaoThread::CDaoThread(const tagDaoThreadForm& form) : m_Form(form), m_pState(std::make_shared<DaoThreadState>())
{
    InitializeCriticalSection(&m_csCall);
    m_pState->pForm = &form;
    m_pState->hDone = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    m_pState->hStart = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (m_Form.pRegistered) ++*m_Form.pRegistered;
    if (m_Form.bSeparateStart) return;

    // Start at once: post the handshake until the thread answers (the posts fail until its
    // queue exists).
    Start();
    if (m_hThread) {
        for (int i = 0; i < m_Form.nHandshakePosts; ++i) {
            const DWORD id = GetThreadId();
            if (id == 0) break;
            PostThreadMessage(id, WM_DAO_HANDSHAKE, 0, 0);
            if (WaitForSingleObject(m_pState->hStart, m_Form.dwHandshakeWaitMs) == WAIT_OBJECT_0) {
                if (IsRunning()) return;
                break;
            }
        }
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
    if (id != 0) PostThreadMessage(id, WM_QUIT, 0, 0);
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
    for (int i = 0; i < m_Form.nHandshakePosts; ++i) {
        PostThreadMessage(GetThreadId(), WM_DAO_HANDSHAKE, 0, 0);
        if (WaitForSingleObject(m_pState->hStart, m_Form.dwHandshakeWaitMs) == WAIT_OBJECT_0) {
            if (IsRunning()) return;
            ThrowStartError("3");
        }
    }
    ThrowStartError("2");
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
    ResetEvent(m_pState->hDone);
    if (!PostThreadMessage(id, WM_DAO_RUN_CALL, 0, 0)) {
        m_pState->pCall = nullptr;
        notRunning();
    }
    // Short calls are answered within a few microseconds: look for the answer first. The done
    // event may still carry the late signal of an earlier call; waiting goes on until this call
    // is served or the thread has ended.
    const auto spinUntil = std::chrono::steady_clock::now() + kSpinForAnswer;
    while (!call.m_bServed && std::chrono::steady_clock::now() < spinUntil)
        std::this_thread::yield();
    while (!call.m_bServed) {
        WaitForSingleObject(m_pState->hDone, INFINITE);
        if (!call.m_bServed && !IsRunning()) break;
    }
    m_pState->pCall = nullptr;
    if (!call.m_bServed) notRunning();
    if (call.HasError()) ThrowAs(m_Form, call.GetError());
}
