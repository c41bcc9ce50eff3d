#include "collection/inproc/MainDlg.h"

#include "collection/core/Dcs.h"
#include "collection/core/NetObj.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ServerRequestList.h"
#include "collection/inproc/ZDcsApp.h"
#include "foundation/BasicError.h"
#include "foundation/Log.h"
#include "foundation/StdText.h"
#include "platform/win/MessagePump.h"
#include "platform/win/Messages.h"

#include <cstdio>

namespace
{

std::string Text(const char* pszSection, const char* pszKey)
{
    std::string text;
    CStdText::GetText(pszSection, pszKey, text);
    return text;
}

std::string Field(const std::string& strText, int n, const char* pszSeparators)
{
    std::string field;
    GetToken(strText, field, n, pszSeparators);
    return field;
}

std::string TrimBlanks(const std::string& s)
{
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

CMainDlg::tagSources CMainDlg::CoreSources()
{
    tagSources s;
    // A copy taken under the shift control's lock: the service thread rewrites the record.
    s.getShift = [](tagShiftSnapshot& snapshot) { return GetDcsShiftSnapshot(snapshot); };
    s.getClientCount = [] { return static_cast<int>(CObjectList<CNetObj>::GetObjectCount()); };
    s.getClients = [] {
        std::vector<std::pair<std::string, DWORD>> rows;
        CUseObjList<CNetObj> clients;
        for (CNetObj* p : clients)
            rows.emplace_back(p->GetName(), p->GetIdBase());
        return rows;
    };
    s.getRequestCount = [](int& n) {
        CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
        if (pList == nullptr) return false;
        n = static_cast<int>(pList->GetCount());
        return true;
    };
    s.copyRequestLines = [] {
        CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
        if (pList == nullptr) return std::vector<std::pair<std::string, std::string>>{};
        return pList->CopyRequestLines();
    };
    s.getTcpState = [] { return GetDcsTcpState(); };
    // The library's own log (ZDcs.log beside it), the one its start is written to.
    s.writeErrorLog = [](std::string& strFileName) {
        CLog& log = zdcs::GetModuleLog();
        strFileName = log.GetFileName();
        return SUCCEEDED(CBasicError::WriteErrorListToLog(log));
    };
    return s;
}

CMainDlg::CMainDlg(tagSources sources)
    : m_sources(std::move(sources)), m_spUi(MakeMainDlgUi()), m_texts(TemplateTexts()), m_menu(MakeMenu())
{
    m_strCaption = "Zarvo DCS";
}

CMainDlg::~CMainDlg() = default;

std::map<int, std::string> CMainDlg::TemplateTexts()
{
    return {
        {IDC_F_PRG_STATUS, "Program Status"},
        {IDC_L_RUN_MODE, "Run Mode       :  ?Active"},
        {IDC_L_ERRORS, "Errors in List :  ?10"},
        {IDC_F_SHIFT_INFO, "Current Shift Information"},
        {IDC_L_SHIFT_ACTIVE, "Shift state : ?Active"},
        {IDC_L_SHIFT_CHAR, "Shift char  : ?A1"},
        {IDC_L_SHIFT_BEGIN, "Shift begin : ?01.12.1999 - 07:00:00"},
        {IDC_L_SHIFT_END, "Shift end   : ?01.12.1999 - 14:00:00"},
        {IDC_F_CLIENT_INFO, "Client Information"},
        {IDC_L_CLIENTS, "Connected Clients    : ?25"},
        {IDC_L_REQUESTS, "Total Client Requests: ?30"},
        {IDC_L_TCP_ITF, "TCP interface loaded : ?40"},
    };
}

tagMenu CMainDlg::MakeMenu()
{
    tagMenu menu;
    tagMenuItem diag;
    diag.strText = "&Diagnostic";
    diag.subMenu = {{"Error List", ID_ERROR_LIST, false, {}},
                    {"Request List", ID_REQUEST_LIST, false, {}},
                    {"Connected Clients", ID_CLIENT_LIST, false, {}}};
    tagMenuItem info;
    info.strText = "&Info";
    info.subMenu = {{"&Info", ID_INFO, false, {}}};
    menu.items = {diag, info};
    return menu;
}

std::string CMainDlg::GetCommandText(UINT nID) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return MainDlgMenuText(m_menu, nID);
}

void CMainDlg::SetDialogTexts()
{
    static constexpr std::pair<int, const char*> kKeys[] = {
        {IDC_F_PRG_STATUS, "IDC_F_PRG_STATUS"},
        {IDC_L_RUN_MODE, "IDC_L_RUN_MODE"},
        {IDC_L_ERRORS, "IDC_L_ERRORS"},
        {IDC_F_SHIFT_INFO, "IDC_F_SHIFT_INFO"},
        {IDC_L_SHIFT_ACTIVE, "IDC_L_SHIFT_ACTIVE"},
        {IDC_L_SHIFT_CHAR, "IDC_L_SHIFT_CHAR"},
        {IDC_L_SHIFT_BEGIN, "IDC_L_SHIFT_BEGIN"},
        {IDC_L_SHIFT_END, "IDC_L_SHIFT_END"},
        {IDC_F_CLIENT_INFO, "IDC_F_CLIENT_INFO"},
        {IDC_L_CLIENTS, "IDC_L_CLIENTS"},
        {IDC_L_REQUESTS, "IDC_L_REQUESTS"},
        {IDC_L_TCP_ITF, "IDC_L_TCP_ITF"},
    };
    const std::string product = GetVersionInfo("\\StringFileInfo\\?\\ProductName");
    tagMenu menu = MakeMenu();
    CStdText::TranslateMenu(menu);
    std::lock_guard<std::mutex> guard(m_lock);
    m_strCaption = product.empty() ? "Zarvo DCS" : product;
    m_menu = std::move(menu);
    for (const auto& [nID, pszKey] : kKeys)
        m_texts[nID] = Text("Dialog", pszKey);
    m_strYesNo = Text("Text", "IDS_YES_NO");
}

void CMainDlg::SetItemValue(int nID, const std::string& strValue)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::string& text = m_texts[nID];
    const std::string current = text.substr(0, 255);
    const std::size_t colon = current.find(':');
    if (colon == std::string::npos) return;
    text = current.substr(0, std::min(current.size(), colon + 2)) + strValue;
}

