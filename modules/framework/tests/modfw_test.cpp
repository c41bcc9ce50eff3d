// The framework of the interface modules on its own: value texts, the array view, the start
// parameters, the INI reader and the module settings, in both builds.
#include "foundation/SafeArrayUtil.h"
#include "foundation/StdText.h"
#include "modules/framework/Ini.h"
#include "modules/framework/ModuleDefs.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/framework/VBInterface.h"
#include "modules/framework/tests/ModuleTestSupport.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

namespace fs = std::filesystem;

// Runs the test as the given build, with default settings, and restores the TCP build.
class BuildScope
{
  public:
    // The build is switched before the defaults are fetched, here and in the destructor, so the
    // settings are always taken while the wanted build is in force. A test that changes a setting
    // must do so after making the scope, or the change is overwritten.
    explicit BuildScope(tagModuleBuild build)
    {
        SetModuleBuild(build);
        ModuleSettings() = DefaultModuleSettings();
    }
    ~BuildScope()
    {
        SetModuleBuild(tagModuleBuild::Tcp);
        ModuleSettings() = DefaultModuleSettings();
    }
};

// Runs the call and gives the error number of the CBasicError it throws, or -1 when it returns
// normally, so a missing error fails the comparison too. An exception of another type passes
// through and fails the test.
LONG ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const CBasicError& e) {
        return e.GetErrorInfo().lErrorNo;
    }
    return -1;
}

// Tag and value are set by hand because the constructor for a double would make a plain number,
// which VariantToString writes differently from a date.
_variant_t Date(double d)
{
    _variant_t v;
    v.vt = VT_DATE;
    v.date = d;
    return v;
}

// Sets the tag alone and no value: the tests that use it only ask whether a type is refused.
_variant_t OfType(VARTYPE vt)
{
    _variant_t v;
    v.vt = vt;
    return v;
}

// A data server's table: `cols` columns (dimension 1) and `rows` rows (dimension 2), each cell
// put where the data server puts it.
_variant_t Table(LONG rows, LONG cols)
{
    // Columns come first in the bounds because they are dimension 1. Both lower bounds are 0, so
    // Table(3, 2) has rows 0..2 and columns 0..1.
    SAFEARRAYBOUND b[2] = {{static_cast<ULONG>(cols), 0}, {static_cast<ULONG>(rows), 0}};
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 2, b);
    for (LONG r = 0; r < rows; ++r)
        for (LONG c = 0; c < cols; ++c) {
            // The value names its place: row 2, column 1 holds 21. That stays unambiguous up to
            // ten columns, and an exchange of row and column shows up in the value.
            _variant_t cell(static_cast<LONG>(r * 10 + c));
            PutSafeArrayElement2D(r, c, v.parray, &cell);
        }
    return v;
}

TEST(ModuleValueText, TcpBuildNumbersDatesAndTypes)
{
    BuildScope scope(tagModuleBuild::Tcp);
    struct Case {
        _variant_t value;
        const char* text;
    };
    // A date counts days, with the time as a fraction: 14:05:09 is 50709 of 86400 seconds, about
    // 0.5869. The small dates 0.5 and 100.0 are written as a time only, even though the second has
    // a whole day part.
    const Case cases[] = {
        {_variant_t(2.5), "2.5"},
        {_variant_t(3.0), "3"},
        {_variant_t(0.1), "0.1"},
        {_variant_t(-0.5), "-0.5"},
        {_variant_t(1e20), "100000000000000000000"},
        {_variant_t(short(-7)), "-7"},
        {_variant_t(LONG(42)), "42"},
        {_variant_t(1.25f), "1.25"},
        // 15 March 2009 14:05:09
        {Date(39887.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0), "15.03.2009 14:05:09"},
        {Date(0.5), "12:00:00"},
        {Date(100.0), "00:00:00"},
        {_variant_t(true), "TRUE"},
        {_variant_t(false), "FALSE"},
        {_variant_t("Text"), "Text"},
        {_variant_t(), ""},
    };
    for (const Case& c : cases) {
        // The old content must be replaced, not appended to. This matters most for the empty
        // variant, whose expected text is empty.
        std::string out = "stale";
        VariantToString(c.value, out);
        EXPECT_EQ(out, c.text) << c.text;
    }
    // With this setting the same 0.5 that gave "12:00:00" above comes out as a number with ten
    // decimals.
    ModuleSettings().bTimeAsDouble = true;
    std::string out;
    VariantToString(Date(0.5), out);
    EXPECT_EQ(out, "0.5000000000");
    for (VARTYPE vt : {VARTYPE(VT_NULL), VARTYPE(VT_I1), VARTYPE(VT_UNKNOWN)})
        EXPECT_EQ(ErrorOf([&] { VariantToString(OfType(vt), out); }), 17) << vt;
}

