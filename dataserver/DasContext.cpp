#include "dataserver/DasContext.h"

#include "platform/win/Messages.h"

namespace
{
// Asks the main window to repaint its status page.
constexpr UINT WM_MAIN_REPAINT_STATUS = 0x0400 + 7;
} // namespace

tagDasContext& GetDasContext() noexcept
{
    static tagDasContext s_context;
    return s_context;
}

void RepaintStatusPage() noexcept
{
    const HWND hWnd = GetDasContext().hMainWnd.load();
    if (hWnd != nullptr) ::PostMessage(hWnd, WM_MAIN_REPAINT_STATUS, 0, 0);
}
