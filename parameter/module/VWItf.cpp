/*
 * Links the module to the running visualisation kernel over COM: it finds the kernel, checks
 * variables in and out, and reads and writes their values. ConnectToVW has to succeed first,
 * because it supplies the kernel pointer, the event cookie and the thread id that the other calls
 * use. Each check-in adds a descriptor to m_Vars that caches the last value, and reads, writes and
 * change reports all work on these descriptors. Changes reach the sink CVWDataObj, which passes
 * them to CVWItf::OnValueChange; that updates the cache and posts a message to the connecting
 * thread. DisconnectFromVW ends the events before it lets the kernel go.
 */
#include "parameter/module/VWItf.h"

#include "parameter/module/AppErr.h"
#include "parameter/module/Work.h"
#include "parameter/module/WorkCfg.h"
#include "parameter/module/ZarvoLib.h"
#include "parameter/module/ZphApp.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Threads.h"
#include "support/common/TraceClient.h"

#include <cstring>
#include <stdexcept>

namespace dcs::zph
{

namespace
{

// Turns a failed HRESULT into a _com_error exception. Success codes other than S_OK, such as
// S_FALSE, pass as success.
void CheckHr(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

// Frees a BSTR the kernel handed out, whatever happens after.
struct CKernelText {
    // The address of b goes to the kernel as an output argument, so it has to be null beforehand
    // and one holder serves one call.
    BSTR b = nullptr;
    ~CKernelText()
    {
        if (b) ::SysFreeString(b);
    }
    // The length comes from the BSTR's own prefix, so a text with embedded zero characters is not
    // cut short. A null BSTR gives an empty string.
    std::string Ansi() const { return b ? dcs::WideToAnsi(std::u16string_view(b, ::SysStringLen(b))) : std::string(); }
};

// Clears its VARIANT on every way out of a scope. Copying is deleted because two holders with the
// same string or array would free it twice.
struct CVariantHolder {
    VARIANT v;
    CVariantHolder() { ::VariantInit(&v); }
    ~CVariantHolder() { ::VariantClear(&v); }
    CVariantHolder(const CVariantHolder&) = delete;
    CVariantHolder& operator=(const CVariantHolder&) = delete;
};

// Writes a line of the link into the main log and the trace.
void LogLine(const std::string& strLine)
{
    g_Log.Write(strLine);
    dcs::support::TraceOut("%s", strLine);
}

// Lists the failure being handled under pszFunction (the extended message replaced when given).
void ListCurrent(const char* pszFunction, const char* pszExtMsg = nullptr)
{
    // This must be called from inside a catch block, since it reads the exception in flight.
    // Whatever fails here is swallowed, so that listing an error cannot throw a second one out of
    // the caller's handler.
    try {
        CBasicError error = CBasicError::FromCurrentException(pszFunction);
        if (pszExtMsg) error.GetErrorInfo().strExtMsg = pszExtMsg;
        // A function name that the error already carries is kept, as it lies closer to the cause;
        // pszFunction only fills an empty one.
        if (error.GetErrorInfo().strFunction.empty()) error.GetErrorInfo().strFunction = pszFunction;
        error.AddToList();
    } catch (...) {
    }
}

} // namespace

// Puts strType in place of each "$$$": "A$$$_B" with type "X1" gives "AX1_B". The inserted text is
// not searched again, so the loop ends whatever the type holds. A name without the marker comes
// back unchanged, which lets callers pass a name that has already been through here.
std::string ReplaceMachineType(const std::string& strName, const std::string& strType)
{
    std::string strResult;
    std::size_t nPos = 0;
    for (;;) {
        const std::size_t nFound = strName.find("$$$", nPos);
        if (nFound == std::string::npos) break;
        strResult.append(strName, nPos, nFound - nPos);
        strResult += strType;
        nPos = nFound + 3;
    }
    strResult.append(strName, nPos, std::string::npos);
    return strResult;
}

// Asks the controller object for the running instance of clsid. A reference put into ppObject
// belongs to the caller. The result alone does not tell whether there is one: the fallback through
// GetActiveObject may fill ppObject and still returns false, which is why ConnectToVW looks at the
// pointer.
bool GetActiveVWObject(REFCLSID clsid, IUnknown** ppObject)
{
    if (ppObject == nullptr || clsid == GUID_NULL) return false;
    const std::u16string progId = dcs::AnsiToWide(dcs::hmi::kControllerProgId);
    CLSID clsidController = GUID_NULL;
    // The configured identifier may be a class id in braces or a ProgID; the leading brace decides
    // which conversion applies.
    HRESULT hr = progId.starts_with(u"{") ? CLSIDFromString(progId.c_str(), &clsidController)
                                          : CLSIDFromProgID(progId.c_str(), &clsidController);
    IUnknown* pUnknown = nullptr;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsidController, nullptr,
                              CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                              IID_IUnknown, reinterpret_cast<void**>(&pUnknown));
    // A missing interface ends the search at once, while other creation failures go on to the
    // table of running objects.
    if (hr == E_NOINTERFACE) return false;
    if (FAILED(hr) || pUnknown == nullptr) {
        GetActiveObject(clsid, nullptr, ppObject);
        return false;
    }
    OleRun(pUnknown);
    IVWController* pController = nullptr;
    hr = pUnknown->QueryInterface(dcs::uuidof<IVWController>(), reinterpret_cast<void**>(&pController));
    // The queried interface holds its own reference, so the first one can go before the result is
    // examined, and no exit below has to care about it.
    pUnknown->Release();
    if (hr == E_NOINTERFACE || pController == nullptr) return false;
    hr = pController->GetRunningObject(clsid, ppObject);
    pController->Release();
    return SUCCEEDED(hr);
}

// ---------------------------------------------------------------------------------------------
// The sink
// ---------------------------------------------------------------------------------------------

HRESULT CVWDataObj::OnValueChange(int nVarCount, VARIANT vValue, DATE dTimeStamp)
{
    // A report without changes is acknowledged without touching the variant.
    if (nVarCount == 0) return S_OK;
    try {
        // The link works on a deep copy, so the caller's variant stays untouched. The copy is
        // cleared on the normal path as well as before the exception is passed on.
        VARIANT copy;
        ::VariantInit(&copy);
        const HRESULT hr = ::VariantCopy(&copy, &vValue);
        if (FAILED(hr)) return hr;
        try {
            m_pItf->OnValueChange(nVarCount, copy, dTimeStamp);
        } catch (...) {
            ::VariantClear(&copy);
            throw;
        }
        ::VariantClear(&copy);
    } catch (...) {
        // No C++ exception may cross the COM boundary, so the error goes into the list and its
        // HRESULT back to the kernel.
        CBasicError error = CBasicError::FromCurrentException("CVWDataObj::OnValueChange");
        error.AddToList();
        return error.GetHResult();
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The link
// ---------------------------------------------------------------------------------------------

CVWItf::~CVWItf()
{
    // Only the local descriptors and the kernel reference are dropped here. Checking variables out
    // at the kernel and ending the event connection are done by CheckOutAllVars and
    // DisconnectFromVW.
    m_Vars.clear();
    if (m_pKernel) {
        try {
            m_pKernel->Release();
        } catch (...) {
        }
        m_pKernel = nullptr;
    }
}

// A call from another thread is only written to the log; the caller carries on. The expected id is
// the one ConnectToVW recorded.
void CVWItf::CheckThread(const char* pszFunction) const
{
    const DWORD dwCurrent = ::GetCurrentThreadId();
    if (dwCurrent == m_dwThreadID) return;
    g_Log.Write(dcs::FormatText("%s, Wrong ThreadId m_dwThreadID=%li, current Thread ID= %li", pszFunction,
                                static_cast<long>(m_dwThreadID), static_cast<long>(dwCurrent)));
}

// Lends the kernel pointer without adding a reference, so the caller must not release it. Without
// a connection it throws E_POINTER, which spares the callers a null check.
VWControl* CVWItf::Kernel() const
{
    if (m_pKernel == nullptr) _com_issue_error(E_POINTER);
    return m_pKernel;
}

void CVWItf::ConnectToVW()
{
    // pszStep follows the progress so that the error built in the handler names the step that
    // failed.
    const char* pszStep = "CVWDataObj";
    try {
        CVWDataObj* pSink = nullptr;
        CheckHr(CVWDataObj::Create(&pSink, this));
        // The kernel's connection holds the sink; until it does, this reference does.
        m_pSink = pSink;

        pszStep = "VWEKERNELLib::VWControl";
        IUnknown* pUnknown = nullptr;
        GetActiveVWObject(dcs::hmi::CLSID_VWKernel, &pUnknown);
        if (pUnknown) {
            pUnknown->QueryInterface(dcs::uuidof<VWControl>(), reinterpret_cast<void**>(&m_pKernel));
            pUnknown->Release();
        }
        // Not finding a kernel is no error here: the method returns normally with m_pKernel null,
        // and the first later use of Kernel() throws.
        if (m_pKernel) {
            pszStep = "AtlAdvise";
            IConnectionPointContainer* pContainer = nullptr;
            CheckHr(m_pKernel->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pContainer)));
            IConnectionPoint* pPoint = nullptr;
            const HRESULT hrFind = pContainer->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &pPoint);
            pContainer->Release();
            CheckHr(hrFind);
            // Advise supplies the cookie that StartEvents, CheckIn and CheckOut need, so it has to
            // come before all of them.
            const HRESULT hrAdvise = pPoint->Advise(static_cast<IVWEvents*>(pSink), &m_dwCookie);
            pPoint->Release();
            CheckHr(hrAdvise);
            m_pKernel->StartEvents(m_dwCookie);
        }
        // The creation reference is given up once the connection point holds its own. Without a
        // kernel nothing else holds the sink, and this release is the last one. The member is
        // emptied first, so that the handlers below cannot release it again.
        m_pSink = nullptr;
        pSink->Release();
        // Besides the thread check, this id is the address to which OnValueChange posts its
        // messages.
        m_dwThreadID = ::GetCurrentThreadId();
    } catch (const _com_error& e) {
        if (m_pSink) {
            m_pSink->Release();
            m_pSink = nullptr;
        }
        throw CAppErr(CBasicError(e, pszStep, "CVWItf::ConnectToVW"));
    } catch (...) {
        if (m_pSink) {
            m_pSink->Release();
            m_pSink = nullptr;
        }
        throw;
    }
}

