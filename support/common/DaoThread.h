// The DAO worker thread of the database libraries and the call objects that carry one database
// operation to it.
//
// DAO objects belong to the thread that made them, while the libraries are called from any
// client thread. So every database object owns one worker thread (CDaoThread) that makes,
// uses and deletes all its DAO objects, and every operation travels there as a call object:
//
//   CUseDao<CMdb> call(this, &CMdb::_ReadText, "CMdb::GetText");
//
// Constructing the call object runs the operation on the target's worker thread and waits
// for it; when the operation failed, its error is thrown on the calling thread as the
// library's error class with the same record. The target class T provides
//   CDaoThread* GetDaoThread() const;              // its worker thread, or null
//   static const tagDaoThreadForm& DaoThreadForm(); // how its library runs worker threads
//
// Each database object calls its own worker thread: destroying one object never strands the
// calls of another. A call that finds no worker thread, or one that does not run (its start
// failed or a failure ended it), raises the library's error instead of doing nothing.
//
// The libraries run the thread in one of two forms (tagDaoThreadForm):
//   - separate start: the constructor only prepares; Init starts the thread, which signals
//     when it is ready, and performs the handshake (error "start thread" with extended text
//     "3": not running after the start, "1": no ready signal in time, "2": handshake not
//     answered); a failure that escapes a call ends the thread, and the caller gets it.
//   - start in the constructor: the constructor starts the thread and repeats the handshake
//     until the thread answers (bounded); the thread answers only the handshake; a failure
//     while one message is served is dropped and the loop goes on; the destructor waits a
//     bounded time for the thread.
#pragma once

#include "foundation/BasicError.h"
#include "foundation/CriticalSection.h"
#include "platform/dao/Dao.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// Thread messages of the worker thread.
constexpr UINT WM_DAO_RUN_CALL = WM_USER + 20;  // 1044: run the current call, then set the done event
constexpr UINT WM_DAO_HANDSHAKE = WM_USER + 21; // 1045: answer the start handshake

// How a library runs its worker threads, and the library-wide registration.
struct tagDaoThreadForm {
    // Name of the worker threads (for debuggers and reports).
    const char* pszThreadName;
    // true: Init starts the thread (separate start); false: the constructor starts it.
    bool bSeparateStart;
    // The thread signals the start event as soon as it is ready (separate start form).
    bool bSignalWhenReady;
    // A failure while one message is served is dropped and the loop goes on; otherwise it
    // ends the thread.
    bool bLoopCatchesAll;
    // Separate start: wait for the ready signal (ms).
    DWORD dwReadyWaitMs;
    // Handshake: wait per post (ms) and number of posts.
    DWORD dwHandshakeWaitMs;
    int nHandshakePosts;
    // How long the destructor waits for the thread after WM_QUIT (INFINITE: no limit).
    DWORD dwQuitWaitMs;
    // The library's error numbers: no worker thread, and a worker thread that does not run
    // (or could not be started).
    LONG lErrNotInitialized;
    LONG lErrStartThread;
    // Throws the error as the library's error class.
    void (*pfnThrow)(const CBasicError& error);
    // Run on the worker thread once it is ready, before its message loop (null: nothing).
    void (*pfnThreadReady)();
    // Worker threads of the library alive (registered by the constructor, unregistered by the
    // destructor).
    std::atomic<int>* pRegistered;
};

class CUseDaoBasic;
struct DaoThreadState;

class CDaoThread
{
  public:
    // Creates the call lock and both events and registers the object. In the form that starts
    // in the constructor, also starts the thread and performs the handshake (no error is
    // thrown; a thread that does not answer in time is left not running, and calls on it fail).
    // The first handshake post waits until the thread has made its message queue, so a thread
    // that starts normally answers it at once.
    // idle (may be empty) runs on the thread once no call has come for a short while (20 ms,
    // a timer of the thread); the owner ends there what it keeps open only while calls follow
    // one another. It must not throw.
    explicit CDaoThread(const tagDaoThreadForm& form, std::function<void()> idle = {});
    // Ends the thread (WM_QUIT), waits for it as the form says and unregisters.
    virtual ~CDaoThread();
    CDaoThread(const CDaoThread&) = delete;
    CDaoThread& operator=(const CDaoThread&) = delete;

    // Separate start: starts the thread and performs the handshake; throws the library's
    // start error (extended text "3", "1" or "2", function "CDaoThread::Init").
    void Init();
    // Runs the call on the thread and waits for it (asleep, woken by the thread's answer);
    // throws the call's error, or the library's error when the thread does not run.
    void CallInThread(CUseDaoBasic& call);

