// The preset definitions object of ZPresetsMdb (class PresetDefs): the presets of a machine
// type from the preset definition database, as a VARIANT array.
#pragma once

#include "platform/com/ComObject.h"
#include "support/presets/DefsMdb.h"
#include "support/presets/PresetDefsItf.h"

#include <memory>
#include <shared_mutex>

class CPresetDefs final : public dcs::com::ComObject<CPresetDefs, IPresetDefs, ISupportErrorInfo>
{
  public:
    CPresetDefs() = default;
    ~CPresetDefs() override = default;

    HRESULT FinalConstruct();

    // IDispatch (from the interface's tables)
    DCS_DISPATCH_FROM_TABLE(IPresetDefs)

    // IPresetDefs
    HRESULT Init(BSTR sbZarvoDefsPath, LONG bUseTraceView) override;
    HRESULT GetPresetsList(BSTR bsMachineType, VARIANT* pResult) override;
    HRESULT GetVersion(BSTR* pbsVersion) override;
    HRESULT GetListOfPresetMDBs(BSTR* bsMDBs) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // The error as the method's result: its HRESULT, with the COM error information set.
    HRESULT HandleError(const CBasicError& error);

    // The class factory's creator.
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv);
    // Library start (once).
    static void InitLibrary();

  private:
    // The failure being handled as an error object: the library's as it is, any other kind
    // converted with the function name; reported when bReport is set.
    static CBasicError CurrentError(const char* pszFunction, bool bReport);

    std::shared_mutex m_lock; // Init replaces the definition database object; the others use it
    std::unique_ptr<CDefsMdb> m_pDefsMdb;
};
