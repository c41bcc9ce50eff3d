/*
 * Checks the dialog and its page models in one process, without the module library or a DDE
 * client. A fake host supplies the server list, the topic model turns it into rows and the dialog
 * displays them. Changing the host's list between two tab switches shows when a page is read
 * again.
 */
#include "modules/dde/qt/DdeInfoView.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

const bool g_offscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

// Only the server list and the settings carry data; the other calls are inert.
class ListHost : public IDdeModuleHost
{
  public:
    std::unique_ptr<IDdeDataObject> CreateDataObject(std::function<void()>) override { return nullptr; }
    void ReportError(const CBasicError&) override {}
    void GetCopyOfServerInfo(std::vector<tagDdeServerInfo>& list) override { list = servers; }
    BOOL PostToMainThread(UINT, WPARAM, LPARAM) override { return FALSE; }
    const tagDdeSettings& Settings() const override { return settings; }
    std::vector<tagDdeServerInfo> servers;
    tagDdeSettings settings;
};

TEST(ZDdeInfoView, ShowsTheSheetsTitlesAndRefillsAPageWhenItBecomesActive)
{
    int argc = 1;
    char name[] = "zdde_view_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ListHost host;
    host.servers = {{"S", {"M"}}, {"LOCAL", {"M1"}}};
    CDlgTopic topics(host);
    CDlgLinks links;
    CDdeInfoSheet sheet{"DDE Interface", "Topics", "Links", "Exit"};
    CDdeInfoView view(sheet, topics, links);
    EXPECT_EQ(view.windowTitle().toStdString(), "DDE Interface");
    EXPECT_EQ(view.Tabs()->tabText(0).toStdString(), "Topics");
    EXPECT_EQ(view.Tabs()->tabText(1).toStdString(), "Links");
    ASSERT_EQ(view.List(0)->count(), 2);
    // LOCAL comes second in the host's list but first here: the rows are expected in sorted order.
    EXPECT_EQ(view.List(0)->item(0)->text().toStdString(), "LOCAL.M1");
    EXPECT_TRUE(view.Static(0)->text().isEmpty());
    // The dialog is never shown, so isVisible() would be false in any case; isHidden() follows the
    // constructor's setVisible call.
    EXPECT_FALSE(view.ExitButton()->isHidden());
    // Page 0 still holds two rows after this; leaving its tab and coming back fetches the third.
    host.servers.push_back({"A", {"X"}});
    view.Tabs()->setCurrentIndex(1);
    EXPECT_EQ(view.List(1)->count(), 0);
    view.Tabs()->setCurrentIndex(0);
    ASSERT_EQ(view.List(0)->count(), 3);
    EXPECT_EQ(view.List(0)->item(0)->text().toStdString(), "A.X");

    // Both dialogs point to the same models without owning them, so the models must outlive them.
    CDdeInfoView noExit(CDdeInfoSheet{"c", "t", "l", ""}, topics, links);
    EXPECT_TRUE(noExit.ExitButton()->isHidden());
}

} // namespace
