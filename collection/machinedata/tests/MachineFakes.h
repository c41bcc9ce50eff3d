// Fakes of the machine object's neighbours for the machine tests: a site (HMI link, core file
// test, shift control, copy object, version text), a file work that records what it is asked
// and serves the version cell and History.csv, data objects that record their handlers, and a
// fixture with the core's lists, the example ZDcs.ini in drive T: and a stopped plant clock.
#pragma once

#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "collection/machinedata/MachineDataObj.h"
#include "platform/oleaut/Clock.h"
#include "platform/win/Profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mdfake
{

namespace fs = std::filesystem;

// What the fakes saw, in order.
inline std::vector<std::string>& Journal()
{
    // One vector serves all users of this inline function, so entries of different fakes stand in
    // the order in which the calls came. It outlives a single test, which is why the fixture's
    // SetUp clears it.
    static std::vector<std::string> journal;
    return journal;
}

// The answers are plain fields a test sets through the site's shift member. Only the file question
// is journaled, with the file name asked for; the shift count and the automatic flag are read
// without a trace.
class CFakeShiftControl : public CMachineShiftControl
{
  public:
    int GetShiftCount() const override { return 3; }
    bool IsAutoShiftChange() const override { return bAuto; }
    bool IsCurrentShiftFile(const std::string& strFileName) const override
    {
        Journal().push_back("IsCurrentShiftFile " + strFileName);
        return bCurrent;
    }
    bool bAuto = false;
    bool bCurrent = false;
};

// Journals each call with the machine's topic, except the reset, which has no machine to name.
class CFakeCopyControl : public CMachineCopyControl
{
  public:
    void InitMachine(CMachineDataObj& m) override { Journal().push_back("copy init " + m.GetTopic()); }
    void OnMachineTimer(CMachineDataObj& m, const tagEventEntry&) override
    {
        Journal().push_back("copy timer " + m.GetTopic());
        // The journal entry is made before the throw, so a test can prove that the timer call
        // arrived even when it fails.
        if (bThrowOnTimer) throw CAppError(29, "copy", "CCopyXlsToPlc::OnTimer");
    }
    void CheckInVars(CMachineDataObj& m) override { Journal().push_back("copy checkin " + m.GetTopic()); }
    void ResetVisiVars() override { Journal().push_back("copy reset"); }
    bool bThrowOnTimer = false;
};

// The site a test steers through its public fields: most answers come straight from a field, and
// the shift and copy controls are members handed out by pointer. The site keeps owning them, so a
// caller must not delete them or hold them beyond the fixture.
class CFakeSite : public CMachineDataSite
{
  public:
    bool IsVisiConnected() override { return bConnected; }
    // Journals the arguments in the order name, count, mode, tag: a call with "Speed", 4, 1 and 7
    // gives "checkin Speed 4 1 7". The entry is made whatever hrCheckIn holds, so refused
    // check-ins show up too.
    HRESULT CheckInVars(CMachineDataObj&, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        Journal().push_back("checkin " + strName + " " + std::to_string(nCount) + " " + std::to_string(nMode) + " " +
                            std::to_string(nTag));
        return hrCheckIn;
    }
    long GetVisiLong(CMachineDataObj&, const std::string&) override { return lPlcValue; }
    void RefreshVars(CMachineDataObj& m) override { Journal().push_back("refresh " + m.GetTopic()); }
    bool CheckMachineFiles() override { return bFilesComplete; }
    // Null stands for a site without shift control; clearing bHasShift lets a test take that path.
    // GetCopyControl works the same way, but its flag starts out false.
    CMachineShiftControl* GetShiftControl() override { return bHasShift ? &shift : nullptr; }
    CMachineCopyControl* GetCopyControl() override { return bHasCopy ? &copy : nullptr; }
    CXlsSheet* GetGlobalSheet() override { return nullptr; }
    std::string GetProgramVersionText() override { return strVersion; }

    bool bConnected = true;
    HRESULT hrCheckIn = S_OK;
    long lPlcValue = 1;
    bool bFilesComplete = true;
    bool bHasShift = true;
    bool bHasCopy = false;
    CFakeShiftControl shift;
    CFakeCopyControl copy;
    std::string strVersion = "ZDcsExe, 4.1.0.7";
};

// The machine's files: one current set unless told otherwise; the DCSVersion cell and the
// history lines live here.
class CFakeFiles : public CMachineFileWork
{
  public:
    // Keeps only a reference to the machine, which must therefore outlive this object.
    explicit CFakeFiles(CMachineDataObj& m) : m_machine(m) {}
    bool HasShiftFileSets() const override { return bHasSets; }
    // Follows the same flag as HasShiftFileSets, so the fake knows no state in which sets exist
    // but none is current. With the flag off, the sheet is null and the file name empty as well.
    bool HasCurrentShiftFiles() const override { return bHasSets; }
    CXlsSheet* GetCurrentSheet() override { return bHasSets ? pSheet : nullptr; }
    std::string GetCurrentXlsFileName() const override { return bHasSets ? strXlsFile : std::string(); }
    void BuildShiftFileSets() override { Note("build sets"); }
    void DestroyShiftFileSets() override { Note("destroy sets"); }
    void RebuildAfterFileMove() override { Note("rebuild sets"); }
    void ReadOwnRanges() override { Note("read own ranges"); }
    void CreateNewShiftFiles() override { Note("create new files"); }
    bool AreNewShiftFilesPending() const override { return bPending; }
    // Each call is journaled, failed or not. With nFailingRetries at 2 the first two calls return
    // false and count down to 0, and the third clears bPending and returns true.
    bool RetryNewShiftFiles() override
    {
        Note("retry new files");
        if (nFailingRetries > 0) {
            --nFailingRetries;
            return false;
        }
        bPending = false;
        return true;
    }
    void WriteCurrentFiles() override { Note("write files"); }
    void FillHeaders() override
    {
        Note("fill headers");
        // Nothing else in this class changes the flag: building, rebuilding or destroying sets
        // leaves it true, so a test that needs unfilled headers again must clear it itself.
        bHeadersFilled = true;
    }
    bool AreHeadersFilled() const override { return bHeadersFilled; }
    void WriteDCSInfos() override { Note("write infos"); }
    void WriteSystemTimeChanged(const tagEventEntry&) override { Note("write time changed"); }
    // Answers only for its own machine's topic and number 0. On false, value is left untouched.
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic() || loc.nNumber != 0) return false;
        if (loc.nKind == LOC_HISTORY && loc.strItem == "end") {
            value = tagZarvoVARIANT(std::string());
            return true;
        }
        // The count test comes first because the map's index operator would create an empty cell
        // for an unknown name, and a later fetch would then find it.
        if (loc.nKind == LOC_DATA_XLS && cells.count(loc.strItem)) {
            value = tagZarvoVARIANT(cells[loc.strItem]);
            return true;
        }
        return false;
    }
    // Results for another topic are dropped without a journal entry. History lines are appended
    // and kept in order, while a cell holds only its last value; only cell writes are journaled.
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return;
        // A value "a;b" is kept as "a;b;", so expected lines in a test need the closing separator.
        if (loc.nKind == LOC_HISTORY) history.push_back(value.GetAsString() + ";");
        if (loc.nKind == LOC_DATA_XLS) {
            cells[loc.strItem] = value.GetAsString();
            Note("cell " + loc.strItem + "=" + value.GetAsString());
        }
    }

    void Note(const std::string& s) { Journal().push_back(m_machine.GetTopic() + " " + s); }

    bool bHasSets = true;
    bool bHeadersFilled = false;
    bool bPending = false;       // the new shift's files wait for space
    int nFailingRetries = 0;     // retries that fail before the files are made
    CXlsSheet* pSheet = nullptr; // the current set's sheet
    std::string strXlsFile = "700_A_171226.xls";
    std::map<std::string, std::string> cells;
    std::vector<std::string> history; // as the CSV writer ends them (one more ";")

  private:
    CMachineDataObj& m_machine;
};

