/*
 * Supports implementations of IDispatch: finds a member's id by name, checks and converts call
 * arguments, and packs a failure into an exception record. CheckDispArgs has to succeed before
 * GetDispArg, which uses the parameter pointer and the index unchecked. FinishInvoke comes last,
 * since it takes the thread's error object.
 */
#include "support/texts/DispatchHelp.h"

#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"

namespace dcs::support
{
namespace
{

char16_t Lower(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool SameName(const char16_t* a, const char16_t* b)
{
    for (; *a && *b; ++a, ++b)
        if (Lower(*a) != Lower(*b)) return false;
    // At least one name has ended here, so "Get" and "GetText" differ.
    return *a == *b;
}

} // namespace

HRESULT LookupDispIds(const DispName* table, std::size_t count, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId)
{
    if (!rgszNames || !rgDispId) return E_POINTER;
    if (cNames == 0) return E_INVALIDARG;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < cNames; ++i)
        rgDispId[i] = DISPID_UNKNOWN;
    if (rgszNames[0]) {
        for (std::size_t i = 0; i < count; ++i) {
            if (SameName(rgszNames[0], table[i].pszName)) {
                rgDispId[0] = table[i].id;
                break;
            }
        }
    }
    // With argument names present the call reports failure even if the member was found; its id is
    // still in rgDispId[0].
    if (rgDispId[0] == DISPID_UNKNOWN || cNames > 1) hr = DISP_E_UNKNOWNNAME;
    return hr;
}

HRESULT CheckDispArgs(const DISPPARAMS* pParams, UINT nArgs)
{
    const UINT given = pParams ? pParams->cArgs : 0;
    if (pParams && pParams->cNamedArgs != 0) return DISP_E_PARAMNOTFOUND;
    if (given != nArgs) return DISP_E_BADPARAMCOUNT;
    // A nonzero nArgs equal to the given count implies that pParams is not null.
    if (nArgs && !pParams->rgvarg) return E_INVALIDARG;
    return S_OK;
}

HRESULT GetDispArg(const DISPPARAMS* pParams, UINT nIndex, VARTYPE vt, _variant_t& value, UINT* puArgErr)
{
    // rgvarg holds the arguments in reverse order.
    const UINT slot = pParams->cArgs - 1 - nIndex;
    // Of three arguments, the first (nIndex 0) is in slot 2.
    const HRESULT hr = VariantChangeType(&value, &pParams->rgvarg[slot], 0, vt);
    if (FAILED(hr) && puArgErr) *puArgErr = slot;
    return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
}

HRESULT FinishInvoke(HRESULT hr, EXCEPINFO* pExcepInfo)
{
    if (SUCCEEDED(hr) || !pExcepInfo) return hr;
    *pExcepInfo = EXCEPINFO{};
    IErrorInfo* pInfo = nullptr;
    // GetErrorInfo also clears the thread's error object, so its details can be fetched once only.
    if (GetErrorInfo(0, &pInfo) == S_OK && pInfo) {
        pInfo->GetSource(&pExcepInfo->bstrSource);
        pInfo->GetDescription(&pExcepInfo->bstrDescription);
        pInfo->GetHelpFile(&pExcepInfo->bstrHelpFile);
        pInfo->GetHelpContext(&pExcepInfo->dwHelpContext);
        pInfo->Release();
    }
    // The original code is kept here because the return value becomes DISP_E_EXCEPTION.
    pExcepInfo->scode = hr;
    return DISP_E_EXCEPTION;
}

std::string ProgIdOf(REFCLSID clsid, const char* pszFallback)
{
    LPOLESTR pszProgId = nullptr;
    std::string result = pszFallback ? pszFallback : "";
    if (SUCCEEDED(ProgIDFromCLSID(clsid, &pszProgId)) && pszProgId) {
        result = dcs::WideToAnsi(pszProgId);
        CoTaskMemFree(pszProgId);
    }
    return result;
}

} // namespace dcs::support
