/*
 * Lets processes of one user see each other's windows through small files in a shared runtime
 * directory, and send them a few messages over local sockets. Publish first makes sure this
 * process listens, then reserves a handle and writes the entry; List and Find read entries back
 * and skip those whose process is gone. Post calls a window of this process directly and otherwise
 * connects to the owner's socket, where Serve looks up the handle and calls its Delivery. The
 * process's own windows sit in one State behind a mutex, which is released before a Delivery runs.
 */
#include "platform/win/Desktop.h"

#include "platform/base/Bytes.h"
#include "platform/base/Text.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Messages.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace dcs::win::desktop
{
namespace
{

// Both bounds are odd, and so is each handle in use. An odd value cannot be the address of an
// object aligned to two bytes or more, which keeps these numbers apart from such pointers.
constexpr DWORD kFirstHandle = 0x00010001u;
constexpr DWORD kLastHandle = 0x7FFFFFFFu;
// Bytes of a title or class name an entry keeps (readers cut them shorter).
constexpr std::size_t kMaxText = 1024;
// Room for two texts of full length plus the header line, which takes at most 68 bytes.
constexpr std::size_t kMaxEntryFile = 2 * kMaxText + 256;
constexpr const char* kMagic = "ZDW1";
// Limits each receive on both ends of a connection, so a silent peer cannot hold a thread for
// good.
constexpr int kReplySeconds = 5;

// --- entries ------------------------------------------------------------------------------------

struct Record {
    DWORD handle = 0;
    // A process id can be used again, so pid and run together tell which process owns the entry.
    DWORD pid = 0;
    std::uint64_t run = 0;   // the start time of the process (clock ticks after boot)
    std::uint64_t order = 0; // the creation stamp (monotonic nanoseconds)
    std::string className;
    std::string title;
};

// 0x00012345 becomes "wnd-00012345": 12 characters, the form HandleOfName accepts.
std::string HandleName(DWORD handle)
{
    char name[16];
    std::snprintf(name, sizeof name, "wnd-%08x", static_cast<unsigned>(handle));
    return name;
}

// The handle of an entry's file name "wnd-" + 8 hex digits; 0 for any other name.
DWORD HandleOfName(std::string_view name)
{
    // Other files share the directory. "wnd-00012345.tmp" fails on its length; "wnd-123.sock" has
    // 12 characters too, but the loop below stops at its dot. Upper-case hex digits are refused,
    // so a handle has one spelling.
    if (name.size() != 12 || name.substr(0, 4) != "wnd-") return 0;
    DWORD v = 0;
    for (char c : name.substr(4)) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return 0;
        v = v * 16 + static_cast<DWORD>(d);
    }
    // An even or out-of-range number counts as a foreign name. Since 0 lies outside the range, it
    // can serve as the answer for "none".
    return IsDesktopHandle(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v))) ? v : 0;
}

// The lengths stand in the header, so both texts may contain blanks and line feeds. Pid 4711, run
// 900, order 5, class "Main" and title "Hi there" give "ZDW1 4711 900 5 4 8", a line feed, then
// "MainHi there".
std::string Serialise(const Record& r)
{
    char head[128];
    std::snprintf(head, sizeof head, "%s %u %llu %llu %zu %zu\n", kMagic, static_cast<unsigned>(r.pid),
                  static_cast<unsigned long long>(r.run), static_cast<unsigned long long>(r.order), r.className.size(),
                  r.title.size());
    return head + r.className + r.title;
}

// A decimal number of at most 20 digits at p (advanced past it and one following blank or line
// feed, which must be sep).
bool ParseNumber(std::string_view& p, char sep, std::uint64_t& v)
{
    std::size_t i = 0;
    v = 0;
    while (i < p.size() && i < 20 && p[i] >= '0' && p[i] <= '9') {
        const std::uint64_t d = static_cast<std::uint64_t>(p[i] - '0');
        // Tested before multiplying, as the product could wrap. With v = 1844674407370955161 a
        // further digit 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++i;
    }
    // A 21st digit ends up here as well, because it is not the separator.
    if (i == 0 || i >= p.size() || p[i] != sep) return false;
    p.remove_prefix(i + 1);
    return true;
}

