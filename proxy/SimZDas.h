// CSimZDas: the collection-service end of the network proxy, one per accepted TCP connection.
// To the collection service it is the data server's callback (IZDasNetCom): DcsReady, OnNewData
// and DcsShutdown become commands to the data-server end and return that end's results. The
// data server's ConnectToDcs and link commands arriving on the connection become calls on the
// service's connect object (DcsNetConnectItf) and on the link object that DcsReady delivered.
//
// Lifetime: the server object creates the object and calls ReadTcpData on its accepting thread.
// While the receive loop runs the object holds a reference to itself (so the service may
// release it on any thread meanwhile); the server object's reference is handed over and dropped
// at DcsReady, or when the loop ends, whichever comes first. The object is never destroyed on
// its ack thread: the ack thread makes the service's calls, and the service's references are
// released by the service's threads or by the receive thread after the ack thread has ended.
#pragma once

#include "collection/core/DcsNetItf.h"
#include "dataserver/ZDasNetItf.h"
#include "platform/com/ComObject.h"
#include "proxy/BasicDcsObj.h"
#include "proxy/BlockingSocket.h"
#include "proxy/SimItf.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CSimZDas final : public dcs::com::ComObject<CSimZDas, ISimZDas, IZDasNetCom, ISupportErrorInfo>,
                       public CBasicDcsObj
{
  public:
    static constexpr const char* kProgId = "ZDcs_psi.SimZDas.1";

    CSimZDas();
    ~CSimZDas() override;

    HRESULT FinalConstruct();

    // ISimZDas
    HRESULT get_This(ISimZDas** pVal) override;
    // IZDasNetCom
    HRESULT OnNewData(DWORD dwRequestID, VARIANT vPosArray, VARIANT vValArray) override;
    HRESULT DcsReady(IUnknown* pDcsNetCom) override;
    HRESULT DcsShutdown() override;
    // ISupportErrorInfo: S_OK for ISimZDas only.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // Runs the connection on the calling thread and returns when it has ended. The object
    // shares the socket (the server object keeps its pointer to shut it down); *ppServerRef is
    // taken over (emptied) and released at DcsReady or at the end of the loop.
    void ReadTcpData(const std::shared_ptr<nsSocket::CBlockingSocket>& socket, const SOCKADDR_IN& peer,
                     ISimZDas** ppServerRef);

    // The receive loop's name: "CSimZDas::ReadTcpData; 010.000.000.005".
    static std::string PeerText(const SOCKADDR_IN& peer);
    const std::string& GetPeerText() const { return m_strPeer; }
    DWORD GetCookie() const { return m_dwCookie.load(); }

    // The factory's creator (registered with the library's class table).
    static HRESULT Creator(IUnknown* pUnkOuter, REFIID riid, void** ppv);

  private:
    std::string AnalyseLine(const std::string& line) override;
    std::string AnalyseArray(VARIANT* value) override;
    void TcpConnectionClosed() override;

    // Inside a catch block: turns the error in flight into an HRESULT, a trace line, the last
    // error text and the thread's COM error information.
    HRESULT ReportCurrent(const char* szFunction) noexcept;
    // The link object with a reference of its own (null when none is held).
    IDcsNetCom* GetLink();
    void ReleaseLinkAndConnect() noexcept;
    void DropServerRef() noexcept;

    SOCKADDR_IN m_PeerAddr{};
    std::atomic<DWORD> m_dwCookie{0};
    std::string m_strPeer;
    std::mutex m_objLock; // guards the two pointers below
    IDcsNetConnect* m_pConnect = nullptr;
    IDcsNetCom* m_pLink = nullptr;
    std::atomic<ISimZDas*> m_pServerRef{nullptr};
    std::shared_ptr<nsSocket::CBlockingSocket> m_spSocket;
};
