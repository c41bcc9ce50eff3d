/*
 * Connects a sink object to the HMI kernel over COM and keeps a table of checked-in variables with
 * their last known values. Connect advises the sink and may wait until InitReady sets the ready
 * flag; check-ins, reads and writes by index depend on that flag. A check-in appends a table entry
 * and indexes it by name and by kernel id; ValueChange finds entries by that id, updates them and
 * queues one event per changed value. The sink lock m_cs guards the kernel pointer, the table and
 * both indexes, while m_Rules selects between stricter and more lenient error handling. Disconnect
 * undoes it all in reverse.
 */
#include "collection/core/VisiSink.h"

#include "collection/core/CoreTiming.h"
#include "collection/core/CoreTrace.h"
#include "collection/core/HmiRuntime.h"
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "foundation/CriticalSection.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace
{

std::atomic<DWORD> g_dwSinkInitReadyWait{CVisiSink::INIT_READY_WAIT_MS};
std::atomic<long> g_nSinkVarCalls{0};

std::mutex g_SinkTestKernelLock;
// A GUID is too large for a plain atomic, so readers and SetTestKernelClass share a mutex and
// readers work on a copy.
GUID g_SinkTestKernelClass = dcs::hmi::CLSID_VWTestKernel;

GUID SinkTestKernelClass()
{
    std::lock_guard<std::mutex> guard(g_SinkTestKernelLock);
    return g_SinkTestKernelClass;
}

// Turns a failed result into a thrown _com_error. Success codes other than S_OK, such as S_FALSE,
// pass through.
void SinkCheckHr(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

// Reports the failure being handled: an application error unchanged, a COM error as an
// application error of the function with the given extended message, anything else as the
// function's error.
void SinkReportCurrent(const char* pszFunction, const char* pszComText = "")
{
    // Rethrows the exception in flight to sort it by type, so this may be called only from inside
    // a catch block; with no active exception a bare throw ends the process.
    try {
        throw;
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (const _com_error& e) {
        CAppError(CBasicError(e, pszComText, pszFunction)).AddToList();
    } catch (...) {
        CBasicError::FromCurrentException(pszFunction).AddToList();
    }
}

bool IsSinkPeerGone(HRESULT hr)
{
    return hr == RPC_E_DISCONNECTED || hr == static_cast<HRESULT>(0x800706BA) /* RPC_S_SERVER_UNAVAILABLE */;
}

// The number types that SetVal and SetElements accept. Text has its own branch in SetVal, and
// every other type is refused with error 29.
bool IsWritableNumberType(std::int32_t lType)
{
    switch (lType) {
    case VW_TYPE_BIT:
    case VW_TYPE_INT16:
    case VW_TYPE_INT32:
    case VW_TYPE_UINT16_B:
    case VW_TYPE_INT32_C:
        return true;
    default:
        return false;
    }
}

} // namespace

long GetVisiVarCallCount() noexcept
{
    // Relaxed order is enough because the counter stands alone and no other data is published
    // through it.
    return g_nSinkVarCalls.load(std::memory_order_relaxed);
}

void CVisiSink::SetTestKernelClass(REFCLSID clsid) noexcept
{
    std::lock_guard<std::mutex> guard(g_SinkTestKernelLock);
    g_SinkTestKernelClass = clsid;
}

// Hands back the previous wait, so that a caller can restore it afterwards. A Connect that is
// already waiting keeps the value it loaded.
DWORD CVisiSink::SetInitReadyWait(DWORD dwMilliseconds) noexcept
{
    return g_dwSinkInitReadyWait.exchange(dwMilliseconds);
}

CVisiSink::CVisiSink(const tagVisiSinkRules& rules) : CProcessEvents(false), m_Rules(rules)
{
    ::InitializeCriticalSection(&m_cs);
    // Registration comes after the critical section exists, since events may need it. When it
    // throws, the destructor does not run for the half-built object, so the section has to be
    // deleted here.
    try {
        RegisterEvents();
    } catch (...) {
        ::DeleteCriticalSection(&m_cs);
        throw;
    }
}

CVisiSink::~CVisiSink()
{
    // The order matters: first out of the event list, then the kernel reference, and the critical
    // section last, because the earlier steps may still need it.
    UnregisterEvents();
    m_pKernel.Release();
    ::DeleteCriticalSection(&m_cs);
}

void CVisiSink::ProcessEvent(const tagEventEntry&) {}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

void CVisiSink::Connect()
{
    try {
        // The sink is not the current link while it is being connected; it becomes current further
        // down, once the kernel has accepted it. If any step in between throws, it stays out of
        // use.
        SetCurrent(false);
        const CIni* pIni = CSingleObject<CIni>::GetThisPtr(false);
        const bool bTest = pIni != nullptr && pIni->m_nTestClient != 0;
        _com_ptr_t<VWControl> kernel;
        if (bTest) {
            IUnknown* pUnk = nullptr;
            SinkCheckHr(CoCreateInstance(SinkTestKernelClass(), nullptr, CLSCTX_SERVER, IID_IUnknown,
                                         reinterpret_cast<void**>(&pUnk)));
            // The false takes over the reference already counted for pUnk instead of adding
            // another one, so the smart pointer releases it exactly once, also when a later step
            // throws.
            _com_ptr_t<IUnknown> unk(pUnk, false);
            SinkCheckHr(OleRun(unk));
            SinkCheckHr(unk.QueryInterface(dcs::uuidof<VWControl>(), &kernel));
        } else {
            IUnknown* pUnk = nullptr;
            // A kernel that is not running leaves pUnk null, and a failed QueryInterface leaves
            // the kernel pointer empty. Both end in error 35 below rather than in a COM error.
            GetActiveVWObject(dcs::hmi::CLSID_VWKernel, &pUnk); // the out pointer tells
            if (pUnk != nullptr) {
                _com_ptr_t<IUnknown> unk(pUnk, false);
                unk.QueryInterface(dcs::uuidof<VWControl>(), &kernel);
            }
        }
        if (!kernel) throw CAppError(35, bTest ? "TestClient" : "VWControl", "CVisiItf::Connect");

        _com_ptr_t<IConnectionPointContainer> container;
        SinkCheckHr(kernel.QueryInterface(dcs::uuidof<IConnectionPointContainer>(), &container));
        _com_ptr_t<IConnectionPoint> point;
        SinkCheckHr(container->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point));
        DWORD dwCookie = 0;
        SinkCheckHr(point->Advise(EventsInterface(), &dwCookie));
        {
            // Kernel and cookie are stored together before StartEvents, so that a callback
            // arriving during that call already finds both.
            UseCricticalSection lock(&m_cs);
            m_pKernel = kernel;
            m_dwCookie = dwCookie;
        }
        kernel->StartEvents(dwCookie); // place 13; its result is not looked at
        SetCurrent(true);
    } catch (CBasicError&) {
        // Application errors pass unchanged; the handlers below convert everything else, so
        // callers of Connect see one family of errors.
        throw;
    } catch (const _com_error& e) {
        throw CAppError(CBasicError(e, "", "CVisiItf::Connect"));
    } catch (...) {
        throw CAppError(CBasicError::FromCurrentException("CVisiItf::Connect"));
    }
    if (!m_Rules.bConnectWaitsForReady) return;
    // The machine objects check their variables in right after Connect, and a check-in before
    // OnInitReady fails with error 12: wait for it, bounded.
    std::unique_lock<std::mutex> wait(m_ReadyLock);
    // The predicate is tested before sleeping, so a kernel that reported ready during StartEvents
    // causes no delay. Running out of time is not an error here: Connect returns normally, and a
    // check-in made before the flag is set fails with error 12.
    m_ReadyCond.wait_for(wait, std::chrono::milliseconds(g_dwSinkInitReadyWait.load()),
                         [this] { return m_bReady.load(); });
}

void CVisiSink::Disconnect() noexcept
{
    // Under this rule, reads, writes and check-ins are refused with error 12 from the start of the
    // shutdown. CheckOutVars does not test the flag and still works.
    if (m_Rules.bDisconnectChecksOut) m_bReady = false;
    SetCurrent(false);
    _com_ptr_t<VWControl> kernel;
    const DWORD dwCookie = m_dwCookie.load();
    {
        // The local copy keeps the kernel alive for the calls below, which run without the sink
        // lock held by this function.
        UseCricticalSection lock(&m_cs);
        kernel = m_pKernel;
    }
    if (dwCookie != 0 && kernel) {
        // Must come before m_pKernel is released and the cookie is zeroed, because CheckOutVars
        // uses both members.
        if (m_Rules.bDisconnectChecksOut) CheckOutVars();
        // With check-out on disconnect, failures of the withdrawal are swallowed; without it they
        // are reported. Either way the teardown goes on.
        const bool bReport = !m_Rules.bDisconnectChecksOut;
        try {
            const HRESULT hr = kernel->StopEvents(dwCookie); // place 14
            if (bReport) SinkCheckHr(hr);
        } catch (...) {
            if (bReport) SinkReportCurrent("CVisiItf::Disconnect");
        }
        // Unadvised also after a refused withdrawal, so that the kernel lets go of the sink.
        try {
            _com_ptr_t<IConnectionPointContainer> container;
            SinkCheckHr(kernel.QueryInterface(dcs::uuidof<IConnectionPointContainer>(), &container));
            _com_ptr_t<IConnectionPoint> point;
            SinkCheckHr(container->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point));
            const HRESULT hr = point->Unadvise(dwCookie);
            if (bReport) SinkCheckHr(hr);
        } catch (...) {
            if (bReport) SinkReportCurrent("CVisiItf::Disconnect");
        }
    }
    try {
        kernel.Release();
        UseCricticalSection lock(&m_cs);
        m_pKernel.Release();
    } catch (...) {
        // A release that fails is of no further interest.
    }
    {
        std::lock_guard<std::mutex> guard(m_ReadyLock);
        m_bReady = false;
    }
    // A zero cookie marks the sink as not advised: a second Disconnect skips the kernel calls.
    m_dwCookie = 0;
}