// An entry's bytes; false for anything garbled (its numbers are then never used).
bool Parse(std::string_view text, Record& r)
{
    // Repeats kMagic and its blank, five characters in all; the two have to change together.
    if (text.substr(0, 5) != "ZDW1 ") return false;
    text.remove_prefix(5);
    std::uint64_t pid, run, order, classLen, titleLen;
    if (!ParseNumber(text, ' ', pid) || !ParseNumber(text, ' ', run) || !ParseNumber(text, ' ', order) ||
        !ParseNumber(text, ' ', classLen) || !ParseNumber(text, '\n', titleLen))
        return false;
    // The remaining bytes must match the two lengths exactly, so a cut-off file and one with extra
    // bytes both fail. The lengths are limited before they are added, so the sum cannot wrap. The
    // record is written after this point, and a failure leaves it untouched.
    if (pid < 2 || pid > 0x7FFFFFFF || classLen > kMaxText || titleLen > kMaxText || text.size() != classLen + titleLen)
        return false;
    r.pid = static_cast<DWORD>(pid);
    r.run = run;
    r.order = order;
    r.className.assign(text.substr(0, classLen));
    r.title.assign(text.substr(classLen));
    return true;
}

bool ReadSmallFile(const std::string& path, std::string& out)
{
    // O_NOFOLLOW refuses a symbolic link in place of the file, and O_NONBLOCK keeps the open from
    // hanging on a FIFO. The checks below use the open descriptor, so they apply to the very file
    // that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {
    };
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              static_cast<std::uint64_t>(st.st_size) <= kMaxEntryFile;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        while (have < out.size()) {
            const ssize_t n = read(fd, out.data() + have, out.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        // If the file ended early, the text is shorter than announced and Parse turns it down by
        // its lengths.
        out.resize(have);
    }
    close(fd);
    return ok;
}

bool ReadRecord(const std::string& dir, DWORD handle, Record& r)
{
    std::string text;
    if (!ReadSmallFile(dir + "/" + HandleName(handle), text) || !Parse(text, r)) return false;
    // The handle is not in the file's bytes; it comes from the name.
    r.handle = handle;
    return true;
}

// The start time of a process (field 22 of /proc/<pid>/stat); nothing when it is gone.
std::optional<std::uint64_t> ProcessRun(DWORD pid)
{
    std::string text;
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return std::nullopt;
    text.assign(buf, static_cast<std::size_t>(n));
    // Field 2 is the program name in parentheses and may itself hold blanks and parentheses, as in
    // "42 (a) b) S 1". Counting therefore starts with field 3, after the last closing one.
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::size_t pos = paren + 1;
    for (int field = 3; field <= 22; ++field) {
        pos = text.find_first_not_of(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        const std::size_t end = text.find(' ', pos);
        if (field == 22) return std::strtoull(text.substr(pos, end - pos).c_str(), nullptr, 10);
        if (end == std::string::npos) return std::nullopt;
        pos = end;
    }
    return std::nullopt;
}

// The record's process still runs (the same run of it, not a later process with its id).
bool Alive(const Record& r, std::unordered_map<DWORD, std::optional<std::uint64_t>>* cache = nullptr)
{
    std::optional<std::uint64_t> run;
    // The cache also keeps the answer "gone", so a listing reads /proc once per process however
    // many windows it has.
    if (cache) {
        auto it = cache->find(r.pid);
        if (it == cache->end()) it = cache->emplace(r.pid, ProcessRun(r.pid)).first;
        run = it->second;
    } else {
        run = ProcessRun(r.pid);
    }
    // A later process with the same id has another start time and so does not keep old entries
    // alive.
    return run && *run == r.run;
}

// Need not be unique: Publish creates the file exclusively and tries again on a clash. That is why
// clock and process id will do when getrandom gives too little.
std::uint64_t Random64()
{
    std::uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        v = static_cast<std::uint64_t>(ts.tv_nsec) * 6364136223846793005ull ^ static_cast<std::uint64_t>(getpid());
    }
    return v;
}