TEST(ModuleValueText, DdeBuildUsesTheDelimiterAndPrintsDatesAsNumbers)
{
    BuildScope scope(tagModuleBuild::Dde);
    // Only the delimiter differs from the defaults here. The date 0.5 below takes the same path as
    // a number and so shows the comma as well.
    ModuleSettings().cDelimiter = ',';
    std::string out;
    VariantToString(_variant_t(2.5), out);
    EXPECT_EQ(out, "2,5");
    VariantToString(_variant_t(3.0), out);
    EXPECT_EQ(out, "3");
    VariantToString(Date(0.5), out);
    EXPECT_EQ(out, "0,5");
    // The same kinds of refused type as in the TCP build, but reported under 13 instead of 17.
    for (VARTYPE vt : {VARTYPE(VT_NULL), VARTYPE(VT_I1)})
        EXPECT_EQ(ErrorOf([&] { VariantToString(OfType(vt), out); }), 13) << vt;
}

TEST(ModuleValueText, HugeNumbersAreWrittenWhole)
{
    // "%.12lf" of 1e300: 301 digits, the point and 12 zeros, of which only the digits stay.
    const std::string text = NumberText(1e300);
    ASSERT_EQ(text.size(), 301u);
    EXPECT_EQ(text.substr(0, 3), "100");
    // The largest double has 309 digits before the point, and the minus sign makes 310. The next
    // two lines mark the other end: 1e-12 fills the twelfth decimal, while 1e-13 rounds to zeros,
    // which are all cut off.
    EXPECT_EQ(NumberText(-1.7976931348623157e308).size(), 310u);
    EXPECT_EQ(NumberText(0.000000000001), "0.000000000001");
    EXPECT_EQ(NumberText(0.0000000000001), "0");
}

class ArrayViewTest : public ::testing::Test
{
  protected:
    // The text file is copied next to the path of a module that is itself never created:
    // InitFromModulePath is given the path and the language number, and 1033 is also the number in
    // the file's name.
    void SetUp() override
    {
        fs::copy_file(DCS_SOURCE_DIR "/examples/installation/c/ZarvoDcs/ZTcp_1033.txt", dir_ / "ZTcp_1033.txt");
        ASSERT_EQ(text_.InitFromModulePath((dir_ / "ZTcp.so").string(), 1033), S_OK);
    }
    dcs::testkit::TempDir dir_;
    CStdText text_;
};

TEST_F(ArrayViewTest, RowsAreTheSecondDimensionAndCellsReadAsTheDataServerPutThem)
{
    BuildScope scope(tagModuleBuild::Tcp);
    SAFEARRAYBOUND b[2] = {{3, 0}, {1, 0}}; // first dimension 0..2, second 0..0
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, b);
    const C2DimSafeArray wide(psa);
    EXPECT_EQ(wide.GetRows(), 1);
    EXPECT_EQ(wide.GetCols(), 3);
    // The view was built on the raw pointer and the test frees the array itself, so `wide` must
    // not be read from here on.
    SafeArrayDestroy(psa);

    const _variant_t one = Table(1, 1);
    EXPECT_EQ(C2DimSafeArray(one).GetRows(), 1);
    EXPECT_EQ(C2DimSafeArray(one).GetCols(), 1);

    const _variant_t table = Table(3, 2);
    const C2DimSafeArray view(table);
    ASSERT_EQ(view.GetRows(), 3);
    ASSERT_EQ(view.GetCols(), 2);
    _variant_t cell;
    // GetValue takes the row first although rows are the second dimension, so this cell is 2 * 10
    // + 1 = 21.
    view.GetValue(2, 1, &cell);
    EXPECT_EQ(cell.lVal, 21);
    view.GetValue(1, 0, &cell);
    EXPECT_EQ(cell.lVal, 10);
}

