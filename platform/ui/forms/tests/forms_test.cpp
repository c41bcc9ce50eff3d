/*
 * Checks the forms layer without a toolkit window: a form's handlers write a log, and the tests
 * compare it with the exact order of events expected. FormsDriver plays the user, with clicks,
 * typing, timer time and prepared answers to message boxes and dialogs, while code under test
 * changes the model directly. The central rule is that a handler runs to its end before queued
 * work starts, unless it opens a message box; it is tried with a posting thread and with a COM
 * call from another apartment. The remaining tests cover error numbers, conversions, starting
 * programs, the version record and the plant clock.
 */
#include "platform/com/ComObject.h"
#include "platform/oleaut/Clock.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/ui/forms/Basic.h"
#include "platform/ui/forms/FormsDriver.h"
#include "platform/win/Threads.h"
#include "platform/win/VersionInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace dcs::forms;

// The test of App() near the end reads 2, 3 and 4 back from this record, so the two have to change
// together.
DCS_VERSION_INFO(.productName = "Forms Tests", .productVersion = "2.3.4", .fileVersion = {2, 3, 4, 0});

namespace
{

// A form with one control of most kinds and a log of every event in order.
struct EventLogForm {
    // The design values matter to the tests: Text1 starts with the text "a", to which a reload
    // returns it, List1 has two entries, and Scroll1 ends at 10.
    explicit EventLogForm(FormsRuntime& rt) : form(rt, "Main", "Event log")
    {
        form.Add(ControlType::TextBox, "Text1", {.caption = "a"});
        form.Add(ControlType::TextBox, "Text2");
        form.Add(ControlType::CommandButton, "Button1", {.caption = "OK"});
        form.Add(ControlType::CheckBox, "Check1", {.caption = "Check"});
        ControlProps listProps;
        listProps.list = {{"one"}, {"two"}};
        form.Add(ControlType::ListBox, "List1", listProps);
        ControlProps comboProps = listProps;
        comboProps.caption = "b";
        form.Add(ControlType::ComboBox, "Combo1", comboProps);
        form.Add(ControlType::VScrollBar, "Scroll1", {.max = 10});
        form.Add(ControlType::Frame, "FrameA");
        form.Add(ControlType::Frame, "FrameB");
        // OptA has two elements in one frame and OptB one in another, so a test can tell exclusion
        // within a frame from exclusion across the form.
        form.Add(ControlType::OptionButton, "OptA", {.container = "FrameA"}, 0);
        form.Add(ControlType::OptionButton, "OptA", {.container = "FrameA"}, 1);
        form.Add(ControlType::OptionButton, "OptB", {.container = "FrameB"}, 0);
        form.Add(ControlType::Timer, "Timer1", {.interval = 500});
        // Each control gets a handler for all five events, also those it is not expected to fire,
        // so that an unexpected event shows up in the log. A later On for the same name and event
        // takes the place of the one set here.
        for (const char* name :
             {"Text1", "Text2", "Button1", "Check1", "List1", "Combo1", "Scroll1", "OptA", "OptB", "Timer1"})
            for (FormEvent e :
                 {FormEvent::Click, FormEvent::Change, FormEvent::GotFocus, FormEvent::LostFocus, FormEvent::Timer})
                form.On(name, e, [this, name, e](EventArgs& a) {
                    std::string entry = std::string(name);
                    // One registration serves a whole control array, and the index tells its
                    // elements apart, as in "OptA(1).Click". Controls outside an array have a
                    // negative index and are logged by name alone.
                    if (a.index >= 0) entry += "(" + std::to_string(a.index) + ")";
                    log.push_back(entry + "." + EventName(e));
                });
        for (FormEvent e : {FormEvent::Load, FormEvent::Activate, FormEvent::QueryUnload, FormEvent::Unload})
            form.On("", e, [this, e](EventArgs& a) {
                log.push_back(std::string("Form.") + EventName(e));
                // QueryUnload is the one event here that hands something back: a cancelUnload
                // other than 0 keeps the form loaded. The mode is kept so that a test can tell the
                // close box from an Unload by code.
                if (e == FormEvent::QueryUnload) {
                    lastUnloadMode = a.unloadMode;
                    a.cancel = cancelUnload;
                }
            });
    }
    Form form;
    std::vector<std::string> log;
    int cancelUnload = 0;
    int lastUnloadMode = -1;
};

// The runtime is declared first because the form and the driver are built on it; members are
// destroyed in reverse order, so it also outlives them.
struct FormsTest : ::testing::Test {
    FormsRuntime rt;
    EventLogForm f{rt};
    FormsDriver driver{rt};
    // Hands out the log and leaves it empty, so each comparison covers just the events since the
    // last call. Tests also call it for that effect alone, to drop the events of their
    // preparation.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        out.swap(f.log);
        return out;
    }
};

