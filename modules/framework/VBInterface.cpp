/*
 * Connects a module to the data server's VBComItf object and turns the values it delivers into
 * text. CBasicVBInterface creates the object and advises a CVBSinkObj on it. Calls go out through
 * its wrappers, which turn a failed HRESULT into a CAppError; events come in through the sink,
 * whose lock and owner pointer decide whether they are still forwarded. A result array can be read
 * cell by cell through C2DimSafeArray, and VariantToString formats a single value, using
 * NumberText for numbers.
 */
#include "modules/framework/VBInterface.h"

#include "foundation/StdText.h"
#include "foundation/Trace.h"
#include "modules/framework/ModuleDefs.h"
#include "modules/framework/ModuleSettings.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/OleDateTime.h"

#include <cstdint>
#include <cstdio>

namespace
{

constexpr DWORD kVBComContext = 23; // in-process server and handler, local and remote server

// Narrows a pointer to what %lx prints. Where long has 32 bits the upper half of a 64-bit address
// is dropped, so the result is for trace text only.
unsigned long Addr(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

} // namespace

// --- the sink ---------------------------------------------------------------------------------

HRESULT CVBSinkObj::OnNewData()
{
    // Held through the owner's handler, not just the pointer test; that is what makes
    // SetOwner(nullptr) wait. The mutex is not recursive, so a handler must not call DetachSink or
    // destroy its owner on the same thread.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pOwner) m_pOwner->OnNewData();
    return S_OK;
}

HRESULT CVBSinkObj::OnNewLinkStatus(LONG bActive)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pOwner) m_pOwner->OnNewLinkStatus(bActive != 0);
    return S_OK;
}

void CVBSinkObj::SetOwner(CBasicVBInterface* pOwner)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_pOwner = pOwner;
}

// --- the data server's object ----------------------------------------------------------------

CBasicVBInterface::CBasicVBInterface()
{
    const char* fn = "CBasicVBInterface::CBasicVBInterface";
    try {
        HRESULT hr = CVBSinkObj::Create(&m_pSink);
        if (FAILED(hr)) _com_issue_error(hr);
        m_pSink->SetOwner(this);
        IUnknown* pUnk = nullptr;
        hr = CoCreateInstance(CLSID_VBComItf, nullptr, kVBComContext, IID_IUnknown, reinterpret_cast<void**>(&pUnk));
        if (FAILED(hr)) _com_issue_error(hr);
        hr = OleRun(pUnk);
        if (SUCCEEDED(hr))
            hr = pUnk->QueryInterface(dcs::IidOf<IVBCom>::value, reinterpret_cast<void**>(&m_pVBObj.GetInterfacePtr()));
        // Released before hr is tested, so the temporary reference is dropped on success and
        // failure alike. By now hr holds the error of OleRun or, if that succeeded, the result of
        // the query.
        pUnk->Release();
        if (FAILED(hr)) _com_issue_error(hr);
        IConnectionPointContainer* pCPC = nullptr;
        hr = m_pVBObj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC));
        if (FAILED(hr)) _com_issue_error(hr);
        IConnectionPoint* pCP = nullptr;
        hr = pCPC->FindConnectionPoint(dcs::IidOf<IVBComEvents>::value, &pCP);
        pCPC->Release();
        if (FAILED(hr)) _com_issue_error(hr);
        hr = pCP->Advise(static_cast<IVBComEvents*>(m_pSink), &m_dwCookie);
        pCP->Release();
        if (FAILED(hr)) _com_issue_error(hr);
        if (!ModuleDefs().IsDde())
            TraceOut("Create CBasicVBInterface= 0x%lx, VBObj= 0x%lx, Cookie= 0x%lx \r\n", Addr(m_pSink),
                     Addr(m_pVBObj.GetInterfacePtr()), static_cast<unsigned long>(m_dwCookie));
    } catch (const _com_error& e) {
        // A constructor that throws gets no destructor call, so the reference in the raw pointer
        // m_pSink must be given back here.
        m_pVBObj = nullptr;
        if (m_pSink) {
            m_pSink->SetOwner(nullptr);
            m_pSink->Release();
            m_pSink = nullptr;
        }
        throw CAppError(e, nullptr, fn);
    }
}