TEST_F(ArrayViewTest, OutsideTheBoundsTheRowAndColumnAreNamed)
{
    BuildScope scope(tagModuleBuild::Tcp);
    const _variant_t table = Table(3, 2);
    const C2DimSafeArray view(table);
    _variant_t cell;
    try {
        // Row 3 is the first one past the end (0..2) while column 1 exists, so the error comes
        // from the row alone.
        view.GetValue(3, 1, &cell);
        ADD_FAILURE() << "no error";
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().strExtMsg, "Row 3, column 1: the element does not exist.");
        EXPECT_EQ(e.GetErrorInfo().strFunction, "C2DimSafeArray::GetValue");
        EXPECT_EQ(e.GetErrorInfo().nErrorType, ERRTYPE_COM);
    }
}

TEST(ArrayView, ShapeErrorsByBuild)
{
    SAFEARRAYBOUND one{3, 0};
    SAFEARRAY* vector = SafeArrayCreate(VT_VARIANT, 1, &one);
    struct Case {
        tagModuleBuild build;
        LONG bstr, null, oneDim;
    };
    // Each build has its own numbers for the same three faults: no array at all, a null array and
    // an array of one dimension.
    for (const Case& c : {Case{tagModuleBuild::Tcp, 9, 10, 8}, Case{tagModuleBuild::Dde, 11, 12, 10}}) {
        BuildScope scope(c.build);
        EXPECT_EQ(ErrorOf([] { C2DimSafeArray view(_variant_t("x")); }), c.bstr);
        EXPECT_EQ(ErrorOf([] { C2DimSafeArray view(static_cast<SAFEARRAY*>(nullptr)); }), c.null);
        // The one array serves both passes and is destroyed once after the loop, so a refused view
        // must leave it alone.
        EXPECT_EQ(ErrorOf([&] { C2DimSafeArray view(vector); }), c.oneDim);
    }
    SafeArrayDestroy(vector);
}

// --- start parameters and settings ------------------------------------------------------------

using modtest::StartArray;

TEST(StartParameters, TraceFlagsByBuild)
{
    struct Case {
        short flags;
        LONG dde, tcp;
    };
    // The builds differ in what they turn into 0: DDE drops the negative -3 and keeps 7, TCP keeps
    // -3 and drops 7. The values 0, 1 and 6 pass unchanged in both.
    for (const Case& c : {Case{0, 0, 0}, Case{-3, 0, -3}, Case{7, 7, 0}, Case{6, 6, 6}, Case{1, 1, 1}}) {
        for (tagModuleBuild build : {tagModuleBuild::Dde, tagModuleBuild::Tcp}) {
            BuildScope scope(build);
            // Made anew in each pass, so that a value left by the pass before cannot satisfy the
            // checks.
            tagModuleSettings s;
            ASSERT_TRUE(ReadStartParameters(
                StartArray({_variant_t(short(1031)), _variant_t(c.flags), _variant_t("C:\\Dcs\\ZDas.ini")}), s));
            EXPECT_EQ(s.lTraceFlags, build == tagModuleBuild::Dde ? c.dde : c.tcp) << c.flags;
            EXPECT_EQ(s.lcid, 1031u);
            EXPECT_EQ(s.strIniPath, "C:\\Dcs\\ZDas.ini");
        }
    }
}

