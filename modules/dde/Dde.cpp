/*
 * Answers DDE clients with values from data objects that the module host creates. DDEML calls
 * DdeCallBackProc, which finds the server through s_pThis and passes each transaction to a method;
 * these look up the conversation recorded at connect time and work on its links, one per item,
 * counted by AddLink and ReleaseLink. When data changes, a link posts its own address to the main
 * thread, where RunDdeMessageLoop calls PostAdvise, and DDEML then fetches the new text through
 * AdviseRequest. m_lock guards changes to the lists of conversations and links. Init must come
 * before any traffic, and Shutdown or the destructor ends the DDEML instance after the links are
 * gone.
 */
#include "modules/dde/Dde.h"

#include "foundation/SafeArrayUtil.h"
#include "foundation/Trace.h"
#include "modules/framework/VBInterface.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

// With these flags DDEML itself refuses execute transactions and connections from the same
// instance and sends no registration notices, so DdeCallBackProc has no cases for them.
constexpr DWORD kDdeCommands =
    APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS | CBF_FAIL_EXECUTES | CBF_SKIP_REGISTRATIONS; // 0x89020
constexpr DWORD kTraceDde = TRACE_DETAILED;                                                     // 0x10

bool TraceDde()
{
    return (CBasicError::GetModuleInfo().dwTraceFlags.load() & kTraceDde) != 0;
}

// A failing data-server call: a COM error with the object's error information.
[[noreturn]] void ThrowComError(HRESULT hr, IDdeDataObject& obj, const char* pszFunction)
{
    // An empty description becomes a null pointer, so the error is built without an additional
    // text rather than with a blank one.
    const std::string description = obj.ErrorDescription();
    throw CBasicError(_com_error(hr), description.empty() ? nullptr : description.c_str(), pszFunction);
}

// Shows and lists the error being handled (inside a catch block).
void ShowAndList(const char* pszFunction)
{
    CBasicError error = CBasicError::FromCurrentException(pszFunction);
    error.Show();
    error.AddToList();
}

// The n-th piece of a text split at ",".
std::string Piece(const std::string& s, std::size_t n)
{
    // Skips n commas and takes the text up to the next one. For "A1,B2,C3" and n = 1 the first
    // comma is at 2, so start is 3, the end is 5 and the result is "B2". An n past the last piece
    // gives an empty text.
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        start = s.find(',', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    const std::size_t end = s.find(',', start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One more than the number of commas, so "A1,B2" has 2 pieces and an empty text still has 1; loops
// over the pieces run at least once.
std::size_t Pieces(const std::string& s)
{
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), ',')) + 1;
}

} // namespace

// --- value texts -----------------------------------------------------------------------------

void VariantToString(const VARIANT& vValue, std::string& strOut, char cDelimiter)
{
    tagTextOptions options;
    options.bDde = true;
    options.cDelimiter = cDelimiter;
    options.lErrValueType = 13;
    VariantToString(vValue, strOut, options);
}

// --- links and conversations -----------------------------------------------------------------

CLinkObj::CLinkObj(IDdeModuleHost& host, HSZ hszItem, HSZ hszTopic, const std::string& strItem)
    : m_hszItem(hszItem), m_hszTopic(hszTopic), m_strItem(strItem)
{
    // The callback touches no link data; it only posts the link's address to the main thread. The
    // object must therefore not move, and the link may already be deleted when the message is
    // handled, which is why PostAdvise looks the address up first.
    m_pData = host.CreateDataObject(
        [&host, this] { host.PostToMainThread(WM_DDE_POST_ADVISE, 0, reinterpret_cast<LPARAM>(this)); });
}

// Stops the data-server link before the data object is released. Exceptions end here because one
// leaving a destructor would terminate the process.
CLinkObj::~CLinkObj()
{
    try {
        if (m_pData) m_pData->StopLink();
    } catch (...) {
    }
    m_pData.reset();
}

// Throws instead of returning null, so callers may use the result unchecked but must run inside a
// try block. Comparing handles is enough because DDEML gives equal names the same handle within an
// instance.
CLinkObj* CDdeRequestObj::GetLinkObj(HSZ hszItem)
{
    for (const auto& link : m_Links)
        if (link->m_hszItem == hszItem) return link.get();
    throw CAppError(12, nullptr, "CDdeRequestObj::GetLinkObj");
}

