/*
 * Builds the templates of the three standard dialogs in memory and keeps the set in use, with the
 * two text hooks, in one shared state behind a mutex. The setters replace and the getters copy
 * under that lock, so a dialog works on its own copy and the hooks run with the lock released.
 * Dialogs read the set in their constructors, so a later change leaves existing ones as they are.
 */
#include "foundation/dialogs/StdDialogs.h"

#include "foundation/BasicError.h"
#include "foundation/StdText.h"

#include <mutex>
#include <utility>

namespace dcs::dialogs
{

using dcs::ui::ControlKind;
using dcs::ui::DialogTemplate;

namespace
{

constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
// ES_MULTILINE makes the CR LF breaks of the texts show as lines. Scroll bars are not part of the
// style, as the information box switches them at run time.
constexpr DWORD kTextStyle = WS_VISIBLE | ES_MULTILINE | ES_READONLY;

// The id of the text control is fixed at 203, so aboutText of each set must be 203 too, or
// CDlgInfo would write to a control that the template does not have.
DialogTemplate About(int id, int cx, int cy, int icon, RECT iconRc, RECT frame, RECT text, RECT exit)
{
    DialogTemplate t;
    t.id = id;
    t.caption = "About";
    t.fontName = "MS Sans Serif";
    t.fontPoints = 8;
    t.cx = cx;
    t.cy = cy;
    t.style = kDialogStyle;
    t.controls = {
        {IDOK, ControlKind::Button, "&Exit", exit.left, exit.top, exit.right, exit.bottom,
         WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {-1, ControlKind::Icon, std::to_string(icon), iconRc.left, iconRc.top, iconRc.right, iconRc.bottom, WS_VISIBLE},
        {-1, ControlKind::GroupBox, "", frame.left, frame.top, frame.right, frame.bottom, WS_VISIBLE},
        {203, ControlKind::Edit, "", text.left, text.top, text.right, text.bottom, kTextStyle | ES_CENTER},
    };
    return t;
}

// There is no caption here because the dialog writes its own on opening. The font has a fixed
// pitch, on which the width that CInfoMsgBoxDlg works out from a count of columns depends.
DialogTemplate Info(int id, int textId)
{
    DialogTemplate t;
    t.id = id;
    t.fontName = "Courier New";
    t.fontPoints = 8;
    t.cx = 163;
    t.cy = 155;
    t.style = kDialogStyle;
    t.controls = {
        {IDOK, ControlKind::Button, "OK", 57, 135, 50, 15, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {textId, ControlKind::Edit, "", 6, 5, 150, 120, kTextStyle | WS_BORDER},
    };
    return t;
}

// Filled by position in Standard and CollectionService, so the order of the members matters: two
// ids swapped would still compile and address the wrong controls.
struct ListLayout {
    int id;
    int headerId;
    RECT header;
    int linesId;
    RECT lines;
    int button1Id;
    std::string button1Text;
    RECT button1;
    int button2Id;
    RECT button2;
};

// Both extra buttons lack WS_VISIBLE and stay hidden until CListDlg shows them with a text. The
// header text is overwritten when the dialog opens. Adding LBS_SORT to the list box would break
// the match between its rows and the lines of CListDlg.
DialogTemplate List(const ListLayout& l)
{
    DialogTemplate t;
    t.id = l.id;
    t.caption = "Dialog";
    t.fontName = "Courier New";
    t.fontPoints = 8;
    t.cx = 334;
    t.cy = 138;
    t.style = kDialogStyle;
    t.controls = {
        {IDOK, ControlKind::Button, "OK", 280, 120, 50, 15, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {l.headerId, ControlKind::Static, "Mode | State | Error |   Time   |     Server     | Address", l.header.left,
         l.header.top, l.header.right, l.header.bottom, WS_VISIBLE | SS_NOPREFIX},
        {l.linesId, ControlKind::ListBox, "", l.lines.left, l.lines.top, l.lines.right, l.lines.bottom,
         WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY},
        {l.button1Id, ControlKind::Button, l.button1Text, l.button1.left, l.button1.top, l.button1.right,
         l.button1.bottom, WS_TABSTOP},
        {l.button2Id, ControlKind::Button, "Button2", l.button2.left, l.button2.top, l.button2.right, l.button2.bottom,
         WS_TABSTOP},
    };
    return t;
}

struct State {
    std::mutex lock;
    StdDialogResources resources = StdDialogResources::Standard();
    StdDialogTexts texts;
};

// The state is built on first use, which the language makes thread-safe, so a call from a static
// initialiser in another source file finds it ready as well.
State& Shared()
{
    static State state;
    return state;
}

} // namespace

// Rectangles below are {x, y, width, height} in dialog units.
StdDialogResources StdDialogResources::Standard()
{
    StdDialogResources r;
    r.about = About(100, 192, 77, 128, RECT{10, 10, 20, 20}, RECT{5, 0, 180, 70}, RECT{35, 10, 145, 40},
                    RECT{149, 53, 32, 14});
    r.info = Info(501, 206);
    r.list = List(ListLayout{132, 1004, RECT{9, 5, 315, 10}, 1002, RECT{6, 19, 324, 97}, 1003, "Clear",
                             RECT{179, 120, 90, 15}, 1005, RECT{10, 120, 97, 15}});
    // These ids must match those given to the templates above, since the dialogs find their
    // controls only through them.
    r.aboutText = 203;
    r.infoText = 206;
    r.listHeader = 1004;
    r.listLines = 1002;
    r.listButton1 = 1003;
    r.listButton2 = 1005;
    return r;
}

StdDialogResources StdDialogResources::CollectionService()
{
    StdDialogResources r;
    r.about = About(139, 250, 77, 216, RECT{10, 10, 21, 20}, RECT{6, 0, 240, 72}, RECT{35, 10, 199, 40},
                    RECT{120, 54, 32, 14});
    r.info = Info(212, 215);
    r.list = List(ListLayout{207, 1005, RECT{8, 5, 315, 10}, 1001, RECT{5, 15, 325, 100}, 1006, "ClearList",
                             RECT{215, 120, 54, 15}, 212, RECT{10, 120, 75, 15}});
    // Id 1005 is the header here but extra button 2 in the standard set, so code has to take ids
    // from the set in use. 212 serves both as the information box's template and as a button of
    // the list dialog; the two kinds of number do not clash.
    r.aboutText = 203;
    r.infoText = 215;
    r.listHeader = 1005;
    r.listLines = 1001;
    r.listButton1 = 1006;
    r.listButton2 = 212;
    return r;
}

void SetStdDialogResources(const StdDialogResources& resources)
{
    std::lock_guard<std::mutex> guard(Shared().lock);
    Shared().resources = resources;
}

StdDialogResources GetStdDialogResources()
{
    std::lock_guard<std::mutex> guard(Shared().lock);
    return Shared().resources;
}

void SetStdDialogTexts(StdDialogTexts texts)
{
    std::lock_guard<std::mutex> guard(Shared().lock);
    Shared().texts = std::move(texts);
}

StdDialogTexts GetStdDialogTexts()
{
    std::lock_guard<std::mutex> guard(Shared().lock);
    StdDialogTexts t = Shared().texts;
    // The defaults go into the copy only, so the shared state keeps what was set. Callers can use
    // both hooks without a test, where calling an empty std::function would throw.
    if (!t.versionInfo) t.versionInfo = [](const std::string&) { return std::string(); };
    if (!t.format)
        t.format = [](const std::string& section, const std::string& key, const std::string&, const std::string&) {
            return "[" + section + "]." + key;
        };
    return t;
}

void UseModuleTextsInStdDialogs()
{
    StdDialogTexts texts;
    // Neither lambda captures anything, so both stay valid after this function has returned.
    texts.versionInfo = [](const std::string& query) { return ::GetVersionInfo(query.c_str()); };
    texts.format = [](const std::string& section, const std::string& key, const std::string& required,
                      const std::string& arg) {
        std::string text;
        // Without a registered table the text stays empty: show the marker instead.
        if (FAILED(CStdText::Format(section.c_str(), key.c_str(), required.c_str(), text, arg)) && text.empty())
            text = CStdText::MissingTextMarker(section, key);
        return text;
    };
    SetStdDialogTexts(std::move(texts));
}

} // namespace dcs::dialogs
