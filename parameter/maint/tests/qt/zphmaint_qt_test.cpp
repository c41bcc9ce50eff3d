// ZphMaint's dialogs on the Qt view, off screen: caption, menu, log window, message boxes, the
// file dialog road and a picture of the main dialog.
#include "parameter/maint/Dialogs.h"
#include "parameter/maint/Info.h"
#include "parameter/maint/Log.h"
#include "platform/testkit/TestKit.h"
#include "platform/ui/CommonDialog.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/qt/QtView.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

using namespace dcs::zphmaint;
using dcs::ui::qt::QtWindow;

namespace
{

// Runs during static initialisation, before EnsureApplication is called, because Qt reads
// QT_QPA_PLATFORM when the application object is created. The constant exists only so that the
// lambda runs; with "offscreen" the test needs no display.
const bool g_zphMaintOffscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

// Goes from the control's window handle to the Qt widget behind it, and gives null when the handle
// has no QtWindow.
QWidget* ZphMaintWidgetOf(HWND dlg, int id)
{
    QtWindow* w = QtWindow::FromHandleQt(GetDlgItem(dlg, id));
    return w != nullptr ? w->Widget() : nullptr;
}

// Finds the menu entry by its object name, which is the command id written in decimal, and
// triggers it as a click would. A failed ASSERT leaves only this helper, so the calling test goes
// on.
void TriggerZphMaintMenu(HWND dlg, UINT id)
{
    QtWindow* w = QtWindow::FromHandleQt(dlg);
    ASSERT_NE(w, nullptr);
    auto* action = w->Widget()->findChild<QAction*>(QString::number(id));
    ASSERT_NE(action, nullptr) << id;
    action->trigger();
}

} // namespace

// DoModal blocks until the dialog ends, so all steps run in a timer callback inside its event
// loop. The exit command at the end of the callback closes the dialog, and only then are the
// result and the saved picture checked.
TEST(ZphMaintQt, MainDialogOffscreen)
{
    dcs::ui::qt::EnsureApplication();
    dcs::testkit::TempDir dir("zphmaint_qt");
    g_info = SInfo{};
    g_info.sVersion = "1.0.0.6";
    g_info.sTargetMdb = "C:\\Brandchange\\Recipe.mdb";
    g_info.sLogFile = dir.File("ZphMaint.log");
    InitLog(g_info.sLogFile, false);

    std::vector<dcs::ui::MessageBoxRequest> boxes;
    // Answers each message box with OK, so none waits for a user, and keeps the requests in order
    // for the checks on their texts.
    dcs::ui::ScopedMessageBoxSink boxSink([&](const dcs::ui::MessageBoxRequest& r) {
        boxes.push_back(r);
        return IDOK;
    });
    int fileDialogs = 0;
    dcs::ui::ScopedCommonDialogSink fileSink([&](const dcs::ui::CommonDialogRequest&) {
        ++fileDialogs;
        return std::optional<dcs::ui::CommonDialogAnswer>(); // cancelled
    });

    const std::string shot = dir.File("ZphMaint.png");
    CZphMaintDlg dlg;
    // A zero timer fires once the event loop runs, when the dialog window already exists. The
    // captured references stay valid because DoModal returns before the locals go out of scope.
    QTimer::singleShot(0, [&] {
        const HWND h = dlg.m_hWnd;
        ASSERT_TRUE(IsWindow(h));
        EXPECT_EQ(dcs::ui::GetWindowText(h), "ZphMaint - (Version: 1.0.0.6)");
        EXPECT_EQ(static_cast<QLineEdit*>(ZphMaintWidgetOf(h, IDC_TARGET_MDB))->text().toStdString(),
                  "C:\\Brandchange\\Recipe.mdb");

        // "Show Info Dialog": the log window, whose OK button follows the lower right corner.
        TriggerZphMaintMenu(h, ID_FILES_SHOWINFODIALOG);
        CShowLogDlg& log = dlg.LogWindow();
        QApplication::processEvents();
        EXPECT_TRUE(IsWindowVisible(log.m_hWnd));
        EXPECT_EQ(dcs::ui::GetWindowText(log.m_hWnd), "Process Infos");
        LogText("a line logged while the window shows", 0, "", kLogInfo);
        QWidget* ok = ZphMaintWidgetOf(log.m_hWnd, IDOK);
        const QPoint before = ok->pos();
        RECT frame{};
        GetWindowRect(log.m_hWnd, &frame);
        // Keeps the upper left corner and grows the window by 60 by 40, so a button tied to the
        // lower right corner has to move by exactly that much.
        MoveWindow(log.m_hWnd, frame.left, frame.top, frame.right - frame.left + 60, frame.bottom - frame.top + 40,
                   TRUE);
        QApplication::processEvents();
        EXPECT_EQ(ok->pos() - before, QPoint(60, 40));

        // A cancelled "Select" keeps the field.
        static_cast<QPushButton*>(ZphMaintWidgetOf(h, IDC_SELECT_TARGET))->click();
        EXPECT_EQ(fileDialogs, 1);
        EXPECT_EQ(dcs::ui::GetDlgItemText(h, IDC_TARGET_MDB), "C:\\Brandchange\\Recipe.mdb");

        // "Delete log file?" with OK deletes the log; opening it then tells there is none.
        EXPECT_TRUE(std::filesystem::exists(g_info.sLogFile));
        TriggerZphMaintMenu(h, ID_FILES_DELETELOGFILE);
        EXPECT_FALSE(std::filesystem::exists(g_info.sLogFile));
        TriggerZphMaintMenu(h, ID_FILES_OPENLOGFILE);
        // An ASSERT, because the two lines below index into the vector.
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].text, "Delete log file?");
        EXPECT_EQ(boxes[1].text, "Es wurde noch keine Log-Datei erstellt!");

        // A picture of the main dialog.
        QWidget* view = QtWindow::FromHandleQt(h)->Widget();
        const QImage image = view->grab().toImage();
        EXPECT_TRUE(image.save(QString::fromStdString(shot), "PNG"));
        // Every third pixel in both directions is enough: more than two colours show that controls
        // were drawn and not just a blank area.
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 2u);

        TriggerZphMaintMenu(h, ID_APP_EXIT);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);
    EXPECT_FALSE(IsWindow(dlg.LogWindow().m_hWnd));
    // The log and g_info are global, so both are reset before the temporary folder they point into
    // goes away.
    InitLog("", false);
    g_info = SInfo{};
}
