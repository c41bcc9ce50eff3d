/*
 * Gives threads their COM apartments and carries interface pointers between them. MarshalInterface
 * turns a pointer into a token, holding either the pointer itself or a reference to a Stub tied to
 * the object's STA. UnmarshalInterface gives back the real object on the home thread and a proxy
 * elsewhere, whose calls Invoke runs at home through Apartment::Run. Tokens and proxy managers
 * hold external references on the stub; when the last goes, or the object is disconnected or its
 * STA ends, the stub lets go of the object.
 */
#include "platform/com/Apartment.h"

#include "platform/com/ComInternal.h"
#include "platform/com/RpcInternal.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace dcs::com
{

// ---------------------------------------------------------------------------------------------
// Apartments and the per-thread COM state
// ---------------------------------------------------------------------------------------------
namespace
{

// COM state of one thread. The apartment is set while initCount, the number of CoInitializeEx
// calls still open, is above 0.
struct ComThread {
    int initCount = 0;
    ApartmentPtr apartment;
};

// Trivially destructible on purpose: freed by the thread-exit hook, which may run after
// other thread-local objects are gone.
thread_local ComThread* t_com = nullptr;

// Threads that entered the MTA explicitly; CoGetApartmentType needs the count to tell an implicit
// MTA from no COM at all.
std::atomic<long> g_mtaThreads{0};

// The one MTA of the process, with thread id 0. It is allocated and not freed, so it can still be
// used while static objects are being destroyed.
ApartmentPtr Mta()
{
    static ApartmentPtr* mta = new ApartmentPtr(std::make_shared<Apartment>(false, 0));
    return *mta;
}

void EndThreadApartment();

void OnThreadExit()
{
    if (!t_com) return;
    if (t_com->initCount > 0) {
        // However many initializations are still open, one call must end the apartment: with a
        // count of 3, EndThreadApartment would otherwise just lower it to 2.
        t_com->initCount = 1;
        EndThreadApartment();
    }
    delete t_com;
    t_com = nullptr;
}

// Creates the thread's state on first use. CoInitializeEx comes through here; the query functions
// read t_com directly, so asking for the apartment leaves a thread without state as it is.
ComThread& ThisThread()
{
    static std::once_flag hook;
    std::call_once(hook, [] { dcs::win::AddThreadExitHook(OnThreadExit); });
    if (!t_com) {
        // Makes the thread known to the thread table, so that its exit hooks (and so
        // OnThreadExit) run also for threads not started through the platform's calls.
        (void)::GetCurrentThreadId();
        t_com = new ComThread;
    }
    return *t_com;
}

} // namespace

ApartmentPtr CurrentApartment()
{
    return (t_com && t_com->initCount > 0) ? t_com->apartment : nullptr;
}

ApartmentPtr CurrentApartmentOrMta()
{
    ApartmentPtr a = CurrentApartment();
    return a ? a : Mta();
}

bool Apartment::IsCurrent() const
{
    // A thread that has not initialized COM counts as being in the MTA.
    if (!sta_) return !t_com || t_com->initCount == 0 || !t_com->apartment->sta_;
    return threadId_ == GetCurrentThreadId();
}

// Runs fn in this apartment: directly for the MTA or on the STA's own thread, otherwise by sending
// it to that thread. Callers pass lambdas that capture their locals by reference, so fn must be
// finished when Run returns. S_OK says that fn ran, not that it succeeded; on RPC_E_DISCONNECTED
// the caller's preset values count.
HRESULT Apartment::Run(const std::function<void()>& fn)
{
    if (!sta_ || threadId_ == GetCurrentThreadId()) {
        if (!alive_.load()) return RPC_E_DISCONNECTED;
        fn();
        return S_OK;
    }
    if (!alive_.load()) return RPC_E_DISCONNECTED;
    if (!dcs::win::SendThreadCall(threadId_, fn)) return RPC_E_DISCONNECTED;
    return S_OK;
}

APTTYPE CurrentApartmentType()
{
    ApartmentPtr a = CurrentApartment();
    if (!a) return APTTYPE_CURRENT;
    return a->IsSta() ? APTTYPE_STA : APTTYPE_MTA;
}

// ---------------------------------------------------------------------------------------------
// Stubs
// ---------------------------------------------------------------------------------------------

class LocalProxyManager;

// Home-side holder of one object's references. The shared_ptr keeps the stub's memory, while
// extRefs decides how long it keeps the object: at 0 the stub disconnects, even if shared_ptrs to
// it remain. identity_ and itfs_ change on the home thread, which is why they need no lock.
class Stub
{
  public:
    Stub(ApartmentPtr apartment, IUnknown* identity)
        : apartment_(std::move(apartment)), identity_(identity), key_(identity)
    {
    }

    const ApartmentPtr& Home() const { return apartment_; }
    bool Disconnected() const { return disconnected_.load() || !apartment_->Alive(); }
    bool CallerIsHome() const { return apartment_->IsCurrent(); }

    // On the home thread: the object's interface iid, or nullptr when disconnected or not held.
    IUnknown* Find(REFIID iid) const
    {
        // The pointer is not AddRef'd; a caller that runs object code while using it must take its
        // own reference.
        if (Disconnected()) return nullptr;
        for (const auto& e : itfs_)
            if (e.first == iid) return e.second;
        return nullptr;
    }
    // On the home thread: keeps p as the interface iid (AddRef'd) unless held already.
    void Add(REFIID iid, IUnknown* p)
    {
        if (Disconnected() || Find(iid)) return;
        p->AddRef();
        itfs_.emplace_back(iid, p);
    }
    // On the home thread: asks the object for iid and keeps it.
    HRESULT Acquire(REFIID iid)
    {
        if (Disconnected()) return RPC_E_DISCONNECTED;
        if (Find(iid)) return S_OK;
        void* pv = nullptr;
        const HRESULT hr = identity_->QueryInterface(iid, &pv);
        if (FAILED(hr)) return hr;
        if (!pv) return E_NOINTERFACE;
        // The reference from QueryInterface is kept as the stub's own, so no AddRef follows,
        // unlike in Add.
        itfs_.emplace_back(iid, static_cast<IUnknown*>(pv));
        return S_OK;
    }
    // On the home thread: releases what COM holds of the object.
    void ReleaseObjectHere()
    {
        disconnected_.store(true);
        // Both members are emptied before the first Release, because Release can run the object's
        // code and come back into this stub. A second call then finds nothing left to release.
        std::vector<std::pair<IID, IUnknown*>> itfs;
        itfs.swap(itfs_);
        IUnknown* identity = std::exchange(identity_, nullptr);
        for (auto& e : itfs)
            e.second->Release();
        if (identity) identity->Release();
    }
    // From any thread.
    void Disconnect()
    {
        // The exchange lets one caller through, so the release is sent to the home thread once
        // even when several threads disconnect together.
        if (disconnected_.exchange(true)) return;
        if (FAILED(apartment_->Run([this] { ReleaseObjectHere(); }))) {
            // The apartment's thread is gone: what it held cannot be released on its thread.
        }
    }
    IUnknown* IdentityHere() const { return Disconnected() ? nullptr : identity_; }
    const void* Key() const { return key_; }

    std::atomic<long> extRefs{0}; // tokens, proxy managers, table entries; guarded by g_stubsLock for 0 <-> 1
    std::mutex lock;
    LocalProxyManager* proxy = nullptr; // guarded by lock; not counted

  private:
    ApartmentPtr apartment_;
    IUnknown* identity_;
    const void* const key_;                       // the identity's address, kept for comparisons after release
    std::vector<std::pair<IID, IUnknown*>> itfs_; // home thread only
    std::atomic<bool> disconnected_{false};
};

namespace
{

// Guards the table and the stubs' external counts. ManagerOf takes a stub's own lock first and
// this one inside it; taking them the other way round could deadlock.
std::mutex g_stubsLock;
// Stubs by object identity, so repeated marshaling of one object finds the same stub.
std::unordered_map<IUnknown*, std::shared_ptr<Stub>>& Stubs()
{
    static auto* m = new std::unordered_map<IUnknown*, std::shared_ptr<Stub>>;
    return *m;
}

// Internal interface identifier under which a proxy manager answers with itself.
constexpr IID IID_ProxyManager = dcs::GuidFromLiteral("{6D1E73A2-3F4B-4C1B-9E0A-5A7C2D9B41E3}");

void AddExt(Stub& s)
{
    std::lock_guard<std::mutex> lock(g_stubsLock);
    ++s.extRefs;
}

// Gives back one external reference. The last one removes the stub from the table and disconnects
// it.
void ReleaseExt(const std::shared_ptr<Stub>& s)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(g_stubsLock);
        if (--s->extRefs == 0) {
            last = true;
            IUnknown* id = nullptr;
            // Searched by stub, not by identity address: after a disconnect the same address may
            // already belong to a newer stub, whose entry must stay.
            for (auto& [key, value] : Stubs())
                if (value == s) {
                    id = key;
                    break;
                }
            if (id) Stubs().erase(id);
        }
    }
    // Done outside the lock, because Disconnect may wait for the home thread and run the object's
    // Release, which can itself need g_stubsLock.
    if (last) s->Disconnect();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Proxy manager
// ---------------------------------------------------------------------------------------------

class LocalProxyManager final : public ProxyManager
{
  public:
    // Takes over an external reference the caller has already counted; Release gives it back.
    // refs_ starts at 0, so ManagerOf calls AddRef before handing the manager out.
    explicit LocalProxyManager(std::shared_ptr<Stub> stub) : ProxyManager(false), stub_(std::move(stub)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Answering IUnknown with the manager itself gives all its proxies one identity, as COM
        // requires.
        if (riid == IID_IUnknown || riid == IID_ProxyManager) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (ProxyBase* p : proxies_)
                if (IidOfProxy(p) == riid) {
                    AddRef();
                    *ppv = p->Interface();
                    return S_OK;
                }
        }
        // Looked up before the home thread is asked, so an interface without a proxy costs no
        // thread switch.
        ProxyFactory factory = FindProxyFactory(riid);
        if (!factory) return E_NOINTERFACE;
        if (stub_->Disconnected()) return RPC_E_DISCONNECTED;
        HRESULT hr = E_FAIL;
        // lock_ is not held here, since the call may wait for another thread. run tells whether
        // the home thread was reached, hr what the object answered.
        const HRESULT run = stub_->Home()->Run([&] { hr = stub_->Acquire(riid); });
        if (FAILED(run)) return run;
        if (FAILED(hr)) return hr;
        // Another thread may have made the same proxy while the lock was free, so the list is
        // searched again before a second one is built.
        std::lock_guard<std::mutex> lock(lock_);
        for (ProxyBase* p : proxies_)
            if (IidOfProxy(p) == riid) {
                AddRef();
                *ppv = p->Interface();
                return S_OK;
            }
        ProxyBase* proxy = factory(this, riid);
        if (!proxy) return E_OUTOFMEMORY;
        // proxies_ and iids_ are parallel: IidOfProxy relies on equal indexes, so both grow
        // together under the lock.
        proxies_.push_back(proxy);
        iids_.push_back(riid);
        AddRef();
        *ppv = proxy->Interface();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG Release() override
    {
        const ULONG n = refs_.fetch_sub(1) - 1;
        if (n == 0) {
            {
                std::lock_guard<std::mutex> lock(stub_->lock);
                // ManagerOf may already have put a new manager here after finding this one at
                // count 0; that one must stay.
                if (stub_->proxy == this) stub_->proxy = nullptr;
            }
            // Copied because delete destroys stub_, and ReleaseExt still needs the stub
            // afterwards.
            std::shared_ptr<Stub> stub = stub_;
            delete this;
            ReleaseExt(stub);
        }
        return n;
    }
    // AddRef unless the manager is already on its way out.
    bool TryAddRef()
    {
        // A failed exchange reloads n, so the loop ends either with a count raised from above 0 or
        // with n at 0. A count of 0 is not revived: the manager is being deleted.
        ULONG n = refs_.load();
        while (n != 0)
            if (refs_.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }

    Stub& GetStub() { return *stub_; }
    const std::shared_ptr<Stub>& StubPtr() const { return stub_; }

  private:
    // Private, so a manager ends through Release alone. The proxies have no lifetime of their own:
    // references to them are counted on the manager.
    ~LocalProxyManager()
    {
        for (ProxyBase* p : proxies_)
            delete p;
    }
    IID IidOfProxy(ProxyBase* p) const
    {
        for (std::size_t i = 0; i < proxies_.size(); ++i)
            if (proxies_[i] == p) return iids_[i];
        return IID_NULL;
    }

    std::shared_ptr<Stub> stub_; // holds one external reference
    std::atomic<ULONG> refs_{0};
    std::mutex lock_;
    std::vector<ProxyBase*> proxies_;
    std::vector<IID> iids_;
};

ULONG ProxyAddRef(ProxyManager* manager)
{
    return manager->AddRef();
}
ULONG ProxyRelease(ProxyManager* manager)
{
    return manager->Release();
}
HRESULT ProxyQueryInterface(ProxyManager* manager, REFIID riid, void** ppv)
{
    return manager->QueryInterface(riid, ppv);
}

namespace
{

// The proxy manager behind p when p is one of our proxies (AddRef'd), or nullptr.
LocalProxyManager* AsProxyManager(IUnknown* p)
{
    void* pv = nullptr;
    if (FAILED(p->QueryInterface(IID_ProxyManager, &pv)) || !pv) return nullptr;
    // QueryInterface stored an IUnknown*, so the void* must become that type again before the
    // casts down to the manager.
    return static_cast<LocalProxyManager*>(static_cast<ProxyManager*>(static_cast<IUnknown*>(pv)));
}

// The stub's proxy manager, made when there is none (AddRef'd).
LocalProxyManager* ManagerOf(const std::shared_ptr<Stub>& stub)
{
    // Held across the check and the creation, so two threads cannot give one stub two managers and
    // the object two identities.
    std::lock_guard<std::mutex> lock(stub->lock);
    if (stub->proxy && stub->proxy->TryAddRef()) return stub->proxy;
    AddExt(*stub);
    auto* m = new LocalProxyManager(stub);
    m->AddRef();
    stub->proxy = m;
    return m;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Marshaling
// ---------------------------------------------------------------------------------------------

MarshalToken::MarshalToken(MarshalToken&& other) noexcept
    : direct_(std::exchange(other.direct_, nullptr)), stub_(std::move(other.stub_)), iid_(other.iid_)
{
}

MarshalToken& MarshalToken::operator=(MarshalToken&& other) noexcept
{
    if (this != &other) {
        // Gives back what this token held before it takes over the other's references; the test
        // above keeps a self-assignment from losing them.
        Reset();
        direct_ = std::exchange(other.direct_, nullptr);
        stub_ = std::move(other.stub_);
        iid_ = other.iid_;
    }
    return *this;
}

MarshalToken::~MarshalToken()
{
    Reset();
}

void MarshalToken::Reset()
{
    // The member is cleared before Release runs, so object code that reaches this token again
    // finds it empty.
    if (IUnknown* p = std::exchange(direct_, nullptr)) p->Release();
    if (std::shared_ptr<Stub> s = std::move(stub_)) ReleaseExt(s);
    stub_.reset();
}

// Counts a reference of its own for the copy, since each token gives one back in Reset.
MarshalToken MarshalToken::Copy() const
{
    MarshalToken t;
    t.iid_ = iid_;
    if (direct_) {
        direct_->AddRef();
        t.direct_ = direct_;
    }
    if (stub_) {
        AddExt(*stub_);
        t.stub_ = stub_;
    }
    return t;
}

std::shared_ptr<Apartment> MarshalToken::HomeApartment() const
{
    return stub_ ? stub_->Home() : nullptr;
}

// For a stub, the identity's address, which stays comparable after the object is released; for a
// direct token, the stored pointer as it was marshaled.
const void* MarshalToken::IdentityKey() const
{
    return stub_ ? stub_->Key() : static_cast<const void*>(direct_);
}

// An object that answers one of these interfaces may be called from any thread. Error info objects
// are included; Invoke also carries them as plain pointers from the home thread to the caller.
bool IsAgile(IUnknown* p)
{
    static const IID agileIids[] = {IID_IMarshal, dcs::IidOf<IAgileObject>::value, IID_IErrorInfo};
    for (const IID& iid : agileIids) {
        void* pv = nullptr;
        if (SUCCEEDED(p->QueryInterface(iid, &pv)) && pv) {
            static_cast<IUnknown*>(pv)->Release();
            return true;
        }
    }
    return false;
}

// Fills the token in one of three ways: empty for a null pointer, the pointer itself when no STA
// binds it or it is agile, otherwise a stub. p must be the object's interface iid, because
// UnmarshalInterface returns a direct pointer unchecked when asked for the same iid.
HRESULT MarshalInterface(IUnknown* p, REFIID iid, MarshalToken& token)
{
    token.Reset();
    token.iid_ = iid;
    if (!p) return S_OK;
    // A proxy is traced back to its object's stub, so passing it on does not stack one proxy on
    // another. The token's reference is counted before the manager is released, so the stub cannot
    // reach 0 between the two.
    if (LocalProxyManager* m = AsProxyManager(p)) {
        AddExt(m->GetStub());
        token.stub_ = m->StubPtr();
        m->Release();
        return S_OK;
    }
    ApartmentPtr home = CurrentApartment();
    if (!home || !home->IsSta() || IsAgile(p)) {
        p->AddRef();
        token.direct_ = p;
        return S_OK;
    }
    void* pv = nullptr;
    HRESULT hr = p->QueryInterface(IID_IUnknown, &pv);
    if (FAILED(hr) || !pv) return FAILED(hr) ? hr : E_NOINTERFACE;
    auto* identity = static_cast<IUnknown*>(pv);
    std::shared_ptr<Stub> stub;
    {
        // Finding or making the stub and counting the token's reference form one step under the
        // lock; otherwise ReleaseExt could drop the stub in between.
        std::lock_guard<std::mutex> lock(g_stubsLock);
        auto it = Stubs().find(identity);
        if (it != Stubs().end() && !it->second->Disconnected()) {
            stub = it->second;
            identity->Release();
        } else {
            // A new stub takes over the reference of the QueryInterface above.
            stub = std::make_shared<Stub>(home, identity);
            Stubs()[identity] = stub;
        }
        // Raised directly, since AddExt would lock g_stubsLock a second time and that mutex is not
        // recursive.
        ++stub->extRefs;
    }
    // Saves a later Acquire for this interface. If the object's stub belongs to another STA, its
    // list must not be touched from here.
    if (stub->CallerIsHome()) stub->Add(iid, p);
    token.stub_ = std::move(stub);
    return S_OK;
}

HRESULT UnmarshalInterface(MarshalToken&& token, REFIID iid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The token is used up whatever the outcome: t's destructor gives back what has not been
    // handed to the caller.
    MarshalToken t(std::move(token));
    if (t.direct_) {
        if (iid == t.iid_) {
            *ppv = std::exchange(t.direct_, nullptr);
            return S_OK;
        }
        return t.direct_->QueryInterface(iid, ppv);
    }
    // Neither pointer nor stub means that a null interface was marshaled, so the result is S_OK
    // with a null pointer.
    if (!t.stub_) return S_OK;
    Stub& stub = *t.stub_;
    if (stub.Disconnected()) return RPC_E_DISCONNECTED;
    // Back on the home thread the caller gets the real object, with no proxy in between.
    if (stub.CallerIsHome()) {
        IUnknown* identity = stub.IdentityHere();
        return identity ? identity->QueryInterface(iid, ppv) : RPC_E_DISCONNECTED;
    }
    LocalProxyManager* m = ManagerOf(t.stub_);
    const HRESULT hr = m->QueryInterface(iid, ppv);
    // Drops the reference from ManagerOf. On success the returned interface holds its own; on
    // failure this may end a manager made just for this call.
    m->Release();
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Proxies
// ---------------------------------------------------------------------------------------------

bool ProxyBase::CallerIsHome() const
{
    return !manager_->IsRemote() && static_cast<LocalProxyManager*>(manager_)->GetStub().CallerIsHome();
}

// The real interface for a direct call on the home thread. It belongs to the stub and is not
// AddRef'd; nullptr means remote, disconnected or not held.
IUnknown* ProxyBase::HomeTarget() const
{
    if (manager_->IsRemote()) return nullptr;
    return static_cast<LocalProxyManager*>(manager_)->GetStub().Find(iid_);
}

// Carries one method call to the object's thread and brings back its HRESULT and its error info,
// which COM keeps per thread.
HRESULT ProxyBase::Invoke(const std::function<HRESULT(IUnknown* target)>& call)
{
    if (manager_->IsRemote()) return E_NOTIMPL;
    Stub& stub = static_cast<LocalProxyManager*>(manager_)->GetStub();
    if (stub.Disconnected()) return RPC_E_DISCONNECTED;
    // Stays the answer when the lambda finds no target, as when the object is disconnected after
    // the test above.
    HRESULT hr = RPC_E_DISCONNECTED;
    IErrorInfo* errorInfo = nullptr;
    const HRESULT run = stub.Home()->Run([&] {
        IUnknown* target = stub.Find(iid_);
        if (!target) return;
        // The thread's own error info is kept aside; the call's goes back to the caller.
        IErrorInfo* saved = nullptr;
        GetErrorInfo(0, &saved);
        // The call may disconnect its own object, which releases the stub's references; this one
        // keeps the target alive until the call returns.
        target->AddRef();
        try {
            hr = call(target);
        } catch (...) {
            // An exception must not travel through the home thread's message handling, so it
            // becomes a result code here.
            hr = RPC_E_SERVERFAULT;
        }
        target->Release();
        GetErrorInfo(0, &errorInfo);
        SetErrorInfo(0, saved);
        if (saved) saved->Release();
    });
    if (FAILED(run)) hr = run;
    // Set even when it is null, so no error info from an earlier call is taken for this one's.
    SetErrorInfo(0, errorInfo);
    if (errorInfo) errorInfo->Release();
    return hr;
}

namespace
{
struct ProxyRegistry {
    std::mutex lock;
    std::vector<std::pair<IID, ProxyFactory>> factories;
};
ProxyRegistry& Proxies()
{
    static auto* r = new ProxyRegistry;
    return *r;
}
} // namespace

void RegisterProxyFactory(REFIID iid, ProxyFactory factory)
{
    ProxyRegistry& r = Proxies();
    std::lock_guard<std::mutex> lock(r.lock);
    for (auto& e : r.factories)
        if (e.first == iid) {
            // A later registration for the same interface replaces the earlier one.
            e.second = factory;
            return;
        }
    r.factories.emplace_back(iid, factory);
}

ProxyFactory FindProxyFactory(REFIID iid)
{
    static std::once_flag builtins;
    // Runs before r.lock is taken, because RegisterProxyFactory locks the same mutex.
    std::call_once(builtins, RegisterBuiltinProxies);
    ProxyRegistry& r = Proxies();
    std::lock_guard<std::mutex> lock(r.lock);
    for (auto& e : r.factories)
        if (e.first == iid) return e.second;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Ending an apartment, disconnecting objects
// ---------------------------------------------------------------------------------------------

namespace
{

// On the STA's thread: cuts every stub of the apartment and releases the objects.
void EndApartment(Apartment& apartment)
{
    // Releases other threads handed to this apartment before it ended (a remote client's last
    // Release, say) still run here, on the objects' own thread: before the apartment is marked
    // ended, and once more for one queued while it was.
    dcs::win::RunSentToThisThread();
    apartment.MarkEnded();
    dcs::win::RunSentToThisThread();
    std::vector<std::shared_ptr<Stub>> mine;
    {
        // The stubs are only gathered under the lock and released after it, since an object's
        // Release can marshal or release tokens and so need g_stubsLock. The shared_ptrs in mine
        // keep them alive once they are out of the table.
        std::lock_guard<std::mutex> lock(g_stubsLock);
        for (auto it = Stubs().begin(); it != Stubs().end();) {
            if (it->second->Home().get() == &apartment) {
                mine.push_back(it->second);
                it = Stubs().erase(it);
            } else {
                ++it;
            }
        }
    }
    // Called directly instead of through Disconnect: this is already the home thread, and Run
    // refuses an apartment that is no longer alive.
    for (auto& s : mine)
        s->ReleaseObjectHere();
    OnApartmentEnded(apartment);
}

// Undoes one initialization and leaves the apartment with the last. The caller must have checked
// that initCount is above 0.
void EndThreadApartment()
{
    ComThread& t = *t_com;
    if (--t.initCount > 0) return;
    // The thread counts as uninitialized before the cleanup starts. Object code run by it gets no
    // current apartment, yet IsCurrent still holds for the ending STA because it compares thread
    // ids.
    ApartmentPtr a = std::move(t.apartment);
    if (a->IsSta())
        EndApartment(*a);
    else
        --g_mtaThreads;
}

} // namespace

} // namespace dcs::com

using namespace dcs::com;

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    // The multithreaded flag is 0 and cannot be tested, so the absence of the STA bit means MTA.
    const bool sta = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
    ComThread& t = ThisThread();
    if (t.initCount > 0) {
        // The count stays as it was, so this failure needs no matching CoUninitialize.
        if (t.apartment->IsSta() != sta) return RPC_E_CHANGED_MODE;
        ++t.initCount;
        // S_FALSE is a success too and needs its own CoUninitialize: two initializations take two
        // calls to end the apartment.
        return S_FALSE;
    }
    if (sta) {
        // Tried before t changes, so a failure leaves the thread uninitialized.
        if (!dcs::win::EnsureMessageQueue()) return E_UNEXPECTED;
        t.apartment = std::make_shared<Apartment>(true, GetCurrentThreadId());
    } else {
        t.apartment = Mta();
        ++g_mtaThreads;
    }
    t.initCount = 1;
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}
HRESULT OleInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize()
{
    // A surplus call does nothing; without this test the count would go below 0 and
    // EndThreadApartment would use an empty apartment.
    if (!t_com || t_com->initCount == 0) return;
    EndThreadApartment();
}

void OleUninitialize()
{
    CoUninitialize();
}

HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier)
{
    if (!pAptType || !pAptQualifier) return E_POINTER;
    *pAptQualifier = APTTYPEQUALIFIER_NONE;
    ApartmentPtr a = CurrentApartment();
    if (a) {
        *pAptType = a->IsSta() ? APTTYPE_STA : APTTYPE_MTA;
        return S_OK;
    }
    // This thread has not initialized COM, but while at least one other has joined the MTA it
    // counts as an implicit member.
    if (g_mtaThreads.load() > 0) {
        *pAptType = APTTYPE_MTA;
        *pAptQualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
        return S_OK;
    }
    *pAptType = APTTYPE_CURRENT;
    return CO_E_NOTINITIALIZED;
}

HRESULT CoDisconnectObject(LPUNKNOWN pUnk, DWORD)
{
    if (!pUnk) return E_POINTER;
    void* pv = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_IUnknown, &pv)) || !pv) return S_OK;
    auto* identity = static_cast<IUnknown*>(pv);
    std::shared_ptr<Stub> stub;
    {
        // Removed from the table first, so marshaling the object again makes a new stub, while
        // holders of the old one get RPC_E_DISCONNECTED. When their references end, ReleaseExt
        // finds no entry and Disconnect returns at once.
        std::lock_guard<std::mutex> lock(g_stubsLock);
        auto it = Stubs().find(identity);
        if (it != Stubs().end()) {
            stub = it->second;
            Stubs().erase(it);
        }
    }
    rpc::DisconnectRemoteClients(identity);
    // The reference from QueryInterface is held until here, so the identity stays valid while
    // remote clients are cut off.
    identity->Release();
    if (stub) stub->Disconnect();
    return S_OK;
}