using FormEventList = std::vector<std::string>;

TEST_F(FormsTest, ChangesByCodeFireTheEventsOfTheRuleTable)
{
    f.form.Load();
    Take();
    struct Case {
        const char* what;
        std::function<void(Form&)> change;
        FormEventList events;
    };
    // The rows run in order on one form, and each starts from the state the row before left.
    // "check 1->1" fires nothing because the first row already set 1, and "text b->b" needs the
    // row that set "b". Moving a row can change what it should expect.
    const Case cases[] = {
        {"check 0->1", [](Form& fm) { fm("Check1").SetValue(1); }, {"Check1.Click"}},
        {"check 1->1", [](Form& fm) { fm("Check1").SetValue(1); }, {}},
        {"check 1->2", [](Form& fm) { fm("Check1").SetValue(2); }, {"Check1.Click"}},
        {"list -1->0", [](Form& fm) { fm("List1").SetListIndex(0); }, {"List1.Click"}},
        {"list 0->0", [](Form& fm) { fm("List1").SetListIndex(0); }, {}},
        {"combo index", [](Form& fm) { fm("Combo1").SetListIndex(1); }, {"Combo1.Click"}},
        {"text a->b", [](Form& fm) { fm("Text1").SetText("b"); }, {"Text1.Change"}},
        {"text b->b", [](Form& fm) { fm("Text1").SetText("b"); }, {}},
        {"combo text", [](Form& fm) { fm("Combo1").SetText("typed"); }, {"Combo1.Change"}},
        {"scroll 0->3", [](Form& fm) { fm("Scroll1").SetValue(3); }, {"Scroll1.Change"}},
        {"scroll 3->3", [](Form& fm) { fm("Scroll1").SetValue(3); }, {}},
        {"option set", [](Form& fm) { fm("OptA", 0).SetValue(1); }, {"OptA(0).Click"}},
        {"option cleared", [](Form& fm) { fm("OptA", 0).SetValue(0); }, {}},
        {"button value", [](Form& fm) { fm("Button1").SetValue(1); }, {"Button1.Click"}},
        {"caption", [](Form& fm) { fm("Button1").SetCaption("Go"); }, {}},
    };
    for (const Case& c : cases) {
        c.change(f.form);
        EXPECT_EQ(Take(), c.events) << c.what;
    }
    // The rules as the header's table gives them.
    ASSERT_NE(FindEventRule(ControlType::TextBox, "text"), nullptr);
    // Property names are matched without regard to case: "text" here and "Value" below both find
    // their rule. A property whose change fires nothing, such as a label's caption, has no rule
    // and gives nullptr.
    EXPECT_EQ(FindEventRule(ControlType::TextBox, "text")->fires, FormEvent::Change);
    EXPECT_EQ(FindEventRule(ControlType::CheckBox, "Value")->fires, FormEvent::Click);
    EXPECT_EQ(FindEventRule(ControlType::Label, "Caption"), nullptr);
}