// A data object that records its handler calls ("<name> OnTimer flags=...") and may throw.
class CRecordingObj : public CBasicDataObj
{
  public:
    CRecordingObj(CMachineDataObj* pMObj, const char* pszName) : CBasicDataObj(pMObj, pszName) {}
    void Init() override { Journal().push_back(GetName() + " Init"); }
    void PrepareSheet(CXlsSheet*) override { Journal().push_back(GetName() + " PrepareSheet"); }

    void OnTimer(const tagEventEntry* p) override { Seen("OnTimer", p); }
    void OnVisiChange(const tagEventEntry* p) override { Seen("OnVisiChange", p); }
    void OnProgStart(const tagEventEntry* p) override { Seen("OnProgStart", p); }
    void OnShiftEnd(const tagEventEntry* p) override { Seen("OnShiftEnd", p); }
    void OnBeforeShiftEnd(const tagEventEntry* p) override { Seen("OnBeforeShiftEnd", p); }
    void OnShutDown(const tagEventEntry* p) override { Seen("OnShutDown", p); }
    void OnFinishOldShiftFiles(const tagEventEntry* p) override { Seen("OnFinishOldShiftFiles", p); }
    void OnUpdateExistingFiles(const tagEventEntry* p) override { Seen("OnUpdateExistingFiles", p); }
    void OnCreateNewShiftFiles(const tagEventEntry* p) override { Seen("OnCreateNewShiftFiles", p); }
    void OnShiftStart(const tagEventEntry* p) override { Seen("OnShiftStart", p); }
    void OnBeforeBrandChange(const tagEventEntry* p) override { Seen("OnBeforeBrandChange", p); }
    void OnChangeBrandInfo(const tagEventEntry* p) override { Seen("OnChangeBrandInfo", p); }
    void OnBrandChange(const tagEventEntry* p) override { Seen("OnBrandChange", p); }
    void OnPlcReadyChanged(const tagEventEntry* p) override { Seen("OnPlcReadyChanged", p); }
    void OnWriteSysTimeChanged(const tagEventEntry* p) override { Seen("OnWriteSysTimeChanged", p); }
    void OnVisiStart(const tagEventEntry* p) override { Seen("OnVisiStart", p); }
    void OnVisiStop(const tagEventEntry* p) override { Seen("OnVisiStop", p); }

