// ZDcsExe's main window on the Qt view (offscreen): a screenshot shows every command button with
// its whole caption, side by side inside the window.
#include "collection/core/MainDlgUi.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/qt/QtView.h"
#include "platform/ui/qt/tests/ButtonCaptionShots.h"

#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// Opens the main dialog on Qt's offscreen platform with a stub model and checks its five command
// buttons in a screenshot. The variable is set during static initialisation, because Qt reads it
// when the application object is created.
const bool g_exeViewOffscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

class CExeViewModel : public CMainDlgModel
{
  public:
    std::string GetItemText(int nID) const override { return nID == 212 ? "Connected Clients    : 2" : ""; }
    std::string GetCaption() const override { return "Zarvo DCS"; }
    bool IsMenuItemEnabled(UINT) const override { return true; }
    void OnCommand(UINT) override {}
    bool OnCloseQuery() override { return false; }
};

TEST(MainDlgExeQtView, CommandButtonsShowTheirWholeCaptions)
{
    // Fails early if the platform could not be set, before a real display is needed.
    ASSERT_TRUE(g_exeViewOffscreen);
    dcs::ui::qt::EnsureApplication();
    CExeViewModel model;
    auto view = OpenMainDlgView(model, nullptr, {});
    ASSERT_NE(view, nullptr);
    auto* dlg = dynamic_cast<CDialog*>(view.get());
    ASSERT_NE(dlg, nullptr);
    QWidget* widget = dcs::ui::qt::QtWindow::FromHandleQt(dlg->m_hWnd)->Widget();
    // The helper returns a list of faults; comparing it with an empty one prints them on failure.
    EXPECT_EQ(dcs::ui::qt::shots::ButtonCaptionFaults(*widget), std::vector<std::string>{});
    EXPECT_EQ(widget->findChildren<QPushButton*>().size(), 5);
}

} // namespace
