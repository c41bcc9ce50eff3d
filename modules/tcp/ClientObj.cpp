/*
 * Serves one TCP client on a detached receiving thread, which cuts the bytes into requests, runs
 * them against the client's link and answers in text ended by the end character and a NUL. Replies
 * are held and flushed together, directly from that thread when the writer is idle. Pushes from
 * the link, and whatever the socket does not take at once, go through the queue of a writer
 * thread, so messages do not mix. Start builds these parts and must run before requests or pushes
 * are handled. Shutting down the socket is what frees a blocked thread and ends the client.
 */
#include "modules/tcp/ClientObj.h"

#include "foundation/Trace.h"
#include "modules/framework/ExtItf.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/tcp/TcpObj.h"
#include "platform/com/Com.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr LONG kErrReceive = 15;
constexpr LONG kErrUnknownCommand = 18;
constexpr LONG kErrReplyTooLong = 19;
constexpr LONG kErrBadRequest = 20;

// The send time-out is put on a socket when its writer is made, so a later change reaches a
// running client only through Drain. The idle time-out is read anew in each round of Receive.
std::atomic<DWORD> s_dwSendTimeOut{30000};
std::atomic<DWORD> s_dwIdleTimeOut{CClientObj::kDefaultIdleTimeOut};
std::atomic<std::size_t> s_nLiveClients{0};

// The cast is needed because isspace is undefined for negative values, which characters above 127
// have where char is signed.
bool IsWhite(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Minus signs and exponents do not count, so ReadValues passes "-5" and "1e3" on as text, not as
// numbers.
bool IsNumberChar(char c)
{
    return (c >= '0' && c <= '9') || c == ',' || c == '.';
}

// The n-th piece of a text split at a separator (empty pieces counted).
std::string Piece(const std::string& strText, char cSeparator, std::size_t n)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t pos = strText.find(cSeparator, start);
        // A piece past the end reads as empty, just like an empty piece between two separators: in
        // "a,,c" pieces 1 and 3 are both empty.
        if (pos == std::string::npos) return {};
        start = pos + 1;
    }
    const std::size_t end = strText.find(cSeparator, start);
    return strText.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Prefix up to and including the last "!" and the item list after it.
void SplitAddress(const std::string& strAddress, std::string& strPrefix, std::string& strItems)
{
    // "A!B!x,y" gives the prefix "A!B!" and the items "x,y". Without a "!" the prefix is empty and
    // the whole address is the item list.
    const std::size_t bang = strAddress.rfind('!');
    strPrefix = bang == std::string::npos ? std::string() : strAddress.substr(0, bang + 1);
    strItems = bang == std::string::npos ? strAddress : strAddress.substr(bang + 1);
}

// The two trace lines of a request answered with an error.
void TraceError(const std::string& strRequest, const std::string& strReply)
{
    // An error is known by its first byte alone. Both sides are cast because a character such as
    // 233 is negative in a signed char and would never equal the setting.
    if (strReply.empty() ||
        static_cast<unsigned char>(strReply[0]) != static_cast<unsigned char>(ModuleSettings().nErrorChar))
        return;
    TraceOut("CClientObj::AnalyseRequest, Request : '%s'\r\n", strRequest.c_str());
    TraceOut("CClientObj::AnalyseRequest, Error   : '%s'\r\n", strReply.substr(0, 400).c_str());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

void CClientRequests::LowerCommandWord(std::string& strRequest)
{
    // Leading white space is passed over, then everything up to the next blank is lowered:
    // "GetData M1!X" becomes "getdata M1!X". Address and values keep their case.
    std::size_t start = 0;
    while (start < strRequest.size() && IsWhite(strRequest[start]))
        ++start;
    const std::size_t blank = strRequest.find(' ', start);
    if (blank == std::string::npos) return;
    for (std::size_t i = 0; i < blank; ++i)
        strRequest[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(strRequest[i])));
}

