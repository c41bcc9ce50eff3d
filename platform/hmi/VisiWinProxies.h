// Proxies and stubs of the six VisiWin interfaces (VisiWin.h), for every program that talks to
// the HMI runtime across apartments or processes: the runtime itself, the programs that use
// its kernel, the test programs. A program registers them once, before its first call:
//
//   dcs::hmi::RegisterVisiWinProxies();
//
// Libraries (in-process servers) include VisiWin.h only and never register these: the
// registration would outlive their code.
//
// Across processes a value record (VWValueRecord, by value or by pointer) travels as a 16-byte
// VT_ARRAY|VT_UI1 blob; a pointer to one goes both ways. tagSERVER_STATE travels as VT_I4.
#pragma once

#include "platform/com/ConnectionPoints.h"
#include "platform/com/Proxy.h"
#include "platform/hmi/KernelMirror.h"
#include "platform/hmi/VisiWin.h"

#include <cstring>

namespace dcs::hmi::wire
{
// The blob of a record: VT_ARRAY|VT_UI1 of its 16 bytes (VT_EMPTY when out of memory).
inline VARIANT RecordBlob(const VWValueRecord& record)
{
    // Starts as VT_EMPTY, so each failure path can return it unchanged; both PutRecord overloads
    // test for exactly that.
    VARIANT v{};
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, sizeof(VWValueRecord));
    void* data = nullptr;
    if (!psa || FAILED(SafeArrayAccessData(psa, &data))) {
        // The array may exist even though its data could not be locked; nobody else holds it yet,
        // so it is destroyed here.
        if (psa) SafeArrayDestroy(psa);
        return v;
    }
    std::memcpy(data, &record, sizeof(VWValueRecord));
    SafeArrayUnaccessData(psa);
    // The type is set only once the bytes are in place. The caller then owns the array and must
    // VariantClear the result.
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = psa;
    return v;
}

// The record of a blob; false when v is not exactly a 16-byte VT_ARRAY|VT_UI1.
inline bool RecordFromBlob(const VARIANT* v, VWValueRecord& record)
{
    // The element size is checked on the array itself, not just through the vt tag, because the
    // copy below trusts the array to hold single bytes. On each false return the record is left
    // untouched.
    if (!v || v->vt != (VT_ARRAY | VT_UI1) || !v->parray || SafeArrayGetDim(v->parray) != 1 ||
        SafeArrayGetElemsize(v->parray) != 1)
        return false;
    // The length comes from both bounds, so the lower one need not be 0: bounds 0 to 15 give 15 -
    // 0 + 1 = 16 and pass, 0 to 14 give 15 and fail.
    LONG lb = 0, ub = -1;
    if (FAILED(SafeArrayGetLBound(v->parray, 1, &lb)) || FAILED(SafeArrayGetUBound(v->parray, 1, &ub)) ||
        ub - lb + 1 != static_cast<LONG>(sizeof(VWValueRecord)))
        return false;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(v->parray, &data))) return false;
    // The bytes are copied raw, without conversion, so both processes must agree on the record's
    // layout and byte order.
    std::memcpy(&record, data, sizeof(VWValueRecord));
    SafeArrayUnaccessData(v->parray);
    return true;
}

// Caller's side: the temporary blob is cleared whether or not Put succeeds, and running out of
// memory fails the call before the record is put.
inline HRESULT PutRecord(dcs::com::RemoteCall& c, const VWValueRecord& record)
{
    VARIANT v = RecordBlob(record);
    if (v.vt == VT_EMPTY) return E_OUTOFMEMORY;
    const HRESULT hr = c.Put(v);
    VariantClear(&v);
    return hr;
}

// Callee's side: it has no result to return, so a blob that could not be allocated is answered as
// an absent value.
inline void PutRecord(dcs::com::RemoteCallee& c, const VWValueRecord& record)
{
    VARIANT v = RecordBlob(record);
    if (v.vt == VT_EMPTY) return c.PutAbsent();
    c.Put(v);
    VariantClear(&v);
}
} // namespace dcs::hmi::wire

