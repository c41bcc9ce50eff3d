// One accepted connection of the TCP module: its receive thread, its options, its data link,
// the analysis of its text requests and the writer that sends replies and pushes.
#pragma once

#include "modules/tcp/LinkObj.h"
#include "modules/tcp/RequestFramer.h"
#include "platform/net/WinSock.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The data-server calls a client's requests make (its link's calls).
class IClientData
{
  public:
    virtual ~IClientData() = default;
    virtual void GetData(const std::string& strAddress, VARIANT* pvResult, long lTimeOut, bool bTranspose) = 0;
    virtual void SendData(const std::string& strAddress, const VARIANT& vValue, long lTimeOut) = 0;
    virtual void StartLink(const std::string& strAddress, long lMode, long lTimeOut) = 0;
    virtual void StopLink() = 0;
    virtual void UpdateLink() = 0;
    virtual void GetLinkData(long lIndex, VARIANT* pvResult, long lSortColumn, long lDescending, bool bTranspose) = 0;
};

// The options a client sets with setparameter.
struct tagClientOptions {
    DWORD dwTimeOut = 5000;
    DWORD dwLinkMode = 0;
    bool bTranspose = false;
    DWORD dwOrder = 0;
    int nOrderColumn = -1;
};

// The request language of a client, apart from its socket.
class CClientRequests
{
  public:
    static constexpr std::size_t kMaxReplyText = 65244;

    explicit CClientRequests(IClientData* pData) : m_pData(pData) {}

    // Lower-cases the command word in place when a blank follows it.
    static void LowerCommandWord(std::string& strRequest);
    // Leading and trailing white space removed, every run of white space replaced by its last
    // character.
    static std::string SqueezeWhiteSpace(const std::string& strText);
    // The VALUES of senddata as the array of variants sent; throws CAppError 20 for a number
    // piece with a second decimal point.
    static _variant_t ReadValues(const std::string& strValues);
    // Appends the text of a two-dimensional result (cells followed by a tab, rows by a line
    // feed); error 19 when the text would pass kMaxReplyText characters.
    static void VariantArrayToString(const VARIANT& vValue, std::string& strReply);

    // Analyses one request (command word already lower-cased); true when strReply is sent.
    bool AnalyseRequest(const std::string& strRequest, std::string& strReply);
    // The text of a push: every linked item's data, or the error text.
    void BuildPush(std::string& strReply);
    // The error reply text of an error object.
    static std::string ErrorText(const CBasicError& error);

    // A copy of the options (setparameter changes them on the receive thread while pushes read
    // them on the data server's event thread).
    tagClientOptions Options() const
    {
        std::lock_guard<std::mutex> lock(m_optionsLock);
        return m_options;
    }
    long ItemCount() const noexcept { return m_lItemCount.load(); }

  private:
    void ReadOptions(const std::string& strText);

    IClientData* m_pData;
    mutable std::mutex m_optionsLock;
    tagClientOptions m_options;
    std::atomic<long> m_lItemCount{0};
};

// Sends a client's replies and pushes on a thread of its own, so that no caller ever waits for
// a slow reader. An unsent push is replaced by a newer one; more than kMaxQueued queued bytes,
// or no byte accepted for the send time-out, close the client. Replies may also go out at once
// on the receive thread (Send): what the socket does not take without waiting is queued ahead
// of anything queued meanwhile.
class CClientWriter
{
  public:
    static constexpr std::size_t kMaxQueued = 1024 * 1024;

    // A writer that has to close the client shuts its socket down; the receive thread then ends.
    explicit CClientWriter(SOCKET s);
    ~CClientWriter();
    CClientWriter(const CClientWriter&) = delete;
    CClientWriter& operator=(const CClientWriter&) = delete;

