// Whole runs over the fake support servers: preset text list, template fill, up-to-date
// checks, failures and their exit codes.
#include "setupcopy/tests/TestSupport.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/FileSeamTest.h"

using namespace sctest;

namespace
{

// Filled cells keep the marker's length, so expected texts are padded to this width before they
// are compared.
constexpr int kWidth = 30; // marker length of the test templates

std::u16string Padded(const std::u16string& text)
{
    // Resizing fills up with blanks and also cuts: "Schicht" gets 23 blanks, an empty text becomes
    // 30 blanks, and anything longer than 30 characters loses its end.
    std::u16string t = text;
    t.resize(kWidth, u' ');
    return t;
}

// Runs the whole program against an installation on disk and a fake world of texts, presets and
// failures, then checks exit code, console output, log and produced files. SetUp prepares three
// machine types, 700 to 702, with some texts missing on purpose. Since the program decides by file
// times what to rebuild, many tests first make a good run and then shift times or contents to
// force or prevent the next rebuild.
class RunTest : public InstallationTest
{
  protected:
    void SetUp() override
    {
        InstallationTest::SetUp();
        // The numbers after the last dot run over neighbouring cells: "1-3;B1" fills B1, C1 and D1
        // along the row, while the dot after E5 makes the range go down, E5 to E8 for four
        // warnings. $$$ is replaced by the machine type, as in @M700.Warn.1. The line starting
        // with slashes is skipped.
        WriteOwnIni(Lines({"[ZDcsINI_256]", "1=general.ProjectMdb=%VisuDir%\\ZarvoDefs\\ZarvoDefs.mdb",
                           "2=M?.WarningCounters=%Warnings%", "[copy]", "// headers", "@DCS.Head.1-3;B1",
                           "@M$$$.Warn.1-%Warnings%;E5."}));
        WriteZDcsIni();
        // The middle number is the warning count, which sets the end of the range
        // @M$$$.Warn.1-%Warnings%.
        WriteParameterIni(64, 4, 8);
        // Header B1..D1, warnings E5..E8, preset texts I20 (place 0) and I55 (place 35); A1 is
        // a marker that no text replaces.
        WriteSourceTemplate(
            {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {19, 8}, {54, 8}, {20, 8}});
        WriteDatabasesStandIn();
        WriteText(Visu() / "ZarvoDefs" / "Presets.mdb", "presets");
        // No machine has type 999, so a run has to delete this template.
        WriteText(Dcs() / "D999.xls", "obsolete");
        // Ageing all prepared files makes whatever a run writes newer than its sources.
        for (const fs::path& p : fs::recursive_directory_iterator(drive_))
            if (fs::is_regular_file(p)) SetOld(p, 48);

        FakeWorld& w = World();
        w.strPresetMdbs = "C:\\Mira2000\\ZarvoDefs\\Presets.mdb\n";
        auto& de = w.texts[1031];
        auto& en = w.texts[1033];
        de[u"@DCS.Head.1"] = u"Schicht", en[u"@DCS.Head.1"] = u"Shift";
        de[u"@DCS.Head.2"] = u"Datum", en[u"@DCS.Head.2"] = u"Date";
        de[u"@DCS.Head.3"] = u"Größe", en[u"@DCS.Head.3"] = u"Size";
        // With four warnings configured, leaving out text 4 gives each machine one missing text.
        for (const char* t : {"700", "701", "702"})
            for (int i = 1; i <= 3; ++i) { // text 4 is missing
                const std::u16string key = dcs::AnsiToWide(std::string("@M") + t + ".Warn." + std::to_string(i));
                de[key] = u"Störung " + dcs::AnsiToWide(std::to_string(i));
                en[key] = u"Fault " + dcs::AnsiToWide(std::to_string(i));
            }
        de[u"@P.Page.1"] = u"Seite", en[u"@P.Page.1"] = u"Page";
        de[u"@P.Speed"] = u"Takt", en[u"@P.Speed"] = u"Rate";
        // The first field selects BIT or WORD and the fourth is the place, which sets the row:
        // place 0 gives K20, place 1 K21 and place 35 K55. Texts starting with @ are references;
        // the umlaut, tab and sharp s of the second preset come out as blanks. Machine 702 gets no
        // presets, which has to lead to a warning.
        w.presets["700"] = {
            Preset{false, 4, 2, 0, u"@P.Page.1", u"@P.Speed!/min", u"700.Speed", 1},
            Preset{true, 3, 1, 35, u"@P.Page.1", u"H\u00f6he\tgro\u00df", u"700.Bits", 2},
            Preset{false, 6, 2, 1, u"@P.Page.1", u"@P.Unknown", u"700.W1", 1},
        };
        w.presets["701"] = {Preset{false, 0, 2, 0, u"Fix", u"Wert", u"701.W0", 1}};
    }

