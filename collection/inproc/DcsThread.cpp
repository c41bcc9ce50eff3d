/*
 * Runs the in-process service on two threads. The service thread's InitThread starts a window
 * thread that creates the dialog, waits until it signals ready, then opens Winsock and, if the
 * program state is still PROGSTATE_INIT, checks the texts and starts the core. FinishThread takes
 * this down again, the core before the window thread and Winsock. The threads share the ready
 * event, the dialog behind GetMainDlgLock, and the module's program state. A failed start is put
 * in the error list and shown as PROGSTATE_STOPPED; the exception does not leave InitThread.
 */
#include "collection/inproc/DcsThread.h"

#include "collection/core/CoreTiming.h"
#include "collection/core/CoreTrace.h"
#include "collection/core/Dcs.h"
#include "collection/core/Ini.h"
#include "collection/core/NetObj.h"
#include "collection/core/ProcessInterfaces.h"
#include "collection/core/ServerRequestList.h"
#include "collection/inproc/InprocRules.h"
#include "collection/inproc/MainDlg.h"
#include "foundation/StdText.h"
#include "platform/com/Com.h"
#include "platform/net/WinSock.h"
#include "platform/win/Handle.h"
#include "platform/win/SystemTime.h"
#include "platform/win/Threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Read once when InitThread begins its wait, so a change affects later starts and not a wait
// already running.
std::atomic<DWORD> g_dwWindowReadyWait{CDcsThread::WINDOW_READY_WAIT_MS};

// The keys the text file must hold (checked before the core starts).
std::vector<std::string> RequiredTexts()
{
    // The order of this list matters. An entry with a leading newline names a section, and the
    // plain keys after it carry no section of their own: add("Buttons", {"IDOK", ...}) appends
    // "\nButtons", then "IDOK" and so on. A key put under the wrong add call is therefore listed
    // under the wrong section.
    std::vector<std::string> keys{"\tErrors,0-62", "\tBasicError,0-26"};
    auto add = [&keys](const char* pszSection, std::initializer_list<const char*> list) {
        keys.push_back(std::string("\n") + pszSection);
        for (const char* pszKey : list)
            keys.emplace_back(pszKey);
    };
    add("Buttons", {"IDOK", "IDS_LISTBOX_CLEAR_ERRORS", "BT_CREATE_LOG_FILE"});
    // The program-status frame's key is checked without the trailing blank it once had.
    add("Dialog", {"IDC_F_PRG_STATUS", "IDC_L_RUN_MODE", "IDC_L_ERRORS", "IDC_F_SHIFT_INFO", "IDC_L_SHIFT_ACTIVE",
                   "IDC_L_SHIFT_CHAR", "IDC_L_SHIFT_BEGIN", "IDC_L_SHIFT_END", "IDC_F_CLIENT_INFO", "IDC_L_CLIENTS",
                   "IDC_L_REQUESTS"});
    add("Menus", {"0", "1", "0_0", "0_1", "0_2", "0_0_h", "0_1_h", "0_2_h", "1_0", "1_0_h"});
    add("Text", {"IDS_VERSION",
                 "IDS_FERROR_TXT",
                 "IDS_CANT_CLOSE",
                 "IDS_REQUEST_MODE_VAL_NAME",
                 "IDS_REQUEST_MODE_LONG_STR",
                 "IDS_REQUEST_STATE_LONG_STR",
                 "IDS_REQUEST_MODE_SHORT_STR",
                 "IDS_SERVER_USER",
                 "IDS_ERROR_HIST_HEADER",
                 "IDS_ERROR_HIST_TITLE",
                 "IDS_LOCATION_STRING",
                 "IDS_MA_TR",
                 "IDS_RW_POINTER",
                 "IDS_DIFF_TIME",
                 "IDS_VAR_NAME_IDX",
                 "IDS_VAR_NAME",
                 "IDS_CELL_REF",
                 "IDS_FILE_NAME",
                 "IDS_ROW_COL",
                 "IDS_FILE_REF",
                 "IDS_DIR_NAMES",
                 "IDS_FILE_COPY",
                 "IDS_APP_EMPTY",
                 "IDS_APP_INIT",
                 "IDS_APP_RUN",
                 "IDS_APP_EXIT",
                 "IDS_APP_STOPED",
                 "IDS_ACTIVE_PASSIVE",
                 "IDS_CLIENT_HEADER",
                 "IDS_CLIENT_TITLE",
                 "IDS_REQUEST_HEADER",
                 "IDS_REQUEST_TITLE",
                 "IDS_REQUEST_STATE_SHORT_STR",
                 "IDS_SAVE_TO_LOG",
                 "IDS_CFG_DCS",
                 "IDS_TREND_NO",
                 "IDS_INI_ENTRY"});
    return keys;
}

} // namespace

CDcs* GetInprocCoreObject() noexcept
{
    return GetServiceCoreObject();
}

void CDcsThread::SetWindowReadyWait(DWORD dwMilliseconds) noexcept
{
    g_dwWindowReadyWait.store(dwMilliseconds);
}

