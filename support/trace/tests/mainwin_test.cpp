// The trace window's main window on the headless view: display buffer, view and scrolling,
// rotating log files, buttons.
#include "support/trace/MainWin.h"

#include "platform/ui/Headless.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Environment.h"
#include "support/trace/TraceSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using dcs::ui::HeadlessWindow;

namespace
{

// prefix and number (built by appending: g++ 12 warns wrongly about "text" + std::string).
std::string Numbered(std::string prefix, int n)
{
    prefix.append(std::to_string(n));
    return prefix;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at line feeds only, so a carriage return left in a log shows up in the comparison. A
// missing file gives no lines.
std::vector<std::string> FileLines(const fs::path& p)
{
    std::vector<std::string> lines;
    std::ifstream in(p, std::ios::binary);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

void WriteFile(const fs::path& p, const std::string& data)
{
    // The temporary stream is closed at the end of this statement, so the data is on disk before a
    // caller changes the file's time or permissions.
    std::ofstream(p, std::ios::binary) << data;
}

// Gives each test a directory of its own and default settings. m_host is a member, so it is there
// before SetUp and outlives every window a test body creates.
class MainWinTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("dcs_traceview_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_program = (m_dir / "TraceView").string();
        // The settings are shared by the whole process; without the reset here and in TearDown, a
        // small lMaxLines set by one test would reach the next.
        TraceSettings() = CTraceSettings{};
    }
    void TearDown() override
    {
        TraceSettings() = CTraceSettings{};
        fs::remove_all(m_dir);
    }

    // The window open on the headless view.
    static HeadlessWindow& Open(CMainWin& win)
    {
        EXPECT_TRUE(win.Create());
        // The cast relies on m_host: windows created while it lives are HeadlessWindow objects.
        return *static_cast<HeadlessWindow*>(dcs::ui::Window::FromHandle(win.m_hWnd));
    }
    static std::string View(CMainWin& win) { return win.GetDlgItemText(CMainWin::IDC_LINES); }

    dcs::ui::ScopedHeadlessHost m_host;
    fs::path m_dir;
    std::string m_program;
};

} // namespace

TEST_F(MainWinTest, DisplayBufferKeepsTheNewestLinesBelowTheMaximum)
{
    TraceSettings().lMaxLines = 10;
    CMainWin win(m_program);
    for (int i = 0; i < 25; ++i)
        win.AddLine(Numbered("line ", i));
    const std::vector<std::string> lines = win.DisplayLines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.front(), "line 16");
    EXPECT_EQ(lines.back(), "line 24");
    EXPECT_EQ(win.StatusText(), "lines / max lines: 9 / 10");
    EXPECT_EQ(win.LogQueueSize(), 25u);

    // The status reaches control 206 on the window's next timer.
    HeadlessWindow& w = Open(win);
    win.AddLine("one more");
    w.FireTimer(CMainWin::TIMER_ID);
    EXPECT_EQ(win.GetDlgItemText(CMainWin::IDC_STATUS), "lines / max lines: 9 / 10");
}

TEST_F(MainWinTest, TextsSplitAtLineFeeds)
{
    // A line feed ends a line and opens no new one, so "one\ntwo\n" and "one\ntwo" both give two
    // lines, "\n" gives one empty line and "" gives none. A carriage return becomes a blank, which
    // is why "a\r\rb" has two blanks in the middle.
    const struct {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"one\ntwo\n", {"one", "two"}}, {"one\ntwo", {"one", "two"}}, {"", {}}, {"\n", {""}},
        {"T; text\r\n", {"T; text "}},  {"a\r\rb", {"a  b"}},
    };
    for (const auto& c : cases) {
        // A new window per case, because the display buffer and the log queue add up over calls.
        CMainWin win(m_program);
        win.AddLine(c.text);
        EXPECT_EQ(win.DisplayLines(), c.lines) << c.text;
        EXPECT_EQ(win.LogQueueSize(), c.lines.size()) << c.text;
    }
}

TEST_F(MainWinTest, LinesDeliveredWithoutWindowAreDropped)
{
    EXPECT_FALSE(CMainWin::DeliverLine("nobody listens"));
    // DeliverLine is static and finds the window by itself. Constructing CMainWin is enough to
    // receive lines; Create is not needed.
    CMainWin win(m_program);
    EXPECT_TRUE(CMainWin::DeliverLine("T; hello"));
    EXPECT_EQ(win.DisplayLines(), std::vector<std::string>{"T; hello"});
}

