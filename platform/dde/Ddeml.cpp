// The DDEML calls over local sockets: instances, string handles, data handles, services and
// conversations.
//
// Divisions, in order:
//   helpers               peer check, time-outs
//   names                 string handles
//   the process-wide tables
//   events                conversations' readers, serving, delivery of callbacks,
//                         registering services, waited transactions
//   the DDEML calls       DdeInitialize ... DdeDisconnect, transactions
#include "platform/dde/Ddeml.h"

#include "platform/dde/DdeWire.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dcs::dde
{
namespace
{

using SteadyClock = std::chrono::steady_clock;
namespace local = dcs::win::local;

// How long DdeConnect waits for the server's answer.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
// How long a send may wait for a peer that does not read (its socket buffer full).
constexpr int kSendTimeoutSeconds = 5;

// Replaces the same-user check when set; null selects the default. It is atomic because acceptor
// threads read it while another thread may store it.
std::atomic<PeerCheck> g_peerCheck{nullptr};

// Applied at both ends: to sockets the acceptor receives and to the one DdeConnect opens. The
// pointer is loaded once, so the value tested is the value called.
bool PeerAllowed(int fd)
{
    if (PeerCheck check = g_peerCheck.load()) return check(fd);
    std::uint32_t pid = 0;
    return local::PeerIsSameUser(fd, pid);
}

// --- names -----------------------------------------------------------------------------------

// Upper case of the letters DDE names use: ASCII, Latin-1, Greek and Cyrillic.
char16_t FoldChar(char16_t c)
{
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c < 0x80) return c;
    // Two values inside these ranges have no capital 0x20 below them: 0xF7 is the division sign,
    // and 0x3C2, the final sigma, would land on an unassigned code. An é, 0xE9, becomes 0xC9.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
        return static_cast<char16_t>(c - 0x20);
    // The capital of ÿ lies outside Latin-1.
    if (c == 0xFF) return 0x178;
    // These Cyrillic letters sit 0x50 above their capitals: ё, 0x451, becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

// Works on one code unit at a time, so the length stays the same. String lookup, handle comparison
// and socket paths all use it and therefore agree on which names are equal.
std::u16string Fold(std::u16string_view s)
{
    std::u16string out(s);
    for (char16_t& c : out)
        c = FoldChar(c);
    return out;
}

// One entry serves every spelling of a name and is shared by the instances of the process. The
// entry and its key disappear when refs falls to 0.
struct StringEntry {
    std::u16string name; // as first made
    std::u16string key;  // folded
    long refs = 0;
};

// instance lets DdeUninitialize drop what is left over. With appOwned set, the handle survives
// being returned from a callback or passed to a transaction, and the application frees it.
struct DataEntry {
    std::vector<BYTE> bytes;
    UINT format = 0;
    HSZ item = nullptr;
    DWORD instance = 0;
    bool appOwned = false;
};

class Instance;
struct Conversation;
using InstancePtr = std::shared_ptr<Instance>;
using ConversationPtr = std::shared_ptr<Conversation>;

// A registered service: its socket and the thread that accepts on it.
struct Service {
    // Holds a reference of its own, released by StopService.
    HSZ name = nullptr;
    std::string path;
    int fd = -1;
    std::thread acceptor;
};

// One link a client has started. item carries a reference that is given back when the link or the
// conversation ends.
struct AdviseLoop {
    HSZ item = nullptr;
    UINT format = 0;
};

// One end of a connection. The instance's map, queued events and the reader thread share
// ownership; the process-wide table holds a weak pointer. Forget is the orderly end, and the
// destructor covers whatever is left.
struct Conversation {
    std::uintptr_t handle = 0;
    bool server = false;
    std::weak_ptr<Instance> owner;
    int fd = -1;
    std::mutex readerLock; // held while the reader thread is being made
    std::thread reader;
    std::mutex writeLock;
    // dead means that the socket takes no more traffic; forgotten means that Forget has begun and
    // must not run again.
    std::atomic<bool> dead{false};
    std::atomic<bool> forgotten{false};
    // Instance thread only:
    bool connected = false;
    bool sameInstance = false;
    HSZ service = nullptr;
    HSZ topic = nullptr;
    std::vector<AdviseLoop> loops;
    // Client side, under the instance's lock: the answer awaited (0: the connect).
    std::uint32_t nextId = 1;
    // 0 belongs to the connect, so transaction ids start at 1 and skip 0 when they wrap.
    std::uint32_t waitingId = 0;
    bool waiting = false;
    bool haveAnswer = false;
    wire::Frame answer;

    // The reader thread may itself drop the last reference. A thread cannot join itself, so it is
    // detached in that case.
    ~Conversation()
    {
        if (reader.joinable()) {
            if (reader.get_id() == std::this_thread::get_id())
                reader.detach();
            else
                reader.join();
        }
        if (fd >= 0) ::close(fd);
    }
    HCONV Handle() const { return reinterpret_cast<HCONV>(handle); }
    bool Send(const wire::Frame& f)
    {
        const std::vector<BYTE> bytes = wire::EncodeWithLength(f);
        // Held for the whole frame, so that frames from two threads cannot mix. Forget closes the
        // socket under the same lock, after dead is set, so a sender that gets the lock later
        // stops at the test below.
        std::lock_guard<std::mutex> lock(writeLock);
        if (dead.load()) return false;
        if (!local::SendAll(fd, bytes.data(), bytes.size())) {
            // A peer that takes nothing for kSendTimeout is given up: its reader sees the end.
            dead.store(true);
            ::shutdown(fd, SHUT_RDWR);
            return false;
        }
        return true;
    }
    // Uses shutdown and not close: a reader blocked on the socket wakes, while the descriptor
    // number stays taken until that reader has ended.
    void Shut()
    {
        dead.store(true);
        ::shutdown(fd, SHUT_RDWR);
    }
};

// Work queued for the instance's thread. PostAdvise has no conversation; it uses topic and item,
// whose references Process releases. The other kinds leave both null.
struct Event {
    enum class Kind { Connect, Transaction, Closed, AdviseData, PostAdvise } kind = Kind::Closed;
    ConversationPtr conv;
    wire::Frame frame;
    HSZ topic = nullptr;
    HSZ item = nullptr;
};

// The state behind one DdeInitialize. id, thread, callback and flags are set before the instance
// enters the table and then stay fixed. lock guards the members from pending to services, together
// with the waiting fields of the client conversations; changed is signalled for new events and for
// answers.
class Instance
{
  public:
    DWORD id = 0;
    DWORD thread = 0;
    PFNCALLBACK callback = nullptr;
    DWORD flags = 0;
    std::atomic<UINT> lastError{DMLERR_NO_ERROR};

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Event> pending;
    // True while a wake-up message is under way, so a burst of events posts one message.
    bool notifyPosted = false;
    bool ending = false;
    std::map<std::uintptr_t, ConversationPtr> conversations;
    std::vector<std::unique_ptr<Service>> services;
};

// --- the process-wide tables -----------------------------------------------------------------

struct Tables {
    // Guards everything below. DdeCmpStringHandles takes it while an instance's lock is held, so
    // the order is instance first, tables second; the reverse order could deadlock.
    std::mutex lock;
    std::map<DWORD, InstancePtr> instances;
    std::unordered_map<std::uintptr_t, StringEntry> strings;
    std::map<std::u16string, std::uintptr_t> stringKeys;
    std::unordered_map<std::uintptr_t, DataEntry> data;
    std::unordered_map<std::uintptr_t, std::weak_ptr<Conversation>> conversations;
    // One counter numbers strings, data and conversations, so a handle of one kind is not found
    // among the others. The first is 0x101, well clear of the 1 that some calls return for
    // success.
    std::uintptr_t nextHandle = 0x100;
    DWORD nextInstance = 1;
};

Tables& T()
{
    static Tables* t = new Tables; // outlives every thread that may still end late
    return *t;
}

InstancePtr FindInstance(DWORD id)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.instances.find(id);
    return it == t.instances.end() ? nullptr : it->second;
}

// Null for an unknown handle, and also when the last owner has gone but the entry remains.
ConversationPtr FindConversation(HCONV h)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.conversations.find(reinterpret_cast<std::uintptr_t>(h));
    return it == t.conversations.end() ? nullptr : it->second.lock();
}

