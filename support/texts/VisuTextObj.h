// The HMI text object of ZVisuMdb (class VisuTextObj): one HMI text database per object, one
// text per GetText call. Agile (it aggregates the free-threaded marshaler): any thread of the
// process may call it.
#pragma once

#include "platform/com/ComObject.h"
#include "support/texts/Mdb.h"
#include "support/texts/VisuTextItf.h"

#include <memory>
#include <shared_mutex>

class CVisuTextObj final : public dcs::com::ComObject<CVisuTextObj, IVisuTextObj, ISupportErrorInfo>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kFreeThreadedMarshaler;

    CVisuTextObj() = default;
    ~CVisuTextObj() override;

    HRESULT FinalConstruct();

    // IDispatch (from the interface's tables)
    DCS_DISPATCH_FROM_TABLE(IVisuTextObj)

    // IVisuTextObj
    HRESULT Init(BSTR bsDBName) override;
    HRESULT GetText(LONG lcid, BSTR bsKey, LONG bAsUNICODE, BSTR* pbsText) override;
    HRESULT GetVersion(BSTR* pbsVersion) override;
    HRESULT Open() override;
    HRESULT Close() override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // The class factory's creator.
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv);
    // Library start (once): module record and error texts, code-page table from the registry.
    static void InitLibrary();

  private:
    // The failure being handled as the method's result, with the COM error information set.
    HRESULT HandleCurrentError(const char* pszFunction);

    std::shared_mutex m_mdbLock; // Init replaces the database object; the others use it
    std::unique_ptr<CMdb> m_pMdb;
    bool m_bProjectFile = false;
};
