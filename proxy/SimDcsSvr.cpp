#include "proxy/SimDcsSvr.h"

#include "platform/com/Com.h"
#include "platform/net/Listener.h"
#include "platform/net/ListenerAccess.h"
#include "platform/win/Threads.h"
#include "proxy/BasicDcsObj.h"
#include "proxy/BlockingSocket.h"
#include "proxy/ErrorText.h"
#include "proxy/ProxyTrace.h"
#include "proxy/SimZDas.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

// A listening socket of one generation. Its accept threads hold it, so it is closed only when
// the last of them has let it go: a StopServer shuts it down (which wakes them), and no later
// socket can take its number while one of them may still wait on it.
using ListenerPtr = std::shared_ptr<dcs::net::Listener>;

// A connection being served, with the tick of the last byte its peer sent.
struct tagServedConnection {
    std::shared_ptr<nsSocket::CBlockingSocket> socket;
    std::shared_ptr<std::atomic<ULONGLONG>> lastHeard;
    std::uint32_t address = 0;
};

struct CSimDcsSvr::State {
    std::mutex lock; // the server lock
    std::condition_variable changed;
    ListenerPtr listener; // the current generation's; null while not listening
    std::list<tagServedConnection> active;
    DWORD idleMs = static_cast<DWORD>(CSimDcsSvr::kDefaultIdleSeconds) * 1000;
    int threads = 0;
    // Each StartServer and StopServer begins a new generation; an accept thread of an older one
    // takes no further connection.
    unsigned long generation = 0;
    bool listening = false;
    unsigned short port = 0;
    dcs::net::ListenerAccess access;
    dcs::net::RefusalLimiter refusals;
    dcs::net::RefusalLimiter capReports;
};

