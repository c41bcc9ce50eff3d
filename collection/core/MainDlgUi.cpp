/*
 * Shows the main window as a modeless dialog and supplies the modal lists, boxes and row texts
 * that go with it. The view holds no state of its own about the service: OnModelChanged pulls
 * every text and button state from the model, while clicks and the close box go back to the model.
 * A timer started in OnInitDialog serves the thread's queued messages until WM_QUIT, whose exit
 * code goes to onQuit. The caller of OpenMainDlgView owns the view, and the model must outlive it
 * because the view keeps only a reference.
 */
#include "collection/core/MainDlgUi.h"

#include "foundation/StdText.h"
#include "foundation/dialogs/DlgInfo.h"
#include "foundation/dialogs/ListDlg.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/WinUser.h"

#include <cstdio>

namespace
{

constexpr int IDC_FIRST_COMMAND = 300; // the view's command buttons, in menu order
constexpr UINT_PTR TIMER_PUMP = 1;
constexpr UINT PUMP_MS = 50;

class CDialogUi : public CMainDlgUi
{
  public:
    explicit CDialogUi(CWnd* pOwner = nullptr) : m_pOwner(pOwner) {}
    int MessageBox(const std::string& strText, const std::string& strCaption, UINT nType, CListDlg* pOver) override
    {
        // A list dialog passed as pOver wins over the stored owner, so the box opens above the
        // list it belongs to; with neither, the box has no owner window.
        HWND owner = pOver ? pOver->GetSafeHwnd() : m_pOwner ? m_pOwner->GetSafeHwnd() : nullptr;
        return ::MessageBox(owner, strText.c_str(), strCaption.c_str(), nType);
    }
    void ShowList(const tagMainListDlg& spec, CUsesListDlg* pOwner) override { RunListDlg(spec, pOwner, m_pOwner); }
    void ClearList(CListDlg* pDlg) override
    {
        if (pDlg != nullptr) pDlg->ClearList();
    }
    void ShowInfo() override
    {
        CDlgInfo dlg(m_pOwner);
        dlg.DoModal();
    }

  private:
    CWnd* m_pOwner;
};

// Menu 129's commands in menu order, with the texts a model without a menu shows.
const std::pair<UINT, const char*> kCommands[] = {
    {32771, "Error List"}, {32768, "Request List"}, {32769, "Connected Clients"}, {32772, "Info"}, {32773, "Exit"},
};
// Each id must name a Static control of ViewTemplate. A status line added there needs an entry
// here too, or OnModelChanged never fills it.
const int kStatusIds[] = {204, 205, 1000, 211, 214, 208, 209, 212, 213, 215};

dcs::ui::DialogTemplate ViewTemplate()
{
    using dcs::ui::ControlKind;
    dcs::ui::DialogTemplate t;
    t.id = 210;
    t.caption = "Zarvo DCS";
    t.fontName = "Courier New";
    t.fontPoints = 8;
    t.cx = 319;
    t.cy = 138;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    t.Add(206, ControlKind::GroupBox, 4, 2, 150, 46);
    t.Add(204, ControlKind::Static, 8, 12, 142, 8);
    t.Add(205, ControlKind::Static, 8, 22, 142, 8);
    t.Add(1000, ControlKind::Static, 8, 32, 142, 8);
    t.Add(207, ControlKind::GroupBox, 160, 2, 155, 56);
    t.Add(211, ControlKind::Static, 164, 12, 148, 8);
    t.Add(214, ControlKind::Static, 164, 22, 148, 8);
    t.Add(208, ControlKind::Static, 164, 32, 148, 8);
    t.Add(209, ControlKind::Static, 164, 42, 148, 8);
    t.Add(210, ControlKind::GroupBox, 4, 60, 311, 46);
    t.Add(212, ControlKind::Static, 8, 70, 300, 8);
    t.Add(213, ControlKind::Static, 8, 80, 300, 8);
    t.Add(215, ControlKind::Static, 8, 90, 300, 8);
    // The buttons are 60 units wide at steps of 63, so they start at 4, 67, 130, 193 and 256 and
    // the last ends at 316, inside the width of 319.
    for (int i = 0; i < 5; ++i)
        t.Add(IDC_FIRST_COMMAND + i, ControlKind::Button, 4 + i * 63, 112, 60, 14);
    return t;
}

class CMainDlgView : public CDialog, public CMainDlgObserver, public CMainDlgViewHandle
{
  public:
    CMainDlgView(CMainDlgModel& model, std::function<void(int)> onQuit)
        : CDialog(ViewTemplate()), m_model(model), m_onQuit(std::move(onQuit))
    {
    }
    ~CMainDlgView() override
    {
        if (m_hWnd != nullptr) DestroyWindow();
    }

