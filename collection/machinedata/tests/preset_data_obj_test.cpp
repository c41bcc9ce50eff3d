// The preset object: its preset list from the definition library (the real ZPresetsMdb on the
// example installation's databases, and a scripted PresetDefs class for lists the database
// cannot give), the check-ins, the startup values, the evaluation of word and bit presets with
// their "P" lines, counts and SumPresets, on a real shift sheet read back by python3-xlrd.
#include "collection/machinedata/PresetDataObj.h"
#include "collection/machinedata/tests/MachineDataTestSupport.h"
#include "platform/com/ComObject.h"
#include "platform/com/Dispatch.h"
#include "platform/testkit/ComTestKit.h"
#include "support/presets/PresetDefsItf.h"

#include <algorithm>

namespace
{

using namespace dotest;

// ---- a scripted PresetDefs class ------------------------------------------------------------

struct tagDefsScript {
    // The result Init hands back. A failing code here lets a test stop the preset object before it
    // asks for a list.
    HRESULT hrInit = S_OK;
    // The result of GetPresetsList. On failure vList is not copied out, so the caller gets an
    // empty VARIANT with the error.
    HRESULT hrList = S_OK;
    _variant_t vList;
    // Counts the Init calls, so a test can tell that the library was left alone (0) or that a list
    // was read once (1).
    int nInit = 0;
    std::string strInitPath;
    // The machine types asked for, in call order. They are recorded even for a call that is then
    // made to fail.
    std::vector<std::string> types;
};

// The class factory creates the scripted objects, so a test has no pointer to them. It sets their
// answers and reads what they were asked through this one shared object, which SetUp and TearDown
// put back to its defaults.
tagDefsScript& Script()
{
    static tagDefsScript script;
    return script;
}

// Stands in for the library under its own class ID. The object keeps no state of its own: the
// answers come from Script() and the calls are noted there, so they can still be read after the
// preset object has released it.
class CScriptedPresetDefs : public dcs::com::ComObject<CScriptedPresetDefs, IPresetDefs>
{
  public:
    DCS_DISPATCH_FROM_TABLE(IPresetDefs)

    HRESULT Init(BSTR sbPath, LONG) override
    {
        ++Script().nInit;
        // A null BSTR is a valid empty string in COM, so it is turned into an empty text before
        // the conversion.
        Script().strInitPath = dcs::WideToAnsi(sbPath ? sbPath : u"");
        return Script().hrInit;
    }
    HRESULT GetPresetsList(BSTR bsType, VARIANT* pResult) override
    {
        Script().types.push_back(dcs::WideToAnsi(bsType ? bsType : u""));
        ::VariantInit(pResult);
        if (FAILED(Script().hrList)) return Script().hrList;
        // VariantCopy duplicates the SAFEARRAY. The caller can clear its copy, and the script's
        // list stays intact for a second read, as after an HMI stop and start.
        return ::VariantCopy(pResult, &Script().vList);
    }
    HRESULT GetVersion(BSTR* p) override
    {
        *p = nullptr;
        // The out pointer is nulled before the failure is returned, so a caller that frees it
        // anyway does no harm.
        return E_NOTIMPL;
    }
    HRESULT GetListOfPresetMDBs(BSTR* p) override
    {
        *p = nullptr;
        return E_NOTIMPL;
    }
};

HRESULT CreateScriptedDefs(IUnknown* pOuter, REFIID riid, void** ppv)
{
    return CScriptedPresetDefs::CreateObject(pOuter, riid, ppv);
}

// One row of a preset list.
struct Row {
    // Chooses how offset is read: true makes it a bit number within a word, false an array
    // element.
    bool bit;
    short offset;
    // The zero-based row of the table. Its cells are in sheet row 60 + position and its "P" lines
    // carry position + 1: position 47 gives K107, L107 and "P;48".
    short position;
    const char* var;
    short type = 2;
    short category = 1;
};

// A list as ZPresetsMdb gives it: columns first, then one row per preset.
_variant_t PresetList(const std::vector<Row>& rows, LONG nColumns = 10)
{
    // The first dimension is the columns and the second the presets, both with lower bound 0.
    // Three rows and ten columns give upper bounds 9 and 2, and the last preset is at second index
    // 2, not 3.
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(nColumns), 0}, {static_cast<ULONG>(rows.size()), 0}};
    SAFEARRAY* psa = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    for (LONG j = 0; j < static_cast<LONG>(rows.size()); ++j) {
        const Row& r = rows[static_cast<std::size_t>(j)];
        // The order is the column order of the list, which the object reads by place. The category
        // comes last, so a list made with nine columns lacks just that field.
        const _variant_t fields[10] = {
            _variant_t(r.bit),
            _variant_t(r.offset),
            _variant_t(r.type),
            _variant_t(r.position),
            _variant_t("700"),
            _variant_t("C:\\Mira2000\\ZarvoDefs\\Presets.mdb"),
            _variant_t(("Page " + std::to_string(j)).c_str()),
            _variant_t(("Text " + std::to_string(j)).c_str()),
            _variant_t(r.var),
            _variant_t(r.category),
        };
        for (LONG i = 0; i < nColumns && i < 10; ++i) {
            // SafeArrayPutElement takes the indices in the order of the bounds, so column i comes
            // before row j. It stores a copy of the VARIANT, and fields can go out of scope after
            // each row.
            const LONG index[2] = {i, j};
            ::SafeArrayPutElement(psa, index, &fields[i]);
        }
    }
    _variant_t v;
    // The type is set by hand because the array is attached, not copied. From here v owns psa and
    // destroys it when cleared, so psa must not be destroyed separately.
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = psa;
    return v;
}

