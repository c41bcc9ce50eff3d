/*
 * Passes the DDE server's calls on to the data server's object, with addresses converted to BSTR
 * and each HRESULT returned unchanged for the caller to test.
 */
#include "modules/dde/VBDataObj.h"

#include "platform/oleaut/CodePage.h"

HRESULT CVBDataObj::StartLink(const std::string& strAddress, long lMode, long lTimeOut)
{
    return GetVBObj()->StartLink(_bstr_t(strAddress.c_str()), lMode, lTimeOut);
}

HRESULT CVBDataObj::StopLink()
{
    return GetVBObj()->StopLink();
}

HRESULT CVBDataObj::GetLinkData(long lIndex, VARIANT* pvResult, long lSortColumn, long lDescending, long lTranspose)
{
    return GetVBObj()->GetLinkData(lIndex, pvResult, lSortColumn, lDescending, lTranspose);
}

HRESULT CVBDataObj::GetData(const std::string& strAddress, VARIANT* pvResult, long lTimeOut, long lTranspose)
{
    return GetVBObj()->GetData(_bstr_t(strAddress.c_str()), pvResult, lTimeOut, lTranspose);
}

HRESULT CVBDataObj::SendData(const std::string& strAddress, const VARIANT& vValues, long lTimeOut)
{
    return GetVBObj()->SendData(_bstr_t(strAddress.c_str()), vValues, lTimeOut);
}

std::string CVBDataObj::ErrorDescription()
{
    IErrorInfo* pInfo = nullptr;
    // GetErrorInfo hands over the calling thread's error object and clears it, so this must run on
    // the thread of the failed call, before another call replaces the object; asking twice gives
    // "" the second time.
    if (GetErrorInfo(0, &pInfo) != S_OK || !pInfo) return {};
    BSTR b = nullptr;
    pInfo->GetDescription(&b);
    pInfo->Release();
    std::string text = b ? dcs::WideToAnsi(std::u16string_view(b, SysStringLen(b))) : std::string();
    SysFreeString(b);
    return text;
}
