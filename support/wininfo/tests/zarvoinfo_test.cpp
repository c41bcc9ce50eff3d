// ZarvoInfo as an in-process server: registration, creation by ProgID, StringConversion and the
// non-window methods of WinInfo.
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"
#include "support/common/CodePageTable.h"
#include "support/wininfo/ZarvoInfo.h"

#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/win/Messages.h"
#include "platform/win/Registry.h"
#include "platform/win/VersionInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

// Exercises the server through its COM interfaces and checks the results it returns and the
// changes it makes to the registry, files, environment and file times. The library and its
// registration are shared by the tests of this process, so a test that unregisters has to register
// again. Each test enters an apartment through the fixture, gets its object by ProgID from Create
// and holds it in a Ptr local, which releases it before the fixture leaves the apartment. Small
// helpers turn BSTRs, VARIANTs and the thread's error object into plain strings for comparison.
DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using dcs::testkit::TempDir;

// The library, loaded and registered once for the test program.
dcs::testkit::InprocServer& Library()
{
    // Built on the first call and deliberately never deleted, so no static destructor unloads the
    // library at exit while something may still refer to it.
    static auto* server = new dcs::testkit::InprocServer(ZARVOINFO_LIBRARY);
    return *server;
}

class ZarvoInfoTest : public ::testing::Test
{
  protected:
    // A fatal failure here keeps the test body from running, so no test works with an unregistered
    // library or without COM. The apartment is already entered at this point, because com_ is
    // constructed before SetUp is called.
    void SetUp() override
    {
        ASSERT_EQ(Library().Registered(), S_OK) << Library().Error();
        ASSERT_TRUE(SUCCEEDED(com_.Result()));
    }

    // Looks up the CLSID for the ProgID in the registry, then creates the object in-process and
    // asks directly for Itf. The caller owns the returned reference, normally by wrapping it in a
    // Ptr. The checks are EXPECTs because an ASSERT only compiles in a function returning void;
    // after a failure the result may be null, so callers test it before use.
    template <class Itf> Itf* Create(const char* progId)
    {
        CLSID clsid{};
        std::u16string name = dcs::AnsiToWide(progId);
        EXPECT_EQ(CLSIDFromProgID(name.c_str(), &clsid), S_OK) << progId;
        Itf* p = nullptr;
        const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, dcs::IidOf<Itf>::value,
                                            reinterpret_cast<void**>(&p));
        EXPECT_EQ(hr, S_OK) << progId;
        EXPECT_NE(p, nullptr) << progId << " hr " << std::hex << hr;
        return p;
    }

    // An apartment of its own: the classes are apartment-threaded and are called directly.
    dcs::testkit::ComScope com_{COINIT_APARTMENTTHREADED};
};

// Gives back the single reference that Create handed out, instead of deleting the object. It works
// for every interface type because the pointer converts to IUnknown.
struct ReleaseDeleter {
    void operator()(IUnknown* p) const
    {
        if (p) p->Release();
    }
};
template <class T> using Ptr = std::unique_ptr<T, ReleaseDeleter>;

// GetErrorInfo hands over the calling thread's error object and clears it, so this must be called
// right after the failing method, and a second call finds nothing. Without an error object the
// result is empty.
std::string ErrorDescription()
{
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return {};
    BSTR text = nullptr;
    info->GetDescription(&text);
    // The text is copied before the BSTR is freed; a null description becomes an empty string.
    std::string result = text ? dcs::WideToAnsi(std::u16string_view(text)) : std::string();
    SysFreeString(text);
    info->Release();
    return result;
}

// Allocates by length, so embedded zeros survive: the three characters A, zero, B stay three. The
// false makes the _bstr_t take over the allocated string without copying it, and it frees it
// later.
_bstr_t Bstr(const std::u16string& s)
{
    return _bstr_t(SysAllocStringLen(s.data(), static_cast<UINT>(s.size())), false);
}

// Reads the length from the BSTR itself, so text behind an embedded zero would show up in a
// comparison. Another type or a null BSTR gives the marker text, so an expected empty result also
// proves that a real string came back.
std::u16string Text(const VARIANT& v)
{
    return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"<not a string>";
}

