// Support of the machine-data tests, in one header (each part opens with what it is for):
// python3-xlrd as the outside reader of the spreadsheets; fakes of the machine object's
// neighbours and their fixture; the shared set-up (error state, ZXls loaded in this process,
// scratch copies of the fixtures); the shift control and text server of the result-file tests;
// the trend object's fakes; the kit of the preset and service-counter tests; and, for the
// collection service's build, a machine with real result files for the status, speed and
// warning objects and the fixture of the counter, reject and production objects.
// MemoryVisiLink.h stays apart: the benchmarks use it without the test framework.
#pragma once

#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProcessData.h"
#include "collection/core/ProgramHelpers.h"
#include "collection/core/ServerRequestList.h"
#include "collection/core/VisiVarLink.h"
#include "collection/core/tests/CoreTestSupport.h"
#include "collection/machinedata/MachineDataObj.h"
#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MemoryVisiLink.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"
#include "platform/oleaut/Clock.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// python3-xlrd as the outside reader of the tests' spreadsheets (first sheet only).
namespace mdxlrd
{

// The cells of the first sheet for which the Python condition pyWhich on v (the cell's value)
// holds, as python3-xlrd reads them: "B2" -> "1.0" or "'text'" (texts without trailing blanks).
inline std::map<std::string, std::string> XlrdCells(const std::string& path, const std::string& pyWhich = "True")
{
    const std::string script =
        "import sys, xlrd\n"
        "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
        "for r in range(s.nrows):\n"
        "    for c in range(s.ncols):\n"
        "        v = s.cell_value(r, c)\n"
        "        if " +
        pyWhich +
        ":\n"
        "            print('%s=%s' % (xlrd.cellname(r, c), repr(v.rstrip() if isinstance(v, str) "
        "else v)))\n";
    const auto r = dcs::testkit::RunPython(script, {path});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::map<std::string, std::string> cells;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) cells[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return cells;
}

// One cell ("F6") as python3-xlrd reads it: "65538.0" or "'text'" (bTrimText: without trailing blanks).
inline std::string XlrdCell(const std::string& path, const std::string& cell, bool bTrimText)
{
    const char* script = bTrimText ? "import sys, xlrd\n"
                                     "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                                     "r, c = xlrd.xlsx.cell_name_to_rowx_colx(sys.argv[2])\n"
                                     "v = s.cell_value(r, c)\n"
                                     "print(repr(v.rstrip() if isinstance(v, str) else v))\n"
                                   : "import sys, xlrd\n"
                                     "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                                     "r, c = xlrd.xlsx.cell_name_to_rowx_colx(sys.argv[2])\n"
                                     "print(repr(s.cell_value(r, c)))\n";
    const auto r = dcs::testkit::RunPython(script, {path, cell});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace mdxlrd

// Fakes of the machine object's neighbours for the machine tests: a site (HMI link, core file
// test, shift control, copy object, version text), a file work that records what it is asked
// and serves the version cell and History.csv, data objects that record their handlers, and a
// fixture with the core's lists, the example ZDcs.ini in drive T: and a stopped plant clock.
namespace mdfake
{

namespace fs = std::filesystem;

// What the fakes saw, in order.
inline std::vector<std::string>& Journal()
{
    static std::vector<std::string> journal;
    return journal;
}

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

class CFakeCopyControl : public CMachineCopyControl
{
  public:
    void InitMachine(CMachineDataObj& m) override { Journal().push_back("copy init " + m.GetTopic()); }
    void OnMachineTimer(CMachineDataObj& m, const tagEventEntry&) override
    {
        Journal().push_back("copy timer " + m.GetTopic());
        if (bThrowOnTimer) throw CAppError(29, "copy", "CCopyXlsToPlc::OnTimer");
    }
    void CheckInVars(CMachineDataObj& m) override { Journal().push_back("copy checkin " + m.GetTopic()); }
    void ResetVisiVars() override { Journal().push_back("copy reset"); }
    bool bThrowOnTimer = false;
};

class CFakeSite : public CMachineDataSite
{
  public:
    bool IsVisiConnected() override { return bConnected; }
    HRESULT CheckInVars(CMachineDataObj&, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        Journal().push_back("checkin " + strName + " " + std::to_string(nCount) + " " + std::to_string(nMode) + " " +
                            std::to_string(nTag));
        return hrCheckIn;
    }
    long GetVisiLong(CMachineDataObj&, const std::string&) override { return lPlcValue; }
    void RefreshVars(CMachineDataObj& m) override { Journal().push_back("refresh " + m.GetTopic()); }
    bool CheckMachineFiles() override { return bFilesComplete; }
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
    explicit CFakeFiles(CMachineDataObj& m) : m_machine(m) {}
    bool HasShiftFileSets() const override { return bHasSets; }
    bool HasCurrentShiftFiles() const override { return bHasSets; }
    CXlsSheet* GetCurrentSheet() override { return bHasSets ? pSheet : nullptr; }
    std::string GetCurrentXlsFileName() const override { return bHasSets ? strXlsFile : std::string(); }
    void BuildShiftFileSets() override { Note("build sets"); }
    void DestroyShiftFileSets() override { Note("destroy sets"); }
    void RebuildAfterFileMove() override { Note("rebuild sets"); }
    void ReadOwnRanges() override { Note("read own ranges"); }
    void CreateNewShiftFiles() override { Note("create new files"); }
    bool AreNewShiftFilesPending() const override { return bPending; }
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
        bHeadersFilled = true;
    }
    bool AreHeadersFilled() const override { return bHeadersFilled; }
    void WriteDCSInfos() override { Note("write infos"); }
    void WriteSystemTimeChanged(const tagEventEntry&) override { Note("write time changed"); }
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic() || loc.nNumber != 0) return false;
        if (loc.nKind == LOC_HISTORY && loc.strItem == "end") {
            value = tagZarvoVARIANT(std::string());
            return true;
        }
        if (loc.nKind == LOC_DATA_XLS && cells.count(loc.strItem)) {
            value = tagZarvoVARIANT(cells[loc.strItem]);
            return true;
        }
        return false;
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return;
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
    std::int32_t nThrowOn = -1;

  private:
    void Seen(const char* pszHandler, const tagEventEntry* p)
    {
        calls.emplace_back(pszHandler, m_dwFlags);
        Journal().push_back(GetName() + " " + pszHandler);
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

inline COleDateTime Time(int h, int m, int s, int ms = 0)
{
    return COleDateTime(2026, 12, 17, h, m, s) + COleDateTimeSpan(ms / 86400000.0);
}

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
        ASSERT_EQ(ini->Init(), S_OK);
        SetMachineDataSite(&site);
        SetShiftTimeSource(&timeOnly);
        SetMachineFileWorkFactory([this](CMachineDataObj& m) {
            auto sp = std::make_unique<CFakeFiles>(m);
            files.push_back(sp.get());
            return sp;
        });
        CBasicDataObj::ResetLastReportedTime();
    }
    void TearDown() override
    {
        ResetDataObjFactories();
        SetMachineFileWorkFactory(nullptr);
        SetShiftTimeSource(nullptr);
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
        ASSERT_NE(sec, std::string::npos) << section;
        std::size_t end = m_ini.find("\n[", sec + 1);
        if (end == std::string::npos) end = m_ini.size();
        std::string body = m_ini.substr(sec, end - sec);
        const std::regex line("\n" + key + "=[^\n]*");
        std::string replacement = "\n" + key + "=";
        for (char c : value)
            replacement += c == '$' ? std::string("$$") : std::string(1, c);
        if (std::regex_search(body, line))
            body = std::regex_replace(body, line, bRemove ? std::string() : replacement);
        else if (!bRemove)
            body += key + "=" + value + "\n";
        m_ini = m_ini.substr(0, sec) + body + m_ini.substr(end);
        drive.Write("DCS/ZDcs.ini", m_ini);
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
            const char* pszName = c.pszClassName;
            SetDataObjFactory(c.nKind, [pszName](CMachineDataObj& m) -> std::unique_ptr<CBasicDataObj> {
                return std::make_unique<CRecordingObj>(&m, pszName);
            });
        }
    }