    // The thread id while the thread runs, else 0.
    DWORD GetThreadId() const;
    // Handshake posts of the start that were not answered within their wait.
    int GetHandshakeTimeouts() const { return m_nHandshakeTimeouts; }
    bool IsRunning() const { return GetThreadId() != 0; }
    const tagDaoThreadForm& GetForm() const { return m_Form; }

    // Number of worker threads of a library alive.
    static int GetRegisteredCount(const tagDaoThreadForm& form);
    // Runs a call for a target that may have no worker thread: without one (pThread null) the
    // library's "not initialised" error is thrown with the call's function name.
    static void Call(CDaoThread* pThread, const tagDaoThreadForm& form, CUseDaoBasic& call);

  private:
    void Start();
    // Posts WM_DAO_HANDSHAKE and waits for the answer, as often as the form says; true when the
    // running thread answered.
    bool Handshake();
    bool PostHandshake(DWORD id);
    [[noreturn]] void ThrowStartError(const char* pszWhy);
    void Abandon();

    const tagDaoThreadForm& m_Form;
    CRITICAL_SECTION m_csCall;
    std::shared_ptr<DaoThreadState> m_pState;
    HANDLE m_hThread = nullptr;
    int m_nHandshakeTimeouts = 0;
};

// The DAO step text of the calling worker thread: set before risky DAO steps, used as the
// extended text of DAO errors.
void SetDaoStepText(const std::string& strText);
const std::string& GetDaoStepText();

// Opens a database the way the libraries read it: shared, not read-only, empty connect string.
// An Access (Jet) file, which opens only read-only, is opened read-only. The name is a
// Windows-form or native path.
void OpenDatabaseShared(CDaoDatabase& db, const std::string& strName);

// What a DAO exception says about itself, for the error objects.
_DAO_ERROR_INFO DaoErrorInfoOf(const CDaoException& e);
// What another framework exception says about itself.
_LIB_EXCEPTION_INFO LibExceptionInfoOf(const CException& e);
// The error object of the exception being handled (called inside a catch block): a framework
// exception, thrown by pointer, is read and deleted.
CBasicError ErrorOfCurrentException(const char* pszFunction, const char* pszExtMsg = nullptr);

// One database operation on its way to the worker thread.
class CUseDaoBasic
{
  public:
    explicit CUseDaoBasic(const char* pszFunction) : m_strFunction(pszFunction ? pszFunction : "") {}
    // Runs the operation on the worker thread and stores its error.
    virtual void StartFunction() = 0;
    virtual ~CUseDaoBasic() = default;
    CUseDaoBasic(const CUseDaoBasic&) = delete;
    CUseDaoBasic& operator=(const CUseDaoBasic&) = delete;

    bool HasError() const { return m_Error.GetErrorInfo().nErrorType != 0; }
    const CAppError& GetError() const { return m_Error; }
    const std::string& GetFunction() const { return m_strFunction; }

  protected:
    CAppError m_Error;
    std::string m_strFunction;

  private:
    friend class CDaoThread;
    friend struct DaoThreadState;
    // Set by the worker thread when StartFunction has returned (or the failure that ended
    // the thread was stored).
    std::atomic<bool> m_bServed{false};
    // Stores the failure that ended the worker thread during this call.
    void SetThreadFailure(const CBasicError& error) { m_Error = error; }
};

template <class T> class CUseDao final : public CUseDaoBasic
{
  public:
    using Operation = void (T::*)();

    // Runs the operation on the target's worker thread; throws its error.
    CUseDao(T* pTarget, Operation pOperation, const char* pszFunction)
        : CUseDaoBasic(pszFunction), m_pOperation(pOperation), m_pTarget(pTarget)
    {
        CDaoThread::Call(pTarget ? pTarget->GetDaoThread() : nullptr, T::DaoThreadForm(), *this);
    }

    // The operation; a library error is copied into the holder, a DAO exception becomes a
    // DAO error object with the step text as extended text and the call's function name.
    // Any other failure is left to the worker thread. A library may specialise it.
    void StartFunction() override
    {
        try {
            (m_pTarget->*m_pOperation)();
        } catch (const CBasicError& e) {
            m_Error = e;
        } catch (CDaoException* e) {
            m_Error = CBasicError(DaoErrorInfoOf(*e), GetDaoStepText().c_str(), m_strFunction.c_str());
            e->Delete();
        } catch (CException* e) {
            m_Error = CBasicError(LibExceptionInfoOf(*e), "", m_strFunction.c_str());
            e->Delete();
        }
    }

  private:
    Operation m_pOperation;
    T* m_pTarget;
};
