// The forms layer: Basic-style forms and controls, their event rules and their runtime thread.
//
// A program declares each form's controls in code (as a dialog template does): name, optional
// index (a control array), kind and design values. Its logic lives in a plain class that binds
// one handler per event with Form::On. The model keeps all state; a view (forms/qt) only shows
// it and reports user input as the driver (FormsDriver.h) does.
//
// Sizes and positions are in twips (15 per pixel, Screen.TwipsPerPixelX/Y).
//
// Errors are raised as FormsError carrying the toolkit's numbers: 380 an invalid property value,
// 381 an invalid list index, 340 a control array element that does not exist, 364 a form that
// was unloaded inside its own Load, 5 an invalid call (focus on a control that cannot take it).
//
// Threads: every form belongs to the forms thread (the thread that made the FormsRuntime). Work
// from other threads comes in through FormsRuntime::Post; COM calls and DDE callbacks arrive on
// the forms thread through its platform queue and hand their events to FormsRuntime::Deliver.
// Handlers never nest: an event delivered while a handler runs waits in the runtime's queue and
// runs after that handler, unless the handler is inside DoEvents, a message box or a modal Show.
// Events that a handler's own code causes (a Value it sets, a focus it moves, an Unload it calls)
// run at once, inside the statement, as the toolkit does.
#pragma once

