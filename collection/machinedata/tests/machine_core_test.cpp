// The machine objects inside the core: CDcs makes them through the installed factory from the
// example's ZDcs.ini, the program start runs through the event list to a running shift, timer
// events reach every data object, and Finish saves and deletes the machines.
#include "collection/core/Dcs.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"

namespace
{

using namespace mdfake;

class MachineCoreTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // The core makes its own dispatchers and request processor; the neighbours are the
        // core's defaults (no shift control, no copy object) and the HMI link is down.
        process.reset();
        fetch.reset();
        results.reset();
        SetMachineDataSite(nullptr);
        const fs::path prg = drive.Native() / "PRG";
        fs::create_directories(prg);
        std::ofstream(prg / "setupcopy32") << "#!/bin/sh\nexit 0\n";
        fs::permissions(prg / "setupcopy32", fs::perms::owner_all);
        for (int n = 1; n <= 3; ++n)
            fs::create_directories(drive.Native() / "DCS" / ("Shift." + std::to_string(n)));
        CDcs::SetProgramFolder("T:\\PRG\\");
    }
    void TearDown() override
    {
        ResetDcsFactories();
        CDcs::SetProgramFolder("");
        MachineTest::TearDown();
    }
};

TEST_F(MachineCoreTest, TheCoreMakesTheMachinesAndTheProgramStartLeadsToARunningShift)
{
    RecordAllKinds();
    InstallMachineDataFactories();
    CDcs dcs;
    ASSERT_EQ(dcs.Init(), S_OK) << (Errors().empty() ? "" : Errors()[0].strExtMsg);
    ASSERT_EQ(dcs.GetMachineCount(), 3u);
    ASSERT_EQ(files.size(), 3u);
    for (CFakeFiles* f : files)
        f->cells["H2"] = GetProgramVersionText();
    EXPECT_TRUE(dcs.CheckMachineFiles());

    events->OnProcessEvent(); // EVT_PROG_START and what machine 0 queues
    for (const char* topic : {"Wrapper1", "Cartoner2"})
        EXPECT_EQ(std::count(Journal().begin(), Journal().end(), std::string(topic) + " read own ranges"), 1) << topic;
    // Every machine's objects went through the start (the example has no trends).
    for (const char* handler :
         {"CStatusDataObj OnProgStart", "CStatusDataObj OnUpdateExistingFiles", "CStatusDataObj OnShiftStart"})
        EXPECT_EQ(std::count(Journal().begin(), Journal().end(), handler), 3) << handler;
    EXPECT_EQ(std::count(Journal().begin(), Journal().end(), "CTrendDataObj OnShiftStart"), 0);

    Journal().clear();
    PushEvent(tagEventEntry(EVT_TIMER, Time(6, 0, 1)));
    events->OnProcessEvent();
    EXPECT_EQ(std::count(Journal().begin(), Journal().end(), "CPresetDataObj OnTimer"), 3);
    EXPECT_EQ(std::count(Journal().begin(), Journal().end(), "Wrapper1 write files"), 1);
    EXPECT_TRUE(Errors().empty()) << Errors()[0].lErrorNo << " " << Errors()[0].strFunction;

    Journal().clear();
    dcs.Finish();
    EXPECT_EQ(dcs.GetMachineCount(), 0u);
    for (const char* topic : {"Wrapper1", "Cartoner2", "Palletiser3"})
        EXPECT_EQ(std::count(Journal().begin(), Journal().end(), std::string(topic) + " write files"), 1) << topic;
}

} // namespace
