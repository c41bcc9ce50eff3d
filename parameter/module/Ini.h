// The module's INI reader: ZPH.ini beside the library, or another file named by the caller.
#pragma once

#include <string>

namespace dcs::zph
{

class CIni
{
  public:
    // The INI path: the module path with its extension replaced by ".ini". Throws error 4 with
    // the path when that file cannot be opened for reading.
    void Init(const char* pszModulePath);
    // The integer of key in section (of pszFile, or of the module's INI file when null). A
    // missing key, or the value -1, lists error 8 naming section, key and file and gives -1.
    int GetInt(const char* pszSection, const char* pszKey, const char* pszFile = nullptr) const;
    // The text of key in section (at most 1254 characters) into strValue, which it returns. A
    // missing or empty value lists error 8 unless bOptional.
    std::string& GetString(const char* pszSection, const char* pszKey, std::string& strValue,
                           const char* pszFile = nullptr, bool bOptional = false) const;
    const std::string& GetPath() const { return m_strPath; }

  private:
    std::string m_strPath;
};

} // namespace dcs::zph