#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/WinTypes.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dcs::forms
{

class Control;
class Form;
class FormsRuntime;

// --- errors --------------------------------------------------------------------------------------

constexpr long kErrInvalidCall = 5;
constexpr long kErrOverflow = 6;
constexpr long kErrTypeMismatch = 13;
constexpr long kErrFileNotFound = 53;
constexpr long kErrNoSuchElement = 340;
constexpr long kErrUnloadedInLoad = 364;
constexpr long kErrInvalidProperty = 380;
constexpr long kErrInvalidIndex = 381;
constexpr long kErrCancel = 32755; // a common dialog cancelled with CancelError set

// The toolkit's text of an error number ("Invalid property value"); "Application-defined or
// object-defined error" for numbers it does not know.
std::string ErrorText(long number);

class FormsError : public std::runtime_error
{
  public:
    FormsError(long number, std::string description = {}, std::string source = {}, long helpContext = 0);
    long Number() const { return number_; }
    const std::string& Description() const { return description_; }
    const std::string& Source() const { return source_; }
    long HelpContext() const { return helpContext_; }

  private:
    long number_;
    std::string description_;
    std::string source_;
    long helpContext_;
};

// Raises error number (its standard text unless a description is given).
[[noreturn]] void Raise(long number, const std::string& source = {}, const std::string& description = {});

// --- kinds, events, the event rules --------------------------------------------------------------

enum class ControlType {
    Label,
    TextBox,
    CommandButton,
    CheckBox,     // Value 0 unchecked, 1 checked, 2 grayed
    OptionButton, // Value 0/1; one per container is set
    ComboBox,     // Style 0 editable, 2 list only
    ListBox,      // Style 0 plain, 1 with check boxes (Selected is the check)
    Frame,        // a container
    SSTab,        // a container of tabs; Tab is the current one
    Timer,
    VScrollBar,
    Line,
    Menu,
    CommonDialog,
};

enum class FormEvent {
    Click,
    DblClick,
    Change,
    GotFocus,
    LostFocus,
    ItemCheck, // a list box's check box, by the user (index in EventArgs::item)
    Timer,
    Load,
    Activate,
    Resize,
    QueryUnload, // EventArgs::cancel, EventArgs::unloadMode
    Unload,      // EventArgs::cancel
};

const char* EventName(FormEvent event);

// The property changes that fire an event. A change only counts when the new value differs from
// the old one: setting the value a control already has fires nothing. An option button fires
// Click only when it becomes set; the buttons it clears in its container fire nothing. Changes by
// code and by the user follow the same rules.
struct EventRule {
    ControlType type;
    const char* property;
    FormEvent fires;
};
inline constexpr EventRule kEventRules[] = {
    {ControlType::CheckBox, "Value", FormEvent::Click},
    {ControlType::OptionButton, "Value", FormEvent::Click},
    {ControlType::ComboBox, "ListIndex", FormEvent::Click},
    {ControlType::ListBox, "ListIndex", FormEvent::Click},
    {ControlType::TextBox, "Text", FormEvent::Change},
    {ControlType::ComboBox, "Text", FormEvent::Change}, // editable combo box only
    {ControlType::VScrollBar, "Value", FormEvent::Change},
};
// The event a change of property fires for type, if any (names compared without regard to case).
const EventRule* FindEventRule(ControlType type, std::string_view property);

// Moving the focus fires LostFocus of the control that had it, then GotFocus of the new one. A
// click on a control that takes the focus moves the focus first, then fires Click.
bool TakesFocus(ControlType type);

// QueryUnload's UnloadMode.
constexpr int vbFormControlMenu = 0; // the close box (also WM_CLOSE from another process)
constexpr int vbFormCode = 1;        // Unload in code
constexpr int vbAppWindows = 2;
constexpr int vbAppTaskManager = 3;

constexpr int vbNormal = 0;
constexpr int vbMinimized = 1;
constexpr int vbMaximized = 2;

// --- controls ------------------------------------------------------------------------------------

struct FontInfo {
    std::string name = "MS Sans Serif";
    double size = 8.25;
    bool bold = false;
    bool operator==(const FontInfo&) const = default;
};

struct ListEntry {
    std::string text;
    long itemData = 0;
    bool selected = false;
};

// A control's design values (what Unload resets it to). Only the fields that make sense for the
// kind are used.
struct ControlProps {
    std::string caption; // Caption; the Text of a text box or combo box
    int value = 0;       // CheckBox, OptionButton, VScrollBar
    bool enabled = true;
    bool visible = true;
    int left = 0, top = 0, width = 1215, height = 375;
    int style = 0; // ComboBox 0 editable / 2 list; ListBox 0 plain / 1 check boxes
    std::vector<ListEntry> list;
    int listIndex = -1;
    int tab = 0, tabs = 1;                // SSTab: current tab and number of tabs
    std::vector<std::string> tabCaptions; // SSTab: captions by tab ("Tab n" where none)
    int min = 0, max = 32767, smallChange = 1, largeChange = 1;
    int interval = 0; // Timer, milliseconds
    long backColor = 0x8000000F;
    FontInfo font;
    int mousePointer = 0;
    std::string toolTipText;
    std::string container; // name of the Frame or SSTab it sits in ("" the form)
    int containerIndex = -1;
    int containerTab = 0; // the SSTab page it sits on
    // CommonDialog
    std::string dialogTitle, filter, initDir, fileName;
    int filterIndex = 1;
    bool cancelError = false;
};

class Control
{
  public:
    Control(Form& form, ControlType type, std::string name, int index, ControlProps design);
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    Form& Parent() const { return form_; }
    ControlType Type() const { return type_; }
    const std::string& Name() const { return name_; }
    int Index() const { return index_; } // -1: not in a control array
    // "Name" or "Name(3)": the view's objectName.
    std::string Key() const;
    Control* Container() const;
    const ControlProps& Design() const { return design_; }

    std::string Caption() const;
    void SetCaption(const std::string& text);
    std::string Text() const;
    void SetText(const std::string& text);
    int Value() const;
    void SetValue(int value);
    bool Enabled() const;
    void SetEnabled(bool enabled);
    bool Visible() const;
    void SetVisible(bool visible);
    int Left() const;
    int Top() const;
    int Width() const;
    int Height() const;
    void Move(int left, int top, int width, int height);
    int Style() const { return design_.style; }

    // Lists (ComboBox, ListBox).
    int ListIndex() const;
    void SetListIndex(int index);
    int ListCount() const;
    std::string List(int index) const;
    void SetList(int index, const std::string& text);
    void AddItem(const std::string& text, int index = -1);
    void RemoveItem(int index);
    void Clear();
    long ItemData(int index) const;
    void SetItemData(int index, long data);
    bool Selected(int index) const;
    void SetSelected(int index, bool selected);

    int Tab() const;
    void SetTab(int tab);
    std::string TabCaption(int tab) const;
    void SetTabCaption(int tab, const std::string& caption);
    int Min() const;
    void SetMin(int min);
    int Max() const;
    void SetMax(int max);
    int Interval() const;
    void SetInterval(int ms);
    long BackColor() const;
    void SetBackColor(long color);
    FontInfo Font() const;
    void SetFont(const FontInfo& font);
    int MousePointer() const;
    void SetMousePointer(int pointer);
    std::string ToolTipText() const;
    void SetToolTipText(const std::string& text);

    // CommonDialog: the file dialog and the font dialog through the process's common dialog
    // sink (platform/ui/CommonDialog.h). A cancel keeps FileName and the font, and raises 32755
    // when CancelError is set.
    std::string DialogTitle() const;
    void SetDialogTitle(const std::string& title);
    std::string Filter() const;
    void SetFilter(const std::string& filter);
    std::string InitDir() const;
    void SetInitDir(const std::string& dir);
    std::string FileName() const;
    void SetFileName(const std::string& name);
    bool CancelError() const;
    void SetCancelError(bool on);
    void ShowOpen();
    void ShowSave();
    void ShowFont();

    // Focus and the toolkit's own Click of a control (a button's Click in code: Value = True).
    void SetFocus();

    // A property by name (case does not matter) as VARIANT; an unknown name or a value of the
    // wrong type raises 380.
    _variant_t Get(std::string_view property) const;
    void Set(std::string_view property, const _variant_t& value);

    // The state as the view shows it.
    const ControlProps& State() const { return state_; }

  private:
    friend class Form;
    friend class FormsRuntime;
    void Use() const; // loads the form on first use
    void Fire(FormEvent event, int item = -1);
    void ShowFileDialog(bool save);
    void ChangedByView();

    Form& form_;
    ControlType type_;
    std::string name_;
    int index_;
    ControlProps design_;
    ControlProps state_;
    // Timer bookkeeping (milliseconds of the runtime's timer clock).
    std::int64_t timerDue_ = 0;
};

// --- forms ---------------------------------------------------------------------------------------

struct EventArgs {
    Control* control = nullptr; // nullptr: the form's own event
    int index = -1;             // the control's index in its array
    int item = -1;              // ItemCheck: the list entry
    int cancel = 0;             // QueryUnload, Unload: set non-zero to keep the form
    int unloadMode = vbFormCode;
};
using EventHandler = std::function<void(EventArgs&)>;

// What a view needs to know of a form; the view registers itself with Form::SetObserver.
class FormObserver
{
  public:
    virtual ~FormObserver() = default;
    virtual void FormLoaded(Form&) {}
    virtual void FormShown(Form&) {}
    virtual void FormHidden(Form&) {}
    virtual void FormUnloaded(Form&) {}
    virtual void FormChanged(Form&) {}       // caption, size, window state
    virtual void ControlChanged(Control&) {} // any property of a control
    virtual void FocusChanged(Form&, Control*) {}
    virtual void FormDestroyed(Form&) {} // the form goes away before its observer
};

class Form
{
  public:
    // width and height in twips.
    Form(FormsRuntime& runtime, std::string name, std::string caption, int width = 4800, int height = 3600);
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    virtual ~Form();

    FormsRuntime& Runtime() const { return runtime_; }
    const std::string& Name() const { return name_; }

    // Declaring controls (before the form is first used). index -1: a single control.
    Control& Add(ControlType type, const std::string& name, ControlProps design = {}, int index = -1);

    // Binding handlers: control name ("" for the form's own events) and event; a control array
    // shares one handler, which sees the index. A later binding replaces the earlier one.
    void On(const std::string& control, FormEvent event, EventHandler handler);

    // Using controls: loads the form. An unknown name or array element raises 340.
    Control& operator()(const std::string& name, int index = -1);
    bool Has(const std::string& name, int index = -1) const;
    // Every declared control, in declaration order (the tab order).
    const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }
    // The indexes of a control array, ascending.
    std::vector<int> Indexes(const std::string& name) const;

    std::string Caption() const { return caption_; }
    void SetCaption(const std::string& caption);
    int Width() const { return width_; }
    int Height() const { return height_; }
    void Resize(int width, int height); // fires Resize
    int WindowState() const { return windowState_; }
    void SetWindowState(int state); // 0..2, else 380; fires Resize

    // Lifecycle. Load fires Load once (until the next Unload). Show loads, shows and fires
    // Activate; a modal Show then serves the forms thread until the form is hidden or unloaded.
    // Unload fires QueryUnload and Unload (either may cancel: the form stays, false), hides the
    // form and resets every control to its design values; the class's own fields stay.
    void Load();
    void Show(bool modal = false);
    void Hide();
    bool Unload(int unloadMode = vbFormCode);
    bool IsLoaded() const { return loaded_; }
    bool IsVisible() const { return visible_; }
    bool IsModal() const { return modal_; }

    Control* ActiveControl() const { return active_; }
    // Fires a control's event that no property change causes (a click on a label, the check box
    // of a list entry).
    void FireUserEvent(Control& control, FormEvent event, int item = -1);

    void SetObserver(FormObserver* observer) { observer_ = observer; }
    FormObserver* Observer() const { return observer_; }

  private:
    friend class Control;
    friend class FormsRuntime;
    void EnsureLoaded();
    void Fire(Control* control, FormEvent event, EventArgs& args);
    void MoveFocus(Control* to);
    void ResetControls();
    Control* Find(const std::string& name, int index) const;

    FormsRuntime& runtime_;
    std::string name_;
    std::string caption_, designCaption_;
    int width_, height_, designWidth_, designHeight_;
    int windowState_ = vbNormal;
    std::vector<std::unique_ptr<Control>> controls_;
    struct Binding {
        std::string control;
        FormEvent event;
        EventHandler handler;
    };
    std::vector<Binding> bindings_;
    bool loaded_ = false;
    bool loading_ = false;
    bool unloadInLoad_ = false;
    bool visible_ = false;
    bool modal_ = false;
    Control* active_ = nullptr;
    FormObserver* observer_ = nullptr;
};