// --- the server ------------------------------------------------------------------------------

CDde* CDde::s_pThis = nullptr;

CDde::CDde(IDdeModuleHost& host) : m_Host(host)
{
    // The DDEML callback is a static function without an object pointer, so it reaches the server
    // through this static. One server at a time can receive transactions: the one constructed
    // last.
    s_pThis = this;
}

CDde::~CDde()
{
    // The links go first, while the DDEML instance still exists. The rest is skipped when Shutdown
    // has already run, because that sets m_idInst to 0.
    DeleteConversations();
    if (m_idInst) {
        if (m_hszService) {
            DdeNameService(m_idInst, m_hszService, nullptr, DNS_UNREGISTER);
            DdeFreeStringHandle(m_idInst, m_hszService);
        }
        DdeUninitialize(m_idInst);
    }
    // Cleared only when it still points here, so destroying an older object does not cut off a
    // newer one.
    if (s_pThis == this) s_pThis = nullptr;
}

void CDde::Init(const char* pszService)
{
    const char* name = pszService ? pszService : "";
    if (DdeInitialize(&m_idInst, DdeCallBackProc, kDdeCommands, 0) != DMLERR_NO_ERROR) {
        // A zero instance tells Shutdown and the destructor that there is nothing to release.
        m_idInst = 0;
        throw CAppError(8, name, "CDde::Init");
    }
    m_hszService = DdeCreateStringHandle(m_idInst, name, CP_WINANSI);
    // When this step fails m_idInst stays set, so the destructor or Shutdown still frees the
    // string handle and the instance.
    if (!m_hszService || !DdeNameService(m_idInst, m_hszService, nullptr, DNS_REGISTER))
        throw CAppError(9, name, "CDde::Init");
}

void CDde::DeleteConversations()
{
    // The list is swapped out under the lock and destroyed after it is released. Destroying a link
    // calls StopLink on its data object, and that call must not run while m_lock is held, since
    // the mutex is not recursive.
    std::vector<std::unique_ptr<CDdeRequestObj>> gone;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        gone.swap(m_Conversations);
    }
    gone.clear(); // the links stop their data-server links
}

void CDde::Shutdown()
{
    // Makes a second call harmless, and lets the destructor follow a Shutdown without releasing
    // anything twice.
    if (!m_idInst) return;
    DeleteConversations();
    if (m_hszService) {
        DdeNameService(m_idInst, m_hszService, nullptr, DNS_UNREGISTER);
        DdeFreeStringHandle(m_idInst, m_hszService);
        m_hszService = nullptr;
    }
    DdeUninitialize(m_idInst);
    m_idInst = 0;
}

void CDde::PostAdvise(CLinkObj* pLink)
{
    if (!m_idInst || !pLink) return;
    // The message may come after the link was deleted: only a live link is used.
    HSZ topic = nullptr, item = nullptr;
    {
        // Only addresses are compared here, so a stale pLink is never dereferenced. The handles
        // are copied out so that DdePostAdvise can run after the lock is released; it sets off
        // XTYP_ADVREQ callbacks, which call into the data server.
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& conv : m_Conversations)
            for (const auto& link : conv->m_Links)
                if (link.get() == pLink) {
                    topic = link->m_hszTopic;
                    item = link->m_hszItem;
                }
    }
    if (topic) DdePostAdvise(m_idInst, topic, item);
}

std::string CDde::QueryName(HSZ hsz, DWORD cchMax)
{
    // The extra character holds the terminating NUL. Names longer than cchMax come back cut, and a
    // null handle or a failed query gives an empty text.
    std::vector<char> buf(cchMax + 1, '\0');
    if (!hsz || DdeQueryString(m_idInst, hsz, buf.data(), cchMax + 1, CP_WINANSI) == 0) return {};
    return buf.data();
}

std::string CDde::UpperName(HSZ hsz, DWORD cchMax)
{
    return dcs::dde::UpperName(QueryName(hsz, cchMax));
}

void CDde::Trace(const char* pszFormat, const char* pszFunction, HCONV hConv, const std::string& strTopic,
                 const std::string& strItem)
{
    if (!TraceDde()) return;
    TraceOut(pszFormat, pszFunction, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hConv)), strTopic.c_str(),
             strItem.c_str());
}

