/*
 * Carries one accepted connection between the collection service and the data-server end.
 * ReadTcpData occupies its calling thread with the base class's receive loop, while AnalyseLine
 * and AnalyseArray turn incoming commands into COM calls and hand back the acknowledgement as
 * text. In the other direction OnNewData and DcsReady send a command under a fresh message number
 * and return the peer's result; DcsShutdown sends its command without one. The two directions meet
 * in the link pointer: DcsReady stores it, commands borrow it under m_objLock with a reference of
 * their own, and shutdown or a closed connection takes it away.
 */
#include "proxy/SimZDas.h"

#include "platform/base/Format.h"
#include "proxy/CommandSet.h"
#include "proxy/ErrorText.h"
#include "proxy/ProxyModule.h"
#include "proxy/ProxyTrace.h"

#include <cstdio>

namespace
{

// The "Wrong data type." error of the array analysis, with its detail.
[[noreturn]] void ThrowWrongDataType(const char* szDetail)
{
    // The detail tells the two checks apart: "1" is a variant that is no array of variants, "2" an
    // array from which no command line could be read.
    ThrowErrorText(
        JoinErrorText("Wrong data type.", szDetail, "CSimZDas::AnalyseArray", static_cast<long>(0x8004000Du)));
}

[[noreturn]] void RaiseIfFailed(LONG lResult)
{
    // Throws whatever the value is, so callers test for a negative result first. A failure that
    // was returned thus takes the same way through ReportCurrent as one that was thrown.
    _com_issue_error(static_cast<HRESULT>(lResult));
}

} // namespace

CSimZDas::CSimZDas()
{
    // The names are mirrored in CSimZDcs, where the represented side is ZDcs and the local side
    // ZDas.
    m_strRepresentedSide = "ZDas";
    m_strLocalSide = "ZDcs";
    m_AcknowledgedCommands = DcsCommand::CollectionServiceEndAcknowledged();
    m_PeerAddr.sin_family = AF_INET;
}

CSimZDas::~CSimZDas()
{
    WriteTrace("%s", "CSimZDas::FinalRelease");
    // The receive loop holds a reference while it runs, so it has ended by now; what may still
    // run is the ack thread, which is ended before anything of this object goes.
    m_bShutdown = true;
    ShutdownSocket();
    StopAckThread();
    DropServerRef();
    ReleaseLinkAndConnect();
}

HRESULT CSimZDas::FinalConstruct()
{
    WriteTrace("%s", "CSimZDas::FinalConstruct");
    return S_OK;
}

HRESULT CSimZDas::Creator(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CSimZDas::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == dcs::uuidof<ISimZDas>() ? S_OK : S_FALSE;
}

HRESULT CSimZDas::get_This(ISimZDas** pVal)
{
    if (pVal == nullptr) return E_POINTER;
    *pVal = this;
    return S_OK;
}

std::string CSimZDas::PeerText(const SOCKADDR_IN& peer)
{
    // The address is stored in network byte order, so its bytes in memory already stand in dotted
    // order, b[0] being the leftmost number.
    const auto* b = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
    char text[64];
    // A byte has at most three digits, so the text is always 38 characters and a terminator, which
    // fits the buffer.
    std::snprintf(text, sizeof text, "%s; %03i.%03i.%03i.%03i", "CSimZDas::ReadTcpData", b[0], b[1], b[2], b[3]);
    return text;
}

HRESULT CSimZDas::ReportCurrent(const char* szFunction) noexcept
{
    std::string last;
    const HRESULT hr = HandleCurrentException(szFunction, &last);
    SetLastErrorText(last);
    return SetProxyErrorInfo(last, kProgId, dcs::uuidof<ISimZDas>(), hr);
}

IDcsNetCom* CSimZDas::GetLink()
{
    std::lock_guard<std::mutex> lock(m_objLock);
    // The reference is added under the lock; otherwise another thread could swap the pointer out
    // and give up the last reference between the read and the AddRef. The caller releases it.
    if (m_pLink != nullptr) m_pLink->AddRef();
    return m_pLink;
}