void CVWItf::DisconnectFromVW()
{
    // The order mirrors ConnectToVW backwards: events stop, then the sink is unadvised, and only
    // then is the kernel released, since both earlier steps still need it.
    if (m_dwCookie != 0 && m_pKernel != nullptr) {
        try {
            CheckHr(m_pKernel->StopEvents(m_dwCookie));
            IConnectionPointContainer* pContainer = nullptr;
            CheckHr(m_pKernel->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pContainer)));
            IConnectionPoint* pPoint = nullptr;
            const HRESULT hrFind = pContainer->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &pPoint);
            pContainer->Release();
            CheckHr(hrFind);
            const HRESULT hr = pPoint->Unadvise(m_dwCookie);
            pPoint->Release();
            CheckHr(hr);
        } catch (const _com_error& e) {
            // Clearing the cookie before the throw makes a repeated call skip this block and go
            // straight to releasing the kernel pointer.
            m_dwCookie = 0;
            throw CAppErr(CBasicError(e, "", "CVWItf::DisconnectFromVW"));
        }
        m_dwThreadID = 0;
    }
    if (m_pKernel) {
        try {
            m_pKernel->Release();
        } catch (...) {
        }
        m_pKernel = nullptr;
    }
    m_dwCookie = 0;
}

// Registers a variable with the kernel, reads its first value and returns the descriptor. m_Vars
// owns the descriptor; the returned pointer is borrowed and ends with CheckoutVar. Checking in a
// name twice gives two descriptors, which is what lets a temporary check-in stand beside a
// permanent one.
_VISI_VAR_INFO* CVWItf::CheckInVar(const std::string& strName, const std::string& strType,
                                   const std::string& strSerialNo, int nMode)
{
    auto pInfo = std::make_unique<_VISI_VAR_INFO>();
    CheckThread("CVWItf::CheckInVar");
    pInfo->strName = ReplaceMachineType(strName, strType);
    pInfo->strSerialNo = strSerialNo;
    pInfo->strType = strType;
    VWControl* pKernel = Kernel();

    const _bstr_t bstrName(pInfo->strName);
    LONG lId = 0, lType = 0, lUnused = 0, lCount = 0;
    VWValueRecord rec{};
    CKernelText text;
    CheckHr(pKernel->CheckIn(m_dwCookie, static_cast<BSTR>(const_cast<char16_t*>(static_cast<const char16_t*>(bstrName))),
                             nMode, 0, &lId, &lType, &lUnused, &lCount, &rec, &text.b));
    // The kernel can report success and still give no usable id, so an id of zero or below is
    // treated as a failed check-in.
    if (lId <= 0) {
        std::string strExt;
        CStdText::FormatErrorText(ZPH_ERR_CHECKIN, "a", "%s", strExt, pInfo->strName);
        throw CAppErr(ZPH_ERR_CHECKIN, strExt.c_str(), "CVWItf::CheckInVar");
    }
    pInfo->nVisiId = lId;
    pInfo->lDataType = lType;
    pInfo->lCount = lCount;
    pInfo->tLastRead = COleDateTime::GetCurrentTime();
    pInfo->values.resize(static_cast<std::size_t>(lCount > 0 ? lCount : 0));
    // The check-in returns a single record. For an array it only prepares each element and its
    // type, and GetVWArray then fetches the actual values. The elements must exist before that
    // call, because it refuses to write past them.
    if (lCount > 1) {
        for (CVisiVariant& value : pInfo->values) {
            value.Record() = rec;
            value.SetType(lType);
        }
        GetVWArray(pInfo.get());
    } else {
        // A count of zero still gets one value, so that values[0] is there for a simple variable.
        if (pInfo->values.empty()) pInfo->values.resize(1);
        pInfo->values[0].Record() = rec;
        pInfo->values[0].SetType(lType);
        if (lType == VW_TYPE_TEXT) pInfo->values[0].SetText(text.Ansi());
    }
    // The descriptor joins the list last, so a failure above leaves no half-filled entry. The list
    // holds pointers, so descriptors handed out earlier keep their address when the vector grows.
    m_Vars.push_back(std::move(pInfo));
    return m_Vars.back().get();
}

