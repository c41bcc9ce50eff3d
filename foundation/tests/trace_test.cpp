// The trace client against a trace window object built into the test program.
#include "ErrorTestSupport.h"

#include "foundation/Trace.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Threads.h"

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

using namespace dcs_test;

namespace
{

// What the trace window objects of this test received, and how they behave.
struct Recorder {
    // Guards only the lines; the counters are atomic and are used without it.
    std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<int> objectsCreated{0};
    std::atomic<int> failCreation{0}; // creations to refuse
    std::atomic<int> failCalls{0};    // calls to fail (the object "went away")

    void Reset()
    {
        std::lock_guard<std::mutex> g(lock);
        lines.clear();
        objectsCreated = 0;
        failCreation = 0;
        failCalls = 0;
    }
    // Returns a copy, so a test can go through the lines without holding the lock.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
};

Recorder& Rec()
{
    static Recorder r;
    return r;
}

// Takes the length from the BSTR itself, so embedded nulls survive, and treats a null pointer as
// empty text.
std::string Text(BSTR b)
{
    return b ? dcs::Utf16ToUtf8(std::u16string_view(b, SysStringLen(b))) : std::string();
}

// Agile, as the proxy of a trace window in another process is.
class TestDbgItf final : public dcs::com::ComObject<TestDbgItf, IDbgItf, IAgileObject>
{
  public:
    // A planned failure returns before anything is recorded, so a failed call leaves no line
    // behind.
    HRESULT AddLine(BSTR bstrLine) override
    {
        if (TakeFailure()) return RPC_E_DISCONNECTED;
        std::lock_guard<std::mutex> g(Rec().lock);
        Rec().lines.push_back(Text(bstrLine));
        return S_OK;
    }
    HRESULT AddErrorInfo(BSTR bstrModule, BSTR bstrFunction, LONG lErrNo, LONG bIsSystemError, BSTR bstrErrorMsg,
                         BSTR bstrExtendetMsg) override
    {
        if (TakeFailure()) return RPC_E_DISCONNECTED;
        std::lock_guard<std::mutex> g(Rec().lock);
        // Flattens the record into one string, in the order module, function, number, system flag,
        // message, extra text. The leading "E|" tells it from a trace line.
        Rec().lines.push_back("E|" + Text(bstrModule) + "|" + Text(bstrFunction) + "|" + std::to_string(lErrNo) + "|" +
                              std::to_string(bIsSystemError) + "|" + Text(bstrErrorMsg) + "|" + Text(bstrExtendetMsg));
        return S_OK;
    }

