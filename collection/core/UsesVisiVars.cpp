/*
 * Connects an object's variable names with the indexes that the variable link assigns. CheckInVars
 * registers the names and fills two lookups: m_NameMap leads from a full element name to its index
 * for reading and writing, and the ranges lead from an index back to the caller's tag and element
 * offset. Check-in therefore has to come before access by name. Methods that need the link fetch
 * it through a CUseVisiLink for the duration of the call and do nothing when there is none.
 */
#include "collection/core/UsesVisiVars.h"

#include "collection/core/ProgramHelpers.h"
#include "collection/core/VisiVarLink.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace
{

void ReportCheckInFailure(const std::string& sText)
{
    CAppError(14, sText.c_str(), "CUsesVisiVars::CheckInVars").AddToList();
}

// A range error turned into the function's application error (not reported).
CAppError RangeError(const std::out_of_range& e, const std::string& sName, const char* pszFunction)
{
    std::string name;
    CStdText::Format("Text", "IDS_VAR_NAME", "%s", name, sName.c_str());
    const std::string text = std::string(e.what()) + " " + name;
    return CAppError(CBasicError(e, text.c_str(), pszFunction));
}

} // namespace

// Replaces each run of "%" by the element number, padded with zeros to the length of the run:
// "M%%_X" with 7 gives "M07_X", and 123 gives "M123_X" because the width is only a minimum.
// Returns false when the pattern has no "%", with sName then an unchanged copy.
bool CUsesVisiVars::MakeElementName(const std::string& sPattern, long nElement, std::string& sName)
{
    sName.clear();
    bool bFound = false;
    for (std::size_t i = 0; i < sPattern.size();) {
        if (sPattern[i] != '%') {
            sName += sPattern[i++];
            continue;
        }
        std::size_t n = 0;
        while (i + n < sPattern.size() && sPattern[i + n] == '%')
            ++n;
        char field[40];
        // The width is capped at 30 so that the number always fits into the 40 characters of the
        // field.
        std::snprintf(field, sizeof field, "%0*ld", static_cast<int>(std::min<std::size_t>(n, 30)), nElement);
        sName += field;
        i += n;
        bFound = true;
    }
    return bFound;
}

// Names are stored and looked up in this resolved form, so check-in and access must both pass
// through here to meet at the same map key.
std::string CUsesVisiVars::ObjectName(const std::string& sName)
{
    if (sName.find("$$$") == std::string::npos) return sName;
    return ReplaceObjectName(sName, GetName());
}

HRESULT CUsesVisiVars::CheckInVars(const std::string& sName, unsigned count, int nMode, int nTag)
{
    const std::string name = ObjectName(sName);
    CUseVisiLink lock;
    CVisiVarLink* pLink = lock.Get();
    if (pLink == nullptr) return S_OK;

    long nIndex = -1;
    // Count 0 means a single variable whose name is used as it stands, without element numbers.
    if (count == 0) {
        const HRESULT hr = pLink->CheckinVarName(&nIndex, name, nMode);
        if (SUCCEEDED(hr)) {
            AddRange({nIndex, 1, name, nTag});
            m_NameMap[name] = nIndex;
        } else {
            // The -1 records a failed check-in; GetInfoIdx throws for it, whereas a name that was
            // never checked in just yields -1.
            m_NameMap[name] = -1;
            ReportCheckInFailure(name);
        }
        return hr;
    }

    std::string element;
    // Without a "%" all elements would share one name, so a count above 0 is refused before the
    // link is asked.
    if (!MakeElementName(name, 1, element)) {
        m_NameMap[name] = -1;
        ReportCheckInFailure(name);
        return E_FAIL;
    }
    HRESULT hr = E_FAIL;
    for (unsigned k = 1; k <= count; ++k) {
        MakeElementName(name, static_cast<long>(k), element);
        hr = pLink->CheckinVarName(&nIndex, element, nMode);
        if (SUCCEEDED(hr)) {
            // One range covers the whole array and is added at the first element, whose index is
            // its base. If that element fails, no range is added, though later elements still get
            // their map entries.
            if (k == 1) AddRange({nIndex, static_cast<long>(count), name, nTag});
            m_NameMap[element] = nIndex;
        } else {
            m_NameMap[element] = -1;
            ReportCheckInFailure(k == 1 ? name : element);
        }
    }
    return hr;
}

void CUsesVisiVars::AddRange(tagRange range)
{
    // Every index the range spans from its first element on, as the elements are numbered by
    // the link one after the other; an index an earlier range holds stays with that range.
    const std::size_t nPos = m_Ranges.size();
    for (long i = 0; i < range.nCount; ++i)
        m_RangeOfIndex.emplace(range.nFirst + i, nPos);
    if (range.nCount > 0) {
        // A high bound below the low one means that no range exists yet. This is read before
        // either bound changes, since both assignments depend on it.
        const bool bFirst = m_nHighIndex < m_nLowIndex;
        const long nLast = range.nFirst + range.nCount - 1;
        m_nLowIndex = bFirst ? range.nFirst : std::min(m_nLowIndex, range.nFirst);
        m_nHighIndex = bFirst ? nLast : std::max(m_nHighIndex, nLast);
    }
    // Lands at position nPos, which the index entries above already refer to.
    m_Ranges.push_back(std::move(range));
}

// Rejects indexes outside the overall bounds before the map lookup. With a range of 4 elements
// from index 10, index 12 gives the range's tag and offset 2; on -1 the offset is left untouched.
long CUsesVisiVars::FindVar(long nIndex, long* pnOffset) const
{
    if (nIndex < m_nLowIndex || nIndex > m_nHighIndex) return -1;
    const auto it = m_RangeOfIndex.find(nIndex);
    if (it == m_RangeOfIndex.end()) return -1;
    const tagRange& r = m_Ranges[it->second];
    if (pnOffset != nullptr) *pnOffset = nIndex - r.nFirst;
    return r.nTag;
}

