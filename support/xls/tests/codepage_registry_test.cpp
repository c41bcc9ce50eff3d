// The code-page table with its registry values, and the library module: registration, class
// objects and unloading, through the shared library as a program loads it.
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Registry.h"
#include "support/common/CodePageTable.h"
#include "support/xls/ZXls.h"
#include "support/xls/tests/XlsTestUtil.h"

#include <dlfcn.h>

#include <map>

using namespace xlstest;
using namespace dcs::support;

namespace
{

// Checks the code-page table against a scratch registry, then the shared library as a COM server.
// Each test runs with DCS_REGISTRY_DIR pointing into its own directory and with the table reset,
// so neither registry values nor added pairs pass from one test to the next. The table tests write
// registry values, load or register, and look pairs up again. The library test goes through a
// whole life: register twice, read the keys back, create an object, read a cell, let everything go
// and unregister.
const std::string kCodePages = std::string(dcs::support::CODEPAGE_KEY) + "\\" + dcs::support::CODEPAGE_SUBKEY;

// Every registry access of a test goes to a fresh directory.
class RegistryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const char* old = std::getenv("DCS_REGISTRY_DIR");
        // Copied at once, because the setenv below may invalidate the pointer that getenv gave.
        if (old) m_old = old;
        ::setenv("DCS_REGISTRY_DIR", m_dir.Path("registry").c_str(), 1);
        // The table outlives a single test, so it is reset once the variable points at the fresh
        // directory, and again in TearDown.
        ResetCodePageTable();
    }
    void TearDown() override
    {
        // A variable that was not set before is removed rather than left behind with empty text.
        if (m_old.empty())
            ::unsetenv("DCS_REGISTRY_DIR");
        else
            ::setenv("DCS_REGISTRY_DIR", m_old.c_str(), 1);
        ResetCodePageTable();
    }
    // The values of a key: name -> data.
    static std::map<std::string, std::string> Values(HKEY root, const std::string& key)
    {
        std::map<std::string, std::string> out;
        HKEY h = nullptr;
        // A key that cannot be opened gives an empty map, the same as a key without values.
        if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
        for (DWORD i = 0;; ++i) {
            char name[256] = {};
            BYTE data[512] = {};
            // Both sizes are set anew in each round, since the call replaces them with the lengths
            // it found. The last byte of data is held back, so the text ends in a zero even when
            // the value fills the rest.
            DWORD cch = sizeof name, cb = sizeof data - 1;
            // The first result other than success ends the list, be it the end of the values or a
            // value too long for the buffers.
            if (RegEnumValueA(h, i, name, &cch, nullptr, nullptr, data, &cb) != ERROR_SUCCESS) break;
            out[name] = std::string(reinterpret_cast<char*>(data));
        }
        RegCloseKey(h);
        return out;
    }
    // All keys and values below a key, as text.
    static void Dump(HKEY root, const std::string& key, std::string& out)
    {
        HKEY h = nullptr;
        if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
        out += "[" + key + "]\n";
        // Values sorts by name, so the text does not depend on the order in which values were
        // written.
        for (const auto& [n, v] : Values(root, key))
            out += n + "=" + v + "\n";
        // Subkey names are collected first and the handle is closed before going down, so no
        // handle stays open during the recursion.
        std::vector<std::string> subkeys;
        for (DWORD i = 0;; ++i) {
            char name[256] = {};
            DWORD cch = sizeof name;
            if (RegEnumKeyExA(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            subkeys.push_back(name);
        }
        RegCloseKey(h);
        for (const auto& s : subkeys)
            Dump(root, key + "\\" + s, out);
    }
    static bool KeyExists(HKEY root, const std::string& key)
    {
        HKEY h = nullptr;
        if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
        RegCloseKey(h);
        return true;
    }

    // The fixture object is made anew for each test, and the directory with it.
    TempDir m_dir;
    std::string m_old;
};

TEST_F(RegistryTest, BuiltInPairs)
{
    const std::pair<LCID, UINT> cases[] = {{1049, 1251}, {1028, 874}, {3082, 1252}, {1031, 1252}, {1052, 1252},
                                           {1059, 1252}, {2052, 936}, {1041, 932},  {1025, 1256}, {2074, 1250}};
    for (const auto& [lcid, cp] : cases)
        EXPECT_EQ(LcidToCodePage(lcid), cp) << lcid;
}

TEST_F(RegistryTest, FirstLoadWritesTheBuiltInPairs)
{
    LoadCodePageTable();
    // The key did not exist, so the load has created it with the 40 built-in pairs.
    const auto values = Values(HKEY_LOCAL_MACHINE, kCodePages);
    EXPECT_EQ(values.size(), 40u);
    EXPECT_EQ(values.at("1031"), "1252");
    EXPECT_EQ(values.at("1028"), "874");
    EXPECT_EQ(LcidToCodePage(1049), 1251u);
}

TEST_F(RegistryTest, RegistryValuesWinAfterAReload)
{
    // Four values that test the reading: a changed built-in pair, a number with text after it, an
    // LCID without a built-in pair, and a name that is no number.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kCodePages, "1049", "1252"));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kCodePages, "3082", "1252 (Spanisch)"));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kCodePages, "4096", "1250"));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kCodePages, "keine Zahl", "1251"));
    // Writing to the registry does not touch the table in memory; the new value shows only after
    // the load below.
    EXPECT_EQ(LcidToCodePage(1049), 1251u);
    LoadCodePageTable();
    EXPECT_EQ(LcidToCodePage(1049), 1252u);
    EXPECT_EQ(LcidToCodePage(3082), 1252u);
    EXPECT_EQ(LcidToCodePage(4096), 1250u);
    EXPECT_EQ(LcidToCodePage(1058), 1251u); // built-in pairs keep theirs
    // An existing key is only read: no built-in value is written into it.
    EXPECT_EQ(Values(HKEY_LOCAL_MACHINE, kCodePages).size(), 4u);
}

TEST_F(RegistryTest, RegistrationAddsOnlyMissingPairs)
{
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kCodePages, "1031", "1250"));
    RegisterCodePageTable();
    // One pair was there already and 39 were added. The existing 1250 for 1031 stays, although the
    // built-in value is 1252. Unlike a plain load, registration does fill up an existing key.
    auto values = Values(HKEY_LOCAL_MACHINE, kCodePages);
    EXPECT_EQ(values.size(), 40u);
    EXPECT_EQ(values.at("1031"), "1250");
    EXPECT_EQ(values.at("1049"), "1251");
}

