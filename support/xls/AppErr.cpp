#include "support/xls/AppErr.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

namespace
{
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

constexpr std::size_t kMaxListEntries = 50;

std::mutex& ListLock()
{
    static std::mutex m;
    return m;
}
std::deque<XlsErrorRecord>& List()
{
    static std::deque<XlsErrorRecord> list;
    return list;
}
} // namespace

std::string XlsFormat(const char* pszFormat, ...)
{
    char buf[512];
    va_list args;
    va_start(args, pszFormat);
    const int n = std::vsnprintf(buf, sizeof buf, pszFormat, args);
    va_end(args);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, pszFormat);
    std::vsnprintf(out.data(), out.size(), pszFormat, args);
    va_end(args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

CAppErr::CAppErr(LONG lErrNo, const char* pszExtMsg, const char* pszFunction)
{
    m_ErrorInfo.nErrorType = XLS_ERRTYPE_APPLICATION;
    m_ErrorInfo.lErrorNo = lErrNo;
    GetErrorText(lErrNo, m_ErrorInfo.strErrorMsg);
    if (pszExtMsg) m_ErrorInfo.strExtMsg = pszExtMsg;
    if (pszFunction) m_ErrorInfo.strFunction = pszFunction;
}

CAppErr::CAppErr(const _com_error& e, const char* pszExtMsg, const char* pszFunction)
{
    m_ErrorInfo.nErrorType = XLS_ERRTYPE_COM;
    m_ErrorInfo.lErrorNo = e.Error();
    m_ErrorInfo.strErrorMsg = e.ErrorMessage();
    if (pszExtMsg) m_ErrorInfo.strExtMsg = pszExtMsg;
    if (pszFunction) m_ErrorInfo.strFunction = pszFunction;
}

CAppErr::CAppErr(const std::exception& e, const char* pszExtMsg, const char* pszFunction)
{
    m_ErrorInfo.nErrorType = XLS_ERRTYPE_STL;
    m_ErrorInfo.strErrorMsg = e.what();
    if (pszExtMsg) m_ErrorInfo.strExtMsg = pszExtMsg;
    if (pszFunction) m_ErrorInfo.strFunction = pszFunction;
}

HRESULT CAppErr::GetHResult() const noexcept
{
    if (m_ErrorInfo.nErrorType == XLS_ERRTYPE_COM) return m_ErrorInfo.lErrorNo;
    return static_cast<HRESULT>(0x80040000u | static_cast<std::uint32_t>(512 + m_ErrorInfo.lErrorNo));
}

std::string CAppErr::GetDescription() const
{
    return "#Type: " + std::to_string(m_ErrorInfo.nErrorType) + "\n#Number: " + std::to_string(m_ErrorInfo.lErrorNo) +
           "\n#Message: " + m_ErrorInfo.strErrorMsg + "\n#Extended message: " + m_ErrorInfo.strExtMsg +
           "\n#Function: " + m_ErrorInfo.strFunction;
}

void CAppErr::AddToList() const
{
    std::lock_guard<std::mutex> lock(ListLock());
    List().push_front(m_ErrorInfo);
    while (List().size() > kMaxListEntries)
        List().pop_back();
}

HRESULT CAppErr::GetErrorText(LONG lErrNo, std::string& strText)
{
    if (lErrNo >= 0 && lErrNo <= XLSERR_LAST) {
        strText = kErrorTexts[lErrNo];
        return S_OK;
    }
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