    BOOL OnInitDialog() override
    {
        if (const int nIcon = m_model.GetIconId()) SetIcon(nIcon);
        OnModelChanged();
        SetTimer(TIMER_PUMP, PUMP_MS);
        ShowWindow(SW_SHOWMINIMIZED);
        return TRUE;
    }
    void OnModelChanged() override
    {
        // The model may report a change while no window exists; OnInitDialog catches up by calling
        // this itself.
        if (m_hWnd == nullptr) return;
        SetWindowText(m_model.GetCaption());
        for (int id : {206, 207, 210})
            SetDlgItemText(id, m_model.GetItemText(id));
        for (int id : kStatusIds)
            SetDlgItemText(id, m_model.GetItemText(id));
        // One button per command of the model's menu, with the menu's text.
        for (int i = 0; i < 5; ++i) {
            const HWND hButton = GetDlgItem(IDC_FIRST_COMMAND + i);
            // An empty text means the menu lacks the command, and its button is hidden rather than
            // shown blank.
            const std::string text = m_model.GetCommandText(kCommands[i].first);
            SetDlgItemText(IDC_FIRST_COMMAND + i, text);
            ::ShowWindow(hButton, text.empty() ? SW_HIDE : SW_SHOW);
            ::EnableWindow(hButton, m_model.IsMenuItemEnabled(kCommands[i].first));
        }
    }
    BOOL OnCommand(UINT id, UINT code) override
    {
        // The button's position selects the command, since the menu's ids are not in numeric
        // order: button 301 gives index 1 and so command 32768.
        if (id >= IDC_FIRST_COMMAND && id < IDC_FIRST_COMMAND + 5) {
            m_model.OnCommand(kCommands[id - IDC_FIRST_COMMAND].first);
            return TRUE;
        }
        return FALSE; // the dialog stays open: Escape and Enter do not close the main window
    }
    void OnTimer(UINT_PTR id) override
    {
        if (id != TIMER_PUMP) return;
        int exitCode = 0;
        if (PumpMainDlgMessages(&exitCode)) return;
        KillTimer(TIMER_PUMP); // the program's loop ends: nothing is read after WM_QUIT
        if (m_onQuit) m_onQuit(exitCode);
    }
    void OnClose() override
    {
        // The model can refuse the close, and then the window simply stays.
        if (m_model.OnCloseQuery()) DestroyWindow();
    }

  private:
    CMainDlgModel& m_model;
    std::function<void(int)> m_onQuit;
};

} // namespace

std::string CMainDlgModel::GetCommandText(UINT nID) const
{
    for (const auto& [id, text] : kCommands)
        if (id == nID) return text;
    return {};
}

std::string MainDlgMenuText(const tagMenu& menu, UINT nID)
{
    // Only entries inside a popup are searched, not the top level itself; the first match wins.
    for (const tagMenuItem& popup : menu.items)
        for (const tagMenuItem& item : popup.subMenu)
            if (!item.bSeparator && item.nID == nID) return item.strText;
    return {};
}

std::unique_ptr<CMainDlgUi> MakeMainDlgUi()
{
    return std::make_unique<CDialogUi>();
}

std::string MainDlgFormatHeader(const std::string& strHeader)
{
    return CListDlg::FormatHeader(strHeader);
}

std::string MainDlgFormatLine(const std::string& strFormat, const std::vector<std::string>& fields)
{
    return CListDlg::FormatLine(strFormat, fields);
}

// For example, "Pump|PC7|Hall" with base 65536 gives the fields "Pump, Hall", "PC7" and "0x10000";
// without a third field the first stays "Pump".
std::string MainDlgClientLine(const std::string& strFormat, const std::string& strDisplayName, DWORD dwIdBase)
{
    std::string f1, f2, f3;
    GetToken(strDisplayName, f1, 1, "|");
    GetToken(strDisplayName, f2, 2, "|");
    GetToken(strDisplayName, f3, 3, "|");
    if (!f3.empty()) f1 += ", " + f3;
    char idBase[32];
    std::snprintf(idBase, sizeof idBase, "0x%lx", static_cast<unsigned long>(dwIdBase));
    return MainDlgFormatLine(strFormat, {f1, f2, idBase});
}

std::unique_ptr<CMainDlgViewHandle> OpenMainDlgView(CMainDlgModel& model, CMainDlgObserver** ppObserver,
                                                    std::function<void(int)> onQuit)
{
    auto view = std::make_unique<CMainDlgView>(model, std::move(onQuit));
    if (!view->Create()) return nullptr;
    // The observer pointer is not owning and dies with the returned handle. When Create fails, it
    // is left untouched.
    if (ppObserver != nullptr) *ppObserver = view.get();
    return view;
}