// A record by value: in.
template <> struct dcs::com::RemoteArg<VWValueRecord> {
    RemoteArg(const VWValueRecord& r) : value(r) {}
    HRESULT Put(RemoteCall& c, remote::Context&) { return dcs::hmi::wire::PutRecord(c, value); }
    // A record passed by value has nothing to bring back.
    HRESULT Take(RemoteCall&, unsigned) { return S_OK; }
    VWValueRecord value;
};
template <> struct dcs::com::RemoteCalleeArg<VWValueRecord> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        return dcs::hmi::wire::RecordFromBlob(c.Arg(i), value) ? S_OK : RPC_E_INVALID_DATA;
    }
    VWValueRecord Value() { return value; }
    // Put and PutAbsent take no position while the caller reads results by index, so an input-only
    // argument still fills its place.
    void PutOut(RemoteCallee& c) { c.PutAbsent(); }
    VWValueRecord value{};
};

// A record by pointer: in and out (null stays null).
template <> struct dcs::com::RemoteArg<VWValueRecord*> {
    // Keeps the caller's pointer and not a copy; it must stay valid until Take has written the
    // answer through it.
    RemoteArg(VWValueRecord* p) : ptr(p) {}
    // The record's present content is sent even when the method only fills it in, so the callee
    // starts from the caller's bytes.
    HRESULT Put(RemoteCall& c, remote::Context&) { return ptr ? dcs::hmi::wire::PutRecord(c, *ptr) : c.PutAbsent(); }
    HRESULT Take(RemoteCall& c, unsigned i)
    {
        if (!ptr) return S_OK;
        // An answer without a value for this argument leaves the caller's record as it was and
        // still counts as success; a malformed blob does not.
        if (VARIANT* v = c.Out(i)) return dcs::hmi::wire::RecordFromBlob(v, *ptr) ? S_OK : RPC_E_INVALID_DATA;
        return S_OK;
    }
    VWValueRecord* ptr;
};
template <> struct dcs::com::RemoteCalleeArg<VWValueRecord*> {
    HRESULT Get(RemoteCallee& c, unsigned i, remote::Context&)
    {
        VARIANT* v = c.Arg(i);
        // No argument value means the caller passed a null pointer: present stays false, Value()
        // hands the method null and PutOut answers absent.
        if (!v) return S_OK;
        present = true;
        return dcs::hmi::wire::RecordFromBlob(v, value) ? S_OK : RPC_E_INVALID_DATA;
    }
    // Points into this object, so the object must outlive the method call, and PutOut then sends
    // whatever the method left in value.
    VWValueRecord* Value() { return present ? &value : nullptr; }
    void PutOut(RemoteCallee& c)
    {
        if (present)
            dcs::hmi::wire::PutRecord(c, value);
        else
            c.PutAbsent();
    }
    VWValueRecord value{};
    bool present = false;
};

// The position in each of these lists is the number the proxies below use in Call: SInitServer is
// first and so Call<0>, SStopServer is seventh and so Call<6>. Reordering a list without its proxy
// would call the wrong method.
DCS_INTERFACE_METHODS(IVWService, &IVWService::SInitServer, &IVWService::SExitServer, &IVWService::SVersionInfo,
                      &IVWService::SPing, &IVWService::SShutDown, &IVWService::SStartServer, &IVWService::SStopServer);
DCS_INTERFACE_METHODS(IVWServiceEvents, &IVWServiceEvents::SOnPing, &IVWServiceEvents::SOnShutDown,
                      &IVWServiceEvents::SOnInitReady);
DCS_INTERFACE_METHODS(IVWEvents, &IVWEvents::OnValueChange, &IVWEvents::OnInitReady, &IVWEvents::OnSetSystemAlarm,
                      &IVWEvents::OnClearSystemAlarm);
DCS_INTERFACE_METHODS(IVWController, &IVWController::Reserved3, &IVWController::Reserved4,
                      &IVWController::GetRunningObject);
// ReservedN stands at index N - 3, for example Reserved9 at 6. The reserved entries must stay,
// since removing one would shift the index of each method after it.
DCS_INTERFACE_METHODS(VWControl, &VWControl::Reserved3, &VWControl::Reserved4, &VWControl::Reserved5,
                      &VWControl::WriteValue, &VWControl::ReadValue, &VWControl::CheckIn, &VWControl::Reserved9,
                      &VWControl::CheckOut, &VWControl::Reserved11, &VWControl::Reserved12, &VWControl::StartEvents,
                      &VWControl::StopEvents, &VWControl::WriteArray, &VWControl::ReadArray);
DCS_INTERFACE_METHODS(IVWTextServer, &IVWTextServer::Reserved3, &IVWTextServer::GetText);