// --- the forms thread ----------------------------------------------------------------------------

class FormsRuntime
{
  public:
    // Made on the forms thread (the Qt application's thread when there is a view), which must be
    // an apartment thread with a message queue; makes the queue if it has none.
    FormsRuntime();
    ~FormsRuntime();
    FormsRuntime(const FormsRuntime&) = delete;
    FormsRuntime& operator=(const FormsRuntime&) = delete;

    DWORD ThreadId() const { return threadId_; }

    // Queues fn to run on the forms thread, from any thread; it runs as a delivered event.
    void Post(std::function<void()> fn);
    // Runs an event from outside (user input, COM call, DDE callback, timer): at once when no
    // handler runs (or the running one waits in DoEvents, a message box or a modal Show),
    // otherwise after the running handler. Forms thread only.
    void Deliver(std::function<void()> fn);

    // Serves the forms thread once without waiting: its platform queue, the posted work and the
    // due timers. False when WM_QUIT came (its code in *pExitCode). The program's loop
    // (RunPumpedMessageLoop) calls it as its pump.
    bool Serve(int* pExitCode = nullptr);
    // Serves the forms thread until done() (checked after each round), waiting briefly between
    // rounds: the modal loop of Show and of a view's boxes.
    void ServeUntil(const std::function<bool()>& done);
    // A view's own events (input, painting), served by DoEvents and the modal loops: pump(waitMs)
    // handles what is pending, waiting at most waitMs for more. Without one the modal loops wait
    // on the platform queue.
    void SetViewPump(std::function<void(int waitMs)> pump) { viewPump_ = std::move(pump); }
    // DoEvents: serves the forms thread once, also inside a handler.
    void DoEvents();
    // Marks a stretch (a message box, a modal dialog of the view) in which queued events may run
    // inside the running handler.
    class OpenForEvents
    {
      public:
        explicit OpenForEvents(FormsRuntime& runtime);
        ~OpenForEvents();
        OpenForEvents(const OpenForEvents&) = delete;
        OpenForEvents& operator=(const OpenForEvents&) = delete;

