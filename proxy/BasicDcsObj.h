// CBasicDcsObj: the message engine under both ends of the network proxy. One object serves one
// TCP connection: it frames messages on the stream (CFrameAssembler), sends a message and waits
// for the peer's result, receives messages and sorts them into results for waiting senders and
// requests for the derived class, runs the requests on a thread of its own (the ack thread)
// and sends their answers back.
//
// The derived class supplies the three hooks, fills its acknowledged commands and the two
// labels, sets m_pSocket and calls BasicReceive on the thread that owns the connection. Its
// destructor ends the connection (ShutdownSocket), waits until BasicReceive has returned and
// calls StopAckThread before anything of it is gone: the hooks run on the engine's threads.
// The object is never destroyed on its own ack thread (from inside a hook).
//
// The wire (kept as peers of other installations speak it): a blob the engine cannot decode is
// answered with "<fresh id>|Error|0|13" and the connection stays; an Error line, or an
// acknowledgement with id 0, completes the oldest waiting sender, and a result of 13 sends the
// same blob again under the same id, three sendings in all.
//
// Threads per connection: the receive thread (the caller of BasicReceive), the ack thread
// (requests run there one at a time, in the order received, and their answers leave in the
// same order) and any number of caller threads that send and wait in SendVariant. Blobs never
// interleave on the stream: every write of a blob takes the connection's send lock.
//
// Bounds: a length field below 4 or above 52,428,800 closes the connection; so does a frame
// that has begun and then gets no byte for the frame stall time-out (5 s, the one of the local
// sockets), a peer silent for the idle time set with SetReceiveWatch (the server end only), a
// peer with more than 1,000 requests (or more than 100 MiB of them) waiting for the ack thread, and
// a send that fails or runs into the socket's send time-out part-way (the stream would be torn).
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/win/Handle.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CBlob;
namespace nsSocket
{
class CBlockingSocket;
}

// The two forms in which the engine throws an error text:
//   an error text (std::string holding a joined text), which catchers hand to HandleStringErr
//     and so turn into the HRESULT of its code;
//   a plain character string (const char*), which catchers take as an unknown error (E_FAIL).
[[noreturn]] void ThrowErrorText(const std::string& strJoined);
[[noreturn]] void ThrowPlainErrorText(const std::string& strText);

// A manual-reset event for the hot path of every message: setting and resetting cost one atomic
// operation while nobody waits; only a waiter takes the lock.
class CReadyEvent
{
  public:
    void Set()
    {
        if (m_bSet.exchange(true)) return;
        if (m_waiters.load() == 0) return;
        std::lock_guard<std::mutex> lock(m_lock);
        m_cv.notify_all();
    }
    void Reset() { m_bSet.store(false); }
    bool IsSet() const { return m_bSet.load(); }
    // Waits until set; false when dwMilliseconds ran out first (INFINITE: no limit).
    bool Wait(DWORD dwMilliseconds);

  private:
    std::atomic<bool> m_bSet{false};
    std::atomic<int> m_waiters{0};
    std::mutex m_lock;
    std::condition_variable m_cv;
};

class CBasicDcsObj
{
  public:
    // The process-wide result time-out (ms); StartServer and SetDcsAddress store 60000.
    static constexpr DWORD kDefaultResultTimeout = 60000;
    // Requests of one connection that may wait for the ack thread.
    static constexpr std::size_t kMaxQueuedRequests = 1000;
    // ... and the bytes their frames may hold together (two frames of the largest length).
    static constexpr std::size_t kMaxQueuedBytes = 2 * 52428800;
    // Sendings of one message in all when the peer answers 13.
    static constexpr int kMaxSendings = 3;
    // Thread messages of the ack thread.
    static constexpr UINT WM_ANSWER_JOB = 0x0400 + 1;     // WM_USER + 1
    static constexpr UINT WM_RECEIVED_VALUE = 0x0400 + 2; // WM_USER + 2

    CBasicDcsObj();
    virtual ~CBasicDcsObj();
    CBasicDcsObj(const CBasicDcsObj&) = delete;
    CBasicDcsObj& operator=(const CBasicDcsObj&) = delete;

    // --- hooks of the derived class ---------------------------------------------------------
    // Runs a received request line; returns the answer line, or "" for none. On the ack thread.
    virtual std::string AnalyseLine(const std::string& line) = 0;
    // The same for a received VARIANT array. On the ack thread.
    virtual std::string AnalyseArray(VARIANT* value) = 0;
    // The connection has ended without the shutdown flag. On the receive thread; exceptions
    // are swallowed.
    virtual void TcpConnectionClosed() = 0;

    // --- sending ---------------------------------------------------------------------------
    // Sends one message. With bWaitForResult: waits for the acknowledgement of lMsgId (at most
    // the result time-out) and returns its result field; a result of 13 sends the same blob
    // again under the same id, at most three sendings in all, and after the third 13 the
    // result is 0x8004020D. Without waiting: 0 when the whole blob went out.
    // Throws on failure (see Errors below); szComment only enters the time-out error text.
    LONG SendVariant(LONG lMsgId, const VARIANT* value, bool bWaitForResult, const char* szComment);
    // Builds the four-field line with FormatCommandLine and sends it as a string value.
    LONG SendCommand(LONG lMsgId, int nCommand, LONG lValue1, LONG lValue2, bool bWaitForResult, bool bAcknowledge);
    // "%li|%s%s|%li|%li": id, "q" for an acknowledgement, word, two numbers.
    static std::string FormatCommandLine(LONG lMsgId, int nCommand, LONG lValue1, LONG lValue2, bool bAcknowledge);

