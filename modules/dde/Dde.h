// The DDE server of the DDE module: conversations on the service "ZARVO" whose topics name a
// data server's machine ("SERVER.MACHINE"), plus the topics SYSTEM and DDE; items are read,
// written and watched through data-server objects.
//
// Everything here runs on the module's main thread, whose message loop delivers the DDE
// callbacks; links only post 0x432 from the data server's event threads. The conversation
// list and the links are changed under m_lock so that the information dialog can copy them
// from another thread.
#pragma once

#include "modules/dde/DdeHost.h"
#include "platform/dde/Ddeml.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Messages of the main thread.
constexpr UINT WM_DDE_POST_ADVISE = 0x432; // lParam: the link (CLinkObj*)
constexpr UINT WM_DDE_SHUTDOWN = 0x433;

// The longest value text of one transaction.
constexpr std::size_t DDE_MAX_TEXT = 65244;
// The poke buffer: at most this many bytes of poked text.
constexpr std::size_t DDE_MAX_POKE = 64511;

// One item with an advise loop (or a running request or poke) in a conversation.
class CLinkObj
{
  public:
    // Creates the link's data-server object; its change events post 0x432 with this link.
    CLinkObj(IDdeModuleHost& host, HSZ hszItem, HSZ hszTopic, const std::string& strItem);
    // Stops the data-server link (errors swallowed) and releases the object.
    ~CLinkObj();
    CLinkObj(const CLinkObj&) = delete;
    CLinkObj& operator=(const CLinkObj&) = delete;

    IDdeDataObject& Data() { return *m_pData; }

    HSZ m_hszItem;
    HSZ m_hszTopic;
    long m_lAdviseCount = 1;
    std::string m_strItem; // upper-cased

  private:
    std::unique_ptr<IDdeDataObject> m_pData;
};

// One accepted conversation.
class CDdeRequestObj
{
  public:
    CDdeRequestObj(HCONV hConv, HSZ hszTopic, HSZ hszService, const std::string& strTopic)
        : m_hConv(hConv), m_hszTopic(hszTopic), m_hszService(hszService), m_strTopic(strTopic)
    {
    }
    // The conversation's link for the item; error 12 thrown when there is none.
    CLinkObj* GetLinkObj(HSZ hszItem);

    HCONV m_hConv;
    HSZ m_hszTopic;
    HSZ m_hszService;
    std::string m_strTopic; // as the client sent it
    std::vector<std::unique_ptr<CLinkObj>> m_Links;
};

class CDde
{
  public:
    explicit CDde(IDdeModuleHost& host);
    // Deletes all conversations and links; clears the process-wide pointer.
    virtual ~CDde();
    CDde(const CDde&) = delete;
    CDde& operator=(const CDde&) = delete;

    // Registers with DDE and registers the service name. Throws error 8 (DdeInitialize failed)
    // or 9 (DdeNameService failed), message the service name.
    void Init(const char* pszService);
    // The main thread's 0x433: conversations deleted, the name unregistered, DDE left.
    void Shutdown();
    // The main thread's 0x432: DdePostAdvise for the link, when it still belongs to a
    // conversation.
    void PostAdvise(CLinkObj* pLink);

    static HDDEDATA DdeCallBackProc(UINT uType, UINT uFmt, HCONV hConv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                    ULONG_PTR dwData1, ULONG_PTR dwData2);

    bool IsKnownTopic(HSZ hszTopic, const char* pszCaller);
    // The transactions; the data texts come with their NUL.
    bool RequestData(HCONV hConv, HSZ hszTopic, HSZ hszItem, std::string& strOut);
    bool AdviseStart(HCONV hConv, HSZ hszTopic, HSZ hszItem);
    bool AdviseRequest(HCONV hConv, HSZ hszTopic, HSZ hszItem, std::string& strOut);
    HRESULT AdviseStop(HCONV hConv, HSZ hszTopic, HSZ hszItem);
    bool DdePoke(HCONV hConv, HSZ hszTopic, HSZ hszItem, HDDEDATA hData);
    void Disconnect(HCONV hConv);

    // Appends the rows of a two-dimensional result: every cell's text and a tab, a line feed
    // after each row. Error 11 (no array, or another shape error of the array view), 18 when
    // the text would pass DDE_MAX_TEXT characters.
    void AddArrayValuesToString(const VARIANT& vValue, std::string& strText);

    // Copies for the information dialog, taken under the lock: one line per link,
    // "TOPIC!ITEM", topic as the client sent it.
    std::vector<std::string> GetLinkLines();
    // The number of conversations, and the advise count of the link of the item (upper-cased)
    // in the first conversation on the topic (as the client sent it); 0 without such a link.
    std::size_t GetConversationCount();
    long GetAdviseCount(const std::string& strTopic, const std::string& strItem);

    static CDde* GetThis() noexcept { return s_pThis; }
    DWORD GetInstance() const noexcept { return m_idInst; }

  private:
    CDdeRequestObj* FindConversation(HCONV hConv, HSZ hszTopic);
    CLinkObj* AddLink(CDdeRequestObj* pConv, HSZ hszItem, const std::string& strItem);
    void ReleaseLink(CDdeRequestObj* pConv, HSZ hszItem);
    std::string QueryName(HSZ hsz, DWORD cchMax);
    std::string UpperName(HSZ hsz, DWORD cchMax);
    void DeleteConversations();
    void Trace(const char* pszFormat, const char* pszFunction, HCONV hConv, const std::string& strTopic,
               const std::string& strItem);

    IDdeModuleHost& m_Host;
    DWORD m_idInst = 0;
    HSZ m_hszService = nullptr;
    std::mutex m_lock;
    std::vector<std::unique_ptr<CDdeRequestObj>> m_Conversations;

    static CDde* s_pThis;
};

// The DDE build's value text: numbers (VT_I2, VT_I4, VT_R4, VT_R8 and VT_DATE) with "%.12lf",
// the "." replaced by cDelimiter and trailing zeros (and a lone separator) removed; strings in
// the ANSI code page; booleans TRUE/FALSE; VT_EMPTY empty. Other types: error 13, message
// "0x%x" of the type word.
void VariantToString(const VARIANT& vValue, std::string& strOut, char cDelimiter);

// The main thread's loop for the DDE server: every message is dispatched (the DDE callbacks
// with it); 0x432 posts the advise of its link, 0x433 shuts the server down and ends the loop,
// as does WM_QUIT. An error while handling a message is reported through the host and the
// loop goes on; onError (may be empty) hears of it too.
void RunDdeMessageLoop(CDde& dde, IDdeModuleHost& host, const std::function<void()>& onError = {});
