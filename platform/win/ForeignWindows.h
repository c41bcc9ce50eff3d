// The hand-over of window calls between the message layer and the user-interface layer.
#pragma once

#include "platform/oleaut/WinTypes.h"

namespace dcs::win
{
// Windows of another kind (the user-interface layer's) answer IsWindow and DestroyWindow for
// their own handles; the message-only windows of this layer are asked first.
struct ForeignWindowCalls {
    BOOL (*isWindow)(HWND) = nullptr;
    BOOL (*destroyWindow)(HWND) = nullptr;
};
void SetForeignWindowCalls(const ForeignWindowCalls& calls);
} // namespace dcs::win
