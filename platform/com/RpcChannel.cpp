// The channel of cross-process COM: connections and the execution of calls (RpcChannel.h,
// RpcInternal.h, RpcFrame.h); the objects given to other processes are in RpcExports.cpp, the
// proxies of their objects in RpcProxies.cpp. The bytes travel on the framed local-socket
// connection of platform/win (LocalSocket.h: runtime directory, listening, peer check, frames
// with the size cap and the stall time-out).
//
// Divisions, in order:
//   the janitor          releases of objects, off the reading threads
//   connections          the reader role of a thread, an STA's reply event
//   runtime              this process's identity and connections; the watchdog
//   connection           handshake, sending, reading, the reader role, waited calls
//   incoming calls       running a call in its object's apartment, system calls
//   RemoteCall           a proxy's call: arguments out, results and error info back
//   listening            runtime directory, listener, connecting to another process
//
// Reading a connection. One thread at a time holds a connection's reader role and reads its
// frames: replies go to the waiting callers, releases to the export table, calls to the
// apartment of their object (an STA gets the call through its queue; MTA objects are called
// at once on the reading thread, which keeps the role while the call runs). A connection on
// which this process may receive calls (it accepted it, or exported an object over it) has
// threads of its own for this; on any other connection a calling thread reads its reply
// itself. A call that runs on the reading thread for longer than kStealAfter loses the role to
// another thread (the watchdog hands it over), so a slow or blocked call never stops the
// connection. A thread that runs a call and calls back over the same connection reads the
// answer itself, serving further calls as they come.
//
// A peer that closes or dies ends the connection: pending and later calls fail with
// RPC_S_SERVER_UNAVAILABLE, and every reference it held on objects of this process goes.
// A malformed frame ends that connection only.
#include "platform/com/RpcChannel.h"

#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