// Drops white space at both ends and shrinks each run inside to its last character: "a\t b"
// becomes "a b", but "a \tb" becomes "a\tb". Since AnalyseRequest splits at blanks only, a run
// that ends in a tab does not separate two words.
std::string CClientRequests::SqueezeWhiteSpace(const std::string& strText)
{
    std::string out;
    out.reserve(strText.size());
    std::size_t i = 0;
    while (i < strText.size() && IsWhite(strText[i]))
        ++i;
    while (i < strText.size()) {
        if (!IsWhite(strText[i])) {
            out.push_back(strText[i++]);
            continue;
        }
        std::size_t j = i;
        while (j < strText.size() && IsWhite(strText[j]))
            ++j;
        if (j == strText.size()) break;
        out.push_back(strText[j - 1]);
        i = j;
    }
    return out;
}

// Turns "1,5~abc" into a one-dimensional array with the number 1.5 and the text "abc". Pieces end
// at "~" or a line feed, and the first empty piece ends the list. Empty input gives an array
// without elements. The returned variant owns the array.
_variant_t CClientRequests::ReadValues(const std::string& strValues)
{
    std::vector<_variant_t> values;
    std::size_t start = 0;
    while (start < strValues.size()) {
        const std::size_t end = strValues.find_first_of("~\n", start);
        std::string piece = strValues.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.empty()) break;
        const std::size_t firstOther =
            std::find_if(piece.begin(), piece.end(), [](char c) { return !IsNumberChar(c); }) - piece.begin();
        // Only the commas in the leading run of digits, commas and points change, so "1,5 kg,x"
        // becomes "1.5 kg,x" and stays text.
        std::replace(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(firstOther), ',', '.');
        if (firstOther == piece.size()) {
            // Two points cannot be one number: "1,234.5" has become "1.234.5" by now and is
            // refused instead of being read as 1.234.
            if (std::count(piece.begin(), piece.end(), '.') > 1)
                throw CAppError(kErrBadRequest, ("Not a number: " + piece).c_str(), "CClientObj::AnalyseRequest");
            values.emplace_back(std::strtod(piece.c_str(), nullptr));
        } else {
            values.emplace_back(piece.c_str());
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), 0};
    _variant_t result;
    result.vt = VT_ARRAY | VT_VARIANT;
    result.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
        SafeArrayPutElement(result.parray, &i, &values[static_cast<std::size_t>(i)]);
    return result;
}

// Appends a table to the reply, with a tab after each cell and a line feed after each row: a row
// of 1 and 2 gives "1\t2\t\n". Because it appends, a caller can join the tables of several items.
// An empty variant adds nothing.
void CClientRequests::VariantArrayToString(const VARIANT& vValue, std::string& strReply)
{
    if (vValue.vt == VT_EMPTY) return;
    const C2DimSafeArray table(vValue);
    for (LONG r = 0; r < table.GetRows(); ++r) {
        for (LONG c = 0; c < table.GetCols(); ++c) {
            _variant_t cell;
            table.GetValue(r, c, &cell);
            // Dates and booleans come with the result "failed" and their text all the same:
            // the text is what goes out.
            std::string text;
            VariantToString(cell, text);
            // Checked before the text is added, with 1 for the tab, so the reply never grows past
            // the limit. The callers replace the partial reply with the error text when this
            // throws.
            if (strReply.size() + text.size() + 1 > kMaxReplyText)
                throw CAppError(kErrReplyTooLong, "", "CClientObj::VariantArrayToString");
            strReply += text;
            strReply.push_back('\t');
        }
        if (strReply.size() + 1 > kMaxReplyText)
            throw CAppError(kErrReplyTooLong, "", "CClientObj::VariantArrayToString");
        strReply.push_back('\n');
    }
}

std::string CClientRequests::ErrorText(const CBasicError& error)
{
    std::string text(1, static_cast<char>(ModuleSettings().nErrorChar));
    text += error.FormatReport();
    return text;
}

