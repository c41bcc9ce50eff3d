// The DDE management library's calls, between processes of one user on this computer.
//
// An instance (DdeInitialize) belongs to the thread that made it: every callback of the
// instance runs on that thread, delivered through its message queue. The stand-in posts its
// own thread message (kDdeThreadMessage) to that thread; DispatchMessage hands it back here,
// and the waiting callbacks are called then. A synchronous DdeClientTransaction or DdeConnect
// keeps delivering its own thread's callbacks while it waits, so a thread that serves and
// asks at once does not wait for itself.
//
// A registered service (DdeNameService) listens on a socket in the per-user runtime directory
// (LocalSocket.h; "dde-<SERVICE>.sock", the name upper-cased); only peers of the same user are
// served. A socket left by a process that is gone is replaced; a service that a live process
// serves cannot be registered a second time. A conversation is one connection; I/O threads only
// move its bytes (DdeWire.h). Sends happen on the instance's thread; a peer that takes no byte
// for 5 s ends its conversation (XTYP_DISCONNECT) instead of holding that thread.
//
// Names: string handles are made in the process's ANSI code page (CP_WINANSI) or in UTF-16
// (CP_WINUNICODE, char16_t text); handles of names that differ only in case are the same
// handle, which keeps the spelling it was first made with. Data: any format travels, the
// callbacks decide which they take. Handles a server callback returns belong to the stand-in
// afterwards (unless made with HDATA_APPOWNED); the handle DdeClientTransaction returns for a
// request belongs to the caller.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <cstdint>
#include <functional>
#include <string>

struct HCONV__;
struct HSZ__;
struct HDDEDATA__;
using HCONV = HCONV__*;
using HSZ = HSZ__*;
using HDDEDATA = HDDEDATA__*;
using ULONG_PTR = std::uintptr_t;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;

using PFNCALLBACK = HDDEDATA (*)(UINT uType, UINT uFmt, HCONV hconv, HSZ hsz1, HSZ hsz2, HDDEDATA hData,
                                 ULONG_PTR dwData1, ULONG_PTR dwData2);

struct CONVCONTEXT {
    UINT cb;
    UINT wFlags;
    UINT wCountryID;
    int iCodePage;
    DWORD dwLangID;
    DWORD dwSecurity;
};
using PCONVCONTEXT = CONVCONTEXT*;

constexpr UINT CF_TEXT = 1;

constexpr int CP_WINANSI = 1004;
constexpr int CP_WINUNICODE = 1200;

// Transaction classes, flags and types.
constexpr UINT XCLASS_MASK = 0xFC00;
constexpr UINT XCLASS_BOOL = 0x1000;
constexpr UINT XCLASS_DATA = 0x2000;
constexpr UINT XCLASS_FLAGS = 0x4000;
constexpr UINT XCLASS_NOTIFICATION = 0x8000;
constexpr UINT XTYPF_NOBLOCK = 0x0002;
constexpr UINT XTYPF_NODATA = 0x0004;
constexpr UINT XTYPF_ACKREQ = 0x0008;
constexpr UINT XTYP_MASK = 0x00F0;
constexpr UINT XTYP_ERROR = 0x0000 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;
constexpr UINT XTYP_ADVDATA = 0x0010 | XCLASS_FLAGS;
constexpr UINT XTYP_ADVREQ = 0x0020 | XCLASS_DATA | XTYPF_NOBLOCK;
constexpr UINT XTYP_ADVSTART = 0x0030 | XCLASS_BOOL;
constexpr UINT XTYP_ADVSTOP = 0x0040 | XCLASS_NOTIFICATION;
constexpr UINT XTYP_EXECUTE = 0x0050 | XCLASS_FLAGS;
constexpr UINT XTYP_CONNECT = 0x0060 | XCLASS_BOOL | XTYPF_NOBLOCK;
constexpr UINT XTYP_CONNECT_CONFIRM = 0x0070 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;
constexpr UINT XTYP_XACT_COMPLETE = 0x0080 | XCLASS_NOTIFICATION;
constexpr UINT XTYP_POKE = 0x0090 | XCLASS_FLAGS;
constexpr UINT XTYP_REGISTER = 0x00A0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;
constexpr UINT XTYP_REQUEST = 0x00B0 | XCLASS_DATA;
constexpr UINT XTYP_DISCONNECT = 0x00C0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;
constexpr UINT XTYP_UNREGISTER = 0x00D0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;
constexpr UINT XTYP_WILDCONNECT = 0x00E0 | XCLASS_DATA | XTYPF_NOBLOCK;