// Both the conversation handle and the topic must match. The pointer stays owned by
// m_Conversations and is valid until Disconnect or DeleteConversations removes the entry; null
// means the conversation is unknown.
CDdeRequestObj* CDde::FindConversation(HCONV hConv, HSZ hszTopic)
{
    for (const auto& conv : m_Conversations)
        if (conv->m_hConv == hConv && conv->m_hszTopic == hszTopic) return conv.get();
    return nullptr;
}

// Returns the conversation's link for the item, raising the count if there is one already. A
// request or poke on an item that is being advised thus shares the advise link, and its later
// ReleaseLink only takes the count back.
CLinkObj* CDde::AddLink(CDdeRequestObj* pConv, HSZ hszItem, const std::string& strItem)
{
    for (const auto& link : pConv->m_Links)
        if (link->m_hszItem == hszItem) {
            std::lock_guard<std::mutex> lock(m_lock);
            ++link->m_lAdviseCount;
            return link.get();
        }
    // Built before the lock is taken, because the constructor calls the host to create the data
    // object.
    auto link = std::make_unique<CLinkObj>(m_Host, hszItem, pConv->m_hszTopic, strItem);
    // The link keeps the item's name alive while it exists.
    DdeKeepStringHandle(m_idInst, hszItem);
    CLinkObj* p = link.get();
    std::lock_guard<std::mutex> lock(m_lock);
    pConv->m_Links.push_back(std::move(link));
    return p;
}

// Gives back one use of a link. A count of 2 falls to 1 and the link stays; a count of 1 falls to
// 0 and it is removed. An item without a link is ignored.
void CDde::ReleaseLink(CDdeRequestObj* pConv, HSZ hszItem)
{
    std::unique_ptr<CLinkObj> gone;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = pConv->m_Links.begin(); it != pConv->m_Links.end(); ++it)
            if ((*it)->m_hszItem == hszItem) {
                if (--(*it)->m_lAdviseCount <= 0) {
                    // Only the removal happens under the lock; the link is destroyed after it,
                    // because its destructor calls the data object.
                    gone = std::move(*it);
                    pConv->m_Links.erase(it);
                }
                break;
            }
    }
    if (gone) {
        // The handle is copied first because reset destroys the object that holds it. Freeing it
        // balances the DdeKeepStringHandle in AddLink.
        const HSZ item = gone->m_hszItem;
        gone.reset(); // stops the data-server link
        DdeFreeStringHandle(m_idInst, item);
    }
}

bool CDde::IsKnownTopic(HSZ hszTopic, const char* pszCaller)
{
    // The topic is upper-cased, so the server names from the host must be in upper case to match.
    const std::string topic = UpperName(hszTopic, 79);
    bool known = topic == "SYSTEM" || topic == "DDE";
    if (!known) {
        // The server name is all that stands before the last dot: "A.B.C" asks for server "A.B".
        // Without a dot it is empty.
        const std::size_t dot = topic.rfind('.');
        const std::string server = dot == std::string::npos ? std::string() : topic.substr(0, dot);
        std::vector<tagDdeServerInfo> servers;
        m_Host.GetCopyOfServerInfo(servers);
        for (const tagDdeServerInfo& s : servers)
            if (s.strName == server) known = true;
    }
    if (TraceDde())
        TraceOut("%s; %s,  Topic: %s, Result: %i\r\n", "CDde::IsKnownTopic", pszCaller ? pszCaller : "", topic.c_str(),
                 known ? 1 : 0);
    return known;
}