// Changes a copy and stores it in one step, so a push on another thread sees either all the old
// options or all the new ones. Options not named, or out of range, keep their value: "timeout=500"
// is ignored because the least is 1000.
void CClientRequests::ReadOptions(const std::string& strText)
{
    tagClientOptions options = Options();
    auto find = [&](const char* name, long lMin, long lMax, auto apply) {
        // The "=" is part of the name searched for, so "order=" is not found inside
        // "ordercolumn=".
        const std::size_t pos = strText.find(name);
        if (pos == std::string::npos) return;
        const long value = std::strtol(strText.c_str() + pos + std::strlen(name), nullptr, 10);
        if (value >= lMin && value <= lMax) apply(value);
    };
    find("timeout=", 1000, 60000, [&](long v) { options.dwTimeOut = static_cast<DWORD>(v); });
    find("linkmode=", 0, 1, [&](long v) { options.dwLinkMode = static_cast<DWORD>(v); });
    find("transpose=", LONG_MIN, LONG_MAX, [&](long v) { options.bTranspose = v != 0; });
    find("order=", 0, 1, [&](long v) { options.dwOrder = static_cast<DWORD>(v); });
    find("ordercolumn=", -1, 255, [&](long v) { options.nOrderColumn = static_cast<int>(v); });
    std::lock_guard<std::mutex> lock(m_optionsLock);
    m_options = options;
}

// Returns whether the reply is to be sent. Commands that only act, such as senddata or startlink,
// are silent when they succeed, while an error is answered for every command.
bool CClientRequests::AnalyseRequest(const std::string& strRequest, std::string& strReply)
{
    const char* fn = "CClientObj::AnalyseRequest";
    const std::string text = SqueezeWhiteSpace(strRequest);
    strReply.clear();
    bool bSend = true;
    const std::string command = Piece(text, ' ', 0);
    // The position in this list is the case number in the switch below, so a command added or
    // moved here must be changed there too.
    static const char* const kCommands[] = {"getdata",    "senddata",     "startlink",    "stoplink",
                                            "updatelink", "getparameter", "setparameter", "version"};
    const auto it =
        std::find_if(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return command == c; });
    if (it == std::end(kCommands)) {
        strReply = ErrorText(CAppError(kErrUnknownCommand, strRequest.c_str(), fn));
        TraceError(strRequest, strReply);
        return true;
    }
    const std::size_t index = static_cast<std::size_t>(it - std::begin(kCommands));
    // Taken once, so that all items of one request are read with the same options.
    const tagClientOptions o = Options();
    try {
        const std::string address = Piece(text, ' ', 1);
        std::string prefix, items;
        SplitAddress(address, prefix, items);
        switch (index) {
        case 0: { // getdata
            // "M1!A,B" has one comma and so two items, fetched as "M1!A" and "M1!B". Their tables
            // follow one another in the reply.
            const std::size_t count = static_cast<std::size_t>(std::count(items.begin(), items.end(), ',')) + 1;
            for (std::size_t i = 0; i < count; ++i) {
                _variant_t value;
                m_pData->GetData(prefix + Piece(items, ',', i), &value, static_cast<long>(o.dwTimeOut), o.bTranspose);
                VariantArrayToString(value, strReply);
            }
            break;
        }
        case 1: { // senddata
            // The values start behind command, blank, address and blank: in "senddata M1!X 5" at 8
            // + 1 + 4 + 1 = 14. This counts on the squeezed text, where each gap is a single
            // character.
            const std::size_t after = command.size() + 1 + address.size() + 1;
            const std::string values = SqueezeWhiteSpace(after < text.size() ? text.substr(after) : std::string());
            const _variant_t array = ReadValues(values);
            m_pData->SendData(address, array, static_cast<long>(o.dwTimeOut));
            bSend = false;
            break;
        }
        case 2: // startlink
            // Set before the link is started, because a push can arrive on another thread at once
            // and BuildPush takes its number of items from here.
            m_lItemCount = static_cast<long>(std::count(items.begin(), items.end(), ',')) + 1;
            m_pData->StartLink(address, static_cast<long>(o.dwLinkMode), static_cast<long>(o.dwTimeOut));
            bSend = false;
            break;
        case 3: // stoplink
            m_lItemCount = 0;
            m_pData->StopLink();
            bSend = false;
            break;
        case 4: // updatelink
            m_pData->UpdateLink();
            bSend = false;
            break;
        case 5: { // getparameter
            char line[160];
            // The names are those ReadOptions searches for, so this answer can be sent back as the
            // text of a setparameter.
            std::snprintf(line, sizeof line, "%s%u\t%s%u\t%s%i\t%s%u\t%s%i", "timeout=", o.dwTimeOut,
                          "linkmode=", o.dwLinkMode, "transpose=", o.bTranspose ? 1 : 0, "order=", o.dwOrder,
                          "ordercolumn=", o.nOrderColumn);
            strReply = line;
            break;
        }
        case 6: // setparameter
            ReadOptions(text);
            bSend = false;
            break;
        default: // version
            strReply = CBasicError::GetModuleInfo().strProductVersion;
            break;
        }
    } catch (const CBasicError& e) {
        strReply = ErrorText(e);
        bSend = true;
    } catch (...) {
        CBasicError e = CBasicError::FromCurrentException(fn);
        // A COM failure that arrives as a foreign exception goes out as error 0 without details. A
        // CBasicError is caught above and keeps its own number and text.
        if (e.GetErrorInfo().nErrorType == ERRTYPE_COM) e = CAppError(0, "", fn);
        strReply = ErrorText(e);
        bSend = true;
    }
    TraceError(strRequest, strReply);
    return bSend;
}

