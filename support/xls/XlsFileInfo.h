// XlsFileInfo: the COM object that holds one file's cell index, so that a file is indexed once
// and its index shared by calls and spreadsheet objects.
#pragma once

#include "platform/com/ComObject.h"
#include "support/xls/XlsDefs.h"
#include "support/xls/ZXls.h"

// Aggregatable, and agile (the free-threaded marshaler): any thread of the process may use it.
class CXlsFileInfo final : public dcs::com::ComObject<CXlsFileInfo, IXlsFileInfo>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable | dcs::com::kFreeThreadedMarshaler;

    // The class factory's creator.
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
    {
        return CreateObject(pUnkOuter, riid, ppv);
    }

    HRESULT GetXlsInfoField(LONG** ppField) override;

    // The index held (empty, version 0, when created).
    XlsInfoField& Field() { return m_field; }

  private:
    friend class dcs::com::ComObject<CXlsFileInfo, IXlsFileInfo>;
    CXlsFileInfo() = default;
    ~CXlsFileInfo() override = default;

    XlsInfoField m_field;
};
