// The parts of the cross-process COM channel shared by its three sources: RpcChannel.cpp
// (connections, incoming calls, RemoteCall, listening), RpcExports.cpp (the objects this process
// has given to others) and RpcProxies.cpp (the proxies of other processes' objects). Not for
// users of COM.
#pragma once

#include "platform/com/Proxy.h"
#include "platform/com/RpcFrame.h"
#include "platform/com/RpcInternal.h"
#include "platform/win/LocalSocket.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dcs::com::rpc
{

// Private interface identifiers: a proxy of a remote object, and an object of this process
// named in a frame that has not reached its apartment yet.
inline constexpr IID IID_RemoteProxy = dcs::GuidFromLiteral("{9B2F4E1C-7D3A-4C85-A1E6-0F4B8C2D7E93}");
inline constexpr IID IID_LocalRef = dcs::GuidFromLiteral("{4E8A1C7B-3F2D-4B9E-8C5A-6D1F0E2B9A74}");

// Runs fn on a thread of its own that nobody waits for; false when no thread can be made.
bool StartDetached(const char* name, std::function<void()> fn);
// Releases what a token holds on the janitor's thread: an object's Release (or the end of its
// stub, which runs on the object's apartment) may take its time and must not hold up a reader.
void DropToken(MarshalToken&& token);

// ---------------------------------------------------------------------------------------------
// Exported objects
// ---------------------------------------------------------------------------------------------

struct Export {
    Export(std::uint64_t id, const void* key, MarshalToken&& token, ApartmentPtr home)
        : id(id), key(key), home(std::move(home)), token_(std::move(token))
    {
    }
    MarshalToken CopyToken()
    {
        std::lock_guard<std::mutex> lock(tokenLock_);
        return token_.Copy();
    }
    MarshalToken TakeToken()
    {
        std::lock_guard<std::mutex> lock(tokenLock_);
        return std::move(token_);
    }

    const std::uint64_t id;
    const void* const key;
    const ApartmentPtr home;                                       // the STA, or null for objects called on any thread
    std::vector<std::pair<const Connection*, std::uint32_t>> refs; // guarded by the table's lock
    std::uint64_t total = 0;

  private:
    std::mutex tokenLock_;
    MarshalToken token_;
};
using ExportPtr = std::shared_ptr<Export>;

class ExportTable
{
  public:
    // Exports the object of token to c with one reference; id names it in frames.
    HRESULT Add(MarshalToken&& token, Connection& c, std::uint64_t& id, bool& firstOnConnection);
    // The object id as exported to the process at the other end of c (through c or another
    // connection to it): a process reaches only the objects it was given.
    ExportPtr FindFor(std::uint64_t id, const Connection& c);
    void Release(const Connection& c, std::uint64_t id, std::uint32_t n);
    void DropConnection(const Connection& c);
    void Disconnect(const void* key);
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(lock_);
        return byId_.size();
    }

  private:
    // Removes e when nobody holds it any more (lock held); its token goes to dropped.
    void RemoveIfUnusedLocked(const ExportPtr& e, std::vector<MarshalToken>& dropped)
    {
        if (e->total != 0) return;
        byId_.erase(e->id);
        auto k = byKey_.find(e->key);
        if (k != byKey_.end() && k->second == e) byKey_.erase(k);
        dropped.push_back(e->TakeToken());
    }

    std::mutex lock_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, ExportPtr> byId_;
    std::unordered_map<const void*, ExportPtr> byKey_;
};

// The one table of this process.
ExportTable& Exports();

class Connection;
std::uint64_t PeerInstanceOf(const Connection& c);

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

struct Pending {
    bool done = false;
    HRESULT failure = S_OK;
    HANDLE event = nullptr; // set for a waiting STA
    Frame reply;
};

// The connections whose reader role this thread holds, innermost first.
struct RoleHold {
    Connection* conn = nullptr;
    std::uint64_t epoch = 0;
    RoleHold* outer = nullptr;
};

enum class Step { Continue, Lost, Dead };

class RemoteProxy;