void CMainDlg::OnPaint()
{
    char buf[64];
    // 1. The base texts 12 to 16 for the states 0 to 4; a state outside shows nothing.
    const LONG state = CBasicError::GetModuleInfo().nProgState;
    std::string run;
    if (state >= 0 && 12 + static_cast<std::size_t>(state) < CBasicError::GetBaseTextCount() && state <= 4)
        run = CBasicError::GetBaseText(12 + state);
    SetItemValue(IDC_L_RUN_MODE, run);
    // 2.
    std::vector<_ERROR_INFO> errors;
    CBasicError::GetErrorList(errors);
    std::snprintf(buf, sizeof buf, "%i", static_cast<int>(errors.size()));
    SetItemValue(IDC_L_ERRORS, buf);
    // 3.
    const std::string activePassive = Text("Text", "IDS_ACTIVE_PASSIVE");
    tagShiftSnapshot shift;
    if (m_sources.getShift && m_sources.getShift(shift) && shift.bHasInfo) {
        SetItemValue(IDC_L_SHIFT_ACTIVE, Field(activePassive, shift.bActive ? 1 : 2, ","));
        SetItemValue(IDC_L_SHIFT_BEGIN, ConvertDateFormat(shift.tBegin) + " " + GetTimeText(shift.tBegin));
        SetItemValue(IDC_L_SHIFT_END, GetTimeDateText(shift.tEnd));
        std::snprintf(buf, sizeof buf, "%c%i", 'A' + shift.nLetterIdx, shift.nShiftNo + 1);
        SetItemValue(IDC_L_SHIFT_CHAR, buf);
    } else {
        SetItemValue(IDC_L_SHIFT_ACTIVE, Field(activePassive, 3, ","));
        SetItemValue(IDC_L_SHIFT_BEGIN, "");
        SetItemValue(IDC_L_SHIFT_END, "");
        SetItemValue(IDC_L_SHIFT_CHAR, "");
    }
    // 4. - 5.
    std::snprintf(buf, sizeof buf, "%i", m_sources.getClientCount ? m_sources.getClientCount() : 0);
    SetItemValue(IDC_L_CLIENTS, buf);
    int nRequests = 0;
    if (m_sources.getRequestCount && m_sources.getRequestCount(nRequests)) {
        std::snprintf(buf, sizeof buf, "%i", nRequests);
        SetItemValue(IDC_L_REQUESTS, buf);
    } else {
        SetItemValue(IDC_L_REQUESTS, "");
    }
    // 6.
    const int tcp = m_sources.getTcpState ? m_sources.getTcpState() : -1;
    SetItemValue(IDC_L_TCP_ITF, TrimBlanks(Field(m_strYesNo, tcp > 0 ? 1 : 2, "|")));
    std::function<void()> onRefresh;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        onRefresh = m_onRefresh;
    }
    if (onRefresh) onRefresh();
}

void CMainDlg::Invalidate()
{
    m_bRepaintPending.store(true);
}

bool CMainDlg::PumpRepaint()
{
    if (!m_bRepaintPending.exchange(false)) return false;
    OnPaint();
    return true;
}

