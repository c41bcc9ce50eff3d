/*
 * Carries length-prefixed frames between processes of one machine over Unix domain stream sockets.
 * One part picks, creates and checks a directory that only the current user may enter; the next
 * listens, accepts, connects and checks the peer's user; the last sends bytes and reads frames.
 * FrameReader reads ahead into its own buffer, so once it has begun on a descriptor, all reading
 * must go through that same reader. A stalled peer is given up only in the middle of a frame,
 * after a time-out kept in one process-wide value.
 */
#include "platform/win/LocalSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/Bytes.h"
#include "platform/net/Listener.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace dcs::win::local
{
namespace
{

std::atomic<long long> g_stallMs{0}; // 0: kFrameStallTimeout

bool MakeAddress(const std::string& path, sockaddr_un& addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so with the 108 bytes Linux gives sun_path,
    // 107 are usable. A longer path is refused, since a shortened one would name another socket.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool MakeDirs(const std::string& path)
{
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Makes each parent in turn: "/a/b" gives "/a", then, when no slash is left, the whole
        // "/a/b".
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        // An existing name of any kind passes here; PrepareRuntimeDirectory then checks what the
        // last one is.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

} // namespace

// Zero or a negative time restores the default. Readers fetch the value at each wait inside a
// frame, so a change also reaches those already running.
void SetFrameStallTimeoutForTesting(std::chrono::milliseconds timeout)
{
    g_stallMs.store(timeout.count() > 0 ? static_cast<long long>(timeout.count()) : 0);
}

std::chrono::milliseconds FrameStallTimeout()
{
    const long long ms = g_stallMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kFrameStallTimeout;
}

std::string RuntimeDirectoryPath()
{
    const char* env = std::getenv("DCS_COM_RUNTIME_DIR");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string path;
    if (env && *env)
        path = env;
    else if (xdg && xdg[0] == '/')
        path = std::string(xdg) + "/zarvodcs-com";
    else
        path = "/tmp/zarvodcs-com-" + std::to_string(geteuid());
    // With a slash at the end, lstat would follow a symbolic link, and PrepareRuntimeDirectory
    // could not tell that it is one.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

HRESULT PrepareRuntimeDirectory(const std::string& dir, std::string& why)
{
    why.clear();
    if (dir.empty() || dir[0] != '/') {
        why = "The runtime directory \"" + dir + "\" is not an absolute path.";
        return E_INVALIDARG;
    }
    if (!MakeDirs(dir)) {
        why = "The runtime directory \"" + dir + "\" cannot be created: " + std::strerror(errno) + ".";
        return E_ACCESSDENIED;
    }
    struct stat st {
    };
    if (lstat(dir.c_str(), &st) != 0) {
        why = "The runtime directory \"" + dir + "\" cannot be read: " + std::strerror(errno) + ".";
        return E_ACCESSDENIED;
    }
    if (S_ISLNK(st.st_mode)) {
        why = "The runtime directory \"" + dir + "\" is refused: it is a symbolic link.";
        return E_ACCESSDENIED;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "The runtime directory \"" + dir + "\" is refused: it is not a directory.";
        return E_ACCESSDENIED;
    }
    if (st.st_uid != geteuid()) {
        why = "The runtime directory \"" + dir + "\" is refused: it belongs to another user (uid " +
              std::to_string(st.st_uid) + ").";
        return E_ACCESSDENIED;
    }
    // Mode 0755 leaves 055 under this mask and is narrowed to 0700; a mode that is already private
    // is left as it is. The owner was checked first, so only the user's own directory is changed.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        why = "The runtime directory \"" + dir + "\" is open to others and cannot be closed: " + std::strerror(errno) +
              ".";
        return E_ACCESSDENIED;
    }
    return S_OK;
}

HRESULT ListenOn(const std::string& path, int& fd, std::string& why)
{
    fd = -1;
    why.clear();
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) {
        why = "The socket path \"" + path + "\" is too long for a socket (at most " +
              std::to_string(sizeof addr.sun_path - 1) + " bytes).";
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why = std::string("No socket can be made: ") + std::strerror(errno) + ".";
        return E_FAIL;
    }
    // bind fails on a name that exists. The result is ignored because usually there is nothing to
    // remove.
    unlink(path.c_str()); // a socket left by an earlier process
    // The mode is set before listen, and until then connections are refused, so no peer gets in
    // under a wider mode.
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(s, 128) != 0) {
        // The text is built before close, which may overwrite errno.
        why = "The socket \"" + path + "\" cannot be listened on: " + std::strerror(errno) + ".";
        close(s);
        return E_FAIL;
    }
    fd = s;
    return S_OK;
}

int AcceptConnections(int fd, const std::function<void(int)>& onConnection)
{
    // Short pauses while descriptors or buffers run out; the first of a run is said.
    dcs::net::Listener listener(fd, false, nullptr, nullptr,
                                {std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    dcs::net::AcceptHooks hooks;
    bool pausing = false;
    hooks.backOff = [&](int err, std::chrono::milliseconds) {
        // exchange returns the old value, so only the first pause of a run is printed; the next
        // accepted connection resets it.
        if (!std::exchange(pausing, true))
            std::fprintf(stderr, "local socket %d (process %d) pauses accepting: %s\n", fd, static_cast<int>(getpid()),
                         std::strerror(err));
    };
    hooks.ended = [&](int err) {
        // A listener that was shut down answers EINVAL: the owner ended it.
        if (err == EINVAL) return;
        std::fprintf(stderr, "local socket %d (process %d) accepts no more connections: %s\n", fd,
                     static_cast<int>(getpid()), std::strerror(err));
    };
    const int err = listener.Run(
        [&](int c, const sockaddr_in&) {
            pausing = false;
            onConnection(c);
        },
        hooks);
    return err == EINVAL ? 0 : err;
}

HRESULT ConnectTo(const std::string& path, int& fd)
{
    fd = -1;
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return E_FAIL;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    fd = s;
    return S_OK;
}

// The kernel recorded these credentials when the connection was made; the peer does not supply
// them in its data. pid becomes 0 when the kernel gives none, and stays untouched on failure.
bool PeerIsSameUser(int fd, std::uint32_t& pid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return false;
    pid = cred.pid > 0 ? static_cast<std::uint32_t>(cred.pid) : 0;
    return true;
}

// send may take only part of the data, so the loop goes on from off. After false, part of a frame
// may already be out and the stream cannot carry another. Threads that share a descriptor must
// take turns, or their pieces may mix.
bool SendAll(int fd, const BYTE* data, std::size_t n)
{
    std::size_t off = 0;
    while (off < n) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(sent);
    }
    return true;
}

// --- frames -------------------------------------------------------------------------------------

bool FrameReader::Wait(bool midFrame, Result& failure)
{
    if (!midFrame) return true; // between frames: the read blocks as long as it takes
    // The limit applies to each silence, not to the whole frame; an interrupted poll starts it
    // again.
    const auto timeout = FrameStallTimeout();
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 1 << 30)));
        if (r > 0) return true; // bytes, or the end (the read tells)
        if (r == 0) {
            failure = Result::Stalled;
            return false;
        }
        if (errno != EINTR) {
            failure = Result::Closed;
            return false;
        }
    }
}

