/*
 * Computes what the main dialog shows and carries out its commands without owning a window.
 * RefreshStatusLines reads the program state, the error list and the sources, and writes the
 * results into m_texts, where views fetch them through GetItemText. OnCommand asks the derived
 * class whether an item is enabled, then builds a list as a snapshot and hands it to m_spUi; the
 * dialog's buttons come back through OnListDlgButton. m_lock is taken briefly for each access and
 * is not recursive, so code that holds it must not call the getters or SetStatusLine.
 */
#include "collection/core/MainDlgBase.h"

#include "collection/core/ProgramHelpers.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/win/MessagePump.h"

#include <algorithm>
#include <cstdio>

namespace
{

// Both positions are inclusive, hence the + 1: " no " has b = 1 and e = 2 and gives "no". A text
// of blanks alone gives an empty string.
std::string TrimMainDlgBlanks(const std::string& s)
{
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

std::string CMainDlgBase::Text(const char* pszSection, const char* pszKey)
{
    std::string text;
    CStdText::GetText(pszSection, pszKey, text);
    return text;
}

std::string CMainDlgBase::Field(const std::string& strText, int n, const char* pszSeparators)
{
    std::string field;
    GetToken(strText, field, n, pszSeparators);
    return field;
}

// A null spSources is replaced by a plain CMainDlgSources, whose defaults report no link, no shift
// and no clients, so the methods here use m_spSources without a check.
CMainDlgBase::CMainDlgBase(const tagMainDlgRules& rules, std::shared_ptr<CMainDlgSources> spSources,
                           std::map<int, std::string> texts, tagMenu menu)
    : m_Rules(rules), m_spSources(spSources ? std::move(spSources) : std::make_shared<CMainDlgSources>()),
      m_spUi(MakeMainDlgUi()), m_texts(std::move(texts)), m_menu(std::move(menu))
{
}

CMainDlgBase::~CMainDlgBase() = default;

std::string CMainDlgBase::GetItemText(int nID) const
{
    // The caller gets a copy, so the text stays valid after the lock is released. An unknown id
    // gives an empty string and adds no entry.
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_texts.find(nID);
    return it == m_texts.end() ? std::string() : it->second;
}

std::string CMainDlgBase::GetCaption() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strCaption;
}

std::string CMainDlgBase::GetCommandText(UINT nID) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return MainDlgMenuText(m_menu, nID);
}

void CMainDlgBase::SetStatusLine(int nID, const std::string& strValue)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::string& text = m_texts[nID];
    const std::string current = text.substr(0, 255);
    // The first colon ends the label, so a value with colons of its own, such as a time, does not
    // disturb the next update. For "Shift char  : ?A1" the colon is at 12, 14 characters are kept,
    // and the value "B2" gives "Shift char  : B2". The min covers a text that ends with its colon.
    const std::size_t colon = current.find(':');
    if (colon == std::string::npos) return;
    text = current.substr(0, std::min(colon + 2, current.size())) + strValue;
}

