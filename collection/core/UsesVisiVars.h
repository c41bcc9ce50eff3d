// The HMI variable registry: the base of every data object that uses HMI variables.
//
// It checks the configured variable names in at the HMI sink (the stand-alone service's HMI
// link or the in-process build's HMI event sink, VisiVarLink.h), remembers which link index
// belongs to which name, and gives reading, writing and look-up by name and element. Every
// operation works through the current sink, holding the sink's lock for the registry (the link
// lock, or the in-process sink's own lock) for its whole work, and does nothing (or answers
// "not found") while no sink is current.
//
// Name syntax: "$$$" stands for GetName() (replaced once, in one pass); a run of n '%' stands
// for the element number (from 1) in n digits with leading zeros ("M%%" with 3 elements: M01,
// M02, M03).
#pragma once

#include "collection/core/VisiVarEntry.h"
#include "collection/core/ZarvoVariant.h"
#include "platform/oleaut/WinTypes.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class CUsesVisiVars
{
  public:
    // One successful CheckInVars call.
    struct tagRange {
        long nFirst = -1;  // link index of the first element
        long nCount = 0;   // 1 for a single variable
        std::string sName; // the name pattern after "$$$" replacement
        int nTag = 0;      // the caller's tag
    };

    CUsesVisiVars() = default;
    virtual ~CUsesVisiVars() = default;
    CUsesVisiVars(const CUsesVisiVars&) = delete;
    CUsesVisiVars& operator=(const CUsesVisiVars&) = delete;

    // The text that replaces "$$$" in this object's variable names.
    virtual std::string GetName() = 0;

    // Checks a variable (count 0) or the count elements of a '%' pattern in; nMode 1 reads, 2
    // also reports changes. A failed element is noted (-1) and reported as error 14. 0 without a
    // current link (nothing registered); otherwise the result of the last check-in (E_FAIL when
    // the pattern has no '%').
    HRESULT CheckInVars(const std::string& sName, unsigned count, int nMode, int nTag);
    // The tag of the range holding a link index and the element offset in it; -1 (offset
    // untouched) when no range holds it. The first range checked in wins where two hold the
    // same index. A hash look-up: every change event asks every machine.
    long FindVar(long nIndex, long* pnOffset = nullptr) const;
    // The link index of an element (counted from 0); -1 for an unknown name; throws application
    // error 44 for a name whose check-in failed.
    long GetInfoIdx(const std::string& sName, int nElement);
    // The current value read from the HMI; empty without a current link or after a read error;
    // an error value (kind 9) when the look-up failed. Never throws.
    tagZarvoVARIANT* GetVisiValue(tagZarvoVARIANT* pVal, const std::string& sName, int nElement);
    // Writes the value through the link (write errors are reported by the link; look-up errors
    // reach the caller). S_OK without a current link.
    HRESULT SetVisiValue(const tagZarvoVARIANT& val, const std::string& sName, int nElement);
    // Writes back vNew, an integer array read as vRead and then changed by the caller, as far as
    // it differs from vRead (16-bit elements by their low 16 bits): each run of neighbouring
    // changed elements in one write, so that what the HMI changed meanwhile in the other
    // elements stays. Nothing changed: nothing written. False, with nothing written, when there
    // is no current link, the link writes whole values only, or the two are not integer arrays
    // of one kind and size: the caller writes the whole array then. Write errors are reported
    // by the link; look-up errors reach the caller.
    bool SetChangedElements(const tagZarvoVARIANT& vRead, const tagZarvoVARIANT& vNew, const std::string& sName,
                            int nElement);
    // Reads every registered variable again and queues each as a value change.
    void RefreshVars();
    // The link's table entry of an element, or null.
    tagVisiVarEntry* GetVisiVarInfo(const std::string& sName, int nElement);

    const std::vector<tagRange>& GetRanges() const { return m_Ranges; }
    const std::map<std::string, long>& GetNameMap() const { return m_NameMap; }

    // The name of element nElement (counted from 1) of a pattern: every run of n '%' becomes the
    // number in n digits with leading zeros. False when the pattern has no '%'.
    static bool MakeElementName(const std::string& sPattern, long nElement, std::string& sName);

  private:
    std::string ObjectName(const std::string& sName);

    void AddRange(tagRange range);

    std::vector<tagRange> m_Ranges;
    // Link index -> position in m_Ranges of the first range holding it.
    std::unordered_map<long, std::size_t> m_RangeOfIndex;
    // The lowest and highest index of m_RangeOfIndex: the link numbers an object's variables
    // mostly one after the other, so most indexes of other objects miss without a look-up.
    long m_nLowIndex = 0, m_nHighIndex = -1;
    std::map<std::string, long> m_NameMap;
};
