// The accept side of every listener of the system (the TCP module's server, the network
// proxy's server object, the local sockets of cross-process COM and DDE): one loop that takes
// connections off a listening socket, checks each peer against the access rules before a byte
// is read, pauses on a lack of resources and says why whenever it ends unasked.
//
//   dcs::net::ListenerAccess access;                        // bind address, allowed peers
//   SOCKET s = INVALID_SOCKET;
//   if (dcs::net::ListenTcp(access.BindAddress(), port, 4, &s) != ListenStep::Done) Report(...);
//   auto listener = std::make_shared<dcs::net::Listener>(s, true, &access);
//   dcs::net::AcceptHooks hooks;
//   hooks.refused = [](std::uint32_t address) { ... };     // closed before any byte
//   hooks.ended = [](int err) { ... };                      // any end but Stop
//   listener->Run([](int fd, const sockaddr_in& peer) { ... owns fd ... }, hooks);
//   ...
//   listener->Stop();                                       // from another thread: Run returns
//
// Errors that concern the one connection being accepted (a peer that reset before accept, an
// interrupted wait) are passed over at once. A lack of resources (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) pauses accepting (BackOff: doubling from first to most) and tries again; each pause is
// told to hooks.backOff. Any other failure ends the loop; so does hooks.keepGoing answering
// false before an accept. A listener shut down by its owner without Stop (the local sockets'
// owners shut the socket down themselves) ends with EINVAL.
#pragma once

#include "platform/net/ListenerAccess.h"
#include "platform/net/WinSock.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace dcs::net
{

// The step at which ListenTcp stopped (Done: listening).
enum class ListenStep { Socket, Bind, Listen, Done };

// A TCP socket (IPv4) bound to address:port (host byte order; port 0: any free port) and
// listening with the backlog, made through the Windows Sockets calls (so a port left in
// TIME_WAIT can be bound again). On failure the socket is closed, *s is INVALID_SOCKET and the
// thread's WSAGetLastError says why.
ListenStep ListenTcp(std::uint32_t address, std::uint16_t port, int backlog, SOCKET* s);

struct AcceptHooks {
    // Asked before each accept; false ends the loop (told to ended with 0). Null: go on.
    std::function<bool()> keepGoing;
    // Whether a peer (host byte order) may be served, asked after the access rules admitted it;
    // null: the access rules alone (none: every peer).
    std::function<bool(std::uint32_t address)> admit;
    // A peer the rules refused; its connection is already closed.
    std::function<void(std::uint32_t address)> refused;
    // Accepting failed for lack of resources (errno); the loop pauses for pause.
    std::function<void(int err, std::chrono::milliseconds pause)> backOff;
    // The loop ended for any reason but Stop: the errno that ended it (0: keepGoing said no).
    std::function<void(int err)> ended;
};

struct BackOff {
    std::chrono::milliseconds first{50};
    std::chrono::milliseconds most{1000};
};

class Listener
{
  public:
    // Takes the listening socket fd (closed with the object when owned). access (may be null:
    // no peer check, as for Unix-domain sockets) is read under accessLock when one is given;
    // both must outlive the object.
    explicit Listener(int fd, bool owned, const ListenerAccess* access = nullptr, std::mutex* accessLock = nullptr,
                      BackOff backOff = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Waits for the next connection the rules admit: its socket (close-on-exec, owned by the
    // caller from then on) and the peer (IPv4 peers; zeroed for others). -1 when accepting has
    // ended: *err is 0 after Stop, else the errno (hooks.ended is not called here).
    int AcceptNext(const AcceptHooks& hooks, sockaddr_in* peer, int* err);
    // Accepts until Stop or an end: each connection goes to onConnection. 0 after Stop, else
    // the errno (or 0 from keepGoing) that ended it, which has then been told to hooks.ended.
    int Run(const std::function<void(int fd, const sockaddr_in& peer)>& onConnection, const AcceptHooks& hooks);
    // Ends accepting from any thread: shuts the socket down (waking a waiting accept) and cuts a
    // pause short. The socket stays open until the object goes.
    void Stop();
    bool Stopped() const { return stopped_.load(); }
    int Fd() const { return fd_; }

  private:
    // Pauses for d unless Stop comes first; false when it did.
    bool Pause(std::chrono::milliseconds d);

    const int fd_;
    const bool owned_;
    const ListenerAccess* access_;
    std::mutex* accessLock_;
    const BackOff backOff_;
    std::atomic<bool> stopped_{false};
    std::mutex lock_;
    std::condition_variable wake_;
};

// Whether an accept error is a lack of resources (paused for) or concerns only the connection
// being accepted (passed over).
bool IsResourceError(int err);
bool IsConnectionError(int err);

} // namespace dcs::net
