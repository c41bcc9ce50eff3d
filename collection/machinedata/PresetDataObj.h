// The preset object of a machine: records changes of the machine's presets (set points the
// operator changes on the HMI and the PLC holds). Which HMI variables are presets, and which row
// of the preset table each one has, comes from the preset definition database through the
// PresetDefs object of ZPresetsMdb, for the machine's Type.
//
// For every change it appends "<time>;P;<n>;<old>;<new>" to History.csv, adds 1 to the preset's
// count and to the machine's total (SumPresets), and keeps the preset's current value in the
// preset table of the shift spreadsheet (count in column c, value in column c + 1 of row r +
// position, the table anchored at PresetRange).
//
// Service thread only.
#pragma once

#include "collection/machinedata/BasicDataObj.h"
#include "platform/oleaut/OleAuto.h"

#include <cstdint>
#include <string>
#include <vector>

class CMachineDataObj;
struct IPresetDefs;

// One row of the preset list of ZPresetsMdb (column numbers of the result array in brackets).
struct tagPresetEntry {
    int nPosition = 0;          // [3] row in the preset table; the number in "P" lines is + 1
    BYTE cType = 0;             // [2] low byte
    std::string strVarName;     // [8] HMI variable
    std::int16_t nCategory = 0; // [9]
    bool bIsBitArray = false;   // [0] the variable is a word whose bits 0..15 are presets
    int nOffsetOrBitNo = 0;     // [1] element index, or bit number of a bit array
    std::string strText;        // [7]
    std::string strPageName;    // [6]
    std::string strDatabase;    // [5]
    std::string strMachineType; // [4]
};

class CPresetDataObj : public CBasicDataObj
{
  public:
    // The owner tag of the preset variables' check-ins.
    static constexpr int OWNER_TAG = 6;

    explicit CPresetDataObj(CMachineDataObj* pMObj);
    // Empties the list; the last preset object releases the shared PresetDefs pointer.
    ~CPresetDataObj() override;

    // While the startup values are not written: SetStartupValues.
    void OnTimer(const tagEventEntry* pEntry) override;
    // A change of a preset variable (owner tag 6) once the startup values are written: EvalEvent.
    void OnVisiChange(const tagEventEntry* pEntry) override;
    // Releases the shared PresetDefs pointer when it is still held.
    void OnShutDown(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    // Fresh files: SumPresets := -1 and the startup values are due again.
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    // The preset list and the check-in of its variables (once per HMI start).
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;
    void Init() override;
    // Preset counts (whole numbers) and values (floating point), PresetCounters rows each, and
    // the SumPresets cell (whole number).
    void PrepareSheet(CXlsSheet* pSheet) override;

    // Appends the machine type's presets from the definition database to the list; a type
    // without definitions adds nothing and is not reported, every other failure is reported.
    void InitFromMdb();
    // SumPresets -1 becomes 0, and every preset's current value goes into its table row, without
    // "P" lines and without counting. Only when the PLC is ready and the variables are checked in.
    void SetStartupValues();
    // One HMI value change of a preset variable.
    void EvalEvent(const tagEventEntry& entry);
    // The "P" line, the preset's count + 1, SumPresets + 1, the new value into the table.
    void WriteNewValue(const COleDateTime& tTime, int nPosition, double dOld, double dNew);
    // The first entry of that variable (case-sensitive) and offset or bit number; null if none.
    const tagPresetEntry* FindPresetEntry(const std::string& strVarName, int nOffsetOrBitNo) const;

    const std::vector<tagPresetEntry>& GetPresetList() const { return m_PresetList; }
    bool IsStartupDone() const { return m_bStartupDone; }
    // Whether the shared PresetDefs pointer is held (only while InitFromMdb runs).
    static bool IsPresetDefsHeld();
    // The number of preset objects in existence.
    static long GetInstanceCount();

  private:
    // Appends the rows of a GetPresetsList result; error 23 for a result that is not a 2-D
    // array of variants with ten columns.
    void ReadPresetsList(const VARIANT& vList);
    std::string ValueCell(int nPosition) const; // (r + position, c + 1)
    std::string CountCell(int nPosition) const; // (r + position, c)
    double ReadStoredValue(int nPosition) const;

    std::vector<tagPresetEntry> m_PresetList;
    bool m_bStartupDone = false;
};

// Makes CPresetDataObj the preset object of every machine made from now on.
void InstallPresetDataObjFactory();