// A byte string as a script holds it: each character one byte.
_variant_t ByteString(std::initializer_list<unsigned char> bytes)
{
    std::u16string s;
    // The bytes are unsigned, so 0xC0 becomes the character U+00C0 and is not sign-extended to
    // 0xFFC0.
    for (unsigned char b : bytes)
        s.push_back(static_cast<char16_t>(b));
    return _variant_t(s.c_str());
}

// Binary mode keeps line ends as they are on disk, which the comparison of the two INI files
// relies on. A file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// --- registration -------------------------------------------------------------------------------

TEST_F(ZarvoInfoTest, RegistrationWritesBothClassesTheLibraryAndTheCodePagesAndKeepsTheTableOnRemoval)
{
    // What registration has to leave behind for one class. The CurVer entry under viProgId must
    // lead to progId, and programmable says whether the class key has a Programmable subkey.
    struct Case {
        const char* progId;
        const char* viProgId;
        CLSID clsid;
        const char* description;
        bool programmable;
    };
    const Case cases[] = {
        {"ZarvoInfo.WinInfo.1", "ZarvoInfo.WinInfo", CLSID_WinInfo, "WinInfo Class", false},
        {"ZarvoInfo.StringConversion.1", "ZarvoInfo.StringConversion", CLSID_StringConversion, "StringConversion Class",
         true},
    };
    const std::string libid = GuidToString(LIBID_ZARVOINFOLib);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progId);
        const std::string key = "CLSID\\" + GuidToString(c.clsid);
        std::string value;
        ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, key, "", value));
        EXPECT_EQ(value, c.description);
        ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel", value));
        EXPECT_EQ(value, "Apartment");
        ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, key + "\\TypeLib", "", value));
        EXPECT_EQ(value, libid);
        ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, std::string(c.viProgId) + "\\CurVer", "", value));
        EXPECT_EQ(value, c.progId);
        // Only the presence of the subkey counts. The handle stays null when the open fails, so it
        // is closed only after a successful open.
        HKEY h = nullptr;
        const bool programmable =
            RegOpenKeyExA(HKEY_CLASSES_ROOT, (key + "\\Programmable").c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS;
        if (h) RegCloseKey(h);
        EXPECT_EQ(programmable, c.programmable);
        // Both ProgIDs create the class.
        for (const char* name : {c.progId, c.viProgId}) {
            Ptr<IDispatch> obj(Create<IDispatch>(name));
            EXPECT_NE(obj, nullptr) << name;
        }
    }
    for (const char* name : {"FileVersion", "ProductVersion"})
        EXPECT_EQ(dcs::win::QueryVersionString(ZARVOINFO_LIBRARY, name).value_or(""), "1, 0, 11, 0") << name;
    std::string value;
    ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "TypeLib\\" + libid + "\\1.0", "", value));
    EXPECT_EQ(value, "ZarvoInfo 1.0 Typbibliothek");
    ASSERT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages", "1049", value));
    EXPECT_EQ(value, "1251");

    using EntryPoint = HRESULT (*)();
    // The entry points are fetched from the already loaded library and called directly, which lets
    // the test remove and restore the registration in the middle of the run.
    auto unregister = reinterpret_cast<EntryPoint>(Library().Symbol("DllUnregisterServer"));
    auto reregister = reinterpret_cast<EntryPoint>(Library().Symbol("DllRegisterServer"));
    ASSERT_EQ(unregister(), S_OK);
    EXPECT_FALSE(RegReadString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(CLSID_WinInfo), "", value));
    EXPECT_FALSE(RegReadString(HKEY_CLASSES_ROOT, "TypeLib\\" + libid + "\\1.0", "", value));
    // The code page table is the one thing that has to outlive the removal, while the class and
    // type library keys are gone.
    EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages", "1049", value));
    // Tests that run later in this process find their classes through these registry entries, so
    // the registration has to be restored before this one ends.
    ASSERT_EQ(reregister(), S_OK);
}