void SetError(Instance& inst, UINT error)
{
    inst.lastError.store(error);
}

// Returns a handle with one more reference. Making "Prices" and then "PRICES" gives the same
// handle with refs at 2, and a query answers "Prices", the first spelling.
HSZ MakeString(std::u16string_view name)
{
    Tables& t = T();
    std::u16string key = Fold(name);
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.stringKeys.find(key);
    if (it != t.stringKeys.end()) {
        ++t.strings[it->second].refs;
        return reinterpret_cast<HSZ>(it->second);
    }
    const std::uintptr_t h = ++t.nextHandle;
    t.strings[h] = StringEntry{std::u16string(name), key, 1};
    t.stringKeys.emplace(std::move(key), h);
    return reinterpret_cast<HSZ>(h);
}

// False for an unknown handle, null included, as 0 is not handed out while the counter runs.
bool KeepString(HSZ hsz)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.strings.find(reinterpret_cast<std::uintptr_t>(hsz));
    if (it == t.strings.end()) return false;
    ++it->second.refs;
    return true;
}

bool FreeString(HSZ hsz)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.strings.find(reinterpret_cast<std::uintptr_t>(hsz));
    if (it == t.strings.end()) return false;
    // The key is erased first because it is read from the entry that goes next.
    if (--it->second.refs <= 0) {
        t.stringKeys.erase(it->second.key);
        t.strings.erase(it);
    }
    return true;
}

// Copies the name under the lock, so the result stays valid if the handle is freed afterwards. An
// unknown handle leaves name as it was.
bool StringName(HSZ hsz, std::u16string& name)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.strings.find(reinterpret_cast<std::uintptr_t>(hsz));
    if (it == t.strings.end()) return false;
    name = it->second.name;
    return true;
}

std::string Utf8Of(HSZ hsz)
{
    std::u16string name;
    return StringName(hsz, name) ? dcs::Utf16ToUtf8(name) : std::string();
}

HDDEDATA MakeData(DWORD instance, std::vector<BYTE> bytes, HSZ item, UINT format, bool appOwned)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    const std::uintptr_t h = ++t.nextHandle;
    t.data[h] = DataEntry{std::move(bytes), format, item, instance, appOwned};
    return reinterpret_cast<HDDEDATA>(h);
}

// The bytes of a data handle; false for a bad one.
bool DataBytes(HDDEDATA h, std::vector<BYTE>& bytes, bool& appOwned)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.data.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.data.end()) return false;
    bytes = it->second.bytes;
    appOwned = it->second.appOwned;
    return true;
}

void FreeData(HDDEDATA h)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    t.data.erase(reinterpret_cast<std::uintptr_t>(h));
}

// The result of a server callback that answers with data: its bytes, and the handle freed
// unless the application keeps it.
bool TakeAnswer(HDDEDATA h, std::vector<BYTE>& bytes)
{
    if (!h) return false;
    bool appOwned = false;
    if (!DataBytes(h, bytes, appOwned)) return false;
    if (!appOwned) FreeData(h);
    return true;
}

// Makes a folded UTF-8 name usable as a file name: "A/B" becomes "A%2FB". The percent sign is
// itself escaped, as %25, so different names give different results. Lower-case ASCII would be
// escaped too, which is why the caller folds first.
std::string Escape(const std::string& folded)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : folded) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// --- events ----------------------------------------------------------------------------------

void Push(const InstancePtr& inst, Event ev)
{
    // Decided under the lock, acted on after it. Both signals are needed: changed wakes a thread
    // waiting in Deliver or Ask, and the posted message reaches one that sits in its message loop.
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(inst->lock);
        // Once the instance is ending nothing more is queued, so its last clean-up finds a queue
        // that stays empty.
        if (inst->ending) return;
        inst->pending.push_back(std::move(ev));
        if (!inst->notifyPosted) inst->notifyPosted = post = true;
    }
    inst->changed.notify_all();
    if (post) PostThreadMessage(inst->thread, kDdeThreadMessage, inst->id, 0);
}

// Must be entered with no lock held, because the callback may call DDE functions that take the
// same locks.
HDDEDATA Call(Instance& inst, UINT type, UINT fmt, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data, ULONG_PTR d1,
              ULONG_PTR d2)
{
    return inst.callback(type, fmt, conv, hsz1, hsz2, data, d1, d2);
}

