#include "platform/net/ListenerAccess.h"

#include "platform/oleaut/Clock.h"

#include <gtest/gtest.h>

namespace net = dcs::net;

namespace
{

std::uint32_t Ip(const char* text)
{
    std::uint32_t a = 0;
    EXPECT_TRUE(net::ParseDottedAddress(text, &a)) << text;
    return a;
}

// A computer with one plant interface in a public range and the loopback interface.
std::vector<net::AddressRange> PlantSubnets()
{
    return {{0x51000000u, 0xFFFF0000u} /* 81.0.0.0/16 */, {0x7F000000u, 0xFF000000u}};
}

TEST(ListenerAccessTest, DottedAddressesAreStrict)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"0.0.0.0", true, 0},
        {"127.0.0.1", true, 0x7F000001u},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"10.1.2.3", true, 0x0A010203u},
        {"256.0.0.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.", false, 0},
        {".1.2.3", false, 0},
        {"1..2.3", false, 0},
        {"010.0.0.1", false, 0},
        {"0x0A.0.0.1", false, 0},
        {"1.2.3.4 ", false, 0},
        {"-1.2.3.4", false, 0},
        {"localhost", false, 0},
        {"", false, 0},
        {"1.2.3.1000", false, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t a = 0x12345678u;
        EXPECT_EQ(net::ParseDottedAddress(c.text, &a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.value) << c.text;
        }
    }
}

TEST(ListenerAccessTest, DefaultsBindAnyAndAdmitPrivateAndLocalPeers)
{
    net::ListenerAccess access;
    access.SetSubnetSource(&PlantSubnets);
    EXPECT_EQ(access.BindAddress(), 0u);
    EXPECT_EQ(access.AllowedPeersText(), "private,local");
    for (const char* ok : {"127.0.0.2", "10.200.1.1", "172.16.0.1", "172.31.255.255", "192.168.5.7", "169.254.1.1",
                           "81.0.33.4" /* the plant's own public subnet */})
        EXPECT_TRUE(access.Allows(Ip(ok))) << ok;
    for (const char* refused : {"172.32.0.1", "8.8.8.8", "192.169.0.1", "81.1.0.1", "0.0.0.0", "255.255.255.255"})
        EXPECT_FALSE(access.Allows(Ip(refused))) << refused;
}

TEST(ListenerAccessTest, PeerListsNarrowOrWiden)
{
    struct Case {
        const char* list;
        const char* allowed;
        const char* refused;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
        {" 10.1.0.0/16 , 192.168.5.7 ", "10.1.255.3", "10.2.0.1"},
        {"10.1.0.0/16,192.168.5.7", "192.168.5.7", "192.168.5.8"},
        {"10.1.2.3/16", "10.1.99.99", "10.0.0.1"}, // host bits of a range do not matter
        {"0.0.0.0/0", "8.8.8.8", nullptr},
        {"ANY", "8.8.8.8", nullptr},
        {"Private", "127.0.0.2", "8.8.8.8"},
        {"LOCAL", "81.0.0.9", "10.0.0.1"},
        {"1.2.3.4/32", "1.2.3.4", "1.2.3.5"},
    };
    for (const Case& c : cases) {
        net::ListenerAccess access;
        access.SetSubnetSource(&PlantSubnets);
        std::string error = "untouched";
        ASSERT_TRUE(access.SetAllowedPeers(c.list, &error)) << c.list;
        EXPECT_EQ(error, "untouched");
        EXPECT_TRUE(access.Allows(Ip(c.allowed))) << c.list << " " << c.allowed;
        if (c.refused) {
            EXPECT_FALSE(access.Allows(Ip(c.refused))) << c.list << " " << c.refused;
        }
    }
}

