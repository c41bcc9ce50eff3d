// Windows Sockets stand-in: the socket calls the system makes, over POSIX sockets, with the
// Windows error model (a failing call returns SOCKET_ERROR or INVALID_SOCKET and leaves a WSA
// error number for WSAGetLastError).
//
//   WSADATA wsa;
//   if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) ...        // once per host process
//   SOCKET s = dcs::net::socket(AF_INET, SOCK_STREAM, 0);
//   if (s == INVALID_SOCKET) Report(WSAGetLastError());   // e.g. 10093 before WSAStartup
//   ...
//   closesocket(s);
//   WSACleanup();
//
// Calls whose names the C library already uses (socket, bind, send …) live in namespace
// dcs::net with the Windows signatures; the others (WSAStartup, closesocket, ioctlsocket …) are
// global, as on Windows.
//
// Differences from plain POSIX that callers rely on:
// - A socket is only made between WSAStartup and the matching WSACleanup (WSANOTINITIALISED
//   otherwise); every other call works on the handles that exist.
// - A socket handle is never 0, so that 0 can mean "no socket" (as the system's classes use it).
//   Handles are not inherited by child processes.
// - closesocket wakes every thread blocked on the socket (accept, recv, send, select), as
//   Windows does: the socket is shut down before it is closed. A blocked accept then fails
//   with WSAEINTR.
// - bind of a stream socket is refused (WSAEADDRINUSE) only while another socket is bound to
//   the port, not for closed connections that linger there (TIME_WAIT), as on Windows.
// - send never raises SIGPIPE: a peer that went away gives WSAECONNRESET.
// - SO_SNDTIMEO and SO_RCVTIMEO take a DWORD of milliseconds; a blocking call that runs into
//   its time-out fails with WSAETIMEDOUT (a non-blocking one that would block: WSAEWOULDBLOCK).
// - WSAGetLastError is the thread's last error (GetLastError), as on Windows.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------------------------
// Types and constants
// ---------------------------------------------------------------------------------------------

using SOCKET = std::uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

using SOCKADDR = struct sockaddr;
using PSOCKADDR = struct sockaddr*;
using LPSOCKADDR = struct sockaddr*;
using SOCKADDR_IN = struct sockaddr_in;
using PSOCKADDR_IN = struct sockaddr_in*;
using LPSOCKADDR_IN = struct sockaddr_in*;
using IN_ADDR = struct in_addr;
using HOSTENT = struct hostent;
using LPHOSTENT = struct hostent*;
using TIMEVAL = struct timeval;

// shutdown directions (the same numbers as SHUT_RD, SHUT_WR, SHUT_RDWR).
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr long WSA_FIONBIO = 0x8004667E;  // ioctlsocket: set (non-zero) or clear non-blocking mode
constexpr long WSA_FIONREAD = 0x4004667F; // ioctlsocket: bytes waiting to be read

constexpr WORD MAKEWORD(unsigned low, unsigned high)
{
    return static_cast<WORD>((low & 0xFFu) | ((high & 0xFFu) << 8));
}

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

// The Windows Sockets error numbers callers see.
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// ---------------------------------------------------------------------------------------------
// Start, end and errors
// ---------------------------------------------------------------------------------------------

// Starts the use of sockets by the process (counted: every successful call needs one
// WSACleanup). Versions 1.1 to 2.2 are served (wVersion = the asked version, at most 2.2);
// an older one gives WSAVERNOTSUPPORTED. Returns 0 or the error number (it does not set the
// thread's last error, as on Windows).
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
// Ends one WSAStartup. SOCKET_ERROR with WSANOTINITIALISED when there is none. Sockets that are
// still open stay usable; no new ones are made once the count is back at 0.
int WSACleanup();
// The calling thread's last error (the same value GetLastError gives).
int WSAGetLastError();
void WSASetLastError(int iError);

// Closes a socket, waking any thread blocked on it first. 0, or SOCKET_ERROR (WSAENOTSOCK for a
// handle that is not an open socket).
int closesocket(SOCKET s);
// WSA_FIONBIO (*argp non-zero: non-blocking) and WSA_FIONREAD.
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);

namespace dcs::net
{

// The WSA error number for a POSIX errno value (EINTR -> WSAEINTR, EBADF/ENOTSOCK ->
// WSAENOTSOCK, EADDRINUSE -> WSAEADDRINUSE, EAGAIN -> WSAEWOULDBLOCK, EPIPE -> WSAECONNRESET …);
// an errno without a socket meaning gives WSAEINVAL's neighbour WSAEFAULT only for EFAULT and
// otherwise WSABASEERR + errno's nearest socket number, falling back to WSAEINVAL.
int WsaErrorFromErrno(int err) noexcept;
// The system's message for a socket error number, as FormatMessage gives it (ending in "\r\n"),
// e.g. 10038: "An operation was attempted on something that is not a socket.\r\n". A number
// without a message gives "Unknown error (<n>).\r\n".
std::string WsaErrorText(int iError);
// The number of WSAStartup calls not yet ended.
int StartupCount() noexcept;

// The socket calls. They behave as their Windows namesakes: SOCKET_ERROR / INVALID_SOCKET and
// WSAGetLastError on failure.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const SOCKADDR* name, int namelen);
int listen(SOCKET s, int backlog);
// addr/addrlen may be null. A wait ended by closesocket from another thread gives WSAEINTR.
SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen);
int connect(SOCKET s, const SOCKADDR* name, int namelen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
// nfds is ignored, as on Windows; timeout null waits without limit. The count of ready sockets,
// 0 on time-out.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const TIMEVAL* timeout);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int getsockname(SOCKET s, SOCKADDR* name, int* namelen);
int getpeername(SOCKET s, SOCKADDR* name, int* namelen);
// The host entry of a name (IPv4 addresses only), in storage of the calling thread that the next
// call on the thread reuses; null with WSAHOST_NOT_FOUND / WSANO_DATA / WSATRY_AGAIN.
HOSTENT* gethostbyname(const char* name);
int gethostname(char* name, int namelen);
// A dotted IPv4 address in network byte order, INADDR_NONE when the text is none (so that
// "255.255.255.255" also gives INADDR_NONE, as on Windows).
unsigned long inet_addr(const char* cp);

// The fd_set helpers for a SOCKET. FdSet returns false (and sets nothing) for a handle that an
// fd_set cannot hold; WaitSocket has no such limit.
bool FdSet(SOCKET s, fd_set* set);
bool FdIsSet(SOCKET s, const fd_set* set);
// Waits until the socket is readable (bWrite false) or writable, at most dwMilliseconds
// (INFINITE: no limit). 1 when ready (also on an error or hang-up of the socket, which the next
// call then reports), 0 on time-out, SOCKET_ERROR on failure.
int WaitSocket(SOCKET s, bool bWrite, DWORD dwMilliseconds);

} // namespace dcs::net
