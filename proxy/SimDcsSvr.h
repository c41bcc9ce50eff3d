// CSimDcsSvr: the TCP listener of the network proxy in the collection service's process. For
// every connection that a data server opens it makes one CSimZDas, which serves the connection
// on the accepting thread, while a further thread waits for the next connection.
//
//   ISimDcsSvrAccess::SetAccess(bind, peers)  (optional, before StartServer)
//   ISimDcsSvr::StartServer(2010, 15000, bTrace)
//   ...
//   ISimDcsSvr::StopServer()
//
// Access: the listener binds the configured address (default 0.0.0.0) and checks every peer
// right after accept, before a byte is read or an object made (default "private,local",
// platform/net/ListenerAccess.h); a refused peer is closed with a trace line, written even with
// the trace switch off, once per address per hour. At most kMaxConnections connections are
// served at once: when a further one comes, the connection that has been silent longest (no
// byte received) is closed to make room, with a trace line. A connection silent for the idle
// time (SetIdleTimeout, default 300 s) is closed too.
//
// Accepting only ends with StopServer (or a later StartServer, which replaces the listener): an
// error of one connection (a peer that reset before accept) is retried at once, a lack of
// resources (descriptors, buffers) after a growing pause of at most one second. Each listener
// is used only by the accept threads of its own start and closed when the last of them has let
// it go, so a thread of a stopped listener never takes a connection of the next one. An accept
// thread that ends without handing on says why in a trace line (written whatever the switch
// says unless a StopServer or StartServer ended it).
//
// Threads: every thread of the server shares the server's state with the object, so nothing of
// it is freed while a thread still runs. StopServer shuts the served sockets down and waits up
// to 30 ms for the connections and the accept threads to end; the final release stops the
// server and waits for the threads up to kReleaseWaitMs (a thread still running then keeps the
// shared state, and the library, alive until it ends).
#pragma once

#include "platform/com/ComObject.h"
#include "proxy/SimDcsSvrAccess.h"
#include "proxy/SimItf.h"

#include <memory>

class CSimDcsSvr final : public dcs::com::ComObject<CSimDcsSvr, ISimDcsSvr, ISimDcsSvrAccess, ISupportErrorInfo>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable;
    static constexpr const char* kProgId = "ZDcs_psi.SimDcsSvr.1";
    static constexpr int kMaxConnections = 64;
    static constexpr unsigned kReleaseWaitMs = 5000;
    static constexpr LONG kDefaultIdleSeconds = 300;

    CSimDcsSvr();
    ~CSimDcsSvr() override;
    HRESULT FinalConstruct();

    // ISimDcsSvr
    HRESULT StartServer(LONG Port, LONG Timeout, LONG bUseTraceView) override;
    HRESULT StopServer() override;
    // ISimDcsSvrAccess
    HRESULT SetAccess(BSTR bstrBindAddress, BSTR bstrAllowedPeers) override;
    HRESULT SetIdleTimeout(LONG lSeconds) override;
    // ISupportErrorInfo: S_OK for ISimDcsSvr only.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // For tests and diagnostics: the port listened on (0 when not listening), the connections
    // being served, the server's threads still running.
    unsigned short ListeningPort() const;
    int ActiveConnections() const;
    int RunningThreads() const;

    static HRESULT Creator(IUnknown* pUnkOuter, REFIID riid, void** ppv);

    // For tests: a pause each accept thread takes after it has found its start current and
    // before it waits for a connection (0, the default: none).
    static void SetAcceptPauseForTest(unsigned nMilliseconds) noexcept;
    // The idle time in milliseconds (0: never); SetIdleTimeout in seconds.
    void SetIdleMilliseconds(DWORD dwMilliseconds);

    struct State; // shared with the server's threads

  private:
    std::shared_ptr<State> m_state;
};
