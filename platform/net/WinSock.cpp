/*
 * Implements the Windows Sockets calls on top of the system's own sockets. A SOCKET is the file
 * descriptor itself, so handles pass through ValidHandle and Fd with no table between. A failed
 * system call usually has its errno translated by WsaErrorFromErrno and stored as the thread's
 * last error, while the caller gets SOCKET_ERROR, INVALID_SOCKET or null. WSAStartup must succeed
 * before socket will create anything. Where the two systems behave differently, as with time-out
 * options, descriptor 0 and the errors of a closed accept, the difference is bridged in the call
 * concerned.
 */
#include "platform/net/WinSock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

std::atomic<int> g_startupCount{0};

struct NumberText {
    int number;
    const char* text;
};

// The system's messages of the socket errors.
constexpr NumberText kMessages[] = {
    {0, "The operation completed successfully."},
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAEALREADY, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal message buffer or some other "
                  "network limit, or the buffer used to receive a datagram into was smaller than the datagram "
                  "itself."},
    {WSAEPROTOTYPE, "A protocol was specified in the socket function call that does not support the semantics of the "
                    "socket type requested."},
    {WSAENOPROTOOPT, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or "
                     "setsockopt call."},
    {WSAEPROTONOSUPPORT, "The requested protocol has not been configured into the system, or no implementation for "
                         "it exists."},
    {WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist in this address family."},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {WSAEPFNOSUPPORT, "The protocol family has not been configured into the system or no implementation for it "
                      "exists."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAENETRESET, "The connection has been broken due to keep-alive activity detecting a failure while the "
                   "operation was in progress."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, "An operation on a socket could not be performed because the system lacked sufficient buffer space "
                 "or because a queue was full."},
    {WSAEISCONN, "A connect request was made on an already connected socket."},
    {WSAENOTCONN, "A request to send or receive data was disallowed because the socket is not connected and (when "
                  "sending on a datagram socket using a sendto call) no address was supplied."},
    {WSAESHUTDOWN, "A request to send or receive data was disallowed because the socket had already been shut down "
                   "in that direction with a previous shutdown call."},
    {WSAETOOMANYREFS, "Too many references to some kernel object."},
    {WSAETIMEDOUT, "A connection attempt failed because the connected party did not properly respond after a period "
                   "of time, or established connection failed because connected host has failed to respond."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAELOOP, "Cannot translate name."},
    {WSAENAMETOOLONG, "Name component or name was too long."},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSAENOTEMPTY, "Cannot remove a directory that is not empty."},
    {WSAEPROCLIM, "A Windows Sockets implementation may have a limit on the number of applications that may use it "
                  "simultaneously."},
    {WSASYSNOTREADY, "WSAStartup cannot function at this time because the underlying system it uses to provide "
                     "network services is currently unavailable."},
    {WSAVERNOTSUPPORTED, "The Windows Sockets version requested is not supported."},
    {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {WSAEDISCON, "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown "
                 "sequence."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN, "This is usually a temporary error during hostname resolution and means that the local server did "
                   "not receive a response from an authoritative server."},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
};

// A handle that can name an open socket.
bool ValidHandle(SOCKET s)
{
    // The upper bound makes the narrowing cast in Fd exact, so a wide value cannot be cut down to
    // some other open descriptor. Whether the descriptor is open is left to the system call.
    return s != 0 && s != INVALID_SOCKET && s <= static_cast<SOCKET>(INT32_MAX);
}

int Fd(SOCKET s)
{
    return static_cast<int>(s);
}

// Records errno as the thread's socket error and returns SOCKET_ERROR.
int FailErrno()
{
    // errno has to be untouched since the failing call; callers that run anything in between save
    // it and put it back first.
    WSASetLastError(dcs::net::WsaErrorFromErrno(errno));
    return SOCKET_ERROR;
}

int Fail(int iError)
{
    WSASetLastError(iError);
    return SOCKET_ERROR;
}

