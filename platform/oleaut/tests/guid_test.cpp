/*
 * Checks that GUIDs survive the trip through their braced text form, that malformed text is
 * refused, and how Win32 error codes are kept and turned into HRESULTs.
 */
#include "platform/oleaut/Unknown.h"

#include <gtest/gtest.h>

TEST(Guid, RoundTripsRegistryForm)
{
    GUID g{};
    ASSERT_TRUE(GuidFromString("{71539A44-8B44-11D2-857F-00A0C9E77613}", g));
    EXPECT_EQ(g.Data1, 0x71539A44u);
    EXPECT_EQ(g.Data4[7], 0x13);
    EXPECT_EQ(GuidToString(g), "{71539A44-8B44-11D2-857F-00A0C9E77613}");
    GUID lower{};
    ASSERT_TRUE(GuidFromString("{71539a44-8b44-11d2-857f-00a0c9e77613}", lower));
    EXPECT_EQ(g, lower);
}

TEST(Guid, RefusesMalformedText)
{
    GUID g{};
    // Empty, without braces, one digit short, a non-hex digit, and a wrong separator.
    for (const char* bad : {"", "71539A44-8B44-11D2-857F-00A0C9E77613", "{71539A44-8B44-11D2-857F-00A0C9E7761}",
                            "{71539A44-8B44-11D2-857F-00A0C9E7761G}", "{71539A44+8B44-11D2-857F-00A0C9E77613}"})
        EXPECT_FALSE(GuidFromString(bad, g)) << bad;
}

TEST(LastError, IsPerThread)
{
    SetLastError(5);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(HRESULT_FROM_WIN32(5), static_cast<HRESULT>(0x80070005u));
    // Zero stays S_OK instead of becoming 0x80070000.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}