    dcs_test::DriveDir drive;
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

// Shared set-up of the machine-data tests: the collection service's error state (as
// CoreTestSupport.h has it), the spreadsheet library ZXls loaded and registered in this
// process, scratch copies of the fixtures and python3-xlrd as the outside reader.
namespace mdtest
{

inline std::string FixturePath(const std::string& name)
{
    return std::string(DCS_TEST_DIR) + "/fixtures/" + name;
}

// The errors reported since the fixture started, oldest first: (number, function).
struct ErrorSeen {
    long lErrorNo;
    std::string strFunction;
    std::string strExtMsg;
};

inline std::vector<ErrorSeen> ReportedErrors()
{
    std::vector<_ERROR_INFO> list;
    CBasicError::GetErrorList(list); // newest first
    std::vector<ErrorSeen> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        out.push_back({static_cast<long>(it->lErrorNo), it->strFunction, it->strExtMsg});
    return out;
}

class MachineDataTest : public dcs_test::CoreTest
{
  protected:
    void SetUp() override { CoreTest::SetUp(); }

    std::string CopyFixture(const std::string& name, const std::string& as = {}) const
    {
        const std::filesystem::path to = m_dir / (as.empty() ? name : as);
        std::filesystem::copy_file(FixturePath(name), to, std::filesystem::copy_options::overwrite_existing);
        return to.string();
    }
    static std::vector<ErrorSeen> Reported() { return ReportedErrors(); }

    // Every non-empty cell of the first sheet as python3-xlrd reads it: "B2" -> "1.0" or "'text'".
    static std::map<std::string, std::string> Xlrd(const std::string& path)
    {
        return mdxlrd::XlrdCells(path, "v != ''");
    }