    std::u16string Cell(const char* file, int t, int r, int c)
    {
        const Workbook book = ReadWorkbook((Dcs() / file).string());
        auto it = book.find({t, r, c});
        if (it == book.end()) return u"<none>";
        return it->second.bText ? it->second.strText : dcs::AnsiToWide(std::to_string(it->second.dValue));
    }
    double Number(const char* file, int t, int r, int c)
    {
        const Workbook book = ReadWorkbook((Dcs() / file).string());
        // An absent cell throws here, so a wrong position fails the test and does not pass as 0.
        return book.at({t, r, c}).dValue;
    }
    std::map<std::string, fs::file_time_type> Times()
    {
        std::map<std::string, fs::file_time_type> times;
        // The log is left out because runs write to it even when nothing else changes.
        for (const fs::path& p : fs::recursive_directory_iterator(drive_))
            if (fs::is_regular_file(p) && p.filename() != "setupcopy32.log") times[p.string()] = fs::last_write_time(p);
        return times;
    }
};

TEST_F(RunTest, FirstRunFillsTemplatesAndWritesTheList)
{
    std::string out;
    ASSERT_EQ(Run({}, &out), 0) << out;

    // The section [Info] lists all three machines with type and serial number, but 702 gets no
    // section of its own because it has no presets.
    EXPECT_EQ(ReadText(Dcs() / "PresetTextList.txt"), "[Info]\r\n1=700, SN700\r\n2=701, SN701\r\n3=702, SN702\r\n"
                                                      "\r\n[700]\r\n"
                                                      "@P.Page.1 - @P.Speed!/min;\tK20\t;\t0;\t700.Speed;\t4;\tWORD\r\n"
                                                      "@P.Page.1 - H he gro ;\tK55\t;\t35;\t700.Bits;\t3;\tBIT\r\n"
                                                      "@P.Page.1 - @P.Unknown;\tK21\t;\t1;\t700.W1;\t6;\tWORD\r\n"
                                                      "\r\n[701]\r\n"
                                                      "Fix - Wert;\tK20\t;\t0;\t701.W0;\t0;\tWORD\r\n");
    EXPECT_NE(out.find("   Warning: No prests found for machine : '702'"), std::string::npos) << out;

    // German on sheet 0, English on sheet 1, the key where the text is missing.
    EXPECT_EQ(Cell("D700.xls", 0, 0, 1), Padded(u"Schicht"));
    EXPECT_EQ(Cell("D700.xls", 1, 0, 1), Padded(u"Shift"));
    EXPECT_EQ(Cell("D700.xls", 0, 0, 3), Padded(u"Größe"));
    EXPECT_EQ(Cell("D700.xls", 0, 5, 4), Padded(u"Störung 2"));
    EXPECT_EQ(Cell("D701.xls", 1, 6, 4), Padded(u"Fault 3"));
    EXPECT_EQ(Cell("D702.xls", 0, 7, 4), Padded(u"@M702.Warn.4"));
    // Preset texts two columns left of the value cell, references expanded.
    EXPECT_EQ(Cell("D700.xls", 0, 19, 8), Padded(u"Seite - Takt/min"));
    EXPECT_EQ(Cell("D700.xls", 1, 19, 8), Padded(u"Page - Rate/min"));
    EXPECT_EQ(Cell("D700.xls", 0, 54, 8), Padded(u"Seite - H he gro"));
    EXPECT_EQ(Cell("D700.xls", 0, 20, 8), Padded(u"@P.Page.1 - @P.Unknown")); // missing reference
    EXPECT_EQ(Cell("D701.xls", 0, 19, 8), Padded(u"Fix - Wert"));
    // Markers that no text replaced are blanked on both sheets.
    EXPECT_EQ(Cell("D700.xls", 0, 0, 0), Padded(u""));
    EXPECT_EQ(Cell("D702.xls", 1, 54, 8), Padded(u""));
    // Fractions are cleared on the first sheet, also negative ones; whole numbers stay.
    EXPECT_EQ(Number("D700.xls", 0, 40, 11), 0.0);
    EXPECT_EQ(Number("D700.xls", 0, 41, 11), 0.0);
    EXPECT_EQ(Number("D700.xls", 0, 42, 11), 250.0);
    // 3.004 is kept although it has a fraction: a value this close to a whole number counts as
    // whole.
    EXPECT_EQ(Number("D700.xls", 0, 43, 11), 3.004);
    // The second sheet still has its 12.5, so the clearing stops at the first one.
    EXPECT_EQ(Number("D700.xls", 1, 40, 11), 12.5);

    EXPECT_FALSE(fs::exists(Dcs() / "D999.xls"));
    // The two missing entries of 700 are warning text 4 and the preset with @P.Unknown; 702 lacks
    // only its warning text. Tables in this message count from 1, so table 1 is sheet 0 in the
    // cell checks.
    EXPECT_NE(out.find("Info - Machine: '700' Table: '1'. Number of missing text entries: '2'"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Info - Machine: '702' Table: '2'. Number of missing text entries: '1'"), std::string::npos);
    const std::string log = ReadText(Dcs() / "setupcopy32.log");
    EXPECT_NE(log.find("*** Start setupcopy32 ***"), std::string::npos);
    EXPECT_NE(log.find("*** Exit setupcopy32 ***"), std::string::npos);
    EXPECT_NE(out.find("Contens of log file:"), std::string::npos);
}

TEST_F(RunTest, SecondRunChangesNothing)
{
    ASSERT_EQ(Run({}), 0);
    const auto times = Times();
    std::string out;
    ASSERT_EQ(Run({}, &out), 0);
    // Equal times for the same set of files show that nothing was rewritten, added or removed.
    EXPECT_EQ(Times(), times);
    EXPECT_NE(out.find("File PresetsTextList.txt exists."), std::string::npos) << out;
    for (const char* t : {"700", "701", "702"})
        EXPECT_NE(out.find(std::string("Info - Template of machine '") + t + "' is up to date."), std::string::npos);
    // Missing texts are counted while a template is filled, so no count may appear when all
    // templates are up to date.
    EXPECT_EQ(out.find("Number of missing text entries"), std::string::npos);
}

TEST_F(RunTest, NewerSourcesRebuildTheList)
{
    ASSERT_EQ(Run({}), 0);
    // After this the list and its sources have equal age, which must not count as newer.
    for (const fs::path& p : fs::recursive_directory_iterator(drive_))
        if (fs::is_regular_file(p)) SetOld(p, 2);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> change;
        bool bRebuild;
    } const cases[] = {
        {"nothing newer", {}, [] {}, false},
        {"option -a", {"-a"}, [] {}, true},
        {"preset database", {}, [&] { WriteText(Visu() / "ZarvoDefs" / "Presets.mdb", "new"); }, true},
        {"ZDcs.ini", {}, [&] { fs::last_write_time(Dcs() / "ZDcs.ini", fs::file_time_type::clock::now()); }, true},
        {"own INI",
         {},
         [&] {
             // This file stays in place for the next case. "mode 2" changes nothing itself and
             // rebuilds only because Mode=2 is still set, so the order of these two cases matters.
             WriteOwnIni(Lines({"[copy]", "@DCS.Head.1-3;B1"}), "Mode=2");
         },
         true},
        {"mode 2", {}, [] {}, true},
    };
    for (const Case& c : cases) {
        // Undoes the time changes of the previous case, so that only this case's change can cause
        // a rebuild.
        for (const fs::path& p : fs::recursive_directory_iterator(drive_))
            if (fs::is_regular_file(p)) SetOld(p, 2);
        c.change();
        // The counter runs on through all cases, so the test compares it with its value before the
        // run.
        const int before = World().nGetPresetsList;
        std::string out;
        ASSERT_EQ(Run(c.args, &out), 0) << c.what << out;
        EXPECT_EQ(out.find("Create new PresetsTextList.txt file") != std::string::npos, c.bRebuild) << c.what;
        EXPECT_EQ(World().nGetPresetsList > before, c.bRebuild) << c.what;
    }
}

TEST_F(RunTest, SimulationWritesKeys)
{
    WriteZDcsIni({}, 1, "-1");
    std::string zdcs = ReadText(Dcs() / "ZDcs.ini");
    // Removes the whole line, 13 characters and the line end, because a missing entry and not a
    // particular value switches to simulation.
    zdcs.erase(zdcs.find("TestClient=-1\r\n"), 15); // missing: simulation
    WriteText(Dcs() / "ZDcs.ini", zdcs);
    std::string out;
    ASSERT_EQ(Run({}, &out), 0) << out;
    EXPECT_EQ(Cell("D700.xls", 0, 0, 1), Padded(u"@DCS.Head.1"));
    EXPECT_EQ(Cell("D700.xls", 1, 5, 4), Padded(u"@M700.Warn.2"));
    EXPECT_FALSE(fs::exists(Dcs() / "PresetTextList.txt"));
    // In simulation the keys themselves go into the cells, so the text server must not even be
    // initialised.
    EXPECT_TRUE(World().textInits.empty());
    EXPECT_NE(ReadText(Dcs() / "setupcopy32.log").find("DCS simulation"), std::string::npos);
}

TEST_F(RunTest, CopyDirectoryWorksOnlyInsideIt)
{
    const fs::path copy = root_ / "LineCopy";
    // The copy directory needs its own ZDcs.ini, template and Program.ini, as the run is to work
    // with the files inside it.
    WriteText(copy / "ZDcs.ini", ReadText(Dcs() / "ZDcs.ini"));
    WriteText(copy / "ZarvoDcs" / "Templates" / "Template.xls", ReadText(Dcs() / "Templates" / "Template.xls"));
    WriteText(copy / "Parameter" / "Program.ini", ReadText(Visu() / "Parameter" / "Program.ini"));
    WriteText(copy / "D999.xls", "obsolete");
    WriteText(copy / "D700.xls", "old");
    // Older than the template just written, so the run has to replace the "old" content.
    SetOld(copy / "D700.xls", 72);
    std::string out;
    // Passed without a trailing backslash; the database path checked at the end shows that the
    // program adds the separator.
    ASSERT_EQ(Run({"-d=" + copy.string()}, &out), 0) << out;
    EXPECT_TRUE(fs::exists(Dcs() / "D999.xls")); // the installation's own templates stay
    EXPECT_FALSE(fs::exists(Dcs() / "D700.xls"));
    EXPECT_FALSE(fs::exists(copy / "D999.xls"));
    EXPECT_EQ(ReadWorkbook((copy / "D700.xls").string()).at({0, 0, 1}).strText, Padded(u"Schicht"));
    EXPECT_TRUE(fs::exists(copy / "PresetTextList.txt"));
    EXPECT_TRUE(fs::exists(copy / "setupcopy32.log"));
    ASSERT_FALSE(World().defsInits.empty());
    EXPECT_EQ(World().defsInits[0], copy.string() + "\\ZarvoDefs\\ZarvoDefs.mdb");
}

TEST_F(RunTest, CellThatCannotBeWrittenIsSkipped)
{
    // C1 is the second header cell. The run must still succeed and go on to D1, leaving just a log
    // entry that names the cell and the function.
    World().badCells = {"C1"};
    std::string out;
    ASSERT_EQ(Run({}, &out), 0) << out;
    EXPECT_EQ(Cell("D700.xls", 0, 0, 3), Padded(u"Größe"));
    const std::string log = ReadText(Dcs() / "setupcopy32.log");
    EXPECT_NE(
        log.find("'C1', function:'" + CBasicError::GetModuleInfo().strModuleName + "::CWork::ProcessINICopyList'"),
        std::string::npos)
        << log;
}

TEST_F(RunTest, FailuresExitNonZeroAndSetTheListAside)
{
    // A good run comes first, so that there is a list to set aside.
    ASSERT_EQ(Run({}), 0);
    ASSERT_TRUE(fs::exists(Dcs() / "PresetTextList.txt"));

    // A COM failure while the list is built (an HRESULT does not fit the exit code).
    fs::last_write_time(Dcs() / "ZDcs.ini", fs::file_time_type::clock::now() + std::chrono::seconds(5));
    World().hrGetPresetsList = E_FAIL;
    std::string out;
    // E_FAIL is -2147467259, outside the range 0 to 255 of an exit code, so the run ends with 255
    // while the log keeps the full number.
    EXPECT_EQ(Run({}, &out), 255) << out;
    EXPECT_FALSE(fs::exists(Dcs() / "PresetTextList.txt"));
    EXPECT_TRUE(fs::exists(Dcs() / "PresetTextList.err"));
    EXPECT_NE(ReadText(Dcs() / "setupcopy32.log").find("Error: -2147467259"), std::string::npos);

    // The next good run removes the set-aside list and builds a new one.
    World().hrGetPresetsList = S_OK;
    ASSERT_EQ(Run({}), 0);
    EXPECT_FALSE(fs::exists(Dcs() / "PresetTextList.err"));
    EXPECT_TRUE(fs::exists(Dcs() / "PresetTextList.txt"));

    // A template that cannot be copied anew: reported, the work ends.
    fs::last_write_time(Dcs() / "ZDcs.ini", fs::file_time_type::clock::now() + std::chrono::seconds(10));
    fs::permissions(Dcs() / "D701.xls", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(Run({}, &out), SCERR_OPEN_FILE) << out;
    EXPECT_NE(out.find("D701.xls"), std::string::npos) << out;
    // Write access has to return before the next run, which must succeed.
    fs::permissions(Dcs() / "D701.xls", fs::perms::owner_all);

    // A list line without ";".
    ASSERT_EQ(Run({}), 0);
    WriteText(Dcs() / "PresetTextList.txt", Lines({"[Info]", "1=700, SN700", "[700]", "no separator"}));
    // ZDcs.ini is ten seconds ahead at most, so a list twenty seconds ahead counts as current. The
    // run then reads the damaged list and does not replace it with a good one.
    fs::last_write_time(Dcs() / "PresetTextList.txt", fs::file_time_type::clock::now() + std::chrono::seconds(20));
    // A missing template has to be filled, and that makes the run read section [700] with the bad
    // line.
    fs::remove(Dcs() / "D700.xls");
    EXPECT_EQ(Run({}, &out), SCERR_PRESET_LINE) << out;
    EXPECT_NE(out.find("Section: '700', Line= 'no separator'"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(Dcs() / "D700.xls")); // the half-filled template is not kept
}

// For each N up to the file operations of a run that rebuilds every template, a run whose Nth
// operation fails leaves each template and ZDcs.ini as it was or as a good run writes it, byte
// for byte, and no fill file; the next good run rebuilds what is outdated.
TEST_F(RunTest, EveryFailedFileStepLeavesTheOldOrTheNewTemplates)
{
    namespace fault = dcs::win::seam::test;
    ASSERT_EQ(Run({}), 0);
    // A changed text and a newer own INI file: every template is outdated.
    World().texts[1031][u"@DCS.Head.1"] = u"Schichtbeginn";
    World().texts[1033][u"@DCS.Head.1"] = u"Shift start";
    fs::last_write_time(Dcs() / "setupcopy32.ini", fs::file_time_type::clock::now() + std::chrono::hours(1));
    // Content and time are both kept, because the decision to rebuild depends on the time.
    std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
    for (const fs::path& p : fs::recursive_directory_iterator(drive_))
        if (fs::is_regular_file(p)) before[p] = {ReadText(p), fs::last_write_time(p)};
    auto restore = [&] {
        for (const fs::path& p : fs::recursive_directory_iterator(drive_))
            if (fs::is_regular_file(p) && !before.count(p)) fs::remove(p);
        // Writing a file changes its time, so the saved time is set after the content.
        for (const auto& [p, content] : before) {
            WriteText(p, content.first);
            fs::last_write_time(p, content.second);
        }
    };
    const char* const watched[] = {"D700.xls", "D701.xls", "D702.xls", "ZDcs.ini"};
    auto contents = [&] {
        std::vector<std::string> v;
        for (const char* name : watched)
            v.push_back(fs::exists(Dcs() / name) ? ReadText(Dcs() / name) : "<none>");
        return v;
    };
    const std::vector<std::string> old = contents();

    // With 0 no operation fails. This run gives the number of operations to go through and the
    // contents of a good result.
    fault::FailOperation(0);
    std::string out;
    ASSERT_EQ(Run({}, &out), 0) << out;
    const unsigned long steps = fault::OperationCount();
    const std::vector<std::string> fresh = contents();
    // If old and new were the same, the comparisons in the loop would prove nothing.
    ASSERT_NE(fresh[0], old[0]);
    ASSERT_GE(steps, 3u * 8u); // at least copy and move of every template

    for (unsigned long n = 1; n <= steps; ++n) {
        // Each step starts from the same outdated files, so operation n is reached with the same
        // work before it.
        restore();
        fault::FailOperation(n);
        (void)Run({}, &out);
        fault::FailOperation(0);
        const std::vector<std::string> now = contents();
        // Files are compared one by one: after a failure some templates may be new and others old,
        // but none may be a mixture.
        for (size_t i = 0; i < now.size(); ++i)
            EXPECT_TRUE(now[i] == old[i] || now[i] == fresh[i]) << "step " << n << ": " << watched[i];
        for (const fs::path& p : fs::directory_iterator(Dcs()))
            EXPECT_NE(p.extension(), ".new") << "step " << n << ": " << p;
        // The next good run leaves the new templates.
        if (n % 7 == 0 || n == steps) {
            // Recovery is tried after each seventh step and after the last one. It starts from
            // whatever the failed run left, without a restore.
            ASSERT_EQ(Run({}, &out), 0) << "step " << n << ": " << out;
            EXPECT_EQ(contents(), fresh) << "step " << n;
        }
    }
}

TEST_F(RunTest, MissingOwnIniEndsWithItsError)
{
    ASSERT_EQ(Run({}), 0);
    // The list from the good run is current, yet it is set aside as well: an error in the
    // configuration is treated like one during the work.
    fs::remove(Dcs() / "setupcopy32.ini");
    std::string out;
    EXPECT_EQ(Run({}, &out), SCERR_INI_MISSING);
    EXPECT_TRUE(fs::exists(Dcs() / "PresetTextList.err"));
    EXPECT_NE(out.find("Error: 4,\t 'INI file is missing.'"), std::string::npos) << out;
}

// A log that cannot be written (run as root, a read-only folder would still take it: here a
// folder in the log's place, and a copy folder that does not exist) leaves the run's texts and
// errors on the console.
TEST_F(RunTest, UnwritableLogGoesToTheConsole)
{
    ASSERT_EQ(Run({}), 0);
    const fs::path missing = root_ / "NoSuchCopy";
    std::string out;
    const int rc = Run({"-d=" + missing.string()}, &out);
    // Which of the two errors comes first is left open; the console has to show the same number as
    // the exit code.
    EXPECT_TRUE(rc == SCERR_OPEN_FILE || rc == SCERR_INI_ENTRY_MISSING) << rc << out;
    EXPECT_NE(out.find(missing.string() + "\\setupcopy32.log' cannot be written"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: " + std::to_string(rc) + ","), std::string::npos) << out;
    // Neither the log nor the work may create the folder named on the command line.
    EXPECT_FALSE(fs::exists(missing));

    fs::remove(Dcs() / "setupcopy32.log");
    // A folder with the log's name cannot be opened as a file, whatever rights the user has.
    fs::create_directories(Dcs() / "setupcopy32.log");
    // Gives the run a known error, so the test can look for its text on the console.
    fs::remove(Dcs() / "setupcopy32.ini");
    EXPECT_EQ(Run({}, &out), SCERR_INI_MISSING);
    EXPECT_NE(out.find("setupcopy32.log' cannot be written"), std::string::npos) << out;
    EXPECT_NE(out.find("*** Start setupcopy32 ***"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: 4,\t 'INI file is missing.'"), std::string::npos) << out;
}

// An empty copy folder would name the root of the drive: refused before any work.
TEST_F(RunTest, EmptyCopyDirectoryIsAUsageError)
{
    std::string out;
    EXPECT_EQ(Run({"-d="}, &out), SCERR_ARGUMENTS);
    EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
    // (The log stays in the program folder: "\setupcopy32.log" would be the file system's root.)
    EXPECT_EQ(dcs::win::ToNativePath(GetLog().GetFileName()), (Dcs() / "setupcopy32.log").string());
    EXPECT_FALSE(fs::exists(Dcs() / "PresetTextList.txt"));
    EXPECT_NE(ReadText(Dcs() / "setupcopy32.log").find("Error: 14,"), std::string::npos);
}

TEST_F(RunTest, HelpEndsBeforeTheWork)
{
    std::string out;
    // Help takes precedence over -a: the run ends with 0 and builds no list.
    EXPECT_EQ(Run({"-h", "-a"}, &out), 0);
    // The whole output is compared, so start messages or log contents printed beside the usage
    // text would fail the test.
    EXPECT_EQ(out, "\nUsage:\n"
                   "   setupcopy32 [-h] [-v] [-a] [-d=dir]\n"
                   "              |    |    |     |_______ use copy directory stucture\n"
                   "              |    |    |_____________ allways create new PresetTextList.txt\n"
                   "              |    |__________________ verbose mode\n"
                   "              |_______________________ shows this help text\n");
    EXPECT_FALSE(fs::exists(Dcs() / "PresetTextList.txt"));
}

TEST_F(RunTest, VerboseListsMissingTexts)
{
    std::string out;
    ASSERT_EQ(Run({"-v"}, &out), 0);
    EXPECT_NE(out.find("   Waring - Missing text: '@M700.Warn.4'"), std::string::npos) << out;
    // A preset with an unknown reference is reported by its complete text, not just by the missing
    // part @P.Unknown.
    EXPECT_NE(out.find("   Waring - Missing text: '@P.Page.1 - @P.Unknown'"), std::string::npos) << out;
}

} // namespace
