/*
 * Keeps forms and controls as plain state and runs the program's event handlers for them. Using a
 * control loads its form on first touch; a setter checks the value, stores it, tells the form's
 * observer and, where a change has an event, fires it through the form's bindings. Events from
 * outside come in through Post and Deliver, which run them at once or queue them, depending on the
 * runtime's handler depth and its stack of open waits. Timers are polled by the same serving loop.
 * Unload puts the design values back, so the next Load starts afresh.
 */
#include "platform/ui/forms/Forms.h"

#include "platform/base/Text.h"
#include "platform/oleaut/Clock.h"
#include "platform/ui/CommonDialog.h"
#include "platform/ui/WinUser.h"
#include "platform/win/MessagePump.h"
#include "platform/win/Messages.h"
#include "platform/win/Paths.h"
#include "platform/win/Threads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace dcs::forms
{

namespace
{

// Names are compared byte by byte without regard to case. The casts are needed because tolower is
// undefined for negative char values.
bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsList(ControlType t)
{
    return t == ControlType::ComboBox || t == ControlType::ListBox;
}

bool HasText(ControlType t)
{
    return t == ControlType::TextBox || t == ControlType::ComboBox;
}

// Set by the runtime's constructor on its own thread, so Current() gives null on a thread that has
// made no runtime.
thread_local FormsRuntime* tCurrentRuntime = nullptr;

} // namespace

// --- errors --------------------------------------------------------------------------------------

std::string ErrorText(long number)
{
    switch (number) {
    case kErrInvalidCall:
        return "Invalid procedure call or argument";
    case kErrOverflow:
        return "Overflow";
    case kErrTypeMismatch:
        return "Type mismatch";
    case kErrFileNotFound:
        return "File not found";
    case kErrNoSuchElement:
        return "Control array element doesn't exist";
    case kErrUnloadedInLoad:
        return "Object was unloaded";
    case kErrInvalidProperty:
        return "Invalid property value";
    case kErrInvalidIndex:
        return "Invalid property array index";
    case kErrCancel:
        return "Cancel was selected.";
    default:
        return "Application-defined or object-defined error";
    }
}

// The base class is built first and has to copy description, because the member initialised after
// it moves the text away. An empty description is replaced by the standard text for the number in
// both places.
FormsError::FormsError(long number, std::string description, std::string source, long helpContext)
    : std::runtime_error(description.empty() ? ErrorText(number) : description), number_(number),
      description_(description.empty() ? ErrorText(number) : std::move(description)), source_(std::move(source)),
      helpContext_(helpContext)
{
}

void Raise(long number, const std::string& source, const std::string& description)
{
    throw FormsError(number, description, source);
}

// --- rules ---------------------------------------------------------------------------------------

const char* EventName(FormEvent event)
{
    switch (event) {
    case FormEvent::Click:
        return "Click";
    case FormEvent::DblClick:
        return "DblClick";
    case FormEvent::Change:
        return "Change";
    case FormEvent::GotFocus:
        return "GotFocus";
    case FormEvent::LostFocus:
        return "LostFocus";
    case FormEvent::ItemCheck:
        return "ItemCheck";
    case FormEvent::Timer:
        return "Timer";
    case FormEvent::Load:
        return "Load";
    case FormEvent::Activate:
        return "Activate";
    case FormEvent::Resize:
        return "Resize";
    case FormEvent::QueryUnload:
        return "QueryUnload";
    case FormEvent::Unload:
        return "Unload";
    }
    return "?";
}

const EventRule* FindEventRule(ControlType type, std::string_view property)
{
    for (const EventRule& r : kEventRules)
        if (r.type == type && SameName(r.property, property)) return &r;
    return nullptr;
}

// Decides both which controls SetFocus accepts and which one Show may pick for the first focus.
bool TakesFocus(ControlType type)
{
    switch (type) {
    case ControlType::TextBox:
    case ControlType::CommandButton:
    case ControlType::CheckBox:
    case ControlType::OptionButton:
    case ControlType::ComboBox:
    case ControlType::ListBox:
    case ControlType::SSTab:
    case ControlType::VScrollBar:
        return true;
    default:
        return false;
    }
}

// --- controls ------------------------------------------------------------------------------------

Control::Control(Form& form, ControlType type, std::string name, int index, ControlProps design)
    : form_(form), type_(type), name_(std::move(name)), index_(index), design_(std::move(design)), state_(design_)
{
}

// An element of a control array carries its index, as in "Name(2)"; an index below 0 marks a
// control that belongs to no array.
std::string Control::Key() const
{
    return index_ < 0 ? name_ : name_ + "(" + std::to_string(index_) + ")";
}

// Looks the container up by name on each call. The result is null for a control placed directly on
// the form and for a container name the form does not know.
Control* Control::Container() const
{
    if (design_.container.empty()) return nullptr;
    return form_.Find(design_.container, design_.containerIndex);
}

// Called first by the property methods, so that even reading a property loads the form and may run
// its Load handler. While that handler runs, EnsureLoaded does nothing, so it can use its own
// controls.
void Control::Use() const
{
    form_.EnsureLoaded();
}

// The observer hears of the change before the handler runs, so a view can already show the new
// state if the handler opens a dialog. Without a bound handler the form's Fire does nothing.
void Control::Fire(FormEvent event, int item)
{
    EventArgs args;
    args.control = this;
    args.index = index_;
    args.item = item;
    if (form_.observer_) form_.observer_->ControlChanged(*this);
    form_.Fire(this, event, args);
}

// Tells the observer about a change that raises no event.
void Control::ChangedByView()
{
    if (form_.observer_) form_.observer_->ControlChanged(*this);
}

std::string Control::Caption() const
{
    Use();
    return state_.caption;
}

// Caption and text share one field. For a text box or combo box the call goes to SetText, so that
// Change fires and the list rules apply.
void Control::SetCaption(const std::string& text)
{
    Use();
    if (HasText(type_)) return SetText(text);
    state_.caption = text;
    ChangedByView();
}

std::string Control::Text() const
{
    Use();
    // A list-only control has no text of its own: its text is that of the chosen entry, or empty
    // when none is chosen.
    if (IsList(type_) && (type_ == ControlType::ListBox || state_.style == 2))
        return state_.listIndex >= 0 ? state_.list[static_cast<size_t>(state_.listIndex)].text : std::string();
    return state_.caption;
}

void Control::SetText(const std::string& text)
{
    Use();
    if (type_ == ControlType::ListBox || (type_ == ControlType::ComboBox && state_.style == 2)) {
        // A list-only control takes a text it holds: it selects that entry.
        for (size_t i = 0; i < state_.list.size(); ++i)
            if (SameName(state_.list[i].text, text)) return SetListIndex(static_cast<int>(i));
        // Reached when no entry has an empty text: an empty text then clears the choice, while any
        // other unknown text raises.
        if (text.empty()) return SetListIndex(-1);
        Raise(kErrInvalidProperty, name_);
    }
    // An unchanged text fires nothing, so a Change handler that writes the same text back does not
    // call itself again.
    if (state_.caption == text) return;
    state_.caption = text;
    if (HasText(type_))
        Fire(FormEvent::Change);
    else
        ChangedByView();
}

int Control::Value() const
{
    Use();
    return state_.value;
}

// Checks the value by control type, stores it and fires the matching event; an unchanged value
// fires nothing. A command button stores no value at all and treats a nonzero one as a click.
void Control::SetValue(int value)
{
    Use();
    switch (type_) {
    case ControlType::CheckBox:
        if (value < 0 || value > 2) Raise(kErrInvalidProperty, name_);
        break;
    case ControlType::OptionButton:
        value = value != 0 ? 1 : 0; // True (-1) and 1 both set it
        break;
    case ControlType::VScrollBar:
        // Min may be larger than Max, so the bounds are sorted first: Min 100 with Max 0 accepts 0
        // to 100.
        if (value < std::min(state_.min, state_.max) || value > std::max(state_.min, state_.max))
            Raise(kErrInvalidProperty, name_);
        break;
    case ControlType::CommandButton:
        // Value = True on a button runs its Click.
        if (value != 0) Fire(FormEvent::Click);
        return;
    default:
        Raise(kErrInvalidProperty, name_);
    }
    if (state_.value == value) return;
    state_.value = value;
    if (type_ == ControlType::OptionButton) {
        // Clearing an option button is silent; only setting one fires Click. The others in its
        // group are cleared before that, so the handler finds this button as the one that is set.
        if (value == 0) return ChangedByView();
        // The buttons of the same container are cleared silently.
        for (auto& c : form_.controls_)
            if (c.get() != this && c->type_ == ControlType::OptionButton && c->state_.value != 0 &&
                SameName(c->design_.container, design_.container) &&
                c->design_.containerIndex == design_.containerIndex) {
                c->state_.value = 0;
                c->ChangedByView();
            }
        return Fire(FormEvent::Click);
    }
    Fire(type_ == ControlType::CheckBox ? FormEvent::Click : FormEvent::Change);
}

bool Control::Enabled() const
{
    Use();
    return state_.enabled;
}

void Control::SetEnabled(bool enabled)
{
    Use();
    if (state_.enabled == enabled) return;
    state_.enabled = enabled;
    // Both switching on and switching off restart the period, so a timer enabled again waits its
    // full interval before the first event.
    if (type_ == ControlType::Timer) form_.runtime_.ScheduleTimer(*this);
    ChangedByView();
}

bool Control::Visible() const
{
    Use();
    return state_.visible;
}

void Control::SetVisible(bool visible)
{
    Use();
    state_.visible = visible;
    ChangedByView();
}

int Control::Left() const
{
    Use();
    return state_.left;
}
int Control::Top() const
{
    Use();
    return state_.top;
}
int Control::Width() const
{
    Use();
    return state_.width;
}
int Control::Height() const
{
    Use();
    return state_.height;
}

void Control::Move(int left, int top, int width, int height)
{
    Use();
    // Checked before anything is stored, so a refused move leaves the old position and size.
    // Negative left and top values are allowed.
    if (width < 0 || height < 0) Raise(kErrInvalidProperty, name_);
    state_.left = left;
    state_.top = top;
    state_.width = width;
    state_.height = height;
    ChangedByView();
}

int Control::ListIndex() const
{
    Use();
    return state_.listIndex;
}

void Control::SetListIndex(int index)
{
    Use();
    // -1 is valid and means that no entry is chosen.
    if (!IsList(type_) || index < -1 || index >= static_cast<int>(state_.list.size()))
        Raise(kErrInvalidProperty, name_);
    if (state_.listIndex == index) return;
    state_.listIndex = index;
    // An editable combo box shows the chosen entry as its text without a Change.
    if (type_ == ControlType::ComboBox && index >= 0) state_.caption = state_.list[static_cast<size_t>(index)].text;
    Fire(FormEvent::Click);
}

int Control::ListCount() const
{
    Use();
    return static_cast<int>(state_.list.size());
}

std::string Control::List(int index) const
{
    Use();
    if (!IsList(type_)) Raise(kErrInvalidProperty, name_);
    // Reading past the end gives "" as the toolkit does; a negative index other than -1 is an error.
    if (index < -1) Raise(kErrInvalidIndex, name_);
    if (index == -1) return Text();
    if (index >= static_cast<int>(state_.list.size())) Raise(kErrInvalidIndex, name_);
    return state_.list[static_cast<size_t>(index)].text;
}

void Control::SetList(int index, const std::string& text)
{
    Use();
    if (!IsList(type_)) Raise(kErrInvalidProperty, name_);
    if (index < 0 || index >= static_cast<int>(state_.list.size())) Raise(kErrInvalidIndex, name_);
    state_.list[static_cast<size_t>(index)].text = text;
    ChangedByView();
}

void Control::AddItem(const std::string& text, int index)
{
    Use();
    if (!IsList(type_)) Raise(kErrInvalidProperty, name_);
    if (index < -1 || index > static_cast<int>(state_.list.size())) Raise(kErrInvalidCall, name_);
    if (index == -1) index = static_cast<int>(state_.list.size());
    // An index equal to the count appends, as -1 does.
    state_.list.insert(state_.list.begin() + index, ListEntry{text});
    // Keeps the same entry chosen: with entry 1 chosen, inserting at 0 moves the choice to 2. No
    // Click fires, since the choice itself did not change.
    if (state_.listIndex >= index) ++state_.listIndex;
    ChangedByView();
}

void Control::RemoveItem(int index)
{
    Use();
    if (!IsList(type_)) Raise(kErrInvalidProperty, name_);
    if (index < 0 || index >= static_cast<int>(state_.list.size())) Raise(kErrInvalidCall, name_);
    state_.list.erase(state_.list.begin() + index);
    // Removing the chosen entry leaves none chosen; removing one before it shifts the index down
    // by one. Neither fires Click, and an editable combo box keeps its text.
    if (state_.listIndex == index)
        state_.listIndex = -1;
    else if (state_.listIndex > index)
        --state_.listIndex;
    ChangedByView();
}

void Control::Clear()
{
    Use();
    if (!IsList(type_)) Raise(kErrInvalidProperty, name_);
    state_.list.clear();
    state_.listIndex = -1;
    // An editable combo box keeps what was typed when its list is emptied; a list-only one loses
    // its text.
    if (type_ == ControlType::ComboBox && state_.style == 2) state_.caption.clear();
    ChangedByView();
}

long Control::ItemData(int index) const
{
    Use();
    if (!IsList(type_) || index < 0 || index >= static_cast<int>(state_.list.size())) Raise(kErrInvalidIndex, name_);
    return state_.list[static_cast<size_t>(index)].itemData;
}

void Control::SetItemData(int index, long data)
{
    Use();
    if (!IsList(type_) || index < 0 || index >= static_cast<int>(state_.list.size())) Raise(kErrInvalidIndex, name_);
    state_.list[static_cast<size_t>(index)].itemData = data;
}

bool Control::Selected(int index) const
{
    Use();
    if (type_ != ControlType::ListBox || index < 0 || index >= static_cast<int>(state_.list.size()))
        Raise(kErrInvalidIndex, name_);
    return state_.list[static_cast<size_t>(index)].selected;
}

// Marks one list box entry, apart from the chosen index. Setting it from code tells the observer
// but fires no ItemCheck.
void Control::SetSelected(int index, bool selected)
{
    Use();
    if (type_ != ControlType::ListBox || index < 0 || index >= static_cast<int>(state_.list.size()))
        Raise(kErrInvalidIndex, name_);
    ListEntry& e = state_.list[static_cast<size_t>(index)];
    if (e.selected == selected) return;
    e.selected = selected;
    ChangedByView();
}

int Control::Tab() const
{
    Use();
    return state_.tab;
}

void Control::SetTab(int tab)
{
    Use();
    if (type_ != ControlType::SSTab || tab < 0 || tab >= state_.tabs) Raise(kErrInvalidProperty, name_);
    if (state_.tab == tab) return;
    state_.tab = tab;
    Fire(FormEvent::Click);
}

// A tab with no stored caption gets a default counted from 0, so the first one reads "Tab 0".
std::string Control::TabCaption(int tab) const
{
    Use();
    if (type_ != ControlType::SSTab || tab < 0 || tab >= state_.tabs) Raise(kErrInvalidIndex, name_);
    const size_t i = static_cast<size_t>(tab);
    return i < state_.tabCaptions.size() ? state_.tabCaptions[i] : "Tab " + std::to_string(tab);
}

void Control::SetTabCaption(int tab, const std::string& caption)
{
    Use();
    if (type_ != ControlType::SSTab || tab < 0 || tab >= state_.tabs) Raise(kErrInvalidIndex, name_);
    const size_t i = static_cast<size_t>(tab);
    if (state_.tabCaptions.size() <= i) state_.tabCaptions.resize(i + 1);
    // Growing the list creates empty captions below this tab, which TabCaption would return as
    // they are. Naming tab 2 first therefore stores "Tab 0" and "Tab 1" in front of it.
    for (size_t k = 0; k < i; ++k)
        if (state_.tabCaptions[k].empty()) state_.tabCaptions[k] = "Tab " + std::to_string(k);
    state_.tabCaptions[i] = caption;
    ChangedByView();
}

int Control::Min() const
{
    Use();
    return state_.min;
}
void Control::SetMin(int min)
{
    Use();
    // The limits are those of a 16-bit integer, so the cast to short in Get loses nothing.
    if (type_ != ControlType::VScrollBar || min < -32768 || min > 32767) Raise(kErrInvalidProperty, name_);
    state_.min = min;
    ChangedByView();
}
int Control::Max() const
{
    Use();
    return state_.max;
}
void Control::SetMax(int max)
{
    Use();
    if (type_ != ControlType::VScrollBar || max < -32768 || max > 32767) Raise(kErrInvalidProperty, name_);
    state_.max = max;
    ChangedByView();
}

int Control::Interval() const
{
    Use();
    return state_.interval;
}

void Control::SetInterval(int ms)
{
    Use();
    // 0 is allowed and stops the timer, because ServeTimers skips intervals that are not positive.
    // A new interval starts a full period from now.
    if (type_ != ControlType::Timer || ms < 0 || ms > 65535) Raise(kErrInvalidProperty, name_);
    if (state_.interval == ms) return;
    state_.interval = ms;
    form_.runtime_.ScheduleTimer(*this);
}

long Control::BackColor() const
{
    Use();
    return state_.backColor;
}
void Control::SetBackColor(long color)
{
    Use();
    // An RGB value or a system colour (0x80000000 + index).
    if (color < 0 || (color > 0xFFFFFF && (color < 0x80000000L || color > 0x80000018L)))
        Raise(kErrInvalidProperty, name_);
    state_.backColor = color;
    ChangedByView();
}

FontInfo Control::Font() const
{
    Use();
    return state_.font;
}
void Control::SetFont(const FontInfo& font)
{
    Use();
    if (font.name.empty() || font.size <= 0 || font.size > 2048) Raise(kErrInvalidProperty, name_);
    state_.font = font;
    ChangedByView();
}

int Control::MousePointer() const
{
    Use();
    return state_.mousePointer;
}
void Control::SetMousePointer(int pointer)
{
    Use();
    if ((pointer < 0 || pointer > 15) && pointer != 99) Raise(kErrInvalidProperty, name_);
    state_.mousePointer = pointer;
    ChangedByView();
}

std::string Control::ToolTipText() const
{
    Use();
    return state_.toolTipText;
}
void Control::SetToolTipText(const std::string& text)
{
    Use();
    state_.toolTipText = text;
    ChangedByView();
}

std::string Control::DialogTitle() const
{
    Use();
    return state_.dialogTitle;
}
void Control::SetDialogTitle(const std::string& title)
{
    Use();
    state_.dialogTitle = title;
}
std::string Control::Filter() const
{
    Use();
    return state_.filter;
}
void Control::SetFilter(const std::string& filter)
{
    Use();
    // Text and pattern come in pairs.
    if (!filter.empty() && std::count(filter.begin(), filter.end(), '|') % 2 == 0) Raise(kErrInvalidProperty, name_);
    state_.filter = filter;
}
std::string Control::InitDir() const
{
    Use();
    return state_.initDir;
}
void Control::SetInitDir(const std::string& dir)
{
    Use();
    state_.initDir = dir;
}
std::string Control::FileName() const
{
    Use();
    return state_.fileName;
}
void Control::SetFileName(const std::string& name)
{
    Use();
    state_.fileName = name;
}
bool Control::CancelError() const
{
    Use();
    return state_.cancelError;
}
void Control::SetCancelError(bool on)
{
    Use();
    state_.cancelError = on;
}

// Fills a request from the control's state, shows the dialog and writes the chosen name and filter
// back. Cancelling changes nothing in the state; it raises kErrCancel when CancelError is on and
// returns quietly otherwise.
void Control::ShowFileDialog(bool save)
{
    Use();
    if (type_ != ControlType::CommonDialog) Raise(kErrInvalidCall, name_);
    dcs::ui::CommonDialogRequest r;
    r.kind = save ? dcs::ui::CommonDialogKind::Save : dcs::ui::CommonDialogKind::Open;
    r.title = state_.dialogTitle;
    r.filter = state_.filter;
    r.filterIndex = state_.filterIndex;
    r.initDir = state_.initDir;
    r.fileName = state_.fileName;
    std::optional<dcs::ui::CommonDialogAnswer> a;
    {
        FormsRuntime::OpenForEvents open(form_.runtime_);
        a = dcs::ui::ShowCommonDialog(r);
    }
    if (!a) {
        if (state_.cancelError) Raise(kErrCancel, name_);
        return;
    }
    state_.fileName = a->fileName;
    state_.filterIndex = a->filterIndex;
}

void Control::ShowOpen()
{
    ShowFileDialog(false);
}

void Control::ShowSave()
{
    ShowFileDialog(true);
}

void Control::ShowFont()
{
    Use();
    if (type_ != ControlType::CommonDialog) Raise(kErrInvalidCall, name_);
    dcs::ui::CommonDialogRequest r;
    r.kind = dcs::ui::CommonDialogKind::Font;
    r.title = state_.dialogTitle;
    r.fontName = state_.font.name;
    r.fontSize = state_.font.size;
    r.fontBold = state_.font.bold;
    std::optional<dcs::ui::CommonDialogAnswer> a;
    {
        FormsRuntime::OpenForEvents open(form_.runtime_);
        a = dcs::ui::ShowCommonDialog(r);
    }
    if (!a) {
        if (state_.cancelError) Raise(kErrCancel, name_);
        return;
    }
    state_.font = FontInfo{a->fontName, a->fontSize, a->fontBold};
}

void Control::SetFocus()
{
    Use();
    // The form has to be visible too, so SetFocus from a Load handler raises when the form has not
    // been shown yet.
    if (!TakesFocus(type_) || !state_.enabled || !state_.visible || !form_.visible_) Raise(kErrInvalidCall, name_);
    form_.MoveFocus(this);
}

namespace
{

std::string VariantText(const _variant_t& v)
{
    // These types have no text form that a property could take. VT_ARRAY is a flag combined with
    // an element type, so it is tested as a bit.
    if (v.vt == VT_NULL || v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN || (v.vt & VT_ARRAY)) Raise(kErrInvalidProperty);
    try {
        const _bstr_t b = static_cast<_bstr_t>(v);
        // The length is tested first because an empty _bstr_t may hold a null pointer, from which
        // no std::string can be built.
        return b.length() == 0 ? std::string() : static_cast<std::string>(b);
    } catch (const _com_error&) {
        Raise(kErrInvalidProperty);
    }
}

long VariantLong(const _variant_t& v)
{
    if (v.vt == VT_NULL || v.vt == VT_EMPTY || v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN || (v.vt & VT_ARRAY))
        Raise(kErrInvalidProperty);
    try {
        const double d = static_cast<double>(v);
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        if (!(d >= -2147483648.0 && d <= 2147483647.0)) Raise(kErrInvalidProperty);
        // llround takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3, unlike CLng,
        // which rounds 2.5 to 2.
        return static_cast<long>(std::llround(d));
    } catch (const _com_error&) {
        Raise(kErrInvalidProperty);
    }
}

int VariantInt(const _variant_t& v)
{
    const long l = VariantLong(v);
    if (l < std::numeric_limits<int>::min() || l > std::numeric_limits<int>::max()) Raise(kErrInvalidProperty);
    return static_cast<int>(l);
}

bool VariantBool(const _variant_t& v)
{
    // The number is rounded first, so 0.4 counts as false, while -1 and 1 both count as true.
    return VariantLong(v) != 0;
}

_variant_t BoolVariant(bool b)
{
    // The explicit VT_BOOL is needed: a bare short would become an integer variant, not a boolean.
    return _variant_t(static_cast<short>(b ? VARIANT_TRUE : VARIANT_FALSE), VT_BOOL);
}

} // namespace

// Reads a property by name, ignoring case, through the typed getter, so the form is loaded as with
// a direct call. Names that belong to one control type are matched for that type only; elsewhere
// they fall through to the error at the end.
_variant_t Control::Get(std::string_view p) const
{
    const auto is = [&](const char* n) { return SameName(p, n); };
    if (is("Caption")) return _variant_t(Caption().c_str());
    if (is("Text")) return _variant_t(Text().c_str());
    if (is("Value")) {
        if (type_ == ControlType::OptionButton) return BoolVariant(Value() != 0);
        return _variant_t(static_cast<short>(Value()));
    }
    if (is("Enabled")) return BoolVariant(Enabled());
    if (is("Visible")) return BoolVariant(Visible());
    if (is("Left")) return _variant_t(static_cast<int>(Left()));
    if (is("Top")) return _variant_t(static_cast<int>(Top()));
    if (is("Width")) return _variant_t(static_cast<int>(Width()));
    if (is("Height")) return _variant_t(static_cast<int>(Height()));
    // The casts choose the variant's type. Small counts go out as short, while a timer's Interval
    // needs int because it may reach 65535.
    if (IsList(type_) && is("ListIndex")) return _variant_t(static_cast<short>(ListIndex()));
    if (IsList(type_) && is("ListCount")) return _variant_t(static_cast<short>(ListCount()));
    if (type_ == ControlType::SSTab && is("Tab")) return _variant_t(static_cast<short>(Tab()));
    if (type_ == ControlType::VScrollBar && is("Min")) return _variant_t(static_cast<short>(Min()));
    if (type_ == ControlType::VScrollBar && is("Max")) return _variant_t(static_cast<short>(Max()));
    if (type_ == ControlType::Timer && is("Interval")) return _variant_t(static_cast<int>(Interval()));
    if (is("BackColor")) return _variant_t(static_cast<int>(BackColor()));
    if (is("FontName")) return _variant_t(Font().name.c_str());
    if (is("FontSize")) return _variant_t(Font().size);
    if (is("FontBold")) return BoolVariant(Font().bold);
    if (is("MousePointer")) return _variant_t(static_cast<short>(MousePointer()));
    if (is("ToolTipText")) return _variant_t(ToolTipText().c_str());
    if (type_ == ControlType::CommonDialog) {
        if (is("DialogTitle")) return _variant_t(DialogTitle().c_str());
        if (is("Filter")) return _variant_t(Filter().c_str());
        if (is("InitDir")) return _variant_t(InitDir().c_str());
        if (is("FileName")) return _variant_t(FileName().c_str());
        if (is("CancelError")) return BoolVariant(CancelError());
    }
    Raise(kErrInvalidProperty, name_);
}

// The counterpart of Get: the variant is converted first and the typed setter then applies its own
// checks and events. ListCount can be read but not set, so it ends in the error.
void Control::Set(std::string_view p, const _variant_t& v)
{
    const auto is = [&](const char* n) { return SameName(p, n); };
    if (is("Caption")) return SetCaption(VariantText(v));
    if (is("Text")) return SetText(VariantText(v));
    if (is("Value")) return SetValue(type_ == ControlType::OptionButton ? (VariantBool(v) ? 1 : 0) : VariantInt(v));
    if (is("Enabled")) return SetEnabled(VariantBool(v));
    if (is("Visible")) return SetVisible(VariantBool(v));
    // The setters for position and size go through Move, which takes all four values, so the other
    // three are read back and passed on.
    if (is("Left")) return Move(VariantInt(v), Top(), Width(), Height());
    if (is("Top")) return Move(Left(), VariantInt(v), Width(), Height());
    if (is("Width")) return Move(Left(), Top(), VariantInt(v), Height());
    if (is("Height")) return Move(Left(), Top(), Width(), VariantInt(v));
    if (IsList(type_) && is("ListIndex")) return SetListIndex(VariantInt(v));
    if (type_ == ControlType::SSTab && is("Tab")) return SetTab(VariantInt(v));
    if (type_ == ControlType::VScrollBar && is("Min")) return SetMin(VariantInt(v));
    if (type_ == ControlType::VScrollBar && is("Max")) return SetMax(VariantInt(v));
    if (type_ == ControlType::Timer && is("Interval")) return SetInterval(VariantInt(v));
    if (is("BackColor")) return SetBackColor(VariantLong(v));
    if (is("FontName")) {
        // A font is stored as a whole: the current one is copied, one field is changed and SetFont
        // checks the result.
        FontInfo f = Font();
        f.name = VariantText(v);
        return SetFont(f);
    }
    if (is("FontSize")) {
        FontInfo f = Font();
        try {
            f.size = static_cast<double>(v);
        } catch (const _com_error&) {
            Raise(kErrInvalidProperty, name_);
        }
        return SetFont(f);
    }
    if (is("FontBold")) {
        FontInfo f = Font();
        f.bold = VariantBool(v);
        return SetFont(f);
    }
    if (is("MousePointer")) return SetMousePointer(VariantInt(v));
    if (is("ToolTipText")) return SetToolTipText(VariantText(v));
    if (type_ == ControlType::CommonDialog) {
        if (is("DialogTitle")) return SetDialogTitle(VariantText(v));
        if (is("Filter")) return SetFilter(VariantText(v));
        if (is("InitDir")) return SetInitDir(VariantText(v));
        if (is("FileName")) return SetFileName(VariantText(v));
        if (is("CancelError")) return SetCancelError(VariantBool(v));
    }
    Raise(kErrInvalidProperty, name_);
}

// --- forms ---------------------------------------------------------------------------------------

Form::Form(FormsRuntime& runtime, std::string name, std::string caption, int width, int height)
    : runtime_(runtime), name_(std::move(name)), caption_(caption), designCaption_(std::move(caption)), width_(width),
      height_(height), designWidth_(width), designHeight_(height)
{
    // The runtime keeps a plain pointer and the destructor takes it out again, so the runtime has
    // to outlive its forms.
    runtime_.forms_.push_back(this);
}

Form::~Form()
{
    // A view lets go of a form that goes away before it.
    if (observer_) observer_->FormDestroyed(*this);
    auto& f = runtime_.forms_;
    f.erase(std::remove(f.begin(), f.end(), this), f.end());
}

// A name is either one plain control or an array of indexed ones. A duplicate, or a mix of both,
// is a mistake in the program and throws logic_error, which RunHandler does not turn into a
// run-time error box.
Control& Form::Add(ControlType type, const std::string& name, ControlProps design, int index)
{
    if (Find(name, index) || (index >= 0 && Find(name, -1)) || (index < 0 && !Indexes(name).empty()))
        throw std::logic_error("control declared twice: " + name);
    if (type == ControlType::Timer) design.visible = false;
    // Each control sits in its own allocation, so the returned reference stays valid when the
    // vector grows.
    controls_.push_back(std::make_unique<Control>(*this, type, name, index, std::move(design)));
    return *controls_.back();
}

// There is one handler for each pair of control name and event: binding again replaces the earlier
// one. The form's own events are bound under an empty control name, which is what Fire looks for
// when it gets no control.
void Form::On(const std::string& control, FormEvent event, EventHandler handler)
{
    for (Binding& b : bindings_)
        if (b.event == event && SameName(b.control, control)) {
            b.handler = std::move(handler);
            return;
        }
    bindings_.push_back({control, event, std::move(handler)});
}

// Plain controls are found with the negative index they were added with. Unlike operator(), this
// does not load the form and gives null when nothing matches.
Control* Form::Find(const std::string& name, int index) const
{
    for (const auto& c : controls_)
        if (c->index_ == index && SameName(c->name_, name)) return c.get();
    return nullptr;
}

bool Form::Has(const std::string& name, int index) const
{
    return Find(name, index) != nullptr;
}

Control& Form::operator()(const std::string& name, int index)
{
    // The lookup comes before the load, so asking for a control that does not exist raises without
    // running the Load handler.
    Control* c = Find(name, index);
    if (!c)
        Raise(kErrNoSuchElement, name_,
              index >= 0 ? "Control array element '" + std::to_string(index) + "' doesn't exist" : "");
    EnsureLoaded();
    return *c;
}

std::vector<int> Form::Indexes(const std::string& name) const
{
    std::vector<int> out;
    for (const auto& c : controls_)
        if (c->index_ >= 0 && SameName(c->name_, name)) out.push_back(c->index_);
    std::sort(out.begin(), out.end());
    return out;
}

void Form::SetCaption(const std::string& caption)
{
    EnsureLoaded();
    caption_ = caption;
    if (observer_) observer_->FormChanged(*this);
}

void Form::Resize(int width, int height)
{
    EnsureLoaded();
    if (width < 0 || height < 0) Raise(kErrInvalidProperty, name_);
    // The same size fires no Resize, which ends the recursion when a Resize handler sets a size
    // that is already in force.
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    if (observer_) observer_->FormChanged(*this);
    EventArgs args;
    Fire(nullptr, FormEvent::Resize, args);
}

void Form::SetWindowState(int state)
{
    EnsureLoaded();
    if (state < vbNormal || state > vbMaximized) Raise(kErrInvalidProperty, name_);
    if (state == windowState_) return;
    // Changes the state alone and leaves width and height as they are, yet Resize fires as it does
    // for a new size.
    windowState_ = state;
    if (observer_) observer_->FormChanged(*this);
    EventArgs args;
    Fire(nullptr, FormEvent::Resize, args);
}

void Form::EnsureLoaded()
{
    if (!loaded_ && !loading_) Load();
}

// Sets loaded_ before the handler runs, so that the form counts as usable inside Load, and
// loading_ beside it, so that an Unload from there is only noted. Timers are scheduled here and
// count their first period from this moment.
void Form::Load()
{
    if (loaded_ || loading_) return;
    loading_ = true;
    unloadInLoad_ = false;
    loaded_ = true;
    for (auto& c : controls_)
        if (c->type_ == ControlType::Timer) runtime_.ScheduleTimer(*c);
    if (observer_) observer_->FormLoaded(*this);
    EventArgs args;
    try {
        Fire(nullptr, FormEvent::Load, args);
    } catch (...) {
        // The mark has to go even when the handler fails, or a later Unload would just be noted
        // and not carried out. The form stays loaded.
        loading_ = false;
        throw;
    }
    loading_ = false;
    if (unloadInLoad_) {
        // Unload called inside Load: the form goes once Load has ended, and the statement that
        // loaded it fails.
        unloadInLoad_ = false;
        Unload(vbFormCode);
        Raise(kErrUnloadedInLoad, name_);
    }
}

// Loads if needed, shows the form and fires Activate when it was hidden before. A modal call then
// serves events in a loop of its own and returns once the form has been hidden or unloaded.
void Form::Show(bool modal)
{
    Load();
    if (!loaded_) return;
    const bool wasVisible = visible_;
    visible_ = true;
    modal_ = modal;
    if (!wasVisible) {
        if (observer_) observer_->FormShown(*this);
        // The first control that can take the focus, in the order they were added, becomes active.
        // The observer is told, but no GotFocus fires for this first choice.
        if (!active_)
            for (auto& c : controls_)
                if (TakesFocus(c->type_) && c->state_.enabled && c->state_.visible) {
                    active_ = c.get();
                    if (observer_) observer_->FocusChanged(*this, active_);
                    break;
                }
        EventArgs args;
        Fire(nullptr, FormEvent::Activate, args);
    }
    if (modal) {
        // Without this a form shown from a handler would get no events: the depth is above 0, so
        // Deliver would queue them and the loop would not see the form close.
        FormsRuntime::OpenForEvents open(runtime_);
        runtime_.ServeUntil([this] { return !visible_ || !loaded_; });
        modal_ = false;
    }
}

void Form::Hide()
{
    if (!visible_) return;
    // The form stays loaded and its controls keep their values; a modal Show waiting on it ends.
    visible_ = false;
    if (observer_) observer_->FormHidden(*this);
}

// Asks QueryUnload first and then Unload, and either handler can stop it through cancel, which
// gives false. Only after both is the state dropped and the observer told. A form that is not
// loaded counts as unloaded already.
bool Form::Unload(int unloadMode)
{
    if (!loaded_) return true;
    if (loading_) {
        unloadInLoad_ = true;
        return true;
    }
    EventArgs q;
    q.unloadMode = unloadMode;
    Fire(nullptr, FormEvent::QueryUnload, q);
    if (q.cancel) return false;
    EventArgs u;
    Fire(nullptr, FormEvent::Unload, u);
    if (u.cancel) return false;
    visible_ = false;
    loaded_ = false;
    modal_ = false;
    active_ = nullptr;
    ResetControls();
    if (observer_) observer_->FormUnloaded(*this);
    return true;
}

void Form::ResetControls()
{
    caption_ = designCaption_;
    width_ = designWidth_;
    height_ = designHeight_;
    windowState_ = vbNormal;
    for (auto& c : controls_) {
        // Everything set at run time goes, including list entries, texts and the timers' enabled
        // state. The due time is set again by the next Load.
        c->state_ = c->design_;
        c->timerDue_ = 0;
    }
}

void Form::MoveFocus(Control* to)
{
    if (active_ == to) return;
    Control* from = active_;
    // The new control is active before LostFocus runs. If that handler moves the focus on to a
    // third control, active_ no longer equals to and GotFocus is left out below.
    active_ = to;
    if (observer_) observer_->FocusChanged(*this, to);
    if (from) {
        EventArgs a;
        a.control = from;
        a.index = from->index_;
        Fire(from, FormEvent::LostFocus, a);
    }
    if (to && active_ == to) {
        EventArgs a;
        a.control = to;
        a.index = to->index_;
        Fire(to, FormEvent::GotFocus, a);
    }
}

// Entry for events that start at the view. The handler runs in the caller's own call, not through
// Deliver's queue, and an error it raises reaches the caller.
void Form::FireUserEvent(Control& control, FormEvent event, int item)
{
    control.Fire(event, item);
}

// Runs the one handler bound to this control name and event, or nothing. args goes by reference,
// so a handler's cancel comes back to Unload. Errors pass through to the statement that caused the
// event, because RunHandler is called with external off.
void Form::Fire(Control* control, FormEvent event, EventArgs& args)
{
    const std::string name = control ? control->name_ : std::string();
    for (Binding& b : bindings_)
        if (b.event == event && SameName(b.control, name)) {
            EventHandler h = b.handler; // a handler may rebind
            runtime_.RunHandler([&] { h(args); }, false);
            return;
        }
}

// --- the runtime ---------------------------------------------------------------------------------

FormsRuntime::FormsRuntime() : threadId_(::GetCurrentThreadId()), self_(std::make_shared<FormsRuntime*>(this))
{
    // The thread needs a message queue before Post can send calls to it by thread id.
    dcs::win::EnsureMessageQueue();
    tCurrentRuntime = this;
}

FormsRuntime::~FormsRuntime()
{
    *self_ = nullptr;
    if (tCurrentRuntime == this) tCurrentRuntime = nullptr;
}

FormsRuntime* FormsRuntime::Current()
{
    return tCurrentRuntime;
}

void FormsRuntime::Post(std::function<void()> fn)
{
    // Travels through the forms thread's platform queue, so that the pump, DoEvents and modal
    // loops serve it like a COM call; the handle lets a post that outlives the runtime drop.
    std::weak_ptr<FormsRuntime*> weak = self_;
    dcs::win::PostThreadCall(threadId_, [weak, fn = std::move(fn)]() mutable {
        if (auto self = weak.lock(); self && *self) (*self)->Deliver(std::move(fn));
    });
}

// Events may run when no handler is active, or when the innermost handler is the one that opened a
// wait. A handler at depth 1 that shows a message box puts 1 on open_, so an event may run at
// depth 2; while that one runs, 1 no longer equals the depth and further events wait.
bool FormsRuntime::MayRunNow() const
{
    return depth_ == 0 || (!open_.empty() && open_.back() == depth_);
}

void FormsRuntime::Deliver(std::function<void()> fn)
{
    if (!MayRunNow()) {
        queued_.push_back(std::move(fn));
        return;
    }
    RunHandler(fn, true);
    // Back at depth 0, whatever was queued while this handler ran is served at once. At a deeper
    // level the queue is left to the next Serve or open wait.
    if (depth_ == 0) RunQueued();
}

void FormsRuntime::RunQueued()
{
    while (!queued_.empty() && MayRunNow()) {
        // Taken out before it runs, because the call may queue more work or enter this loop again
        // through a wait of its own.
        std::function<void()> fn = std::move(queued_.front());
        queued_.pop_front();
        RunHandler(fn, true);
    }
}

void FormsRuntime::RunHandler(const std::function<void()>& fn, bool external)
{
    ++depth_;
    // Lowers the depth on every way out, also when the handler throws; otherwise later events
    // would be queued as if a handler were still running. It outlives the catch blocks below, so
    // the error box still counts as inside the handler.
    struct DepthGuard {
        int& d;
        ~DepthGuard() { --d; }
    } guard{depth_};
    if (!external) return fn();
    // An event from outside is the top of its call chain: an error no handler caught ends here.
    try {
        fn();
    } catch (const FormsError& e) {
        ReportUncaught(e);
    } catch (const _com_error& e) {
        ReportUncaught(
            FormsError(static_cast<long>(e.Error()),
                       e.Description().length() ? static_cast<std::string>(e.Description()) : e.ErrorMessage(),
                       e.Source().length() ? static_cast<std::string>(e.Source()) : std::string()));
    }
}

FormsRuntime::OpenForEvents::OpenForEvents(FormsRuntime& runtime) : runtime_(runtime)
{
    // Records the current depth as open and runs at once what was queued while the handler was
    // busy. The entries form a stack, so these objects have to end in the reverse order of their
    // creation, as local variables do.
    runtime_.open_.push_back(runtime_.depth_);
    runtime_.RunQueued();
}

FormsRuntime::OpenForEvents::~OpenForEvents()
{
    runtime_.open_.pop_back();
}

// One round: posted calls first, then events that had to wait, then timers that are due. The
// result is false once the pump has met WM_QUIT.
bool FormsRuntime::Serve(int* pExitCode)
{
    const bool more = dcs::win::PumpQueuedMessages(pExitCode);
    RunQueued();
    ServeTimers();
    return more;
}

void FormsRuntime::ServeUntil(const std::function<bool()>& done)
{
    while (!done()) {
        int exitCode = 0;
        if (!Serve(&exitCode)) {
            // WM_QUIT inside a modal loop: pass it on to the outer loop.
            PostQuitMessage(exitCode);
            return;
        }
        // Tested again after serving, so that the event that closes the form ends the loop without
        // another wait.
        if (done()) return;
        // The fallback wait ends on new input or after 10 ms. The limit is needed because timers
        // are polled by Serve and send no message that would wake the thread.
        if (viewPump_)
            viewPump_(10);
        else
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void FormsRuntime::DoEvents()
{
    // Inside a handler this is what lets events run at all; without it Deliver would just put them
    // in the queue.
    OpenForEvents open(*this);
    // The view goes first, so that calls it posts are served by the Serve that follows.
    if (viewPump_) viewPump_(0);
    Serve();
}

std::int64_t FormsRuntime::TimerNowMs() const
{
    if (manualTimers_) return manualNow_;
    return static_cast<std::int64_t>(dcs::clock::RealMonotonicNs() / 1000000);
}

void FormsRuntime::SetManualTimers(bool manual)
{
    // Due times taken from one clock mean nothing on the other, so each timer starts a full period
    // anew.
    manualTimers_ = manual;
    for (Form* f : forms_)
        for (auto& c : f->controls_)
            if (c->type_ == ControlType::Timer) ScheduleTimer(*c);
}

void FormsRuntime::ScheduleTimer(Control& t)
{
    // The period is plant milliseconds under SetWaitsFollowClockForTest, as SetTimer's is; the
    // driver's clock counts the timer's own milliseconds.
    const std::int64_t period =
        manualTimers_ ? t.state_.interval
                      : static_cast<std::int64_t>(dcs::clock::RealWaitMs(static_cast<DWORD>(t.state_.interval)));
    // Set even for a disabled timer or an interval of 0; ServeTimers decides later whether it may
    // fire.
    t.timerDue_ = TimerNowMs() + period;
}

// Works in two passes: it first collects the due timers and moves their due times on, then
// delivers the events. A handler may add or remove forms, which would disturb the walk over forms_
// if it ran during the first pass.
void FormsRuntime::ServeTimers()
{
    const std::int64_t now = TimerNowMs();
    std::vector<Control*> due;
    for (Form* f : forms_) {
        if (!f->loaded_) continue;
        for (auto& c : f->controls_) {
            Control& t = *c;
            if (t.type_ != ControlType::Timer || !t.state_.enabled || t.state_.interval <= 0 || t.timerDue_ > now)
                continue;
            // At least 1 ms, because the period is a divisor below and a converted wait could come
            // out as 0.
            const std::int64_t period =
                manualTimers_
                    ? t.state_.interval
                    : std::max<std::int64_t>(1, dcs::clock::RealWaitMs(static_cast<DWORD>(t.state_.interval)));
            // Late by several periods: one Timer event, the next one period after now's slot.
            t.timerDue_ += period * ((now - t.timerDue_) / period + 1);
            due.push_back(&t);
        }
    }
    for (Control* t : due) {
        Form* form = &t->form_;
        Deliver([this, form, t] {
            // Dropped when its form went or the timer was stopped meanwhile.
            if (std::find(forms_.begin(), forms_.end(), form) == forms_.end() || !form->loaded_) return;
            if (!t->state_.enabled || t->state_.interval <= 0) return;
            EventArgs a;
            a.control = t;
            a.index = t->index_;
            form->Fire(t, FormEvent::Timer, a);
        });
    }
}

// Moves the manual clock from one due time to the next, so that timers fire in time order and see
// their own moment as now. With intervals 30 and 50, going from 0 to 100 stops at 30, 50, 60, 90
// and 100. Manual timers have to be on, since ServeTimers reads this clock only then.
void FormsRuntime::AdvanceTimers(std::int64_t ms)
{
    const std::int64_t end = manualNow_ + ms;
    for (;;) {
        // Starts just past the end, so a round that finds no timer due within the span leaves the
        // loop.
        std::int64_t next = end + 1;
        for (Form* f : forms_) {
            if (!f->loaded_) continue;
            for (auto& c : f->controls_)
                if (c->type_ == ControlType::Timer && c->state_.enabled && c->state_.interval > 0)
                    next = std::min(next, c->timerDue_);
        }
        if (next > end) break;
        // A timer may have been due before the present moment; the clock does not go back for it.
        manualNow_ = std::max(manualNow_, next);
        ServeTimers();
    }
    manualNow_ = end;
}

void FormsRuntime::SetEndHook(std::function<void(const FormsError&)> hook)
{
    endHook_ = std::move(hook);
}

// Falls back to the program file's name without folder and extension, so C:\bin\app.exe gives
// "app".
std::string FormsRuntime::Title() const
{
    if (!title_.empty()) return title_;
    char path[1024] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string name(path, n);
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// Shows the error and then ends the program with exit code 1, unless an end hook is set. With a
// hook control returns to RunHandler and the program goes on.
void FormsRuntime::ReportUncaught(const FormsError& error)
{
    const std::string text = "Run-time error '" + std::to_string(error.Number()) + "':\n\n" + error.Description();
    {
        // Other events keep running while the error box is up; the wait is closed again before the
        // hook is called or the program ends.
        OpenForEvents open(*this);
        MessageBox(nullptr, text.c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
    }
    if (endHook_) return endHook_(error);
    std::fflush(nullptr);
    std::exit(1);
}

} // namespace dcs::forms