  private:
    // Uses up one planned failure. When another thread changes the counter first, the exchange
    // reloads n and the loop tries again, so each failure is handed out once and the counter does
    // not drop below zero.
    static bool TakeFailure()
    {
        int n = Rec().failCalls.load();
        while (n > 0)
            if (Rec().failCalls.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
};

HRESULT CreateTestDbgItf(IUnknown* outer, REFIID riid, void** ppv)
{
    // Refuses creations by the same countdown; a refused one is not counted in objectsCreated.
    int n = Rec().failCreation.load();
    while (n > 0)
        if (Rec().failCreation.compare_exchange_weak(n, n - 1)) return CO_E_SERVER_EXEC_FAILURE;
    ++Rec().objectsCreated;
    return TestDbgItf::CreateObject(outer, riid, ppv);
}

class TraceClientTest : public ErrorStateTest
{
  protected:
    void SetUp() override
    {
        ErrorStateTest::SetUp();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        dcs::com::RegisterBuiltinClass(CLSID_DbgItf, &CreateTestDbgItf, dcs::com::ThreadingModel::Both);
        dcs::trace::ResetTraceClient();
        // Long enough that a test does not run into a second creation attempt by chance; the test
        // of the pause sets a shorter one.
        dcs::trace::SetTraceRetryPause(10000);
        Rec().Reset();
        // Without this flag the client sends nothing, as the closed-gate test shows.
        CBasicError::GetModuleInfo().dwTraceFlags = TRACE_TO_TRACEVIEW;
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the client is reset while the class is still registered and COM
        // is still open.
        dcs::trace::ResetTraceClient();
        dcs::com::UnregisterBuiltinClass(CLSID_DbgItf);
        CoUninitialize();
        ErrorStateTest::TearDown();
    }
};

} // namespace

TEST_F(TraceClientTest, LineCarriesTimeModuleThreadAndText)
{
    const std::string server = "PC2";
    TraceOut("Connect %s: %li requests, 100%%\r\n", server, 12L);
    const std::vector<std::string> lines = Rec().Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Groups 1 to 3 are day, month and year, 4 to 7 the time with milliseconds, and 8 the thread
    // ID, which is compared with the calling thread below.
    const std::regex shape(R"(^(\d\d):(\d\d):(\d{4}); (\d\d):(\d\d):(\d\d)\.(\d{3}); ZDas; (\d+); )"
                           R"(Connect PC2: 12 requests, 100%\r\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    EXPECT_EQ(std::stoul(m[8]), static_cast<unsigned long>(GetCurrentThreadId()));
    EXPECT_LE(std::stoi(m[1]), 31);
    EXPECT_LE(std::stoi(m[2]), 12);
}

TEST_F(TraceClientTest, FormattingIsTypedAndUserTextIsNeverAFormat)
{
    // The percent sequences must arrive unchanged when this text is an argument; only the format
    // string is interpreted.
    const std::string userText = "50% done %s %n";
    // In the last case 2.25 is exact in binary, and the tie goes to the even digit, which gives
    // 2.2 and not 2.3.
    const struct {
        std::function<void()> call;
        std::string expected; // the text part of the line
    } cases[] = {
        {[&] { TraceOut("%s", userText); }, "50% done %s %n"},
        {[] { TraceOut("%i items", "seven"); }, "%i items"},       // kind mismatch: sent as written
        {[] { TraceOut("%s and %s", "one"); }, "%s and %s"},       // too few arguments
        {[] { TraceOut("plain 100%% text"); }, "plain 100% text"}, // no arguments
        {[] { TraceOut("%08lx|%5.1f|%-4s|", 0xBEEFu, 2.25, "ab"); }, "0000beef|  2.2|ab  |"},
    };
    for (const auto& c : cases) {
        Rec().Reset();
        c.call();
        const std::vector<std::string> lines = Rec().Lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::size_t pos = lines[0].find("; ZDas; ");
        ASSERT_NE(pos, std::string::npos);
        // "; ZDas; " has 8 characters, so pos + 8 is the start of the thread ID. The next "; "
        // ends the ID, and the text begins two characters later.
        const std::size_t text = lines[0].find("; ", pos + 8);
        EXPECT_EQ(lines[0].substr(text + 2), c.expected);
    }
}

TEST_F(TraceClientTest, GateClosedCreatesNothing)
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    // The statistic is a running total, so the test compares it with its value from before.
    const unsigned long attemptsBefore = dcs::trace::GetTraceStatistics().lCreateAttempts;
    // One closed state per reason: no flags, several flags but not the one for the trace window,
    // and the right flag during system shutdown.
    const struct {
        DWORD flags;
        LONG state;
    } closed[] = {
        {0, PROGSTATE_RUNNING},
        {TRACE_MSGBOX_ALWAYS | TRACE_DETAILED | TRACE_PROXY | TRACE_MSGBOX_AT_START, PROGSTATE_RUNNING},
        {TRACE_TO_TRACEVIEW, PROGSTATE_SYSTEM_SHUTDOWN},
    };
    for (const auto& c : closed) {
        mi.dwTraceFlags = c.flags;
        mi.nProgState = c.state;
        TraceOut("line %i", 1);
        TraceErrorInfo(CAppError(5, "", "F"));
    }
    EXPECT_EQ(Rec().objectsCreated.load(), 0);
    EXPECT_TRUE(Rec().Lines().empty());
    EXPECT_EQ(dcs::trace::GetTraceStatistics().lCreateAttempts, attemptsBefore);

    mi.dwTraceFlags = TRACE_TO_TRACEVIEW;
    mi.nProgState = PROGSTATE_RUNNING;
    TraceOut("line %i", 2);
    TraceOut("line %i", 3);
    EXPECT_EQ(Rec().objectsCreated.load(), 1); // created once, then found in the table
    EXPECT_EQ(Rec().Lines().size(), 2u);
}

TEST_F(TraceClientTest, FailedCallReconnectsOnTheSecondTry)
{
    TraceOut("first");
    ASSERT_EQ(Rec().objectsCreated.load(), 1);

    // The trace window went away: the registered object fails, a new one takes the line.
    Rec().failCalls = 1;
    TraceOut("second");
    EXPECT_EQ(Rec().objectsCreated.load(), 2);
    std::vector<std::string> lines = Rec().Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("second"), std::string::npos);

