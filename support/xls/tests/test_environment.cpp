// The library's start for the test program: error texts and the module record.
#include "platform/win/VersionInfo.h"
#include "support/xls/AppErr.h"

#include <gtest/gtest.h>

DCS_VERSION_INFO(.productName = "ZXlsTests", .productVersion = "1.0.4", .fileVersion = {1, 0, 4, 0});

namespace
{
class XlsEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { CAppErr::InitLibrary(nullptr); }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new XlsEnvironment);
} // namespace

// The server library carries the platform libraries for programs that do not export them; loaded
// into this test program, which exports them, it binds to the program's and its own copies stay
// unused. AddressSanitizer's one-definition check would report those copies.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options()
{
    return "detect_odr_violation=0";
}
#endif
#endif
