/*
 * Opens the information, list and About dialogs as Qt widgets on the offscreen platform and checks
 * their geometry, texts and reaction to mouse and keys. A test first queues a callback with
 * WhenOpen and then calls DoModal, which blocks; the callback runs in the dialog's own event loop,
 * looks up the widgets by control id and closes the dialog, so that DoModal returns. The fixture
 * installs the views and creates a main window at a known place, on which the expected screen
 * rectangles rest.
 */
#include "foundation/dialogs/DlgInfo.h"
#include "foundation/dialogs/InfoMsgBoxDlg.h"
#include "foundation/dialogs/ListDlg.h"
#include "foundation/dialogs/StdDialogs.h"
#include "foundation/dialogs/qt/StdDialogViews.h"

#include "platform/ui/MessageBox.h"
#include "platform/ui/qt/QtView.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>

void PrintTo(const RECT& r, std::ostream* os)
{
    *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

using dcs::ui::MessageBoxRequest;
using dcs::ui::qt::QtWindow;

namespace
{

// Set during static initialization, because Qt reads the variable when the application object is
// created, which happens in SetUp. The last argument, 1, replaces a value from the environment.
const bool g_offscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

// Goes from the control id to the handle, the QtWindow behind it and its widget. The result is
// null for a missing window and also for a widget that is not a W, so a control of the wrong kind
// shows up too.
template <class W> W* Widget(HWND dlg, int id)
{
    QtWindow* w = QtWindow::FromHandleQt(GetDlgItem(dlg, id));
    return w != nullptr ? qobject_cast<W*>(w->Widget()) : nullptr;
}

QWidget* TopWidget(HWND dlg)
{
    QtWindow* w = QtWindow::FromHandleQt(dlg);
    return w != nullptr ? w->Widget() : nullptr;
}

RECT RectOf(HWND h)
{
    RECT rc{};
    GetWindowRect(h, &rc);
    return rc;
}

// Runs f inside the next modal loop.
void WhenOpen(std::function<void(HWND)> f)
{
    // The zero timer fires as soon as events are processed, so call this directly before the step
    // that opens the dialog. The handle is looked up when the timer fires, not when it is queued.
    QTimer::singleShot(0, [f = std::move(f)] { f(dcs::ui::qt::CurrentModalDialog()); });
}

void ClickOk(HWND dlg)
{
    QPushButton* ok = Widget<QPushButton>(dlg, IDOK);
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
}

} // namespace

// The fixture and its window stand outside the anonymous namespace: the tests derive from the
// fixture, and a unity build includes this file.

// The program's main window at (100, 80), owner of list dialogs.
struct DialogViewsMainWindow : CDialog, CUsesListDlg {
    DialogViewsMainWindow() : CDialog(Template()) {}
    static dcs::ui::DialogTemplate Template()
    {
        dcs::ui::DialogTemplate t;
        t.id = 210;
        t.caption = "Zarvo DCS";
        t.fontName = "Courier New";
        t.cx = 319;
        t.cy = 123;
        t.style |= WS_VISIBLE;
        return t;
    }
    BOOL OnInitDialog() override
    {
        ::MoveWindow(m_hWnd, 100, 80, 500, 300, FALSE);
        return TRUE;
    }
    void OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg) override
    {
        calls.push_back({nButton, nDlgId});
        if (nButton == 0) pDlg->ClearList();
        if (nButton == 1) ::MessageBox(pDlg->m_hWnd, "Saved to ZDcs.log", "Zarvo Data Collection System (exe)", MB_OK);
    }
    std::vector<std::pair<int, int>> calls;
};

class DialogViews : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_offscreen);
        dcs::dialogs::qt::InstallStdDialogViews([] {
            QPixmap pixmap(32, 32);
            pixmap.fill(Qt::darkBlue);
            return QIcon(pixmap);
        });
        ASSERT_TRUE(main_.Create());
        QApplication::processEvents();
    }
    void TearDown() override
    {
        main_.DestroyWindow();
        // deleteLater takes effect in an event loop, and none runs between tests, so the deferred
        // deletions are delivered here by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    DialogViewsMainWindow main_;
};