class Connection : public std::enable_shared_from_this<Connection>
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit Connection(int fd) : fd_(fd), reader_(fd) {}
    ~Connection()
    {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Handshake();
    std::uint32_t PeerPid() const { return peerPid_; }
    std::uint64_t PeerInstance() const { return peerInstance_; }
    bool Dead() const { return dead_.load(std::memory_order_acquire); }

    // Sends a complete frame; false when the connection is (now) dead.
    bool Send(const std::vector<BYTE>& frame);
    // Sends a request (its call id is set here) and waits for the reply. S_OK with the reply,
    // or RPC_S_SERVER_UNAVAILABLE when the connection ended first.
    HRESULT Call(std::vector<BYTE>& frame, Frame& reply);
    // From now on threads of the connection's own read it.
    void EnsureBackground();
    // An accepted connection: handshake, then serve.
    void ServeAccepted();
    // Ends the connection.
    void Kill() { OnDead(); }

    // Watchdog: hands the reader role over when its holder runs a call for too long. True
    // while a call runs on the reading thread.
    bool CheckBusy(Clock::time_point now);

    // The proxy of object id of the peer, AddRef'd (a reference received in a frame).
    RemoteProxy* ProxyFor(std::uint64_t id, REFIID iid);
    void SendRelease(std::uint64_t id, std::uint32_t refs);
    std::mutex proxyLock;
    std::unordered_map<std::uint64_t, RemoteProxy*> proxies; // not counted

  private:
    // 1: a frame in body; 0: the connection ended, failed or stalled; -1: a malformed length.
    int ReadFrame(std::vector<BYTE>& body);
    Step Process(std::vector<BYTE>& body, RoleHold& hold);
    void Dispatch(Frame& f, std::vector<BYTE>& body, RoleHold& hold, Step& step);
    void HandleSystem(Frame& f);
    void ReplyFailure(std::uint32_t callId, HRESULT hr);
    void OnDead();
    void ServeLoop();
    // Reads frames until p is done; false when the role was lost (or the connection died).
    bool ReadUntil(Pending& p, RoleHold& hold);
    void TakeRoleLocked(RoleHold& hold)
    {
        roleHeld_ = true;
        hold.epoch = ++roleEpoch_;
    }
    void ReleaseRole(RoleHold& hold)
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (roleEpoch_ == hold.epoch && roleHeld_) {
            roleHeld_ = false;
            roleBusySince_ = Clock::time_point{};
            cv_.notify_all();
        }
    }
    void BeginBusy(RoleHold& hold);
    bool EndBusy(RoleHold& hold);
    void SpawnReaderLocked();

    const int fd_;
    std::uint32_t peerPid_ = 0;
    std::uint64_t peerInstance_ = 0;
    std::atomic<bool> dead_{false};

    std::mutex writeLock_;

    std::mutex lock_;
    std::condition_variable cv_;
    std::unordered_map<std::uint32_t, Pending*> pending_;
    std::uint32_t nextCallId_ = 0;
    bool roleHeld_ = false;
    std::uint64_t roleEpoch_ = 0;
    Clock::time_point roleBusySince_{}; // set while the role holder runs a call
    bool background_ = false;
    int followers_ = 0;

    // Used only by the holder of the reader role.
    win::local::FrameReader reader_;
};

// ---------------------------------------------------------------------------------------------
// Proxies of objects of other processes
// ---------------------------------------------------------------------------------------------

class RemoteProxy final : public ProxyManager
{
  public:
    RemoteProxy(ConnectionPtr conn, std::uint64_t id) : ProxyManager(true), conn_(std::move(conn)), id_(id) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_RemoteProxy || riid == dcs::IidOf<IAgileObject>::value) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        ProxyFactory factory = nullptr;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (void* p = FindLocked(riid)) {
                AddRef();
                *ppv = p;
                return S_OK;
            }
            factory = FindProxyFactory(riid);
            if (!factory) return E_NOINTERFACE;
            if (!KnownLocked(riid)) factory = nullptr;
        }
        if (!factory) {
            // Ask the object.
            const HRESULT hr = AskInterface(riid);
            if (FAILED(hr)) return hr;
            factory = FindProxyFactory(riid);
        }
        std::lock_guard<std::mutex> lock(lock_);
        if (void* p = FindLocked(riid)) {
            AddRef();
            *ppv = p;
            return S_OK;
        }
        ProxyBase* proxy = factory(this, riid);
        if (!proxy) return E_OUTOFMEMORY;
        proxies_.emplace_back(riid, proxy);
        AddRef();
        *ppv = proxy->Interface();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override;
    bool TryAddRef()
    {
        ULONG n = refs_.load();
        while (n != 0)
            if (refs_.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }
    void AddKnown(REFIID iid)
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!KnownLocked(iid)) known_.push_back(iid);
    }

    Connection& Conn() const { return *conn_; }
    const ConnectionPtr& ConnPtr() const { return conn_; }
    std::uint64_t Id() const { return id_; }
    std::uint32_t remoteRefs = 1; // references received for this proxy; guarded by the connection's proxyLock

  private:
    ~RemoteProxy()
    {
        for (auto& p : proxies_)
            delete p.second;
    }
    void* FindLocked(REFIID riid)
    {
        for (auto& p : proxies_)
            if (p.first == riid) return p.second->Interface();
        return nullptr;
    }
    bool KnownLocked(REFIID riid) const
    {
        for (const IID& k : known_)
            if (k == riid) return true;
        return false;
    }
    HRESULT AskInterface(REFIID riid);

    ConnectionPtr conn_;
    const std::uint64_t id_;
    std::atomic<ULONG> refs_{1};
    std::mutex lock_;
    std::vector<std::pair<IID, ProxyBase*>> proxies_;
    std::vector<IID> known_;
};

// The proxy behind p (AddRef'd), or null when p is no proxy of a remote object.
RemoteProxy* AsRemoteProxy(IUnknown* p);
// Replaces the objects of this process in v (also inside arrays) by pointers for the calling
// thread.
void ResolveValue(VARIANT& v);

// Object references in frames read from connection c.
class Resolver final : public VariantStreamObjects
{
  public:
    explicit Resolver(Connection& c) : c_(c) {}
    HRESULT WriteObject(IUnknown*, std::vector<BYTE>&) override { return E_NOTIMPL; }
    HRESULT ReadObject(const CLSID& classId, VariantStreamReader& in, VARTYPE vt, IUnknown** object) override;

    bool localRefs = false;
    HRESULT failure = S_OK;

  private:
    Connection& c_;
};

// Interface pointers written into frames for connection c.
class Exporter final : public VariantStreamObjects
{
  public:
    explicit Exporter(Connection& c) : c_(c) {}
    HRESULT WriteObject(IUnknown* object, std::vector<BYTE>& out) override;
    HRESULT ReadObject(const CLSID&, VariantStreamReader&, VARTYPE, IUnknown**) override { return E_FAIL; }
    // Gives back the references of a frame that was never sent.
    void Undo();

    IID nextIid = IID_NULL;
    std::vector<std::uint64_t> exported;

  private:
    Connection& c_;
};

} // namespace dcs::com::rpc
