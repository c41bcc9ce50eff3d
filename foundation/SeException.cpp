// Structured-exception codes and their names; system error texts.
#include "foundation/BasicError.h"

#include "foundation/ErrorInternal.h"

#include <cstdio>

namespace
{

// One row of either table below: a numeric code and its text. The texts are string literals, so a
// pointer to one stays valid for the whole run.
struct CodeName {
    DWORD code;
    const char* name;
};

// The codes starting with 0x8 have warning severity, those with 0xC error severity. The rows are
// scanned from the top and the first match wins, so their order does not matter as long as no code
// appears twice.
constexpr CodeName kExceptionNames[] = {
    {0x80000001u, "EXCEPTION_GUARD_PAGE"},
    {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003u, "EXCEPTION_BREAKPOINT"},
    {0x80000004u, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
    {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
    {0xC000013Au, "CONTROL_C_EXIT"},
};

// The system's messages for the Win32 error codes the platform sets.
constexpr CodeName kSystemMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {18, "There are no more files."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {203, "The system could not find the environment option that was entered."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {1004, "Invalid flags."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1223, "The operation was canceled by the user."},
    {1444, "The thread identifier is invalid."},
    {1460, "This operation returned because the timeout period expired."},
    {1722, "The RPC server is unavailable."},
    {1726, "The remote procedure call failed."},
    {1727, "The remote procedure call failed and did not execute."},
};

} // namespace

// Finds the symbolic name of a code, for instance "EXCEPTION_INT_DIVIDE_BY_ZERO" for 0xC0000094. A
// code without a row is no error: the caller gets a text that contains the number.
std::string CSE_Exception::GetExceptionName(DWORD dwCode)
{
    for (const CodeName& entry : kExceptionNames)
        if (entry.code == dwCode) return entry.name;
    // 21 fixed characters, eight digits and the terminator make 30 bytes, so the buffer suffices.
    // The number is padded with zeros: 0x1234 gives "Unknown exception: 0x00001234".
    char buf[48];
    std::snprintf(buf, sizeof buf, "Unknown exception: 0x%08lx", static_cast<unsigned long>(dwCode));
    return buf;
}

// Has the form of a translator for _set_se_translator: it receives the code of a structured
// exception and throws a C++ exception in its place, so it never returns normally. The second
// parameter is ignored, and just the code reaches the handler.
void CSE_Exception::TranslateSEH(unsigned int nCode, void*)
{
    throw CSE_Exception(nCode);
}

// Tries three sources in turn: the message table, the platform's text for codes with the top bit
// set, and last a text made from the number. So 5 gives "Access is denied.", and 999, which has no
// row, gives "System error 999."
std::string dcs::foundation_detail::SystemErrorText(DWORD dwError)
{
    // The whole value must match. An HRESULT that wraps a Win32 code, such as 0x80070005,
    // therefore misses the row for 5 and goes on to the next step. Success has a row too, under 0.
    for (const CodeName& entry : kSystemMessages)
        if (entry.code == dwError) return entry.name;
    // An error code in HRESULT form (a storage call's STG_E_ code, for one) has the platform's text.
    if (dwError & 0x80000000u)
        if (const char* text = dcs::HresultSystemText(static_cast<HRESULT>(dwError))) return text;
    // Also reached by a code with the top bit set for which the platform has no text. The number
    // is decimal here, unlike in GetExceptionName, so 0x80000001 would read "System error
    // 2147483649."
    char buf[64];
    std::snprintf(buf, sizeof buf, "System error %lu.", static_cast<unsigned long>(dwError));
    return buf;
}
