// The production of one machine per brand: a brand table in the shift sheet (one row per brand
// run: texts, start time, running time, counters) with a totals row below it. The PLC's
// production counters are reset at every brand change and shift; the object copies them into
// the current brand row, carries the increases into the totals row, asks the PLC for the
// resets, and writes "B" lines (brand change) and, when configured, "U" lines (totals once a
// minute) into History.csv.
#pragma once

#include "collection/machinedata/BasicDataObj.h"

#include <cstdint>
#include <deque>
#include <vector>

class CProdDataObj : public CBasicDataObj
{
  public:
    explicit CProdDataObj(CMachineDataObj* pMObj);
    ~CProdDataObj() override;

    void Init() override;
    void PrepareSheet(CXlsSheet* pSheet) override;

    void OnTimer(const tagEventEntry* pEntry) override;
    void OnShiftStart(const tagEventEntry* pEntry) override;
    void OnShiftEnd(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    // The new files without a second reset of the shift's counters.
    void OnNewShiftFilesLate(const tagEventEntry* pEntry) override
    {
        const bool bResetPending = m_bResetPending;
        OnCreateNewShiftFiles(pEntry);
        m_bResetPending = bResetPending;
    }
    void OnBeforeBrandChange(const tagEventEntry* pEntry) override;
    void OnBrandChange(const tagEventEntry* pEntry) override;
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;

    // The running time since the last evaluation, then (PLC ready and variables checked in)
    // waiting brand events, or the reset request, or the counters.
    void EvalProduction(const tagEventEntry* pEntry);
    // The brand texts, start and running time of the current row when it is empty (or always
    // when forced), with a reset request; the brand name into the PLC.
    void WriteFirstColumns(bool bForce);

    // The current brand row (found from the sheet when not known).
    std::int32_t GetCurrentBrandRow();
    bool IsResetPending() const { return m_bResetPending; }
    std::size_t GetPendingBrandEventCount() const { return m_PendingBrandEvents.size(); }

  private:
    bool IsReady() const;
    int CounterCount() const; // U + 3
    // The HMI value of counter j (cycles, good, bad, universal counters); false when it is not
    // a number.
    bool ReadCounter(int j, long& lValue);
    const std::string& CounterName(int j) const;
    void ReplayPendingBrandEvents();
    void BrandChange(const tagEventEntry* pEntry);

    bool m_bResetPending = false;
    std::int32_t m_nCurrentBrandRow = -1;
    std::int32_t m_nLastUMinute = -1;
    std::vector<std::int32_t> m_Totals;
    std::vector<std::int32_t> m_BrandValues;
    std::deque<tagEventEntry> m_PendingBrandEvents;
};

// Makes CProdDataObj the object of its kind for the machines made from now on.
void InstallProdDataObjFactory();