HRESULT CVisiSink::InitReady()
{
    {
        // Setting the flag under the mutex closes the gap between the predicate test and the sleep
        // in Connect; otherwise the notification could fall into that gap and be lost.
        std::lock_guard<std::mutex> guard(m_ReadyLock);
        m_bReady = true;
    }
    m_ReadyCond.notify_all();
    try {
        OnKernelReady();
        return S_OK;
    } catch (...) {
        // No exception may cross the COM boundary, so a failure in OnKernelReady goes into the
        // error list and back to the kernel as a result code. The ready flag stays set.
        CBasicError e = CBasicError::FromCurrentException("CVisiItf::OnInitReady");
        e.AddToList();
        return e.GetHResult();
    }
}

// ---------------------------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------------------------

CVisiSink::tagSinkVar& CVisiSink::EntryAt(long nIndex)
{
    // Valid indexes run from 0 to size - 1: with 3 entries, 2 is accepted while 3 and -1 throw
    // error 11. No lock is taken here, so the caller must hold m_cs for as long as it uses the
    // reference.
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_Vars.size())
        throw CAppError(11, "", "CVisiItf::GetVisiVarInfo");
    return m_Vars[static_cast<std::size_t>(nIndex)];
}

// The lock ends with the return, but the pointer leads into the table. It must not be used after
// CheckOutVars has cleared the table, and changes through it are not guarded unless the caller
// holds the lock.
tagVisiVarEntry* CVisiSink::GetVisiVarInfo(long nIndex)
{
    UseCricticalSection lock(&m_cs);
    return &EntryAt(nIndex).var;
}