    dcs::testkit::TempDir m_dir{"dcs_machinedata"};
};

} // namespace mdtest

// What the tests of a machine's real result files share: a shift control whose files end in
// "_170126_A1", a site that hands it out, and the HMI text server whose text of a key is the
// key, "/" and the language.
namespace mdfiles
{

class CSuffixShift : public mdfake::CFakeShiftControl
{
  public:
    std::string GetFileSuffix() const override { return "_170126_A1"; }
    int GetShiftIndex() const override { return index; }
    int index = 0;
};

class CFilesSite : public mdfake::CFakeSite
{
  public:
    CMachineShiftControl* GetShiftControl() override { return &suffixShift; }
    CSuffixShift suffixShift;
};

class CEchoTextServer : public dcs::com::ComObject<CEchoTextServer, IVWTextServer>
{
  public:
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT GetText(LCID lcid, BSTR bstrKey, LONG, LONG, BSTR* pbstrText, LONG* plNumber) override
    {
        std::u16string text = bstrKey ? std::u16string(bstrKey) : std::u16string();
        text += u"/";
        for (char c : std::to_string(lcid))
            text += static_cast<char16_t>(c);
        *pbstrText = SysAllocString(text.c_str());
        *plNumber = 0;
        return S_OK;
    }
};

inline HRESULT CreateEchoTextServer(IUnknown* pOuter, REFIID riid, void** ppv)
{
    if (pOuter != nullptr) return CLASS_E_NOAGGREGATION;
    return CEchoTextServer::CreateObject(nullptr, riid, ppv);
}

} // namespace mdfiles

// Fakes for the trend object's tests: a machine file work that also serves the HMI variables (the
// trend data blocks and read pointers) and Trend.csv, keeps typed sheet cells, and writes one
// journal of HMI writes and file lines in the order they arrive; helpers that build data blocks.
namespace trendfake
{

using namespace mdfake;

// A trend data block of ring size K: 40 + 3K elements, all 0 but the divisor (1).
struct Block {
    std::vector<LONG> v;
    int K;
    explicit Block(int nRing, int nSize = -1) : v(nSize < 0 ? 40 + 3 * nRing : nSize, 0), K(nRing)
    {
        if (v.size() > 2) v[2] = 1;
    }
    Block& Status(LONG l) { return Set(1, l); }
    Block& Divisor(LONG l) { return Set(2, l); }
    Block& Pointers(LONG r, LONG w)
    {
        Set(30, r);
        return Set(31, w);
    }
    Block& PlcTime(LONG high, LONG low)
    {
        Set(8, high);
        return Set(9, low);
    }
    // Record k: its value and its time stamp (high word 0).
    Block& Record(int k, LONG value, LONG stamp)
    {
        Set(40 + k, value);
        return Set(40 + K + 2 * k + 1, stamp);
    }
    Block& Set(std::size_t i, LONG l)
    {
        v.at(i) = l;
        return *this;
    }
    tagZarvoVARIANT Words() const { return Make(ZV_WORD_ARRAY); }
    tagZarvoVARIANT Longs() const { return Make(ZV_LONG_ARRAY); }

  private:
    tagZarvoVARIANT Make(int nKind) const
    {
        tagZarvoVARIANT value;
        value.nKind = nKind;
        value.vecInt = v;
        return value;
    }
};

// The machine's files and HMI variables. Variable names are kept with "$$$" replaced by the Type.
class CTrendFiles : public CFakeFiles
{
  public:
    explicit CTrendFiles(CMachineDataObj& m) : CFakeFiles(m), m_machine(m) {}

    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return false;
        if (loc.nKind == LOC_VISI_VAR) {
            const auto it = vars.find(Name(loc.strText2));
            value = it == vars.end() ? tagZarvoVARIANT() : it->second;
            return true;
        }
        if (loc.nKind == LOC_TREND && loc.strItem == "end") {
            value = tagZarvoVARIANT(std::string());
            return true;
        }
        if (loc.nKind == LOC_DATA_XLS) {
            const auto it = typed.find(loc.strItem);
            value = it == typed.end() ? tagZarvoVARIANT(0.0, ZV_DOUBLE) : it->second;
            return true;
        }
        return CFakeFiles::FetchValue(loc, value);
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return;
        if (loc.nKind == LOC_VISI_VAR) {
            vars[Name(loc.strText2)] = value;
            log.push_back("var " + Name(loc.strText2) + "=" + value.GetAsString());
        } else if (loc.nKind == LOC_TREND) {
            // As the CSV writer: line breaks removed, ";" at the end.
            std::string line = value.GetAsString();
            std::erase(line, '\n');
            std::erase(line, '\r');
            lines.push_back(line + ";");
            log.push_back("line " + lines.back());
        } else if (loc.nKind == LOC_DATA_XLS) {
            typed[loc.strItem] = value;
        } else {
            CFakeFiles::WriteResult(loc, value);
        }
    }
    // The lines whose fourth field is not a record value ("Error", clock changes) left out.
    std::vector<std::string> RecordLines() const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.find(";Error;") == std::string::npos && l.find(",T;") == std::string::npos) out.push_back(l);
        return out;
    }
    std::string Cell(const std::string& name) const
    {
        const auto it = typed.find(name);
        return it == typed.end() ? std::string("<none>") : it->second.GetAsString();
    }
    std::string Name(const std::string& strPattern) const { return ReplaceObjectName(strPattern, m_machine.GetType()); }

    std::map<std::string, tagZarvoVARIANT> vars;
    std::map<std::string, tagZarvoVARIANT> typed;
    std::vector<std::string> lines;
    std::vector<std::string> log; // "var <name>=<value>" and "line <text>" in arrival order

  private:
    CMachineDataObj& m_machine;
};

} // namespace trendfake