TEST_F(ZarvoInfoTest, StringConversionMayBeAggregatedWinInfoMayNot)
{
    // A minimal controlling object on the stack. Its counts are constants because its lifetime is
    // the scope of the test and not a reference count, so it must outlive the inner object.
    struct Outer : IUnknown {
        HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG AddRef() override { return 2; }
        ULONG Release() override { return 1; }
    } outer;
    IUnknown* inner = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StringConversion, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
              S_OK);
    ASSERT_NE(inner, nullptr);
    // Aggregation requires asking for IID_IUnknown, which yields the inner object's own IUnknown.
    // This Release therefore ends the inner object and is not forwarded to outer.
    inner->Release();
    EXPECT_EQ(
        CoCreateInstance(CLSID_WinInfo, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&inner)),
        CLASS_E_NOAGGREGATION);
}

// --- StringConversion ---------------------------------------------------------------------------

TEST_F(ZarvoInfoTest, GetCodePageFromTheBuiltInPairsAndFromTheRegistryAfterOneReload)
{
    Ptr<IStringConversion> conv(Create<IStringConversion>("ZarvoInfo.StringConversion"));
    ASSERT_NE(conv, nullptr);
    const std::pair<LONG, LONG> cases[] = {{1049, 1251}, {1041, 932}, {1031, 1252}, {0, 1252}, {4242, 1252}};
    for (const auto& [lcid, codePage] : cases) {
        // Minus one matches none of the expected code pages, so a call that returns S_OK without
        // writing its result fails.
        LONG got = -1;
        EXPECT_EQ(conv->GetCodePage(lcid, &got), S_OK) << lcid;
        EXPECT_EQ(got, codePage) << lcid;
    }
    EXPECT_EQ(conv->GetCodePage(1049, nullptr), E_POINTER);
    // Added to the registry table after the library loaded: found after one reload.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages", "5555", "1257"));
    LONG got = -1;
    EXPECT_EQ(conv->GetCodePage(5555, &got), S_OK);
    EXPECT_EQ(got, 1257);
}

TEST_F(ZarvoInfoTest, MultiByteToWideCharTurnsTheBytesOfACodePageIntoText)
{
    Ptr<IStringConversion> conv(Create<IStringConversion>("ZarvoInfo.StringConversion.1"));
    ASSERT_NE(conv, nullptr);
    // The input is a variant and not a byte list because a number is passed as well: 12 has to
    // arrive as the text "12" with length 2.
    struct Case {
        LONG codePage;
        _variant_t bytes;
        std::u16string text;
        LONG length;
    };
    const Case cases[] = {
        {1251, ByteString({0xC0, 0xC1, 0xC2}), u"АБВ", 3},
        {0, ByteString({0x80, 0x41}), u"€A", 2},         // code page 0 is 1252
        {1252, ByteString({0xE4, 0xDF}), u"äß", 2},      // bytes above 0x7F pass the boundary one to one
        {1251, ByteString({0xC0, 0x00, 0xC1}), u"А", 1}, // the bytes end at their first zero
        {1251, _variant_t(u""), u"", 0},
        {1252, _variant_t(12), u"12", 2},    // not a string: the standard conversion
        {77777, ByteString({0x41}), u"", 0}, // an unknown code page converts nothing
    };
    for (const Case& c : cases) {
        // Both results start with stale values, so every case must overwrite them, even those that
        // convert nothing: the unknown code page 77777 has to turn "old" into an empty string and
        // -1 into 0.
        _variant_t wide(u"old");
        LONG length = -1;
        EXPECT_EQ(conv->MultiByteToWideChar(c.codePage, c.bytes, &wide, &length), S_OK);
        EXPECT_EQ(Text(wide), c.text) << c.codePage;
        EXPECT_EQ(length, c.length) << c.codePage;
    }
    _variant_t wide;
    LONG length = 0;
    // Each result pointer is required on its own; leaving out either one gives E_POINTER.
    EXPECT_EQ(conv->MultiByteToWideChar(1251, ByteString({0x41}), nullptr, &length), E_POINTER);
    EXPECT_EQ(conv->MultiByteToWideChar(1251, ByteString({0x41}), &wide, nullptr), E_POINTER);
}

