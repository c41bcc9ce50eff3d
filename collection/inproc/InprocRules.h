// Where the in-process build (ZDcs) differs from the stand-alone service (ZDcsExe) in the parts
// both take from collection/core: the rules it hands to the shared classes. The table in
// collection/README.md says what differs and why; the stand-alone service takes each rule
// struct's defaults.
#pragma once

#include "collection/core/MainDlgBase.h"
#include "collection/core/ServiceObject.h"
#include "collection/core/ServiceThread.h"
#include "collection/core/VisiSink.h"
#include "collection/inproc/ZDcsApp.h"

// The HMI event sink (CVisiSink). The core object, not the service object, owns the sink here:
// it connects it right before the machine objects check their variables in (hence the wait for
// the kernel's readiness), and checks the variables out itself before it disconnects. Outside
// that lifetime a sink without a kernel answers quietly. The kernel's read results are not
// looked at (what a read delivered counts), a change report ends at the first failing kernel
// call, and a text variable's change is read back, since the report carries no text.
inline constexpr tagVisiSinkRules kInprocVisiSinkRules = {
    .bConnectWaitsForReady = true,
    .bQuietWithoutKernel = true,
    .bCheckKernelReads = false,
    .bDisconnectChecksOut = false,
    .bCheckOutNamesAndStops = false,
    .bCheckReportCount = false,
    .bReportFailsPerRecord = false,
    .bReportGrowsArrays = false,
    .bReportReadsTextsBack = true,
    .pszRefreshFunction = "CVisiItf::RefreshVal",
};

// The service thread (CServiceThread). Its ticker counts as one of the library's threads (the
// library may not unload while it runs). The run records are the short ones (the events queued
// when a delivery began), which the in-process benchmarks read; a request that is gone or of
// mode 1 is skipped before anything else.
inline constexpr tagServiceThreadRules kInprocServiceThreadRules = {
    .pszTickerName = "CDcsThread::_TimerThread",
    .bFullRunRecords = false,
    .bSkipGoneRequests = true,
    .pszDeleteCoreStep = "g_spDcs=CDcsSPtr(NULL)",
};

// The main dialog (CMainDlgBase). It has no HMI link line and no Exit command; the shift's end
// shows its date only when it is not the shift's start day; the TCP line always shows the
// trimmed yes/no text; the error list shows the time of day; the box that names the written
// log carries the dialog's own caption (the library's product name).
inline constexpr tagMainDlgRules kInprocMainDlgRules = {
    .bShiftEndDateOnOtherDay = true,
    .bTcpLineTrimmedAlways = true,
    .bErrorListTimeOfDay = true,
    .pszLogBoxCaption = nullptr,
};

// The service object (CServiceObject): its version is the library's own (the HMI runtime's
// program is not the service), from the string table "000004e4"; SVersionInfo answers S_OK
// whatever it lacks, and a value that is there but empty gives the fallback text.
inline constexpr tagServiceObjectRules kInprocServiceObjectRules = {
    .pfnVersionFile = &zdcs::GetModulePath,
    .hrNoVersionOutput = S_OK,
    .hrNoVersionBlock = S_OK,
    .pszVersionTable = "000004e4",
    .bFallbackForEmptyValue = true,
    .pszDescriptionFallback = "Zarvo Data Collection System, in-process (DCS)",
};
