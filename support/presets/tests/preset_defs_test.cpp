// The preset definitions object over the example preset definition database.
#include "support/presets/PresetDefs.h"
#include "support/presets/tests/PresetsTestSupport.h"

#include "platform/com/Com.h"
#include "platform/win/Handle.h"
#include "platform/win/Threads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace
{

using dcs_test::PositionsOf;
using dcs_test::PresetRow;
using dcs_test::RowsOf;

// Runs a PresetDefs object, created directly in the test process, over example databases in a
// temporary directory. Helpers of the fixture turn its calls into rows, texts and error records,
// and many tests first alter the databases by SQL. The databases are read at the first request
// after Init and the lists are then kept, so the order of file change, Init and first request
// decides what a test sees. Several tests rely on a build error going to the first caller, while
// later calls return what had been read.
struct ComError {
    HRESULT hr = S_OK;
    std::string source;
    std::string description;
    // The text after "<label> : " of a line of the description.
    std::string Field(const std::string& label) const
    {
        const std::size_t at = description.find(label + " : ");
        // Keeps a missing label apart from a label with an empty text, which some tests expect.
        if (at == std::string::npos) return "<none>";
        const std::size_t start = at + label.size() + 3;
        // Skips the label and the three characters of the separator. If no line break follows, the
        // length is larger than what remains and substr takes the text up to its end.
        return description.substr(start, description.find('\n', start) - start);
    }
};

// Fetching clears the error object of the calling thread, so an error can be taken once, and only
// on the thread of the failed call. Without an error object both texts stay empty and only hr is
// set.
ComError TakeError(HRESULT hr)
{
    ComError e;
    e.hr = hr;
    IErrorInfo* pInfo = nullptr;
    if (GetErrorInfo(0, &pInfo) == S_OK && pInfo) {
        BSTR source = nullptr;
        BSTR description = nullptr;
        pInfo->GetSource(&source);
        pInfo->GetDescription(&description);
        e.source = source ? dcs::WideToAnsi(source) : "";
        e.description = description ? dcs::WideToAnsi(description) : "";
        SysFreeString(source);
        SysFreeString(description);
        pInfo->Release();
    }
    return e;
}

// Builds the result code for an error number of the library: 12 gives 512 + 12 = 0x20C and so
// 0x8004020C.
constexpr HRESULT Hr(LONG number)
{
    return static_cast<HRESULT>(0x80040000u | (512u + static_cast<unsigned>(number)));
}

class PresetDefsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Uses the class's own creation function, so neither the registry nor the built server
        // library takes part.
        ASSERT_EQ(CPresetDefs::CreateInstance(nullptr, IID_IPresetDefs, reinterpret_cast<void**>(&m_pObj)), S_OK);
    }
    void TearDown() override
    {
        if (m_pObj) m_pObj->Release();
        CoUninitialize();
    }

    HRESULT Init(const std::string& path, LONG trace = 0)
    {
        return m_pObj->Init(_bstr_t(dcs::AnsiToWide(path).c_str()), trace);
    }
    std::vector<PresetRow> List(const std::string& type)
    {
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = m_pObj->GetPresetsList(_bstr_t(dcs::AnsiToWide(type).c_str()), &result);
        // The text after << is evaluated only when the check fails, so a successful call does not
        // touch the error object.
        EXPECT_EQ(hr, S_OK) << type << ": " << TakeError(hr).description;
        // If the call failed, the result is no array: RowsOf records a further failure and returns
        // no rows. Tests that index the list therefore assert its size first.
        std::vector<PresetRow> rows = RowsOf(result);
        VariantClear(&result);
        return rows;
    }
    ComError ListFailure(const std::string& type)
    {
        VARIANT result;
        result.vt = VT_I4; // an out argument: whatever it holds is not freed
        result.lVal = 7;
        const HRESULT hr = m_pObj->GetPresetsList(_bstr_t(dcs::AnsiToWide(type).c_str()), &result);
        EXPECT_TRUE(FAILED(hr)) << type;
        // The method has to set the result to VT_EMPTY even when it fails; the VT_I4 put in above
        // must not survive.
        EXPECT_EQ(result.vt, VT_EMPTY);
        // Only after an unexpected success does the variant own something that has to be freed.
        if (SUCCEEDED(hr)) VariantClear(&result);
        return TakeError(hr);
    }
    std::string Mdbs(HRESULT* phr = nullptr)
    {
        BSTR text = nullptr;
        const HRESULT hr = m_pObj->GetListOfPresetMDBs(&text);
        if (phr) *phr = hr;
        // A failed call may leave the text null, which becomes an empty string here; SysFreeString
        // accepts null as well.
        const std::string result = text ? dcs::WideToAnsi(text) : "";
        SysFreeString(text);
        return result;
    }

    dcs_test::PresetDatabases m_db;
    IPresetDefs* m_pObj = nullptr;
};