long CVisiSink::GetVarCount()
{
    UseCricticalSection lock(&m_cs);
    return static_cast<long>(m_Vars.size());
}

std::string CVisiSink::GetVarName(long nIndex)
{
    UseCricticalSection lock(&m_cs);
    return EntryAt(nIndex).strName;
}

// Without bCheckKernelReads a failed call goes unnoticed here and v holds whatever the kernel left
// in it, so callers have to judge the content themselves.
void CVisiSink::ReadRawArray(std::int32_t lId, long nCount, _variant_t& v)
{
    if (!m_pKernel) _com_issue_error(E_POINTER);
    const HRESULT hr = m_pKernel->ReadArray(lId, 0, nCount, &v); // place 16
    if (m_Rules.bCheckKernelReads) SinkCheckHr(hr);
}

bool CVisiSink::ReadArray(const tagSinkVar& e, long nCount, tagZarvoVARIANT& out)
{
    _variant_t v;
    ReadRawArray(e.var.lVisiId, nCount, v);
    // A non-array answer is left to the caller to judge: GetVal makes it error 10, while
    // TakeRecord drops the record quietly. A failed translation throws instead.
    if (!(v.vt & VT_ARRAY)) return false;
    SinkCheckHr(TranslateVisiArray(v, &out));
    return true;
}

