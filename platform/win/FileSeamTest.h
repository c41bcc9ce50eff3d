// Fault injection for the file seam (FileSeam.h), for tests only: no production code includes
// this header, and nothing outside a test program calls these functions, so no file or
// environment variable of a production run can reach the hook.
//
// The operations counted are every Write, WriteAt, Truncate, Sync, SyncParent, Rename and
// CreateBeside of the seam, in all threads, including those the seam's own helpers make
// (ReplaceFile, BesideWriter, CommitBeside, LineAppender).
#pragma once

#include <cerrno>

namespace dcs::win::seam::test
{

// Makes the nth operation from now fail with err (1 = the next one) and restarts the count; 0
// only restarts the count. A failing write first writes the first half of its bytes (a torn
// write), a failing CreateBeside creates nothing, a failing sync or rename does nothing.
void FailOperation(unsigned long n, int err = EIO);
// Operations counted since the last FailOperation.
unsigned long OperationCount();
// Whether the fault set by FailOperation has happened.
bool FaultHappened();

} // namespace dcs::win::seam::test
