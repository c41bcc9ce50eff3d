// Thread message queues, message-only windows and timers with Windows semantics.
//
// A thread's queue is created by its first call of a message function (GetMessage,
// PeekMessage, PostQuitMessage, SetTimer, creating a window, posting or sending to itself);
// posting to a thread without a queue fails with ERROR_INVALID_THREAD_ID, as does posting to a
// thread that has ended (its queue and whatever it held are gone).
//
// Retrieval order, as on Windows: messages sent from other threads (SendMessage, thread calls)
// are run inside GetMessage/PeekMessage and never returned; then posted messages in the order
// they were posted; then WM_QUIT from PostQuitMessage; then WM_TIMER for a timer that is due.
// WM_TIMER is made when the queue is read, so a timer never has two pending: a late reader
// gets one WM_TIMER and the timer's next period.
//
// A "window" here is a lightweight object with a window procedure, owned by the thread that
// created it: posted and sent messages for it go through its owner's queue, and
// DispatchMessage calls its procedure.
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/win/ForeignWindows.h"

#include <functional>
#include <string>

struct POINT {
    LONG x = 0;
    LONG y = 0;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

using WNDPROC = LRESULT (*)(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND hwnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_ALLEVENTS = 0x04BF;
constexpr DWORD QS_ALLINPUT = 0x04FF;
constexpr DWORD MWMO_WAITALL = 0x0001;
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_USERDATA = -21;

// Filter value for GetMessage/PeekMessage: only messages posted to the thread (hwnd NULL).
inline HWND const HWND_THREAD_ONLY = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// Posts to a thread's queue. FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue
// or has ended; ERROR_NOT_ENOUGH_QUOTA when its queue already holds a million messages.
BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Waits for a message (filters as on Windows: hWnd NULL any, (HWND)-1 thread messages only,
// a window its messages; a range of 0,0 means all; WM_QUIT passes every filter). Returns 0 for
// WM_QUIT, -1 for a bad window filter, otherwise nonzero.
BOOL GetMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Like GetMessage without waiting: TRUE when a message was found (removed with PM_REMOVE).
BOOL PeekMessage(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Makes the calling thread's queue answer WM_QUIT (wParam nExitCode) once no posted message is
// left before it.
void PostQuitMessage(int nExitCode);
// Waits until the calling thread's queue holds a message.
BOOL WaitMessage();
// Nothing to translate here (no keyboard input); FALSE.
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the window procedure of the message's window (or a timer's TIMERPROC for WM_TIMER);
// 0 for thread messages and for windows that are gone or belong to another thread.
LRESULT DispatchMessage(const MSG* lpMsg);

// Window messages. hWnd NULL posts to the calling thread. A window of the desktop's window list
// (Desktop.h), of this or another process, takes only WM_QUIT, WM_CLOSE and WM_DESTROY with both
// parameters 0 (anything else: ERROR_ACCESS_DENIED).
BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure on the owner's thread and returns its result; from another thread
// it waits for the owner to read its queue (serving messages sent to the caller meanwhile).
// 0 with ERROR_INVALID_WINDOW_HANDLE for a bad window or an owner that ended.
LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Default handling: WM_CLOSE destroys the window; everything else answers 0.
LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// A live window of this process, or a window the desktop's window list holds.
BOOL IsWindow(HWND hWnd);
// Only the owner thread destroys a window: WM_DESTROY and WM_NCDESTROY go to its procedure,
// then it and its timers are gone.
BOOL DestroyWindow(HWND hWnd);
// The owner thread's id (0 for a bad window); *lpdwProcessId gets the process id.
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);
LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR dwNewLong);

// A timer of the calling thread (hWnd NULL: WM_TIMER with hwnd NULL and wParam the returned id;
// an existing id of this thread is replaced) or of a window (id nIDEvent). uElapse is clamped
// to [USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM]. With lpTimerFunc, DispatchMessage of the
// WM_TIMER calls it. 0 on failure.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Waits for the objects or for input in the calling thread's queue (dwWakeMask: QS_* bits);
// input gives WAIT_OBJECT_0 + nCount. Any input present counts, not only new input; with
// fWaitAll, input ends the wait as well as all objects being signalled.
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags);

inline BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return PostThreadMessage(idThread, Msg, wParam, lParam);
}
inline BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMin, UINT wMax)
{
    return GetMessage(lpMsg, hWnd, wMin, wMax);
}
inline BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMin, UINT wMax, UINT wRemove)
{
    return PeekMessage(lpMsg, hWnd, wMin, wMax, wRemove);
}
inline LRESULT DispatchMessageA(const MSG* lpMsg)
{
    return DispatchMessage(lpMsg);
}
inline BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return PostMessage(hWnd, Msg, wParam, lParam);
}
inline LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return SendMessage(hWnd, Msg, wParam, lParam);
}

namespace dcs::win
{

// Creates a window owned by the calling thread (creating its queue). The procedure receives
// WM_CREATE (lParam 0) at once; when it answers -1 the window is not created (NULL).
HWND CreateMessageWindow(WNDPROC proc, const std::string& name = {}, LONG_PTR userData = 0);

// A layer's own thread message: DispatchMessage of a message with no window and this number
// calls handler(wParam, lParam) and returns its result. One handler per number (a later one
// replaces it; nullptr removes it); at most 16 numbers. false for WM_NULL or a full table.
using ThreadMessageHandler = LRESULT (*)(WPARAM wParam, LPARAM lParam);
bool SetThreadMessageHandler(UINT message, ThreadMessageHandler handler);

// Creates the calling thread's message queue if it has none; false only while the thread ends.
bool EnsureMessageQueue();
// True when the thread is alive and has a message queue.
bool HasMessageQueue(DWORD threadId);

// Runs fn on the thread threadId: inside its next GetMessage/PeekMessage/WaitMessage (like a
// sent message), or at once when threadId is the calling thread. The caller waits, serving
// messages and calls sent to itself meanwhile, so two threads calling each other do not
// deadlock. false (ERROR_INVALID_THREAD_ID) when the thread has no queue, or ended before fn
// ran. Exceptions must not leave fn.
bool SendThreadCall(DWORD threadId, std::function<void()> fn);
// Queues fn for the thread threadId without waiting (run as SendThreadCall would).
bool PostThreadCall(DWORD threadId, std::function<void()> fn);
// Runs the messages and calls sent to the calling thread that wait in its queue, and nothing
// else (posted messages and timers stay).
void RunSentToThisThread();

} // namespace dcs::win