bool CVisiSink::ReadScalar(const tagSinkVar& e, tagZarvoVARIANT& out)
{
    if (!m_pKernel) _com_issue_error(E_POINTER);
    VWValueRecord rec{};
    BSTR bstrText = nullptr;
    const HRESULT hr = m_pKernel->ReadValue(e.var.lVisiId, &rec, &bstrText); // place 7
    // Takes ownership of the string before the result is checked, so that it is freed even when
    // the check throws.
    _bstr_t text(bstrText, false);
    if (m_Rules.bCheckKernelReads) SinkCheckHr(hr);
    if (e.var.lType == VW_TYPE_TEXT) {
        out = tagZarvoVARIANT(VisiTextToAnsi(text));
        return true;
    }
    return SUCCEEDED(VisiValueToZarvo(rec, &out));
}

HRESULT CVisiSink::CheckinVarName(long* pnIndex, const std::string& strName, int nMode)
{
    long dummy = -1;
    // Callers may pass null for the index; the reference then goes to a local, and the rest needs
    // no further null tests.
    long& nIndex = pnIndex != nullptr ? *pnIndex : dummy;
    nIndex = -1;
    try {
        if (!m_bReady) throw CAppError(12, strName.c_str(), "CVisiItf::CheckinVarName");
        UseCricticalSection lock(&m_cs);
        // In quiet mode a missing kernel counts as success, but the index stays -1; callers must
        // therefore look at the index as well as the result.
        if (!m_pKernel && m_Rules.bQuietWithoutKernel) return S_OK;
        const auto known = m_NameIndex.find(strName);
        // A name is checked in at the kernel once. Later callers share the entry and its index,
        // and their nMode is ignored, so the mode of the first check-in stays in force.
        if (known != m_NameIndex.end()) {
            nIndex = known->second;
            return S_OK;
        }
        if (!m_pKernel) throw CAppError(12, strName.c_str(), "CVisiItf::CheckinVarName");
        _bstr_t bstrName(strName.c_str());
        LONG lId = -1, lType = 0, lUnused = 0, lCount = 0;
        VWValueRecord rec{};
        BSTR bstrText = nullptr;
        const HRESULT hr = m_pKernel->CheckIn(m_dwCookie, bstrName, nMode >= 2 ? VW_CHECKIN_WRITE : VW_CHECKIN_READ, 0,
                                              &lId, &lType, &lUnused, &lCount, &rec, &bstrText);
        _bstr_t text(bstrText, false);
        SinkCheckHr(hr);
        // The kernel can answer with success and still give no id; that is treated as a failed
        // check-in (error 32).
        if (lId == -1) {
            CoreTrace("Checkin Fehler, nVarNo==-1\n");
            throw CAppError(32, VisiVarNameText(strName).c_str(), "CVisiItf::CheckinVarName");
        }
        tagSinkVar e;
        e.strName = strName;
        e.var.SetName(strName);
        e.var.lVisiId = lId;
        e.var.lType = lType;
        e.var.nMode = nMode;
        e.var.lCount = lCount;
        // The value stored here decides more than the start value: GetVal and TakeRecord later
        // choose between array and single reads by its kind, and take the element count from its
        // length. A count of 0 or 1 is treated as a single value.
        if (lCount > 1) {
            _variant_t v;
            ReadRawArray(lId, lCount, v);
            // Without checked reads whatever came is translated (a non-array is its error).
            if (m_Rules.bCheckKernelReads && !(v.vt & VT_ARRAY))
                throw CAppError(10, VisiVarNameText(strName).c_str(), "CVisiItf::CheckinVarName");
            SinkCheckHr(TranslateVisiArray(v, &e.var.vValue));
        } else if (lType == VW_TYPE_TEXT) {
            e.var.vValue = tagZarvoVARIANT(VisiTextToAnsi(text));
        } else if (FAILED(VisiValueToZarvo(rec, &e.var.vValue))) {
            throw CAppError(10, VisiVarNameText(strName).c_str(), "CVisiItf::CheckinVarName");
        }
        // The link index is the position in the table, so entries may only be appended: with 5
        // entries the new one gets index 5.
        const long nNew = static_cast<long>(m_Vars.size());
        m_Vars.push_back(std::move(e));
        try {
            m_IdIndex[lId] = nNew;
            m_NameIndex[strName] = nNew;
        } catch (...) {
            // The name index is filled last, so a failure there leaves the id and the table entry
            // to undo. Without this the table would hold an entry that the caller was told had
            // failed.
            m_IdIndex.erase(lId);
            m_Vars.pop_back();
            throw;
        }
        nIndex = nNew;
        // Takes the first variable that matches the configured pattern; once an index is set,
        // later check-ins skip the comparison.
        if (m_nSpsReadyIdx.load() < 0) {
            const CIni* pIni = CSingleObject<CIni>::GetThisPtr(false);
            if (pIni != nullptr && !pIni->m_VisiVarNames.SpsReady.empty() &&
                MatchPattern(strName, pIni->m_VisiVarNames.SpsReady))
                m_nSpsReadyIdx = nNew;
        }
        return S_OK;
    } catch (const _com_error&) {
        CoreTrace("Checkin Fehler, _com_error ERR_CHECKIN_VISIVAR\n");
        // Gives the variable name as extended text, because a bare COM error does not say which
        // variable was meant.
        SinkReportCurrent("CVisiItf::CheckinVarName", strName.c_str());
        return E_FAIL;
    } catch (...) {
        SinkReportCurrent("CVisiItf::CheckinVarName");
        return E_FAIL;
    }
}