bool IsBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// After a failed send or recv: a blocking socket that ran into its time-out reports WSAETIMEDOUT.
int FailTransfer(int fd)
{
    // Saved because the fcntl inside IsBlocking may change errno.
    const int err = errno;
    // An expired SO_RCVTIMEO or SO_SNDTIMEO and a non-blocking socket that is not ready both give
    // EAGAIN; the descriptor's O_NONBLOCK flag tells them apart.
    if ((err == EAGAIN || err == EWOULDBLOCK) && IsBlocking(fd)) return Fail(WSAETIMEDOUT);
    errno = err;
    return FailErrno();
}

bool IsListening(int fd)
{
    int value = 0;
    socklen_t len = sizeof value;
    // A descriptor that is closed or no socket gives false too, so false does not prove that a
    // socket exists.
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) == 0 && value != 0;
}

// A new handle is never 0 (0 means "no socket" to the system's classes) and is not inherited.
SOCKET KeepHandle(int fd)
{
    if (fd == 0) {
        // Duplicates onto the lowest free descriptor from 1 up; the original 0 is closed whether
        // or not that worked, so the caller never holds it.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        const int err = errno;
        ::close(fd);
        if (moved < 0) {
            errno = err;
            FailErrno();
            return INVALID_SOCKET;
        }
        fd = moved;
    }
    return static_cast<SOCKET>(fd);
}

bool IsTimeoutOption(int level, int optname)
{
    // These two options carry a DWORD of milliseconds in Windows Sockets but a timeval here, so
    // setsockopt and getsockopt convert them.
    return level == SOL_SOCKET && (optname == SO_SNDTIMEO || optname == SO_RCVTIMEO);
}

// The storage of gethostbyname, one per thread.
struct HostStorage {
    // Points into the members below, so a result stays good only until the same thread calls
    // gethostbyname again.
    HOSTENT entry{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char*> addressList;
    char* aliases[1] = {nullptr};
};
thread_local HostStorage t_host;

} // namespace

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData)
{
    // The major version is the low byte: MAKEWORD(2, 1) is 0x0102 and reads as major 2, minor 1.
    const unsigned major = wVersionRequested & 0xFFu;
    const unsigned minor = (wVersionRequested >> 8) & 0xFFu;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (lpWSAData == nullptr) return WSAEFAULT;
    // A request above 2.2 is answered with 2.2 rather than refused: 3.0 gets 2.2, while 2.0 and
    // 1.1 are given back as asked.
    const bool above = major > 2 || (major == 2 && minor > 2);
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = above ? MAKEWORD(2, 2) : wVersionRequested;
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "WinSock 2.0");
    std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
    // Counted last, so a refused startup needs no matching WSACleanup.
    g_startupCount.fetch_add(1);
    return 0;
}

int WSACleanup()
{
    // A failed exchange reloads count, so the loop ends either after taking one off or on finding
    // nothing left. Concurrent cleanups thus cannot drive the counter below 0, and count
    // afterwards still holds the value before the decrement.
    int count = g_startupCount.load();
    while (count > 0 && !g_startupCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) return Fail(WSANOTINITIALISED);
    return 0;
}

int WSAGetLastError()
{
    // Socket errors share the thread's last-error slot with the rest of the platform, so any
    // SetLastError in between replaces them; read it right after the failure.
    return static_cast<int>(GetLastError());
}

void WSASetLastError(int iError)
{
    SetLastError(static_cast<DWORD>(iError));
}