TEST_F(MainWinTest, ViewFollowsNewLinesAtTheEndAndStaysWhenScrolledUp)
{
    CMainWin win(m_program);
    HeadlessWindow& w = Open(win);
    // The positions further down are worked out from a page of 14 lines.
    ASSERT_EQ(win.VisibleLines(), 14);
    EXPECT_EQ(w.Timers().count(CMainWin::TIMER_ID), 1u);
    for (int i = 0; i < 5; ++i)
        win.AddLine(Numbered("L", i));
    w.FireTimer(CMainWin::TIMER_ID);
    EXPECT_EQ(View(win), "L0\r\nL1\r\nL2\r\nL3\r\nL4\r\n");

    for (int i = 5; i < 40; ++i)
        win.AddLine(Numbered("L", i));
    w.FireTimer(CMainWin::TIMER_ID);
    // The maximum is the line count, and at the end the position equals it, although the view then
    // starts at 40 - 14 = 26.
    EXPECT_EQ(win.ScrollMax(), 40);
    EXPECT_EQ(win.ScrollPos(), 40);
    EXPECT_EQ(View(win).substr(0, 5), "L26\r\n"); // the 14 newest

    // Scrolled up, new lines do not move the view.
    win.KeyboardScroll(CMainWin::VK_PRIOR);
    EXPECT_EQ(win.ScrollPos(), 26);
    EXPECT_EQ(View(win).substr(0, 5), "L26\r\n");
    win.KeyboardScroll(CMainWin::VK_UP);
    EXPECT_EQ(View(win).substr(0, 5), "L25\r\n");
    win.AddLine("L40");
    w.FireTimer(CMainWin::TIMER_ID);
    EXPECT_EQ(View(win).substr(0, 5), "L25\r\n");

    // The moves build on each other, with 41 lines and a page of 14: page down goes from 1 to 15,
    // page up from 41 to 27. A thumb position of 99 is clamped to 41, and SB_THUMBTRACK leaves the
    // position as it is. The pos value matters for the thumb codes alone.
    const struct {
        UINT code;
        int pos;
        int expected;
    } moves[] = {
        {CMainWin::SB_TOP, 0, 0},         {CMainWin::SB_LINEUP, 0, 0},          {CMainWin::SB_LINEDOWN, 0, 1},
        {CMainWin::SB_PAGEDOWN, 0, 15},   {CMainWin::SB_THUMBPOSITION, 30, 30}, {CMainWin::SB_THUMBPOSITION, 99, 41},
        {CMainWin::SB_THUMBTRACK, 3, 41}, {CMainWin::SB_PAGEUP, 0, 27},         {CMainWin::SB_BOTTOM, 0, 41},
    };
    for (const auto& m : moves) {
        win.OnVScroll(m.code, m.pos);
        EXPECT_EQ(win.ScrollPos(), m.expected) << m.code;
    }
    // Back at the end: the view follows again.
    win.KeyboardScroll(CMainWin::VK_HOME);
    EXPECT_EQ(View(win).substr(0, 4), "L0\r\n");
    win.KeyboardScroll(CMainWin::VK_END);
    // At the end the position grows with the text: the 42nd line moves it from 41 to 42.
    win.AddLine("L41");
    w.FireTimer(CMainWin::TIMER_ID);
    EXPECT_EQ(View(win).substr(View(win).size() - 5), "L41\r\n");
    win.KeyboardScroll('A'); // other keys do nothing
    EXPECT_EQ(win.ScrollPos(), 42);
}

