/*
 * Checks the standard dialogs without a screen. Measuring, layout and line formatting are tested
 * by direct calls with tables of cases; the open dialogs run in a headless host. There a driver
 * plays the user: DoModal hands it the open dialog, it reads the controls, clicks and closes the
 * dialog, and DoModal returns. The driver has to be set before DoModal, and it is called again for
 * a dialog opened from within another. Resources and texts of the dialogs are process-wide, so the
 * tests that replace them put them back at the end.
 */
#include "foundation/dialogs/DlgInfo.h"
#include "foundation/dialogs/InfoMsgBoxDlg.h"
#include "foundation/dialogs/ListDlg.h"
#include "foundation/dialogs/StdDialogs.h"

#include "platform/ui/Headless.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>

void PrintTo(const RECT& r, std::ostream* os)
{
    *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

using dcs::ui::HeadlessWindow;
using dcs::ui::ScopedHeadlessHost;
using dcs::ui::Window;

namespace
{

RECT RectOf(HWND h)
{
    RECT rc{};
    GetWindowRect(h, &rc);
    return rc;
}

// Subtracts the screen position of the dialog's client origin from the control's screen rectangle,
// so the result depends neither on the dialog's place nor on its frame.
RECT ClientRectOf(HWND dlg, int id)
{
    RECT rc = RectOf(GetDlgItem(dlg, id));
    POINT o{0, 0};
    ClientToScreen(dlg, &o);
    return RECT{rc.left - o.x, rc.top - o.y, rc.right - o.x, rc.bottom - o.y};
}

// A main window at (100, 80) that owns list dialogs.
struct MainWindow : CDialog, CUsesListDlg {
    MainWindow() : CDialog(Template()) {}
    static dcs::ui::DialogTemplate Template()
    {
        dcs::ui::DialogTemplate t;
        t.id = 210;
        t.cx = 319;
        t.cy = 123;
        return t;
    }
    BOOL OnInitDialog() override
    {
        ::MoveWindow(m_hWnd, 100, 80, 500, 300, FALSE);
        return TRUE;
    }
    void OnListDlgButton(int nButton, int nDlgId, CListDlg* pDlg) override
    {
        calls.push_back({nButton, nDlgId});
        if (nButton == 0) pDlg->ClearList();
    }
    std::vector<std::pair<int, int>> calls;
};

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

TEST(InfoMsgBox, SetTextMeasuresLinesAndColumns)
{
    // A line break ends a line and does not open a new one, so three lines count as three with or
    // without a break after the last. Width counts characters, not bytes: the fifth text has 5
    // characters in 7 bytes. The leading tab counts as 8 columns, which gives 8 + 2 = 10. LF is
    // stored as CR LF.
    struct Case {
        std::string text;
        LONG lines, widest;
        std::string stored;
    } cases[] = {
        {"0123456789\n0123456789\n0123456789\n", 3, 10, "0123456789\r\n0123456789\r\n0123456789\r\n"},
        {"0123456789\n0123456789\n0123456789", 3, 10, "0123456789\r\n0123456789\r\n0123456789"},
        {"\tab\nc\n", 2, 10, "\tab\r\nc\r\n"},
        {"a\r\nbb\r\n", 2, 2, "a\r\nbb\r\n"}, // CR LF stays as it is
        {"Gr\xC3\xBC\xC3\x9F"
         "e\n",
         1, 5,
         "Gr\xC3\xBC\xC3\x9F"
         "e\r\n"},
        {"\n\n\n", 3, 0, "\r\n\r\n\r\n"},
        {"", 0, 0, ""},
    };
    for (const Case& c : cases) {
        CInfoMsgBoxDlg dlg;
        dlg.SetText("Caption", c.text);
        EXPECT_EQ(dlg.GetLineCount(), c.lines) << c.text;
        EXPECT_EQ(dlg.GetWidestLine(), c.widest) << c.text;
        EXPECT_EQ(dlg.GetText(), c.stored);
        EXPECT_EQ(dlg.GetCaption(), "Caption");
    }
}

TEST(InfoMsgBox, LayoutKeepsWithinItsLimits)
{
    // The width is widest * 8 + 20, kept within 150 and 600, and the height is lines * lineHeight
    // + 20, kept within 120 and 280. A scroll bar appears only when the computed size exceeds the
    // upper limit: 21 lines of 13 pixels need 293, so the height stays at 280 and the vertical bar
    // shows. Eight lines of 16 pixels give 148, between the limits.
    struct Case {
        int widest, lines, lineHeight;
        int w, h;
        bool hscroll, vscroll;
    } cases[] = {
        {10, 3, 13, 150, 120, false, false},  // both minimums
        {100, 1, 13, 600, 120, true, false},  // too wide: scroll bar
        {72, 1, 13, 596, 120, false, false},  // 72 * 8 + 20
        {73, 1, 13, 600, 120, true, false},   // 604 is beyond 600
        {10, 20, 13, 150, 280, false, false}, // 20 * 13 + 20 = 280: still fits
        {10, 21, 13, 150, 280, false, true},  {10, 8, 16, 150, 148, false, false},
    };
    for (const Case& c : cases) {
        const auto l = CInfoMsgBoxDlg::ComputeLayout(c.widest, c.lines, c.lineHeight);
        EXPECT_EQ(l.width, c.w) << c.widest << "/" << c.lines;
        EXPECT_EQ(l.height, c.h) << c.widest << "/" << c.lines;
        EXPECT_EQ(l.hscroll, c.hscroll) << c.widest << "/" << c.lines;
        EXPECT_EQ(l.vscroll, c.vscroll) << c.widest << "/" << c.lines;
        EXPECT_EQ(l.text, (RECT{5, 5, 5 + c.w, 5 + c.h}));
        // The OK button is 60 by 25 pixels, centred under the text with a gap of 10. For a text of
        // 150 by 120 its left edge is 5 + 45 = 50 and its top 15 + 120 = 135.
        EXPECT_EQ(l.ok, (RECT{5 + (c.w - 60) / 2, 15 + c.h, 65 + (c.w - 60) / 2, 40 + c.h}));
        EXPECT_EQ(l.dialog, (SIZE{c.w + 18, c.h + 72}));
    }
}

TEST(InfoMsgBox, OpensSizedBesideItsParent)
{
    ScopedHeadlessHost host;
    MainWindow main;
    ASSERT_TRUE(main.Create());

    CInfoMsgBoxDlg small(&main);
    small.SetText("Details", "0123456789\n0123456789\n0123456789");
    host.SetDriver([](CDialog& d, HeadlessWindow&) {
        EXPECT_EQ(d.GetWindowText(), "Details");
        EXPECT_EQ(d.GetDlgItemText(206), "0123456789\r\n0123456789\r\n0123456789");
        EXPECT_EQ(ClientRectOf(d.m_hWnd, 206), (RECT{5, 5, 155, 125}));
        EXPECT_EQ(ClientRectOf(d.m_hWnd, IDOK), (RECT{50, 135, 110, 160}));
        EXPECT_EQ(RectOf(d.m_hWnd), (RECT{150, 140, 318, 332})); // 168 × 192 at parent + (50, 60)
        EXPECT_FALSE(Window::FromHandle(d.GetDlgItem(206))->IsScrollBarShown(SB_HORZ));
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(small.DoModal(), IDOK);

    CInfoMsgBoxDlg wide(&main);
    // One long line and 30 short ones pass both limits: 820 pixels are cut to 600, and 31 lines of
    // 13 pixels, 423 in all, are cut to 280.
    wide.SetText("Wide", std::string(100, 'x') + "\n" + Repeat("line\n", 30));
    host.SetDriver([](CDialog& d, HeadlessWindow&) {
        EXPECT_EQ(ClientRectOf(d.m_hWnd, 206), (RECT{5, 5, 605, 285}));
        const Window* text = Window::FromHandle(d.GetDlgItem(206));
        EXPECT_TRUE(text->IsScrollBarShown(SB_HORZ));
        EXPECT_TRUE(text->IsScrollBarShown(SB_VERT));
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(wide.DoModal(), IDOK);
    main.DestroyWindow();

    // Without a parent the box keeps its template's size and place.
    CInfoMsgBoxDlg orphan;
    orphan.SetText("Alone", "0123456789\n");
    host.SetDriver([](CDialog& d, HeadlessWindow&) {
        const SIZE template_ = dcs::ui::DialogClientSize(d.Template());
        const RECT rc = RectOf(d.m_hWnd);
        EXPECT_EQ(rc.right - rc.left, template_.cx);
        // The size {7, 13} holds the base units that turn the template's dialog units into pixels.
        EXPECT_EQ(ClientRectOf(d.m_hWnd, 206), dcs::ui::ControlRect(*d.Template().Control(206), SIZE{7, 13}));
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(orphan.DoModal(), IDOK);
}

TEST(ListDlg, FormatHeaderLinesUpWithTheHeader)
{
    // A field closed by a bar becomes a left-aligned conversion. Its width is the number of
    // characters before the bar less one, for the blank that the format puts first: " State " has
    // 7 characters and gives %-6s. The last field has no width. In "A||B" the widths would be zero
    // or less, so they are left out. In "|A|B" the bar at the start counts as a character of the
    // first field, which gives 2 - 1 = 1.
    struct Case {
        std::string header, format;
    } cases[] = {
        {"Mode | State | Error", " %-4s| %-6s| %s"},
        {"Mode | State | Error |   Time   |     Server     | Address", " %-4s| %-6s| %-6s| %-9s| %-15s| %s"},
        {"Name", " %s"},
        {"", " %s"},
        {"|A|B", " %-1s| %s"},   // a "|" at the start opens no field
        {"A||B", " %s| %s| %s"}, // fields too narrow for a column
        {"Gr\xC3\xB6\xC3\x9F"
         "e | Zeit",
         " %-5s| %s"},             // widths in characters
        {"100% | x", " %-4s| %s"}, // the header's own text never enters the format
    };
    for (const Case& c : cases)
        EXPECT_EQ(CListDlg::FormatHeader(c.header), c.format) << c.header;

    const std::string header = "Mode | State | Error";
    const std::string row = CListDlg::FormatLine(CListDlg::FormatHeader(header), {"ab", "run", "boom"});
    EXPECT_EQ(row, " ab  | run   | boom");
    // The bars stand at positions 5 and 13 in both texts; the search from 6 skips the first one.
    EXPECT_EQ(row.find('|'), header.find('|'));
    EXPECT_EQ(row.find('|', 6), header.find('|', 6));
}

TEST(ListDlg, FormatLineReadsOnlyStringConversions)
{
    // Values are inserted as they are, so "%s%n" as a value stays plain text. A width only pads
    // and never cuts, a missing value counts as empty, and conversions other than %s, like a lone
    // % at the end, are copied unchanged. Padding counts characters: the two-byte letter gets two
    // blanks to reach width 3. The huge width ends at 9999, which with the bar makes 10000.
    EXPECT_EQ(CListDlg::FormatLine(" %-4s| %s", {"%s%n", "x"}), " %s%n| x");
    EXPECT_EQ(CListDlg::FormatLine(" %-4s| %s", {"toolong"}), " toolong| ");
    EXPECT_EQ(CListDlg::FormatLine("100%% %5s %d", {"ab"}), "100%    ab %d");
    EXPECT_EQ(CListDlg::FormatLine("%-3s|", {"\xC3\xBC"}), "\xC3\xBC  |");
    EXPECT_EQ(CListDlg::FormatLine("trailing %", {}), "trailing %");
    EXPECT_EQ(CListDlg::FormatLine("%-99999999999999999999s|", {"x"}).size(), 10000u); // width capped
}

TEST(ListDlg, OpensWithItsTextsLinesAndButtons)
{
    ScopedHeadlessHost host;
    MainWindow main;
    ASSERT_TRUE(main.Create());

    CListDlg dlg(0, &main);
    dlg.SetTitle("Error history", "Mode | State | Error");
    dlg.SetButtonText(IDOK, "Close");
    dlg.SetButtonText(1003, "Clear errors");
    // An identifier that belongs to no button of the dialog has no effect.
    dlg.SetButtonText(4711, "ignored");
    dlg.AddLine("line 1", "detail 1");
    dlg.AddLine("line 2", "");
    host.SetDriver([&](CDialog& d, HeadlessWindow& w) {
        EXPECT_EQ(RectOf(d.m_hWnd).left, 100); // over its owner's window
        EXPECT_EQ(d.GetWindowText(), "Error history");
        EXPECT_EQ(d.GetDlgItemText(1004), "Mode | State | Error");
        EXPECT_EQ(d.GetDlgItemText(IDOK), "Close");
        EXPECT_TRUE(IsWindowVisible(d.GetDlgItem(1003)));
        EXPECT_EQ(d.GetDlgItemText(1003), "Clear errors");
        EXPECT_FALSE(IsWindowVisible(d.GetDlgItem(1005)));
        const Window* list = Window::FromHandle(d.GetDlgItem(1002));
        ASSERT_EQ(list->Count(), 2);
        EXPECT_EQ(list->ItemText(0), "line 1");

        // Lines added while open show at once.
        dlg.AddLine("line 3", "detail 3");
        EXPECT_EQ(list->Count(), 3);

        w.Click(1005); // hidden: nothing
        EXPECT_TRUE(main.calls.empty());
        w.Click(1003); // the owner clears the list
        ASSERT_EQ(main.calls.size(), 1u);
        // Button index 0 stands for control 1003; the second 0 is the identifier given to the
        // constructor.
        EXPECT_EQ(main.calls[0], (std::pair<int, int>{0, 0}));
        EXPECT_EQ(list->Count(), 0);
        // ClearList has to empty both the control and the dialog's own lines, or the two would
        // disagree.
        EXPECT_TRUE(dlg.GetLines().empty());
        w.Click(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    main.DestroyWindow();
}

// SetButtonText also works on the open dialog, where it sets the text and makes the button visible
// in one step.
TEST(ListDlg, WithoutTextsNeitherExtraButtonShowsAndOkIsBlank)
{
    ScopedHeadlessHost host;
    CListDlg dlg(2, nullptr);
    dlg.SetTitle("Clients", "Name | Kind | Id");
    host.SetDriver([](CDialog& d, HeadlessWindow& w) {
        EXPECT_FALSE(IsWindowVisible(d.GetDlgItem(1003)));
        EXPECT_FALSE(IsWindowVisible(d.GetDlgItem(1005)));
        EXPECT_EQ(d.GetDlgItemText(IDOK), "");
        // Shown later, an extra button without owner does nothing.
        static_cast<CListDlg&>(d).SetButtonText(1005, "Log");
        EXPECT_TRUE(IsWindowVisible(d.GetDlgItem(1005)));
        w.Click(1005);
        w.Click(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

TEST(ListDlg, DoubleClickShowsTheDetailTextOfTheLine)
{
    ScopedHeadlessHost host;
    CListDlg dlg(1, nullptr);
    const std::string longCaption = Repeat("0123456789", 9); // 90 characters
    dlg.SetTitle(longCaption, "Request | Client");
    dlg.AddLine("with detail", "first\nsecond");
    dlg.AddLine("without detail", "");
    std::vector<std::string> boxes;
    host.SetDriver([&](CDialog& d, HeadlessWindow& w) {
        if (auto* box = dynamic_cast<CInfoMsgBoxDlg*>(&d)) {
            boxes.push_back(box->GetWindowText() + "|" + box->GetDlgItemText(206));
            EXPECT_EQ(box->GetParentWnd(), &dlg); // over the list dialog
            w.Click(IDOK);
            return;
        }
        w.DoubleClick(1002, 1);
        EXPECT_TRUE(boxes.empty());
        w.DoubleClick(1002, 0);
        w.Click(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    ASSERT_EQ(boxes.size(), 1u);
    // The box's caption is cut to 79 of the 90 characters.
    EXPECT_EQ(boxes[0], longCaption.substr(0, 79) + "|first\r\nsecond");
    EXPECT_EQ(host.ModalCount(), 2);
}

TEST(ListDlg, CollectionServiceResourcesUseTheirOwnIds)
{
    // Has to come before the dialogs are constructed. With these resources 1006 is the first extra
    // button, 1005 the header and 1001 the list, so a text for 1003 goes nowhere.
    dcs::dialogs::SetStdDialogResources(dcs::dialogs::StdDialogResources::CollectionService());
    ScopedHeadlessHost host;
    CListDlg dlg(0, nullptr);
    dlg.SetTitle("Errors", "Mode | State");
    dlg.SetButtonText(1006, "Clear");
    dlg.SetButtonText(1003, "not a button here");
    dlg.AddLine("one", "");
    host.SetDriver([](CDialog& d, HeadlessWindow& w) {
        EXPECT_EQ(d.Template().id, 207);
        EXPECT_EQ(d.GetDlgItemText(1005), "Mode | State");
        EXPECT_TRUE(IsWindowVisible(d.GetDlgItem(1006)));
        EXPECT_FALSE(IsWindowVisible(d.GetDlgItem(212)));
        EXPECT_EQ(Window::FromHandle(d.GetDlgItem(1001))->Count(), 1);
        w.Click(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    CInfoMsgBoxDlg box;
    // Here 212 identifies a dialog template; above it was a control of the list dialog.
    EXPECT_EQ(box.Template().id, 212);
    EXPECT_NE(box.Template().Control(215), nullptr);
    // Later tests look for the standard identifiers, such as 1002 for the list.
    dcs::dialogs::SetStdDialogResources(dcs::dialogs::StdDialogResources::Standard());
}

TEST(DlgInfo, ShowsVersionBlockAndBuildTime)
{
    // The build time has the form of __DATE__ and __TIME__. Days below 10 are padded with a blank
    // there, hence [ 0-9] for the first digit. The pattern checks the form only, as the value
    // changes with the build.
    const std::regex built(
        R"(\r\n\(release version, [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}\)$)");

    // Without version block and text table: empty values and the missing-text marker.
    std::string bare = CDlgInfo::InfoText();
    EXPECT_EQ(bare.rfind("\r\n[Text].IDS_VERSION\r\n\r\n(release version, ", 0), 0u) << bare;
    EXPECT_TRUE(std::regex_search(bare, built)) << bare;

    dcs::dialogs::StdDialogTexts texts;
    texts.versionInfo = [](const std::string& query) -> std::string {
        if (query == "\\StringFileInfo\\?\\ProductName") return "Zarvo DCS";
        if (query == "\\StringFileInfo\\?\\ProductVersion") return "2.1.0";
        if (query == "\\StringFileInfo\\?\\LegalCopyright") return "(c) Zarvo & Co";
        return "";
    };
    // Also checks what the dialog asks for: the text's section and key, and the conversion it must
    // contain.
    texts.format = [](const std::string& section, const std::string& key, const std::string& required,
                      const std::string& arg) {
        EXPECT_EQ(section, "Text");
        EXPECT_EQ(key, "IDS_VERSION");
        EXPECT_EQ(required, "%s");
        return "Version " + arg;
    };
    dcs::dialogs::SetStdDialogTexts(texts);

    ScopedHeadlessHost host;
    CDlgInfo dlg;
    host.SetDriver([&](CDialog& d, HeadlessWindow& w) {
        const std::string text = d.GetDlgItemText(203);
        EXPECT_EQ(text.rfind("Zarvo DCS\r\nVersion 2.1.0\r\n(c) Zarvo & Co\r\n(release version, ", 0), 0u) << text;
        EXPECT_TRUE(std::regex_search(text, built)) << text;
        EXPECT_EQ(d.GetWindowText(), "About");
        EXPECT_EQ(d.GetDlgItemText(IDOK), "&Exit");
        w.Click(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    dcs::dialogs::SetStdDialogTexts({});
}