// Answers a one-time request: each comma-separated piece of the item is read by its own GetData
// call and the texts are joined in order. Failures are shown and listed here and come back as
// false with an empty strOut, so no exception reaches DDEML.
bool CDde::RequestData(HCONV hConv, HSZ hszTopic, HSZ hszItem, std::string& strOut)
{
    strOut.clear();
    bool ok = false;
    try {
        const std::string topic = UpperName(hszTopic, 511);
        const std::string item = UpperName(hszItem, 511);
        Trace("%s; XTYP_REQUEST; hconv= 0x%x; Topic= %s; Item= %s", "CDde::RequestData", hConv, topic, item);
        // This topic is answered from the settings alone, without a conversation lookup or a data
        // object.
        if (topic == "DDE") {
            if (item != "VERSION") return false;
            strOut = m_Host.Settings().strVersion;
            // The terminator is stored as part of the text because CF_TEXT data must end with a
            // NUL and dataOf sends exactly size() bytes.
            strOut.push_back('\0');
            return true;
        }
        CDdeRequestObj* conv = FindConversation(hConv, hszTopic);
        if (!conv) return false;
        CLinkObj* link = AddLink(conv, hszItem, item);
        // Gives the link back on every way out of the block, including a throw from GetData, so a
        // single request leaves no use behind.
        struct Release {
            CDde* self;
            CDdeRequestObj* conv;
            HSZ item;
            ~Release() { self->ReleaseLink(conv, item); }
        } release{this, conv, hszItem};
        const tagDdeSettings& settings = m_Host.Settings();
        std::string text;
        for (std::size_t i = 0, n = Pieces(item); i < n; ++i) {
            _variant_t result;
            const std::string address = topic + "!" + Piece(item, i);
            const HRESULT hr = link->Data().GetData(address, &result, settings.lTimeOut, 0);
            if (FAILED(hr)) ThrowComError(hr, link->Data(), "CDde::RequestData");
            if (result.vt == VT_ERROR) {
                // assign replaces what earlier pieces had added, so the client sees the error
                // character and description instead of a partial result.
                text.assign(1, static_cast<char>(settings.nErrorChar));
                text += link->Data().ErrorDescription();
            } else {
                AddArrayValuesToString(result, text);
            }
        }
        strOut = text;
        strOut.push_back('\0');
        ok = true;
    } catch (...) {
        ShowAndList("CDde::RequestData");
        strOut.clear();
        ok = false;
    }
    return ok;
}

// Opens a lasting link. The item goes to StartLink whole, commas included, while AdviseRequest
// later fetches the values one by one by index; both rely on the same comma order.
bool CDde::AdviseStart(HCONV hConv, HSZ hszTopic, HSZ hszItem)
{
    try {
        const std::string topic = UpperName(hszTopic, 511);
        const std::string item = UpperName(hszItem, 511);
        const std::string address = topic + "!" + item;
        CDdeRequestObj* conv = FindConversation(hConv, hszTopic);
        if (!conv) {
            m_Host.ReportError(CAppError(14, address.c_str(), "CDde::AdviseStart"));
            return false;
        }
        Trace("%s; XTYP_ADVSTART, hconv= 0x%x; Topic= %s, Item= %s ", "CDde::AdviseStart", hConv, topic, item);
        CLinkObj* link = AddLink(conv, hszItem, item);
        const HRESULT hr = link->Data().StartLink(address, 0, m_Host.Settings().lTimeOut);
        if (FAILED(hr)) ThrowComError(hr, link->Data(), "CDde::AdviseStart");
        return true;
    } catch (...) {
        ShowAndList("CDde::AdviseStart");
        return false;
    }
}

// Builds the text for an advise update. It uses the link AdviseStart left and does not change its
// count; with no such link GetLinkObj throws, and the client gets no data.
bool CDde::AdviseRequest(HCONV hConv, HSZ hszTopic, HSZ hszItem, std::string& strOut)
{
    strOut.clear();
    try {
        const std::string topic = UpperName(hszTopic, 511);
        const std::string item = UpperName(hszItem, 511);
        CDdeRequestObj* conv = FindConversation(hConv, hszTopic);
        if (!conv) {
            m_Host.ReportError(CAppError(14, (topic + "!" + item).c_str(), "CDde::AdviseRequest"));
            return false;
        }
        CLinkObj* link = conv->GetLinkObj(hszItem);
        std::string text;
        for (std::size_t i = 0, n = Pieces(item); i < n; ++i) {
            _variant_t result;
            const HRESULT hr = link->Data().GetLinkData(static_cast<long>(i), &result, -1, 0, 0);
            if (FAILED(hr)) ThrowComError(hr, link->Data(), "CDde::AdviseRequest");
            // An error value adds nothing: for two pieces of which the first is in error, only the
            // text of the second is sent.
            if (result.vt != VT_ERROR) AddArrayValuesToString(result, text);
        }
        strOut = text;
        strOut.push_back('\0');
        return true;
    } catch (...) {
        ShowAndList("CDde::AdviseRequest");
        strOut.clear();
        return false;
    }
}

