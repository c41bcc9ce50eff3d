// The data server's message boxes (their own unit: the window layer's box and the thread
// message layer declare the same point type).
#pragma once

namespace dcs::das
{
// An error box with an OK button; answers when it is closed (headless: written to stderr).
void ShowErrorBox(const char* pszText, const char* pszCaption);
} // namespace dcs::das
