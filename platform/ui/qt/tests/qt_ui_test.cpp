/*
 * Drives dialogs of the Qt view from inside and checks widgets, geometry, focus keys, timers,
 * menus and the desktop's window list against what the dialog logic recorded. The environment is
 * prepared during static initialisation, before the fixture creates the application object. A
 * modal test queues its steps with WhenOpen and then calls DoModal, which returns once those steps
 * have ended the dialog. A modeless test calls Create and pumps with processEvents before it looks
 * at results. The dialog classes log their callbacks as strings, so a test can compare their order
 * and number.
 */
#include "platform/ui/MessageBox.h"
#include "platform/ui/qt/QtView.h"
#include "platform/ui/qt/tests/ButtonCaptionShots.h"
#include "platform/win/Desktop.h"

#include <QApplication>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

using namespace dcs::ui;
using dcs::ui::qt::QtWindow;

namespace
{

// Qt reads the platform name when the application object is built, so the variable has to be set
// before the first SetUp. The last argument replaces a value inherited from the shell, so the
// tests open no window on a real desktop.
const bool g_offscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();
// The desktop's window list of this program: a runtime directory of its own, removed at exit.
const std::string g_runtimeDir = [] {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/dcs_qt_ui_rt_XXXXXX";
    if (mkdtemp(dir) == nullptr) return std::string();
    // setenv keeps its own copy, so the local array may go out of scope afterwards.
    setenv("DCS_COM_RUNTIME_DIR", dir, 1);
    // An atexit handler cannot capture anything, so it reads the directory back from the
    // environment. The error_code overload reports a failed removal there instead of throwing
    // during exit.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(getenv("DCS_COM_RUNTIME_DIR"), ec);
    });
    return std::string(dir);
}();

// This program's entry of the desktop's window list with that title, if any.
std::optional<dcs::win::desktop::Entry> Listed(const std::string& title)
{
    // Title and process id must both match, so an entry with the same title from another process
    // is not taken for ours. The entry is returned by value and does not follow later changes: a
    // test has to ask again after a rename or a hide.
    for (const auto& e : dcs::win::desktop::List())
        if (e.title == title && e.pid == static_cast<DWORD>(getpid())) return e;
    return std::nullopt;
}

// The positions are dialog units, not pixels. The controls cover separate cases: 10 has an escaped
// and a mnemonic ampersand, 12 lacks WS_VISIBLE, and 13 starts without a horizontal scroll bar.
// Several tests rely on these exact ids, places and flags.
DialogTemplate SampleTemplate(DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU)
{
    DialogTemplate t;
    t.id = 300;
    t.caption = "Sample";
    t.fontName = "Courier New";
    t.cx = 200;
    t.cy = 100;
    t.style = style;
    t.controls = {
        {IDOK, ControlKind::Button, "&OK", 140, 80, 50, 14, WS_VISIBLE | BS_DEFPUSHBUTTON},
        {10, ControlKind::Static, "Save && &close", 5, 5, 100, 10, WS_VISIBLE},
        {11, ControlKind::ListBox, "", 5, 20, 95, 50, WS_VISIBLE | WS_VSCROLL | LBS_NOTIFY},
        {12, ControlKind::Button, "Hidden", 5, 80, 50, 14, 0},
        {13, ControlKind::Edit, "", 105, 20, 90, 50, WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_READONLY},
        {-1, ControlKind::GroupBox, "Frame", 2, 2, 196, 74, WS_VISIBLE},
    };
    return t;
}

// Gives nullptr when the handle is not a window of the Qt view. Callers cast the result to a
// concrete widget class without a check, so the cast has to agree with the control's kind and
// style in the template.
QWidget* WidgetOf(HWND dlg, int id)
{
    QtWindow* w = QtWindow::FromHandleQt(GetDlgItem(dlg, id));
    return w != nullptr ? w->Widget() : nullptr;
}

// Runs f inside the modal loop that is about to start.
void WhenOpen(std::function<void(HWND)> f)
{
    // The zero timer fires only once an event loop runs, which here is the one DoModal starts. The
    // current dialog is looked up at that moment, not when the call is queued. Call this before
    // DoModal, and let f lead to the end of the dialog, or DoModal does not return.
    QTimer::singleShot(0, [f = std::move(f)] { f(qt::CurrentModalDialog()); });
}