// Test kit of the preset and service-counter tests: an HMI link with variables held in memory
// (the registry of the machine object checks in and reads through it for real), a site that
// checks variables in through that registry, and the machine's files as a real shift sheet
// (the fixture dataobjs.xls through the spreadsheet library, so that cells keep the kinds
// their ranges declare) with History.csv lines kept in memory.
namespace dotest
{

using namespace mdfake;
using dcs_memlink::CMemoryVisiLink;

using mdtest::ErrorSeen;

// A word array of 16-bit elements.
inline tagZarvoVARIANT Words(std::vector<LONG> elements)
{
    tagZarvoVARIANT v;
    v.nKind = ZV_WORD_ARRAY;
    v.vecInt = std::move(elements);
    return v;
}

// The fake site, with check-ins through the machine's own registry (journal kept).
class CRegistrySite : public CFakeSite
{
  public:
    HRESULT CheckInVars(CMachineDataObj& m, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        CFakeSite::CheckInVars(m, strName, nCount, nMode, nTag);
        return CMachineDataSite::CheckInVars(m, strName, nCount, nMode, nTag);
    }
};

// The machine's current files: the sheet (null: none) and History.csv lines as the CSV writer
// ends them (line break removed, ";" appended).
class CSheetFiles : public CMachineFileWork
{
  public:
    explicit CSheetFiles(CMachineDataObj& m) : m_machine(m) {}
    bool HasShiftFileSets() const override { return true; }
    bool HasCurrentShiftFiles() const override { return pSheet != nullptr; }
    CXlsSheet* GetCurrentSheet() override { return pSheet; }
    std::string GetCurrentXlsFileName() const override { return pSheet ? pSheet->GetFileName() : std::string(); }
    void BuildShiftFileSets() override {}
    void DestroyShiftFileSets() override {}
    void RebuildAfterFileMove() override {}
    void ReadOwnRanges() override {}
    void CreateNewShiftFiles() override {}
    bool AreNewShiftFilesPending() const override { return bPending; }
    void WriteCurrentFiles() override
    {
        if (pSheet) pSheet->WriteToFile();
    }
    void FillHeaders() override {}
    bool AreHeadersFilled() const override { return true; }
    void WriteDCSInfos() override {}
    void WriteSystemTimeChanged(const tagEventEntry&) override {}
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic() || loc.nNumber != 0) return false;
        if (loc.nKind == LOC_HISTORY && loc.strItem == "end") {
            value = tagZarvoVARIANT(std::string());
            return true;
        }
        if (loc.nKind == LOC_DATA_XLS && pSheet != nullptr) {
            value = pSheet->GetValue(CRef(loc.strItem));
            return true;
        }
        return false;
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.strName != m_machine.GetTopic()) return;
        if (loc.nKind == LOC_HISTORY) {
            std::string line = value.GetAsString();
            std::erase(line, '\n');
            history.push_back(line + ";");
        }
        if (loc.nKind == LOC_DATA_XLS && pSheet != nullptr) {
            pSheet->SetValue(value, CRef(loc.strItem));
            ++cellWrites;
        }
    }

    CXlsSheet* pSheet = nullptr;
    bool bPending = false; // the new shift's files wait for space
    std::vector<std::string> history;
    int cellWrites = 0;

  private:
    CMachineDataObj& m_machine;
};

// The machine tests' set-up with the HMI link in memory, the registry site and the sheet files;
// OpenSheet binds a copy of dataobjs.xls as the current sheet.
class DataObjTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        SetMachineDataSite(&regSite);
        SetMachineFileWorkFactory([this](CMachineDataObj& m) {
            auto sp = std::make_unique<CSheetFiles>(m);
            sheetFiles.push_back(sp.get());
            return sp;
        });
        link = std::make_unique<CMemoryVisiLink>();
    }
    void TearDown() override
    {
        link.reset();
        sheet.reset();
        ::VariantClear(&info);
        MachineTest::TearDown();
    }
    // Reads ZDcs.ini again (after SetKey).
    void ReloadIni()
    {
        ini.reset();
        ini = std::make_unique<CIni>();
        ini->SetTextModulePath("t:\\dcs\\ZDcs.exe");
        ASSERT_EQ(ini->Init(), S_OK);
    }
    // A copy of the fixture as the current sheet of the files of the machine made last.
    void OpenSheet(const std::string& name = "700_A_171226.xls")
    {
        sheet.reset();
        ::VariantClear(&info);
        sheetFile = (tmp.Path() / name).string();
        fs::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/dataobjs.xls", sheetFile,
                      fs::copy_options::overwrite_existing);
        sheet = std::make_unique<CXlsSheet>(&info, sheetFile, 0);
        if (!sheetFiles.empty()) sheetFiles.back()->pSheet = sheet.get();
    }
    // Every number of the first sheet as python3-xlrd reads it: "K60" -> "1.0".
    static std::map<std::string, std::string> XlrdCells(const std::string& path) { return mdxlrd::XlrdCells(path); }
    // The reported errors, oldest first.
    static std::vector<ErrorSeen> Reported() { return mdtest::ReportedErrors(); }

    CRegistrySite regSite;
    std::vector<CSheetFiles*> sheetFiles;
    std::unique_ptr<CMemoryVisiLink> link;
    dcs::testkit::TempDir tmp{"dcs_dataobj"};
    VARIANT info{};
    std::string sheetFile;
    std::unique_ptr<CXlsSheet> sheet;
};

} // namespace dotest

