/*
 * Creates the exceptions of the spreadsheet library and supplies the texts of their error numbers
 * from one built-in table. InitLibrary hands that table to the shared CAppError configuration,
 * while the constructor reads it directly, so an application error has its text either way.
 * XlsThrow and XlsThrowCom wrap the two constructors for callers.
 */
#include "support/xls/AppErr.h"

#include "platform/base/Format.h"
#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace
{
// Indexed by error number, so the order must follow XlsErrorNo: 11 is XLSERR_CELL_NOT_FOUND. A
// number added without its text leaves a null entry.
const char* const kErrorTexts[XLSERR_LAST + 1] = {
    "No Error",
    "'new' operator failed.",
    "File not found.",
    "Open file failed.",
    "INI file is missing.",
    "Text file is missing.",
    "Contents of Variant/String has no error sturctur.",
    "Text entry is missing.",
    "No Excel file.",
    "Excel file is no Excel 4 or Excel 97 format.",
    "File is corrupt.",
    "Cell not found.",
    "Read or write without Init.",
    "Invalid pointer.",
    "Address invalid",
    "Wrong data type.",
    "To write a UNICODE text the cell has to have an even string length.",
    "Error in SST header.",
    "FileInfo variant is wrong.",
};

} // namespace

std::string XlsFormat(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::string out = dcs::base::FormatV(pszFormat, args);
    va_end(args);
    return out;
}

CAppErr::CAppErr(LONG lErrNo, const char* pszExtMsg, const char* pszFunction)
    : CAppError(lErrNo, pszExtMsg, pszFunction)
{
    // The base constructor has already set the type; other error types keep their text.
    if (m_ErrorInfo.nErrorType == ERRTYPE_APPLICATION) GetErrorText(lErrNo, m_ErrorInfo.strErrorMsg);
}

void CAppErr::InitLibrary(HINSTANCE hModule)
{
    // Starts from the current configuration so that settings not assigned here survive.
    _APP_ERROR_CONFIG config = CAppError::GetConfig();
    config.builtInTexts.assign(std::begin(kErrorTexts), std::end(kErrorTexts));
    config.lMaxErrorNo = XLSERR_LAST;
    config.hModule = hModule;
    CAppError::SetConfig(config);
    CBasicError probe;
    probe.CBasicError::InitTexts();
    CAppError module;
    module.CheckModuleInfo();
}

HRESULT CAppErr::GetErrorText(LONG lErrNo, std::string& strText)
{
    if (lErrNo >= 0 && lErrNo <= XLSERR_LAST) {
        strText = kErrorTexts[lErrNo];
        return S_OK;
    }
    // Numbers outside the table, such as -1 or 19, still get a usable text.
    strText = XlsFormat("Fault message is missing. Error No: %li", static_cast<long>(lErrNo));
    return E_FAIL;
}

void XlsThrow(LONG lErrNo, const std::string& strExtMsg, const char* pszFunction)
{
    throw CAppErr(lErrNo, strExtMsg.c_str(), pszFunction);
}

void XlsThrowCom(HRESULT hr, const std::string& strExtMsg, const char* pszFunction)
{
    throw CAppErr(_com_error(hr), strExtMsg.c_str(), pszFunction);
}
