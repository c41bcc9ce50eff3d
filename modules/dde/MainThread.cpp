/*
 * Runs the DDE server's thread and collects, stage by stage on a timer, the servers and topics
 * known to the data server. MainThread creates the CDde and then stays in the message loop, which
 * also delivers the timer calls, so the stages never run beside a DDE callback. m_Servers is read
 * from other threads too: it is touched under m_lock, and the lock is not held during calls to the
 * data server. s_pThis lets the static timer routine find the object.
 */
#include "modules/dde/MainThread.h"

#include "foundation/StdText.h"
#include "modules/dde/VBDataObj.h"
#include "modules/framework/ModuleSettings.h"
#include "platform/base/Text.h"
#include "platform/win/Messages.h"
#include "platform/win/Timers.h"

#include <atomic>

namespace
{

std::atomic<CMainThread*> s_pThis{nullptr};

const char* const kDdeTexts[] = {"\tErrors,0-19",    "\tBasicError,0-26", "\nText",         "IDS_EXIT",    "IDS_OK",
                                 "IDS_TOPICS_TITLE", "IDS_LINKS_TITLE",   "IDS_MAIN_TITLE", "IDS_ROW_COL", nullptr};

constexpr UINT kTimerPeriod = 3000;
constexpr DWORD kTimerGuard = 500;
constexpr long kSystemTimeOut = 100;
constexpr long kTopicsTimeOut = 2000;

std::string CellText(const C2DimSafeArray& array, LONG lRow, LONG lCol)
{
    _variant_t cell;
    array.GetValue(lRow, lCol, &cell);
    std::string text;
    VariantToString(cell, text);
    return dcs::base::Upper(text);
}

} // namespace

CMainThread::CMainThread() : CModuleThread("ZDde main")
{
    const tagModuleSettings& s = ModuleSettings();
    m_Settings.lTimeOut = s.lTimeOut;
    m_Settings.nErrorChar = s.nErrorChar;
    m_Settings.cDelimiter = s.cDelimiter;
    m_Settings.strVersion = ::GetVersionInfo("\\StringFileInfo\\?\\ProductVersion");
    s_pThis = this;
}

CMainThread::~CMainThread()
{
    // The wait comes before the teardown because the thread's loop works on m_pDde and the server
    // list.
    WaitForEnd(10);
    CMainThread* self = this;
    // Clears the pointer only while it still names this object, so one registered later stays in
    // place.
    s_pThis.compare_exchange_strong(self, nullptr);
    // CDde holds this object as its host by reference, so it is destroyed while the host is still
    // whole.
    m_pDde.reset();
    std::lock_guard<std::mutex> lock(m_lock);
    m_Servers.clear();
}

CMainThread* CMainThread::GetThis() noexcept
{
    return s_pThis.load();
}

bool CMainThread::RequestStop()
{
    Post(WM_DDE_SHUTDOWN, 0, 0);
    return true;
}

void CMainThread::MainThread()
{
    const char* fn = "CMainThread::MainThread";
    try {
        CStdText::CheckForMissingText(kDdeTexts);
        // A timer without a window belongs to the thread that sets it, so this must run on the
        // thread that later runs the loop.
        SetServerListTimer();
        m_pDde = std::make_unique<CDde>(*this);
        m_pDde->Init("ZARVO");
        ModuleState() = ITF_RUN;
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    } catch (...) {
        ReportModuleError(CBasicError::FromCurrentException(fn));
        ModuleState() = ITF_ERROR;
    }
    // Starting from ITF_ERROR skips the loop when there is no module object to ask, and a failed
    // start above skips it through the reported state; the timer is killed either way.
    tagItfSTATE state = ITF_ERROR;
    if (CZarvoExtItf* itf = CZarvoExtItf::GetThis()) itf->GetState(&state);
    if (state != ITF_ERROR && m_pDde) RunDdeMessageLoop(*m_pDde, *this, [] { ModuleState() = ITF_ERROR; });
    if (m_uTimer) {
        KillTimer(nullptr, m_uTimer);
        m_uTimer = 0;
    }
}

void CMainThread::SetServerListTimer()
{
    m_uTimer = SetTimer(nullptr, 0, kTimerPeriod, TimerProc);
}

void CMainThread::TimerProc(HWND, UINT, UINT_PTR, DWORD)
{
    if (CMainThread* self = s_pThis.load()) self->OnServerListTimer(GetTickCount());
}

