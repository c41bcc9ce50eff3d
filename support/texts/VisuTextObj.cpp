/*
 * Implements the COM text object as a thin layer over one CMdb, which does the database work. Init
 * builds a new CMdb under the exclusive lock; GetText, Open and Close use it under the shared
 * lock, so none of them can see it replaced midway. Init must come first: without an initialized
 * CMdb these three fail with ZVM_ERR_NOT_INITIALIZED. Exceptions in these four methods go through
 * HandleCurrentError, which turns them into an HRESULT and sets the COM error information.
 */
#include "support/texts/VisuTextObj.h"

#include "platform/oleaut/CodePage.h"
#include "support/common/CodePageTable.h"
#include "support/common/DispatchHelp.h"
#include "support/texts/AppErr.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <new>

namespace
{

// The size check keeps size() - 3 from wrapping below zero. Case does not matter and no dot is
// asked for: "Plant.VWS" and "vws" both match.
bool EndsInVws(const std::string& name)
{
    if (name.size() < 3) return false;
    std::string tail = name.substr(name.size() - 3);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == "vws";
}

} // namespace

void CVisuTextObj::InitLibrary()
{
    static std::once_flag once;
    // An exception leaves the flag unset, so the next caller tries again; callers arriving during
    // the load wait until it is done.
    std::call_once(once, [] {
        CAppErr::InitLibrary();
        dcs::support::LoadCodePageTable();
    });
}

HRESULT CVisuTextObj::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateObject(pUnkOuter, riid, ppv);
}

HRESULT CVisuTextObj::FinalConstruct()
{
    InitLibrary();
    return S_OK;
}

CVisuTextObj::~CVisuTextObj()
{
    m_pMdb.reset(); // closes the database (errors ignored) and ends its worker thread
}

// Call only inside a catch block: the bare throw rethrows the exception being handled, and with
// none active it ends the process.
HRESULT CVisuTextObj::HandleCurrentError(const char* pszFunction)
{
    try {
        throw;
    } catch (const CBasicError& e) {
        return e.SetComErrorInfo(IID_IVisuTextObj, dcs::support::ProgIdOf(CLSID_VisuTextObj, ZVISUMDB_PROGID).c_str());
    } catch (...) {
        // Failures of other kinds never leave the method either: the error information
        // describes them, the result is E_OUTOFMEMORY or E_FAIL.
        HRESULT hr = E_FAIL;
        try {
            throw;
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        } catch (...) {
        }
        // Building the error record can itself throw, for example when memory is short; that is
        // swallowed so the result chosen above still reaches the caller.
        try {
            const CBasicError error = CBasicError::FromCurrentException(pszFunction, "");
            error.SetComErrorInfo(IID_IVisuTextObj, dcs::support::ProgIdOf(CLSID_VisuTextObj, ZVISUMDB_PROGID).c_str());
        } catch (...) {
        }
        return hr;
    }
}

// --- IVisuTextObj ----------------------------------------------------------------------------

HRESULT CVisuTextObj::Init(BSTR bsDBName)
{
    try {
        std::unique_lock<std::shared_mutex> lock(m_mdbLock);
        // The old database object goes first, so a failed allocation leaves none behind and later
        // calls report not initialized instead of reading the previous database.
        m_pMdb.reset();
        m_bProjectFile = false;
        CMdb* pMdb = new (std::nothrow) CMdb;
        if (!pMdb) throw CAppErr(ZVM_ERR_NEW_FAILED, "m_pMdb", "CVisuTextObj::Init");
        m_pMdb.reset(pMdb);
        const std::string name = dcs::WideToAnsi(bsDBName ? bsDBName : u"");
        m_pMdb->SetDatabase(name);
        m_bProjectFile = EndsInVws(name);
        return S_OK;
    } catch (...) {
        return HandleCurrentError("CVisuTextObj::Init");
    }
}

HRESULT CVisuTextObj::GetText(LONG lcid, BSTR bsKey, LONG bAsUNICODE, BSTR* pbsText)
{
    if (!pbsText) return E_POINTER;
    *pbsText = nullptr;
    try {
        std::shared_lock<std::shared_mutex> lock(m_mdbLock);
        if (!m_pMdb || !m_pMdb->IsInitialized())
            throw CAppErr(ZVM_ERR_NOT_INITIALIZED, "CMdb", "CVisuTextObj::GetText");
        std::string key = dcs::WideToAnsi(bsKey ? bsKey : u"");
        // Keys of a project file get a group put in front: "@Pumps.Start" becomes
        // "@Benutzertexte.Pumps.Start". An empty key is left alone, since substr(1) on it would
        // throw.
        if (m_bProjectFile && !key.empty()) key = key.substr(0, 1) + "Benutzertexte." + key.substr(1);
        CMdb::tagTextRequest result;
        m_pMdb->GetText(lcid, key, bAsUNICODE != 0, result);
        *pbsText = result.bsText.copy();
        return S_OK;
    } catch (...) {
        return HandleCurrentError("CVisuTextObj::GetText");
    }
}

HRESULT CVisuTextObj::GetVersion(BSTR* pbsVersion)
{
    if (!pbsVersion) return E_POINTER;
    *pbsVersion = nullptr;
    try {
        const std::string product = GetVersionInfo("\\StringFileInfo\\?\\ProductVersion");
        // Date and time are those of this source file's compilation, not of the library's linking.
        const std::string text = product + "\n" + __DATE__ + ", " + __TIME__ + "\n(release, asci)";
        *pbsVersion = SysAllocString(dcs::AnsiToWide(text).c_str());
        return *pbsVersion ? S_OK : E_OUTOFMEMORY;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CVisuTextObj::Open()
{
    try {
        std::shared_lock<std::shared_mutex> lock(m_mdbLock);
        if (!m_pMdb || !m_pMdb->IsInitialized()) throw CAppErr(ZVM_ERR_NOT_INITIALIZED, "CMdb", "CVisuTextObj::Open");
        m_pMdb->Open();
        return S_OK;
    } catch (...) {
        return HandleCurrentError("CVisuTextObj::Open");
    }
}

HRESULT CVisuTextObj::Close()
{
    try {
        std::shared_lock<std::shared_mutex> lock(m_mdbLock);
        if (!m_pMdb || !m_pMdb->IsInitialized()) throw CAppErr(ZVM_ERR_NOT_INITIALIZED, "CMdb", "CVisuTextObj::Close");
        m_pMdb->Close();
        return S_OK;
    } catch (...) {
        return HandleCurrentError("CVisuTextObj::Close");
    }
}

HRESULT CVisuTextObj::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == IID_IVisuTextObj ? S_OK : S_FALSE;
}
