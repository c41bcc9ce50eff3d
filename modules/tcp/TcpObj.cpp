/*
 * Listens on the configured address, turns each admitted connection into a CClientObj and keeps
 * these in a bounded list. Start reads the settings, opens the socket and launches a detached
 * accept thread; Stop closes the clients, wakes that thread and waits a short time for both. The
 * thread works on tagShared and never on the CTcpObj, so it may outlive the server object.
 * CTcpClientList has its own lock, as the accept thread and the stopping thread both use it.
 */
#include "modules/tcp/TcpObj.h"

#include "foundation/StdText.h"
#include "foundation/Trace.h"
#include "modules/framework/ExtItf.h"
#include "modules/framework/Ini.h"
#include "modules/framework/ModuleDefs.h"
#include "modules/tcp/ClientObj.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/net/Listener.h"

#include <cctype>
#include <cstdlib>

#include <chrono>
#include <thread>

namespace
{

constexpr LONG kErrStartup = 12;
constexpr LONG kErrSocket = 13;
constexpr LONG kErrBind = 14;
constexpr LONG kErrListen = 15;
constexpr LONG kErrRefused = 21;

// A state that is neither running here nor stopping below makes the accept thread end with an
// error.
bool ProgramRuns(LONG state)
{
    return state == PROGSTATE_INIT || state == PROGSTATE_RUNNING;
}

bool ProgramStops(LONG state)
{
    return state == PROGSTATE_SHUTDOWN || state == PROGSTATE_SYSTEM_SHUTDOWN;
}

} // namespace

std::string ErrorNumberText(int nError)
{
    std::string text;
    CStdText::GetText("Text", "IDS_ERR_NO", text);
    if (text.empty()) text = "Error %d";
    // The number replaces the first %d as plain text, so "Error %d" with 10048 gives "Error
    // 10048"; a text without %d is returned without the number.
    const std::size_t pos = text.find("%d");
    if (pos != std::string::npos) text.replace(pos, 2, std::to_string(nError));
    return text;
}

// ---------------------------------------------------------------------------------------------

void CTcpClientList::Add(const std::shared_ptr<CClientObj>& pClient, std::shared_ptr<CClientObj>* pDropped)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A full list gives up one client: one without a link goes before one with a link, and among
    // equals the longest silent goes. With A linked and heard at 100, B unlinked at 500 and C
    // unlinked at 300, the choice moves from A to B and ends at C.
    if (m_clients.size() >= kMaxClients && !m_clients.empty()) {
        // Idle or vanished peers never lock new clients out.
        auto victim = m_clients.begin();
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            const bool itLinked = (*it)->HasLink();
            const bool victimLinked = (*victim)->HasLink();
            if (itLinked != victimLinked ? !itLinked : (*it)->LastHeard() < (*victim)->LastHeard()) victim = it;
        }
        (*victim)->Close();
        // The caller's reference keeps the client alive past the erase, so it can be traced and
        // let go outside m_lock.
        if (pDropped) *pDropped = *victim;
        m_clients.erase(victim);
    }
    m_clients.push_back(pClient);
}

void CTcpClientList::Remove(const CClientObj* pClient)
{
    // Declared before the lock guard because locals are destroyed in reverse order: the client's
    // destructor then runs with m_lock free. A client that Add has already taken out is not found,
    // and nothing happens.
    std::shared_ptr<CClientObj> last;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
        if (it->get() == pClient) {
            last = std::move(*it); // released after the lock
            m_clients.erase(it);
            break;
        }
}

void CTcpClientList::CloseAll()
{
    // Close runs with m_lock held and so must not call back into this list. Closing leaves the
    // entries in place; Stop watches Count for their removal.
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& client : m_clients)
        client->Close();
}

std::size_t CTcpClientList::Count()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_clients.size();
}

// ---------------------------------------------------------------------------------------------

// The listening socket (closed when its last user lets it go: the stop ends accepting, and the
// accept thread, which holds it to the end, never waits on a socket that took its number).
struct CTcpObj::tagListener : dcs::net::Listener {
    tagListener(SOCKET sock, const dcs::net::ListenerAccess* access)
        : dcs::net::Listener(static_cast<int>(sock), true, access, nullptr,
                             {std::chrono::milliseconds(10), std::chrono::milliseconds(1000)})
    {
    }
};

// What the server object and its detached accept thread own together. The thread holds its own
// shared_ptr, so the access rules and the client list last until it ends, even when Stop has given
// up waiting.
struct CTcpObj::tagShared {
    std::shared_ptr<tagListener> listener; // under lock; null once stopped
    std::shared_ptr<CTcpClientList> clients;
    dcs::net::ListenerAccess access;
    dcs::net::RefusalLimiter refusals;
    std::atomic<bool> stopping{false};
    // True from just before the thread is launched until it has let its listener go; Stop waits on
    // it.
    std::atomic<bool> running{false};
    std::mutex lock;
    std::condition_variable cv;
};