TEST_F(MainWinTest, ResizingMovesControlsAndSetsTheVisibleLines)
{
    CMainWin win(m_program);
    HeadlessWindow& w = Open(win);
    RECT exit0{}, lines0{};
    GetWindowRect(win.GetDlgItem(IDOK), &exit0);
    GetWindowRect(win.GetDlgItem(CMainWin::IDC_LINES), &lines0);
    const SIZE client = w.ClientSize();
    // The exit button keeps its distance to the lower right corner and so moves by 40 and 140,
    // while the text control gets 40 wider. Only differences are compared, so the window's place
    // on the screen has no influence.
    w.ResizeClient(client.cx + 40, client.cy + 140);
    RECT exit1{}, lines1{};
    GetWindowRect(win.GetDlgItem(IDOK), &exit1);
    GetWindowRect(win.GetDlgItem(CMainWin::IDC_LINES), &lines1);
    EXPECT_EQ(exit1.left - exit0.left, 40);
    EXPECT_EQ(exit1.top - exit0.top, 140);
    EXPECT_EQ((lines1.right - lines1.left) - (lines0.right - lines0.left), 40);
    EXPECT_EQ(win.VisibleLines(), 24); // 10 lines more in 140 pixels
    // A client area this low has no room for a full line of text, yet the count stays at 1 and
    // does not drop to zero.
    w.ResizeClient(client.cx, 30);
    EXPECT_EQ(win.VisibleLines(), 1);
}

TEST_F(MainWinTest, LogFileIsChosenFromThoseOnDisk)
{
    // File 1 is taken when it is missing or alone, and also when there is a gap, as in {1, 3}.
    // Files 1 and 2 of equal age give 2; with all three present, the one written last is
    // continued.
    const struct {
        std::vector<int> present; // files there before the start
        int newest;               // the one written last (0: by name order)
        int expected;
    } cases[] = {
        {{}, 0, 1},     {{2}, 0, 1},       {{1}, 0, 1},       {{1, 2}, 0, 2},
        {{1, 3}, 0, 1}, {{1, 2, 3}, 1, 1}, {{1, 2, 3}, 3, 3}, {{1, 2, 3}, 2, 2},
    };
    for (const auto& c : cases) {
        // Files left by the case before would change the choice.
        for (int n = 1; n <= 3; ++n)
            fs::remove(m_dir / ("TraceView_" + std::to_string(n) + ".log"));
        // One time for the whole case, so that files that are not the newest are exactly equally
        // old; with newest 0 that holds for all of them.
        const auto now = fs::file_time_type::clock::now();
        for (int n : c.present) {
            const fs::path p = m_dir / ("TraceView_" + std::to_string(n) + ".log");
            WriteFile(p, "old\n");
            fs::last_write_time(p, now - std::chrono::hours(n == c.newest ? 1 : 2));
        }
        CMainWin win(m_program);
        win.AddLine("new");
        win.WriteLog();
        EXPECT_EQ(win.CurrentLogFile(), win.LogFileName(c.expected));
        const std::vector<std::string> lines = FileLines(win.LogFileName(c.expected));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "new"); // appended
    }
}

