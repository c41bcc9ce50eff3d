// The main window's view and list dialogs on the headless dialog host: what the view shows and
// passes on, that it cannot be resized, and the line the module list's button reads.
#include "dataserver/MainFrameUi.h"
#include "foundation/dialogs/ListDlg.h"
#include "foundation/dialogs/StdDialogs.h"
#include "platform/ui/Headless.h"
#include "platform/ui/WinUser.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{

using dcs::ui::HeadlessWindow;

// Two tests drive the main window code with no real screen. The first opens the view on a fake
// model that supplies its texts and records what comes back, then clicks through the view's child
// controls by number. The second shows a list dialog whose owner asks the user interface object
// about that dialog from inside the button callback, and checks the recorded answers once ShowList
// has returned.
class FakeModel : public CMainFrameModel
{
  public:
    FakeModel()
    {
        // Button numbers run on across both popups: Server is 301 and Errors is 302, which leaves
        // 300 for Exit and 303 with no item, hence hidden.
        menu.items = {{"&Exit", 0, false, {{"E&xit", ID_APP_EXIT_CMD}}},
                      {"&Diagnostic", 0, false, {{"Server", ID_SERVER_LIST_CMD}, {"Errors", ID_ERROR_LIST_CMD}}}};
    }
    std::vector<std::string> GetStatusLines() override { return lines; }
    std::string GetTitle() const override { return " Zarvo Data Server"; }
    const tagMenu& GetMenu() const override { return menu; }
    std::string GetMenuHelp(UINT nID) const override { return "help " + std::to_string(nID); }
    void OnCommand(UINT nID) override { commands.push_back(nID); }
    void OnCloseBox() override { ++closes; }

    tagMenu menu;
    std::vector<std::string> lines{"a", "b", "c", "d", "e"};
    std::vector<UINT> commands;
    int closes = 0;
};

TEST(MainFrameView, ShowsTheStatusPageMinimisedWithoutSizingAndPassesCommandsOn)
{
    dcs::ui::ScopedHeadlessHost host;
    FakeModel model;
    CMainFrameObserver* pObserver = nullptr;
    auto view = OpenMainFrameView(model, &pObserver, nullptr);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(pObserver, nullptr);
    // The cast gives null for a window of another kind, so the assertion below stops the test
    // before w is used.
    auto* w = dynamic_cast<HeadlessWindow*>(dcs::ui::Window::FromHandle(static_cast<HWND>(view->GetWindow())));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Style() & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u);
    EXPECT_NE(w->Style() & WS_MINIMIZEBOX, 0u);
    EXPECT_TRUE(w->IsMinimized());
    EXPECT_EQ(w->Text(), " Zarvo Data Server");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(w->Child(200 + i)->Text(), model.lines[static_cast<std::size_t>(i)]);

    // Changing the vector tells the view nothing; OnRepaint makes it show the new text. Index 3
    // belongs to child 200 + 3 = 203.
    model.lines[3] = "Requests: 5000";
    pObserver->OnRepaint();
    EXPECT_EQ(w->Child(203)->Text(), "Requests: 5000");

    // One button per menu item in menu order; the command's help text in the status line.
    EXPECT_EQ(w->Child(301)->Text(), "Server");
    EXPECT_FALSE(w->Child(303)->IsVisible());
    // Both clicks are recorded in order, while the status line keeps just the help of the later
    // one.
    w->Click(301);
    w->Click(302);
    EXPECT_EQ(model.commands, (std::vector<UINT>{ID_SERVER_LIST_CMD, ID_ERROR_LIST_CMD}));
    EXPECT_EQ(w->Child(210)->Text(), "help " + std::to_string(ID_ERROR_LIST_CMD));
    w->Close();
    EXPECT_EQ(model.closes, 1);
}

class Owner : public CUsesListDlg
{
  public:
    void OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg) override
    {
        anchors.push_back(ui->GetAnchorLine(pDlg));
        window = ui->GetDlgWindow(pDlg);
        hWnd = pDlg->GetSafeHwnd();
    }
    // Not owned, and used unchecked in the callback, so it must be set before ShowList.
    CMainFrameUi* ui = nullptr;
    std::vector<int> anchors;
    LONG window = 0;
    HWND hWnd = nullptr;
};

// The module list's extra button reads the line last clicked: none until one was.
TEST(MainFrameView, ListDialogTellsTheClickedLine)
{
    dcs::ui::ScopedHeadlessHost host;
    auto ui = MakeMainFrameUi();
    Owner owner;
    owner.ui = ui.get();
    tagDasListDlg spec;
    spec.nDlgId = 3;
    spec.strTitle = "Interface modules";
    spec.strHeader = "Interface module              |State";
    spec.strOk = "OK";
    spec.strButton1 = "Show window";
    spec.lines = {{"ZDde", "detail"}, {"ZTcp", "detail"}};
    const auto res = dcs::dialogs::GetStdDialogResources();
    // The driver must be in place before ShowList, which runs it on the open dialog. The first
    // click comes before any selection and records -1; the second follows SetCurSel(1), the ZTcp
    // row, and records 1.
    host.SetDriver([&](CDialog&, HeadlessWindow& w) {
        EXPECT_TRUE(w.Child(res.listButton1)->IsVisible());
        EXPECT_FALSE(w.Child(res.listButton2)->IsVisible());
        EXPECT_EQ(w.Child(res.listLines)->Count(), 2);
        w.Click(res.listButton1);
        w.Child(res.listLines)->SetCurSel(1);
        w.Click(res.listButton1);
    });
    ui->ShowList(spec, &owner);
    EXPECT_EQ(owner.anchors, (std::vector<int>{-1, 1}));
    // The dialog's handle when it fits the 32-bit parameter, else none.
    ASSERT_NE(owner.hWnd, nullptr);
    if (owner.window != 0) {
        // Going through intptr_t sign-extends the LONG to pointer width before the comparison.
        EXPECT_EQ(reinterpret_cast<HWND>(static_cast<std::intptr_t>(owner.window)), owner.hWnd);
    }
}

} // namespace
