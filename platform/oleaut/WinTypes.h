// Basic Windows-style types, HRESULT and Win32 error codes used throughout the system.
// Sizes follow the Windows data model (LONG and DWORD are 32 bits even on LP64).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using INT = int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using CHAR = char;
using UCHAR = unsigned char;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG64 = std::int64_t;
using ULONG64 = std::uint64_t;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using BOOL = int;
using BOOLEAN = BYTE;
using FLOAT = float;
using DOUBLE = double;
using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPVOID = void*;
using PVOID = void*;
using LCTYPE = DWORD;
using LPCVOID = const void*;
using LCID = DWORD;
using LANGID = WORD;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;
using DATE = double;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
using HGLOBAL = void*;
using SIZE_T = std::size_t;

// 64-bit values as the COM stream and storage calls pass them.
union LARGE_INTEGER {
    // LowPart comes first so that, on a little-endian machine, it overlays the low 32 bits of
    // QuadPart. HighPart is signed because it carries the sign of the whole value: QuadPart -1
    // reads as HighPart -1 and LowPart 0xFFFFFFFF.
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
// Unsigned twin of LARGE_INTEGER: both halves are unsigned, so a set top bit means a large value
// and not a negative one.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

// 100-nanosecond intervals since 1601-01-01 (UTC), split in two 32-bit halves.
struct FILETIME {
    // Two DWORDs need only 4-byte alignment, so a FILETIME pointer must not be cast to a 64-bit
    // integer pointer. Build the 64-bit value by shifting the high half left by 32 and or-ing in
    // the low half.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

#ifndef TRUE
// Guarded because another header may already have defined the macro.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// True is -1, all 16 bits set (0xFFFF), so that a bitwise NOT turns it into VARIANT_FALSE and
// back. It differs from TRUE, which is 1: test a VARIANT_BOOL against VARIANT_FALSE, since
// comparing it with TRUE fails for a proper true value.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
// In the Windows convention this count includes the terminating null, which leaves 259 characters
// for the path itself.
constexpr UINT MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// Not a null pointer, so a plain null test does not catch it. It is an inline const and not
// constexpr because reinterpret_cast is not allowed in a constant expression.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// The system and user defaults are placeholders that stand for a configured locale, not ids of a
// particular language; LOCALE_INVARIANT names the culture-independent one.
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_INVARIANT = 0x007F;

// Looks at the sign bit alone, so S_FALSE and other non-negative codes count as success. Compare
// with S_OK where the difference matters.
constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}
// Puts the severity in bit 31, the facility from bit 16 and the code in the low 16 bits.
// MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x200) gives 0x80040200, which is
// CONNECT_E_NOCONNECTION. Only code is masked; a facility above 0x7FFF would spill into the
// severity bit.
constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code)
{
    return static_cast<HRESULT>((static_cast<std::uint32_t>(sev) << 31) | (static_cast<std::uint32_t>(fac) << 16) |
                                (static_cast<std::uint32_t>(code) & 0xFFFFu));
}
constexpr std::uint32_t HRESULT_CODE(HRESULT hr)
{
    return static_cast<std::uint32_t>(hr) & 0xFFFFu;
}
// The cast to unsigned keeps the shift from dragging the sign bit down, and the mask then drops
// the severity and reserved bits: 0x80070005 shifts to 0x8007 and masks to 7, FACILITY_WIN32.
constexpr std::uint32_t HRESULT_FACILITY(HRESULT hr)
{
    return (static_cast<std::uint32_t>(hr) >> 16) & 0x1FFFu;
}
// Zero stays S_OK, and a value with the top bit set is taken to be an HRESULT already and passes
// unchanged, so converting twice does no harm. Otherwise the low 16 bits are kept under facility
// 7: ERROR_ACCESS_DENIED (5) becomes 0x80070005, E_ACCESSDENIED.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD err)
{
    return static_cast<HRESULT>(err) <= 0 ? static_cast<HRESULT>(err)
                                          : static_cast<HRESULT>((err & 0xFFFFu) | (7u << 16) | 0x80000000u);
}
constexpr unsigned FACILITY_ITF = 4;
constexpr unsigned FACILITY_WIN32 = 7;
constexpr unsigned SEVERITY_ERROR = 1;