// Ends the data-server link before the use is given back, since ReleaseLink may destroy the link.
// DdeCallBackProc ignores the result; failures show up only through the host or the error list.
HRESULT CDde::AdviseStop(HCONV hConv, HSZ hszTopic, HSZ hszItem)
{
    try {
        const std::string topic = UpperName(hszTopic, 511);
        const std::string item = UpperName(hszItem, 511);
        CDdeRequestObj* conv = FindConversation(hConv, hszTopic);
        if (!conv) {
            m_Host.ReportError(CAppError(14, (topic + "!" + item).c_str(), "CDde::AdviseStop"));
            return E_FAIL;
        }
        CLinkObj* link = conv->GetLinkObj(hszItem);
        Trace("%s; XTYP_ADVSTOP; hconv= 0x%x; Topic= %s; Item= %s", "CDde::AdviseStop", hConv, topic, item);
        link->Data().StopLink();
        ReleaseLink(conv, hszItem);
        return S_OK;
    } catch (...) {
        ShowAndList("CDde::AdviseStop");
        return E_FAIL;
    }
}

bool CDde::DdePoke(HCONV hConv, HSZ hszTopic, HSZ hszItem, HDDEDATA hData)
{
    CDdeRequestObj* conv = nullptr;
    bool ok = false;
    try {
        const std::string topic = UpperName(hszTopic, 511);
        const std::string item = UpperName(hszItem, 511);
        Trace("%s; XTYP_POKE; hconv= 0x%x; Topic= %s; Item= %s", "CDde::DdePoke", hConv, topic, item);
        const std::string address = topic + "!" + item;
        conv = FindConversation(hConv, hszTopic);
        if (!conv) return false;
        CLinkObj* link = AddLink(conv, hszItem, item);
        // Runs before the catch block below when something throws, so the link is given back for
        // refused and failed pokes too.
        struct Release {
            CDde* self;
            CDdeRequestObj* conv;
            HSZ item;
            ~Release() { self->ReleaseLink(conv, item); }
        } release{this, conv, hszItem};

        // The poked text ends at its first NUL; a text longer than the buffer is refused, not cut.
        const DWORD size = DdeGetData(hData, nullptr, 0, 0);
        // The buffer has the size DDEML reports, which may include the NUL and bytes after it; the
        // resize cuts those off. The limit is checked before control characters are removed, so
        // they count towards it.
        std::string text(size, '\0');
        if (size) DdeGetData(hData, reinterpret_cast<LPBYTE>(text.data()), size, 0);
        text.resize(std::strlen(text.c_str()));
        if (text.size() > DDE_MAX_POKE) {
            const CAppError tooLong(19, address.c_str(), "CDde::DdePoke");
            m_Host.ReportError(tooLong);
            throw tooLong;
        }
        // Control characters go; every other byte (umlauts and all non-ASCII text) stays.
        text.erase(std::remove_if(text.begin(), text.end(),
                                  [](char c) {
                                      // The cast matters where char is signed: byte 0xE4 would be
                                      // negative, compare below 0x20 and be removed. Tab, CR and
                                      // LF do go, so "5\r\n" becomes "5".
                                      const auto b = static_cast<unsigned char>(c);
                                      return b < 0x20 || b == 0x7F;
                                  }),
                   text.end());
        std::vector<std::string> values;
        // Splits at "~" and keeps empty fields: "1~~3" gives "1", "" and "3", and an empty text
        // gives one empty value. The array below therefore has at least one element.
        for (std::size_t start = 0;;) {
            const std::size_t tilde = text.find('~', start);
            values.push_back(text.substr(start, tilde == std::string::npos ? std::string::npos : tilde - start));
            if (tilde == std::string::npos) break;
            start = tilde + 1;
        }
        SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), 0};
        _variant_t array;
        array.vt = VT_ARRAY | VT_VARIANT;
        array.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
        if (!array.parray) throw _com_error(E_OUTOFMEMORY);
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
            _variant_t v(_bstr_t(dcs::AnsiToWide(values[static_cast<std::size_t>(i)]).c_str()));
            // SafeArrayPutElement stores a copy, so v may be cleared at the end of each turn.
            const HRESULT hr = SafeArrayPutElement(array.parray, &i, &v);
            if (FAILED(hr)) throw _com_error(hr);
        }
        const HRESULT hr = link->Data().SendData(address, array, m_Host.Settings().lTimeOut);
        if (FAILED(hr)) ThrowComError(hr, link->Data(), "CDde::DdePoke");
        ok = true;
    } catch (...) {
        ShowAndList("CDde::DdePoke");
        ok = false;
    }
    return ok;
}

