// ZVisuMdb as an in-process server: registration, creation by ProgID, late binding; and the
// code-page table it keeps in the registry.
#include "platform/testkit/TestKit.h"
#include "support/common/CodePageTable.h"
#include "support/common/tests/DbTestSupport.h"
#include "support/texts/VisuTextItf.h"

#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

// Drives the text server the way a client does: it loads the library, calls its registration entry
// points, finds the class by ProgID and uses the object first through its own interface and then
// through IDispatch, until unregistration removes the class again. Those steps run in one long
// test because each needs what the previous one left in the registry. The second part checks the
// table from language id to code page, which lives in memory and has a registry key as its lasting
// copy. The fixture puts both into a known state before each test, since pairs set by one test
// would otherwise reach the next.
DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using EntryPoint = HRESULT (*)();

// Loads the library for one call and gives up its own handle afterwards; what the entry point
// wrote to the registry outlasts that. A library that does not load and an entry point that is not
// found both end as E_FAIL, so the S_OK asserted by the test also proves that the function exists.
HRESULT CallServer(const char* entry)
{
    void* h = dlopen(ZVISUMDB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        ADD_FAILURE() << dlerror();
        return E_FAIL;
    }
    auto fn = reinterpret_cast<EntryPoint>(dlsym(h, entry));
    const HRESULT hr = fn ? fn() : E_FAIL;
    dlclose(h);
    return hr;
}

// A failed read becomes a marker text, so a missing key cannot pass for a value that is present
// but empty.
std::string ReadValue(const std::string& key, const std::string& name = "")
{
    std::string value;
    return RegReadString(HKEY_CLASSES_ROOT, key, name, value) ? value : "<missing>";
}

TEST(VisuTextServer, RegisteredServerIsCreatedByProgIdAndServesTexts)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dcs_test::TempDir dir;
    const std::string db = dir.File("VisuTexts.mdb");
    dcs_test::RunSql(db, dcs_test::ExampleScript("VisuTexts.sql"));

    // Asserted, not just expected: the ProgID lookup and the object creation below work from the
    // entries written here.
    ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
    const std::string clsid = GuidToString(CLSID_VisuTextObj);
    EXPECT_EQ(ReadValue("CLSID\\" + clsid), "Zarvo & Co, VisuTextObj Class");
    EXPECT_EQ(ReadValue("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(ReadValue("CLSID\\" + clsid + "\\TypeLib"), GuidToString(LIBID_ZVISUMDBLib));
    EXPECT_EQ(ReadValue("CLSID\\" + clsid + "\\Programmable"), "");
    EXPECT_EQ(ReadValue("ZVisuMdb.VisuTextObj"), "VisuTextObj Class");
    EXPECT_EQ(ReadValue("ZVisuMdb.VisuTextObj\\CurVer"), "ZVisuMdb.VisuTextObj.1");

    CLSID found{};
    // The ProgID without version number is enough to find the class; CurVer above names the
    // versioned one, which the error source below reports.
    ASSERT_EQ(CLSIDFromProgID(u"ZVisuMdb.VisuTextObj", &found), S_OK);
    EXPECT_EQ(found, CLSID_VisuTextObj);
    IVisuTextObj* pObj = nullptr;
    ASSERT_EQ(CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, IID_IVisuTextObj, reinterpret_cast<void**>(&pObj)),
              S_OK);
    ASSERT_EQ(pObj->Init(_bstr_t(dcs::AnsiToWide(db).c_str())), S_OK);
    ASSERT_EQ(pObj->Open(), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(pObj->GetText(1033, _bstr_t(u"@Machine.Counters.Reject"), 0, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"Rejects");
    SysFreeString(text);

    // The error information comes from the library's own error texts.
    text = nullptr;
    // The failure code is 0x80040200 plus the library's error number: 9, unknown address, gives
    // 0x80040209.
    EXPECT_EQ(pObj->GetText(1033, _bstr_t(u"@Machine.Nothing"), 0, &text), static_cast<HRESULT>(0x80040209u));
    IErrorInfo* pInfo = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so it has to follow the
    // failed call directly and works once per failure. The reference and both strings then belong
    // to the test.
    ASSERT_EQ(GetErrorInfo(0, &pInfo), S_OK);
    BSTR description = nullptr;
    BSTR source = nullptr;
    pInfo->GetDescription(&description);
    pInfo->GetSource(&source);
    EXPECT_NE(dcs::WideToAnsi(description).find("Module : ZVisuMdb\n"), std::string::npos)
        << dcs::WideToAnsi(description);
    EXPECT_NE(dcs::WideToAnsi(description).find("Module Version : 1.0.7\n"), std::string::npos);
    EXPECT_EQ(std::u16string(source), u"ZVisuMdb.VisuTextObj.1");
    SysFreeString(description);
    SysFreeString(source);
    pInfo->Release();

    // Late binding: GetText by name, the error as an exception record.
    IDispatch* pDisp = nullptr;
    ASSERT_EQ(pObj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDisp)), S_OK);
    // Spelled in lower case on purpose: names are matched without regard to case.
    LPOLESTR name = const_cast<LPOLESTR>(u"gettext");
    DISPID id = 0;
    ASSERT_EQ(pDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 2);
    // IDispatch takes arguments last to first: args[2] is the language 1031, args[1] the key and
    // args[0] the flag, which makes this GetText(1031, "@Shift.Early", 0). The text itself comes
    // back as the result of Invoke, not as a fourth argument.
    _variant_t args[3] = {_variant_t(0), _variant_t(u"@Shift.Early"), _variant_t(1031)}; // reversed
    DISPPARAMS params{args, nullptr, 3, 0};
    _variant_t result;
    ASSERT_EQ(pDisp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal), u"Frühschicht");
    // params points to args, so replacing this one element is all the second call needs.
    args[1] = _variant_t(u"@Nothing");
    EXCEPINFO excep{};
    // A failing method shows as DISP_E_EXCEPTION; the code that a direct call would return is in
    // scode.
    EXPECT_EQ(pDisp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &excep, nullptr), DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, static_cast<HRESULT>(0x80040209u));
    // The strings of the exception record belong to the caller. SysFreeString accepts null for
    // those left unset.
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    pDisp->Release();

    BSTR version = nullptr;
    ASSERT_EQ(pObj->GetVersion(&version), S_OK);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dcs::WideToAnsi(version).rfind("1.0.7\n", 0), 0u) << dcs::WideToAnsi(version);
    SysFreeString(version);
    // The last reference has to go before unused libraries are freed, because a server with a live
    // object is still in use.
    pObj->Release();
    CoFreeUnusedLibraries();

    ASSERT_EQ(CallServer("DllUnregisterServer"), S_OK);
    EXPECT_EQ(ReadValue("CLSID\\" + clsid), "<missing>");
    EXPECT_EQ(CLSIDFromProgID(u"ZVisuMdb.VisuTextObj", &found), CO_E_CLASSSTRING);
    CoUninitialize();
}

