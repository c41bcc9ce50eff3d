// Fixture of the counter, reject and production object tests: an HMI link that keeps variables
// in memory (values can be set before the check-in; writes are recorded), the machine's files
// over a real shift sheet (a copy of the prod.xls fixture, so declared ranges give their kinds) with
// History.csv lines and header fields in memory, and the shift control's items as texts.
#pragma once

#include "collection/core/VisiVarLink.h"
#include "collection/machinedata/XlsSheet.h"
#include "collection/machinedata/tests/MachineFakes.h"
#include "platform/testkit/TestKit.h"

#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace prodtest
{

using namespace mdfake;

inline tagZarvoVARIANT L(long l)
{
    return tagZarvoVARIANT(static_cast<LONG>(l));
}

// SetVal reads the kind set here to label the journal text: LongArray({1, 2}) written to variable
// X is recorded as "X=l[1,2,]", while a word array would start with "w[".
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
    // The name and mode are recorded before the failure check, so checkedIn also holds the
    // attempts that failed. An entry is the name, a blank and the mode, such as "700.PLC.Ready 1"
    // for mode 1.
    HRESULT CheckinVarName(long* pnIndex, const std::string& strName, int nMode) override
    {
        checkedIn.push_back(strName + " " + std::to_string(nMode));
        if (failing.count(strName)) {
            *pnIndex = -1;
            return E_FAIL;
        }
        *pnIndex = Index(strName);
        // Index returns the slot that an earlier Set made for this name, so a value set before the
        // check-in is kept and just the mode changes here.
        vars[static_cast<std::size_t>(*pnIndex)].nMode = nMode;
        return S_OK;
    }
    HRESULT GetVal(long nIndex, tagZarvoVARIANT* pVal) override
    {
        if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= vars.size()) return E_FAIL;
        const tagVisiVarEntry& e = vars[static_cast<std::size_t>(nIndex)];
        // The budget is looked up by name and not by index, so a test can limit the reads of a
        // variable before it has a slot.
        const auto limit = readsBeforeError.find(e.szName);
        // The count is compared before it is lowered. With 2, the first two reads give the value
        // (2, then 1) and the third finds 0 and gives the error. A read with a null pVal uses up
        // the budget too.
        if (limit != readsBeforeError.end() && limit->second-- <= 0) {
            // The failure travels inside the value while the call itself returns S_OK, so a caller
            // that checks just the HRESULT takes this for a good read.
            if (pVal != nullptr) *pVal = tagZarvoVARIANT(CAppError(10, e.szName, "kernel"));
            return S_OK;
        }
        if (pVal != nullptr) *pVal = e.vValue;
        return S_OK;
    }
    // Stores the value and appends "name=text" to writes. Set and Change store without a journal
    // entry, so writes holds what came in through the link interface and not what the test
    // prepared.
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
        // A bad index throws here, unlike GetVal and SetVal, which return E_FAIL for it.
        if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= vars.size()) throw CAppError(11, "", "link");
        return &vars[static_cast<std::size_t>(nIndex)];
    }

    // Finds the slot of a name or appends a new one, so Set, Get and Change work for names not
    // checked in yet. Index and lVisiId differ by one: the first variable gets index 0 and lVisiId
    // 1.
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
    // Reads past GetVal, so it does not use up readsBeforeError. An unknown name gets a new slot
    // and its default value.
    tagZarvoVARIANT Get(const std::string& strName) { return vars[static_cast<std::size_t>(Index(strName))].vValue; }
    // Sets the value and gives the change event the HMI sink would queue.
    tagEventEntry Change(const std::string& strName, const tagZarvoVARIANT& value, const COleDateTime& t)
    {
        const long n = Index(strName);
        tagVisiVarEntry& e = vars[static_cast<std::size_t>(n)];
        e.vValue = value;
        e.tTime = t;
        // The entry is built from the slot, so the new value and time have to be stored before
        // this line.
        tagEventEntry entry(e, 0);
        entry.tEventTime = t;
        // For a variable change this field carries the index of the variable in the link.
        entry.bIsManualShiftChange = static_cast<std::int32_t>(n);
        return entry;
    }

    // Appending to a deque leaves its elements where they are, so pointers from GetVisiVarInfo
    // stay valid while new variables are added.
    std::deque<tagVisiVarEntry> vars;
    // Names whose check-in returns E_FAIL with index -1.
    std::set<std::string> failing;
    // Reads of a variable that still give its value; after them it reads as an error value.
    std::map<std::string, int> readsBeforeError;
    std::vector<std::string> checkedIn;
    std::vector<std::string> writes;
};

