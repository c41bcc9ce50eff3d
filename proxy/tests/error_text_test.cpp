// The joined error text, the handlers and the error report.
#include "platform/testkit/ComTestKit.h"
#include "proxy/BlockingSocket.h"
#include "proxy/ErrorText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace
{

// An error travels as one string in which message, external text, function and code are joined by
// dollar signs. The Handle functions turn a socket exception, a thrown string, a COM error or the
// thread's last error into such a string and give back an HRESULT. SplitErrorText takes it apart
// again, FormatErrorReport lays the parts out as a report, and SetProxyErrorInfo makes that report
// the thread's COM error info. The tests look at the parts through SplitAll. HandleDots depends on
// the thread's last error, so that has to be set directly before the call.
struct Split3 {
    std::string message, text, function;
    HRESULT hr;
};
Split3 SplitAll(const std::string& joined)
{
    Split3 s;
    s.hr = SplitErrorText(joined, &s.message, &s.text, &s.function);
    return s;
}

TEST(ErrorText, JoinAndSplitAreInverse)
{
    const std::string joined = JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", 10038);
    // Each text part gets a blank in front, even an empty one, and the code gets none. Splitting
    // removes the blank again.
    EXPECT_EQ(joined, " Socket invalid.$ $ CBasicDcsObj::SendVariant$10038");
    const Split3 s = SplitAll(joined);
    EXPECT_EQ(s.message, "Socket invalid.");
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.function, "CBasicDcsObj::SendVariant");
    // A plain code is raised by 512 and placed on 0x80040000: 10038 + 512 = 10550 = 0x2936.
    EXPECT_EQ(s.hr, static_cast<HRESULT>(0x80042936u));
}

TEST(ErrorText, SplitCodes)
{
    // A negative code is taken as a finished HRESULT and passes unchanged; any other is raised by
    // 512, so 258 gives 0x302 and 0 gives 0x200. 12abc is read as 12 and gives 0x20C. 99999999999
    // is clamped to 0x7FFFFFFF, the addition wraps to 0x800001FF, and the facility bits make it
    // 0x800401FF. Text without separators is all message, and empty text becomes No error.
    const struct {
        std::string joined;
        HRESULT hr;
        const char* message;
    } cases[] = {
        {JoinErrorText("WAIT_TIMEOUT", "Auf Ergebnis warten.", "f", 258), static_cast<HRESULT>(0x80040302u),
         "WAIT_TIMEOUT"},
        {JoinErrorText("m", "t", "f", E_NOINTERFACE), E_NOINTERFACE, "m"}, // already an HRESULT
        {JoinErrorText("m", "t", "f", -2147210944), static_cast<HRESULT>(0x80042940u), "m"},
        {JoinErrorText("m", "t", "f", 0), static_cast<HRESULT>(0x80040200u), "m"},
        {"", static_cast<HRESULT>(0x80040200u), "No error"},
        {"plain text without parts", static_cast<HRESULT>(0x80040200u), "plain text without parts"},
        {"$$ m $$ t $ f $ 12abc", static_cast<HRESULT>(0x8004020Cu), "m"}, // empty fields skipped
        {" m$ t$ f$99999999999", static_cast<HRESULT>(0x800401FFu) | static_cast<HRESULT>(0x80040000u), "m"},
    };
    for (const auto& c : cases) {
        const Split3 s = SplitAll(c.joined);
        EXPECT_EQ(s.hr, c.hr) << c.joined;
        EXPECT_EQ(s.message, c.message) << c.joined;
    }
    // Null outputs are allowed.
    EXPECT_EQ(SplitErrorText(" a$ b$ c$1", nullptr, nullptr, nullptr), static_cast<HRESULT>(0x80040201u));
}

TEST(ErrorText, HandlersStoreJoinedTextsAndGiveTheirHresults)
{
    std::string last;
    // A socket error's own joined text, whose code is already an HRESULT.
    const nsSocket::CBlockingSocketException socketError("Send", "nsSocket::CBlockingSocket::Send", WSAECONNRESET);
    // The exception brings its own joined text, which is stored unchanged; the function name
    // passed here is not added.
    EXPECT_EQ(HandleSocketException("CBasicDcsObj::SendVariant", socketError, &last),
              static_cast<HRESULT>(0x80040000u | (10054 + 512)));
    EXPECT_EQ(last, socketError.GetErrorText());

    const std::string thrown = JoinErrorText("Socket invalid.", "", "CBasicDcsObj::SendVariant", 10038);
    // The same holds for a thrown string that is already joined: it keeps the function that threw
    // it, not the one that caught it.
    EXPECT_EQ(HandleStringErr("CSimZDcs::StartLink", thrown.c_str(), &last), static_cast<HRESULT>(0x80042936u));
    EXPECT_EQ(last, thrown);

    const _com_error comError(E_NOINTERFACE);
    // A COM error has no joined text, so the handler builds one from its message and the name of
    // the catching function.
    EXPECT_EQ(HandleComErr("CSimZDcs::ConnectToDcs", comError, &last), E_NOINTERFACE);
    const Split3 s = SplitAll(last);
    EXPECT_EQ(s.hr, E_NOINTERFACE);
    EXPECT_EQ(s.function, "CSimZDcs::ConnectToDcs");
    EXPECT_EQ(s.message, comError.ErrorMessage());

    EXPECT_EQ(HandleComErr("f", comError, nullptr), E_NOINTERFACE);
    // 10054 + 512 is 0x2946. A null target drops the text but leaves the result the same.
    EXPECT_EQ(HandleSocketException("f", socketError, nullptr), static_cast<HRESULT>(0x80042946u));
}

