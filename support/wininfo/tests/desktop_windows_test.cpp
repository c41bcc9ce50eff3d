// WinInfo's window calls over the desktop's window list: test programs open windows (offscreen
// Qt), this program lists and closes them; and the list's own rules (its cap, cut texts, garbled
// entries, the messages that may travel).
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"
#include "support/wininfo/ZarvoInfo.h"

#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Desktop.h"
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Process.h"
#include "platform/win/Sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// The whole test program uses one runtime directory of its own: the desktop list it sees holds
// only its own windows and its children's.
class RuntimeDirectory : public ::testing::Environment
{
  public:
    // The order of the members matters: dir_ has to exist before env_ can take its path, and it is
    // destroyed last, after both environment settings.
    RuntimeDirectory()
        : dir_("dcs_wininfo_rt"), env_("DCS_COM_RUNTIME_DIR", dir_.Str()), qpa_("QT_QPA_PLATFORM", "offscreen")
    {
    }
    std::string Path() const { return dir_.Str(); }

  private:
    dcs::testkit::TempDir dir_;
    dcs::testkit::ScopedEnv env_;
    dcs::testkit::ScopedEnv qpa_;
};
// Built during static initialization, so the variables are set before main and before the first
// test. GoogleTest owns and deletes the object; this pointer only serves Path().
RuntimeDirectory* const g_runtime =
    static_cast<RuntimeDirectory*>(::testing::AddGlobalTestEnvironment(new RuntimeDirectory));

// Created at the first call and deliberately never deleted, so the library does not depend on the
// order in which statics are destroyed at exit.
dcs::testkit::InprocServer& Library()
{
    static auto* server = new dcs::testkit::InprocServer(ZARVOINFO_LIBRARY);
    return *server;
}

struct Listed {
    std::string title;
    std::string className;
    LONG handle;
};

// Takes the length from the BSTR itself, so a null character inside the text would not cut it. A
// wrong type or a null string becomes a marker text, which then fails the caller's comparison
// instead of crashing.
std::string Narrow(const VARIANT& v)
{
    return v.vt == VT_BSTR && v.bstrVal ? dcs::WideToAnsi(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)))
                                        : "<not a string>";
}

// Turns the 3 x n array into a vector that tests can search. The type is checked before parray is
// touched, since a failed call leaves no array to read.
std::vector<Listed> WindowList(IWinInfo* info)
{
    _variant_t list;
    EXPECT_EQ(info->GetCurrentWndList(&list), S_OK);
    std::vector<Listed> out;
    if (list.vt != (VT_ARRAY | VT_VARIANT)) {
        ADD_FAILURE() << "no array";
        return out;
    }
    // Starting at -1 means that a failed bound query, like an empty list, skips the loop below.
    LONG upperK = -1, upperI = -1;
    SafeArrayGetUBound(list.parray, 1, &upperK);
    SafeArrayGetUBound(list.parray, 2, &upperI);
    EXPECT_EQ(upperK, 2);
    for (LONG i = 0; i <= upperI; ++i) {
        // Declared inside the loop so that each pass starts with empty variants and frees the
        // copies SafeArrayGetElement made.
        _variant_t title, className, handle;
        // The first index picks the column (0 title, 1 class name, 2 handle), the second the
        // window.
        LONG index[2] = {0, i};
        SafeArrayGetElement(list.parray, index, &title);
        index[0] = 1;
        SafeArrayGetElement(list.parray, index, &className);
        index[0] = 2;
        SafeArrayGetElement(list.parray, index, &handle);
        EXPECT_EQ(handle.vt, VT_I4);
        out.push_back(Listed{Narrow(title), Narrow(className), handle.lVal});
    }
    return out;
}

// Exact match, case included; with equal titles the first wins. The result points into the list,
// so it may be used only while that list lives unchanged.
const Listed* FindTitle(const std::vector<Listed>& list, const std::string& title)
{
    for (const Listed& e : list)
        if (e.title == title) return &e;
    return nullptr;
}

// GetErrorInfo hands over the thread's error object and clears it, so this works once per failure
// and has to follow the failing call directly. Without error information the result is empty.
std::string ErrorDescription()
{
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return {};
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::string result = text ? dcs::WideToAnsi(std::u16string_view(text)) : std::string();
    SysFreeString(text);
    info->Release();
    return result;
}

