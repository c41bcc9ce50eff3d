#include "collection/inproc/VisiItf.h"

#include "collection/core/CoreTiming.h"

#include "collection/core/CoreTrace.h"
#include "collection/core/HmiRuntime.h"
#include "collection/core/Ini.h"
#include "foundation/CriticalSection.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace
{

std::atomic<CVisiItf*> g_pCurrentSink{nullptr};
std::atomic<DWORD> g_dwInitReadyWait{CVisiItf::INIT_READY_WAIT_MS};

std::mutex g_TestKernelLock;
GUID g_TestKernelClass = dcs::hmi::CLSID_VWTestKernel;

GUID TestKernelClass()
{
    std::lock_guard<std::mutex> guard(g_TestKernelLock);
    return g_TestKernelClass;
}

void CheckHr(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

// Reports the failure being handled: an application error unchanged, a COM error as an
// application error of the function with the given extended message, anything else as the
// function's error.
void ReportCurrent(const char* pszFunction, const char* pszComText = "")
{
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

CVisiItf* GetCurrentVisiItf() noexcept
{
    return g_pCurrentSink.load();
}

CRITICAL_SECTION* GetCurrentVisiItfLock() noexcept
{
    CVisiItf* p = g_pCurrentSink.load();
    return p != nullptr ? p->GetLock() : nullptr;
}

void CVisiItf::SetTestKernelClass(REFCLSID clsid) noexcept
{
    std::lock_guard<std::mutex> guard(g_TestKernelLock);
    g_TestKernelClass = clsid;
}

DWORD CVisiItf::SetInitReadyWait(DWORD dwMilliseconds) noexcept
{
    return g_dwInitReadyWait.exchange(dwMilliseconds);
}

CVisiItf::CVisiItf() : CProcessEvents(false)
{
    // The variable registry holds the current sink's lock and uses the current sink.
    static const tagVisiLinkAccess s_access = {&GetCurrentVisiItfLock,
                                               []() noexcept -> CVisiVarLink* { return GetCurrentVisiItf(); }};
    SetVisiLinkAccess(&s_access);
    ::InitializeCriticalSection(&m_cs);
    try {
        RegisterEvents();
    } catch (...) {
        ::DeleteCriticalSection(&m_cs);
        throw;
    }
}

CVisiItf::~CVisiItf()
{
    UnregisterEvents();
    SetCurrent(false);
    m_pKernel.Release();
    ::DeleteCriticalSection(&m_cs);
}

void CVisiItf::SetCurrent(bool bThis) noexcept
{
    if (bThis) {
        g_pCurrentSink = this;
    } else {
        CVisiItf* pThis = this;
        g_pCurrentSink.compare_exchange_strong(pThis, nullptr);
    }
}

void CVisiItf::ProcessEvent(const tagEventEntry&) {}

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

void CVisiItf::Connect()
{
    try {
        const CIni* pIni = CSingleObject<CIni>::GetThisPtr(false);
        const bool bTest = pIni != nullptr && pIni->m_nTestClient != 0;
        _com_ptr_t<VWControl> kernel;
        if (bTest) {
            IUnknown* pUnk = nullptr;
            CheckHr(CoCreateInstance(TestKernelClass(), nullptr, CLSCTX_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&pUnk)));
            _com_ptr_t<IUnknown> unk(pUnk, false);
            CheckHr(OleRun(unk));
            CheckHr(unk.QueryInterface(dcs::uuidof<VWControl>(), &kernel));
        } else {
            IUnknown* pUnk = nullptr;
            GetActiveVWObject(dcs::hmi::CLSID_VWKernel, &pUnk); // the out pointer tells
            if (pUnk != nullptr) {
                _com_ptr_t<IUnknown> unk(pUnk, false);
                unk.QueryInterface(dcs::uuidof<VWControl>(), &kernel);
            }
        }
        if (!kernel) throw CAppError(35, bTest ? "TestClient" : "VWControl", "CVisiItf::Connect");

        _com_ptr_t<IConnectionPointContainer> container;
        CheckHr(kernel.QueryInterface(dcs::uuidof<IConnectionPointContainer>(), &container));
        _com_ptr_t<IConnectionPoint> point;
        CheckHr(container->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point));
        DWORD dwCookie = 0;
        CheckHr(point->Advise(static_cast<IVWEvents*>(this), &dwCookie));
        {
            UseCricticalSection lock(&m_cs);
            m_pKernel = kernel;
            m_dwCookie = dwCookie;
        }
        kernel->StartEvents(dwCookie); // place 13; its result is not looked at
        SetCurrent(true);
    } catch (CBasicError&) {
        throw;
    } catch (const _com_error& e) {
        throw CAppError(CBasicError(e, "", "CVisiItf::Connect"));
    } catch (...) {
        throw CAppError(CBasicError::FromCurrentException("CVisiItf::Connect"));
    }
    // The machine objects check their variables in right after Connect, and a check-in before
    // OnInitReady fails with error 12: wait for it, bounded. Without it the check-ins report
    // error 12.
    std::unique_lock<std::mutex> wait(m_ReadyLock);
    m_ReadyCond.wait_for(wait, std::chrono::milliseconds(g_dwInitReadyWait.load()), [this] { return m_bReady.load(); });
}

void CVisiItf::Disconnect() noexcept
{
    SetCurrent(false);
    _com_ptr_t<VWControl> kernel;
    const DWORD dwCookie = m_dwCookie.load();
    {
        UseCricticalSection lock(&m_cs);
        kernel = m_pKernel;
    }
    if (dwCookie != 0 && kernel) {
        try {
            CheckHr(kernel->StopEvents(dwCookie)); // place 14
        } catch (...) {
            ReportCurrent("CVisiItf::Disconnect");
        }
        // Unadvised also after a refused withdrawal, so that the kernel lets go of the sink.
        try {
            _com_ptr_t<IConnectionPointContainer> container;
            CheckHr(kernel.QueryInterface(dcs::uuidof<IConnectionPointContainer>(), &container));
            _com_ptr_t<IConnectionPoint> point;
            CheckHr(container->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point));
            CheckHr(point->Unadvise(dwCookie));
        } catch (...) {
            ReportCurrent("CVisiItf::Disconnect");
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
    m_dwCookie = 0;
}

HRESULT CVisiItf::OnInitReady(DATE)
{
    {
        std::lock_guard<std::mutex> guard(m_ReadyLock);
        m_bReady = true;
    }
    m_ReadyCond.notify_all();
    return S_OK;
}

HRESULT CVisiItf::OnSetSystemAlarm(int, int, BSTR, DATE)
{
    return S_OK;
}

HRESULT CVisiItf::OnClearSystemAlarm(int, DATE)
{
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------------------------

// Every operation below that calls the kernel for a table variable does so holding m_cs, the
// change reports (OnValueChange, on the kernel's threads) included: an array's change is read
// back from the kernel under the lock. That cannot deadlock only because the kernel calls no
// client (this sink's IVWEvents methods) while it holds a lock of its own; the HMI runtime
// stand-in keeps to that (platform/hmi/Runtime.h), and the sink's tests fail if it ever
// does not.

CVisiItf::tagSinkVar& CVisiItf::EntryAt(long nIndex)
{
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_Vars.size())
        throw CAppError(11, "", "CVisiItf::GetVisiVarInfo");
    return m_Vars[static_cast<std::size_t>(nIndex)];
}

tagVisiVarEntry* CVisiItf::GetVisiVarInfo(long nIndex)
{
    UseCricticalSection lock(&m_cs);
    return &EntryAt(nIndex).var;
}

long CVisiItf::GetVarCount()
{
    UseCricticalSection lock(&m_cs);
    return static_cast<long>(m_Vars.size());
}

std::string CVisiItf::GetVarName(long nIndex)
{
    UseCricticalSection lock(&m_cs);
    return EntryAt(nIndex).strName;
}

bool CVisiItf::ReadArray(const tagSinkVar& e, long nCount, tagZarvoVARIANT& out)
{
    if (!m_pKernel) _com_issue_error(E_POINTER);
    _variant_t v;
    m_pKernel->ReadArray(e.var.lVisiId, 0, nCount, &v); // place 16; its result is not looked at
    if (!(v.vt & VT_ARRAY)) return false;
    CheckHr(TranslateVisiArray(v, &out));
    return true;
}

bool CVisiItf::ReadScalar(const tagSinkVar& e, tagZarvoVARIANT& out)
{
    if (!m_pKernel) _com_issue_error(E_POINTER);
    VWValueRecord rec{};
    BSTR bstrText = nullptr;
    m_pKernel->ReadValue(e.var.lVisiId, &rec, &bstrText); // place 7; its result is not looked at
    _bstr_t text(bstrText, false);
    if (e.var.lType == VW_TYPE_TEXT) {
        out = tagZarvoVARIANT(VisiTextToAnsi(text));
        return true;
    }
    return SUCCEEDED(VisiValueToZarvo(rec, &out));
}

HRESULT CVisiItf::CheckinVarName(long* pnIndex, const std::string& strName, int nMode)
{
    long dummy = -1;
    long& nIndex = pnIndex != nullptr ? *pnIndex : dummy;
    nIndex = -1;
    try {
        if (!m_bReady) throw CAppError(12, strName.c_str(), "CVisiItf::CheckinVarName");
        UseCricticalSection lock(&m_cs);
        if (!m_pKernel) return S_OK;
        const auto known = m_NameIndex.find(strName);
        if (known != m_NameIndex.end()) {
            nIndex = known->second;
            return S_OK;
        }
        _bstr_t bstrName(strName.c_str());
        LONG lId = -1, lType = 0, lUnused = 0, lCount = 0;
        VWValueRecord rec{};
        BSTR bstrText = nullptr;
        const HRESULT hr = m_pKernel->CheckIn(m_dwCookie, bstrName, nMode >= 2 ? VW_CHECKIN_WRITE : VW_CHECKIN_READ, 0,
                                              &lId, &lType, &lUnused, &lCount, &rec, &bstrText);
        _bstr_t text(bstrText, false);
        CheckHr(hr);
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
        if (lCount > 1) {
            _variant_t v;
            m_pKernel->ReadArray(lId, 0, lCount, &v);
            CheckHr(TranslateVisiArray(v, &e.var.vValue));
        } else if (lType == VW_TYPE_TEXT) {
            e.var.vValue = tagZarvoVARIANT(VisiTextToAnsi(text));
        } else if (FAILED(VisiValueToZarvo(rec, &e.var.vValue))) {
            throw CAppError(10, VisiVarNameText(strName).c_str(), "CVisiItf::CheckinVarName");
        }
        const long nNew = static_cast<long>(m_Vars.size());
        m_Vars.push_back(std::move(e));
        try {
            m_IdIndex[lId] = nNew;
            m_NameIndex[strName] = nNew;
        } catch (...) {
            m_IdIndex.erase(lId);
            m_Vars.pop_back();
            throw;
        }
        nIndex = nNew;
        return S_OK;
    } catch (const _com_error&) {
        CoreTrace("Checkin Fehler, _com_error ERR_CHECKIN_VISIVAR\n");
        ReportCurrent("CVisiItf::CheckinVarName", strName.c_str());
        return E_FAIL;
    } catch (...) {
        ReportCurrent("CVisiItf::CheckinVarName");
        return E_FAIL;
    }
}

void CVisiItf::CheckOutVars() noexcept
{
    try {
        UseCricticalSection lock(&m_cs);
        if (m_pKernel) {
            for (const tagSinkVar& e : m_Vars) {
                try {
                    CheckHr(m_pKernel->CheckOut(m_dwCookie, e.var.lVisiId)); // place 10
                } catch (...) {
                    ReportCurrent("CVisiItf::CheckOutVars");
                }
            }
        }
        m_Vars.clear();
        m_IdIndex.clear();
        m_NameIndex.clear();
    } catch (...) {
        ReportCurrent("CVisiItf::CheckOutVars");
    }
}

HRESULT CVisiItf::GetVal(long nIndex, tagZarvoVARIANT* pVal)
{
    try {
        UseCricticalSection lock(&m_cs);
        tagSinkVar& e = EntryAt(nIndex);
        if (!m_bReady) throw CAppError(12, e.strName.c_str(), "CVisiItf::GetVal");
        if (!m_pKernel) return S_OK;
        tagZarvoVARIANT value;
        if (e.var.vValue.IsIntArray()) {
            if (!ReadArray(e, static_cast<long>(e.var.vValue.vecInt.size()), value))
                throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::GetVal");
        } else if (!ReadScalar(e, value)) {
            throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::GetVal");
        }
        e.var.tTime = COleDateTime::GetCurrentTime();
        e.var.vValue = value;
        if (pVal != nullptr) *pVal = value;
        return S_OK;
    } catch (const std::exception& ex) {
        std::string text = ex.what();
        try {
            UseCricticalSection lock(&m_cs);
            if (nIndex >= 0 && static_cast<std::size_t>(nIndex) < m_Vars.size())
                text += " - " + VisiVarNameText(m_Vars[static_cast<std::size_t>(nIndex)].strName);
        } catch (...) {
        }
        CAppError(15, text.c_str(), "CVisiItf::GetVal").AddToList();
        return E_FAIL;
    } catch (...) {
        ReportCurrent("CVisiItf::GetVal");
        return E_FAIL;
    }
}

HRESULT CVisiItf::SetVal(const tagZarvoVARIANT& val, long nIndex)
{
    try {
        UseCricticalSection lock(&m_cs);
        tagSinkVar& e = EntryAt(nIndex);
        if (!m_bReady) throw CAppError(12, e.strName.c_str(), "CVisiItf::SetVal");
        if (!m_pKernel) return S_OK;
        if (e.var.lType == VW_TYPE_TEXT) {
            if (val.nKind != ZV_TEXT) throw CAppError(29, e.strName.c_str(), "CVisiItf::SetVal");
            VWValueRecord rec{};
            rec.lType = VW_TYPE_TEXT;
            _bstr_t text(val.sText.c_str());
            CheckHr(m_pKernel->WriteValue(e.var.lVisiId, rec, text)); // place 6
        } else if (IsWritableNumberType(e.var.lType)) {
            if (val.IsIntArray()) {
                _variant_t v;
                val.GetAsVariant(&v);
                CheckHr(m_pKernel->WriteArray(e.var.lVisiId, 0, static_cast<LONG>(val.vecInt.size()), v)); // 15
            } else {
                VWValueRecord rec{};
                const std::int32_t nType = e.var.lType == VW_TYPE_BIT ? VW_TYPE_BOOL_WRITE : e.var.lType;
                if (FAILED(ZarvoToVisiValue(val, &rec, nType)))
                    throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::SetVal");
                CheckHr(m_pKernel->WriteValue(e.var.lVisiId, rec, nullptr)); // place 6
            }
        } else {
            throw CAppError(29, e.strName.c_str(), "CVisiItf::SetVal");
        }
        e.var.tTime = COleDateTime::GetCurrentTime();
        e.var.vValue = val;
        return S_OK;
    } catch (...) {
        ReportCurrent("CVisiItf::SetVal");
        return E_FAIL;
    }
}

HRESULT CVisiItf::SetElements(const tagZarvoVARIANT& val, long nIndex, long nFirst)
{
    try {
        UseCricticalSection lock(&m_cs);
        tagSinkVar& e = EntryAt(nIndex);
        if (!m_bReady) throw CAppError(12, e.strName.c_str(), "CVisiItf::SetElements");
        if (!m_pKernel) return S_OK;
        if (!IsWritableNumberType(e.var.lType) || !val.IsIntArray())
            throw CAppError(29, e.strName.c_str(), "CVisiItf::SetElements");
        _variant_t v;
        val.GetAsVariant(&v);
        CheckHr(m_pKernel->WriteArray(e.var.lVisiId, nFirst, static_cast<LONG>(val.vecInt.size()), v)); // 15
        // The table keeps the array with the written elements.
        e.var.tTime = COleDateTime::GetCurrentTime();
        std::vector<LONG>& known = e.var.vValue.vecInt;
        if (e.var.vValue.IsIntArray() && static_cast<std::size_t>(nFirst) + val.vecInt.size() <= known.size())
            std::copy(val.vecInt.begin(), val.vecInt.end(), known.begin() + nFirst);
        return S_OK;
    } catch (...) {
        ReportCurrent("CVisiItf::SetElements");
        return E_FAIL;
    }
}

void CVisiItf::RefreshVal(long nIndex)
{
    UseCricticalSection lock(&m_cs);
    // GetVal stores the value and its time; a failed read (reported there) keeps the last value
    // and queues nothing.
    tagZarvoVARIANT fresh;
    if (FAILED(GetVal(nIndex, &fresh))) return;
    try {
        PushInEventList(nIndex, 0);
    } catch (...) {
        ReportCurrent("CVisiItf::RefreshVal");
    }
}

void CVisiItf::RefreshVar(long nIndex)
{
    if (nIndex >= 0) RefreshVal(nIndex);
}

void CVisiItf::PushInEventList(long nIndex, long nElement)
{
    UseCricticalSection lock(&m_cs); // sink lock first, the event queue's lock inside
    const tagVisiVarEntry& var = EntryAt(nIndex).var;
    tagEventEntry entry(var, static_cast<std::int32_t>(nElement));
    entry.tEventTime = var.tTime;
    entry.bIsManualShiftChange = static_cast<std::int32_t>(nIndex);
    entry.nInfoIdx = static_cast<std::int32_t>(nElement);
    PushEvent(entry);
}

HRESULT CVisiItf::TranslateVisiArrayToZarvoArray(const VARIANT& vArray, tagZarvoVARIANT* pVal)
{
    return TranslateVisiArray(vArray, pVal);
}

HRESULT CVisiItf::OnValueChange(int nVarCount, VARIANT vValue, DATE)
{
    const bool bTiming = IsCoreTimingOn();
    const auto tStart = bTiming ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    long long nChanges = 0;
    CVisiChangeReport report;
    if (!report.Open(vValue, nVarCount)) return S_FALSE;
    HRESULT result = S_OK;
    try {
        UseCricticalSection lock(&m_cs);
        for (std::size_t r = 0; r < report.GetCount(); ++r) {
            const VWChangeRecord rec = report.GetRecord(r);
            const auto found = m_IdIndex.find(rec.lVisiId);
            if (found == m_IdIndex.end()) {
                // Only this record is skipped; the ones after it are still stored.
                const std::string text = "VisiVar Id= " + std::to_string(rec.lVisiId);
                CAppError(9, text.c_str(), "CVisiItf::OnValueChange").AddToList();
                result = S_FALSE;
                continue;
            }
            const long nIndex = found->second;
            tagSinkVar& e = EntryAt(nIndex);
            if (e.var.vValue.IsIntArray()) {
                // The record's own value is not used: the whole array is read again.
                tagZarvoVARIANT fresh;
                if (!ReadArray(e, static_cast<long>(e.var.vValue.vecInt.size()), fresh)) continue;
                e.var.tTime = COleDateTime::GetCurrentTime();
                std::vector<LONG>& stored = e.var.vValue.vecInt;
                const std::size_t n = std::min(stored.size(), fresh.vecInt.size());
                for (std::size_t i = 0; i < n; ++i) {
                    if (stored[i] == fresh.vecInt[i]) continue;
                    stored[i] = fresh.vecInt[i];
                    PushInEventList(nIndex, static_cast<long>(i));
                    ++nChanges;
                }
                continue;
            }
            tagZarvoVARIANT value;
            if (e.var.lType == VW_TYPE_TEXT) {
                // A text variable's record carries no text: read it again.
                ReadScalar(e, value);
            } else if (FAILED(VisiValueToZarvo(rec.value, &value))) {
                CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::OnValueChange").AddToList();
                result = S_FALSE;
                continue;
            }
            e.var.tTime = COleDateTime::GetCurrentTime();
            e.var.vValue = value;
            PushInEventList(nIndex, 0);
            ++nChanges;
        }
    } catch (...) {
        // A failing kernel call or translation ends the report.
        ReportCurrent("CVisiItf::OnValueChange");
        result = S_FALSE;
    }
    if (bTiming) CoreTimingRecord("sink", tStart, static_cast<std::int64_t>(report.GetCount()), nChanges);
    return result;
}