int closesocket(SOCKET s)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    const int fd = Fd(s);
    // Wakes the threads blocked on the socket; a handle that is no socket fails here already.
    if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return FailErrno();
    // ENOTCONN above is let through because it only says there was no connection to end; other
    // shutdown errors return with the descriptor still open.
    if (::close(fd) != 0) return FailErrno();
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* argp)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (argp == nullptr) return Fail(WSAEFAULT);
    const int fd = Fd(s);
    if (cmd == WSA_FIONBIO) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return FailErrno();
        const int wanted = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (::fcntl(fd, F_SETFL, wanted) != 0) return FailErrno();
        return 0;
    }
    if (cmd == WSA_FIONREAD) {
        // The request writes an int, so it goes to a local first; writing through argp would fill
        // just half of a 64-bit unsigned long.
        int count = 0;
        if (::ioctl(fd, FIONREAD, &count) != 0) return FailErrno();
        *argp = static_cast<unsigned long>(count);
        return 0;
    }
    return Fail(WSAEINVAL);
}

namespace dcs::net
{

// Several errno values share one code, for example EMFILE and ENFILE both become WSAEMFILE, so the
// mapping cannot be reversed. A value missing from the list becomes WSAEINVAL.
int WsaErrorFromErrno(int err) noexcept
{
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEWOULDBLOCK; // a non-blocking connect under way
    case EALREADY:
        return WSAEALREADY;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    // EPIPE comes from sending on a connection that can no longer carry data; with MSG_NOSIGNAL in
    // send it arrives here instead of as a signal.
    case EPIPE:
    case ECONNRESET:
        return WSAECONNRESET;
    case ENOMEM:
    case ENOBUFS:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    default:
        return WSAEINVAL;
    }
}

std::string WsaErrorText(int iError)
{
    for (const NumberText& entry : kMessages)
        if (entry.number == iError) return std::string(entry.text) + "\r\n";
    return "Unknown error (" + std::to_string(iError) + ").\r\n";
}

int StartupCount() noexcept
{
    return g_startupCount.load();
}

SOCKET socket(int af, int type, int protocol)
{
    // Creation is where the startup is enforced; calls on an existing handle do not ask for it.
    if (g_startupCount.load() <= 0) {
        Fail(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    const int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    return KeepHandle(fd);
}

int bind(SOCKET s, const SOCKADDR* name, int namelen)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (name == nullptr || namelen < 0) return Fail(WSAEFAULT);
    // As on Windows, connections of an earlier run that linger after their close (TIME_WAIT)
    // do not keep a server from binding its port again; a socket that listens there does.
    int type = 0;
    socklen_t len = sizeof type;
    // Stream sockets only: on a datagram socket the option would let two sockets bind the same
    // port at once.
    if (::getsockopt(Fd(s), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(Fd(s), name, static_cast<socklen_t>(namelen)) != 0) return FailErrno();
    return 0;
}

int listen(SOCKET s, int backlog)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (::listen(Fd(s), backlog) != 0) return FailErrno();
    return 0;
}

SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen)
{
    if (!ValidHandle(s)) {
        Fail(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    const int fd = Fd(s);
    // Tested before waiting, so that an EINVAL from the wait itself can be taken to mean that the
    // socket was shut down meanwhile.
    if (!IsListening(fd)) {
        // Not listening (or no socket at all).
        int value = 0;
        socklen_t len = sizeof value;
        // A readable type proves that it is a socket, which then lacks only listen (WSAEINVAL);
        // otherwise errno names the bad handle.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0)
            FailErrno();
        else
            Fail(WSAEINVAL);
        return INVALID_SOCKET;
    }
    socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
    int client = -1;
    // After an interruption the listening state is asked again, since another thread may have
    // closed the socket during the wait.
    do {
        client = ::accept4(fd, addr, addrlen ? &len : nullptr, SOCK_CLOEXEC);
        // A signal that only interrupted the wait is not an end of the wait.
    } while (client < 0 && errno == EINTR && IsListening(fd));
    if (client < 0) {
        const int err = errno;
        // The socket listened when the wait began: it was shut down (closed) meanwhile.
        if (err == EINVAL || err == EBADF || err == EINTR) {
            // Windows reports a blocking accept whose socket is closed under it in this way.
            Fail(WSAEINTR);
        } else {
            errno = err;
            FailErrno();
        }
        return INVALID_SOCKET;
    }
    if (addrlen) *addrlen = static_cast<int>(len);
    return KeepHandle(client);
}

int connect(SOCKET s, const SOCKADDR* name, int namelen)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (name == nullptr || namelen < 0) return Fail(WSAEFAULT);
    // On a non-blocking socket the attempt goes on in the background: EINPROGRESS comes out as
    // WSAEWOULDBLOCK, and the caller waits for the socket to become writable.
    if (::connect(Fd(s), name, static_cast<socklen_t>(namelen)) != 0) return FailErrno();
    return 0;
}

int send(SOCKET s, const char* buf, int len, int flags)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    // A null buffer is accepted with length 0. A negative len is refused because the cast below
    // would make it a huge size_t.
    if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
    // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(Fd(s), buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    if (n < 0) return FailTransfer(Fd(s));
    return static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
    const ssize_t n = ::recv(Fd(s), buf, static_cast<size_t>(len), flags);
    if (n < 0) return FailTransfer(Fd(s));
    // 0 with a non-zero len on a stream means that the peer has finished sending, not an error.
    return static_cast<int>(n);
}

