// The main window's view on the Qt view (offscreen): it opens minimised and cannot be resized
// or maximised.
#include "dataserver/MainFrameUi.h"
#include "platform/ui/qt/QtView.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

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

} // namespace