long CUsesVisiVars::GetInfoIdx(const std::string& sName, int nElement)
{
    std::string name = ObjectName(sName);
    if (name.find('%') != std::string::npos) {
        std::string element;
        // nElement counts from 0 but names count from 1: element 0 of "M%%" is looked up as "M01",
        // the name CheckInVars stored for k = 1.
        MakeElementName(name, static_cast<long>(nElement) + 1, element);
        name = std::move(element);
    }
    const auto it = m_NameMap.find(name);
    if (it == m_NameMap.end()) return -1;
    if (it->second == -1) {
        std::string text;
        CStdText::Format("Text", "IDS_VAR_NAME_IDX", "%s%i", text, ObjectName(sName).c_str(), nElement);
        throw CAppError(44, text.c_str(), "CUsesVisiVars::GetInfoIdx");
    }
    return it->second;
}

// Lets no failure out as an exception: an error becomes the value itself, so the caller finds it
// in pVal. A missing link or a failed read leaves the value cleared.
tagZarvoVARIANT* CUsesVisiVars::GetVisiValue(tagZarvoVARIANT* pVal, const std::string& sName, int nElement)
{
    if (pVal == nullptr) return nullptr;
    pVal->Clear();
    try {
        CUseVisiLink lock;
        CVisiVarLink* pLink = lock.Get();
        if (pLink == nullptr) return pVal;
        if (FAILED(pLink->GetVal(GetInfoIdx(sName, nElement), pVal))) pVal->Clear();
    } catch (CBasicError& e) {
        e.AddToList();
        *pVal = tagZarvoVARIANT(e);
    } catch (const std::out_of_range& e) {
        *pVal = tagZarvoVARIANT(RangeError(e, sName, "CUsesVisiVars::GetVisiValue"));
    } catch (...) {
        CBasicError e = CBasicError::FromCurrentException("CUsesVisiVars::GetVisiValue");
        e.AddToList();
        *pVal = tagZarvoVARIANT(e);
    }
    return pVal;
}

// Has no handler of its own, so unlike in GetVisiValue the error 44 of a failed check-in reaches
// the caller.
HRESULT CUsesVisiVars::SetVisiValue(const tagZarvoVARIANT& val, const std::string& sName, int nElement)
{
    CUseVisiLink lock;
    CVisiVarLink* pLink = lock.Get();
    if (pLink == nullptr) return S_OK;
    return pLink->SetVal(val, GetInfoIdx(sName, nElement));
}

// Writes only the runs of neighbouring elements that differ: {1,2,3,4,5} to {1,7,8,4,9} sends
// {7,8} at offset 1 and {9} at offset 4. False means that nothing was sent because element writing
// does not apply here; true also covers equal arrays and a write that failed part way.
bool CUsesVisiVars::SetChangedElements(const tagZarvoVARIANT& vRead, const tagZarvoVARIANT& vNew,
                                       const std::string& sName, int nElement)
{
    CUseVisiLink lock;
    CVisiVarLink* pLink = lock.Get();
    if (pLink == nullptr || !pLink->CanWriteElements() || !vRead.IsIntArray() || vRead.nKind != vNew.nKind ||
        vRead.vecInt.size() != vNew.vecInt.size())
        return false;
    // Words are compared by their low 16 bits only, so -1 and 65535 count as equal.
    const LONG lMask = vNew.nKind == ZV_WORD_ARRAY ? 0xFFFF : ~LONG{0};
    const auto changed = [&](std::size_t i) { return ((vRead.vecInt[i] ^ vNew.vecInt[i]) & lMask) != 0; };
    const std::size_t n = vNew.vecInt.size();
    // The marker is -2 because -1 is a possible result of GetInfoIdx. With no change there is no
    // lookup, and so no error 44 either.
    long nIndex = -2; // looked up at the first change
    for (std::size_t i = 0; i < n;) {
        if (!changed(i)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < n && changed(end))
            ++end;
        if (nIndex == -2) nIndex = GetInfoIdx(sName, nElement);
        tagZarvoVARIANT run;
        run.nKind = vNew.nKind;
        run.vecInt.assign(vNew.vecInt.begin() + static_cast<std::ptrdiff_t>(i),
                          vNew.vecInt.begin() + static_cast<std::ptrdiff_t>(end));
        if (FAILED(pLink->SetElements(run, nIndex, static_cast<long>(i)))) break; // reported by the link
        i = end;
    }
    return true;
}

void CUsesVisiVars::RefreshVars()
{
    CUseVisiLink lock;
    CVisiVarLink* pLink = lock.Get();
    if (pLink == nullptr) return;
    // Array elements have their own map entries, so each is refreshed singly.
    for (const auto& [name, nIndex] : m_NameMap)
        pLink->RefreshVar(nIndex);
}

// Exceptions end here, so the caller has to test for null, which stands for a missing link as well
// as for a failed lookup.
tagVisiVarEntry* CUsesVisiVars::GetVisiVarInfo(const std::string& sName, int nElement)
{
    try {
        CUseVisiLink lock;
        CVisiVarLink* pLink = lock.Get();
        if (pLink == nullptr) return nullptr;
        return pLink->GetVisiVarInfo(GetInfoIdx(sName, nElement));
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (const std::out_of_range& e) {
        (void)RangeError(e, sName, "CUsesVisiVars::GetVisiVarInfo");
    } catch (...) {
        CBasicError::FromCurrentException("CUsesVisiVars::GetVisiVarInfo").AddToList();
    }
    return nullptr;
}
