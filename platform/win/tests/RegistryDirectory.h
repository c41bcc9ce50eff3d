// For test programs: every registry access of the program goes to a fresh directory, removed
// when the program's tests are done. Include it in one source file of the test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace dcs::testing_support
{

class RegistryDirectory : public ::testing::Environment
{
  public:
    RegistryDirectory()
    {
        char dir[] = "/tmp/dcs_test_registry_XXXXXX";
        if (::mkdtemp(dir)) path_ = dir;
        ::setenv("DCS_REGISTRY_DIR", path_.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

  private:
    std::string path_;
};

inline ::testing::Environment* const g_registryDirectory =
    ::testing::AddGlobalTestEnvironment(new RegistryDirectory);

} // namespace dcs::testing_support