TEST_F(DialogViews, InformationBoxSizesItselfToItsText)
{
    ASSERT_EQ(RectOf(main_.m_hWnd).left, 100);

    CInfoMsgBoxDlg small(&main_);
    small.SetText("Details", "0123456789\n0123456789\n0123456789\n");
    WhenOpen([](HWND h) {
        auto* text = Widget<QTextEdit>(h, 206);
        ASSERT_NE(text, nullptr);
        // Ten characters need 10 * 8 + 20 = 100 pixels, less than the minimum width of 150; three
        // lines stay below the minimum height of 120. QRect takes width and height, RECT the right
        // and bottom edges.
        EXPECT_EQ(text->geometry(), QRect(5, 5, 150, 120));
        EXPECT_EQ(text->toPlainText(), "0123456789\n0123456789\n0123456789\n");
        EXPECT_TRUE(text->isReadOnly());
        EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(Widget<QPushButton>(h, IDOK)->geometry(), QRect(50, 135, 60, 25));
        EXPECT_EQ(TopWidget(h)->windowTitle(), "Details");
        // The place is the main window's (100, 80) plus (50, 60). The size is 150 + 18 by 120 +
        // 72, that is 168 by 192.
        EXPECT_EQ(RectOf(h), (RECT{150, 140, 318, 332}));
        ClickOk(h);
    });
    EXPECT_EQ(small.DoModal(), IDOK);

    CInfoMsgBoxDlg wide(&main_);
    wide.SetText("Wide", std::string(100, 'x') + "\n");
    WhenOpen([](HWND h) {
        auto* text = Widget<QTextEdit>(h, 206);
        // 100 characters would need 820 pixels; the width stops at 600 and the scroll bar gives
        // access to the rest.
        EXPECT_EQ(text->geometry().width(), 600);
        EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(text->lineWrapMode(), QTextEdit::NoWrap);
        EXPECT_EQ(RectOf(h).right - RectOf(h).left, 618);
        QTest::keyClick(text, Qt::Key_Return); // the default button
    });
    EXPECT_EQ(wide.DoModal(), IDOK);
}