bool CMainDlg::OnCloseQuery()
{
    if (CBasicError::GetModuleInfo().nProgState == PROGSTATE_SHUTDOWN) return true;
    m_spUi->MessageBox(Text("Text", "IDS_CANT_CLOSE"), GetCaption(), MAINDLG_MB_OK);
    return false;
}

void CMainDlg::OnCommand(UINT nID)
{
    switch (nID) {
    case ID_ERROR_LIST:
        OnErrorList();
        break;
    case ID_REQUEST_LIST:
        OnRequestList();
        break;
    case ID_CLIENT_LIST:
        OnClientList();
        break;
    case ID_INFO:
        m_spUi->ShowInfo();
        break;
    default:
        break;
    }
}

std::string CMainDlg::FormatErrorNumber(long lErrorNo)
{
    char number[32];
    if (lErrorNo < 0)
        std::snprintf(number, sizeof number, "0x%8x", static_cast<unsigned>(lErrorNo));
    else
        std::snprintf(number, sizeof number, "%10i", static_cast<int>(lErrorNo));
    return number;
}

tagMainListDlg CMainDlg::InitErrorHistoryDlg() const
{
    tagMainListDlg spec;
    spec.nDlgId = LIST_ERRORS;
    try {
        spec.strTitle = Text("Text", "IDS_ERROR_HIST_TITLE");
        spec.strHeader = Text("Text", "IDS_ERROR_HIST_HEADER");
        spec.strOk = Text("Buttons", "IDOK");
        spec.strButton1 = Text("Buttons", "IDS_LISTBOX_CLEAR_ERRORS");
        spec.strButton2 = Text("Buttons", "BT_CREATE_LOG_FILE");
        std::vector<_ERROR_INFO> errors;
        CBasicError::GetErrorList(errors); // newest first
        const std::string format = MainDlgFormatHeader(spec.strHeader);
        for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
            const CBasicError error(*it);
            const std::string when = it->tTime.Format("%H:%M:%S");
            spec.lines.emplace_back(MainDlgFormatLine(format, {when, FormatErrorNumber(it->lErrorNo), it->strErrorMsg}),
                                    error.FormatReport());
        }
    } catch (...) {
        CBasicError::FromCurrentException("CMainDlg::InitErrorHistoryDlg").AddToList();
    }
    return spec;
}

tagMainListDlg CMainDlg::MakeRequestList() const
{
    tagMainListDlg spec;
    spec.nDlgId = LIST_REQUESTS;
    spec.strTitle = Text("Text", "IDS_REQUEST_TITLE");
    spec.strHeader = Text("Text", "IDS_REQUEST_HEADER");
    spec.strOk = Text("Buttons", "IDOK");
    if (m_sources.copyRequestLines) spec.lines = m_sources.copyRequestLines();
    return spec;
}

tagMainListDlg CMainDlg::MakeClientList() const
{
    tagMainListDlg spec;
    spec.nDlgId = LIST_CLIENTS;
    spec.strTitle = Text("Text", "IDS_CLIENT_TITLE");
    spec.strHeader = Text("Text", "IDS_CLIENT_HEADER");
    spec.strOk = Text("Buttons", "IDOK");
    const std::string format = MainDlgFormatHeader(spec.strHeader);
    if (!m_sources.getClients) return spec;
    for (const auto& [strName, dwBase] : m_sources.getClients())
        spec.lines.emplace_back(MainDlgClientLine(format, strName, dwBase), std::string());
    return spec;
}

void CMainDlg::OnErrorList()
{
    m_spUi->ShowList(InitErrorHistoryDlg(), this);
}

void CMainDlg::OnRequestList()
{
    m_spUi->ShowList(MakeRequestList(), this);
}

void CMainDlg::OnClientList()
{
    m_spUi->ShowList(MakeClientList(), this);
}

void CMainDlg::OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg)
{
    if (nButton == 0 && pDlg != nullptr) {
        CBasicError::ClearErrorList();
        m_spUi->ClearList(pDlg);
        Invalidate();
    } else if (nButton == 1 && nDlgId == LIST_ERRORS) {
        std::string strFile;
        if (m_sources.writeErrorLog && m_sources.writeErrorLog(strFile)) {
            std::string text;
            if (FAILED(CStdText::Format("Text", "IDS_SAVE_TO_LOG", "%s", text, strFile.c_str()))) text = strFile;
            m_spUi->MessageBox(text, GetCaption(), MAINDLG_MB_OK, pDlg);
        }
    }
}

std::string CMainDlg::GetItemText(int nID) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_texts.find(nID);
    return it == m_texts.end() ? std::string() : it->second;
}

std::string CMainDlg::GetCaption() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strCaption;
}

void CMainDlg::SetRefreshListener(std::function<void()> fn)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_onRefresh = std::move(fn);
}

bool PumpMainDlgMessages(int* pExitCode)
{
    return dcs::win::PumpQueuedMessages(pExitCode);
}