// The ready event is auto-reset and starts unsignalled. It is held by a shared_ptr because the
// window thread keeps a copy: a thread that becomes ready after InitThread gave up, or after this
// object is gone, still sets a valid handle.
CDcsThread::CDcsThread()
    : CServiceThread(kInprocServiceThreadRules, true), CSingleObject<CDcsThread>("CDcsThread"),
      m_spWindowReady(::CreateEvent(nullptr, FALSE, FALSE, nullptr), [](void* h) {
          // A shared_ptr built with a deleter calls it even for a null pointer, so a failed
          // CreateEvent arrives here as null.
          if (h != nullptr) ::CloseHandle(h);
      })
{
}

CDcsThread::~CDcsThread()
{
    UnregisterEvents();
    StopTicker();
    // FinishThread leaves the handle open, so it is closed here on every path. Closing it does not
    // end the thread.
    if (m_hWindowThread != nullptr) {
        // Never freed under a running window thread: it is asked to end and, if it does not,
        // left running.
        if (m_dwWindowThreadId.load() != 0) ::PostThreadMessage(m_dwWindowThreadId.load(), WM_QUIT, 0, 0);
        // When FinishThread has already given up on the thread, m_bWindowThreadLeft is set and
        // neither the wait nor the error entry is repeated.
        if (!m_bWindowThreadLeft && !dcs::win::StopThread(m_hWindowThread, WINDOW_END_WAIT_MS))
            CAppError(0, "window thread left running", "CDcsThread::~CDcsThread").AddToList();
        ::CloseHandle(m_hWindowThread);
        m_hWindowThread = nullptr;
    }
}

void CDcsThread::ProcessEvent(const tagEventEntry&) {}

void CDcsThread::RepaintMainWindow()
{
    CZDcsApp::RepaintMainDlg();
}

// The caller keeps the returned pointer for as long as its thread runs. Though typed void, it
// still destroys a CLibraryThread when the last copy goes. The window thread holds the same kind
// of object on its stack.
std::shared_ptr<void> CDcsThread::EnterWorkerThread()
{
    return std::make_shared<zdcs::CLibraryThread>();
}

// ---------------------------------------------------------------------------------------------
// Window thread
// ---------------------------------------------------------------------------------------------

DWORD CDcsThread::_WindowThread(std::shared_ptr<void> spReady)
{
    // Declared first so that it is destroyed last, after the dialog and COM are finished.
    zdcs::CLibraryThread running;
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Stays false when the dialog could not be created. The event is then never set, so InitThread
    // waits out its full time and reports error 33, while this thread skips the message loop and
    // goes straight to the cleanup.
    bool bReady = false;
    try {
        if (!CZDcsApp::CreateMainDlg()) throw CAppError(0, nullptr, "CDcsThread::_WindowThread");
        {
            std::lock_guard<std::recursive_mutex> guard(CZDcsApp::GetMainDlgLock());
            if (CZDcsApp::GetMainDlg() == nullptr) throw CAppError(33, nullptr, "CDcsThread::_WindowThread");
        }
        ::SetEvent(spReady.get());
        bReady = true;
    } catch (CAppError& e) {
        e.AddToList();
    } catch (...) {
        CBasicError::FromCurrentException("CDcsThread::_WindowThread").AddToList();
    }
    if (bReady) {
        MSG msg;
        // GetMessage returns 0 for WM_QUIT and -1 on an error; comparing with > 0 ends the loop
        // for both.
        while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
            try {
                // A message posted to the thread has no window, and DispatchMessage would drop it,
                // so the repaint request is handled here. The dialog may already be gone, hence
                // the check under the lock.
                if (msg.hwnd == nullptr && msg.message == WM_REPAINT_MAIN_DLG) {
                    std::lock_guard<std::recursive_mutex> guard(CZDcsApp::GetMainDlgLock());
                    if (CMainDlg* pDlg = CZDcsApp::GetMainDlg()) pDlg->PumpRepaint();
                    continue;
                }
                ::TranslateMessage(&msg);
                ::DispatchMessage(&msg);
            } catch (...) {
                CBasicError::FromCurrentException("CDcsThread::_WindowThread").AddToList();
            }
        }
    }
    // Also runs after a failed start, so a partly created dialog is removed by the thread that
    // made it, before COM is closed.
    CZDcsApp::DestroyMainDlg();
    ::CoUninitialize();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Service thread
// ---------------------------------------------------------------------------------------------