    // Queues bytes; held replies go ahead of them (they were made first).
    void Queue(std::string strBytes, bool bPush);
    // Holds a reply to be sent with the next ones; returns the bytes held.
    std::size_t Hold(const std::string& strBytes);
    // Sends the held replies: written at once when nothing is queued or being sent, as far as
    // the socket takes them without waiting; the rest (or all, behind earlier bytes) is queued.
    void Flush();
    // Hold and Flush.
    void Send(const std::string& strBytes)
    {
        Hold(strBytes);
        Flush();
    }
    // Waits until everything queued has been sent (or the writer failed), at most the send
    // time-out.
    void Drain();
    // Ends the thread; what is unsent is dropped.
    void Stop();

  private:
    struct tagEntry {
        std::string bytes;
        bool bPush;
    };
    void Run();
    void Fail();

    SOCKET m_socket;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<tagEntry> m_queue;
    std::string m_held; // replies not yet handed on
    std::size_t m_nQueued = 0;
    bool m_bStop = false;
    bool m_bSending = false;
    bool m_bDirect = false; // Send is writing on the caller's thread: the writer holds off
    std::atomic<bool> m_bFailed{false};
    std::thread m_thread;
};

class CTcpClientList;

class CClientObj : public ILinkClient, public std::enable_shared_from_this<CClientObj>
{
  public:
    // The time a client may accept no byte of what is sent to it before it is closed (ms).
    static void SetSendTimeOut(DWORD dwMilliseconds) noexcept;
    static DWORD GetSendTimeOut() noexcept;
    // Client objects not yet ended: a server's stop leaves a busy one to end on its own thread.
    static std::size_t LiveCount() noexcept;
    // The time a client without a link may send nothing before it is closed (ms; 0: never).
    // A client with a link waits for its pushes and may be silent for as long as it likes (a
    // vanished one is closed by the send time-out once its pushes back up).
    static void SetIdleTimeOut(DWORD dwMilliseconds) noexcept;
    static DWORD GetIdleTimeOut() noexcept;
    static constexpr DWORD kDefaultIdleTimeOut = 300000;
    // Milliseconds of a steady real-time count: the clock of LastHeard.
    static ULONGLONG Tick() noexcept;

    CClientObj(std::shared_ptr<CTcpClientList> pOwner, SOCKET s, const SOCKADDR_IN& peer);
    ~CClientObj() override;

    // Creates the link (throws when the data server's object cannot be made) and starts the
    // receive thread.
    void Start();
    // Stops pushes and shuts the socket down; the receive thread then ends.
    void Close() noexcept;

    void PushLinkData(CLinkObj& link) override;

    // When the peer last sent a byte (Tick; the accept time before the first); whether it holds
    // a link; its address as text.
    ULONGLONG LastHeard() const noexcept { return m_lastHeard.load(); }
    bool HasLink() const noexcept { return m_pRequests && m_pRequests->ItemCount() > 0; }
    const std::string& PeerText() const noexcept { return m_strPeer; }

  private:
    // The replies of one receive are sent together up to this many bytes.
    static constexpr std::size_t kReplyBatch = 64 * 1024;
    // How much later than the idle time a silent client may be closed (ms).
    static constexpr DWORD kIdleSlackMs = 20;

    class CLinkData;
    void ReceiveThread();
    void Receive();
    // Answers one request; its reply is held by the writer until the requests of the receive
    // are answered (SendReplies).
    void Handle(const CRequestFramer::tagEvent& event);
    void AddReply(std::string strReply);
    void SendReplies();

    std::shared_ptr<CTcpClientList> m_pOwner;
    SOCKET m_socket;
    std::atomic<bool> m_bClosing{false};
    std::atomic<ULONGLONG> m_lastHeard{0};
    std::string m_strPeer;
    std::unique_ptr<CLinkObj> m_pLink;
    std::unique_ptr<IClientData> m_pData;
    std::unique_ptr<CClientRequests> m_pRequests;
    std::unique_ptr<CClientWriter> m_pWriter;
    std::mutex m_pushLock;
};