// Removes the descriptor even when the kernel refuses the check-out; that failure is listed and
// not thrown. pInfo is invalid afterwards. Null is ignored.
void CVWItf::CheckoutVar(_VISI_VAR_INFO* pInfo)
{
    if (pInfo == nullptr) return;
    try {
        CheckThread("CVWItf::CheckoutVar");
        CheckHr(Kernel()->CheckOut(m_dwCookie, pInfo->nVisiId));
    } catch (...) {
        ListCurrent("CVWItf::CheckoutVar");
    }
    for (auto it = m_Vars.begin(); it != m_Vars.end(); ++it) {
        if (it->get() == pInfo) {
            m_Vars.erase(it);
            break;
        }
    }
}

void CVWItf::CheckOutAllVars()
{
    // Each pass takes the first entry because CheckoutVar erases it, which would invalidate a
    // running iterator. The loop ends since the entry goes even after an error.
    while (!m_Vars.empty())
        CheckoutVar(m_Vars.front().get());
}

namespace
{

// The name of item nIndex of a pattern that holds "%02i" for the two-digit index.
std::string IndexedName(const std::string& strPattern, int nIndex)
{
    // Index 3 gives "03", 12 gives "12" and 100 gives "100": two digits are the minimum, not a
    // limit. The pattern itself is searched as text and never used as a format, so other percent
    // signs in it do no harm.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02i", nIndex);
    std::string strResult;
    std::size_t nPos = 0;
    for (;;) {
        const std::size_t nFound = strPattern.find("%02i", nPos);
        if (nFound == std::string::npos) break;
        strResult.append(strPattern, nPos, nFound - nPos);
        strResult += digits;
        nPos = nFound + 4;
    }
    strResult.append(strPattern, nPos, std::string::npos);
    return strResult;
}

} // namespace

