// Framed connections over Unix-domain sockets between processes of one user: the transport of
// cross-process COM, and of every other local conversation that wants the same guarantees.
//
// A service listens on a socket in a runtime directory that belongs to the user alone (mode
// 0700, a real directory, not a symbolic link); every peer is checked to be the same user
// (SO_PEERCRED) before a byte of it is read. On a connection, a frame is a 4-byte length
// (little-endian, the bytes that follow; 1..kMaxFrameBody) and that many bytes.
//
// The reader never reserves what a length announces: the body grows as its bytes arrive. A
// frame that stops arriving (no byte for kFrameStallTimeout once it has begun) ends the read
// with Stalled, and the owner closes the connection; between frames a connection may be idle
// for as long as it likes.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dcs::win::local
{

constexpr std::size_t kMaxFrameBody = std::size_t{64} << 20;
// How long a begun frame may go without a byte arriving.
constexpr std::chrono::milliseconds kFrameStallTimeout{5000};

// Tests only: replaces kFrameStallTimeout for this process (zero: back to the constant).
void SetFrameStallTimeoutForTesting(std::chrono::milliseconds timeout);
std::chrono::milliseconds FrameStallTimeout();

// The path of the per-user runtime directory: DCS_COM_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/zarvodcs-com, else /tmp/zarvodcs-com-<uid>; without a trailing "/". Neither
// made nor checked here (PrepareRuntimeDirectory does that).
std::string RuntimeDirectoryPath();

// Creates the runtime directory dir (absolute; its missing parents too, mode 0700) or checks
// the one there: it must be a directory (not a symbolic link, not a file) owned by this user;
// group and other access is taken away. E_INVALIDARG for a relative path, E_ACCESSDENIED when
// it is refused (why says how, in words naming the directory).
HRESULT PrepareRuntimeDirectory(const std::string& dir, std::string& why);

// Listens on the socket path (a socket left there is replaced), mode 0600. fd is the listening
// socket. HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) when the path is too long for a
// socket address, E_FAIL when the socket cannot be made (why says how).
HRESULT ListenOn(const std::string& path, int& fd, std::string& why);
// Accepts connections on the listening socket fd until it fails for good; each accepted
// connection (close-on-exec) goes to onConnection, which owns it from then on. Returns 0 when the
// listener was shut down (its owner's stop), else the errno that ended accepting; such an end
// is also written to the standard error output, as this layer has no error list of its own.
int AcceptConnections(int fd, const std::function<void(int)>& onConnection);
// Connects to the socket path. HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) for a path too
// long, RPC_S_SERVER_UNAVAILABLE_HR when nobody listens there.
HRESULT ConnectTo(const std::string& path, int& fd);
// True when the peer of the connection fd runs as this process's user; pid is its process id
// (0 when the system does not tell).
bool PeerIsSameUser(int fd, std::uint32_t& pid);
// Writes all n bytes (no SIGPIPE); false when the connection failed.
bool SendAll(int fd, const BYTE* data, std::size_t n);

// Reads frames from a connection (one reader at a time). Does not own fd.
class FrameReader
{
  public:
    enum class Result {
        Frame,     // body holds the frame's bytes
        Closed,    // the connection ended (or failed) between or within frames
        Malformed, // a length of 0 or above the cap
        Stalled,   // a begun frame got no byte for the stall time-out
    };

    explicit FrameReader(int fd) : fd_(fd) { buffer_.resize(kBuffer); }
    Result Read(std::vector<BYTE>& body);

  private:
    static constexpr std::size_t kBuffer = 64 * 1024;
    // Waits for bytes (at most the stall time-out when midFrame); false with the result when
    // none come.
    bool Wait(bool midFrame, Result& failure);
    bool Fill(bool midFrame, Result& failure);

    const int fd_;
    std::vector<BYTE> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

} // namespace dcs::win::local
