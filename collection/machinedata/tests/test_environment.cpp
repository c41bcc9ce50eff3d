// The test program's start: a registry of its own, COM for the main thread and the spreadsheet
// library ZXls loaded in process and registered, as the collection service loads it.
#include "platform/testkit/ComTestKit.h"

#include <gtest/gtest.h>

#include <memory>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{
class ZXlsEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        m_com = std::make_unique<dcs::testkit::ComScope>();
        m_server = std::make_unique<dcs::testkit::InprocServer>(ZXLS_LIBRARY);
        ASSERT_EQ(m_server->Registered(), S_OK) << m_server->Error();
    }
    void TearDown() override
    {
        m_server.reset();
        m_com.reset();
    }

  private:
    std::unique_ptr<dcs::testkit::ComScope> m_com;
    std::unique_ptr<dcs::testkit::InprocServer> m_server;
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ZXlsEnvironment);
} // namespace