void CClientRequests::BuildPush(std::string& strReply)
{
    strReply.clear();
    // Read once, so a startlink or stoplink during the loop does not change how many items this
    // push covers. With a count of 0 the text stays empty.
    const long count = m_lItemCount.load();
    const tagClientOptions o = Options();
    try {
        for (long i = 0; i < count; ++i) {
            _variant_t value;
            m_pData->GetLinkData(i, &value, o.nOrderColumn, static_cast<long>(o.dwOrder), o.bTranspose);
            VariantArrayToString(value, strReply);
        }
    } catch (const CBasicError& e) {
        // Replaces the tables already collected: a push carries either all its items or one error.
        strReply = ErrorText(e);
    } catch (...) {
        strReply = ErrorText(CBasicError::FromCurrentException("CClientObj::PushLinkData"));
    }
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

CClientWriter::CClientWriter(SOCKET s) : m_socket(s)
{
    // The socket gets its send time-out before the thread starts. Without it, a peer that accepts
    // nothing could hold the writer in send without limit.
    const DWORD timeOut = CClientObj::GetSendTimeOut();
    dcs::net::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeOut), sizeof timeOut);
    m_thread = std::thread([this] { Run(); });
}

CClientWriter::~CClientWriter()
{
    Stop();
}

// At most one push waits in the queue: a newer one takes the place of the older, so a slow client
// gets the latest values instead of a growing backlog. Replies are never replaced. After Stop or
// Fail the bytes are dropped.
void CClientWriter::Queue(std::string strBytes, bool bPush)
{
    bool bOver = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_bStop || m_bFailed) return;
        // Replies held so far enter the queue before a new entry is appended, so it cannot land in
        // front of them. From here they also count towards the limit.
        if (!m_held.empty()) {
            m_nQueued += m_held.size();
            m_queue.push_back({std::move(m_held), false});
            m_held.clear();
        }
        auto old = bPush ? std::find_if(m_queue.begin(), m_queue.end(), [](const tagEntry& e) { return e.bPush; })
                         : m_queue.end();
        if (old != m_queue.end()) {
            m_nQueued -= old->bytes.size();
            m_nQueued += strBytes.size();
            old->bytes = std::move(strBytes);
        } else {
            m_nQueued += strBytes.size();
            m_queue.push_back({std::move(strBytes), bPush});
        }
        bOver = m_nQueued > kMaxQueued;
    }
    if (bOver) {
        // Called after the lock is released, because Fail takes the same mutex, which is not
        // recursive.
        Fail();
        return;
    }
    // Drain may wait on the same condition: wake every waiter, not just one.
    m_cv.notify_all();
}