#include <dirent.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dcs::com::rpc
{
namespace
{

using Clock = std::chrono::steady_clock;

// A call running on the reading thread for longer than this gives the reader role away.
constexpr auto kStealAfter = std::chrono::milliseconds(20);
constexpr auto kWatchInterval = std::chrono::milliseconds(5);
constexpr int kHandshakeSeconds = 5;

std::uint64_t MakeInstance()
{
    std::uint64_t v = 0;
    while (v == 0) {
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
            v = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                (static_cast<std::uint64_t>(getpid()) << 32);
    }
    return v;
}

// --- the janitor: releases of objects, off the reading threads ----------------------------------

class Janitor
{
  public:
    void Post(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(lock_);
        tasks_.push_back(std::move(fn));
        if (!started_) {
            started_ = true;
            StartDetached("COM RPC release", [this] { Run(); });
        }
        cv_.notify_one();
    }

  private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            cv_.wait(lock, [this] { return !tasks_.empty(); });
            std::function<void()> fn = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool started_ = false;
};

Janitor& TheJanitor()
{
    static auto* j = new Janitor;
    return *j;
}

} // namespace

bool StartDetached(const char* name, std::function<void()> fn)
{
    try {
        std::thread([name, fn = std::move(fn)] {
            // A thread record, so that COM's per-thread state goes with the thread.
            dcs::win::SetThreadName(static_cast<DWORD>(-1), name);
            fn();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void DropToken(MarshalToken&& token)
{
    if (token.IsNull()) return;
    auto holder = std::make_shared<MarshalToken>(std::move(token));
    TheJanitor().Post([holder] { holder->Reset(); });
}

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

namespace
{

thread_local RoleHold* t_roles = nullptr;

struct RoleScope {
    explicit RoleScope(Connection* c) { hold.conn = c; }
    void Push()
    {
        hold.outer = t_roles;
        t_roles = &hold;
    }
    void Pop()
    {
        if (t_roles == &hold) t_roles = hold.outer;
    }
    RoleHold hold;
};

RoleHold* FindRole(const Connection* c)
{
    for (RoleHold* r = t_roles; r; r = r->outer)
        if (r->conn == c) return r;
    return nullptr;
}

// The auto-reset event an STA thread waits on for its replies.
struct ThreadEvent {
    ~ThreadEvent()
    {
        if (handle) CloseHandle(handle);
    }
    HANDLE Get()
    {
        if (!handle) handle = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        return handle;
    }
    HANDLE handle = nullptr;
};
thread_local ThreadEvent t_event;

bool OnSta()
{
    return CurrentApartmentType() == APTTYPE_STA;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Runtime: this process's identity, its listener and its connections
// ---------------------------------------------------------------------------------------------

namespace
{

struct Runtime {
    std::mutex lock;
    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    std::uint64_t instance = MakeInstance();
    bool dirDone = false;
    HRESULT dirResult = S_OK;
    std::string dir;
    std::string dirWhy;               // why dirResult failed
    std::vector<std::string> sockets; // listened on (one per runtime directory used)
    std::vector<ConnectionPtr> connections;
    std::vector<std::string> atExit;
};

Runtime& R()
{
    static auto* r = new Runtime;
    return *r;
}

void AddConnection(const ConnectionPtr& c)
{
    std::lock_guard<std::mutex> lock(R().lock);
    R().connections.push_back(c);
}

void RemoveConnection(const Connection* c)
{
    ConnectionPtr keep; // destroyed outside the lock
    std::lock_guard<std::mutex> lock(R().lock);
    auto& v = R().connections;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->get() == c) {
            keep = std::move(*it);
            v.erase(it);
            break;
        }
}

std::vector<ConnectionPtr> LiveConnections()
{
    std::lock_guard<std::mutex> lock(R().lock);
    return R().connections;
}

// --- watchdog ---------------------------------------------------------------------------------

struct Watchdog {
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<bool> idle{true};
    bool started = false;
};

Watchdog& W()
{
    static auto* w = new Watchdog;
    return *w;
}

void WatchLoop()
{
    Watchdog& w = W();
    int quiet = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.lock);
            w.cv.wait(lock, [&] { return !w.idle.load(); });
        }
        std::this_thread::sleep_for(kWatchInterval);
        bool busy = false;
        for (const ConnectionPtr& c : LiveConnections())
            busy = c->CheckBusy(Clock::now()) || busy;
        if (busy) {
            quiet = 0;
            continue;
        }
        if (++quiet < 200) continue;
        // Quiet for a second: sleep until the next call runs on a reading thread. A call that
        // started meanwhile is seen by the scan after the flag is set.
        w.idle.store(true);
        for (const ConnectionPtr& c : LiveConnections())
            if (c->CheckBusy(Clock::now())) w.idle.store(false);
        quiet = 0;
    }
}

void WakeWatchdog()
{
    Watchdog& w = W();
    if (!w.idle.load()) return;
    std::lock_guard<std::mutex> lock(w.lock);
    w.idle.store(false);
    if (!w.started) {
        w.started = true;
        StartDetached("COM RPC watchdog", WatchLoop);
    }
    w.cv.notify_one();
}

} // namespace

std::uint32_t SelfPid()
{
    return R().pid;
}

std::uint64_t SelfInstance()
{
    return R().instance;
}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

std::uint64_t PeerInstanceOf(const Connection& c)
{
    return c.PeerInstance();
}

bool Connection::Handshake()
{
    std::uint32_t credPid = 0;
    if (!win::local::PeerIsSameUser(fd_, credPid)) return false;
    timeval tv{kHandshakeSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<BYTE> hello;
    FrameWriter w(hello);
    w.Hello(SelfPid(), SelfInstance());
    w.Finish();
    if (!Send(hello)) return false;
    std::vector<BYTE> body;
    Frame f;
    if (ReadFrame(body) != 1 || !DecodeFrame(body.data(), body.size(), f, nullptr) || f.type != FrameType::Hello ||
        f.instance == 0 || f.instance == SelfInstance() || (credPid != 0 && credPid != f.pid))
        return false;
    peerPid_ = f.pid;
    peerInstance_ = f.instance;
    timeval none{0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return true;
}

bool Connection::Send(const std::vector<BYTE>& frame)
{
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(writeLock_);
        if (Dead()) return false;
        ok = win::local::SendAll(fd_, frame.data(), frame.size());
    }
    if (!ok) OnDead();
    return ok;
}

void Connection::SendRelease(std::uint64_t id, std::uint32_t refs)
{
    if (Dead() || refs == 0) return;
    std::vector<BYTE> frame;
    FrameWriter w(frame);
    w.Release({{id, refs}});
    w.Finish();
    Send(frame);
}

int Connection::ReadFrame(std::vector<BYTE>& body)
{
    using Result = win::local::FrameReader::Result;
    switch (reader_.Read(body)) {
    case Result::Frame:
        return 1;
    case Result::Malformed:
        return -1;
    default:
        return 0; // a stalled frame ends the connection as a closed one does
    }
}

void Connection::OnDead()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (dead_.load()) return;
        dead_.store(true, std::memory_order_release);
        for (auto& [id, p] : pending_) {
            p->failure = RPC_S_SERVER_UNAVAILABLE_HR;
            p->done = true;
            if (p->event) SetEvent(p->event);
        }
        pending_.clear();
        cv_.notify_all();
    }
    ::shutdown(fd_, SHUT_RDWR);
    Exports().DropConnection(*this);
    RemoveConnection(this);
}

void Connection::EnsureBackground()
{
    std::lock_guard<std::mutex> lock(lock_);
    if (background_ || dead_.load()) return;
    background_ = true;
    SpawnReaderLocked();
}

void Connection::SpawnReaderLocked()
{
    ++followers_; // counted until the thread runs, so that no second one is started for it
    auto self = shared_from_this();
    const bool started = StartDetached("COM RPC reader", [self] {
        {
            std::lock_guard<std::mutex> lock(self->lock_);
            --self->followers_;
        }
        self->ServeLoop();
    });
    if (!started) {
        // Nobody could read: the connection ends (its calls fail instead of waiting forever).
        --followers_;
        ::shutdown(fd_, SHUT_RDWR);
    }
}

void Connection::ServeAccepted()
{
    if (!Handshake()) {
        OnDead();
        return;
    }
    AddConnection(shared_from_this());
    {
        std::lock_guard<std::mutex> lock(lock_);
        background_ = true;
    }
    ServeLoop();
}

void Connection::ServeLoop()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<BYTE> body;
    bool spare = false;
    for (;;) {
        RoleScope role(this);
        {
            std::unique_lock<std::mutex> lock(lock_);
            while (roleHeld_ && !dead_.load()) {
                // One idle thread is enough; a thread that lost its role goes when another waits.
                if (spare && followers_ > 0) {
                    lock.unlock();
                    CoUninitialize();
                    return;
                }
                ++followers_;
                cv_.wait(lock);
                --followers_;
            }
            if (dead_.load()) break;
            TakeRoleLocked(role.hold);
        }
        role.Push();
        Step step = Step::Continue;
        while (step == Step::Continue) {
            const int r = ReadFrame(body);
            if (r <= 0) {
                OnDead();
                step = Step::Dead;
                break;
            }
            step = Process(body, role.hold);
        }
        role.Pop();
        if (step == Step::Dead) {
            ReleaseRole(role.hold);
            break;
        }
        spare = true;
    }
    CoUninitialize();
}

void Connection::BeginBusy(RoleHold& hold)
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (roleEpoch_ == hold.epoch) roleBusySince_ = Clock::now();
    }
    WakeWatchdog();
}

