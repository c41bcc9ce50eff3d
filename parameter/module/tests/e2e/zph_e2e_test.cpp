// ZPH end to end: a fresh example installation (make_installation.sh) with ZPH.so in
// C:\Brandchange and the test unit program in its Units folder, the module registered, and the
// HMI runtime playing the ZPH-only project with its own drive, registry, data and COM runtime
// folders on a plant clock.
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Runs the real programs against a temporary root and judges the result from what they leave
// behind. The constructor sets the environment first, LayOut then fills the drive folder and
// registers the module and the runtime, and Play runs the project to its end. Only after that are
// the logs read: ModuleCalls turns project.log into short "method state" strings, and the tests
// search ZPH.log as plain text. Each test has its own fixture and so its own root.
class ZphEndToEndTest : public ::testing::Test
{
  protected:
    ZphEndToEndTest()
        : m_drive("DCS_DRIVE_C", (m_root / "c").string()), m_data("DCS_DATA_DIR", (m_root / "data").string()),
          m_registry("DCS_REGISTRY_DIR", (m_root / "registry").string()),
          m_run("DCS_COM_RUNTIME_DIR", (m_root / "run").string()),
          m_clockStart("DCS_CLOCK_START", "2026-03-02 13:57:00"), m_clockRate("DCS_CLOCK_RATE", "1")
    {
        fs::create_directories(m_root / "run");
        // Without further options this replaces the mode, so the bits for group and others go,
        // whatever the process's umask had left.
        fs::permissions(m_root / "run", fs::perms::owner_all);
        fs::create_directories(m_root / "data");
    }
    fs::path Brandchange() const { return m_root / "c" / "Brandchange"; }

    // Lays out the installation, registers the module; the project beside ZPH.so.
    void LayOut()
    {
        // The script's target is the folder that DCS_DRIVE_C names, so what it lays out is what
        // the runtime sees as drive C.
        const auto inst = dcs::testkit::RunCapture(
            {"/bin/bash", (fs::path(DCS_SOURCE_DIR) / "scripts/make_installation.sh").string(), (m_root / "c").string()},
            60000, true);
        // A fatal assertion in a helper leaves only the helper. The tests therefore wrap LayOut in
        // ASSERT_NO_FATAL_FAILURE, or they would play a half-finished installation.
        ASSERT_EQ(inst.exitCode, 0) << inst.out;
        // copy_file without options throws when the target exists, so the script must create the
        // Brandchange folder but put no ZPH.so in it. The same holds for the project files below.
        fs::copy_file(ZPH_LIBRARY, Brandchange() / "ZPH.so");
        fs::create_directories(Brandchange() / "Units");
        fs::copy_file(ZPH_TEST_UNIT_PROGRAM, Brandchange() / "Units" / "zphtestunit");
        for (const char* pszFile : {"project.ini", "project.vwl", "project.vws"})
            fs::copy_file(fs::path(ZPH_E2E_DIR) / pszFile, Brandchange() / pszFile);
        // Registers the copy under the root, so it has to follow the copying.
        ASSERT_EQ(dcs::testkit::RunCapture({DCS_REGSVR, (Brandchange() / "ZPH.so").string()}, 30000, true).exitCode,
                  0);
        ASSERT_EQ(dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, "/RegServer"}, 30000, true).exitCode, 0);
    }
    dcs::testkit::RunResult Play()
    {
        return dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, (Brandchange() / "project.ini").string()}, 60000, true);
    }
    // The runtime's calls into the module: "method state" each, in order.
    std::vector<std::string> ModuleCalls() const
    {
        std::vector<std::string> calls;
        std::istringstream in(dcs::testkit::ReadFileText(Brandchange() / "project.log"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::stringstream ls(line);
            std::string field;
            while (std::getline(ls, field, '\t'))
                fields.push_back(field);
            // Splitting at tabs gives the object in field 1, the method in field 2 and the state
            // at the start of field 4, cut at its first blank. A tab at the end of a line yields
            // no further field, so a call without a state may have just four and becomes the
            // method plus a blank.
            if (fields.size() >= 4 && fields[1] == "Zph.VWServiceObj.1")
                calls.push_back(fields[2] + " " + (fields.size() > 4 ? fields[4].substr(0, fields[4].find(' ')) : ""));
        }
        return calls;
    }
    static bool HasCall(const std::vector<std::string>& calls, const std::string& strCall)
    {
        // Compares whole strings, which is why the search for the exit call has to be "SExitServer
        // " with its blank.
        return std::find(calls.begin(), calls.end(), strCall) != calls.end();
    }

    // Must stay the first member: members are built in the order of declaration, and the
    // environment values below are made from this path. It is also destroyed last.
    dcs::testkit::TempDir m_root{"dcs_zph_e2e"};
    dcs::testkit::ScopedEnv m_drive;
    dcs::testkit::ScopedEnv m_data;
    dcs::testkit::ScopedEnv m_registry;
    dcs::testkit::ScopedEnv m_run;
    dcs::testkit::ScopedEnv m_clockStart;
    dcs::testkit::ScopedEnv m_clockRate;
};

