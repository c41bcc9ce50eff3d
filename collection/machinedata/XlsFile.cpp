/*
 * Drives the spreadsheet library's COM object and turns its failures into the service's own
 * errors. Init creates the object and binds the file name, after which the file is opened, cells
 * are read or written, and Close ends the work. Almost every library call passes its result
 * through Check, which throws the error made by TranslateXlsError. Init and GetCompleteFile catch
 * such errors, report them and return E_FAIL, while the open, close and cell methods let them
 * reach the caller.
 */
#include "collection/machinedata/XlsFile.h"

#include "collection/core/CoreTrace.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"

namespace
{

// The library reports its error n as 0x80040200 + n.
constexpr WORD XLS_ERROR_BASE = 512;

// Fetching the description can itself throw; an empty text then keeps the original error from
// being replaced by a second one.
std::string DescriptionOf(const _com_error& e)
{
    try {
        return e.Description().str();
    } catch (...) {
        return {};
    }
}

} // namespace

// The general error is built first, because it is also the answer for codes that have no entry
// below.
CAppError TranslateXlsError(const _com_error& e, const char* pszFunction, const CXls& xls)
{
    CAppError error(CBasicError(e, nullptr, pszFunction));
    // A record taken over from the library is in the library's own error list, not in ours.
    error.GetErrorInfo().wFlags &= static_cast<WORD>(~ERRFLAG_LISTED);
    const HRESULT hr = e.Error();
    // Only codes of FACILITY_ITF are defined by the interface, so the low word has the library's
    // meaning just there. E_POINTER, for example, leaves here as the general error.
    if (HRESULT_FACILITY(hr) != FACILITY_ITF) return error;
    CoreTrace("TranslateXlsError, Error: %s", error.GetReportText().c_str());
    // 0x80040203 has the low word 0x203 = 515 = 512 + 3 and so becomes error 3 with the file name.
    const WORD wCode = static_cast<WORD>(hr & 0xFFFF);
    const std::string strFile = xls.GetFileName();
    switch (wCode) {
    case XLS_ERROR_BASE + 3:
        return CAppError(3, strFile.c_str(), pszFunction);
    case XLS_ERROR_BASE + 4:
    case XLS_ERROR_BASE + 5:
    case XLS_ERROR_BASE + 6:
        return CAppError(20, strFile.c_str(), pszFunction);
    case XLS_ERROR_BASE + 7:
        return CAppError(21, DescriptionOf(e).c_str(), pszFunction);
    case XLS_ERROR_BASE + 8:
        return CAppError(56, "ZXls::XlsObj", pszFunction);
    case XLS_ERROR_BASE + 9:
        // Same number as for the library's errors 4 to 6, but with the library's text in place of
        // the file name.
        return CAppError(20, DescriptionOf(e).c_str(), pszFunction);
    case XLS_ERROR_BASE + 10:
        return CAppError(19, DescriptionOf(e).c_str(), pszFunction);
    case XLS_ERROR_BASE + 11:
        return CAppError(18, DescriptionOf(e).c_str(), pszFunction);
    case XLS_ERROR_BASE + 12:
        return CAppError(57, DescriptionOf(e).c_str(), pszFunction);
    case XLS_ERROR_BASE + 13:
    case XLS_ERROR_BASE + 14:
    case XLS_ERROR_BASE + 15:
    case XLS_ERROR_BASE + 16:
    case XLS_ERROR_BASE + 17:
        return CAppError(60, DescriptionOf(e).c_str(), pszFunction);
    default:
        return error;
    }
}

// Only stores its arguments; no COM call is made before Init. The VARIANT is kept by pointer and
// must outlive this object.
CXls::CXls(VARIANT* pvFileInfo, const std::string& strFileName, LONG lcid)
    : m_strFileName(strFileName), m_pvFileInfo(pvFileInfo), m_lcid(lcid)
{
}

CXls::~CXls()
{
    if (m_pXls) {
        try {
            // Called directly and not through Check, since no exception may leave a destructor.
            m_pXls->Close();
        } catch (...) {
        }
    }
    m_pXls = nullptr;
}

bool CXls::IsReady() const
{
    // The null test must stay ahead of the access to vt.
    return m_pXls && m_pvFileInfo != nullptr && m_pvFileInfo->vt == VT_UNKNOWN && !m_strFileName.empty();
}

void CXls::CheckReady(const char* pszFunction) const
{
    if (!IsReady()) throw CAppError(56, "CXls", pszFunction);
}

// Callers without an object pass E_POINTER, so a missing object takes the same way out as a failed
// call.
void CXls::Check(HRESULT hr, const char* pszFunction)
{
    if (SUCCEEDED(hr)) return;
    try {
        _com_issue_errorex(hr, m_pXls.GetInterfacePtr(), IID_IXlsObj);
    } catch (const _com_error& e) {
        throw TranslateXlsError(e, pszFunction, *this);
    }
}