// The fixtures below start the machine with the collection service's own events; the in-process
// build numbers its events otherwise and its tests do not use them.
#ifndef DCS_INPROC_EVENT_KINDS

// A machine with real result files (a shift-sheet template through ZXls in process, CSV files
// from a plain template) and an HMI link in memory, for the status, speed and warning
// objects: variables by name with values the test sets, change events as the HMI sink makes
// them, the global sheet's speed table, and a shift begin the test chooses.
namespace statfix
{

using namespace mdfake;

class CSuffixShift : public CFakeShiftControl
{
  public:
    std::string GetFileSuffix() const override { return "_171226_A1"; }
};

// The real check-in and reads (through the test link); the HMI link's connection by flag.
class CLinkSite : public CFakeSite
{
  public:
    HRESULT CheckInVars(CMachineDataObj& m, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        if (FAILED(hrCheckIn)) return hrCheckIn;
        return CMachineDataSite::CheckInVars(m, strName, nCount, nMode, nTag);
    }
    long GetVisiLong(CMachineDataObj& m, const std::string& strName) override
    {
        return CMachineDataSite::GetVisiLong(m, strName);
    }
    CMachineShiftControl* GetShiftControl() override { return &suffixShift; }
    CSuffixShift suffixShift;
};

// The global sheet's cells by name (the speed table).
class CGlobalCells : public CProcessFetch
{
  public:
    bool FetchValue(const tagValueLocation& l, tagZarvoVARIANT& v) override
    {
        if (l.nKind != LOC_GLOBAL_XLS) return false;
        ++reads;
        const auto it = cells.find(l.strName);
        v = it == cells.end() ? tagZarvoVARIANT(LONG{0}) : tagZarvoVARIANT(it->second);
        return true;
    }
    std::map<std::string, LONG> cells;
    std::size_t reads = 0;
};

class CShiftTimes : public CShiftTimeSource
{
  public:
    tagShiftTimeInfo GetShiftTimeInfo() const override { return info; }
    tagShiftTimeInfo info;
};

const std::string kCsvTemplate = "h1;b;c;d;\nh2;b;c;d;\nh3;b;c;d;\nh4;b;c;d;\nh5;b;c;d;\nh6;b;c;d;\nh7;b;c;d;\n"
                                 "h8;b;c;d;\nLines;12;c;d;\nh10;b;c;d;\nh11;b;c;d;\nh12;b;c;d;\n";

// Machine M01 "line1" of type 700 with 12 statuses (RUN 1, VisiDisconnected 9, Software_Error
// 10, DCS_Stop 11, PlcNotReady 12) and four total-time groups; the PLC is ready.
class StatDataTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        SetMachineDataSite(&linkSite);
        SetShiftTimeSource(&shiftTimes);
        shiftTimes.info.tShiftStart = Time(6, 0, 0);
        InstallMachineFiles();
        // The template of the shift sheet (scripts/make_status_fixtures.py).
        fs::copy_file(fs::path(DCS_TEST_DIR) / "fixtures/status_sheet.xls", drive.Native() / "DCS" / "d700.xls");
        drive.Write("DCS/History.csv", kCsvTemplate);
        drive.Write("DCS/Trend.csv", kCsvTemplate);
        SetKey("general", "ArchivDir", "T:\\Archiv");
        SetKey("general", "TotalTimeCounters", "4");
        SetKey("StatusValues", "TotalTime01", "1");
        SetKey("StatusValues", "TotalTime02", "2,3");
        SetKey("StatusValues", "TotalTime03", "1,2,3,4");
        SetKey("StatusValues", "TotalTime04", "4,5,6");
        SetKey("StatusValues", "Software_Error", "10");
        SetKey("StatusValues", "DCS_Stop", "11");
        SetKey("StatusValues", "PlcNotReady", "12");
        SetKey("StatusValues", "VisiDisconnected", "9");
        SetKey("VisiWin", "Warnings", "$$$.Alarm.Word%%");
        SetKey("Version_1_2", "SpeedInHistory", "1");
        SetKey("M01", "Topic", "line1");
        SetKey("Data_xls", "StatusRange", "C30");
        SetKey("Data_xls", "WarningRange", "F30");
        link.values["700.PLC.Ready"] = tagZarvoVARIANT(LONG{1});
        link.values["700.Machine.Status"] = tagZarvoVARIANT(LONG{1});
        link.values["700.Machine.Override"] = tagZarvoVARIANT(LONG{0});
        link.values["700.Machine.Speed"] = tagZarvoVARIANT(LONG{0});
        global = std::make_unique<CGlobalCells>();
    }
    void TearDown() override
    {
        machine.reset();
        global.reset();
        SetShiftTimeSource(nullptr);
        SetMachineDataSite(nullptr);
        MachineTest::TearDown();
    }

    // Reads the configuration again, makes the machine and its objects, checks the variables in
    // and starts a shift at tStart (new files).
    void StartShift(const COleDateTime& tStart)
    {
        ASSERT_EQ(ini->Init(), S_OK);
        machine = std::make_unique<CMachineDataObj>(0);
        machine->Init();
        machine->ProcessEvent(tagEventEntry(EVT_VISI_START));
        machine->ProcessEvent(tagEventEntry(EVT_CREATE_NEW_SHIFT_FILES, tStart));
        ASSERT_TRUE(machine->HasCurrentShiftFiles());
        machine->ProcessEvent(tagEventEntry(EVT_SHIFT_START, tStart));
        m_tLast = tStart;
        TakeQueued();
        CBasicError::ClearErrorList();
    }
    void Tick(const COleDateTime& t)
    {
        m_tLast = t;
        machine->ProcessEvent(tagEventEntry(EVT_TIMER, t));
    }
    // Ticks every 10 seconds after the last event, before t.
    void TickUntil(const COleDateTime& t)
    {
        for (COleDateTime n = m_tLast + COleDateTimeSpan(10.0 / 86400); static_cast<DATE>(t - n) * 86400 > 0.5;
             n = m_tLast + COleDateTimeSpan(10.0 / 86400))
            Tick(n);
    }
    // A change of an HMI variable element, as the HMI sink reports it.
    void Change(const std::string& strName, LONG lValue, const COleDateTime& t, int nElement = 0)
    {
        std::string strElement = strName;
        if (strName.find('%') != std::string::npos) CUsesVisiVars::MakeElementName(strName, nElement + 1, strElement);
        m_tLast = t;
        machine->ProcessEvent(link.Change(strElement, tagZarvoVARIANT(lValue), 0, t));
    }
    // The access mode a variable was checked in with (-1: not checked in).
    int ModeOf(const std::string& strName)
    {
        const long n = link.IndexOf(strName);
        return n < 0 ? -1 : link.GetVisiVarInfo(n)->nMode;
    }
    CMachineFiles& Files() { return static_cast<CMachineFiles&>(machine->GetFiles()); }
    template <class T> T& Obj()
    {
        for (std::size_t i = 0; i < machine->GetDataObjCount(); ++i)
            if (auto* p = dynamic_cast<T*>(machine->GetDataObj(i))) return *p;
        throw std::runtime_error("no such object");
    }
    tagZarvoVARIANT CellValue(const std::string& strCell)
    {
        tagZarvoVARIANT v;
        EXPECT_TRUE(DispatchFetch(tagValueLocation(LOC_DATA_XLS, "line1", 0, strCell), v)) << strCell;
        return v;
    }
    long Long(const std::string& strCell)
    {
        tagZarvoVARIANT v = CellValue(strCell);
        return SUCCEEDED(v.ChangeType(ZV_LONG)) ? v.lVal : -999;
    }
    // A date cell in whole seconds.
    long Seconds(const std::string& strCell)
    {
        const tagZarvoVARIANT v = CellValue(strCell);
        return v.nKind == ZV_DATE ? static_cast<long>(std::llround(v.dblVal * 86400.0)) : -999;
    }
    // The data lines of the current History.csv.
    std::vector<std::string> History()
    {
        std::string text;
        Files().GetSet(0).History.GetCompleteFile(text);
        std::vector<std::string> lines;
        std::size_t pos = 0;
        for (int n = 0; pos < text.size(); ++n) {
            const std::size_t end = text.find('\n', pos);
            if (n >= 12) lines.push_back(text.substr(pos, end - pos));
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        return lines;
    }
    // The data lines added since the last call.
    std::vector<std::string> NewHistory()
    {
        std::vector<std::string> all = History();
        std::vector<std::string> out(all.begin() + static_cast<long>(std::min(m_nSeen, all.size())), all.end());
        m_nSeen = all.size();
        return out;
    }
    std::vector<long> ErrorNumbers()
    {
        std::vector<long> out;
        for (const auto& e : Errors())
            out.push_back(static_cast<long>(e.lErrorNo));
        return out;
    }

    dcs_memlink::CMemoryVisiLink link;
    CLinkSite linkSite;
    CShiftTimes shiftTimes;
    std::unique_ptr<CGlobalCells> global;
    std::unique_ptr<CMachineDataObj> machine;
    std::size_t m_nSeen = 0;
    COleDateTime m_tLast;
};

} // namespace statfix