// The machine 700 (M01 of the example ZDcs.ini) with its preset object, the HMI connected and
// the PLC ready; the scripted class stands in for ZPresetsMdb while bScripted.
class PresetTest : public DataObjTest
{
  protected:
    void SetUp() override
    {
        DataObjTest::SetUp();
        // Answers and call counts of an earlier test would otherwise leak into this one, since the
        // script is a static object.
        Script() = tagDefsScript{};
        // Puts the scripted class under the library's class ID, so the preset object creates it in
        // the usual way. A test that wants the real library has to take this registration away
        // first.
        dcs::com::RegisterBuiltinClass(CLSID_PresetDefs, &CreateScriptedDefs, dcs::com::ThreadingModel::Both);
        InstallPresetDataObjFactory();
    }
    void TearDown() override
    {
        // The machine goes first, while the class registration, the script and the base fixture
        // that its objects were made with still exist.
        machine.reset();
        dcs::com::UnregisterBuiltinClass(CLSID_PresetDefs);
        Script() = tagDefsScript{};
        DataObjTest::TearDown();
    }
    // Makes the machine; Init runs the object's first HMI start (list and check-ins).
    CPresetDataObj& Make(int nMachine = 0)
    {
        // The new machine is built before the assignment destroys the old one. A test that makes
        // several in a loop therefore resets machine at the end of each round, or two preset
        // objects would be alive at once.
        machine = std::make_unique<CMachineDataObj>(nMachine);
        machine->Init();
        machine->ProcessEvent(tagEventEntry(EVT_VISI_START)); // the PLC-ready variable
        return Preset();
    }
    CPresetDataObj& Preset()
    {
        // The machine holds its data objects by base type, so the preset object is found by its
        // dynamic type. The exception makes a missing factory a failed test instead of a null
        // dereference.
        for (std::size_t i = 0; i < machine->GetDataObjCount(); ++i)
            if (auto* p = dynamic_cast<CPresetDataObj*>(machine->GetDataObj(i))) return *p;
        throw std::logic_error("no preset object");
    }
    CSheetFiles& Files() { return *sheetFiles.back(); }
    // The preset object's check-ins as the site saw them.
    static std::vector<std::string> PresetCheckIns()
    {
        // Keeps the journal lines that begin with "checkin " and end with " 6", in journal order,
        // for example "checkin 700.Preset.W0 0 2 6". Check-ins with another last number are left
        // out.
        std::vector<std::string> out;
        for (const std::string& s : Journal())
            if (s.rfind("checkin ", 0) == 0 && s.size() > 2 && s.compare(s.size() - 2, 2, " 6") == 0) out.push_back(s);
        return out;
    }
    // Fresh shift files, then the first tick with the PLC ready: the startup values.
    void StartShift()
    {
        // The sheet has to be open before the events, because creating the files already writes to
        // it: the total in K59 becomes -1. The timer tick then turns it into 0 with the startup
        // values.
        OpenSheet();
        machine->ProcessEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES));
        machine->ProcessEvent(tagEventEntry(EVT_SHIFT_START));
        machine->ProcessEvent(tagEventEntry(EVT_TIMER));
    }
    // Reads the open sheet, so it must not be called after a test has reset sheet to read the
    // written file.
    tagZarvoVARIANT Cell(const char* name) { return sheet->GetValue(CRef(name)); }
    void Change(const std::string& var, const tagZarvoVARIANT& value, int nElement = 0)
    {
        // link->Change also leaves the new value in the link, where a later read finds it. The
        // fixed time is why the expected "P" lines begin with 06:30:15.
        machine->ProcessEvent(link->Change(var, value, nElement, Time(6, 30, 15)));
    }

    std::unique_ptr<CMachineDataObj> machine;
};