    // The handlers called, with the flags at the call.
    std::vector<std::pair<std::string, DWORD>> calls;
    // The event type at which a handler throws. It is compared with the entry's nEventType, not
    // with the handler's name, so two handlers called with the same event type both throw.
    std::int32_t nThrowOn = -1;

  private:
    // Common path of the event handlers. Init and PrepareSheet bypass it: they appear in the
    // journal but not in calls, and cannot be made to throw.
    void Seen(const char* pszHandler, const tagEventEntry* p)
    {
        // The flags are copied at the moment of the call, since m_dwFlags may have changed by the
        // time the test looks.
        calls.emplace_back(pszHandler, m_dwFlags);
        Journal().push_back(GetName() + " " + pszHandler);
        // Thrown last, after both records are made. A null entry never throws.
        if (p != nullptr && p->nEventType == nThrowOn) throw CAppError(26, "broken", "CRecordingObj");
    }
};

class CTimeOnly : public CShiftTimeSource
{
  public:
    tagShiftTimeInfo GetShiftTimeInfo() const override
    {
        tagShiftTimeInfo info;
        info.bTimeOnly = true;
        return info;
    }
};

// A clock time on the fixture's fixed day. The structure starts zeroed and wDayOfWeek is not set,
// so it stays 0.
inline SYSTEMTIME At(int h, int m, int s, int ms = 0)
{
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 17;
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(m);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    return st;
}

// The same day as At, as an OLE date, so results can be compared with the stopped clock.
inline COleDateTime Time(int h, int m, int s, int ms = 0)
{
    // An OLE span counts in days, hence the division by the 86,400,000 milliseconds of a day: 500
    // ms become about 0.0000058 days.
    return COleDateTime(2026, 12, 17, h, m, s) + COleDateTimeSpan(ms / 86400000.0);
}

