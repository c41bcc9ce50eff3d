// The code-page table as the two server libraries that convert texts by language apply it: the
// spreadsheet library ZXls (a text cell read with an LCID) and the text library ZVisuMdb (a text
// asked for as Unicode with an LCID). Each library carries its own table, read from the registry
// when it is loaded; both must give every LCID of the built-in list the same code page, and both
// must take a registry value over at their next load.
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/testkit/FileBuilders.h"
#include "platform/win/Registry.h"
#include "support/common/CodePageTable.h"
#include "support/common/tests/DbTestSupport.h"
#include "support/texts/VisuTextItf.h"
#include "support/xls/ZXls.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

using dcs::support::BuiltInCodePages;
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

const std::string kCodePagesKey = std::string(dcs::support::CODEPAGE_KEY) + "\\" + dcs::support::CODEPAGE_SUBKEY;

// A fresh load of a server library: a copy under a new name, since a loaded server library is
// never unmapped. The object of the class comes from the library's own class factory.
template <class I> I* CreateFromFreshLoad(const std::string& library, const std::string& copy, REFCLSID clsid)
{
    std::filesystem::copy_file(library, copy, std::filesystem::copy_options::overwrite_existing);
    void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        ADD_FAILURE() << dlerror();
        return nullptr;
    }
    auto get = reinterpret_cast<GetClassObjectFn>(dlsym(h, "DllGetClassObject"));
    IClassFactory* factory = nullptr;
    if (!get || FAILED(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        ADD_FAILURE() << "no class factory in " << library;
        return nullptr;
    }
    I* obj = nullptr;
    const HRESULT hr = factory->CreateInstance(nullptr, dcs::IidOf<I>::value, reinterpret_cast<void**>(&obj));
    factory->Release();
    EXPECT_EQ(hr, S_OK);
    return obj;
}

class CodePageServersTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dcs::SetAnsiCodePage(1252));
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kCodePagesKey.c_str());
        m_candidates.clear();
        for (const auto& p : BuiltInCodePages())
            m_candidates.insert(p.codePage);

        // A text database with one language column per LCID, every column holding the probe.
        m_lcids.clear();
        for (const auto& p : BuiltInCodePages())
            m_lcids.push_back(p.lcid);
        m_lcids.push_back(kExtraLcid);
        std::string columns, values;
        for (LCID lcid : m_lcids) {
            columns += ", L" + std::to_string(lcid);
            values += ", '" + dcs::Utf16ToUtf8(TextProbe()) + "'";
        }
        m_db = m_dir.File("Texts.mdb");
        dcs_test::RunSql(
            m_db, "CREATE TABLE TidxGroups (ID LONG PRIMARY KEY, PID LONG NOT NULL, Name VARCHAR(64) "
                  "NOT NULL, Type LONG NOT NULL DEFAULT 0);"
                  "CREATE UNIQUE INDEX \"TidxGroups:PIDNameType\" ON TidxGroups (PID, Name, Type);"
                  "CREATE TABLE TidxTexts (ID LONG PRIMARY KEY, PID LONG NOT NULL, Name VARCHAR(64) "
                  "NOT NULL" +
                      [&] {
                          std::string s;
                          for (LCID lcid : m_lcids)
                              s += ", L" + std::to_string(lcid) + " VARCHAR(255)";
                          return s;
                      }() +
                      ");"
                      "CREATE UNIQUE INDEX \"TidxTexts:PIDName\" ON TidxTexts (PID, Name);"
                      "INSERT INTO TidxTexts (ID, PID, Name" +
                      columns + ") VALUES (1, 0, 'Probe'" + values + ");");

        // A workbook with the cell probe in A1.
        xlstest::WorkbookBuilder wb;
        auto& sheet = wb.AddSheet(u"T");
        sheet.Dimensions(0, 1, 0, 1);
        sheet.Label8(0, 0, CellProbe());
        m_xls = m_dir.File("Probe.xls");
        wb.Save(m_xls);
    }
    void TearDown() override
    {
        CoUninitialize();
        dcs::SetAnsiCodePage(CP_UTF8);
    }

    static constexpr LCID kExtraLcid = 3082; // not in the built-in list

    // The text of the database: the bytes 0xA0..0xFF of the system code page (1252), which the
    // text library reads in the language's code page.
    static std::u16string TextProbe()
    {
        std::string bytes;
        for (int b = 0xA0; b <= 0xFF; ++b)
            bytes += static_cast<char>(b);
        return dcs::AnsiToWide(bytes, 1252);
    }
    // The text of the cell: letters of many scripts, which the spreadsheet library reads through
    // the language's code page into the system code page.
    static std::u16string CellProbe()
    {
        return u"\u00C0\u00D0\u00DD\u015E\u011E\u0154\u0102\u0105\u0416\u03A9\u0628\u0E01\u3042\uD55C\u4F60\u01A1"
               u"\u20AC\u00E9";
    }
    static std::u16string VisuExpected(UINT cp) { return dcs::AnsiToWide(dcs::WideToAnsi(TextProbe(), 1252), cp); }
    static std::u16string XlsExpected(UINT cp) { return dcs::AnsiToWide(dcs::WideToAnsi(CellProbe(), cp), 1252); }

    // The code page of the candidates whose expected text is the one seen; 0 when none is.
    UINT Identify(const std::u16string& seen, const std::function<std::u16string(UINT)>& expected) const
    {
        for (UINT cp : m_candidates)
            if (expected(cp) == seen) return cp;
        return 0;
    }
    // Each candidate code page gives another text: the probes tell them apart.
    void ExpectProbesDiscriminate() const
    {
        std::set<std::u16string> visu, xls;
        for (UINT cp : m_candidates) {
            visu.insert(VisuExpected(cp));
            xls.insert(XlsExpected(cp));
        }
        ASSERT_EQ(visu.size(), m_candidates.size());
        ASSERT_EQ(xls.size(), m_candidates.size());
    }

    // The code page each library applies to each LCID, from fresh loads of both.
    std::map<LCID, std::pair<UINT, UINT>> CodePagesOfFreshLoads(const std::string& tag)
    {
        std::map<LCID, std::pair<UINT, UINT>> out;
        IXlsObj* xls = CreateFromFreshLoad<IXlsObj>(ZXLS_LIBRARY, m_dir.File("ZXls" + tag + ".so"), CLSID_XlsObj);
        IVisuTextObj* visu = CreateFromFreshLoad<IVisuTextObj>(ZVISUMDB_LIBRARY, m_dir.File("ZVisuMdb" + tag + ".so"),
                                                               CLSID_VisuTextObj);
        if (!xls || !visu) return out;
        EXPECT_EQ(visu->Init(_bstr_t(dcs::AnsiToWide(m_db).c_str())), S_OK);
        const _bstr_t file(dcs::AnsiToWide(m_xls).c_str());
        for (LCID lcid : m_lcids) {
            VARIANT info;
            VariantInit(&info);
            EXPECT_EQ(xls->Init(file, &info, static_cast<LONG>(lcid), 0), S_OK);
            VARIANT cell;
            VariantInit(&cell);
            EXPECT_EQ(xls->ReadCell(0, 0, 0, &info, &cell), S_OK) << lcid;
            const std::u16string xlsText = cell.vt == VT_BSTR && cell.bstrVal ? cell.bstrVal : u"";
            VariantClear(&cell);
            VariantClear(&info);

            BSTR text = nullptr;
            EXPECT_EQ(visu->GetText(static_cast<LONG>(lcid), _bstr_t(u"@Probe"), 1, &text), S_OK) << lcid;
            const std::u16string visuText = text ? text : u"";
            SysFreeString(text);

            out[lcid] = {Identify(xlsText, XlsExpected), Identify(visuText, VisuExpected)};
        }
        visu->Release();
        xls->Release();
        return out;
    }

    dcs_test::TempDir m_dir;
    std::string m_db;
    std::string m_xls;
    std::vector<LCID> m_lcids;
    std::set<UINT> m_candidates;
};

TEST_F(CodePageServersTest, BothLibrariesGiveEveryLcidTheSameCodePageAndTakeTheRegistryOver)
{
    ExpectProbesDiscriminate();

    // No registry values: the built-in pairs (and 1252 for an LCID not in the list).
    auto seen = CodePagesOfFreshLoads("1");
    ASSERT_EQ(seen.size(), m_lcids.size());
    for (const auto& p : BuiltInCodePages())
        EXPECT_EQ(seen[p.lcid], std::make_pair(p.codePage, p.codePage)) << "LCID " << p.lcid;
    EXPECT_EQ(seen[kExtraLcid], std::make_pair(1252u, 1252u));

    // Values of the installation: taken over by the next load of either library.
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kCodePagesKey, "1049", "1250"));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kCodePagesKey, "1041", "1252"));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kCodePagesKey, "3082", "1251"));
    std::map<LCID, UINT> expected;
    for (const auto& p : BuiltInCodePages())
        expected[p.lcid] = p.codePage;
    expected[1049] = 1250;
    expected[1041] = 1252;
    expected[kExtraLcid] = 1251;
    seen = CodePagesOfFreshLoads("2");
    ASSERT_EQ(seen.size(), m_lcids.size());
    for (const auto& [lcid, cp] : expected)
        EXPECT_EQ(seen[lcid], std::make_pair(cp, cp)) << "LCID " << lcid;
}

} // namespace
