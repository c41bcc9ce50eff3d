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