TEST_F(ZphEndToEndTest, StartsOnTheExampleInstallationAndChecksEveryMachine)
{
    ASSERT_NO_FATAL_FAILURE(LayOut());
    const dcs::testkit::RunResult result = Play();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    const std::vector<std::string> calls = ModuleCalls();
    const std::string strLog = dcs::testkit::ReadFileText(Brandchange() / "ZPH.log");
    EXPECT_TRUE(HasCall(calls, "SInitServer SERVER_ON_INIT")) << result.out;
    EXPECT_TRUE(HasCall(calls, "SStartServer SERVER_ACTIVE")) << result.out << strLog;
    EXPECT_TRUE(HasCall(calls, "SPing SERVER_ACTIVE")) << result.out << strLog;
    EXPECT_TRUE(HasCall(calls, "SExitServer ")) << result.out;
    // The first three characters of a serial number are the machine type: "700-4711" must appear
    // as "Test check-in 700, serial number 700-4711".
    for (const char* pszSerial : {"700-4711", "701-0815", "702-1234"})
        EXPECT_NE(strLog.find(std::string("Test check-in ") + pszSerial[0] + pszSerial[1] + pszSerial[2] +
                              ", serial number " + pszSerial),
                  std::string::npos)
            << strLog;
}

TEST_F(ZphEndToEndTest, AnAccessRecipeDatabaseStopsTheStartUpAndKeepsItsBytes)
{
    ASSERT_NO_FATAL_FAILURE(LayOut());
    const fs::path mdb = Brandchange() / "Recipe.mdb";
    fs::copy_file(fs::path(DCS_SOURCE_DIR) / "platform/dao/tests/fixtures/nwind.mdb", mdb,
                  fs::copy_options::overwrite_existing);
    // Taken before the runtime starts, to be compared byte for byte with the file after the run.
    const std::string strBefore = dcs::testkit::ReadFileText(mdb);
    const dcs::testkit::RunResult result = Play();
    const std::vector<std::string> calls = ModuleCalls();
    const std::string strLog = dcs::testkit::ReadFileText(Brandchange() / "ZPH.log");
    // Both checks are needed: a ping that reported SERVER_DOWN once could still be followed by an
    // active one.
    EXPECT_TRUE(HasCall(calls, "SPing SERVER_DOWN")) << result.out << strLog;
    EXPECT_FALSE(HasCall(calls, "SPing SERVER_ACTIVE")) << result.out;
    EXPECT_NE(strLog.find("Recipe.mdb"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("Run level: Stopped"), std::string::npos) << strLog;
    EXPECT_EQ(dcs::testkit::ReadFileText(mdb), strBefore);
}

} // namespace