TEST(StartParameters, OtherTypesConvertAndWrongOnesAreRefused)
{
    BuildScope scope(tagModuleBuild::Tcp);
    tagModuleSettings s;
    // Elements of other types are converted.
    ASSERT_TRUE(ReadStartParameters(StartArray({_variant_t(1031L), _variant_t("2"), _variant_t("x.ini")}), s));
    EXPECT_EQ(s.lcid, 1031u);
    EXPECT_EQ(s.lTraceFlags, 2);
    // An element that does not convert leaves everything as it was.
    tagModuleSettings untouched;
    EXPECT_FALSE(
        ReadStartParameters(StartArray({_variant_t("abc"), _variant_t(short(2)), _variant_t("x.ini")}), untouched));
    EXPECT_EQ(untouched.lcid, 1033u);
    // The second element was a valid 2, so the 0 shows that a refused call does not store the
    // elements that would have converted.
    EXPECT_EQ(untouched.lTraceFlags, 0);
    // A value that is no array at all is refused with false, unlike the array that is too short
    // below, which throws.
    EXPECT_FALSE(ReadStartParameters(_variant_t(), untouched));
    EXPECT_FALSE(ReadStartParameters(_variant_t("x.ini"), untouched));
    // Fewer than three elements: a COM error.
    EXPECT_THROW(ReadStartParameters(StartArray({_variant_t(short(1033)), _variant_t(short(0))}), untouched),
                 _com_error);
}

class IniTest : public ::testing::Test
{
  protected:
    // Creates missing directories and replaces a file of the same name, which lets the loops below
    // write ZDas.ini again for each case. The stream is a temporary, so the file is closed and
    // complete before the path is returned.
    std::string Write(const std::string& name, const std::string& content)
    {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p.string();
    }
    dcs::testkit::TempDir dir_;
};

TEST_F(IniTest, ThePathEndsInIniFromItsLastDot)
{
    CIni ini;
    EXPECT_EQ(CIni::GetThis(), &ini);
    const std::string file = Write("ZDas.ini", "[ZTCP]\nTCP_Port=1234\n");
    // Before Init a number reads as 0 and GetString leaves the caller's text as it is, so a caller
    // can put its default there first.
    EXPECT_EQ(ini.GetInt("ZTCP", "TCP_Port"), 0) << "no path yet";
    std::string untouched = "keep";
    ini.GetString("ZTCP", "TCP_Port", untouched);
    EXPECT_EQ(untouched, "keep");
    ASSERT_EQ(ini.Init(nullptr, (dir_ / "ZDas.exe").string().c_str()), S_OK);
    EXPECT_EQ(ini.GetPath(), file);
    EXPECT_EQ(ini.GetInt("ZTCP", "TCP_Port"), 1234);

    // The last "." lies in a directory name: the path is cut there.
    Write("conf.ini", "[ZTCP]\nTCP_Port=99\n");
    CIni dotted;
    ASSERT_EQ(dotted.Init(nullptr, (dir_ / "conf.d" / "ZDas").string().c_str()), S_OK);
    // 99 stands only in conf.ini: "conf.d/ZDas" is cut at the dot of "conf.d" and ".ini" is added.
    // The ZDas.ini written earlier would have given 1234.
    EXPECT_EQ(dotted.GetInt("ZTCP", "TCP_Port"), 99);

    CIni bad;
    EXPECT_EQ(bad.Init(nullptr, (dir_ / "nodot").string().c_str()), E_FAIL);
    // This name does have a dot, but no missing.ini was written, so Init fails for want of the
    // file. After both failures the path is still empty.
    EXPECT_EQ(bad.Init(nullptr, (dir_ / "missing.txt").string().c_str()), E_FAIL);
    EXPECT_TRUE(bad.GetPath().empty());
}

