/*
 * Checks what happens to an error once it is reported: it enters a bounded, process-wide list, is
 * passed to a trace hook, may appear in a message box and can be written to a log as one line of
 * columns. AddToList does the listing, tracing and showing, while Show leaves the list alone. The
 * tests steer this through the shared module info and the hook, then read the list back with
 * List() and the other effects through recorded calls. FakeLog takes the place of a log and can be
 * told to fail at a chosen line.
 */
#include "ErrorTestSupport.h"

#include <thread>

using namespace dcs_test;

namespace
{

// Adds nothing to its base; the separate type gives these tests a suite name of their own.
class ErrorListTest : public ErrorStateTest
{
};

// Returns a copy of the list as it is now, newest error first. Later reports do not change a
// result already taken.
std::vector<_ERROR_INFO> List()
{
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list);
    return list;
}

struct FakeLog {
    std::vector<std::string> lines;
    // The number of lines accepted before Write fails. The value -1 never equals a line count, so
    // by default every write succeeds.
    int failAt = -1;
    HRESULT Write(const char* text)
    {
        // A refused line is not stored, so the count stays the same and each later write fails
        // too.
        if (static_cast<int>(lines.size()) == failAt) return E_FAIL;
        lines.emplace_back(text);
        return S_OK;
    }
};

} // namespace

TEST_F(ErrorListTest, KeepsTheNewestUpToTheBound)
{
    // One error more than the list holds: number 1 drops out, leaving 51 at the front and 2 at the
    // back.
    for (LONG i = 1; i <= 51; ++i)
        CAppError(i, "", "F").AddToList();
    const std::vector<_ERROR_INFO> list = List();
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().lErrorNo, 51);
    EXPECT_EQ(list.back().lErrorNo, 2);
    EXPECT_EQ(list.front().wFlags & ERRFLAG_LISTED, ERRFLAG_LISTED);

    // A bound of 0 does more than refuse the new error: the next report also removes the 50
    // entries already there.
    CBasicError::GetModuleInfo().nMaxLenOfErrorList = 0;
    CAppError(52, "", "F").AddToList();
    EXPECT_TRUE(List().empty());

    CBasicError::GetModuleInfo().nMaxLenOfErrorList = 0x10003; // used as 16 bits: 3
    for (LONG i = 0; i < 5; ++i)
        CAppError(i, "", "F").AddToList();
    EXPECT_EQ(List().size(), 3u);

    CBasicError::ClearErrorList();
    EXPECT_TRUE(List().empty());
}

TEST_F(ErrorListTest, SameObjectReportedTwiceIsListedOnce)
{
    CBasicError::SetTraceErrorInfoHook(&CountingTraceHook);
    CBasicError::GetModuleInfo().dwTraceFlags = TRACE_MSGBOX_ALWAYS;
    try {
        try {
            throw CAppError(12, "inner", "CInner::Run");
        } catch (CBasicError& e) {
            e.AddToList();
            // A bare throw passes on the same exception object, including the mark that it is
            // already listed. This relies on catching by reference, since a copy caught by value
            // would carry the mark only in the copy.
            throw;
        }
    } catch (CBasicError& e) {
        e.AddToList();
    }
    EXPECT_EQ(List().size(), 1u);
    // Only the list entry is limited to one per object. Tracing and the message box happen at each
    // AddToList.
    EXPECT_EQ(TraceCalls(), 2);
    EXPECT_EQ(MessageBoxCalls().size(), 2u);

    // A copy that was made before listing is another error object.
    CAppError original(13, "", "F");
    CAppError copy(original);
    original.AddToList();
    copy.AddToList();
    // One entry from above plus two new ones, because the copy was taken while the original was
    // not yet marked as listed.
    EXPECT_EQ(List().size(), 3u);
}

TEST_F(ErrorListTest, MessageBoxRules)
{
    struct Case {
        DWORD flags;
        LONG state;
        bool force;
        bool shown;
    };
    // The start flag works in the states before running and not in PROGSTATE_RUNNING, the always
    // flag works in both states tried, and force shows the box with no flag set. The trace flag
    // alone shows nothing.
    const Case cases[] = {
        {TRACE_MSGBOX_AT_START, PROGSTATE_INIT, false, true},
        {TRACE_MSGBOX_AT_START, PROGSTATE_NOT_INIT, false, true},
        {TRACE_MSGBOX_AT_START, PROGSTATE_RUNNING, false, false},
        {TRACE_MSGBOX_ALWAYS, PROGSTATE_RUNNING, false, true},
        {TRACE_MSGBOX_ALWAYS, PROGSTATE_STOPPED, false, true},
        {0, PROGSTATE_INIT, false, false},
        {0, PROGSTATE_RUNNING, true, true},
        {TRACE_TO_TRACEVIEW, PROGSTATE_INIT, false, false},
    };
    for (const Case& c : cases) {
        // Calls add up across the cases, so each one has to begin at zero.
        MessageBoxCalls().clear();
        CBasicError::GetModuleInfo().dwTraceFlags = c.flags;
        CBasicError::GetModuleInfo().nProgState = c.state;
        CAppError(3, "", "F").Show(c.force);
        EXPECT_EQ(MessageBoxCalls().size(), c.shown ? 1u : 0u) << c.flags << "/" << c.state << "/" << c.force;
    }
}

TEST_F(ErrorListTest, MessageBoxTextAndCaption)
{
    CBasicError::GetModuleInfo().dwTraceFlags = TRACE_MSGBOX_ALWAYS;
    _ERROR_INFO e = SampleRecord();
    e.strErrorMsg = "Disk 100% full";
    CBasicError(e).Show();
    ASSERT_EQ(MessageBoxCalls().size(), 1u);
    EXPECT_EQ(MessageBoxCalls()[0].caption, "ERROR");
    // Each percent sign in the message becomes a question mark, and the rest of the text stays as
    // it is.
    EXPECT_NE(MessageBoxCalls()[0].text.find(" Error message : Disk 100? full\n"), std::string::npos);
    EXPECT_EQ(MessageBoxCalls()[0].text.find('%'), std::string::npos);
}

