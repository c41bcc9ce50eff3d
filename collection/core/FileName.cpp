/*
 * Splits a path into head (drive or server), directory and file name, and runs file system
 * operations on the result. Split does the parsing; the setters parse their argument with a
 * temporary CFileName, take over the parts they need and call Rebuild. The directory part ends
 * with a backslash after a split of non-empty text, so file names can be appended directly.
 * Failures are reported in different ways: CreatePath and ChangeIntoDir throw, FindFiles,
 * getFileSize and setNormalFileAttribut add to the error list, and DeleteDir returns an HRESULT.
 */
#include "collection/core/FileName.h"

#include "foundation/BasicError.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <cctype>

namespace
{

using dcs::base::Upper;

// head + directory without its closing backslash (the root stays "\").
std::string WithoutClosingBackslash(const std::string& path)
{
    // "C:\DATA\" becomes "C:\DATA", but "C:\" stays whole, because "C:" alone means the current
    // directory of that drive.
    if (path.size() > 1 && path.back() == '\\' && path[path.size() - 2] != ':') return path.substr(0, path.size() - 1);
    return path;
}

bool IsDirectory(const std::string& path)
{
    const DWORD attr = ::GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a directory.
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

CFileName::CFileName(const std::string& strPath, bool bWithFileName, bool bKeepCase)
{
    Split(strPath, bWithFileName, bKeepCase);
}

// bWithFileName decides what the text after the last backslash is: a file name, or one more
// directory level. "C:\DATA\A.TXT" with a file name gives "C:", "\DATA\" and "A.TXT". Empty text
// leaves all parts empty.
void CFileName::Split(const std::string& strPath, bool bWithFileName, bool bKeepCase)
{
    m_strHead.clear();
    m_strDirectory.clear();
    m_strFileName.clear();
    m_strFullName.clear();
    const std::string s = bKeepCase ? strPath : Upper(strPath);
    if (s.empty()) return;

    std::size_t pos = 0;
    if (s.size() >= 2 && s[1] == ':') {
        m_strHead = s.substr(0, 2);
        pos = 2;
    } else if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
        // Only the server belongs to the head; the share counts as directory. "\\SRV\SHARE\A.TXT"
        // gives "\\SRV", "\SHARE\" and "A.TXT".
        const std::size_t k = s.find('\\', 2);
        // A server name alone gets the root directory and no file name, whatever bWithFileName
        // says.
        if (k == std::string::npos) {
            m_strHead = s;
            m_strDirectory.assign(1, '\\');
            Rebuild();
            return;
        }
        m_strHead = s.substr(0, k);
        pos = k;
    }

    const std::size_t r = s.rfind('\\');
    // No backslash follows the head: "A.TXT" is a bare file name whose directory becomes "\"
    // below, or else "DATA" becomes "\DATA\".
    if (r == std::string::npos || r < pos) {
        if (bWithFileName) {
            m_strFileName = s.substr(pos);
        } else {
            m_strDirectory.assign(1, '\\');
            m_strDirectory.append(s, pos, std::string::npos);
        }
    } else if (r == pos) {
        if (bWithFileName) {
            m_strDirectory.assign(1, '\\');
            m_strFileName.assign(s, r + 1, std::string::npos);
        } else {
            m_strDirectory.assign(s, r, std::string::npos);
            m_strDirectory.push_back('\\');
        }
    } else {
        if (bWithFileName) {
            m_strFileName = s.substr(r + 1);
            m_strDirectory = s.substr(pos, r - pos + 1);
            // A path relative to the drive's current directory is turned into one from the root:
            // "C:DATA\A.TXT" gets the directory "\DATA\".
            if (s[pos] != '\\') m_strDirectory.insert(m_strDirectory.begin(), '\\');
        } else {
            m_strDirectory = s.substr(pos);
        }
    }
    if (m_strDirectory.empty() || m_strDirectory.back() != '\\') m_strDirectory += '\\';
    Rebuild();
}

void CFileName::SetFileName(const std::string& strName)
{
    // Only the name after the last backslash is used; a drive or directory in strName is dropped.
    const CFileName other(strName, true);
    m_strFileName = other.m_strFileName;
    Rebuild();
}

void CFileName::SetPath(const std::string& strPath)
{
    // The last part of strPath counts as a directory even without a closing backslash; the file
    // name is kept.
    const CFileName other(strPath, false);
    m_strHead = other.m_strHead;
    m_strDirectory = other.m_strDirectory;
    Rebuild();
}

void CFileName::AddSubDir(const std::string& strSubDir)
{
    const CFileName other(strSubDir, false);
    std::string sub = other.m_strDirectory;
    // Without its leading backslash the new part fits the existing closing one: "\DATA\" plus
    // "OLD" gives "\DATA\OLD\". A drive in strSubDir is ignored.
    if (!sub.empty() && sub.front() == '\\') sub.erase(0, 1);
    m_strDirectory += sub;
    if (m_strDirectory.empty() || m_strDirectory.back() != '\\') m_strDirectory += '\\';
    Rebuild();
}

bool CFileName::FileExists() const
{
    return dcs::win::FileOpensForReading(m_strFullName, 0);
}

bool CFileName::DirExists() const
{
    return IsDirectory(WithoutClosingBackslash(GetPath()));
}

void CFileName::CreatePath() const
{
    const std::string path = GetPath();
    if (DirExists()) return;
    const std::size_t first = path.find('\\');
    if (first == std::string::npos) return;
    // Creates missing levels from the top down, since CreateDirectoryA makes only one at a time.
    // For "C:\A\B\" the search starts behind the root, and the levels are "C:\A" and then
    // "C:\A\B".
    for (std::size_t i = first + 1; i < path.size(); ++i) {
        if (path[i] != '\\') continue;
        const std::string level = path.substr(0, i);
        if (level.empty() || IsDirectory(level)) continue;
        // A failed call is accepted when the directory exists by now, for instance because another
        // process created it in the meantime.
        if (!::CreateDirectoryA(level.c_str(), nullptr) && !IsDirectory(level))
            throw CAppError(0, level.c_str(), "CFileName::CreatePath");
    }
}

void CFileName::ChangeIntoDir() const
{
    const std::string path = GetPath();
    // The current directory belongs to the whole process, so this changes how relative paths
    // resolve on every thread.
    if (!::SetCurrentDirectoryA(path.c_str())) throw CAppError(0, path.c_str(), "CFileName::ChangeIntoDir");
}

int CFileName::FindFiles(std::vector<std::string>& list) const
{
    list.clear();
    const std::string path = GetPath();
    if (!DirExists()) {
        CAppError(0, path.c_str(), "CFileName::ChangeIntoDir").AddToList();
        return 0;
    }
    // The file name serves as the search pattern and may hold wildcards; without one there is
    // nothing to search for.
    if (m_strFileName.empty()) return 0;
    WIN32_FIND_DATAA data;
    HANDLE h = ::FindFirstFileA(m_strFullName.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return 0;
    do {
        if (data.cFileName[0] == '.') continue;
        list.push_back(path + data.cFileName);
    } while (::FindNextFileA(h, &data));
    ::FindClose(h);
    return static_cast<int>(list.size());
}

HRESULT CFileName::DeleteDir()
{
    if (!DirExists()) return S_OK;
    // The object keeps "*.*" as its file name after the call.
    m_strFileName = "*.*";
    Rebuild();
    HRESULT hr = S_OK;
    // Every entry goes, also those whose names begin with "." (FindFiles leaves them out).
    const std::string path = GetPath();
    WIN32_FIND_DATAA data;
    HANDLE h = ::FindFirstFileA(m_strFullName.c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            // A failure is remembered but the loop goes on, so as much as possible is deleted.
            // DeleteFileA does not remove subdirectories, so a directory containing one ends in
            // E_FAIL and remains.
            if (!::DeleteFileA((path + name).c_str())) hr = E_FAIL;
        } while (::FindNextFileA(h, &data));
        ::FindClose(h);
    }
    if (!::RemoveDirectoryA(WithoutClosingBackslash(GetPath()).c_str())) hr = E_FAIL;
    return hr;
}

ULONGLONG CFileName::getFileSize() const
{
    WIN32_FIND_DATAA data;
    // The size comes from the directory entry, so the file need not be opened. An empty name skips
    // the search and is reported like a missing file.
    HANDLE h = m_strFullName.empty() ? INVALID_HANDLE_VALUE : ::FindFirstFileA(m_strFullName.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        CAppError(2, "", "CFileName::getFileSize").AddToList();
        return 0;
    }
    ::FindClose(h);
    // Widened before the shift, so sizes of 4 GB and more survive: high 1 and low 0 give
    // 4294967296.
    return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void CFileName::setNormalFileAttribut() const
{
    // FILE_ATTRIBUTE_NORMAL replaces the attributes set before, such as read-only or hidden. A
    // failure does not interrupt the caller.
    if (!::SetFileAttributesA(m_strFullName.c_str(), FILE_ATTRIBUTE_NORMAL))
        CBasicError(-1, m_strFullName.c_str(), "CFileName::setNormalFileAttribut").AddToList();
}
