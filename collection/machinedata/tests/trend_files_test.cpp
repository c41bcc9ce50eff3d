// The trend object over a machine's real result files (the example's d700.xls through the
// spreadsheet library, Trend.csv from a template, headers from a test text server): what it
// writes reads back with Python's csv module.
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/TrendDataObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"
#include "platform/testkit/TestKit.h"

namespace
{

using namespace trendfake;

using mdfiles::CFilesSite;

// The real files; HMI variables from memory.
class CFilesWithVars : public CMachineFiles
{
  public:
    explicit CFilesWithVars(CMachineDataObj& m) : CMachineFiles(m) {}
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.nKind != LOC_VISI_VAR) return CMachineFiles::FetchValue(loc, value);
        const auto it = vars.find(loc.strText2);
        value = it == vars.end() ? tagZarvoVARIANT() : it->second;
        return true;
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.nKind == LOC_VISI_VAR)
            vars[loc.strText2] = value;
        else
            CMachineFiles::WriteResult(loc, value);
    }
    std::map<std::string, tagZarvoVARIANT> vars;
};

// The global sheet's cells (the machine's speed table): all 0.
class CGlobalCells : public CProcessFetch
{
  public:
    bool FetchValue(const tagValueLocation& l, tagZarvoVARIANT& v) override
    {
        if (l.nKind != LOC_GLOBAL_XLS) return false;
        v = tagZarvoVARIANT(LONG{0});
        return true;
    }
};

const std::string kTemplate = "h1;b;c;d;\nh2;b;c;d;\nh3;b;c;d;\nh4;b;c;d;\nh5;b;c;d;\nh6;b;c;d;\nh7;b;c;d;\nh8;b;c;d;\n"
                              "Lines;12;c;d;\nh10;b;c;d;\nh11;b;c;d;\nh12;b;c;d;\n";

class TrendFilesTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        SetMachineDataSite(&filesSite);
        global = std::make_unique<CGlobalCells>();
        SetMachineFileWorkFactory([this](CMachineDataObj& m) -> std::unique_ptr<CMachineFileWork> {
            auto sp = std::make_unique<CFilesWithVars>(m);
            pFiles = sp.get();
            return sp;
        });
        fs::copy_file(fs::path(DCS_TEST_DIR) / "fixtures/d700.xls", drive.Native() / "DCS" / "d700.xls");
        drive.Write("DCS/History.csv", kTemplate);
        drive.Write("DCS/Trend.csv", kTemplate);
        SetKey("general", "ArchivDir", "T:\\Archiv");
        // (the test text server comes with the test client; the trend object is made here)
        SetKey("general", "TestClient", "1");
        SetKey("M01", "Topic", "line1");
        // (where the template's sheet has columns)
        SetKey("Data_xls", "Trends", "B60");
        SetKey("M01", "Trends", "2");
        SetKey("M01", "TrendBuffer_1", "10");
        SetKey("M01", "TrendBuffer_2", "10");
        SetKey("VisiWin", "TrendDataBlock", "$$$.Trend@.Data");
        SetKey("VisiWin", "TrendRead", "$$$.Trend@.Read");
        ASSERT_EQ(CreateDcsGlobalInterfaceTable(), S_OK);
        dcs::com::RegisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer, &mdfiles::CreateEchoTextServer,
                                       dcs::com::ThreadingModel::Both);
    }
    void TearDown() override
    {
        trend.reset();
        machine.reset();
        global.reset();
        if (ini) ini->RevokeTextServer();
        dcs::com::UnregisterBuiltinClass(dcs::hmi::CLSID_VWTestTextServer);
        ReleaseDcsGlobalInterfaceTable();
        SetMachineDataSite(nullptr);
        MachineTest::TearDown();
    }
    void Poll()
    {
        trend->SetFlags(enumInitReady | enumShiftIsActive | enumPLC_Ready | enumVisiVarsCheckedIn);
        const tagEventEntry timer(EVT_TIMER, Time(6, 0, 0));
        trend->ProcessEvent(&timer);
    }

    CFilesSite filesSite;
    std::unique_ptr<CGlobalCells> global;
    CFilesWithVars* pFiles = nullptr;
    std::unique_ptr<CMachineDataObj> machine;
    std::unique_ptr<CTrendDataObj> trend;
};