// Logs each callback in the order it arrives. Commands read "command id/code" and sizes "size type
// WxH"; the tests compare these strings literally, so a change of format breaks them.
struct Sample : CDialog {
    explicit Sample(DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU) : CDialog(SampleTemplate(style)) {}
    std::vector<std::string> events;
    bool refuseClose = false;
    // Fills the list with two lines, so index 1 is "second", and gives the edit a CR LF text whose
    // conversion the tests check in both directions.
    BOOL OnInitDialog() override
    {
        events.push_back("init");
        HWND list = GetDlgItem(11);
        auto* w = Window::FromHandle(list);
        w->AddString("first");
        w->AddString("second");
        SetDlgItemText(13, "line 1\r\nline 2");
        return TRUE;
    }
    BOOL OnCommand(UINT id, UINT code) override
    {
        events.push_back("command " + std::to_string(id) + "/" + std::to_string(code));
        // The selection is read while the notification is being handled, which shows that the
        // clicked line is already selected when the logic hears of the double click.
        if (id == 11 && code == LBN_DBLCLK)
            events.push_back("selected " + std::to_string(Window::FromHandle(GetDlgItem(11))->CurSel()));
        // The base class has to see the command too: it is what ends the dialog for IDOK and
        // IDCANCEL.
        return CDialog::OnCommand(id, code);
    }
    void OnClose() override
    {
        events.push_back("close");
        // Without the call to the base class nothing closes the window, so the dialog stays open.
        if (!refuseClose) CDialog::OnClose();
    }
    void OnTimer(UINT_PTR id) override
    {
        events.push_back("timer " + std::to_string(id));
        // The timer repeats until it is killed; stopping it first keeps the log at a single "timer
        // 7" entry.
        KillTimer(id);
        EndDialog(IDRETRY);
    }
    void OnSize(UINT type, int cx, int cy) override
    {
        events.push_back("size " + std::to_string(type) + " " + std::to_string(cx) + "x" + std::to_string(cy));
    }
    void OnDestroy() override { events.push_back("destroy"); }
};

} // namespace

