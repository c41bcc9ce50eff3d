/*
 * Drives the Qt view from both ends on Qt's offscreen platform: QTest input to a widget has to
 * change the model and fire its events, and a change of the model has to show in the widgets. Two
 * namespace-scope constants prepare the environment before main, so before the fixture makes the
 * Qt application. To get a close from another process, the program starts itself again with a
 * filter for one test, and the two share a runtime directory through the environment.
 */
#include "platform/testkit/TestKit.h"
#include "platform/ui/forms/FormsDriver.h"
#include "platform/ui/forms/qt/QtForms.h"
#include "platform/ui/qt/QtView.h"
#include "platform/win/Desktop.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"
#include "platform/win/Threads.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace dcs::forms;

namespace
{

// Carries the form's title from the parent test to its child. That it is set at all marks a
// process as the child: the runtime directory and the skip in the child's test depend on it.
constexpr const char* kChildTitleVar = "DCS_FORMS_TEST_CLOSE_TITLE";

// Qt reads this variable when the application object is made, so it is set during static
// initialization, ahead of SetUp. The constant is false if setenv failed.
const bool g_formsOffscreen = [] { return setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0; }();
// The desktop's window list of this program: a runtime directory of its own, removed at exit. A
// child started by a test shares its parent's.
const std::string g_formsRuntimeDir = [] {
    // The child returns here with the directory it inherited, before the exit handler is
    // registered; otherwise its exit would delete the directory its parent still uses.
    if (std::getenv(kChildTitleVar) != nullptr) return std::string(std::getenv("DCS_COM_RUNTIME_DIR"));
    char dir[] = "/tmp/dcs_qt_forms_rt_XXXXXX";
    if (mkdtemp(dir) == nullptr) return std::string();
    setenv("DCS_COM_RUNTIME_DIR", dir, 1);
    // atexit takes a plain function, so the lambda captures nothing and reads the path back from
    // the environment. A failed removal is reported in ec rather than thrown during exit.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(getenv("DCS_COM_RUNTIME_DIR"), ec);
    });
    return std::string(dir);
}();

// Serves Qt and the runtime until done() or about two seconds passed.
bool ServeFormsUntil(FormsRuntime& rt, const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    // Qt's events and the runtime's queue are separate, so each round serves both. A condition
    // that holds already returns without serving anything.
    while (!done() && t.elapsed() < 2000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        rt.Serve();
    }
    return done();
}

// A form with one control of each kind and a log of their events.
struct AllKindsForm {
    // The handlers registered here capture this, so the object has to stay where it was built.
    explicit AllKindsForm(FormsRuntime& rt) : form(rt, "AllKinds", "All kinds", 6000, 4500)
    {
        form.Add(ControlType::Label, "Label1",
                 {.caption = "Label", .left = 120, .top = 120, .width = 1500, .height = 300});
        form.Add(ControlType::TextBox, "Text1", {.left = 120, .top = 480, .width = 1500, .height = 330});
        form.Add(ControlType::CommandButton, "Command1",
                 {.caption = "OK", .left = 120, .top = 900, .width = 1200, .height = 400});
        form.Add(ControlType::CheckBox, "Check1",
                 {.caption = "Check", .left = 120, .top = 1400, .width = 1500, .height = 300});
        form.Add(ControlType::Frame, "Frame1",
                 {.caption = "Frame", .left = 1800, .top = 120, .width = 2000, .height = 1200});
        // One name with the indexes 0 and 1 makes a control array. The positions count from the
        // frame named as container, and this element starts as the chosen one.
        form.Add(ControlType::OptionButton, "Option1",
                 {.caption = "One",
                  .value = 1,
                  .left = 120,
                  .top = 300,
                  .width = 1500,
                  .height = 300,
                  .container = "Frame1"},
                 0);
        form.Add(ControlType::OptionButton, "Option1",
                 {.caption = "Two", .left = 120, .top = 700, .width = 1500, .height = 300, .container = "Frame1"}, 1);
        ControlProps combo{.left = 120, .top = 1800, .width = 1500, .height = 330};
        combo.list = {{"first"}, {"second"}};
        form.Add(ControlType::ComboBox, "Combo1", combo);
        ControlProps list{.left = 1800, .top = 1500, .width = 2000, .height = 1000, .style = 1};
        list.list = {{"a"}, {"b", 0, true}};
        form.Add(ControlType::ListBox, "List1", list);
        form.Add(ControlType::SSTab, "Tab1", {.left = 120, .top = 2300, .width = 1500, .height = 1200, .tabs = 2});
        form.Add(ControlType::Timer, "Timer1", {.interval = 0});
        form.Add(ControlType::VScrollBar, "VScroll1",
                 {.left = 4000, .top = 120, .width = 255, .height = 2000, .max = 100});
        form.Add(ControlType::Line, "Line1", {.left = 1800, .top = 2700, .width = 2000, .height = 15});
        form.Add(ControlType::Menu, "mnuFile", {.caption = "&File"});
        form.Add(ControlType::CommonDialog, "CommonDialog1");
        for (const char* name : {"Text1", "Check1", "Command1"})
            for (FormEvent e : {FormEvent::Click, FormEvent::Change})
                form.On(name, e,
                        [this, name, e](EventArgs&) { log.push_back(std::string(name) + "." + EventName(e)); });
        // The empty name stands for the form itself. A keepOnClose other than 0 goes into cancel
        // and keeps the form.
        form.On("", FormEvent::QueryUnload, [this](EventArgs& a) {
            log.push_back("QueryUnload " + std::to_string(a.unloadMode));
            a.cancel = keepOnClose;
        });
    }
    Form form;
    std::vector<std::string> log;
    int keepOnClose = 0;
};

} // namespace

