#include "proxy/BasicDcsObj.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "proxy/Blob.h"
#include "proxy/BlockingSocket.h"
#include "proxy/CommandSet.h"
#include "proxy/ErrorText.h"
#include "proxy/FrameAssembler.h"
#include "proxy/ProxyTrace.h"
#include "proxy/VariantStreaming.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace
{

std::atomic<DWORD> g_dwResultTimeout{CBasicDcsObj::kDefaultResultTimeout};

constexpr LONG kSocketMissingCode = 10038; // WSAENOTSOCK
constexpr LONG kWaitTimeoutCode = 258;     // WAIT_TIMEOUT
// The HRESULT of the library's rule for code 13: (13 + 512) | 0x80040000.
constexpr LONG kResendFailedResult = static_cast<LONG>(0x8004020Du);

// How often a waiting sender looks at the clock: the result time-out counts milliseconds of
// the tick count, which tests move by hand.
constexpr DWORD kClockSliceMs = 50;

bool SocketMissing(const nsSocket::CBlockingSocket* pSocket)
{
    return pSocket == nullptr || !pSocket->HasSocket();
}

} // namespace

void ThrowErrorText(const std::string& strJoined)
{
    throw strJoined;
}

void ThrowPlainErrorText(const std::string& strText)
{
    // The text stays valid on the throwing thread until it throws the next one.
    thread_local std::string tls_text;
    tls_text = strText;
    throw static_cast<const char*>(tls_text.c_str());
}

bool CReadyEvent::Wait(DWORD dwMilliseconds)
{
    if (m_bSet.load()) return true;
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiters;
    bool bSet = true;
    if (dwMilliseconds == INFINITE)
        m_cv.wait(lock, [this] { return m_bSet.load(); });
    else
        bSet = m_cv.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), [this] { return m_bSet.load(); });
    --m_waiters;
    return bSet;
}

// --- pending requests ----------------------------------------------------------------------

struct CBasicDcsObj::tagPendingRequest {
    LONG lMsgId = 0;
    LONG lResult = 0;
    bool bDone = false; // a result arrived and was not taken yet
    bool bLost = false; // the connection ended
};

// One waiting send attempt: registered with its owner for its lifetime.
class CBasicDcsObj::CPendingRecord
{
  public:
    enum class Outcome { Result, Lost, Timeout };

    CPendingRecord(CBasicDcsObj* pOwner, LONG lMsgId) : m_pOwner(pOwner)
    {
        m_request.lMsgId = lMsgId;
        std::lock_guard<std::mutex> lock(m_pOwner->m_pendingLock);
        m_request.bLost = m_pOwner->m_bConnectionEnded.load();
        m_pOwner->m_pending.push_back(&m_request);
    }
    ~CPendingRecord()
    {
        std::lock_guard<std::mutex> lock(m_pOwner->m_pendingLock);
        m_pOwner->m_pending.remove(&m_request);
    }
    CPendingRecord(const CPendingRecord&) = delete;
    CPendingRecord& operator=(const CPendingRecord&) = delete;

    // Waits for the result at most dwTimeoutMs from the record's creation (just before its blob
    // is written; the write itself is bounded by the socket's send time-out).
    Outcome Wait(DWORD dwTimeoutMs, LONG& lResult)
    {
        const ULONGLONG deadline = m_created + dwTimeoutMs;
        std::unique_lock<std::mutex> lock(m_pOwner->m_pendingLock);
        for (;;) {
            if (m_request.bDone) {
                lResult = m_request.lResult;
                return Outcome::Result;
            }
            if (m_request.bLost) return Outcome::Lost;
            const ULONGLONG now = dcs::clock::NowTickMs();
            if (now >= deadline) return Outcome::Timeout;
            const ULONGLONG slice = std::min<ULONGLONG>(deadline - now, kClockSliceMs);
            m_pOwner->m_pendingDone.wait_for(lock, std::chrono::milliseconds(slice));
        }
    }

