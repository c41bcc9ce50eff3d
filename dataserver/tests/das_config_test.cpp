/*
 * Checks how the data server's INI entries are parsed and which values replace bad ones. Tables of
 * strings go straight to the parsers for a single server or interface entry, while the DasIniTest
 * cases write a real file and read whole sections from it. The expected values fix the limits,
 * defaults and skipping rules, so a change to the grammar shows up as a failing row.
 */
#include "dataserver/DasConfig.h"

#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{

using dcs::das::ParseServerEntry;

// For an entry that is not enabled, server and port are only fillers and are not compared.
struct ServerCase {
    const char* value;
    bool enabled;
    const char* server;
    WORD port;
};

TEST(DasConfigTest, ServerEntryGrammar)
{
    // Ports 11 to 64999 are taken; 5, 65000 and 99999 fall back to the 2010 passed in. A missing
    // flag, an empty one and "yes" leave the entry on, while 0 and also 10 switch it off. Names
    // are put into upper case for ASCII letters only: the two bytes after the H in the last row
    // stay as they are.
    const ServerCase cases[] = {
        {"host:2011=1", true, "HOST", 2011},
        {"host:99999=1", true, "HOST", 2010},
        {"host:5=1", true, "HOST", 2010},
        {"host:11=1", true, "HOST", 11},
        {"host:64999=1", true, "HOST", 64999},
        {"host:65000=1", true, "HOST", 2010},
        {"host#:2011=1", false, "", 0},
        {"host:2011#=1", true, "HOST", 2011},
        {"host#=1", true, "HOST", 2010},
        {"host=0", false, "", 0},
        {"host=10", false, "", 0},
        {"host", true, "HOST", 2010},
        {"host=", true, "HOST", 2010},
        {"  pc12 : 2011 = 1 ", true, "PC12", 2011},
        {"pc12:2011x=1", true, "PC12", 2011},
        {"==pc12==1", true, "PC12", 2010},
        {":2011=1", false, "", 0},
        {"#:2011=1", false, "", 0},
        {"a#b:2011=1", true, "A", 2011},
        {"host:123456789012345678901234567890=1", true, "HOST", 2010},
        {"=", false, "", 0},
        {"", false, "", 0},
        {"h\xc3\xa4st\x01:2012=yes", true, "H\xc3\xa4ST\x01", 2012},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        tagServerEntry entry;
        ASSERT_EQ(ParseServerEntry(c.value, 2010, entry), c.enabled);
        if (!c.enabled) continue;
        EXPECT_EQ(entry.strServer, c.server);
        EXPECT_EQ(entry.wPort, c.port);
    }
}

// The first flag decides: "=10=1" is off although a 1 follows, and "=1=0" is on although a 0
// follows. Unlike server names, program IDs keep their case.
TEST(DasConfigTest, InterfaceEntryGrammar)
{
    struct {
        const char* value;
        bool enabled;
        const char* progId;
    } const cases[] = {
        {"ZDas.ZDde=1", true, "ZDas.ZDde"}, {" ZDas.ZTcp =1", true, "ZDas.ZTcp"}, {"ZDas.ZDde=0", false, ""},
        {"ZDas.ZDde=10=1", false, ""},      {"ZDas.ZDde=1=0", true, "ZDas.ZDde"}, {"ZDas.ZDde", true, "ZDas.ZDde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string progId;
        ASSERT_EQ(dcs::das::ParseInterfaceEntry(c.value, progId), c.enabled);
        if (c.enabled) {
            EXPECT_EQ(progId, c.progId);
        }
    }
}

class DasIniTest : public ::testing::Test
{
  protected:
    std::string Write(const std::string& text)
    {
        const std::string path = (m_dir / "ZDas.ini").string();
        // Binary mode keeps line ends and odd bytes as given. The temporary stream is closed at
        // the end of this statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    dcs::testkit::TempDir m_dir{"das_ini"};
};

// Key 1 is missing, so the entry under key 2 is not reached, and the computer name and port passed
// in make up the only entry.
TEST_F(DasIniTest, ServerListWithoutKeyOneIsTheLocalComputer)
{
    const std::string ini = Write("[setup]\nDefaultPort=2033\n[ServerList]\n2=other=1\n");
    const auto list = dcs::das::ReadServerList(ini, 2033, "LOCALPC");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strServer, "LOCALPC");
    EXPECT_EQ(list[0].wPort, 2033);
}

TEST_F(DasIniTest, ServerListSkipsDisabledAndEndsAtTheFirstGap)
{
    // Keys 1 and 3 are present but give no server, so reading goes on past them. Key 5 is absent,
    // which ends the list before pc6.
    const std::string ini = Write("[ServerList]\n1=pc1=0\n2=pc2:2011=1\n3=#:1=1\n4=pc4\n6=pc6=1\n[InterfaceList]\n1="
                                  "ZDas.ZDde=0\n2= ZDas.ZTcp =1\n");
    const auto list = dcs::das::ReadServerList(ini, 2010, "LOCALPC");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].strServer, "PC2");
    EXPECT_EQ(list[0].wPort, 2011);
    EXPECT_EQ(list[1].strServer, "PC4");
    EXPECT_EQ(dcs::das::ReadInterfaceList(ini), std::vector<std::string>{"ZDas.ZTcp"});
    EXPECT_TRUE(dcs::das::ReadInterfaceList(Write("[InterfaceList]\n2=ZDas.ZTcp=1\n")).empty());
}