// The lambdas in SetUp capture nothing, so they reach the fixture's link through this static
// pointer. SetUp sets it and TearDown sets it back to null.
inline CMemoryLink*& CurrentLink()
{
    static CMemoryLink* p = nullptr;
    return p;
}

// The machine's files: its cells in a real sheet, its history in memory.
class CSheetFiles : public CFakeFiles
{
  public:
    // The sheet is not owned here: ProdTest::sheets keeps it and must outlive this object.
    CSheetFiles(CMachineDataObj& m, CXlsSheet* p) : CFakeFiles(m), machine(m) { pSheet = p; }
    bool FetchValue(const tagValueLocation& loc, tagZarvoVARIANT& value) override
    {
        // Variables are handled before the nNumber test below because nNumber is passed on to
        // GetVisiValue here, where values other than 0 are allowed.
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
            // "end" is the append position and reads as an empty text. Reading a header field that
            // was not written yet adds it to the map as an empty text.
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
            // Counted before the write and without comparing values, so writing the same value
            // twice counts as 2.
            ++cellWrites[loc.strItem];
            pSheet->SetValue(value, CRef(loc.strItem));
        }
        if (loc.nKind == LOC_HISTORY) {
            std::string text = value.nKind == ZV_LONG ? std::to_string(value.lVal) : value.GetAsString();
            // A named item replaces one header field as it is. Just "end" appends a line, with its
            // line breaks removed and ";" added: "a;b\n" is kept as "a;b;".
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
        // An item without a text of its own still gets an answer, so item 3 reads "item3" until
        // texts[3] is set.
        value = tagZarvoVARIANT(it != texts.end() ? it->second : "item" + std::to_string(loc.nNumber));
        return true;
    }
    std::map<int, std::string> texts;
};

