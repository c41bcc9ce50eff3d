// The test installation of setupcopy32: a temporary folder that stands for drive C, with the
// program directory C:\ZarvoDcs and the HMI project C:\Mira2000, and the fake support servers.
//
// The fake support servers (FakeServers.cpp) stand in for the support servers: a spreadsheet
// object over a plain text form of a workbook, an HMI text object over a table of texts and a
// preset definitions object over lists given by the test. They are registered as built-in
// classes under the ProgIDs that setupcopy32 creates.
//
// The workbook text form: one cell a line, "table<TAB>row<TAB>column<TAB>N|S<TAB>value", numbers
// as decimal text, texts in UTF-8. As in the real file format, only cells that hold a value can
// be written, and a text keeps its length (cut or padded with blanks).
#pragma once

#include "platform/com/Com.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Environment.h"
#include "platform/win/Paths.h"
#include "setupcopy/SetupCopy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace sctest
{

struct Cell {
    bool bText = false;
    double dValue = 0;
    std::u16string strText;
};
using CellKey = std::tuple<int, int, int>; // table, row, column
using Workbook = std::map<CellKey, Cell>;

Workbook ReadWorkbook(const std::string& strPath);
void WriteWorkbook(const std::string& strPath, const Workbook& book);
std::string CellName(int nRow, int nColumn);

// One preset of a fake preset list (fields 0..9 of the preset definitions object).
struct Preset {
    bool bBit = false;
    short nOffset = 0;
    short nType = 2;
    short nPlace = 0;
    std::u16string page;
    std::u16string text;
    std::u16string var;
    short nCategory = 1;
};

// What the fakes know and what they saw; reset by the test fixture.
struct FakeWorld {
    std::mutex lock;
    // texts[lcid][key]
    std::map<LONG, std::map<std::u16string, std::u16string>> texts;
    std::map<std::string, std::vector<Preset>> presets;
    std::string strPresetMdbs; // GetListOfPresetMDBs
    HRESULT hrGetPresetsList = S_OK;
    std::set<std::string> badCells; // WriteCell fails on these cell names
    // Seen.
    std::vector<std::string> textInits; // VisuTextObj::Init names
    std::vector<std::string> defsInits;
    int nGetPresetsList = 0;
    int nWriteCell = 0;
    int nReadCell = 0;
};
FakeWorld& World();
void ResetWorld();

// Registers (or removes) the three fakes as built-in classes.
void RegisterFakes();
void UnregisterFakes();

} // namespace sctest

extern char** environ;

namespace sctest
{

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteText(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Lines joined with CR LF.
inline std::string Lines(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string& l : lines)
        text += l + "\r\n";
    return text;
}

inline void SetOld(const fs::path& p, int nHoursBack = 24)
{
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(nHoursBack));
}

