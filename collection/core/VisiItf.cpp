#include "collection/core/VisiItf.h"

#include "collection/core/CoreTiming.h"
#include "collection/core/CoreTrace.h"
#include "collection/core/HmiRuntime.h"
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "foundation/CriticalSection.h"
#include "foundation/StdText.h"
#include "platform/com/Com.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Timers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace
{

// The link lock and the current link.
struct LinkGlobals {
    CRITICAL_SECTION cs;
    CVisiItf* pCurrent = nullptr;
    LinkGlobals() { ::InitializeCriticalSection(&cs); }
};
LinkGlobals& Globals()
{
    static LinkGlobals* g = new LinkGlobals; // lives to the process end
    return *g;
}

std::mutex g_TestKernelLock;
GUID g_TestKernelClass = dcs::hmi::CLSID_VWTestKernel;

GUID TestKernelClass()
{
    std::lock_guard<std::mutex> guard(g_TestKernelLock);
    return g_TestKernelClass;
}

// Reports the failure being handled as the function's error (COM errors with an empty text
// unless one is given) and gives its HRESULT.
HRESULT ReportCurrent(const char* pszFunction, const char* pszComText = "")
{
    try {
        throw;
    } catch (CBasicError& e) {
        e.AddToList();
        return E_FAIL;
    } catch (const _com_error& e) {
        CAppError(CBasicError(e, pszComText, pszFunction)).AddToList();
        return E_FAIL;
    } catch (...) {
        CBasicError::FromCurrentException(pszFunction).AddToList();
        return E_FAIL;
    }
}

void CheckHr(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

bool IsPeerGone(HRESULT hr)
{
    return hr == RPC_E_DISCONNECTED || hr == static_cast<HRESULT>(0x800706BA) /* RPC_S_SERVER_UNAVAILABLE */;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The current link
// ---------------------------------------------------------------------------------------------

CRITICAL_SECTION* GetVisiLinkLock() noexcept
{
    return &Globals().cs;
}

CVisiItf* GetCurrentVisiLink() noexcept
{
    return Globals().pCurrent;
}

bool IsVisiConnected() noexcept
{
    return CVisiItf::IsConnected();
}

void CVisiItf::SetCurrentLink(bool bThis) noexcept
{
    UseCricticalSection lock(GetVisiLinkLock());
    if (bThis)
        Globals().pCurrent = this;
    else if (Globals().pCurrent == this)
        Globals().pCurrent = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The link
// ---------------------------------------------------------------------------------------------

void CVisiItf::SetTestKernelClass(REFCLSID clsid) noexcept
{
    std::lock_guard<std::mutex> guard(g_TestKernelLock);
    g_TestKernelClass = clsid;
}

CVisiItf::CVisiItf() : CProcessEvents(false), CSingleObject<CVisiItf>("CVisiItf")
{
    // The variable registry holds the link lock and uses the current link.
    static const tagVisiLinkAccess s_access = {&GetVisiLinkLock,
                                               []() noexcept -> CVisiVarLink* { return GetCurrentVisiLink(); }};
    SetVisiLinkAccess(&s_access);
    ::InitializeCriticalSection(&m_csTable);
    RegisterEvents();
}

CVisiItf::~CVisiItf()
{
    UnregisterEvents();
    SetCurrentLink(false);
    m_pKernel.Release();
    ::DeleteCriticalSection(&m_csTable);
}

bool CVisiItf::IsConnected() noexcept
{
    const CVisiItf* p = CSingleObject<CVisiItf>::GetThisPtr(false);
    return p != nullptr && p->m_bConnected.load();
}

void CVisiItf::ProcessEvent(const tagEventEntry&) {}

_com_ptr_t<VWControl> CVisiItf::Kernel()
{
    UseCricticalSection lock(&m_csTable);
    return m_pKernel;
}

void CVisiItf::Connect()
{
    try {
        SetCurrentLink(false);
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
            if (GetActiveVWObject(dcs::hmi::CLSID_VWKernel, &pUnk)) {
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
            UseCricticalSection lock(&m_csTable);
            m_pKernel = kernel;
            m_dwCookie = dwCookie;
        }
        kernel->StartEvents(dwCookie);
        SetCurrentLink(true);
    } catch (CBasicError&) {
        throw;
    } catch (const _com_error& e) {
        throw CAppError(CBasicError(e, "", "CVisiItf::Connect"));
    } catch (...) {
        throw CAppError(CBasicError::FromCurrentException("CVisiItf::Connect"));
    }
}

void CVisiItf::Disconnect() noexcept
{
    m_bConnected = false;
    SetCurrentLink(false);
    _com_ptr_t<VWControl> kernel;
    DWORD dwCookie = 0;
    {
        UseCricticalSection lock(&m_csTable);
        kernel = m_pKernel;
        dwCookie = m_dwCookie;
    }
    if (dwCookie != 0 && kernel) {
        try {
            CheckOutVars();
        } catch (...) {
        }
        try {
            kernel->StopEvents(dwCookie);
        } catch (...) {
        }
        try {
            _com_ptr_t<IConnectionPointContainer> container;
            _com_ptr_t<IConnectionPoint> point;
            if (SUCCEEDED(kernel.QueryInterface(dcs::uuidof<IConnectionPointContainer>(), &container)) &&
                SUCCEEDED(container->FindConnectionPoint(dcs::uuidof<IVWEvents>(), &point)))
                point->Unadvise(dwCookie);
        } catch (...) {
        }
    }
    UseCricticalSection lock(&m_csTable);
    m_pKernel.Release();
    m_dwCookie = 0;
}

HRESULT CVisiItf::OnInitReady(DATE)
{
    try {
        m_bConnected = true;
        SetCurrentLink(true);
        if (CSingleObject<CEventList>::GetThisPtr(false) != nullptr) {
            PushEvent(tagEventEntry(EVT_VISI_START));
            PushEvent(tagEventEntry(EVT_PLC_READY_CHANGED));
            PostProcessEvents();
        }
        return S_OK;
    } catch (...) {
        CBasicError e = CBasicError::FromCurrentException("CVisiItf::OnInitReady");
        e.AddToList();
        return e.GetHResult();
    }
}

HRESULT CVisiItf::OnSetSystemAlarm(int, int, BSTR, DATE)
{
    return S_OK;
}

HRESULT CVisiItf::OnClearSystemAlarm(int, DATE)
{
    return S_OK;
}

CVisiItf::tagLinkVar& CVisiItf::EntryAt(long nIndex)
{
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_Vars.size())
        throw CAppError(11, "", "CVisiItf::GetVisiVarInfo");
    return m_Vars[static_cast<std::size_t>(nIndex)];
}

tagVisiVarEntry* CVisiItf::GetVisiVarInfo(long nIndex)
{
    UseCricticalSection lock(&m_csTable);
    return &EntryAt(nIndex).var;
}

std::string CVisiItf::GetVarName(long nIndex)
{
    UseCricticalSection lock(&m_csTable);
    return EntryAt(nIndex).strName;
}

long CVisiItf::GetVarCount()
{
    UseCricticalSection lock(&m_csTable);
    return static_cast<long>(m_Vars.size());
}

bool CVisiItf::ReadArray(const tagLinkVar& e, long nCount, tagZarvoVARIANT& out)
{
    _com_ptr_t<VWControl> kernel = Kernel();
    if (!kernel) _com_issue_error(E_POINTER);
    _variant_t v;
    CheckHr(kernel->ReadArray(e.var.lVisiId, 0, nCount, &v));
    if (!(v.vt & VT_ARRAY)) return false;
    CheckHr(TranslateVisiArrayToZarvoArray(v, &out));
    return true;
}

HRESULT CVisiItf::CheckinVarName(long* pnIndex, const std::string& strName, int nMode)
{
    long dummy = -1;
    long& nIndex = pnIndex != nullptr ? *pnIndex : dummy;
    nIndex = -1;
    try {
        if (!m_bConnected) throw CAppError(12, strName.c_str(), "CVisiItf::CheckinVarName");
        UseCricticalSection lock(&m_csTable);
        for (std::size_t i = 0; i < m_Vars.size(); ++i) {
            if (m_Vars[i].strName == strName) {
                nIndex = static_cast<long>(i);
                return S_OK;
            }
        }
        _com_ptr_t<VWControl> kernel = m_pKernel;
        if (!kernel) throw CAppError(12, strName.c_str(), "CVisiItf::CheckinVarName");
        _bstr_t bstrName(strName.c_str());
        LONG lId = -1, lType = 0, lUnused = 0, lCount = 0;
        VWValueRecord rec{};
        BSTR bstrText = nullptr;
        const HRESULT hr = kernel->CheckIn(m_dwCookie, bstrName, nMode < 2 ? VW_CHECKIN_READ : VW_CHECKIN_WRITE, 0,
                                           &lId, &lType, &lUnused, &lCount, &rec, &bstrText);
        _bstr_t text(bstrText, false);
        CheckHr(hr);
        if (lId == -1) {
            CoreTrace("Checkin Fehler, nVarNo==-1\n");
            throw CAppError(32, VisiVarNameText(strName).c_str(), "CVisiItf::CheckinVarName");
        }
        tagLinkVar e;
        e.strName = strName;
        e.var.SetName(strName);
        e.var.lVisiId = lId;
        e.var.lType = lType;
        e.var.nMode = nMode;
        e.var.lCount = lCount;
        if (lCount >= 2) {
            if (!ReadArray(e, lCount, e.var.vValue))
                throw CAppError(10, VisiVarNameText(strName).c_str(), "CVisiItf::CheckinVarName");
        } else if (lType == VW_TYPE_TEXT) {
            e.var.vValue = tagZarvoVARIANT(VisiTextToAnsi(text));
        } else if (FAILED(VisiValueToZarvo(rec, &e.var.vValue))) {
            throw CAppError(10, VisiVarNameText(strName).c_str(), "CVisiItf::CheckinVarName");
        }
        m_Vars.push_back(std::move(e));
        const long nNew = static_cast<long>(m_Vars.size() - 1);
        m_IdMap[lId] = nNew;
        nIndex = nNew;
        if (m_nSpsReadyIdx.load() < 0) {
            const CIni* pIni = CSingleObject<CIni>::GetThisPtr(false);
            if (pIni != nullptr && !pIni->m_VisiVarNames.SpsReady.empty() &&
                MatchPattern(strName, pIni->m_VisiVarNames.SpsReady))
                m_nSpsReadyIdx = nNew;
        }
        return S_OK;
    } catch (const _com_error&) {
        CoreTrace("Checkin Fehler, _com_error ERR_CHECKIN_VISIVAR\n");
        return ReportCurrent("CVisiItf::CheckinVarName", strName.c_str());
    } catch (...) {
        return ReportCurrent("CVisiItf::CheckinVarName");
    }
}

namespace
{
std::atomic<long> g_nVarCalls{0};
} // namespace

long GetVisiVarCallCount() noexcept
{
    return g_nVarCalls.load(std::memory_order_relaxed);
}

HRESULT CVisiItf::GetVal(long nIndex, tagZarvoVARIANT* pVal)
{
    g_nVarCalls.fetch_add(1, std::memory_order_relaxed);
    try {
        UseCricticalSection lock(&m_csTable);
        tagLinkVar& e = EntryAt(nIndex);
        if (!m_bConnected) throw CAppError(12, e.strName.c_str(), "CVisiItf::GetVal");
        tagZarvoVARIANT value;
        if (e.var.vValue.IsIntArray()) {
            if (!ReadArray(e, static_cast<long>(e.var.vValue.vecInt.size()), value))
                throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::GetVal");
        } else {
            _com_ptr_t<VWControl> kernel = m_pKernel;
            if (!kernel) _com_issue_error(E_POINTER);
            VWValueRecord rec{};
            BSTR bstrText = nullptr;
            const HRESULT hr = kernel->ReadValue(e.var.lVisiId, &rec, &bstrText);
            _bstr_t text(bstrText, false);
            CheckHr(hr);
            if (e.var.lType == VW_TYPE_TEXT)
                value = tagZarvoVARIANT(VisiTextToAnsi(text));
            else if (FAILED(VisiValueToZarvo(rec, &value)))
                throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::GetVal");
        }
        e.var.tTime = COleDateTime::GetCurrentTime();
        e.var.vValue = value;
        if (pVal != nullptr) *pVal = value;
        return S_OK;
    } catch (const std::exception& ex) {
        std::string text = ex.what();
        try {
            UseCricticalSection lock(&m_csTable);
            if (nIndex >= 0 && static_cast<std::size_t>(nIndex) < m_Vars.size())
                text += " - " + VisiVarNameText(m_Vars[static_cast<std::size_t>(nIndex)].strName);
        } catch (...) {
        }
        CAppError(15, text.c_str(), "CVisiItf::GetVal").AddToList();
        return E_FAIL;
    } catch (...) {
        return ReportCurrent("CVisiItf::GetVal");
    }
}

HRESULT CVisiItf::SetVal(const tagZarvoVARIANT& val, long nIndex)
{
    g_nVarCalls.fetch_add(1, std::memory_order_relaxed);
    try {
        UseCricticalSection lock(&m_csTable);
        tagLinkVar& e = EntryAt(nIndex);
        if (!m_bConnected) throw CAppError(12, e.strName.c_str(), "CVisiItf::SetVal");
        _com_ptr_t<VWControl> kernel = m_pKernel;
        if (!kernel) _com_issue_error(E_POINTER);
        switch (e.var.lType) {
        case VW_TYPE_TEXT: {
            if (val.nKind != ZV_TEXT) throw CAppError(29, e.strName.c_str(), "CVisiItf::SetVal");
            VWValueRecord rec{};
            rec.lType = VW_TYPE_TEXT;
            _bstr_t text(val.sText.c_str());
            CheckHr(kernel->WriteValue(e.var.lVisiId, rec, text));
            break;
        }
        case VW_TYPE_BIT:
        case VW_TYPE_INT16:
        case VW_TYPE_INT32:
        case VW_TYPE_UINT16_B:
        case VW_TYPE_INT32_C:
            if (val.IsIntArray()) {
                _variant_t v;
                val.GetAsVariant(&v);
                CheckHr(kernel->WriteArray(e.var.lVisiId, 0, static_cast<LONG>(val.vecInt.size()), v));
            } else {
                VWValueRecord rec{};
                const std::int32_t nType = e.var.lType == VW_TYPE_BIT ? VW_TYPE_BOOL_WRITE : e.var.lType;
                if (FAILED(ZarvoToVisiValue(val, &rec, nType)))
                    throw CAppError(10, VisiVarNameText(e.strName).c_str(), "CVisiItf::SetVal");
                CheckHr(kernel->WriteValue(e.var.lVisiId, rec, nullptr));
            }
            break;
        default:
            throw CAppError(29, e.strName.c_str(), "CVisiItf::SetVal");
        }
        e.var.tTime = COleDateTime::GetCurrentTime();
        e.var.vValue = val;
        return S_OK;
    } catch (...) {
        return ReportCurrent("CVisiItf::SetVal");
    }
}

HRESULT CVisiItf::SetElements(const tagZarvoVARIANT& val, long nIndex, long nFirst)
{
    g_nVarCalls.fetch_add(1, std::memory_order_relaxed);
    try {
        UseCricticalSection lock(&m_csTable);
        tagLinkVar& e = EntryAt(nIndex);
        if (!m_bConnected) throw CAppError(12, e.strName.c_str(), "CVisiItf::SetElements");
        _com_ptr_t<VWControl> kernel = m_pKernel;
        if (!kernel) _com_issue_error(E_POINTER);
        switch (e.var.lType) {
        case VW_TYPE_BIT:
        case VW_TYPE_INT16:
        case VW_TYPE_INT32:
        case VW_TYPE_UINT16_B:
        case VW_TYPE_INT32_C:
            break;
        default:
            throw CAppError(29, e.strName.c_str(), "CVisiItf::SetElements");
        }
        if (!val.IsIntArray()) throw CAppError(29, e.strName.c_str(), "CVisiItf::SetElements");
        _variant_t v;
        val.GetAsVariant(&v);
        CheckHr(kernel->WriteArray(e.var.lVisiId, nFirst, static_cast<LONG>(val.vecInt.size()), v));
        // The table keeps the array with the written elements.
        e.var.tTime = COleDateTime::GetCurrentTime();
        std::vector<LONG>& known = e.var.vValue.vecInt;
        if (e.var.vValue.IsIntArray() && static_cast<std::size_t>(nFirst) + val.vecInt.size() <= known.size())
            std::copy(val.vecInt.begin(), val.vecInt.end(), known.begin() + nFirst);
        return S_OK;
    } catch (...) {
        return ReportCurrent("CVisiItf::SetElements");
    }
}

void CVisiItf::PushInEventList(long nIndex, long nElement)
{
    tagVisiVarEntry var;
    {
        UseCricticalSection lock(&m_csTable);
        const tagVisiVarEntry& src = EntryAt(nIndex).var;
        std::memcpy(var.szName, src.szName, sizeof var.szName);
        var.lVisiId = src.lVisiId;
        var.lType = src.lType;
        var.nMode = src.nMode;
        var.tTime = src.tTime;
        var.vValue = src.vValue;
    }
    tagEventEntry entry(var, static_cast<std::int32_t>(nElement));
    entry.tEventTime = var.tTime;
    entry.bIsManualShiftChange = static_cast<std::int32_t>(nIndex);
    entry.nInfoIdx = static_cast<std::int32_t>(nElement);
    PushEvent(entry);
}

void CVisiItf::RefreshVar(long nIndex)
{
    if (nIndex < 0) return;
    try {
        UseCricticalSection lock(&m_csTable);
        if (FAILED(GetVal(nIndex, nullptr))) return;
        EntryAt(nIndex).var.tTime = COleDateTime::GetCurrentTime();
        PushInEventList(nIndex, 0);
    } catch (...) {
        ReportCurrent("CVisiItf::RefreshVar");
    }
}

HRESULT CVisiItf::OnValueChange(int nVarCount, VARIANT vValue, DATE)
{
    const bool bTiming = IsCoreTimingOn();
    const auto tStart = bTiming ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    long nChanges = 0;
    CVisiChangeReport report;
    if (!report.Open(vValue, nVarCount)) return S_FALSE;
    const std::size_t nHeld = report.GetHeld();
    const std::size_t nRecords = report.GetCount();
    const std::size_t nBytes = report.GetBytes();
    HRESULT result = S_OK;
    if (nVarCount < 0 || static_cast<std::size_t>(nVarCount) > nHeld) {
        const std::string text = "nVarCount= " + std::to_string(nVarCount) + ", Bytes= " + std::to_string(nBytes);
        CAppError(10, text.c_str(), "CVisiItf::OnValueChange").AddToList();
        result = S_FALSE;
    }
    try {
        UseCricticalSection lock(&m_csTable);
        for (std::size_t r = 0; r < nRecords; ++r) {
            const VWChangeRecord rec = report.GetRecord(r);
            try {
                const auto it = m_IdMap.find(rec.lVisiId);
                if (it == m_IdMap.end()) {
                    const std::string text = "VisiVar Id= " + std::to_string(rec.lVisiId);
                    throw CAppError(9, text.c_str(), "CVisiItf::OnValueChange");
                }
                const long nIndex = it->second;
                tagLinkVar& e = EntryAt(nIndex);
                e.var.tTime = COleDateTime::GetCurrentTime();
                if (e.var.vValue.IsIntArray()) {
                    tagZarvoVARIANT fresh;
                    if (!ReadArray(e, static_cast<long>(e.var.vValue.vecInt.size()), fresh)) continue;
                    std::vector<LONG>& stored = e.var.vValue.vecInt;
                    for (std::size_t i = 0; i < fresh.vecInt.size(); ++i) {
                        if (i < stored.size() && stored[i] == fresh.vecInt[i]) continue;
                        if (i >= stored.size()) stored.resize(i + 1, 0);
                        stored[i] = fresh.vecInt[i];
                        PushInEventList(nIndex, static_cast<long>(i));
                        ++nChanges;
                    }
                } else {
                    tagZarvoVARIANT value;
                    if (FAILED(VisiValueToZarvo(rec.value, &value))) value.Clear();
                    e.var.vValue = value;
                    PushInEventList(nIndex, 0);
                    ++nChanges;
                }
            } catch (...) {
                ReportCurrent("CVisiItf::OnValueChange");
                result = S_FALSE;
            }
        }
    } catch (...) {
        ReportCurrent("CVisiItf::OnValueChange");
        result = S_FALSE;
    }
    if (bTiming) CoreTimingRecord("sink", tStart, static_cast<std::int64_t>(nRecords), nChanges);
    return result;
}

void CVisiItf::CheckOutVars()
{
    if (CSingleObject<CEventList>::GetThisPtr(false) != nullptr) {
        PushEvent(tagEventEntry(EVT_VISI_STOP));
        PostProcessEvents();
        ::Sleep(10);
    }
    UseCricticalSection lock(&m_csTable);
    if (m_pKernel) {
        for (const tagLinkVar& e : m_Vars) {
            const HRESULT hr = m_pKernel->CheckOut(m_dwCookie, e.var.lVisiId);
            if (FAILED(hr)) {
                CAppError(CBasicError(_com_error(hr), e.strName.c_str(), "CVisiItf::CheckOutVars")).AddToList();
                // A kernel that is gone answers every further call the same way.
                if (IsPeerGone(hr)) break;
            }
        }
    }
    m_Vars.clear();
}

HRESULT CVisiItf::TranslateVisiArrayToZarvoArray(const VARIANT& vArray, tagZarvoVARIANT* pVal)
{
    return TranslateVisiArray(vArray, pVal);
}