// Fixture of the counter, reject and production object tests: an HMI link that keeps variables
// in memory (values can be set before the check-in; writes are recorded), the machine's files
// over a real shift sheet (a copy of the prod.xls fixture, so declared ranges give their kinds) with
// History.csv lines and header fields in memory, and the shift control's items as texts.
namespace prodtest
{

using namespace mdfake;

inline tagZarvoVARIANT L(long l)
{
    return tagZarvoVARIANT(static_cast<LONG>(l));
}

inline tagZarvoVARIANT LongArray(std::vector<LONG> values)
{
    tagZarvoVARIANT v;
    v.nKind = ZV_LONG_ARRAY;
    v.vecInt = std::move(values);
    return v;
}

// The HMI variables of the test, by name.
class CMemoryLink : public CVisiVarLink
{
  public:
    HRESULT CheckinVarName(long* pnIndex, const std::string& strName, int nMode) override
    {
        checkedIn.push_back(strName + " " + std::to_string(nMode));
        if (failing.count(strName)) {
            *pnIndex = -1;
            return E_FAIL;
        }
        *pnIndex = Index(strName);
        vars[static_cast<std::size_t>(*pnIndex)].nMode = nMode;
        return S_OK;
    }
    HRESULT GetVal(long nIndex, tagZarvoVARIANT* pVal) override
    {
        if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= vars.size()) return E_FAIL;
        const tagVisiVarEntry& e = vars[static_cast<std::size_t>(nIndex)];
        const auto limit = readsBeforeError.find(e.szName);
        if (limit != readsBeforeError.end() && limit->second-- <= 0) {
            if (pVal != nullptr) *pVal = tagZarvoVARIANT(CAppError(10, e.szName, "kernel"));
            return S_OK;
        }
        if (pVal != nullptr) *pVal = e.vValue;
        return S_OK;
    }
    HRESULT SetVal(const tagZarvoVARIANT& val, long nIndex) override
    {
        if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= vars.size()) return E_FAIL;
        tagVisiVarEntry& e = vars[static_cast<std::size_t>(nIndex)];
        e.vValue = val;
        std::string text = val.GetAsString();
        if (val.IsIntArray()) {
            text = val.nKind == ZV_WORD_ARRAY ? "w[" : "l[";
            for (LONG x : val.vecInt)
                text += std::to_string(x) + ",";
            text += "]";
        }
        writes.push_back(std::string(e.szName) + "=" + text);
        return S_OK;
    }
    void RefreshVar(long) override {}
    tagVisiVarEntry* GetVisiVarInfo(long nIndex) override
    {
        if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= vars.size()) throw CAppError(11, "", "link");
        return &vars[static_cast<std::size_t>(nIndex)];
    }

    long Index(const std::string& strName)
    {
        for (std::size_t i = 0; i < vars.size(); ++i)
            if (strName == vars[i].szName) return static_cast<long>(i);
        vars.emplace_back();
        vars.back().SetName(strName);
        vars.back().lVisiId = static_cast<std::int32_t>(vars.size());
        return static_cast<long>(vars.size() - 1);
    }
    void Set(const std::string& strName, const tagZarvoVARIANT& value)
    {
        vars[static_cast<std::size_t>(Index(strName))].vValue = value;
    }
    tagZarvoVARIANT Get(const std::string& strName) { return vars[static_cast<std::size_t>(Index(strName))].vValue; }
    // Sets the value and gives the change event the HMI sink would queue.
    tagEventEntry Change(const std::string& strName, const tagZarvoVARIANT& value, const COleDateTime& t)
    {
        const long n = Index(strName);
        tagVisiVarEntry& e = vars[static_cast<std::size_t>(n)];
        e.vValue = value;
        e.tTime = t;
        tagEventEntry entry(e, 0);
        entry.tEventTime = t;
        entry.bIsManualShiftChange = static_cast<std::int32_t>(n);
        return entry;
    }

    std::deque<tagVisiVarEntry> vars;
    std::set<std::string> failing;
    // Reads of a variable that still give its value; after them it reads as an error value.
    std::map<std::string, int> readsBeforeError;
    std::vector<std::string> checkedIn;
    std::vector<std::string> writes;
};