  private:
    CBasicDcsObj* m_pOwner;
    tagPendingRequest m_request;
    ULONGLONG m_created = dcs::clock::NowTickMs();
};

// --- construction --------------------------------------------------------------------------

CBasicDcsObj::CBasicDcsObj() : m_pAnalyseBlob(std::make_unique<CBlob>())
{
    HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    m_hAckThread = dcs::win::StartThread(
        "SendAck",
        [this, started]() -> DWORD {
            SetEvent(started);
            AckLoop();
            return 0;
        },
        &m_dwAckThreadId);
    if (m_hAckThread != nullptr) {
        WaitForSingleObject(started, INFINITE);
    } else {
        std::lock_guard<std::mutex> lock(m_ackLock);
        m_bAckQuit = true; // no ack thread: nobody waits for its end
    }
    CloseHandle(started);
}

CBasicDcsObj::~CBasicDcsObj()
{
    StopAckThread();
    // The receive thread sets the ready event as the last thing it does.
    if (m_pSocket != nullptr) m_evRecvReady.Wait(1000);
}

void CBasicDcsObj::SetResultTimeout(DWORD dwMilliseconds)
{
    g_dwResultTimeout.store(dwMilliseconds);
}

DWORD CBasicDcsObj::GetResultTimeout()
{
    return g_dwResultTimeout.load();
}

std::size_t CBasicDcsObj::PendingCount() const
{
    std::lock_guard<std::mutex> lock(m_pendingLock);
    return m_pending.size();
}

std::string CBasicDcsObj::GetLastErrorText() const
{
    std::lock_guard<std::mutex> lock(m_lastErrorLock);
    return m_strLastError;
}

void CBasicDcsObj::SetLastErrorText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_lastErrorLock);
    m_strLastError = text;
}

void CBasicDcsObj::ClearLastErrorText()
{
    std::lock_guard<std::mutex> lock(m_lastErrorLock);
    m_strLastError.clear();
}

// --- sending -------------------------------------------------------------------------------

std::string CBasicDcsObj::FormatCommandLine(LONG lMsgId, int nCommand, LONG lValue1, LONG lValue2, bool bAcknowledge)
{
    return DcsCommand::FormatCommandLine(lMsgId, nCommand, lValue1, lValue2, bAcknowledge);
}

LONG CBasicDcsObj::SendCommand(LONG lMsgId, int nCommand, LONG lValue1, LONG lValue2, bool bWaitForResult,
                               bool bAcknowledge)
{
    const std::string line = FormatCommandLine(lMsgId, nCommand, lValue1, lValue2, bAcknowledge);
    _variant_t value;
    DcsCommand::MakeLineValue(line, &value);
    return SendVariant(lMsgId, &value, bWaitForResult, line.c_str());
}

void CBasicDcsObj::ThrowSendError(const std::string& joined)
{
    const std::string recorded = GetLastErrorText();
    if (!recorded.empty()) ThrowPlainErrorText(recorded);
    ThrowErrorText(joined);
}