class QtFormsTest : public testing::Test
{
  protected:
    void SetUp() override { dcs::ui::qt::EnsureApplication(); }
    // Widgets given to deleteLater wait for an event loop, and none runs between tests. Sending
    // the deferred deletes here destroys them before the next test builds its own.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    FormsRuntime rt;
};

TEST_F(QtFormsTest, KeysAndClicksOfQtBecomeTheModelsEvents)
{
    ASSERT_TRUE(g_formsOffscreen);
    AllKindsForm f(rt);
    qt::QtFormsView view(rt);
    f.form.Show();
    QWidget* text = view.Widget(f.form("Text1"));
    QWidget* check = view.Widget(f.form("Check1"));
    ASSERT_NE(text, nullptr);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(text->objectName(), "Text1");
    EXPECT_EQ(view.Widget(f.form("Option1", 1))->objectName(), "Option1(1)");
    // 120 / 15 = 8, 480 / 15 = 32, 1500 / 15 = 100 and 330 / 15 = 22.
    EXPECT_EQ(text->geometry(), QRect(8, 32, 100, 22)); // twips / 15
    f.form("Tab1").SetTabCaption(1, "Second");
    auto* tabs = static_cast<QTabWidget*>(view.Widget(f.form("Tab1")));
    EXPECT_EQ(tabs->tabText(0), "Tab 0");
    EXPECT_EQ(tabs->tabText(1), "Second");

    QTest::keyClicks(text, "12");
    EXPECT_EQ(f.form("Text1").Text(), "12");
    EXPECT_EQ(f.log, (std::vector<std::string>{"Text1.Change", "Text1.Change"}));
    f.log.clear();

    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(f.form("Check1").Value(), 1);
    // One press gives one Click: bringing the widget in line with the model must not come back as
    // a second input.
    EXPECT_EQ(f.log, (std::vector<std::string>{"Check1.Click"}));
    EXPECT_EQ(static_cast<QCheckBox*>(check)->checkState(), Qt::Checked);

    // The model's changes show: an option button set clears its neighbour's widget.
    f.form("Option1", 1).SetValue(1);
    // Option1(0) was built with value 1, so this fails if the model clears it but the view does
    // not pass that on.
    EXPECT_FALSE(static_cast<QAbstractButton*>(view.Widget(f.form("Option1", 0)))->isChecked());
    EXPECT_TRUE(static_cast<QAbstractButton*>(view.Widget(f.form("Option1", 1)))->isChecked());

    // Without a display the file dialog is cancelled and keeps the name.
    Control& cd = f.form("CommonDialog1");
    cd.SetFileName("keep.mdb");
    cd.ShowOpen();
    EXPECT_EQ(cd.FileName(), "keep.mdb");
}