TEST_F(ZarvoInfoTest, WideCharToMultiByteGivesTheBytesBackAndLeavesResultsOfEmptyTextAlone)
{
    Ptr<IStringConversion> conv(Create<IStringConversion>("ZarvoInfo.StringConversion.1"));
    ASSERT_NE(conv, nullptr);
    {
        _variant_t bytes(7); // not a string: cleared before it is written
        LONG length = -1;
        EXPECT_EQ(conv->WideCharToMultiByte(1251, _variant_t(u"АБВ"), &bytes, &length), S_OK);
        EXPECT_EQ(bytes.vt, VT_BSTR);
        // The result is a string with one character per byte: the letter А is byte 0xC0 in code
        // page 1251 and comes back as U+00C0.
        EXPECT_EQ(Text(bytes), std::u16string({0xC0, 0xC1, 0xC2}));
        EXPECT_EQ(length, 3);
        // And back to the same text.
        _variant_t text;
        // The returned variant goes back in unchanged, which shows that both directions use the
        // same form for byte strings.
        EXPECT_EQ(conv->MultiByteToWideChar(1251, bytes, &text, &length), S_OK);
        EXPECT_EQ(Text(text), u"АБВ");
    }
    {
        // The byte result stops at a zero; the count holds everything converted.
        _variant_t bytes;
        LONG length = -1;
        // The explicit count of 3 is needed, since the constructor without it would stop at the
        // zero and leave just "A".
        const std::u16string withZero(u"A\0B", 3);
        EXPECT_EQ(conv->WideCharToMultiByte(1252, _variant_t(Bstr(withZero)), &bytes, &length), S_OK);
        EXPECT_EQ(Text(bytes), u"A");
        EXPECT_EQ(length, 3);
    }
    {
        _variant_t bytes;
        LONG length = -1;
        // A number is converted to text first, so 12 gives the two characters 1 and 2 and a count
        // of 2.
        EXPECT_EQ(conv->WideCharToMultiByte(0, _variant_t(12), &bytes, &length), S_OK);
        EXPECT_EQ(Text(bytes), u"12");
        EXPECT_EQ(length, 2);
    }
    {
        // The bytes a code page needs per character decide the room: three or four bytes of
        // UTF-8 for one or two characters, two of a double-byte code page.
        struct WideCase {
            LONG codePage;
            std::u16string text;
            std::u16string bytes;
        };
        // Expected counts come from the byte lists: three euro signs take 3 bytes each, making 9.
        // A followed by the emoji is three UTF-16 units, since the emoji is a surrogate pair, but
        // 1 + 4 = 5 bytes. In code page 932 the two characters take 2 bytes each, making 4.
        const WideCase wideCases[] = {
            {65001, u"€€€", {0xE2, 0x82, 0xAC, 0xE2, 0x82, 0xAC, 0xE2, 0x82, 0xAC}},
            {65001, u"日本", {0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC}},
            {65001, u"A\U0001F600", {0x41, 0xF0, 0x9F, 0x98, 0x80}},
            {932, u"日本", {0x93, 0xFA, 0x96, 0x7B}},
        };
        for (const WideCase& c : wideCases) {
            _variant_t bytes;
            LONG length = -1;
            EXPECT_EQ(conv->WideCharToMultiByte(c.codePage, _variant_t(Bstr(c.text)), &bytes, &length), S_OK);
            EXPECT_EQ(Text(bytes), c.bytes) << c.codePage;
            EXPECT_EQ(length, static_cast<LONG>(c.bytes.size())) << c.codePage;
        }
    }
    {
        // Both results are preset so that leaving them alone can be told apart from clearing them.
        // Empty text succeeds and writes neither, unlike MultiByteToWideChar, which resets both.
        _variant_t bytes(u"kept");
        LONG length = 42;
        EXPECT_EQ(conv->WideCharToMultiByte(1251, _variant_t(u""), &bytes, &length), S_OK);
        EXPECT_EQ(Text(bytes), u"kept");
        EXPECT_EQ(length, 42);
    }
    {
        // A variant that does not convert to a string: that HRESULT with the system's text.
        VARIANT unknown{};
        unknown.vt = VT_UNKNOWN;
        unknown.punkVal = nullptr;
        _variant_t bytes;
        LONG length = 0;
        const HRESULT hr = conv->WideCharToMultiByte(1251, unknown, &bytes, &length);
        // No particular failure code is demanded; the description must match the system's text for
        // whichever code was returned.
        EXPECT_TRUE(FAILED(hr));
        EXPECT_EQ(ErrorDescription(), _com_error(hr).ErrorMessage());
    }
}

// --- WinInfo without windows --------------------------------------------------------------------