bool Connection::EndBusy(RoleHold& hold)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (roleEpoch_ != hold.epoch || !roleHeld_) return false;
    roleBusySince_ = Clock::time_point{};
    return true;
}

bool Connection::CheckBusy(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (!roleHeld_ || roleBusySince_ == Clock::time_point{}) return false;
    if (now - roleBusySince_ >= kStealAfter && !dead_.load()) {
        // The running call keeps its thread; reading goes on in another.
        ++roleEpoch_;
        roleHeld_ = false;
        roleBusySince_ = Clock::time_point{};
        background_ = true;
        if (followers_ == 0) SpawnReaderLocked();
        cv_.notify_all();
        return false;
    }
    return true;
}

HRESULT Connection::Call(std::vector<BYTE>& frame, Frame& reply)
{
    Pending p;
    const bool sta = OnSta();
    std::uint32_t id;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (dead_.load()) return RPC_S_SERVER_UNAVAILABLE_HR;
        do
            id = ++nextCallId_;
        while (id == 0 || pending_.count(id));
        if (sta) p.event = t_event.Get();
        pending_[id] = &p;
    }
    PatchU32(frame, FrameWriter::kCallIdOffset, id);
    if (sta) EnsureBackground();
    if (!Send(frame)) {
        std::lock_guard<std::mutex> lock(lock_);
        pending_.erase(id);
        return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    if (sta) {
        // Calls into this apartment are served while waiting.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(lock_);
                if (p.done) break;
            }
            const DWORD r = MsgWaitForMultipleObjects(1, &p.event, FALSE, INFINITE, QS_SENDMESSAGE);
            if (r == WAIT_OBJECT_0 + 1) {
                MSG m;
                PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
            } else if (r == WAIT_FAILED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    } else {
        // This thread holds the reader role while it runs a call of this connection: it reads
        // the answer itself.
        if (RoleHold* mine = FindRole(this)) {
            if (EndBusy(*mine)) {
                const bool kept = ReadUntil(p, *mine);
                if (kept) BeginBusy(*mine);
            }
        }
        std::unique_lock<std::mutex> lock(lock_);
        while (!p.done) {
            if (!roleHeld_ && !background_ && !dead_.load()) {
                RoleScope role(this);
                TakeRoleLocked(role.hold);
                lock.unlock();
                role.Push();
                const bool kept = ReadUntil(p, role.hold);
                role.Pop();
                if (kept) ReleaseRole(role.hold);
                lock.lock();
                continue;
            }
            cv_.wait(lock);
        }
    }
    std::lock_guard<std::mutex> lock(lock_);
    if (FAILED(p.failure)) return p.failure;
    reply = std::move(p.reply);
    return S_OK;
}