bool FrameReader::Fill(bool midFrame, Result& failure)
{
    if (pos_ == end_) pos_ = end_ = 0;
    // A full buffer would make read ask for 0 bytes, and its answer 0 would pass for a closed
    // peer. So the unread rest moves to the front: with 8 bytes, pos_ 6 and end_ 8, two bytes move
    // and end_ becomes 2.
    if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    for (;;) {
        if (!Wait(midFrame, failure)) return false;
        const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        failure = Result::Closed;
        return false;
    }
}

FrameReader::Result FrameReader::Read(std::vector<BYTE>& body)
{
    Result failure = Result::Closed;
    // With nothing unread this may block for ever; once a first byte of the length is there, the
    // time-out applies.
    while (end_ - pos_ < 4)
        if (!Fill(end_ != pos_, failure)) return failure;
    const BYTE* p = buffer_.data() + pos_;
    const std::uint32_t len = dcs::base::LoadLe32(p);
    // pos_ has not moved, so a further Read would meet the same length again: the connection is of
    // no more use.
    if (len == 0 || len > kMaxFrameBody) return Result::Malformed;
    pos_ += 4;
    // The body grows with what has arrived (doubling, from one buffer's worth), never to the
    // announced size ahead of its bytes.
    std::size_t have = std::min<std::size_t>(len, end_ - pos_);
    body.resize(have);
    if (have) std::memcpy(body.data(), buffer_.data() + pos_, have);
    pos_ += have;
    // The buffer is empty whenever this loop runs, so reading straight into the body keeps the
    // bytes in order.
    while (have < len) {
        // A frame of five times kBuffer, with one kBuffer there, grows to two, four and then five.
        // No read goes past target, so the next frame's bytes stay in the socket.
        const std::size_t target = std::min<std::size_t>(len, std::max(have * 2, kBuffer));
        body.resize(target);
        while (have < target) {
            if (!Wait(true, failure)) return failure;
            const ssize_t n = ::read(fd_, body.data() + have, target - have);
            if (n > 0) {
                have += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return Result::Closed;
        }
    }
    return Result::Frame;
}

} // namespace dcs::win::local