// Outside the anonymous namespace: the tests derive from it, and a unity build includes this file.
class QtView : public testing::Test
{
  protected:
    void SetUp() override { qt::EnsureApplication(); }
    // Objects given to deleteLater wait for an event loop, and a plain processEvents outside of
    // one does not delete them. Delivering these events here keeps widgets of one test from
    // lasting into the next.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

// Without a display the message box cannot ask, so it writes "title: text" to stderr and returns
// the default button's answer, IDOK for MB_OKCANCEL. The output is captured before the call, since
// the text is written during it.
TEST_F(QtView, ApplicationRunsOffscreenAndMessageBoxesFallBackToTheDefaultAnswer)
{
    ASSERT_TRUE(g_offscreen);
    EXPECT_EQ(&qt::EnsureApplication(), qApp);
    EXPECT_FALSE(qt::HasDisplay());
    EXPECT_NE(GetDialogHost(), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(nullptr, "Close application now?", "Exit", MB_OKCANCEL | MB_ICONQUESTION), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exit: Close application now?\n");
}

TEST_F(QtView, BuildsTheTemplateInPixelsAndEndsThroughTheDefaultButton)
{
    Sample dlg;
    WhenOpen([](HWND h) {
        ASSERT_TRUE(IsWindow(h));
        EXPECT_TRUE(IsWindowVisible(h));
        EXPECT_EQ(GetDlgCtrlID(h), 300);
        EXPECT_EQ(GetWindowText(h), "Sample");
        RECT client{};
        GetClientRect(h, &client);
        // The sizes fit base units of 7 by 13 pixels: 200 * 7 / 4 = 350 and 100 * 13 / 8 = 162.5,
        // rounded to 163.
        EXPECT_EQ(client, (RECT{0, 0, 350, 163}));

        QWidget* ok = WidgetOf(h, IDOK);
        ASSERT_NE(ok, nullptr);
        // By the same conversion 140 gives 245, 80 gives 130, the width 50 gives 87.5 and so 88,
        // and the height 14 gives 22.75 and so 23. The short caption fits, so the button is not
        // widened.
        EXPECT_EQ(ok->geometry(), QRect(245, 130, 88, 23));
        EXPECT_EQ(ok->objectName(), "1");
        EXPECT_TRUE(static_cast<QPushButton*>(ok)->isDefault());
        // The label shows the caption without its mnemonic mark and with the doubled ampersand as
        // one, while the logic reads back the string exactly as it was set.
        EXPECT_EQ(static_cast<QLabel*>(WidgetOf(h, 10))->text(), "Save & close");
        EXPECT_EQ(GetDlgItemText(h, 10), "Save && &close");
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(h, 12)));
        EXPECT_FALSE(WidgetOf(h, 12)->isVisible());
        // Qt's text holds bare line feeds; reading through the dialog functions gives the CR LF
        // pairs back.
        EXPECT_EQ(static_cast<QTextEdit*>(WidgetOf(h, 13))->toPlainText(), "line 1\nline 2");
        EXPECT_EQ(GetDlgItemText(h, 13), "line 1\r\nline 2");
        EXPECT_GT(Window::FromHandle(GetDlgItem(h, 13))->LineHeight(), 8);

        // A double click on the second line notifies the dialog with the line selected.
        auto* list = static_cast<QListWidget*>(WidgetOf(h, 11));
        ASSERT_EQ(list->count(), 2);
        // visualItemRect is in viewport coordinates, so the clicks below go to the viewport and
        // not to the list widget itself.
        const QPoint second = list->visualItemRect(list->item(1)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, second);

        QTest::keyClick(WidgetOf(h, 13), Qt::Key_Return); // the default button
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    // Guards the access to the last but one entry below.
    ASSERT_GE(dlg.events.size(), 4u);
    EXPECT_EQ(dlg.events.front(), "init");
    // Searched for rather than expected at a fixed index, because the clicks may log other list
    // notifications around it.
    EXPECT_NE(std::find(dlg.events.begin(), dlg.events.end(), "selected 1"), dlg.events.end());
    EXPECT_EQ(dlg.events[dlg.events.size() - 2], "command 1/0");
    EXPECT_EQ(dlg.events.back(), "destroy");
}

TEST_F(QtView, EscapeAndCloseBoxGoThroughTheLogic)
{
    Sample escaped;
    // The key goes to the list box, not to the dialog, so this also shows that Escape gets through
    // from a focused control. The count of one below rules out a command sent twice.
    WhenOpen([](HWND h) { QTest::keyClick(WidgetOf(h, 11), Qt::Key_Escape); });
    EXPECT_EQ(escaped.DoModal(), IDCANCEL);
    EXPECT_EQ(std::count(escaped.events.begin(), escaped.events.end(), "command 2/0"), 1);

    // A logic that keeps its window open on the close box stays open.
    Sample stubborn;
    stubborn.refuseClose = true;
    WhenOpen([&](HWND h) {
        // The first close is refused and must leave the window visible; the second, with the flag
        // cleared, ends the loop. Both attempts reach the logic, hence two "close" entries.
        qt::QtWindow::FromHandleQt(h)->Widget()->close();
        EXPECT_TRUE(IsWindowVisible(h));
        stubborn.refuseClose = false;
        qt::QtWindow::FromHandleQt(h)->Widget()->close();
    });
    EXPECT_EQ(stubborn.DoModal(), IDCANCEL);
    EXPECT_EQ(std::count(stubborn.events.begin(), stubborn.events.end(), "close"), 2);
}

TEST_F(QtView, TimerOfTheWindowReachesTheLogic)
{
    Sample dlg;
    // The timer is set once the window exists, as its handle is needed for it. OnTimer then ends
    // the dialog, which is where IDRETRY comes from.
    WhenOpen([&](HWND) { EXPECT_EQ(dlg.SetTimer(7, 10), 7u); });
    EXPECT_EQ(dlg.DoModal(), IDRETRY);
    EXPECT_EQ(std::count(dlg.events.begin(), dlg.events.end(), "timer 7"), 1);
}

TEST_F(QtView, ModelessWindowResizesMinimisesAndGoesAway)
{
    Sample dlg(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_VISIBLE);
    ASSERT_TRUE(dlg.Create());
    const HWND h = dlg.m_hWnd;
    QApplication::processEvents();
    EXPECT_TRUE(IsWindowVisible(h));

    // Drops the entries from creation, so that the last one can only come from the move.
    dlg.events.clear();
    RECT before{};
    GetWindowRect(h, &before);
    // The window rectangle includes the frame, but adding 40 to its width widens the client area
    // by the same amount: 350 becomes 390 and the height stays 163.
    MoveWindow(h, before.left, before.top, before.right - before.left + 40, before.bottom - before.top, TRUE);
    QApplication::processEvents();
    ASSERT_FALSE(dlg.events.empty());
    EXPECT_EQ(dlg.events.back(), "size 0 390x163");

    dlg.ShowWindow(SW_MINIMIZE);
    QApplication::processEvents();
    EXPECT_TRUE(IsIconic(h));
    dlg.ShowWindow(SW_RESTORE);
    QApplication::processEvents();
    EXPECT_FALSE(IsIconic(h));

    // Destroyed from within one of its own button clicks.
    QTimer::singleShot(0, [h] { static_cast<QPushButton*>(WidgetOf(h, IDOK))->click(); });
    QApplication::processEvents();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    EXPECT_EQ(dlg.events.back(), "destroy");
}

TEST_F(QtView, ScrollBarsOfAnEditFollowTheLogic)
{
    Sample dlg;
    WhenOpen([](HWND h) {
        HWND edit = GetDlgItem(h, 13);
        auto* e = static_cast<QTextEdit*>(WidgetOf(h, 13));
        // The template gives the edit no horizontal bar, so its text wraps at the widget's width.
        // Showing the bar has to switch wrapping off as well, or there would be nothing to scroll.
        EXPECT_FALSE(Window::FromHandle(edit)->IsScrollBarShown(SB_HORZ));
        EXPECT_EQ(e->lineWrapMode(), QTextEdit::WidgetWidth);
        ShowScrollBar(edit, SB_HORZ, TRUE);
        EXPECT_TRUE(Window::FromHandle(edit)->IsScrollBarShown(SB_HORZ));
        EXPECT_EQ(e->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(e->lineWrapMode(), QTextEdit::NoWrap);
        EndDialog(h, IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

TEST_F(QtView, AShownDialogWithATitleIsOnTheDesktopListAndClosesThroughIt)
{
    ASSERT_FALSE(g_runtimeDir.empty());
    Sample dlg(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE);
    ASSERT_TRUE(dlg.Create());
    const HWND h = dlg.m_hWnd;
    QApplication::processEvents();
    std::optional<dcs::win::desktop::Entry> entry = Listed("Sample");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->className, "#32770");
    EXPECT_TRUE(IsWindow(entry->hwnd));
    EXPECT_TRUE(IsWindowVisible(entry->hwnd));
    EXPECT_EQ(dcs::ui::GetWindowText(entry->hwnd), "Sample");

    // Title and visibility changes follow; without a title or hidden it is not listed.
    SetWindowText(h, "Renamed");
    QApplication::processEvents();
    EXPECT_FALSE(Listed("Sample").has_value());
    ASSERT_TRUE(Listed("Renamed").has_value());
    EXPECT_EQ(Listed("Renamed")->hwnd, entry->hwnd);
    SetWindowText(h, "");
    QApplication::processEvents();
    // Expects the whole list to be empty, which holds only because the program has a runtime
    // directory of its own and no other titled dialog is shown at this point.
    EXPECT_TRUE(dcs::win::desktop::List().empty());
    SetWindowText(h, "Sample");
    ShowWindow(h, SW_HIDE);
    QApplication::processEvents();
    EXPECT_FALSE(Listed("Sample").has_value());
    ShowWindow(h, SW_SHOW);
    QApplication::processEvents();
    // Fetched anew, since hiding withdrew the earlier entry and its handle need not be the one
    // given now.
    entry = Listed("Sample");
    ASSERT_TRUE(entry.has_value());

    // WM_CLOSE through the list reaches the logic as the close box does, on this thread.
    dlg.events.clear();
    // The value of WM_CLOSE.
    constexpr UINT kClose = 0x0010;
    EXPECT_TRUE(dcs::win::desktop::Post(entry->hwnd, kClose, 0, 0));
    // Post only queues the message. The logic must not run inside the call, but later, when this
    // thread handles its events.
    EXPECT_TRUE(dlg.events.empty());
    QApplication::processEvents();
    ASSERT_FALSE(dlg.events.empty());
    EXPECT_EQ(dlg.events.front(), "close");
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(IsWindow(entry->hwnd));
    EXPECT_TRUE(dcs::win::desktop::List().empty());
}

namespace
{

// A fixed-size dialog with a row of three buttons at the bottom and a fourth on a row above.
struct ButtonRowDlg : CDialog {
    explicit ButtonRowDlg(DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU) : CDialog(Template(style)) {}
    // Static, because the constructor calls it to make the argument of its base class, before the
    // object itself exists.
    static DialogTemplate Template(DWORD style)
    {
        DialogTemplate t;
        t.id = 301;
        t.caption = "Rows";
        t.fontName = "Courier New";
        t.cx = 200;
        t.cy = 60;
        t.style = style;
        // The left edges are 4, 52 and 100 units, or 7, 91 and 175 pixels. A width of 46 units is
        // 80.5 and so 81 pixels, which leaves 3 free pixels between neighbours and 94 to the right
        // of the last button.
        for (int i = 0; i < 3; ++i)
            t.controls.push_back({20 + i, ControlKind::Button, "B", 4 + i * 48, 40, 46, 14, WS_VISIBLE});
        t.controls.push_back({30, ControlKind::Button, "Above", 4, 20, 46, 14, WS_VISIBLE});
        return t;
    }
};

// The rectangle is relative to the parent widget. The id must exist, as the widget is used without
// a check.
QRect GeometryOf(HWND dlg, int id)
{
    return WidgetOf(dlg, id)->geometry();
}

} // namespace

// Captions as a translation makes them: each fits its button, the row keeps its order and
// spacing without overlap, and the fixed-size dialog grows when the row no longer fits, keeping
// a right margin as wide as the row's left one.
TEST_F(QtView, ButtonsGrowToTheirCaptionsAndTheirRowMovesAlong)
{
    struct Case {
        const char* captions[3];
        bool grows; // the dialog is wider than its template
    };
    // The second case widens the middle button but still fits into the spare room on the right.
    // The third splits its literal because the hex escape would otherwise take in the letters
    // "be". The last has an escaped ampersand and an empty caption, which the caption check skips
    // but which must still keep its placed width.
    const Case cases[] = {
        {{"OK", "&Exit", "Info"}, false},
        {{"OK", "&Interface modules", "Info"}, false},
        {{"&Schnittstellenmodule", "Verbundene Clients",
          "&Info \xc3\xbc"
          "ber ZDas..."},
         true},
        {{"Save && close the window now", "", "x"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.captions[0]);
        ButtonRowDlg dlg;
        ASSERT_TRUE(dlg.Create());
        const HWND h = dlg.m_hWnd;
        QWidget* window = WidgetOf(h, 20)->window();
        const QRect first = GeometryOf(h, 20);
        const QRect placed[] = {first, GeometryOf(h, 21), GeometryOf(h, 22), GeometryOf(h, 30)};
        const int templateWidth = window->width();
        // QRect::right() is the last pixel inside the rectangle, so this is one more than the free
        // pixels: 91 - 87 = 4. The check below uses the same formula, so the two compare directly.
        const int gap = GeometryOf(h, 21).left() - first.right();
        for (int i = 0; i < 3; ++i)
            SetDlgItemText(h, 20 + i, c.captions[i]);
        EXPECT_EQ(dcs::ui::qt::shots::ButtonCaptionFaults(*window), std::vector<std::string>{});
        EXPECT_EQ(GeometryOf(h, 20).topLeft(), first.topLeft());
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(GeometryOf(h, 20 + i).width(), first.width()) << "never narrower than placed";
            if (i > 0) {
                EXPECT_GE(GeometryOf(h, 20 + i).left() - GeometryOf(h, 19 + i).right(), gap);
            }
        }
        EXPECT_EQ(GeometryOf(h, 30), placed[3]) << "the row above stays";
        EXPECT_EQ(window->width() > templateWidth, c.grows);
        if (c.grows) {
            // The 1 turns the last pixel into the edge after it; the margin left over has to be
            // the 7 pixels found on the left.
            EXPECT_EQ(window->width() - (GeometryOf(h, 22).right() + 1), first.left()) << "margin as on the left";
        }
        // Equal minimum and maximum sizes are how Qt fixes a window's size, so growing has to move
        // both.
        EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "still of fixed size";

        // Short captions again: the row goes back to its places.
        for (int i = 0; i < 3; ++i)
            SetDlgItemText(h, 20 + i, "B");
        // An exact match shows that the row is laid out from the placed rectangles and not from
        // the widened ones, so repeated caption changes do not drift.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(GeometryOf(h, 20 + i), placed[i]);
        dlg.DestroyWindow();
    }
}

// A button the logic moves keeps the caption rule at its new place; a sizeable dialog keeps the
// size its user or logic chose even when a row no longer fits, while every caption stays whole.
TEST_F(QtView, MovedButtonsFitAndASizeableDialogKeepsItsSize)
{
    ButtonRowDlg dlg(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME);
    ASSERT_TRUE(dlg.Create());
    const HWND h = dlg.m_hWnd;
    QWidget* window = WidgetOf(h, 20)->window();
    const QSize size = window->size();
    SetDlgItemText(h, 21, "Verbundene Clients");
    // The 20 pixels asked for are too narrow for the caption, so only the width is raised;
    // position and height are taken as given. With its top edge at 3 the button has left the
    // bottom row and pushes none of its buttons.
    MoveWindow(GetDlgItem(h, 21), 100, 3, 20, 25, TRUE);
    EXPECT_EQ(GeometryOf(h, 21).topLeft(), QPoint(100, 3));
    EXPECT_EQ(GeometryOf(h, 21).height(), 25);
    EXPECT_EQ(dcs::ui::qt::shots::ButtonCaptionFaults(*window), std::vector<std::string>{});

    const std::string wide = "Schnittstellenmodule und ihre Verbindungen";
    // The 42 characters need 294 pixels at 7 each, and starting from 175 that passes the client
    // width of 350.
    SetDlgItemText(h, 22, wide.c_str());
    EXPECT_EQ(window->size(), size);
    // Exactly one fault is expected: the button reaches past the window, but its caption is not
    // cut and it overlaps no other button.
    EXPECT_EQ(dcs::ui::qt::shots::ButtonCaptionFaults(*window),
              std::vector<std::string>{"outside the window: " + wide});
    dlg.DestroyWindow();
}

namespace
{

// Adds a menu and a digits-only edit to the sample template. The template can still be changed in
// the constructor because the window is built from it later, in DoModal.
struct QtMenuSampleDlg : CDialog {
    QtMenuSampleDlg() : CDialog(SampleTemplate())
    {
        Template().menu.id = 129;
        Template().menu.popups = {{"Files", {{501, "&Open"}, {0, ""}, {502, "E&xit"}}}};
        Template().controls.push_back({20, ControlKind::Edit, "", 5, 60, 40, 12, WS_VISIBLE | WS_BORDER | ES_NUMBER});
    }
    std::vector<std::string> events;
    BOOL OnCommand(UINT id, UINT code) override
    {
        events.push_back("command " + std::to_string(id) + "/" + std::to_string(code));
        // Ends the dialog before the base class sees the command, so the result is IDABORT.
        if (id == 502) EndDialog(IDABORT);
        return CDialog::OnCommand(id, code);
    }
    void OnSysCommand(UINT id) override { events.push_back("sys " + std::to_string(id)); }
};

} // namespace

TEST_F(QtView, MenuBarLiesAboveTheClientAreaAndSendsCommands)
{
    QtMenuSampleDlg dlg;
    WhenOpen([&](HWND h) {
        RECT client{};
        GetClientRect(h, &client);
        EXPECT_EQ(client, (RECT{0, 0, 350, 163})); // the template's client area, below the menu
        // The controls keep their template places relative to the client origin.
        RECT ok{};
        GetWindowRect(GetDlgItem(h, IDOK), &ok);
        POINT origin{0, 0};
        ClientToScreen(h, &origin);
        // 80 units are 130 pixels from the client origin, with or without a menu. The widget's own
        // y below counts from the top of the window and so includes the menu bar.
        EXPECT_EQ(ok.top - origin.y, 130);
        auto* w = qt::QtWindow::FromHandleQt(h);
        ASSERT_NE(w, nullptr);
        EXPECT_GT(w->MenuHeight(), 0);
        EXPECT_EQ(WidgetOf(h, IDOK)->y(), 130 + w->MenuHeight());

        EXPECT_TRUE(AppendSystemMenuItem(h, 0, ""));
        EXPECT_TRUE(AppendSystemMenuItem(h, 16, "&About..."));
        QWidget* view = w->Widget();
        // The actions are found by object name: "sys" and the number for an added system item, the
        // bare number for an item of the menu bar.
        auto* about = view->findChild<QAction*>("sys16");
        ASSERT_NE(about, nullptr);
        about->trigger();

        // An edit without ES_MULTILINE is a QLineEdit, unlike control 13. ES_NUMBER makes it
        // refuse the "x", so "4x2" leaves "42".
        auto* edit = static_cast<QLineEdit*>(WidgetOf(h, 20));
        QTest::keyClicks(edit, "4x2");
        EXPECT_EQ(edit->text(), "42");

        auto* open = view->findChild<QAction*>("501");
        ASSERT_NE(open, nullptr);
        open->trigger();
        // Has to come last, as this command ends the dialog.
        view->findChild<QAction*>("502")->trigger();
    });
    EXPECT_EQ(dlg.DoModal(), IDABORT);
    // Compares the whole log, so a command sent twice or a system item arriving as OnCommand would
    // fail here.
    EXPECT_EQ(dlg.events, (std::vector<std::string>{"sys 16", "command 501/0", "command 502/0"}));
}

TEST_F(QtView, SortedListOfSeveralSelectedLines)
{
    Sample dlg;
    // Added before DoModal, as the controls are created from the template when the window is
    // built.
    dlg.Template().controls.push_back(
        {30, ControlKind::ListBox, "", 5, 20, 90, 50, WS_VISIBLE | LBS_SORT | LBS_EXTENDEDSEL | LBS_NOTIFY});
    WhenOpen([&](HWND h) {
        Window* list = Window::FromHandle(GetDlgItem(h, 30));
        for (const char* s : {"M300", "M100", "M200"})
            list->AddString(s);
        // The lines were added as M300, M100, M200, so M100 at index 0 shows the sorting; the
        // indexes used below are those of the sorted order.
        EXPECT_EQ(list->ItemText(0), "M100");
        auto* widget = static_cast<QListWidget*>(WidgetOf(h, 30));
        EXPECT_EQ(widget->selectionMode(), QAbstractItemView::ExtendedSelection);
        // Ctrl+click picks single lines beside the first.
        QTest::mouseClick(widget->viewport(), Qt::LeftButton, {}, widget->visualItemRect(widget->item(0)).center());
        QTest::mouseClick(widget->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          widget->visualItemRect(widget->item(2)).center());
        EXPECT_EQ(list->SelItems(), (std::vector<int>{0, 2}));
        // Index -1 stands for all lines, so this clears the whole selection. The 0 returned means
        // success.
        EXPECT_EQ(list->SetSel(false, -1), 0);
        EXPECT_TRUE(list->SelItems().empty());
        EXPECT_EQ(list->SetSel(true, 1), 0);
        EXPECT_EQ(list->SelItems(), (std::vector<int>{1}));
        dlg.EndDialog(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
}