// The monotonic clock is shared by the processes of one boot and is not moved by setting the time,
// so stamps from different processes can be compared.
std::uint64_t MonotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A write may take just part of the text; the loop goes on from where it stopped.
bool SendAllToFile(int fd, const std::string& text)
{
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the entry beside its place and moves it there.
bool WriteRecord(const std::string& path, const Record& r)
{
    // The rename replaces the entry in one step, so a reader finds either the old or the new one
    // in full. Readers skip the temporary name because HandleOfName refuses it. Callers hold the
    // state lock, so two updates cannot share the temporary file.
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = Serialise(r);
    const bool ok = SendAllToFile(fd, text);
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Asked by the sender in Post and again by the receiver in Serve, which does not rely on the
// sender's check.
bool IsMessageAllowed(UINT msg)
{
    return msg == WM_QUIT || msg == WM_CLOSE || msg == WM_DESTROY;
}

// --- this process's windows ---------------------------------------------------------------------

struct OwnWindow {
    Record record;
    // Copied out under the lock and called after it is released, on the posting thread or on the
    // listening side. A copy taken just before Withdraw may still run after it.
    Delivery deliver;
    std::string path; // its entry
};

// The lock covers all the members below. It is not recursive, so code that holds it must not call
// Publish, Update, Withdraw or Post.
struct State {
    std::mutex lock;
    std::map<DWORD, OwnWindow> windows;
    std::vector<std::string> sockets; // listened on, one per runtime directory used
    bool cleanupRegistered = false;
};

State& S()
{
    static State* state = new State; // outlives windows destroyed during exit
    return *state;
}

HRESULT Directory(std::string& dir)
{
    // Asked for on each call, not remembered, which is why EnsureListening tells its sockets apart
    // by path.
    dir = local::RuntimeDirectoryPath();
    std::string why;
    return local::PrepareRuntimeDirectory(dir, why);
}

// Covers a normal exit; what a killed process leaves behind is removed by another's Sweep. With
// the map emptied, a later Withdraw finds nothing and returns.
void CleanUpAtExit()
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& [handle, w] : s.windows)
        unlink(w.path.c_str());
    s.windows.clear();
    for (const std::string& socket : s.sockets)
        unlink(socket.c_str());
}

// Removes entries and sockets of processes that are gone.
void Sweep(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const DWORD self = static_cast<DWORD>(getpid());
    while (dirent* ent = readdir(d)) {
        const std::string name = ent->d_name;
        const std::string path = dir + "/" + name;
        if (const DWORD handle = HandleOfName(name)) {
            Record r;
            // An entry that cannot be read or parsed stays, since its owner is unknown.
            if (ReadRecord(dir, handle, r) && r.pid != self && !Alive(r)) unlink(path.c_str());
        } else if (name.size() > 9 && name.rfind("wnd-", 0) == 0 && name.compare(name.size() - 5, 5, ".sock") == 0) {
            // "wnd-" and ".sock" take 9 characters, so "wnd-4711.sock" with its 13 leaves the 4
            // digits "4711".
            const std::string digits = name.substr(4, name.size() - 9);
            if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const unsigned long pid = std::strtoul(digits.c_str(), nullptr, 10);
            // The name holds no start time, so a socket goes only when no process at all has that
            // id.
            if (pid >= 2 && pid != self && !ProcessRun(static_cast<DWORD>(pid))) unlink(path.c_str());
        }
    }
    closedir(d);
}

void Reply(int fd, bool ok)
{
    // Same framing as a request: a little-endian length, here 1, and then the body.
    BYTE frame[5];
    base::StoreLe32(frame, 1);
    frame[4] = ok ? 1 : 0;
    local::SendAll(fd, frame, sizeof frame);
}