// ---- the preset list --------------------------------------------------------------------------

TEST_F(PresetTest, RealLibraryOnTheExampleDatabaseGivesMachine700sPresetsInPlaceOrder)
{
    dcs::com::UnregisterBuiltinClass(CLSID_PresetDefs);
    dcs::testkit::InprocServer server(ZPRESETSMDB_LIBRARY);
    ASSERT_EQ(server.Registered(), S_OK) << server.Error();
    dcs::testkit::TempDir c("dcs_preset_c");
    const auto laid = dcs::testkit::RunCapture(
        {"/bin/bash", std::string(DCS_SOURCE_DIR) + "/scripts/make_installation.sh", c.Str()}, 60000, true);
    ASSERT_EQ(laid.exitCode, 0) << laid.out;
    // Has to be set before Make, since Init already opens the databases under drive C. The earlier
    // value comes back when the test ends.
    dcs::testkit::ScopedEnv driveC("DCS_DRIVE_C", c.Str());

    CPresetDataObj& obj = Make(0);
    struct Expected {
        const char* var;
        bool bit;
        int offset;
        int position;
        int category;
    };
    const Expected expected[] = {
        {"700.Preset.W0", false, 0, 0, 1},      {"700.Preset.W1", false, 2, 1, 1},
        {"700.Preset.W2", false, 4, 2, 1},      {"700.Preset.W3", false, 6, 24, 2},
        {"700.Preset.W4", false, 8, 25, 2},     {"700.Preset.W5", false, 10, 26, 2},
        {"700.Preset.W6", false, 12, 27, 2},    {"700.Preset.Options", true, 0, 48, 3},
        {"700.Preset.Options", true, 1, 49, 3}, {"700.Preset.Options", true, 2, 50, 3},
    };
    const auto& list = obj.GetPresetList();
    // An ASSERT, because the loop below indexes both lists with the same i.
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].strVarName, expected[i].var);
        EXPECT_EQ(list[i].bIsBitArray, expected[i].bit);
        EXPECT_EQ(list[i].nOffsetOrBitNo, expected[i].offset);
        EXPECT_EQ(list[i].nPosition, expected[i].position);
        EXPECT_EQ(list[i].nCategory, expected[i].category);
        EXPECT_EQ(list[i].strMachineType, "700");
    }
    // One check-in per entry (the three bits of one word check the word in three times).
    const auto checkins = PresetCheckIns();
    ASSERT_EQ(checkins.size(), list.size());
    EXPECT_EQ(checkins[0], "checkin 700.Preset.W0 0 2 6");
    // The entry is bit 2 of the word, yet the check-in names element 0: the bit number is not part
    // of it.
    EXPECT_EQ(checkins[9], "checkin 700.Preset.Options 0 2 6");
    // Both bits must be set. No timer tick has run since the check-in, so the first cycle is still
    // ahead.
    EXPECT_EQ(obj.GetFlags() & (enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn),
              DWORD{enumVisiVarsCheckedIn | enumFirstCycleAfterCheckIn});
    // The machine lives until TearDown, longer than the local server, so the object must not keep
    // the library object after reading the list.
    EXPECT_FALSE(CPresetDataObj::IsPresetDefsHeld());
    // front() is evaluated only when the expectation fails, that is when the list has an element,
    // so it is never called on an empty list.
    EXPECT_TRUE(Errors().empty()) << Errors().front().strExtMsg;
}

