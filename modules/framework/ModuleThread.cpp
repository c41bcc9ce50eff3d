/*
 * Runs MainThread on a thread of its own. Start fills the handle and the thread id, Post addresses
 * the thread by that id, and WaitForEnd clears both once the thread has ended, after which Start
 * can create another.
 */
#include "modules/framework/ModuleThread.h"

#include "platform/com/Com.h"
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

CModuleThread::~CModuleThread()
{
    if (m_hThread && WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0) CloseHandle(m_hThread);
}

void CModuleThread::Start()
{
    if (m_hThread) return;
    const HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_hThread = dcs::win::StartThread(
        m_strName,
        [this, hReady]() -> DWORD {
            MSG msg;
            PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE); // the queue exists from here on
            SetEvent(hReady);
            CoInitializeEx(nullptr, 0);
            MainThread();
            CoUninitialize();
            return 0;
        },
        &m_dwThreadId);
    if (m_hThread) WaitForSingleObject(hReady, 10000);
    CloseHandle(hReady);
}

bool CModuleThread::WaitForEnd(DWORD dwTimeOut)
{
    if (!m_hThread) return true;
    // On a time-out the handle and the id stay set, so the caller can wait again and Post still
    // has its target.
    if (WaitForSingleObject(m_hThread, dwTimeOut) != WAIT_OBJECT_0) return false;
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId = 0;
    return true;
}

BOOL CModuleThread::Post(UINT nMsg, WPARAM wParam, LPARAM lParam) const
{
    const DWORD id = m_dwThreadId;
    return id ? PostThreadMessage(id, nMsg, wParam, lParam) : FALSE;
}
