/*
 * Passes each dialog request to the installed sink or, when that is empty, to the screen's
 * callback; with neither, the request counts as cancelled.
 */
#include "platform/ui/CommonDialog.h"

#include <mutex>

namespace dcs::ui
{

namespace
{

struct CommonDialogState {
    std::mutex lock;
    CommonDialogSink sink;
    CommonDialogSink screen;
};

CommonDialogState& DialogState()
{
    static CommonDialogState s;
    return s;
}

} // namespace

CommonDialogSink SetCommonDialogSink(CommonDialogSink sink)
{
    CommonDialogState& s = DialogState();
    std::lock_guard<std::mutex> guard(s.lock);
    CommonDialogSink previous = std::move(s.sink);
    s.sink = std::move(sink);
    return previous;
}

void SetScreenCommonDialog(CommonDialogSink show)
{
    CommonDialogState& s = DialogState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.screen = std::move(show);
}

std::optional<CommonDialogAnswer> ShowCommonDialog(const CommonDialogRequest& request)
{
    CommonDialogSink sink;
    {
        CommonDialogState& s = DialogState();
        std::lock_guard<std::mutex> guard(s.lock);
        // Copied under the lock but called after it is released, so a sink may open another dialog
        // or replace itself without deadlocking on the mutex.
        sink = s.sink ? s.sink : s.screen;
    }
    if (!sink) return std::nullopt;
    return sink(request);
}

} // namespace dcs::ui