// Ends a conversation once, whichever path comes first. The order matters: remove it from both
// maps, stop the traffic, wait for the reader, close the socket, release the names. The caller
// must not hold the instance's lock, which is taken here and which the reader may need before it
// can end.
void Forget(Instance& inst, const ConversationPtr& conv)
{
    if (conv->forgotten.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(inst.lock);
        inst.conversations.erase(conv->handle);
    }
    {
        Tables& t = T();
        std::lock_guard<std::mutex> lock(t.lock);
        t.conversations.erase(conv->handle);
    }
    conv->Shut();
    std::thread reader;
    {
        // Waits until StartReader has finished assigning the thread object, then takes it over so
        // that the destructor does not join it again.
        std::lock_guard<std::mutex> lock(conv->readerLock);
        reader = std::move(conv->reader);
    }
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id())
            reader.detach();
        else
            reader.join();
    }
    {
        // With the reader ended and senders kept out by the lock, nothing here can still use the
        // number when the system gives it to another socket.
        std::lock_guard<std::mutex> lock(conv->writeLock);
        ::close(conv->fd);
        conv->fd = -1;
    }
    for (const AdviseLoop& l : conv->loops)
        FreeString(l.item);
    conv->loops.clear();
    if (conv->topic) FreeString(conv->topic);
    if (conv->service) FreeString(conv->service);
    conv->topic = conv->service = nullptr;
}

// Reads one conversation's frames and hands them to its instance. Moves bytes only.
void ReadConversation(ConversationPtr conv)
{
    local::FrameReader reader(conv->fd);
    std::vector<BYTE> body;
    bool first = true;
    for (;;) {
        const local::FrameReader::Result r = reader.Read(body);
        wire::Frame f;
        bool ok = r == local::FrameReader::Result::Frame && wire::Decode(body.data(), body.size(), f);
        if (ok) {
            // A server end expects Connect and then transactions; a client end expects
            // ConnectReply and then replies or advise data. A frame out of turn ends the
            // conversation just as a malformed one does.
            if (conv->server)
                ok = first ? f.kind == wire::Kind::Connect : f.kind == wire::Kind::Transaction;
            else
                ok = first ? f.kind == wire::Kind::ConnectReply
                           : f.kind == wire::Kind::Reply || f.kind == wire::Kind::AdviseData;
        }
        // Locked anew for each frame, so a reader blocked on its socket does not keep the instance
        // alive.
        InstancePtr inst = conv->owner.lock();
        if (!inst) return;
        if (!ok) {
            conv->Shut();
            Push(inst, Event{Event::Kind::Closed, conv, {}, nullptr, nullptr});
            // Push returns without a signal when the instance is ending, yet a thread waiting in
            // Ask must still wake to see dead.
            inst->changed.notify_all();
            return;
        }
        first = false;
        if (conv->server) {
            Push(inst, Event{f.kind == wire::Kind::Connect ? Event::Kind::Connect : Event::Kind::Transaction, conv,
                             std::move(f), nullptr, nullptr});
        } else if (f.kind == wire::Kind::AdviseData) {
            Push(inst, Event{Event::Kind::AdviseData, conv, std::move(f), nullptr, nullptr});
        } else {
            {
                std::lock_guard<std::mutex> lock(inst->lock);
                // A ConnectReply carries no id; 0 is what DdeConnect waits for.
                const std::uint32_t id = f.kind == wire::Kind::ConnectReply ? 0 : f.id;
                // Drops late answers: if transaction 5 timed out and 6 is now awaited, a reply
                // with id 5 changes nothing.
                if (conv->waiting && conv->waitingId == id) {
                    conv->answer = std::move(f);
                    conv->haveAnswer = true;
                }
            }
            inst->changed.notify_all();
        }
    }
}

// Returns false when the thread cannot be made; the caller then has to Forget the conversation.
// The lambda's copy of conv keeps the conversation alive as long as the thread runs.
bool StartReader(const ConversationPtr& conv)
{
    try {
        std::lock_guard<std::mutex> lock(conv->readerLock);
        conv->reader = std::thread([conv] {
            {
                // Blocks until the assignment to conv->reader is complete. Without it, a
                // conversation that ends at once could have its thread object examined while it is
                // still being written.
                std::lock_guard<std::mutex> made(conv->readerLock);
            }
            dcs::win::SetThreadName(static_cast<DWORD>(-1), conv->server ? "DDE server I/O" : "DDE client I/O");
            ReadConversation(conv);
        });
        return true;
    } catch (...) {
        return false;
    }
}

ConversationPtr NewConversation(const InstancePtr& inst, int fd, bool server)
{
    // Makes a send to a peer that does not read fail after this time instead of blocking for good.
    timeval tv{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto conv = std::make_shared<Conversation>();
    conv->server = server;
    conv->owner = inst;
    conv->fd = fd;
    Tables& t = T();
    {
        std::lock_guard<std::mutex> lock(t.lock);
        conv->handle = ++t.nextHandle;
        // A weak entry that serves lookup by handle. The caller must still put conv into the
        // instance's map to keep it.
        t.conversations[conv->handle] = conv;
    }
    return conv;
}

// Asks the application for current data on each matching link and sends the answers to the
// clients. A null item matches all items of the topic. Runs on the instance's thread, which alone
// uses the loops.
void Advise(Instance& inst, HSZ topic, HSZ item)
{
    std::vector<ConversationPtr> convs;
    {
        std::lock_guard<std::mutex> lock(inst.lock);
        for (const auto& [h, c] : inst.conversations)
            if (c->server && c->connected && !c->dead.load() && DdeCmpStringHandles(c->topic, topic) == 0)
                convs.push_back(c);
    }
    // A copy of the links, because the callbacks below may start or stop links or disconnect,
    // which would invalidate iterators into loops.
    std::vector<std::pair<ConversationPtr, AdviseLoop>> todo;
    for (const ConversationPtr& c : convs)
        for (const AdviseLoop& l : c->loops)
            if (!item || DdeCmpStringHandles(l.item, item) == 0) todo.emplace_back(c, l);
    std::size_t left = todo.size();
    for (auto& [c, l] : todo) {
        --left;
        // The extra reference keeps the item's name valid should the callback end this link and so
        // release the link's own reference.
        if (c->dead.load() || !KeepString(l.item)) continue;
        // left tells the application how many links are still to come: three links are announced
        // with 2, 1 and 0.
        const HDDEDATA h = Call(inst, XTYP_ADVREQ, l.format, c->Handle(), c->topic, l.item, nullptr, left, 0);
        wire::Frame f;
        if (TakeAnswer(h, f.data)) {
            f.kind = wire::Kind::AdviseData;
            f.format = l.format;
            f.item = Utf8Of(l.item);
            c->Send(f);
        }
        FreeString(l.item);
    }
}

// Decides on a client's first frame. The service must be registered, the instance's flags must
// permit the connection, and the callback must return non-null.
void ServeConnect(Instance& inst, const ConversationPtr& conv, const wire::Frame& f)
{
    conv->topic = MakeString(dcs::Utf8ToUtf16(f.topic));
    conv->service = MakeString(dcs::Utf8ToUtf16(f.service));
    // Both parts are needed, since instance ids count from 1 in each process.
    conv->sameInstance = f.pid == static_cast<std::uint32_t>(::getpid()) && f.instance == inst.id;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(inst.lock);
        for (const auto& s : inst.services)
            if (DdeCmpStringHandles(s->name, conv->service) == 0) registered = true;
    }
    bool accept = registered && !(inst.flags & CBF_FAIL_CONNECTIONS) &&
                  !(conv->sameInstance && (inst.flags & CBF_FAIL_SELFCONNECTIONS));
    if (accept) {
        // Lives on the stack, so the pointer passed to the callback is valid during that call and
        // no longer.
        CONVCONTEXT cc{sizeof(CONVCONTEXT), 0, 0, CP_WINANSI, 0, 0};
        accept = Call(inst, XTYP_CONNECT, 0, nullptr, conv->topic, conv->service, nullptr,
                      reinterpret_cast<ULONG_PTR>(&cc), conv->sameInstance) != nullptr;
    }
    wire::Frame reply;
    reply.kind = wire::Kind::ConnectReply;
    reply.accepted = accept;
    // A refusal sends no reply. Forget closes the socket, and the client's Ask ends because its
    // conversation is dead.
    if (!accept || !conv->Send(reply)) {
        Forget(inst, conv);
        return;
    }
    // Set before the confirmation, so the callback already sees an established conversation.
    // Transactions that arrived meanwhile wait in the queue for this same thread.
    conv->connected = true;
    if (!(inst.flags & CBF_SKIP_CONNECT_CONFIRMS))
        Call(inst, XTYP_CONNECT_CONFIRM, 0, conv->Handle(), conv->topic, conv->service, nullptr, 0, conv->sameInstance);
}