TEST_F(ZarvoInfoTest, IniSectionsAndStringsRoundTripThroughTheProfileFunctions)
{
    Ptr<IWinInfo> info(Create<IWinInfo>("ZarvoInfo.WinInfo"));
    ASSERT_NE(info, nullptr);
    TempDir dir;
    const std::string lf = (dir / "lf.ini").string();
    const std::string crlf = (dir / "crlf.ini").string();
    const std::u16string lfW = dcs::AnsiToWide(lf), crlfW = dcs::AnsiToWide(crlf);
    EXPECT_EQ(info->SetIniSection(Bstr(u"S"), Bstr(lfW), Bstr(u"a=1\nb=2")), S_OK);
    EXPECT_EQ(info->SetIniSection(Bstr(u"S"), Bstr(crlfW), Bstr(u"a=1\r\nb=2")), S_OK);
    // The separators LF and CRLF have to produce byte-identical files.
    EXPECT_EQ(ReadFile(lf), ReadFile(crlf));

    // The variants start with the wrong types, a string for the length and a number for the text,
    // so the getter has to replace the type as well as the value.
    _variant_t length(u"old, not a number"), text(99);
    EXPECT_EQ(info->GetIniSection(Bstr(u"S"), Bstr(lfW), &length, &text), S_OK);
    EXPECT_EQ(Text(text), u"a=1\nb=2\n");
    EXPECT_EQ(length.vt, VT_I4);
    // The getter ends each entry with a line feed, including the last, although the text written
    // had none there. "a=1" and "b=2" plus one line feed each make 4 + 4 = 8 characters.
    EXPECT_EQ(length.lVal, 8);

    // Adds a third key to the section written above; the Python check further down expects all
    // three together.
    EXPECT_EQ(info->SetIniString(Bstr(u"S"), Bstr(u"c"), Bstr(lfW), Bstr(u"drei")), S_OK);
    EXPECT_EQ(info->GetIniString(Bstr(u"S"), Bstr(u"c"), Bstr(lfW), &length, &text), S_OK);
    EXPECT_EQ(Text(text), u"drei");
    EXPECT_EQ(length.lVal, 4);
    // A missing key is no error: the call succeeds with empty text and length 0, replacing the
    // "drei" and 4 of the previous call.
    EXPECT_EQ(info->GetIniString(Bstr(u"S"), Bstr(u"missing"), Bstr(lfW), &length, &text), S_OK);
    EXPECT_EQ(Text(text), u"");
    EXPECT_EQ(length.lVal, 0);
    EXPECT_EQ(info->GetIniString(Bstr(u"S"), Bstr(u"c"), Bstr(lfW), nullptr, &text), E_POINTER);
    EXPECT_EQ(info->GetIniSection(Bstr(u"S"), Bstr(lfW), &length, nullptr), E_POINTER);
    // A folder that does not exist: the writer fails.
    const std::u16string bad = dcs::AnsiToWide((dir / "no/such/dir/x.ini").string());
    EXPECT_EQ(info->SetIniString(Bstr(u"S"), Bstr(u"c"), Bstr(bad), Bstr(u"1")), E_FAIL);
    EXPECT_EQ(info->SetIniSection(Bstr(u"S"), Bstr(bad), Bstr(u"a=1")), E_FAIL);

    // Python's configparser reads what was written.
    const auto run = dcs::testkit::RunPython("import configparser, sys\n"
                                             "c = configparser.ConfigParser()\n"
                                             "c.read(sys.argv[1])\n"
                                             "print(c['S']['a'], c['S']['b'], c['S']['c'])\n",
                                             {lf});
    // This check has to come before the section is removed below. Python's print joins the three
    // values with blanks, hence "1 2 drei".
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "1 2 drei\n");

    // An empty text hands the section writer no data: the section goes.
    EXPECT_EQ(info->SetIniSection(Bstr(u"S"), Bstr(lfW), Bstr(u"")), S_OK);
    // Reading a section that is gone succeeds too, with empty text and length 0.
    EXPECT_EQ(info->GetIniSection(Bstr(u"S"), Bstr(lfW), &length, &text), S_OK);
    EXPECT_EQ(Text(text), u"");
    EXPECT_EQ(length.lVal, 0);
}

