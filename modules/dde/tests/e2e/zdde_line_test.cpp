// ZDde's server list and topics read from the data server ZDas while it is connected to the real
// collection service: ZDcsExe under the HMI runtime playing the example line (not the stand-in).
#include "dataserver/VBComItfDefs.h"
#include "dataserver/tests/e2e/ExampleLine.h"
#include "foundation/BasicError.h"
#include "modules/dde/MainThread.h"
#include "modules/framework/ModuleDefs.h"
#include "modules/framework/ModuleSettings.h"

#include <gtest/gtest.h>

namespace
{

using das_line_test::ExampleLine;
using das_line_test::WaitUntil;

// The module's timer (every 3 s) reads the server list, then each connected server's topics: the
// machines' topics of the service, upper-cased, in configuration order. Then the timer has done
// its work.
TEST(ZDdeLine, TheServersTopicsComeFromTheRealService)
{
    dcs::testkit::TempDir work{"dcs_zdde_line"};
    ExampleLine line(work.Path(), ExampleLine::Service::Program);
    std::string why;
    ASSERT_TRUE(line.Prepare(why)) << why;
    line.Start();
    ASSERT_TRUE(WaitUntil([&] { return line.ServiceRunning(); }, 60000)) << line.Log();
    auto zdas = das_line_test::StartDataServer(work.Path() / "zdas");
    const std::string host = dcs::base::Upper(dcs::win::ComputerName());
    {
        dcs::testkit::ComScope com;
        dcs::dataserver::RegisterVBComProxies();
        SetModuleBuild(tagModuleBuild::Dde);
        ModuleSettings() = DefaultModuleSettings();
        CMainThread main;
        DWORD tick = 0;
        // The data server may still be starting, and its connection coming up: a server's state
        // that cannot be read yet fails the topic check (the module's timer call ends there).
        std::string failure;
        EXPECT_TRUE(WaitUntil(
            [&] {
                try {
                    main.OnServerListTimer(tick += 3000);
                } catch (const CBasicError& e) {
                    failure = e.GetDescription();
                } catch (const _com_error& e) {
                    failure = "HRESULT " + std::to_string(e.Error());
                }
                if (main.GetStage() == 2) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return false;
            },
            30000))
            << failure;
        std::vector<tagDdeServerInfo> list;
        main.GetCopyOfServerInfo(list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].strName, host);
        EXPECT_EQ(list[0].topics, (std::vector<std::string>{"WRAPPER1", "CARTONER2", "PALLETISER3"}));
    }
    EXPECT_TRUE(line.Stop()) << line.Log();
    EXPECT_TRUE(zdas->Stop(SIGINT, 20000));
}

} // namespace