TEST_F(PresetTest, RealLibraryMachineTypeWithoutDefinitionsRecordsNothingAndReportsNothing)
{
    dcs::com::UnregisterBuiltinClass(CLSID_PresetDefs);
    dcs::testkit::InprocServer server(ZPRESETSMDB_LIBRARY);
    ASSERT_EQ(server.Registered(), S_OK) << server.Error();
    dcs::testkit::TempDir c("dcs_preset_c");
    const auto laid = dcs::testkit::RunCapture(
        {"/bin/bash", std::string(DCS_SOURCE_DIR) + "/scripts/make_installation.sh", c.Str()}, 60000, true);
    ASSERT_EQ(laid.exitCode, 0) << laid.out;
    dcs::testkit::ScopedEnv driveC("DCS_DRIVE_C", c.Str());
    // The type is changed in the ini file and reloaded before Make, because the machine asks for
    // its presets during Init.
    SetKey("M01", "Type", "799");
    ReloadIni();

    CPresetDataObj& obj = Make(0);
    EXPECT_TRUE(obj.GetPresetList().empty());
    EXPECT_TRUE(PresetCheckIns().empty());
    // The flag says that the check-in step has run, not that a variable was checked in, so it is
    // set with an empty list too.
    EXPECT_NE(obj.GetFlags() & enumVisiVarsCheckedIn, 0u);
    EXPECT_TRUE(Errors().empty()) << Errors().front().strExtMsg;
    // Fresh files and ticks: the machine's total goes from -1 to 0 (its only two cell writes);
    // no table cell, no line.
    StartShift();
    EXPECT_EQ(Cell("K59"), tagZarvoVARIANT(LONG{0}));
    EXPECT_EQ(Files().cellWrites, 2);
    EXPECT_TRUE(Files().history.empty());
    EXPECT_TRUE(obj.IsStartupDone());
}

TEST_F(PresetTest, EveryRowUpToTheUpperBoundBecomesAnEntryWithAllItsFields)
{
    // The first and third rows share a variable and differ in the element, 4 and 0, which the
    // lookup at the end needs. The second leaves type and category at their defaults.
    Script().vList = PresetList({{false, 4, 7, "700.A", 3, 2}, {true, 15, 8, "700.B"}, {false, 0, 9, "700.A"}});
    CPresetDataObj& obj = Make(0);
    // Make sends an HMI start on top of the one in Init. A count of 1 shows that a second start
    // without a stop in between does not read the list again.
    EXPECT_EQ(Script().nInit, 1);
    EXPECT_EQ(Script().strInitPath, "C:\\Mira2000\\ZarvoDefs\\ZarvoDefs.mdb");
    EXPECT_EQ(Script().types, std::vector<std::string>{"700"});
    const auto& list = obj.GetPresetList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].nPosition, 7);
    EXPECT_EQ(list[0].cType, 3);
    EXPECT_EQ(list[0].nCategory, 2);
    EXPECT_EQ(list[0].nOffsetOrBitNo, 4);
    EXPECT_FALSE(list[0].bIsBitArray);
    EXPECT_EQ(list[0].strPageName, "Page 0");
    EXPECT_EQ(list[0].strText, "Text 0");
    EXPECT_EQ(list[0].strDatabase, "C:\\Mira2000\\ZarvoDefs\\Presets.mdb");
    EXPECT_TRUE(list[1].bIsBitArray);
    EXPECT_EQ(list[1].nOffsetOrBitNo, 15);
    EXPECT_EQ(list[2].strVarName, "700.A");
    EXPECT_EQ(list[2].nPosition, 9);
    EXPECT_EQ(PresetCheckIns().size(), 3u);
    EXPECT_FALSE(CPresetDataObj::IsPresetDefsHeld());
    EXPECT_TRUE(Errors().empty());
    // A new HMI start after a stop appends the rows again; the first match wins.
    machine->ProcessEvent(tagEventEntry(EVT_VISI_STOP));
    machine->ProcessEvent(tagEventEntry(EVT_VISI_START));
    EXPECT_EQ(obj.GetPresetList().size(), 6u);
    // Element 0 skips the first "700.A" entry, which is at element 4, and matches the third. Its
    // appended copy at index 5 matches as well but comes later.
    EXPECT_EQ(obj.FindPresetEntry("700.A", 0), &obj.GetPresetList()[2]);
    // Variable names are compared with case.
    EXPECT_EQ(obj.FindPresetEntry("700.a", 0), nullptr);
}