    // Both tries fail: the line is dropped, the next one goes through.
    Rec().failCalls = 2;
    TraceOut("lost");
    // The recorder now holds first, second and third; the lost line is not sent later.
    TraceOut("third");
    lines = Rec().Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("third"), std::string::npos);
    EXPECT_GE(dcs::trace::GetTraceStatistics().lLinesDropped, 1u);
}

TEST_F(TraceClientTest, MissingTraceWindowIsAskedForAgainOnlyAfterThePause)
{
    dcs::trace::SetTraceRetryPause(300);
    // More refusals than the 200 lines below could use up, so no creation succeeds by accident.
    Rec().failCreation = 1000;
    const unsigned long before = dcs::trace::GetTraceStatistics().lCreateAttempts;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
        TraceOut("line %i", i);
    // Exactly one attempt is certain only if the loop took less than the pause. On a slow machine
    // further attempts are correct, and then just the looser limit applies.
    const bool withinPause = std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(300);
    const unsigned long attempts = dcs::trace::GetTraceStatistics().lCreateAttempts - before;
    if (withinPause) {
        EXPECT_EQ(attempts, 1u);
    }
    EXPECT_LT(attempts, 200u);

    // After the pause the window is asked for again; once it runs, lines arrive at once.
    Rec().failCreation = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    TraceOut("after the pause");
    const std::vector<std::string> lines = Rec().Lines();
    // One line only: those written while the window was missing were dropped, not kept for later.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after the pause"), std::string::npos);
}

TEST_F(TraceClientTest, ErrorRecordsCarryTheSystemErrorFlag)
{
    _ERROR_INFO sys;
    sys.strModule = "ZDas";
    sys.strFunction = "CDas::Init";
    // The value is 0x80004005 as a signed number. It is sent with system flag 1, while the number
    // 5 below gets flag 0.
    sys.lErrorNo = -2147467259;
    sys.strErrorMsg = "Unspecified error";
    sys.strExtMsg = "ext";
    TraceErrorInfo(CBasicError(sys));
    _ERROR_INFO app = sys;
    app.lErrorNo = 5;
    // Non-ASCII letters must survive the way from UTF-8 to the BSTR and back.
    app.strErrorMsg = "Grüße; a";
    TraceErrorInfo(CBasicError(app));
    const std::vector<std::string> lines = Rec().Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "E|ZDas|CDas::Init|-2147467259|1|Unspecified error|ext");
    EXPECT_EQ(lines[1], "E|ZDas|CDas::Init|5|0|Grüße; a|ext");
}

TEST_F(TraceClientTest, ReportedErrorsReachTheTraceWindowThroughTheHook)
{
    dcs::trace::InstallTraceHooks();
    // Nothing here calls the trace client directly; adding the error to the list triggers the
    // installed hook.
    CAppError(3, "detail", "CDas::Start").AddToList();
    const std::vector<std::string> lines = Rec().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("E|", 0), 0u);
    EXPECT_NE(lines[0].find("|CDas::Start|3|0|"), std::string::npos);
    // The hook is static, so it would stay active for later tests.
    CBasicError::SetTraceErrorInfoHook(nullptr);
}

TEST_F(TraceClientTest, LinesOfManyThreadsAllArriveInTheirOrder)
{
    constexpr int kThreads = 6, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Odd threads enter a single-threaded apartment, even ones the multithreaded one, so
            // the shared object is called from both kinds.
            CoInitializeEx(nullptr, t % 2 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
            for (int i = 0; i < kLines; ++i)
                TraceOut("T%i #%i", t, i);
            CoUninitialize();
        });
    for (auto& th : threads)
        th.join();
    const std::vector<std::string> lines = Rec().Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // Holds the next expected number per thread, starting at 0. Lines of different threads may mix
    // freely; within one thread a gap, a duplicate or a swap fails.
    std::map<int, int> next;
    const std::regex tail(R"(; T(\d+) #(\d+)$)");
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, tail)) << l;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
    }
    // Six threads starting together must still share one trace window object.
    EXPECT_EQ(Rec().objectsCreated.load(), 1);
}
