// The speed data object: the production speed of one machine.
//
// Every tick it writes the current speed into the shift sheet, keeps the highest speed the
// machine held over a window of the last 60 ticks, and adds the elapsed time to the speed range
// the machine runs in (limits from the machine's speed table in the global spreadsheet).
// Optionally it writes an "S" line into History.csv when the range changes. New shift sheets get
// the labels of the ranges.
//
// Service thread only; no lock of its own.
#pragma once

#include "collection/machinedata/BasicDataObj.h"

#include <array>
#include <cstdint>

class CMachineDataObj;

class CSpeedDataObj : public CBasicDataObj
{
  public:
    // Ticks in the window of the held maximum.
    static constexpr int WINDOW = 60;
    // The start of the search for the window's smallest sample.
    static constexpr std::int32_t WINDOW_SEARCH_START = 30000;

    explicit CSpeedDataObj(CMachineDataObj* pMObj);
    ~CSpeedDataObj() override;

    void Init() override;
    void PrepareSheet(CXlsSheet* pSheet) override;

    void OnTimer(const tagEventEntry* pEntry) override;
    void OnShiftStart(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;

    // One tick: current speed, window maximum, time of the range, "S" line.
    void EvalSpeed(const tagEventEntry* pEntry);
    // The labels of the ranges beside the range cells.
    void FillSpeedRanges();

    // The range of the last "S" line (-1 after a shift start; 0 for no speed).
    std::int32_t GetLastRange() const { return m_nLastRange; }

  private:
    std::array<std::int32_t, WINDOW> m_Samples{};
    int m_nNewest = 0; // where the next sample goes
    std::int32_t m_nLastRange = -1;
};

// Makes CSpeedDataObj the speed object of every machine made from now on.
void InstallSpeedDataObjFactory();