TEST_F(FormsTest, FocusMovesBeforeClickAndOptionButtonsExcludeWithinTheirFrame)
{
    f.form.Show();
    // Gives the focus a known place, whatever Show chose; the events of getting there are dropped.
    driver.Focus(f.form("Text1"));
    Take();
    driver.Focus(f.form("Text2"));
    EXPECT_EQ(Take(), (FormEventList{"Text1.LostFocus", "Text2.GotFocus"}));
    driver.Click(f.form("Button1"));
    EXPECT_EQ(Take(), (FormEventList{"Text2.LostFocus", "Button1.GotFocus", "Button1.Click"}));
    driver.Click(f.form("Check1"));
    EXPECT_EQ(Take(), (FormEventList{"Button1.LostFocus", "Check1.GotFocus", "Check1.Click"}));
    EXPECT_EQ(f.form("Check1").Value(), 1);

    // OptB(0) is clicked between the two OptA elements, so a group that wrongly spanned both
    // frames would clear it. The log below has no Click for OptA(0) when OptA(1) takes its place:
    // being cleared by a neighbour is silent.
    driver.Click(f.form("OptA", 0));
    driver.Click(f.form("OptB", 0));
    driver.Click(f.form("OptA", 1));
    EXPECT_EQ(f.form("OptA", 0).Value(), 0);
    EXPECT_EQ(f.form("OptA", 1).Value(), 1);
    EXPECT_EQ(f.form("OptB", 0).Value(), 1); // another frame keeps its own
    EXPECT_EQ(Take(), (FormEventList{"Check1.LostFocus", "OptA(0).GotFocus", "OptA(0).Click", "OptA(0).LostFocus",
                                     "OptB(0).GotFocus", "OptB(0).Click", "OptB(0).LostFocus", "OptA(1).GotFocus",
                                     "OptA(1).Click"}));

    driver.Type(f.form("Text2"), "12");
    EXPECT_EQ(f.form("Text2").Text(), "12");
    EXPECT_EQ(Take(), (FormEventList{"OptA(1).LostFocus", "Text2.GotFocus", "Text2.Change", "Text2.Change"}));
}

TEST_F(FormsTest, ModalShowReturnsAfterUnloadAndReloadResetsOnlyTheControls)
{
    // Stands for a variable of the form's own class. It lives outside the controls, so the reload
    // that sets Text1 back to "a" must leave it at 1.
    int classField = 0;
    f.form.On("Button1", FormEvent::Click, [&](EventArgs&) {
        ++classField;
        f.form.Unload();
    });
    f.form.On("", FormEvent::Load, [&](EventArgs&) { f.form("Timer1").SetEnabled(true); });
    f.form("Text1").SetText("changed");
    // Has to be posted before the modal Show, which holds this thread until the form is unloaded.
    // The loop inside Show runs the click, whose handler unloads the form.
    rt.Post([&] { driver.Click(f.form("Button1")); });
    f.form.Show(true); // returns once the posted click unloaded it
    EXPECT_FALSE(f.form.IsLoaded());
    EXPECT_EQ(classField, 1);
    EXPECT_EQ(f.form("Text1").Text(), "a"); // first use loads it again, at design values
    EXPECT_TRUE(f.form.IsLoaded());
    EXPECT_EQ(classField, 1);

    // QueryUnload with Cancel keeps the form; the close box passes its mode.
    f.form.Show();
    // The same form is asked to close twice: first by its close box with Cancel set, so it stays
    // visible, then by code without Cancel, so Unload returns true. Each way leaves its own mode
    // in lastUnloadMode.
    f.cancelUnload = 1;
    driver.Close(f.form);
    EXPECT_TRUE(f.form.IsLoaded());
    EXPECT_TRUE(f.form.IsVisible());
    EXPECT_EQ(f.lastUnloadMode, vbFormControlMenu);
    f.cancelUnload = 0;
    EXPECT_TRUE(f.form.Unload());
    EXPECT_EQ(f.lastUnloadMode, vbFormCode);
}