// Binary mode keeps line ends as they are in the file. A file that cannot be opened yields an
// empty string, not an error.
inline std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The collection service's lists, the example ZDcs.ini as T:\DCS\ZDcs.ini, the fake site and
// files in force, the plant clock stopped at 2026-12-17 06:00:00.
class MachineTest : public dcs_test::CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        Journal().clear();
        files.clear();
        // (the settings of the example line as these tests were written for them; the example
        // itself has moved on with the line's run)
        const fs::path example = fs::path(DCS_SOURCE_DIR) / "examples/installation/c/ZarvoDcs";
        m_ini = ReadText(fs::path(DCS_TEST_DIR) / "fixtures/ZDcs.ini");
        // SetKey looks for section headers and line ends by a bare line feed, so the carriage
        // returns must go before the text is kept.
        std::erase(m_ini, '\r');
        drive.Write("DCS/ZDcs.ini", m_ini);
        drive.Write("DCS/ZDcs_1033.txt", ReadText(example / "ZDcs_1033.txt"));
        SetIniFileName("t:\\dcs\\ZDcs.ini");
        dcs::clock::SetClockForTest(At(6, 0, 0));
        events = std::make_unique<CEventList>();
        requests = std::make_unique<CServerRequestList>();
        results = std::make_unique<CDispResults>();
        fetch = std::make_unique<CDispFetch>();
        process = std::make_unique<CProcessData>();
        ini = std::make_unique<CIni>();
        ini->SetTextModulePath("t:\\dcs\\ZDcs.exe");
        // A failure here leaves SetUp at once. The test body is then skipped but TearDown still
        // runs, which works because its resets accept empty pointers.
        ASSERT_EQ(ini->Init(), S_OK);
        SetMachineDataSite(&site);
        SetShiftTimeSource(&timeOnly);
        // The machine receives the ownership and the fixture notes the raw pointer, in order of
        // creation. An entry in files is valid only while its machine's file work lives.
        SetMachineFileWorkFactory([this](CMachineDataObj& m) {
            auto sp = std::make_unique<CFakeFiles>(m);
            files.push_back(sp.get());
            return sp;
        });
        // The last reported time is shared by the class, so a value from an earlier test would
        // otherwise carry over.
        CBasicDataObj::ResetLastReportedTime();
    }
    void TearDown() override
    {
        // Undoes RecordAllKinds; the factories are global and would give the next test recording
        // objects too.
        ResetDataObjFactories();
        SetMachineFileWorkFactory(nullptr);
        SetShiftTimeSource(nullptr);
        // The hooks point into this fixture, so they are withdrawn before its members are
        // destroyed.
        SetMachineDataSite(nullptr);
        process.reset();
        fetch.reset();
        results.reset();
        ini.reset();
        requests.reset();
        events.reset();
        SetIniFileName("");
        dcs::clock::ResetClockForTest();
        CoreTest::TearDown();
    }

    // Rewrites one key of a section of ZDcs.ini (removes it for an empty value with bRemove).
    void SetKey(const std::string& section, const std::string& key, const std::string& value, bool bRemove = false)
    {
        const std::size_t sec = m_ini.find("[" + section + "]\n");
        // A missing section ends only this helper; the test is marked failed but continues with
        // the file unchanged.
        ASSERT_NE(sec, std::string::npos) << section;
        // The section reaches up to the line feed before the next header, or to the end of the
        // text for the last section.
        std::size_t end = m_ini.find("\n[", sec + 1);
        if (end == std::string::npos) end = m_ini.size();
        std::string body = m_ini.substr(sec, end - sec);
        // The leading line feed ties the key to the start of a line, so "Name" does not match
        // inside "FileName=". The key goes into the pattern unescaped, so characters special to a
        // regular expression act as such.
        const std::regex line("\n" + key + "=[^\n]*");
        // A dollar sign has a meaning in the replacement text of regex_replace, so it is doubled:
        // "a$1" is passed as "a$$1" and arrives in the file as "a$1".
        std::string replacement = "\n" + key + "=";
        for (char c : value)
            replacement += c == '$' ? std::string("$$") : std::string(1, c);
        // Each matching line of the section is replaced. On removal the leading line feed goes
        // with the line: "[A]", "X=1", "Y=2" without X becomes "[A]", "Y=2", with no blank line
        // between.
        if (std::regex_search(body, line))
            body = std::regex_replace(body, line, bRemove ? std::string() : replacement);
        else if (!bRemove)
            body += key + "=" + value + "\n";
        // The kept text is updated along with the file, so several calls in one test add up.
        m_ini = m_ini.substr(0, sec) + body + m_ini.substr(end);
        drive.Write("DCS/ZDcs.ini", m_ini);
        // Without the flush, profile reads could still be answered from the text cached before the
        // change.
        dcs::win::FlushProfileCache();
    }

    // The queued event kinds, taken out of the queue.
    std::vector<std::int32_t> TakeQueued()
    {
        std::vector<std::int32_t> kinds;
        tagEventEntry e;
        while (events->GetNextEvent(e))
            kinds.push_back(e.nEventType);
        return kinds;
    }

    // Makes every data-object kind a recording object named after its class.
    void RecordAllKinds()
    {
        for (const tagDataObjCreation& c : GetDataObjCreationTable()) {
            // Captured by value, because the factory runs long after the loop variable is gone.
            const char* pszName = c.pszClassName;
            SetDataObjFactory(c.nKind, [pszName](CMachineDataObj& m) -> std::unique_ptr<CBasicDataObj> {
                return std::make_unique<CRecordingObj>(&m, pszName);
            });
        }
    }

    dcs_test::DriveDir drive;
    // The text of ZDcs.ini as last written to the drive, with bare line feeds.
    std::string m_ini;
    std::unique_ptr<CEventList> events;
    std::unique_ptr<CServerRequestList> requests;
    std::unique_ptr<CDispResults> results;
    std::unique_ptr<CDispFetch> fetch;
    std::unique_ptr<CProcessData> process;
    std::unique_ptr<CIni> ini;
    CFakeSite site;
    CTimeOnly timeOnly;
    std::vector<CFakeFiles*> files;
};

} // namespace mdfake
