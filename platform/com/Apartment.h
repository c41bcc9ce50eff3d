// Apartments and the in-process marshaling between them.
//
// Moving an interface pointer to another apartment takes two steps: MarshalInterface on the
// thread that holds the pointer gives a MarshalToken; UnmarshalInterface on the receiving
// thread turns the token into a pointer for the receiver's apartment: the object itself
// when the receiver is the object's apartment (or the object is agile, or lives in the MTA),
// otherwise a proxy.
//
// An object of an STA that is marshaled gets a stub: the record of the object's interfaces
// that COM holds (with references) for proxies. The stub's references are released in the
// object's apartment when the last proxy, token or global-table entry lets go, when
// CoDisconnectObject cuts it, or when the apartment ends.
//
// A proxy's call runs through Stub::Invoke: on the STA's thread directly, from any other
// thread as a thread call through the STA's message queue (platform/win Messages.h) for which
// the caller waits. The call's error info travels back with it.
#pragma once

#include "platform/com/Com.h"

#include <functional>
#include <memory>

namespace dcs::com
{

class Apartment;
class Stub;

// The identity of a proxy (its IUnknown): for an object of another apartment of this process,
// or (IsRemote) for an object of another process (RpcChannel.h). It keeps the interface
// proxies it made.
class ProxyManager : public IUnknown
{
  public:
    explicit ProxyManager(bool remote) : remote_(remote) {}
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;
    bool IsRemote() const { return remote_; }

  protected:
    ~ProxyManager() = default;

  private:
    const bool remote_;
};

// An interface pointer on its way between apartments; releases what it holds unless
// unmarshaled. Move-only.
class MarshalToken
{
  public:
    MarshalToken() = default;
    MarshalToken(MarshalToken&& other) noexcept;
    MarshalToken& operator=(MarshalToken&& other) noexcept;
    MarshalToken(const MarshalToken&) = delete;
    MarshalToken& operator=(const MarshalToken&) = delete;
    ~MarshalToken();

    bool IsNull() const { return !direct_ && !stub_; }
    // A second token for the same pointer (the global interface table hands out copies).
    MarshalToken Copy() const;
    void Reset();
    // The single-threaded apartment the object lives in, or nullptr when it may be called from
    // any thread (an agile or free-threaded object).
    std::shared_ptr<Apartment> HomeApartment() const;
    // A value naming the object (the same for every token of one object while it lives); for
    // comparisons only.
    const void* IdentityKey() const;

  private:
    friend HRESULT MarshalInterface(IUnknown* p, REFIID iid, MarshalToken& token);
    friend HRESULT UnmarshalInterface(MarshalToken&& token, REFIID iid, void** ppv);
    IUnknown* direct_ = nullptr; // agile or free-threaded object, AddRef'd
    std::shared_ptr<Stub> stub_; // object of an STA (one external reference held)
    IID iid_ = IID_NULL;
};

// On the thread that may use p: a token for p's interface iid (p must be that interface).
// A null p gives a null token.
HRESULT MarshalInterface(IUnknown* p, REFIID iid, MarshalToken& token);
// On the receiving thread: the interface iid, right for the calling thread's apartment, and
// consumes the token. A null token gives S_OK and nullptr. RPC_E_DISCONNECTED when the
// object's apartment ended or the object was disconnected.
HRESULT UnmarshalInterface(MarshalToken&& token, REFIID iid, void** ppv);

// True when the object is agile: it answers IID_IMarshal (the free-threaded marshaler) or
// IID_IAgileObject.
bool IsAgile(IUnknown* p);

// Proxies. Every interface proxy belongs to a proxy manager: the one of a stub (another
// apartment) or of an object in another process.
class ProxyBase
{
  public:
    ProxyBase(ProxyManager* manager, REFIID iid) : manager_(manager), iid_(iid) {}
    ProxyBase(const ProxyBase&) = delete;
    ProxyBase& operator=(const ProxyBase&) = delete;
    virtual ~ProxyBase() = default;
    // The interface pointer the proxy gives out.
    virtual IUnknown* Interface() = 0;

  protected:
    // Runs call(target) in the object's apartment, where target is the object's interface
    // iid_. Handles the thread switch, the disconnected state (RPC_E_DISCONNECTED), exceptions
    // from the object (RPC_E_SERVERFAULT) and moves the call's error info to the caller.
    // Direct when the calling thread is the object's STA. E_NOTIMPL for the proxy of an
    // object in another process: such calls go by method number (Proxy.h).
    HRESULT Invoke(const std::function<HRESULT(IUnknown* target)>& call);
    // True when the calling thread is the object's STA thread (no marshaling needed); false
    // for an object in another process.
    bool CallerIsHome() const;
    // The object's interface iid_ (valid on the object's thread only), nullptr when
    // disconnected or in another process.
    IUnknown* HomeTarget() const;
    bool IsRemote() const { return manager_->IsRemote(); }

    ProxyManager* manager_;
    const IID iid_;
};

using ProxyFactory = ProxyBase* (*)(ProxyManager* manager, REFIID iid);
// Makes the interface iid available across apartments through proxies made by factory.
void RegisterProxyFactory(REFIID iid, ProxyFactory factory);
ProxyFactory FindProxyFactory(REFIID iid);

// Reference counting of the manager, for interface proxies.
ULONG ProxyAddRef(ProxyManager* manager);
ULONG ProxyRelease(ProxyManager* manager);
HRESULT ProxyQueryInterface(ProxyManager* manager, REFIID riid, void** ppv);

} // namespace dcs::com