// Goes through uint32 so that a literal above 0x7FFFFFFF keeps its bit pattern and comes out as a
// negative HRESULT. The macro is undefined again after the STG_E codes, so later constants spell
// out the cast.
#define DCS_HR(x) static_cast<HRESULT>(static_cast<std::uint32_t>(x))
constexpr HRESULT S_OK = 0;
// A success code: SUCCEEDED is true for it, as it is for CO_S_NOTALLINTERFACES further down. Code
// that checks only FAILED treats both like S_OK.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = DCS_HR(0x80004001u);
constexpr HRESULT E_NOINTERFACE = DCS_HR(0x80004002u);
constexpr HRESULT E_POINTER = DCS_HR(0x80004003u);
constexpr HRESULT E_ABORT = DCS_HR(0x80004004u);
constexpr HRESULT E_FAIL = DCS_HR(0x80004005u);
constexpr HRESULT E_UNEXPECTED = DCS_HR(0x8000FFFFu);
// This and the next three are the HRESULT forms of Win32 codes 5, 6, 14 and 87, so
// HRESULT_FROM_WIN32 yields the same values.
constexpr HRESULT E_ACCESSDENIED = DCS_HR(0x80070005u);
constexpr HRESULT E_HANDLE = DCS_HR(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = DCS_HR(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = DCS_HR(0x80070057u);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = DCS_HR(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = DCS_HR(0x80020003u);
// Besides being a return code, this value inside a VT_ERROR variant is the automation convention
// for an omitted optional argument.
constexpr HRESULT DISP_E_PARAMNOTFOUND = DCS_HR(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = DCS_HR(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = DCS_HR(0x80020006u);
constexpr HRESULT DISP_E_BADVARTYPE = DCS_HR(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = DCS_HR(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = DCS_HR(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = DCS_HR(0x8002000Bu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = DCS_HR(0x8002000Du);
constexpr HRESULT DISP_E_BADPARAMCOUNT = DCS_HR(0x8002000Eu);
constexpr HRESULT DISP_E_DIVBYZERO = DCS_HR(0x80020012u);

constexpr HRESULT CLASS_E_NOAGGREGATION = DCS_HR(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = DCS_HR(0x80040111u);
constexpr HRESULT REGDB_E_READREGDB = DCS_HR(0x80040150u);
constexpr HRESULT REGDB_E_CLASSNOTREG = DCS_HR(0x80040154u);
constexpr HRESULT MK_E_UNAVAILABLE = DCS_HR(0x800401E3u);
constexpr HRESULT CO_E_NOTINITIALIZED = DCS_HR(0x800401F0u);
constexpr HRESULT CO_E_CLASSSTRING = DCS_HR(0x800401F3u);
constexpr HRESULT CO_E_APPNOTFOUND = DCS_HR(0x800401F5u);
constexpr HRESULT CO_E_OBJNOTCONNECTED = DCS_HR(0x800401FDu);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = DCS_HR(0x80080005u);
// Lies in FACILITY_ITF from 0x200 upwards, the range in which interfaces define their own codes,
// so the number has this meaning only when it comes from a connection point call.
constexpr HRESULT CONNECT_E_NOCONNECTION = DCS_HR(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = DCS_HR(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = DCS_HR(0x80040202u);
constexpr HRESULT RPC_E_CHANGED_MODE = DCS_HR(0x80010106u);
constexpr HRESULT RPC_E_DISCONNECTED = DCS_HR(0x80010108u);
constexpr HRESULT RPC_E_SERVERFAULT = DCS_HR(0x80010105u);
constexpr HRESULT RPC_E_WRONG_THREAD = DCS_HR(0x8001010Eu);
constexpr HRESULT RPC_E_TIMEOUT = DCS_HR(0x8001011Fu);
// HRESULT forms of the Win32 codes with the same names minus _HR: 1722 is 0x6BA, hence 0x800706BA.
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HR = DCS_HR(0x800706BAu);
constexpr HRESULT RPC_S_CALL_FAILED_HR = DCS_HR(0x800706BEu);
constexpr HRESULT RPC_S_CALL_FAILED_DNE_HR = DCS_HR(0x800706BFu);

// Storage errors use facility 3. Several low words repeat Win32 codes, for example 0x70 is 112,
// ERROR_DISK_FULL, but HRESULT_FROM_WIN32 gives facility 7 and thus 0x80070070, so a storage call
// needs its own mapping to return STG_E_MEDIUMFULL.
constexpr HRESULT STG_E_INVALIDFUNCTION = DCS_HR(0x80030001u);
constexpr HRESULT STG_E_FILENOTFOUND = DCS_HR(0x80030002u);
constexpr HRESULT STG_E_PATHNOTFOUND = DCS_HR(0x80030003u);
constexpr HRESULT STG_E_TOOMANYOPENFILES = DCS_HR(0x80030004u);
constexpr HRESULT STG_E_ACCESSDENIED = DCS_HR(0x80030005u);
constexpr HRESULT STG_E_INVALIDHANDLE = DCS_HR(0x80030006u);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = DCS_HR(0x80030008u);
constexpr HRESULT STG_E_INVALIDPOINTER = DCS_HR(0x80030009u);
constexpr HRESULT STG_E_WRITEFAULT = DCS_HR(0x8003001Du);
constexpr HRESULT STG_E_READFAULT = DCS_HR(0x8003001Eu);
constexpr HRESULT STG_E_SHAREVIOLATION = DCS_HR(0x80030020u);
constexpr HRESULT STG_E_LOCKVIOLATION = DCS_HR(0x80030021u);
constexpr HRESULT STG_E_FILEALREADYEXISTS = DCS_HR(0x80030050u);
constexpr HRESULT STG_E_INVALIDPARAMETER = DCS_HR(0x80030057u);
constexpr HRESULT STG_E_MEDIUMFULL = DCS_HR(0x80030070u);
constexpr HRESULT STG_E_INVALIDHEADER = DCS_HR(0x800300FBu);
constexpr HRESULT STG_E_INVALIDNAME = DCS_HR(0x800300FCu);
constexpr HRESULT STG_E_UNIMPLEMENTEDFUNCTION = DCS_HR(0x800300FEu);
constexpr HRESULT STG_E_INVALIDFLAG = DCS_HR(0x800300FFu);
constexpr HRESULT STG_E_DOCFILECORRUPT = DCS_HR(0x80030109u);
#undef DCS_HR

// Win32 error codes (GetLastError values).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
// Converts to 0x80070008, which is not E_OUTOFMEMORY; that one corresponds to ERROR_OUTOFMEMORY
// (14). Code that compares with E_OUTOFMEMORY does not recognise this error.
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
// Also the value a Win32 wait returns when its time runs out; it is distinct from ERROR_TIMEOUT
// (1460).
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD RPC_S_CALL_FAILED = 1726;
// Says that the call did not execute, so repeating it cannot run it twice. RPC_S_CALL_FAILED
// leaves that open.
constexpr DWORD RPC_S_CALL_FAILED_DNE = 1727;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// Broken-down times.
struct SYSTEMTIME {
    // wDayOfWeek (0 is Sunday) stands between month and day, so a positional initialiser needs a
    // value for it: {2026, 12, 4, 17} is Thursday 17 December. Months count from 1.
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// Per-thread last error, as the Win32 calls of the stand-ins set it.
DWORD GetLastError();
// Overwrites the calling thread's value only. Read an error before making another call that may
// set it.
void SetLastError(DWORD dwErrCode);

// Threads, synchronisation, messages and COM.
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr HRESULT CO_E_IIDSTRING = static_cast<HRESULT>(0x800401F4u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT CO_E_WRONGOSFORAPP = static_cast<HRESULT>(0x800401FAu);
constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FCu);
constexpr HRESULT REGDB_E_IIDNOTREG = static_cast<HRESULT>(0x80040155u);
constexpr HRESULT RPC_E_SERVER_DIED_DNE = static_cast<HRESULT>(0x80010012u);
constexpr HRESULT RPC_E_CALL_REJECTED = static_cast<HRESULT>(0x80010001u);

// Cross-process COM.
constexpr HRESULT CO_S_NOTALLINTERFACES = static_cast<HRESULT>(0x00080012u);
constexpr HRESULT CO_E_SERVER_STOPPING = static_cast<HRESULT>(0x80004028u);
constexpr HRESULT RPC_E_INVALID_DATAPACKET = static_cast<HRESULT>(0x80010009u);
constexpr HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001000Fu);
constexpr HRESULT RPC_E_INVALIDMETHOD = static_cast<HRESULT>(0x80010104u);