// Removes the first conversation with this handle, whatever its topic, and destroys it after the
// lock is released, as stopping links calls the data server.
void CDde::Disconnect(HCONV hConv)
{
    std::unique_ptr<CDdeRequestObj> gone;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_Conversations.begin(); it != m_Conversations.end(); ++it)
            if ((*it)->m_hConv == hConv) {
                gone = std::move(*it);
                m_Conversations.erase(it);
                break;
            }
    }
    if (!gone) {
        if (TraceDde())
            TraceOut("CDde::Disconnect, unbekannter HCONV Wert. hconv= 0x%x\n",
                     static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hConv)));
        return;
    }
    for (auto& link : gone->m_Links) {
        // As in ReleaseLink, the handle is read before the link goes and freed afterwards, once
        // for the link however high its count is.
        const HSZ item = link->m_hszItem;
        link.reset();
        DdeFreeStringHandle(m_idInst, item);
    }
}

// Appends to strText, so successive calls join the pieces of an item. Every cell is followed by a
// tab, the last of a row as well, and every row by a line feed: a 2 by 2 array of 1, 2, 3, 4 gives
// "1\t2\t\n3\t4\t\n".
void CDde::AddArrayValuesToString(const VARIANT& vValue, std::string& strText)
{
    const char* fn = "CDde::AddArrayValuesToString";
    if (!(vValue.vt & VT_ARRAY)) throw CAppError(11, nullptr, fn);
    const C2DimSafeArray array(vValue);
    const char delimiter = m_Host.Settings().cDelimiter;
    std::string cell;
    for (LONG row = 0; row < array.GetRows(); ++row) {
        for (LONG col = 0; col < array.GetCols(); ++col) {
            _variant_t v;
            array.GetValue(row, col, &v);
            VariantToString(v, cell, delimiter);
            // The added 1 is the tab about to follow. A text that would pass the limit is refused
            // with an error, not cut; the caller then drops all of it.
            if (strText.size() + cell.size() + 1 > DDE_MAX_TEXT) throw CAppError(18, "", fn);
            strText += cell;
            strText += '\t';
        }
        if (strText.size() + 1 > DDE_MAX_TEXT) throw CAppError(18, "", fn);
        strText += '\n';
    }
}

std::vector<std::string> CDde::GetLinkLines()
{
    // Copies the names under the lock, so the caller can use the lines while links come and go.
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& conv : m_Conversations)
        for (const auto& link : conv->m_Links)
            lines.push_back(conv->m_strTopic + "!" + link->m_strItem);
    return lines;
}

std::size_t CDde::GetConversationCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_Conversations.size();
}

// The texts must match the stored ones exactly: the topic as DDEML returned it at connect time,
// the item in upper case. The first conversation with the topic decides, and 0 means no link was
// found.
long CDde::GetAdviseCount(const std::string& strTopic, const std::string& strItem)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& conv : m_Conversations)
        if (conv->m_strTopic == strTopic) {
            for (const auto& link : conv->m_Links)
                if (link->m_strItem == strItem) return link->m_lAdviseCount;
            return 0;
        }
    return 0;
}

// --- the callback ----------------------------------------------------------------------------