std::string MaterialCodeName(int nIndex)
{
    return IndexedName(g_WorkCfg.R_MC, nIndex);
}

std::string MachineValueName(int nIndex)
{
    return IndexedName(g_WorkCfg.R_MS, nIndex);
}

// Checks in the permanent variables of every configured machine. An error ends the check-ins of
// that machine and is listed, and the next machine still gets its turn.
void CVWItf::CheckinAllVars()
{
    const tagWorkCfg& cfg = g_WorkCfg;
    for (const ZDCS& machine : cfg.machines) {
        const std::string& type = machine.strType;
        const std::string& serial = machine.strSerialNo;
        try {
            // Among these variables only the command asks for change reports, so it is the one
            // that drives OnValueChange; the others have to be read when their value is needed.
            CheckInVar(cfg.R_CMD, type, serial, dcs::hmi::VW_CHECKIN_REPORT_CHANGES);
            for (const std::string* pName :
                 {&cfg.W_CMD, &cfg.R_DBID, &cfg.W_DBID, &cfg.R_DevNo, &cfg.W_DevNo, &cfg.R_DevVer, &cfg.W_DevVer,
                  &cfg.R_Error, &cfg.W_Error, &cfg.R_RECIPE_ID, &cfg.W_RECIPE_ID, &cfg.R_INIT_GRP, &cfg.W_INIT_GRP})
                CheckInVar(*pName, type, serial, dcs::hmi::VW_CHECKIN_NO_REPORTS);
            // These indexes start at 1 and include the count: with nMcCount 3 the names for 1, 2
            // and 3 are checked in.
            for (int k = 1; k <= cfg.nMcCount; ++k)
                CheckInVar(MaterialCodeName(k), type, serial, dcs::hmi::VW_CHECKIN_NO_REPORTS);
            for (int k = 1; k <= cfg.nMsCount; ++k)
                CheckInVar(MachineValueName(k), type, serial, dcs::hmi::VW_CHECKIN_NO_REPORTS);
            CheckInVar(cfg.W_ERR_MSG, type, serial, dcs::hmi::VW_CHECKIN_NO_REPORTS);
            for (const std::string& strVar : machine.strDbIdVars) {
                // An inner handler keeps one failing variable from ending the check-ins that
                // follow it for the same machine.
                try {
                    _VISI_VAR_INFO* pInfo = CheckInVar(strVar, type, serial, dcs::hmi::VW_CHECKIN_NO_REPORTS);
                    // The mark is what SetDBIDVarsValue later selects by.
                    pInfo->bDbId = true;
                    dcs::support::TraceOut("%s - Variable ='%s'\n", "CVWItf::CheckinAllVars", strVar);
                } catch (...) {
                    ListCurrent("CVWItf::CheckinAllVars");
                }
            }
            CheckInVar(cfg.R_DB_ALL, type, serial, dcs::hmi::VW_CHECKIN_NO_REPORTS);
            CheckInVar(cfg.W_DB_ALL, type, serial, dcs::hmi::VW_CHECKIN_NO_REPORTS);
        } catch (...) {
            ListCurrent("CVWItf::CheckinAllVars");
        }
    }
    // The whole error list is tested, so an entry made before this method ran stops the program
    // too.
    if (!IsErrorListEmpty()) {
        CBasicError::WriteErrorListToLog(g_Log);
        if (m_pOwner) m_pOwner->_StopProgram();
    }
}