namespace dcs::hmi
{

// Forwards each method by its index in the list above; the argument types passed to Call choose
// how each value travels.
class VWServiceProxy : public dcs::com::InterfaceProxy<IVWService>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT SInitServer(LONG p, tagSERVER_STATE* s) override { return Call<0>(p, s); }
    HRESULT SExitServer() override { return Call<1>(); }
    HRESULT SVersionInfo(BSTR* d, BSTR* v) override { return Call<2>(d, v); }
    HRESULT SPing(LONG* c, tagSERVER_STATE* s) override { return Call<3>(c, s); }
    HRESULT SShutDown(int m) override { return Call<4>(m); }
    HRESULT SStartServer(LONG p, tagSERVER_STATE* s) override { return Call<5>(p, s); }
    HRESULT SStopServer() override { return Call<6>(); }
};

class VWServiceEventsProxy : public dcs::com::InterfaceProxy<IVWServiceEvents>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT SOnPing(LONG* c, tagSERVER_STATE* s) override { return Call<0>(c, s); }
    HRESULT SOnShutDown(int m) override { return Call<1>(m); }
    HRESULT SOnInitReady(tagSERVER_STATE s) override { return Call<2>(s); }
};

class VWEventsProxy : public dcs::com::InterfaceProxy<IVWEvents>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnValueChange(int n, VARIANT v, DATE t) override { return Call<0>(n, v, t); }
    HRESULT OnInitReady(DATE t) override { return Call<1>(t); }
    HRESULT OnSetSystemAlarm(int a, int p, BSTR i, DATE t) override { return Call<2>(a, p, i, t); }
    HRESULT OnClearSystemAlarm(int a, DATE t) override { return Call<3>(a, t); }
};

class VWControllerProxy : public dcs::com::InterfaceProxy<IVWController>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Reserved3() override { return Call<0>(); }
    HRESULT Reserved4() override { return Call<1>(); }
    HRESULT GetRunningObject(CLSID clsid, IUnknown** pp) override { return Call<2>(clsid, pp); }
};

