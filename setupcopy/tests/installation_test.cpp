// The program on the example installation (examples/installation) with the real support
// servers, registered into a registry of the test's own: what ./run shows, checked.
#include "setupcopy/tests/TestSupport.h"

#include "platform/win/Profile.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <regex>

using namespace sctest;

namespace
{

std::string Quote(const std::string& text)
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
int Shell(const std::string& command, std::string* pOut = nullptr)
{
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    if (pOut) *pOut = out;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const char* const kServers[] = {ZXLS_LIBRARY, ZVISUMDB_LIBRARY, ZPRESETSMDB_LIBRARY};

class ExampleInstallationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char* lib : kServers)
            if (std::string(lib).empty()) GTEST_SKIP() << "a support server is not part of this build";
        char tmpl[] = "/tmp/setupcopy-example-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        drive_ = root_ / "c";
        ::setenv("DCS_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("DCS_DRIVE_C", drive_.c_str(), 1);
        ::setenv("DCS_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
        ClearProgramEnvironment();
        std::string out;
        ASSERT_EQ(Shell(Quote(DCS_SOURCE_DIR "/scripts/make_installation.sh") + " " + Quote(drive_.string()) + " " +
                            Quote(SETUPCOPY32_PROGRAM),
                        &out),
                  0)
            << out;
        std::string reg = Quote(DCS_REGSVR);
        for (const char* lib : kServers) {
            reg += ' ';
            reg += Quote(lib);
        }
        ASSERT_EQ(Shell(reg, &out), 0) << out;
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    fs::path Dcs() const { return drive_ / "ZarvoDcs"; }
    int Run(const std::string& args, std::string* pOut)
    {
        return Shell("cd " + Quote(Dcs().string()) + " && ./setupcopy32 " + args, pOut);
    }
    std::map<std::string, std::pair<fs::file_time_type, uintmax_t>> Snapshot()
    {
        std::map<std::string, std::pair<fs::file_time_type, uintmax_t>> files;
        for (const auto& e : fs::recursive_directory_iterator(drive_))
            if (e.is_regular_file() && e.path().filename() != "setupcopy32.log")
                files[e.path().string()] = {e.last_write_time(), e.file_size()};
        return files;
    }
    // Every text of every sheet of a workbook, as python3-xlrd reads it ("sheet|cell|text" lines),
    // and the numbers of column K ("#sheet|cell|value").
    std::string XlrdTexts(const fs::path& file)
    {
        const std::string script = "import sys, xlrd\n"
                                   "b = xlrd.open_workbook(sys.argv[1])\n"
                                   "for i in range(b.nsheets):\n"
                                   "    s = b.sheet_by_index(i)\n"
                                   "    for r in range(s.nrows):\n"
                                   "        for c in range(s.ncols):\n"
                                   "            v = s.cell_value(r, c)\n"
                                   "            if isinstance(v, str) and v.strip():\n"
                                   "                print('%d|%s|%s' % (i, xlrd.cellname(r, c), v.rstrip()))\n"
                                   "            elif isinstance(v, float) and c == 10:\n"
                                   "                print('#%d|%s|%r' % (i, xlrd.cellname(r, c), v))\n";
        std::string out;
        EXPECT_EQ(Shell("/usr/bin/python3 -c " + Quote(script) + " " + Quote(file.string()), &out), 0) << out;
        return out;
    }

    fs::path root_;
    fs::path drive_;
};

TEST_F(ExampleInstallationTest, FirstRunUpdatesAndSecondRunFindsEverythingUpToDate)
{
    const std::string zdcsBefore = ReadText(Dcs() / "ZDcs.ini");
    std::string out;
    ASSERT_EQ(Run("", &out), 0) << out;

    // ZDcs.ini: the warning count of the HMI project in every machine section, the rest as it was.
    const std::string zdcs = ReadText(Dcs() / "ZDcs.ini");
    for (const char* m : {"M01", "M02", "M03"})
        EXPECT_EQ(dcs::win::ReadProfileString((Dcs() / "ZDcs.ini").string(), m, "WarningCounters", ""), "24") << m;
    EXPECT_EQ(dcs::win::ReadProfileString((Dcs() / "ZDcs.ini").string(), "general", "ProjectMdb", ""),
              "C:\\Mira2000\\ZarvoDefs\\ZarvoDefs.mdb");
    EXPECT_NE(zdcs, zdcsBefore);

    // The preset text list.
    const std::string list = ReadText(Dcs() / "PresetTextList.txt");
    EXPECT_EQ(list.rfind("[Info]\r\n1=700, 700-4711\r\n2=701, 701-0815\r\n3=702, 702-1234\r\n", 0), 0u) << list;
    const std::regex line("@Presets\\.Page\\.1 - @Presets\\.Text\\.1 @Presets\\.Unit\\.mm;\\tK60\\t;\\t0;\\t"
                          "700\\.Preset\\.W0;\\t0;\\tWORD\\r\\n");
    EXPECT_TRUE(std::regex_search(list, line)) << list;
    EXPECT_NE(list.find("\t;\t48;\t702.Preset.Options;\t0;\tBIT\r\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("IGNORE_DCS"), std::string::npos);

    // The templates: German texts on the first sheet, English on the second.
    EXPECT_FALSE(fs::exists(Dcs() / "d699.xls"));
    const std::string d700 = XlrdTexts(Dcs() / "d700.xls");
    for (const char* text : {"0|B1|Schicht", "1|B1|Shift", "0|A22|Störung", "1|A22|Fault", "0|E30|Folienrolle fast leer",
                             "1|E30|Film reel nearly empty", "0|E36|@M700.Warning.7", "0|I60|Format - Länge mm",
                             "1|I60|Format - Length mm", "1|I86|Temperatures - Sealing temperature °C", "#0|K60|250.0",
                             "#0|K61|0.0", "#0|K62|0.0", "#1|K61|12.5", "#1|K62|-2.75"})
        EXPECT_NE(d700.find(std::string(text) + "\n"), std::string::npos) << text << "\n" << d700;
    EXPECT_EQ(d700.find("~~"), std::string::npos) << d700; // no marker is left
    const std::string d702 = XlrdTexts(Dcs() / "D702.xls");
    EXPECT_NE(d702.find("0|E30|Palette fehlt\n"), std::string::npos) << d702;
    EXPECT_NE(d702.find("1|E30|Pallet missing\n"), std::string::npos) << d702;

    // Second run: nothing to do.
    const auto files = Snapshot();
    ASSERT_EQ(Run("", &out), 0) << out;
    EXPECT_NE(out.find("Info - Template of machine '700' is up to date."), std::string::npos) << out;
    EXPECT_NE(out.find("File PresetsTextList.txt exists."), std::string::npos) << out;
    EXPECT_EQ(Snapshot(), files);
}

// A run killed while it fills the templates leaves the old ones (outdated, with their old time
// stamps) and no half-filled one in their place; the next run rebuilds every one of them.
TEST_F(ExampleInstallationTest, RunKilledWhileFillingLeavesTheOldTemplatesAndTheNextRunRebuildsThem)
{
    std::string out;
    ASSERT_EQ(Run("", &out), 0) << out;
    const char* const templates[] = {"D700.xls", "D701.xls", "D702.xls"};
    // The name as the installation spells it (the program finds it without regard to case).
    auto path = [&](const char* name) {
        for (const auto& e : fs::directory_iterator(Dcs()))
            if (strcasecmp(e.path().filename().c_str(), name) == 0) return e.path();
        return Dcs() / name;
    };
    std::map<std::string, std::string> reference;
    for (const char* name : templates)
        reference[name] = XlrdTexts(path(name));
    // Outdated: the templates are older than the configuration now.
    for (const char* name : templates)
        SetOld(path(name), 1);
    std::map<std::string, std::string> old;
    for (const char* name : templates)
        old[name] = ReadText(path(name));

    // Killed once a fill file has been written to (its time stamp moved past the template's).
    const auto sourceTime = fs::last_write_time(Dcs() / "Templates" / "Template.xls");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(Dcs().c_str()) == 0) ::execl("./setupcopy32", "setupcopy32", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool bFilling = false;
    int status = 0;
    for (int i = 0; i < 20000 && !bFilling; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Dcs(), ec))
            if (e.path().extension() == ".new" && fs::last_write_time(e.path(), ec) != sourceTime && !ec)
                bFilling = true;
        if (!bFilling) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (bFilling) {
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(bFilling) << "the run ended before a template was being filled";
    ASSERT_TRUE(WIFSIGNALED(status));
    for (const char* name : templates)
        EXPECT_TRUE(ReadText(path(name)) == old[name]) << name << " is not the old template";

    // A fill file of a machine type no longer configured, from an earlier killed run, goes too.
    WriteText(Dcs() / "d699.xls.new", "left by a killed run");
    ASSERT_EQ(Run("", &out), 0) << out;
    EXPECT_EQ(out.find("Template of machine"), std::string::npos) << out;
    for (const char* name : templates)
        EXPECT_EQ(XlrdTexts(path(name)), reference[name]) << name;
    for (const auto& e : fs::directory_iterator(Dcs()))
        EXPECT_NE(e.path().extension(), ".new") << e.path();
}

TEST_F(ExampleInstallationTest, CopyDirectoryGetsItsOwnTemplatesAndTheProjectPathComesBack)
{
    // A copy of the line in the layout of a copy directory; its name is long enough that the
    // project path column of ZarvoDefs.mdb (50 characters) has to be widened.
    const fs::path copy = root_ / "copy of the example line for the tests";
    fs::create_directories(copy / "Parameter");
    fs::create_directories(copy / "Program");
    fs::create_directories(copy / "ZarvoDcs");
    fs::copy(Dcs() / "ZDcs.ini", copy / "ZDcs.ini");
    fs::copy(drive_ / "Mira2000" / "Parameter" / "Program.ini", copy / "Parameter" / "Program.ini");
    fs::copy(drive_ / "Mira2000" / "Program" / "Mira2000.mdb", copy / "Program" / "Mira2000.mdb");
    fs::copy(Dcs() / "Templates", copy / "ZarvoDcs" / "Templates");
    fs::copy(drive_ / "Mira2000" / "ZarvoDefs", copy / "ZarvoDefs");
    const std::string defs = Quote((copy / "ZarvoDefs" / "ZarvoDefs.mdb").string());
    std::string out;
    ASSERT_EQ(Shell("sqlite3 " + defs + " \"UPDATE PROJECT SET project_path = 'X:\\Elsewhere\\'\"", &out), 0) << out;
    const auto installation = Snapshot();

    ASSERT_EQ(Run("-d=" + Quote(copy.string()), &out), 0) << out;
    const std::string list = ReadText(copy / "PresetTextList.txt");
    EXPECT_NE(list.find("[702]\r\n"), std::string::npos) << out;
    EXPECT_NE(XlrdTexts(copy / "D701.xls").find("1|E30|Carton magazine empty\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(copy / "setupcopy32.log"));
    // The installation itself is left alone, its templates too.
    for (const auto& [file, state] : Snapshot()) {
        if (file.rfind(drive_.string(), 0) != 0 || fs::path(file).filename() == "Template.xls") continue;
        EXPECT_TRUE(installation.count(file) && installation.at(file) == state) << file;
    }
    EXPECT_TRUE(fs::exists(Dcs() / "d699.xls"));

    // The former project path is back, in a column wide enough for the copy directory, and the
    // other column kept its value.
    ASSERT_EQ(Shell("sqlite3 " + defs +
                        " \"SELECT project_path || '|' || description FROM PROJECT;"
                        " SELECT type FROM pragma_table_info('PROJECT') WHERE name = 'project_path'\"",
                    &out),
              0);
    EXPECT_EQ(out, "X:\\Elsewhere\\|Example packaging line\nVARCHAR(128)\n");
}

TEST_F(ExampleInstallationTest, HelpAndMissingConfiguration)
{
    std::string out;
    EXPECT_EQ(Run("-h", &out), 0);
    EXPECT_NE(out.find("Usage:\n   setupcopy32 [-h] [-v] [-a] [-d=dir]\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(Dcs() / "PresetTextList.txt"));

    ASSERT_EQ(Run("", &out), 0) << out;
    fs::remove(Dcs() / "setupcopy32.ini");
    EXPECT_EQ(Run("", &out), 4) << out;
    EXPECT_NE(out.find("'INI file is missing.'"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(Dcs() / "PresetTextList.err"));
    EXPECT_FALSE(fs::exists(Dcs() / "PresetTextList.txt"));
}

} // namespace