namespace
{

using StatePtr = std::shared_ptr<CSimDcsSvr::State>;

std::atomic<unsigned> g_acceptPauseMs{0};

void TakeAcceptPauseForTest()
{
    if (const unsigned ms = g_acceptPauseMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Takes the listener out of the state (under the server lock) and shuts it down; it closes
// with its last holder.
void EndListener(CSimDcsSvr::State& s)
{
    if (s.listener) s.listener->Stop();
    s.listener.reset();
}

// A trace line written whatever the trace switch says (access refusals and the like).
void WriteForcedTrace(const std::string& text) noexcept
{
    dcs::proxy::WriteTraceText(text);
}

// Inside a catch block: the error in flight as trace line, COM error information and HRESULT.
HRESULT ReportCurrent(const char* szFunction) noexcept
{
    std::string last;
    const HRESULT hr = HandleCurrentException(szFunction, &last);
    return SetProxyErrorInfo(last, CSimDcsSvr::kProgId, dcs::uuidof<ISimDcsSvr>(), hr);
}

void StartAcceptThread(const StatePtr& state, unsigned long generation, const ListenerPtr& listener);

// The text of a failed accept, as the socket layer words it.
std::string AcceptErrorText(int err)
{
    return nsSocket::CBlockingSocketException("Accept", "nsSocket::CBlockingSocket::Accept",
                                              dcs::net::WsaErrorFromErrno(err))
        .GetErrorText();
}

// Waits up to ms unless the generation changes meanwhile; false when it did.
bool PauseAccepting(const StatePtr& state, unsigned long generation, unsigned ms)
{
    std::unique_lock<std::mutex> lock(state->lock);
    return !state->changed.wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return state->generation != generation; });
}

void Serve(const std::shared_ptr<nsSocket::CBlockingSocket>& socket, const SOCKADDR_IN& peer, DWORD idleMs,
           std::shared_ptr<std::atomic<ULONGLONG>> lastHeard)
{
    const char* fn = "CSimDcsSvr::ServerThread";
    try {
        ISimZDas* pItf = nullptr;
        const HRESULT hr = CSimZDas::Creator(nullptr, dcs::uuidof<ISimZDas>(), reinterpret_cast<void**>(&pItf));
        if (FAILED(hr) || pItf == nullptr) _com_issue_error(FAILED(hr) ? hr : E_NOINTERFACE);
        ISimZDas* pThis = nullptr;
        pItf->get_This(&pThis);
        static_cast<CSimZDas*>(pThis)->SetReceiveWatch(idleMs, std::move(lastHeard));
        // ReadTcpData takes the reference over (and drops it at DcsReady or at the loop's end).
        static_cast<CSimZDas*>(pThis)->ReadTcpData(socket, peer, &pItf);
        if (pItf) pItf->Release();
    } catch (...) {
        ReportCurrent(fn);
        // A connection that got no object is not left open and unserved.
        try {
            socket->Close();
        } catch (...) {
        }
    }
}

// True while generation is the server's current one.
bool IsCurrent(const StatePtr& state, unsigned long generation)
{
    std::lock_guard<std::mutex> lock(state->lock);
    return state->generation == generation;
}

// The trace line of an accept thread that ends without handing accepting on: written with the
// trace switch when a StopServer or StartServer ended its generation, always otherwise.
void TraceAcceptEnd(const StatePtr& state, unsigned long generation, const std::string& why)
{
    const std::string text = "CSimDcsSvr::ServerThread; accepting ends: " + why;
    if (IsCurrent(state, generation))
        WriteForcedTrace(text + "; the server accepts no more connections until it is started again");
    else
        WriteTrace("%s", text.c_str());
}

void ServerThread(const StatePtr& state, unsigned long generation, ListenerPtr listener)
{
    WriteTrace("%s", "SimDcsSvr::Accept Thread");
    for (;;) {
        if (!IsCurrent(state, generation)) {
            TraceAcceptEnd(state, generation, "the server was stopped or started again");
            return;
        }
        TakeAcceptPauseForTest();
        // Refused peers are closed before a byte is read; a lack of descriptors or buffers pauses
        // accepting (50 ms, doubling to one second) with a trace line.
        dcs::net::AcceptHooks hooks;
        hooks.refused = [&](std::uint32_t address) {
            if (state->refusals.ShouldReport(address))
                WriteForcedTrace("CSimDcsSvr: connection from " + dcs::net::DottedText(address) +
                                 " refused; to serve it, add it to TCP_AllowedPeers in [Version_1_2] of ZDcs.ini");
        };
        hooks.backOff = [&](int err, std::chrono::milliseconds pause) {
            WriteForcedTrace(std::string("CSimDcsSvr::ServerThread; accept failed, retrying in ") +
                             std::to_string(pause.count()) + " ms; " + AcceptErrorText(err));
        };
        SOCKADDR_IN peer{};
        int err = 0;
        const int fd = listener->AcceptNext(hooks, &peer, &err);
        if (fd < 0) {
            if (listener->Stopped() || !IsCurrent(state, generation)) {
                TraceAcceptEnd(state, generation, "the server was stopped or started again");
                return;
            }
            if (err == EINVAL || err == EBADF) {
                TraceAcceptEnd(state, generation, "the listener was closed");
                return;
            }
            // Anything unforeseen: report, pause, try again.
            WriteForcedTrace("CSimDcsSvr::ServerThread; accept failed, retrying in 1000 ms; " + AcceptErrorText(err));
            if (!PauseAccepting(state, generation, 1000)) {
                TraceAcceptEnd(state, generation, "the server was stopped or started again");
                return;
            }
            continue;
        }
        auto socket = std::make_shared<nsSocket::CBlockingSocket>();
        socket->m_hSocket = static_cast<SOCKET>(fd);

        const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
        bool current = false;
        DWORD idleMs = 0;
        auto lastHeard = std::make_shared<std::atomic<ULONGLONG>>(CBasicDcsObj::ReceiveTick());
        tagServedConnection dropped;
        {
            std::lock_guard<std::mutex> lock(state->lock);
            current = state->generation == generation;
            idleMs = state->idleMs;
            if (current) {
                // At the cap the longest-silent connection makes room: clients that vanished
                // without closing, or hold a connection without a word, never lock others out.
                if (static_cast<int>(state->active.size()) >= CSimDcsSvr::kMaxConnections) {
                    auto oldest = state->active.begin();
                    for (auto it = state->active.begin(); it != state->active.end(); ++it)
                        if (it->lastHeard->load() < oldest->lastHeard->load()) oldest = it;
                    dropped = *oldest;
                    state->active.erase(oldest);
                }
                state->active.push_back({socket, lastHeard, address});
            }
        }
        if (dropped.socket) {
            dropped.socket->Shutdown();
            const ULONGLONG silentMs = CBasicDcsObj::ReceiveTick() - dropped.lastHeard->load();
            if (state->capReports.ShouldReport(address))
                WriteForcedTrace("CSimDcsSvr: " + std::to_string(CSimDcsSvr::kMaxConnections) +
                                 " connections are served already; the one from " +
                                 dcs::net::DottedText(dropped.address) + ", silent for " +
                                 std::to_string(silentMs / 1000) + " s, is closed to admit " +
                                 dcs::net::DottedText(address));
        }
        if (!current) {
            // It came in while the server stopped, before its listener was shut down.
            socket->Cleanup();
            WriteForcedTrace("CSimDcsSvr: connection from " + dcs::net::DottedText(address) +
                             " closed: the server stopped");
            TraceAcceptEnd(state, generation, "the server was stopped or started again");
            return;
        }

        WriteTrace("%s", "Accept");
        // The next connection is waited for on a thread of its own; this one serves, and lets
        // the listener go.
        StartAcceptThread(state, generation, listener);
        listener.reset();
        Serve(socket, peer, idleMs, std::move(lastHeard));
        {
            std::lock_guard<std::mutex> lock(state->lock);
            state->active.remove_if([&](const tagServedConnection& c) { return c.socket == socket; });
            state->changed.notify_all();
        }
        WriteTrace("%s", "Close Socket\n");
        return;
    }
}

void StartAcceptThread(const StatePtr& state, unsigned long generation, const ListenerPtr& listener)
{
    {
        std::lock_guard<std::mutex> lock(state->lock);
        ++state->threads;
    }
    dcs::com::module::Lock();
    const HANDLE h = dcs::win::StartThread("Accept", [state, generation, listener]() -> DWORD {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        try {
            ServerThread(state, generation, listener);
        } catch (...) {
            WriteForcedTrace("CSimDcsSvr::ServerThread; accepting ends: an unexpected error");
        }
        CoUninitialize();
        {
            std::lock_guard<std::mutex> lock(state->lock);
            --state->threads;
            state->changed.notify_all();
        }
        dcs::com::module::Unlock();
        return 0;
    });
    if (h == nullptr) {
        WriteForcedTrace("CSimDcsSvr::ServerThread; accepting ends: no thread could be started to wait for the "
                         "next connection");
        std::lock_guard<std::mutex> lock(state->lock);
        --state->threads;
        state->changed.notify_all();
        dcs::com::module::Unlock();
        return;
    }
    CloseHandle(h);
}

} // namespace

