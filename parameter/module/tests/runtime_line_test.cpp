// ZPH.so with its worker, played by the HMI runtime as a component of a one-machine project: the
// start-up's idle answer, one command of the scenario answered, every report of the kernel
// handled on the worker's thread.
#include "parameter/module/tests/ZphRecipeMdbSql.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

namespace
{

namespace fs = std::filesystem;

// Builds a complete one-machine installation in a temporary folder, runs the HMI runtime on it as
// a separate process and judges the run by its exit code and two logs. The fixture sets the folder
// and the environment up; the test registers the servers, creates both databases through the
// sqlite3 program found here, writes the configuration, variables and scenario, and only then
// starts the runtime. The later steps depend on the earlier ones, because the configuration names
// the component by its registered name and the files by their path.
std::string ZphRuntimeLineSqlite()
{
    const char* pszPath = std::getenv("PATH");
    std::stringstream path(pszPath ? pszPath : "/usr/bin");
    std::string dir;
    // An empty entry in PATH gives the relative name "sqlite3", which means the current folder, as
    // PATH itself defines it.
    while (std::getline(path, dir, ':')) {
        const fs::path candidate = fs::path(dir) / "sqlite3";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "sqlite3";
}

class ZphRuntimeLineTest : public ::testing::Test
{
  protected:
    ZphRuntimeLineTest()
        : m_run("DCS_COM_RUNTIME_DIR", (m_root / "run").string()),
          m_registry("DCS_REGISTRY_DIR", (m_root / "registry").string())
    {
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all);
        fs::copy_file(ZPH_LIBRARY, m_root / "ZPH.so");
        fs::copy_file(fs::path(ZPH_LIBRARY).parent_path() / "ZPH_1033.txt", m_root / "ZPH_1033.txt");
    }

    // Must stay the first member: members are initialised in the order of declaration, and both
    // environment settings below take their path from it.
    dcs::testkit::TempDir m_root{"dcs_zph_runtime_line"};
    dcs::testkit::ScopedEnv m_run;
    dcs::testkit::ScopedEnv m_registry;
};

TEST_F(ZphRuntimeLineTest, ACommandOfThePlcIsAnsweredOnTheWorkersThread)
{
    // Appending an empty name adds a trailing separator, and parent_path takes it off again, which
    // leaves the folder's own path for use in plain strings.
    const std::string root = (m_root / "").parent_path().string();
    ASSERT_EQ(dcs::testkit::RunCapture({DCS_REGSVR, (m_root / "ZPH.so").string()}, 30000, true).exitCode, 0);
    ASSERT_EQ(dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, "/RegServer"}, 30000, true).exitCode, 0);
    const auto db = dcs::testkit::RunCapture({ZphRuntimeLineSqlite(), root + "/ZarvoDefs.mdb",
                                              "CREATE TABLE DBID_Vars (machine_type TEXT, var_name TEXT);"
                                              "INSERT INTO DBID_Vars VALUES ('700', '700.PH.DBID');"},
                                             30000, true);
    ASSERT_EQ(db.exitCode, 0) << db.out;
    // The recipe database with the recipe that R_RECIPE_ID names, its preset and unit on variables
    // of the project.
    const auto recipe = dcs::testkit::RunCapture(
        {ZphRuntimeLineSqlite(), root + "/Recipe.mdb",
         zph_test::ZphRecipeMdbSql() + "INSERT INTO M_Recipe VALUES (12, 1, 'Line', '');"
                                       "UPDATE M_VWPresets SET VWName = '$$$.PH.MachVal01';"
                                       "UPDATE M_Units SET SetCommand = 'db|$$$.PH.R_DB_ALL';"},
        30000, true);
    ASSERT_EQ(recipe.exitCode, 0) << recipe.out;
    dcs::testkit::WriteFileBytes(m_root / "ZDcs.ini", "[GENERAL]\nProjectMdb=" + root +
                                                          "/ZarvoDefs.mdb\nMachinesCount=1\n[M01]\nType=700\n"
                                                          "SerialNo=S700\n");
    std::string ini = dcs::testkit::ReadFileText(fs::path(DCS_SOURCE_DIR) / "examples/installation/c/Brandchange/ZPH.ini");
    const std::string key = "ZDcsINI=C:\\ZarvoDcs\\ZDcs.ini";
    // Without this check a changed sample file would make replace throw out_of_range at npos
    // instead of showing the missing key.
    ASSERT_NE(ini.find(key), std::string::npos);
    ini.replace(ini.find(key), key.size(), "ZDcsINI=" + root + "/ZDcs.ini");
    dcs::testkit::WriteFileBytes(m_root / "ZPH.ini", ini);

    // A line holds the name and the type number, then an element count (307 100) or a start value
    // (310 = 4711). A name missing here cannot be checked in by the module.
    std::string vwl = "700.PH.R_CMD 307\n700.PH.W_CMD 307\n700.PH.R_DBID 310 = 4711\n700.PH.W_DBID 310\n"
                      "700.PH.R_DevNo 307\n700.PH.W_DevNo 307\n700.PH.R_DevVer 307\n700.PH.W_DevVer 307\n"
                      "700.PH.R_Error 307\n700.PH.W_Error 307\n700.PH.R_RECIPE_ID 310 = 12\n"
                      "700.PH.W_RECIPE_ID 310\n700.PH.R_INIT_GRP 307\n700.PH.W_INIT_GRP 307\n"
                      "700.PH.W_ERR_MSG 265\n700.PH.R_DB_ALL 307 100\n700.PH.W_DB_ALL 307 100\n700.PH.DBID 310\n";
    for (int i = 1; i <= 3; ++i)
        vwl += "700.PH.MatCode0" + std::to_string(i) + " 265\n";
    for (int i = 1; i <= 5; ++i)
        vwl += "700.PH.MachVal0" + std::to_string(i) + " 307\n";
    dcs::testkit::WriteFileBytes(m_root / "line.vwl", vwl);
    // The scenario takes the command back only when W_CMD has become 17, so the return to idle
    // depends on the acknowledgement. Both answers must come before the end at 2.
    dcs::testkit::WriteFileBytes(m_root / "line.vws", "at 1: set 700.PH.R_CMD 17\n"
                                                      "when 700.PH.W_CMD becomes 17: set 700.PH.R_CMD 0\n"
                                                      "at 2: end\n");
    dcs::testkit::WriteFileBytes(m_root / "line.ini", "[Project]\nVariables=line.vwl\nScenario=line.vws\n"
                                                      "Components=Zph.VWServiceObj.1\nPingMs=250\n"
                                                      "ValueLog=values.log\n");
    const auto start = std::chrono::steady_clock::now();
    const dcs::testkit::RunResult result =
        dcs::testkit::RunCapture({HMIRUNTIME_PROGRAM, (m_root / "line.ini").string()}, 30000, true);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << result.out;
    // A line of the value log gives name, old value, new value and source, separated by tabs. The
    // three expected changes form a chain, 0 to 256, 256 to 17, 17 to 256, so the old values show
    // that the command was answered out of the idle state.
    const std::string values = dcs::testkit::ReadFileText(m_root / "values.log");
    const std::string log = dcs::testkit::ReadFileText(m_root / "ZPH.log");
    // Idle at the start, the command's acknowledgement, idle again after the PLC's 0.
    EXPECT_NE(values.find("700.PH.W_CMD\t0\t256\tclient"), std::string::npos) << values;
    EXPECT_NE(values.find("700.PH.W_CMD\t256\t17\tclient"), std::string::npos) << values << log;
    EXPECT_NE(values.find("700.PH.W_CMD\t17\t256\tclient"), std::string::npos) << values << log;
    // 4711 is the start value of R_DBID, and 700.PH.DBID is the name that the DBID_Vars row gives
    // for type 700, so this line covers both the read and the database lookup.
    EXPECT_NE(log.find("Schreibe 700.PH.DBID = 4711"), std::string::npos) << log;
    EXPECT_EQ(log.find("Wrong ThreadId"), std::string::npos) << log;
}

} // namespace
