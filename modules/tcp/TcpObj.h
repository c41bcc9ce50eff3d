// The TCP module's server: the listening socket, the accept thread and the list of clients.
#pragma once

#include "modules/tcp/MainThread.h"
#include "platform/net/ListenerAccess.h"
#include "platform/net/WinSock.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class CClientObj;

// Text/IDS_ERR_NO filled with a Windows Sockets error number.
std::string ErrorNumberText(int nError);

// The clients of a server, shared with the clients' threads (which may outlive the server
// object when a data-server call keeps them).
class CTcpClientList
{
  public:
    static constexpr std::size_t kMaxClients = 256;

    // Adds the client. When the list is full, the client silent longest makes room (one
    // without a link before any with one): it is closed, taken out and handed back in
    // *pDropped (may be null), so that it is released outside the lock.
    void Add(const std::shared_ptr<CClientObj>& pClient, std::shared_ptr<CClientObj>* pDropped);
    void Remove(const CClientObj* pClient);
    void CloseAll();
    std::size_t Count();

  private:
    std::mutex m_lock;
    std::list<std::shared_ptr<CClientObj>> m_clients;
};

class CTcpObj : public ITcpServer
{
  public:
    CTcpObj();
    ~CTcpObj() override;

    // Listens on the port (0: any free port) at the [ZTCP] BindAddress and serves the peers of
    // AllowedPeers; IdleTimeout (seconds, default 300, 0: never) sets how long a client without
    // a link may send nothing (CClientObj::SetIdleTimeOut). Throws CAppError 12 to 15.
    void Start(WORD wPort) override;
    // Closes every client and the listener; waits at most 1 s for them; ends no thread. The
    // accept thread traces why it ends; an end that neither this stop nor the module's stop
    // asked for is also reported as error 15 and sets the module state to ITF_ERROR.
    void Stop() override;

    // The port listened on (host order), 0 before Start.
    WORD GetPort() const noexcept { return m_wPort; }
    std::size_t ClientCount() { return m_pClients->Count(); }

    static std::unique_ptr<ITcpServer> Create();

  private:
    struct tagShared;
    struct tagListener;
    static void AcceptThread(std::shared_ptr<tagShared> pShared, std::shared_ptr<tagListener> pListener);

    std::shared_ptr<tagShared> m_pShared;
    std::shared_ptr<CTcpClientList> m_pClients;
    WORD m_wPort = 0;
    bool m_bWsa = false;
};