inline CMemoryLink*& CurrentLink()
{
    static CMemoryLink* p = nullptr;
    return p;
}

// The machine's files: its cells in a real sheet, its history in memory.
class CSheetFiles : public CFakeFiles
{
  public:
    CSheetFiles(CMachineDataObj& m, CXlsSheet* p) : CFakeFiles(m), machine(m) { pSheet = p; }
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.nKind == LOC_VISI_VAR && loc.strName == machine.GetTopic()) {
            machine.GetVisiValue(&value, loc.strText2, loc.nNumber);
            return true;
        }
        if (loc.strName != machine.GetTopic() || loc.nNumber != 0) return false;
        if (loc.nKind == LOC_DATA_XLS) {
            value = pSheet->GetValue(CRef(loc.strItem));
            return true;
        }
        if (loc.nKind == LOC_HISTORY) {
            value = tagZarvoVARIANT(loc.strItem == "end" ? std::string() : header[loc.strItem]);
            return true;
        }
        return false;
    }
    void WriteResult(const tagValueLocation& loc, const tagZarvoVARIANT& value) override
    {
        if (loc.nKind == LOC_VISI_VAR && loc.strName == machine.GetTopic()) {
            machine.SetVisiValue(value, loc.strText2, loc.nNumber);
            return;
        }
        if (loc.strName != machine.GetTopic()) return;
        if (loc.nKind == LOC_DATA_XLS) {
            ++cellWrites[loc.strItem];
            pSheet->SetValue(value, CRef(loc.strItem));
        }
        if (loc.nKind == LOC_HISTORY) {
            std::string text = value.nKind == ZV_LONG ? std::to_string(value.lVal) : value.GetAsString();
            if (loc.strItem != "end") {
                header[loc.strItem] = text;
                return;
            }
            std::erase(text, '\n');
            history.push_back(text + ";");
        }
    }
    std::map<std::string, std::string> header;
    std::map<std::string, int> cellWrites; // writes per cell
    CMachineDataObj& machine;
};

// The shift control's items: item n reads "item<n>" (item 4 and 5 change with SetBrand).
class CShiftItems : public CProcessFetch
{
  public:
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        if (loc.nKind != LOC_SHIFT_ITEM) return false;
        const auto it = texts.find(loc.nNumber);
        value = tagZarvoVARIANT(it != texts.end() ? it->second : "item" + std::to_string(loc.nNumber));
        return true;
    }
    std::map<int, std::string> texts;
};

