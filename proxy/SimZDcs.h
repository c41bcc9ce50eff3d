// CSimZDcs: the data-server end of the network proxy, one per collection service reached over
// TCP. To the data server it is the service's connect object (IDcsNetConnect) and link object
// (IDcsNetCom): every call becomes a command on the connection and returns the service's
// result. The service's DcsReady, OnNewData and DcsShutdown become calls on the data server's
// callback (IZDasNetCom), DcsReady with this object as the link object.
//
//   SetDcsAddress("10.0.0.5", 2010, 5000, bTrace);     // connects, starts the receive thread
//   ConnectToDcs(callback, "PC07|Admin", &cookie);
//   StartLink(17, "M01!COUNTER", 2) ...
//
// The object is not reused after its connection ended: the data server releases it and makes a
// new one. The final release ends the connection and waits for the receive thread (at most the
// result time-out; never on the receive thread itself).
#pragma once

#include "collection/core/DcsNetItf.h"
#include "dataserver/ZDasNetItf.h"
#include "platform/com/ComObject.h"
#include "proxy/BasicDcsObj.h"
#include "proxy/BlockingSocket.h"
#include "proxy/SimItf.h"

#include <atomic>
#include <mutex>
#include <string>

class CSimZDcs final : public dcs::com::ComObject<CSimZDcs, ISimZDcs, IDcsNetCom, IDcsNetConnect, ISupportErrorInfo>,
                       public CBasicDcsObj
{
  public:
    static constexpr const char* kProgId = "ZDcs_psi.SimZDcs.1";

    CSimZDcs();
    ~CSimZDcs() override;
    HRESULT FinalConstruct();

    // ISimZDcs
    HRESULT SetDcsAddress(BSTR sTcpAddress, LONG Port, LONG Timeout, LONG bUseTraceView) override;
    // IDcsNetConnect
    HRESULT ConnectToDcs(IUnknown* pUnkZDasNetConnect, BSTR bstrClient, DWORD* dwCookie) override;
    // IDcsNetCom
    HRESULT StartLink(DWORD dwRequestID, BSTR bstrAddress, int nMode) override;
    HRESULT StopLink(DWORD dwRequestID) override;
    HRESULT UpdateLink(DWORD dwRequestID) override;
    HRESULT SendData(DWORD dwRequestID, BSTR bstrAddress, VARIANT Val) override;
    HRESULT Ping() override;
    // ISupportErrorInfo: S_OK for ISimZDcs only.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    DWORD GetCookie() const { return m_dwCookie.load(); }

    static HRESULT Creator(IUnknown* pUnkOuter, REFIID riid, void** ppv);

  private:
    std::string AnalyseLine(const std::string& line) override;
    // Lets go of a reference the ack thread took for a call into the data server, on a thread
    // of its own: when it is the last one, the object ends there and the ack thread, which its
    // end waits for, finishes its job first.
    void ReleaseOffAckThread();
    std::string AnalyseArray(VARIANT* value) override;
    void TcpConnectionClosed() override;

    HRESULT ReportCurrent(const char* szFunction) noexcept;
    // Sends a waited command and returns its result; a negative result is reported as the
    // method's error when bReport.
    HRESULT SendWaited(LONG lMsgId, const VARIANT* value, const char* szFunction, bool bReport);
    IZDasNetCom* GetCallback();
    void ReleaseCallback() noexcept;
    void WaitForReceiveThread();

    std::string m_strHost;
    LONG m_lPort = 0;
    std::atomic<DWORD> m_dwCookie{0};
    nsSocket::CBlockingSocket m_Socket;
    std::mutex m_cbLock;
    IZDasNetCom* m_pCallback = nullptr;
    HANDLE m_hReceiveThread = nullptr;
    DWORD m_dwReceiveThreadId = 0;
    std::atomic<bool> m_bReceiveHoldsRef{false}; // the receive thread holds a reference
};