TEST_F(PresetTest, ListsThatAreNoPresetTableAreReportedAndGiveNoEntries)
{
    SAFEARRAYBOUND one{10, 0};
    _variant_t oneDim;
    oneDim.vt = VT_ARRAY | VT_VARIANT;
    oneDim.parray = ::SafeArrayCreate(VT_VARIANT, 1, &one);
    // The shape is that of a valid list, ten columns by two rows, so the wrong element type is the
    // one thing to be refused.
    SAFEARRAYBOUND two[2] = {{10, 0}, {2, 0}};
    _variant_t longs;
    longs.vt = VT_ARRAY | VT_I4;
    longs.parray = ::SafeArrayCreate(VT_I4, 2, two);
    struct Case {
        const char* name;
        _variant_t list;
    };
    // Each list comes with S_OK, so the object has to find the fault in the VARIANT itself and
    // cannot rely on the result code.
    const Case cases[] = {
        {"empty", _variant_t()},
        {"text", _variant_t("700.W0")},
        {"one dimension", oneDim},
        {"no variants", longs},
        {"nine columns", PresetList({{false, 0, 0, "700.W0"}, {false, 2, 1, "700.W1"}}, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Errors and journal gather over the rounds. Without clearing them the count of one report
        // and the empty check-in list would hold for the first case only.
        CBasicError::ClearErrorList();
        Journal().clear();
        Script().vList = c.list;
        CPresetDataObj& obj = Make(0);
        EXPECT_TRUE(obj.GetPresetList().empty());
        EXPECT_TRUE(PresetCheckIns().empty());
        const auto seen = Reported();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].lErrorNo, 23);
        EXPECT_EQ(seen[0].strFunction, "CPresetDataObj::InitFromMdb");
        EXPECT_NE(seen[0].strExtMsg.find("GetPresetsList(700)"), std::string::npos) << seen[0].strExtMsg;
        EXPECT_NE(obj.GetFlags() & enumVisiVarsCheckedIn, 0u);
        EXPECT_FALSE(CPresetDataObj::IsPresetDefsHeld());
        // Ends this round's preset object before the next Make builds another.
        machine.reset();
    }
}

