// How the HMI variable registry (UsesVisiVars.h) reaches the process's HMI sink, in either
// build: the stand-alone service's HMI link and the in-process build's HMI event sink both
// implement CVisiVarLink and install, when they are made, how the registry finds the current
// one and which lock it holds around its calls (the stand-alone link lock, or the in-process
// sink's own lock).
#pragma once

#include "collection/core/VisiVarEntry.h"
#include "collection/core/ZarvoVariant.h"
#include "platform/oleaut/WinTypes.h"
#include "platform/win/Sync.h"

#include <string>

// What the registry calls on the sink, by table index.
class CVisiVarLink
{
  public:
    // S_OK and the index, or E_FAIL after a report (*pnIndex -1).
    virtual HRESULT CheckinVarName(long* pnIndex, const std::string& strName, int nMode) = 0;
    // S_OK or E_FAIL after a report.
    virtual HRESULT GetVal(long nIndex, tagZarvoVARIANT* pVal) = 0;
    virtual HRESULT SetVal(const tagZarvoVARIANT& val, long nIndex) = 0;
    // True when SetElements writes single elements of an array variable.
    virtual bool CanWriteElements() const { return false; }
    // Writes the integer array val into the elements from nFirst on of an array variable; the
    // other elements keep what the HMI holds. S_OK, or E_FAIL after a report; E_NOTIMPL, with
    // nothing written, from a link that writes whole values only.
    virtual HRESULT SetElements(const tagZarvoVARIANT& val, long nIndex, long nFirst)
    {
        static_cast<void>(val);
        static_cast<void>(nIndex);
        static_cast<void>(nFirst);
        return E_NOTIMPL;
    }
    // Reads the variable again, stores and queues it; nothing for a negative index.
    virtual void RefreshVar(long nIndex) = 0;
    // The record of an index (valid while the registry's lock is held); throws error 11.
    virtual tagVisiVarEntry* GetVisiVarInfo(long nIndex) = 0;

  protected:
    ~CVisiVarLink() = default;
};

// The registry's way to the current sink: the lock to hold (null: none) and the current sink
// (null: none), both asked each time.
struct tagVisiLinkAccess {
    CRITICAL_SECTION* (*pfnLock)() noexcept;
    CVisiVarLink* (*pfnCurrent)() noexcept;
};
// Installed by the sink's class when a sink is made (one kind of sink per process).
void SetVisiLinkAccess(const tagVisiLinkAccess* pAccess) noexcept;

// Holds the registry's lock for a scope and gives the current sink (null without one).
class CUseVisiLink
{
  public:
    CUseVisiLink();
    ~CUseVisiLink();
    CUseVisiLink(const CUseVisiLink&) = delete;
    CUseVisiLink& operator=(const CUseVisiLink&) = delete;
    CVisiVarLink* Get() const noexcept;

  private:
    const tagVisiLinkAccess* m_pAccess;
    CRITICAL_SECTION* m_pLock;
};