HDDEDATA CDde::DdeCallBackProc(UINT uType, UINT uFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData, ULONG_PTR,
                               ULONG_PTR)
{
    CDde* self = s_pThis;
    // Without a server object every transaction is declined.
    if (!self) return nullptr;
    auto dataOf = [&](const std::string& text) {
        // DDEML copies the bytes into its own data handle, so the local text may go afterwards.
        // The size includes the NUL the text methods appended.
        return DdeCreateDataHandle(self->m_idInst, reinterpret_cast<LPBYTE>(const_cast<char*>(text.data())),
                                   static_cast<DWORD>(text.size()), 0, hsz2, CF_TEXT, 0);
    };
    switch (uType) {
    case XTYP_CONNECT:
        // Only permits the connection. There is no conversation handle yet, so nothing is recorded
        // until XTYP_CONNECT_CONFIRM.
        if (self->IsKnownTopic(hsz1, "XTYP_CONNECT")) return reinterpret_cast<HDDEDATA>(TRUE);
        self->m_Host.ReportError(CAppError(16, self->QueryName(hsz1, 79).c_str(), "CDde::DdeCallBackProc"));
        return nullptr;
    case XTYP_CONNECT_CONFIRM:
        if (self->IsKnownTopic(hsz1, "XTYP_CONNECT_CONFIRM")) {
            char buf[512] = {};
            if (DdeQueryString(self->m_idInst, hsz1, buf, sizeof buf, CP_WINANSI) == 0) {
                self->m_Host.ReportError(CAppError(0, "XTYP_CONNECT_CONFIRM", "CDde::DdeCallBackProc"));
                return nullptr;
            }
            // From here on FindConversation can find the client; requests, advises and pokes
            // depend on this entry. The lock covers the append because other methods walk the list
            // under it.
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_Conversations.push_back(std::make_unique<CDdeRequestObj>(hConv, hsz1, hsz2, buf));
        }
        return nullptr;
    case XTYP_REQUEST:
    case XTYP_ADVREQ: {
        if (uFmt != CF_TEXT) return nullptr;
        std::string text;
        const bool ok = uType == XTYP_REQUEST ? self->RequestData(hConv, hsz1, hsz2, text)
                                              : self->AdviseRequest(hConv, hsz1, hsz2, text);
        return ok ? dataOf(text) : nullptr;
    }
    case XTYP_ADVSTART:
        if (uFmt != CF_TEXT) return nullptr;
        return reinterpret_cast<HDDEDATA>(self->AdviseStart(hConv, hsz1, hsz2) ? TRUE : FALSE);
    case XTYP_POKE:
        if (uFmt != CF_TEXT) return nullptr;
        // DDE_FACK tells the client that the data was accepted; 0 tells it that the poke was not
        // processed.
        return reinterpret_cast<HDDEDATA>(
            static_cast<std::uintptr_t>(self->DdePoke(hConv, hsz1, hsz2, hData) ? DDE_FACK : 0));
    case XTYP_ADVSTOP:
        self->AdviseStop(hConv, hsz1, hsz2);
        return nullptr;
    case XTYP_DISCONNECT:
        if (TraceDde())
            TraceOut("%s; XTYP_DISCONNECT, hconv= 0x%x; ", "CDde::DdeCallBackProc",
                     static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hConv)));
        self->Disconnect(hConv);
        return nullptr;
    default:
        return nullptr;
    }
}

// --- the main thread's loop ------------------------------------------------------------------

void RunDdeMessageLoop(CDde& dde, IDdeModuleHost& host, const std::function<void()>& onError)
{
    MSG msg;
    // Ends on WM_QUIT (0) as well as on an error (-1); a plain truth test would keep looping on
    // -1.
    while (GetMessage(&msg, nullptr, 0, 0) == 1) {
        try {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
            // Messages posted to the thread have no window, so DispatchMessage delivers them
            // nowhere and they are handled here. The pointer in lParam may be stale; PostAdvise
            // checks it.
            if (msg.hwnd == nullptr && msg.message == WM_DDE_POST_ADVISE) {
                dde.PostAdvise(reinterpret_cast<CLinkObj*>(msg.lParam));
            } else if (msg.hwnd == nullptr && msg.message == WM_DDE_SHUTDOWN) {
                // Runs on the thread of this loop, and the return leaves messages still queued
                // unhandled.
                dde.Shutdown();
                return;
            }
        } catch (...) {
            // An exception costs only the message being handled; after the report the loop goes on
            // with the next one.
            host.ReportError(CBasicError::FromCurrentException("CMainThread::MainThread"));
            if (onError) onError();
        }
    }
}