int shutdown(SOCKET s, int how)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (::shutdown(Fd(s), how) != 0) return FailErrno();
    return 0;
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const TIMEVAL* timeout)
{
    // Linux writes the time left into the timeout it is given, so a copy keeps the caller's value
    // unchanged for the next call.
    TIMEVAL copy{};
    TIMEVAL* pTimeout = nullptr;
    if (timeout) {
        copy = *timeout;
        pTimeout = &copy;
    }
    // nfds is ignored as on Windows; FD_SETSIZE covers every descriptor that FdSet will put in a
    // set.
    const int n = ::select(FD_SETSIZE, readfds, writefds, exceptfds, pTimeout);
    if (n < 0) return FailErrno();
    return n;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (optval == nullptr || optlen < 0) return Fail(WSAEFAULT);
    if (IsTimeoutOption(level, optname)) {
        if (optlen < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
        DWORD ms = 0;
        std::memcpy(&ms, optval, sizeof ms);
        timeval tv{};
        // 2500 ms becomes 2 s and 500000 us; 0 becomes a zero timeval, which means no time-out on
        // both sides.
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        if (::setsockopt(Fd(s), level, optname, &tv, sizeof tv) != 0) return FailErrno();
        return 0;
    }
    if (::setsockopt(Fd(s), level, optname, optval, static_cast<socklen_t>(optlen)) != 0) return FailErrno();
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (optval == nullptr || optlen == nullptr || *optlen < 0) return Fail(WSAEFAULT);
    if (IsTimeoutOption(level, optname)) {
        if (*optlen < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
        timeval tv{};
        socklen_t len = sizeof tv;
        if (::getsockopt(Fd(s), level, optname, &tv, &len) != 0) return FailErrno();
        // The reverse of setsockopt: 2 s and 500000 us give 2500, and fractions of a millisecond
        // are dropped.
        const DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        std::memcpy(optval, &ms, sizeof ms);
        *optlen = sizeof ms;
        return 0;
    }
    socklen_t len = static_cast<socklen_t>(*optlen);
    if (::getsockopt(Fd(s), level, optname, optval, &len) != 0) return FailErrno();
    *optlen = static_cast<int>(len);
    return 0;
}

// After a bind to port 0 this call is how the chosen port is learnt.
int getsockname(SOCKET s, SOCKADDR* name, int* namelen)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (name == nullptr || namelen == nullptr || *namelen < 0) return Fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (::getsockname(Fd(s), name, &len) != 0) return FailErrno();
    *namelen = static_cast<int>(len);
    return 0;
}

int getpeername(SOCKET s, SOCKADDR* name, int* namelen)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    if (name == nullptr || namelen == nullptr || *namelen < 0) return Fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (::getpeername(Fd(s), name, &len) != 0) return FailErrno();
    *namelen = static_cast<int>(len);
    return 0;
}

