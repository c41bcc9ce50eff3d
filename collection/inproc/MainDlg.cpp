/*
 * Feeds the main dialog model with live service data and turns refresh requests into repaints.
 * CoreSources bundles lookups into the core's lists and state; an adapter class hands them to the
 * shared base model and fills in for lookups that are not set. Other threads only raise a flag
 * through Invalidate; PumpRepaint later takes the flag and runs OnPaint, which updates the status
 * lines and then calls the listener. The listener, caption, menu and label texts are written under
 * m_lock.
 */
#include "collection/inproc/MainDlg.h"

#include "collection/core/Dcs.h"
#include "collection/core/NetObj.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ServerRequestList.h"
#include "collection/inproc/InprocRules.h"
#include "collection/inproc/ZDcsApp.h"
#include "foundation/BasicError.h"
#include "foundation/Log.h"
#include "foundation/StdText.h"
#include "platform/win/Messages.h"

#include <cstdio>

// The lambdas capture nothing and look their object up at each call, so the dialog can be built
// before the core exists and keeps no pointer to it.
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
    // Without a request list the result is false and n stays as the caller set it, so n counts
    // only after true.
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

namespace
{

// The dialog's sources as the shared model reads them.
class CInprocMainDlgSources : public CMainDlgSources
{
  public:
    // Any member of the sources may be empty. Calling an empty std::function throws, so each
    // method below tests it first and otherwise answers false, 0, -1 or an empty list.
    explicit CInprocMainDlgSources(CMainDlg::tagSources sources) : m_sources(std::move(sources)) {}
    bool GetShiftSnapshot(tagShiftSnapshot& snapshot) const override
    {
        return m_sources.getShift && m_sources.getShift(snapshot);
    }
    int GetClientCount() const override { return m_sources.getClientCount ? m_sources.getClientCount() : 0; }
    std::vector<tagClientRow> GetClients() const override
    {
        std::vector<tagClientRow> rows;
        if (!m_sources.getClients) return rows;
        // The call returns a temporary vector that lives until the loop ends, so the names can be
        // moved out of it rather than copied.
        for (auto& [strName, dwBase] : m_sources.getClients())
            rows.push_back({std::move(strName), dwBase});
        return rows;
    }
    bool GetRequestCount(int& nCount) const override
    {
        return m_sources.getRequestCount && m_sources.getRequestCount(nCount);
    }
    std::vector<std::pair<std::string, std::string>> CopyRequestLines() const override
    {
        return m_sources.copyRequestLines ? m_sources.copyRequestLines()
                                          : std::vector<std::pair<std::string, std::string>>{};
    }
    int GetTcpState() const override { return m_sources.getTcpState ? m_sources.getTcpState() : -1; }
    bool WriteErrorListToLog(std::string& strFileName) override
    {
        return m_sources.writeErrorLog && m_sources.writeErrorLog(strFileName);
    }

  private:
    CMainDlg::tagSources m_sources;
};

} // namespace

// TemplateTexts and MakeMenu are static, so they can run here before the base class is
// constructed.
CMainDlg::CMainDlg(tagSources sources)
    : CMainDlgBase(kInprocMainDlgRules, std::make_shared<CInprocMainDlgSources>(std::move(sources)), TemplateTexts(),
                   MakeMenu())
{
}

CMainDlg::~CMainDlg() = default;

// The view copies only the texts whose ids are keys of this map; a control without an entry here
// reaches it as an empty text.
std::map<int, std::string> CMainDlg::TemplateTexts()
{
    std::map<int, std::string> texts = SharedTemplateTexts();
    texts[IDC_L_RUN_MODE] = "Run Mode       :  ?Active";
    texts[IDC_L_ERRORS] = "Errors in List :  ?10";
    return texts;
}

tagMenu CMainDlg::MakeMenu()
{
    return MakeListsMenu({});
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
    // Translation starts from a fresh template menu, so a repeated call never translates an
    // already translated text.
    tagMenu menu = MakeMenu();
    CStdText::TranslateMenu(menu);
    std::lock_guard<std::mutex> guard(m_lock);
    m_strCaption = product.empty() ? "Zarvo DCS" : product;
    m_menu = std::move(menu);
    for (const auto& [nID, pszKey] : kKeys)
        m_texts[nID] = Text("Dialog", pszKey);
    m_strYesNo = Text("Text", "IDS_YES_NO");
}

// The listener is copied under the lock and called after its release: m_lock is not recursive, so
// a listener that takes it again, for example through SetRefreshListener, would otherwise
// deadlock.
void CMainDlg::OnPaint()
{
    RefreshStatusLines();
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
    // The flag is cleared before painting. Three Invalidate calls before this line give one
    // repaint, while one that arrives during OnPaint sets the flag again and gets its own repaint
    // at the next pump.
    if (!m_bRepaintPending.exchange(false)) return false;
    OnPaint();
    return true;
}

// An empty function removes the listener. A copy that OnPaint has already taken can still run once
// afterwards.
void CMainDlg::SetRefreshListener(std::function<void()> fn)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_onRefresh = std::move(fn);
}
