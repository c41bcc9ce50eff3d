// The data server's callback interface: a data server hands an object with IZDasNetCom to
// IDcsNetConnect::ConnectToDcs, and the collection service's client thread delivers every
// result of that data server's requests through it.
//
// IZDasNetCom derives from IUnknown; its methods follow IUnknown's in this order:
//   OnNewData(dwRequestID, vPosArray, vValArray): one result of one request. dwRequestID is
//       the data server's own id (1 to 65535; 0 is the keep-alive, whose status and values are
//       VT_I4 0). The first VARIANT is the status as VT_I4 (0 start data, 1 error, 2 suspended,
//       3 written, 4 no new data) or, for changes of a link, the positions array; the second
//       the values. S_OK; E_ABORT when the data server has no such request; E_FAIL on an
//       internal error.
//   DcsReady(pDcsNetCom): the per-client object (IDcsNetCom) of the connection; S_OK, or
//       E_FAIL when the callback belongs to no connection.
//   DcsShutdown(): the collection service is going away; S_OK.
//
// Programs that call or serve the interface across apartments or processes register its proxy
// with RegisterZDasNetComProxy() once; libraries never do.
#pragma once

#include "platform/com/Proxy.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

struct IZDasNetCom : IUnknown {
    virtual HRESULT OnNewData(DWORD dwRequestID, VARIANT vPosArray, VARIANT vValArray) = 0;
    virtual HRESULT DcsReady(IUnknown* pDcsNetCom) = 0;
    virtual HRESULT DcsShutdown() = 0;

  protected:
    ~IZDasNetCom() = default;
};
DCS_DECLARE_IID(IZDasNetCom, "{92458450-9437-11D2-858B-00A0C9E77613}");
DCS_SMARTPTR_TYPEDEF(IZDasNetCom);

DCS_INTERFACE_METHODS(IZDasNetCom, &IZDasNetCom::OnNewData, &IZDasNetCom::DcsReady, &IZDasNetCom::DcsShutdown);

namespace dcs::dataserver
{

class ZDasNetComProxy final : public dcs::com::InterfaceProxy<IZDasNetCom>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnNewData(DWORD id, VARIANT pos, VARIANT val) override { return Call<0>(id, pos, val); }
    HRESULT DcsReady(IUnknown* pDcsNetCom) override { return Call<1>(pDcsNetCom); }
    HRESULT DcsShutdown() override { return Call<2>(); }
};

// Registers the proxy and stub of IZDasNetCom (once per program; later calls do nothing).
inline void RegisterZDasNetComProxy()
{
    static const bool registered = dcs::com::RegisterInterface<IZDasNetCom, ZDasNetComProxy>();
    (void)registered;
}

} // namespace dcs::dataserver
