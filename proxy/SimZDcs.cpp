/*
 * Stands in for the collection service inside the data server's process. SetDcsAddress comes
 * first: it connects the socket and starts the receive thread. After that each interface call is
 * packed as a command with a new message number and goes through SendWaited, which returns the
 * other end's result. Commands from the service arrive in AnalyseLine and AnalyseArray and are
 * passed to the callback that ConnectToDcs stored. As the data server may let go of this object
 * inside such a callback, or while the connection is closing, these paths hold an extra reference
 * and choose the thread that releases it.
 */
#include "proxy/SimZDcs.h"

#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Threads.h"
#include "proxy/CommandSet.h"
#include "proxy/ErrorText.h"
#include "proxy/ProxyTrace.h"

#include <thread>

namespace
{

[[noreturn]] void ThrowWrongDataType(const char* szDetail)
{
    ThrowErrorText(
        JoinErrorText("Wrong data type.", szDetail, "CSimZDcs::AnalyseArray", static_cast<long>(0x8004000Du)));
}

std::string BstrText(BSTR bstr)
{
    return DcsCommand::BstrToLine(bstr);
}

} // namespace

CSimZDcs::CSimZDcs()
{
    // Mirror image of CSimZDas: this end represents the service to the data server.
    m_strRepresentedSide = "ZDcs";
    m_strLocalSide = "ZDas";
    m_AcknowledgedCommands = DcsCommand::DataServerEndAcknowledged();
}

CSimZDcs::~CSimZDcs()
{
    m_bShutdown = true;
    // The order matters: shutting the socket down lets the receive loop end, then both threads are
    // dealt with, and only afterwards go the callback and the socket that they use.
    ShutdownSocket();
    StopAckThread();
    WaitForReceiveThread();
    WriteTrace("%s", "CSimZDcs::~CSimZDcs");
    ReleaseCallback();
    m_Socket.Cleanup();
}

HRESULT CSimZDcs::FinalConstruct()
{
    WriteTrace("%s", "CSimZDcs::FinalConstruct");
    return S_OK;
}

HRESULT CSimZDcs::Creator(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CSimZDcs::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == dcs::uuidof<ISimZDcs>() ? S_OK : S_FALSE;
}

void CSimZDcs::WaitForReceiveThread()
{
    if (m_hReceiveThread == nullptr) return;
    // The receive thread can itself release the last reference and so run the destructor; waiting
    // for itself would merely use up the whole time-out. Closing the handle afterwards does not
    // affect the running thread.
    if (GetCurrentThreadId() != m_dwReceiveThreadId)
        WaitForSingleObject(m_hReceiveThread, CBasicDcsObj::GetResultTimeout());
    CloseHandle(m_hReceiveThread);
    m_hReceiveThread = nullptr;
}

HRESULT CSimZDcs::ReportCurrent(const char* szFunction) noexcept
{
    std::string last;
    const HRESULT hr = HandleCurrentException(szFunction, &last);
    SetLastErrorText(last);
    return SetProxyErrorInfo(last, kProgId, dcs::uuidof<ISimZDcs>(), hr);
}

IZDasNetCom* CSimZDcs::GetCallback()
{
    std::lock_guard<std::mutex> lock(m_cbLock);
    // Taken under the lock so that ReleaseCallback on another thread cannot drop the last
    // reference in between. The caller releases the result, which is null when no callback is
    // stored.
    if (m_pCallback) m_pCallback->AddRef();
    return m_pCallback;
}

void CSimZDcs::ReleaseCallback() noexcept
{
    IZDasNetCom* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_cbLock);
        // Swapped out first and released outside the lock, because the data server's code may run
        // in Release and call back into this object.
        std::swap(p, m_pCallback);
    }
    try {
        if (p) p->Release();
    } catch (...) {
    }
}

