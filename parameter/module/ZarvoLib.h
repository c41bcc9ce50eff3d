// Two small services of the module: CZarvoLib posts thread messages after a delay without
// blocking the caller, StartPrg runs a program and waits for it with a time-out.
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/win/Messages.h"

#include <memory>
#include <string>

namespace dcs::zph
{

class CZarvoLib
{
  public:
    CZarvoLib();
    // Ends the post thread (waiting at most 200 ms); records still queued are dropped.
    ~CZarvoLib();
    CZarvoLib(const CZarvoLib&) = delete;
    CZarvoLib& operator=(const CZarvoLib&) = delete;

    // Queues message for thread dwThreadId, to be posted dwDelayMs from now (on the tick
    // count). The records are posted one after another in the order they were queued: one due
    // later holds back those behind it. Returns at once; the first call starts the post thread
    // and waits for it at most 1000 ms. Nothing is reported: a lost post goes unnoticed.
    void PostMessageDelayed(DWORD dwThreadId, UINT message, WPARAM wParam, LPARAM lParam, DWORD dwDelayMs);
    // Tells the post thread to end after the records queued so far; later ones are lost.
    void Stop();

  private:
    struct _MSG_DATA {
        bool bThreadTarget;
        DWORD dwTarget;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        DWORD dwDue;
    };
    struct _THREAD_STATE;
    static unsigned _PostMessageThread(void* pState);

    std::shared_ptr<_THREAD_STATE> m_pState;
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
};

// Starts the program of a Windows command line (split into arguments by the Windows rules, no
// shell), hidden, and waits for it at most dwTimeoutMs; returns its exit code. "IDS_START_PRG"
// and "IDS_EXIT_CODE" go into the main log. A program that cannot be started throws error 22,
// one that does not end in time is ended and throws error 23; both after a line
// "IDS_USER_ERR_EXT_PROG_FAILED" in the error log.
LONG StartPrg(const std::string& strCommandLine, DWORD dwTimeoutMs);

} // namespace dcs::zph