CTcpObj::CTcpObj() : m_pShared(std::make_shared<tagShared>()), m_pClients(std::make_shared<CTcpClientList>())
{
    m_pShared->clients = m_pClients;
}

CTcpObj::~CTcpObj()
{
    // After an explicit Stop this finds no listener and no Winsock use left to end; only the wait
    // for remaining clients can repeat.
    Stop();
}

std::unique_ptr<ITcpServer> CTcpObj::Create()
{
    return std::make_unique<CTcpObj>();
}

void CTcpObj::Start(WORD wPort)
{
    const char* fn = "CTcpObj::Start";
    // The flag pairs one WSAStartup with one WSACleanup, also when a later step of Start throws
    // and the destructor does the stop. WSAStartup returns its error itself; WSAGetLastError
    // cannot be asked before it has succeeded.
    if (!m_bWsa) {
        WSADATA wsa;
        const int rc = WSAStartup(MAKEWORD(1, 1), &wsa);
        if (rc != 0) throw CAppError(kErrStartup, ErrorNumberText(rc).c_str(), fn);
        m_bWsa = true;
    }
    tagShared& s = *m_pShared;
    if (const CIni* ini = CIni::GetThis()) {
        std::string bind, peers, error;
        ini->GetString(ModuleDefs().pszSection, "BindAddress", bind);
        ini->GetString(ModuleDefs().pszSection, "AllowedPeers", peers);
        // A bad setting is reported but does not end the start.
        if (!s.access.SetBindAddress(bind, &error))
            ReportModuleError(CAppError(4, ("[ZTCP] BindAddress: " + error).c_str(), fn));
        error.clear();
        if (!s.access.SetAllowedPeers(peers, &error))
            ReportModuleError(CAppError(4, ("[ZTCP] AllowedPeers: " + error).c_str(), fn));
        std::string idle;
        ini->GetString(ModuleDefs().pszSection, "IdleTimeout", idle);
        const std::string idleText(dcs::base::Trim(idle));
        DWORD idleMs = CClientObj::kDefaultIdleTimeOut;
        // An empty setting keeps the default. "90" gives 90000 ms, "0" turns the idle close off,
        // and "100000" is cut to a day, 86400000 ms, which fits a DWORD. The digit test refuses a
        // sign, which strtoul would accept, and the end test refuses "30s".
        if (!idleText.empty()) {
            char* end = nullptr;
            const unsigned long seconds = std::strtoul(idleText.c_str(), &end, 10);
            if (std::isdigit(static_cast<unsigned char>(idleText[0])) && end != nullptr && *end == '\0')
                idleMs = static_cast<DWORD>(std::min<unsigned long>(seconds, 24ul * 3600ul) * 1000ul);
            else
                ReportModuleError(CAppError(
                    4, ("[ZTCP] IdleTimeout: \"" + idleText + "\" is not a number of seconds; 300 is used").c_str(),
                    fn));
        }
        CClientObj::SetIdleTimeOut(idleMs);
    }
    SOCKET sock = INVALID_SOCKET;
    switch (dcs::net::ListenTcp(s.access.BindAddress(), wPort, 4, &sock)) {
    case dcs::net::ListenStep::Socket:
        throw CAppError(kErrSocket, ErrorNumberText(WSAGetLastError()).c_str(), fn);
    case dcs::net::ListenStep::Bind:
        throw CAppError(kErrBind, ErrorNumberText(WSAGetLastError()).c_str(), fn);
    case dcs::net::ListenStep::Listen:
        throw CAppError(kErrListen, ErrorNumberText(WSAGetLastError()).c_str(), fn);
    case dcs::net::ListenStep::Done:
        break;
    }
    // The port is read back from the socket, so m_wPort is the real one even when port 0 let the
    // system choose.
    SOCKADDR_IN address{};
    int length = sizeof address;
    dcs::net::getsockname(sock, reinterpret_cast<SOCKADDR*>(&address), &length);
    m_wPort = ntohs(address.sin_port);
    const auto listener = std::make_shared<tagListener>(sock, &s.access);
    {
        std::lock_guard<std::mutex> lock(s.lock);
        s.listener = listener;
    }
    // Set before the thread exists, so that a Stop right after Start already waits for it. A
    // failed launch takes it back, or Stop would wait for a thread that never ran.
    if (!s.running.exchange(true)) {
        try {
            std::thread(&CTcpObj::AcceptThread, m_pShared, listener).detach();
        } catch (...) {
            s.running = false;
            throw;
        }
    }
}

