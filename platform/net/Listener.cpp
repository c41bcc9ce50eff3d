/*
 * Opens listening TCP sockets and runs the accept loop over them. Run repeats AcceptNext, which
 * takes a connection, sorts a failure into skip, pause or end, and puts the peer through the
 * access rules and then the admit hook before handing the socket out. Stop meets the loop through
 * stopped_, which is set before the socket is shut down, so that an accept failing because of the
 * shutdown is seen as a stop and not as an error. The hooks run on the accepting thread, so a slow
 * one holds up the next accept.
 */
#include "platform/net/Listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dcs::net
{

ListenStep ListenTcp(std::uint32_t address, std::uint16_t port, int backlog, SOCKET* s)
{
    *s = INVALID_SOCKET;
    // Fails until WSAStartup has succeeded, because the socket call checks the startup count.
    const SOCKET sock = dcs::net::socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) return ListenStep::Socket;
    SOCKADDR_IN local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (dcs::net::bind(sock, reinterpret_cast<const SOCKADDR*>(&local), sizeof local) == SOCKET_ERROR) {
        // Taken before closesocket, which may overwrite the thread's error, and put back after it
        // so that the caller sees why bind failed.
        const int code = WSAGetLastError();
        closesocket(sock);
        WSASetLastError(code);
        return ListenStep::Bind;
    }
    if (dcs::net::listen(sock, backlog) == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        closesocket(sock);
        WSASetLastError(code);
        return ListenStep::Listen;
    }
    *s = sock;
    return ListenStep::Done;
}

bool IsResourceError(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool IsConnectionError(int err)
{
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EOPNOTSUPP:
    case EPERM: // a firewall rule refused this one
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

Listener::Listener(int fd, bool owned, const ListenerAccess* access, std::mutex* accessLock, BackOff backOff)
    : fd_(fd), owned_(owned), access_(access), accessLock_(accessLock), backOff_(backOff)
{
}

Listener::~Listener()
{
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void Listener::Stop()
{
    {
        // Setting the flag under the lock keeps the notify from falling between Pause's check of
        // it and its wait, where it would be lost until the time-out.
        std::lock_guard<std::mutex> lock(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
}

bool Listener::Pause(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(lock_);
    return !wake_.wait_for(lock, d, [&] { return stopped_.load(); });
}

int Listener::AcceptNext(const AcceptHooks& hooks, sockaddr_in* peer, int* err)
{
    // Kept across failed accepts and reset by a successful one; with the default BackOff it runs
    // 50, 100, 200, 400, 800, then stays at 1000 ms.
    std::chrono::milliseconds pause{0};
    *err = 0;
    for (;;) {
        if (stopped_ || (hooks.keepGoing && !hooks.keepGoing())) return -1;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (c < 0) {
            const int e = errno;
            // Asked before the errno is sorted: a shut-down socket fails with EINVAL, which would
            // otherwise be reported as an error.
            if (stopped_) return -1;
            if (IsConnectionError(e)) continue;
            if (IsResourceError(e)) {
                pause = pause.count() == 0 ? backOff_.first : std::min(pause * 2, backOff_.most);
                if (hooks.backOff) hooks.backOff(e, pause);
                if (!Pause(pause)) return -1;
                continue;
            }
            *err = e;
            return -1;
        }
        pause = std::chrono::milliseconds(0);
        if (c == 0) {
            // Descriptor 0 means "no socket" to the system's classes.
            const int moved = ::fcntl(c, F_DUPFD_CLOEXEC, 1);
            ::close(c);
            if (moved < 0) continue;
            c = moved;
        }
        sockaddr_in in{};
        // A peer of another family leaves this zeroed, so the rules and hooks see address 0.
        if (from.ss_family == AF_INET) std::memcpy(&in, &from, sizeof in);
        const std::uint32_t address = ntohl(in.sin_addr.s_addr);
        bool allowed = true;
        if (access_ != nullptr) {
            if (accessLock_ != nullptr) {
                std::lock_guard<std::mutex> lock(*accessLock_);
                allowed = access_->Allows(address);
            } else {
                allowed = access_->Allows(address);
            }
        }
        // The hook can only narrow the rules, and it runs after the access lock is released.
        if (allowed && hooks.admit) allowed = hooks.admit(address);
        if (!allowed) {
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
            if (hooks.refused) hooks.refused(address);
            continue;
        }
        if (peer != nullptr) *peer = in;
        return c;
    }
}

int Listener::Run(const std::function<void(int fd, const sockaddr_in& peer)>& onConnection, const AcceptHooks& hooks)
{
    for (;;) {
        sockaddr_in peer{};
        int err = 0;
        const int c = AcceptNext(hooks, &peer, &err);
        if (c < 0) {
            if (stopped_) return 0;
            if (hooks.ended) hooks.ended(err);
            return err;
        }
        onConnection(c, peer);
    }
}

} // namespace dcs::net
