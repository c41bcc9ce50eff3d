// The COM classes through which data servers reach the collection service:
// DcsNetConnectItf (IDcsNetConnect: connect and hand over the callback) and DcsNetComItf
// (IDcsNetCom: one per connection, made by the client thread, for the data server's requests).
// Both answer ISupportErrorInfo (S_OK for their own interface) and may be aggregated.
//
// The service program puts both classes into its object map (kDcsNetServerClasses) and
// registers the interfaces' proxies (RegisterDcsNetProxies, DcsNetItf.h, and
// RegisterZDasNetComProxy, dataserver/ZDasNetItf.h).
#pragma once

#include "collection/core/DcsNetItf.h"
#include "collection/core/NetObj.h"
#include "foundation/ObjectList.h"
#include "platform/com/ComObject.h"

#include <atomic>

class CDcsNetConnectItf final : public dcs::com::ComObject<CDcsNetConnectItf, IDcsNetConnect, ISupportErrorInfo>,
                                public CObjectList<CDcsNetConnectItf>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable;

    CDcsNetConnectItf() = default;
    ~CDcsNetConnectItf() override;

    // In program state 2 creates the free-threaded marshaler; otherwise traces and fails with
    // SEC_E_SHUTDOWN_IN_PROGRESS, so that the creation fails.
    HRESULT FinalConstruct();
    HRESULT QueryInterfaceExtra(REFIID riid, void** ppv);

    HRESULT ConnectToDcs(IUnknown* pUnkZDasNetConnect, BSTR bstrClient, DWORD* dwCookie) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // The cookie the next successful connection gets (1 at the start of the process).
    static DWORD PeekNextCookie() { return s_dwNextCookie.load(); }

  private:
    IUnknown* m_pUnkMarshaler = nullptr;
    bool m_bConstructedRunning = false; // in-process build: made in the running state
    static std::atomic<DWORD> s_dwNextCookie;
};

class CDcsNetComItf final : public dcs::com::ComObject<CDcsNetComItf, IDcsNetCom, ISupportErrorInfo>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable;

    CDcsNetComItf() = default;
    // Tells the client thread that its per-client object is gone: clears its pointer, sets its
    // released event and posts WM_USER+100 to it.
    ~CDcsNetComItf() override;

    HRESULT FinalConstruct();
    // The final release and the client thread's use of the object exclude each other.
    ULONG Release() override;

    HRESULT StartLink(DWORD dwRequestID, BSTR bstrAddress, int nMode) override;
    HRESULT StopLink(DWORD dwRequestID) override;
    HRESULT UpdateLink(DWORD dwRequestID) override;
    HRESULT SendData(DWORD dwRequestID, BSTR bstrAddress, VARIANT Val) override;
    HRESULT Ping() override;
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // The client thread that serves the object (set by the client thread, link lock).
    void SetNetObj(CNetObj* pNetObj);

  private:
    friend class CNetObj;
    template <class TFn> HRESULT Serve(const char* pszFunction, TFn&& fn);

    CNetObj* m_pNetObj = nullptr;
};

// The object map entries of the two classes (DcsNetComItf first, as the service lists them).
extern const dcs::com::ServerClass kDcsNetServerClasses[2];