TEST_F(PresetTest, LibraryFailuresAreReportedWithTheInitContextAndNoDefinitionsIsSilent)
{
    struct Case {
        const char* name;
        HRESULT hrInit;
        HRESULT hrList;
        std::size_t nReports;
        const char* context;
    };
    // Two codes count as errors and give one report each. 0x8004020C is the normal answer for a
    // machine type without presets and stays silent.
    const Case cases[] = {
        {"Init fails", static_cast<HRESULT>(0x8004020D), S_OK, 1,
         "m_spPresetObj->Init(C:\\Mira2000\\ZarvoDefs\\ZarvoDefs.mdb)"},
        {"empty list", S_OK, static_cast<HRESULT>(0x8004020A), 1, ""},
        {"no definitions", S_OK, static_cast<HRESULT>(0x8004020C), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBasicError::ClearErrorList();
        Script().hrInit = c.hrInit;
        Script().hrList = c.hrList;
        // The list is valid in each case. When Init fails the script would still hand it out, so
        // an empty preset list shows that the object stopped there.
        Script().vList = PresetList({{false, 0, 0, "700.W0"}});
        CPresetDataObj& obj = Make(0);
        EXPECT_TRUE(obj.GetPresetList().empty());
        const auto seen = Reported();
        ASSERT_EQ(seen.size(), c.nReports);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // message begins with the context.
        if (c.nReports == 1) {
            EXPECT_EQ(seen[0].strFunction, "CPresetDataObj::InitFromMdb");
            EXPECT_EQ(seen[0].strExtMsg.rfind(c.context, 0), 0u) << seen[0].strExtMsg;
        }
        EXPECT_FALSE(CPresetDataObj::IsPresetDefsHeld());
        machine.reset();
    }
}

TEST_F(PresetTest, NoListAndNoCheckInWhileTheHmiIsNotConnected)
{
    Script().vList = PresetList({{false, 0, 0, "700.W0"}});
    // The script holds a usable list, so the missing connection is the only reason for an empty
    // result. The library is not even initialised.
    regSite.bConnected = false;
    CPresetDataObj& obj = Make(0);
    EXPECT_EQ(Script().nInit, 0);
    EXPECT_TRUE(obj.GetPresetList().empty());
    EXPECT_EQ(obj.GetFlags() & enumVisiVarsCheckedIn, 0u);
}

// ---- startup values and changes ---------------------------------------------------------------

// Word 700.Opt with presets on bits 0, 1, 2 (rows 0, 1, 2), word 700.Opt2 with presets only on
// bits 3 and 4 (rows 3, 4), array 700.W with presets at elements 0 and 2 (rows 5, 6), and the
// single value 700.S (row 47, the table's last).
class PresetChangeTest : public PresetTest
{
  protected:
    void SetUp() override
    {
        PresetTest::SetUp();
        Script().vList = PresetList({{true, 0, 0, "700.Opt"},
                                     {true, 1, 1, "700.Opt"},
                                     {true, 2, 2, "700.Opt"},
                                     {true, 3, 3, "700.Opt2"},
                                     {true, 4, 4, "700.Opt2"},
                                     {false, 0, 5, "700.W"},
                                     {false, 2, 6, "700.W"},
                                     {false, 0, 47, "700.S"}});
        // The link's values are in place before Make, so the variables can be read from the moment
        // they are checked in.
        link->values["700.Opt"] = Words({0});
        // 0x10 has bit 4 set and bit 3 clear, so the startup values are 1 in L64 and 0 in L63.
        link->values["700.Opt2"] = Words({0x10});
        link->values["700.W"] = Words({120, 7, 65535});
        link->values["700.S"] = tagZarvoVARIANT(2.5, ZV_DOUBLE);
        Make(0);
    }
};

TEST_F(PresetChangeTest, FreshFilesGetTheStartupValuesWithoutLinesOrCountsAtTheFirstReadyTick)
{
    OpenSheet();
    machine->ProcessEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES));
    EXPECT_EQ(Cell("K59"), tagZarvoVARIANT(LONG{-1}));
    machine->ProcessEvent(tagEventEntry(EVT_SHIFT_START));
    // A change before the startup values is not recorded.
    Change("700.S", tagZarvoVARIANT(3.0, ZV_DOUBLE));
    EXPECT_FALSE(Preset().IsStartupDone());
    // The cell keeps the 0 of a fresh file. The 3.0 now stands only in the link.
    EXPECT_EQ(Cell("L107"), tagZarvoVARIANT(0.0, ZV_DOUBLE));
    // PLC not ready: nothing yet.
    regSite.lPlcValue = 0;
    // The value alone is not announced: the event tells the machine that the ready variable has
    // changed.
    machine->ProcessEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
    machine->ProcessEvent(tagEventEntry(EVT_TIMER));
    EXPECT_FALSE(Preset().IsStartupDone());
    EXPECT_EQ(Cell("K59"), tagZarvoVARIANT(LONG{-1}));
    regSite.lPlcValue = 1;
    machine->ProcessEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
    machine->ProcessEvent(tagEventEntry(EVT_TIMER));
    EXPECT_TRUE(Preset().IsStartupDone());
    EXPECT_EQ(Cell("K59"), tagZarvoVARIANT(LONG{0}));
    // The startup values are read at this tick, not at the check-in: L107 gets the 3 from the
    // early change, not 2.5. Array elements 0 and 2 give 120 and 65535; the 7 at element 1 has no
    // preset.
    const std::pair<const char*, double> values[] = {{"L60", 0}, {"L61", 0},   {"L62", 0},     {"L63", 0},
                                                     {"L64", 1}, {"L65", 120}, {"L66", 65535}, {"L107", 3}};
    for (const auto& [cell, value] : values)
        EXPECT_EQ(Cell(cell), tagZarvoVARIANT(value, ZV_DOUBLE)) << cell;
    // L64 went from 0 to 1 but its count stays 0, as startup values are no changes.
    EXPECT_EQ(Cell("K64"), tagZarvoVARIANT(LONG{0}));
    EXPECT_TRUE(Files().history.empty());
    EXPECT_TRUE(Errors().empty());
    // The file holds the table (python3-xlrd).
    machine->GetFiles().WriteCurrentFiles();
    // Detached before the sheet is destroyed, so that the files object is not left with a dangling
    // pointer.
    Files().pSheet = nullptr;
    sheet.reset();
    const auto cells = XlrdCells(sheetFile);
    // The count was written as a whole number, but xlrd returns numeric cells as floats, hence
    // "0.0".
    EXPECT_EQ(cells.at("K59"), "0.0");
    EXPECT_EQ(cells.at("L64"), "1.0");
    EXPECT_EQ(cells.at("L66"), "65535.0");
    EXPECT_EQ(cells.at("L107"), "3.0");
}