HRESULT CSimZDcs::SetDcsAddress(BSTR sTcpAddress, LONG Port, LONG Timeout, LONG bUseTraceView)
{
    try {
        SetProxyTrace(bUseTraceView != 0);
        CBasicDcsObj::SetResultTimeout(CBasicDcsObj::kDefaultResultTimeout);
        m_strHost = BstrText(sTcpAddress);
        m_lPort = Port;
        // Only the low 16 bits count as the port: 2010 stays 2010, and 67546 (65536 + 2010) would
        // give 2010 too.
        const nsSocket::CSockAddr address(m_strHost.c_str(), static_cast<unsigned short>(Port & 0xFFFF));
        m_Socket.Create(SOCK_STREAM);
        m_pSocket = &m_Socket;
        m_Socket.Connect(address);
        char name[512];
        std::snprintf(name, sizeof name, "%s; Start: %s / %u", "CSimZDcs::Receive", m_strHost.c_str(),
                      static_cast<unsigned>(Port & 0xFFFF));
        const std::string threadName = name;
        // The thread uses this object without taking a reference at its start; the destructor
        // makes up for that by shutting the socket down and waiting for the thread.
        m_hReceiveThread = dcs::win::StartThread(
            m_strHost,
            [this, threadName]() -> DWORD {
                // COM is initialised for this thread because the end of the connection releases
                // the callback and disconnects the object on it.
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                try {
                    BasicReceive(threadName.c_str());
                } catch (...) {
                }
                // The reference the end of the connection took (TcpConnectionClosed); its
                // release may free the object, which is not touched afterwards.
                if (m_bReceiveHoldsRef.exchange(false)) Release();
                CoUninitialize();
                return 0;
            },
            &m_dwReceiveThreadId);
        // Thrown so that a missing thread takes the same way out as a failed connect: the error is
        // reported and the socket closed.
        if (m_hReceiveThread == nullptr) ThrowPlainErrorText("CSimZDcs::SetDcsAddress: no receive thread");
        return S_OK;
    } catch (...) {
        const HRESULT hr = ReportCurrent("CSimZDcs::SetDcsAddress");
        try {
            ExitSocket();
        } catch (...) {
        }
        return hr;
    }
}

// Sends the command and returns the peer's result. With bReport a negative result is thrown and
// caught here, which adds the trace and the COM error information; without it the code is returned
// as it came. An exception from the sending itself is reported in both cases.
HRESULT CSimZDcs::SendWaited(LONG lMsgId, const VARIANT* value, const char* szFunction, bool bReport)
{
    try {
        const LONG lResult = SendVariant(lMsgId, value, true, szFunction);
        if (lResult < 0 && bReport) _com_issue_error(static_cast<HRESULT>(lResult));
        return lResult;
    } catch (...) {
        return ReportCurrent(szFunction);
    }
}

HRESULT CSimZDcs::ConnectToDcs(IUnknown* pUnkZDasNetConnect, BSTR bstrClient, DWORD* dwCookie)
{
    const char* fn = "CSimZDcs::ConnectToDcs";
    const LONG lMsgId = DcsCommand::NextMessageId();
    // A null pointer leaves the callback of an earlier call in place and still sends the command.
    if (pUnkZDasNetConnect != nullptr) {
        IZDasNetCom* pCallback = nullptr;
        try {
            const HRESULT hr =
                pUnkZDasNetConnect->QueryInterface(dcs::uuidof<IZDasNetCom>(), reinterpret_cast<void**>(&pCallback));
            if (FAILED(hr) || pCallback == nullptr) _com_issue_error(FAILED(hr) ? hr : E_NOINTERFACE);
        } catch (...) {
            return ReportCurrent(fn);
        }
        IZDasNetCom* pOld = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_cbLock);
            pOld = m_pCallback;
            // Stored before the command goes out, because the service's DcsReady can arrive as
            // soon as it knows the client, and AnalyseLine answers it with E_FAIL when there is no
            // callback.
            m_pCallback = pCallback;
        }
        if (pOld) pOld->Release();
    }
    _variant_t line;
    DcsCommand::MakeLineValue(DcsCommand::FormatConnectToDcs(lMsgId, BstrText(bstrClient)), &line);
    const HRESULT hr = SendWaited(lMsgId, &line, fn, true);
    // AnalyseLine has stored the cookie before it set the result that ended the wait, so the value
    // belongs to this connection. After a failure the caller's variable stays untouched.
    if (hr >= 0 && dwCookie != nullptr) *dwCookie = m_dwCookie.load();
    return hr;
}