TEST_F(FormsTest, TimerFiresEachPeriodAndNothingRunsAfterUnload)
{
    f.form.Load();
    Take();
    // The driver moves timer time forward without waiting. With a period of 500 ms, 2000 ms give
    // 2000 / 500 = 4 ticks.
    driver.AdvanceTimers(2000);
    EXPECT_EQ(Take(), FormEventList(4, "Timer1.Timer"));
    f.form("Timer1").SetEnabled(false);
    driver.AdvanceTimers(1000);
    EXPECT_TRUE(Take().empty());
    // Enabling starts a full new period; the time passed while disabled does not count. So 499 ms
    // bring nothing and the next one completes the 500.
    f.form("Timer1").SetEnabled(true);
    driver.AdvanceTimers(499);
    EXPECT_TRUE(Take().empty());
    driver.AdvanceTimers(1);
    EXPECT_EQ(Take(), FormEventList{"Timer1.Timer"});
    f.form.Unload();
    Take();
    driver.AdvanceTimers(2000);
    EXPECT_TRUE(Take().empty());
    // Input that comes after the form went is dropped too; it does not load the form again.
    Control& button = f.form("Button1"); // loads it
    Take();
    f.form.Unload();
    // The control objects outlive the unload, so the reference is still good, but input to them is
    // dropped. Controls() is used for the second one because looking a control up by name, as
    // above, would load the form again.
    driver.Click(button);
    driver.Type(*f.form.Controls().front(), "x");
    EXPECT_FALSE(f.form.IsLoaded());
    EXPECT_EQ(Take(), (FormEventList{"Form.QueryUnload", "Form.Unload"}));
}

TEST_F(FormsTest, PostedWorkRunsOnTheFormsThreadAfterTheRunningHandlerOrInsideAMessageBox)
{
    f.form.Show();
    Take();
    std::atomic<DWORD> ranOn{0};
    std::atomic<bool> posted{false};
    // A handler that waits (as in an outgoing call) while another thread posts: the posted
    // work runs after the handler, not inside it.
    f.form.On("Button1", FormEvent::Click, [&](EventArgs&) {
        f.log.push_back("handler begins");
        // The join makes sure that the work is queued before the loop below starts serving.
        // Without it the test could pass just because the post came too late.
        std::thread([&] {
            rt.Post([&] {
                ranOn = ::GetCurrentThreadId();
                f.log.push_back("posted");
            });
            posted = true;
        }).join();
        for (int i = 0; i < 20; ++i)
            rt.Serve(); // the platform queue is served meanwhile
        f.log.push_back("handler ends");
    });
    driver.Click(f.form("Button1"));
    // Show had put the focus on Text1, hence its LostFocus first. "Button1.Click" is missing
    // because the handler set above replaced the logging one.
    EXPECT_EQ(Take(),
              (FormEventList{"Text1.LostFocus", "Button1.GotFocus", "handler begins", "handler ends", "posted"}));
    EXPECT_EQ(ranOn.load(), ::GetCurrentThreadId());

    // Inside a message box queued work runs.
    f.form.On("Button1", FormEvent::Click, [&](EventArgs&) {
        f.log.push_back("handler begins");
        // Deliver does not run this at once inside a running handler but queues it; the open
        // message box then gives it its turn.
        rt.Deliver([&] { f.log.push_back("queued"); });
        driver.WhileMsgBoxOpen([&] { f.log.push_back("box open"); });
        EXPECT_EQ(MsgBox("Go on?", MB_YESNO), IDYES);
        f.log.push_back("handler ends");
    });
    // The box opens inside the click, which does not return before it is answered, so the answer
    // has to be prepared first.
    driver.AnswerMsgBox(IDYES);
    driver.Click(f.form("Button1"));
    EXPECT_EQ(Take(), (FormEventList{"handler begins", "queued", "box open", "handler ends"}));
    ASSERT_EQ(driver.MsgBoxes().size(), 1u);
    EXPECT_EQ(driver.MsgBoxes()[0].text, "Go on?");
}

