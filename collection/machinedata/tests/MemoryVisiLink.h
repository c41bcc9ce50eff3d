// An HMI link whose variables live in memory, for tests and benchmarks of the data objects: the
// machine object's variable registry checks in, reads and writes through it as through the real
// link, and a test makes the value changes the real link would queue.
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/VisiVarLink.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dcs_memlink
{

// The HMI variables by name; every name checks in unless listed in unknown.
class CMemoryVisiLink final : public CVisiVarLink
{
  public:
    CMemoryVisiLink()
    {
        ::InitializeCriticalSection(&m_lock);
        Current() = this;
        static const tagVisiLinkAccess access{&Lock, &CurrentLink};
        SetVisiLinkAccess(&access);
    }
    ~CMemoryVisiLink()
    {
        SetVisiLinkAccess(nullptr);
        Current() = nullptr;
        ::DeleteCriticalSection(&m_lock);
    }
    CMemoryVisiLink(const CMemoryVisiLink&) = delete;
    CMemoryVisiLink& operator=(const CMemoryVisiLink&) = delete;

    HRESULT CheckinVarName(long* pnIndex, const std::string& strName, int nMode) override
    {
        *pnIndex = -1;
        if (unknown.count(strName) != 0) return E_FAIL;
        for (std::size_t i = 0; i < m_Vars.size(); ++i)
            if (strName == m_Names[i]) {
                *pnIndex = static_cast<long>(i);
                return S_OK;
            }
        tagVisiVarEntry e;
        e.SetName(strName);
        e.lVisiId = static_cast<std::int32_t>(1000 + m_Vars.size());
        e.nMode = nMode;
        e.vValue = values[strName];
        m_Vars.push_back(e);
        m_Names.push_back(strName);
        checkins.push_back(strName);
        *pnIndex = static_cast<long>(m_Vars.size() - 1);
        return S_OK;
    }
    HRESULT GetVal(long nIndex, tagZarvoVARIANT* pVal) override
    {
        if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_Vars.size()) return E_FAIL;
        const std::string& name = m_Names[static_cast<std::size_t>(nIndex)];
        if (pVal != nullptr) *pVal = values[name];
        if (afterRead) afterRead(name);
        return S_OK;
    }
    HRESULT SetVal(const tagZarvoVARIANT& val, long nIndex) override
    {
        if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_Vars.size()) return E_FAIL;
        const std::string name = m_Names[static_cast<std::size_t>(nIndex)];
        values[name] = val;
        writes.emplace_back(name, val);
        return S_OK;
    }
    bool CanWriteElements() const override { return bElementWrites; }
    // Elements from nFirst on, recorded in writes (the elements written) and elementWrites.
    HRESULT SetElements(const tagZarvoVARIANT& val, long nIndex, long nFirst) override
    {
        if (!bElementWrites) return E_NOTIMPL;
        if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_Vars.size()) return E_FAIL;
        const std::string name = m_Names[static_cast<std::size_t>(nIndex)];
        std::vector<LONG>& held = values[name].vecInt;
        if (!val.IsIntArray() || nFirst < 0 || static_cast<std::size_t>(nFirst) + val.vecInt.size() > held.size())
            return E_FAIL;
        std::copy(val.vecInt.begin(), val.vecInt.end(), held.begin() + nFirst);
        writes.emplace_back(name, val);
        elementWrites.emplace_back(name, nFirst);
        return S_OK;
    }
    void RefreshVar(long) override {}
    tagVisiVarEntry* GetVisiVarInfo(long nIndex) override { return &m_Vars.at(static_cast<std::size_t>(nIndex)); }

    // The link index of a checked-in name (-1: none).
    long IndexOf(const std::string& strName) const
    {
        for (std::size_t i = 0; i < m_Vars.size(); ++i)
            if (strName == m_Names[i]) return static_cast<long>(i);
        return -1;
    }
    // An HMI change of one element as the HMI link queues it; the value is stored first.
    tagEventEntry Change(const std::string& strName, const tagZarvoVARIANT& value, int nElement,
                         const COleDateTime& tTime)
    {
        values[strName] = value;
        tagVisiVarEntry var;
        var.SetName(strName);
        var.vValue = value;
        var.tTime = tTime;
        tagEventEntry e(var, nElement);
        e.tEventTime = tTime;
        e.bIsManualShiftChange = static_cast<std::int32_t>(IndexOf(strName));
        return e;
    }

    std::map<std::string, tagZarvoVARIANT> values;
    std::set<std::string> unknown;
    std::vector<std::string> checkins;
    std::vector<std::pair<std::string, tagZarvoVARIANT>> writes;
    std::vector<std::pair<std::string, long>> elementWrites; // name and first element
    // Whether the link writes single elements of arrays.
    bool bElementWrites = true;
    // Called after each read with the name: the HMI side changing a value right after it.
    std::function<void(const std::string&)> afterRead;

  private:
    static CMemoryVisiLink*& Current()
    {
        static CMemoryVisiLink* p = nullptr;
        return p;
    }
    static CRITICAL_SECTION* Lock() noexcept { return Current() ? &Current()->m_lock : nullptr; }
    static CVisiVarLink* CurrentLink() noexcept { return Current(); }

    CRITICAL_SECTION m_lock;
    std::vector<tagVisiVarEntry> m_Vars;
    // The whole names, as the real link keeps them (an entry holds the first 59 characters).
    std::vector<std::string> m_Names;
};

} // namespace dcs_memlink