TEST_F(PresetChangeTest, WordBitsChangeOnlyTheirOwnPresetsAndCount)
{
    StartShift();
    ASSERT_TRUE(Preset().IsStartupDone());
    // Word 5: bits 0 and 2 go from 0 to 1, bit 1 stays.
    Change("700.Opt", Words({5}));
    // The line carries position + 1, so bits 0 and 2 at positions 0 and 2 give numbers 1 and 3,
    // each with the old value 0 and the new value 1.
    EXPECT_EQ(Files().history, (std::vector<std::string>{"06:30:15;P;1;0;1;", "06:30:15;P;3;0;1;"}));
    EXPECT_EQ(Cell("K60"), tagZarvoVARIANT(LONG{1}));
    EXPECT_EQ(Cell("K61"), tagZarvoVARIANT(LONG{0}));
    EXPECT_EQ(Cell("K62"), tagZarvoVARIANT(LONG{1}));
    EXPECT_EQ(Cell("L62"), tagZarvoVARIANT(1.0, ZV_DOUBLE));
    EXPECT_EQ(Cell("K59"), tagZarvoVARIANT(LONG{2}));
    // The same word again: nothing.
    Change("700.Opt", Words({5}));
    EXPECT_EQ(Files().history.size(), 2u);
    // Presets only on bits 3 and 4: a change reported for element 0 finds no entry for bit 0.
    Change("700.Opt2", Words({0x08}));
    EXPECT_EQ(Files().history.size(), 2u);
    // A stored value above 0 whose bit is now clear.
    sheet->SetValue(tagZarvoVARIANT(2.5, ZV_DOUBLE), CRef("L61"));
    sheet->SetValue(tagZarvoVARIANT(1.0, ZV_DOUBLE), CRef("L62"));
    // Word 4 has only bit 2 set. Bit 0 goes from 1 to 0, bit 1 is clear against the stored 2.5,
    // and bit 2 matches its stored 1: two lines, and the total goes from 2 to 4.
    Change("700.Opt", Words({4}));
    ASSERT_EQ(Files().history.size(), 4u);
    EXPECT_EQ(Files().history[2], "06:30:15;P;1;1;0;");
    EXPECT_EQ(Files().history[3], "06:30:15;P;2;2.5;0;");
    EXPECT_EQ(Cell("K59"), tagZarvoVARIANT(LONG{4}));
    EXPECT_TRUE(Errors().empty());
}

// An event carries the first 59 characters of a variable's name: a preset on a longer name is
// found by them.
TEST_F(PresetTest, APresetOnANameLongerThanAnEventCarriesIsRecorded)
{
    // 74 characters, well over what an event carries, so comparing the full name with the event's
    // name would not find the entry.
    const std::string strLong = "700." + std::string(70, 'L');
    Script().vList = PresetList({{false, 0, 47, strLong.c_str()}});
    link->values[strLong] = tagZarvoVARIANT(2.5, ZV_DOUBLE);
    Make(0);
    StartShift();
    Change(strLong, tagZarvoVARIANT(3.0, ZV_DOUBLE));
    EXPECT_EQ(Files().history, (std::vector<std::string>{"06:30:15;P;48;2.5;3;"}));
    EXPECT_EQ(Cell("L107"), tagZarvoVARIANT(3.0, ZV_DOUBLE));
}