// Runs one client transaction through the callback and replies with the client's id. The status
// starts as not processed, so a type that is blocked by a flag or unknown still gets an answer and
// the client need not wait for its time-out.
void ServeTransaction(Instance& inst, const ConversationPtr& conv, wire::Frame& f)
{
    if (!conv->connected || conv->dead.load()) return;
    wire::Frame reply;
    reply.kind = wire::Kind::Reply;
    reply.id = f.id;
    reply.status = DDE_FNOTPROCESSED;
    // A temporary reference, released at the end of the function; execute transactions carry no
    // item.
    const HSZ item = f.type == XTYP_EXECUTE ? nullptr : MakeString(dcs::Utf8ToUtf16(f.item));
    const UINT fmt = f.format;
    const HCONV hconv = conv->Handle();
    switch (f.type) {
    case XTYP_REQUEST:
        if (!(inst.flags & CBF_FAIL_REQUESTS)) {
            const HDDEDATA h = Call(inst, XTYP_REQUEST, fmt, hconv, conv->topic, item, nullptr, 0, 0);
            if (TakeAnswer(h, reply.data)) {
                reply.hasData = true;
                reply.status = DDE_FACK;
            }
        }
        break;
    case XTYP_POKE:
    case XTYP_EXECUTE:
        if (!(inst.flags & (f.type == XTYP_POKE ? CBF_FAIL_POKES : CBF_FAIL_EXECUTES))) {
            // The callback borrows this handle, which is freed as soon as it returns.
            const HDDEDATA in = MakeData(inst.id, std::move(f.data), item, fmt, false);
            const HDDEDATA r = Call(inst, f.type, f.type == XTYP_POKE ? fmt : 0, hconv, conv->topic, item, in, 0, 0);
            FreeData(in);
            // For these two types the callback returns flag bits in the shape of a handle, not
            // data. Bits other than acknowledged and busy are dropped.
            reply.status = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(r)) & (DDE_FACK | DDE_FBUSY);
        }
        break;
    case XTYP_ADVSTART:
        if (!(inst.flags & CBF_FAIL_ADVISES) &&
            Call(inst, XTYP_ADVSTART, fmt, hconv, conv->topic, item, nullptr, 0, 0) != nullptr) {
            // Starting the same item and format twice is acknowledged both times but keeps one
            // link; otherwise each change would be sent twice.
            bool known = false;
            for (const AdviseLoop& l : conv->loops)
                if (l.format == fmt && DdeCmpStringHandles(l.item, item) == 0) known = true;
            // The link takes a second reference because the temporary one is released below.
            if (!known && KeepString(item)) conv->loops.push_back(AdviseLoop{item, fmt});
            reply.status = DDE_FACK;
        }
        break;
    case XTYP_ADVSTOP:
        for (auto it = conv->loops.begin(); it != conv->loops.end();)
            if (it->format == fmt && DdeCmpStringHandles(it->item, item) == 0) {
                FreeString(it->item);
                it = conv->loops.erase(it);
            } else {
                ++it;
            }
        // The application is told after the link has gone, and the stop is acknowledged even if no
        // such link existed.
        Call(inst, XTYP_ADVSTOP, fmt, hconv, conv->topic, item, nullptr, 0, 0);
        reply.status = DDE_FACK;
        break;
    default:
        break;
    }
    if (item) FreeString(item);
    // The callback may have disconnected, in which case the socket is already closed.
    if (!conv->dead.load()) conv->Send(reply);
}

void ServeClosed(Instance& inst, const ConversationPtr& conv)
{
    {
        std::lock_guard<std::mutex> lock(inst.lock);
        if (!inst.conversations.count(conv->handle)) return; // already gone (DdeDisconnect)
    }
    // Marked before the callback so that nothing more is sent, while the handle can still be
    // looked up. Forget removes it after the callback returns.
    conv->dead.store(true);
    if (conv->connected && !(inst.flags & CBF_SKIP_DISCONNECTS))
        Call(inst, XTYP_DISCONNECT, 0, conv->Handle(), nullptr, nullptr, nullptr, 0, conv->sameInstance);
    Forget(inst, conv);
}

