/*
 * Exercises the dialog layer without a display: unit arithmetic, message boxes, window handles,
 * dialogs, menus, list boxes and the wait cursor. The dialog tests install a ScopedHeadlessHost,
 * which builds HeadlessWindows from a DialogTemplate; a driver set on that host plays the user
 * while DoModal runs. Subclasses of CDialog append a line for the handlers they receive, and
 * comparing that list afterwards checks the order of callbacks as well as their arguments. Hosts,
 * message box sinks and cursor views outlast a single call, so each test removes what it installs.
 */
#include "platform/ui/Dialog.h"
#include "platform/ui/Headless.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/WaitCursor.h"

#include <gtest/gtest.h>

#include <vector>

using namespace dcs::ui;

namespace
{

// The pixel values expected below follow from this template: Courier New gives base units of 7 ×
// 13. Id 11 has no LBS_EXTENDEDSEL and so allows one selection; id 12 has no WS_VISIBLE and must
// ignore clicks.
DialogTemplate SampleTemplate()
{
    DialogTemplate t;
    t.id = 300;
    t.caption = "Sample";
    t.fontName = "Courier New";
    t.cx = 200;
    t.cy = 100;
    t.controls = {
        {IDOK, ControlKind::Button, "OK", 140, 80, 50, 14, WS_VISIBLE | BS_DEFPUSHBUTTON},
        {10, ControlKind::Static, "Label", 5, 5, 100, 10, WS_VISIBLE},
        {11, ControlKind::ListBox, "", 5, 20, 190, 50, WS_VISIBLE | WS_VSCROLL | LBS_NOTIFY},
        {12, ControlKind::Button, "Hidden", 5, 80, 50, 14, 0},
    };
    return t;
}

struct Recorder : CDialog {
    Recorder() : CDialog(SampleTemplate()) {}
    std::vector<std::string> events;
    BOOL OnInitDialog() override
    {
        events.push_back("init");
        // The controls already exist when OnInitDialog runs; a driver reads this text back later.
        SetDlgItemText(10, "Set in init");
        return TRUE;
    }
    BOOL OnCommand(UINT id, UINT code) override
    {
        events.push_back("command " + std::to_string(id) + "/" + std::to_string(code));
        // Passing the command on keeps the base class's handling of OK and Cancel, on which the
        // DoModal results below depend.
        return CDialog::OnCommand(id, code);
    }
    void OnTimer(UINT_PTR id) override { events.push_back("timer " + std::to_string(id)); }
    void OnSize(UINT type, int cx, int cy) override
    {
        events.push_back("size " + std::to_string(type) + " " + std::to_string(cx) + "x" + std::to_string(cy));
    }
    void OnDestroy() override { events.push_back("destroy"); }
};

} // namespace