// Searches by name when pszName is given, otherwise by id, and returns the first match. Stored
// names already contain the machine type, so a caller must pass the replaced name. An unknown
// variable throws; null is never returned.
_VISI_VAR_INFO* CVWItf::GetVisiVarInfo(const char* pszName, int nVisiId)
{
    for (const auto& pInfo : m_Vars) {
        if (pszName ? pInfo->strName == pszName : pInfo->nVisiId == nVisiId) return pInfo.get();
    }
    std::string strExt;
    CStdText::FormatErrorText(ZPH_ERR_UNKNOWN_VAR, "a", "%s%i", strExt, pszName ? pszName : "", nVisiId);
    throw CAppErr(ZPH_ERR_UNKNOWN_VAR, strExt.c_str(), "CVWItf::GetVisiVarInfo");
}

// Refreshes the cached value from the kernel, and callers then read it from values.
void CVWItf::GetVWValue(_VISI_VAR_INFO* pInfo)
{
    CheckThread("CVWItf::GetVWValue");
    if (pInfo->lCount == 1) {
        VWControl* pKernel = Kernel();
        if (pInfo->values.empty()) pInfo->values.resize(1);
        CVisiVariant& entry = pInfo->values[0];
        CKernelText text;
        CheckHr(pKernel->ReadValue(pInfo->nVisiId, &entry.Record(), &text.b));
        // Text comes in the separate BSTR, while the other types come in the record, whose bytes
        // are swapped after the read.
        if (pInfo->lDataType == VW_TYPE_TEXT)
            entry.SetText(text.Ansi());
        else
            entry.SwapBytes();
    } else {
        GetVWArray(pInfo);
    }
    pInfo->tLastRead = COleDateTime::GetCurrentTime();
}

void CVWItf::GetVWArray(_VISI_VAR_INFO* pInfo)
{
    CheckThread("CVWItf::GetVWArray");
    VWControl* pKernel = Kernel();
    CVariantHolder array;
    CheckHr(pKernel->ReadArray(pInfo->nVisiId, 0, pInfo->lCount, &array.v));
    // Both the array flag and the pointer are tested before the data is touched, since a
    // successful call alone does not prove that an array came back.
    if (!(array.v.vt & VT_ARRAY) || array.v.parray == nullptr)
        throw std::invalid_argument("CVWItf::GetVWArray: no array from the kernel");
    CSafeArrayDim1 holder(array.v.parray);
    const LONG lUBound = holder.GetUBound();
    const VARTYPE vt = holder.GetVartype();
    const BYTE* pData = static_cast<const BYTE*>(holder.AccessData());
    try {
        for (LONG i = 0; i <= lUBound; ++i) {
            // The upper bound comes from the kernel, the size of values from the check-in. More
            // elements than were checked in raise an error; with fewer, the remaining values keep
            // their old content.
            if (static_cast<std::size_t>(i) >= pInfo->values.size())
                throw std::invalid_argument("CVWItf::GetVWArray: more elements than the variable holds");
            VARIANT element;
            ::VariantInit(&element);
            // The element type fixes the width of a step through the raw data: for VT_R8, element
            // 2 starts at byte 16. Each case sets vt along with its own member, because SetVal
            // receives only the variant. These types own no memory, so element needs no clearing.
            switch (vt) {
            case VT_I2:
                element.vt = VT_I2;
                std::memcpy(&element.iVal, pData + i * 2, 2);
                break;
            case VT_I4:
                element.vt = VT_I4;
                std::memcpy(&element.lVal, pData + i * 4, 4);
                break;
            case VT_R4:
                element.vt = VT_R4;
                std::memcpy(&element.fltVal, pData + i * 4, 4);
                break;
            case VT_R8:
                element.vt = VT_R8;
                std::memcpy(&element.dblVal, pData + i * 8, 8);
                break;
            case VT_UI4:
                element.vt = VT_UI4;
                std::memcpy(&element.ulVal, pData + i * 4, 4);
                break;
            default:
                throw std::invalid_argument("CVWItf::GetVWArray: element type not handled");
            }
            pInfo->values[static_cast<std::size_t>(i)].SetVal(element, true, pInfo->strName.c_str());
        }
    } catch (...) {
        // The lock taken by AccessData has to be given back before the exception goes on, because
        // a locked array cannot be destroyed.
        holder.UnaccessData();
        throw;
    }
    holder.UnaccessData();
    pInfo->tLastRead = COleDateTime::GetCurrentTime();
}