// Runs one event on the instance's thread. Replies to a client do not pass through here; the
// reader hands them straight to the waiting Ask.
void Process(Instance& inst, Event& ev)
{
    switch (ev.kind) {
    case Event::Kind::Connect:
        ServeConnect(inst, ev.conv, ev.frame);
        break;
    case Event::Kind::Transaction:
        ServeTransaction(inst, ev.conv, ev.frame);
        break;
    case Event::Kind::Closed:
        ServeClosed(inst, ev.conv);
        break;
    case Event::Kind::AdviseData: {
        const ConversationPtr& c = ev.conv;
        if (!c->connected || c->dead.load()) break;
        const HSZ item = MakeString(dcs::Utf8ToUtf16(ev.frame.item));
        // As on the server side, handle and item string are temporary and end with the callback.
        const HDDEDATA h = MakeData(inst.id, std::move(ev.frame.data), item, ev.frame.format, false);
        Call(inst, XTYP_ADVDATA, ev.frame.format, c->Handle(), c->topic, item, h, 0, 0);
        FreeData(h);
        FreeString(item);
        break;
    }
    case Event::Kind::PostAdvise:
        Advise(inst, ev.topic, ev.item);
        // Gives back the references that DdePostAdvise took for the queue.
        if (ev.topic) FreeString(ev.topic);
        if (ev.item) FreeString(ev.item);
        break;
    }
}

// Runs the instance's waiting callbacks (on its thread); with stop, until stop() holds or the
// deadline passes. Returns stop() at the end.
template <class Stop> bool Deliver(const InstancePtr& inst, Stop stop, SteadyClock::time_point deadline)
{
    // stop() runs with this lock held, so it can read guarded fields directly but must not take
    // the lock itself.
    std::unique_lock<std::mutex> lock(inst->lock);
    for (;;) {
        // Tested before the queue, so an answer that has arrived ends the wait at once and leaves
        // the remaining events for a later call.
        if (stop()) return true;
        if (!inst->pending.empty()) {
            Event ev = std::move(inst->pending.front());
            // The event leaves the queue before the lock is released. A callback may start a
            // transaction and so enter Deliver again; the inner call goes on with the next event
            // and does not repeat this one.
            inst->pending.pop_front();
            lock.unlock();
            Process(*inst, ev);
            lock.lock();
            continue;
        }
        if (inst->ending) return stop();
        // stop() is evaluated once more after a time-out, so an answer that arrives right at the
        // deadline still counts.
        if (inst->changed.wait_until(lock, deadline) == std::cv_status::timeout) return stop();
    }
}

LRESULT OnThreadMessage(WPARAM wParam, LPARAM)
{
    InstancePtr inst = FindInstance(static_cast<DWORD>(wParam));
    // The message may outlive its instance, and callbacks belong on the thread that called
    // DdeInitialize.
    if (!inst || inst->thread != GetCurrentThreadId()) return 0;
    {
        std::lock_guard<std::mutex> lock(inst->lock);
        // Cleared before delivery, so an event that arrives while the queue is being emptied posts
        // a new message.
        inst->notifyPosted = false;
    }
    // Stops at an empty queue and has a deadline of now, so it does not hold up the message loop.
    Deliver(
        inst, [&] { return inst->pending.empty(); }, SteadyClock::now());
    return 0;
}

// Shuts the socket down to end the acceptor, joins it, and closes the descriptor after that, so
// that the acceptor does not work on a number given to something else. Must be called without the
// instance's lock, which the acceptor takes for new connections.
void StopService(Service& s)
{
    if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
    if (s.acceptor.joinable()) s.acceptor.join();
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
        ::unlink(s.path.c_str());
    }
    if (s.name) FreeString(s.name);
    s.name = nullptr;
}

bool RegisterService(const InstancePtr& inst, HSZ name)
{
    std::u16string text;
    if (!StringName(name, text)) {
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(inst->lock);
        // Registering a name again in the same instance succeeds and makes no second socket.
        for (const auto& s : inst->services)
            if (DdeCmpStringHandles(s->name, name) == 0) return true;
    }
    std::string dir, why;
    dir = local::RuntimeDirectoryPath();
    if (FAILED(local::PrepareRuntimeDirectory(dir, why))) {
        SetError(*inst, DMLERR_SYS_ERROR);
        return false;
    }
    auto s = std::make_unique<Service>();
    s->path = ServiceSocketPath(dcs::WideToAnsi(text));
    struct stat st {
    };
    // A path that exists may belong to a running server or be left from one that has ended. A test
    // connection decides: if it succeeds the name is taken, otherwise listening goes ahead.
    if (::lstat(s->path.c_str(), &st) == 0) {
        int probe = -1;
        if (SUCCEEDED(local::ConnectTo(s->path, probe))) { // a live server has the name
            ::close(probe);
            SetError(*inst, DMLERR_DLL_USAGE);
            return false;
        }
    }
    if (FAILED(local::ListenOn(s->path, s->fd, why))) {
        SetError(*inst, DMLERR_SYS_ERROR);
        return false;
    }
    KeepString(name);
    s->name = name;
    // The acceptor holds the instance weakly, as the instance owns the service and with it this
    // very thread.
    std::weak_ptr<Instance> weak = inst;
    const int fd = s->fd;
    try {
        s->acceptor = std::thread([weak, fd] {
            dcs::win::SetThreadName(static_cast<DWORD>(-1), "DDE acceptor");
            local::AcceptConnections(fd, [weak](int c) {
                InstancePtr owner = weak.lock();
                if (!owner || !PeerAllowed(c)) { // refused before a byte is read
                    ::close(c);
                    return;
                }
                ConversationPtr conv = NewConversation(owner, c, true);
                bool ending = false;
                {
                    // Testing ending and entering the conversation under one lock leaves no gap:
                    // DdeUninitialize either finds the conversation in the map or it is given up
                    // here.
                    std::lock_guard<std::mutex> lock(owner->lock);
                    ending = owner->ending;
                    if (!ending) owner->conversations[conv->handle] = conv;
                }
                // The reader starts after the map entry exists, because ServeClosed ignores a
                // conversation that it does not find there.
                if (ending || !StartReader(conv)) Forget(*owner, conv);
            });
        });
    } catch (...) {
        // Closes the socket, removes its path and releases the name's reference.
        StopService(*s);
        SetError(*inst, DMLERR_SYS_ERROR);
        return false;
    }
    std::lock_guard<std::mutex> lock(inst->lock);
    inst->services.push_back(std::move(s));
    return true;
}