void CSimZDas::ReleaseLinkAndConnect() noexcept
{
    IDcsNetCom* pLink = nullptr;
    IDcsNetConnect* pConnect = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_objLock);
        // The pointers are taken out under the lock but released after it, because a Release can
        // run foreign code that comes back to this object and needs the same lock. A second call
        // finds null and does nothing.
        std::swap(pLink, m_pLink);
        std::swap(pConnect, m_pConnect);
    }
    try {
        if (pLink) pLink->Release();
    } catch (...) {
    }
    // A block of its own, so that an exception from the link's release does not leave the connect
    // object unreleased.
    try {
        if (pConnect) pConnect->Release();
    } catch (...) {
    }
}

void CSimZDas::DropServerRef() noexcept
{
    // DcsReady and the end of ReadTcpData can get here on different threads; the atomic exchange
    // gives the pointer to one of them, so it is released once.
    if (ISimZDas* p = m_pServerRef.exchange(nullptr)) p->Release();
}

void CSimZDas::ReadTcpData(const std::shared_ptr<nsSocket::CBlockingSocket>& socket, const SOCKADDR_IN& peer,
                           ISimZDas** ppServerRef)
{
    // The loop's own reference: the service may release the object on its threads while the
    // loop still runs on this one.
    AddRef();
    if (ppServerRef != nullptr) {
        // Ownership moves here without an AddRef; the caller's pointer is emptied so that the same
        // reference is not released twice.
        m_pServerRef = *ppServerRef;
        *ppServerRef = nullptr;
    }
    try {
        m_spSocket = socket;
        // The base class works with the plain pointer; m_spSocket beside it keeps the socket alive
        // as long as this object.
        m_pSocket = m_spSocket.get();
        std::memcpy(&m_PeerAddr, &peer, sizeof m_PeerAddr);
        m_strPeer = PeerText(m_PeerAddr);
        BasicReceive(m_strPeer.c_str());
    } catch (...) {
        ReportCurrent("CSimZDas::ReadTcpData");
        try {
            ShutdownSocket();
        } catch (...) {
        }
    }
    // A connection that ended before DcsReady still held the server object's reference.
    DropServerRef();
    // This can be the last reference and destroy the object, so no member may be used after it.
    Release();
}

HRESULT CSimZDas::OnNewData(DWORD dwRequestID, VARIANT vPosArray, VARIANT vValArray)
{
    try {
        const LONG lMsgId = DcsCommand::NextMessageId();
        // The closing false marks a command, with 0 in the result's place; the answers built in
        // AnalyseLine pass true and a real result.
        const std::string line = FormatCommandLine(lMsgId, CMD_ONNEWDATA, static_cast<LONG>(dwRequestID), 0, false);
        WriteTrace("CSimZDas::OnNewData, cmd = %s; ", line);
        _variant_t array;
        // The array holds the command line as element 0, the positions as 1 and the values as 2,
        // which is how CSimZDcs::AnalyseArray takes it apart.
        const HRESULT hrMake = DcsCommand::MakeOnNewDataArray(line, &vPosArray, &vValArray, &array);
        if (FAILED(hrMake)) _com_issue_error(hrMake);
        const LONG lResult = SendVariant(lMsgId, &array, true, line.c_str());
        if (lResult < 0) RaiseIfFailed(lResult);
        return lResult;
    } catch (...) {
        return ReportCurrent("CSimZDas::OnNewData");
    }
}