void CVisiSink::CheckOutVars() noexcept
{
    try {
        // Runs before the sink lock is taken, since an override may queue events and sleep, as
        // CVisiItf does. A failure here is reported and does not stop the check-out.
        BeforeCheckOut();
    } catch (...) {
        SinkReportCurrent("CVisiItf::CheckOutVars");
    }
    try {
        UseCricticalSection lock(&m_cs);
        if (m_pKernel) {
            for (const tagSinkVar& e : m_Vars) {
                const HRESULT hr = m_pKernel->CheckOut(m_dwCookie, e.var.lVisiId); // place 10
                if (FAILED(hr)) {
                    const char* pszName = m_Rules.bCheckOutNamesAndStops ? e.strName.c_str() : "";
                    CAppError(CBasicError(_com_error(hr), pszName, "CVisiItf::CheckOutVars")).AddToList();
                    // A kernel that is gone answers every further call the same way.
                    if (m_Rules.bCheckOutNamesAndStops && IsSinkPeerGone(hr)) break;
                }
            }
        }
        // The table is emptied even without a kernel or after failed check-outs. Every link index
        // handed out so far becomes invalid, and numbering starts at 0 again.
        m_Vars.clear();
        m_IdIndex.clear();
        m_NameIndex.clear();
    } catch (...) {
        SinkReportCurrent("CVisiItf::CheckOutVars");
    }
}