// Reads one element or one bit by name. With bCheckInOut the variable is checked in just for this
// call; otherwise it must already be in m_Vars.
void CVWItf::GetVWValue(const std::string& strName, const std::string& strType, const std::string& strSerialNo,
                        int nIndex, bool bAsBit, VARIANT* pResult, bool bCheckInOut)
{
    const std::string strFull = ReplaceMachineType(strName, strType);
    _VISI_VAR_INFO* pInfo = bCheckInOut ? CheckInVar(strFull, strType, strSerialNo, dcs::hmi::VW_CHECKIN_NO_REPORTS)
                                        : GetVisiVarInfo(strFull.c_str(), 0);
    // Runs on both the normal and the failing path, so a temporary check-in does not outlive the
    // call.
    auto checkOut = [&] {
        if (bCheckInOut) CheckoutVar(pInfo);
    };
    try {
        GetVWValue(pInfo);
        if (bAsBit) {
            const LONG lValue = pInfo->values.at(0).AsLong();
            ::VariantClear(pResult);
            pResult->vt = VT_BOOL;
            // Picks bit nIndex of the first value: for 5 (binary 101), index 2 gives 1 and index 1
            // gives 0. The shift works on the unsigned value so that the sign bit is read like the
            // others. A set bit is stored as 1, so it should be tested for non-zero, as SetVWValue
            // does.
            pResult->boolVal = ((static_cast<std::uint32_t>(lValue) >> (nIndex % 32)) & 1u) ? 1 : 0;
        } else {
            if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= pInfo->values.size()) {
                const std::string strExt = dcs::FormatText("Variable: %s, Index: %i", strFull, nIndex);
                throw CAppErr(ZPH_ERR_INDEX, strExt.c_str(), "CVWItf::GetVWValue");
            }
            pInfo->values[static_cast<std::size_t>(nIndex)].AsMSVariant(pResult, strFull.c_str());
        }
    } catch (...) {
        checkOut();
        throw;
    }
    checkOut();
}

// Writes one value, bit or array element, chosen by the variant's type and the size of the
// variable. The kernel is written to only when SetVal reports a change.
void CVWItf::SetVWValue(const std::string& strName, const std::string& strType, const std::string& strSerialNo,
                        int nIndexOrBit, const VARIANT& vValue, bool bCheckInOut)
{
    const std::string strFull = ReplaceMachineType(strName, strType);
    _VISI_VAR_INFO* pInfo = nullptr;
    if (bCheckInOut) {
        pInfo = CheckInVar(strFull, strType, strSerialNo, dcs::hmi::VW_CHECKIN_NO_REPORTS);
    } else {
        pInfo = GetVisiVarInfo(strFull.c_str(), 0);
        // SetArray sends the elements before the changed one as well, so a permanently held array
        // is refreshed first; otherwise stale neighbours would be written back. A fresh check-in
        // has just read them.
        if (pInfo->lCount > 1) GetVWValue(pInfo);
    }
    std::string strLine;
    try {
        if (pInfo->values.size() < 2) {
            // The current value is fetched before the comparison, so that "unchanged" refers to
            // the kernel's value and not to an old cached one.
            GetVWValue(pInfo);
            CVisiVariant& entry = pInfo->values.at(0);
            const bool bChanged = entry.SetVal(vValue, true, strFull.c_str());
            if (vValue.vt == VT_BSTR) {
                const std::string strText =
                    vValue.bstrVal ? dcs::WideToAnsi(std::u16string_view(vValue.bstrVal, ::SysStringLen(vValue.bstrVal)))
                                   : std::string();
                if (!bChanged) {
                    strLine = dcs::FormatText("Wert ist unverändert. Variable: %s, Text: %s\n", strFull, strText);
                } else {
                    // The text travels as the separate string argument; the record only carries
                    // the type, with its first four value bytes cleared.
                    entry.SetType(VW_TYPE_TEXT);
                    std::memset(entry.Record().value, 0, 4);
                    strLine = dcs::FormatText("Schreibe Variable: %s, Text: %s\n", strFull, strText);
                    const _bstr_t bstrText(entry.GetText());
                    CheckHr(Kernel()->WriteValue(
                        pInfo->nVisiId, entry.Record(),
                        static_cast<BSTR>(const_cast<char16_t*>(static_cast<const char16_t*>(bstrText)))));
                }
            } else if (vValue.vt == VT_BOOL) {
                const int nValue = vValue.boolVal ? -1 : 0;
                if (!bChanged) {
                    strLine = dcs::FormatText("Wert ist unverändert. Variable: %s, Bit: %i, Wert: %i\n", strFull,
                                              nIndexOrBit, nValue);
                } else {
                    VWValueRecord& rec = entry.Record();
                    // A bit write has its own record type: the first four value bytes hold -1 or
                    // 0, the next four the bit number. Setting bit 5 therefore stores -1 and then
                    // 5, and the other bits of the variable are not part of the request.
                    rec.lType = VW_TYPE_BOOL_WRITE;
                    const std::int32_t lOn = nValue;
                    const std::int32_t lBit = nIndexOrBit;
                    std::memcpy(rec.value, &lOn, 4);
                    std::memcpy(rec.value + 4, &lBit, 4);
                    strLine = dcs::FormatText("Setze Bit. Variable: %s, Bit: %i, Wert: %i\n", strFull, nIndexOrBit,
                                              nValue);
                    CheckHr(Kernel()->WriteValue(pInfo->nVisiId, rec, nullptr));
                }
            } else {
                if (!bChanged) {
                    strLine = dcs::FormatText("Wert ist unverändert. Variable: %s = %li\n", strFull,
                                              static_cast<long>(entry.AsLong()));
                } else {
                    // The bytes are swapped before the record leaves, as GetVWValue swapped them
                    // after the read.
                    entry.SwapBytes();
                    strLine = dcs::FormatText("Schreibe %s = %li\n", strFull, static_cast<long>(entry.AsLong()));
                    CheckHr(Kernel()->WriteValue(pInfo->nVisiId, entry.Record(), nullptr));
                }
            }
        } else {
            if (nIndexOrBit < 0 || static_cast<std::size_t>(nIndexOrBit) >= pInfo->values.size())
                throw std::invalid_argument("CVWItf::SetVWValue: element index outside the variable");
            CVisiVariant& entry = pInfo->values[static_cast<std::size_t>(nIndexOrBit)];
            if (entry.SetVal(vValue, true, strFull.c_str())) {
                strLine = dcs::FormatText("Schreibe Feld. Variable: %s, Index: %i, Wert: %li\n", strFull, nIndexOrBit,
                                          static_cast<long>(entry.AsLong()));
                SetArray(pInfo, nIndexOrBit);
            } else {
                strLine = dcs::FormatText("Wert ist unverändert. Variable: %s, Index: %i, Wert: %li\n", strFull,
                                          nIndexOrBit, static_cast<long>(entry.AsLong()));
            }
        }
    } catch (...) {
        // pInfo must not be used after this check-out, which is why the log line was already put
        // together above.
        if (bCheckInOut) CheckoutVar(pInfo);
        throw;
    }
    if (bCheckInOut) CheckoutVar(pInfo);
    LogLine(strLine);
}