void CMainThread::OnServerListTimer(DWORD dwNow)
{
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000200
    // it is 0x300, 768 ms, so the call is handled.
    if (static_cast<DWORD>(dwNow - m_dwLastTick) <= kTimerGuard) return;
    m_dwLastTick = dwNow;
    StdVBObj vb;
    switch (m_nStage) {
    // A stage advances only on success; after a false result or a thrown error the next timer call
    // repeats it.
    case 0:
        if (ReadServerList(vb)) m_nStage = 1;
        break;
    case 1:
        if (CheckTopics(vb)) m_nStage = 2;
        break;
    default:
        if (m_uTimer) KillTimer(nullptr, m_uTimer);
        m_uTimer = 0;
        break;
    }
}

bool CMainThread::ReadServerList(CBasicVBInterface& vb)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_Servers.clear();
    }
    try {
        _variant_t result;
        vb.GetData("SYSTEM!SERVERS", &result, kSystemTimeOut, false);
        const C2DimSafeArray array(result);
        for (LONG row = 0; row < array.GetRows(); ++row) {
            tagDdeServerInfo entry;
            entry.strName = CellText(array, row, 0);
            // Locked row by row, so a copy taken meanwhile may hold just the first servers. Rows
            // read before an error stay until the next attempt clears the list.
            std::lock_guard<std::mutex> lock(m_lock);
            m_Servers.push_back(std::move(entry));
        }
        return true;
    } catch (const CBasicError& e) {
        ReportModuleError(CAppError(e));
    } catch (const _com_error& e) {
        ReportModuleError(CAppError(e, nullptr, "CMainThread::ReadServerList"));
    }
    return false;
}

bool CMainThread::CheckTopics(CBasicVBInterface& vb)
{
    bool allHaveTopics = true;
    for (std::size_t i = 0;; ++i) {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (i >= m_Servers.size()) break;
            if (!m_Servers[i].topics.empty()) continue;
            name = m_Servers[i].strName;
        }
        // Stays false even if the topics arrive below: with one server lacking topics, this pass
        // fills them and returns false, and the next finds nothing to do and returns true.
        allHaveTopics = false;
        _variant_t result;
        vb.GetData("SYSTEM!" + name, &result, kSystemTimeOut, false);
        const C2DimSafeArray array(result);
        _variant_t cell;
        array.GetValue(0, array.GetCols() > 1 ? 1 : 0, &cell);
        _variant_t connected;
        if (FAILED(VariantChangeType(&connected, &cell, 0, VT_BOOL))) _com_issue_error(DISP_E_TYPEMISMATCH);
        // A server that is not connected keeps its empty list and is therefore asked again on the
        // next pass.
        if (connected.boolVal) GetServerTopics(vb, i);
    }
    return allHaveTopics;
}

// Reports its errors instead of throwing them, so that one failing server does not keep
// CheckTopics from the servers after it.
void CMainThread::GetServerTopics(CBasicVBInterface& vb, std::size_t nServer)
{
    try {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (nServer >= m_Servers.size()) return;
            name = m_Servers[nServer].strName;
        }
        _variant_t result;
        vb.GetData(name + ".DCS!topics", &result, kTopicsTimeOut, false);
        if (result.vt == VT_EMPTY) return;
        const C2DimSafeArray array(result);
        if (array.GetCols() != 1) return;
        for (LONG row = 0; row < array.GetRows(); ++row) {
            std::string topic = CellText(array, row, 0);
            std::lock_guard<std::mutex> lock(m_lock);
            // Reuses the index checked above, which relies on the list not being shortened in
            // between.
            m_Servers[nServer].topics.push_back(std::move(topic));
        }
    } catch (const CBasicError& e) {
        ReportModuleError(CAppError(e));
    } catch (const _com_error& e) {
        ReportModuleError(CAppError(e, nullptr, "CMainThread::GetServerTopics"));
    }
}

std::unique_ptr<IDdeDataObject> CMainThread::CreateDataObject(std::function<void()> onEvent)
{
    return std::make_unique<CVBDataObj>(std::move(onEvent));
}

void CMainThread::ReportError(const CBasicError& error)
{
    ReportModuleError(error);
}

void CMainThread::GetCopyOfServerInfo(std::vector<tagDdeServerInfo>& list)
{
    std::lock_guard<std::mutex> lock(m_lock);
    list = m_Servers;
}

void CMainThread::CopyServerInfo(std::vector<tagDdeServerInfo>& list)
{
    // Without a main thread object the caller's list is left as it was.
    if (CMainThread* self = s_pThis.load()) self->GetCopyOfServerInfo(list);
}

BOOL CMainThread::PostToMainThread(UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    return Post(nMsg, wParam, lParam);
}