TEST_F(ZarvoInfoTest, SetEnvironmentChangesThisProcessAndAnEmptyValueRemoves)
{
    Ptr<IWinInfo> info(Create<IWinInfo>("ZarvoInfo.WinInfo.1"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->SetEnvironment(Bstr(u"ZARVOINFO_TEST_VAR"), Bstr(u"eins")), S_OK);
    // The library runs in this process, so its change is visible to getenv here. The variable is
    // looked up again after each change because a pointer from getenv may not survive one.
    ASSERT_NE(std::getenv("ZARVOINFO_TEST_VAR"), nullptr);
    EXPECT_STREQ(std::getenv("ZARVOINFO_TEST_VAR"), "eins");
    EXPECT_EQ(info->SetEnvironment(Bstr(u"ZARVOINFO_TEST_VAR"), Bstr(u"")), S_OK);
    EXPECT_EQ(std::getenv("ZARVOINFO_TEST_VAR"), nullptr);
    // A null BSTR is refused for the name and for the value. This differs from the empty value
    // above, which removes the variable, although COM code often treats null and empty BSTRs
    // alike.
    EXPECT_EQ(info->SetEnvironment(nullptr, Bstr(u"x")), E_INVALIDARG);
    EXPECT_EQ(info->SetEnvironment(Bstr(u"ZARVOINFO_TEST_VAR"), nullptr), E_INVALIDARG);
}

TEST_F(ZarvoInfoTest, GetProcessListHoldsThisProcessWithItsProgramName)
{
    Ptr<IWinInfo> info(Create<IWinInfo>("ZarvoInfo.WinInfo.1"));
    ASSERT_NE(info, nullptr);
    _variant_t list;
    ASSERT_EQ(info->GetProcessList(&list), S_OK);
    // The list is a two-dimensional array of variants. The first index picks the field, 0 for the
    // program name and 1 for the process id, and the second picks the process.
    ASSERT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(SafeArrayGetDim(list.parray), 2u);
    // With -1 as the start, a bound that could not be read leaves the loop without a pass, and the
    // test fails because the process was not found.
    LONG upper0 = -1, upper1 = -1;
    // SafeArrayGetUBound counts dimensions from 1, unlike the element indexes below. An upper
    // bound of 1 in the first dimension means two fields.
    SafeArrayGetUBound(list.parray, 1, &upper0);
    SafeArrayGetUBound(list.parray, 2, &upper1);
    EXPECT_EQ(upper0, 1);
    bool found = false;
    for (LONG i = 0; i <= upper1; ++i) {
        LONG index[2] = {1, i};
        _variant_t pid;
        ASSERT_EQ(SafeArrayGetElement(list.parray, index, &pid), S_OK);
        ASSERT_EQ(pid.vt, VT_I4);
        if (pid.lVal != static_cast<LONG>(getpid())) continue;
        index[0] = 0;
        _variant_t name;
        ASSERT_EQ(SafeArrayGetElement(list.parray, index, &name), S_OK);
        // The name carries no folder and has to equal the file name of this test program, so
        // renaming the program means changing this line.
        EXPECT_EQ(Text(name), u"dcs_wininfo_tests");
        found = true;
    }
    EXPECT_TRUE(found);
}

TEST_F(ZarvoInfoTest, SetNewFileTimeSetsTheModificationTimeOfALocalDate)
{
    Ptr<IWinInfo> info(Create<IWinInfo>("ZarvoInfo.WinInfo.1"));
    ASSERT_NE(info, nullptr);
    TempDir dir;
    const std::string file = (dir / "stamp.txt").string();
    std::ofstream(file) << "x";
    const std::u16string fileW = dcs::AnsiToWide(file);

    // 2024-03-15 13:45:30 local time.
    SYSTEMTIME st{};
    st.wYear = 2024;
    st.wMonth = 3;
    st.wDay = 15;
    st.wHour = 13;
    st.wMinute = 45;
    st.wSecond = 30;
    DATE date = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
    EXPECT_EQ(info->SetNewFileTime(Bstr(fileW), _variant_t(date, VT_DATE)), S_OK);
    struct stat s {
    };
    ASSERT_EQ(stat(file.c_str(), &s), 0);
    struct tm local {
    };
    // A DATE carries no time zone and the method reads it as local time. Converting the file's
    // time back to local time keeps the check independent of the machine's zone.
    localtime_r(&s.st_mtime, &local);
    // The tm structure counts years from 1900 and months from 0, hence the two corrections.
    EXPECT_EQ(local.tm_year + 1900, 2024);
    EXPECT_EQ(local.tm_mon + 1, 3);
    EXPECT_EQ(local.tm_mday, 15);
    EXPECT_EQ(local.tm_hour, 13);
    EXPECT_EQ(local.tm_min, 45);
    EXPECT_EQ(local.tm_sec, 30);
    // The access time is set along with the modification time.
    EXPECT_EQ(s.st_atime, s.st_mtime);

    // A date by reference counts as the date.
    VARIANT inner = _variant_t(date + 1, VT_DATE);
    VARIANT ref{};
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &inner;
    EXPECT_EQ(info->SetNewFileTime(Bstr(fileW), ref), S_OK);
    ASSERT_EQ(stat(file.c_str(), &s), 0);
    localtime_r(&s.st_mtime, &local);
    EXPECT_EQ(local.tm_mday, 16);

    // Text is not converted, even when it looks like a date; the variant has to hold or refer to a
    // real date.
    EXPECT_EQ(info->SetNewFileTime(Bstr(fileW), _variant_t(u"2024-03-15")), E_INVALIDARG);
    EXPECT_EQ(info->SetNewFileTime(nullptr, _variant_t(date, VT_DATE)), E_INVALIDARG);
    const std::u16string missing = dcs::AnsiToWide((dir / "missing.txt").string());
    EXPECT_EQ(info->SetNewFileTime(Bstr(missing), _variant_t(date, VT_DATE)), E_FAIL);
    EXPECT_EQ(ErrorDescription(), "The system cannot find the file specified.");
}

TEST_F(ZarvoInfoTest, CloseApplicationRefusesShortNamesAndUnknownMessagesBeforePostingAnything)
{
    Ptr<IWinInfo> info(Create<IWinInfo>("ZarvoInfo.WinInfo.1"));
    ASSERT_NE(info, nullptr);
    // The name is four characters long but only two without its blanks, so blanks at the ends do
    // not count towards the minimum of three. The refusal is the same with and without a window
    // handle.
    for (const LONG hWnd : {0, 0x10001}) {
        EXPECT_EQ(info->CloseApplication(Bstr(u" ab "), mWM_CLOSE, hWnd, 0), static_cast<HRESULT>(0x80040203));
        EXPECT_EQ(ErrorDescription(), "The window name has to have at least 3 characters.");
    }
    // "abc" just meets the minimum length, so here it is the message number 3 that is refused.
    EXPECT_EQ(info->CloseApplication(Bstr(u"abc"), static_cast<enWM>(3), 0x10001, 0), E_INVALIDARG);
    // A handle that is no window of the desktop's list (a message window of this process) is
    // posted nothing: it is still there when the time is up.
    const HWND own = dcs::win::CreateMessageWindow(&DefWindowProc);
    ASSERT_NE(own, nullptr);
    // The interface takes the window handle as a LONG, so the pointer is converted to an integer
    // first and then narrowed.
    const LONG ownHandle = static_cast<LONG>(reinterpret_cast<std::uintptr_t>(own));
    EXPECT_EQ(info->CloseApplication(Bstr(u"abc"), mWM_DESTROY, ownHandle, 0), static_cast<HRESULT>(0x80040202));
    EXPECT_EQ(ErrorDescription(), "Timeout");
    MSG msg{};
    // A posted message would wait in the queue until it is fetched, so a living window alone would
    // not prove that nothing was posted. The queue is checked first, then the window.
    EXPECT_FALSE(PeekMessage(&msg, own, 0, 0, PM_REMOVE));
    EXPECT_TRUE(IsWindow(own));
    DestroyWindow(own);
    ISupportErrorInfo* support = nullptr;
    // QueryInterface adds a reference of its own, which is released separately from the one info
    // holds.
    ASSERT_EQ(info->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    // The object declares error information for its own interface only and answers S_FALSE for
    // that of the other class.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IWinInfo), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IStringConversion), S_FALSE);
    support->Release();
}

} // namespace