// Writes the cached elements up to nIdx. Failures are listed with the variable's details and do
// not reach the caller.
void CVWItf::SetArray(_VISI_VAR_INFO* pInfo, int nIdx)
{
    const std::string strContext = dcs::FormatText("Name: %s, Type: %s, nVisiId= %i, nIdx= %i", pInfo->strName,
                                                   pInfo->strType, static_cast<int>(pInfo->nVisiId), nIdx);
    try {
        CheckThread("CVWItf::SetArray");
        if (pInfo->values.empty()) return;
        CVariantHolder first;
        // The first element decides the element type of the whole array.
        pInfo->values[0].AsMSVariant(&first.v, pInfo->strName.c_str());
        const VARTYPE vt = first.v.vt;
        CSafeArrayDim1 array;
        array.Create(static_cast<LONG>(pInfo->values.size()), vt);
        if (array.GetArray() == nullptr) {
            std::string strExt;
            CStdText::FormatErrorText(ZPH_ERR_ARRAY_CREATE, "a", "%s%i", strExt, pInfo->strName, nIdx);
            throw CAppErr(ZPH_ERR_ARRAY_CREATE, strExt.c_str(), "CVWItf::SetArray");
        }
        BYTE* pData = static_cast<BYTE*>(array.AccessData());
        const UINT nWidth = ::SafeArrayGetElemsize(array.GetArray());
        for (std::size_t i = 0; i < pInfo->values.size(); ++i) {
            const LONG lValue = pInfo->values[i].AsLong();
            // The value is cut to the element width: 300 in a one-byte element becomes 44.
            if (nWidth == 1) {
                const std::int8_t v = static_cast<std::int8_t>(lValue);
                std::memcpy(pData + i, &v, 1);
            } else if (nWidth == 2) {
                const std::int16_t v = static_cast<std::int16_t>(lValue);
                std::memcpy(pData + i * 2, &v, 2);
            } else {
                const std::int32_t v = lValue;
                std::memcpy(pData + i * 4, &v, 4);
            }
        }
        array.UnaccessData();
        CVariantHolder value;
        // Access has to end before the array is handed over. From Detach on it belongs to value,
        // whose destructor clears it after the write.
        array.Detach(&value.v);
        // All elements were packed, but only those from 0 to nIdx are written: nIdx 3 passes start
        // 0 and count 4.
        CheckHr(Kernel()->WriteArray(pInfo->nVisiId, 0, nIdx + 1, value.v));
    } catch (...) {
        ListCurrent("CVWItf::SetArray", strContext.c_str());
    }
}

void CVWItf::GetVWPresetValue(const tagVWPresetVar& preset, VARIANT* pResult)
{
    ::VariantClear(pResult);
    // The final argument asks for a temporary check-in, so a preset variable need not be among the
    // permanent ones.
    GetVWValue(preset.strVWName, preset.strType, preset.strSerialNo, preset.nVWIndex, preset.bIsBitArray, pResult, true);
}

void CVWItf::SetVWPresetValue(const tagVWPresetVar& preset, VARIANT& vValue)
{
    // SetVWValue recognises a bit write by VT_BOOL alone, so the value is converted first; a VT_I4
    // of 7 becomes true. The conversion happens in place and changes the caller's variant.
    if (preset.bIsBitArray) CheckHr(::VariantChangeType(&vValue, &vValue, 0, VT_BOOL));
    SetVWValue(preset.strVWName, preset.strType, preset.strSerialNo, preset.nVWIndex, vValue, true);
}

