// A connection to one collection service: a worker thread of its own that carries the requests
// of the client request list to the service. Every live connection is in the process-wide
// connection list (CObjectList<CNetObj>), walked under its lock through CUseObjList<CNetObj>.
//
// The connection finds a transport to its service (local COM for a server named like this
// computer, compared without regard to case; else the network proxy, and remote COM as the last
// resort on the default port), hands the service its callback object (CZDasNetComItf) and
// receives the service's link object (IDcsNetCom) in DcsReady. All calls to the service run on
// the connection's thread, driven by thread messages; a failed call drops the link, which is
// tried again ReconnectInterval seconds later. A lost link's error is reported once.
#pragma once

#include "collection/core/DcsNetItf.h"
#include "dataserver/ComSetTime.h"
#include "foundation/ObjectList.h"
#include "foundation/ThreadWrapper.h"
#include "platform/oleaut/OleDateTime.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class CZDasNetComItf;
struct tagNetComLink;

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

    // Drops the link to the service: the requests of this connection take error 15 (with
    // bWithError) or the connection's last error; the service interface is released and the
    // service's references to the callback are cut; the next connect waits ReconnectInterval.
    void DoDisconnect(bool bWithError);
    // The common reaction to a failed call to the service: the error is reported unless this
    // loss was reported already (last contact 1.0), and the link is dropped.
    void HandleComError(const _com_error& e, const char* pszFunction);

    // The connect attempt (timer, connection thread): transport, callback, ConnectToDcs and the
    // wait for DcsReady.
    void ConnectToZDcs();
    // Message 275: connect when not connected, ping a silent link, clock synchronisation.
    void OnTimer();
    // Message 1029: the service sends the request's value again.
    void OnUpdateColdLink(DWORD dwRequestID);
    // With AutoTimeSync: the clock synchronisation object's Execute.
    void HandleTimeSync();
    // One row of the diagnostic server list; the detail is empty.
    void GetInfo(std::string& strRow, std::string& strDetail);

    // The callback's side (any COM thread).
    // Replaces the service interface (null releases it).
    void SetNetCom(IDcsNetCom* pNetCom);
    bool HasNetCom() const;
    // The service interface with a reference, or null.
    IDcsNetComPtr GetNetCom() const;
    void SignalReady();
    void ResetCallbackReleased();
    // The callback object has ended.
    void OnCallbackReleased();
    // A callback object of this connection is alive.
    bool HasCallback() const;
    // The record the connection shares with its callback objects.
    const std::shared_ptr<tagNetComLink>& GetLink() const { return m_pLink; }
    // The time of the last connect attempt or disconnect (0 before the first).
    COleDateTime GetLastAttempt() const;
    bool IsBusy() const { return m_bBusy.load(); }
    // A ping went to the service and waits for its answer.
    bool IsPingPending() const { return m_bPingPending.load(); }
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
    // Detaches the callback object's link record from this connection.
    void DetachCallback();
    // The last error is set and reported when its number differs from the one held.
    void SetAndReportError(const CBasicError& error);

    std::string m_strServer;
    std::string m_strDisplayName;
    WORD m_wPort;
    std::atomic<bool> m_bServiceLink{false};
    std::atomic<bool> m_bStopRequested{false};
    std::mutex m_lockAbort;
    std::function<void()> m_fnAbort;
    mutable std::mutex m_lockContact;
    COleDateTime m_tLastContact;
    COleDateTime m_tLastAttempt;
    DWORD m_dwLastTick = 0;
    bool m_bLastTickValid = false;
    std::atomic<bool> m_bBusy{false};
    std::atomic<bool> m_bPingPending{false};
    bool m_bComInitialized = false;
    mutable std::mutex m_lockNetCom;
    IDcsNetComPtr m_pNetCom;
    // The callback object with a reference of this connection, and the record both share.
    CZDasNetComItf* m_pCallback = nullptr;
    std::shared_ptr<tagNetComLink> m_pLink;
    HANDLE m_hReady = nullptr;            // auto-reset, set by DcsReady
    HANDLE m_hCallbackReleased = nullptr; // auto-reset, set when the callback object ends
    ICComSetTimePtr m_pSetTime;           // the clock synchronisation object, made on first use
};

// The first connection whose display name equals strName without regard to case, or null.
// Holds the connection list's lock while it searches.
CNetObj* FindNetObj(const std::string& strName);