// A null name removes all services and succeeds even if there were none; a given name must have
// been registered. Conversations already open through the service go on.
bool UnregisterService(const InstancePtr& inst, HSZ name)
{
    std::vector<std::unique_ptr<Service>> gone;
    {
        std::lock_guard<std::mutex> lock(inst->lock);
        for (auto it = inst->services.begin(); it != inst->services.end();)
            if (!name || DdeCmpStringHandles((*it)->name, name) == 0) {
                gone.push_back(std::move(*it));
                it = inst->services.erase(it);
            } else {
                ++it;
            }
    }
    // Stopped outside the lock: the join would deadlock with an acceptor waiting for that lock to
    // enter a connection.
    for (auto& s : gone)
        StopService(*s);
    return !gone.empty() || !name;
}

UINT TimeoutError(UINT type)
{
    switch (type) {
    case XTYP_REQUEST:
        return DMLERR_DATAACKTIMEOUT;
    case XTYP_POKE:
        return DMLERR_POKEACKTIMEOUT;
    case XTYP_ADVSTART:
        return DMLERR_ADVACKTIMEOUT;
    case XTYP_ADVSTOP:
        return DMLERR_UNADVACKTIMEOUT;
    default:
        return DMLERR_EXECACKTIMEOUT;
    }
}

// Sends f on the client conversation and waits for its answer (delivering the thread's own
// callbacks meanwhile). false when the conversation ended or the time ran out (timedOut).
bool Ask(const InstancePtr& inst, const ConversationPtr& conv, wire::Frame& f, std::uint32_t id,
         std::chrono::milliseconds timeout, wire::Frame& answer, bool& timedOut)
{
    timedOut = false;
    {
        // Set before sending, as a quick answer that finds nobody waiting would be dropped by the
        // reader.
        std::lock_guard<std::mutex> lock(inst->lock);
        conv->waiting = true;
        conv->waitingId = id;
        conv->haveAnswer = false;
    }
    bool ok = conv->Send(f);
    if (ok) {
        const auto deadline = SteadyClock::now() + timeout;
        auto done = [&] { return conv->haveAnswer || conv->dead.load(); };
        // The instance's own thread has to go on running callbacks while it waits. If client and
        // server are the same instance, the answer is produced by this very thread. Other threads
        // just wait for the signal.
        if (inst->thread == GetCurrentThreadId()) {
            Deliver(inst, done, deadline);
        } else {
            std::unique_lock<std::mutex> lock(inst->lock);
            inst->changed.wait_until(lock, deadline, done);
        }
    }
    std::lock_guard<std::mutex> lock(inst->lock);
    conv->waiting = false;
    // An answer that has arrived counts even if the conversation ended right after it.
    if (conv->haveAnswer) {
        answer = std::move(conv->answer);
        conv->haveAnswer = false;
        return true;
    }
    // A failed send or an ended conversation is not a time-out, and the callers report it with a
    // different error.
    timedOut = ok && !conv->dead.load();
    return false;
}

} // namespace

void SetPeerCheckForTesting(PeerCheck check)
{
    g_peerCheck.store(check);
}

std::string UpperName(const std::string& name)
{
    return dcs::WideToAnsi(Fold(dcs::AnsiToWide(name)));
}

// Server and client both derive the path here, from the folded name, so "prices" and "Prices" both
// lead to dde-PRICES.sock in the runtime directory.
std::string ServiceSocketPath(const std::string& service)
{
    return local::RuntimeDirectoryPath() + "/dde-" + Escape(dcs::Utf16ToUtf8(Fold(dcs::AnsiToWide(service)))) + ".sock";
}

} // namespace dcs::dde

using namespace dcs::dde;

UINT DdeInitialize(DWORD* pidInst, PFNCALLBACK pfnCallback, DWORD afCmd, DWORD)
{
    // The id must be 0 on entry; changing an existing instance through a second call is refused.
    if (!pidInst || !pfnCallback || *pidInst != 0) return DMLERR_INVALIDPARAMETER;
    if (!dcs::win::EnsureMessageQueue()) return DMLERR_SYS_ERROR;
    // Registered once for the process by the first call that gets here. Later calls reuse the
    // result, a failure included.
    static const bool registered = dcs::win::SetThreadMessageHandler(kDdeThreadMessage, OnThreadMessage);
    if (!registered) return DMLERR_SYS_ERROR;
    auto inst = std::make_shared<Instance>();
    // The calling thread becomes the one that receives this instance's callbacks.
    inst->thread = GetCurrentThreadId();
    inst->callback = pfnCallback;
    inst->flags = afCmd;
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    inst->id = t.nextInstance++;
    t.instances[inst->id] = inst;
    *pidInst = inst->id;
    return DMLERR_NO_ERROR;
}

// Takes an instance apart in a fixed order: its id stops working, its services stop accepting,
// queuing is switched off, and then its conversations end. Returns FALSE for an unknown id.
BOOL DdeUninitialize(DWORD idInst)
{
    InstancePtr inst;
    {
        Tables& t = T();
        std::lock_guard<std::mutex> lock(t.lock);
        auto it = t.instances.find(idInst);
        if (it == t.instances.end()) return FALSE;
        inst = it->second;
        t.instances.erase(it);
    }
    UnregisterService(inst, nullptr);
    std::vector<ConversationPtr> convs;
    {
        std::lock_guard<std::mutex> lock(inst->lock);
        inst->ending = true;
        // Copied because Forget erases from this map and takes the lock itself.
        for (const auto& [h, c] : inst->conversations)
            convs.push_back(c);
        inst->pending.clear();
    }
    inst->changed.notify_all();
    for (const ConversationPtr& c : convs)
        Forget(*inst, c);
    {
        std::lock_guard<std::mutex> lock(inst->lock);
        inst->pending.clear(); // what the readers queued while they ended
    }
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    // Drops this instance's data handles, application-owned ones included. String handles stay, as
    // other instances may share them.
    for (auto it = t.data.begin(); it != t.data.end();)
        it = it->second.instance == idInst ? t.data.erase(it) : std::next(it);
    return TRUE;
}

UINT DdeGetLastError(DWORD idInst)
{
    InstancePtr inst = FindInstance(idInst);
    // Reading the error also resets it, so a second call returns DMLERR_NO_ERROR unless something
    // failed in between.
    return inst ? inst->lastError.exchange(DMLERR_NO_ERROR) : DMLERR_DLL_NOT_INITIALIZED;
}