TEST(DialogUnits, MulDivRoundsHalfAwayFromZeroAndRejectsZeroDivisor)
{
    // 5 × 6 / 4 = 7.5 gives 8 and -7.5 gives -8, whichever operand carries the sign; 91 / 8 =
    // 11.375 gives 11.
    struct Case {
        int a, b, c, expected;
    } cases[] = {{10, 6, 4, 15}, {5, 6, 4, 8}, {7, 13, 8, 11}, {-5, 6, 4, -8}, {5, -6, 4, -8}, {3, 1, 0, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

TEST(DialogUnits, FontTableAndRectMapping)
{
    EXPECT_EQ(GetDialogBaseUnits("MS Sans Serif", 8), (SIZE{6, 13}));
    EXPECT_EQ(GetDialogBaseUnits("courier new", 8), (SIZE{7, 13}));
    EXPECT_EQ(GetDialogBaseUnits("Unknown Font", 8), (SIZE{6, 13}));
    // Each edge is mapped on its own: the width of a control depends on where it starts.
    EXPECT_EQ(MapDialogRect(RECT{57, 135, 107, 150}, SIZE{7, 13}), (RECT{100, 219, 187, 244}));
    // In the rectangle above, 57 × 7 / 4 = 99.75 becomes 100 and 107 × 7 / 4 = 187.25 becomes 187:
    // 87 pixels wide, where 50 units starting at 0 would be 88. Here 100 × 13 / 8 = 162.5 becomes
    // 163.
    EXPECT_EQ(DialogClientSize(SampleTemplate()), (SIZE{350, 163}));

    SetDialogBaseUnits("Test Font", 10, SIZE{9, 20});
    EXPECT_EQ(GetDialogBaseUnits("TEST FONT", 10), (SIZE{9, 20}));
    EXPECT_EQ(GetDialogBaseUnits("Test Font", 8), (SIZE{6, 13})); // other sizes keep the default
}

TEST(MessageBoxSink, RoutesEveryBoxThroughTheInstalledSink)
{
    std::vector<MessageBoxRequest> seen;
    {
        // What the sink returns is the result of MessageBox, even IDNO for a box that has just an
        // OK button. The lambda refers to seen, so the sink's scope has to end first.
        ScopedMessageBoxSink sink([&](const MessageBoxRequest& r) {
            seen.push_back(r);
            return IDNO;
        });
        EXPECT_EQ(MessageBox(nullptr, "Close?", "Question", MB_YESNO | MB_ICONQUESTION), IDNO);
        EXPECT_EQ(MessageBox(nullptr, nullptr, nullptr, MB_OK), IDNO);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "Close?");
    EXPECT_EQ(seen[0].caption, "Question");
    EXPECT_EQ(seen[0].type, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(seen[1].text, "");
    EXPECT_EQ(seen[1].caption, "Error");
}

TEST(MessageBoxSink, DefaultAnswersWithTheDefaultButtonAndWritesStderr)
{
    // The MB_DEFBUTTON flag counts in the box's own button order: the third of MB_YESNOCANCEL is
    // Cancel.
    struct Case {
        UINT type;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {MB_RETRYCANCEL, IDRETRY},
        {MB_YESNO | MB_DEFBUTTON4, IDYES}, // beyond the buttons: the first one
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultMessageBoxAnswer(c.type), c.answer) << c.type;

    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(nullptr, "Disk full\r\nretry later", "Save", MB_RETRYCANCEL | MB_DEFBUTTON2), IDCANCEL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Save: Disk full\nretry later\n");
}

TEST(WindowHandles, StaleAndForeignHandlesAreNotWindows)
{
    HWND h = nullptr;
    {
        HeadlessWindow w(ControlKind::Dialog, 1, nullptr, WS_VISIBLE);
        // Kept past the closing brace, which destroys the window, so that the old value can be
        // tried afterwards.
        h = w.Handle();
        EXPECT_TRUE(IsWindow(h));
        EXPECT_EQ(GetDlgItem(h, 42), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_CONTROL_ID_NOT_FOUND);
    }
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(SetWindowText(h, "x"));
    EXPECT_EQ(GetLastError(), 1400u); // ERROR_INVALID_WINDOW_HANDLE
    // A valid address that belongs to no window: a check for null alone would accept it.
    int local = 0;
    EXPECT_FALSE(IsWindow(&local));
    EXPECT_FALSE(IsWindow(nullptr));
}

TEST(WindowHandles, GetWindowTextTruncatesWithoutSplittingCharacters)
{
    HeadlessWindow w(ControlKind::Dialog, 1, nullptr, 0);
    // The literal is split because a hex escape swallows the hex digits that follow it: \x9F and e
    // would be read as one escape.
    SetWindowText(w.Handle(), "Gr\xC3\xBC\xC3\x9F"
                              "e"); // "Grüße"
    char buf[4];
    EXPECT_EQ(GetWindowText(w.Handle(), buf, sizeof buf), 2); // room for 3 bytes; "Grü" needs 4
    EXPECT_STREQ(buf, "Gr");
    char big[32];
    // Lengths count bytes without the terminator: five characters, of which ü and ß take two bytes
    // each, make 7.
    EXPECT_EQ(GetWindowText(w.Handle(), big, sizeof big), 7);
    EXPECT_EQ(GetWindowTextLength(w.Handle()), 7);
    EXPECT_EQ(GetWindowText(w.Handle(), big, 0), 0);
}

TEST(Dialogs, DoModalWithoutHostFails)
{
    // Holds as long as the other tests have removed their hosts. Both calls below then fail before
    // OnInitDialog, so no event is recorded.
    ASSERT_EQ(GetDialogHost(), nullptr);
    Recorder dlg;
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_FALSE(dlg.Create());
    EXPECT_TRUE(dlg.events.empty());
}

TEST(Dialogs, HeadlessHostBuildsTheTemplateAndRunsTheHandlers)
{
    ScopedHeadlessHost host;
    Recorder dlg;
    // The driver runs inside DoModal, after OnInitDialog. The click on IDOK comes last because it
    // ends the dialog.
    host.SetDriver([](CDialog& d, HeadlessWindow& w) {
        // Geometry in pixels from the Courier New base units (7 × 13).
        RECT rc{};
        GetWindowRect(d.GetDlgItem(IDOK), &rc);
        // Left is 140 × 7 / 4 = 245 and top 80 × 13 / 8 = 130. The right edge at 190 units is
        // 332.5, so 333; the bottom at 94 units is 152.75, so 153.
        EXPECT_EQ(rc, (RECT{245, 130, 333, 153}));
        EXPECT_EQ(d.GetDlgItemText(10), "Set in init");
        EXPECT_FALSE(IsWindowVisible(d.GetDlgItem(12)));
        EXPECT_EQ(w.LineHeight(), 13);
        w.Click(12); // hidden: no event
        EXPECT_TRUE(d.SetTimer(5, 1000));
        w.FireTimer(5);
        d.KillTimer(5);
        w.FireTimer(5); // killed: no event
        w.Click(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    EXPECT_EQ(dlg.events, (std::vector<std::string>{"init", "timer 5", "command 1/0", "destroy"}));
}

TEST(Dialogs, ModalEndsWithCancelWhenLeftOpenOrClosed)
{
    ScopedHeadlessHost host;
    Recorder open;
    // With no driver nothing ends the dialog, and the host answers IDCANCEL instead of waiting for
    // input.
    EXPECT_EQ(open.DoModal(), IDCANCEL);

    Recorder closed;
    host.SetDriver([](CDialog&, HeadlessWindow& w) {
        w.Close();
        EXPECT_TRUE(w.Ended());
    });
    EXPECT_EQ(closed.DoModal(), IDCANCEL);
    // Event 0 is "init". Closing the window reaches OnCommand as IDCANCEL (2), as a Cancel button
    // would.
    EXPECT_EQ(closed.events[1], "command 2/0");
}

TEST(Dialogs, ModelessWindowLivesUntilDestroyed)
{
    ScopedHeadlessHost host;
    Recorder dlg;
    ASSERT_TRUE(dlg.Create());
    HWND h = dlg.m_hWnd;
    ASSERT_TRUE(IsWindow(h));
    // The cast is valid because the headless host made this window.
    auto* w = static_cast<HeadlessWindow*>(Window::FromHandle(h));
    w->ResizeClient(400, 200);
    dlg.ShowWindow(SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(h));
    dlg.ShowWindow(SW_RESTORE);
    EXPECT_FALSE(IsIconic(h));
    dlg.EndDialog(IDOK); // modeless: destroys the window
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    // Size type 0 is restored and 1 is minimised. Minimising reports 0x0, and restoring brings
    // back the earlier 400x200.
    EXPECT_EQ(dlg.events,
              (std::vector<std::string>{"init", "size 0 400x200", "size 1 0x0", "size 0 400x200", "destroy"}));

    // A logic object that goes away first takes its window with it, without calling back.
    auto gone = std::make_unique<Recorder>();
    ASSERT_TRUE(gone->Create());
    h = gone->m_hWnd;
    gone.reset();
    EXPECT_FALSE(IsWindow(h));
}

namespace
{

DialogTemplate MenuSampleTemplate()
{
    DialogTemplate t = SampleTemplate();
    t.menu.id = 129;
    // Id 0 with an empty text is a separator. Id 16 is also added to the system menu by the test,
    // so a mix-up of the two routes would show as "command 16/0" instead of "sys 16".
    t.menu.popups = {{"Files", {{501, "&Open"}, {0, ""}, {502, "E&xit"}}}, {"&About", {{16, "Version"}}}};
    t.controls.push_back({20, ControlKind::Edit, "", 5, 80, 40, 12, WS_VISIBLE | WS_BORDER | ES_NUMBER});
    t.controls.push_back({21, ControlKind::Edit, "", 50, 80, 40, 12, WS_VISIBLE | WS_BORDER});
    t.controls.push_back({22, ControlKind::ListBox, "", 5, 20, 190, 50, WS_VISIBLE | WS_HSCROLL});
    return t;
}

struct MenuSampleDlg : CDialog {
    MenuSampleDlg() : CDialog(MenuSampleTemplate()) {}
    std::vector<std::string> events;
    BOOL OnCommand(UINT id, UINT code) override
    {
        events.push_back("command " + std::to_string(id) + "/" + std::to_string(code));
        return CDialog::OnCommand(id, code);
    }
    void OnSysCommand(UINT id) override { events.push_back("sys " + std::to_string(id)); }
};

} // namespace

TEST(Dialogs, MenuSystemMenuDigitsAndExtentOnTheHeadlessView)
{
    ScopedHeadlessHost host;
    MenuSampleDlg dlg;
    host.SetDriver([&](CDialog& d, HeadlessWindow& w) {
        EXPECT_TRUE(AppendSystemMenuItem(d.m_hWnd, 0, ""));
        EXPECT_TRUE(AppendSystemMenuItem(d.m_hWnd, 16, "&About..."));
        EXPECT_FALSE(AppendSystemMenuItem(d.GetDlgItem(20), 17, "not on a control"));
        w.MenuCommand(501);
        w.MenuCommand(999); // not in the menu
        w.SystemCommand(16);
        w.SystemCommand(0); // the separator
        // Both fields get the same keys: id 20 has ES_NUMBER and drops the letter, id 21 keeps it.
        w.Type(20, "12a3");
        w.Type(21, "12a3");
        EXPECT_EQ(d.GetDlgItemText(20), "123");
        EXPECT_EQ(d.GetDlgItemText(21), "12a3");

        const HWND list = d.GetDlgItem(22);
        EXPECT_EQ(GetTextWidth(list, "abcd"), 4 * 7); // Courier New 8: 7 pixels a character
        EXPECT_TRUE(SetHorizontalExtent(list, 500));
        EXPECT_EQ(GetHorizontalExtent(list), 500);
        EXPECT_FALSE(SetHorizontalExtent(d.GetDlgItem(20), 500));
        w.MenuCommand(502);
    });
    dlg.DoModal();
    // The driver leaves the dialog open, yet no "command 2/0" appears: the host then ends it
    // without going through OnCommand.
    EXPECT_EQ(dlg.events, (std::vector<std::string>{"command 501/0", "sys 16", "command 502/0"}));
}

TEST(WaitCursor, ScopesNestAndTellTheViewOnce)
{
    std::vector<bool> shown;
    // The view hears of depth 0 to 1 and of 1 to 0; the inner scope changes the depth alone.
    SetWaitCursorView([&](bool wait) { shown.push_back(wait); });
    {
        CWaitCursor outer;
        EXPECT_EQ(WaitCursorDepth(), 1);
        {
            CWaitCursor inner;
            EXPECT_EQ(WaitCursorDepth(), 2);
        }
    }
    EXPECT_EQ(WaitCursorDepth(), 0);
    // The view refers to shown and must be gone before that vector is.
    SetWaitCursorView(nullptr);
    EXPECT_EQ(shown, (std::vector<bool>{true, false}));
}

TEST(Dialogs, SortedListOfSeveralSelectedLinesOnTheHeadlessView)
{
    ScopedHeadlessHost host;
    DialogTemplate t = SampleTemplate();
    t.controls.push_back({30, ControlKind::ListBox, "", 5, 20, 90, 50, WS_VISIBLE | LBS_SORT | LBS_EXTENDEDSEL});
    CDialog dlg(t);
    host.SetDriver([](CDialog& d, HeadlessWindow&) {
        Window* list = Window::FromHandle(d.GetDlgItem(30));
        for (const char* s : {"M300", "M100", "M200"})
            list->AddString(s);
        // Sorted, the lines are M100, M200, M300, so index 2 is M300 although it was added first.
        EXPECT_EQ(list->SetSel(true, 2), 0);
        EXPECT_EQ(list->AddString("M150"), 1); // sorted in before the selected line, which keeps its mark
        EXPECT_EQ(list->SelItems(), (std::vector<int>{3}));
        EXPECT_EQ(list->ItemText(3), "M300");
        // Index -1 stands for all lines. An index past the end gives LB_ERR and leaves the
        // selection alone.
        EXPECT_EQ(list->SetSel(true, -1), 0);
        EXPECT_EQ(list->SelItems(), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(list->SetSel(false, 0), 0);
        EXPECT_EQ(list->SetSel(true, 9), LB_ERR);
        EXPECT_EQ(list->SelItems(), (std::vector<int>{1, 2, 3}));
        list->ResetContent();
        EXPECT_TRUE(list->SelItems().empty());
        // A list of one selection answers with its current line.
        Window* single = Window::FromHandle(d.GetDlgItem(11));
        single->AddString("x");
        EXPECT_EQ(single->SetSel(true, 0), LB_ERR);
        single->SetCurSel(0);
        EXPECT_EQ(single->SelItems(), (std::vector<int>{0}));
    });
    dlg.DoModal();
}