bool Connection::ReadUntil(Pending& p, RoleHold& hold)
{
    std::vector<BYTE> body;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (p.done) return true;
        }
        const int r = ReadFrame(body);
        if (r <= 0) {
            OnDead();
            ReleaseRole(hold);
            return false;
        }
        const Step step = Process(body, hold);
        if (step == Step::Dead) {
            ReleaseRole(hold);
            return false;
        }
        if (step == Step::Lost) return false;
    }
}

Step Connection::Process(std::vector<BYTE>& body, RoleHold& hold)
{
    Frame f;
    Resolver resolver(*this);
    if (!DecodeFrame(body.data(), body.size(), f, &resolver) || f.type == FrameType::Hello) {
        OnDead();
        return Step::Dead;
    }
    switch (f.type) {
    case FrameType::Reply: {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = pending_.find(f.callId);
        if (it == pending_.end()) break; // (a call that failed to send)
        Pending* p = it->second;
        pending_.erase(it);
        p->reply = std::move(f);
        if (SUCCEEDED(p->reply.hr) && FAILED(resolver.failure)) p->reply.hr = resolver.failure;
        p->reply.localRefs = resolver.localRefs;
        p->done = true;
        if (p->event) SetEvent(p->event);
        cv_.notify_all();
        break;
    }
    case FrameType::Release:
        for (const auto& r : f.releases)
            Exports().Release(*this, r.first, r.second);
        break;
    case FrameType::Request: {
        if (FAILED(resolver.failure)) {
            ReplyFailure(f.callId, resolver.failure);
            break;
        }
        f.localRefs = resolver.localRefs;
        Step step = Step::Continue;
        Dispatch(f, body, hold, step);
        return Dead() ? Step::Dead : step;
    }
    default:
        break;
    }
    return Dead() ? Step::Dead : Step::Continue;
}

void Connection::ReplyFailure(std::uint32_t callId, HRESULT hr)
{
    std::vector<BYTE> out;
    FrameWriter w(out);
    w.BeginReply(callId, hr);
    w.Finish();
    Send(out);
}

// ---------------------------------------------------------------------------------------------
// Running incoming calls
// ---------------------------------------------------------------------------------------------