// One request on an accepted connection: a frame of handle and message, answered with 1 when
// the window took it.
void Serve(int fd)
{
    timeval tv{kReplySeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint32_t peer = 0;
    // A peer that fails this check, or sends a body of another size than 8 bytes, gets no answer;
    // the connection just closes, which Post takes as failure.
    if (local::PeerIsSameUser(fd, peer)) {
        local::FrameReader reader(fd);
        std::vector<BYTE> body;
        if (reader.Read(body) == local::FrameReader::Result::Frame && body.size() == 8) {
            const DWORD handle = base::LoadLe32(body.data());
            const UINT msg = base::LoadLe32(body.data() + 4);
            // Stays empty for a message that is not allowed and for an unknown handle; both are
            // answered with 0.
            Delivery deliver;
            if (IsMessageAllowed(msg)) {
                State& s = S();
                std::lock_guard<std::mutex> guard(s.lock);
                auto it = s.windows.find(handle);
                if (it != s.windows.end()) deliver = it->second.deliver;
            }
            // The lock is free by now. A window that withdraws itself while handling WM_CLOSE
            // would otherwise wait for it forever.
            if (deliver) deliver(msg);
            Reply(fd, static_cast<bool>(deliver));
        }
    }
    close(fd);
}

// Starts listening for messages from other processes in the runtime directory dir (once per
// directory); the caller holds the lock.
bool EnsureListening(State& s, const std::string& dir)
{
    const std::string path = dir + "/wnd-" + std::to_string(getpid()) + ".sock";
    for (const std::string& socket : s.sockets)
        if (socket == path) return true;
    int fd = -1;
    std::string why;
    if (FAILED(local::ListenOn(path, fd, why))) return false;
    try {
        // Starting a thread can throw; the handler then takes the socket away again. The thread is
        // detached and gets the descriptor by value, as this function returns before it ends.
        std::thread([fd] { local::AcceptConnections(fd, [](int c) { Serve(c); }); }).detach();
    } catch (...) {
        close(fd);
        unlink(path.c_str());
        return false;
    }
    // Noted only after success, so a failed attempt is repeated at the next Publish. This also
    // makes Sweep run once per directory.
    s.sockets.push_back(path);
    Sweep(dir);
    return true;
}

std::string Cut(const std::string& text)
{
    // Parse refuses texts longer than kMaxText, so an uncut title would make the window vanish
    // from every listing.
    return text.substr(0, base::Utf8Prefix(text, kMaxText));
}

// The enumeration in progress on this thread (GetDesktopWindowTextA / GetClassNameA answer
// from it).
thread_local const std::vector<Entry>* t_enumerating = nullptr;

bool Lookup(HWND hWnd, Entry& entry)
{
    // During an enumeration the texts come from its snapshot, without reading files again, and
    // stay available even if the window has gone since.
    if (t_enumerating != nullptr)
        for (const Entry& e : *t_enumerating)
            if (e.hwnd == hWnd) {
                entry = e;
                return true;
            }
    return Find(hWnd, entry);
}

int CopyOut(const std::string& s, LPSTR buf, int max)
{
    // max counts the terminator: with max 4, "Hello" is stored as "Hel" and the result is 3.
    if (buf == nullptr || max <= 0) return 0;
    const std::size_t n = base::Utf8Prefix(s, static_cast<std::size_t>(max - 1));
    std::memcpy(buf, s.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

HWND AsHwnd(DWORD handle)
{
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle));
}
// Keeps the low 32 bits, so Find and Post test the full value with IsDesktopHandle first.
DWORD AsHandle(HWND hWnd)
{
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hWnd));
}

} // namespace

