// The platform calls that the support servers' own code makes (beyond those of the foundation
// and the DAO layer). A program that carries this object (dcs_support_host links the support
// archives whole) holds and exports every one of them, so that the servers find them when
// they are loaded.
#include "platform/com/Com.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/win/Desktop.h"
#include "platform/win/Environment.h"
#include "platform/win/Files.h"
#include "platform/win/Handle.h"
#include "platform/win/Messages.h"
#include "platform/win/Paths.h"
#include "platform/win/Process.h"
#include "platform/win/Profile.h"
#include "platform/win/Registry.h"
#include "platform/win/Sync.h"
#include "platform/win/SystemTime.h"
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
extern const void* const g_dcsSupportServerCalls[];
const void* const g_dcsSupportServerCalls[] = {
    // files, paths, handles
    Address(&CreateFileA),
    Address(&GetFileAttributesA),
    Address(&CloseHandle),
    Address(&WaitForSingleObject),
    Address(&dcs::win::GetFullPath),
    Address(&dcs::win::IsAbsolutePath),
    Address(&dcs::win::ToNativePath),
    Address(&dcs::win::ModuleFromAddress),
    Address(&FindFirstFileA),
    Address(&FindClose),
    Address(&SetFileTime),
    Address(&dcs::win::FileTimeFromTimespec),
    // profiles, environment, processes (ZarvoInfo)
    Address(&GetPrivateProfileStringA),
    Address(&GetPrivateProfileSectionA),
    Address(&WritePrivateProfileStringA),
    Address(&WritePrivateProfileSectionA),
    Address(&dcs::win::SetEnv),
    Address(&dcs::win::ListProcesses),
    // the desktop's windows (ZarvoInfo)
    Address(&EnumWindows),
    Address(&dcs::win::desktop::IsDesktopHandle),
    Address(&GetDesktopWindowTextA),
    Address(&GetClassNameA),
    Address(&SetForegroundWindow),
    Address(&PostMessage),
    Address(&IsWindow),
    Address(&GetTickCount),
    Address(&Sleep),
    // threads, messages, synchronisation, time
    Address(&dcs::win::StartThread),
    Address(&dcs::win::IsThreadAlive),
    Address(&GetExitCodeThread),
    Address(&GetCurrentThreadId),
    Address(&PostThreadMessage),
    Address(&GetMessage),
    Address(&PeekMessage),
    Address(&DispatchMessage),
    Address(&CreateEventA),
    Address(&SetEvent),
    Address(&ResetEvent),
    Address(&InitializeCriticalSection),
    Address(&EnterCriticalSection),
    Address(&LeaveCriticalSection),
    Address(&DeleteCriticalSection),
    Address(&GetLocalTime),
    // registry
    Address(&RegOpenKeyExA),
    Address(&RegCreateKeyExA),
    Address(&RegCloseKey),
    Address(&RegEnumValueA),
    Address(&RegSetValueExA),
    Address(&RegDeleteTreeA),
    Address(&RegWriteString),
    // automation
    Address(&SysAllocString),
    Address(&SysFreeString),
    Address(&VariantInit),
    Address(&VariantClear),
    Address(&VariantCopy),
    Address(&VariantChangeType),
    Address(&SafeArrayCreate),
    Address(&SafeArrayDestroy),
    Address(&SafeArrayAccessData),
    Address(&SafeArrayUnaccessData),
    Address(&SafeArrayPutElement),
    Address(&VariantTimeToSystemTime),
    Address(&MultiByteToWideChar),
    Address(&WideCharToMultiByte),
    Address(&GetErrorInfo),
    Address(&SetErrorInfo),
    Address(&CreateErrorInfo),
    Address(&GuidToString),
    Address(&dcs::AnsiToWide),
    Address(&dcs::WideToAnsi),
    Address(&_com_issue_error),
    Address(&ProgIDFromCLSID),
    Address(&CoTaskMemFree),
};