// Variables the program sets as defaults: a test starts without them.
inline void ClearProgramEnvironment()
{
    std::vector<std::string> names = {"ZarvoDcsDir", "VisuDir", "Alarms",    "Warnings",
                                      "Rejects",     "FileID",  "MaxPresets"};
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        if (entry.rfind("Line", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& n : names)
        dcs::win::SetEnv(n, std::nullopt);
}

class InstallationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/setupcopy-test-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        drive_ = root_ / "c";
        fs::create_directories(drive_ / "ZarvoDcs" / "Templates");
        fs::create_directories(drive_ / "Mira2000" / "Program");
        fs::create_directories(drive_ / "Mira2000" / "Parameter");
        fs::create_directories(drive_ / "Mira2000" / "ZarvoDefs");
        dcs::win::SetEnv("DCS_DATA_DIR", (root_ / "data").string());
        dcs::win::SetEnv("DCS_DRIVE_C", drive_.string());
        dcs::win::SetEnv("DCS_REGISTRY_DIR", (root_ / "registry").string());
        ClearProgramEnvironment();
        SetProgramFile("C:\\ZarvoDcs\\setupcopy32.exe");
        ResetWorld();
        RegisterFakes();
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
    void TearDown() override
    {
        ::CoUninitialize();
        UnregisterFakes();
        SetProgramFile("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path Dcs() const { return drive_ / "ZarvoDcs"; }
    fs::path Visu() const { return drive_ / "Mira2000"; }

    // The own INI file; extra lines go at the end of [general].
    void WriteOwnIni(const std::string& strCopySection, const std::string& strExtraGeneral = {},
                     const std::string& strMore = {})
    {
        WriteText(Dcs() / "setupcopy32.ini",
                  Lines({"[general]", "LanguageTable2=1033", "PathZDcs=%ZarvoDcsDir%\\ZDcs.ini",
                         "Mira2000_mdb=%VisuDir%\\Program\\Mira2000.???", "Templates=%ZarvoDcsDir%\\Templates",
                         "Parameter=%VisuDir%\\Parameter\\Program.ini", "VWStudio=Project.VWStudio",
                         "Alarms=Alarms.Count", "Warnings=Warnings.Count", "Rejects=Rejects.Count",
                         "PresetTextList=PresetTextList.txt", "UseTraceView=0"}) +
                      strExtraGeneral + "\r\n" + strCopySection + "\r\n" +
                      Lines({"[Templates]", "1031=Template.xls; 2; a ~~; a ~~"}) + strMore);
    }
    void WriteZDcsIni(const std::string& strExtra = {}, int nMachines = 3, const char* pszTestClient = "0")
    {
        std::string text =
            Lines({"[general]", "MachinesCount=" + std::to_string(nMachines),
                   std::string("TestClient=") + pszTestClient, "FileLanguage=1031",
                   "ProjectMdb=C:\\Mira2000\\ZarvoDefs\\ZarvoDefs.mdb", "[Data_xls]", "PresetRange=K20"});
        const char* types[] = {"700", "701", "702", "703", "704"};
        for (int m = 1; m <= nMachines; ++m) {
            char section[16];
            std::snprintf(section, sizeof section, "[M%02i]", m);
            text += Lines({section, std::string("Type=") + types[m - 1], std::string("SerialNo=SN") + types[m - 1],
                           "WarningCounters=16"});
        }
        WriteText(Dcs() / "ZDcs.ini", text + strExtra);
    }
    void WriteParameterIni(int nAlarms = 64, int nWarnings = 4, int nRejects = 8)
    {
        WriteText(Visu() / "Parameter" / "Program.ini",
                  Lines({"[Project]", "VWStudio=false", "[Alarms]", "Count=" + std::to_string(nAlarms), "[Warnings]",
                         "Count=" + std::to_string(nWarnings), "[Rejects]", "Count=" + std::to_string(nRejects)}));
    }
    // A source template with text markers at the given cells of both sheets, number cells
    // beside them and a few numbers to clean.
    void WriteSourceTemplate(const std::vector<std::pair<int, int>>& textCells)
    {
        Workbook book;
        for (int t = 0; t < 2; ++t) {
            for (auto [r, c] : textCells) {
                std::string marker = "~~" + std::to_string(t) + CellName(r, c);
                marker.resize(30, '~');
                Cell cell;
                cell.bText = true;
                cell.strText = dcs::AnsiToWide(marker);
                book[{t, r, c}] = cell;
            }
            for (auto [v, r] : std::vector<std::pair<double, int>>{{12.5, 40}, {-2.75, 41}, {250, 42}, {3.004, 43}}) {
                Cell cell;
                cell.dValue = v;
                book[{t, r, 11}] = cell;
            }
        }
        WriteWorkbook((Dcs() / "Templates" / "Template.xls").string(), book);
    }
    void WriteDatabasesStandIn()
    {
        WriteText(Visu() / "Program" / "Mira2000.mdb", "texts");
        WriteText(Visu() / "ZarvoDefs" / "ZarvoDefs.mdb", "defs");
    }

    // Runs the program in this process; its console output goes to *pOut.
    int Run(std::vector<std::string> args, std::string* pOut = nullptr)
    {
        args.insert(args.begin(), "setupcopy32");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        const int rc = RunSetupCopy(static_cast<int>(args.size()), argv.data(), "Jan  1 2026", "00:00:00");
        const std::string out = testing::internal::GetCapturedStdout();
        if (pOut) *pOut = out;
        return rc;
    }

    fs::path root_;
    fs::path drive_;
};

} // namespace sctest
