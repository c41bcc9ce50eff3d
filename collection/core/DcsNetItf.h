// The collection service's interfaces for data servers.
//
// IDcsNetConnect (class DcsNetConnectItf): a data server connects with
//   ConnectToDcs(pUnkZDasNetConnect, bstrClient, dwCookie): hands over its callback object
//       (which must offer IZDasNetCom, dataserver/ZDasNetItf.h) and its client name; the
//       connection's cookie comes back. S_OK; E_INVALIDARG for a null callback or cookie;
//       E_FAIL while the service is not running; E_POINTER with error information when the
//       callback lacks IZDasNetCom; E_OUTOFMEMORY when no client connection can be made.
// IDcsNetCom (class DcsNetComItf, one per connection, handed to the data server through
// IZDasNetCom::DcsReady): the data server's requests, methods after IUnknown's in order:
//   StartLink(dwRequestID, bstrAddress, nMode), StopLink(dwRequestID), UpdateLink(dwRequestID),
//   SendData(dwRequestID, bstrAddress, Val), Ping().
//   Only the low 16 bits of a request id count. During the service's shutdown every method
//   answers the success code 1115 and does nothing.
//
// Programs that call or serve these interfaces across apartments or processes register their
// proxies with RegisterDcsNetProxies() once; libraries never do.
#pragma once

#include "platform/com/Proxy.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

struct IDcsNetConnect : IUnknown {
    virtual HRESULT ConnectToDcs(IUnknown* pUnkZDasNetConnect, BSTR bstrClient, DWORD* dwCookie) = 0;

  protected:
    ~IDcsNetConnect() = default;
};
DCS_DECLARE_IID(IDcsNetConnect, "{71539A43-8B44-11D2-857F-00A0C9E77613}");
DCS_SMARTPTR_TYPEDEF(IDcsNetConnect);

struct IDcsNetCom : IUnknown {
    virtual HRESULT StartLink(DWORD dwRequestID, BSTR bstrAddress, int nMode) = 0;
    virtual HRESULT StopLink(DWORD dwRequestID) = 0;
    virtual HRESULT UpdateLink(DWORD dwRequestID) = 0;
    virtual HRESULT SendData(DWORD dwRequestID, BSTR bstrAddress, VARIANT Val) = 0;
    virtual HRESULT Ping() = 0;

  protected:
    ~IDcsNetCom() = default;
};
DCS_DECLARE_IID(IDcsNetCom, "{71539A45-8B44-11D2-857F-00A0C9E77613}");
DCS_SMARTPTR_TYPEDEF(IDcsNetCom);

inline constexpr CLSID CLSID_DcsNetConnectItf = dcs::GuidFromLiteral("{71539A44-8B44-11D2-857F-00A0C9E77613}");
inline constexpr CLSID CLSID_DcsNetComItf = dcs::GuidFromLiteral("{51F13D74-D307-4BF2-8A46-8CAA519E8CF3}");

// The success code of IDcsNetCom's methods while the service shuts down.
constexpr HRESULT DCSNET_S_SHUTDOWN = 1115;

DCS_INTERFACE_METHODS(IDcsNetConnect, &IDcsNetConnect::ConnectToDcs);
DCS_INTERFACE_METHODS(IDcsNetCom, &IDcsNetCom::StartLink, &IDcsNetCom::StopLink, &IDcsNetCom::UpdateLink,
                      &IDcsNetCom::SendData, &IDcsNetCom::Ping);

namespace dcs::collection
{

class DcsNetConnectProxy final : public dcs::com::InterfaceProxy<IDcsNetConnect>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT ConnectToDcs(IUnknown* pUnk, BSTR bstrClient, DWORD* dwCookie) override
    {
        return Call<0>(pUnk, bstrClient, dwCookie);
    }
};

class DcsNetComProxy final : public dcs::com::InterfaceProxy<IDcsNetCom>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT StartLink(DWORD id, BSTR bstrAddress, int nMode) override { return Call<0>(id, bstrAddress, nMode); }
    HRESULT StopLink(DWORD id) override { return Call<1>(id); }
    HRESULT UpdateLink(DWORD id) override { return Call<2>(id); }
    HRESULT SendData(DWORD id, BSTR bstrAddress, VARIANT Val) override { return Call<3>(id, bstrAddress, Val); }
    HRESULT Ping() override { return Call<4>(); }
};

// Registers the proxies and stubs of IDcsNetConnect and IDcsNetCom (once per program; later
// calls do nothing).
inline void RegisterDcsNetProxies()
{
    static const bool registered = [] {
        dcs::com::RegisterInterface<IDcsNetConnect, DcsNetConnectProxy>();
        dcs::com::RegisterInterface<IDcsNetCom, DcsNetComProxy>();
        return true;
    }();
    (void)registered;
}

} // namespace dcs::collection

// The creation of a connect object outside the running state fails with this code.
constexpr HRESULT SEC_E_SHUTDOWN_IN_PROGRESS = static_cast<HRESULT>(0x8009033Fu);
