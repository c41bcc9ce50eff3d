// The reject counters of one machine: every change of a reject counter (and, when configured, of
// a second "rejected" counter of the same number) becomes its cell in the shift sheet, moves the
// column's sum cell by the difference and, for rejects, writes a "D" line into History.csv. At
// shift end the PLC is asked to reset its counters; at a brand change it gets their values.
#pragma once

#include "collection/machinedata/BasicDataObj.h"

#include <cstdint>

class CRejectDataObj : public CBasicDataObj
{
  public:
    explicit CRejectDataObj(CMachineDataObj* pMObj);

    void Init() override;
    void PrepareSheet(CXlsSheet* pSheet) override;

    void OnTimer(const tagEventEntry* pEntry) override;
    void OnVisiChange(const tagEventEntry* pEntry) override;
    void OnShiftEnd(const tagEventEntry* pEntry) override;
    void OnShiftStart(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    // The new files without a second reset of the shift's counters.
    void OnNewShiftFilesLate(const tagEventEntry* pEntry) override
    {
        const bool bResetPending = m_bResetPending;
        OnCreateNewShiftFiles(pEntry);
        m_bResetPending = bResetPending;
    }
    void OnBrandChange(const tagEventEntry* pEntry) override;
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;

    // Books the change of counter nIndex of column nColumn (0 rejects, 1 rejected) that the
    // EVT_VISI event carries, while the PLC's reset request reads 0.
    void EvalRejects(const tagEventEntry* pEntry, int nIndex, int nColumn);
    // Compares every counter once with the sheet and books the differences; writes the sums.
    void SetStartupValues(const tagEventEntry* pEntry);

    bool IsStartupDone() const { return m_bStartupDone; }
    bool IsResetPending() const { return m_bResetPending; }

  private:
    int Columns() const;
    void WriteResetRequest();

    bool m_bStartupDone = false;
    bool m_bResetPending = false;
    // The PLC's reset request as read in the event list's delivery run m_nResetRun (0: none):
    // one read of the HMI per run and machine, not one per reject change.
    std::uint64_t m_nResetRun = 0;
    bool m_bResetReadable = false;
    long m_lReset = 0;
};

// Makes CRejectDataObj the object of its kind for the machines made from now on.
void InstallRejectDataObjFactory();