TEST_F(FormsTest, CommonDialogKeepsFileNameOnCancelAndRaisesWithCancelError)
{
    Form dlgForm(rt, "Dlg", "Dialog");
    Control& cd = dlgForm.Add(ControlType::CommonDialog, "CommonDialog1");
    cd.SetDialogTitle("Open recipe");
    cd.SetFilter("Recipes (*.mdb)|*.mdb|All files|*.*");
    cd.SetInitDir("/data");
    cd.SetFileName("old.mdb");
    // With no answer prepared, the driver cancels the dialog. The name stays, and the driver still
    // records what the dialog was asked to show.
    cd.ShowOpen();
    EXPECT_EQ(cd.FileName(), "old.mdb");
    ASSERT_EQ(driver.Dialogs().size(), 1u);
    EXPECT_EQ(driver.Dialogs()[0].title, "Open recipe");
    EXPECT_EQ(driver.Dialogs()[0].filter, "Recipes (*.mdb)|*.mdb|All files|*.*");
    EXPECT_EQ(driver.Dialogs()[0].initDir, "/data");
    EXPECT_EQ(driver.Dialogs()[0].fileName, "old.mdb");
    // An answer serves one dialog. The ShowOpen after SetCancelError therefore finds none and is
    // cancelled again, this time with an error.
    driver.AnswerDialog(dcs::ui::CommonDialogAnswer{.fileName = "/data/new.mdb"});
    cd.ShowOpen();
    EXPECT_EQ(cd.FileName(), "/data/new.mdb");
    cd.SetCancelError(true);
    try {
        cd.ShowOpen();
        ADD_FAILURE() << "no error";
    } catch (const FormsError& e) {
        EXPECT_EQ(e.Number(), kErrCancel);
    }
    EXPECT_EQ(cd.FileName(), "/data/new.mdb");
    driver.AnswerDialog(dcs::ui::CommonDialogAnswer{.fontName = "Arial", .fontSize = 12, .fontBold = true});
    cd.ShowFont();
    EXPECT_EQ(cd.Font(), (FontInfo{"Arial", 12, true}));
}

// Turns a raised FormsError into its number, with 0 for no error. An exception of another type
// passes through and fails the calling test.
long ErrorNumberOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const FormsError& e) {
        return e.Number();
    }
    return 0;
}

