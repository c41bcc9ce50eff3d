// VBComItf: the data server's COM object for user programs, the interface modules and the clock
// synchronisation. One object carries at most one watched link (StartLink) whose sinks hear
// OnNewData and OnNewLinkStatus; besides, every object reads (GetData, GetData2) and writes
// (SendData) any address once, waiting for the answer. All requests live in the client request
// list; events are fired from the main window's thread, outside the list's lock.
//
// A client that vanished (its event fails with RPC error 1722 or 1727) is cut off: its requests
// stop and the object's external connections are disconnected, so the object ends.
#pragma once

#include "dataserver/ClientRequestList.h"
#include "dataserver/VBComItfDefs.h"
#include "foundation/ObjectList.h"
#include "platform/com/ConnectionPoints.h"

#include <atomic>

// One row of a table being sorted: row number and the value of the sort column.
struct CSortStruct {
    LONG lRow = 0;
    _variant_t vValue;

    // Defined for values of one type: VT_I2, VT_I4, VT_R4, VT_R8 and VT_DATE by number, VT_BSTR
    // by the upper-case texts; VT_ERROR raises its code; other types, or two types, are never less.
    bool operator<(const CSortStruct& other) const;
};

class CCVBComItf final
    : public CObjectList<CCVBComItf>,
      public CRequestClient,
      public dcs::com::ComObject<CCVBComItf, ISupportErrorInfo, IConnectionPointContainer, IVBCom, IVBCom2>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable;

    CCVBComItf();
    ~CCVBComItf() override;

    // The class object's creator: waits for the running program (at most 2.5 s), then makes the
    // object; E_FAIL when the program does not run.
    static HRESULT CreateGated(IUnknown* pUnkOuter, REFIID riid, void** ppv);

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;
    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
    // IVBCom2's IDispatch
    DCS_DISPATCH_FROM_TABLE(IVBCom2)

    // IVBCom and IVBCom2
    HRESULT StartLink(BSTR bstrAddress, LONG lMode, LONG lTimeOut) override;
    HRESULT StopLink() override;
    HRESULT UpdateLink() override;
    HRESULT GetLinkData(LONG lIndex, VARIANT* pvValue, LONG lSortColumn, LONG bDescending, LONG bTransposed) override;
    HRESULT GetData(BSTR bstrAddress, VARIANT* pvValue, LONG lTimeOut, LONG bTransposed) override;
    HRESULT SendData(BSTR bstrAddress, VARIANT vValue, LONG lTimeOut) override;
    HRESULT GetLinkData2(LONG lIndex, VARIANT* pvValue, LONG bTransposed, VARIANT* pvChanges) override;
    HRESULT GetData2(BSTR bstrAddress, LONG lIndex, VARIANT* pvValue, LONG lTimeOut) override;

    // CRequestClient: the request list's calls on the main window's thread.
    void OnNewData(DWORD dwRequestID) override;
    void OnNewLinkStatus(DWORD dwRequestID, bool bConnected) override;

    DWORD GetRequestID() const { return m_dwRequestID.load(); }
    // Tells the sinks the link is gone and cuts the object's clients off (program end).
    void Disconnect();

  private:
    HRESULT Fail(const char* pszFunction);
    // The one-time read of GetData and GetData2: the element as a table, or VT_EMPTY when the
    // service answered an empty table; anything else is error 23.
    void GetDataHelper(const char* pszFunction, BSTR bstrAddress, LONG lIndex, VARIANT* pvValue, LONG lTimeOut,
                       bool bTransposed);
    // Fires to every sink, each called outside the point's lock; a COM error of a gone client
    // cuts the object off.
    void Fire(const char* pszFunction, bool bNewData, LONG bActive);
    void SortTable(const VARIANT& vTable, VARIANT* pvValue, LONG lSortColumn, bool bDescending);

    std::atomic<DWORD> m_dwRequestID{0};
    std::atomic<bool> m_bDying{false};
    dcs::com::ConnectionPoint m_events;
};
