/*
 * Passes text and caption to the platform's MessageBox, with no owner window.
 */
#include "dataserver/DasMessageBox.h"

#include "platform/ui/MessageBox.h"

namespace dcs::das
{
void ShowErrorBox(const char* pszText, const char* pszCaption)
{
    ::MessageBox(nullptr, pszText, pszCaption, MB_OK | MB_ICONERROR);
}
} // namespace dcs::das
