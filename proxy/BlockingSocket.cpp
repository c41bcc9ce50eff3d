/*
 * Turns socket library calls into operations that either succeed or throw an exception carrying
 * the thread's socket error. A listener goes through Create, Bind, Listen and Accept, a client
 * through Create and Connect; both then use Send and Receive. The atomic handle is the shared
 * state: operations work on a local copy, while Close and Cleanup swap in 0, so that one thread
 * can end a connection on which another is blocked.
 */
#include "proxy/BlockingSocket.h"

#include "proxy/ErrorText.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace net = dcs::net;

namespace nsSocket
{

namespace
{

// Milliseconds; Bind and Connect set it on the socket, and Send falls back to it.
constexpr int kSendTimeout = 2000;

// The exception's constructor reads the thread's last socket error, so call this directly after
// the failing call, before another call can change that value.
[[noreturn]] void Throw(const char* szText, const char* szFunction)
{
    throw CBlockingSocketException(szText, szFunction);
}

// 0 is the empty state of m_hSocket, INVALID_SOCKET the library's failure value; both count as no
// socket.
bool IsSocket(SOCKET s)
{
    return s != 0 && s != INVALID_SOCKET;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CBlockingSocketException
// ---------------------------------------------------------------------------------------------

CBlockingSocketException::CBlockingSocketException(const char* szText, const char* szFunction)
    : m_nSocketError(WSAGetLastError())
{
    Build(szText, szFunction);
}

CBlockingSocketException::CBlockingSocketException(const char* szText, const char* szFunction, int nSocketError)
    : m_nSocketError(nSocketError)
{
    Build(szText, szFunction);
}

void CBlockingSocketException::Build(const char* szText, const char* szFunction)
{
    // Terminated first, so that the text is a valid string even if the joining below throws.
    m_szText[0] = '\0';
    try {
        const std::string message = net::WsaErrorText(m_nSocketError);
        // Error 10048 gives 10048 + 512 = 10560 = 0x2940, so the code is 0x80042940. The cast to
        // LONG makes it negative, and the text shows -2147210944.
        const long lCode = static_cast<LONG>(0x80040000u | static_cast<std::uint32_t>(m_nSocketError + 512));
        const std::string joined =
            JoinErrorText(message.c_str(), szText ? szText : "", szFunction ? szFunction : "", lCode);
        const std::size_t n = std::min<std::size_t>(joined.size(), kMaxText);
        std::memcpy(m_szText, joined.data(), n);
        m_szText[n] = '\0';
    } catch (...) {
        // Out of memory: the text stays empty.
    }
}

bool CBlockingSocketException::GetErrorMessage(char* lpszError, unsigned nMaxError) const noexcept
{
    if (lpszError == nullptr || nMaxError == 0) return false;
    // One character is reserved for the terminator: a buffer of 10 receives at most 9 characters
    // of text.
    const std::size_t n = std::min<std::size_t>(std::strlen(m_szText), nMaxError - 1);
    std::memcpy(lpszError, m_szText, n);
    lpszError[n] = '\0';
    return true;
}

// ---------------------------------------------------------------------------------------------
// CSockAddr
// ---------------------------------------------------------------------------------------------

CSockAddr::CSockAddr() : SOCKADDR_IN{}
{
    sin_family = AF_INET;
}

CSockAddr::CSockAddr(const char* szHost, unsigned short nPort) : CSockAddr()
{
    const char* host = szHost ? szHost : "";
    sin_port = htons(nPort);
    // INADDR_NONE stands for failure on both paths: inet_addr returns it for text it cannot parse,
    // and a failed lookup leaves it in place. The broadcast address has the same value and is
    // therefore refused too.
    unsigned long address = INADDR_NONE;
    if (std::strchr(host, '.') != nullptr) {
        address = net::inet_addr(host);
    } else if (const HOSTENT* entry = net::gethostbyname(host);
               entry != nullptr && entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
        in_addr first{};
        // Copied out because the entry belongs to the library and is declared as plain characters,
        // with no promise of alignment for in_addr.
        std::memcpy(&first, entry->h_addr_list[0], sizeof first);
        address = first.s_addr;
    }
    if (address == INADDR_NONE) {
        const std::string text = std::string("Invalid address: '") + host + "'";
        throw CBlockingSocketException(text.c_str(), "nsSocket::CSockAddr::CSockAddr");
    }
    sin_addr.s_addr = static_cast<in_addr_t>(address);
}

CSockAddr::CSockAddr(unsigned long ulAddress, unsigned short nPort) : CSockAddr()
{
    sin_port = htons(nPort);
    sin_addr.s_addr = htonl(static_cast<std::uint32_t>(ulAddress));
}

CSockAddr::CSockAddr(const SOCKADDR& sa) : CSockAddr()
{
    // Overwrites the whole structure, including the family set by the default constructor; port
    // and address are taken as they are, already in network byte order.
    std::memcpy(static_cast<SOCKADDR_IN*>(this), &sa, sizeof(SOCKADDR_IN));
}

std::string CSockAddr::DottedDecimal() const
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin_addr, text, sizeof text);
    return text;
}

// ---------------------------------------------------------------------------------------------
// CBlockingSocket
// ---------------------------------------------------------------------------------------------

void CBlockingSocket::Cleanup()
{
    // The exchange gives the handle to exactly one caller of Cleanup or Close. A second
    // closesocket on the same number could hit a socket the system has opened since.
    const SOCKET s = m_hSocket.exchange(0);
    if (!IsSocket(s)) return;
    // Shutting down first wakes a thread blocked in Receive, and the pause gives it time to leave
    // the call before the handle is closed.
    net::shutdown(s, SD_BOTH);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    closesocket(s);
}

void CBlockingSocket::Create(int nType)
{
    const SOCKET s = net::socket(AF_INET, nType, 0);
    if (s == INVALID_SOCKET) Throw("Create", "nsSocket::CBlockingSocket::Create");
    // Stored only on success. A handle already held is overwritten without being closed, so close
    // it before calling Create again.
    m_hSocket = s;
}

void CBlockingSocket::Close()
{
    // Cleared before closing, so the object is empty even when the throw below is taken.
    const SOCKET s = m_hSocket.exchange(0);
    if (!IsSocket(s)) return;
    if (closesocket(s) == SOCKET_ERROR) Throw("Close", "nsSocket::CBlockingSocket::Close");
}

void CBlockingSocket::Bind(const SOCKADDR* psa)
{
    const SOCKET s = m_hSocket;
    if (!IsSocket(s)) Throw("Bind, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Bind");
    if (net::bind(s, psa, sizeof(SOCKADDR)) == SOCKET_ERROR) Throw("Bind", "nsSocket::CBlockingSocket::Bind");
    SetSendTimeout(kSendTimeout);
}

void CBlockingSocket::Listen()
{
    const SOCKET s = m_hSocket;
    if (!IsSocket(s)) Throw("Listen, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Listen");
    if (net::listen(s, 5) == SOCKET_ERROR) Throw("Listen", "nsSocket::CBlockingSocket::Listen");
}

bool CBlockingSocket::Accept(CBlockingSocket& sConnect, SOCKADDR* psa)
{
    const SOCKET s = m_hSocket;
    if (!IsSocket(s)) Throw("Accept, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Accept");
    // Storing the new handle over an open one would lose the old one, so this is checked before
    // waiting.
    if (sConnect.HasSocket()) Throw("Accept, 'sConnect.m_hSocket!=NULL'", "nsSocket::CBlockingSocket::Accept");
    SOCKADDR_IN peer{};
    int nLength = sizeof peer;
    const SOCKET accepted = net::accept(s, reinterpret_cast<SOCKADDR*>(&peer), &nLength);
    if (accepted == INVALID_SOCKET) {
        // Closing the listener from another thread interrupts the wait; that is the normal way to
        // end an accept loop, hence false and no exception.
        if (WSAGetLastError() == WSAEINTR) return false;
        Throw("Accept", "nsSocket::CBlockingSocket::Accept");
    }
    // The address goes through a local first, so the caller's buffer is written only when a
    // connection was accepted.
    if (psa != nullptr) std::memcpy(psa, &peer, sizeof peer);
    sConnect.m_hSocket = accepted;
    return true;
}

void CBlockingSocket::Connect(const SOCKADDR* psa)
{
    if (net::connect(m_hSocket, psa, sizeof(SOCKADDR)) == SOCKET_ERROR)
        Throw("Connect", "nsSocket::CBlockingSocket::Connect");
    SetSendTimeout(kSendTimeout);
}

// Concurrent calls on one socket can interleave their bytes, since a buffer may take several
// rounds; callers must serialise whole messages. After an exception part of the buffer may already
// be sent and the count is lost, so the stream cannot be resumed.
int CBlockingSocket::Send(const char* pch, int nSize)
{
    const SOCKET s = m_hSocket;
    if (!IsSocket(s)) Throw("Send, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Send");
    DWORD dwTimeout = 0;
    int nLength = sizeof dwTimeout;
    // Read on every call, so a changed time-out takes effect at once. To the library 0 means no
    // limit; here it becomes 2000 ms, which keeps the wait for writability finite.
    if (net::getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&dwTimeout), &nLength) == SOCKET_ERROR ||
        dwTimeout == 0)
        dwTimeout = kSendTimeout;
    int nSent = 0;
    while (nSent < nSize) {
        // The time-out applies to each round, not to the whole buffer: a slow peer that keeps
        // taking bytes can stretch the call well beyond it.
        const int nReady = net::WaitSocket(s, true, dwTimeout);
        if (nReady == SOCKET_ERROR) Throw("Send, 'select'", "nsSocket::CBlockingSocket::Send");
        if (nReady == 0) {
            // A wait that merely runs out sets no socket error, so one is set here for Throw to
            // pick up.
            WSASetLastError(WSAETIMEDOUT);
            Throw("Send", "nsSocket::CBlockingSocket::Send");
        }
        // A blocking send takes what fits within the time-out; the rest goes in the next round.
        const int n = net::send(s, pch + nSent, nSize - nSent, 0);
        if (n == SOCKET_ERROR) Throw("Send", "nsSocket::CBlockingSocket::Send");
        // If 8000 of 14000 bytes were taken, the next round starts at offset 8000 with 6000 left.
        nSent += n;
    }
    return nSent;
}

int CBlockingSocket::Receive(char* pch, int nSize)
{
    const SOCKET s = m_hSocket;
    if (!IsSocket(s)) Throw("Receive, 'm_hSocket==NULL'", "nsSocket::CBlockingSocket::Receive");
    // TCP keeps no message boundaries: one call may return fewer bytes than requested, or parts of
    // two messages, so the caller has to collect them.
    const int n = net::recv(s, pch, nSize, 0);
    if (n == SOCKET_ERROR) Throw("Receive", "nsSocket::CBlockingSocket::Receive");
    return n;
}

void CBlockingSocket::SetSendTimeout(int nMilliseconds)
{
    const DWORD dwTimeout = static_cast<DWORD>(nMilliseconds);
    if (net::setsockopt(m_hSocket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout),
                        sizeof dwTimeout) == SOCKET_ERROR)
        Throw("SetSendTimeout", "nsSocket::CBlockingSocket::SetSendTimeout");
}

void CBlockingSocket::Shutdown()
{
    // Only read, not exchanged: the handle must stay in place for the later Close, which frees it.
    const SOCKET s = m_hSocket;
    if (!IsSocket(s)) return;
    net::shutdown(s, SD_BOTH);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace nsSocket