TEST_F(PresetChangeTest, WordAndArrayPresetsRecordOldAndNewValuesAndIgnoreEqualOnes)
{
    StartShift();
    Change("700.S", tagZarvoVARIANT(3.0, ZV_DOUBLE)); // stored 2.5 at the start
    Change("700.S", tagZarvoVARIANT(3.0, ZV_DOUBLE)); // equal: nothing
    Change("700.W", Words({120, 7, 65534}), 2);
    Change("700.W", Words({120, 8, 65534}), 1); // no preset at element 1
    Change("700.S", tagZarvoVARIANT(0.000000000001, ZV_DOUBLE));
    // Element 2 of 700.W is the preset at position 6, hence number 7. The tiny last value is
    // written out in decimals, not with an exponent.
    EXPECT_EQ(Files().history, (std::vector<std::string>{"06:30:15;P;48;2.5;3;", "06:30:15;P;7;65535;65534;",
                                                         "06:30:15;P;48;3;0.000000000001;"}));
    EXPECT_EQ(Cell("K107"), tagZarvoVARIANT(LONG{2}));
    EXPECT_EQ(Cell("K66"), tagZarvoVARIANT(LONG{1}));
    EXPECT_EQ(Cell("L66"), tagZarvoVARIANT(65534.0, ZV_DOUBLE));
    // The total is the sum of the counts: two changes of 700.S and one of 700.W. The equal value
    // and the element without a preset add nothing.
    EXPECT_EQ(Cell("K59"), tagZarvoVARIANT(LONG{3}));
    // Existing files keep their counts: read back from the written file.
    machine->GetFiles().WriteCurrentFiles();
    const std::string file = sheetFile;
    Files().pSheet = nullptr;
    sheet.reset();
    // The old sheet's information is cleared before the variable is passed to the sheet opened
    // from the written file.
    VariantClear(&info);
    sheet = std::make_unique<CXlsSheet>(&info, file, 0);
    Files().pSheet = sheet.get();
    // Unlike the event for new files, this one must not put the total back to -1: K59 still holds
    // 3.
    machine->ProcessEvent(tagEventEntry(EVT_UPDATE_EXISTING_FILES));
    EXPECT_EQ(Cell("K59"), tagZarvoVARIANT(LONG{3}));
    EXPECT_EQ(Cell("K107"), tagZarvoVARIANT(LONG{2}));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(PresetChangeTest, BadValuesAreReportedByTheMachineAndProcessingGoesOn)
{
    StartShift();
    // An element beyond the array, a list of values for a bit word: reported, nothing recorded.
    Change("700.W", Words({1}), 2);
    // The value in the list would fit a word, 5, but its kind is an array of variants, which
    // cannot be taken as one.
    tagZarvoVARIANT list;
    list.nKind = ZV_VAR_ARRAY;
    list.vecVar.emplace_back(LONG{5});
    Change("700.Opt", list);
    const auto seen = Reported();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].lErrorNo, 11);
    EXPECT_EQ(seen[1].lErrorNo, 10);
    // The machine catches the error and adds the name of the failing object to the message.
    for (const auto& e : seen)
        EXPECT_NE(e.strExtMsg.find("Object: CPresetDataObj"), std::string::npos) << e.strExtMsg;
    EXPECT_TRUE(Files().history.empty());
    // The next good change is recorded.
    Change("700.S", tagZarvoVARIANT(4.0, ZV_DOUBLE));
    EXPECT_EQ(Files().history.size(), 1u);
}

TEST_F(PresetChangeTest, TheLastPresetObjectReleasesTheSharedLibraryObject)
{
    EXPECT_EQ(CPresetDataObj::GetInstanceCount(), 1);
    // The library object is released once the list is read, so none is held even while the preset
    // object lives.
    EXPECT_FALSE(CPresetDataObj::IsPresetDefsHeld());
    machine.reset();
    EXPECT_EQ(CPresetDataObj::GetInstanceCount(), 0);
}

} // namespace
