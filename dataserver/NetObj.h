// A connection to one collection service: a worker thread of its own that carries the requests
// of the client request list to the service. Every live connection is in the process-wide
// connection list (CObjectList<CNetObj>), walked under its lock through CUseObjList<CNetObj>.
//
// This layer holds the connection's identity (server name, port, display name), its link state
// as the request list sees it (service interface held, last contact) and its thread; the
// transports and the calls to the service build on it.
#pragma once

#include "foundation/ObjectList.h"
#include "foundation/ThreadWrapper.h"
#include "platform/oleaut/OleDateTime.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class CNetObj : public CThreadWrapper, public CObjectList<CNetObj>
{
  public:
    // strServer in upper case, without port; hMainWnd the owner window (may be null).
    CNetObj(const std::string& strServer, WORD wPort, HWND hMainWnd);
    ~CNetObj() override;

    // The server name as configured.
    const std::string& GetServerNameOnly() const { return m_strServer; }
    // The display name: the server name, with ":%i" and the port when it differs from the
    // DefaultPort setting; the name addresses and system items use.
    std::string GetServerName() const { return m_strDisplayName; }
    WORD GetPort() const { return m_wPort; }
    // The name equals the display name, compared without regard to case.
    bool IsServer(const std::string& strName) const;

    // The service interface is held and the last contact lies less than three ping intervals
    // away from now.
    bool IsConnected() const;
    // The service's link is up (the service interface arrived) or gone.
    void SetServiceLink(bool bUp);
    bool HasServiceLink() const { return m_bServiceLink.load(); }
    // Last contact := now.
    void SetLastContact();
    // The last contact; 0 when the service was never reached.
    COleDateTime GetLastContact() const;

    // Drops the link to the service; with bWithError the connection's last error becomes error
    // 15 and the requests of this connection hear of it.
    void DoDisconnect(bool bWithError);
    // Asks the thread to end without waiting: a call into the service that blocks is cut off
    // (its transport is shut down) and the end message is posted. Safe to call more than once.
    void RequestStop();
    bool IsStopRequested() const { return m_bStopRequested.load(); }
    // The transport's way to cut off a call into the service that is under way (it shuts its
    // socket down); RequestStop calls it. Empty: nothing to cut.
    void SetCallAbort(std::function<void()> fnAbort);
    // True when the thread was never started or has ended.
    bool HasThreadEnded() const;

    // CThreadWrapper
    void OnThreadMessage(const MSG& msg) override;
    void FinishThread() override;
    void InitThread() override;

  protected:
    // Message 1027: the list side of a changed request (a stopped one leaves the list).
    void OnNewRequest(DWORD dwRequestID);

  private:
    std::string m_strServer;
    std::string m_strDisplayName;
    WORD m_wPort;
    std::atomic<bool> m_bServiceLink{false};
    std::atomic<bool> m_bStopRequested{false};
    std::mutex m_lockAbort;
    std::function<void()> m_fnAbort;
    mutable std::mutex m_lockContact;
    COleDateTime m_tLastContact;
};

// The first connection whose display name equals strName without regard to case, or null.
// Holds the connection list's lock while it searches.
CNetObj* FindNetObj(const std::string& strName);
