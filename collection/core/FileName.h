// A path split into head (drive "C:" or "\\SERVER"), directory (from and to a backslash), file
// name and full name = head + directory + file name, all upper case; with the directory
// operations of the shift and archive handling.
//
// Every operation works on full names: none of them depends on or changes the process's
// current directory (except ChangeIntoDir, which exists for callers that want it), so the
// service thread and the archive clean-up thread may use CFileName objects at the same time.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>
#include <vector>

class CFileName
{
  public:
    CFileName() = default;
    // bWithFileName: the text after the last backslash is a file name (true) or the last
    // directory level (false). bKeepCase keeps the parts as spelled instead of upper case (a
    // directory that CreatePath makes then gets the spelling of the configuration).
    CFileName(const std::string& strPath, bool bWithFileName, bool bKeepCase = false);
    CFileName(const CFileName&) = default;
    CFileName& operator=(const CFileName&) = default;

    const std::string& GetHead() const { return m_strHead; }
    const std::string& GetDirectory() const { return m_strDirectory; }
    const std::string& GetFileName() const { return m_strFileName; }
    const std::string& GetFullName() const { return m_strFullName; }
    // Head + directory.
    std::string GetPath() const { return m_strHead + m_strDirectory; }

    // The file-name part of the text (split as a path with file name) replaces this file name.
    void SetFileName(const std::string& strName);
    // The head and directory of the text (split as a directory path) replace this object's.
    void SetPath(const std::string& strPath);
    // The directory of the text (split as a directory path), without its leading backslash, is
    // appended to this directory.
    void AddSubDir(const std::string& strSubDir);

    // The full name can be opened for reading (no sharing).
    bool FileExists() const;
    // Head + directory exists as a directory.
    bool DirExists() const;
    // Creates every missing level of head + directory from the top; error 0 with the level
    // that cannot be created (function "CFileName::CreatePath").
    void CreatePath() const;
    // Makes head + directory the current directory; error 0 with head + directory (function
    // "CFileName::ChangeIntoDir").
    void ChangeIntoDir() const;
    // Head + directory + name of every entry of head + directory matching the file-name part as
    // a pattern, names beginning with "." left out. A directory that cannot be listed reports
    // error 0 (function "CFileName::ChangeIntoDir") and gives 0 and an empty list.
    int FindFiles(std::vector<std::string>& list) const;
    // Deletes every entry of head + directory and the directory itself. S_OK when the
    // directory does not exist; E_FAIL when an entry or the directory cannot be deleted (the
    // others are still tried). The file-name part becomes "*.*".
    HRESULT DeleteDir();
    // Size of the full name; 0 and error 2 reported (function "CFileName::getFileSize") when
    // nothing is found.
    ULONGLONG getFileSize() const;
    // Sets the full name's attributes to FILE_ATTRIBUTE_NORMAL; errors are reported.
    void setNormalFileAttribut() const;

  private:
    void Split(const std::string& strPath, bool bWithFileName, bool bKeepCase = false);
    void Rebuild() { m_strFullName = m_strHead + m_strDirectory + m_strFileName; }

    std::string m_strHead;
    std::string m_strDirectory;
    std::string m_strFileName;
    std::string m_strFullName;
};