TEST_F(ErrorListTest, NothingIsShownBeforeTheTextsExistButTheErrorIsListed)
{
    CBasicError::ClearBaseTexts();
    CBasicError::SetTraceErrorInfoHook(&CountingTraceHook);
    // Even a forced Show does nothing without the base texts. AddToList then skips the trace and
    // the box as well but still stores the error.
    CAppError(3, "", "F").Show(true);
    CAppError(4, "", "F").AddToList();
    EXPECT_TRUE(MessageBoxCalls().empty());
    EXPECT_EQ(TraceCalls(), 0);
    EXPECT_EQ(List().size(), 1u);
}

TEST_F(ErrorListTest, LogLineColumns)
{
    std::string line;
    ASSERT_EQ(CBasicError(SampleRecord()).FormatLogLine(line), S_OK);
    // The function column is 25 characters wide and the type column 30, so together they take 55.
    // The error number is right-aligned in 8.
    EXPECT_EQ(line,
              "E; 24.12.2025; 18:30:05; ZDas      ; CComSetTime::Execute     ; Application Error.            ; "
              "       5; Connection lost.                             ; Server=PC2                                   "
              ";\n");

    // A function of 30 characters takes 30 columns; the type column gives 5 back.
    _ERROR_INFO e = SampleRecord();
    e.strFunction = std::string(30, 'f');
    CBasicError(e).FormatLogLine(line);
    // The function name is 5 over its 25 columns, so the type column shrinks from 30 to 25: 18
    // characters of text and 7 blanks. The columns after it stay aligned.
    EXPECT_NE(line.find("; " + std::string(30, 'f') + "; Application Error." + std::string(25 - 18, ' ') + "; "),
              std::string::npos);
    // ... down to the type text's own length.
    e.strFunction = std::string(40, 'f');
    CBasicError(e).FormatLogLine(line);
    // Here the name is 15 over, which would leave 15 columns for a text of 18 characters. The type
    // column stops at 18, so the text is kept whole and the line grows.
    EXPECT_NE(line.find("; Application Error.; "), std::string::npos);

    // Special characters, negative numbers.
    e = SampleRecord();
    // A semicolon separates columns and a line break ends the record, so neither may survive
    // inside a message. The semicolon becomes a comma, and the tab, CR and LF become one blank
    // each, which gives two blanks before the d.
    e.strErrorMsg = "a;b\tc\r\nd";
    // A negative number is written as its 32-bit pattern in hexadecimal, here 0x80004005, while
    // positive ones stay decimal.
    e.lErrorNo = -2147467259;
    CBasicError(e).FormatLogLine(line);
    EXPECT_NE(line.find("; 0x80004005; a,b c  d"), std::string::npos);

    std::string mode1;
    CBasicError(SampleRecord()).Format(mode1, ">", 1);
    EXPECT_EQ(mode1.substr(0, 4), ">E; ");
}

TEST_F(ErrorListTest, WriteErrorListToLog)
{
    for (LONG i = 1; i <= 3; ++i)
        CAppError(i, "", "F").AddToList();
    FakeLog log;
    EXPECT_EQ(CBasicError::WriteErrorListToLog(log), S_OK);
    ASSERT_EQ(log.lines.size(), 3u);
    // The padded number with its separators matches only the number column, not a digit in the
    // date or time.
    EXPECT_NE(log.lines[0].find(";        3; "), std::string::npos); // newest first
    EXPECT_NE(log.lines[2].find(";        1; "), std::string::npos);

    FakeLog failing;
    failing.failAt = 1;
    // The failed write's result is returned to the caller, and the line written before it remains
    // in the log.
    EXPECT_EQ(CBasicError::WriteErrorListToLog(failing), E_FAIL);
    EXPECT_EQ(failing.lines.size(), 1u);

    // A record from another module with an unknown type still gives a line.
    _ERROR_INFO odd = SampleRecord();
    odd.nErrorType = 99;
    CBasicError(odd).AddToList();
    FakeLog all;
    EXPECT_EQ(CBasicError::WriteErrorListToLog(all), S_OK);
    EXPECT_EQ(all.lines.size(), 4u);

    CAppError once(9, "", "F");
    FakeLog single;
    // The object remembers that it was logged, so the second call writes nothing.
    once.WriteToLog(single);
    once.WriteToLog(single);
    EXPECT_EQ(single.lines.size(), 1u);
}

TEST_F(ErrorListTest, ConcurrentReporting)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    // Far fewer than the 800 errors reported, so the threads keep removing old entries while
    // others add and read.
    CBasicError::GetModuleInfo().nMaxLenOfErrorList = 100;
    CBasicError::SetTraceErrorInfoHook(&CountingTraceHook);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                CAppError(t * 1000 + i, "", "F").AddToList();
                // Four times per thread, at 0, 50, 100 and 150, the list is copied and written out
                // while other threads change it. The vector and the log are local, so the error
                // list and the hook are what the threads share.
                if (i % 50 == 0) {
                    std::vector<_ERROR_INFO> copy;
                    CBasicError::GetErrorList(copy);
                    FakeLog log;
                    CBasicError::WriteErrorListToLog(log);
                }
            }
        });
    // The counts below are final only after every thread has ended.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(List().size(), 100u);
    // All 800 reports must reach the hook, although just 100 of them are still listed.
    EXPECT_EQ(TraceCalls(), kThreads * kPerThread);
}
