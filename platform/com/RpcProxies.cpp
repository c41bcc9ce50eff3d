// Proxies of objects of other processes, and the object references read from frames: a
// reference to an object of the peer becomes its proxy, one to an object of this process
// becomes the right pointer for the thread that uses it.
#include "platform/com/RpcChannel.h"

namespace dcs::com::rpc
{

ULONG RemoteProxy::Release()
{
    const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n != 0) return n;
    std::uint32_t refs = 0;
    {
        std::lock_guard<std::mutex> lock(conn_->proxyLock);
        auto it = conn_->proxies.find(id_);
        if (it != conn_->proxies.end() && it->second == this) conn_->proxies.erase(it);
        refs = remoteRefs;
    }
    conn_->SendRelease(id_, refs);
    delete this;
    return 0;
}

HRESULT RemoteProxy::AskInterface(REFIID riid)
{
    std::vector<BYTE> frame;
    FrameWriter w(frame);
    w.BeginRequest(0, id_, riid, kQueryInterfaceMethod);
    w.Finish();
    Frame reply;
    const HRESULT hr = conn_->Call(frame, reply);
    if (FAILED(hr)) return hr;
    if (SUCCEEDED(reply.hr)) AddKnown(riid);
    return reply.hr;
}

RemoteProxy* AsRemoteProxy(IUnknown* p)
{
    void* pv = nullptr;
    if (!p || FAILED(p->QueryInterface(IID_RemoteProxy, &pv)) || !pv) return nullptr;
    return static_cast<RemoteProxy*>(static_cast<ProxyManager*>(static_cast<IUnknown*>(pv)));
}

RemoteProxy* Connection::ProxyFor(std::uint64_t id, REFIID iid)
{
    RemoteProxy* m = nullptr;
    {
        std::lock_guard<std::mutex> lock(proxyLock);
        auto it = proxies.find(id);
        if (it != proxies.end() && it->second->TryAddRef()) {
            m = it->second;
            ++m->remoteRefs;
        } else {
            m = new RemoteProxy(shared_from_this(), id);
            proxies[id] = m;
        }
    }
    m->AddKnown(iid);
    return m;
}

namespace
{

// An object of this process named in a frame, until the frame reaches the thread that uses
// it: there it becomes the right pointer for that thread's apartment (ResolveValue).
class LocalRef final : public IUnknown
{
  public:
    explicit LocalRef(MarshalToken&& t) : token(std::move(t)) {}
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_LocalRef) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG Release() override
    {
        const ULONG n = refs_.fetch_sub(1) - 1;
        if (n == 0) delete this;
        return n;
    }
    MarshalToken token;

  private:
    ~LocalRef() { DropToken(std::move(token)); }
    std::atomic<ULONG> refs_{1};
};

void ResolvePointer(IUnknown*& p, bool dispatch)
{
    if (!p) return;
    void* pv = nullptr;
    if (FAILED(p->QueryInterface(IID_LocalRef, &pv)) || !pv) return;
    auto* ref = static_cast<LocalRef*>(static_cast<IUnknown*>(pv));
    void* resolved = nullptr;
    UnmarshalInterface(std::move(ref->token), dispatch ? IID_IDispatch : IID_IUnknown, &resolved);
    ref->Release(); // the QueryInterface above
    p->Release();   // the value's reference
    p = static_cast<IUnknown*>(resolved);
}

} // namespace

// Replaces the objects of this process in v (also inside arrays) by pointers for the calling
// thread.
void ResolveValue(VARIANT& v)
{
    if (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) {
        ResolvePointer(v.punkVal, v.vt == VT_DISPATCH);
        return;
    }
    if (!(v.vt & VT_ARRAY) || (v.vt & VT_BYREF) || !v.parray) return;
    const VARTYPE elem = v.vt & VT_TYPEMASK;
    if (elem != VT_UNKNOWN && elem != VT_DISPATCH && elem != VT_VARIANT) return;
    SAFEARRAY* psa = v.parray;
    if (!psa->pvData) return;
    std::size_t count = 1;
    for (USHORT i = 0; i < psa->cDims; ++i)
        count *= psa->rgsabound[i].cElements;
    auto* base = static_cast<BYTE*>(psa->pvData);
    for (std::size_t i = 0; i < count; ++i) {
        void* cell = base + i * psa->cbElements;
        if (elem == VT_VARIANT)
            ResolveValue(*static_cast<VARIANT*>(cell));
        else
            ResolvePointer(*static_cast<IUnknown**>(cell), elem == VT_DISPATCH);
    }
}

HRESULT Resolver::ReadObject(const CLSID& classId, VariantStreamReader& in, VARTYPE vt, IUnknown** object)
{
    *object = nullptr;
    ObjectRef ref;
    if (classId != kObjectRefClass || !ReadObjectRef(in, ref) || ref.id == kSystemObject || ref.iid == IID_NULL)
        return E_FAIL;
    if (ref.pid == c_.PeerPid() && ref.instance == c_.PeerInstance()) {
        RemoteProxy* m = c_.ProxyFor(ref.id, ref.iid);
        if (vt == VT_DISPATCH) m->AddKnown(IID_IDispatch);
        void* pv = nullptr;
        const HRESULT hr = m->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &pv);
        m->Release();
        if (FAILED(hr)) return E_FAIL;
        *object = static_cast<IUnknown*>(pv);
        return S_OK;
    }
    if (ref.pid == SelfPid() && ref.instance == SelfInstance()) {
        ExportPtr e = Exports().FindFor(ref.id, c_);
        MarshalToken token;
        if (e) token = e->CopyToken();
        if (token.IsNull()) {
            // The object was disconnected meanwhile: the call fails, the connection stays.
            if (SUCCEEDED(failure)) failure = RPC_E_DISCONNECTED;
            return S_OK;
        }
        *object = new LocalRef(std::move(token));
        localRefs = true;
        return S_OK;
    }
    return E_FAIL;
}

} // namespace dcs::com::rpc
