// CWorkerThread: the holder of one of the library's threads (handle, id, name, procedure,
// parameter).
//
//   m_thread.Start(&CSimDcsSvr::_ListenThread, this, "ListenThread");
//   m_thread.Post(WM_USER + 1, 0, 0);
//   m_thread.Stop();     // WM_QUIT, then at most ~105 ms; a thread that stays is left running
//
// There is no way to terminate a thread: Stop asks it to end with WM_QUIT and, when it has not
// ended after the wait, reports it (trace line and the platform's abandon report) and leaves it
// running. Its procedure must therefore not use the holder: it gets only its parameter.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <memory>
#include <string>

class CWorkerThread
{
  public:
    // The C run-time's thread procedure.
    using PROC = unsigned (*)(void* pParameter);

    CWorkerThread();
    // Stop, then the name is freed.
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // Stops any thread the holder still has, stores procedure, parameter and name and starts a
    // new thread (default stack size) that names itself, then runs pfnProc(pParameter). false
    // when no thread could be started.
    bool Start(PROC pfnProc, void* pParameter, const char* szName);
    // Posts a thread message while the thread runs (id not 0); after WM_QUIT pauses 5 ms. false
    // when nothing was posted.
    bool Post(UINT uMsg, WPARAM wParam, LPARAM lParam);
    // Waits at most dwMilliseconds for the thread's end (not at all when called on the thread
    // itself) and returns its exit code: STILL_ACTIVE (259) while it runs, -1 when there is no
    // thread or the code cannot be read.
    long WaitForEnd(DWORD dwMilliseconds);
    // When there is a thread: if it runs, post WM_QUIT, pause 5 ms and wait at most 100 ms; a
    // thread still running then (other than the calling one) is reported and left running.
    // Closes the handle; handle and id become 0.
    void Stop();

    HANDLE GetHandle() const { return m_hThread; }
    // 0 when no thread runs.
    DWORD GetThreadId() const;
    // The name given to Start (cleared once the thread has named itself).
    std::string GetName() const;

    struct State; // shared with the thread

  private:
    HANDLE m_hThread = nullptr;
    std::shared_ptr<State> m_state;
};