TEST_F(TrendFilesTest, TrendCsvReadsBackWithPythonsCsvModule)
{
    ASSERT_EQ(ini->Init(), S_OK);
    machine = std::make_unique<CMachineDataObj>(0);
    machine->Init();
    auto& files = static_cast<CMachineFiles&>(machine->GetFiles());
    files.CreateNewShiftFiles();
    ASSERT_TRUE(files.HasCurrentShiftFiles());
    ini->InitTextServer();
    files.FillCsvHeaders();
    trend = std::make_unique<CTrendDataObj>(machine.get());
    trend->Init();
    trend->PrepareSheet(files.GetCurrentSheet());

    // Handshake, then records with negative and fractional values, an error and a clock change.
    for (int n = 1; n <= 2; ++n) {
        pFiles->vars["$$$.Trend" + std::to_string(n) + ".Data"] = Block(10).Status(3).Words();
        pFiles->vars["$$$.Trend" + std::to_string(n) + ".Read"] = tagZarvoVARIANT(LONG{0});
    }
    Poll();
    Poll();
    ASSERT_EQ(trend->GetTrendState(0), 3);
    pFiles->vars["$$$.Trend1.Data"] =
        Block(10).Status(3).Divisor(4).Pointers(0, 3).Record(0, 0xFFFF, 1).Record(1, 10, 2).Record(2, 3, 3).Words();
    pFiles->vars["$$$.Trend2.Data"] = Block(10).Status(0x8003).Pointers(0, 2).PlcTime(0, 77).Words();
    Poll();
    tagEventEntry clock(EVT_WRITE_SYS_TIME_CHANGED, Time(6, 0, 1));
    clock.dtOldSysTime = Time(6, 0, 1).m_dt;
    clock.dtNewSysTime = Time(7, 0, 1).m_dt;
    trend->ProcessEvent(&clock);
    files.WriteCurrentFiles();
    // Of the trend object only trend 2's error was reported (the template's sheet reports the
    // first write of a cell it holds no record for).
    for (const _ERROR_INFO& e : Errors())
        if (e.strFunction.rfind("CTrendDataObj", 0) == 0) {
            EXPECT_EQ(e.lErrorNo, 50) << e.strExtMsg;
        }

    const std::string path = (drive.Native() / "DCS/Shift.1/T700_170126_A1.csv").string();
    const char* script = "import csv, sys\n"
                         "with open(sys.argv[1], newline='', encoding='latin-1') as f:\n"
                         "    rows = list(csv.reader(f, delimiter=';'))\n"
                         "print(rows[0][2])\n"
                         "for r in rows[12:]:\n"
                         "    print('|'.join(r))\n";
    const auto r = dcs::testkit::RunPython(script, {path});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // (the fields of each row joined by "|")
    EXPECT_EQ(r.out, "@dcs.2/1031\n"
                     "06:00:00|1|1|-0.25|\n"
                     "06:00:00|2|1|2.5|\n"
                     "06:00:00|3|1|0.75|\n"
                     "06:00:00|77|2|Error|50||\n"
                     "06:00:01|0|1,T|3600|\n"
                     "06:00:01|77|2,T|3600|\n")
        << r.out;
}

} // namespace

namespace
{

TEST_F(TrendFilesTest, NewShiftFilesResetEveryTrendAndARestartInsideTheShiftMarksTheGap)
{
    ASSERT_EQ(ini->Init(), S_OK);
    machine = std::make_unique<CMachineDataObj>(0);
    machine->Init();
    auto& files = static_cast<CMachineFiles&>(machine->GetFiles());
    files.CreateNewShiftFiles();
    ASSERT_TRUE(files.HasCurrentShiftFiles());
    trend = std::make_unique<CTrendDataObj>(machine.get());
    trend->Init();
    for (int n = 1; n <= 2; ++n) {
        pFiles->vars["$$$.Trend" + std::to_string(n) + ".Data"] = Block(10).Status(3).Words();
        pFiles->vars["$$$.Trend" + std::to_string(n) + ".Read"] = tagZarvoVARIANT(LONG{0});
    }
    Poll();
    Poll();
    ASSERT_EQ(trend->GetTrendState(1), 3);

    // New shift files: every trend starts again with a buffer reset.
    const tagEventEntry create(EVT_CREATE_NEW_SHIFT_FILES, Time(6, 0, 0));
    trend->ProcessEvent(&create);
    EXPECT_EQ(trend->GetTrendState(0), 0);
    EXPECT_EQ(trend->GetTrendState(1), 0);

    // A restart inside the shift resumes without reset; the gap gets one error-53 line per trend
    // at the last sample, with the PLC time of the trend's last evaluation.
    files.GetSet(0).Trend.m_strBuffer.clear();
    const tagEventEntry start(EVT_PROG_START, Time(6, 0, 0));
    trend->ProcessEvent(&start);
    const tagEventEntry update(EVT_UPDATE_EXISTING_FILES, Time(6, 0, 0));
    trend->ProcessEvent(&update);
    EXPECT_EQ(trend->GetTrendState(0), 3);
    EXPECT_EQ(trend->GetTrendState(1), 3);
    const std::string& buffer = files.GetSet(0).Trend.m_strBuffer;
    EXPECT_NE(buffer.find(";1;Error;53;"), std::string::npos) << buffer;
    EXPECT_NE(buffer.find(";2;Error;53;"), std::string::npos) << buffer;
}

} // namespace