TEST_F(MainWinTest, LogRotatesOverThreeFilesOfTwoMegabytes)
{
    const std::string line(999, 'x'); // 1000 bytes with its line end
    CMainWin win(m_program);
    // The first file fills to just over 2 MB, then the second one takes over.
    for (int i = 0; i < 2097; ++i)
        win.AddLine(line);
    win.WriteLog();
    EXPECT_EQ(win.CurrentLogFile(), win.LogFileName(1));
    // 2097 lines make 2,097,000 bytes, still below 0x200000 = 2,097,152. This one brings the file
    // to 2,098,000. The size counts after the write: the line that crosses the limit stays in file
    // 1, and later lines go to file 2.
    win.AddLine(line);
    win.WriteLog();
    EXPECT_EQ(fs::file_size(win.LogFileName(1)), 2098000u);
    EXPECT_EQ(win.CurrentLogFile(), win.LogFileName(2));
    win.AddLine("second");
    win.WriteLog();
    EXPECT_EQ(FileLines(win.LogFileName(2)), std::vector<std::string>{"second"});

    // A write that takes "_3.log" beyond 2 MB: the next write starts "_1.log" anew.
    fs::remove(win.LogFileName(2));
    WriteFile(win.LogFileName(2), "");
    CMainWin win3(m_program);
    // The log file is picked at the first write, not in the constructor, so file 3 can still be
    // made here. It holds 0x200000 - 9 bytes; the 15 bytes of "over the limit" and its line end
    // take it 6 bytes past the limit.
    WriteFile(win3.LogFileName(3), std::string(0x200000 - 10, 'y') + "\n");
    // Files 1 and 2 are made an hour older, so that file 3 is the newest and gets the next line.
    fs::last_write_time(win3.LogFileName(1), fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::last_write_time(win3.LogFileName(2), fs::file_time_type::clock::now() - std::chrono::hours(1));
    win3.AddLine("over the limit");
    win3.WriteLog();
    EXPECT_EQ(win3.CurrentLogFile(), win3.LogFileName(1));
    EXPECT_EQ(fs::file_size(win3.LogFileName(1)), 2098000u); // not yet touched
    // Choosing file 1 again does not empty it; the first write to it does.
    win3.AddLine("fresh start");
    win3.WriteLog();
    EXPECT_EQ(FileLines(win3.LogFileName(1)), std::vector<std::string>{"fresh start"});
}

TEST_F(MainWinTest, ClearEmptiesTheViewButTheLogStillGetsTheLines)
{
    CMainWin win(m_program);
    HeadlessWindow& w = Open(win);
    win.AddLine("a\nb\nc");
    w.FireTimer(CMainWin::TIMER_ID);
    EXPECT_FALSE(View(win).empty());
    // No timer fires between this line and the click, so "d" is still waiting for the log when the
    // display buffer is cleared. The two are separate: the file gets it on the next timer.
    win.AddLine("d");
    w.Click(CMainWin::IDC_CLEAR);
    EXPECT_TRUE(win.DisplayLines().empty());
    EXPECT_EQ(View(win), "");
    EXPECT_EQ(win.ScrollPos(), 0);
    EXPECT_EQ(win.ScrollMax(), 0);
    // Clear sets the status at once, without waiting for the timer.
    EXPECT_EQ(win.GetDlgItemText(CMainWin::IDC_STATUS), "lines / max lines: 0 / 10001");
    w.FireTimer(CMainWin::TIMER_ID);
    EXPECT_EQ(FileLines(win.LogFileName(1)), (std::vector<std::string>{"a", "b", "c", "d"}));

    // The hidden test button adds ten lines with a counter that goes on.
    win.OnCommand(CMainWin::IDC_TEST_LINES, BN_CLICKED);
    win.OnCommand(CMainWin::IDC_TEST_LINES, BN_CLICKED);
    const std::vector<std::string> lines = win.DisplayLines();
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "Zeile = 0, ggÜÜ");
    EXPECT_EQ(lines[19], "Zeile = 19, ggÜÜ");
}

TEST_F(MainWinTest, SaveWritesTheDisplayBufferAndReportsFailures)
{
    std::vector<dcs::ui::MessageBoxRequest> boxes;
    // The sink takes the message boxes and answers with OK, so that no test waits for a user.
    dcs::ui::ScopedMessageBoxSink sink([&](const dcs::ui::MessageBoxRequest& r) {
        boxes.push_back(r);
        return IDOK;
    });
    CMainWin win(m_program);
    HeadlessWindow& w = Open(win);
    EXPECT_EQ(win.SavedFileName(), m_program + ".log");
    win.AddLine("first\nsecond");
    w.Click(CMainWin::IDC_SAVE);
    // The saved file has a plain line feed after each line, also after the last one, whose text
    // came without it.
    EXPECT_EQ(ReadFile(win.SavedFileName()), "first\nsecond\n");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Save TraceView contents");
    EXPECT_EQ(boxes[0].text, win.SavedFileName());

    // The saved file's place is taken by a directory: it cannot be opened.
    fs::remove(win.SavedFileName());
    fs::create_directories(win.SavedFileName());
    w.Click(CMainWin::IDC_SAVE);
    // The second save adds two boxes to the one from the first, and the error is the last of them.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].caption, "Error");
    // Checks the beginning only; what follows the comma is left open.
    EXPECT_EQ(boxes[2].text.rfind("Unable to open the log file, ", 0), 0u) << boxes[2].text;
}