// Acknowledgement flags (the result of a poke, an execute or advise data).
constexpr UINT DDE_FACK = 0x8000;
constexpr UINT DDE_FBUSY = 0x4000;
constexpr UINT DDE_FNOTPROCESSED = 0x0000;

// DdeInitialize's afCmd.
constexpr DWORD APPCLASS_STANDARD = 0x00000000;
constexpr DWORD APPCMD_CLIENTONLY = 0x00000010;
constexpr DWORD APPCMD_FILTERINITS = 0x00000020;
constexpr DWORD CBF_FAIL_SELFCONNECTIONS = 0x00001000;
constexpr DWORD CBF_FAIL_CONNECTIONS = 0x00002000;
constexpr DWORD CBF_FAIL_ADVISES = 0x00004000;
constexpr DWORD CBF_FAIL_EXECUTES = 0x00008000;
constexpr DWORD CBF_FAIL_POKES = 0x00010000;
constexpr DWORD CBF_FAIL_REQUESTS = 0x00020000;
constexpr DWORD CBF_FAIL_ALLSVRXACTIONS = 0x0003F000;
constexpr DWORD CBF_SKIP_CONNECT_CONFIRMS = 0x00040000;
constexpr DWORD CBF_SKIP_REGISTRATIONS = 0x00080000;
constexpr DWORD CBF_SKIP_UNREGISTRATIONS = 0x00100000;
constexpr DWORD CBF_SKIP_DISCONNECTS = 0x00200000;

// DdeNameService's afCmd.
constexpr UINT DNS_REGISTER = 0x0001;
constexpr UINT DNS_UNREGISTER = 0x0002;
constexpr UINT DNS_FILTERON = 0x0004;
constexpr UINT DNS_FILTEROFF = 0x0008;

constexpr UINT HDATA_APPOWNED = 0x0001;
constexpr DWORD TIMEOUT_ASYNC = 0xFFFFFFFF;

constexpr UINT DMLERR_NO_ERROR = 0;
constexpr UINT DMLERR_FIRST = 0x4000;
constexpr UINT DMLERR_ADVACKTIMEOUT = 0x4000;
constexpr UINT DMLERR_BUSY = 0x4001;
constexpr UINT DMLERR_DATAACKTIMEOUT = 0x4002;
constexpr UINT DMLERR_DLL_NOT_INITIALIZED = 0x4003;
constexpr UINT DMLERR_DLL_USAGE = 0x4004;
constexpr UINT DMLERR_EXECACKTIMEOUT = 0x4005;
constexpr UINT DMLERR_INVALIDPARAMETER = 0x4006;
constexpr UINT DMLERR_LOW_MEMORY = 0x4007;
constexpr UINT DMLERR_MEMORY_ERROR = 0x4008;
constexpr UINT DMLERR_NOTPROCESSED = 0x4009;
constexpr UINT DMLERR_NO_CONV_ESTABLISHED = 0x400A;
constexpr UINT DMLERR_POKEACKTIMEOUT = 0x400B;
constexpr UINT DMLERR_POSTMSG_FAILED = 0x400C;
constexpr UINT DMLERR_REENTRANCY = 0x400D;
constexpr UINT DMLERR_SERVER_DIED = 0x400E;
constexpr UINT DMLERR_SYS_ERROR = 0x400F;
constexpr UINT DMLERR_UNADVACKTIMEOUT = 0x4010;
constexpr UINT DMLERR_UNFOUND_QUEUE_ID = 0x4011;
constexpr UINT DMLERR_LAST = 0x4011;

// Makes an instance for the calling thread (creating its message queue). *pidInst must be 0
// (re-initialising an instance is not offered: DMLERR_INVALIDPARAMETER). DMLERR_NO_ERROR, or
// DMLERR_INVALIDPARAMETER for a null callback or pointer, DMLERR_SYS_ERROR when the thread has
// no message queue.
UINT DdeInitialize(DWORD* pidInst, PFNCALLBACK pfnCallback, DWORD afCmd, DWORD ulRes);
// Ends the instance: its services are unregistered, its conversations closed (no callbacks
// any more) and its data handles freed. FALSE for an unknown instance.
BOOL DdeUninitialize(DWORD idInst);
// The instance's last error, which is cleared.
UINT DdeGetLastError(DWORD idInst);

