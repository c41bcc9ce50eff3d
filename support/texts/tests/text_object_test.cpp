// The HMI text object and its database reader over the example text database.
#include "support/common/CodePageTable.h"
#include "support/common/tests/DbTestSupport.h"
#include "support/texts/AppErr.h"
#include "support/texts/Mdb.h"
#include "support/texts/VisuTextObj.h"

#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Handle.h"
#include "platform/win/Threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Tests text lookup on two levels: through the COM object, where a failure arrives as an HRESULT
// plus the thread's error information, and directly on CMdb, whose counters show how a text was
// found. The fixture builds a new database from the example script for each test and creates an
// object without a database, so a test calls Init before it expects texts; Open is optional. Time
// matters in several tests: lookups that follow closely may be answered from a group already read,
// while after a pause they go to the database. Keys and expected texts are narrow strings,
// converted with the ANSI code page on the way in and out.
std::u16string W(const std::string& s)
{
    return dcs::AnsiToWide(s);
}

// Plain copy of a COM error, so the tests can compare it without owning strings or references.
// Source and description stay empty if the thread had no error information.
struct ComError {
    HRESULT hr = S_OK;
    std::string source;
    std::string description;
};

// The thread's error information after a failed call.
ComError TakeError(HRESULT hr)
{
    ComError e;
    e.hr = hr;
    IErrorInfo* pInfo = nullptr;
    // Reading the information also clears it for this thread. A second call without a new failure
    // would find nothing, so each failed call is followed by one TakeError.
    if (GetErrorInfo(0, &pInfo) == S_OK && pInfo) {
        BSTR source = nullptr;
        BSTR description = nullptr;
        pInfo->GetSource(&source);
        pInfo->GetDescription(&description);
        // A string the error object did not set comes back null and is taken as empty.
        e.source = source ? dcs::WideToAnsi(source) : "";
        e.description = description ? dcs::WideToAnsi(description) : "";
        SysFreeString(source);
        SysFreeString(description);
        pInfo->Release();
    }
    return e;
}

class TextObjectTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CVisuTextObj::InitLibrary();
        m_strDb = m_dir.File("VisuTexts.mdb");
        dcs_test::RunSql(m_strDb, dcs_test::ExampleScript("VisuTexts.sql"));
        // Creates the object directly from its class, with no registration or ProgID involved. The
        // null first argument means that it is not aggregated.
        ASSERT_EQ(CVisuTextObj::CreateInstance(nullptr, IID_IVisuTextObj, reinterpret_cast<void**>(&m_pObj)), S_OK);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, and then there may be no object.
        // It runs before the members are destroyed, so the object is released while m_dir still
        // exists.
        if (m_pObj) m_pObj->Release();
    }

    HRESULT Init(const std::string& name) { return m_pObj->Init(_bstr_t(W(name).c_str())); }
    // GetText; the text, or the failure's HRESULT in hr.
    std::string Text(LONG lcid, const std::string& key, HRESULT* phr = nullptr, LONG bAsUnicode = 0)
    {
        // Starts with a pointer that is not null, so the check below proves that a failing GetText
        // sets its output to null and does not just leave it as it was.
        BSTR text = reinterpret_cast<BSTR>(1);
        const HRESULT hr = m_pObj->GetText(lcid, _bstr_t(W(key).c_str()), bAsUnicode, &text);
        if (phr) *phr = hr;
        if (FAILED(hr)) {
            EXPECT_EQ(text, nullptr) << key;
        }
        // A failure and an empty text both give an empty result here; a caller that must tell them
        // apart passes phr.
        std::string result = text ? dcs::WideToAnsi(text) : "";
        SysFreeString(text);
        return result;
    }
    // Makes its own call and takes the error information straight after it, before another call on
    // this thread can replace or clear it. A lookup that succeeds is reported as a test failure.
    ComError Failure(LONG lcid, const std::string& key)
    {
        BSTR text = nullptr;
        const HRESULT hr = m_pObj->GetText(lcid, _bstr_t(W(key).c_str()), 0, &text);
        EXPECT_TRUE(FAILED(hr)) << key;
        SysFreeString(text);
        return TakeError(hr);
    }

    dcs_test::TempDir m_dir;
    std::string m_strDb;
    IVisuTextObj* m_pObj = nullptr;
};