CSimDcsSvr::CSimDcsSvr() : m_state(std::make_shared<State>()) {}

CSimDcsSvr::~CSimDcsSvr()
{
    StopServer();
    WriteTrace("%s", "CSimDcsSvr::FinalRelease");
    // Join the threads (bounded): what still runs afterwards holds the shared state itself.
    std::unique_lock<std::mutex> lock(m_state->lock);
    m_state->changed.wait_for(lock, std::chrono::milliseconds(kReleaseWaitMs), [&] { return m_state->threads == 0; });
}

HRESULT CSimDcsSvr::FinalConstruct()
{
    WriteTrace("%s", "CSimDcsSvr::FinalConstruct");
    return S_OK;
}

HRESULT CSimDcsSvr::Creator(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CSimDcsSvr::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == dcs::uuidof<ISimDcsSvr>() ? S_OK : S_FALSE;
}

HRESULT CSimDcsSvr::SetAccess(BSTR bstrBindAddress, BSTR bstrAllowedPeers)
{
    const std::string bind = bstrBindAddress
                                 ? dcs::Utf16ToUtf8(std::u16string_view(bstrBindAddress, SysStringLen(bstrBindAddress)))
                                 : std::string();
    const std::string peers =
        bstrAllowedPeers ? dcs::Utf16ToUtf8(std::u16string_view(bstrAllowedPeers, SysStringLen(bstrAllowedPeers)))
                         : std::string();
    std::string bindError;
    std::string peersError;
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        ok = m_state->access.SetBindAddress(bind, &bindError);
        ok = m_state->access.SetAllowedPeers(peers, &peersError) && ok;
    }
    if (ok) return S_OK;
    std::string text = "CSimDcsSvr::SetAccess; ";
    if (!bindError.empty()) text += "TCP_BindAddress: " + bindError + "; ";
    if (!peersError.empty()) text += "TCP_AllowedPeers: " + peersError + "; ";
    text += "[Version_1_2] of ZDcs.ini";
    WriteForcedTrace(text);
    return SetProxyErrorInfo(JoinErrorText(text.c_str(), "", "CSimDcsSvr::SetAccess", E_INVALIDARG), kProgId,
                             dcs::uuidof<ISimDcsSvr>(), E_INVALIDARG);
}