// A site that checks variables in at the memory link and reads the PLC-ready variables there.
class CLinkSite : public CFakeSite
{
  public:
    long GetVisiLong(CMachineDataObj& m, const std::string& strName) override
    {
        return CMachineDataSite::GetVisiLong(m, strName);
    }
    HRESULT CheckInVars(CMachineDataObj& m, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        CFakeSite::CheckInVars(m, strName, nCount, nMode, nTag);
        return CMachineDataSite::CheckInVars(m, strName, nCount, nMode, nTag);
    }
};

// One machine (M01) with its objects made by the installed factories, over the memory link and a
// copy of prod.xls.
class ProdTest : public MachineTest
{
  protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        static const tagVisiLinkAccess access{[]() noexcept -> CRITICAL_SECTION* { return nullptr; },
                                              []() noexcept -> CVisiVarLink* { return CurrentLink(); }};
        CurrentLink() = &link;
        SetVisiLinkAccess(&access);
        SetMachineDataSite(&linkSite);
        for (const char* psz : {"700", "701", "702"})
            link.Set(std::string(psz) + ".PLC.Ready", L(1));
        shiftItems = std::make_unique<CShiftItems>();
        SetMachineFileWorkFactory([this](CMachineDataObj& m) -> std::unique_ptr<CMachineFileWork> {
            auto sp = std::make_unique<CSheetFiles>(m, NewSheet());
            machineFiles.push_back(sp.get());
            return sp;
        });
    }
    void TearDown() override
    {
        if (HasFailure())
            for (const _ERROR_INFO& e : Errors())
                std::cerr << "reported: " << e.lErrorNo << " " << e.strFunction << " " << e.strExtMsg << "\n";
        machines.clear();
        sheets.clear();
        for (VARIANT& v : infos)
            VariantClear(&v);
        shiftItems.reset();
        SetMachineDataSite(&site);
        SetVisiLinkAccess(nullptr);
        CurrentLink() = nullptr;
        MachineTest::TearDown();
    }
    CXlsSheet* NewSheet()
    {
        const std::string file = (dir.Path() / ("m" + std::to_string(sheets.size()) + ".xls")).string();
        fs::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/prod.xls", file);
        infos.emplace_back();
        sheets.push_back(std::make_unique<CXlsSheet>(&infos.back(), file, 0));
        return sheets.back().get();
    }
    // Makes machine n (0 = M01), checks its variables in and starts its shift at 06:00:00.
    CMachineDataObj& Start(int n = 0, bool bNewFiles = true)
    {
        machines.push_back(std::make_unique<CMachineDataObj>(n));
        CMachineDataObj& m = *machines.back();
        try {
            m.Init();
        } catch (const CBasicError& e) {
            ADD_FAILURE() << "Init: " << e.GetErrorInfo().lErrorNo << " " << e.GetErrorInfo().strFunction << " "
                          << e.GetErrorInfo().strExtMsg;
        }
        Send(m, tagEventEntry(EVT_VISI_START));
        Send(m, tagEventEntry(bNewFiles ? EVT_CREATE_NEW_SHIFT_FILES : EVT_UPDATE_EXISTING_FILES, Time(6, 0, 0)));
        Send(m, tagEventEntry(EVT_SHIFT_START, Time(6, 0, 0)));
        return m;
    }
    // Reads ZDcs.ini again after SetKey (the objects read their settings from the configuration).
    void ReloadIni()
    {
        ini.reset();
        ini = std::make_unique<CIni>();
        ini->SetTextModulePath("t:\\dcs\\ZDcs.exe");
        ASSERT_EQ(ini->Init(), S_OK);
    }
    static void Send(CMachineDataObj& m, const tagEventEntry& e) { m.ProcessEvent(e); }
    static void Tick(CMachineDataObj& m, const COleDateTime& t) { m.ProcessEvent(tagEventEntry(EVT_TIMER, t)); }
    CSheetFiles& Files(std::size_t n = 0) { return *machineFiles[n]; }
    tagZarvoVARIANT CellOf(const std::string& cell, std::size_t n = 0)
    {
        return machineFiles[n]->pSheet->GetValue(CRef(cell));
    }
    long LongOf(const std::string& cell, std::size_t n = 0)
    {
        const tagZarvoVARIANT v = CellOf(cell, n);
        EXPECT_EQ(v.nKind, ZV_LONG) << cell;
        return v.lVal;
    }
    template <class T> T* Obj(CMachineDataObj& m)
    {
        for (std::size_t i = 0; i < m.GetDataObjCount(); ++i)
            if (auto* p = dynamic_cast<T*>(m.GetDataObj(i))) return p;
        return nullptr;
    }
    std::vector<std::string> Writes()
    {
        std::vector<std::string> w;
        w.swap(link.writes);
        return w;
    }

    CMemoryLink link;
    CLinkSite linkSite;
    std::unique_ptr<CShiftItems> shiftItems;
    dcs::testkit::TempDir dir{"dcs_prod_objects"};
    std::deque<VARIANT> infos;
    std::vector<std::unique_ptr<CXlsSheet>> sheets;
    std::vector<CSheetFiles*> machineFiles;
    std::vector<std::unique_ptr<CMachineDataObj>> machines;
};

} // namespace prodtest

#endif // DCS_INPROC_EVENT_KINDS
