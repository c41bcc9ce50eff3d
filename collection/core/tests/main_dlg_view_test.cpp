// The main window's view on the headless dialog host: it shows the model's lines and passes
// the command buttons and the close box on.
#include "collection/core/MainDlgUi.h"
#include "platform/ui/Headless.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

// Opens the real view with OpenMainDlgView and puts fake models behind it. Texts and enabled
// states go from the model to the controls when the view opens and again when the test calls
// OnModelChanged; clicks and the close box come back as command numbers and a close query. The
// host is declared first and the model before the view, so both are still there when the view is
// destroyed.
class CFakeModel : public CMainDlgModel
{
  public:
    // A control without an entry gets an empty string, so a test lists just the lines it checks.
    std::string GetItemText(int nID) const override
    {
        const auto it = texts.find(nID);
        return it == texts.end() ? std::string() : it->second;
    }
    std::string GetCaption() const override { return "ZarvoDcs"; }
    // Command 32773 is Exit and follows the flag; every other command is enabled.
    bool IsMenuItemEnabled(UINT nID) const override { return nID != 32773 || exitEnabled; }
    void OnCommand(UINT nID) override { commands.push_back(nID); }
    bool OnCloseQuery() override
    {
        ++closeQueries;
        return mayClose;
    }

    std::map<int, std::string> texts{{204, "Run Mode : Running"}, {212, "Connected Clients : 2"}};
    bool exitEnabled = true;
    std::vector<UINT> commands;
    int closeQueries = 0;
    bool mayClose = false;
};

TEST(MainDlgView, ShowsTheModelAndPassesCommandsOn)
{
    dcs::ui::ScopedHeadlessHost host;
    CFakeModel model;
    CMainDlgObserver* observer = nullptr;
    auto view = OpenMainDlgView(model, &observer, {});
    ASSERT_NE(view, nullptr);
    ASSERT_NE(observer, nullptr);
    auto* dlg = dynamic_cast<CDialog*>(view.get());
    ASSERT_NE(dlg, nullptr);
    // FromHandle returns the general window type. The cast holds because the headless host is
    // active and created this window.
    auto* window = static_cast<dcs::ui::HeadlessWindow*>(dcs::ui::Window::FromHandle(dlg->m_hWnd));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Text(), "ZarvoDcs");
    EXPECT_EQ(dlg->GetDlgItemText(204), "Run Mode : Running");
    EXPECT_EQ(dlg->GetDlgItemText(212), "Connected Clients : 2");

    model.texts[204] = "Run Mode : Stopped";
    model.exitEnabled = false;
    // The test takes the model's part here: changing its fields does not reach the controls until
    // the observer is told.
    observer->OnModelChanged();
    EXPECT_EQ(dlg->GetDlgItemText(204), "Run Mode : Stopped");
    EXPECT_FALSE(window->Child(304)->IsEnabled()); // Exit greyed

    // Buttons and commands are numbered in different orders: 300 sends 32771 and 302 sends 32769,
    // so one cannot be worked out from the other by an offset.
    window->Click(300);
    window->Click(302);
    EXPECT_EQ(model.commands, (std::vector<UINT>{32771, 32769}));

    // mayClose is false, so the view must ask once and then keep its window.
    window->Close();
    EXPECT_EQ(model.closeQueries, 1);
    EXPECT_NE(dlg->m_hWnd, nullptr); // stays open outside the shutdown
}

// A model whose menu is translated and has no Exit, with the service's big icon.
class CTranslatedMenuModel : public CFakeModel
{
  public:
    // There is no entry for 32773, so the empty text comes back for Exit. The view takes that as a
    // missing menu item and hides button 304 instead of showing it blank.
    std::string GetCommandText(UINT nID) const override
    {
        const std::map<UINT, std::string> menu{
            {32771, "Fehlerliste"}, {32768, "Anfrageliste"}, {32769, "Verbundene Clients"}, {32772, "&Info"}};
        const auto it = menu.find(nID);
        return it == menu.end() ? std::string() : it->second;
    }
    int GetIconId() const override { return 216; }
};

TEST(MainDlgView, ButtonsShowTheModelsMenuTextsAndTheWindowItsIcon)
{
    dcs::ui::ScopedHeadlessHost host;
    CTranslatedMenuModel model;
    CMainDlgObserver* observer = nullptr;
    auto view = OpenMainDlgView(model, &observer, {});
    ASSERT_NE(view, nullptr);
    auto* dlg = dynamic_cast<CDialog*>(view.get());
    ASSERT_NE(dlg, nullptr);
    auto* window = static_cast<dcs::ui::HeadlessWindow*>(dcs::ui::Window::FromHandle(dlg->m_hWnd));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->IconId(), 216);
    // The rows follow the button numbers and pair each with its command's text, for example 301
    // with the text of 32768.
    const struct {
        int nButton;
        const char* text;
        bool visible;
    } buttons[] = {
        {300, "Fehlerliste", true},
        {301, "Anfrageliste", true},
        {302, "Verbundene Clients", true},
        {303, "&Info", true},
        {304, "", false},
    };
    for (const auto& b : buttons) {
        EXPECT_EQ(dlg->GetDlgItemText(b.nButton), b.text) << b.nButton;
        EXPECT_EQ(window->Child(b.nButton)->IsVisible(), b.visible) << b.nButton;
    }
    // A translated caption changes nothing in the routing: button 303 still sends 32772.
    window->Click(303);
    EXPECT_EQ(model.commands, (std::vector<UINT>{32772}));
}

} // namespace