TEST_F(QtFormsTest, AFormWithEveryKindOfControlRenders)
{
    AllKindsForm f(rt);
    qt::QtFormsView view(rt);
    f.form.Show();
    QApplication::processEvents();
    dcs::testkit::TempDir dir("qt_forms_shot");
    const QString png = QString::fromStdString((dir.Path() / "allkinds.png").string());
    ASSERT_TRUE(view.SaveScreenshot(f.form, png));
    QImage image(png);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 400);
    // Every second pixel of every second row is enough to tell a drawn form from a blank one,
    // which would have a single colour.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 1u);
}

TEST_F(QtFormsTest, ATitledFormIsListedAndWmCloseFromAnotherProcessAsksQueryUnload)
{
    ASSERT_FALSE(g_formsRuntimeDir.empty());
    AllKindsForm f(rt);
    qt::QtFormsView view(rt);
    f.form.Show();
    ASSERT_NE(view.DesktopHandle(f.form), nullptr);

    // Starts this program again to run just the test that posts the close. The title is in the
    // environment while the child is started and removed afterwards. Any end other than a normal
    // exit gives -1, so 0 means that the child's test did not fail.
    const auto closeFromChild = [&] {
        char self[4096] = {};
        const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
        setenv(kChildTitleVar, "All kinds", 1);
        const auto r =
            dcs::win::RunProgram({std::string(self, n), "--gtest_filter=QtFormsChild.ClosesTheListedForm"}, 10000);
        unsetenv(kChildTitleVar);
        return r.status == dcs::win::RunStatus::Exited ? static_cast<int>(r.exitCode) : -1;
    };
    // In the first round the handler cancels, so the log entry is the sign that the close arrived,
    // and the form has to be still there.
    f.keepOnClose = 1;
    ASSERT_EQ(closeFromChild(), 0);
    ASSERT_TRUE(ServeFormsUntil(rt, [&] { return !f.log.empty(); }));
    EXPECT_EQ(f.log, std::vector<std::string>{"QueryUnload 0"});
    EXPECT_TRUE(f.form.IsLoaded());
    EXPECT_TRUE(f.form.IsVisible());

    f.keepOnClose = 0;
    ASSERT_EQ(closeFromChild(), 0);
    ASSERT_TRUE(ServeFormsUntil(rt, [&] { return !f.form.IsLoaded(); }));
    EXPECT_EQ(view.DesktopHandle(f.form), nullptr);
    for (const auto& e : dcs::win::desktop::List())
        EXPECT_NE(e.title, "All kinds");
}

// Run by the test above as a child process: finds the form on the desktop list and posts it
// WM_CLOSE.
TEST(QtFormsChild, ClosesTheListedForm)
{
    const char* title = std::getenv(kChildTitleVar);
    if (title == nullptr) GTEST_SKIP() << "started by another test only";
    for (const auto& e : dcs::win::desktop::List())
        if (e.title == title && e.pid != static_cast<DWORD>(getpid())) {
            constexpr UINT kClose = 0x0010;
            ASSERT_TRUE(dcs::win::desktop::Post(e.hwnd, kClose, 0, 0));
            return;
        }
    FAIL() << "not listed: " << title;
}

// RunForms blocks this thread until the third tick unloads the only form. A count of exactly 3
// shows that no tick comes after the unload.
TEST_F(QtFormsTest, TheMainLoopServesTimersAndEndsWithTheLastForm)
{
    Form form(rt, "Ticker", "Ticker");
    form.Add(ControlType::Timer, "Timer1", {.interval = 10});
    int ticks = 0;
    form.On("Timer1", FormEvent::Timer, [&](EventArgs&) {
        EXPECT_EQ(::GetCurrentThreadId(), rt.ThreadId());
        if (++ticks == 3) form.Unload();
    });
    qt::QtFormsView view(rt);
    form.Show();
    EXPECT_EQ(qt::RunForms(rt, 5), 0);
    EXPECT_EQ(ticks, 3);
}