TEST_F(FormsTest, BadValuesRaiseTheToolkitsErrors)
{
    Form& fm = f.form;
    struct Case {
        const char* what;
        std::function<void()> fn;
        long error;
    };
    // Some rows sit just past a limit: List1 has the entries 0 and 1, so 2 is out; Scroll1 ends at
    // 10, so 11 is out. 40000 does not fit the 16 bits of CInt (at most 32767), and 3000000000
    // does not fit the 32 bits of CLng (at most 2147483647). Text that is no number is a type
    // mismatch, not an overflow.
    const Case cases[] = {
        {"check 3", [&] { fm("Check1").SetValue(3); }, kErrInvalidProperty},
        {"check by name, text", [&] { fm("Check1").Set("Value", _variant_t(u"x")); }, kErrInvalidProperty},
        {"unknown property", [&] { fm("Check1").Set("Colour", _variant_t(1)); }, kErrInvalidProperty},
        {"list index 2", [&] { fm("List1").SetListIndex(2); }, kErrInvalidProperty},
        {"scroll above max", [&] { fm("Scroll1").SetValue(11); }, kErrInvalidProperty},
        {"negative interval", [&] { fm("Timer1").SetInterval(-1); }, kErrInvalidProperty},
        {"window state", [&] { fm.SetWindowState(3); }, kErrInvalidProperty},
        {"List(5)", [&] { (void)fm("List1").List(5); }, kErrInvalidIndex},
        {"TabCaption of a list", [&] { (void)fm("List1").TabCaption(0); }, kErrInvalidIndex},
        {"ItemData(-1)", [&] { (void)fm("List1").ItemData(-1); }, kErrInvalidIndex},
        {"array element", [&] { (void)fm("OptA", 7); }, kErrNoSuchElement},
        {"CInt overflow", [] { CInt(_variant_t(40000.0)); }, kErrOverflow},
        {"CLng overflow", [] { CLng(_variant_t(u"3000000000")); }, kErrOverflow},
        {"CInt text", [] { CInt(_variant_t(u"abc")); }, kErrTypeMismatch},
        {"CDate text", [] { CDate(_variant_t(u"no date")); }, kErrTypeMismatch},
        {"Shell empty", [] { Shell("  "); }, kErrFileNotFound},
        {"Shell missing", [] { Shell("/nonexistent/program -x"); }, kErrFileNotFound},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorNumberOf(c.fn), c.error) << c.what;
    // By name, the right types work.
    fm("Check1").Set("value", _variant_t(1));
    EXPECT_EQ(fm("Check1").Value(), 1);
    // VARIANT_TRUE is -1, yet the option button has to store it as 1.
    fm("OptB", 0).Set("Value", _variant_t(static_cast<short>(VARIANT_TRUE), VT_BOOL));
    EXPECT_EQ(fm("OptB", 0).Value(), 1);
    EXPECT_EQ(static_cast<std::string>(static_cast<_bstr_t>(fm("Text1").Get("Text"))), "a");

    EXPECT_EQ(CInt(_variant_t(2.5)), 2); // half to even
    EXPECT_EQ(CInt(_variant_t(3.5)), 4);
    // Val skips blanks even between digits and stops at the first character that cannot belong to
    // the number, so " 12 34abc" gives 1234. Text that does not start with a number gives 0 and no
    // error, unlike CInt.
    EXPECT_EQ(Val(" 12 34abc"), 1234);
    EXPECT_EQ(Val("&HFF"), 255);
    EXPECT_EQ(Val("x1"), 0);
    EXPECT_EQ(Format(_variant_t(1234.5), "#,##0.00"), "1,234.50");
    EXPECT_EQ(Format(_variant_t(7), "000"), "007");
}

TEST_F(FormsTest, UnloadInsideLoadAndUncaughtErrorsEndTheProgramWithTheErrorBox)
{
    // Show loads the form first, and the handler unloads it during that step, so nothing is left
    // to show and Show raises an error. The empty handler set afterwards lets the later Show
    // succeed.
    f.form.On("", FormEvent::Load, [&](EventArgs&) { f.form.Unload(); });
    EXPECT_EQ(ErrorNumberOf([&] { f.form.Show(); }), kErrUnloadedInLoad);
    EXPECT_FALSE(f.form.IsLoaded());
    f.form.On("", FormEvent::Load, [](EventArgs&) {});

    std::vector<long> ended;
    // With the hook set, the test goes on after an uncaught error and can see its number. The
    // error does not come out of driver.Click: it is caught at the handler's edge, shown in the
    // error box and passed to the hook.
    rt.SetEndHook([&](const FormsError& e) { ended.push_back(e.Number()); });
    f.form.On("Button1", FormEvent::Click, [&](EventArgs&) { f.form("Check1").SetValue(5); });
    f.form.Show();
    driver.Click(f.form("Button1"));
    EXPECT_EQ(ended, std::vector<long>{kErrInvalidProperty});
    ASSERT_EQ(driver.MsgBoxes().size(), 1u);
    EXPECT_EQ(driver.MsgBoxes()[0].text, "Run-time error '380':\n\nInvalid property value");
    EXPECT_EQ(driver.MsgBoxes()[0].type, MB_OK | MB_ICONERROR);

    // An error a handler catches goes no further, and the error object takes it.
    f.form.On("Button1", FormEvent::Click, [&](EventArgs&) {
        ErrObject err;
        try {
            (void)f.form("List1").List(9);
        } catch (const FormsError& e) {
            err.Set(e);
        }
        EXPECT_EQ(err.Number, kErrInvalidIndex);
        EXPECT_EQ(err.Description, "Invalid property array index");
    });
    driver.Click(f.form("Button1"));
    // Still the one entry from the earlier click, so the caught error did not reach the hook.
    EXPECT_EQ(ended.size(), 1u);
}

