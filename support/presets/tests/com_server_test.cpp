// ZPresetsMdb as an in-process server: registration, creation by ProgID, late binding, and its
// trace output to the trace window.
#include "platform/testkit/TestKit.h"
#include "support/common/TraceClient.h"
#include "support/presets/PresetDefsItf.h"
#include "support/presets/tests/PresetsTestSupport.h"

#include "platform/com/Com.h"
#include "platform/com/ComObject.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// Tests the built library through the COM runtime, as a client would use it. The fixture loads the
// library, calls its registration entry point and creates the object by ProgID; the tests then
// call it through its own interface and through IDispatch. For the trace output a fake class takes
// the place of the trace window and records lines and errors in two global lists, which the test
// reads under the same lock.
DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

// A trace window that records what it is sent.
std::mutex g_traceLock;
// Filled only by the fake below and not cleared between tests: a second test that traces would
// find the entries of the first.
std::vector<std::string> g_traceLines;
std::vector<std::string> g_traceErrors;

class FakeTraceWindow final : public dcs::com::ComObject<FakeTraceWindow, IDispatch>
{
  public:
    HRESULT GetTypeInfoCount(UINT* n) override
    {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Resolves names[0] only and ignores the count and any argument names; the comparison is
    // exact, including case.
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override
    {
        const std::u16string name = names[0];
        *ids = name == u"AddLine" ? 1 : name == u"AddErrorInfo" ? 2 : DISPID_UNKNOWN;
        return *ids == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override
    {
        // Held for the whole call, so a test that holds the lock sees no half-written entry.
        std::lock_guard<std::mutex> guard(g_traceLock);
        // Id and argument count must both fit; a known id with another count falls through to
        // DISP_E_MEMBERNOTFOUND.
        if (id == 1 && p->cArgs == 1) {
            g_traceLines.push_back(dcs::WideToAnsi(p->rgvarg[0].bstrVal));
            return S_OK;
        }
        // DISPPARAMS holds the arguments last first, so the module, passed first, is rgvarg[5].
        // The system error (2) and the message (1) are left out of the entry.
        if (id == 2 && p->cArgs == 6) {
            // module, function, number, system error, message, extended message (reversed)
            g_traceErrors.push_back(dcs::WideToAnsi(p->rgvarg[5].bstrVal) + "|" +
                                    dcs::WideToAnsi(p->rgvarg[4].bstrVal) + "|" + std::to_string(p->rgvarg[3].lVal) +
                                    "|" + dcs::WideToAnsi(p->rgvarg[0].bstrVal));
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }
};

HRESULT CreateFakeTraceWindow(IUnknown* outer, REFIID riid, void** ppv)
{
    return FakeTraceWindow::CreateObject(outer, riid, ppv);
}

using EntryPoint = HRESULT (*)();

HRESULT CallServer(const char* entry)
{
    // RTLD_NOW resolves all symbols here, so a missing one fails at this point with a dlerror text
    // and not in a later call. RTLD_LOCAL keeps the library's symbols from serving other
    // libraries.
    void* h = dlopen(ZPRESETSMDB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        ADD_FAILURE() << dlerror();
        return E_FAIL;
    }
    auto fn = reinterpret_cast<EntryPoint>(dlsym(h, entry));
    // The function lies in the library, so it has to return before dlclose. A missing entry point
    // gives E_FAIL, as a library that does not load does.
    const HRESULT hr = fn ? fn() : E_FAIL;
    dlclose(h);
    return hr;
}

std::string ReadValue(const std::string& key, const std::string& name = "")
{
    std::string value;
    // The marker tells a missing key or value from one that exists and is empty.
    return RegReadString(HKEY_CLASSES_ROOT, key, name, value) ? value : "<missing>";
}

// Accepts the text anywhere in a line, not just at its start, so an expectation can leave out
// whatever comes before it.
bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class PresetServerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Has to come first: CLSIDFromProgID finds the ProgID only once the server is registered.
        // A failed ASSERT in SetUp also keeps the test body from running.
        ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"ZPresetsMdb.PresetDefs", &clsid), S_OK);
        ASSERT_EQ(clsid, CLSID_PresetDefs);
        ASSERT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPresetDefs, reinterpret_cast<void**>(&m_pObj)),
            S_OK);
    }
    void TearDown() override
    {
        // The object must be released before CoFreeUnusedLibraries, since a live object keeps its
        // server in use. The pointer is still null if SetUp stopped early.
        if (m_pObj) m_pObj->Release();
        CoFreeUnusedLibraries();
        CoUninitialize();
    }

    dcs_test::PresetDatabases m_db;
    IPresetDefs* m_pObj = nullptr;
};

