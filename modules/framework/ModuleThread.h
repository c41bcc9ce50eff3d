// The thread of a module's main thread object: started with a message queue that exists before
// Start returns (so that a message posted right after Start is not lost), multithreaded COM
// for its whole run, joined with a time-out and never killed.
#pragma once

#include "modules/framework/ExtItf.h"
#include "platform/oleaut/WinTypes.h"

#include <string>

class CModuleThread : public IModuleMainThread
{
  public:
    // Closes the handle of a thread that has ended; one that runs is left.
    ~CModuleThread() override;

    void Start() override;
    bool WaitForEnd(DWORD dwTimeOut) override;

    DWORD GetThreadId() const noexcept { return m_dwThreadId; }
    // PostThreadMessage to the thread; 0 when there is none.
    BOOL Post(UINT nMsg, WPARAM wParam, LPARAM lParam) const;

  protected:
    explicit CModuleThread(std::string strName) : m_strName(std::move(strName)) {}
    // The thread's work (COM is initialised around it).
    virtual void MainThread() = 0;

  private:
    std::string m_strName;
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
};