TEST_F(PresetDefsTest, PresetsOfAMachineTypeComeInTheOrderOfTheirPlaces)
{
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    const std::vector<PresetRow> rows = List("700");
    ASSERT_EQ(rows.size(), 13u);
    // The gaps come from the change of file: Presets700.mdb fills 0 to 4 and Presets800.mdb goes
    // on at 10, and likewise its preset of category 2 stands at 110 after 101. The bits 0 and 2 of
    // M700.Options.Bits lie at 240 and 242, and the word after them at 243.
    EXPECT_EQ(PositionsOf(rows), (std::vector<SHORT>{0, 1, 2, 3, 4, 10, 100, 101, 110, 240, 241, 242, 243}));

    const std::string mdb700 = m_db.Reported("Presets700.mdb");
    const std::string mdb800 = m_db.Reported("Presets800.mdb");
    struct Expected {
        std::size_t row;
        const char* var;
        const char* text;
        const char* page;
        const std::string& mdb;
        bool bit;
        SHORT offsetOrBit;
        SHORT type;
        SHORT category;
    } expected[] = {
        {0, "M700.Format.Length", "Bag length", "Format", mdb700, false, 0, 1, 1},
        {1, "M700.Format.Width", "Bag width", "Format", mdb700, false, 2, 1, 1},
        {2, "M700.Format.Pitch", "Pitch", "Format", mdb700, false, 0, 1, 1}, // blanks removed
        {3, "M700.Format.Offset", "Print mark offset", "Format ignore_dcs", mdb700, false, 0, 1, 1},
        {4, "M700.Format.Film", "", "Format", mdb700, false, 0, 1, 1},
        {5, "M700.Cutter.Delay", "Cutter delay", "Cutter", mdb800, false, 0, 1, 1},
        {8, "M700.Seal.Time", "Sealing time", "Sealing", mdb800, false, 0, 2, 2},
        {9, "M700.Options.Bits", "Printer on", "Options", mdb700, true, 0, 3, 4},
        {11, "M700.Options.Bits", "Gas flush on", "Options", mdb700, true, 2, 3, 4},
        {12, "M700.Options.Lanes", "Number of lanes", "Options", mdb700, false, 0, 1, 4},
    };
    for (const Expected& e : expected) {
        const PresetRow& r = rows[e.row];
        EXPECT_EQ(r.varName, e.var) << e.row;
        EXPECT_EQ(r.text, e.text) << e.row;
        EXPECT_EQ(r.page, e.page) << e.row;
        EXPECT_EQ(r.mdb, e.mdb) << e.row;
        EXPECT_EQ(r.machineType, "700");
        EXPECT_EQ(r.bit, e.bit) << e.row;
        EXPECT_EQ(r.offsetOrBit, e.offsetOrBit) << e.row;
        EXPECT_EQ(r.type, e.type) << e.row;
        EXPECT_EQ(r.category, e.category) << e.row;
    }
    // Both presets are skipped without an error for the caller. Row 3, with ignore_dcs in small
    // letters in its page name, stays in the list.
    for (const PresetRow& r : rows) {
        EXPECT_NE(r.varName, "M700.Service.Hours"); // IGNORE_DCS
        EXPECT_NE(r.varName, "M700.Broken");        // no bit flag
    }
    // Served by the same build as type 700, with no further Init.
    EXPECT_EQ(PositionsOf(List("710")), (std::vector<SHORT>{0, 200}));
    EXPECT_EQ(PositionsOf(List("800")), (std::vector<SHORT>{0, 1, 100}));
    EXPECT_EQ(Mdbs(), mdb700 + "\n" + mdb800 + "\n");
}