HRESULT CSimZDas::DcsReady(IUnknown* pDcsNetCom)
{
    HRESULT hr = S_OK;
    if (pDcsNetCom == nullptr) {
        // No early return: a null pointer also passes through the failure block below, which gives
        // up a link stored earlier and ends the connection.
        hr = E_POINTER;
    } else {
        try {
            // The link object is taken before DcsReady goes out: the data server may send its
            // first link command right behind its acknowledgement, and the ack thread must
            // find the link object then.
            IDcsNetCom* pLink = nullptr;
            const HRESULT hrQuery =
                pDcsNetCom->QueryInterface(dcs::uuidof<IDcsNetCom>(), reinterpret_cast<void**>(&pLink));
            if (FAILED(hrQuery) || pLink == nullptr) _com_issue_error(FAILED(hrQuery) ? hrQuery : E_NOINTERFACE);
            IDcsNetCom* pOld = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_objLock);
                pOld = m_pLink;
                // The reference from QueryInterface moves into the member, so there is neither an
                // AddRef nor a Release for it here.
                m_pLink = pLink;
            }
            if (pOld) pOld->Release();
            const LONG lMsgId = DcsCommand::NextMessageId();
            hr = SendCommand(lMsgId, CMD_DCSREADY, 0, 0, true, false);
            if (hr < 0) RaiseIfFailed(hr);
            // Reached only when the peer has answered with success; after a failure the reference
            // stays until the receive loop has ended.
            DropServerRef();
        } catch (...) {
            hr = ReportCurrent("CSimZDas::DcsReady");
        }
    }
    if (FAILED(hr)) {
        IDcsNetCom* pLink = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_objLock);
            std::swap(pLink, m_pLink);
        }
        if (pLink) pLink->Release();
        ShutdownSocket();
    }
    return hr;
}

HRESULT CSimZDas::DcsShutdown()
{
    m_bShutdown = true;
    try {
        // Sent without waiting for a result, since CSimZDcs::AnalyseLine returns no answer to this
        // command. An error is ignored because the connection ends in either case.
        SendCommand(DcsCommand::NextMessageId(), CMD_DCSSHUTDOWN, 0, 0, false, false);
    } catch (...) {
    }
    ReleaseLinkAndConnect();
    // Nothing crosses after DcsShutdown: the connection is ended here too (the line above is on
    // its way), so that a data-server end that never closes cannot keep the receive loop, and
    // with it this object, alive.
    ShutdownSocket();
    return S_OK;
}

std::string CSimZDas::AnalyseLine(const std::string& line)
{
    const DcsCommand::CCommandLine cl(line);
    const LONG lMsgId = cl.MsgId();
    // An acknowledgement carries the number of the command it answers; -1 sends it to the default
    // branch, so that an acknowledged command is not carried out as a new one.
    const int nCommand = cl.IsAcknowledge() ? -1 : cl.Command();
    LONG lResult = S_OK;
    switch (nCommand) {
    case CMD_CONNECTTODCS: {
        const DcsCommand::tagConnectToDcsLine c = DcsCommand::ReadConnectToDcs(cl);
        try {
            IDcsNetConnect* pConnect = nullptr;
            const HRESULT hrCreate =
                CoCreateInstance(CLSID_DcsNetConnectItf, nullptr, CLSCTX_ALL, dcs::uuidof<IDcsNetConnect>(),
                                 reinterpret_cast<void**>(&pConnect));
            if (FAILED(hrCreate) || pConnect == nullptr) _com_issue_error(FAILED(hrCreate) ? hrCreate : E_NOINTERFACE);
            {
                std::lock_guard<std::mutex> lock(m_objLock);
                if (m_pConnect) m_pConnect->Release();
                m_pConnect = pConnect;
                // Two references from here on: the local one covers the call below, the member's
                // can be taken at any time by ReleaseLinkAndConnect on another thread.
                pConnect->AddRef();
            }
            IUnknown* pOwn = nullptr;
            QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pOwn));
            _bstr_t client(DcsCommand::LineToBstr(c.strClientName), false);
            DWORD dwCookie = m_dwCookie.load();
            // The service receives this object as the data server's callback. The cookie goes
            // through a local variable because the call needs a plain DWORD to write to.
            lResult = pConnect->ConnectToDcs(pOwn, client, &dwCookie);
            m_dwCookie = dwCookie;
            if (pOwn) pOwn->Release();
            pConnect->Release();
            {
                std::lock_guard<std::mutex> lock(m_objLock);
                // If the connection was closed during the call, the member is already null and its
                // reference released; releasing it here again would be one too many.
                if (m_pConnect == pConnect) {
                    m_pConnect = nullptr;
                    pConnect->Release();
                }
            }
            if (lResult < 0) RaiseIfFailed(lResult);
        } catch (...) {
            lResult = ReportCurrent("CSimZDas::AnalyseLine, ConnectToDcs");
        }
        // The cookie travels in the request number's place, where CSimZDcs::AnalyseLine reads it
        // with Number(2).
        return FormatCommandLine(lMsgId, CMD_CONNECTTODCS, static_cast<LONG>(m_dwCookie.load()), lResult, true);
    }
    case CMD_STARTLINK:
    case CMD_STOPLINK:
    case CMD_UPDATELINK:
    case CMD_PING: {
        const LONG lRequestId = nCommand == CMD_PING ? 0 : cl.Number(2);
        IDcsNetCom* pLink = nullptr;
        try {
            pLink = GetLink();
            // Without a link, before DcsReady or after a close, the peer gets a failure as its
            // answer instead of none.
            if (pLink == nullptr) _com_issue_error(E_POINTER);
            if (nCommand == CMD_STARTLINK) {
                const DcsCommand::tagStartLinkLine s = DcsCommand::ReadStartLink(cl);
                _bstr_t address(DcsCommand::LineToBstr(s.strAddress), false);
                lResult = pLink->StartLink(static_cast<DWORD>(s.lRequestId), address, s.nMode);
            } else if (nCommand == CMD_STOPLINK) {
                lResult = pLink->StopLink(static_cast<DWORD>(lRequestId));
            } else if (nCommand == CMD_UPDATELINK) {
                lResult = pLink->UpdateLink(static_cast<DWORD>(lRequestId));
            } else {
                lResult = pLink->Ping();
            }
            if (lResult < 0) RaiseIfFailed(lResult);
        } catch (...) {
            // The error becomes the result in the answer, so the caller waiting at the other end
            // learns of it.
            lResult = ReportCurrent("CSimZDas::AnalyseLine");
        }
        if (pLink) pLink->Release();
        return FormatCommandLine(lMsgId, nCommand, lRequestId, lResult, true);
    }
    default:
        return {};
    }
}

