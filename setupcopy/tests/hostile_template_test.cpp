// The program on the example installation with a template whose worksheet declares a used
// range the spreadsheet format cannot hold (a first row read as negative): the fill ends with
// an error instead of clearing fractions over billions of rows.
#include "setupcopy/tests/TestSupport.h"

#include "platform/testkit/TestKit.h"

using namespace sctest;

namespace
{

using dcs::testkit::RunCapture;

TEST(HostileTemplate, NegativeFirstRowEndsTheFillWithAnErrorInsteadOfAHang)
{
    for (const char* lib : {ZXLS_LIBRARY, ZVISUMDB_LIBRARY, ZPRESETSMDB_LIBRARY})
        if (std::string(lib).empty()) GTEST_SKIP() << "a support server is not part of this build";
    const dcs::testkit::TempDrive temp;
    const fs::path drive = temp.Drive();
    const dcs::testkit::ScopedEnv registry("DCS_REGISTRY_DIR", (temp.Data() / "registry").string());
    ClearProgramEnvironment();
    dcs::testkit::RunResult r =
        RunCapture({DCS_SOURCE_DIR "/scripts/make_installation.sh", drive.string(), SETUPCOPY32_PROGRAM}, 120000, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = RunCapture({DCS_REGSVR, ZXLS_LIBRARY, ZVISUMDB_LIBRARY, ZPRESETSMDB_LIBRARY}, 60000, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;

    // The first worksheet's DIMENSIONS record (type 0x0200, 14 bytes; the globals have none):
    // its first row becomes 0x80000000.
    const fs::path templ = drive / "ZarvoDcs" / "Templates" / "Template.xls";
    std::string bytes = ReadText(templ);
    const std::string dims("\x00\x02\x0e\x00", 4);
    const std::size_t at = bytes.find(dims);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + 4, 4, std::string("\x00\x00\x00\x80", 4));
    WriteText(templ, bytes);
    // Every machine's template is older than it, so each one is filled anew.
    for (const auto& e : fs::directory_iterator(drive / "ZarvoDcs"))
        if (e.path().extension() == ".xls") fs::remove(e.path());

    // A hang would run into the time-out.
    r = RunCapture({(drive / "ZarvoDcs" / "setupcopy32").string()}, 60000, true, (drive / "ZarvoDcs").string());
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_NE(r.exitCode, 0) << r.out;
    const std::string& out = r.out;
    // The file named is the template's fill (the target itself, or a copy beside it).
    EXPECT_NE(out.find("Error: 10,\t 'File is corrupt.',\t 'C:\\ZarvoDcs\\D700.xls"), std::string::npos) << out;
}

} // namespace
