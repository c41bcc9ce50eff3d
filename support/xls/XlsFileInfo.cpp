#include "support/xls/XlsFileInfo.h"

HRESULT CXlsFileInfo::GetXlsInfoField(LONG** ppField)
{
    if (ppField == nullptr) return E_FAIL;
    *ppField = reinterpret_cast<LONG*>(&m_field);
    return S_OK;
}

HRESULT CXlsFileInfo::QueryOwnInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IXlsFileInfo) {
        *ppv = static_cast<IXlsFileInfo*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}