// --- the code-page table ---------------------------------------------------------------------

class CodePageTableTest : public ::testing::Test
{
  protected:
    // The registry key goes first, then the table in memory. With the key left in place, a later
    // load would merge the values of an earlier test.
    void SetUp() override
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages");
        dcs::support::ResetCodePageTable();
    }
    void TearDown() override { dcs::support::ResetCodePageTable(); }
    static std::string Value(const char* name)
    {
        std::string value;
        return RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages", name, value) ? value : "<missing>";
    }
};

TEST_F(CodePageTableTest, BuiltInPairsAndRegistryMerge)
{
    using namespace dcs::support;
    // 1252 is also the answer for a language without a pair, as 5059 shows in the next test, so
    // 1049 and 1028 are the cases here that prove a lookup.
    EXPECT_EQ(LcidToCodePage(1049), 1251u);
    EXPECT_EQ(LcidToCodePage(1028), 874u);
    EXPECT_EQ(LcidToCodePage(1031), 1252u);
    EXPECT_EQ(LcidToCodePage(3082), 1252u);
    EXPECT_EQ(LcidToCodePage(0), 1252u);

    // A first load writes the built-in pairs.
    LoadCodePageTable();
    EXPECT_EQ(Value("1049"), "1251");
    EXPECT_EQ(Value("2074"), "1250");

    // 1049 now contradicts its built-in 1251, and the registry has to win. The reset drops the
    // pairs in memory, so the values checked afterwards come from a new load.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages", "1049", "1252"));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages", "3082", "1252"));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages", "1036", "1250"));
    ResetCodePageTable();
    LoadCodePageTable();
    EXPECT_EQ(LcidToCodePage(1049), 1252u);
    EXPECT_EQ(LcidToCodePage(3082), 1252u);
    EXPECT_EQ(LcidToCodePage(1036), 1250u);
    EXPECT_EQ(LcidToCodePage(1041), 932u);

    // Registration adds only what is missing.
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvo & Co\\CodePages", 0, KEY_ALL_ACCESS, &hKey),
              ERROR_SUCCESS);
    // Makes one gap while 1036 keeps its edited 1250: registration must fill the first and leave
    // the second alone.
    RegDeleteValueA(hKey, "1041");
    RegCloseKey(hKey);
    RegisterCodePageTable();
    EXPECT_EQ(Value("1041"), "932");
    EXPECT_EQ(Value("1036"), "1250");
}

TEST_F(CodePageTableTest, TheTableTakesAtMost99Pairs)
{
    using namespace dcs::support;
    // Tries 100 new pairs, 5000 to 5099, which is more than fit. 1250 differs from the fallback
    // 1252, so a stored pair can be told from a dropped one.
    for (LCID lcid = 5000; lcid < 5100; ++lcid)
        SetLcidCodePage(lcid, 1250);
    EXPECT_EQ(LcidToCodePage(5000), 1250u);
    EXPECT_EQ(LcidToCodePage(5058), 1250u); // 40 built in + 59 = 99
    EXPECT_EQ(LcidToCodePage(5059), 1252u); // no room
    SetLcidCodePage(1031, 1250);            // existing pairs still change
    EXPECT_EQ(LcidToCodePage(1031), 1250u);
}

} // namespace