void CMainDlgBase::RefreshStatusLines()
{
    char buf[64];
    // 1. The base texts 12 to 16 for the states 0 to 4; a state outside shows nothing.
    const LONG state = CBasicError::GetModuleInfo().nProgState;
    std::string run;
    if (state >= 0 && state <= 4 && 12 + static_cast<std::size_t>(state) < CBasicError::GetBaseTextCount())
        run = CBasicError::GetBaseText(12 + state);
    SetStatusLine(IDC_L_RUN_MODE, run);
    // 2.
    std::vector<_ERROR_INFO> errors;
    CBasicError::GetErrorList(errors);
    std::snprintf(buf, sizeof buf, "%i", static_cast<int>(errors.size()));
    SetStatusLine(IDC_L_ERRORS, buf);
    // 3.
    const std::string activePassive = Text("Text", "IDS_ACTIVE_PASSIVE");
    tagShiftSnapshot shift;
    if (m_spSources->GetShiftSnapshot(shift) && shift.bHasInfo) {
        // The text holds three words separated by commas: field 1 for an active shift, 2 for a
        // passive one, and 3, used below, when there is no shift information.
        SetStatusLine(IDC_L_SHIFT_ACTIVE, Field(activePassive, shift.bActive ? 1 : 2, ","));
        SetStatusLine(IDC_L_SHIFT_BEGIN, ConvertDateFormat(shift.tBegin) + " " + GetTimeText(shift.tBegin));
        SetStatusLine(IDC_L_SHIFT_END, m_Rules.bShiftEndDateOnOtherDay
                                           ? GetTimeDateText(shift.tEnd)
                                           : ConvertDateFormat(shift.tEnd) + " " + GetTimeText(shift.tEnd));
        // Both numbers count from zero: nLetterIdx 1 and nShiftNo 1 show "B2".
        std::snprintf(buf, sizeof buf, "%c%i", 'A' + shift.nLetterIdx, shift.nShiftNo + 1);
        SetStatusLine(IDC_L_SHIFT_CHAR, buf);
    } else {
        SetStatusLine(IDC_L_SHIFT_ACTIVE, Field(activePassive, 3, ","));
        // Emptied so that the values of an earlier shift do not stay on the screen.
        SetStatusLine(IDC_L_SHIFT_BEGIN, "");
        SetStatusLine(IDC_L_SHIFT_END, "");
        SetStatusLine(IDC_L_SHIFT_CHAR, "");
    }
    // 4. - 5.
    std::snprintf(buf, sizeof buf, "%i", m_spSources->GetClientCount());
    SetStatusLine(IDC_L_CLIENTS, buf);
    int nRequests = 0;
    if (m_spSources->GetRequestCount(nRequests)) {
        std::snprintf(buf, sizeof buf, "%i", nRequests);
        SetStatusLine(IDC_L_REQUESTS, buf);
    } else {
        SetStatusLine(IDC_L_REQUESTS, "");
    }
    // 6.
    const int tcp = m_spSources->GetTcpState();
    // Only a state above 0 picks field 1; 0 and -1 both pick field 2. The rule then matters for
    // -1: the trimmed form still shows field 2, the other form leaves the line empty.
    const std::string yesNo = Field(m_strYesNo, tcp > 0 ? 1 : 2, "|");
    if (m_Rules.bTcpLineTrimmedAlways)
        SetStatusLine(IDC_L_TCP_ITF, TrimMainDlgBlanks(yesNo));
    else
        SetStatusLine(IDC_L_TCP_ITF, tcp < 0 ? std::string() : yesNo);
}

bool CMainDlgBase::OnCloseQuery()
{
    if (CBasicError::GetModuleInfo().nProgState == PROGSTATE_SHUTDOWN) return true;
    const char* key = m_spSources->IsVisiConnected() ? "IDS_CLOSE_VISI" : "IDS_CANT_CLOSE";
    m_spUi->MessageBox(Text("Text", key), GetCaption(), MAINDLG_MB_OK);
    return false;
}

std::string CMainDlgBase::FormatErrorNumber(long lErrorNo)
{
    char number[32];
    // Both forms are ten characters wide, which keeps the column aligned: 5 becomes nine blanks
    // and "5", -1 becomes "0xffffffff". A negative 32-bit value has its top bit set, so it fills
    // all eight hex digits and %8x never pads with blanks.
    if (lErrorNo < 0)
        std::snprintf(number, sizeof number, "0x%8x", static_cast<unsigned>(lErrorNo));
    else
        std::snprintf(number, sizeof number, "%10i", static_cast<int>(lErrorNo));
    return number;
}

tagMenu CMainDlgBase::MakeListsMenu(std::vector<tagMenuItem> moreInfoItems)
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
    // Commands added here reach OnOtherCommand, because the switch in OnCommand knows just the
    // four shared ids.
    for (tagMenuItem& item : moreInfoItems)
        info.subMenu.push_back(std::move(item));
    menu.items = {diag, info};
    return menu;
}