std::string CSimZDas::AnalyseArray(VARIANT* value)
{
    const char* fn = "CSimZDas::AnalyseArray";
    try {
        if (value == nullptr || value->vt != (VT_ARRAY | VT_VARIANT)) ThrowWrongDataType("1");
        std::string text;
        if (!DcsCommand::ReadArrayLine(value, text)) ThrowWrongDataType("2");
        const DcsCommand::CCommandLine cl(text);
        WriteTrace("%s; ZDas->ZDcs; VT_ARRAY; Line: %s", fn, text);
        // SendData is the one command that arrives as an array in this direction; other arrays get
        // no answer.
        if (cl.IsAcknowledge() || cl.Command() != CMD_SENDDATA) return {};
        const DcsCommand::tagSendDataLine s = DcsCommand::ReadSendData(cl);
        LONG lResult = S_OK;
        IDcsNetCom* pLink = nullptr;
        try {
            pLink = GetLink();
            if (pLink == nullptr) _com_issue_error(E_POINTER);
            _variant_t val;
            // Element 0 is the command line read above, element 1 the value to send.
            const HRESULT hrElement = DcsCommand::GetArrayElement(value, 1, &val);
            if (FAILED(hrElement)) _com_issue_error(hrElement);
            _bstr_t address(DcsCommand::LineToBstr(s.strAddress), false);
            lResult = pLink->SendData(static_cast<DWORD>(s.lRequestId), address, val);
            if (lResult < 0) RaiseIfFailed(lResult);
        } catch (...) {
            lResult = ReportCurrent("CSimZDas::AnalyseArray, SendData");
        }
        if (pLink) pLink->Release();
        return FormatCommandLine(s.lMsgId, CMD_SENDDATA, s.lRequestId, lResult, true);
    } catch (...) {
        // A failing SendData has been answered with its code above; what ends here, such as an
        // array without a readable line, gets no answer.
        ReportCurrent(fn);
        return {};
    }
}

void CSimZDas::TcpConnectionClosed()
{
    ReleaseLinkAndConnect();
    try {
        IUnknown* pOwn = nullptr;
        if (SUCCEEDED(QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pOwn))) && pOwn) {
            // Cuts the connections that COM holds for clients outside this process, so that their
            // references no longer keep the object alive. The reference in pOwn keeps it in being
            // during the call.
            CoDisconnectObject(pOwn, 0);
            pOwn->Release();
        }
    } catch (...) {
    }
}