TEST(ListenerAccessTest, UnreadablePeersAdmitLoopbackOnlyUntilCorrected)
{
    // One bad item spoils the whole list, even when its other items are readable, as in
    // "private,,local".
    for (const char* bad : {"10.1.0.0/33", "10.1.0.0/", "private,,local", "private,", "everyone", "10.1.0.0/16x",
                            "192.168.1", "*", "10.0.0.0/-1"}) {
        net::ListenerAccess access;
        access.SetSubnetSource(&PlantSubnets);
        std::string error;
        EXPECT_FALSE(access.SetAllowedPeers(bad, &error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        EXPECT_TRUE(access.Allows(Ip("127.0.0.1"))) << bad;
        EXPECT_TRUE(access.Allows(Ip("127.9.9.9"))) << bad;
        // The default would admit this address, so the refusal shows that a bad list does not
        // leave the earlier rules in force.
        EXPECT_FALSE(access.Allows(Ip("192.168.1.1"))) << bad;
        EXPECT_FALSE(access.Allows(Ip("81.0.0.9"))) << bad;
        EXPECT_EQ(access.AllowedPeersText(), "127.0.0.0/8");
        EXPECT_TRUE(access.SetAllowedPeers("192.168.1.0/24", nullptr));
        EXPECT_TRUE(access.Allows(Ip("192.168.1.1")));
        EXPECT_FALSE(access.Allows(Ip("127.0.0.1")));
    }
    // Empty means the default.
    net::ListenerAccess access;
    EXPECT_TRUE(access.SetAllowedPeers("  ", nullptr));
    EXPECT_EQ(access.AllowedPeersText(), "private,local");
}

TEST(ListenerAccessTest, BindAddress)
{
    net::ListenerAccess access;
    EXPECT_TRUE(access.SetBindAddress(" 127.0.0.1 ", nullptr));
    EXPECT_EQ(access.BindAddress(), 0x7F000001u);
    EXPECT_TRUE(access.SetBindAddress("", nullptr));
    EXPECT_EQ(access.BindAddress(), 0u);
    std::string error;
    EXPECT_FALSE(access.SetBindAddress("eth0", &error));
    EXPECT_NE(error.find("eth0"), std::string::npos);
    // The address before the bad text was 0 (any interface), so this shows a fall back to loopback
    // and not a kept value.
    EXPECT_EQ(access.BindAddress(), 0x7F000001u);
}

TEST(ListenerAccessTest, LocalSubnetsHoldLoopback)
{
    bool loopback = false;
    // These are the real interfaces of the computer, so loopback is the only range the test can
    // count on.
    for (const net::AddressRange& r : net::LocalSubnets())
        loopback = loopback || r.Contains(0x7F000001u);
    EXPECT_TRUE(loopback);
}

TEST(ListenerAccessTest, RefusalsAreReportedOncePerAddressPerHour)
{
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 3;
    st.wDay = 2;
    st.wHour = 8;
    ASSERT_TRUE(dcs::clock::SetClockForTest(st, 0.0));
    net::RefusalLimiter limiter;
    EXPECT_TRUE(limiter.ShouldReport(1));
    EXPECT_TRUE(limiter.ShouldReport(2));
    EXPECT_FALSE(limiter.ShouldReport(1));
    dcs::clock::AdvanceClock(3599 * 1000);
    // This refused request must not restart the hour: one second later, 3600 seconds after the
    // last report, address 1 is reported again.
    EXPECT_FALSE(limiter.ShouldReport(1));
    dcs::clock::AdvanceClock(1000);
    EXPECT_TRUE(limiter.ShouldReport(1));
    EXPECT_FALSE(limiter.ShouldReport(1));
    // A flood of addresses is bounded and later addresses are still reported.
    for (std::uint32_t a = 100; a < 100 + 2 * net::RefusalLimiter::kMaxAddresses; ++a)
        EXPECT_TRUE(limiter.ShouldReport(a));
    // This is the last address of the loop above, so the newest entry is still remembered after
    // twice the maximum has passed through.
    EXPECT_FALSE(limiter.ShouldReport(99 + 2 * net::RefusalLimiter::kMaxAddresses));
    dcs::clock::ResetClockForTest();
}

} // namespace