CBasicVBInterface::~CBasicVBInterface()
{
    // The derived part is already destroyed here, which is why derived classes detach in their own
    // destructors. This repeated call does no harm and covers a class that has no handler running.
    DetachSink();
    try {
        // Calls the interface directly instead of the StopLink wrapper, which would turn a failed
        // HRESULT into an exception.
        if (m_pVBObj) m_pVBObj->StopLink();
    } catch (...) {
    }
    if (!ModuleDefs().IsDde())
        TraceOut("Delete CBasicVBInterface= 0x%lx, VBObj= 0x%lx, Cookie= 0x%lx \r\n", Addr(m_pSink),
                 Addr(m_pVBObj.GetInterfacePtr()), static_cast<unsigned long>(m_dwCookie));
    // The connection point is not kept after the constructor, so it is looked up again; a cookie
    // of 0 means there is nothing to unadvise.
    if (m_pVBObj && m_dwCookie) {
        try {
            IConnectionPointContainer* pCPC = nullptr;
            if (SUCCEEDED(m_pVBObj->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC)))) {
                IConnectionPoint* pCP = nullptr;
                if (SUCCEEDED(pCPC->FindConnectionPoint(dcs::IidOf<IVBComEvents>::value, &pCP))) {
                    pCP->Unadvise(m_dwCookie);
                    pCP->Release();
                }
                pCPC->Release();
            }
        } catch (...) {
        }
    }
    m_dwCookie = 0;
    // The object goes before the sink's own reference, so the sink is still alive for whatever the
    // object does with it while being released.
    m_pVBObj = nullptr;
    if (m_pSink) m_pSink->Release();
    m_pSink = nullptr;
}

void CBasicVBInterface::DetachSink() noexcept
{
    if (m_pSink) m_pSink->SetOwner(nullptr);
}

// _com_issue_errorex collects the error information for IVBCom and always throws; the catch
// rewraps that as a CAppError, so control never returns to the caller.
void CBasicVBInterface::Fail(HRESULT hr, const char* pszMessage, const char* pszFunction)
{
    try {
        _com_issue_errorex(hr, m_pVBObj, dcs::IidOf<IVBCom>::value);
    } catch (const _com_error& e) {
        throw CAppError(e, pszMessage, pszFunction);
    }
}

void CBasicVBInterface::StartLink(const std::string& strAddress, long lMode, long lTimeOut)
{
    const HRESULT hr = m_pVBObj->StartLink(_bstr_t(strAddress.c_str()), lMode, lTimeOut);
    if (FAILED(hr)) Fail(hr, nullptr, "CBasicVBInterface::StartLink");
}

void CBasicVBInterface::StopLink()
{
    const HRESULT hr = m_pVBObj->StopLink();
    if (FAILED(hr)) Fail(hr, nullptr, "CBasicVBInterface::StopLink");
}

void CBasicVBInterface::UpdateLink()
{
    const HRESULT hr = m_pVBObj->UpdateLink();
    if (FAILED(hr)) Fail(hr, nullptr, "CBasicVBInterface::UpdateLink");
}

void CBasicVBInterface::GetLinkData(long lIndex, VARIANT* pvResult, long lSortColumn, long lDescending, bool bTranspose)
{
    const HRESULT hr = m_pVBObj->GetLinkData(lIndex, pvResult, lSortColumn, lDescending, bTranspose ? 1 : 0);
    if (FAILED(hr)) Fail(hr, nullptr, "CBasicVBInterface::GetLinkData");
}

void CBasicVBInterface::GetData(const std::string& strAddress, VARIANT* pvResult, long lTimeOut, bool bTranspose)
{
    const bool dde = ModuleDefs().IsDde();
    // VariantClear frees by the type tag, so in the DDE build pvResult must be an initialised
    // variant. In the other build it is passed on with its old content.
    if (dde) VariantClear(pvResult);
    const HRESULT hr = m_pVBObj->GetData(_bstr_t(strAddress.c_str()), pvResult, lTimeOut, bTranspose ? 1 : 0);
    if (FAILED(hr)) Fail(hr, dde ? strAddress.c_str() : nullptr, "CBasicVBInterface::GetData");
}

