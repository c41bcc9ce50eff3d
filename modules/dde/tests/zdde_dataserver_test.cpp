// The DDE module's server list read from the data server program ZDas, connected to the
// collection service stand-in test_dcs: the real layout of the system items and of TOPICS.
#include "dataserver/VBComItfDefs.h"
#include "dataserver/tests/net/ChildService.h"
#include "modules/dde/MainThread.h"
#include "modules/framework/ModuleDefs.h"
#include "modules/framework/ModuleSettings.h"
#include "platform/base/Text.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

namespace fs = std::filesystem;
using das_net_test::ChildService;

// Gives each test its own service and data server processes, with files in a temporary directory.
// The module itself runs in the test's process and reaches the data server through COM.
class ZDdeDataServerTest : public ::testing::Test
{
  protected:
    ZDdeDataServerTest() : runtime_("zdde_das_rt"), env_("DCS_COM_RUNTIME_DIR", runtime_.Str()) {}
    void SetUp() override
    {
        dcs::dataserver::RegisterVBComProxies();
        SetModuleBuild(tagModuleBuild::Dde);
        ModuleSettings() = DefaultModuleSettings();
        host_ = dcs::base::Upper(dcs::win::ComputerName());
        fs::copy_file(ZDAS_PROGRAM, dir_ / "ZDas");
        fs::copy_file(DCS_SOURCE_DIR "/examples/installation/c/ZarvoDcs/ZDas_1033.txt", dir_ / "ZDas_1033.txt");
        std::ofstream(dir_ / "ZDas.ini") << "[setup]\nLanguage=1033\nDebugLevel=0\nPingInterval=60\n[ServerList]\n1="
                                         << dcs::win::ComputerName() << "=1\n";
        // One item holds both topics; the test expects them back as two upper-case names.
        std::ofstream(dir_ / "items.txt") << "DCS!TOPICS TAB m01/m02\n";
        service_ = std::make_unique<ChildService>((dir_ / "items.txt").string());
        // The data server is started only after the service has registered, so that it finds the
        // service when it connects.
        ASSERT_TRUE(service_->WaitFor("registered 0x00000000"));
        zdas_ = std::make_unique<ChildService>(std::vector<std::string>{(dir_ / "ZDas").string()});
        ASSERT_TRUE(service_->WaitFor("connect ", 20000)) << "ZDas connects by local COM";
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when the data server may not have
        // been started.
        if (zdas_) {
            EXPECT_TRUE(zdas_->Stop(SIGINT, 20000));
        }
        // The data server goes first, while the service it is connected to still runs.
        zdas_.reset();
        service_.reset();
    }

    // The order of these members matters: COM starts after the runtime directory and its variable
    // are set, and ends before they are destroyed.
    dcs::testkit::TempDir runtime_;
    dcs::testkit::ScopedEnv env_;
    dcs::testkit::ComScope com_;
    dcs::testkit::TempDir dir_;
    std::string host_;
    std::unique_ptr<ChildService> service_;
    std::unique_ptr<ChildService> zdas_;
};

TEST_F(ZDdeDataServerTest, TheServerListAndItsTopicsComeFromTheDataServer)
{
    CMainThread main;
    // The test calls the timer handler itself with made-up tick values, so it need not wait for
    // the module's real 3 s timer.
    DWORD tick = 3000;
    main.OnServerListTimer(tick);
    std::vector<tagDdeServerInfo> list;
    main.GetCopyOfServerInfo(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].strName, host_);
    // The connection may still be coming up: the check asks again until it has the topics.
    for (int i = 0; i < 20 && main.GetStage() != 2; ++i) {
        // Each round sleeps 200 ms but advances the tick by 3000. Twenty rounds therefore sleep
        // about 4 s in all, while the tick climbs from 3000 to 63000.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        main.OnServerListTimer(tick += 3000);
    }
    EXPECT_EQ(main.GetStage(), 2);
    // The first copy was taken before the topics were known, so the list is fetched again.
    main.GetCopyOfServerInfo(list);
    EXPECT_EQ(list[0].topics, (std::vector<std::string>{"M01", "M02"}));
}

} // namespace