HSZ DdeCreateStringHandleA(DWORD idInst, LPCSTR psz, int iCodePage)
{
    InstancePtr inst = FindInstance(idInst);
    if (!inst) return nullptr;
    if (!psz || (iCodePage != CP_WINANSI && iCodePage != 0)) {
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    const std::size_t n = std::strlen(psz);
    // The length is counted in ANSI bytes here, but in UTF-16 units in the wide version.
    if (n == 0 || n > 255) {
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    return MakeString(dcs::AnsiToWide(std::string_view(psz, n)));
}

HSZ DdeCreateStringHandleW(DWORD idInst, LPCWSTR psz, int iCodePage)
{
    InstancePtr inst = FindInstance(idInst);
    if (!inst) return nullptr;
    if (!psz || iCodePage != CP_WINUNICODE) {
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    const std::u16string_view name(psz);
    if (name.empty() || name.size() > 255) {
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    return MakeString(name);
}

BOOL DdeFreeStringHandle(DWORD idInst, HSZ hsz)
{
    if (!FindInstance(idInst)) return FALSE;
    return FreeString(hsz) ? TRUE : FALSE;
}

BOOL DdeKeepStringHandle(DWORD idInst, HSZ hsz)
{
    if (!FindInstance(idInst)) return FALSE;
    return KeepString(hsz) ? TRUE : FALSE;
}

// With CP_WINUNICODE the buffer is taken as char16_t and cchMax counts those units. A null buffer
// asks for the length without the terminator.
DWORD DdeQueryStringA(DWORD idInst, HSZ hsz, LPSTR psz, DWORD cchMax, int iCodePage)
{
    std::u16string name;
    if (!FindInstance(idInst) || !StringName(hsz, name)) return 0;
    if (iCodePage == CP_WINUNICODE) {
        auto* out = reinterpret_cast<char16_t*>(psz);
        if (!out) return static_cast<DWORD>(name.size());
        if (cchMax == 0) return 0;
        // cchMax is known to be above 0 here, so the subtraction cannot wrap. A name of 10 units
        // with cchMax 5 gives 4 units and a terminator, and returns 4.
        const std::size_t n = std::min<std::size_t>(name.size(), cchMax - 1);
        std::memcpy(out, name.data(), n * sizeof(char16_t));
        out[n] = 0;
        return static_cast<DWORD>(n);
    }
    const std::string text = dcs::WideToAnsi(name);
    if (!psz) return static_cast<DWORD>(text.size());
    if (cchMax == 0) return 0;
    const std::size_t n = std::min<std::size_t>(text.size(), cchMax - 1);
    std::memcpy(psz, text.data(), n);
    psz[n] = 0;
    return static_cast<DWORD>(n);
}

// Orders names without regard to case as -1, 0 or 1, with a null handle first. A handle that is
// not in the table compares as an empty name.
int DdeCmpStringHandles(HSZ hsz1, HSZ hsz2)
{
    if (hsz1 == hsz2) return 0;
    if (!hsz1) return -1;
    if (!hsz2) return 1;
    std::u16string a, b;
    StringName(hsz1, a);
    StringName(hsz2, b);
    const int c = Fold(a).compare(Fold(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

HDDEDATA DdeNameService(DWORD idInst, HSZ hsz1, HSZ, UINT afCmd)
{
    InstancePtr inst = FindInstance(idInst);
    if (!inst) return nullptr;
    // A plain success value and not a data handle; it must not be freed or read.
    const HDDEDATA ok = reinterpret_cast<HDDEDATA>(1);
    if (afCmd & DNS_REGISTER) {
        if (!hsz1 || (inst->flags & APPCMD_CLIENTONLY)) {
            SetError(*inst, DMLERR_INVALIDPARAMETER);
            return nullptr;
        }
        return RegisterService(inst, hsz1) ? ok : nullptr;
    }
    if (afCmd & DNS_UNREGISTER) {
        if (UnregisterService(inst, hsz1)) return ok;
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    if (afCmd & (DNS_FILTERON | DNS_FILTEROFF)) return ok; // only registered names are served anyway
    SetError(*inst, DMLERR_INVALIDPARAMETER);
    return nullptr;
}

HDDEDATA DdeCreateDataHandle(DWORD idInst, LPBYTE pSrc, DWORD cb, DWORD cbOff, HSZ hszItem, UINT wFmt, UINT afCmd)
{
    InstancePtr inst = FindInstance(idInst);
    if (!inst) return nullptr;
    // Widened before the addition, which could wrap in 32 bits. With cbOff 2 and cb 3 the block
    // has 5 bytes, the first two of them zero; a null pSrc leaves the whole block zero.
    std::vector<BYTE> bytes(static_cast<std::size_t>(cbOff) + cb);
    if (pSrc && cb) std::memcpy(bytes.data() + cbOff, pSrc, cb);
    return MakeData(idInst, std::move(bytes), hszItem, wFmt, (afCmd & HDATA_APPOWNED) != 0);
}

DWORD DdeGetData(HDDEDATA hData, LPBYTE pDst, DWORD cbMax, DWORD cbOff)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.data.find(reinterpret_cast<std::uintptr_t>(hData));
    if (it == t.data.end()) return 0;
    const std::vector<BYTE>& b = it->second.bytes;
    // Keeps the subtraction below from wrapping. For 10 bytes, offset 8 and cbMax 4, the call
    // copies and returns 2.
    if (cbOff > b.size()) return 0;
    const std::size_t left = b.size() - cbOff;
    if (!pDst) return static_cast<DWORD>(left);
    const std::size_t n = std::min<std::size_t>(left, cbMax);
    if (n) std::memcpy(pDst, b.data() + cbOff, n);
    return static_cast<DWORD>(n);
}

// The pointer leads into the stored bytes and is valid until the handle is freed; the lock does
// not cover its use.
LPBYTE DdeAccessData(HDDEDATA hData, LPDWORD pcbDataSize)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.data.find(reinterpret_cast<std::uintptr_t>(hData));
    if (it == t.data.end()) return nullptr;
    if (pcbDataSize) *pcbDataSize = static_cast<DWORD>(it->second.bytes.size());
    // Gives empty data a non-null address, so that null still means a bad handle.
    static BYTE empty = 0;
    return it->second.bytes.empty() ? &empty : it->second.bytes.data();
}

// Access takes no hold on the data, so there is nothing to release and the handle is merely
// checked.
BOOL DdeUnaccessData(HDDEDATA hData)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    return t.data.count(reinterpret_cast<std::uintptr_t>(hData)) ? TRUE : FALSE;
}

BOOL DdeFreeDataHandle(HDDEDATA hData)
{
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.lock);
    return t.data.erase(reinterpret_cast<std::uintptr_t>(hData)) ? TRUE : FALSE;
}

// On the instance's own thread the callbacks run before this returns. From another thread the
// request is queued, with references that keep both names alive until Process has used them.
BOOL DdePostAdvise(DWORD idInst, HSZ hszTopic, HSZ hszItem)
{
    InstancePtr inst = FindInstance(idInst);
    if (!inst) return FALSE;
    if (!hszTopic) {
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return FALSE;
    }
    if (inst->thread == GetCurrentThreadId()) {
        Advise(*inst, hszTopic, hszItem);
        return TRUE;
    }
    if (!KeepString(hszTopic)) return FALSE;
    if (hszItem && !KeepString(hszItem)) {
        FreeString(hszTopic);
        return FALSE;
    }
    Push(inst, Event{Event::Kind::PostAdvise, nullptr, {}, hszTopic, hszItem});
    return TRUE;
}

HCONV DdeConnect(DWORD idInst, HSZ hszService, HSZ hszTopic, PCONVCONTEXT)
{
    InstancePtr inst = FindInstance(idInst);
    if (!inst) return nullptr;
    std::u16string service, topic;
    if (!StringName(hszService, service) || !StringName(hszTopic, topic)) {
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    int fd = -1;
    if (FAILED(dcs::win::local::ConnectTo(ServiceSocketPath(dcs::WideToAnsi(service)), fd))) {
        SetError(*inst, DMLERR_NO_CONV_ESTABLISHED);
        return nullptr;
    }
    if (!PeerAllowed(fd)) {
        ::close(fd);
        SetError(*inst, DMLERR_NO_CONV_ESTABLISHED);
        return nullptr;
    }
    // From here on the conversation owns the socket, and each failure path below ends it through
    // Forget.
    ConversationPtr conv = NewConversation(inst, fd, false);
    KeepString(hszService);
    KeepString(hszTopic);
    conv->service = hszService;
    conv->topic = hszTopic;
    {
        std::lock_guard<std::mutex> lock(inst->lock);
        inst->conversations[conv->handle] = conv;
    }
    if (!StartReader(conv)) {
        Forget(*inst, conv);
        SetError(*inst, DMLERR_SYS_ERROR);
        return nullptr;
    }
    wire::Frame f;
    f.kind = wire::Kind::Connect;
    f.instance = inst->id;
    f.pid = static_cast<std::uint32_t>(::getpid());
    f.service = dcs::Utf16ToUtf8(service);
    f.topic = dcs::Utf16ToUtf8(topic);
    wire::Frame answer;
    bool timedOut = false;
    // Id 0 marks the wait for the ConnectReply. Ask delivers callbacks meanwhile, so an instance
    // can connect to a service of its own.
    if (!Ask(inst, conv, f, 0, kConnectTimeout, answer, timedOut) || !answer.accepted) {
        Forget(*inst, conv);
        SetError(*inst, DMLERR_NO_CONV_ESTABLISHED);
        return nullptr;
    }
    conv->connected = true;
    return conv->Handle();
}

BOOL DdeDisconnect(HCONV hConv)
{
    ConversationPtr conv = FindConversation(hConv);
    if (!conv) return FALSE;
    InstancePtr inst = conv->owner.lock();
    if (!inst) return FALSE;
    Forget(*inst, conv); // the partner gets XTYP_DISCONNECT; this side does not
    return TRUE;
}

// Sends one transaction from a client conversation and waits for the reply. A request returns a
// data handle that the caller must free; the other types return 1 when acknowledged. Null means
// failure, with the reason in DdeGetLastError if the conversation was found.
HDDEDATA DdeClientTransaction(LPBYTE pData, DWORD cbData, HCONV hConv, HSZ hszItem, UINT wFmt, UINT wType,
                              DWORD dwTimeout, LPDWORD pdwResult)
{
    ConversationPtr conv = FindConversation(hConv);
    InstancePtr inst = conv ? conv->owner.lock() : nullptr;
    if (!inst) return nullptr;
    if (pdwResult) *pdwResult = 0;
    // The two modifier bits are removed, so the comparisons below and the frame use the plain
    // type.
    const UINT type = wType & ~(XTYPF_NODATA | XTYPF_ACKREQ);
    const bool known = type == XTYP_REQUEST || type == XTYP_POKE || type == XTYP_ADVSTART || type == XTYP_ADVSTOP ||
                       type == XTYP_EXECUTE;
    if (conv->server || !known || dwTimeout == TIMEOUT_ASYNC || (type != XTYP_EXECUTE && !hszItem)) {
        SetError(*inst, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    if (conv->dead.load()) {
        SetError(*inst, DMLERR_NO_CONV_ESTABLISHED);
        return nullptr;
    }
    wire::Frame f;
    f.kind = wire::Kind::Transaction;
    f.type = type;
    f.format = wFmt;
    if (hszItem) f.item = Utf8Of(hszItem);
    if ((type == XTYP_POKE || type == XTYP_EXECUTE) && pData) {
        if (cbData == static_cast<DWORD>(-1)) { // a data handle
            const HDDEDATA h = reinterpret_cast<HDDEDATA>(pData);
            bool appOwned = false;
            if (!DataBytes(h, f.data, appOwned)) {
                SetError(*inst, DMLERR_INVALIDPARAMETER);
                return nullptr;
            }
            // A handle that is not application-owned is used up here, before the send, so the
            // caller must not use it again even if the transaction fails.
            if (!appOwned) FreeData(h);
        } else {
            f.data.assign(pData, pData + cbData);
        }
    }
    {
        std::lock_guard<std::mutex> lock(inst->lock);
        f.id = conv->nextId++;
        // After 0xFFFFFFFF the counter would reach 0, which belongs to the connect, so it goes on
        // with 1.
        if (conv->nextId == 0) conv->nextId = 1;
    }
    wire::Frame answer;
    bool timedOut = false;
    if (!Ask(inst, conv, f, f.id, std::chrono::milliseconds(dwTimeout), answer, timedOut)) {
        SetError(*inst, timedOut ? TimeoutError(type) : DMLERR_NO_CONV_ESTABLISHED);
        return nullptr;
    }
    if (pdwResult) *pdwResult = answer.status;
    if (type == XTYP_REQUEST) {
        if (!answer.hasData) {
            SetError(*inst, DMLERR_NOTPROCESSED);
            return nullptr;
        }
        const HSZ item = hszItem;
        return MakeData(inst->id, std::move(answer.data), item, wFmt, false);
    }
    if (answer.status & DDE_FACK) return reinterpret_cast<HDDEDATA>(1);
    SetError(*inst, (answer.status & DDE_FBUSY) ? DMLERR_BUSY : DMLERR_NOTPROCESSED);
    return nullptr;
}
