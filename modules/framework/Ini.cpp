/*
 * Finds the INI file that belongs to a given path and reads single values from it through the
 * Windows profile calls. Init must succeed first, since until then the getters have no file to ask
 * and leave the caller with 0 or its own text.
 */
#include "modules/framework/Ini.h"

#include "modules/framework/ModuleDefs.h"
#include "platform/win/Files.h"
#include "platform/win/Profile.h"

#include <atomic>

namespace
{
std::atomic<CIni*> s_pIni{nullptr};
} // namespace

CIni::CIni()
{
    s_pIni = this;
}

CIni::~CIni()
{
    CIni* self = this;
    // A reader created later stays registered when this older one goes.
    s_pIni.compare_exchange_strong(self, nullptr);
}

CIni* CIni::GetThis() noexcept
{
    return s_pIni.load();
}

HRESULT CIni::Init(const char* pszModuleName, const char* pszPath)
{
    std::string path;
    if (pszModuleName)
        path = ModuleDefs().strModulePath;
    else if (pszPath)
        path = pszPath;
    if (path.size() > 254) path.resize(254);
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return E_FAIL;
    path = path.substr(0, dot) + ".ini";
    // The open is only a test and is closed at once; sharing for writing lets it succeed while
    // another program has the file open for writing.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return E_FAIL;
    CloseHandle(h);
    m_strPath = path;
    return S_OK;
}

int CIni::GetInt(const char* pszSection, const char* pszKey) const
{
    if (m_strPath.empty()) return 0;
    return static_cast<int>(GetPrivateProfileIntA(pszSection, pszKey, 0, m_strPath.c_str()));
}

void CIni::GetString(const char* pszSection, const char* pszKey, std::string& strOut) const
{
    if (m_strPath.empty()) return;
    char buf[256] = {};
    GetPrivateProfileStringA(pszSection, pszKey, "", buf, sizeof buf, m_strPath.c_str());
    strOut = buf;
}
