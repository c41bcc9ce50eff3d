/*
 * Posts thread messages after a delay from a helper thread, and runs outside programs to their
 * end. PostMessageDelayed puts each request with its due tick into a heap record and sends its
 * address to the helper's message queue; _PostMessageThread takes the records one by one, frees
 * each, sleeps until it is due and posts the message. Object and thread share a _THREAD_STATE
 * through a shared_ptr, whose drop flag cuts the waiting short when the object goes. StartPrg uses
 * none of this and reports its failures as CAppErr exceptions.
 */
#include "parameter/module/ZarvoLib.h"

#include "foundation/ThreadWrapper.h"
#include "parameter/module/AppErr.h"
#include "parameter/module/ZphApp.h"
#include "platform/com/Com.h"
#include "platform/win/Process.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace dcs::zph
{

namespace
{

constexpr UINT kMsgDelayed = WM_USER + 1;
// The post thread checks the tick count (and whether it is to end) at least this often while a
// record waits for its time, so that it follows a clock that is set or advanced.
constexpr DWORD kWaitSliceMs = 10;

} // namespace

// What the post thread shares with its object; it outlives the object when the thread does
// not end in time.
struct CZarvoLib::_THREAD_STATE {
    HANDLE hStartEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> bDrop{false};
    ~_THREAD_STATE()
    {
        if (hStartEvent) ::CloseHandle(hStartEvent);
    }
};

CZarvoLib::CZarvoLib() : m_pState(std::make_shared<_THREAD_STATE>()) {}

CZarvoLib::~CZarvoLib()
{
    if (m_hThread == nullptr) return;
    // The flag is needed besides WM_QUIT: a thread that waits for a due time checks bDrop after
    // each slice but does not read its queue, so WM_QUIT alone would be seen only after the
    // records before it.
    m_pState->bDrop = true;
    ::PostThreadMessage(m_dwThreadId, WM_QUIT, 0, 0);
    ::WaitForSingleObject(m_hThread, 200);
    ::CloseHandle(m_hThread);
}

void CZarvoLib::PostMessageDelayed(DWORD dwThreadId, UINT message, WPARAM wParam, LPARAM lParam, DWORD dwDelayMs)
{
    auto* pData = new _MSG_DATA{true, dwThreadId, message, wParam, lParam, ::GetTickCount() + dwDelayMs};
    if (m_hThread == nullptr) {
        // The thread gets a shared_ptr of its own on the heap, so the state stays alive even if
        // the object is destroyed before the thread reads its argument.
        auto* pArg = new std::shared_ptr<_THREAD_STATE>(m_pState);
        unsigned nThreadId = 0;
        m_hThread =
            reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, &CZarvoLib::_PostMessageThread, pArg, 0, &nThreadId));
        if (m_hThread == nullptr) {
            delete pArg;
            delete pData;
            return;
        }
        m_dwThreadId = nThreadId;
        ::WaitForSingleObject(m_pState->hStartEvent, 1000);
    }
    // On success the record belongs to the thread; when the post fails, as after the thread has
    // ended, it is freed here.
    if (!::PostThreadMessage(m_dwThreadId, kMsgDelayed, 0, reinterpret_cast<LPARAM>(pData))) delete pData;
}

void CZarvoLib::Stop()
{
    // m_hThread stays set, so a later PostMessageDelayed starts no new thread.
    if (m_hThread != nullptr) ::PostThreadMessage(m_dwThreadId, WM_QUIT, 0, 0);
}

unsigned CZarvoLib::_PostMessageThread(void* pArg)
{
    const std::shared_ptr<_THREAD_STATE> pState = *static_cast<std::shared_ptr<_THREAD_STATE>*>(pArg);
    delete static_cast<std::shared_ptr<_THREAD_STATE>*>(pArg);
    const HRESULT hrCom = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SetThreadName(static_cast<DWORD>(-1), "ZPH::CZarvoLib::_PostMessageThread");
    // PeekMessage makes the system create this thread's message queue. Until then
    // PostThreadMessage to the thread would fail, so the start event is set only afterwards.
    MSG msg{};
    ::PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    ::SetEvent(pState->hStartEvent);

    while (!pState->bDrop && ::GetMessage(&msg, nullptr, 0, 0) > 0) {
        if (msg.message != kMsgDelayed || msg.lParam == 0) continue;
        try {
            // Copied and freed first, so that leaving the loop on bDrop leaks nothing.
            const _MSG_DATA data = *reinterpret_cast<_MSG_DATA*>(msg.lParam);
            delete reinterpret_cast<_MSG_DATA*>(msg.lParam);
            for (;;) {
                // The signed difference survives a wrap of the tick count: due 0x10 and now
                // 0xFFFFFFF0 leave 0x20, that is 32 ms, while a due time 5 ms ago gives -5 and the
                // message is posted at once.
                const LONG lLeft = static_cast<LONG>(data.dwDue - ::GetTickCount());
                if (lLeft <= 0 || pState->bDrop) break;
                ::Sleep(std::min<DWORD>(static_cast<DWORD>(lLeft), kWaitSliceMs));
            }
            if (pState->bDrop) break;
            if (data.bThreadTarget)
                ::PostThreadMessage(data.dwTarget, data.message, data.wParam, data.lParam);
            else
                ::PostMessage(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(data.dwTarget)), data.message,
                              data.wParam, data.lParam);
        } catch (...) {
        }
    }
    // Records still queued are dropped.
    while (::PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message == kMsgDelayed) delete reinterpret_cast<_MSG_DATA*>(msg.lParam);
    // Only a successful CoInitializeEx may be balanced by CoUninitialize.
    if (SUCCEEDED(hrCom)) ::CoUninitialize();
    return 0;
}

LONG StartPrg(const std::string& strCommandLine, DWORD dwTimeoutMs)
{
    STARTUPINFOA si{};
    si.cb = 68;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    // The process start may change the buffer.
    std::vector<char> buffer(strCommandLine.begin(), strCommandLine.end());
    buffer.push_back('\0');
    g_Log.Write(FormatStdText("IDS_START_PRG", "%s", strCommandLine));

    auto fail = [&strCommandLine](LONG lErrNo) {
        g_ErrLog.Write(FormatStdText("IDS_USER_ERR_EXT_PROG_FAILED", "%s", strCommandLine));
        std::string strExt;
        CStdText::FormatErrorText(lErrNo, "a", "%s", strExt, strCommandLine);
        return CAppErr(lErrNo, strExt.c_str(), "StartPrg");
    };

    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr,
                          &si, &pi))
        throw fail(ZPH_ERR_PRG_NOT_STARTED);
    if (::WaitForSingleObject(pi.hProcess, dwTimeoutMs) != WAIT_OBJECT_0) {
        // A program left running would go on acting on its unit after the command failed.
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, 5000);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        throw fail(ZPH_ERR_PRG_TIMEOUT);
    }
    DWORD dwExitCode = 0;
    ::GetExitCodeProcess(pi.hProcess, &dwExitCode);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    const LONG lExitCode = static_cast<LONG>(dwExitCode);
    g_Log.Write(FormatStdText("IDS_EXIT_CODE", "%li", lExitCode));
    return lExitCode;
}

} // namespace dcs::zph