TEST_F(IniTest, SettingsOutOfRangeKeepTheirDefaults)
{
    struct Case {
        tagModuleBuild build;
        const char* section;
        std::function<void(const tagModuleSettings&)> check;
    };
    // The cases sit on both sides of each limit. Characters 0 and 255 are refused, 1 and 254
    // taken; ports 0 and 16000 are refused, 15999 taken; the DDE time-out 100 is refused and 101
    // taken.
    const Case cases[] = {
        {tagModuleBuild::Tcp, "ErrorChar=0\nEndChar=255\nTCP_Port=16000\nTimeOut=100\n",
         [](const tagModuleSettings& s) {
             EXPECT_EQ(s.nErrorChar, 233);
             EXPECT_EQ(s.nEndChar, 234);
             EXPECT_EQ(s.wTcpPort, 2000);
             EXPECT_EQ(s.lTimeOut, 0);
             EXPECT_FALSE(s.bTimeAsDouble);
         }},
        {tagModuleBuild::Tcp, "ErrorChar=255\nTCP_Port=0\n",
         [](const tagModuleSettings& s) {
             EXPECT_EQ(s.nErrorChar, 233);
             EXPECT_EQ(s.wTcpPort, 2000);
         }},
        {tagModuleBuild::Tcp, "ErrorChar=1\nEndChar=254\nTCP_Port=15999\nTimeOut=70000\nTimeAsDouble=5\n",
         [](const tagModuleSettings& s) {
             EXPECT_EQ(s.nErrorChar, 1);
             EXPECT_EQ(s.nEndChar, 254);
             EXPECT_EQ(s.wTcpPort, 15999);
             // 70000 does not fit in 16 bits and wraps to 70000 - 65536 = 4464.
             EXPECT_EQ(s.lTimeOut, static_cast<SHORT>(70000)) << "kept as a 16-bit value";
             EXPECT_TRUE(s.bTimeAsDouble);
         }},
        {tagModuleBuild::Dde, "TimeOut=100\nErrorChar=255\nDelimiter=\n",
         [](const tagModuleSettings& s) {
             EXPECT_EQ(s.lTimeOut, 5000);
             EXPECT_EQ(s.nErrorChar, 233);
             EXPECT_EQ(s.cDelimiter, '.');
         }},
        {tagModuleBuild::Dde, "TimeOut=101\nDelimiter=ab\n",
         [](const tagModuleSettings& s) {
             EXPECT_EQ(s.lTimeOut, 101);
             EXPECT_EQ(s.cDelimiter, 'a');
         }},
    };
    for (const Case& c : cases) {
        BuildScope scope(c.build);
        // Each build reads its own section, so the text of a case must stand under the matching
        // name to be found.
        const std::string name = c.build == tagModuleBuild::Dde ? "ZDDE" : "ZTCP";
        Write("ZDas.ini", "[" + name + "]\n" + c.section);
        CIni ini;
        ASSERT_EQ(ini.Init(nullptr, (dir_ / "ZDas.ini").string().c_str()), S_OK);
        // ReadModuleSection changes only what it accepts, so the defaults have to be in place
        // before the call for a refused entry to keep them.
        tagModuleSettings s = DefaultModuleSettings();
        ReadModuleSection(ini, s);
        SCOPED_TRACE(c.section);
        c.check(s);
    }
}