HRESULT CSimDcsSvr::SetIdleTimeout(LONG lSeconds)
{
    if (lSeconds < 0) {
        const std::string text = "CSimDcsSvr::SetIdleTimeout; TCP_IdleTimeout: " + std::to_string(lSeconds) +
                                 " is not a number of seconds; [Version_1_2] of ZDcs.ini";
        WriteForcedTrace(text);
        return SetProxyErrorInfo(JoinErrorText(text.c_str(), "", "CSimDcsSvr::SetIdleTimeout", E_INVALIDARG), kProgId,
                                 dcs::uuidof<ISimDcsSvr>(), E_INVALIDARG);
    }
    SetIdleMilliseconds(static_cast<DWORD>(std::min<LONG>(lSeconds, 24L * 3600L) * 1000L));
    return S_OK;
}

void CSimDcsSvr::SetIdleMilliseconds(DWORD dwMilliseconds)
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    m_state->idleMs = dwMilliseconds;
}

HRESULT CSimDcsSvr::StartServer(LONG Port, LONG Timeout, LONG bUseTraceView)
{
    const char* fn = "CSimDcsSvr::StartServer";
    State& s = *m_state;
    try {
        CBasicDcsObj::SetResultTimeout(CBasicDcsObj::kDefaultResultTimeout);
        SetProxyTrace(bUseTraceView != 0);
        unsigned long generation = 0;
        ListenerPtr listener;
        {
            std::lock_guard<std::mutex> lock(s.lock);
            generation = ++s.generation;
            s.changed.notify_all();
            s.listening = false;
            s.port = 0;
            EndListener(s);
            nsSocket::CBlockingSocket sock;
            sock.Create(SOCK_STREAM);
            try {
                const nsSocket::CSockAddr address(s.access.BindAddress(), static_cast<unsigned short>(Port & 0xFFFF));
                sock.Bind(address);
                sock.Listen();
            } catch (...) {
                sock.Cleanup();
                throw;
            }
            listener = std::make_shared<dcs::net::Listener>(static_cast<int>(sock.m_hSocket.exchange(0)), true,
                                                            &s.access, &s.lock);
            SOCKADDR_IN bound{};
            int nLength = sizeof bound;
            if (dcs::net::getsockname(static_cast<SOCKET>(listener->Fd()), reinterpret_cast<SOCKADDR*>(&bound),
                                      &nLength) == 0)
                s.port = ntohs(bound.sin_port);
            s.listener = listener;
            s.listening = true;
        }
        StartAcceptThread(m_state, generation, listener);
        return S_OK;
    } catch (...) {
        const HRESULT hr = ReportCurrent(fn);
        std::lock_guard<std::mutex> lock(s.lock);
        EndListener(s);
        s.listening = false;
        s.port = 0;
        return hr;
    }
}

HRESULT CSimDcsSvr::StopServer()
{
    const char* fn = "CSimDcsSvr::StopServer";
    State& s = *m_state;
    try {
        std::unique_lock<std::mutex> lock(s.lock);
        ++s.generation;
        s.listening = false;
        s.port = 0;
        EndListener(s);
        for (const auto& connection : s.active)
            connection.socket->Shutdown();
        s.changed.notify_all();
        // At most 3 x 10 ms for the connections and then the accept threads, as before; the
        // final release waits longer.
        s.changed.wait_for(lock, std::chrono::milliseconds(30), [&] { return s.active.empty() && s.threads == 0; });
        return S_OK;
    } catch (...) {
        return ReportCurrent(fn);
    }
}

void CSimDcsSvr::SetAcceptPauseForTest(unsigned nMilliseconds) noexcept
{
    g_acceptPauseMs = nMilliseconds;
}

unsigned short CSimDcsSvr::ListeningPort() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->listening ? m_state->port : 0;
}

int CSimDcsSvr::ActiveConnections() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return static_cast<int>(m_state->active.size());
}

int CSimDcsSvr::RunningThreads() const
{
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->threads;
}