// A test window program, ended at the end of the scope if it is still running.
class WindowProgram
{
  public:
    // A failed start leaves process_ null, so a test has to check Started() before it calls
    // Ended().
    WindowProgram(const std::string& title, const std::string& className, bool ignoreClose = false)
    {
        std::vector<std::string> args{WININFO_TEST_WINDOW, title, className};
        if (ignoreClose) args.push_back("ignore-close");
        process_ = dcs::win::StartProcess(args);
    }
    // The zero wait only asks whether the program still runs. The second wait, at most 5 s, lets a
    // killed program really end, so that its window does not turn up in the list of the next test.
    ~WindowProgram()
    {
        if (process_ == nullptr) return;
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
        WaitForSingleObject(process_, 5000);
        CloseHandle(process_);
    }
    bool Started() const { return process_ != nullptr; }
    // True when the program ended within ms.
    bool Ended(DWORD ms) const { return WaitForSingleObject(process_, ms) == WAIT_OBJECT_0; }

  private:
    HANDLE process_ = nullptr;
};

// GoogleTest builds a new fixture for each test, so each has its own COM scope and WinInfo object.
// TearDown releases the object before com_ is destroyed, while COM is still initialized.
class DesktopWindowsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The class must be registered before CoCreateInstance can find it. A failed assertion
        // here skips the test body but still runs TearDown, hence its check for null.
        ASSERT_EQ(Library().Registered(), S_OK) << Library().Error();
        ASSERT_TRUE(SUCCEEDED(com_.Result()));
        ASSERT_EQ(CoCreateInstance(CLSID_WinInfo, nullptr, CLSCTX_INPROC_SERVER, IID_IWinInfo,
                                   reinterpret_cast<void**>(&info_)),
                  S_OK);
    }
    void TearDown() override
    {
        if (info_) info_->Release();
    }

    // The list once every title is on it (at most 20 s).
    std::vector<Listed> WaitForTitles(const std::vector<std::string>& titles)
    {
        // Started programs need a while to show their windows, so the list is read again every 50
        // ms. After the deadline the last list is returned as it is, and the caller's own
        // assertions report what is missing.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::vector<Listed> list = WindowList(info_);
            bool all = true;
            for (const std::string& t : titles)
                all = all && FindTitle(list, t) != nullptr;
            if (all || Clock::now() > deadline) return list;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    dcs::testkit::ComScope com_{COINIT_APARTMENTTHREADED};
    IWinInfo* info_ = nullptr;
};

// Runs three programs through the whole life of a window: listed, refused calls that must change
// nothing, closed by name, timed out, and ended by handle.
TEST_F(DesktopWindowsTest, ListsTheTitledWindowsOfOtherProcessesAndClosesThemByName)
{
    WindowProgram notepad("Untitled - Notepad", "Notepad");
    WindowProgram calc("Calculator 7", "SciCalc");
    WindowProgram stubborn("Stubborn Window", "Stubborn", true);
    ASSERT_TRUE(notepad.Started() && calc.Started() && stubborn.Started());

    std::vector<Listed> list = WaitForTitles({"Untitled - Notepad", "Calculator 7", "Stubborn Window"});
    ASSERT_EQ(list.size(), 3u) << "the untitled windows are not listed";
    const Listed* np = FindTitle(list, "Untitled - Notepad");
    const Listed* calcWnd = FindTitle(list, "Calculator 7");
    const Listed* stubbornWnd = FindTitle(list, "Stubborn Window");
    ASSERT_TRUE(np && calcWnd && stubbornWnd);
    EXPECT_EQ(np->className, "Notepad");
    EXPECT_EQ(calcWnd->className, "SciCalc");
    EXPECT_NE(np->handle, 0);
    // The handle travels as a 32-bit VT_I4 and is widened to pointer size before it becomes an
    // HWND again.
    EXPECT_TRUE(IsWindow(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(np->handle))));

    struct Case {
        const char16_t* name;
        enWM msg;
        LONG hWnd;
        LONG timeout;
        HRESULT hr;
        const char* text;
    };
    // The codes follow ErrorHResult: index 1 gives 1 + 512 = 0x201, so 0x80040201. In the first
    // row "notepad" occurs in a title but "word" does not, and each part must. In the second the
    // spaces do not count, leaving 2 characters, and the valid handle does not excuse the short
    // name. In the third, 7 is no value of enWM.
    const Case refused[] = {
        {u"notepad&word", mWM_CLOSE, 0, 2000, static_cast<HRESULT>(0x80040201), "Window not found."},
        {u" ab ", mWM_CLOSE, np->handle, 2000, static_cast<HRESULT>(0x80040203),
         "The window name has to have at least 3 characters."},
        {u"Untitled - Notepad", static_cast<enWM>(7), 0, 2000, E_INVALIDARG, nullptr},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(info_->CloseApplication(_bstr_t(c.name), c.msg, c.hWnd, c.timeout), c.hr);
        if (c.text) {
            EXPECT_EQ(ErrorDescription(), c.text);
        }
    }
    // None of the refused calls may have posted anything to the window.
    EXPECT_FALSE(notepad.Ended(0));

    // Both parts occur in the title (case ignored): the window is closed, and gone when it returns.
    EXPECT_EQ(info_->CloseApplication(_bstr_t(u"note&pad"), mWM_CLOSE, 0, 2000), S_OK);
    EXPECT_EQ(FindTitle(WindowList(info_), "Untitled - Notepad"), nullptr);
    // CloseApplication waits for the window, not for its process, which may take a little longer
    // to end.
    EXPECT_TRUE(notepad.Ended(5000));

    // A window that ignores WM_CLOSE: "Timeout" after about the time-out.
    const auto start = Clock::now();
    EXPECT_EQ(info_->CloseApplication(_bstr_t(u"stubborn"), mWM_CLOSE, 0, 500), static_cast<HRESULT>(0x80040202));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(ErrorDescription(), "Timeout");
    // The lower bound shows that the whole time-out was waited; the wide upper one leaves room for
    // a slow machine.
    EXPECT_GE(elapsed, 500);
    EXPECT_LT(elapsed, 5000);
    EXPECT_FALSE(stubborn.Ended(0));
    // WM_QUIT by handle ends its program all the same; WM_DESTROY destroys the other window.
    EXPECT_EQ(info_->CloseApplication(_bstr_t(u"any name"), mWM_QUIT, stubbornWnd->handle, 5000), S_OK);
    EXPECT_TRUE(stubborn.Ended(5000));
    // With a handle given, the name does not choose the window: "any name" above occurs in no
    // title, yet its call succeeded.
    EXPECT_EQ(info_->CloseApplication(_bstr_t(u"calc"), mWM_DESTROY, calcWnd->handle, 5000), S_OK);
    EXPECT_TRUE(calc.Ended(5000));
    EXPECT_TRUE(WindowList(info_).empty());
}

