/*
 * Compares the local clock with the time a remote server reports and writes the local time there
 * once the two stay apart for long enough. Execute limits how often a check is due and posts a
 * thread message; SyncThread takes it and runs DoOneCheck, so the slow reads and the write stay
 * off the caller's thread. Object and thread share one tagTimeSyncState: the lock covers server
 * name and last trigger, atomics carry the diagnostic values, and the remaining fields belong to
 * the thread. FinalConstruct must have succeeded before Execute can post.
 */
#include "dataserver/ComSetTime.h"

#include "foundation/BasicError.h"
#include "foundation/SafeArrayUtil.h"
#include "foundation/Trace.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace dcs::das
{

struct tagTimeSyncState {
    std::mutex lock; // the last trigger and the server (written by Execute / SetServer)
    COleDateTime tLastTrigger{0.0};
    std::string strServer;

    // The rest belongs to the sync thread.
    int nAddressing = 0;
    int nDeviation = 0;
    IVBCom2Ptr pVBCom;
    std::string strBaseTopic;
    std::string strTimeAddress;
    std::string strVersion;
    std::atomic<long> lChecks{0};
    std::atomic<int> nAddressingSeen{0};
    std::atomic<int> nDeviationSeen{0};

    // Returns a copy made under the lock, so one check keeps a single server name even if
    // SetServer runs meanwhile.
    std::string Server()
    {
        std::lock_guard<std::mutex> guard(lock);
        return strServer;
    }
};

namespace
{

constexpr const char* MIN_TIME_ITEM_VERSION = "1.3.0.2";
constexpr LONG READ_TIMEOUT_MS = 5000;
constexpr LONG WRITE_TIMEOUT_MS = 5000;

void Report(const CBasicError& error) noexcept
{
    try {
        CBasicError copy(error);
        copy.AddToList();
    } catch (...) {
    }
}

// Must be called from a catch block, because FromCurrentException examines the exception being
// handled. Nothing may escape, as that would end the process.
void ReportCurrent(const char* pszFunction) noexcept
{
    try {
        Report(CBasicError::FromCurrentException(pszFunction));
    } catch (...) {
    }
}

void CheckHr(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

// Whole seconds between two times, half a second away from zero.
long long SecondsApart(const COleDateTime& a, const COleDateTime& b)
{
    // A DATE counts days, so the difference times 86400 gives seconds. Rounding matters to the
    // callers' limits: 20.4 s becomes 20 and fails a test for more than 20, while 20.5 s becomes
    // 21 and passes.
    return std::llround(std::fabs((static_cast<DATE>(a) - static_cast<DATE>(b)) * 86400.0));
}

std::string ToText(const VARIANT& v)
{
    _variant_t copy;
    CheckHr(::VariantChangeType(&copy, &v, 0, VT_BSTR));
    if (copy.vt != VT_BSTR || copy.bstrVal == nullptr) return {};
    return dcs::WideToAnsi(std::u16string_view(copy.bstrVal, ::SysStringLen(copy.bstrVal)));
}

// The VBComItf object of this process that the check reads and writes through.
void EnsureVBCom(tagTimeSyncState& s)
{
    if (s.pVBCom == nullptr)
        CheckHr(::CoCreateInstance(CLSID_VBComItf, nullptr, CLSCTX_ALL, dcs::IidOf<IVBCom2>::value,
                                   reinterpret_cast<void**>(&s.pVBCom.GetInterfacePtr())));
    if (s.pVBCom == nullptr) _com_issue_error(E_POINTER);
}

// One value: element (0, 0) of what GetData answers; empty after any error (reported).
_variant_t RdOneCell(tagTimeSyncState& s, const std::string& strAddress)
{
    _variant_t value;
    try {
        EnsureVBCom(s);
        _variant_t result;
        const _bstr_t bstrAddress(strAddress.c_str());
        // A failed read leaves no array, which the element read below reports.
        (void)s.pVBCom->GetData(bstrAddress, &result, READ_TIMEOUT_MS, 0);
        SAFEARRAY* psa = (result.vt & VT_ARRAY) != 0 ? result.parray : nullptr;
        CheckHr(GetSafeArrayElement2D(0, 0, psa, &value));
    } catch (...) {
        // Drops a partly filled value, so a failure comes back as VT_EMPTY, which is neither the
        // date DoOneCheck expects nor the number IsShiftActive expects.
        value.Clear();
        ReportCurrent("CComSetTime::RdOneCell");
    }
    return value;
}

std::string ReadText(tagTimeSyncState& s, const std::string& strAddress, const char* pszFunction)
{
    try {
        return ToText(RdOneCell(s, strAddress));
    } catch (...) {
        ReportCurrent(pszFunction);
        return {};
    }
}

const std::string& GetDcsVersion(tagTimeSyncState& s, const std::string& strServer)
{
    // Empty text is not kept as an answer: after a failed read the next call asks again, while a
    // version once read is reused.
    if (s.strVersion.empty()) s.strVersion = ReadText(s, strServer + ".DCS!Version", "CComSetTime::GetDcsVersion");
    return s.strVersion;
}

const std::string& GetMachineBaseTopic(tagTimeSyncState& s, const std::string& strServer)
{
    if (s.strBaseTopic.empty())
        s.strBaseTopic = ReadText(s, strServer + ".DCS!Topics", "CComSetTime::GetMachineBaseTopic");
    return s.strBaseTopic;
}

bool IsShiftActive(tagTimeSyncState& s, const std::string& strServer)
{
    try {
        const _variant_t v = RdOneCell(s, strServer + "." + GetMachineBaseTopic(s, strServer) + "_1d!B22");
        // A failed read or another type counts as no shift, so in doubt the remote clock is left
        // alone.
        return v.vt == VT_I4 && v.lVal > 0;
    } catch (...) {
        ReportCurrent("CComSetTime::IsShiftActive");
        return false;
    }
}

const std::string& GetAddressOfMachineTime(tagTimeSyncState& s, const std::string& strServer)
{
    for (int nAttempt = 0; nAttempt < 2 && s.strTimeAddress.empty(); ++nAttempt) {
        try {
            switch (s.nAddressing) {
            case 0:
                s.nAddressing =
                    dcs::das::CompareVersions(GetDcsVersion(s, strServer), MIN_TIME_ITEM_VERSION) < 0 ? 2 : 1;
                break;
            case 1:
                s.strTimeAddress = strServer + ".DCS!TIME";
                break;
            default:
                s.strTimeAddress = strServer + "." + GetMachineBaseTopic(s, strServer) + "_1d!B19";
                break;
            }
        } catch (...) {
            s.strTimeAddress.clear();
            ReportCurrent("CComSetTime::GetAddressOfMachineTime");
            break;
        }
    }
    return s.strTimeAddress;
}

void SendTime(tagTimeSyncState& s, const std::string& strServer)
{
    try {
        const std::string strAddress = strServer + "." + GetMachineBaseTopic(s, strServer) + "_pp!B10,B1";
        TraceOut("%s; %s", "CComSetTime::SendTime", strAddress);
        SAFEARRAYBOUND bound{2, 0};
        SAFEARRAY* psa = ::SafeArrayCreate(VT_VARIANT, 1, &bound);
        if (psa == nullptr) _com_issue_error(E_OUTOFMEMORY);
        // Takes ownership of the array before the next step that can throw, so it is freed on
        // every path.
        _variant_t value;
        value.vt = VT_ARRAY | VT_VARIANT;
        value.parray = psa;
        _variant_t now;
        now.vt = VT_DATE;
        now.date = COleDateTime::GetCurrentTime();
        _variant_t mark(static_cast<LONG>(32768), VT_I4);
        LONG index = 0;
        CheckHr(::SafeArrayPutElement(psa, &index, &now));
        index = 1;
        CheckHr(::SafeArrayPutElement(psa, &index, &mark));
        EnsureVBCom(s);
        // The result of the write is not examined.
        (void)s.pVBCom->SendData(_bstr_t(strAddress.c_str()), value, WRITE_TIMEOUT_MS);
    } catch (...) {
        ReportCurrent("CComSetTime::SendTime");
    }
}

void DoOneCheck(tagTimeSyncState& s)
{
    const std::string strServer = s.Server();
    const std::string strAddress = GetAddressOfMachineTime(s, strServer);
    const _variant_t vTime = RdOneCell(s, strAddress);
    // Without a date the current addressing is given up: after the system item the next check
    // tries the sheet cell, and after the cell the choice is made anew from the version. The
    // address must be cleared too, or GetAddressOfMachineTime would return the old one.
    if (vTime.vt != VT_DATE) {
        if (s.nAddressing == 1) {
            s.strTimeAddress.clear();
            s.nAddressing = 2;
        } else if (s.nAddressing == 2) {
            s.strTimeAddress.clear();
            s.nAddressing = 0;
        }
        return;
    }
    // The system item counts at any time, the sheet cell just during a shift; the order of the
    // tests spares addressing 1 the extra read.
    if (!(s.nAddressing == 1 || (s.nAddressing == 2 && IsShiftActive(s, strServer)))) return;
    const long long d = SecondsApart(COleDateTime::GetCurrentTime(), COleDateTime(vTime.date));
    // Five checks at 3 s count 1, 2, 3, 4, 5 and cause a write. The series 3 s, 3 s, 1 s, 3 s
    // gives 1, 2, 1, 2, so a brief disturbance does not. One check at 21 s sets 5 directly.
    if (d > 2) {
        ++s.nDeviation;
        if (d > 20) s.nDeviation = 5;
    } else if (s.nDeviation > 0) {
        --s.nDeviation;
    }
    if (s.nDeviation > 4) {
        // Reset before the write, whose errors SendTime swallows: after a failed write the count
        // has to reach five again.
        s.nDeviation = 0;
        SendTime(s, strServer);
    }
}

DWORD SyncThread(std::shared_ptr<tagTimeSyncState> spState, HANDLE hQueueReady)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // PeekMessage makes the system create this thread's message queue. That has to happen before
    // SetEvent, because PostThreadMessage fails for a thread without a queue and FinalConstruct
    // lets callers post once the event is set.
    MSG msg{};
    ::PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    ::SetEvent(hQueueReady);
    tagTimeSyncState& s = *spState;
    while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
        if (msg.message != CComSetTime::WM_DO_TIME_SYNC) continue;
        try {
            DoOneCheck(s);
        } catch (...) {
            ReportCurrent("CComSetTime::_DoTimeSync");
        }
        s.pVBCom = nullptr;
        // Stored before lChecks goes up, so a reader that sees the new count also sees the values
        // of that check or of a later one.
        s.nAddressingSeen.store(s.nAddressing);
        s.nDeviationSeen.store(s.nDeviation);
        ++s.lChecks;
    }
    // The interface has to be released before CoUninitialize closes COM on this thread.
    s.pVBCom = nullptr;
    ::CoUninitialize();
    return 0;
}

} // namespace