HRESULT CSimZDcs::StartLink(DWORD dwRequestID, BSTR bstrAddress, int nMode)
{
    const LONG lMsgId = DcsCommand::NextMessageId();
    _variant_t line;
    // The request number is carried as a signed LONG; CSimZDas::AnalyseLine casts it back to
    // DWORD, so values above 0x7FFFFFFF keep their bits.
    DcsCommand::MakeLineValue(
        DcsCommand::FormatStartLink(lMsgId, static_cast<LONG>(dwRequestID), BstrText(bstrAddress), nMode), &line);
    return SendWaited(lMsgId, &line, "CSimZDcs::StartLink", true);
}

HRESULT CSimZDcs::StopLink(DWORD dwRequestID)
{
    WriteTrace("%s; dwRequestID: %li;", "CSimZDcs::StopLink", static_cast<LONG>(dwRequestID));
    const LONG lMsgId = DcsCommand::NextMessageId();
    _variant_t line;
    DcsCommand::MakeLineValue(FormatCommandLine(lMsgId, CMD_STOPLINK, static_cast<LONG>(dwRequestID), 0, false), &line);
    return SendWaited(lMsgId, &line, "CSimZDcs::StopLink", true);
}

HRESULT CSimZDcs::UpdateLink(DWORD dwRequestID)
{
    const LONG lMsgId = DcsCommand::NextMessageId();
    _variant_t line;
    DcsCommand::MakeLineValue(FormatCommandLine(lMsgId, CMD_UPDATELINK, static_cast<LONG>(dwRequestID), 0, false),
                              &line);
    // A negative result is handed back without a report, unlike in the other calls.
    return SendWaited(lMsgId, &line, "CSimZDcs::UpdateLink", false);
}

HRESULT CSimZDcs::Ping()
{
    const LONG lMsgId = DcsCommand::NextMessageId();
    _variant_t line;
    // A ping belongs to no request, so 0 fills the number's place; the other end puts 0 in its
    // answer as well.
    DcsCommand::MakeLineValue(FormatCommandLine(lMsgId, CMD_PING, 0, 0, false), &line);
    return SendWaited(lMsgId, &line, "CSimZDcs::Ping", true);
}

HRESULT CSimZDcs::SendData(DWORD dwRequestID, BSTR bstrAddress, VARIANT Val)
{
    WriteTrace("%s", "CSimZDcs::SendData");
    const LONG lMsgId = DcsCommand::NextMessageId();
    _variant_t array;
    // Sent as an array so that the value keeps its variant type: element 0 is the command line,
    // element 1 the value.
    const HRESULT hrMake = DcsCommand::MakeSendDataArray(
        DcsCommand::FormatSendData(lMsgId, static_cast<LONG>(dwRequestID), BstrText(bstrAddress)), &Val, &array);
    if (FAILED(hrMake)) {
        try {
            // Thrown only to be caught at once: ReportCurrent works on the exception in flight and
            // needs one.
            _com_issue_error(hrMake);
        } catch (...) {
            return ReportCurrent("CSimZDcs::SendData");
        }
    }
    return SendWaited(lMsgId, &array, "CSimZDcs::SendData", true);
}

