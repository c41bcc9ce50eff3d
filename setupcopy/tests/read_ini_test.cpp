// Configuration and the copy of INI values into ZDcs.ini.
#include "setupcopy/tests/TestSupport.h"

#include "platform/win/Profile.h"

using namespace sctest;

namespace
{

// Runs CWork::ReadIni on a small installation on disk and checks what it leaves behind: values in
// ZDcs.ini, fields of m_Cfg, the copy list, environment variables and log lines. SetUp writes
// valid surroundings but leaves the program's own INI to the tests, since its content is what they
// vary. The ReadIni helper turns a thrown error into a number and keeps its details in lastError_,
// and ZDcs reads single values back from the file.
class ReadIniTest : public InstallationTest
{
  protected:
    void SetUp() override
    {
        InstallationTest::SetUp();
        WriteZDcsIni();
        WriteParameterIni();
        WriteSourceTemplate({{0, 1}});
        WriteDatabasesStandIn();
        // The log needs a file before ReadIni runs, because the language fallback is checked by
        // reading setupcopy32.log.
        GetLog().Init((Dcs() / "setupcopy32.log").c_str(), nullptr, 100, 0.5f);
    }
    std::string ZDcs(const char* section, const char* key)
    {
        // The default marks an absent entry, so a test can tell "not written" from a value that
        // was written.
        return dcs::win::ReadProfileString((Dcs() / "ZDcs.ini").string(), section, key, "<missing>");
    }
    // ReadIni's error number, 0 when it succeeds.
    LONG ReadIni(CWork& work)
    {
        // Only CBasicError becomes a number here; an exception of another type leaves the helper
        // and fails the test.
        try {
            work.ReadIni();
            return 0;
        } catch (const CBasicError& e) {
            lastError_ = e.GetErrorInfo();
            return e.GetErrorInfo().lErrorNo;
        }
    }
    // Assigned only when ReadIni fails. After a success it still holds the previous failure, so
    // check the returned number first.
    _ERROR_INFO lastError_;
};

TEST_F(ReadIniTest, CopiesValuesWholeIntoEverySectionOfTheList)
{
    // The first dot ends the section and the next equals sign ends the key; the rest is the value,
    // whatever it contains. "Version_1_2.Formula=a=b.c" thus gives section Version_1_2, key
    // Formula and value "a=b.c". M? stands for the machine sections, here M01 to M03.
    WriteOwnIni(Lines({"[ZDcsINI_256]", "1=general.Path=C:\\dir\\file.ini", "2=M?.WarningCounters=%Warnings%",
                       "3=Version_1_2.Formula=a=b.c", "5=general.Skipped=1", "[copy]", "@A.B.1;B1"}));
    CWork work;
    ASSERT_EQ(ReadIni(work), 0) << lastError_.strExtMsg;
    EXPECT_EQ(ZDcs("general", "Path"), "C:\\dir\\file.ini");
    EXPECT_EQ(ZDcs("Version_1_2", "Formula"), "a=b.c");
    for (const char* m : {"M01", "M02", "M03"})
        EXPECT_EQ(ZDcs(m, "WarningCounters"), "4") << m;
    EXPECT_EQ(ZDcs("M04", "WarningCounters"), "<missing>");
    EXPECT_EQ(ZDcs("general", "Skipped"), "<missing>"); // key 4 is missing: the list ends at 3
    EXPECT_EQ(work.m_Cfg.machineTypes, (std::vector<std::string>{"700", "701", "702"}));
    // The file ID is the suffix of the section that was used, ZDcsINI_256.
    EXPECT_EQ(work.m_Cfg.strFileID, "256");
    EXPECT_EQ(work.m_Cfg.strProjectFile, "C:\\Mira2000\\Program\\Mira2000.mdb");
    EXPECT_FALSE(work.m_Cfg.bSimulation);
    ASSERT_EQ(World().textInits.size(), 1u);
    EXPECT_EQ(World().textInits[0], "C:\\Mira2000\\Program\\Mira2000.mdb");
}

TEST_F(ReadIniTest, EqualValuesLeaveTheFileAlone)
{
    WriteOwnIni(Lines({"[ZDcsINI_256]", "1=general.ProjectMdb=%VisuDir%\\ZarvoDefs\\ZarvoDefs.mdb",
                       "2=M?.WarningCounters=16", "[copy]", "@A.B.1;B1"}));
    // An old time makes a rewrite visible even if it would put back the same text.
    SetOld(Dcs() / "ZDcs.ini");
    const auto before = fs::last_write_time(Dcs() / "ZDcs.ini");
    const std::string text = ReadText(Dcs() / "ZDcs.ini");
    CWork work;
    ASSERT_EQ(ReadIni(work), 0) << lastError_.strExtMsg;
    EXPECT_EQ(fs::last_write_time(Dcs() / "ZDcs.ini"), before);
    EXPECT_EQ(ReadText(Dcs() / "ZDcs.ini"), text);
}

TEST_F(ReadIniTest, CountsChooseTheSectionOfValues)
{
    const std::string own = Lines(
        {"[ZDcsINI_256]", "1=general.Kind=small", "[ZDcsINI_1000]", "1=general.Kind=large", "[copy]", "@A.B.1;B1"});
    // The first case sits exactly on the limits 256, 256 and 64. Each other case exceeds just one
    // of them, with 300 alarms, 257 warnings or 65 rejects, and that alone selects ZDcsINI_1000.
    struct Case {
        int alarms, warnings, rejects;
        const char* kind;
    } const cases[] = {{256, 256, 64, "small"}, {300, 10, 10, "large"}, {10, 257, 10, "large"}, {10, 10, 65, "large"}};
    for (const Case& c : cases) {
        // ReadIni leaves the counts in environment variables, so they are cleared before each case
        // to keep the previous numbers out. ZDcs.ini is written anew for the same reason: an old
        // Kind could hide a missing write.
        ClearProgramEnvironment();
        WriteOwnIni(own);
        WriteZDcsIni();
        WriteParameterIni(c.alarms, c.warnings, c.rejects);
        CWork work;
        ASSERT_EQ(ReadIni(work), 0);
        EXPECT_EQ(ZDcs("general", "Kind"), c.kind) << c.alarms << " " << c.warnings << " " << c.rejects;
        EXPECT_EQ(dcs::win::GetEnv("Alarms").value_or(""), std::to_string(c.alarms));
    }
}

TEST_F(ReadIniTest, MissingParameterFileGivesDefaults)
{
    // Without Program.ini the counts become 256, 256 and 48. None is above its limit, so the file
    // ID is 256 and the section ZDcsINI_256 applies.
    fs::remove(Visu() / "Parameter" / "Program.ini");
    WriteOwnIni(
        Lines({"[ZDcsINI_256]", "1=general.Counts=%Alarms%/%Warnings%/%Rejects%/%FileID%", "[copy]", "@A.B.1;B1"}));
    CWork work;
    ASSERT_EQ(ReadIni(work), 0);
    EXPECT_EQ(ZDcs("general", "Counts"), "256/256/48/256");
    EXPECT_EQ(work.m_Cfg.strProjectFile, "C:\\Mira2000\\Program\\Mira2000.mdb");
}

TEST_F(ReadIniTest, CopyDirectoryWritesNothingIntoZDcsIni)
{
    const fs::path copy = root_ / "copy";
    fs::create_directories(copy);
    fs::copy_file(Dcs() / "ZDcs.ini", copy / "ZDcs.ini");
    fs::copy_file(Dcs() / "Templates" / "Template.xls", Dcs() / "Template.xls");
    WriteOwnIni(Lines({"[ZDcsINI_256]", "1=M?.Serial=9", "[copy]", "@A.B.1;B1"}));
    CWork work;
    // Set directly, the directory has to end with a backslash; the expected paths below it contain
    // exactly one separator.
    work.m_strCopyDir = copy.string() + "\\";
    ASSERT_EQ(ReadIni(work), 0) << lastError_.strExtMsg;
    // Both files began as the same bytes, so this comparison would also pass if both had been
    // changed alike. The check of M01 Serial below rules that out for the program folder's file.
    EXPECT_EQ(ReadText(copy / "ZDcs.ini"), ReadText(Dcs() / "ZDcs.ini"));
    EXPECT_EQ(ZDcs("M01", "Serial"), "<missing>");
    EXPECT_EQ(dcs::win::GetEnv("LineSerial"), std::nullopt); // "9" has no second character
    EXPECT_EQ(work.m_Cfg.strPresetDefsMdb, copy.string() + "\\ZarvoDefs\\ZarvoDefs.mdb");
    EXPECT_EQ(work.m_Cfg.strPresetTextList, copy.string() + "\\PresetTextList.txt");
}

TEST_F(ReadIniTest, LongCopySectionIsReadWhole)
{
    // 300 lines of about 20 characters: far more than 4096 characters.
    std::string copy = "[copy]\r\n";
    for (int i = 1; i <= 300; ++i)
        copy += "@Group.Text" + std::to_string(i) + ".1;B" + std::to_string(i) + "\r\n";
    WriteOwnIni(Lines({"[ZDcsINI_256]"}) + copy);
    CWork work;
    ASSERT_EQ(ReadIni(work), 0);
    ASSERT_EQ(work.m_CopyList.size(), 300u);
    // The last entry is compared in full, because a section cut off at some buffer size would lose
    // or shorten its end first.
    EXPECT_EQ(work.m_CopyList.back().strKeyPrefix, "@Group.Text300.");
    EXPECT_EQ(work.m_CopyList.back().strTarget, "B300");
}

TEST_F(ReadIniTest, LanguageWithoutTemplateUsesTheEnglishOne)
{
    WriteOwnIni(Lines({"[copy]", "@A.B.1;B1"}), "", Lines({"1033=English.xls; 1"}));
    WriteZDcsIni();
    // Only 1033 and 1031 are in [Templates]; language 1049 falls back.
    std::string zdcs = ReadText(Dcs() / "ZDcs.ini");
    // The 17 characters are the whole of "FileLanguage=1031", so the replacement keeps the rest of
    // the file in place.
    zdcs.replace(zdcs.find("FileLanguage=1031"), 17, "FileLanguage=1049");
    WriteText(Dcs() / "ZDcs.ini", zdcs);
    // English.xls is put into the templates folder only, so finding it in the program folder later
    // proves that ReadIni copied it.
    fs::copy_file(Dcs() / "Templates" / "Template.xls", Dcs() / "Templates" / "English.xls");
    CWork work;
    ASSERT_EQ(ReadIni(work), 0) << lastError_.strExtMsg;
    EXPECT_EQ(work.m_Cfg.strSourceTemplate, "C:\\ZarvoDcs\\English.xls");
    // "English.xls; 1" gives one language and no filter text.
    EXPECT_EQ(work.m_Cfg.nLanguages, 1);
    EXPECT_TRUE(work.m_Cfg.strFilter[0].empty());
    EXPECT_TRUE(fs::exists(Dcs() / "English.xls")); // copied from the templates folder
    EXPECT_NE(ReadText(Dcs() / "setupcopy32.log").find("Template for the selected language is not defined (lcid=1049)"),
              std::string::npos);
}

// Each case breaks one thing in an otherwise valid installation and expects both the error number
// and the name of the culprit in the extended message.
TEST_F(ReadIniTest, ErrorsOfTheConfiguration)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        LONG error;
        const char* ext; // part of the extended message
    } const cases[] = {
        {"own INI missing", [&] { fs::remove(Dcs() / "setupcopy32.ini"); }, SCERR_INI_MISSING, "setupcopy32.ini"},
        {"copy section missing", [&] { WriteOwnIni(""); }, SCERR_INI_ENTRY_MISSING, "section= 'copy'"},
        {"bad copy line",
         [&] {
             // The text key has no dot, so it cannot be split into prefix and number.
             WriteOwnIni(Lines({"[copy]", "NoDot;B1"}));
         },
         SCERR_COPY_SECTION, "NoDot;B1"},
        {"bad copy value",
         [&] {
             // Without a dot before the equals sign there is no section to write to.
             WriteOwnIni(Lines({"[ZDcsINI_256]", "1=NoDotHere=1", "[copy]", "@A.B.1;B1"}));
         },
         SCERR_INI_ENTRY_STRUCTURE, "NoDotHere"},
        {"no templates entry",
         [&] {
             WriteOwnIni(Lines({"[copy]", "@A.B.1;B1"}));
             std::string own = ReadText(Dcs() / "setupcopy32.ini");
             // Only the four digits are replaced and the equals sign stays. With 1031 gone the
             // fallback looks for 1033, which is why the error names that entry.
             own.replace(own.find("1031="), 4, "1040");
             WriteText(Dcs() / "setupcopy32.ini", own);
         },
         SCERR_INI_ENTRY_MISSING, "entry= '1033'"},
        {"source template nowhere",
         [&] {
             WriteOwnIni(Lines({"[copy]", "@A.B.1;B1"}));
             // The loop has already removed the copy in the program folder, so the template is now
             // in neither place.
             fs::remove(Dcs() / "Templates" / "Template.xls");
         },
         SCERR_FILE_NOT_FOUND, "Template.xls"},
        {"machine without type",
         [&] {
             WriteOwnIni(Lines({"[copy]", "@A.B.1;B1"}));
             WriteZDcsIni(Lines({"[M04]", "SerialNo=1"}), 3);
             std::string zdcs = ReadText(Dcs() / "ZDcs.ini");
             // Raising the count afterwards makes M04 a counted machine whose section holds
             // nothing but SerialNo.
             zdcs.replace(zdcs.find("MachinesCount=3"), 15, "MachinesCount=4");
             WriteText(Dcs() / "ZDcs.ini", zdcs);
         },
         SCERR_INI_ENTRY_MISSING, "section= 'M04', entry= 'Type'"},
    };
    for (const Case& c : cases) {
        ClearProgramEnvironment();
        WriteZDcsIni();
        WriteSourceTemplate({{0, 1}});
        // An earlier case may have left a copied template here, which would satisfy the case that
        // expects none.
        fs::remove(Dcs() / "Template.xls");
        c.prepare();
        CWork work;
        EXPECT_EQ(ReadIni(work), c.error) << c.what;
        EXPECT_NE(lastError_.strExtMsg.find(c.ext), std::string::npos) << c.what << ": " << lastError_.strExtMsg;
    }
}

} // namespace
