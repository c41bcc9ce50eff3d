// The desktop window list: the visible top-level windows with a title of every process of this
// user, for EnumWindows and for messages to windows of other processes.
//
// The user-interface layer publishes each such window of its process here (Publish, Update,
// Withdraw). A published window gets a desktop handle, an odd number in 0x10001..0x7FFFFFFF
// (never a message-only window's handle, which is even, nor a user-interface window's address),
// and an entry "wnd-<handle in hex>" in the per-user runtime directory (RuntimeDirectoryPath,
// LocalSocket.h) holding its process id, the process's run, its creation stamp, class name and
// title. The entry goes when the window is withdrawn or its process ends normally; entries of
// processes that died are skipped by readers and removed (with their sockets) when a process
// starts publishing, as the class entries of COM are.
//
// A process that publishes listens on "wnd-<pid>.sock" there. PostMessage to a window of
// another process goes over that socket, checked both ways to be the same user and, on the
// sending side, to be the process the entry names. Only WM_QUIT, WM_CLOSE and WM_DESTROY with
// both parameters 0 travel; anything else is refused (ERROR_ACCESS_DENIED) and never sent.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

using WNDENUMPROC = BOOL (*)(HWND hwnd, LPARAM lParam);

// Calls lpEnumFunc for every window of the desktop list, in creation order, until it answers
// FALSE. FALSE when the list cannot be read (the runtime directory is refused).
BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
// Title / class name of a window of the desktop list: at most nMaxCount - 1 bytes (never
// splitting a UTF-8 sequence) and a zero; the bytes copied. 0 with ERROR_INVALID_WINDOW_HANDLE
// for a handle the list does not hold. Inside EnumWindows they answer from the enumeration's
// reading of the list.
int GetDesktopWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
inline int GetClassName(HWND hWnd, LPSTR lpClassName, int nMaxCount)
{
    return GetClassNameA(hWnd, lpClassName, nMaxCount);
}
// There is no foreground to take here: TRUE for a window of the desktop list (of any process)
// or a live window of this process, which is all a caller can observe.
BOOL SetForegroundWindow(HWND hWnd);

namespace dcs::win::desktop
{

// What the user-interface layer does with a message that came for one of its windows; called
// on the list's listening thread (hand it to the window's own thread).
using Delivery = std::function<void(UINT msg)>;

// Publishes a window; its desktop handle, or nullptr when the list cannot be written.
HWND Publish(const std::string& title, const std::string& className, Delivery deliver);
// New title or class name of a published window; false when it is not published.
bool Update(HWND hDesktop, const std::string& title, const std::string& className);
// Removes the window from the list (nothing for a handle that is not published).
void Withdraw(HWND hDesktop);

struct Entry {
    HWND hwnd = nullptr;
    DWORD pid = 0;
    std::string title;
    std::string className;
};
// The windows of live processes, in creation order; garbled entries are skipped.
std::vector<Entry> List();
// The entry of a desktop handle; false when the list holds none (or its process is gone).
bool Find(HWND hWnd, Entry& entry);
// True for a value in the range of desktop handles.
bool IsDesktopHandle(HWND hWnd);
// PostMessage to a window of the list (this process's or another's); the rules above.
BOOL Post(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The bytes of an entry read as the list reads them (pid, title and class name); false for
// anything garbled, whose numbers are then never used.
bool ParseEntry(std::string_view bytes, Entry& entry);

} // namespace dcs::win::desktop