// Returns everything held so far, not just this text, which lets AddReply decide when to flush.
// Held bytes wait for Flush or the next Queue; the writer is not told of them.
std::size_t CClientWriter::Hold(const std::string& strBytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bStop && !m_bFailed) m_held += strBytes;
    return m_held.size();
}

void CClientWriter::Flush()
{
    std::string strBytes;
    bool bDirect = false, bOver = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_bStop || m_bFailed || m_held.empty()) return;
        strBytes.swap(m_held);
        // The caller may send only when nothing is queued or being sent. m_bDirect, set under the
        // same lock, then keeps the writer waiting, so two threads never write to the socket at
        // once.
        bDirect = m_bDirect = m_queue.empty() && !m_bSending;
        if (!bDirect) {
            m_nQueued += strBytes.size();
            m_queue.push_back({std::move(strBytes), false});
            bOver = m_nQueued > kMaxQueued;
        }
    }
    if (!bDirect) {
        if (bOver)
            Fail();
        else
            m_cv.notify_all();
        return;
    }
    std::size_t sent = 0;
    bool bBroken = false;
    while (sent < strBytes.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(strBytes.size() - sent, 1 << 20));
        // Does not block, so a slow client does not keep the receiving thread here.
        const int n = dcs::net::send(m_socket, strBytes.data() + sent, chunk, MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A full socket buffer is the writer's to wait for; anything else ends the client.
        const int code = n == SOCKET_ERROR ? WSAGetLastError() : 0;
        bBroken = code != WSAETIMEDOUT && code != WSAEWOULDBLOCK;
        break;
    }
    bool bWake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bDirect = false;
        if (!bBroken && sent < strBytes.size()) {
            // What was not taken goes to the front: if 3000 of 5000 bytes went out, the other 2000
            // must follow before anything queued meanwhile. The entry is not marked as a push, so
            // that a later push cannot replace half a message.
            strBytes.erase(0, sent);
            m_nQueued += strBytes.size();
            m_queue.push_front({std::move(strBytes), false});
            bOver = m_nQueued > kMaxQueued;
        }
        // Also true for a push that was queued during the direct send: the writer was woken for it
        // then but had to go back to waiting.
        bWake = !m_queue.empty();
    }
    if (bBroken || bOver) {
        Fail();
        return;
    }
    // The writer sleeps while nothing is queued: only a queue to work on wakes it.
    if (bWake) m_cv.notify_all();
}

// Waits until the queue is empty and nobody is sending, but no longer than the send time-out. Held
// bytes are not looked at, so Flush has to come first.
void CClientWriter::Drain()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_cv.wait_for(lock, std::chrono::milliseconds(CClientObj::GetSendTimeOut()),
                  [&] { return m_bStop || m_bFailed || (m_queue.empty() && !m_bSending && !m_bDirect); });
}

// Ends the thread without sending what is still queued. A send in progress is waited for, not
// broken off. A second call finds nothing to join, which the destructor relies on after an earlier
// Stop.
void CClientWriter::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void CClientWriter::Fail()
{
    bool bFirst = false;
    {
        // Set under the lock, so that a Drain about to wait cannot miss it.
        std::lock_guard<std::mutex> lock(m_lock);
        bFirst = !m_bFailed.exchange(true);
    }
    // Only the first failure shuts the socket down. That also ends a receive blocked in the
    // client's own thread, which then takes the client out of the list. Nothing is joined here, so
    // the writer can call this itself.
    if (bFirst) dcs::net::shutdown(m_socket, SD_BOTH);
    m_cv.notify_all();
}