void CTcpObj::AcceptThread(std::shared_ptr<tagShared> pShared, std::shared_ptr<tagListener> pListener)
{
    tagShared& s = *pShared;
    // Each client's Start makes its link object on this thread, which therefore needs COM first.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const char* fn = "CTcpObj::AcceptThread";
    LONG state = PROGSTATE_NOT_INIT;
    int failure = 0;
    dcs::net::AcceptHooks hooks;
    // Keeps the program state it last read; the code after Run uses it to tell why accepting
    // ended.
    hooks.keepGoing = [&] {
        state = CBasicError::GetModuleInfo().nProgState.load();
        return !s.stopping && ProgramRuns(state);
    };
    hooks.refused = [&](std::uint32_t address) {
        if (s.refusals.ShouldReport(address))
            ReportModuleError(CAppError(
                kErrRefused,
                (dcs::net::DottedText(address) + " is not in [ZTCP] AllowedPeers (" + s.access.AllowedPeersText() + ")")
                    .c_str(),
                fn));
    };
    // A full descriptor table is waited out: accepting pauses (10 ms, growing to 1 s) and goes on.
    hooks.backOff = [&](int err, std::chrono::milliseconds pause) {
        TraceOut("CTcpObj::AcceptThread: accepting failed (%s); retrying in %li ms\r\n",
                 ErrorNumberText(dcs::net::WsaErrorFromErrno(err)).c_str(), static_cast<long>(pause.count()));
    };
    // An error number here marks a failed accept; it stays 0 when keepGoing ended the loop.
    hooks.ended = [&](int err) { failure = err; };
    pListener->Run(
        [&](int fd, const sockaddr_in& peer) {
            const SOCKET client = static_cast<SOCKET>(fd);
            const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
            try {
                auto obj = std::make_shared<CClientObj>(s.clients, client, peer);
                std::shared_ptr<CClientObj> dropped;
                // The client is listed before its Start, so that CloseAll can reach it as soon as
                // its thread runs.
                s.clients->Add(obj, &dropped);
                if (dropped) {
                    TraceOut("CTcpObj::AcceptThread: %u clients are connected; %s, silent for %lu ms, is closed to "
                             "admit %s\r\n",
                             static_cast<unsigned>(CTcpClientList::kMaxClients), dropped->PeerText().c_str(),
                             static_cast<unsigned long>(CClientObj::Tick() - dropped->LastHeard()),
                             dcs::net::DottedText(address).c_str());
                    dropped.reset();
                }
                try {
                    obj->Start();
                } catch (...) {
                    // No link, no service: the connection is closed at once.
                    s.clients->Remove(obj.get());
                    throw;
                }
            } catch (...) {
                ReportModuleError(CBasicError::FromCurrentException(fn));
            }
        },
        hooks);
    // Accepting never ends unsaid: the stop of the server or of the module is traced; any other
    // end is an error, and the module, which no longer serves, is no longer "running".
    if (s.stopping) {
        TraceOut("CTcpObj::AcceptThread: the server stops; no more connections are accepted\r\n");
    } else if (ProgramStops(state)) {
        TraceOut("CTcpObj::AcceptThread: the module stops (program state %li); no more connections are accepted\r\n",
                 state);
    } else {
        // Peers are refused from now on rather than left waiting in the backlog, and the module
        // no longer says it runs.
        pListener->Stop();
        // Only ITF_RUN or ITF_INIT turns into ITF_ERROR; any other state stays. A failed exchange
        // overwrites expected with the current value, so it is set again before the second try.
        tagItfSTATE expected = ITF_RUN;
        if (!ModuleState().compare_exchange_strong(expected, ITF_ERROR)) {
            expected = ITF_INIT;
            ModuleState().compare_exchange_strong(expected, ITF_ERROR);
        }
        const std::string why =
            failure != 0
                ? "No more connections are accepted: " + ErrorNumberText(dcs::net::WsaErrorFromErrno(failure)) + "."
                : "No more connections are accepted: the program state is " + std::to_string(state) + ".";
        TraceOut("CTcpObj::AcceptThread: %s\r\n", why.c_str());
        ReportModuleError(CAppError(kErrListen, why.c_str(), fn));
    }
    // Let go before running turns false: once Stop sees false, this thread no longer keeps the
    // socket open.
    pListener.reset();
    s.running = false;
    CoUninitialize();
}

void CTcpObj::Stop()
{
    tagShared& s = *m_pShared;
    // Set before the listener is stopped, so the woken accept thread takes its end for a stop and
    // reports no error.
    s.stopping = true;
    s.cv.notify_all();
    m_pClients->CloseAll();
    std::shared_ptr<tagListener> listener;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        // Taken out under the lock and stopped outside it; a second Stop finds null here.
        listener = std::move(s.listener);
    }
    // Wakes the accept thread; the socket closes with the last of the two holders.
    if (listener) listener->Stop();
    listener.reset();
    // Waits at most ten times 100 ms, about a second. Clients still busy then end on their own
    // threads, and a late accept thread still owns tagShared.
    for (int i = 0; i < 10 && (m_pClients->Count() > 0 || s.running); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (m_bWsa) {
        WSACleanup();
        m_bWsa = false;
    }
}