TEST_F(IniTest, ATcpPortThatIsNotAPortIsNamedAndTheFallbackKept)
{
    BuildScope scope(tagModuleBuild::Tcp);
    // The complaint names the port really in use at its end, which is the fallback 2000 for most
    // refused entries. A missing or empty entry keeps 2000 without complaint, and blanks around a
    // good number are accepted.
    struct Case {
        const char* entry; // the line of the section; empty: none
        WORD port;
        const char* complaint; // empty: none
    } cases[] = {
        {"", 2000, ""},
        {"TCP_Port=2100", 2100, ""},
        {"TCP_Port= 15999 ", 15999, ""},
        {"TCP_Port=", 2000, ""},
        {"TCP_Port=http", 2000, "[ZTCP] TCP_Port=http is not a port from 1 to 15999; the server listens on port 2000."},
        {"TCP_Port=0", 2000, "[ZTCP] TCP_Port=0 is not a port from 1 to 15999; the server listens on port 2000."},
        {"TCP_Port=16000", 2000,
         "[ZTCP] TCP_Port=16000 is not a port from 1 to 15999; the server listens on port 2000."},
        {"TCP_Port=-2100", 2000,
         "[ZTCP] TCP_Port=-2100 is not a port from 1 to 15999; the server listens on port 2000."},
        // The 16-bit reading stays as it was; the value is named all the same.
        {"TCP_Port=2100x", 2100,
         "[ZTCP] TCP_Port=2100x is not a port from 1 to 15999; the server listens on port 2100."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Write("ZDas.ini", std::string("[ZTCP]\n") + c.entry + "\n");
        CIni ini;
        ASSERT_EQ(ini.Init(nullptr, (dir_ / "ZDas.ini").string().c_str()), S_OK);
        tagModuleSettings s = DefaultModuleSettings();
        const std::vector<std::string> unusable = ReadModuleSection(ini, s);
        EXPECT_EQ(s.wTcpPort, c.port);
        EXPECT_EQ(unusable, *c.complaint ? std::vector<std::string>{c.complaint} : std::vector<std::string>{});
    }
}

// --- the data server's object -------------------------------------------------------------------

class Watcher : public CBasicVBInterface
{
  public:
    // The sink is detached while this class is still whole. Left to the base destructor, an event
    // could arrive when the counters and overrides here are already gone.
    ~Watcher() override { DetachSink(); }
    void OnNewData() override { ++newData; }
    void OnNewLinkStatus(bool bActive) override { lastStatus = bActive ? 1 : 0; }
    // The status starts at -1, so "never called" can be told from an inactive link, which stores
    // 0.
    std::atomic<int> newData{0}, lastStatus{-1};
};

class VBInterfaceTest : public ::testing::Test
{
  protected:
    // scope_ takes data_ and is declared after it, and com_ stands before both. COM is therefore
    // initialised first and released last, after the fake server and its scope have gone.
    VBInterfaceTest() : scope_(data_) {}
    dcs::testkit::ComScope com_;
    modtest::FakeDataServer data_;
    modtest::FakeDataServerScope scope_;
};

TEST_F(VBInterfaceTest, EventsReachTheOwnerWhileItLivesAndTheObjectGoesWithIt)
{
    ASSERT_EQ(scope_.Result(), S_OK);
    {
        Watcher w;
        ASSERT_NE(w.GetCookie(), 0u);
        EXPECT_EQ(data_.alive.load(), 1);
        // The cast holds only because the fake server hands out FakeVBCom objects. Sinks are
        // called on the firing thread, so the counter can be read straight afterwards.
        static_cast<modtest::FakeVBCom*>(w.GetVBObj())->FireNewData();
        EXPECT_EQ(w.newData.load(), 1);
    }
    EXPECT_EQ(data_.alive.load(), 0) << "unadvised and released";
}

TEST_F(VBInterfaceTest, FailuresCarryTheWrapperAndTheAddressByBuild)
{
    data_.Fail("M1!X", E_INVALIDARG);
    for (tagModuleBuild build : {tagModuleBuild::Tcp, tagModuleBuild::Dde}) {
        BuildScope scope(build);
        StdVBObj vb;
        _variant_t v;
        try {
            vb.GetData("M1!X", &v, 100, false);
            ADD_FAILURE();
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().strFunction, "CBasicVBInterface::GetData");
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, E_INVALIDARG);
            // Only the DDE build puts the address into the error; the TCP build leaves that text
            // empty.
            EXPECT_EQ(e.GetErrorInfo().strExtMsg, build == tagModuleBuild::Dde ? "M1!X" : "");
        }
        try {
            vb.SendData("M1!X", _variant_t(1.0), 100);
            ADD_FAILURE();
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().strFunction, "CBasicVBInterface::SendData");
        }
    }
    // From here on the fake refuses to create objects, so the failure must already come out of the
    // constructor, under the constructor's name.
    data_.refuse = true;
    try {
        StdVBObj vb;
        ADD_FAILURE();
    } catch (const CBasicError& e) {
        EXPECT_EQ(e.GetErrorInfo().strFunction, "CBasicVBInterface::CBasicVBInterface");
        EXPECT_EQ(e.GetErrorInfo().lErrorNo, REGDB_E_CLASSNOTREG);
    }
    // Neither the objects of the two passes nor the refused one may remain counted.
    EXPECT_EQ(data_.alive.load(), 0);
}

} // namespace