// Writes the whole blob under the send lock, once the receive thread waits in Receive. A write
// that fails (or stops part-way) ends the connection: the stream would be torn.
void CBasicDcsObj::SendBlobLocked(const CBlob& blob)
{
    std::lock_guard<std::mutex> lock(m_sendLock);
    m_evRecvReady.Wait(INFINITE);
    if (SocketMissing(m_pSocket))
        ThrowSendError(JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", kSocketMissingCode));
    int sent = 0;
    try {
        sent = m_pSocket->Send(reinterpret_cast<const char*>(blob.GetData()), static_cast<int>(blob.GetSize()));
    } catch (...) {
        m_pSocket->Shutdown();
        PostQuit();
        throw;
    }
    if (sent != static_cast<int>(blob.GetSize())) {
        m_pSocket->Shutdown();
        PostQuit();
        ThrowSendError(
            JoinErrorText("Socket invalid.", "Send incomplete", "CBasicDcsObj::SendVariant", kSocketMissingCode));
    }
}

LONG CBasicDcsObj::SendVariant(LONG lMsgId, const VARIANT* value, bool bWaitForResult, const char* szComment)
{
    const bool bText = value != nullptr && value->vt == VT_BSTR;
    const std::string text = bText && IsProxyTraceOn() ? DcsCommand::BstrToLine(value->bstrVal) : std::string();
    if (bText)
        WriteTrace("SendVariant Start Text= '%s'; \n", text);
    else
        WriteTrace("SendVariant Start Data; \n");

    CBlob blob;
    VariantStreaming::WriteVariantToBlob(value, &blob);

    LONG lResult = 0;
    if (!bWaitForResult) {
        if (SocketMissing(m_pSocket))
            ThrowSendError(JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", kSocketMissingCode));
        SendBlobLocked(blob);
    } else {
        for (int nSending = 1;; ++nSending) {
            CPendingRecord record(this, lMsgId);
            // After the end of the connection no result can come: nothing is sent.
            if (m_bConnectionEnded.load())
                ThrowErrorText(JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", kSocketMissingCode));
            if (SocketMissing(m_pSocket))
                ThrowSendError(JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", kSocketMissingCode));
            SendBlobLocked(blob);
            WriteTrace("SendVariant Warten; \n");
            const CPendingRecord::Outcome outcome = record.Wait(GetResultTimeout(), lResult);
            if (outcome == CPendingRecord::Outcome::Timeout) {
                WriteTrace("SendVariant Timeout;\n");
                const std::string extra = "Auf Ergebnis warten.; " + m_strLocalSide + " -> " + m_strRepresentedSide +
                                          "; szComment= " + (szComment != nullptr ? szComment : "") + "\n";
                ThrowSendError(
                    JoinErrorText("WAIT_TIMEOUT", extra.c_str(), "CBasicDcsObj::SendVariant", kWaitTimeoutCode));
            }
            // The connection ended while waiting: the missing-socket error, whatever ended it.
            if (outcome == CPendingRecord::Outcome::Lost)
                ThrowErrorText(JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", kSocketMissingCode));
            if (lResult != DcsCommand::kResendResult) break;
            if (nSending >= kMaxSendings) {
                // 13 is a success code to every caller that tests for failure: a command that
                // never ran must not look done.
                lResult = kResendFailedResult;
                break;
            }
            WriteTrace("SendVariant wiederholen; \n");
        }
    }

    if (bText)
        WriteTrace("SendVariant Ende  Text= '%s'; \n", text);
    else
        WriteTrace("SendVariant Ende  Data; \n");
    return lResult;
}

LONG CBasicDcsObj::SetResult(LONG lMsgId, LONG lResult)
{
    bool bFound = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        for (tagPendingRequest* p : m_pending) {
            if (p->bDone || p->bLost) continue;
            if (lMsgId != 0 && p->lMsgId != lMsgId) continue;
            p->lResult = lResult;
            p->bDone = true;
            bFound = true;
            break;
        }
    }
    // Notified outside the lock, so that the sender does not wake into a held lock; with one
    // sender per connection (the rule of both ends) exactly that one wakes.
    if (bFound) m_pendingDone.notify_all();
    return lResult;
}

void CBasicDcsObj::WakeAllPending()
{
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_bConnectionEnded.store(true);
        for (tagPendingRequest* p : m_pending)
            p->bLost = true;
    }
    m_pendingDone.notify_all();
}

// --- receiving -----------------------------------------------------------------------------

void CBasicDcsObj::SetReceiveWatch(DWORD dwIdleMs, std::shared_ptr<std::atomic<ULONGLONG>> pLastHeard)
{
    m_dwIdleMs = dwIdleMs;
    m_pLastHeard = std::move(pLastHeard);
    if (m_pLastHeard) m_pLastHeard->store(ReceiveTick());
}

ULONGLONG CBasicDcsObj::ReceiveTick()
{
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void CBasicDcsObj::BasicReceive(const char* szThreadName)
{
    const char* fn = "CBasicDcsObj::BasicReceive";
    const std::string threadName = szThreadName != nullptr ? szThreadName : "";
    dcs::win::SetThreadName(static_cast<DWORD>(-1), threadName);
    WriteTrace("Starte CBasicDcsObj::BasicReceive %s", threadName);
    CFrameAssembler frames;
    try {
        for (;;) {
            if (m_pSocket == nullptr) ThrowErrorText(JoinErrorText("Socket invalid", "", fn, E_FAIL));
            ClearLastErrorText();
            CFrameAssembler::State state = frames.GetState();
            bool bClosed = false;
            while (state == CFrameAssembler::State::NeedMore) {
                m_evRecvReady.Set();
                // A begun frame must keep arriving; between frames the peer may be silent for
                // the idle time, if one is set.
                const bool bMidFrame = frames.Held() > 0;
                const DWORD dwWait = bMidFrame ? static_cast<DWORD>(dcs::win::local::FrameStallTimeout().count())
                                               : (m_dwIdleMs != 0 ? m_dwIdleMs : INFINITE);
                if (dwWait != INFINITE && m_pSocket->HasSocket() &&
                    dcs::net::WaitSocket(*m_pSocket, false, dwWait) == 0) {
                    m_evRecvReady.Reset();
                    const std::string why =
                        bMidFrame ? "a frame stalled (" + std::to_string(frames.Held()) + " bytes received, none for " +
                                        std::to_string(dwWait) + " ms)"
                                  : "no byte for " + (dwWait % 1000 == 0 ? std::to_string(dwWait / 1000) + " s"
                                                                         : std::to_string(dwWait) + " ms");
                    dcs::proxy::WriteTraceText(std::string(fn) + "; " + threadName + "; " + why +
                                               "; the connection is closed");
                    SetLastErrorText(
                        JoinErrorText(bMidFrame ? "Frame stalled." : "Connection idle.", why.c_str(), fn, E_FAIL));
                    bClosed = true;
                    break;
                }
                const int n = m_pSocket->Receive(reinterpret_cast<char*>(frames.FreeSpace()),
                                                 static_cast<int>(std::min<std::size_t>(frames.FreeSize(), INT_MAX)));
                m_evRecvReady.Reset();
                if (n <= 0) {
                    bClosed = true;
                    break;
                }
                if (m_pLastHeard) m_pLastHeard->store(ReceiveTick());
                state = frames.Commit(static_cast<std::size_t>(n));
            }
            if (bClosed) break;
            if (state == CFrameAssembler::State::BadLength) {
                SetLastErrorText(JoinErrorText("Invalid message length.", "", fn, E_FAIL));
                break;
            }
            if (!BasicAnalyse(frames.Frame(), frames.FrameLength())) break;
            frames.DropFrame();
        }
    } catch (...) {
        std::string last;
        HandleCurrentException(fn, &last);
        SetLastErrorText(last);
    }
    EndConnection(threadName.c_str());
}

void CBasicDcsObj::EndConnection(const char* szThreadName)
{
    // Senders waiting for a result learn at once that none will come, and no sender waits for
    // the receive thread any more (an answer still on the ack thread goes out while the socket
    // is open, instead of holding up the end for the ack thread's time).
    WakeAllPending();
    m_evRecvReady.Set();
    PostQuit();
    // The ack thread's end is awaited through its own flag: its handle belongs to whoever stops
    // the thread and may be closed by another thread meanwhile.
    if (GetCurrentThreadId() != m_dwAckThreadId) {
        std::unique_lock<std::mutex> lock(m_ackLock);
        m_ackDone.wait_for(lock, std::chrono::milliseconds(1000), [this] { return m_bAckQuit; });
    }
    WriteTrace("Ende;Threadname: %s; Error= %s\n", szThreadName, GetLastErrorText());
    if (!m_bShutdown.load()) {
        try {
            TcpConnectionClosed();
        } catch (...) {
        }
    }
    ExitSocket();
    m_evRecvReady.Set();
    WriteTrace("Ende CBasicDcsObj::BasicReceive %s", szThreadName);
}

bool CBasicDcsObj::BasicAnalyse(const BYTE* frame, std::size_t length)
{
    const char* fn = "CBasicDcsObj::BasicAnalyse";
    WriteTrace("%s; Start\n", fn);
    bool bKeep = true;
    std::string answer;
    VARIANT value;
    VariantInit(&value);
    try {
        // The reader sees exactly this frame's bytes: a value that runs past its frame is
        // undecodable, never read out of the next blob.
        const auto ulLength = static_cast<unsigned long>(length);
        CBlob& blob = *m_pAnalyseBlob;
        if (blob.GetCapacity() < ulLength ||
            (blob.GetCapacity() > CFrameAssembler::kInitialCapacity && ulLength <= CFrameAssembler::kInitialCapacity))
            blob.SetBufferSize(std::max<unsigned long>(ulLength, CFrameAssembler::kInitialCapacity));
        std::memcpy(blob.GetData(), frame, length);
        blob.SetSize(ulLength);
        if (FAILED(VariantStreaming::ReadVariantFromBlob(&blob, &value))) {
            WriteTrace("%s; !!! FAILED(ReadVariantFromBlob(blob,val));", fn);
            answer = DcsCommand::FormatErrorLine(DcsCommand::NextMessageId());
        } else if (value.vt == VT_BSTR) {
            DcsCommand::CCommandLine line(DcsCommand::BstrToLine(value.bstrVal));
            WriteTrace("%s;  %s <- %s; Empfangener Auftrag: '%s';", fn, m_strLocalSide, m_strRepresentedSide,
                       line.Text());
            if (DcsCommand::IsAcknowledgementOf(line.Word(), m_AcknowledgedCommands))
                SetResult(line.MsgId(), line.Result());
            else if (dcs::base::EqualNoCase(line.Word(), DcsCommand::Word(CMD_ERROR)))
                SetResult(0, line.Result());
            else
                bKeep = QueueReceived(nullptr, line.TakeText(), length);
        } else if (value.vt == (VT_ARRAY | VT_VARIANT)) {
            bKeep = QueueReceived(&value, std::string(), length);
        }
    } catch (...) {
        std::string last;
        HandleCurrentException(fn, &last);
        SetLastErrorText(last);
    }
    VariantClear(&value);
    if (!answer.empty()) QueueAnswer(answer, fn);
    WriteTrace("%s; Ende\n", fn);
    return bKeep;
}

// --- the ack thread ------------------------------------------------------------------------

void CBasicDcsObj::QueueAnswer(const std::string& line, const char* szContext)
{
    tagAckJob job;
    job.nMessage = WM_ANSWER_JOB;
    job.lMsgId = DcsCommand::ToLong(line);
    job.strLine = line;
    job.strContext = szContext;
    std::lock_guard<std::mutex> lock(m_ackLock);
    if (m_bAckQuit) return; // the ack thread has ended: the answer is dropped
    m_ackQueue.push_back(std::move(job));
    m_ackWake.notify_one();
}

// Hands a received request to the ack thread: a line as its text, an array by taking the value
// over (pValue is left empty).
bool CBasicDcsObj::QueueReceived(VARIANT* pValue, std::string line, std::size_t frameLength)
{
    std::unique_lock<std::mutex> lock(m_ackLock);
    if (m_bAckQuit) return true;
    if (m_queuedRequests >= kMaxQueuedRequests || m_queuedBytes + frameLength > kMaxQueuedBytes) {
        // A peer that waits for its acknowledgements never gets here.
        SetLastErrorText(JoinErrorText("Too many requests.", "", "CBasicDcsObj::BasicAnalyse", E_FAIL));
        return false;
    }
    tagAckJob job;
    job.nMessage = WM_RECEIVED_VALUE;
    job.strLine = std::move(line);
    if (pValue != nullptr) {
        job.pValue = new VARIANT(*pValue);
        pValue->vt = VT_EMPTY;
    }
    job.nFrameLength = frameLength;
    m_ackQueue.push_back(std::move(job));
    ++m_queuedRequests;
    m_queuedBytes += frameLength;
    lock.unlock(); // the ack thread wakes without meeting the lock held
    m_ackWake.notify_one();
    return true;
}

void CBasicDcsObj::PostQuit()
{
    std::lock_guard<std::mutex> lock(m_ackLock);
    if (m_bAckQuit) return;
    m_ackQueue.push_back(tagAckJob{});
    m_ackWake.notify_one();
}

void CBasicDcsObj::StopAckThread()
{
    if (m_hAckThread == nullptr) return;
    PostQuit();
    if (GetCurrentThreadId() != m_dwAckThreadId) WaitForSingleObject(m_hAckThread, INFINITE);
    CloseHandle(m_hAckThread);
    m_hAckThread = nullptr;
}

void CBasicDcsObj::AckLoop()
{
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dcs::win::SetThreadName(static_cast<DWORD>(-1), "AckThread");
    WriteTrace("Start _SendAckLoop");
    for (;;) {
        tagAckJob job;
        {
            std::unique_lock<std::mutex> lock(m_ackLock);
            m_ackWake.wait(lock, [this] { return !m_ackQueue.empty(); });
            job = std::move(m_ackQueue.front());
            m_ackQueue.pop_front();
        }
        if (job.nMessage == 0) break;
        if (job.nMessage == WM_ANSWER_JOB) {
            try {
                _variant_t line;
                DcsCommand::MakeLineValue(job.strLine, &line);
                SendVariant(job.lMsgId, &line, false, job.strLine.c_str());
            } catch (...) {
                WriteTrace("Error; Send Ack, %s, %s", job.strLine, job.strContext);
            }
        } else {
            AnalyseInAckThread(job);
            std::lock_guard<std::mutex> lock(m_ackLock);
            --m_queuedRequests;
            m_queuedBytes -= job.nFrameLength;
        }
    }
    WriteTrace("Ende _SendAckLoop");
    std::deque<tagAckJob> rest;
    {
        std::lock_guard<std::mutex> lock(m_ackLock);
        m_bAckQuit = true;
        rest.swap(m_ackQueue);
        m_queuedRequests = 0;
        m_queuedBytes = 0;
    }
    m_ackDone.notify_all();
    for (tagAckJob& job : rest)
        if (job.pValue != nullptr) {
            VariantClear(job.pValue);
            delete job.pValue;
        }
    if (SUCCEEDED(hrCom)) CoUninitialize();
}

void CBasicDcsObj::AnalyseInAckThread(tagAckJob& job)
{
    const char* fn = "CBasicDcsObj::AnalyseInAckThread";
    std::string answer;
    try {
        if (job.pValue == nullptr)
            answer = AnalyseLine(job.strLine);
        else
            answer = AnalyseArray(job.pValue);
    } catch (...) {
        std::string last;
        HandleCurrentException(fn, &last);
        SetLastErrorText(last);
    }
    if (!answer.empty()) QueueAnswer(answer, fn);
    if (job.pValue != nullptr) {
        VariantClear(job.pValue);
        delete job.pValue;
        job.pValue = nullptr;
    }
    WriteTrace("%s; Ende\n", fn);
}

// --- the end of the connection -------------------------------------------------------------

void CBasicDcsObj::ExitSocket()
{
    if (m_pSocket != nullptr) {
        // Shutting down wakes a sender blocked in Send; the handle changes only under the send lock.
        m_pSocket->Shutdown();
        std::lock_guard<std::mutex> lock(m_sendLock);
        try {
            m_pSocket->Close();
        } catch (...) {
        }
    }
    PostQuit();
}

void CBasicDcsObj::ShutdownSocket()
{
    if (m_pSocket != nullptr) m_pSocket->Shutdown();
    PostQuit();
}
