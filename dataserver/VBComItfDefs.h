// The data server's COM interfaces for user programs (type library ZDasLib,
// {6C3000DB-8C60-11D2-9191-444553540000}), class VBComItf ("ZDas.VBComItf").
//
// IVBCom (custom) and its dual twin IVBCom2 have the same eight methods; all scalar arguments
// are 32-bit integers:
//   StartLink(address, mode, time-out ms)     one watched link per object; mode 1: every
//                                             update, else real changes; time-out <= 0: at once
//   StopLink(), UpdateLink()
//   GetLinkData(index, out value, sort column (< 0: none), descending, transposed)
//   GetData(address, out value, time-out ms, transposed)      a one-time read of element 0
//   SendData(address, value, time-out ms)                       a write
//   GetLinkData2(index, out value, transposed, out changes)
//   GetData2(address, index, out value, time-out ms)
// IVBComEvents (the sinks' interface, called through its table): OnNewData(), then
// OnNewLinkStatus(bActive).
//
// Programs that call or serve these across processes register their proxies once with
// RegisterVBComProxies(); libraries never do.
#pragma once

#include "platform/com/Dispatch.h"
#include "platform/com/Proxy.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

struct IVBCom : IUnknown {
    virtual HRESULT StartLink(BSTR bstrAddress, LONG lMode, LONG lTimeOut) = 0;
    virtual HRESULT StopLink() = 0;
    virtual HRESULT UpdateLink() = 0;
    virtual HRESULT GetLinkData(LONG lIndex, VARIANT* pvValue, LONG lSortColumn, LONG bDescending,
                                LONG bTransposed) = 0;
    virtual HRESULT GetData(BSTR bstrAddress, VARIANT* pvValue, LONG lTimeOut, LONG bTransposed) = 0;
    virtual HRESULT SendData(BSTR bstrAddress, VARIANT vValue, LONG lTimeOut) = 0;
    virtual HRESULT GetLinkData2(LONG lIndex, VARIANT* pvValue, LONG bTransposed, VARIANT* pvChanges) = 0;
    virtual HRESULT GetData2(BSTR bstrAddress, LONG lIndex, VARIANT* pvValue, LONG lTimeOut) = 0;

  protected:
    ~IVBCom() = default;
};
DCS_DECLARE_IID(IVBCom, "{ADDF4DA3-C736-11D2-85BF-00A0C9E77613}");
DCS_SMARTPTR_TYPEDEF(IVBCom);

struct IVBCom2 : IDispatch {
    virtual HRESULT StartLink(BSTR bstrAddress, LONG lMode, LONG lTimeOut) = 0;
    virtual HRESULT StopLink() = 0;
    virtual HRESULT UpdateLink() = 0;
    virtual HRESULT GetLinkData(LONG lIndex, VARIANT* pvValue, LONG lSortColumn, LONG bDescending,
                                LONG bTransposed) = 0;
    virtual HRESULT GetData(BSTR bstrAddress, VARIANT* pvValue, LONG lTimeOut, LONG bTransposed) = 0;
    virtual HRESULT SendData(BSTR bstrAddress, VARIANT vValue, LONG lTimeOut) = 0;
    virtual HRESULT GetLinkData2(LONG lIndex, VARIANT* pvValue, LONG bTransposed, VARIANT* pvChanges) = 0;
    virtual HRESULT GetData2(BSTR bstrAddress, LONG lIndex, VARIANT* pvValue, LONG lTimeOut) = 0;

  protected:
    ~IVBCom2() = default;
};
DCS_DECLARE_IID(IVBCom2, "{ADDF4DA3-C736-11D2-85BF-00A0C9E77614}");
DCS_SMARTPTR_TYPEDEF(IVBCom2);

struct IVBComEvents : IUnknown {
    virtual HRESULT OnNewData() = 0;
    virtual HRESULT OnNewLinkStatus(LONG bActive) = 0;

  protected:
    ~IVBComEvents() = default;
};
DCS_DECLARE_IID(IVBComEvents, "{ADDF4DA5-C736-11D2-85BF-00A0C9E77613}");
DCS_SMARTPTR_TYPEDEF(IVBComEvents);

inline constexpr CLSID CLSID_VBComItf = dcs::GuidFromLiteral("{ADDF4DA4-C736-11D2-85BF-00A0C9E77613}");
inline constexpr GUID LIBID_ZDasLib = dcs::GuidFromLiteral("{6C3000DB-8C60-11D2-9191-444553540000}");

DCS_INTERFACE_METHODS(IVBCom, &IVBCom::StartLink, &IVBCom::StopLink, &IVBCom::UpdateLink, &IVBCom::GetLinkData,
                      &IVBCom::GetData, &IVBCom::SendData, &IVBCom::GetLinkData2, &IVBCom::GetData2);
DCS_INTERFACE_METHODS(IVBCom2, &IVBCom2::GetTypeInfoCount, &IVBCom2::GetTypeInfo, &IVBCom2::GetIDsOfNames,
                      &IVBCom2::Invoke, &IVBCom2::StartLink, &IVBCom2::StopLink, &IVBCom2::UpdateLink,
                      &IVBCom2::GetLinkData, &IVBCom2::GetData, &IVBCom2::SendData, &IVBCom2::GetLinkData2,
                      &IVBCom2::GetData2);