TEST(FormsShell, EditorGetsThePathAsOneArgument)
{
    dcs::testkit::TempDir dir("forms_shell");
    const std::filesystem::path script = std::filesystem::path(dir.Path()) / "editor";
    const std::filesystem::path out = std::filesystem::path(dir.Path()) / "argv.txt";
    {
        // The block closes the stream before the script is started, as a file still open for
        // writing cannot be executed. The script writes its arguments, one per line, to a
        // temporary name and then renames it, so whoever sees argv.txt sees it complete.
        std::ofstream s(script);
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string() << ".tmp'\nmv '"
          << out.string() << ".tmp' '" << out.string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The started program runs on its own, so this waits up to 500 times 10 ms, 5 s, for its file.
    // Removing the file afterwards makes the next call wait for its own result instead of reading
    // the old one. If no file comes, the list is empty.
    const auto recordedArgs = [&] {
        for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        std::filesystem::remove(out);
        return args;
    };
    // The blanks and the ';' would split this path or start a second command if a shell saw it; it
    // has to arrive as one argument.
    const std::string path = std::string(dir.Path()) + "/my file; rm -rf x.txt";
    EXPECT_GT(OpenInEditor(script.string() + " -x", path), 0);
    EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"-x", path}));
    // Shell splits by the Windows rules, never through a shell: quotes group, ';' and '$' stay.
    EXPECT_GT(Shell(script.string() + " -x \"" + path + "\" $HOME"), 0);
    EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"-x", path, "$HOME"}));
}

} // namespace

namespace
{

// An object of the forms thread whose method (any DISPID) raises a form event, as a COM event
// sink of a forms program does.
class FormsEventSource final : public dcs::com::ComObject<FormsEventSource, IDispatch>
{
  public:
    // CreateObject takes no arguments for the new object, so what Invoke needs is static. A test
    // has to set runtime and onEvent before the first call.
    static inline FormsRuntime* runtime = nullptr;
    static inline std::function<void()> onEvent;
    static inline std::atomic<int> calls{0};
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if (result) VariantInit(result);
        ++calls;
        // Deliver queues the event if a handler is running, so Invoke can return to its caller
        // before onEvent has run. The count is raised first, as the waiting handler takes it as
        // the sign that the call arrived.
        runtime->Deliver(onEvent);
        return S_OK;
    }
};

} // namespace