int CompareVersions(const std::string& a, const std::string& b)
{
    auto parts = [](const std::string& text) {
        long v[4] = {0, 0, 0, 0};
        std::size_t pos = 0;
        // After a trailing separator pos equals the size, and substr gives an empty part that
        // strtol reads as 0. Text behind the digits and parts after the fourth are dropped: 1.3.2b
        // gives 1, 3, 2, 0.
        for (int i = 0; i < 4 && pos <= text.size(); ++i) {
            const std::size_t end = text.find_first_of(".,", pos);
            const std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            v[i] = std::strtol(part.c_str(), nullptr, 10);
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        return std::array<long, 4>{v[0], v[1], v[2], v[3]};
    };
    const auto pa = parts(a);
    const auto pb = parts(b);
    for (int i = 0; i < 4; ++i)
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    return 0;
}

} // namespace dcs::das

CComSetTime::CComSetTime() : m_spState(std::make_shared<dcs::das::tagTimeSyncState>()) {}

HRESULT CComSetTime::FinalConstruct()
{
    const HANDLE hReady = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (hReady == nullptr) return E_OUTOFMEMORY;
    std::shared_ptr<dcs::das::tagTimeSyncState> spState = m_spState;
    // The lambda captures the state and not this, so the thread holds no pointer to the object.
    m_hThread = dcs::win::StartThread(
        "TimeSync", [spState, hReady] { return dcs::das::SyncThread(spState, hReady); }, &m_dwThreadId);
    if (m_hThread == nullptr) {
        ::CloseHandle(hReady);
        return E_FAIL;
    }
    ::WaitForSingleObject(hReady, INFINITE);
    ::CloseHandle(hReady);
    return S_OK;
}

