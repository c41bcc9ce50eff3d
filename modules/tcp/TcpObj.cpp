#include "modules/tcp/TcpObj.h"

#include "foundation/StdText.h"
#include "modules/framework/ExtItf.h"
#include "modules/framework/Ini.h"
#include "modules/framework/ModuleDefs.h"
#include "modules/tcp/ClientObj.h"
#include "platform/com/Com.h"

#include <chrono>
#include <thread>

namespace
{

constexpr LONG kErrStartup = 12;
constexpr LONG kErrSocket = 13;
constexpr LONG kErrBind = 14;
constexpr LONG kErrListen = 15;
constexpr LONG kErrRefused = 21;

bool ProgramRuns()
{
    const LONG state = CBasicError::GetModuleInfo().nProgState.load();
    return state == PROGSTATE_INIT || state == PROGSTATE_RUNNING;
}

} // namespace

std::string ErrorNumberText(int nError)
{
    std::string text;
    CStdText::GetText("Text", "IDS_ERR_NO", text);
    if (text.empty()) text = "Error %d";
    const std::size_t pos = text.find("%d");
    if (pos != std::string::npos) text.replace(pos, 2, std::to_string(nError));
    return text;
}

// ---------------------------------------------------------------------------------------------

bool CTcpClientList::Add(const std::shared_ptr<CClientObj>& pClient)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_clients.size() >= kMaxClients) return false;
    m_clients.push_back(pClient);
    return true;
}

void CTcpClientList::Remove(const CClientObj* pClient)
{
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

struct CTcpObj::tagShared {
    std::atomic<SOCKET> listener{INVALID_SOCKET};
    std::shared_ptr<CTcpClientList> clients;
    dcs::net::ListenerAccess access;
    dcs::net::RefusalLimiter refusals;
    dcs::net::RefusalLimiter floods;
    std::atomic<bool> stopping{false};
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
    Stop();
}

std::unique_ptr<ITcpServer> CTcpObj::Create()
{
    return std::make_unique<CTcpObj>();
}

void CTcpObj::Start(WORD wPort)
{
    const char* fn = "CTcpObj::Start";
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
        if (!s.access.SetBindAddress(bind, &error))
            ReportModuleError(CAppError(4, ("[ZTCP] BindAddress: " + error).c_str(), fn));
        error.clear();
        if (!s.access.SetAllowedPeers(peers, &error))
            ReportModuleError(CAppError(4, ("[ZTCP] AllowedPeers: " + error).c_str(), fn));
    }
    const SOCKET sock = dcs::net::socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) throw CAppError(kErrSocket, ErrorNumberText(WSAGetLastError()).c_str(), fn);
    SOCKADDR_IN address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(s.access.BindAddress());
    address.sin_port = htons(wPort);
    if (dcs::net::bind(sock, reinterpret_cast<const SOCKADDR*>(&address), sizeof address) == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        closesocket(sock);
        throw CAppError(kErrBind, ErrorNumberText(code).c_str(), fn);
    }
    if (dcs::net::listen(sock, 4) == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        closesocket(sock);
        throw CAppError(kErrListen, ErrorNumberText(code).c_str(), fn);
    }
    int length = sizeof address;
    dcs::net::getsockname(sock, reinterpret_cast<SOCKADDR*>(&address), &length);
    m_wPort = ntohs(address.sin_port);
    s.listener = sock;
    if (!s.running.exchange(true)) std::thread(&CTcpObj::AcceptThread, m_pShared).detach();
}

void CTcpObj::AcceptThread(std::shared_ptr<tagShared> pShared)
{
    tagShared& s = *pShared;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const char* fn = "CTcpObj::AcceptThread";
    std::chrono::milliseconds backOff{0};
    while (!s.stopping && ProgramRuns()) {
        SOCKADDR_IN peer{};
        int length = sizeof peer;
        const SOCKET client = dcs::net::accept(s.listener, reinterpret_cast<SOCKADDR*>(&peer), &length);
        if (client == INVALID_SOCKET) {
            if (s.stopping) break;
            // A failing accept (a full descriptor table) is tried again after a growing pause.
            backOff = std::min(std::max(backOff * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
            std::unique_lock<std::mutex> lock(s.lock);
            s.cv.wait_for(lock, backOff, [&] { return s.stopping.load(); });
            continue;
        }
        backOff = std::chrono::milliseconds(0);
        const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
        try {
            if (!s.access.Allows(address)) {
                closesocket(client);
                if (s.refusals.ShouldReport(address))
                    ReportModuleError(CAppError(kErrRefused,
                                                (dcs::net::DottedText(address) + " is not in [ZTCP] AllowedPeers (" +
                                                 s.access.AllowedPeersText() + ")")
                                                    .c_str(),
                                                fn));
                continue;
            }
            auto obj = std::make_shared<CClientObj>(s.clients, client, peer);
            if (!s.clients->Add(obj)) {
                obj.reset();
                if (s.floods.ShouldReport(address))
                    ReportModuleError(CAppError(kErrRefused,
                                                (dcs::net::DottedText(address) + ": more than " +
                                                 std::to_string(CTcpClientList::kMaxClients) + " clients")
                                                    .c_str(),
                                                fn));
                continue;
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
    }
    s.running = false;
    CoUninitialize();
}

void CTcpObj::Stop()
{
    tagShared& s = *m_pShared;
    s.stopping = true;
    s.cv.notify_all();
    m_pClients->CloseAll();
    const SOCKET listener = s.listener.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET) {
        dcs::net::shutdown(listener, SD_BOTH);
        closesocket(listener);
    }
    for (int i = 0; i < 10 && (m_pClients->Count() > 0 || s.running); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (m_bWsa) {
        WSACleanup();
        m_bWsa = false;
    }
}