void CClientWriter::Run()
{
    for (;;) {
        tagEntry entry;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // Each round begins by reporting the last entry as sent, which is what Drain waits
            // for.
            m_bSending = false;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return m_bStop || m_bFailed || (!m_queue.empty() && !m_bDirect); });
            if (m_bStop || m_bFailed) return;
            // Set under the same lock that takes the entry out. Otherwise Flush could see an empty
            // queue and send into the middle of this message.
            m_bSending = true;
            entry = std::move(m_queue.front());
            m_queue.pop_front();
            m_nQueued -= entry.bytes.size();
        }
        std::size_t sent = 0;
        while (sent < entry.bytes.size()) {
            // Large entries go out in pieces of at most 1 MiB, which keeps the length within an
            // int: 2500000 bytes are offered as 1048576, 1048576 and 402848. The lock is free
            // meanwhile, so others can go on queueing.
            const int chunk = static_cast<int>(std::min<std::size_t>(entry.bytes.size() - sent, 1 << 20));
            const int n = dcs::net::send(m_socket, entry.bytes.data() + sent, chunk, 0);
            if (n <= 0) {
                // A peer that went away or accepts nothing for the send time-out.
                Fail();
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------------------------

class CClientObj::CLinkData : public IClientData
{
  public:
    explicit CLinkData(CLinkObj& link) : m_link(link) {}
    void GetData(const std::string& a, VARIANT* v, long t, bool tr) override { m_link.GetData(a, v, t, tr); }
    void SendData(const std::string& a, const VARIANT& v, long t) override { m_link.SendData(a, v, t); }
    void StartLink(const std::string& a, long m, long t) override { m_link.StartLink(a, m, t); }
    void StopLink() override { m_link.StopLink(); }
    void UpdateLink() override { m_link.UpdateLink(); }
    void GetLinkData(long i, VARIANT* v, long c, long d, bool tr) override { m_link.GetLinkData(i, v, c, d, tr); }

  private:
    CLinkObj& m_link;
};

void CClientObj::SetSendTimeOut(DWORD dwMilliseconds) noexcept
{
    s_dwSendTimeOut = dwMilliseconds;
}

DWORD CClientObj::GetSendTimeOut() noexcept
{
    return s_dwSendTimeOut.load();
}

std::size_t CClientObj::LiveCount() noexcept
{
    return s_nLiveClients.load();
}

// 0 switches the limit off. Keep-alive follows the value found in Start and is not changed later.
void CClientObj::SetIdleTimeOut(DWORD dwMilliseconds) noexcept
{
    s_dwIdleTimeOut = dwMilliseconds;
}

DWORD CClientObj::GetIdleTimeOut() noexcept
{
    return s_dwIdleTimeOut.load();
}

// Uses the steady clock, so setting the computer's time does not make a client look idle. Only
// differences between two ticks mean anything.
ULONGLONG CClientObj::Tick() noexcept
{
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Takes over the socket, which the destructor closes. The shared list pointer keeps the list alive
// until the receiving thread has removed this client from it.
CClientObj::CClientObj(std::shared_ptr<CTcpClientList> pOwner, SOCKET s, const SOCKADDR_IN& peer)
    : m_pOwner(std::move(pOwner)), m_socket(s), m_lastHeard(Tick()),
      m_strPeer(dcs::net::DottedText(ntohl(peer.sin_addr.s_addr)))
{
    ++s_nLiveClients;
}

CClientObj::~CClientObj()
{
    // The link first: its end waits for a push being delivered.
    m_pLink.reset();
    // The writer is joined before the socket is closed; otherwise it could still send on a number
    // the system has already given to another connection.
    if (m_pWriter) m_pWriter->Stop();
    if (m_socket != INVALID_SOCKET) {
        dcs::net::shutdown(m_socket, SD_BOTH);
        closesocket(m_socket);
    }
    // The members in their own order of destruction, then the count.
    m_pWriter.reset();
    m_pRequests.reset();
    m_pData.reset();
    --s_nLiveClients;
}

void CClientObj::Start()
{
    m_pLink = std::make_unique<CLinkObj>(this);
    m_pData = std::make_unique<CLinkData>(*m_pLink);
    m_pRequests = std::make_unique<CClientRequests>(m_pData.get());
    m_pWriter = std::make_unique<CClientWriter>(m_socket);
    // A linked client may be silent for good reason; if its computer vanishes, TCP keep-alive
    // probes after the idle time end the connection (three unanswered, 10 s apart).
    if (const DWORD idle = GetIdleTimeOut(); idle != 0) {
        const int on = 1;
        // The option takes whole seconds and at least 1, so 500 ms becomes 1 s. With an idle time
        // of 60000 ms a vanished computer is noticed after about 60 + 3 * 10 = 90 seconds.
        const int idleSeconds = static_cast<int>(std::max<DWORD>(idle / 1000, 1));
        const int interval = 10;
        const int probes = 3;
        dcs::net::setsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
        dcs::net::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&idleSeconds),
                             sizeof idleSeconds);
        dcs::net::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&interval),
                             sizeof interval);
        dcs::net::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
    }
    // Replies and pushes are whole messages written at once: none waits for an acknowledgement.
    const int noDelay = 1;
    dcs::net::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    // Comes last because the thread uses everything built above. Its shared pointer keeps the
    // object alive while the detached thread runs, so the client must already be owned by a
    // shared_ptr.
    std::thread([self = shared_from_this()] { self->ReceiveThread(); }).detach();
}

