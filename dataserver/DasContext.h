// What the parts of the data server read of the program: the settings of ZDas.ini, the
// client name, the start time and the main window. The application object (CZDasApp) fills it
// during start-up, before any worker thread or class object exists; it is read without a lock
// afterwards.
#pragma once

#include "dataserver/DasConfig.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/WinTypes.h"

#include <atomic>
#include <string>

// Messages of the data server's threads and main window.
constexpr UINT WM_NETOBJ_TIMER = 0x0113;           // 275, the one-second tick of a connection thread
constexpr UINT WM_NETOBJ_DISCONNECT = 0x0400 + 2;  // 1026
constexpr UINT WM_NETOBJ_NEW_REQUEST = 0x0400 + 3; // 1027, wParam = request id
constexpr UINT WM_MAIN_NEW_DATA = 0x0400 + 4;      // 1028, wParam = request id
constexpr UINT WM_NETOBJ_UPDATE_LINK = 0x0400 + 5; // 1029, wParam = request id
constexpr UINT WM_MAIN_NET_STATUS = 0x0400 + 6;    // 1030, wParam = request id

struct tagDasContext {
    tagDasSettings settings;
    // Computer name, "|", user name.
    std::string strClientName;
    // ZDas.ini beside the program.
    std::string strIniPath;
    // Local time at which the start-up began (0: not started).
    COleDateTime tStartTime;
    // The main window (null while there is none); messages 1028 and 1030 go there.
    std::atomic<HWND> hMainWnd{nullptr};
};

// The one context of the process.
tagDasContext& GetDasContext() noexcept;
// Asks the main window to repaint its status page (nothing without a main window).
void RepaintStatusPage() noexcept;