// A site that checks variables in at the memory link and reads the PLC-ready variables there.
class CLinkSite : public CFakeSite
{
  public:
    // Skips the CFakeSite version, so the result comes from the variable in the memory link and a
    // test changes it with link.Set.
    long GetVisiLong(CMachineDataObj& m, const std::string& strName) override
    {
        return CMachineDataSite::GetVisiLong(m, strName);
    }
    HRESULT CheckInVars(CMachineDataObj& m, const std::string& strName, unsigned nCount, int nMode, int nTag) override
    {
        // The fake runs first for its own effects and its result is dropped. The caller gets the
        // result of the real check-in, which goes to the link.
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
        // Static because SetVisiLinkAccess gets its address, which has to stay valid after SetUp
        // returns.
        static const tagVisiLinkAccess access{[]() noexcept -> CRITICAL_SECTION* { return nullptr; },
                                              []() noexcept -> CVisiVarLink* { return CurrentLink(); }};
        CurrentLink() = &link;
        SetVisiLinkAccess(&access);
        SetMachineDataSite(&linkSite);
        // Set before a machine exists, so the later check-in finds these slots with value 1 and
        // machines of these three types start with a ready PLC.
        for (const char* psz : {"700", "701", "702"})
            link.Set(std::string(psz) + ".PLC.Ready", L(1));
        shiftItems = std::make_unique<CShiftItems>();
        // The returned pointer hands over ownership of the file work. machineFiles keeps plain
        // pointers in the order of creation, valid as long as the machines live.
        SetMachineFileWorkFactory([this](CMachineDataObj& m) -> std::unique_ptr<CMachineFileWork> {
            auto sp = std::make_unique<CSheetFiles>(m, NewSheet());
            machineFiles.push_back(sp.get());
            return sp;
        });
    }
    void TearDown() override
    {
        // Prints the reported errors of a failed test while the fixture is still whole.
        if (HasFailure())
            for (const _ERROR_INFO& e : Errors())
                std::cerr << "reported: " << e.lErrorNo << " " << e.strFunction << " " << e.strExtMsg << "\n";
        // The order matters: the machines' file works point to the sheets, and the sheets were
        // given the addresses of the infos. Each user goes before what it uses.
        machines.clear();
        sheets.clear();
        for (VARIANT& v : infos)
            VariantClear(&v);
        shiftItems.reset();
        // The global hooks are turned away from linkSite and link here, because both are members
        // and end with this fixture.
        SetMachineDataSite(&site);
        SetVisiLinkAccess(nullptr);
        CurrentLink() = nullptr;
        MachineTest::TearDown();
    }
    CXlsSheet* NewSheet()
    {
        // The number of sheets made so far keeps the names apart: m0.xls, m1.xls. copy_file throws
        // if the target exists.
        const std::string file = (dir.Path() / ("m" + std::to_string(sheets.size()) + ".xls")).string();
        fs::copy_file(std::string(DCS_TEST_DIR) + "/fixtures/prod.xls", file);
        // The sheet gets the address of this element, so infos is a deque: a vector could move its
        // elements when it grows.
        infos.emplace_back();
        sheets.push_back(std::make_unique<CXlsSheet>(&infos.back(), file, 0));
        return sheets.back().get();
    }
    // Makes machine n (0 = M01), checks its variables in and starts its shift at 06:00:00.
    CMachineDataObj& Start(int n = 0, bool bNewFiles = true)
    {
        machines.push_back(std::make_unique<CMachineDataObj>(n));
        CMachineDataObj& m = *machines.back();
        // An Init error becomes a test failure with its number and texts, and the events below are
        // still sent.
        try {
            m.Init();
        } catch (const CBasicError& e) {
            ADD_FAILURE() << "Init: " << e.GetErrorInfo().lErrorNo << " " << e.GetErrorInfo().strFunction << " "
                          << e.GetErrorInfo().strExtMsg;
        }
        // The variables are checked in before the files are made and the shift starts. bNewFiles
        // chooses between new files and the update of existing ones, as after a restart within a
        // shift.
        Send(m, tagEventEntry(EVT_VISI_START));
        Send(m, tagEventEntry(bNewFiles ? EVT_CREATE_NEW_SHIFT_FILES : EVT_UPDATE_EXISTING_FILES, Time(6, 0, 0)));
        Send(m, tagEventEntry(EVT_SHIFT_START, Time(6, 0, 0)));
        return m;
    }
    // Reads ZDcs.ini again after SetKey (the objects read their settings from the configuration).
    void ReloadIni()
    {
        // The old configuration is destroyed before the new one is made, so two do not exist at
        // once.
        ini.reset();
        ini = std::make_unique<CIni>();
        ini->SetTextModulePath("t:\\dcs\\ZDcs.exe");
        // A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_EQ(ini->Init(), S_OK);
    }
    static void Send(CMachineDataObj& m, const tagEventEntry& e) { m.ProcessEvent(e); }
    static void Tick(CMachineDataObj& m, const COleDateTime& t) { m.ProcessEvent(tagEventEntry(EVT_TIMER, t)); }
    // n counts file works in the order they were made and is not the machine number: after
    // Start(2) as the first call, its files are Files(0).
    CSheetFiles& Files(std::size_t n = 0) { return *machineFiles[n]; }
    tagZarvoVARIANT CellOf(const std::string& cell, std::size_t n = 0)
    {
        return machineFiles[n]->pSheet->GetValue(CRef(cell));
    }
    // A cell of another kind fails the test here, with the cell name in the message, and lVal is
    // returned all the same.
    long LongOf(const std::string& cell, std::size_t n = 0)
    {
        const tagZarvoVARIANT v = CellOf(cell, n);
        EXPECT_EQ(v.nKind, ZV_LONG) << cell;
        return v.lVal;
    }
    // Gives the first data object that is a T or derived from it, or null if the machine has none.
    template <class T> T* Obj(CMachineDataObj& m)
    {
        for (std::size_t i = 0; i < m.GetDataObjCount(); ++i)
            if (auto* p = dynamic_cast<T*>(m.GetDataObj(i))) return p;
        return nullptr;
    }
    // Swapping empties the journal, so each call gives the writes since the one before.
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