TEST_F(PresetDefsTest, UnknownAndEmptyMachineTypes)
{
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    struct Case {
        const char* type;
        LONG number;
    } cases[] = {{"999", 12}, {" 700 ", 12}, {"0", 12}, {"", 12}, {"720", 10}};
    // The type is compared as given, so 700 with blanks around it is unknown. Number 12 carries
    // the type as extended message; 720 gives number 10 and an empty one.
    for (const Case& c : cases) {
        const ComError e = ListFailure(c.type);
        EXPECT_EQ(e.hr, Hr(c.number)) << c.type;
        EXPECT_EQ(e.source, "ZPresetsMdb.PresetDefs.1");
        EXPECT_EQ(e.Field("Function"), "CDefsMdb::GetPresetsList");
        EXPECT_EQ(e.Field("Ext. message"), c.number == 12 ? std::string(c.type) : std::string()) << e.description;
    }
    // The answer for an unknown type touches no database.
    std::filesystem::remove(m_db.Defs());
    // The calls in the loop have already built the lists, so type 710 must still come from memory
    // with its file gone.
    std::filesystem::remove(m_db.File("Presets700.mdb"));
    EXPECT_EQ(ListFailure("999").hr, Hr(12));
    EXPECT_EQ(List("710").size(), 2u);
}

TEST_F(PresetDefsTest, NotInitialised)
{
    // Before Init: error 1 for the missing definition database object.
    ComError e = ListFailure("700");
    // Number 1 gives 512 + 1 = 0x201. Both methods report it, since the object has no definitions
    // before Init.
    EXPECT_EQ(e.hr, static_cast<HRESULT>(0x80040201u));
    EXPECT_EQ(e.Field("Ext. message"), "m_pDefsMdb");
    EXPECT_EQ(e.description.rfind("#", 0), 0u);
    HRESULT hr = S_OK;
    EXPECT_EQ(Mdbs(&hr), "");
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80040201u));

    // An empty path: error 8.
    ASSERT_EQ(Init(""), S_OK);
    // Init accepts the empty path; the error shows only when something is to be read, as 512 + 8 =
    // 0x208.
    e = ListFailure("700");
    EXPECT_EQ(e.hr, static_cast<HRESULT>(0x80040208u));
    EXPECT_EQ(e.Field("Ext. message"), "CMdb");
    EXPECT_EQ(e.Field("Function"), "CDefsMdb::CreatePresetList");
    EXPECT_EQ(Mdbs(&hr), "");
    // This error is not used up by the first call: the second method reports it too, under its own
    // function name.
    EXPECT_EQ(TakeError(hr).Field("Function"), "CDefsMdb::GetListOfPresetMDBs");
}

TEST_F(PresetDefsTest, AMissingPresetMdbIsNamedAndTheOthersStillCount)
{
    dcs_test::RunSql(m_db.Defs(), "INSERT INTO PRESET_MDBS (path) VALUES ('Missing.mdb');");
    const std::string missing = m_db.Reported("Missing.mdb");
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    const ComError e = ListFailure("700");
    EXPECT_EQ(e.hr, static_cast<HRESULT>(0x8004020Du));
    EXPECT_EQ(e.Field("Ext. message"), missing);
    EXPECT_EQ(e.Field("Function"), "CDefsMdb::_ReadPreseMdbs");
    // The error was reported once. The second call finds the full list, because the existing files
    // were read in spite of it.
    EXPECT_EQ(List("700").size(), 13u);
    EXPECT_EQ(Mdbs(), m_db.Reported("Presets700.mdb") + "\n" + m_db.Reported("Presets800.mdb") + "\n");

    // The list of MDBs alone: the error first, then the existing files.
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    // The new Init makes the missing file count as news again, so this time GetListOfPresetMDBs is
    // the call that reports it.
    HRESULT hr = S_OK;
    Mdbs(&hr);
    EXPECT_EQ(TakeError(hr).Field("Ext. message"), missing);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x8004020Du));
    EXPECT_EQ(Mdbs(&hr), m_db.Reported("Presets700.mdb") + "\n" + m_db.Reported("Presets800.mdb") + "\n");
    EXPECT_EQ(hr, S_OK);
}