HRESULT CXls::Init()
{
    static const char* const kFunction = "CXls::Init";
    try {
        // A later Init keeps the object and binds it to the current m_strFileName, which is how
        // SetFileName takes effect.
        if (!m_pXls) {
            IUnknown* pUnknown = nullptr;
            if (SUCCEEDED(CoCreateInstance(CLSID_XlsObj, nullptr, XLS_CLSCTX, IID_IUnknown,
                                           reinterpret_cast<void**>(&pUnknown))) &&
                pUnknown != nullptr) {
                // OleRun brings the object into the running state before its own interface is
                // asked for.
                if (SUCCEEDED(OleRun(pUnknown))) {
                    IXlsObj* pXls = nullptr;
                    // Attach takes over the reference that QueryInterface added, without counting
                    // it again; pUnknown gives back its own below.
                    if (SUCCEEDED(pUnknown->QueryInterface(IID_IXlsObj, reinterpret_cast<void**>(&pXls))))
                        m_pXls.Attach(pXls);
                }
                pUnknown->Release();
            }
        }
        const _MODULE_INFO& mi = CBasicError::GetModuleInfo();
        const LONG bTrace =
            ((mi.dwTraceFlags.load() & TRACE_DETAILED) != 0 && mi.nProgState.load() != PROGSTATE_SYSTEM_SHUTDOWN) ? 1
                                                                                                                  : 0;
        // A failure in any of the creation steps above shows only as an empty pointer and is
        // raised here as one error.
        if (!m_pXls) _com_issue_error(E_POINTER);
        _bstr_t bsName(m_strFileName.c_str());
        Check(m_pXls->Init(bsName, m_pvFileInfo, m_lcid, bTrace), kFunction);
        return S_OK;
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (const _com_error& e) {
        // Errors raised directly, such as the E_POINTER above, still need translating; those from
        // Check already are.
        TranslateXlsError(e, kFunction, *this).AddToList();
    } catch (...) {
        CAppError(CBasicError::FromCurrentException(kFunction)).AddToList();
    }
    return E_FAIL;
}

void CXls::WrOpen()
{
    CheckReady("CXls::WrOpen");
    Check(m_pXls->OpenWrite(), "CXls::WrOpen");
}

void CXls::RdOpen()
{
    CheckReady("CXls::RdOpen");
    Check(m_pXls->OpenRead(), "CXls::RdOpen");
}

void CXls::Close()
{
    // Unlike the open methods, closing without a ready file is no error.
    if (!IsReady()) return;
    Check(m_pXls->Close(), "CXls::Close");
}

_variant_t CXls::ReadCell(const CRef& cell, const char* pszFunction)
{
    if (!m_pXls) Check(E_POINTER, pszFunction);
    _variant_t value;
    // The leading 0 selects the first worksheet. Row and column count from 0, so "B3" is read as
    // row 2, column 1.
    Check(m_pXls->ReadCell(0, static_cast<int>(cell.m_nRow), static_cast<int>(cell.m_nColumn), m_pvFileInfo, &value),
          pszFunction);
    return value;
}

double CXls::RdNumber(const CRef& cell)
{
    static const char* const kFunction = "CXls::RdNumber";
    CheckReady(kFunction);
    _variant_t value = ReadCell(cell, kFunction);
    // Converts in place: an empty cell gives 0, and a text that is no number fails and throws.
    if (value.vt != VT_R8) Check(VariantChangeType(&value, &value, 0, VT_R8), kFunction);
    return value.dblVal;
}

std::string CXls::RdText(const CRef& cell)
{
    static const char* const kFunction = "CXls::RdText";
    CheckReady(kFunction);
    _variant_t value = ReadCell(cell, kFunction);
    if (value.vt != VT_BSTR) Check(VariantChangeType(&value, &value, 0, VT_BSTR), kFunction);
    // Only the end is trimmed; leading blanks stay part of the text.
    return std::string(dcs::base::TrimRight(_bstr_t(value.bstrVal).str(), " \t\v\f\r\n"));
}

bool CXls::IsNumber(const CRef& cell)
{
    const _variant_t value = ReadCell(cell, "CXls::IsNumber");
    // The stored type decides, not the content: a text "12" is no number here, although RdNumber
    // would convert it.
    return value.vt != VT_BSTR;
}

void CXls::WrNumber(const CRef& cell, double dValue)
{
    static const char* const kFunction = "CXls::WrNumber";
    // Only the object is tested here, not the full readiness, so a missing one gives the
    // translated E_POINTER and not error 56.
    if (!m_pXls) Check(E_POINTER, kFunction);
    _variant_t value(dValue);
    Check(m_pXls->WriteCell(0, static_cast<int>(cell.m_nRow), static_cast<int>(cell.m_nColumn), m_pvFileInfo, &value),
          kFunction);
}

void CXls::WrText(const CRef& cell, const std::string& strValue)
{
    static const char* const kFunction = "CXls::WrText";
    if (!m_pXls) Check(E_POINTER, kFunction);
    _variant_t value(strValue.c_str());
    Check(m_pXls->WriteCell(0, static_cast<int>(cell.m_nRow), static_cast<int>(cell.m_nColumn), m_pvFileInfo, &value),
          kFunction);
}

// Throws none of its errors on, so the caller must test the result before using pvTable.
HRESULT CXls::GetCompleteFile(VARIANT* pvTable)
{
    static const char* const kFunction = "CXls::GetCompleteFile";
    try {
        if (!m_pXls) Check(E_POINTER, kFunction);
        Check(m_pXls->GetTableAsVariant(0, pvTable, m_pvFileInfo), kFunction);
        return S_OK;
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (...) {
        CAppError(CBasicError::FromCurrentException(kFunction)).AddToList();
    }
    return E_FAIL;
}
