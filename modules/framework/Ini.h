// The module's INI reader: the module's own section of the data server's INI file.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>

class CIni
{
  public:
    // Registers the object as the module's INI reader (one at a time).
    CIni();
    ~CIni();
    CIni(const CIni&) = delete;
    CIni& operator=(const CIni&) = delete;

    // With a module name the base path is that module's file, else pszPath (cut to 254
    // characters). The part from the last "." on becomes ".ini"; E_FAIL without any "." or
    // when the file does not open for reading. The path is kept only on success.
    HRESULT Init(const char* pszModuleName, const char* pszPath);
    // GetPrivateProfileInt with default 0; 0 while no path is kept.
    int GetInt(const char* pszSection, const char* pszKey) const;
    // GetPrivateProfileString with default "", at most 255 characters; strOut unchanged while
    // no path is kept.
    void GetString(const char* pszSection, const char* pszKey, std::string& strOut) const;
    const std::string& GetPath() const noexcept { return m_strPath; }

    static CIni* GetThis() noexcept;

  private:
    std::string m_strPath;
};
