// The proxy's thin layer of blocking socket calls: CBlockingSocket wraps one socket handle,
// CSockAddr is an IPv4 socket address, and every failing call throws a
// CBlockingSocketException whose text is the library's joined error text
// (ErrorText.h: message, text, function, code).
//
//   nsSocket::CBlockingSocket listener;
//   listener.Create(SOCK_STREAM);
//   listener.Bind(nsSocket::CSockAddr(0UL, 2010));   // also sets the send time-out (2000 ms)
//   listener.Listen();
//   nsSocket::CBlockingSocket client;
//   nsSocket::CSockAddr peer;
//   if (listener.Accept(client, peer)) ...             // false: the listener was closed
//
// The host process starts and ends Windows Sockets (WSAStartup); this layer never does.
#pragma once

#include "platform/net/WinSock.h"

#include <atomic>
#include <string>

namespace nsSocket
{

// The error every failing socket call throws (by value). Its text is at most 511 characters:
// " <message>$ <text>$ <function>$<code>", where message is the system's text of the socket
// error, text names the failed step, function is the throwing operation and code is the
// HRESULT 0x80040000 | (socket error + 512) as a signed decimal number.
class CBlockingSocketException
{
  public:
    // With the thread's last socket error (WSAGetLastError).
    CBlockingSocketException(const char* szText, const char* szFunction);
    // With a given socket error.
    CBlockingSocketException(const char* szText, const char* szFunction, int nSocketError);

    // The joined text.
    const char* GetErrorText() const noexcept { return m_szText; }
    // Copies the joined text into a buffer of nMaxError characters (cut to fit); true.
    bool GetErrorMessage(char* lpszError, unsigned nMaxError) const noexcept;
    // The socket error number (10048 for an address in use …).
    int GetSocketError() const noexcept { return m_nSocketError; }

    static constexpr unsigned kMaxText = 511;

  private:
    void Build(const char* szText, const char* szFunction);

    char m_szText[kMaxText + 1];
    int m_nSocketError = 0;
};

// An IPv4 socket address (family, port and address in network byte order).
class CSockAddr : public SOCKADDR_IN
{
  public:
    // Any address, port 0.
    CSockAddr();
    // A host text with a point is a dotted IPv4 address (no name lookup); any other text is a
    // host name whose first address is taken. Throws "Invalid address: '<host>'" (function
    // "nsSocket::CSockAddr::CSockAddr") when no address can be formed, among them
    // "255.255.255.255" and a qualified name such as "pc17.plant".
    CSockAddr(const char* szHost, unsigned short nPort);
    // Address and port in host byte order (0: any interface).
    CSockAddr(unsigned long ulAddress, unsigned short nPort);
    explicit CSockAddr(const SOCKADDR& sa);

    operator SOCKADDR*() { return reinterpret_cast<SOCKADDR*>(static_cast<SOCKADDR_IN*>(this)); }
    operator const SOCKADDR*() const
    {
        return reinterpret_cast<const SOCKADDR*>(static_cast<const SOCKADDR_IN*>(this));
    }
    // Port and address in host byte order; the address as dotted text.
    unsigned short Port() const { return ntohs(sin_port); }
    unsigned long IPAddr() const { return ntohl(sin_addr.s_addr); }
    std::string DottedDecimal() const;
};

// One socket handle; 0 (or INVALID_SOCKET) means there is none. No destructor of its own:
// owners close it (Close or Cleanup). One thread may block in Receive or Accept while others
// Send, Shutdown or Close.
class CBlockingSocket
{
  public:
    CBlockingSocket() = default;
    CBlockingSocket(const CBlockingSocket& other) : m_hSocket(other.m_hSocket.load()) {}
    CBlockingSocket& operator=(const CBlockingSocket& other)
    {
        m_hSocket = other.m_hSocket.load();
        return *this;
    }

    // If there is a handle: Shutdown, then close; every error is swallowed; the handle becomes 0.
    void Cleanup();
    // Opens a socket of the type for AF_INET, protocol 0.
    void Create(int nType = SOCK_STREAM);
    // Closes the handle if there is one and sets it to 0 (also when closing fails; that error is
    // thrown afterwards). A second Close does nothing. A thread blocked in Accept or Receive on
    // the socket returns.
    void Close();
    // Binds, then sets the send time-out to 2000 ms.
    void Bind(const SOCKADDR* psa);
    // Listens with a backlog of 5.
    void Listen();
    // Waits for a connection, stores it in sConnect (which must hold no socket) and the peer's
    // address (16 bytes) in psa (may be null); true. False when the wait was ended by closing the
    // socket (WSAEINTR).
    bool Accept(CBlockingSocket& sConnect, SOCKADDR* psa);
    // Connects, then sets the send time-out to 2000 ms.
    void Connect(const SOCKADDR* psa);
    // Sends all nSize bytes and returns nSize: waits for writability and sends until every byte
    // is out. No progress within the socket's send time-out (2000 ms when none is set) throws
    // the socket error (WSAETIMEDOUT).
    int Send(const char* pch, int nSize);
    // Receives once: the byte count, 0 when the peer closed the connection.
    int Receive(char* pch, int nSize);
    // Sets the send time-out option.
    void SetSendTimeout(int nMilliseconds);
    // If there is a handle: shuts both directions down (waking a thread in Receive), then pauses
    // 5 ms; the handle stays open; errors are ignored.
    void Shutdown();

    bool HasSocket() const { return m_hSocket != 0 && m_hSocket != INVALID_SOCKET; }
    operator SOCKET() const { return m_hSocket; }

    std::atomic<SOCKET> m_hSocket{0};
};

} // namespace nsSocket
