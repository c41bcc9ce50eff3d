// A machine with real result files (a shift-sheet template through ZXls in process, CSV files
// from a plain template) and an HMI link in memory, for the status, speed and warning
// objects: variables by name with values the test sets, change events as the HMI sink makes
// them, the global sheet's speed table, and a shift begin the test chooses.
#pragma once

#include "collection/machinedata/MachineFiles.h"
#include "collection/machinedata/tests/MachineFakes.h"
#include "collection/machinedata/tests/MemoryVisiLink.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