void CVWItf::SetDBIDVarsValue(const std::string& strSerialNo, long lValue)
{
    // The descriptors written to are taken first: a write never changes the list, but the
    // names are copied so that nothing depends on that.
    std::vector<std::pair<std::string, std::string>> targets;
    for (const auto& pInfo : m_Vars)
        if (pInfo->bDbId && pInfo->strSerialNo == strSerialNo) targets.emplace_back(pInfo->strName, pInfo->strType);
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = static_cast<LONG>(lValue);
    // These variables are already checked in, hence no temporary check-in. The first write that
    // throws ends the loop, and the targets after it are not written.
    for (const auto& [name, type] : targets)
        SetVWValue(name, type, strSerialNo, 0, v, false);
}

void CVWItf::OnValueChange(int nVarCount, const VARIANT& vValue, DATE)
{
    // Reports that arrive before or after the running state are dropped without an entry in the
    // log.
    if (GetRunLevel() != PROGSTATE_RUNNING) return;
    CheckThread("CVWItf::OnValueChange");
    SAFEARRAY* psa = nullptr;
    // Records whether the array data is locked, so that the handler and the normal end together
    // unlock it exactly once.
    bool bLocked = false;
    try {
        if (vValue.vt != (VT_ARRAY | VT_UI1)) {
            g_Log.Write("CVWItf::OnValueChange; 1 - vValue hat falschen Typ\n");
            const std::string strExt = dcs::FormatText("vValue.vt=0x%x", static_cast<unsigned>(vValue.vt));
            throw CAppErr(ZPH_ERR_REPORT_TYPE, strExt.c_str(), "CVWItf::OnValueChange");
        }
        psa = vValue.parray;
        void* pvData = nullptr;
        if (psa != nullptr) {
            CheckHr(::SafeArrayAccessData(psa, &pvData));
            bLocked = true;
        }
        if (pvData == nullptr)
            throw CAppErr(ZPH_ERR_REPORT_NO_DATA, "SafeArrayAccessData(vValue.parray, (void **) &pcData)",
                          "CVWItf::OnValueChange");
        // Only whole records inside the array are read: a count beyond them is an error for
        // the rest, after the records that are there.
        LONG lUBound = -1;
        ::SafeArrayGetUBound(psa, 1, &lUBound);
        // An upper bound of -1 gives zero bytes and so no records. The division rounds down, so a
        // partial record at the end is not counted.
        const std::size_t nBytes = static_cast<std::size_t>(lUBound + 1);
        const std::size_t nAvailable = nBytes / sizeof(VWChangeRecord);
        const BYTE* pcData = static_cast<const BYTE*>(pvData);
        for (int i = 0; i < nVarCount; ++i) {
            if (static_cast<std::size_t>(i) >= nAvailable) {
                const std::string strExt =
                    dcs::FormatText("SafeArrayAccessData(vValue.parray, (void **) &pcData): %i of %i records in %u bytes",
                                    static_cast<int>(nAvailable), nVarCount, static_cast<unsigned>(nBytes));
                throw CAppErr(ZPH_ERR_REPORT_NO_DATA, strExt.c_str(), "CVWItf::OnValueChange");
            }
            VWChangeRecord record;
            std::memcpy(&record, pcData + static_cast<std::size_t>(i) * sizeof(VWChangeRecord), sizeof record);
            // A report for an id that is not checked in throws here, which also ends the handling
            // of the records after it.
            _VISI_VAR_INFO* pInfo = GetVisiVarInfo(nullptr, record.lVisiId);
            if (pInfo->lCount <= 1) {
                if (pInfo->values.empty()) pInfo->values.resize(1);
                // The change record holds no text, so the cached text is emptied; a text variable
                // has to be read with GetVWValue to get its content.
                pInfo->values[0].Record() = record.value;
                pInfo->values[0].SetText(std::string());
            } else {
                // For an array the report only says that something changed, so all its elements
                // are fetched again.
                GetVWArray(pInfo);
            }
            // The message carries just the id, and the receiver looks the descriptor up. The work
            // on the new value thereby happens outside the kernel's callback.
            GetLinkPoster().PostMessageDelayed(m_dwThreadID, WM_ZPH_NEW_DATA, static_cast<WPARAM>(record.lVisiId), 0,
                                               10);
        }
    } catch (...) {
        if (bLocked) ::SafeArrayUnaccessData(psa);
        bLocked = false;
        ListCurrent("CVWItf::OnValueChange");
        // The error stays inside this method, so the sink returns S_OK to the kernel; the owner
        // learns of it through this message and finds the details in the error list.
        if (m_pOwner) m_pOwner->PostMsg(WM_ZPH_ERROR, 0, 0);
    }
    if (bLocked) ::SafeArrayUnaccessData(psa);
}

} // namespace dcs::zph
