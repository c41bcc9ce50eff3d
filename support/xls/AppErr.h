// The spreadsheet library's error object and its error numbers.
#pragma once

#include "foundation/BasicError.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/WinTypes.h"

#include <string>

// Error numbers of the library; their texts are built in (CAppErr::GetErrorText).
enum XlsErrorNo : LONG {
    XLSERR_NO_ERROR = 0,
    XLSERR_NEW_FAILED = 1,
    XLSERR_FILE_NOT_FOUND = 2,
    XLSERR_OPEN_FAILED = 3,
    XLSERR_INI_MISSING = 4,
    XLSERR_TEXTFILE_MISSING = 5,
    XLSERR_NO_ERROR_STRUCT = 6,
    XLSERR_TEXT_MISSING = 7,
    XLSERR_NO_EXCEL_FILE = 8,
    XLSERR_WRONG_VERSION = 9,
    XLSERR_FILE_CORRUPT = 10,
    XLSERR_CELL_NOT_FOUND = 11,
    XLSERR_NO_INIT = 12,
    XLSERR_INVALID_POINTER = 13,
    XLSERR_ADDRESS_INVALID = 14,
    XLSERR_WRONG_TYPE = 15,
    XLSERR_UNICODE_LENGTH = 16,
    XLSERR_SST_HEADER = 17,
    XLSERR_FILEINFO_WRONG = 18,
    XLSERR_LAST = 18,
};

// The error object the library throws and reports: a CBasicError whose application errors
// carry the library's own texts (numbers 0..18), whatever the process's text tables hold.
class CAppErr : public CAppError
{
  public:
    CAppErr(LONG lErrNo, const char* pszExtMsg = nullptr, const char* pszFunction = nullptr);
    CAppErr(LONG lErrNo, const std::string& strExtMsg, const char* pszFunction)
        : CAppErr(lErrNo, strExtMsg.c_str(), pszFunction)
    {
    }
    // A failed COM or system call, carried with its failure code.
    CAppErr(const _com_error& e, const char* pszExtMsg = nullptr, const char* pszFunction = nullptr)
        : CAppError(e, pszExtMsg, pszFunction)
    {
    }
    explicit CAppErr(const CBasicError& e) : CAppError(e) {}

    // Text of an error number: S_OK for 0..18, else E_FAIL and
    // "Fault message is missing. Error No: %li".
    static HRESULT GetErrorText(LONG lErrNo, std::string& strText);
    // The library's start: the error texts of this module (and the base texts) are set up and
    // the module record is filled when it is still empty.
    static void InitLibrary(HINSTANCE hModule);
};

// Throws the library's error.
[[noreturn]] void XlsThrow(LONG lErrNo, const std::string& strExtMsg, const char* pszFunction);
// Throws a COM error with the failure code hr.
[[noreturn]] void XlsThrowCom(HRESULT hr, const std::string& strExtMsg, const char* pszFunction);

// printf into a std::string.
std::string XlsFormat(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