TEST(FormsThread, ACallFromAnotherApartmentRaisesItsEventAfterTheRunningHandler)
{
    // In a single-threaded apartment, calls from other threads come through this thread's queue,
    // so they get in just when the thread serves it.
    dcs::testkit::ComScope com(COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(com.Result()));
    FormsRuntime rt;
    FormsDriver driver(rt);
    Form form(rt, "Com", "Com");
    form.Add(ControlType::CommandButton, "Button1");
    std::vector<std::string> log;
    DWORD eventThread = 0;
    FormsEventSource::runtime = &rt;
    FormsEventSource::onEvent = [&] {
        eventThread = ::GetCurrentThreadId();
        log.push_back("com event");
    };
    IDispatch* source = nullptr;
    ASSERT_EQ(FormsEventSource::CreateObject(nullptr, IID_IDispatch, reinterpret_cast<void**>(&source)), S_OK);
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                               reinterpret_cast<void**>(&git)),
              S_OK);
    DWORD cookie = 0;
    // An interface pointer must not be used directly from another apartment. The global table
    // gives a cookie instead, which the calling thread exchanges for a proxy of its own.
    ASSERT_EQ(git->RegisterInterfaceInGlobal(source, IID_IDispatch, &cookie), S_OK);

    std::thread caller;
    form.On("Button1", FormEvent::Click, [&](EventArgs&) {
        log.push_back("handler begins");
        const int before = FormsEventSource::calls.load();
        caller = std::thread([&] {
            dcs::testkit::ComScope mta;
            IDispatch* proxy = nullptr;
            if (git->GetInterfaceFromGlobal(cookie, IID_IDispatch, reinterpret_cast<void**>(&proxy)) != S_OK) return;
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            VARIANT r;
            VariantInit(&r);
            // Blocks until the forms thread serves the call, which the loop in the handler below
            // does.
            proxy->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr);
            proxy->Release();
        });
        // The handler waits as in an outgoing call: its thread's queue is served meanwhile.
        for (int i = 0; i < 2000 && FormsEventSource::calls.load() == before; ++i) {
            rt.Serve();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        log.push_back("handler ends");
    });
    form.Show();
    driver.Click(form("Button1"));
    // Joined here and not in the handler: a join there would stop the thread from serving the very
    // call the other one waits for.
    caller.join();
    EXPECT_EQ(log, (std::vector<std::string>{"handler begins", "handler ends", "com event"}));
    EXPECT_EQ(eventThread, ::GetCurrentThreadId());
    git->RevokeInterfaceFromGlobal(cookie);
    git->Release();
    source->Release();
    // The function refers to locals of this test and, being static, would outlive them.
    FormsEventSource::onEvent = nullptr;
}

TEST(FormsRuntimeInfo, AppTakesTheProgramsVersionRecordAndPlace)
{
    const AppInfo app = App();
    EXPECT_EQ(app.EXEName, "dcs_forms_tests");
    // Path comes with backslashes; they are turned round so that the file system can look for the
    // program there.
    std::string native = app.Path;
    std::replace(native.begin(), native.end(), '\\', '/');
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(native) / "dcs_forms_tests")) << app.Path;
    EXPECT_EQ(app.Major, 2);
    EXPECT_EQ(app.Minor, 3);
    // The third number of the version, not the fourth, which is 0 in the record.
    EXPECT_EQ(app.Revision, 4);
    EXPECT_EQ(ScreenInfo::TwipsPerPixelX, 15);
}

TEST(FormsThread, TimersFollowThePlantClockWhenWaitsDo)
{
    // At 20 plant seconds per real second a 1000 ms timer comes every 50 real ms.
    SYSTEMTIME start{};
    start.wYear = 2026;
    start.wMonth = 12;
    start.wDay = 17;
    start.wHour = 6;
    ASSERT_TRUE(dcs::clock::SetClockForTest(start, 20.0));
    dcs::clock::SetWaitsFollowClockForTest(true);
    FormsRuntime rt;
    Form form(rt, "Plant", "Plant");
    form.Add(ControlType::Timer, "Timer1", {.interval = 1000});
    int ticks = 0;
    form.On("Timer1", FormEvent::Timer, [&](EventArgs&) { ++ticks; });
    form.Load();
    const auto begin = std::chrono::steady_clock::now();
    // Two ticks are 2000 plant ms, at 20 to 1 about 100 real ms. The limit of 1000 below leaves
    // room for a slow machine and still excludes a timer running in real time.
    rt.ServeUntil([&] { return ticks >= 2; });
    const auto realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    // Both settings reach beyond this test, so they are put back before the checks.
    dcs::clock::SetWaitsFollowClockForTest(false);
    dcs::clock::ResetClockForTest();
    EXPECT_EQ(ticks, 2);
    EXPECT_LT(realMs, 1000); // not the 2 s of real time
}
