// The platform calls that the interface modules' own code makes beyond those of the support
// servers (support/common/HostCalls.cpp). A program that loads the modules carries this object
// (dcs_module_host), so that it holds and exports every one of them.
#include "platform/com/Com.h"
#include "platform/dde/Ddeml.h"
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Profile.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

namespace
{

template <class F> const void* Address(F* f)
{
    return reinterpret_cast<const void*>(f);
}

} // namespace

// External, so that the table and what it names stay in the program.
extern const void* const g_dcsModuleHostCalls[];
const void* const g_dcsModuleHostCalls[] = {
    // threads, messages, timers
    Address(&TranslateMessage),
    Address(&SetTimer),
    Address(&KillTimer),
    Address(&CloseHandle),
    Address(&WaitForSingleObject),
    Address(&GetPrivateProfileIntA),
    Address(&OleRun),
    Address(&CoInitializeEx),
    Address(&CoUninitialize),
    // DDE
    Address(&DdeInitialize),
    Address(&DdeUninitialize),
    Address(&DdeNameService),
    Address(&DdeCreateStringHandleA),
    Address(&DdeFreeStringHandle),
    Address(&DdeQueryStringA),
    Address(&DdeCreateDataHandle),
    Address(&DdeGetData),
    Address(&DdePostAdvise),
    Address(&DdeCmpStringHandles),
    Address(&DdeAccessData),
    Address(&DdeUnaccessData),
    Address(&DdeFreeDataHandle),
    Address(&DdeKeepStringHandle),
    Address(&DdeGetLastError),
};