TEST_F(TextObjectTest, KeysAreFoundByOneIndexSeekPerPart)
{
    CMdb mdb;
    mdb.SetDatabase(m_strDb);
    struct Case {
        LONG lcid;
        const char* key;
        const char* text;
        // Expected index seeks for the group parts, which are those before the last one.
        // "@Machine.Presets.Speed" needs two, for Machine and then Presets, and one text seek for
        // Speed; "@Title" has no group and needs none. The doubled dot in
        // "@Machine..Presets.Speed" adds no part, so it stays at two, whereas Presets within
        // Presets is a real third level.
        int groupSeeks;
    } cases[] = {
        {1031, "@Machine.Presets.Speed", "Geschwindigkeit", 2},
        {1033, "@Machine.Presets.Speed", "Speed", 2},
        {1031, "@Title", "Produktionsdaten", 0},
        {1031, "@Machine..Presets.Speed", "Geschwindigkeit", 2},
        {1031, "@Machine.Speed", "Maschinengeschwindigkeit", 1},
        {1033, "@Machine.Presets.Presets.Speed", "Speed set point", 3},
        {1031, "@machine.PRESETS.speed", "Geschwindigkeit", 2},
        {1031, "@Machine.Presets.Größe", "Formatgröße", 2},
        {1031, "@Machine.Presets.Empty", "", 2},
        {1033, "@Shift.Late", "Late shift", 1},
    };
    for (const Case& c : cases) {
        // After a pause every lookup goes to the database (a run of lookups in one group
        // takes its texts from the group read at once, without seeks).
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        CMdb::tagTextRequest result;
        mdb.GetText(c.lcid, c.key, false, result);
        EXPECT_EQ(result.bsText.str(), c.text) << c.key;
        // The counters describe the last lookup only, so they are read before the next one starts.
        EXPECT_EQ(mdb.GetLastGroupSeeks(), c.groupSeeks) << c.key;
        EXPECT_EQ(mdb.GetLastTextSeeks(), 1) << c.key;
    }
}

TEST_F(TextObjectTest, NotInitialisedGivesError8)
{
    // The first round never calls Init. The second calls it, successfully, with a name that still
    // leaves the object without a database, so both must fail alike.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        if (name) {
            ASSERT_EQ(Init(name), S_OK);
        }
        const ComError e = Failure(1031, "@Title");
        // Error 8 on the same base as the other codes: 0x80040200 + 8.
        EXPECT_EQ(e.hr, static_cast<HRESULT>(0x80040208u));
        EXPECT_EQ(e.source, "ZVisuMdb.VisuTextObj.1");
        EXPECT_NE(e.description.find("Object not initalized."), std::string::npos) << e.description;
        EXPECT_NE(e.description.find(": CMdb"), std::string::npos) << e.description;
        EXPECT_EQ(e.description.rfind("#", 0), 0u);
        // Open and Close need a database name as well and report the same error instead of quietly
        // doing nothing.
        EXPECT_EQ(TakeError(m_pObj->Open()).hr, static_cast<HRESULT>(0x80040208u));
        EXPECT_EQ(TakeError(m_pObj->Close()).hr, static_cast<HRESULT>(0x80040208u));
    }
}

TEST_F(TextObjectTest, UnknownAndMalformedKeysGiveError9AndNoText)
{
    ASSERT_EQ(Init(m_strDb), S_OK);
    // These two keys sit on either side of the length limit. The @ is not counted: with 255
    // letters after it the key is looked up and is simply unknown, with 256 it is refused and the
    // error text says why.
    const std::string longKey = "@" + std::string(256, 'A');
    const std::string longestKey = "@" + std::string(255, 'A');
    struct Case {
        // The key to look up and the additional text its error must carry. That is the key as the
        // caller wrote it, except for the remark added to the one that is too long.
        std::string key;
        std::string ext;
    } cases[] = {
        {"@Machine.Presets.Nothing", "@Machine.Presets.Nothing"},
        {"@Nothing.Speed", "@Nothing.Speed"},
        {"@Presets.Speed", "@Presets.Speed"},
        {"Machine.Presets.Speed", "Machine.Presets.Speed"},
        {"", ""},
        {"@", "@"},
        {"@..", "@.."},
        {longKey, longKey + " (longer than 255 bytes)"},
        {longestKey, longestKey},
    };
    for (const Case& c : cases) {
        // A successful lookup first: a failing one must not hand out its text.
        EXPECT_EQ(Text(1031, "@Title"), "Produktionsdaten");
        HRESULT hr = S_OK;
        EXPECT_EQ(Text(1031, c.key, &hr), "") << c.key;
        EXPECT_EQ(hr, static_cast<HRESULT>(0x80040209u)) << c.key;
        const ComError e = Failure(1031, c.key);
        EXPECT_NE(e.description.find("Address unknown."), std::string::npos);
        // The colon before and the line break after pin down the whole additional text, so a key
        // that was cut or extended would not match.
        EXPECT_NE(e.description.find(": " + c.ext + "\n"), std::string::npos) << e.description;
    }
}