HWND Publish(const std::string& title, const std::string& className, Delivery deliver)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string dir;
    // Listening comes before the entry appears, so whoever finds the window can already connect.
    if (FAILED(Directory(dir)) || !EnsureListening(s, dir)) return nullptr;
    Record r;
    r.pid = static_cast<DWORD>(getpid());
    const std::optional<std::uint64_t> run = ProcessRun(r.pid);
    if (!run) return nullptr;
    r.run = *run;
    r.order = MonotonicNow();
    r.className = Cut(className);
    r.title = Cut(title);
    // A handle nobody holds: its entry is made exclusively.
    for (int attempt = 0; attempt < 64 && r.handle == 0; ++attempt) {
        // The factor 2 keeps the candidate odd. The largest remainder, 0x3FFF7FFF, gives
        // 0x00010001 + 0x7FFEFFFE = kLastHandle, so the whole range is used and never left.
        const DWORD candidate =
            kFirstHandle + 2 * static_cast<DWORD>(Random64() % ((kLastHandle - kFirstHandle) / 2 + 1));
        const std::string path = dir + "/" + HandleName(candidate);
        // O_EXCL lets one process win the name. The file is empty until WriteRecord replaces it,
        // and readers skip it because an empty text does not parse.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        close(fd);
        r.handle = candidate;
    }
    if (r.handle == 0) return nullptr;
    const std::string path = dir + "/" + HandleName(r.handle);
    // On failure the reserved name is given back.
    if (!WriteRecord(path, r)) {
        unlink(path.c_str());
        return nullptr;
    }
    if (!s.cleanupRegistered) {
        s.cleanupRegistered = true;
        std::atexit(CleanUpAtExit);
    }
    const DWORD handle = r.handle;
    s.windows[handle] = OwnWindow{std::move(r), std::move(deliver), path};
    return AsHwnd(handle);
}

bool Update(HWND hDesktop, const std::string& title, const std::string& className)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.windows.find(AsHandle(hDesktop));
    if (it == s.windows.end()) return false;
    // Handle and creation stamp stay as they are, so the window keeps its place in List.
    Record& r = it->second.record;
    r.title = Cut(title);
    r.className = Cut(className);
    return WriteRecord(it->second.path, r);
}

void Withdraw(HWND hDesktop)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.windows.find(AsHandle(hDesktop));
    // A handle that this process did not publish is ignored. The socket stays open for its other
    // windows.
    if (it == s.windows.end()) return;
    unlink(it->second.path.c_str());
    s.windows.erase(it);
}

std::vector<Entry> List()
{
    std::vector<Entry> out;
    std::string dir;
    if (FAILED(Directory(dir))) return out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    std::vector<Record> records;
    std::unordered_map<DWORD, std::optional<std::uint64_t>> runs;
    while (dirent* ent = readdir(d)) {
        const DWORD handle = HandleOfName(ent->d_name);
        Record r;
        if (handle != 0 && ReadRecord(dir, handle, r) && Alive(r, &runs)) records.push_back(std::move(r));
    }
    closedir(d);
    // The directory has no useful order, so windows are sorted by age, oldest first, and by handle
    // where stamps are equal.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.order != b.order ? a.order < b.order : a.handle < b.handle;
    });
    out.reserve(records.size());
    for (Record& r : records)
        out.push_back(Entry{AsHwnd(r.handle), r.pid, std::move(r.title), std::move(r.className)});
    return out;
}

bool Find(HWND hWnd, Entry& entry)
{
    if (!IsDesktopHandle(hWnd)) return false;
    std::string dir;
    if (FAILED(Directory(dir))) return false;
    Record r;
    // The entry is filled only on success; a window whose process has ended counts as not found.
    if (!ReadRecord(dir, AsHandle(hWnd), r) || !Alive(r)) return false;
    entry = Entry{hWnd, r.pid, std::move(r.title), std::move(r.className)};
    return true;
}

bool ParseEntry(std::string_view bytes, Entry& entry)
{
    Record r;
    if (!Parse(bytes, r)) return false;
    // The bytes alone do not tell the handle, hence the null, and the process is not checked for
    // being alive.
    entry = Entry{nullptr, r.pid, std::move(r.title), std::move(r.className)};
    return true;
}

