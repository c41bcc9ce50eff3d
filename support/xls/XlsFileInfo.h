// XlsFileInfo: the COM object that holds one file's cell index, so that a file is indexed once
// and its index shared by calls and spreadsheet objects.
#pragma once

#include "support/xls/XlsComBase.h"
#include "support/xls/XlsDefs.h"
#include "support/xls/ZXls.h"

class CXlsFileInfo final : public IXlsFileInfo, public CXlsComBase<CXlsFileInfo>
{
  public:
    XLS_DELEGATING_IUNKNOWN
    HRESULT GetXlsInfoField(LONG** ppField) override;

    HRESULT QueryOwnInterface(REFIID riid, void** ppv);
    // The index held (empty, version 0, when created).
    XlsInfoField& Field() { return m_field; }

  private:
    friend class CXlsComBase<CXlsFileInfo>;
    CXlsFileInfo() = default;
    ~CXlsFileInfo() override = default;

    XlsInfoField m_field;
};