TEST_F(TextObjectTest, ALanguageWithoutColumnFailsInDaoWithTheStepText)
{
    ASSERT_EQ(Init(m_strDb), S_OK);
    // Each language has its own column, named L and the language id. The example database has none
    // for 1049, so a key that exists still fails.
    const ComError e = Failure(1049, "@Machine.Presets.Speed");
    // Must not be error 9, or a missing language would look like an unknown key.
    EXPECT_NE(e.hr, static_cast<HRESULT>(0x80040209u));
    EXPECT_NE(e.description.find("Language unknown: L1049"), std::string::npos) << e.description;
    // The failure leaves the object usable for other languages.
    EXPECT_EQ(Text(1033, "@Machine.Presets.Speed"), "Speed");
}

TEST_F(TextObjectTest, AProjectFileLooksKeysUpUnderBenutzertexte)
{
    // Two spellings of the extension, because it is recognised in either case. The content is a
    // plain copy of the example database, so only the file name can cause the different results.
    for (const char* name : {"Project.vws", "PROJECT2.VWS"}) {
        const std::string path = m_dir.File(name);
        std::filesystem::copy_file(m_strDb, path);
        ASSERT_EQ(Init(path), S_OK);
        EXPECT_EQ(Text(1031, "@Machine.Presets.Speed"), "Geschwindigkeit (Projekt)") << name;
        EXPECT_EQ(Text(1033, "@Title"), "Project production data");
        const ComError e = Failure(1031, "@Machine.Presets.Nothing");
        EXPECT_EQ(e.hr, static_cast<HRESULT>(0x80040209u));
        // The error names the key that was really searched, with the project group put in front of
        // the caller's own.
        EXPECT_NE(e.description.find(": @Benutzertexte.Machine.Presets.Nothing\n"), std::string::npos) << e.description;
    }
    // The choice is made anew by each Init: with the ordinary database the same key leads to the
    // general text again.
    ASSERT_EQ(Init(m_strDb), S_OK);
    EXPECT_EQ(Text(1031, "@Machine.Presets.Speed"), "Geschwindigkeit");
}

TEST_F(TextObjectTest, CloseOpenAndLookupsWithoutOpen)
{
    ASSERT_EQ(Init(m_strDb), S_OK);
    EXPECT_EQ(Text(1031, "@Shift.Early"), "Frühschicht"); // opens what it needs
    EXPECT_EQ(m_pObj->Close(), S_OK);
    EXPECT_EQ(m_pObj->Open(), S_OK);
    EXPECT_EQ(Text(1033, "@Shift.Early"), "Early shift");
    EXPECT_EQ(m_pObj->Close(), S_OK);
    EXPECT_EQ(Text(1033, "@Machine.Counters.Good"), "Good parts");
    // A second Init with another database reads the new one.
    const std::string other = m_dir.File("Other.mdb");
    // Runs the whole example script and then changes one title, so the two databases differ only
    // in the text that is checked.
    dcs_test::RunSql(other, dcs_test::ExampleScript("VisuTexts.sql") +
                                "UPDATE TidxTexts SET L1033 = 'Other title' WHERE ID = 1;");
    ASSERT_EQ(Init(other), S_OK);
    EXPECT_EQ(Text(1033, "@Title"), "Other title");
}

TEST_F(TextObjectTest, TheFlagChoosesTheCodePageOfTheTextBytes)
{
    ASSERT_EQ(Init(m_strDb), S_OK);
    // ASCII texts read the same either way.
    EXPECT_EQ(Text(1033, "@Shift.Early", nullptr, 1), "Early shift");
    // The ANSI code page is UTF-8 here, the language's code page 1252: bytes above 127 differ.
    EXPECT_EQ(Text(1031, "@Shift.Early", nullptr, 0), "Frühschicht");
    // 1031 belongs to code page 1252, where ü is a single byte, while UTF-8 uses two. Reading the
    // text with the other code page therefore cannot give the same characters.
    EXPECT_NE(Text(1031, "@Shift.Early", nullptr, 1), "Frühschicht");
    // With the language's code page as the ANSI code page both give the same characters.
    ASSERT_TRUE(dcs::SetAnsiCodePage(1252));
    // Compared as UTF-16 and with ü written as an escape. The Text helper would convert to the
    // ANSI code page, now 1252, and its bytes would not match a UTF-8 literal.
    const std::u16string expected = u"Fr\u00fchschicht";
    for (LONG asUnicode : {0, 1}) {
        BSTR text = nullptr;
        ASSERT_EQ(m_pObj->GetText(1031, _bstr_t(u"@Shift.Early"), asUnicode, &text), S_OK);
        EXPECT_EQ(std::u16string(text), expected);
        SysFreeString(text);
    }
    // Put back because the other tests compare narrow UTF-8 texts.
    ASSERT_TRUE(dcs::SetAnsiCodePage(CP_UTF8));
}