void CDcsThread::InitThread()
{
    BeginServiceThread();
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    try {
        // 1. - 2. The window thread and its dialog, waited for at most 10 s.
        DWORD dwWindowId = 0;
        // The lambda captures the event and not this, so the window thread does not depend on the
        // lifetime of this object.
        m_hWindowThread = dcs::win::StartThread(
            "CDcsThread::_WindowThread", [spReady = m_spWindowReady] { return _WindowThread(spReady); }, &dwWindowId);
        if (m_hWindowThread == nullptr) throw CAppError(0, "_WindowThread", "CDcsThread::InitThread");
        // Stored before the wait: if the wait times out, FinishThread and the destructor can still
        // post WM_QUIT to the thread.
        m_dwWindowThreadId.store(dwWindowId);
        SetProcessEventsNoPauseThread(dwWindowId);
        if (::WaitForSingleObject(m_spWindowReady.get(), g_dwWindowReadyWait.load()) != WAIT_OBJECT_0)
            throw CAppError(33, "CMainDlg", "CDcsThread::InitThread");
        // 3. The dialog has no window of its own here: notices for it go to the window thread.
        SetOwner(nullptr);
        // 4.
        WSADATA wsa{};
        if (::WSAStartup(0x0102, &wsa) != 0) throw CAppError(63, "WSAStartup", "CDcsThread::InitThread");
        // A non-zero value also records that WSACleanup is owed, so a reported version of 0 is
        // replaced by the requested one.
        m_wWsaVersion = wsa.wVersion != 0 ? wsa.wVersion : 0x0102;
        // 5.
        if (mi.nProgState == PROGSTATE_INIT) {
            // SInitServer sets PROGSTATE_STOPPED when the configuration fails to load. In that
            // case the core is not started, but the window and Winsock stay up and InitThread
            // returns normally.
            CIni* pIni = CIni::GetThisPtr();
            mi.dwTraceFlags = static_cast<DWORD>(pIni->m_nDebugLevel);
            mi.nMaxLenOfErrorList = pIni->m_nMaxLenOfErrorList;
            CStdText::CheckForMissingText(RequiredTexts());
            CreateAndStartCore();
        }
        return;
    } catch (CAppError& e) {
        // The error is in the list before the state says stopped: whoever sees the state finds it.
        e.AddToList();
        mi.nProgState = PROGSTATE_STOPPED;
    } catch (...) {
        CAppError(CBasicError::FromCurrentException("CDcsThread::InitThread")).AddToList();
        mi.nProgState = PROGSTATE_STOPPED;
    }
    // Reached only after a failure, since success returns above. The window thread may be deleting
    // the dialog at this moment, so the pointer is fetched and used under the lock.
    std::lock_guard<std::recursive_mutex> guard(CZDcsApp::GetMainDlgLock());
    if (CMainDlg* pDlg = CZDcsApp::GetMainDlg()) pDlg->Hide();
}

void CDcsThread::FinishThread()
{
    _MODULE_INFO& mi = CBasicError::GetModuleInfo();
    // 1.
    CoreTrace("CDcsThread::FinishThread 1\r\n");
    // 2.
    RunFinishStep("EVT_SHUT_DOWN", [this] {
        // Delivered first, while the ticker, the core and the event list have not yet been taken
        // down by the steps below. The list may already be gone, in which case nobody is told.
        if (CEventList::GetThisPtr(false) != nullptr) DeliverShutdown();
    });
    // 3.
    mi.nProgState = PROGSTATE_SHUTDOWN;
    // 4.
    RunFinishStep("StopTimerThread", [this] { StopTicker(); });
    // 5.
    if (const DWORD dwWindow = m_dwWindowThreadId.load()) ::PostThreadMessage(dwWindow, WM_QUIT, 0, 0);
    // 6. - 7.
    FinishAndDeleteCore();
    // 8.
    RunFinishStep("g_spEventList.reset()", [] { zdcs::DeleteEventList(); });
    // 9. - 10.
    EndClientConnections(CLIENT_WAIT_RESERVE_MS);
    // 11.
    if (m_hWindowThread != nullptr) {
        // WM_QUIT was posted before the core was finished, so the window thread could end in
        // parallel and often needs little of this wait. Only after the timeout is it stopped with
        // no further wait; if that fails too, the flag keeps the dialog and spares the destructor
        // a second wait.
        if (::WaitForSingleObject(m_hWindowThread, WINDOW_END_WAIT_MS) != WAIT_OBJECT_0) {
            CoreTrace("CDcsThread::FinishThread --  Terminate Windows Thread\r\n");
            if (!dcs::win::StopThread(m_hWindowThread, 0)) {
                m_bWindowThreadLeft = true;
                CAppError(0, "_WindowThread", "CDcsThread::FinishThread").AddToList();
            }
        }
    }
    // 12. The dialog is freed here only when its thread has ended.
    if (!m_bWindowThreadLeft) {
        bool bStillSet = false;
        {
            std::lock_guard<std::recursive_mutex> guard(CZDcsApp::GetMainDlgLock());
            bStillSet = CZDcsApp::GetMainDlg() != nullptr;
        }
        // Normally the window thread has deleted the dialog on its way out. This covers a thread
        // that was stopped before it got that far.
        if (bStillSet) {
            CoreTrace("CDcsThread::FinishThread -- delete CMainDlg\r\n");
            CZDcsApp::DestroyMainDlg();
        }
    }
    // 13.
    if (m_wWsaVersion != 0) {
        ::WSACleanup();
        // Cleared so that one successful WSAStartup is matched by one WSACleanup.
        m_wWsaVersion = 0;
    }
    // 14.
    SetProcessEventsNoPauseThread(0);
    EndServiceThread();
    // Set after the teardown steps, so the state reads PROGSTATE_SHUTDOWN while they run.
    mi.nProgState = PROGSTATE_STOPPED;
    CoreTrace("CDcsThread::FinishThread 2\r\n");
}