void CBasicVBInterface::SendData(const std::string& strAddress, const VARIANT& vValue, long lTimeOut)
{
    const HRESULT hr = m_pVBObj->SendData(_bstr_t(strAddress.c_str()), vValue, lTimeOut);
    if (FAILED(hr)) Fail(hr, nullptr, "CBasicVBInterface::SendData");
}

// --- the array view --------------------------------------------------------------------------

C2DimSafeArray::C2DimSafeArray(SAFEARRAY* psa)
{
    const char* fn = "C2DimSafeArray::C2DimSafeArray";
    // Tested first because SafeArrayGetDim gives 0 for a null pointer, which would be reported as
    // errNot2Dim instead of errNullArray.
    if (!psa) throw CAppError(ModuleDefs().errNullArray, "SAFEARRAY", fn);
    if (SafeArrayGetDim(psa) != 2) throw CAppError(ModuleDefs().errNot2Dim, "SAFEARRAY", fn);
    m_psa = psa;
    // Starting at -1 makes the count 0 if the bound cannot be read. An upper bound of 9 gives 10
    // rows, and an empty dimension with bounds from 0 also ends at 0.
    LONG ub = -1;
    SafeArrayGetUBound(psa, 2, &ub);
    m_lRows = ub + 1;
    ub = -1;
    SafeArrayGetUBound(psa, 1, &ub);
    m_lCols = ub + 1;
}

namespace
{
// Runs in the delegating constructor's initialiser, before the object exists. A by-reference
// variant (0x600c for an array of variants) holds a pointer to the array pointer; if that is null,
// the result is null and the other constructor refuses it.
SAFEARRAY* ArrayOf(const VARIANT& v)
{
    if (!(v.vt & VT_ARRAY))
        throw CAppError(ModuleDefs().errNoArrayVariant, "Variant", "C2DimSafeArray::C2DimSafeArray");
    return (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
}
} // namespace

C2DimSafeArray::C2DimSafeArray(const VARIANT& v) : C2DimSafeArray(ArrayOf(v)) {}

void C2DimSafeArray::GetValue(LONG lRow, LONG lCol, VARIANT* pvOut) const
{
    // Index vector {column, row}: the first entry indexes dimension 1.
    LONG idx[2] = {lCol, lRow};
    // SafeArrayGetElement does the bounds check. It writes the array's own element type, so pvOut
    // becomes a proper VARIANT only for arrays of VT_VARIANT; the caller clears the copy.
    const HRESULT hr = SafeArrayGetElement(m_psa, idx, pvOut);
    if (FAILED(hr)) {
        std::string text;
        CStdText::Format("Text", "IDS_ROW_COL", "%li%li", text, static_cast<long>(lRow), static_cast<long>(lCol));
        throw CAppError(_com_error(hr), text.c_str(), "C2DimSafeArray::GetValue");
    }
}

// --- value texts -----------------------------------------------------------------------------

std::string NumberText(double dValue, char cDelimiter)
{
    char small[64];
    const int n = std::snprintf(small, sizeof small, "%.12f", dValue);
    std::string s;
    if (n < 0) return s;
    // n excludes the terminating null, hence the strict comparison. 1e300 needs 314 characters and
    // takes the second pass, which makes room for the null and then cuts it off.
    if (static_cast<std::size_t>(n) < sizeof small) {
        s.assign(small, static_cast<std::size_t>(n));
    } else {
        s.resize(static_cast<std::size_t>(n) + 1);
        std::snprintf(s.data(), s.size(), "%.12f", dValue);
        s.resize(static_cast<std::size_t>(n));
    }
    // Infinity and NaN have no "." and are returned as printed.
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos) {
        s[dot] = cDelimiter;
        std::size_t end = s.size();
        // 2.5 is printed as "2.500000000000" and stops at "2.5". For 3 the loop stops just behind
        // the separator, which the next test removes, leaving "3". A tiny negative value such as
        // -1e-13 becomes "-0".
        while (end > dot + 1 && s[end - 1] == '0')
            --end;
        if (end == dot + 1) --end;
        s.resize(end);
    }
    return s;
}

