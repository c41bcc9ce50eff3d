// The callback object that a connection hands to its collection service in
// IDcsNetConnect::ConnectToDcs: the service calls DcsReady once the connection is set up,
// OnNewData for every result and as a keep-alive, and DcsShutdown when it goes down.
//
// The object reaches its connection only through a shared link record that the connection
// clears before it goes; a service (or the network proxy) that still holds the callback then
// meets a callback without a connection: DcsReady fails with E_FAIL, DcsShutdown does nothing,
// OnNewData answers E_ABORT for every id.
#pragma once

#include "dataserver/ZDasNetItf.h"
#include "foundation/ObjectList.h"
#include "platform/com/ComObject.h"

#include <memory>
#include <shared_mutex>

class CNetObj;
class CZDasNetComItf;

// What a connection and its callback object share. Calls of the callback hold the lock shared
// for their whole run; the connection takes it exclusively to detach itself.
struct tagNetComLink {
    std::shared_mutex lock;
    CNetObj* pNetObj = nullptr;
    // The callback object while it lives (cleared by its destructor), uncounted.
    CZDasNetComItf* pCallback = nullptr;
};

class CZDasNetComItf final : public CObjectList<CZDasNetComItf>, public dcs::com::ComObject<CZDasNetComItf, IZDasNetCom>
{
  public:
    explicit CZDasNetComItf(std::shared_ptr<tagNetComLink> pLink);
    ~CZDasNetComItf() override;

    HRESULT FinalConstruct();

    // IZDasNetCom
    HRESULT OnNewData(DWORD dwRequestID, VARIANT vPosArray, VARIANT vValArray) override;
    HRESULT DcsReady(IUnknown* pDcsNetCom) override;
    HRESULT DcsShutdown() override;

  private:
    std::shared_ptr<tagNetComLink> m_pLink;
};