std::string CSimZDcs::AnalyseLine(const std::string& line)
{
    const DcsCommand::CCommandLine cl(line);
    const LONG lMsgId = cl.MsgId();
    if (cl.IsAcknowledge()) {
        // This acknowledgement is handled here because it brings a cookie besides the result.
        if (cl.Command() == CMD_CONNECTTODCS) {
            try {
                // The cookie must be stored before SetResult, which lets the waiting ConnectToDcs
                // go on and read it.
                m_dwCookie = static_cast<DWORD>(cl.Number(2));
                SetResult(lMsgId, cl.Result());
            } catch (...) {
                SetLastErrorText("CSimZDcs::AnalyseLine, qConnectToDcs");
            }
        }
        return {};
    }
    switch (cl.Command()) {
    case CMD_DCSREADY: {
        // The data server may let this object go from inside its DcsReady (a connection it
        // no longer wants): the object outlives the answer.
        AddRef();
        // Stays the answer when no callback is stored or the call throws, so the service's
        // DcsReady fails and closes the connection.
        HRESULT hr = E_FAIL;
        IZDasNetCom* pCallback = GetCallback();
        try {
            if (pCallback != nullptr) {
                IUnknown* pOwn = nullptr;
                QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pOwn));
                // The data server receives this object as its link to the service. The call runs
                // on the ack thread, so the receive thread is free to take in results meanwhile.
                hr = pCallback->DcsReady(pOwn);
                if (pOwn) pOwn->Release();
            }
        } catch (...) {
            hr = E_FAIL;
        }
        if (pCallback) pCallback->Release();
        std::string answer = FormatCommandLine(lMsgId, CMD_DCSREADY, 0, hr, true);
        // The answer is complete by now; from here on the object may lose its last reference on
        // the other thread.
        ReleaseOffAckThread();
        return answer;
    }
    case CMD_DCSSHUTDOWN: {
        // The data server may let this object go from inside its DcsShutdown; the last
        // reference is then released off this (the ack) thread.
        AddRef();
        IZDasNetCom* pCallback = GetCallback();
        try {
            if (pCallback) pCallback->DcsShutdown();
        } catch (...) {
        }
        if (pCallback) pCallback->Release();
        // Drops the stored reference too, so arrays that are still queued find no callback and are
        // answered with E_FAIL.
        ReleaseCallback();
        try {
            ShutdownSocket();
        } catch (...) {
        }
        ReleaseOffAckThread();
        // No answer is due, as the service's end sends its shutdown without waiting.
        return {};
    }
    default:
        return {};
    }
}

void CSimZDcs::ReleaseOffAckThread()
{
    // Released here on the ack thread, the last reference would run the destructor on it, and
    // StopAckThread would have to end the very thread it runs on. A short-lived thread takes the
    // release instead.
    std::thread([this] { Release(); }).detach();
}

std::string CSimZDcs::AnalyseArray(VARIANT* value)
{
    // Prepared in advance for the cases in which no message number can be read, and also returned
    // for arrays that are not OnNewData.
    std::string answer = DcsCommand::kOnNewDataFailedLine;
    try {
        if (value == nullptr || value->vt != (VT_ARRAY | VT_VARIANT)) ThrowWrongDataType("1");
        std::string text;
        if (!DcsCommand::ReadArrayLine(value, text)) ThrowWrongDataType("2");
        const DcsCommand::CCommandLine cl(text);
        WriteTrace("%s; ZDas->ZDcs; VT_ARRAY; Line: %s", "CSimZDcs::AnalyseArray", text);
        if (cl.IsAcknowledge() || cl.Command() != CMD_ONNEWDATA) return answer;
        const LONG lRequestId = cl.Number(2);
        HRESULT hr = E_FAIL;
        IZDasNetCom* pCallback = GetCallback();
        try {
            if (pCallback != nullptr) {
                _variant_t pos, val;
                DcsCommand::GetArrayElement(value, 1, &pos);
                DcsCommand::GetArrayElement(value, 2, &val);
                // The data server's own result goes back in the answer and becomes the return
                // value of CSimZDas::OnNewData.
                hr = pCallback->OnNewData(static_cast<DWORD>(lRequestId), pos, val);
            }
        } catch (...) {
            hr = E_FAIL;
        }
        if (pCallback) pCallback->Release();
        answer = FormatCommandLine(cl.MsgId(), CMD_ONNEWDATA, lRequestId, hr, true);
    } catch (...) {
        ReportCurrent("CSimZDcs::AnalyseArray");
    }
    return answer;
}

void CSimZDcs::TcpConnectionClosed()
{
    // The data server may drop its last reference meanwhile, on its own thread: the receive
    // thread holds one of its own until it ends. An object already being destroyed is left to
    // its destructor, which ends the connection and waits for this thread.
    if (!TryAddRef()) return;
    // Hands the reference just taken to the receive thread's closing code, which releases it after
    // BasicReceive has returned.
    m_bReceiveHoldsRef.store(true);
    m_dwCookie = 0;
    ReleaseCallback();
    try {
        // COM drops the references held from outside this process; the reference taken above keeps
        // the object alive should those have been the last.
        CoDisconnectObject(static_cast<ISimZDcs*>(this), 0);
    } catch (...) {
    }
}