TEST_F(RegistryTest, FullTableTakesNoMorePairs)
{
    // The table starts with 40 pairs and 5000 to 5058 add 59, which makes 99. From 5059 on nothing
    // is stored, and the lookup falls back to 1252.
    for (LCID lcid = 5000; lcid < 5100; ++lcid)
        SetLcidCodePage(lcid, 1250);
    EXPECT_EQ(LcidToCodePage(5000), 1250u);
    EXPECT_EQ(LcidToCodePage(5058), 1250u); // the 99th pair
    EXPECT_EQ(LcidToCodePage(5059), 1252u); // no room
    SetLcidCodePage(1049, 1252);            // changing a pair still works
    EXPECT_EQ(LcidToCodePage(1049), 1252u);
    SetLcidCodePage(0, 1250);
    EXPECT_EQ(LcidToCodePage(0), 1252u);
}

using EntryFn = HRESULT (*)();

TEST_F(RegistryTest, ServerLibraryRegistersCreatesAndUnregisters)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A failed ASSERT returns from the test at once; the destructor balances CoInitializeEx on
    // that way out too.
    struct Uninit {
        ~Uninit() { CoUninitialize(); }
    } uninit;
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols apart from those of the test program.
    void* lib = dlopen(ZXLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto reg = reinterpret_cast<EntryFn>(dlsym(lib, "DllRegisterServer"));
    auto unreg = reinterpret_cast<EntryFn>(dlsym(lib, "DllUnregisterServer"));
    ASSERT_TRUE(reg && unreg);

    ASSERT_EQ(reg(), S_OK);
    // Everything registration writes under these keys is kept as text, so that the second run can
    // be compared as a whole. Registering again must change nothing.
    std::string once;
    Dump(HKEY_CLASSES_ROOT, "CLSID", once);
    Dump(HKEY_CLASSES_ROOT, "ZXls.XlsObj", once);
    Dump(HKEY_CLASSES_ROOT, "ZXls.XlsObj.1", once);
    Dump(HKEY_CLASSES_ROOT, "ZXls.XlsFileInfo", once);
    Dump(HKEY_CLASSES_ROOT, "ZXls.XlsFileInfo.1", once);
    Dump(HKEY_LOCAL_MACHINE, kCodePages, once);
    ASSERT_EQ(reg(), S_OK);
    std::string twice;
    Dump(HKEY_CLASSES_ROOT, "CLSID", twice);
    Dump(HKEY_CLASSES_ROOT, "ZXls.XlsObj", twice);
    Dump(HKEY_CLASSES_ROOT, "ZXls.XlsObj.1", twice);
    Dump(HKEY_CLASSES_ROOT, "ZXls.XlsFileInfo", twice);
    Dump(HKEY_CLASSES_ROOT, "ZXls.XlsFileInfo.1", twice);
    Dump(HKEY_LOCAL_MACHINE, kCodePages, twice);
    EXPECT_EQ(once, twice);

    const std::string obj = "CLSID\\" + GuidToString(CLSID_XlsObj);
    const std::string info = "CLSID\\" + GuidToString(CLSID_XlsFileInfo);
    const std::string libid = GuidToString(LIBID_ZXLSLib);
    std::string v;
    // An empty value name reads the default value of the key.
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, obj, "", v) && v == "XlsObj Class");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, obj + "\\InprocServer32", "ThreadingModel", v) && v == "Both");
    // Compared as files, not as text, since the registered path may be spelled differently from
    // ZXLS_LIBRARY.
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, obj + "\\InprocServer32", "", v) &&
                std::filesystem::equivalent(v, ZXLS_LIBRARY));
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, obj + "\\ProgID", "", v) && v == "ZXls.XlsObj.1");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, obj + "\\VersionIndependentProgID", "", v) && v == "ZXls.XlsObj");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, obj + "\\TypeLib", "", v) && v == libid);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, obj + "\\Programmable"));
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "ZXls.XlsObj", "", v) && v == "XlsObj Class");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "ZXls.XlsObj\\CurVer", "", v) && v == "ZXls.XlsObj.1");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, info, "", v) && v == "XlsFileInfo Class");
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "ZXls.XlsFileInfo.1\\CLSID", "", v) &&
                v == GuidToString(CLSID_XlsFileInfo));
    // Only XlsObj has the Programmable key.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, info + "\\Programmable"));
    EXPECT_EQ(Values(HKEY_LOCAL_MACHINE, kCodePages).size(), 40u);

    // Created through the registry, the objects come from the library.
    {
        IXlsObj* xls = nullptr;
        ASSERT_EQ(
            CoCreateInstance(CLSID_XlsObj, nullptr, CLSCTX_INPROC_SERVER, IID_IXlsObj, reinterpret_cast<void**>(&xls)),
            S_OK);
        Var fileInfo;
        BSTR name = SysAllocString(dcs::Utf8ToUtf16(FixturePath("small_gnumeric.xls")).c_str());
        EXPECT_EQ(xls->Init(name, &fileInfo, 0, 0), S_OK);
        SysFreeString(name);
        Var v1;
        EXPECT_EQ(xls->ReadCell(0, 1, 1, &fileInfo, &v1), S_OK);
        EXPECT_EQ(ValueOf(v1), Num(-7));
        // Through the interface an error arrives as an HRESULT, while CXls itself throws.
        EXPECT_EQ(xls->ReadCell(3, 0, 0, &fileInfo, &v1), static_cast<HRESULT>(0x8004020Eu));
        auto canUnload = reinterpret_cast<EntryFn>(dlsym(lib, "DllCanUnloadNow"));
        // The library counts as in use while objects made by it are alive.
        EXPECT_EQ(canUnload(), S_FALSE);
        xls->Release();
        // fileInfo is cleared by hand because its destructor would run only at the end of the
        // block, after the next check, which expects nothing from the library to be held any more.
        VariantClear(&fileInfo);
        EXPECT_EQ(canUnload(), S_OK);
    }

    // Unregistering removes the class, ProgID and type library keys but leaves all 40 code-page
    // values in place.
    ASSERT_EQ(unreg(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, obj));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, info));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "ZXls.XlsObj"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "ZXls.XlsFileInfo.1"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "TypeLib\\" + libid));
    EXPECT_EQ(Values(HKEY_LOCAL_MACHINE, kCodePages).size(), 40u);
    // The library stays loaded: its error list and tables live on in its own memory.
    CoFreeUnusedLibraries();
}

} // namespace
