/*
 * Shows the main window model as a dialog and supplies its message boxes and list dialogs. Calls
 * run both ways: the model reports repaint and close through the observer, while the view passes
 * button presses and the close box to the model and reads title, menu and status lines back from
 * it. A short timer in the view also empties the message queue that the model's hidden window
 * depends on, until WM_QUIT arrives and onQuit receives the exit code. The view keeps only a
 * reference to the model, so the model must outlive it.
 */
#include "dataserver/MainFrameUi.h"

#include "foundation/dialogs/DlgInfo.h"
#include "foundation/dialogs/ListDlg.h"
#include "foundation/dialogs/StdDialogs.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/WinUser.h"

#include <cstdint>

namespace
{

constexpr int IDC_STATUS_FIRST = 200; // the five status lines
constexpr int IDC_HELP_LINE = 210;    // the status bar: help text of the last command
// Button ids are this number plus the command's position in the menu, so the ids after it must
// stay free for as many buttons as there are.
constexpr int IDC_FIRST_COMMAND = 300;
constexpr UINT_PTR TIMER_PUMP = 1;
constexpr UINT PUMP_MS = 50;

// The header's style values are compared with the dialog layer's own bits while compiling, so a
// difference stops the build instead of giving the window a wrong frame.
static_assert((MAINFRAME_STYLE & MAINFRAME_SIZING_STYLES) == 0, "the main window is not sizeable");
static_assert(MAINFRAME_STYLE == (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX), "style bits as the dialog layer has them");
static_assert(MAINFRAME_SIZING_STYLES == (WS_THICKFRAME | WS_MAXIMIZEBOX), "style bits as the dialog layer has them");

class CDialogUi : public CMainFrameUi
{
  public:
    void MessageBox(const std::string& strText, const std::string& strCaption, CListDlg* pOver) override
    {
        ::MessageBox(pOver ? pOver->GetSafeHwnd() : nullptr, strText.c_str(), strCaption.c_str(), MB_OK);
    }
    void ShowList(const tagDasListDlg& spec, CUsesListDlg* pOwner) override { RunListDlg(spec, pOwner); }
    void ClearList(CListDlg* pDlg) override
    {
        if (pDlg != nullptr) pDlg->ClearList();
    }
    // Gives the selected row counted from 0, or -1 without a dialog, a list control or a
    // selection.
    int GetAnchorLine(CListDlg* pDlg) override
    {
        if (pDlg == nullptr) return -1;
        const dcs::ui::Window* list =
            dcs::ui::Window::FromHandle(pDlg->GetDlgItem(dcs::dialogs::GetStdDialogResources().listLines));
        if (list == nullptr) return -1;
        const int sel = list->CurSel();
        return sel < 0 ? -1 : sel;
    }
    LONG GetDlgWindow(CListDlg* pDlg) override
    {
        if (pDlg == nullptr) return 0;
        // The module's parameter is 32 bits wide: a handle that does not fit goes as 0 (no owner).
        const std::intptr_t value = reinterpret_cast<std::intptr_t>(pDlg->GetSafeHwnd());
        // The value is cut to 32 bits, widened again with its sign and compared. 0x1234 survives
        // this and is passed on; 0x100001234 comes back as 0x1234, differs and becomes 0.
        return static_cast<std::intptr_t>(static_cast<LONG>(value)) == value ? static_cast<LONG>(value) : 0;
    }
    void ShowAbout() override
    {
        CDlgInfo dlg;
        dlg.DoModal();
    }
};

dcs::ui::DialogTemplate ViewTemplate()
{
    using dcs::ui::ControlKind;
    dcs::ui::DialogTemplate t;
    t.id = 128;
    t.caption = " Zarvo Data Server";
    t.fontName = "Courier New";
    t.fontPoints = 8;
    // 520 x 250 pixels in the dialog units of the font (about 7 x 15 pixels a character cell).
    t.cx = MAINFRAME_WIDTH * 4 / 7;
    // Integer division gives 133 units for 250 pixels, and 297 for the width of 520. The buttons
    // and the help line are placed from this lower edge, so they follow a changed height.
    t.cy = MAINFRAME_HEIGHT * 8 / 15;
    t.style = WS_POPUP | MAINFRAME_STYLE;
    // The status page: five lines at 16-pixel steps from (10, 20).
    for (int i = 0; i < 5; ++i)
        t.Add(IDC_STATUS_FIRST + i, ControlKind::Static, 6, 10 + i * 8, t.cx - 12, 8);
    // The sixth button starts at 4 + 5 * 48 = 244 and ends at 290, just inside the width of 297; a
    // seventh would not fit in this row.
    for (int i = 0; i < 6; ++i)
        t.Add(IDC_FIRST_COMMAND + i, ControlKind::Button, 4 + i * 48, t.cy - 28, 46, 14);
    t.Add(IDC_HELP_LINE, ControlKind::Static, 4, t.cy - 11, t.cx - 8, 8);
    return t;
}

class CMainFrameView : public CDialog, public CMainFrameObserver, public CMainFrameViewHandle
{
  public:
    CMainFrameView(CMainFrameModel& model, std::function<void(int)> onQuit)
        : CDialog(ViewTemplate()), m_model(model), m_onQuit(std::move(onQuit))
    {
    }
    // The window may still be open when the owner drops the view, so it is destroyed here while
    // the object is still complete.
    ~CMainFrameView() override
    {
        if (m_hWnd != nullptr) DestroyWindow();
    }
    void* GetWindow() const override { return m_hWnd; }