TEST_F(PresetDefsTest, WithoutProjectPathThereAreNoPresetMdbs)
{
    dcs_test::RunSql(m_db.Defs(), "UPDATE PROJECT SET project_path = NULL;");
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    // Starts as a failure, so that S_OK can only come from the call.
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Mdbs(&hr), "");
    EXPECT_EQ(hr, S_OK);
    // With no preset files each type is unknown, so the answer is number 12 and not an error about
    // the path.
    EXPECT_EQ(ListFailure("700").hr, Hr(12));
}

TEST_F(PresetDefsTest, AnEmptyPresetTableEndsTheBuildAndKeepsWhatWasRead)
{
    // The script creates the tables with their rows and the added statement empties one, so
    // PRESET_DEFS exists but holds nothing.
    dcs_test::RunSql(m_db.File("Presets750.mdb"),
                     dcs_test::ExampleScript("Presets800.sql") + "DELETE FROM PRESET_DEFS;");
    // Although inserted last, this file is read between the other two: the checks below find the
    // presets of Presets700.mdb and none of Presets800.mdb.
    dcs_test::RunSql(m_db.Defs(), "INSERT INTO PRESET_MDBS (path) VALUES ('Presets750.mdb');");
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    const ComError e = ListFailure("700");
    EXPECT_EQ(e.hr, Hr(9));
    EXPECT_EQ(e.Field("Ext. message"), "MDB: " + m_db.Reported("Presets750.mdb") + ", Table: PRESET_DEFS");
    EXPECT_EQ(e.Field("Function"), "CDefsMdb::_ReadMDBs");

    // The first file's presets as read: reading order, no places.
    const std::vector<PresetRow> rows = List("700");
    // 11 and not 13, since two presets of type 700 come from Presets800.mdb. M700.Options.Bits,
    // row 9 in the sorted list, is row 4 here, and the place -1 means that none was assigned.
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0].varName, "M700.Format.Length");
    EXPECT_EQ(rows[4].varName, "M700.Options.Bits");
    for (const PresetRow& r : rows)
        EXPECT_EQ(r.position, -1);
    EXPECT_EQ(ListFailure("800").hr, Hr(12)); // the third file was not read
}

TEST_F(PresetDefsTest, AnUnknownCategoryEndsTheBuild)
{
    dcs_test::RunSql(m_db.File("Presets800.mdb"), "UPDATE PRESET_DEFS SET category_id = 9 WHERE ID = 2;");
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    const ComError e = ListFailure("700");
    EXPECT_EQ(e.hr, Hr(11));
    EXPECT_EQ(e.Field("Ext. message"),
              "Database: '" + m_db.Reported("Presets800.mdb") + "', Category: 9, Variable: 'M800.Format.Height'");
    // Later calls return the lists as they stand.
    EXPECT_EQ(List("700").size(), 13u);
    // Both lists have their full size, so the unknown category was met only after all files had
    // been read.
    EXPECT_EQ(List("800").size(), 3u);
}

TEST_F(PresetDefsTest, ASecondInitReadsTheNewDatabase)
{
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    EXPECT_EQ(List("710").size(), 2u);
    dcs_test::PresetDatabases other;
    // Changed before Init, so that the second database differs from the first: type 710 can now be
    // found only in lists left over from the first Init.
    dcs_test::RunSql(other.File("Presets700.mdb"), "DELETE FROM PRESET_DEFS WHERE machine_type = '710';");
    ASSERT_EQ(Init(other.Defs()), S_OK);
    EXPECT_EQ(ListFailure("710").hr, Hr(12));
    EXPECT_EQ(List("700")[0].mdb, other.Reported("Presets700.mdb"));
}

TEST_F(PresetDefsTest, RelativePathsLeaveTheCurrentDirectoryAlone)
{
    // The project path and the path given to Init are both relative now and depend on the current
    // directory, which is therefore changed back only after the list has been read.
    dcs_test::RunSql(m_db.Defs(), "UPDATE PROJECT SET project_path = '.';");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(m_db.Dir());
    // EXPECT and not ASSERT while the directory is changed: a failed ASSERT would leave the test
    // before the old directory is restored.
    EXPECT_EQ(Init("ZarvoDefs.mdb"), S_OK);
    const std::vector<PresetRow> rows = List("700");
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(m_db.Dir()));
    std::filesystem::current_path(before);
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[0].mdb, m_db.Reported("Presets700.mdb"));
}