TEST_F(DialogViews, ListDialogShowsHeaderLinesAndButtonsAndOpensDetails)
{
    const std::string header = "Mode | State | Error";
    // The row format follows from the header, here " %-4s| %-6s| %s", so the bars of the lines
    // stand below those of the header. This holds on the screen only in a font of fixed pitch.
    const std::string row = CListDlg::FormatHeader(header);
    CListDlg dlg(0, &main_);
    dlg.SetTitle("Error history", header);
    dlg.SetButtonText(IDOK, "OK");
    dlg.SetButtonText(1003, "Clear errors");
    dlg.SetButtonText(1005, "Create log file");
    dlg.AddLine(CListDlg::FormatLine(row, {"A", "Run", "0x80004005"}), "Error 0x80004005\nin CMainDlg::StartDCS");
    dlg.AddLine(CListDlg::FormatLine(row, {"B", "Stop", "7"}), "");

    std::vector<MessageBoxRequest> boxes;
    // Answers OK at once, so the message box that the owner opens for button 1 does not block the
    // callback below.
    dcs::ui::ScopedMessageBoxSink sink([&](const MessageBoxRequest& r) {
        boxes.push_back(r);
        return IDOK;
    });
    std::string detailCaption, detailText;
    WhenOpen([&](HWND h) {
        EXPECT_EQ(TopWidget(h)->windowTitle(), "Error history");
        auto* head = Widget<QLabel>(h, 1004);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->text().toStdString(), header);
        EXPECT_TRUE(head->font().fixedPitch());
        auto* list = Widget<QListWidget>(h, 1002);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 2);
        EXPECT_EQ(list->item(0)->text().toStdString(), " A   | Run   | 0x80004005");
        // With base units of 7 by 13 pixels, 6 * 7 / 4 = 10.5 rounds to 11, 324 * 7 / 4 is 567 and
        // 97 * 13 / 8 = 157.6 rounds to 158.
        EXPECT_EQ(list->geometry(), QRect(11, 31, 567, 158)); // 6, 19, 324 × 97 in Courier New units
        EXPECT_TRUE(Widget<QPushButton>(h, 1003)->isVisible());
        EXPECT_EQ(Widget<QPushButton>(h, 1003)->text(), "Clear errors");
        EXPECT_TRUE(Widget<QPushButton>(h, 1005)->isVisible());
        EXPECT_EQ(Widget<QPushButton>(h, IDOK)->text(), "OK");

        // A double click on the first line shows its detail text over the list dialog.
        WhenOpen([&](HWND box) {
            EXPECT_NE(box, h);
            detailCaption = TopWidget(box)->windowTitle().toStdString();
            detailText = Widget<QTextEdit>(box, 206)->toPlainText().toStdString();
            ClickOk(box);
        });
        // Item rectangles are in viewport coordinates, so the clicks go to the viewport and not to
        // the list widget. The double click returns only after the callback queued above has
        // closed the detail box.
        const QPoint first = list->visualItemRect(list->item(0)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, first);

        QTest::mouseClick(Widget<QPushButton>(h, 1005), Qt::LeftButton); // a message box over the list
        QTest::mouseClick(Widget<QPushButton>(h, 1003), Qt::LeftButton); // the owner clears the list
        EXPECT_EQ(list->count(), 0);
        ClickOk(h);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(detailCaption, "Error history");
    EXPECT_EQ(detailText, "Error 0x80004005\nin CMainDlg::StartDCS");
    // Pairs of button and dialog identifier in the order of the clicks: 1005 reports as button 1,
    // 1003 as button 0.
    EXPECT_EQ(main_.calls, (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Zarvo Data Collection System (exe)");
    EXPECT_NE(boxes[0].owner, nullptr);
}

TEST_F(DialogViews, ListDialogWithoutButtonTextsHidesThem)
{
    CListDlg dlg(2, nullptr);
    dlg.SetTitle("Connected clients", "Client | Kind | Id");
    WhenOpen([](HWND h) {
        EXPECT_FALSE(Widget<QPushButton>(h, 1003)->isVisible());
        EXPECT_FALSE(Widget<QPushButton>(h, 1005)->isVisible());
        EXPECT_EQ(Widget<QPushButton>(h, IDOK)->text(), "");
        QTest::keyClick(Widget<QListWidget>(h, 1002), Qt::Key_Escape);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST_F(DialogViews, AboutBoxShowsIconFrameAndVersionText)
{
    dcs::dialogs::StdDialogTexts texts;
    texts.versionInfo = [](const std::string& q) -> std::string {
        return q == "\\StringFileInfo\\?\\ProductName"  ? "Zarvo DCS"
               : q.find("Version") != std::string::npos ? "2.1"
                                                        : "";
    };
    texts.format = [](const std::string&, const std::string&, const std::string&, const std::string& arg) {
        return "Version " + arg;
    };
    dcs::dialogs::SetStdDialogTexts(texts);

    CDlgInfo dlg(&main_);
    WhenOpen([](HWND h) {
        QWidget* top = TopWidget(h);
        EXPECT_EQ(top->windowTitle(), "About");
        // With base units of 6 by 13 pixels, 192 * 6 / 4 = 288 and 77 * 13 / 8 = 125.1.
        EXPECT_EQ(top->size(), QSize(288, 125)); // 192 × 77 in MS Sans Serif units
        auto* text = Widget<QTextEdit>(h, 203);
        ASSERT_NE(text, nullptr);
        // Only the first two lines are compared; the build time further down changes with the
        // build.
        EXPECT_EQ(text->toPlainText().section('\n', 0, 1), "Zarvo DCS\nVersion 2.1");
        EXPECT_EQ(text->document()->defaultTextOption().alignment(), Qt::AlignHCenter);
        EXPECT_EQ(Widget<QPushButton>(h, IDOK)->text(), "&Exit");
        EXPECT_EQ(top->findChildren<QGroupBox*>().size(), 1);
        bool icon = false;
        for (QLabel* l : top->findChildren<QLabel*>())
            icon = icon || !l->pixmap().isNull();
        EXPECT_TRUE(icon);
        ClickOk(h);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The texts are process-wide and would otherwise reach later tests.
    dcs::dialogs::SetStdDialogTexts({});
}