    // Completes the first waiting sender whose id is lMsgId, or the oldest waiting sender of all
    // when lMsgId is 0, with lResult; returns lResult. No such sender: nothing happens.
    //
    // Id 0 (an Error line, the preset 0|qOnNewData|0|-2147467259) names the right sender only
    // while one sender waits per connection. Both ends keep it so: the data server makes its
    // waited calls from its connection thread, the collection service from the connection's
    // client thread, one thread per connection each. The engine itself allows more senders
    // (acknowledgements with their ids reach the right one).
    LONG SetResult(LONG lMsgId, LONG lResult);

    // --- receiving and the end of the connection ---------------------------------------------
    // The receive loop on the calling thread; returns when the connection has ended, after the
    // end sequence (ack thread told to quit, TcpConnectionClosed unless the shutdown flag is
    // set, socket closed, waiting senders woken with the missing-socket error).
    void BasicReceive(const char* szThreadName);
    // Closes the socket (errors swallowed) and tells the ack thread to quit.
    void ExitSocket();
    // Set before BasicReceive: a peer that sends no byte for dwIdleMs (0: no limit) between
    // frames is closed with a trace line; pLastHeard (may be null) is kept at the ReceiveTick of
    // the last byte received, so that the owner can tell which connection has been silent
    // longest.
    void SetReceiveWatch(DWORD dwIdleMs, std::shared_ptr<std::atomic<ULONGLONG>> pLastHeard);
    // Milliseconds of a steady real-time count (the idle and stall waits are real time).
    static ULONGLONG ReceiveTick();
    // Shuts the socket down in both directions (the receive loop then ends) and tells the ack
    // thread to quit.
    void ShutdownSocket();

    // --- result time-out -------------------------------------------------------------------
    // Milliseconds of the tick count (platform/oleaut/Clock.h: tests move it with AdvanceClock).
    static void SetResultTimeout(DWORD dwMilliseconds);
    static DWORD GetResultTimeout();

    // --- errors ----------------------------------------------------------------------------
    // Thrown by SendVariant (callers turn the joined text into an HRESULT with SplitErrorText):
    //   no socket, or the connection ended while waiting: message "Socket invalid.", function
    //     "CBasicDcsObj::SendVariant", code 10038 (HRESULT 0x80042936);
    //   no result in time: message "WAIT_TIMEOUT", text "Auf Ergebnis warten.; <local> ->
    //     <represented>; szComment= <comment>\n", code 258 (HRESULT 0x80040302);
    //   a failed socket write: the socket layer's exception, after the connection was ended.
    // When a last error text is recorded, that text is thrown instead as a plain character
    // string (callers treat it as an unknown error, E_FAIL).

    // For tests and diagnostics.
    std::size_t PendingCount() const;
    std::string GetLastErrorText() const;
    bool IsConnectionEnded() const { return m_bConnectionEnded.load(); }

  protected:
    // Sorts one received blob (exactly one frame's bytes). False when the connection must end
    // (the peer queued more requests than the ack thread may hold).
    bool BasicAnalyse(const BYTE* frame, std::size_t length);

    // Ends the ack thread and waits for it (derived destructors call it first, so that no hook
    // runs on a half-destroyed object).
    void StopAckThread();

    void SetLastErrorText(const std::string& text);
    void ClearLastErrorText();

    CReadyEvent m_evRecvReady;               // set while the receive thread waits in Receive
    std::vector<int> m_AcknowledgedCommands; // filled by the derived class
    nsSocket::CBlockingSocket* m_pSocket = nullptr;
    std::string m_strRepresentedSide; // "ZDcs" or "ZDas"
    std::string m_strLocalSide;       // "ZDas" or "ZDcs"
    std::atomic<bool> m_bShutdown{false};

  private:
    DWORD m_dwIdleMs = 0;
    std::shared_ptr<std::atomic<ULONGLONG>> m_pLastHeard;
    struct tagPendingRequest;
    class CPendingRecord;
    struct tagAckJob {
        UINT nMessage = 0; // WM_ANSWER_JOB, WM_RECEIVED_VALUE or 0 for quit
        LONG lMsgId = 0;
        std::string strLine;          // the answer line, or the received request line
        std::string strContext;       // the function that queued the answer
        VARIANT* pValue = nullptr;    // a received array (a request line has none)
        std::size_t nFrameLength = 0; // of a received value
    };

    void QueueAnswer(const std::string& line, const char* szContext);
    bool QueueReceived(VARIANT* pValue, std::string line, std::size_t frameLength);
    void PostQuit();
    void AckLoop();
    void AnalyseInAckThread(tagAckJob& job);
    void EndConnection(const char* szThreadName);
    void WakeAllPending();
    [[noreturn]] void ThrowSendError(const std::string& joined);
    void SendBlobLocked(const CBlob& blob);

    // pending requests
    mutable std::mutex m_pendingLock;
    std::list<tagPendingRequest*> m_pending;
    std::condition_variable m_pendingDone; // a pending request got its result or was lost
    std::atomic<bool> m_bConnectionEnded{false};

    // the send lock: one blob at a time on the stream
    std::mutex m_sendLock;

    // the ack thread and its queue
    std::mutex m_ackLock;
    std::condition_variable m_ackWake;
    std::condition_variable m_ackDone; // the ack thread has ended (m_bAckQuit)
    std::deque<tagAckJob> m_ackQueue;
    std::size_t m_queuedRequests = 0;
    std::size_t m_queuedBytes = 0;
    bool m_bAckQuit = false;
    HANDLE m_hAckThread = nullptr;
    DWORD m_dwAckThreadId = 0;

    // the receive thread's copy of the frame being read
    std::unique_ptr<CBlob> m_pAnalyseBlob;

    mutable std::mutex m_lastErrorLock;
    std::string m_strLastError;
};