TEST_F(TextObjectTest, TablesWithoutRowsFindNothing)
{
    const std::string path = m_dir.File("NoGroups.mdb");
    // Empties only the table of groups. "@Title" lies in no group and is still found, while a key
    // with groups fails at its first part as an unknown address, not as a database error.
    dcs_test::RunSql(path, dcs_test::ExampleScript("VisuTexts.sql") + "DELETE FROM TidxGroups;");
    ASSERT_EQ(Init(path), S_OK);
    EXPECT_EQ(Text(1031, "@Title"), "Produktionsdaten");
    HRESULT hr = S_OK;
    Text(1031, "@Machine.Presets.Speed", &hr);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80040209u));
}

TEST_F(TextObjectTest, ConcurrentLookupsOnOneObjectKeepTheirRequests)
{
    ASSERT_EQ(Init(m_strDb), S_OK);
    // Counts wrong answers from both threads. The two callers differ in language, group and text,
    // so a request that got the other one's key or result shows up here.
    std::atomic<int> wrong{0};
    auto run = [&](LONG lcid, const char* key, const char* expected) {
        // Language, key and expected text are captured by value, because the parameters of run are
        // gone once it returns while the thread goes on. The counter is captured by reference and
        // outlives the threads thanks to the waits below.
        return dcs::win::StartThread("caller", [&wrong, this, lcid, key, expected]() -> DWORD {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 200; ++i) {
                BSTR text = nullptr;
                if (FAILED(m_pObj->GetText(lcid, _bstr_t(W(key).c_str()), 0, &text)) ||
                    dcs::WideToAnsi(text ? text : u"") != expected)
                    ++wrong;
                SysFreeString(text);
            }
            CoUninitialize();
            return 0;
        });
    };
    HANDLE a = run(1031, "@Machine.Presets.Speed", "Geschwindigkeit");
    HANDLE b = run(1033, "@Shift.Late", "Late shift");
    // Both threads must have ended before the counter is read and before TearDown releases the
    // object they call.
    WaitForSingleObject(a, INFINITE);
    WaitForSingleObject(b, INFINITE);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TextObjectTest, LookupsSeeWhatChangedInTheDatabase)
{
    ASSERT_EQ(Init(m_strDb), S_OK);
    EXPECT_EQ(Text(1033, "@Title"), "Production data");
    // Lookups that keep coming (closer than any pause) see a change within a short while.
    dcs_test::RunSql(m_strDb, "UPDATE TidxTexts SET L1033 = 'changed' WHERE ID = 1");
    std::string text;
    // Ends as soon as the change shows. Otherwise it gives up after 400 lookups, at least 800 ms,
    // and the check below fails with the old text.
    for (int i = 0; i < 400 && text != "changed"; ++i) {
        text = Text(1033, "@Title");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(text, "changed");
    // After a pause the next lookup sees it at once.
    dcs_test::RunSql(m_strDb, "UPDATE TidxTexts SET L1033 = 'again' WHERE ID = 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Text(1033, "@Title"), "again");
}

TEST_F(TextObjectTest, ARunOfLookupsInOneGroupReadsItOnceAndStillSeesChanges)
{
    // Uses the reader directly, since the count of lookups that reach its worker thread is needed
    // below.
    CMdb mdb;
    mdb.SetDatabase(m_strDb);
    auto text = [&](LONG lcid, const char* key, bool bAsUnicode = false) {
        CMdb::tagTextRequest result;
        mdb.GetText(lcid, key, bAsUnicode, result);
        return result.bsText.str();
    };
    const struct {
        const char* key;
        const char* text;
    } group[] = {
        {"@Machine.Presets.Speed", "Speed"},
        {"@Machine.Presets.Length", "Length"},
        {"@Machine.Presets.Temperature", "Sealing temperature"},
        {"@Machine.Presets.Empty", ""},
        {"@Machine.Presets.Größe", "Size"},
        {"@Machine.Speed", "Machine speed"}, // another group in between
        {"@Machine.Presets.Speed", "Speed"},
    };
    // The flag's code page as the database gives it, read after a pause.
    const std::string unicodeLength = text(1031, "@Machine.Presets.Length", true);
    // Long enough to end the run, so the lookup above does not count towards the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));

    // A run through the group: after the first lookups its texts come without the database.
    const long before = mdb.GetWorkerLookups();
    int lookups = 0;
    for (int round = 0; round < 40; ++round) {
        for (const auto& g : group) {
            EXPECT_EQ(text(1033, g.key), g.text) << g.key;
            ++lookups;
        }
    }
    // 40 rounds of 7 keys make 280 lookups, of which fewer than 70 may reach the worker thread.
    // The key from another group in each round must not spoil this.
    EXPECT_LT(mdb.GetWorkerLookups() - before, lookups / 4);

    // Within runs: spelled otherwise, unknown in the group, another language, the other code page.
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(text(1033, "@Machine.Presets.Speed"), "Speed");
        EXPECT_EQ(text(1033, "@machine.presets.speed"), "Speed");
        // The unknown key has to fail even when its group is already in memory, and the next
        // lookup has to work as before.
        EXPECT_THROW(text(1033, "@Machine.Presets.Nothing"), CAppErr);
        EXPECT_EQ(text(1033, "@Machine.Presets.Length"), "Length");
        EXPECT_EQ(text(1031, "@Machine.Presets.Speed"), "Geschwindigkeit");
        EXPECT_EQ(text(1031, "@Machine.Presets.Temperature"), "Siegeltemperatur");
        // Same key and language as the line below, with only the flag different: a text kept for
        // one code page must not be handed out for the other.
        EXPECT_EQ(text(1031, "@Machine.Presets.Length", true), unicodeLength);
        EXPECT_EQ(text(1031, "@Machine.Presets.Length"), "Länge");
    }

    // A change of a text of the group shows within a short while, as without the group read.
    dcs_test::RunSql(m_strDb, "UPDATE TidxTexts SET L1033 = 'changed' WHERE ID = 4");
    std::string changed;
    for (int i = 0; i < 400 && changed != "changed"; ++i) {
        // Keeps the run in this group going, so that the change has to show even though there is
        // no pause between the lookups.
        EXPECT_EQ(text(1033, "@Machine.Presets.Speed"), "Speed");
        changed = text(1033, "@Machine.Presets.Temperature");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(changed, "changed");
    // Closing drops the group's texts with the database.
    mdb.Close();
    dcs_test::RunSql(m_strDb, "UPDATE TidxTexts SET L1033 = 'again' WHERE ID = 4");
    // There is no pause after Close. A group text that had survived it would still read "changed",
    // and the lookup opens the database again by itself.
    EXPECT_EQ(text(1033, "@Machine.Presets.Temperature"), "again");
}

TEST_F(TextObjectTest, ReadsWhileAnotherProcessHasTheDatabaseOpen)
{
    // The UPDATE is given to the other process; the lookups below still expect the title from the
    // script, so its change must not show here.
    dcs_test::OtherProcessWithDatabase other(m_strDb, "UPDATE TidxTexts SET L1033 = 'changed' WHERE ID = 1");
    ASSERT_TRUE(other.Ready());
    ASSERT_EQ(Init(m_strDb), S_OK);
    EXPECT_EQ(Text(1033, "@Title"), "Production data");
    EXPECT_EQ(Text(1031, "@Machine.Presets.Length"), "Länge");
}

TEST_F(TextObjectTest, VersionAndErrorInfoSupport)
{
    BSTR version = nullptr;
    ASSERT_EQ(m_pObj->GetVersion(&version), S_OK);
    const std::string text = dcs::WideToAnsi(version);
    SysFreeString(version);
    EXPECT_NE(text.find("\n(release, asci)"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(__DATE__).substr(0, 3)), std::string::npos) << text;

    ISupportErrorInfo* pSupport = nullptr;
    ASSERT_EQ(m_pObj->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&pSupport)), S_OK);
    EXPECT_EQ(pSupport->InterfaceSupportsErrorInfo(IID_IVisuTextObj), S_OK);
    // Only the object's own interface promises error information; for IDispatch the answer is
    // S_FALSE, which is not a failure code.
    EXPECT_EQ(pSupport->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    pSupport->Release();
    // Agile: the object answers the marshaler's interface.
    IUnknown* pMarshal = nullptr;
    EXPECT_EQ(m_pObj->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&pMarshal)), S_OK);
    if (pMarshal) pMarshal->Release();
    // This object never had an Init and the key is null too, yet the answer is E_POINTER: the
    // missing place for the result is noticed before anything else.
    EXPECT_EQ(m_pObj->GetText(1031, nullptr, 0, nullptr), E_POINTER);
}

} // namespace