// Only shuts the connection down, which makes the blocked receive return. Closing the socket is
// left to the destructor, when no thread uses it any more.
void CClientObj::Close() noexcept
{
    if (m_bClosing.exchange(true)) return;
    dcs::net::shutdown(m_socket, SD_BOTH);
}

void CClientObj::PushLinkData(CLinkObj&)
{
    if (m_bClosing || !m_pRequests || !m_pWriter) return;
    // Covers both building and queueing. With two pushes at once, the one with older values could
    // otherwise be queued last and replace the newer.
    std::lock_guard<std::mutex> lock(m_pushLock);
    std::string reply;
    m_pRequests->BuildPush(reply);
    reply.push_back(static_cast<char>(ModuleSettings().nEndChar));
    reply.push_back('\0');
    m_pWriter->Queue(std::move(reply), true);
}

void CClientObj::AddReply(std::string strReply)
{
    // Held whole: a push queued meanwhile goes behind it, never into it.
    strReply.push_back(static_cast<char>(ModuleSettings().nEndChar));
    strReply.push_back('\0');
    // Many long replies in one receive go out as they come, not held together.
    if (m_pWriter->Hold(strReply) >= kReplyBatch) SendReplies();
}

void CClientObj::SendReplies()
{
    m_pWriter->Flush();
}

void CClientObj::ReceiveThread()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // An exception that left a thread function would end the whole process, so it is reported here
    // and only this client ends.
    try {
        Receive();
    } catch (...) {
        ReportModuleError(CBasicError::FromCurrentException("CClientObj::Receive"));
    }
    // What was answered before the peer closed its side still goes out.
    if (!m_bClosing && m_pWriter) m_pWriter->Drain();
    m_bClosing = true;
    dcs::net::shutdown(m_socket, SD_BOTH);
    // Removal drops the list's reference; this thread's own goes with the lambda.
    m_pOwner->Remove(this);
    CoUninitialize();
}

// A request that is too long is answered with an error and the connection stays open. Others are
// copied first, because lowering the command word changes the text in place.
void CClientObj::Handle(const CRequestFramer::tagEvent& event)
{
    if (event.kind == CRequestFramer::tagKind::TooLong) {
        char ext[96];
        std::snprintf(ext, sizeof ext, "The request is longer than %zu bytes.", CRequestFramer::kMaxRequest);
        AddReply(CClientRequests::ErrorText(CAppError(kErrBadRequest, ext, "CClientObj::Receive")));
        return;
    }
    std::string request = event.text;
    CClientRequests::LowerCommandWord(request);
    std::string reply;
    if (m_pRequests->AnalyseRequest(request, reply)) AddReply(std::move(reply));
}