TEST(ErrorText, HandleDotsIsAlwaysEfail)
{
    for (DWORD error : {DWORD{0}, DWORD{5}, DWORD{10038}, DWORD{0xFFFFFFFFu}}) {
        // Almost any system call may overwrite the last error, so it is set again in each round,
        // right before use.
        SetLastError(error);
        std::string message, last;
        EXPECT_EQ(HandleDots("CSimZDas::ReadTcpData", &message, &last), E_FAIL) << error;
        EXPECT_FALSE(message.empty());
        // System message texts usually end in a line break, which would break up the report's
        // line.
        EXPECT_NE(message.back(), '\n');
        const Split3 s = SplitAll(last);
        EXPECT_EQ(s.message, message);
        EXPECT_EQ(s.function, "CSimZDas::ReadTcpData");
        // The stored code is the last error with the top bit set, so splitting takes it as an
        // HRESULT and adds no 512: 5 becomes 0x80000005. The handler itself still returns E_FAIL.
        EXPECT_EQ(s.hr, static_cast<HRESULT>(error | 0x80000000u));
    }
    SetLastError(WSAENOTSOCK);
    std::string message;
    HandleDots("f", &message, nullptr);
    EXPECT_EQ(message, "An operation was attempted on something that is not a socket.");
}

TEST(ErrorText, ReportHasTheClassVersionTypeAndParts)
{
    const std::string report =
        FormatErrorReport(JoinErrorText("Socket invalid.", "ext", "CBasicDcsObj::SendVariant", 10038));
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(report.rfind("#Class version: 1\n\t\t\t #Time / Date  : ", 0), 0u) << report;
    // The whole report must match, so order, tabs and the final line break count. Only time,
    // computer, user, module and module version are left open. The error number is the split
    // HRESULT as a signed decimal: 10038 becomes 0x80042936, which is -2147210954.
    const std::regex shape(R"(^#Class version: 1\n)"
                           R"(\t\t\t #Time / Date  : \d\d:\d\d:\d\d / \d\d\.\d\d\.\d{4}\n)"
                           R"(\t\t\t #Computer     : [^\n]*\n)"
                           R"(\t\t\t #User         : [^\n]*\n)"
                           R"(\t\t\t #Module       : [^\n/\\]+\n)"
                           R"(\t\t\t #Module Version:[^\n]*\n)"
                           R"(\t\t\t #Function     : CBasicDcsObj::SendVariant\n)"
                           R"(\t\t\t #Thread       : \?\n)"
                           R"(\t\t\t #Type of Error: 7\n)"
                           R"(\t\t\t #Error No     : -2147210954\n)"
                           R"(\t\t\t #Error message: Socket invalid\.\n)"
                           R"(\t\t\t #Ext\. message : ext\n$)");
    EXPECT_TRUE(std::regex_match(report, shape)) << report;
}

// Read system calls of the process so far (Linux's per-process I/O counters).
long ErrorTextTestReadCalls()
{
    // The counter covers the whole process, and reading this file adds to it as well.
    std::ifstream in("/proc/self/io");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("syscr: ", 0) == 0) return std::stol(line.substr(7));
    // Reached when the file or the entry is missing; the test stops on a negative count instead of
    // comparing with it.
    return -1;
}

// What a report says of the program (its version from the library's file, the user) is read
// once: later reports read no file, so an error answer costs what a normal one does.
TEST(ErrorText, ReportsReadNoFileAfterTheFirst)
{
    const std::string joined = JoinErrorText("Socket invalid.", "", "CSimZDcs::StartLink", 10038);
    // Made before the first count, so that the one-time reading of version and user is not charged
    // to the loop.
    const std::string first = FormatErrorReport(joined);
    const long before = ErrorTextTestReadCalls();
    ASSERT_GE(before, 0);
    // Only the part from the computer name on is compared, because the time above it can change
    // during the loop.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(FormatErrorReport(joined).substr(first.find("#Computer")), first.substr(first.find("#Computer")));
    // The allowance covers the reads that the counting itself causes. One read per report would
    // already add 50.
    EXPECT_LT(ErrorTextTestReadCalls() - before, 10);
}

} // namespace

namespace
{

TEST(ErrorText, ReportBecomesTheThreadsErrorInfo)
{
    dcs::testkit::ComScope com;
    const IID iid = dcs::GuidFromLiteral("{B40EE133-FFA9-4794-908C-449150CE348B}");
    const std::string joined = JoinErrorText("Socket invalid.", "", "CSimZDcs::StartLink", 10038);
    EXPECT_EQ(SetProxyErrorInfo(joined, "ZDcs_psi.SimZDcs.1", iid, static_cast<HRESULT>(0x80042936u)),
              static_cast<HRESULT>(0x80042936u));
    IErrorInfo* info = nullptr;
    // This takes the object out of the thread's slot and hands over a reference, which is released
    // at the end.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    BSTR source = nullptr, description = nullptr;
    GUID guid{};
    EXPECT_EQ(info->GetSource(&source), S_OK);
    EXPECT_EQ(info->GetDescription(&description), S_OK);
    EXPECT_EQ(info->GetGUID(&guid), S_OK);
    // Passing false lets _bstr_t take over the BSTR without copying, so it is freed there and
    // needs no SysFreeString.
    EXPECT_EQ(std::string(static_cast<const char*>(_bstr_t(source, false))), "ZDcs_psi.SimZDcs.1");
    const std::string text = static_cast<const char*>(_bstr_t(description, false));
    EXPECT_EQ(text.rfind("#Class version: 1\n", 0), 0u) << text;
    EXPECT_NE(text.find("#Function     : CSimZDcs::StartLink\n"), std::string::npos);
    EXPECT_TRUE(guid == iid);
    info->Release();
}

} // namespace