HRESULT CVisiSink::GetVal(long nIndex, tagZarvoVARIANT* pVal)
{
    // Counts attempts, including those that fail below or find no kernel.
    g_nSinkVarCalls.fetch_add(1, std::memory_order_relaxed);
    try {
        UseCricticalSection lock(&m_cs);
        tagSinkVar& e = EntryAt(nIndex);
        if (!m_bReady) throw CAppError(12, e.strName.c_str(), "CVisiItf::GetVal");
        // Returns success without touching *pVal, so the caller's variable keeps what it held
        // before.
        if (!m_pKernel && m_Rules.bQuietWithoutKernel) return S_OK;
        tagZarvoVARIANT value;
        if (e.var.vValue.IsIntArray()) {
            if (!ReadArray(e, static_cast<long>(e.var.vValue.vecInt.size()), value))
                throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::GetVal");
        } else if (!ReadScalar(e, value)) {
            throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::GetVal");
        }
        // Reached after a successful read, so a failure leaves the last value and its time
        // together in the table.
        e.var.tTime = COleDateTime::GetCurrentTime();
        e.var.vValue = value;
        if (pVal != nullptr) *pVal = value;
        return S_OK;
    } catch (const std::exception& ex) {
        std::string text = ex.what();
        try {
            // The lock of the try block was released when the exception left it, so it is taken
            // again. The index is tested by hand because EntryAt would throw for the very index
            // that may have caused the error.
            UseCricticalSection lock(&m_cs);
            if (nIndex >= 0 && static_cast<std::size_t>(nIndex) < m_Vars.size())
                text += " - " + VisiVarNameText(m_Vars[static_cast<std::size_t>(nIndex)].strName);
        } catch (...) {
        }
        CAppError(15, text.c_str(), "CVisiItf::GetVal").AddToList();
        return E_FAIL;
    } catch (...) {
        SinkReportCurrent("CVisiItf::GetVal");
        return E_FAIL;
    }
}

HRESULT CVisiSink::SetVal(const tagZarvoVARIANT& val, long nIndex)
{
    g_nSinkVarCalls.fetch_add(1, std::memory_order_relaxed);
    try {
        UseCricticalSection lock(&m_cs);
        tagSinkVar& e = EntryAt(nIndex);
        if (!m_bReady) throw CAppError(12, e.strName.c_str(), "CVisiItf::SetVal");
        if (!m_pKernel) {
            if (m_Rules.bQuietWithoutKernel) return S_OK;
            _com_issue_error(E_POINTER);
        }
        // A text variable accepts nothing but a text value; there is no conversion from numbers,
        // which give error 29.
        if (e.var.lType == VW_TYPE_TEXT) {
            if (val.nKind != ZV_TEXT) throw CAppError(29, e.strName.c_str(), "CVisiItf::SetVal");
            VWValueRecord rec{};
            rec.lType = VW_TYPE_TEXT;
            _bstr_t text(val.sText.c_str());
            SinkCheckHr(m_pKernel->WriteValue(e.var.lVisiId, rec, text)); // place 6
        } else if (IsWritableNumberType(e.var.lType)) {
            if (val.IsIntArray()) {
                _variant_t v;
                val.GetAsVariant(&v);
                SinkCheckHr(m_pKernel->WriteArray(e.var.lVisiId, 0, static_cast<LONG>(val.vecInt.size()), v)); // 15
            } else {
                VWValueRecord rec{};
                // A bit is written under a different type code than the one it is checked in with;
                // the other number types use their own.
                const std::int32_t nType = e.var.lType == VW_TYPE_BIT ? VW_TYPE_BOOL_WRITE : e.var.lType;
                if (FAILED(ZarvoToVisiValue(val, &rec, nType)))
                    throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::SetVal");
                SinkCheckHr(m_pKernel->WriteValue(e.var.lVisiId, rec, nullptr)); // place 6
            }
        } else {
            throw CAppError(29, e.strName.c_str(), "CVisiItf::SetVal");
        }
        // The table takes the value after the kernel has accepted it. No event is queued here;
        // listeners hear of the change when the kernel reports it.
        e.var.tTime = COleDateTime::GetCurrentTime();
        e.var.vValue = val;
        return S_OK;
    } catch (...) {
        SinkReportCurrent("CVisiItf::SetVal");
        return E_FAIL;
    }
}

