/*
 * Builds, copies and reads the exception that carries one DAO error. Each CDaoException owns its
 * error record on the heap, so copying duplicates the record and destruction frees it. ThrowDao
 * brings the description to the process's code page where needed, then throws a pointer that the
 * catcher must free with Delete().
 */
#include "platform/dao/DaoException.h"

#include "platform/oleaut/CodePage.h"

#include <cstring>

BOOL CException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext) const
{
    if (pnHelpContext) *pnHelpContext = 0;
    if (lpszError && nMaxError > 0) lpszError[0] = '\0';
    return FALSE;
}

CDaoException::CDaoException() : m_pErrorInfo(new CDaoErrorInfo) {}

CDaoException::CDaoException(long errorCode, std::string description, std::string source, int afxDaoError)
    : m_pErrorInfo(new CDaoErrorInfo), m_scode(E_FAIL), m_nAfxDaoError(afxDaoError)
{
    m_pErrorInfo->m_lErrorCode = errorCode;
    m_pErrorInfo->m_strDescription = std::move(description);
    m_pErrorInfo->m_strSource = std::move(source);
}

CDaoException::CDaoException(const CDaoException& other)
    : CException(other), m_pErrorInfo(other.m_pErrorInfo ? new CDaoErrorInfo(*other.m_pErrorInfo) : nullptr),
      m_scode(other.m_scode), m_nAfxDaoError(other.m_nAfxDaoError)
{
}

CDaoException& CDaoException::operator=(const CDaoException& other)
{
    if (this != &other) {
        // The new record is made before the old one is deleted, so a failed allocation leaves this
        // object unchanged.
        CDaoErrorInfo* info = other.m_pErrorInfo ? new CDaoErrorInfo(*other.m_pErrorInfo) : nullptr;
        delete m_pErrorInfo;
        m_pErrorInfo = info;
        m_scode = other.m_scode;
        m_nAfxDaoError = other.m_nAfxDaoError;
    }
    return *this;
}

CDaoException::~CDaoException()
{
    delete m_pErrorInfo;
}

void CDaoException::GetErrorInfo(int nIndex)
{
    // The collection holds the one error the exception was made with.
    (void)nIndex;
    // Only a missing record is replaced, by an empty one; a present record stays as it is,
    // whatever the index.
    if (!m_pErrorInfo) m_pErrorInfo = new CDaoErrorInfo;
}

BOOL CDaoException::GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext) const
{
    if (pnHelpContext) *pnHelpContext = m_pErrorInfo ? static_cast<UINT>(m_pErrorInfo->m_lHelpContext) : 0;
    if (!lpszError || nMaxError == 0) return FALSE;
    lpszError[0] = '\0';
    if (!m_pErrorInfo) return FALSE;
    const std::string& text = m_pErrorInfo->m_strDescription;
    // One byte is kept for the terminator: with nMaxError 10 and a text of 25 bytes, n is 9 and
    // the zero goes to index 9.
    const size_t n = text.size() < nMaxError - 1 ? text.size() : nMaxError - 1;
    std::memcpy(lpszError, text.data(), n);
    lpszError[n] = '\0';
    return TRUE;
}

namespace dcs::dao
{

void ThrowDao(long code, const std::string& description, const std::string& source)
{
    // Texts inside are UTF-8; the error speaks the process's ANSI code page.
    if (GetACP() != CP_UTF8) throw new CDaoException(code, dcs::WideToAnsi(dcs::Utf8ToUtf16(description)), source);
    throw new CDaoException(code, description, source);
}

} // namespace dcs::dao