void CClientObj::Receive()
{
    std::vector<char> buffer(64 * 1024);
    CRequestFramer framer;
    std::vector<CRequestFramer::tagEvent> events;
    // The socket's receive time-out (0: none) bounds the wait for the idle time, so that no
    // wait for readiness precedes every receive.
    DWORD recvTimeOut = 0;
    auto setRecvTimeOut = [&](DWORD ms) {
        dcs::net::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        recvTimeOut = ms;
    };
    for (;;) {
        events.clear();
        const DWORD idle = GetIdleTimeOut();
        // The idle limit was switched off while the client was running, so the time-out left on
        // the socket is removed.
        if (idle == 0 && recvTimeOut != 0) setRecvTimeOut(0);
        // The framer holds the start of a request that has no NUL yet. If nothing more arrives
        // within the pause, Pause decides what becomes of it; otherwise the receive below fetches
        // the rest.
        if (framer.Holding()) {
            const int ready = dcs::net::WaitSocket(m_socket, false, CRequestFramer::kPauseMs);
            if (ready == 0) {
                framer.Pause(events);
                for (const auto& e : events)
                    Handle(e);
                SendReplies();
                continue;
            }
        } else if (idle != 0) {
            const ULONGLONG silent = Tick() - m_lastHeard.load();
            if (silent >= idle) {
                if (!HasLink()) {
                    if (!m_bClosing)
                        TraceOut("CClientObj::Receive: %s sent nothing for %lu ms; the connection is closed\r\n",
                                 m_strPeer.c_str(), static_cast<unsigned long>(silent));
                    return;
                }
            }
            // A linked client is waited for again (its link may end meanwhile). A time-out up to
            // kIdleSlackMs longer than the rest of the idle time is kept as it is: a client that
            // keeps talking costs no change of it.
            const DWORD wait = silent >= idle ? idle : static_cast<DWORD>(idle - silent);
            if (recvTimeOut < wait || recvTimeOut > wait + kIdleSlackMs) setRecvTimeOut(wait);
        }
        // A dead connection and an expired receive time-out both report WSAETIMEDOUT, and the time
        // waited tells them apart. The 1 added in the comparison allows for ticks cut to whole
        // milliseconds.
        const ULONGLONG waitFrom = recvTimeOut != 0 ? Tick() : 0;
        const int n = dcs::net::recv(m_socket, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            // The receive time-out ran out (a connection that timed out fails sooner).
            if (code == WSAETIMEDOUT && recvTimeOut != 0 && !m_bClosing && Tick() - waitFrom + 1 >= recvTimeOut)
                continue;
            if (!m_bClosing) {
                ReportModuleError(CAppError(kErrReceive, ErrorNumberText(code).c_str(), "CClientObj::Receive"));
            }
            return;
        }
        if (n == 0 || m_bClosing) return;
        // Only received bytes count as a sign of life; pushes sent to the client do not.
        m_lastHeard = Tick();
        // Whether more bytes wait matters only to a request without its NUL at the end.
        unsigned long waiting = 0;
        if (buffer[static_cast<std::size_t>(n) - 1] != '\0') ioctlsocket(m_socket, WSA_FIONREAD, &waiting);
        framer.Feed(buffer.data(), static_cast<std::size_t>(n), waiting > 0, events);
        for (const auto& e : events) {
            if (e.kind == CRequestFramer::tagKind::Close) {
                // Replies to requests that came before the closing one in the same receive still
                // go out; events after it are ignored.
                SendReplies();
                return;
            }
            Handle(e);
        }
        // All replies to one receive leave together here, unless AddReply has already flushed a
        // large batch.
        SendReplies();
    }
}
