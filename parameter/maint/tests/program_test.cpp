// The program ZphMaint in silent mode: its log beside the program, with the version of its
// own record in the start line.
#include "platform/testkit/TestKit.h"

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(ZphMaintProgram, SilentRunLogsStartAndExitBesideTheProgram)
{
    dcs::testkit::TempDrive drive;
    dcs::testkit::TempDir dir("zphmaint_program");
    std::string exe = dir.File("ZphMaint");
    std::filesystem::copy_file(ZPHMAINT_PROGRAM, exe);
    for (int start = 0; start < 2; ++start) {
        auto r = dcs::testkit::RunCapture({exe, "-s", "-TARGET=/Data/Recipe.mdb"}, 20000);
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
    std::ifstream in(dir.File("ZphMaint.log"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    const std::string start = "  *** Start ZphMaint.exe, Version: 1.0.0.6 ***\n";
    size_t first = log.find(start);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(start, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.substr(0, 1), "\n");
    EXPECT_NE(log.find("  *** Exit ZphMaint.exe ***\n\nT; "), std::string::npos) << log;
}
