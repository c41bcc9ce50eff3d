// The warning data object: the warnings of one machine.
//
// The PLC reports warnings as bits of a block of 16-bit HMI words (bit j of word w is warning
// 16w + j + 1). For every warning the object adds its active time to the shift sheet, counts how
// often it came up, and writes a "W" line into History.csv when it comes up (code -10) or goes
// away (code -20).
//
// Service thread only; no lock of its own.
#pragma once

#include "collection/machinedata/BasicDataObj.h"

#include <cstdint>
#include <vector>

class CMachineDataObj;

class CWarningDataObj : public CBasicDataObj
{
  public:
    // The owner tag of the warning words' check-in.
    static constexpr int VISI_TAG = 1;

    explicit CWarningDataObj(CMachineDataObj* pMObj);
    ~CWarningDataObj() override;

    // Sizes the last known words (WarningCounters / 16) and checks the words in.
    void Init() override;
    void PrepareSheet(CXlsSheet* pSheet) override;

    void OnTimer(const tagEventEntry* pEntry) override;
    void OnVisiChange(const tagEventEntry* pEntry) override;
    void OnShiftEnd(const tagEventEntry* pEntry) override;
    void OnShutDown(const tagEventEntry* pEntry) override;
    void OnShiftStart(const tagEventEntry* pEntry) override;
    void OnUpdateExistingFiles(const tagEventEntry* pEntry) override;
    void OnCreateNewShiftFiles(const tagEventEntry* pEntry) override;
    void OnVisiStart(const tagEventEntry* pEntry) override;
    void OnVisiStop(const tagEventEntry* pEntry) override;

    // Evaluates every word: nWord is the word a change event reports (-1 for none); in closing
    // mode with WarningEndInHistory every active warning goes away.
    void EvalWarnings(const tagEventEntry* pEntry, int nWord, bool bClosing);
    // Books span d on the active warnings of old word o and the changes to new word n of word w.
    void UpdateWarnings(const COleDateTime& t, const COleDateTimeSpan& d, WORD o, WORD n, int w);

    const std::vector<WORD>& GetWords() const { return m_Words; }

  private:
    // Word w read from the HMI; false (reported) when it cannot be read as a number.
    bool ReadWord(int w, long& lValue);

    std::vector<WORD> m_Words; // the last known words
};

// Makes CWarningDataObj the warning object of every machine made from now on.
void InstallWarningDataObjFactory();