bool IsDesktopHandle(HWND hWnd)
{
    const std::uintptr_t v = reinterpret_cast<std::uintptr_t>(hWnd);
    return v >= kFirstHandle && v <= kLastHandle && (v & 1u) != 0;
}

BOOL Post(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The frame to another process has no room for parameters, so anything but zero is refused,
    // for own windows too.
    if (!IsMessageAllowed(msg) || wParam != 0 || lParam != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!IsDesktopHandle(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const DWORD handle = AsHandle(hWnd);
    {
        // A window of this process is called directly, on this thread and with the lock released,
        // so its handler may call back into these functions.
        Delivery deliver;
        {
            State& s = S();
            std::lock_guard<std::mutex> guard(s.lock);
            auto it = s.windows.find(handle);
            if (it != s.windows.end()) deliver = it->second.deliver;
        }
        if (deliver) {
            deliver(msg);
            return TRUE;
        }
    }
    Entry entry;
    std::string dir;
    if (!Find(hWnd, entry) || FAILED(Directory(dir))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    int fd = -1;
    if (FAILED(local::ConnectTo(dir + "/wnd-" + std::to_string(entry.pid) + ".sock", fd))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Serve answers after the Delivery has returned, so this wait includes the time the window
    // takes.
    timeval tv{kReplySeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint32_t peer = 0;
    // The connected process must be the one named in the entry, not another that holds a socket of
    // that name.
    bool ok = local::PeerIsSameUser(fd, peer) && peer == entry.pid;
    if (ok) {
        // 12 bytes: the body length 8, the handle and the message. Serve receives the last 8 as
        // its body.
        BYTE frame[12];
        base::StoreLe32(frame, 8);
        base::StoreLe32(frame + 4, handle);
        base::StoreLe32(frame + 8, msg);
        ok = local::SendAll(fd, frame, sizeof frame);
    }
    if (ok) {
        local::FrameReader reader(fd);
        std::vector<BYTE> body;
        // Only the single byte 1 is success; a 0, a timeout and a closed connection all end as an
        // invalid handle.
        ok = reader.Read(body) == local::FrameReader::Result::Frame && body.size() == 1 && body[0] == 1;
    }
    close(fd);
    if (!ok) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

} // namespace dcs::win::desktop

using dcs::win::desktop::Entry;

BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    if (lpEnumFunc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::vector<Entry> list = dcs::win::desktop::List();
    // Saved because a callback may start an enumeration of its own; the outer one then finds its
    // snapshot again.
    const std::vector<Entry>* outer = dcs::win::desktop::t_enumerating;
    dcs::win::desktop::t_enumerating = &list;
    for (const Entry& e : list)
        if (!lpEnumFunc(e.hwnd, lParam)) break;
    // list ends with this function, so the pointer must not stay on it. The result is TRUE even if
    // the callback stopped early.
    dcs::win::desktop::t_enumerating = outer;
    return TRUE;
}

int GetDesktopWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    // Emptied first, so the caller has a valid string after a failure as well. An empty title also
    // returns 0, but without setting an error.
    if (lpString != nullptr && nMaxCount > 0) lpString[0] = '\0';
    Entry e;
    if (!dcs::win::desktop::Lookup(hWnd, e)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return dcs::win::desktop::CopyOut(e.title, lpString, nMaxCount);
}

int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount)
{
    if (lpClassName != nullptr && nMaxCount > 0) lpClassName[0] = '\0';
    Entry e;
    if (!dcs::win::desktop::Lookup(hWnd, e)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return dcs::win::desktop::CopyOut(e.className, lpClassName, nMaxCount);
}

BOOL SetForegroundWindow(HWND hWnd)
{
    // The answer is that of IsWindow alone; focus and stacking order are not touched here.
    if (IsWindow(hWnd)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}
