// A program's pump of its thread's queue, for a loop that is not the thread's own (a view's
// timer): the queued messages dispatched without waiting.
#pragma once

namespace dcs::win
{

// Dispatches the calling thread's queued messages without waiting. False when WM_QUIT came
// (its exit code in *pExitCode): the caller ends its loop.
bool PumpQueuedMessages(int* pExitCode = nullptr);

} // namespace dcs::win