namespace
{

class Callee final : public RemoteCallee
{
  public:
    Callee(Frame& request, const std::vector<BYTE>& body, Connection& c, FrameWriter& writer)
        : request_(request), body_(body), writer_(writer), exporter_(c)
    {
    }
    unsigned ArgCount() const override { return static_cast<unsigned>(request_.values.size()); }
    VARIANT* Arg(unsigned i) override
    {
        if (i >= request_.values.size() || request_.values[i].state != ValueState::Value) return nullptr;
        return &request_.values[i].v;
    }
    bool SameAsArg(unsigned i, const VARIANT& v) const override
    {
        if (i >= request_.values.size() || request_.values[i].state != ValueState::Value) return false;
        std::vector<BYTE> blob;
        if (FAILED(WriteVariantToBlob(&v, blob, CallStreamOptions(nullptr)))) return false; // holds an object
        const Value& in = request_.values[i];
        return blob.size() == in.size && std::memcmp(blob.data(), body_.data() + in.offset, in.size) == 0;
    }
    void PutAbsent() override
    {
        if (Full()) return;
        writer_.AddValue(nullptr, nullptr);
    }
    void PutUnchanged() override
    {
        if (Full()) return;
        writer_.AddUnchanged();
    }
    void Put(const VARIANT& v, REFIID objectIid) override
    {
        if (Full()) return;
        exporter_.nextIid = objectIid;
        const HRESULT hr = writer_.AddValue(&v, &exporter_);
        exporter_.nextIid = IID_NULL;
        if (FAILED(hr)) {
            if (SUCCEEDED(outFailure)) outFailure = hr;
            writer_.AddValue(nullptr, nullptr);
        }
    }
    HRESULT outFailure = S_OK;

  private:
    bool Full() const { return writer_.ValueCount() >= request_.values.size(); }

    Frame& request_;
    const std::vector<BYTE>& body_;
    FrameWriter& writer_;
    Exporter exporter_;
};

// Runs a call on the calling thread, which is in the object's apartment, and sends the reply.
void Execute(Connection& c, Export& e, Frame& f, const std::vector<BYTE>& body)
{
    std::vector<BYTE> out;
    FrameWriter writer(out);
    writer.BeginReply(f.callId, S_OK);
    HRESULT hr = S_OK;
    if (f.method == kQueryInterfaceMethod) {
        void* pv = nullptr;
        hr = FindRemoteStub(f.iid) ? UnmarshalInterface(e.CopyToken(), f.iid, &pv) : E_NOINTERFACE;
        if (SUCCEEDED(hr) && !pv) hr = RPC_E_DISCONNECTED;
        if (pv) static_cast<IUnknown*>(pv)->Release();
    } else if (RemoteStubFunction stub = FindRemoteStub(f.iid)) {
        void* target = nullptr;
        hr = UnmarshalInterface(e.CopyToken(), f.iid, &target);
        if (SUCCEEDED(hr) && !target) hr = RPC_E_DISCONNECTED;
        if (SUCCEEDED(hr)) {
            if (f.localRefs)
                for (Value& v : f.values)
                    if (v.state == ValueState::Value) ResolveValue(v.v);
            // The thread's own error info is kept aside; the call's goes to the caller.
            IErrorInfo* saved = nullptr;
            GetErrorInfo(0, &saved);
            Callee callee(f, body, c, writer);
            try {
                hr = stub(target, f.method, callee);
            } catch (...) {
                hr = RPC_E_SERVERFAULT;
            }
            static_cast<IUnknown*>(target)->Release();
            if (SUCCEEDED(hr) && FAILED(callee.outFailure)) hr = callee.outFailure;
            IErrorInfo* info = nullptr;
            GetErrorInfo(0, &info);
            SetErrorInfo(0, saved);
            if (saved) saved->Release();
            if (info) {
                GUID guid = GUID_NULL;
                BSTR source = nullptr, description = nullptr, helpFile = nullptr;
                DWORD context = 0;
                info->GetGUID(&guid);
                info->GetSource(&source);
                info->GetDescription(&description);
                info->GetHelpFile(&helpFile);
                info->GetHelpContext(&context);
                writer.AddError(&guid, context, source, description, helpFile);
                SysFreeString(source);
                SysFreeString(description);
                SysFreeString(helpFile);
                info->Release();
            }
        }
    } else {
        hr = E_NOINTERFACE;
    }
    writer.Finish();
    PatchU32(out, 9, static_cast<std::uint32_t>(hr)); // the reply's HRESULT
    c.Send(out);
}

// A call on its way to an STA; answers RPC_E_DISCONNECTED when the apartment ends first.
struct Incoming {
    Incoming(ConnectionPtr c, ExportPtr e, Frame&& f, std::vector<BYTE>&& body)
        : c(std::move(c)), e(std::move(e)), f(std::move(f)), body(std::move(body))
    {
    }
    ~Incoming()
    {
        if (ran) return;
        std::vector<BYTE> out;
        FrameWriter w(out);
        w.BeginReply(f.callId, RPC_E_DISCONNECTED);
        w.Finish();
        f.values.clear();
        c->Send(out);
    }
    void Run()
    {
        ran = true;
        Execute(*c, *e, f, body);
        f.values.clear(); // the arguments go while still in the apartment
    }
    ConnectionPtr c;
    ExportPtr e;
    Frame f;
    std::vector<BYTE> body;
    bool ran = false;
};

} // namespace