TEST_F(PresetServerTest, RegisteredServerIsCreatedByProgIdAndServesPresets)
{
    const std::string clsid = GuidToString(CLSID_PresetDefs);
    EXPECT_EQ(ReadValue("CLSID\\" + clsid), "Zarvo & Co, PresetDefs Class");
    EXPECT_EQ(ReadValue("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(ReadValue("CLSID\\" + clsid + "\\TypeLib"), GuidToString(LIBID_ZPRESETSMDBLib));
    EXPECT_EQ(ReadValue("ZPresetsMdb.PresetDefs.1"), "Zarvo & Co, PresetDefs Class");
    EXPECT_EQ(ReadValue("ZPresetsMdb.PresetDefs\\CurVer"), "ZPresetsMdb.PresetDefs.1");

    ASSERT_EQ(m_pObj->Init(_bstr_t(dcs::AnsiToWide(m_db.Defs()).c_str()), 0), S_OK);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(m_pObj->GetPresetsList(_bstr_t(u"800"), &result), S_OK);
    const std::vector<dcs_test::PresetRow> rows = dcs_test::RowsOf(result);
    VariantClear(&result);
    // The size is asserted because rows[2] is read next; as the list is ordered by place, that is
    // the preset with the highest one.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].varName, "M800.Glue.Temp");
    EXPECT_EQ(rows[2].mdb, m_db.Reported("Presets800.mdb"));

    // An error from the library's own texts and module record.
    EXPECT_EQ(m_pObj->GetPresetsList(_bstr_t(u"999"), &result), static_cast<HRESULT>(0x8004020Cu));
    // GetErrorInfo hands over the error object of this thread and clears it, so it has to be
    // fetched right after the failing call.
    IErrorInfo* pInfo = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &pInfo), S_OK);
    BSTR description = nullptr;
    BSTR source = nullptr;
    pInfo->GetDescription(&description);
    pInfo->GetSource(&source);
    const std::string text = dcs::WideToAnsi(description);
    EXPECT_NE(text.find("Unknown machine type."), std::string::npos) << text;
    EXPECT_NE(text.find("Module : ZPresetsMdb\n"), std::string::npos) << text;
    EXPECT_EQ(std::u16string(source), u"ZPresetsMdb.PresetDefs.1");
    SysFreeString(description);
    SysFreeString(source);
    pInfo->Release();

    // Late binding.
    IDispatch* pDisp = nullptr;
    ASSERT_EQ(m_pObj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pDisp)), S_OK);
    LPOLESTR name = const_cast<LPOLESTR>(u"GetPresetsList");
    DISPID id = 0;
    ASSERT_EQ(pDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 2);
    _variant_t arg(u"710");
    // One positional argument and no named ones. The method's result pointer is not passed here:
    // the member is marked as retval, so the array arrives in Invoke's result variant.
    DISPPARAMS params{&arg, nullptr, 1, 0};
    _variant_t list;
    ASSERT_EQ(pDisp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &list, nullptr, nullptr), S_OK);
    EXPECT_EQ(dcs_test::PositionsOf(dcs_test::RowsOf(list)), (std::vector<SHORT>{0, 200}));
    name = const_cast<LPOLESTR>(u"GetVersion");
    ASSERT_EQ(pDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    _variant_t version;
    ASSERT_EQ(pDisp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &version, nullptr, nullptr), S_OK);
    // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
    EXPECT_EQ(dcs::WideToAnsi(version.bstrVal).rfind("1.0.10\n", 0), 0u);
    pDisp->Release();
}

TEST_F(PresetServerTest, TraceLinesReachTheTraceWindowOnlyWhenAskedFor)
{
    // Registered before the untraced calls too, so that empty lists there prove that nothing was
    // sent, not that nobody was listening.
    dcs::com::RegisterBuiltinClass(dcs::support::CLSID_DbgItf, &CreateFakeTraceWindow, dcs::com::ThreadingModel::Both);
    const _bstr_t defs(dcs::AnsiToWide(m_db.Defs()).c_str());
    VARIANT result;
    VariantInit(&result);

    ASSERT_EQ(m_pObj->Init(defs, 0), S_OK);
    EXPECT_EQ(m_pObj->GetPresetsList(_bstr_t(u"999"), &result), static_cast<HRESULT>(0x8004020Cu));
    {
        std::lock_guard<std::mutex> guard(g_traceLock);
        EXPECT_TRUE(g_traceLines.empty());
        EXPECT_TRUE(g_traceErrors.empty());
    }

    // Init on the same object switches the trace on and has the databases read again; the lines
    // about reading expected below depend on that.
    ASSERT_EQ(m_pObj->Init(defs, 1), S_OK);
    EXPECT_EQ(m_pObj->GetPresetsList(_bstr_t(u"999"), &result), static_cast<HRESULT>(0x8004020Cu));
    {
        std::lock_guard<std::mutex> guard(g_traceLock);
        EXPECT_TRUE(AnyStartsWith(g_traceLines, "; ZPresetsMdb; "));
        EXPECT_TRUE(AnyStartsWith(g_traceLines, "Read: " + m_db.Defs() + "\r\n"));
        EXPECT_TRUE(AnyStartsWith(g_traceLines, "category:   1, offset:    0, length: 100\r\n"));
        EXPECT_TRUE(AnyStartsWith(g_traceLines, "category:   1, start offset=  10, Mdb: Presets800.mdb\r\n"));
        EXPECT_TRUE(AnyStartsWith(g_traceLines, "IGNORE_DCS; Database: " + m_db.Reported("Presets700.mdb") +
                                                    "; sVarName=M700.Service.Hours"));
        EXPECT_TRUE(AnyStartsWith(g_traceLines,
                                  "Warnung; Database: " + m_db.Reported("Presets700.mdb") + "; bIsBitArray==VT_NULL"));
        EXPECT_TRUE(AnyStartsWith(g_traceLines, "CPresetDefs::HandleError, msg= '#Class version: 1"));
        EXPECT_TRUE(AnyStartsWith(g_traceLines, "hr= 0x8004020c\n"));
        // The many lines go with exactly one error record, for number 12 with the machine type as
        // extended message. The result code holds the same number: 0x80040000 + 512 + 12 =
        // 0x8004020C.
        ASSERT_EQ(g_traceErrors.size(), 1u);
        EXPECT_EQ(g_traceErrors[0], "ZPresetsMdb|CDefsMdb::GetPresetsList|12|999");
    }
    // Takes the fake away again, so that objects of later tests do not reach it.
    dcs::com::UnregisterBuiltinClass(dcs::support::CLSID_DbgItf);
}

} // namespace