CComSetTime::~CComSetTime()
{
    if (m_hThread == nullptr) return;
    ::PostThreadMessage(m_dwThreadId, WM_QUIT, 0, 0);
    // The check that runs ends first; its state is shared, so a thread that outlives the wait
    // still works on memory of its own.
    if (::WaitForSingleObject(m_hThread, RELEASE_WAIT_MS) != WAIT_OBJECT_0)
        TraceOut("CComSetTime::~CComSetTime -- thread TimeSync still runs after %li ms",
                 static_cast<long>(RELEASE_WAIT_MS));
    ::CloseHandle(m_hThread);
}

HRESULT CComSetTime::Execute()
{
    try {
        const COleDateTime now = COleDateTime::GetCurrentTime();
        bool bCheck = false;
        {
            // Test and update happen under one lock, so of two simultaneous callers one gets the
            // check.
            std::lock_guard<std::mutex> guard(m_spState->lock);
            if (dcs::das::SecondsApart(now, m_spState->tLastTrigger) > CHECK_INTERVAL_S) {
                m_spState->tLastTrigger = now;
                bCheck = true;
            }
        }
        if (bCheck && !::PostThreadMessage(m_dwThreadId, WM_DO_TIME_SYNC, 0, 0)) _com_issue_error(E_FAIL);
        return S_OK;
    } catch (...) {
        CBasicError error = CBasicError::FromCurrentException("CComSetTime::Execute");
        error.AddToList();
        return error.GetHResult();
    }
}

HRESULT CComSetTime::SetServer(BSTR bstrServer)
{
    const std::string strServer =
        bstrServer ? dcs::WideToAnsi(std::u16string_view(bstrServer, ::SysStringLen(bstrServer))) : std::string();
    std::lock_guard<std::mutex> guard(m_spState->lock);
    m_spState->strServer = strServer;
    // Restarts the interval, so Execute asks for the next check when more than 20 s have passed
    // from here.
    m_spState->tLastTrigger = COleDateTime::GetCurrentTime();
    return S_OK;
}

long CComSetTime::GetChecksDone() const
{
    return m_spState->lChecks.load();
}

int CComSetTime::GetAddressing() const
{
    return m_spState->nAddressingSeen.load();
}

int CComSetTime::GetDeviationCount() const
{
    return m_spState->nDeviationSeen.load();
}