HRESULT CVisiSink::SetElements(const tagZarvoVARIANT& val, long nIndex, long nFirst)
{
    g_nSinkVarCalls.fetch_add(1, std::memory_order_relaxed);
    try {
        UseCricticalSection lock(&m_cs);
        tagSinkVar& e = EntryAt(nIndex);
        if (!m_bReady) throw CAppError(12, e.strName.c_str(), "CVisiItf::SetElements");
        if (!m_pKernel) {
            if (m_Rules.bQuietWithoutKernel) return S_OK;
            _com_issue_error(E_POINTER);
        }
        if (!IsWritableNumberType(e.var.lType) || !val.IsIntArray())
            throw CAppError(29, e.strName.c_str(), "CVisiItf::SetElements");
        _variant_t v;
        val.GetAsVariant(&v);
        SinkCheckHr(m_pKernel->WriteArray(e.var.lVisiId, nFirst, static_cast<LONG>(val.vecInt.size()), v)); // 15
        // The table keeps the array with the written elements.
        e.var.tTime = COleDateTime::GetCurrentTime();
        std::vector<LONG>& known = e.var.vValue.vecInt;
        // Keeps the copy inside the stored array. Three elements from nFirst 2 fit into 5 stored
        // ones (2 + 3 <= 5) and replace positions 2 to 4; with 4 stored ones the table is left as
        // it is, although the kernel has taken the write.
        if (e.var.vValue.IsIntArray() && static_cast<std::size_t>(nFirst) + val.vecInt.size() <= known.size())
            std::copy(val.vecInt.begin(), val.vecInt.end(), known.begin() + nFirst);
        return S_OK;
    } catch (...) {
        SinkReportCurrent("CVisiItf::SetElements");
        return E_FAIL;
    }
}

void CVisiSink::RefreshVal(long nIndex)
{
    // Held over both steps, so that no other thread can change the entry between the read and the
    // event. GetVal and PushInEventList enter the same lock again, which a critical section allows
    // its owner.
    UseCricticalSection lock(&m_cs);
    // GetVal stores the value and its time; a failed read (reported there) keeps the last value
    // and queues nothing.
    if (FAILED(GetVal(nIndex, nullptr))) return;
    try {
        PushInEventList(nIndex, 0);
    } catch (...) {
        SinkReportCurrent(m_Rules.pszRefreshFunction);
    }
}

void CVisiSink::RefreshVar(long nIndex)
{
    // A failed check-in leaves -1 as index; it is skipped here instead of being reported as a read
    // error.
    if (nIndex >= 0) RefreshVal(nIndex);
}

void CVisiSink::PushInEventList(long nIndex, long nElement)
{
    UseCricticalSection lock(&m_cs); // sink lock first, the event queue's lock inside
    const tagVisiVarEntry& var = EntryAt(nIndex).var;
    tagEventEntry entry(var, static_cast<std::int32_t>(nElement));
    // The event carries the time the value was taken, not the time it was queued. Callers must
    // therefore update the entry's value and time before calling.
    entry.tEventTime = var.tTime;
    // For these events this field carries the link index, and nInfoIdx the element offset;
    // receivers need both to find the variable.
    entry.bIsManualShiftChange = static_cast<std::int32_t>(nIndex);
    entry.nInfoIdx = static_cast<std::int32_t>(nElement);
    PushEvent(entry);
}

HRESULT CVisiSink::TranslateVisiArrayToZarvoArray(const VARIANT& vArray, tagZarvoVARIANT* pVal)
{
    return TranslateVisiArray(vArray, pVal);
}

// ---------------------------------------------------------------------------------------------
// Change reports
// ---------------------------------------------------------------------------------------------

