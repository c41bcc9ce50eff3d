/*
 * Exposes one CDefsMdb through COM and turns C++ and MFC exceptions into HRESULTs. Init has to
 * succeed in creating that object before the two list methods can work; until then they fail with
 * ZPM_ERR_NEW_FAILED. Init holds m_lock exclusively while it swaps the object, and the list
 * methods hold it shared while they use it. Their failures pass through CurrentError, which builds
 * a CBasicError, and then HandleError, which publishes it as COM error information and returns its
 * code.
 */
#include "support/presets/PresetDefs.h"

#include "platform/oleaut/CodePage.h"
#include "support/common/DispatchHelp.h"
#include "support/common/TraceClient.h"

#include <new>

using dcs::support::TraceOut;

namespace
{

std::string Narrow(BSTR bs)
{
    // A null BSTR is a valid empty string in COM, so it is read as one.
    return dcs::WideToAnsi(bs ? bs : u"");
}

} // namespace

void CPresetDefs::InitLibrary()
{
    CAppErr::InitLibrary();
}

HRESULT CPresetDefs::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CPresetDefs::FinalConstruct()
{
    InitLibrary();
    return S_OK;
}

// Call this only inside a catch block: the bare throw below rethrows the active exception to sort
// it by type, and with none active it would terminate the process.
CBasicError CPresetDefs::CurrentError(const char* pszFunction, bool bReport)
{
    CBasicError error;
    try {
        throw;
    } catch (const CBasicError& e) {
        error = e;
    } catch (CDaoException* e) {
        // MFC exceptions are thrown by pointer, so the details are copied out before Delete frees
        // the object. CDaoException derives from CException and must be caught first.
        error = CBasicError(DaoErrorInfoOf(*e), "", pszFunction);
        e->Delete();
    } catch (CException* e) {
        error = CBasicError(LibExceptionInfoOf(*e), "", pszFunction);
        e->Delete();
    } catch (...) {
        error = CBasicError::FromCurrentException(pszFunction, "");
    }
    if (bReport) error.AddToList();
    return error;
}

HRESULT CPresetDefs::HandleError(const CBasicError& error)
{
    const HRESULT hr = error.GetHResult();
    const std::string text = error.GetDescription();
    error.SetComErrorInfo(IID_IPresetDefs, dcs::support::ProgIdOf(CLSID_PresetDefs, ZPRESETSMDB_PROGID).c_str());
    TraceOut("CPresetDefs::HandleError, msg= '%s', hr= 0x%lx\n", text, static_cast<DWORD>(hr));
    return hr;
}

// --- IPresetDefs -----------------------------------------------------------------------------

HRESULT CPresetDefs::Init(BSTR sbZarvoDefsPath, LONG bUseTraceView)
{
    try {
        CBasicError::GetModuleInfo().dwTraceFlags = bUseTraceView ? TRACE_TO_TRACEVIEW : 0;
        // Waits for running list calls to end, so none of them loses the object it is using.
        std::unique_lock<std::shared_mutex> lock(m_lock);
        m_pDefsMdb.reset();
        CDefsMdb* pDefsMdb = new (std::nothrow) CDefsMdb;
        if (!pDefsMdb) throw CAppErr(ZPM_ERR_NEW_FAILED, "m_pDefsMdb", "CPresetDefs::Init");
        m_pDefsMdb.reset(pDefsMdb);
        m_pDefsMdb->SetDatabase(Narrow(sbZarvoDefsPath));
        return S_OK;
    } catch (...) {
        // The library's errors are not reported here; any other kind is.
        bool bOwn = false;
        // Rethrows just to learn the type; the outer exception is active again afterwards, so
        // CurrentError can still examine it.
        try {
            throw;
        } catch (const CBasicError&) {
            bOwn = true;
        } catch (...) {
        }
        return HandleError(CurrentError("CPresetDefs::Init", !bOwn));
    }
}

HRESULT CPresetDefs::GetPresetsList(BSTR bsMachineType, VARIANT* pResult)
{
    if (!pResult) return E_POINTER;
    try {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        if (!m_pDefsMdb) throw CAppErr(ZPM_ERR_NEW_FAILED, "m_pDefsMdb", "CPresetDefs::GetPresetsList");
        // An out argument: whatever it held belongs to the caller.
        VariantInit(pResult);
        m_pDefsMdb->GetPresetsList(Narrow(bsMachineType), pResult);
        return S_OK;
    } catch (...) {
        const CBasicError error = CurrentError("CPresetDefs::GetPresetsList", true);
        // On failure the caller gets VT_EMPTY, not a partly filled result.
        VariantInit(pResult);
        return HandleError(error);
    }
}

HRESULT CPresetDefs::GetListOfPresetMDBs(BSTR* bsMDBs)
{
    if (!bsMDBs) return E_POINTER;
    try {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        if (!m_pDefsMdb) throw CAppErr(ZPM_ERR_NEW_FAILED, "m_pDefsMdb", "CPresetDefs::GetListOfPresetMDBs");
        std::string text;
        m_pDefsMdb->GetListOfPresetMDBs(text);
        BSTR result = SysAllocString(dcs::AnsiToWide(text).c_str());
        // SysAllocString signals lack of memory by null; throwing sends that through the same
        // error path, and *bsMDBs is written only on success.
        if (!result) throw std::bad_alloc();
        *bsMDBs = result;
        return S_OK;
    } catch (...) {
        return HandleError(CurrentError("CPresetDefs::GetListOfPresetMDBs", true));
    }
}

HRESULT CPresetDefs::GetVersion(BSTR* pbsVersion)
{
    if (!pbsVersion) return E_POINTER;
    try {
        // The compile time of this source file, not of the whole library.
        const std::string built = std::string(__DATE__) + ", " + __TIME__;
        const std::string text = dcs::FormatText("%s\n%s\n(%s, %s)", CBasicError::GetModuleInfo().strProductVersion,
                                                 built, "release", "mbcs");
        *pbsVersion = SysAllocString(dcs::AnsiToWide(text).c_str());
        return *pbsVersion ? S_OK : E_OUTOFMEMORY;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CPresetDefs::InterfaceSupportsErrorInfo(REFIID riid)
{
    if (riid == IID_IPresetDefs) {
        TraceOut("CPresetDefs::InterfaceSupportsErrorInfo erfolgreich aufgerufen\n");
        // S_OK tells COM clients that the error information set by HandleError applies to this
        // interface.
        return S_OK;
    }
    TraceOut("CPresetDefs::InterfaceSupportsErrorInfo ohne Erfolg\n");
    return S_FALSE;
}