// Ends a program without letting it clean up and checks that listing, IsWindow, PostMessage and
// CloseApplication agree that its window is gone.
TEST_F(DesktopWindowsTest, AWindowOfAProcessThatDiedIsNoLongerListed)
{
    HANDLE process = dcs::win::StartProcess({WININFO_TEST_WINDOW, "Doomed Window", "Doomed"});
    ASSERT_NE(process, nullptr);
    // Kept in a named variable because doomed points into it.
    const std::vector<Listed> list = WaitForTitles({"Doomed Window"});
    const Listed* doomed = FindTitle(list, "Doomed Window");
    ASSERT_NE(doomed, nullptr);
    const HWND h = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(doomed->handle));
    EXPECT_TRUE(IsWindow(h));
    // Killed: it leaves its entry behind, which nobody takes for a window any more.
    TerminateProcess(process, 9);
    // TerminateProcess does not wait for the end, so the list is read only once the process is
    // gone.
    EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
    CloseHandle(process);
    EXPECT_EQ(FindTitle(WindowList(info_), "Doomed Window"), nullptr);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, WM_CLOSE, 0, 0));
    // The answer is "not found" rather than "timeout": the leftover entry is not even matched by
    // its title.
    EXPECT_EQ(info_->CloseApplication(_bstr_t(u"doomed"), mWM_CLOSE, 0, 0), static_cast<HRESULT>(0x80040201));
}

// --- the list's own rules -----------------------------------------------------------------------

class PublishedWindows
{
  public:
    // Runs on a failed assertion too. The tests share one runtime directory, so an entry left
    // behind would upset the counts of the next test.
    ~PublishedWindows()
    {
        for (HWND h : handles)
            dcs::win::desktop::Withdraw(h);
    }
    // Publishes a window from this process without a real one behind it. The default delivery
    // drops its messages, which suits tests that only list.
    HWND Add(
        const std::string& title, const std::string& className = "Cls",
        dcs::win::desktop::Delivery deliver = [](UINT) {})
    {
        const HWND h = dcs::win::desktop::Publish(title, className, std::move(deliver));
        EXPECT_NE(h, nullptr);
        handles.push_back(h);
        return h;
    }
    std::vector<HWND> handles;
};

TEST_F(DesktopWindowsTest, TheWindowTableHoldsTheFirstThousandWindowsAndCutsLongTexts)
{
    PublishedWindows windows;
    // One more than kMaxWindows. The padded numbers make the titles tell their position, so the
    // checks below show that the last window published, w1000, is the one left out.
    for (int i = 0; i < 1001; ++i) {
        char title[16];
        std::snprintf(title, sizeof title, "w%04d", i);
        windows.Add(title);
    }
    const std::vector<Listed> list = WindowList(info_);
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.front().title, "w0000");
    EXPECT_EQ(list.back().title, "w0999");
    EXPECT_EQ(FindTitle(list, "w1000"), nullptr);
}