HOSTENT* gethostbyname(const char* name)
{
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    addrinfo hints{};
    // IPv4 only, because a HOSTENT has one address length for all its entries.
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0) {
        // The resolver returns its own codes and not errno, so they are translated here; those not
        // named count as an unknown host.
        Fail(rc == EAI_AGAIN    ? WSATRY_AGAIN
             : rc == EAI_FAIL   ? WSANO_RECOVERY
             : rc == EAI_NODATA ? WSANO_DATA
                                : WSAHOST_NOT_FOUND);
        return nullptr;
    }
    HostStorage& host = t_host;
    host.name = (list && list->ai_canonname) ? list->ai_canonname : name;
    host.addresses.clear();
    for (const addrinfo* p = list; p; p = p->ai_next) {
        if (p->ai_family != AF_INET || p->ai_addr == nullptr) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        bool seen = false;
        for (const in_addr& known : host.addresses)
            seen = seen || known.s_addr == address.s_addr;
        if (!seen) host.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    host.addressList.clear();
    // The pointers are taken only once addresses is complete, since a push_back that reallocates
    // would leave earlier ones dangling.
    for (in_addr& address : host.addresses)
        host.addressList.push_back(reinterpret_cast<char*>(&address));
    host.addressList.push_back(nullptr);
    host.entry.h_name = host.name.data();
    host.entry.h_aliases = host.aliases;
    host.entry.h_addrtype = AF_INET;
    host.entry.h_length = sizeof(in_addr);
    host.entry.h_addr_list = host.addressList.data();
    return &host.entry;
}

int gethostname(char* name, int namelen)
{
    if (name == nullptr || namelen <= 0) return Fail(WSAEFAULT);
    if (::gethostname(name, static_cast<size_t>(namelen)) != 0) return Fail(WSAEFAULT);
    // A name that was cut short may come back without a terminator, so the last byte is forced to
    // 0.
    name[namelen - 1] = '\0';
    return 0;
}

unsigned long inet_addr(const char* cp)
{
    if (cp == nullptr) return INADDR_NONE;
    return static_cast<unsigned long>(::inet_addr(cp));
}

bool FdSet(SOCKET s, fd_set* set)
{
    // FD_SET on a number past the end of the set would write outside it, so such a handle is
    // refused and the caller has to heed the false.
    if (!ValidHandle(s) || s >= FD_SETSIZE || set == nullptr) return false;
    FD_SET(Fd(s), set);
    return true;
}

bool FdIsSet(SOCKET s, const fd_set* set)
{
    if (!ValidHandle(s) || s >= FD_SETSIZE || set == nullptr) return false;
    return FD_ISSET(Fd(s), set);
}

int WaitSocket(SOCKET s, bool bWrite, DWORD dwMilliseconds)
{
    if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
    pollfd p{};
    p.fd = Fd(s);
    // POLLIN also announces a connection waiting on a listening socket, and POLLOUT the end of a
    // non-blocking connect.
    p.events = bWrite ? POLLOUT : POLLIN;
    // The cap keeps a large wait positive: 0x80000000 cast as it is would turn negative, which
    // poll takes as no limit.
    const int timeout = dwMilliseconds == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(dwMilliseconds, INT32_MAX));
    for (;;) {
        const int n = ::poll(&p, 1, timeout);
        // Only an endless wait is resumed; a limited one would start its full time again, so its
        // interruption is returned as WSAEINTR.
        if (n < 0 && errno == EINTR && timeout < 0) continue;
        if (n < 0) return FailErrno();
        // poll counts a closed descriptor as ready, so this has to be sorted out before the
        // success below.
        if (n > 0 && (p.revents & POLLNVAL)) return Fail(WSAENOTSOCK);
        // An error or hang-up counts as ready too; the next transfer on the socket then reports
        // it.
        return n > 0 ? 1 : 0;
    }
}

} // namespace dcs::net