    BOOL OnInitDialog() override
    {
        // Texts and buttons are filled before the window is shown, and the pump timer starts here
        // because no model message is handled by the view before its first tick.
        OnRepaint();
        SetTimer(TIMER_PUMP, PUMP_MS);
        ShowWindow(SW_SHOWMINIMIZED);
        return TRUE;
    }
    // The menu's commands in menu order, one button each.
    std::vector<std::pair<UINT, std::string>> Commands() const
    {
        std::vector<std::pair<UINT, std::string>> commands;
        for (const tagMenuItem& popup : m_model.GetMenu().items)
            for (const tagMenuItem& item : popup.subMenu)
                if (!item.bSeparator) commands.emplace_back(item.nID, item.strText);
        return commands;
    }
    void OnRepaint() override
    {
        // The model may ask for a repaint while the dialog has no window; that request is ignored,
        // and OnInitDialog fills the page when the window opens.
        if (m_hWnd == nullptr) return;
        SetWindowText(m_model.GetTitle());
        const std::vector<std::string> lines = m_model.GetStatusLines();
        for (std::size_t i = 0; i < 5; ++i)
            SetDlgItemText(IDC_STATUS_FIRST + static_cast<int>(i), i < lines.size() ? lines[i] : std::string());
        const auto commands = Commands();
        // All six buttons are set each time, so one without a command is cleared and hidden even
        // if it had a command before.
        for (std::size_t i = 0; i < 6; ++i) {
            const int id = IDC_FIRST_COMMAND + static_cast<int>(i);
            SetDlgItemText(id, i < commands.size() ? commands[i].second : std::string());
            ::ShowWindow(GetDlgItem(id), i < commands.size() ? SW_SHOW : SW_HIDE);
        }
    }
    void OnClosed() override
    {
        if (m_hWnd != nullptr) ShowWindow(SW_HIDE);
    }
    BOOL OnCommand(UINT id, UINT code) override
    {
        const auto commands = Commands();
        if (id >= IDC_FIRST_COMMAND && id < IDC_FIRST_COMMAND + commands.size()) {
            // Id 302 gives position 2, the third command in menu order, which is the request list.
            const UINT nCommand = commands[id - IDC_FIRST_COMMAND].first;
            // The help text is set before the command runs, because a command may open a dialog or
            // close the main window.
            SetDlgItemText(IDC_HELP_LINE, m_model.GetMenuHelp(nCommand));
            m_model.OnCommand(nCommand);
            return TRUE;
        }
        return FALSE; // Escape and Enter do not close the main window
    }
    void OnTimer(UINT_PTR id) override
    {
        if (id != TIMER_PUMP) return;
        int exitCode = 0;
        if (PumpMainFrameMessages(&exitCode)) return;
        // Stopping the timer first keeps a further tick from pumping again and reporting the exit
        // twice.
        KillTimer(TIMER_PUMP); // nothing is read after WM_QUIT
        if (m_onQuit) m_onQuit(exitCode);
    }
    // The view does not close itself: the model runs its stop and answers with OnClosed, which
    // hides the window. The view object remains until its owner releases it.
    void OnClose() override { m_model.OnCloseBox(); }

  private:
    CMainFrameModel& m_model;
    std::function<void(int)> m_onQuit;
};

} // namespace

std::unique_ptr<CMainFrameUi> MakeMainFrameUi()
{
    return std::make_unique<CDialogUi>();
}

std::string DasListFormatHeader(const std::string& strHeader)
{
    return CListDlg::FormatHeader(strHeader);
}

std::string DasListFormatLine(const std::string& strFormat, const std::vector<std::string>& fields)
{
    return CListDlg::FormatLine(strFormat, fields);
}

std::unique_ptr<CMainFrameViewHandle> OpenMainFrameView(CMainFrameModel& model, CMainFrameObserver** ppObserver,
                                                        std::function<void(int)> onQuit)
{
    auto view = std::make_unique<CMainFrameView>(model, std::move(onQuit));
    // If the window cannot be created, the view is deleted and *ppObserver stays as it was.
    if (!view->Create()) return nullptr;
    // The observer pointer refers to the object owned by the returned handle, so it must no longer
    // be used once that handle is released.
    if (ppObserver != nullptr) *ppObserver = view.get();
    return view;
}
