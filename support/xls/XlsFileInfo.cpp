/*
 * Passes out the address of the object's own cell index, not a copy.
 */
#include "support/xls/XlsFileInfo.h"

HRESULT CXlsFileInfo::GetXlsInfoField(LONG** ppField)
{
    if (ppField == nullptr) return E_FAIL;
    *ppField = reinterpret_cast<LONG*>(&m_field);
    return S_OK;
}