bool CVisiSink::TakeRecord(const VWChangeRecord& rec, long long& nChanges)
{
    // Needs the sink lock, which ValueChange holds. Reports name variables by kernel id, which has
    // to be translated into the link index.
    const auto found = m_IdIndex.find(rec.lVisiId);
    if (found == m_IdIndex.end()) {
        // Only this record is skipped; the ones after it are still stored.
        const std::string text = "VisiVar Id= " + std::to_string(rec.lVisiId);
        CAppError(9, text.c_str(), "CVisiItf::OnValueChange").AddToList();
        return false;
    }
    const long nIndex = found->second;
    tagSinkVar& e = EntryAt(nIndex);
    if (e.var.vValue.IsIntArray()) {
        // The record's own value is not used: the whole array is read again.
        tagZarvoVARIANT fresh;
        if (!ReadArray(e, static_cast<long>(e.var.vValue.vecInt.size()), fresh)) return true;
        e.var.tTime = COleDateTime::GetCurrentTime();
        std::vector<LONG>& stored = e.var.vValue.vecInt;
        // Added elements start as 0 and are then compared like the rest. Stored {4, 7} and read
        // {4, 9, 0, 5} becomes {4, 7, 0, 0}, which queues events for elements 1 and 3 but none for
        // element 2. Without the rule the comparison ends after two elements and queues element 1
        // alone.
        if (m_Rules.bReportGrowsArrays && fresh.vecInt.size() > stored.size()) stored.resize(fresh.vecInt.size(), 0);
        const std::size_t n = std::min(stored.size(), fresh.vecInt.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (stored[i] == fresh.vecInt[i]) continue;
            // Stored before the push, because the event is built from the table entry.
            stored[i] = fresh.vecInt[i];
            PushInEventList(nIndex, static_cast<long>(i));
            ++nChanges;
        }
        return true;
    }
    tagZarvoVARIANT value;
    if (m_Rules.bReportReadsTextsBack && e.var.lType == VW_TYPE_TEXT) {
        // A text variable's record carries no text: read it again.
        ReadScalar(e, value);
    } else if (FAILED(VisiValueToZarvo(rec.value, &value))) {
        if (m_Rules.bReportReadsTextsBack) {
            CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::OnValueChange").AddToList();
            return false;
        }
        // Without the rule an untranslatable record still counts as a change: the value is emptied
        // and the event is queued.
        value.Clear();
    }
    e.var.tTime = COleDateTime::GetCurrentTime();
    e.var.vValue = value;
    // Single values are not compared with the old one, so a report repeating the same value queues
    // an event again.
    PushInEventList(nIndex, 0);
    ++nChanges;
    return true;
}

HRESULT CVisiSink::ValueChange(int nVarCount, const VARIANT& vValue)
{
    const bool bTiming = IsCoreTimingOn();
    const auto tStart = bTiming ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    long long nChanges = 0;
    CVisiChangeReport report;
    if (!report.Open(vValue, nVarCount)) return S_FALSE;
    HRESULT result = S_OK;
    // A count that does not fit the data is reported and makes the answer S_FALSE, but the loop
    // below still handles the records that the report offers.
    if (m_Rules.bCheckReportCount && (nVarCount < 0 || static_cast<std::size_t>(nVarCount) > report.GetHeld())) {
        const std::string text =
            "nVarCount= " + std::to_string(nVarCount) + ", Bytes= " + std::to_string(report.GetBytes());
        CAppError(10, text.c_str(), "CVisiItf::OnValueChange").AddToList();
        result = S_FALSE;
    }
    try {
        // One lock for the whole report keeps other threads from reading or writing the table
        // between its records.
        UseCricticalSection lock(&m_cs);
        for (std::size_t r = 0; r < report.GetCount(); ++r) {
            const VWChangeRecord rec = report.GetRecord(r);
            if (!m_Rules.bReportFailsPerRecord) {
                // A failing kernel call or translation ends the report (caught below).
                if (!TakeRecord(rec, nChanges)) result = S_FALSE;
                continue;
            }
            // Catching per record lets the remaining ones be stored after one fails; in the other
            // mode an exception leaves the loop and the rest of the report is dropped.
            try {
                if (!TakeRecord(rec, nChanges)) result = S_FALSE;
            } catch (...) {
                SinkReportCurrent("CVisiItf::OnValueChange");
                result = S_FALSE;
            }
        }
    } catch (...) {
        SinkReportCurrent("CVisiItf::OnValueChange");
        result = S_FALSE;
    }
    // Records and changes differ: one array record can add several changes, or none when its
    // elements are unchanged.
    if (bTiming) CoreTimingRecord("sink", tStart, static_cast<std::int64_t>(report.GetCount()), nChanges);
    return result;
}
