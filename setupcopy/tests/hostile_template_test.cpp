// The program on the example installation with a template whose worksheet declares a used
// range the spreadsheet format cannot hold (a first row read as negative): the fill ends with
// an error instead of clearing fractions over billions of rows.
#include "setupcopy/tests/TestSupport.h"

#include <sys/wait.h>

#include <cstdio>

using namespace sctest;

namespace
{

std::string Quoted(const std::string& text)
{
    std::string q(1, '\'');
    for (char c : text) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

// Runs a shell command; its output (stdout and stderr) goes to *pOut.
int ShellRun(const std::string& command, std::string* pOut)
{
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    *pOut = out;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(HostileTemplate, NegativeFirstRowEndsTheFillWithAnErrorInsteadOfAHang)
{
    for (const char* lib : {ZXLS_LIBRARY, ZVISUMDB_LIBRARY, ZPRESETSMDB_LIBRARY})
        if (std::string(lib).empty()) GTEST_SKIP() << "a support server is not part of this build";
    char tmpl[] = "/tmp/setupcopy-hostile-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path drive = root / "c";
    ::setenv("DCS_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("DCS_DRIVE_C", drive.c_str(), 1);
    ::setenv("DCS_REGISTRY_DIR", (root / "registry").c_str(), 1);
    ClearProgramEnvironment();
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_odr_violation=0").c_str(), 1);
    std::string out;
    ASSERT_EQ(ShellRun(Quoted(DCS_SOURCE_DIR "/scripts/make_installation.sh") + " " + Quoted(drive.string()) + " " +
                           Quoted(SETUPCOPY32_PROGRAM),
                       &out),
              0)
        << out;
    ASSERT_EQ(ShellRun(Quoted(DCS_REGSVR) + " " + Quoted(ZXLS_LIBRARY) + " " + Quoted(ZVISUMDB_LIBRARY) + " " +
                           Quoted(ZPRESETSMDB_LIBRARY),
                       &out),
              0)
        << out;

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

    // A hang would run into the time-out (exit 124).
    const int rc = ShellRun("cd " + Quoted((drive / "ZarvoDcs").string()) + " && timeout 60 ./setupcopy32", &out);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(rc, 124) << out;
    // The file named is the template's fill (the target itself, or a copy beside it).
    EXPECT_NE(out.find("Error: 10,\t 'File is corrupt.',\t 'C:\\ZarvoDcs\\D700.xls"), std::string::npos) << out;

    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
