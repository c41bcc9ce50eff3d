/*
 * Keeps the list of sinks advised on an object's outgoing interface and hands out enumerators over
 * sinks and connection points. Advise stores one counted interface pointer under a cookie, and
 * Unadvise takes it out by that cookie and releases it. Enumerators work on a copy with references
 * of its own, so later changes to the list do not reach them. A connection point has no count
 * itself: its references are counted on the owner, so holding one, or an enumerator of them, keeps
 * the whole object alive.
 */
#include "platform/com/ConnectionPoints.h"

#include <algorithm>

namespace dcs::com
{
namespace
{

// Enumerates a snapshot of interface pointers (each held with a reference).
template <class Itf, class Item> class Enumerator : public ComObject<Enumerator<Itf, Item>, Itf>
{
  public:
    // Takes over one reference per item; the caller must have called AddRef on each, and the
    // destructor gives them back.
    explicit Enumerator(std::vector<Item> items) : items_(std::move(items)) {}
    ~Enumerator() override
    {
        for (auto& i : items_)
            Unknown(i)->Release();
    }

    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override
    {
        // The caller may omit fetched only when asking for at most one item, since the return
        // value then tells whether it came.
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        std::lock_guard<std::mutex> lock(lock_);
        // With 3 items and pos_ at 2, a request for 2 copies one item, reports 1 fetched and
        // returns S_FALSE. The caller owns the reference added to each copied item.
        for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
            out[n] = items_[pos_];
            Unknown(out[n])->AddRef();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        std::lock_guard<std::mutex> lock(lock_);
        const std::size_t left = items_.size() - pos_;
        // Capped so that pos_ never passes the end: with 3 items and pos_ at 1, skipping 5 moves
        // to 3 and returns S_FALSE.
        pos_ += std::min<std::size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        std::lock_guard<std::mutex> lock(lock_);
        pos_ = 0;
        return S_OK;
    }
    HRESULT Clone(Itf** ppEnum) override
    {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<Item> copy;
        std::size_t pos;
        {
            std::lock_guard<std::mutex> lock(lock_);
            copy = items_;
            pos = pos_;
        }
        // Works outside the lock because items_ does not change after construction and this
        // enumerator's own references keep the items alive.
        for (auto& i : copy)
            Unknown(i)->AddRef();
        Enumerator* e = nullptr;
        const HRESULT hr = Enumerator::Create(&e, std::move(copy));
        if (FAILED(hr)) return hr;
        // No lock is needed on the clone, which no other thread can know yet. The reference from
        // Create passes to the caller.
        e->pos_ = pos;
        *ppEnum = e;
        return S_OK;
    }

  private:
    // These overloads let the one template count references for both item types.
    static IUnknown* Unknown(const CONNECTDATA& d) { return d.pUnk; }
    static IUnknown* Unknown(IConnectionPoint* p) { return p; }

    std::mutex lock_;
    std::vector<Item> items_;
    std::size_t pos_ = 0;
};

using ConnectionsEnum = Enumerator<IEnumConnections, CONNECTDATA>;
using PointsEnum = Enumerator<IEnumConnectionPoints, IConnectionPoint*>;

} // namespace

ConnectionPoint::ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container, REFIID iid)
    : owner_(owner), container_(container), iid_(iid)
{
}

ConnectionPoint::~ConnectionPoint()
{
    for (auto& s : sinks_)
        s.pUnk->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
    *ppv = static_cast<IConnectionPoint*>(this);
    // The pointer returned is the connection point, but the reference is taken on the owner that
    // contains it.
    owner_->AddRef();
    return S_OK;
}

ULONG ConnectionPoint::AddRef()
{
    return owner_->AddRef();
}
ULONG ConnectionPoint::Release()
{
    return owner_->Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID)
{
    if (!pIID) return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC)
{
    if (!ppCPC) return E_POINTER;
    container_->AddRef();
    *ppCPC = container_;
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    if (!pdwCookie) return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink) return E_POINTER;
    void* sink = nullptr;
    // Asked before the lock is taken, so the sink's code never runs under it. The reference
    // obtained here is the one the list keeps.
    if (FAILED(pUnkSink->QueryInterface(iid_, &sink)) || !sink) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> lock(lock_);
    // Zero is skipped when the counter wraps, so it is never a valid cookie: after 0xFFFFFFFF
    // comes 1.
    do
        ++lastCookie_;
    while (lastCookie_ == 0);
    sinks_.push_back({static_cast<IUnknown*>(sink), lastCookie_});
    *pdwCookie = lastCookie_;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie)
{
    IUnknown* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it =
            std::find_if(sinks_.begin(), sinks_.end(), [&](const CONNECTDATA& d) { return d.dwCookie == dwCookie; });
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        // The list's reference moves to this local, so erasing the entry leaves exactly one
        // Release to do.
        sink = it->pUnk;
        sinks_.erase(it);
    }
    sink->Release(); // outside the lock: the sink's release may call back
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<CONNECTDATA> copy;
    {
        std::lock_guard<std::mutex> lock(lock_);
        copy = sinks_;
        // Counted while still locked; otherwise an Unadvise on another thread could release a sink
        // between the copy and its AddRef.
        for (auto& d : copy)
            d.pUnk->AddRef();
    }
    return ConnectionsEnum::CreateObject(nullptr, IID_IEnumConnections, reinterpret_cast<void**>(ppEnum),
                                         std::move(copy));
}

std::size_t ConnectionPoint::Count() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return sinks_.size();
}

HRESULT FindConnectionPointIn(std::initializer_list<ConnectionPoint*> points, REFIID riid, IConnectionPoint** ppCP)
{
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    for (ConnectionPoint* p : points)
        if (p->Iid() == riid) {
            p->AddRef();
            *ppCP = p;
            return S_OK;
        }
    return CONNECT_E_NOCONNECTION;
}

HRESULT EnumConnectionPointsOf(std::initializer_list<ConnectionPoint*> points, IEnumConnectionPoints** ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<IConnectionPoint*> items;
    for (ConnectionPoint* p : points) {
        // Each reference lands on the point's owner and is given back when the enumerator is
        // destroyed.
        p->AddRef();
        items.push_back(p);
    }
    return PointsEnum::CreateObject(nullptr, IID_IEnumConnectionPoints, reinterpret_cast<void**>(ppEnum),
                                    std::move(items));
}

} // namespace dcs::com