void Connection::Dispatch(Frame& f, std::vector<BYTE>& body, RoleHold& hold, Step& step)
{
    if (f.objectId == kSystemObject) {
        HandleSystem(f);
        return;
    }
    ExportPtr e = Exports().FindFor(f.objectId, *this);
    if (!e) {
        ReplyFailure(f.callId, RPC_E_DISCONNECTED);
        return;
    }
    if (e->home) {
        auto task = std::make_shared<Incoming>(shared_from_this(), e, std::move(f), std::move(body));
        body = std::vector<BYTE>();
        dcs::win::PostThreadCall(e->home->ThreadId(), [task] { task->Run(); });
        return; // when the post fails, the task answers RPC_E_DISCONNECTED as it goes
    }
    BeginBusy(hold);
    Execute(*this, *e, f, body);
    f.values.clear();
    if (!EndBusy(hold)) step = Step::Lost;
}

void Connection::HandleSystem(Frame& f)
{
    GUID clsid = GUID_NULL;
    HRESULT hr = S_OK;
    if (f.values.size() != 1 || f.values[0].state != ValueState::Value || f.values[0].v.vt != VT_BSTR ||
        !remote::GetGuid(&f.values[0].v, clsid))
        hr = RPC_E_INVALID_DATA;
    MarshalToken token;
    if (SUCCEEDED(hr)) {
        if (f.method == kGetClassObjectMethod) {
            bool lastUse = false;
            hr = FindLocalServerClassObject(clsid, token, lastUse);
            if (SUCCEEDED(hr) && lastUse) WithdrawClass(clsid);
        } else if (f.method == kGetActiveObjectMethod) {
            hr = FindLocalActiveObject(clsid, token);
        } else {
            hr = RPC_E_INVALIDMETHOD;
        }
    }
    std::uint64_t id = 0;
    bool first = false;
    if (SUCCEEDED(hr)) hr = token.IsNull() ? E_UNEXPECTED : Exports().Add(std::move(token), *this, id, first);
    if (FAILED(hr)) {
        ReplyFailure(f.callId, hr);
        return;
    }
    std::vector<BYTE> out;
    FrameWriter w(out);
    w.BeginReply(f.callId, S_OK);
    w.AddObjectRef({SelfPid(), SelfInstance(), id, IID_IUnknown});
    w.Finish();
    Send(out);
}

} // namespace dcs::com::rpc

// ---------------------------------------------------------------------------------------------
// RemoteCall
// ---------------------------------------------------------------------------------------------

