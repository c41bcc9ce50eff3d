// The tests of this program run as the DDE module's build.
#include "modules/framework/ModuleDefs.h"

#include <gtest/gtest.h>

namespace
{

class DdeBuild : public ::testing::Environment
{
  public:
    void SetUp() override { SetModuleBuild(tagModuleBuild::Dde); }
};

[[maybe_unused]] ::testing::Environment* const g_ddeBuild = ::testing::AddGlobalTestEnvironment(new DdeBuild);

} // namespace