namespace
{

// The free-threaded marshaler: an inner object for aggregation. Its IMarshal marks the outer
// object as agile.
class FreeThreadedMarshaler final : public IUnknown
{
  public:
    // Without an outer object it acts as its own, so the calls through outer_ need no null test.
    explicit FreeThreadedMarshaler(IUnknown* outer) : outer_(outer ? outer : this), marshal_(this) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        if (riid == IID_IMarshal) {
            // Counted on the outer object, because an IMarshal pointer belongs to the aggregate;
            // the IUnknown above counts on this inner object, which is how the outer one owns it.
            outer_->AddRef();
            *ppv = static_cast<IMarshal*>(&marshal_);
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

  private:
    // Forwards its IUnknown methods to the outer object, so a caller holding IMarshal can reach
    // the aggregate's other interfaces.
    struct Marshal final : IMarshal {
        explicit Marshal(FreeThreadedMarshaler* owner) : owner(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner->outer_->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return owner->outer_->AddRef(); }
        ULONG Release() override { return owner->outer_->Release(); }
        FreeThreadedMarshaler* owner;
    };
    ~FreeThreadedMarshaler() = default;

    IUnknown* outer_; // not counted (the outer object owns this one)
    Marshal marshal_;
    // Starts at 1: the caller of CoCreateFreeThreadedMarshaler owns that reference.
    std::atomic<ULONG> refs_{1};
};

} // namespace

HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal)
{
    if (!ppunkMarshal) return E_POINTER;
    *ppunkMarshal = new (std::nothrow) FreeThreadedMarshaler(punkOuter);
    // The allocation does not throw, so running out of memory comes back as a result code.
    return *ppunkMarshal ? S_OK : E_OUTOFMEMORY;
}