namespace dcs::com
{
using namespace rpc;

struct RemoteCall::State {
    State(RemoteProxy* proxy, REFIID iid, unsigned method)
        : proxy(proxy), conn(proxy->ConnPtr()), writer(buffer), exporter(*conn)
    {
        buffer.reserve(256);
        writer.BeginRequest(0, proxy->Id(), iid, static_cast<std::uint16_t>(method));
    }
    ~State()
    {
        if (!sent) exporter.Undo();
    }
    RemoteProxy* proxy;
    ConnectionPtr conn;
    std::vector<BYTE> buffer;
    FrameWriter writer;
    Exporter exporter;
    Frame reply;
    bool sent = false;
    bool hasReply = false;
};

RemoteCall::RemoteCall(ProxyManager* manager, REFIID iid, unsigned method)
{
    static_assert(sizeof(State) <= sizeof(storage_), "RemoteCall storage too small");
    state_ = new (storage_) State(static_cast<RemoteProxy*>(manager), iid, method);
}

RemoteCall::~RemoteCall()
{
    state_->~State();
}

HRESULT RemoteCall::PutAbsent()
{
    return state_->writer.AddValue(nullptr, nullptr);
}

HRESULT RemoteCall::Put(const VARIANT& v, REFIID objectIid)
{
    if (state_->conn->Dead()) return RPC_S_SERVER_UNAVAILABLE_HR;
    state_->exporter.nextIid = objectIid;
    const HRESULT hr = state_->writer.AddValue(&v, &state_->exporter);
    state_->exporter.nextIid = IID_NULL;
    return hr;
}

HRESULT RemoteCall::Invoke()
{
    State& s = *state_;
    s.writer.Finish();
    s.sent = true;
    HRESULT hr = s.conn->Call(s.buffer, s.reply);
    if (FAILED(hr)) {
        SetErrorInfo(0, nullptr);
        return hr;
    }
    s.hasReply = true;
    if (s.reply.localRefs)
        for (Value& v : s.reply.values)
            if (v.state == ValueState::Value) ResolveValue(v.v);
    IErrorInfo* info = nullptr;
    if (s.reply.hasError) {
        ICreateErrorInfo* create = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&create))) {
            const ErrorRecord& e = s.reply.error;
            create->SetGUID(e.guid);
            create->SetHelpContext(e.helpContext);
            if (e.source.state == ValueState::Value) create->SetSource(e.source.v.bstrVal);
            if (e.description.state == ValueState::Value) create->SetDescription(e.description.v.bstrVal);
            if (e.helpFile.state == ValueState::Value) create->SetHelpFile(e.helpFile.v.bstrVal);
            create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
            create->Release();
        }
    }
    SetErrorInfo(0, info);
    if (info) info->Release();
    return s.reply.hr;
}

VARIANT* RemoteCall::Out(unsigned i)
{
    State& s = *state_;
    if (!s.hasReply || i >= s.reply.values.size() || s.reply.values[i].state != ValueState::Value) return nullptr;
    return &s.reply.values[i].v;
}

bool RemoteCall::Unchanged(unsigned i) const
{
    const State& s = *state_;
    return s.hasReply && i < s.reply.values.size() && s.reply.values[i].state == ValueState::Unchanged;
}

} // namespace dcs::com

namespace dcs::com::rpc
{

// ---------------------------------------------------------------------------------------------
// Runtime directory, listening, connecting
// ---------------------------------------------------------------------------------------------

namespace
{

void CleanUpAtExit()
{
    Runtime& r = R();
    std::vector<std::string> paths, sockets;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        paths = r.atExit;
        sockets = r.sockets;
    }
    for (const std::string& p : paths)
        RemoveOwnEntry(p);
    for (const std::string& p : sockets)
        unlink(p.c_str());
}

// Removes entries and sockets of processes that are gone.
void SweepDirectory(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* ent = readdir(d)) {
        const std::string name = ent->d_name;
        const std::string path = dir + "/" + name;
        std::uint32_t pid = 0;
        std::uint64_t instance = 0;
        if (name.rfind("proc-", 0) == 0 && name.size() > 10 && name.compare(name.size() - 5, 5, ".sock") == 0) {
            pid = static_cast<std::uint32_t>(std::strtoul(name.c_str() + 5, nullptr, 10));
        } else if ((name.rfind("class-", 0) == 0 || name.rfind("rot-", 0) == 0) &&
                   name.find(".lock") == std::string::npos && name.find(".tmp") == std::string::npos) {
            if (!ReadEntry(path, pid, instance)) continue;
        } else {
            continue;
        }
        if (pid != 0 && pid != SelfPid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlink(path.c_str());
    }
    closedir(d);
}

void AcceptLoop(int fd)
{
    win::local::AcceptConnections(fd, [](int c) {
        auto conn = std::make_shared<Connection>(c);
        if (!StartDetached("COM RPC reader", [conn] { conn->ServeAccepted(); })) conn->Kill();
    });
}

} // namespace

