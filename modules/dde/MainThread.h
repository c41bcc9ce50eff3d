// The DDE module's main thread: it owns the DDE server, runs the loop on which DDE callbacks,
// its timer and its messages arrive, and keeps the list of the data server's servers and their
// topics that the DDE server accepts conversations for.
#pragma once

#include "modules/dde/Dde.h"
#include "modules/dde/DdeHost.h"
#include "modules/framework/ModuleThread.h"
#include "modules/framework/VBInterface.h"

#include <memory>
#include <mutex>
#include <vector>

class CMainThread : public CModuleThread, public IDdeModuleHost
{
  public:
    CMainThread();
    ~CMainThread() override;

    // Posts the shutdown message 0x433; the loop shuts the DDE server down and ends.
    bool RequestStop() override;

    // The server-list timer's work for a call at tick dwNow: calls no more than 500 ms after
    // the last handled one do nothing; stage 0 reads the server list (again after a failed
    // read), stage 1 checks the topics until every server has some, stage 2 kills the timer.
    // Errors in making the data-server object or in the topic check are thrown.
    void OnServerListTimer(DWORD dwNow);
    // Sets the 3000 ms thread timer of the calling thread whose routine is OnServerListTimer.
    void SetServerListTimer();
    int GetStage() const noexcept { return m_nStage; }
    bool IsTimerRunning() const noexcept { return m_uTimer != 0; }

    // Reads SYSTEM!SERVERS into an emptied list; false (reported) when the read failed.
    bool ReadServerList(CBasicVBInterface& vb);
    // True when no server had an empty topic list when the check came to it.
    bool CheckTopics(CBasicVBInterface& vb);
    void GetServerTopics(CBasicVBInterface& vb, std::size_t nServer);

    // IDdeModuleHost
    std::unique_ptr<IDdeDataObject> CreateDataObject(std::function<void()> onEvent) override;
    void ReportError(const CBasicError& error) override;
    void GetCopyOfServerInfo(std::vector<tagDdeServerInfo>& list) override;
    BOOL PostToMainThread(UINT nMsg, WPARAM wParam, LPARAM lParam) override;
    const tagDdeSettings& Settings() const override { return m_Settings; }

    static CMainThread* GetThis() noexcept;
    // The copy of the server list, by the main thread object when there is one.
    static void CopyServerInfo(std::vector<tagDdeServerInfo>& list);

  protected:
    void MainThread() override;

  private:
    static void TimerProc(HWND hwnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

    std::mutex m_lock; // the server list
    std::vector<tagDdeServerInfo> m_Servers;
    int m_nStage = 0;
    DWORD m_dwLastTick = 0; // the last handled timer call
    UINT_PTR m_uTimer = 0;
    tagDdeSettings m_Settings;
    std::unique_ptr<CDde> m_pDde;
};