bool VariantToString(const VARIANT& vValue, std::string& strOut)
{
    const tagModuleDefs& defs = ModuleDefs();
    const tagModuleSettings& settings = ModuleSettings();
    tagTextOptions options;
    options.bDde = defs.IsDde();
    // The Delimiter setting counts only in the DDE build.
    options.cDelimiter = options.bDde ? settings.cDelimiter : '.';
    options.bTimeAsDouble = settings.bTimeAsDouble;
    options.lErrValueType = defs.errValueType;
    return VariantToString(vValue, strOut, options);
}

bool VariantToString(const VARIANT& vValue, std::string& strOut, const tagTextOptions& options)
{
    const bool dde = options.bDde;
    const char delimiter = options.cDelimiter;
    const VARTYPE vt = vValue.vt;
    const bool byRef = (vt & VT_BYREF) != 0;
    // Cleared first, so no earlier text survives an empty value or an exception.
    strOut.clear();
    // The mask drops VT_BYREF, so 0x4003 lands in the VT_I4 case and byRef picks the pointer
    // member.
    switch (vt & VT_TYPEMASK) {
    case VT_EMPTY:
        return false;
    case VT_I2:
        strOut = NumberText(byRef ? *vValue.piVal : vValue.iVal, delimiter);
        return true;
    case VT_I4:
        strOut = NumberText(byRef ? *vValue.plVal : vValue.lVal, delimiter);
        return true;
    case VT_R4:
        // Widening to double shows the float's rounding: 0.1f becomes "0.10000000149".
        strOut = NumberText(byRef ? *vValue.pfltVal : vValue.fltVal, delimiter);
        return true;
    case VT_R8:
        strOut = NumberText(byRef ? *vValue.pdblVal : vValue.dblVal, delimiter);
        return true;
    case VT_DATE: {
        const DATE d = byRef ? *vValue.pdate : vValue.date;
        if (dde) {
            strOut = NumberText(d, delimiter);
            return true;
        }
        if (options.bTimeAsDouble) {
            char buf[64];
            // Unlike NumberText this keeps ten decimals, zeros included, and ignores cDelimiter:
            // 1.5 becomes "1.5000000000". The text is filled in although the result is false.
            const int n = std::snprintf(buf, sizeof buf, "%.10f", d);
            if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) {
                strOut.assign(buf, static_cast<std::size_t>(n));
            } else if (n >= 0) {
                strOut.resize(static_cast<std::size_t>(n) + 1);
                std::snprintf(strOut.data(), strOut.size(), "%.10f", d);
                strOut.resize(static_cast<std::size_t>(n));
            }
            return false;
        }
        // A DATE counts days, with the time of day as the fraction. Values up to 100 are taken as
        // plain times and lose their day part: 1.25 gives "06:00:00".
        strOut = COleDateTime(d).Format(d > 100.0 ? "%d.%m.%Y %H:%M:%S" : "%H:%M:%S");
        return false;
    }
    case VT_BSTR: {
        const BSTR b = byRef ? *vValue.pbstrVal : vValue.bstrVal;
        // Uses the stored length, so embedded nulls do not end the text early; a null BSTR counts
        // as an empty string.
        strOut = b ? dcs::WideToAnsi(std::u16string_view(b, SysStringLen(b))) : std::string();
        return true;
    }
    case VT_BOOL:
        strOut = (byRef ? *vValue.pboolVal : vValue.boolVal) ? "TRUE" : "FALSE";
        // The text is the same in both builds; only the result tells the caller whether to use it.
        return dde;
    default: {
        char msg[16];
        // Prints the whole type word with its flags, for example 0x400e for a by-reference
        // VT_DECIMAL. Being 16 bits wide, it always fits the buffer.
        std::snprintf(msg, sizeof msg, "0x%x", static_cast<unsigned>(vt));
        throw CAppError(options.lErrValueType, msg, "VariantToString");
    }
    }
}