HRESULT RuntimeDirectory(std::string& dir)
{
    std::string why;
    return RuntimeDirectory(dir, why);
}

HRESULT RuntimeDirectory(std::string& dir, std::string& why)
{
    const std::string path = win::local::RuntimeDirectoryPath();
    Runtime& r = R();
    std::lock_guard<std::mutex> lock(r.lock);
    // A refused directory is looked at again next time: it may have been mended.
    if (!r.dirDone || r.dir != path || FAILED(r.dirResult)) {
        r.dirDone = true;
        r.dir = path;
        r.dirResult = win::local::PrepareRuntimeDirectory(path, r.dirWhy);
    }
    dir = r.dir;
    why = r.dirWhy;
    return r.dirResult;
}

HRESULT Listen(std::string& why)
{
    std::string dir;
    HRESULT hr = RuntimeDirectory(dir, why);
    if (FAILED(hr)) return hr;
    Runtime& r = R();
    std::lock_guard<std::mutex> lock(r.lock);
    const std::string path = dir + "/proc-" + std::to_string(r.pid) + ".sock";
    for (const std::string& s : r.sockets)
        if (s == path) return S_OK;
    int fd = -1;
    hr = win::local::ListenOn(path, fd, why); // (a socket left by an earlier process with this pid goes)
    if (FAILED(hr)) return hr;
    if (!StartDetached("COM RPC listener", [fd] { AcceptLoop(fd); })) {
        close(fd);
        unlink(path.c_str());
        why = "No thread can be started to accept connections.";
        return E_OUTOFMEMORY;
    }
    if (r.sockets.empty()) std::atexit(CleanUpAtExit);
    r.sockets.push_back(path);
    SweepDirectory(dir);
    return S_OK;
}

HRESULT ConnectTo(std::uint32_t pid, std::uint64_t instance, ConnectionPtr& out)
{
    out.reset();
    for (const ConnectionPtr& c : LiveConnections())
        if (c->PeerInstance() == instance && c->PeerPid() == pid && !c->Dead()) {
            out = c;
            return S_OK;
        }
    std::string dir;
    HRESULT hr = RuntimeDirectory(dir);
    if (FAILED(hr)) return hr;
    const std::string path = dir + "/proc-" + std::to_string(pid) + ".sock";
    int fd = -1;
    hr = win::local::ConnectTo(path, fd);
    if (FAILED(hr)) return hr;
    auto conn = std::make_shared<Connection>(fd);
    if (!conn->Handshake() || conn->PeerInstance() != instance) {
        conn->Kill();
        return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    AddConnection(conn);
    out = conn;
    return S_OK;
}

HRESULT SystemCall(const ConnectionPtr& c, std::uint16_t method, REFCLSID clsid, IUnknown** out)
{
    *out = nullptr;
    std::vector<BYTE> frame;
    FrameWriter w(frame);
    w.BeginRequest(0, kSystemObject, IID_NULL, method);
    const std::string text = GuidToString(clsid);
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
    if (!b) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < text.size(); ++i)
        b[i] = static_cast<OLECHAR>(text[i]);
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = b;
    w.AddValue(&v, nullptr);
    SysFreeString(b);
    w.Finish();
    Frame reply;
    HRESULT hr = c->Call(frame, reply);
    if (FAILED(hr)) return hr;
    if (FAILED(reply.hr)) return reply.hr;
    if (reply.values.size() != 1 || reply.values[0].state != ValueState::Value || reply.values[0].v.vt != VT_UNKNOWN ||
        !reply.values[0].v.punkVal)
        return RPC_E_INVALID_DATA;
    *out = reply.values[0].v.punkVal;
    reply.values[0].v.punkVal = nullptr;
    reply.values[0].v.vt = VT_EMPTY;
    return S_OK;
}

std::size_t ExportedObjectCount()
{
    return Exports().Count();
}

void DisconnectRemoteClients(IUnknown* identity)
{
    Exports().Disconnect(identity);
}

void RemoveAtExit(const std::string& path)
{
    std::lock_guard<std::mutex> lock(R().lock);
    for (const std::string& p : R().atExit)
        if (p == path) return;
    R().atExit.push_back(path);
}

} // namespace dcs::com::rpc
