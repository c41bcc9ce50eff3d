// The trace window on the Qt view (offscreen): scroll bar, keys, resizing.
#include "platform/ui/qt/QtView.h"
#include "support/trace/MainWin.h"
#include "support/trace/qt/TraceViewQt.h"

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using dcs::ui::qt::QtWindow;

namespace
{

// Runs before main, and so before EnsureApplication: Qt reads the variable when the application
// object is created.
const bool g_offscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

// Null when the handle has no Qt window; the tests check this before they use the widget.
QWidget* WidgetOf(HWND h)
{
    QtWindow* w = QtWindow::FromHandleQt(h);
    return w != nullptr ? w->Widget() : nullptr;
}

} // namespace

TEST(TraceViewQt, ScrollBarFollowsItsPlaceAndTheKeysScroll)
{
    dcs::ui::qt::EnsureApplication();
    const fs::path dir = fs::temp_directory_path() / ("dcs_traceview_qt_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The inner block destroys the window, which may still write its log, before the directory
        // is removed.
        CMainWin win((dir / "TraceView").string());
        ASSERT_TRUE(win.Create());
        dcs::traceview::qt::AttachView(win);
        win.ShowWindow(SW_SHOWNORMAL);
        QWidget* holder = WidgetOf(win.GetDlgItem(CMainWin::IDC_VSCROLL));
        ASSERT_NE(holder, nullptr);
        auto* bar = holder->findChild<QScrollBar*>();
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->geometry(), holder->rect());

        for (int i = 0; i < 40; ++i)
            win.AddLine("T; line " + std::to_string(i));
        // Calls the timer's work directly, so no event loop has to run for the bar to be updated
        // through the scroll listener.
        win.OnTimer(CMainWin::TIMER_ID);
        EXPECT_EQ(bar->maximum(), 40);
        EXPECT_EQ(bar->value(), 40);

        auto* edit = qobject_cast<QTextEdit*>(WidgetOf(win.GetDlgItem(CMainWin::IDC_LINES)));
        ASSERT_NE(edit, nullptr);
        // With 40 lines and 14 visible, the view begins at 40 - 14 = 26.
        EXPECT_TRUE(edit->toPlainText().startsWith(QStringLiteral("T; line 26\n")));
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_PageUp);
        EXPECT_EQ(win.ScrollPos(), 26);
        EXPECT_EQ(bar->value(), 26);
        // A key that the focused button leaves to its window scrolls once.
        QWidget* button = WidgetOf(win.GetDlgItem(CMainWin::IDC_CLEAR));
        button->setFocus();
        QTest::keyClick(button, Qt::Key_PageUp);
        // One page from 26 gives 12. If the window scrolled again when the button passes the key
        // on, the position would end at 0.
        EXPECT_EQ(win.ScrollPos(), 12);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Home);
        EXPECT_EQ(bar->value(), 0);
        EXPECT_TRUE(edit->toPlainText().startsWith(QStringLiteral("T; line 0\n")));

        // A step of the bar itself goes through the logic.
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        // The bar hands its step to the logic by a queued call, so the position changes once
        // events are processed.
        QApplication::processEvents();
        EXPECT_EQ(win.ScrollPos(), 1);

        // Resizing the window stretches the view and the bar with it.
        QWidget* window = WidgetOf(win.m_hWnd);
        const int h0 = holder->height();
        window->resize(window->width() + 50, window->height() + 70);
        // Lets the resize events through, so that the filter can fit the bar to its holder's new
        // rectangle.
        QApplication::processEvents();
        EXPECT_EQ(holder->height(), h0 + 70);
        EXPECT_EQ(bar->geometry(), holder->rect());
        EXPECT_EQ(win.VisibleLines(), 19); // 5 lines more

        const fs::path shot = dir / "traceview.png";
        EXPECT_TRUE(dcs::traceview::qt::SaveScreenshot(win, shot.c_str()));
        EXPECT_GT(fs::file_size(shot), 0u);
        win.OnClose();
        EXPECT_EQ(win.m_hWnd, nullptr);
    }
    fs::remove_all(dir);
}
