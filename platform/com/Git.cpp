// The global interface table: one per process, agile.
#include "platform/com/ComInternal.h"

#include <mutex>
#include <vector>

namespace dcs::com
{
namespace
{

// Each entry keeps a marshal token instead of an interface pointer, so a pointer registered in one
// apartment can be fetched from another: every fetch unmarshals a copy of the token on the calling
// thread. lock_ guards entries_ and lastCookie_ and is held only for table work, never while
// marshaling or unmarshaling.
class GlobalInterfaceTable final : public IGlobalInterfaceTable, public IAgileObject
{
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable)
            *ppv = static_cast<IGlobalInterfaceTable*>(this);
        else if (riid == dcs::IidOf<IAgileObject>::value)
            *ppv = static_cast<IAgileObject*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    // One object for the life of the process.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override
    {
        if (!pUnk || !pdwCookie) return E_POINTER;
        *pdwCookie = 0;
        void* pv = nullptr;
        HRESULT hr = pUnk->QueryInterface(riid, &pv);
        if (FAILED(hr)) return hr;
        MarshalToken token;
        hr = MarshalInterface(static_cast<IUnknown*>(pv), riid, token);
        // The pointer from QueryInterface was needed only to build the token, so it is released
        // before hr is tested, whether marshaling worked or not.
        static_cast<IUnknown*>(pv)->Release();
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(lock_);
        // The DWORD wraps, so the loop skips 0, which is what the caller's cookie holds after a
        // failed registration: 0xFFFFFFFF is followed by 1.
        do
            ++lastCookie_;
        while (lastCookie_ == 0);
        entries_.push_back({lastCookie_, riid, std::move(token)});
        *pdwCookie = lastCookie_;
        return S_OK;
    }

    HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) override
    {
        // Declared before the lock guard and so destroyed after it: the moved-out token dies once
        // the mutex is free.
        MarshalToken dropped; // released outside the lock
        std::lock_guard<std::mutex> lock(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->cookie == dwCookie) {
                dropped = std::move(it->token);
                entries_.erase(it);
                return S_OK;
            }
        return E_INVALIDARG;
    }

    HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        MarshalToken token;
        IID registered = IID_NULL;
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (auto& e : entries_)
                if (e.cookie == dwCookie) {
                    // A copy leaves the entry usable for further fetches until it is revoked.
                    token = e.token.Copy();
                    registered = e.iid;
                }
        }
        // IID_NULL still standing here means that no entry matched the cookie.
        if (registered == IID_NULL) return E_INVALIDARG;
        if (riid == registered) return UnmarshalInterface(std::move(token), riid, ppv);
        void* pv = nullptr;
        // The token was made for the registered interface, so that one is unmarshaled first and
        // then asked for riid; the intermediate reference is dropped either way.
        HRESULT hr = UnmarshalInterface(std::move(token), registered, &pv);
        if (FAILED(hr)) return hr;
        hr = static_cast<IUnknown*>(pv)->QueryInterface(riid, ppv);
        static_cast<IUnknown*>(pv)->Release();
        return hr;
    }

  private:
    struct Entry {
        DWORD cookie;
        IID iid;
        MarshalToken token;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
    DWORD lastCookie_ = 0;
};

} // namespace

HRESULT GetGlobalInterfaceTable(REFIID riid, void** ppv)
{
    // Initialization of a function static runs once even with racing callers. The object is never
    // deleted, which is why AddRef and Release can return constants.
    static auto* git = new GlobalInterfaceTable;
    return git->QueryInterface(riid, ppv);
}

} // namespace dcs::com