// The value is cut to 255 characters, all of them x, so ":2011=1" is lost: the port falls back to
// 2010, and the entry stays on because no flag is left.
TEST_F(DasIniTest, OverlongValuesAreCut)
{
    const std::string name(400, 'x');
    const auto list = dcs::das::ReadServerList(Write("[ServerList]\n1=" + name + ":2011=1\n"), 2010, "L");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strServer, std::string(255, 'X'));
    EXPECT_EQ(list[0].wPort, 2010);
}

TEST_F(DasIniTest, SetupRangesFallBackToDefaults)
{
    // The expected values are listed in member order, so they depend on the order in
    // tagDasSettings. A number out of range gives the default and not the nearest limit:
    // StdTimeout 999 and 70000 both do, while 1000 and 60000 are kept. LenOfErrorList=65539
    // becomes 3, as only the low 16 bits remain (65539 - 65536).
    struct {
        const char* text;
        tagDasSettings expected;
    } const cases[] = {
        {"", tagDasSettings{}},
        {"DefaultPort=2011\nStdTimeout=60000\nReconnectInterval=3600\nPingInterval=1\nLenOfErrorList=3\n"
         "DebugLevel=4\nLanguage=1031\nAutoTimeSync=2\nNoServerNameInLinkState=1\n",
         tagDasSettings{1031, 4, 3, 3600, 1, 60000, 2011, true, true}},
        {"DefaultPort=5\nStdTimeout=999\nReconnectInterval=0\nPingInterval=3601\n", tagDasSettings{}},
        {"DefaultPort=65000\nStdTimeout=70000\nReconnectInterval=-5\nPingInterval=abc\n", tagDasSettings{}},
        {"DefaultPort=10\nStdTimeout=1000\nLenOfErrorList=65539\n",
         tagDasSettings{1033, 60, 3, 60, 60, 1000, 2010, false, false}},
        {"DefaultPort=\x01\xff\nStdTimeout=99999999999999999999\nAutoTimeSync=zz\n", tagDasSettings{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh object for each row, so a value read for one row cannot pass as the default in
        // the next.
        tagDasSettings s;
        dcs::das::ReadSetup(Write(std::string("[setup]\n") + c.text), s);
        EXPECT_EQ(s.lcidLanguage, c.expected.lcidLanguage);
        EXPECT_EQ(s.dwDebugLevel, c.expected.dwDebugLevel);
        EXPECT_EQ(s.wLenOfErrorList, c.expected.wLenOfErrorList);
        EXPECT_EQ(s.dwReconnectInterval, c.expected.dwReconnectInterval);
        EXPECT_EQ(s.dwPingInterval, c.expected.dwPingInterval);
        EXPECT_EQ(s.wStdTimeout, c.expected.wStdTimeout);
        EXPECT_EQ(s.wDefaultPort, c.expected.wDefaultPort);
        EXPECT_EQ(s.bAutoTimeSync, c.expected.bAutoTimeSync);
        EXPECT_EQ(s.bNoServerNameInLinkState, c.expected.bNoServerNameInLinkState);
    }
}

} // namespace
