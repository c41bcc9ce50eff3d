// Windows Sockets start and end of the service program, and its start-up message box (kept
// apart from the thread-message headers).
#include "platform/net/WinSock.h"
#include "platform/ui/WinUser.h"

bool StartDcsSockets()
{
    WSADATA wsa{};
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
}

void StopDcsSockets()
{
    ::WSACleanup();
}

void ShowDcsStartMessage(const char* pszText, const char* pszCaption)
{
    ::MessageBox(nullptr, pszText, pszCaption, MB_OK);
}
