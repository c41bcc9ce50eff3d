// The main window's view on the Qt view (offscreen): it opens minimised and cannot be resized
// or maximised; its command buttons show their whole captions in every shipped language.
#include "dataserver/MainFrame.h"
#include "dataserver/MainFrameUi.h"
#include "foundation/StdText.h"
#include "platform/testkit/TestKit.h"
#include "platform/ui/qt/QtView.h"
#include "platform/ui/qt/tests/ButtonCaptionShots.h"

#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace
{

const bool g_offscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();

class Model : public CMainFrameModel
{
  public:
    std::vector<std::string> GetStatusLines() override { return {"1", "2", "3", "4", "5"}; }
    std::string GetTitle() const override { return " Zarvo Data Server"; }
    const tagMenu& GetMenu() const override { return menu; }
    std::string GetMenuHelp(UINT) const override { return {}; }
    void OnCommand(UINT) override {}
    void OnCloseBox() override {}
    tagMenu menu;
};

TEST(MainFrameQtView, OpensMinimisedAndCannotBeResized)
{
    ASSERT_TRUE(g_offscreen);
    dcs::ui::qt::EnsureApplication();
    Model model;
    auto view = OpenMainFrameView(model, nullptr, nullptr);
    ASSERT_NE(view, nullptr);
    dcs::ui::qt::QtWindow* w = dcs::ui::qt::QtWindow::FromHandleQt(static_cast<HWND>(view->GetWindow()));
    ASSERT_NE(w, nullptr);
    QWidget* widget = w->Widget()->window();
    EXPECT_TRUE(widget->isMinimized());
    EXPECT_EQ(widget->minimumSize(), widget->maximumSize());
    EXPECT_FALSE(widget->windowFlags() & Qt::WindowMaximizeButtonHint);
    const QSize before = widget->size();
    widget->resize(before.width() + 100, before.height() + 80);
    QApplication::processEvents();
    EXPECT_EQ(widget->size(), before);
}

// A screenshot of the window per menu language (the built-in English menu, then each shipped
// text file's): every command button shows its whole caption, side by side inside the window.
TEST(MainFrameQtView, CommandButtonsShowTheirWholeCaptions)
{
    ASSERT_TRUE(g_offscreen);
    dcs::ui::qt::EnsureApplication();
    for (const char* lcid : {"", "1033", "1031"}) {
        SCOPED_TRACE(lcid);
        dcs::testkit::TempDir dir("dcs_zdas_buttons");
        CStdText text;
        Model model;
        model.menu = CMainFrame::MakeMenu();
        if (*lcid != 0) {
            const std::string file = std::string("ZDas_") + lcid + ".txt";
            std::filesystem::copy_file(std::string(DCS_SOURCE_DIR) + "/examples/installation/c/ZarvoDcs/" + file,
                                       dir / file);
            ASSERT_EQ(text.InitFromModulePath((dir / "ZDas.exe").string(), static_cast<LCID>(std::stoi(lcid))), S_OK);
            ASSERT_EQ(CStdText::TranslateMenu(model.menu), S_OK);
        }
        auto view = OpenMainFrameView(model, nullptr, nullptr);
        ASSERT_NE(view, nullptr);
        QWidget* widget = dcs::ui::qt::QtWindow::FromHandleQt(static_cast<HWND>(view->GetWindow()))->Widget();
        EXPECT_EQ(dcs::ui::qt::shots::ButtonCaptionFaults(*widget), std::vector<std::string>{});
        EXPECT_EQ(widget->findChildren<QPushButton*>().size(), 6);
    }
}

} // namespace
