// The objects this process has given to other processes: the export table (which peer holds how
// many references to which object) and the writing of interface pointers into frames.
#include "platform/com/RpcChannel.h"

#include <algorithm>

namespace dcs::com::rpc
{

// Keeps the table of objects lent to other processes and writes interface pointers into frames.
// WriteObject sends a peer's own object back as its original id; it marshals other objects into a
// token and has the table's Add count one reference for the connection, which Undo can take back.
// Peers' references later go through Release, DropConnection or Disconnect. The two maps, by
// identity and by id, are shared under one lock, and tokens to be dropped are carried out of the
// locked block first.
ExportTable& Exports()
{
    // Never deleted, so the table can still be used while static objects are destroyed at process
    // exit.
    static auto* t = new ExportTable;
    return *t;
}

HRESULT Exporter::WriteObject(IUnknown* object, std::vector<BYTE>& out)
{
    ObjectRef ref;
    if (RemoteProxy* rp = AsRemoteProxy(object)) {
        // Compares process instances, not connections, so a proxy obtained over another connection
        // to the same process also counts as the receiver's own object.
        const bool peers = rp->Conn().PeerInstance() == c_.PeerInstance();
        if (peers) {
            // An object of the receiver goes back home.
            ref.pid = c_.PeerPid();
            ref.instance = c_.PeerInstance();
            ref.id = rp->Id();
            ref.iid = nextIid == IID_NULL ? IID_IUnknown : nextIid;
            rp->Release();
            AppendObjectRef(out, ref);
            return S_OK;
        }
        rp->Release();
        // An object of a third process: this process serves it on (its proxy is exported).
    }
    // This IID only travels in the reference; the token below is marshalled for IUnknown either
    // way. Without a given IID, an object that answers IDispatch is announced as such.
    IID iid = nextIid;
    if (iid == IID_NULL) {
        void* pv = nullptr;
        iid = SUCCEEDED(object->QueryInterface(IID_IDispatch, &pv)) && pv ? IID_IDispatch : IID_IUnknown;
        if (pv) static_cast<IUnknown*>(pv)->Release();
    }
    MarshalToken token;
    HRESULT hr = MarshalInterface(object, IID_IUnknown, token);
    if (FAILED(hr)) return hr;
    std::uint64_t id = 0;
    bool first = false;
    hr = Exports().Add(std::move(token), c_, id, first);
    if (FAILED(hr)) return hr;
    if (first) c_.EnsureBackground();
    // One entry per counted reference: an object written twice appears twice here, and Undo then
    // gives back both.
    exported.push_back(id);
    ref.pid = SelfPid();
    ref.instance = SelfInstance();
    ref.id = id;
    ref.iid = iid;
    AppendObjectRef(out, ref);
    return S_OK;
}

void Exporter::Undo()
{
    for (std::uint64_t id : exported)
        Exports().Release(c_, id, 1);
    exported.clear();
}

HRESULT ExportTable::Add(MarshalToken&& token, Connection& c, std::uint64_t& id, bool& firstOnConnection)
{
    firstOnConnection = false;
    ApartmentPtr home = token.HomeApartment();
    // The key decides whether two tokens mean the same object. If the unmarshalling below fails,
    // the token's own key stays in use.
    const void* key = token.IdentityKey();
    if (!home) {
        // Called on any thread: its identity is the answer to IUnknown.
        void* pv = nullptr;
        MarshalToken copy = token.Copy();
        if (SUCCEEDED(UnmarshalInterface(std::move(copy), IID_IUnknown, &pv)) && pv) {
            key = pv;
            static_cast<IUnknown*>(pv)->Release(); // the token keeps the object
        }
    }
    std::vector<MarshalToken> dropped;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (c.Dead()) return RPC_S_SERVER_UNAVAILABLE_HR;
        ExportPtr e;
        auto it = byKey_.find(key);
        // An export whose home apartment has ended is not reused: the object gets a new id, and
        // the key then leads to the new export.
        if (it != byKey_.end() && !(it->second->home && !it->second->home->Alive())) {
            e = it->second;
            dropped.push_back(std::move(token));
        } else {
            e = std::make_shared<Export>(nextId_++, key, std::move(token), home);
            byKey_[key] = e;
            byId_[e->id] = e;
        }
        bool found = false;
        for (auto& r : e->refs)
            if (r.first == &c) {
                ++r.second;
                found = true;
            }
        // Example: two Adds over connection A and one over B leave A with 2, B with 1 and total 3;
        // firstOnConnection is true for the first Add of each.
        if (!found) e->refs.emplace_back(&c, 1);
        ++e->total;
        id = e->id;
        firstOnConnection = !found;
    }
    for (auto& t : dropped)
        DropToken(std::move(t));
    return S_OK;
}

ExportPtr ExportTable::FindFor(std::uint64_t id, const Connection& c)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return nullptr;
    // A reference held over any connection of the same peer process is enough, as a process may
    // name an object on a different connection from the one that received it.
    const std::uint64_t peer = PeerInstanceOf(c);
    for (const auto& r : it->second->refs)
        if (r.first == &c || PeerInstanceOf(*r.first) == peer) return it->second;
    return nullptr;
}

void ExportTable::Release(const Connection& c, std::uint64_t id, std::uint32_t n)
{
    std::vector<MarshalToken> dropped;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = byId_.find(id);
        if (it == byId_.end()) return;
        ExportPtr e = it->second;
        for (auto r = e->refs.begin(); r != e->refs.end(); ++r) {
            if (r->first != &c) continue;
            // A peer cannot give back more than it got.
            const std::uint32_t take = std::min(n, r->second);
            r->second -= take;
            e->total -= take;
            if (r->second == 0) e->refs.erase(r);
            break;
        }
        RemoveIfUnusedLocked(e, dropped);
    }
    for (auto& t : dropped)
        DropToken(std::move(t));
}

void ExportTable::DropConnection(const Connection& c)
{
    std::vector<MarshalToken> dropped;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Collected first, because removing exports from byId_ inside the loop would invalidate
        // its iterator.
        std::vector<ExportPtr> touched;
        for (auto& [id, e] : byId_) {
            for (auto r = e->refs.begin(); r != e->refs.end(); ++r)
                if (r->first == &c) {
                    e->total -= r->second;
                    e->refs.erase(r);
                    touched.push_back(e);
                    break;
                }
        }
        for (auto& e : touched)
            RemoveIfUnusedLocked(e, dropped);
    }
    for (auto& t : dropped)
        DropToken(std::move(t));
}

void ExportTable::Disconnect(const void* key)
{
    MarshalToken dropped;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = byKey_.find(key);
        if (it == byKey_.end()) return;
        ExportPtr e = it->second;
        byKey_.erase(it);
        // With both entries gone, FindFor no longer finds the id and a late Release for it returns
        // without effect, whatever references peers still hold.
        byId_.erase(e->id);
        dropped = e->TakeToken();
    }
    // Released here: CoDisconnectObject runs in the object's apartment.
}

} // namespace dcs::com::rpc