HSZ DdeCreateStringHandleA(DWORD idInst, LPCSTR psz, int iCodePage);
HSZ DdeCreateStringHandleW(DWORD idInst, LPCWSTR psz, int iCodePage);
BOOL DdeFreeStringHandle(DWORD idInst, HSZ hsz);
BOOL DdeKeepStringHandle(DWORD idInst, HSZ hsz);
// Copies the name (ANSI code page), NUL included when cchMax allows; returns its length
// without the NUL (the length alone when psz is null); 0 for a bad handle.
DWORD DdeQueryStringA(DWORD idInst, HSZ hsz, LPSTR psz, DWORD cchMax, int iCodePage);
// 0 when equal without regard to case, -1 / 1 in order (a null handle sorts first).
int DdeCmpStringHandles(HSZ hsz1, HSZ hsz2);

// DNS_REGISTER / DNS_UNREGISTER of the service hsz1 (hsz1 NULL with DNS_UNREGISTER: all of the
// instance's services). The handle returned is non-null on success (DDEML's is a BOOL too).
HDDEDATA DdeNameService(DWORD idInst, HSZ hsz1, HSZ hsz2, UINT afCmd);

HDDEDATA DdeCreateDataHandle(DWORD idInst, LPBYTE pSrc, DWORD cb, DWORD cbOff, HSZ hszItem, UINT wFmt, UINT afCmd);
// Copies from offset cbOff at most cbMax bytes to pDst; the number copied (with pDst null: the
// size of the data from cbOff). 0 for a bad handle.
DWORD DdeGetData(HDDEDATA hData, LPBYTE pDst, DWORD cbMax, DWORD cbOff);
LPBYTE DdeAccessData(HDDEDATA hData, LPDWORD pcbDataSize);
BOOL DdeUnaccessData(HDDEDATA hData);
BOOL DdeFreeDataHandle(HDDEDATA hData);

// Makes one XTYP_ADVREQ per advise loop on the topic and item (hszItem NULL: every item of the
// topic) of the instance's conversations and sends each answer as advise data. From another
// thread the work is queued to the instance's thread.
BOOL DdePostAdvise(DWORD idInst, HSZ hszTopic, HSZ hszItem);

// Opens a conversation with the service's topic; NULL with DMLERR_NO_CONV_ESTABLISHED when the
// service is not registered or refuses (hszService NULL is not offered).
HCONV DdeConnect(DWORD idInst, HSZ hszService, HSZ hszTopic, PCONVCONTEXT pCC);
BOOL DdeDisconnect(HCONV hConv);
// A synchronous transaction (dwTimeout in ms; TIMEOUT_ASYNC is refused). XTYP_REQUEST returns
// the data handle (the caller frees it); the others a non-null value on success. On failure
// NULL, and the instance's last error: the type's ACKTIMEOUT error, DMLERR_NOTPROCESSED for a
// negative acknowledgement, DMLERR_BUSY, DMLERR_NO_CONV_ESTABLISHED for a conversation that
// ended. *pdwResult (when given) receives the acknowledgement flags.
HDDEDATA DdeClientTransaction(LPBYTE pData, DWORD cbData, HCONV hConv, HSZ hszItem, UINT wFmt, UINT wType,
                              DWORD dwTimeout, LPDWORD pdwResult);

inline HSZ DdeCreateStringHandle(DWORD idInst, LPCSTR psz, int iCodePage)
{
    return DdeCreateStringHandleA(idInst, psz, iCodePage);
}
inline DWORD DdeQueryString(DWORD idInst, HSZ hsz, LPSTR psz, DWORD cchMax, int iCodePage)
{
    return DdeQueryStringA(idInst, hsz, psz, cchMax, iCodePage);
}

namespace dcs::dde
{

// The stand-in's own thread message (see above); its wParam names an instance.
constexpr UINT kDdeThreadMessage = 0x03EF;

// Tests only: replaces the check that a peer runs as this user (nullptr: the real check).
using PeerCheck = bool (*)(int fd);
void SetPeerCheckForTesting(PeerCheck check);

// A name (ANSI code page) in upper case as DDE names compare: ASCII, Latin-1, Greek and
// Cyrillic letters.
std::string UpperName(const std::string& name);

// The socket path of a service name (ANSI code page).
std::string ServiceSocketPath(const std::string& service);

} // namespace dcs::dde