      private:
        FormsRuntime& runtime_;
    };
    bool InHandler() const { return depth_ > 0; }

    // Timers follow the platform's timer rule: real milliseconds, plant milliseconds under
    // SetWaitsFollowClockForTest; a timer late by several periods fires once. Under manual
    // timers (the test driver) only AdvanceTimers moves their clock; it fires every period that
    // falls within ms, in order.
    void SetManualTimers(bool manual);
    void AdvanceTimers(std::int64_t ms);

    // An error no handler caught: shows the toolkit's run-time error box and ends the program
    // through the end hook (default: exit status 1). Tests set a hook that records instead.
    void SetEndHook(std::function<void(const FormsError&)> hook);
    void ReportUncaught(const FormsError& error);

    const std::vector<Form*>& Forms() const { return forms_; }
    // The program's name for boxes (App.Title); EXEName unless set.
    std::string Title() const;
    void SetTitle(const std::string& title) { title_ = title; }

    // The runtime of the calling thread (nullptr: none).
    static FormsRuntime* Current();

  private:
    friend class Form;
    friend class Control;
    void RunHandler(const std::function<void()>& fn, bool external);
    void RunQueued();
    void ServeTimers();
    std::int64_t TimerNowMs() const;
    void ScheduleTimer(Control& timer);
    bool MayRunNow() const;

    DWORD threadId_;
    std::vector<Form*> forms_;
    int depth_ = 0;
    std::vector<int> open_; // handler depths at which queued events may run
    std::deque<std::function<void()>> queued_;
    std::shared_ptr<FormsRuntime*> self_; // cleared when the runtime goes: late posts are dropped
    std::function<void(int)> viewPump_;
    bool manualTimers_ = false;
    std::int64_t manualNow_ = 0;
    std::function<void(const FormsError&)> endHook_;
    std::string title_;
};

} // namespace dcs::forms
