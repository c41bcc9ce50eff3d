// The TCP module's main thread: it starts the TCP server on the configured port, runs a plain
// message loop until WM_QUIT (Stop) and then stops the server.
#pragma once

#include "modules/framework/ModuleThread.h"

#include <memory>

// The TCP server as the main thread drives it.
class ITcpServer
{
  public:
    virtual ~ITcpServer() = default;
    // Starts listening on the port; throws an error object on failure.
    virtual void Start(WORD wPort) = 0;
    // Stops listening and ends every client.
    virtual void Stop() = 0;
};

using TcpServerFactory = std::unique_ptr<ITcpServer> (*)();
// The server the main thread creates (none until one is set).
void SetTcpServerFactory(TcpServerFactory factory);

class CMainThread : public CModuleThread
{
  public:
    CMainThread();
    ~CMainThread() override;

    // Posts WM_QUIT and waits up to 30000 ms for the thread; false when it did not end.
    bool RequestStop() override;

    static CMainThread* GetThis() noexcept;

  protected:
    void MainThread() override;

  private:
    std::unique_ptr<ITcpServer> m_pTcpObj;
};
