// The special counters of one machine: a block of counters whose current values, values before
// their last reset and texts the PLC offers in HMI variables. One row per counter in the shift
// sheet (value, text, resets seen, time and value of the last reset) and a "C" line in
// History.csv at each reset. Everything it remembers lives in those cells.
#pragma once

#include "collection/machinedata/BasicDataObj.h"

class CCounterObj : public CBasicDataObj
{
  public:
    explicit CCounterObj(CMachineDataObj* pMObj);

    void Init() override;
    void PrepareSheet(CXlsSheet* pSheet) override;

    void OnTimer(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;

    // Compares the current counters with the stored cells: a counter below its cell was reset.
    void EvalCounter(const tagEventEntry* pEntry);
};

// Makes CCounterObj the object of its kind for the machines made from now on.
void InstallCounterObjFactory();