std::map<int, std::string> CMainDlgBase::SharedTemplateTexts()
{
    // What follows the "?" is a sample value that the first SetStatusLine cuts off together with
    // the mark. The frame titles have no colon, so SetStatusLine would leave them as they are.
    return {
        {IDC_F_PRG_STATUS, "Program Status"},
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

// ---- list dialogs ----

void CMainDlgBase::OnCommand(UINT nID)
{
    // Asked again here, so a command message that arrives while its item is greyed has no effect.
    if (!IsMenuItemEnabled(nID)) return;
    switch (nID) {
    case ID_ERROR_LIST:
        ShowErrorList();
        break;
    case ID_REQUEST_LIST:
        ShowRequestList();
        break;
    case ID_CLIENT_LIST:
        ShowClientList();
        break;
    case ID_INFO:
        ShowInfo();
        break;
    default:
        OnOtherCommand(nID);
        break;
    }
}

void CMainDlgBase::ShowErrorList()
{
    // The list is a snapshot taken now; errors added while the dialog is open are not in it.
    // Passing this brings the button presses to OnListDlgButton.
    m_spUi->ShowList(MakeErrorList(), this);
}

void CMainDlgBase::ShowRequestList()
{
    m_spUi->ShowList(MakeRequestList(), this);
}

void CMainDlgBase::ShowClientList()
{
    m_spUi->ShowList(MakeClientList(), this);
}

void CMainDlgBase::ShowInfo()
{
    m_spUi->ShowInfo();
}

tagMainListDlg CMainDlgBase::MakeErrorList() const
{
    tagMainListDlg spec;
    spec.nDlgId = LIST_ERRORS;
    // If a step fails, the dialog still gets the lines made so far, and the failure joins the
    // error list, where the next opening shows it.
    try {
        spec.strTitle = Text("Text", "IDS_ERROR_HIST_TITLE");
        spec.strHeader = Text("Text", "IDS_ERROR_HIST_HEADER");
        spec.strOk = Text("Buttons", "IDOK");
        spec.strButton1 = Text("Buttons", "IDS_LISTBOX_CLEAR_ERRORS");
        spec.strButton2 = Text("Buttons", "BT_CREATE_LOG_FILE");
        std::vector<_ERROR_INFO> errors;
        CBasicError::GetErrorList(errors); // newest first
        // The column format is derived from the header text, so the header has to be loaded before
        // any line is formatted.
        const std::string format = MainDlgFormatHeader(spec.strHeader);
        // Walked backwards, which puts the oldest error at the top. Each entry pairs the visible
        // line with the full report as its detail.
        for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
            const CBasicError error(*it);
            const std::string when = m_Rules.bErrorListTimeOfDay
                                         ? it->tTime.Format("%H:%M:%S")
                                         : ConvertDateFormat(it->tTime) + " " + GetTimeText(it->tTime);
            spec.lines.emplace_back(MainDlgFormatLine(format, {when, FormatErrorNumber(it->lErrorNo), it->strErrorMsg}),
                                    error.FormatReport());
        }
    } catch (...) {
        CBasicError::FromCurrentException("CMainDlg::InitErrorHistoryDlg").AddToList();
    }
    return spec;
}

tagMainListDlg CMainDlgBase::MakeRequestList() const
{
    tagMainListDlg spec;
    spec.nDlgId = LIST_REQUESTS;
    spec.strTitle = Text("Text", "IDS_REQUEST_TITLE");
    spec.strHeader = Text("Text", "IDS_REQUEST_HEADER");
    spec.strOk = Text("Buttons", "IDOK");
    // Copied under the table's lock, which is released before the dialog shows.
    spec.lines = m_spSources->CopyRequestLines();
    return spec;
}

tagMainListDlg CMainDlgBase::MakeClientList() const
{
    tagMainListDlg spec;
    spec.nDlgId = LIST_CLIENTS;
    spec.strTitle = Text("Text", "IDS_CLIENT_TITLE");
    spec.strHeader = Text("Text", "IDS_CLIENT_HEADER");
    spec.strOk = Text("Buttons", "IDOK");
    const std::string format = MainDlgFormatHeader(spec.strHeader);
    // The second string, the detail, is left empty for clients.
    for (const tagClientRow& client : m_spSources->GetClients())
        spec.lines.emplace_back(MainDlgClientLine(format, client.strDisplayName, client.dwIdBase), std::string());
    return spec;
}

void CMainDlgBase::OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg)
{
    // Button 0 clears the errors whatever nDlgId says. Of the lists built here only the error list
    // sets button texts; another list given a first button would need its own case.
    if (nButton == 0) {
        // Without a dialog nothing is cleared, the error list included.
        if (pDlg == nullptr) return;
        CBasicError::ClearErrorList();
        m_spUi->ClearList(pDlg);
        OnErrorsCleared();
    } else if (nButton == 1 && nDlgId == LIST_ERRORS) {
        std::string strFile;
        // When the log cannot be written, no box appears.
        if (!m_spSources->WriteErrorListToLog(strFile)) return;
        std::string text;
        // If the message text cannot be formatted, the box shows the bare file name.
        if (FAILED(CStdText::Format("Text", "IDS_SAVE_TO_LOG", "%s", text, strFile.c_str()))) text = strFile;
        const std::string caption = m_Rules.pszLogBoxCaption != nullptr ? m_Rules.pszLogBoxCaption : GetCaption();
        m_spUi->MessageBox(text, caption, MAINDLG_MB_OK, pDlg);
    }
}

bool PumpMainDlgMessages(int* pExitCode)
{
    return dcs::win::PumpQueuedMessages(pExitCode);
}