TEST_F(PresetDefsTest, ReadsWhileAnotherProcessHasTheDatabasesOpen)
{
    // The other process holds a changed category length and a deletion open. Neither may show
    // here: the places must equal those of the first test, and type 710 must keep its two presets.
    dcs_test::OtherProcessWithDatabase defs(m_db.Defs(), "UPDATE categories SET length = 10 WHERE id = 1");
    dcs_test::OtherProcessWithDatabase presets(m_db.File("Presets700.mdb"),
                                               "DELETE FROM PRESET_DEFS WHERE machine_type = '710'");
    // Both processes must have their databases open before the reading starts, or the test would
    // prove nothing.
    ASSERT_TRUE(defs.Ready());
    ASSERT_TRUE(presets.Ready());
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    EXPECT_EQ(PositionsOf(List("700")), (std::vector<SHORT>{0, 1, 2, 3, 4, 10, 100, 101, 110, 240, 241, 242, 243}));
    EXPECT_EQ(List("710").size(), 2u);
}

TEST_F(PresetDefsTest, TwoCallersOfTheFirstBuildGetTheSameList)
{
    ASSERT_EQ(Init(m_db.Defs()), S_OK);
    // Each thread writes one of the vectors and the test reads them only after both waits, so they
    // need no lock.
    std::vector<SHORT> a, b;
    auto run = [this](std::vector<SHORT>* out) {
        return dcs::win::StartThread("caller", [this, out]() -> DWORD {
            // Each thread has to initialise COM for itself. As it joins the multithreaded
            // apartment, like the fixture, it can use m_pObj without marshalling.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            VARIANT result;
            VariantInit(&result);
            // On failure the vector stays empty, which the checks on size and equality at the end
            // reveal.
            if (m_pObj->GetPresetsList(_bstr_t(u"700"), &result) == S_OK) *out = PositionsOf(RowsOf(result));
            VariantClear(&result);
            CoUninitialize();
            return 0;
        });
    };
    HANDLE t1 = run(&a);
    HANDLE t2 = run(&b);
    // The threads hold pointers to a and b, so both must have ended before the vectors are read or
    // go out of scope.
    WaitForSingleObject(t1, INFINITE);
    WaitForSingleObject(t2, INFINITE);
    CloseHandle(t1);
    CloseHandle(t2);
    EXPECT_EQ(a.size(), 13u);
    EXPECT_EQ(a, b);
}

TEST_F(PresetDefsTest, VersionErrorInfoSupportAndMissingPointers)
{
    BSTR version = nullptr;
    ASSERT_EQ(m_pObj->GetVersion(&version), S_OK);
    const std::string text = dcs::WideToAnsi(version);
    SysFreeString(version);
    const std::size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    const std::size_t second = text.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos);
    // The version text has three lines: the version number, the build time and this fixed ending,
    // which has no line break after it.
    EXPECT_EQ(text.substr(second + 1), "(release, mbcs)");
    const std::string built = text.substr(first + 1, second - first - 1); // "Dec  9 2009, 10:10:40"
    // 11 characters of date, 2 of separator and 8 of time. A day below 10 is padded with a blank,
    // so the length stays the same.
    EXPECT_EQ(built.size(), 21u) << built;
    EXPECT_EQ(built.substr(11, 2), ", ") << built;

    ISupportErrorInfo* pSupport = nullptr;
    ASSERT_EQ(m_pObj->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&pSupport)), S_OK);
    EXPECT_EQ(pSupport->InterfaceSupportsErrorInfo(IID_IPresetDefs), S_OK);
    // Rich error information is promised for IPresetDefs only, not for its base interface.
    EXPECT_EQ(pSupport->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    pSupport->Release();

    // Init was not called here, so E_POINTER also shows that the pointer is checked before the
    // missing definitions, which would give 0x80040201.
    EXPECT_EQ(m_pObj->GetPresetsList(_bstr_t(u"700"), nullptr), E_POINTER);
    EXPECT_EQ(m_pObj->GetListOfPresetMDBs(nullptr), E_POINTER);
    EXPECT_EQ(m_pObj->GetVersion(nullptr), E_POINTER);
}

} // namespace