TEST_F(MainWinTest, OpenLogStartsTheEditorWithTheSavedFile)
{
    // A stand-in editor that writes its arguments into a file.
    const fs::path out = m_dir / "editor.out";
    // The script writes to a temporary name and then renames it, so waitForOutput cannot read a
    // half-written file.
    const auto makeEditor = [&](const fs::path& p) {
        fs::create_directories(p.parent_path());
        WriteFile(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + ".tmp' && mv '" + out.string() +
                         ".tmp' '" + out.string() + "'\n");
        fs::permissions(p, fs::perms::owner_all);
    };
    // Waits up to 500 × 10 ms = 5 s. After a timeout the text is empty and the comparison fails.
    // The output is removed so that the next wait cannot be met by the previous run.
    const auto waitForOutput = [&] {
        for (int i = 0; i < 500 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string text = ReadFile(out);
        fs::remove(out);
        return text;
    };
    // The environment belongs to the whole process, so both variables are put back at the end of
    // the test.
    const std::optional<std::string> oldEditor = dcs::win::GetEnv("editor");
    const std::optional<std::string> oldWindir = dcs::win::GetEnv("windir");

    CMainWin win(m_program);
    HeadlessWindow& w = Open(win);
    // The blank in the name checks that the path is not split into a program and an argument.
    makeEditor(m_dir / "my editor");
    // Set as EDITOR here and cleared as editor below: the test counts on variable names that
    // ignore case.
    dcs::win::SetEnv("EDITOR", (m_dir / "my editor").string());
    w.Click(CMainWin::IDC_OPEN_LOG);
    EXPECT_EQ(waitForOutput(), win.SavedFileName() + "\n");

    // Without the variable: the system's notepad.
    dcs::win::SetEnv("editor", std::nullopt);
    makeEditor(m_dir / "win" / "system32" / "notepad");
    dcs::win::SetEnv("windir", (m_dir / "win").string());
    w.Click(CMainWin::IDC_OPEN_LOG);
    EXPECT_EQ(waitForOutput(), win.SavedFileName() + "\n");

    // An editor that does not exist is ignored.
    dcs::win::SetEnv("editor", (m_dir / "missing").string());
    w.Click(CMainWin::IDC_OPEN_LOG);

    dcs::win::SetEnv("editor", oldEditor);
    dcs::win::SetEnv("windir", oldWindir);
}

TEST_F(MainWinTest, ClosingWritesWhatIsStillQueued)
{
    bool quit = false;
    std::string logFile;
    {
        // The inner block destroys the window before the last check, because the destructor writes
        // what was added after closing.
        CMainWin win(m_program);
        win.SetQuitHandler([&] { quit = true; });
        HeadlessWindow& w = Open(win);
        win.AddLine("before close");
        w.Close();
        EXPECT_TRUE(quit);
        EXPECT_TRUE(win.IsClosing());
        EXPECT_EQ(win.m_hWnd, nullptr);
        // Closing has written the queue and cleared the handle, but lines are still accepted. This
        // one waits in the queue, so the file holds a single line until win is destroyed.
        win.AddLine("after close"); // from a client still connected
        logFile = win.LogFileName(1);
        EXPECT_EQ(FileLines(logFile), std::vector<std::string>{"before close"});
    }
    EXPECT_EQ(FileLines(logFile), (std::vector<std::string>{"before close", "after close"}));
}

TEST_F(MainWinTest, ManyThreadsAddWhileTheTimerWritesTheLog)
{
    constexpr int kThreads = 4, kLines = 5000;
    CMainWin win(m_program);
    HeadlessWindow& w = Open(win);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                CMainWin::DeliverLine(Numbered(Numbered("T", t) + " ", i) + "\r\n");
        });
    // Joining in a thread of its own leaves this one free to fire the timer while lines come in;
    // done is set after the last join.
    std::thread all([&] {
        for (auto& th : threads)
            th.join();
        done = true;
    });
    while (!done) {
        w.FireTimer(CMainWin::TIMER_ID);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    all.join();
    // Lines added after the loop's last timer are still queued; this one writes them.
    w.FireTimer(CMainWin::TIMER_ID);
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (const std::string& l : FileLines(win.LogFileName(1))) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "T%d %d", &t, &i), 2) << l;
        // The threads' lines may mix, but each thread's own numbers must rise without a gap.
        // 20,000 lines of at most 8 bytes stay far below 2 MB, so file 1 holds them all.
        EXPECT_EQ(i, next[t]++);
        ++count;
    }
    // Lines lost at the end of a thread's run leave no gap; the total shows them.
    EXPECT_EQ(count, kThreads * kLines);
}