DCS_INTERFACE_METHODS(IVBComEvents, &IVBComEvents::OnNewData, &IVBComEvents::OnNewLinkStatus);

// Late binding of IVBCom2: dispatch ids 1 to 8 in method order.
DCS_DISPATCH_MEMBERS(IVBCom2, {.name = u"StartLink", .id = 1, .method = 4}, {.name = u"StopLink", .id = 2, .method = 5},
                     {.name = u"UpdateLink", .id = 3, .method = 6},
                     {.name = u"GetLinkData", .id = 4, .method = 7, .byrefOut = 2u},
                     {.name = u"GetData", .id = 5, .method = 8, .byrefOut = 2u},
                     {.name = u"SendData", .id = 6, .method = 9},
                     {.name = u"GetLinkData2", .id = 7, .method = 10, .byrefOut = 2u | 8u},
                     {.name = u"GetData2", .id = 8, .method = 11, .byrefOut = 4u});

namespace dcs::dataserver
{

class VBComProxy final : public dcs::com::InterfaceProxy<IVBCom>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT StartLink(BSTR a, LONG m, LONG t) override { return Call<0>(a, m, t); }
    HRESULT StopLink() override { return Call<1>(); }
    HRESULT UpdateLink() override { return Call<2>(); }
    HRESULT GetLinkData(LONG i, VARIANT* v, LONG s, LONG d, LONG t) override { return Call<3>(i, v, s, d, t); }
    HRESULT GetData(BSTR a, VARIANT* v, LONG t, LONG tr) override { return Call<4>(a, v, t, tr); }
    HRESULT SendData(BSTR a, VARIANT v, LONG t) override { return Call<5>(a, v, t); }
    HRESULT GetLinkData2(LONG i, VARIANT* v, LONG t, VARIANT* c) override { return Call<6>(i, v, t, c); }
    HRESULT GetData2(BSTR a, LONG i, VARIANT* v, LONG t) override { return Call<7>(a, i, v, t); }
};

class VBCom2Proxy final : public dcs::com::InterfaceProxy<IVBCom2>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    // Late binding travels through the object's IDispatch (the platform's dispatch codec).
    HRESULT GetTypeInfoCount(UINT* n) override
    {
        return WithDispatch([&](IDispatch* d) { return d->GetTypeInfoCount(n); });
    }
    HRESULT GetTypeInfo(UINT i, LCID l, ITypeInfo** pp) override
    {
        return WithDispatch([&](IDispatch* d) { return d->GetTypeInfo(i, l, pp); });
    }
    HRESULT GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override
    {
        return WithDispatch([&](IDispatch* p) { return p->GetIDsOfNames(r, n, c, l, d); });
    }
    HRESULT Invoke(DISPID id, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) override
    {
        return WithDispatch([&](IDispatch* d) { return d->Invoke(id, r, l, f, p, v, e, a); });
    }
    HRESULT StartLink(BSTR a, LONG m, LONG t) override { return Call<4>(a, m, t); }
    HRESULT StopLink() override { return Call<5>(); }
    HRESULT UpdateLink() override { return Call<6>(); }
    HRESULT GetLinkData(LONG i, VARIANT* v, LONG s, LONG d, LONG t) override { return Call<7>(i, v, s, d, t); }
    HRESULT GetData(BSTR a, VARIANT* v, LONG t, LONG tr) override { return Call<8>(a, v, t, tr); }
    HRESULT SendData(BSTR a, VARIANT v, LONG t) override { return Call<9>(a, v, t); }
    HRESULT GetLinkData2(LONG i, VARIANT* v, LONG t, VARIANT* c) override { return Call<10>(i, v, t, c); }
    HRESULT GetData2(BSTR a, LONG i, VARIANT* v, LONG t) override { return Call<11>(a, i, v, t); }

  private:
    template <class F> HRESULT WithDispatch(F&& fn)
    {
        IDispatch* pDispatch = nullptr;
        const HRESULT hr = QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
        if (FAILED(hr)) return hr;
        const HRESULT result = fn(pDispatch);
        pDispatch->Release();
        return result;
    }
};

class VBComEventsProxy final : public dcs::com::InterfaceProxy<IVBComEvents>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnNewData() override { return Call<0>(); }
    HRESULT OnNewLinkStatus(LONG b) override { return Call<1>(b); }
};

// Registers the proxies and stubs of IVBCom, IVBCom2 and IVBComEvents (once per program).
inline void RegisterVBComProxies()
{
    static const bool registered = [] {
        dcs::com::RegisterInterface<IVBCom, VBComProxy>();
        dcs::com::RegisterInterface<IVBCom2, VBCom2Proxy>();
        dcs::com::RegisterInterface<IVBComEvents, VBComEventsProxy>();
        return true;
    }();
    (void)registered;
}

} // namespace dcs::dataserver