TEST_F(DesktopWindowsTest, LongTextsAreCutAndGarbledOrStaleEntriesSkipped)
{
    PublishedWindows windows;
    // Longer than kMaxTextChars, so title and class name must both come back with 254 characters.
    const std::string longTitle(300, 't');
    const std::string longClass(300, 'c');
    windows.Add(longTitle, longClass);
    // A garbled entry, one naming a process that does not exist and one that would name
    // process 1: none is listed, and none is taken as a process to reach.
    const std::string dir = g_runtime->Path();
    // In the well-formed rows 3 and 5 are the lengths of "Cls" and "Title", so only the process id
    // can rule out the second and third. The last names this running process, but its length 99
    // reaches past the end of the text.
    const struct {
        const char* name;
        std::string text;
    } junk[] = {
        {"wnd-00012345", "not an entry at all"},
        {"wnd-00012347", "ZDW1 999999999 1 1 3 5\nClsTitle"},
        {"wnd-00012349", "ZDW1 1 1 1 3 5\nClsTitle"},
        {"wnd-0001234b", "ZDW1 " + std::to_string(getpid()) + " 1 1 3 99\nClsTitle"},
    };
    for (const auto& j : junk)
        std::ofstream(dir + "/" + j.name, std::ios::binary) << j.text;

    const std::vector<Listed> list = WindowList(info_);
    // Only the window published above is left.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, std::string(254, 't'));
    EXPECT_EQ(list[0].className, std::string(254, 'c'));
    for (const auto& j : junk) {
        // The digits after "wnd-" are the handle in hexadecimal: "wnd-00012345" gives 0x12345.
        // This addresses the entry directly, without going through the list.
        const HWND h = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoul(j.name + 4, nullptr, 16)));
        EXPECT_FALSE(IsWindow(h)) << j.name;
        EXPECT_FALSE(PostMessage(h, WM_CLOSE, 0, 0)) << j.name;
        // These files were written by hand, so PublishedWindows does not remove them.
        unlink((dir + "/" + j.name).c_str());
    }
    // "Title" stands in three of the junk texts, so a match would mean that one had been read as a
    // window.
    EXPECT_EQ(info_->CloseApplication(_bstr_t(u"Title"), mWM_CLOSE, 0, 0), static_cast<HRESULT>(0x80040201));
}

// Posts messages to a window of this process and compares what its delivery function received with
// what PostMessage reported.
TEST_F(DesktopWindowsTest, OnlyQuitCloseAndDestroyWithoutParametersReachAWindow)
{
    PublishedWindows windows;
    std::vector<UINT> got;
    std::mutex lock;
    const HWND h = windows.Add("Target", "Cls", [&](UINT msg) {
        // The lock lets the delivery run on another thread than the test.
        std::lock_guard<std::mutex> guard(lock);
        got.push_back(msg);
    });
    struct Case {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        bool delivered;
    };
    // The same WM_CLOSE is delivered with zero parameters and refused as soon as either one is 1.
    const Case cases[] = {
        {WM_CLOSE, 0, 0, true},  {WM_QUIT, 0, 0, true},   {WM_DESTROY, 0, 0, true}, {WM_USER, 0, 0, false},
        {WM_TIMER, 0, 0, false}, {WM_CLOSE, 1, 0, false}, {WM_CLOSE, 0, 1, false},  {WM_NULL, 0, 0, false},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> guard(lock);
            got.clear();
        }
        // Cleared first, so that an error left by an earlier case cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(PostMessage(h, c.msg, c.wParam, c.lParam), c.delivered ? TRUE : FALSE) << c.msg;
        if (!c.delivered) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.msg;
        }
        std::lock_guard<std::mutex> guard(lock);
        // Checked right after the post, so the delivery has to be done when PostMessage returns; a
        // refused message must leave the list empty.
        EXPECT_EQ(got, c.delivered ? std::vector<UINT>{c.msg} : std::vector<UINT>{}) << c.msg;
    }
    char text[8];
    EXPECT_EQ(GetClassNameA(h, text, sizeof text), 3);
    EXPECT_STREQ(text, "Cls");
    // A buffer of 4 holds 3 characters and the terminating null, so "Target" is cut to "Tar"; the
    // returned count leaves out the null.
    EXPECT_EQ(GetDesktopWindowTextA(h, text, 4), 3);
    EXPECT_STREQ(text, "Tar");
    EXPECT_TRUE(SetForegroundWindow(h));
    dcs::win::desktop::Withdraw(h);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, WM_CLOSE, 0, 0));
    // A withdrawn window gives a different error from a refused message, so a caller can tell the
    // two apart.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

} // namespace
