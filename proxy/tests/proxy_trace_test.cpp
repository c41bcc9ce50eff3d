// The proxy's trace switch and its trace line.
#include "ProxyTestSupport.h"

#include "platform/win/Threads.h"
#include "proxy/Blob.h"

#include <regex>

namespace
{

using proxy_test::Recorder;

// Checks the trace switch, the layout of a trace line and the recovery from failed trace calls.
// The tests write through WriteTrace or by creating a CBlob, then read from the Recorder which
// lines arrived and how many trace objects were created. Those counts are absolute, so each test
// needs a recorder that starts empty.
class ProxyTraceTest : public proxy_test::TracedTest
{
};

TEST_F(ProxyTraceTest, SwitchedOffNoTraceWindowIsCreatedOrContacted)
{
    SetProxyTrace(false);
    WriteTrace("SendVariant Warten; \n");
    CBlob blob(100); // its trace line too
    EXPECT_EQ(Recorder().objectsCreated.load(), 0);
    EXPECT_TRUE(Recorder().Lines().empty());
    // Lines written while the switch was off are not kept for later: one line arrives below, not
    // three.
    SetProxyTrace(true);
    WriteTrace("SendVariant Warten; \n");
    EXPECT_EQ(Recorder().objectsCreated.load(), 1);
    EXPECT_EQ(Recorder().Lines().size(), 1u);
}

TEST_F(ProxyTraceTest, LineHasDateTimeLibraryThreadAndText)
{
    const std::string server = "PC17";
    WriteTrace("Connect %s; %li; 100%%\n", server, 12L);
    CBlob blob(32);
    const std::vector<std::string> lines = Recorder().Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::regex shape(R"(^(\d\d)\.(\d\d)\.(\d{4}); (\d\d):(\d\d):(\d\d); ([^;/\\]+); (\d+); )"
                           R"(Connect PC17; 12; 100%\n$)");
    // Groups 1 to 3 hold the date, 4 to 6 the time, 7 the program's file name without a path, 8
    // the decimal thread id.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    EXPECT_EQ(m[7].str(), "dcs_proxy_tests.exe");
    EXPECT_EQ(std::stoul(m[8]), static_cast<unsigned long>(GetCurrentThreadId()));
    EXPECT_NE(lines[1].find("; CBlob::SetBufferSize, new p= 0x"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(", Len=32"), std::string::npos) << lines[1];
    // A format that does not fit its arguments is sent as it is.
    WriteTrace("%s %s", 5);
    EXPECT_NE(Recorder().Lines().back().find("; %s %s"), std::string::npos);
}

TEST_F(ProxyTraceTest, ATraceWindowThatWentAwayIsCreatedAgain)
{
    WriteTrace("first");
    ASSERT_EQ(Recorder().objectsCreated.load(), 1);
    // One failed call loses nothing: "second" still arrives, through a second object.
    Recorder().failCalls = 1;
    WriteTrace("second");
    EXPECT_EQ(Recorder().objectsCreated.load(), 2);
    // A second failure drops the line, and never reaches the caller.
    Recorder().failCalls = 2;
    WriteTrace("third");
    WriteTrace("fourth");
    const std::vector<std::string> lines = Recorder().Lines();
    // Four writes leave three lines, because both failures fell on "third".
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("; first"), std::string::npos);
    EXPECT_NE(lines[1].find("; second"), std::string::npos);
    EXPECT_NE(lines[2].find("; fourth"), std::string::npos);
}

} // namespace