// The kernel's proxy. For a kernel in another process it keeps a mirror of the variables
// checked in through it (KernelMirror.h): reads of them are answered in this process while the
// runtime's change reports keep the mirror current.
class VWControlProxy : public dcs::com::InterfaceProxy<VWControl>, private KernelMirror::Kernel
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Reserved3() override { return Call<0>(); }
    HRESULT Reserved4() override { return Call<1>(); }
    HRESULT Reserved5() override { return Call<2>(); }
    HRESULT WriteValue(LONG id, VWValueRecord v, BSTR t) override
    {
        // The mirror hears of the write before it goes out, so a read made while the call is under
        // way already meets a mirror that knows. It is told even if the call then fails.
        if (IsRemote()) mirror_.Written(id);
        return Call<3>(id, v, t);
    }
    HRESULT ReadValue(LONG id, VWValueRecord* v, BSTR* t) override
    {
        // Without a remote kernel the mirror is bypassed entirely, for reads and writes alike.
        if (!IsRemote()) return Call<4>(id, v, t);
        // The mirror gets the ticket with the read it may not be able to answer, and gets it back
        // with the kernel's answer, which ties that answer to this particular miss.
        KernelMirror::Ticket ticket;
        if (mirror_.ReadValue(id, v, t, ticket)) return S_OK;
        const HRESULT hr = Call<4>(id, v, t);
        // Only a successful answer is kept; after a failure v and t may hold nothing usable.
        if (SUCCEEDED(hr)) mirror_.KeepValue(ticket, v, t);
        return hr;
    }
    HRESULT CheckIn(DWORD c, BSTR n, int m, LONG r, LONG* id, LONG* ty, LONG* u, LONG* cnt, VWValueRecord* v,
                    BSTR* t) override
    {
        const HRESULT hr = Call<5>(c, n, m, r, id, ty, u, cnt, v, t);
        // Check-in itself goes to the kernel each time; the mirror follows only a variable it
        // really gave out. Success with *id = 0 is not followed, and neither is a call whose id,
        // ty or cnt is null, as their values are needed here.
        if (IsRemote() && SUCCEEDED(hr) && id && ty && cnt && *id >= 1) mirror_.Follow(*this, c, n, *id, *ty, *cnt);
        return hr;
    }
    HRESULT Reserved9() override { return Call<6>(); }
    HRESULT CheckOut(DWORD c, LONG id) override { return Call<7>(c, id); }
    HRESULT Reserved11() override { return Call<8>(); }
    HRESULT Reserved12() override { return Call<9>(); }
    HRESULT StartEvents(DWORD c) override { return Call<10>(c); }
    HRESULT StopEvents(DWORD c) override
    {
        // The mirror is told first, while the kernel has not yet stopped this client's events, and
        // receives this proxy so that it can make kernel calls of its own.
        if (IsRemote()) mirror_.ClientStops(*this, c);
        return Call<11>(c);
    }
    HRESULT WriteArray(LONG id, LONG f, LONG n, VARIANT a) override
    {
        // As in WriteValue, told before the call; the whole variable is named, not the range f, n.
        if (IsRemote()) mirror_.Written(id);
        return Call<12>(id, f, n, a);
    }
    HRESULT ReadArray(LONG id, LONG f, LONG n, VARIANT* a) override
    {
        if (!IsRemote()) return Call<13>(id, f, n, a);
        KernelMirror::Ticket ticket;
        // The range is part of the question to the mirror; on a miss the same range goes to the
        // kernel and its answer is kept under the ticket.
        if (mirror_.ReadArray(id, f, n, a, ticket)) return S_OK;
        const HRESULT hr = Call<13>(id, f, n, a);
        if (SUCCEEDED(hr)) mirror_.KeepArray(ticket, a);
        return hr;
    }

    // Reads answered by the mirror so far.
    unsigned long long MirroredReads() const { return mirror_.Answered(); }

  private:
    // The mirror's own way to the kernel. It uses Call directly, because the public CheckIn would
    // hand the variable back to Follow.
    HRESULT MirrorCheckIn(DWORD c, BSTR n, int m, LONG* id, LONG* ty, LONG* cnt, VWValueRecord* v) override
    {
        LONG unused = 0;
        // Starts null so that freeing it is harmless if the call fails; the text is of no use to
        // the mirror, but the call returns one that must be freed.
        BSTR text = nullptr;
        const HRESULT hr = Call<5>(c, n, m, LONG{0}, id, ty, &unused, cnt, v, &text);
        SysFreeString(text);
        return hr;
    }
    HRESULT MirrorStartEvents(DWORD c) override { return Call<10>(c); }
    // Skips ClientStops, which the public StopEvents would run, so the mirror is not called back
    // for its own stop.
    HRESULT MirrorStopEvents(DWORD c) override { return Call<11>(c); }
    HRESULT MirrorEventsPoint(IConnectionPoint** point) override
    {
        *point = nullptr;
        IConnectionPointContainer* container = nullptr;
        // Asked of this proxy, so the container found is the remote kernel's and the mirror can be
        // advised of IVWEvents there.
        HRESULT hr = QueryInterface(dcs::uuidof<IConnectionPointContainer>(), reinterpret_cast<void**>(&container));
        // Success without a pointer is turned into E_NOINTERFACE, so the call below never goes
        // through null.
        if (FAILED(hr) || !container) return FAILED(hr) ? hr : E_NOINTERFACE;
        hr = container->FindConnectionPoint(dcs::uuidof<IVWEvents>(), point);
        // Only the container is released; a point that was found carries its own reference, which
        // the caller must release.
        container->Release();
        return hr;
    }

    // Held by value, one mirror per proxy, and destroyed before the base class that carries the
    // calls.
    KernelMirror mirror_;
};

class VWTextServerProxy : public dcs::com::InterfaceProxy<IVWTextServer>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Reserved3() override { return Call<0>(); }
    HRESULT GetText(LCID l, BSTR k, LONG r1, LONG r2, BSTR* t, LONG* n) override { return Call<1>(l, k, r1, r2, t, n); }
};

// Registers the proxies and stubs of the six interfaces (once per program; later calls do
// nothing).
inline void RegisterVisiWinProxies()
{
    // A static local is initialised once even when several threads arrive together; the others
    // wait until the registrations are done. The value exists only to trigger this.
    static const bool registered = [] {
        using dcs::com::RegisterInterface;
        RegisterInterface<IVWService, VWServiceProxy>();
        RegisterInterface<IVWServiceEvents, VWServiceEventsProxy>();
        RegisterInterface<IVWEvents, VWEventsProxy>();
        RegisterInterface<IVWController, VWControllerProxy>();
        // Ties VWControl to the mirroring proxy, so clients of a remote kernel get mirrored reads
        // without asking for them.
        RegisterInterface<VWControl, VWControlProxy>();
        RegisterInterface<IVWTextServer, VWTextServerProxy>();
        return true;
    }();
    (void)registered;
}

} // namespace dcs::hmi
