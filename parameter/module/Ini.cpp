/*
 * Reads numbers and texts from the module's INI file, or from a file the caller names, and lists
 * an error when a required value is missing. Init sets the path that both getters fall back on, so
 * it has to run before a getter is called without a file name. No value is kept: each call asks
 * the profile functions again.
 */
#include "parameter/module/Ini.h"

#include "parameter/module/AppErr.h"
#include "parameter/module/ZphApp.h"
#include "platform/win/Files.h"
#include "platform/win/Profile.h"

#include <vector>

namespace dcs::zph
{

namespace
{

void ListMissingKey(const char* pszSection, const char* pszKey, const std::string& strFile, const char* pszFunction)
{
    // A null section or key becomes an empty text, since both are formatted with "%s".
    std::string strExt;
    CStdText::FormatErrorText(ZPH_ERR_INI_KEY_MISSING, "a", "%s%s%s", strExt, pszSection ? pszSection : "",
                              pszKey ? pszKey : "", strFile);
    CAppErr(ZPH_ERR_INI_KEY_MISSING, strExt.c_str(), pszFunction).AddToList();
}

} // namespace

void CIni::Init(const char* pszModulePath)
{
    m_strPath = DerivedFileName(pszModulePath ? pszModulePath : "", ".ini");
    // Opened only to prove that the file can be read; sharing read and write lets other programs
    // keep it open.
    const HANDLE hFile = ::CreateFileA(m_strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) throw CAppErr(ZPH_ERR_INI_MISSING, m_strPath.c_str(), "CIni::Init");
    ::CloseHandle(hFile);
}

int CIni::GetInt(const char* pszSection, const char* pszKey, const char* pszFile) const
{
    const std::string strFile = pszFile ? pszFile : m_strPath;
    // -1 doubles as the default, so a stored -1 cannot be told from a missing key.
    const int nValue = static_cast<int>(::GetPrivateProfileIntA(pszSection, pszKey, -1, strFile.c_str()));
    if (nValue == -1) ListMissingKey(pszSection, pszKey, strFile, "CIni::GetInt");
    return nValue;
}

std::string& CIni::GetString(const char* pszSection, const char* pszKey, std::string& strValue, const char* pszFile,
                             bool bOptional) const
{
    strValue.clear();
    const std::string strFile = pszFile ? pszFile : m_strPath;
    std::vector<char> buffer(1255, '\0');
    const DWORD n = ::GetPrivateProfileStringA(pszSection, pszKey, "", buffer.data(), static_cast<DWORD>(buffer.size()),
                                               strFile.c_str());
    strValue.assign(buffer.data(), n);
    if (strValue.empty() && !bOptional) ListMissingKey(pszSection, pszKey, strFile, "CIni::GetString");
    return strValue;
}

} // namespace dcs::zph
