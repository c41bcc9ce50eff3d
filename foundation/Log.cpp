#include "foundation/Log.h"

#include "foundation/CriticalSection.h"
#include "foundation/ThreadWrapper.h"
#include "platform/com/Com.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/win/FileSeam.h"
#include "platform/win/Handle.h"
#include "platform/win/Paths.h"
#include "platform/win/Threads.h"
#include "platform/win/Timers.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace
{

// Bytes searched for a line feed from the cut position, and the copy block size.
constexpr std::size_t kLineSearchBytes = 4047;
constexpr std::size_t kCopyBlockBytes = 4048;

// Closes a descriptor at the end of a scope.
class FileDescriptor
{
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    // Closes now; false when close reports an error.
    bool Close()
    {
        if (m_fd < 0) return true;
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }

  private:
    int m_fd;
};

ssize_t ReadAt(int fd, char* pData, std::size_t nBytes, off_t offset)
{
    for (;;) {
        const ssize_t n = ::pread(fd, pData, nBytes, offset);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Locks the file against other writers (readers are not affected); false when another
// writer holds it.
bool LockForWriting(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

std::string NativeName(const std::string& strFileName)
{
    return dcs::win::ToNativePath(strFileName);
}

// The file name with its last three characters replaced by "tmp" (x.log gives x.tmp). A name
// that is too short, or that would name the log itself, gets ".tmp" appended instead.
std::string TempNameOf(const std::string& strName)
{
    if (strName.size() > 3) {
        std::string strTemp = strName.substr(0, strName.size() - 3) + "tmp";
        if (strTemp != strName && strTemp.back() != '/') return strTemp;
    }
    return strName + ".tmp";
}

bool IsLineFeed(const std::string& s, std::size_t i)
{
    return s[i] == '\n';
}

} // namespace

CLog::CLog()
{
    ::InitializeCriticalSection(&m_csLock);
}

CLog::~CLog()
{
    HANDLE hCutThread = nullptr;
    {
        UseCricticalSection lock(&m_csLock, "CLog::~CLog", false);
        hCutThread = std::exchange(m_hCutThread, nullptr);
    }
    if (hCutThread != nullptr) {
        ::WaitForSingleObject(hCutThread, INFINITE);
        ::CloseHandle(hCutThread);
    }
    ::DeleteCriticalSection(&m_csLock);
}

void CLog::Init(const char* szFileName, const char* szDescription, LONG lMaxSizeKBIn, float fKeep, bool bWriteOnceIn)
{
    UseCricticalSection lock(&m_csLock, "CLog::Init", false);
    strFileName = szFileName != nullptr ? szFileName : "";
    strDescription = szDescription != nullptr ? szDescription : "";
    lMaxSizeKB = lMaxSizeKBIn;
    fSkipFactor = (fKeep >= 0.0f && fKeep < 1.0f) ? 1.0f - fKeep : 0.5f;
    bWriteOnce = bWriteOnceIn;
}

std::string CLog::GetFileName()
{
    UseCricticalSection lock(&m_csLock, "CLog::GetFileName", false);
    return strFileName;
}

std::list<std::string> CLog::GetWrittenTexts()
{
    UseCricticalSection lock(&m_csLock, "CLog::GetWrittenTexts", false);
    return m_listTexts;
}

HRESULT CLog::DeleteFile()
{
    UseCricticalSection lock(&m_csLock, "CLog::DeleteFile", false);
    m_setTexts.clear();
    m_listTexts.clear();
    // A new file: its size is checked at its own hundredth write, as after a fresh start.
    m_lWriteCount = 0;
    if (strFileName.empty()) return S_OK;
    if (::unlink(NativeName(strFileName).c_str()) != 0 && errno != ENOENT) return E_FAIL;
    return S_OK;
}

bool CLog::GetFirstLine(std::string& strLine)
{
    UseCricticalSection lock(&m_csLock, "CLog::GetFirstLine", false);
    strLine.clear();
    if (m_listTexts.empty()) return false;
    strLine = m_listTexts.front();
    return true;
}

HRESULT CLog::Write(const char* szText)
{
    const std::string strText = szText != nullptr ? szText : "";
    UseCricticalSection lock(&m_csLock, "CLog::Write", false);

    // Line feeds at the start and at the end of the text; a carriage return that belongs to a
    // line feed ("\r\n") counts with it.
    std::size_t nLeading = 0, nTrailing = 0;
    {
        std::size_t i = 0;
        while (i < strText.size()) {
            if (IsLineFeed(strText, i)) {
                ++nLeading;
                ++i;
            } else if (strText[i] == '\r' && i + 1 < strText.size() && IsLineFeed(strText, i + 1)) {
                ++i;
            } else {
                break;
            }
        }
        std::size_t j = strText.size();
        while (j > 0) {
            if (IsLineFeed(strText, j - 1)) {
                ++nTrailing;
                --j;
                if (j > 0 && strText[j - 1] == '\r') --j;
            } else {
                break;
            }
        }
    }

    if (bWriteOnce && !strText.empty()) {
        if (m_setTexts.count(strText) != 0) return E_FAIL;
        m_setTexts.insert(strText);
        m_listTexts.push_back(strText);
    }

    if (strFileName.empty()) return E_FAIL;
    FileDescriptor file(::open(NativeName(strFileName).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!file.IsOpen() || !LockForWriting(file.Get())) return E_FAIL;

    std::string strEntry;
    if (!strText.empty()) {
        const std::string strTime = COleDateTime::GetCurrentTime().Format();
        std::string strLine =
            strDescription.empty() ? strTime + "; " + strText : strTime + "; " + strDescription + "; " + strText;
        strLine.erase(std::remove_if(strLine.begin(), strLine.end(), [](char c) { return c == '\n' || c == '\r'; }),
                      strLine.end());
        strEntry.assign(nLeading, '\n');
        strEntry += strLine;
    }
    strEntry.append(std::max<std::size_t>(nTrailing, 1), '\n');

    std::string strOut;
    strOut.reserve(strEntry.size() + nLeading + nTrailing + 1);
    for (char c : strEntry) {
        if (c == '\n') strOut += '\r';
        strOut += c;
    }

    // The entry goes in whole or not at all (the file seam's line appender).
    dcs::win::seam::LineAppender appender;
    appender.Attach(file.Get());
    appender.AppendRaw(strOut);
    if (!appender.Close()) return E_FAIL;

    if (++m_lWriteCount % 100 == 0) {
        m_lWriteCount = 0;
        CheckFileSize(file.Get());
    }
    return file.Close() ? S_OK : E_FAIL;
}

void CLog::CheckFileSize(int fd)
{
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) return;
    if (static_cast<long long>(st.st_size) <= static_cast<long long>(lMaxSizeKB) * 1024) return;
    // One cut at a time: a cut that is still waiting for the lock takes this growth with it.
    if (m_hCutThread != nullptr) {
        if (::WaitForSingleObject(m_hCutThread, 0) == WAIT_TIMEOUT) return;
        ::CloseHandle(m_hCutThread);
        m_hCutThread = nullptr;
    }
    DWORD dwThreadId = 0;
    m_hCutThread = ::CreateThread(nullptr, 0, &CLog::_AdjustFileSize, this, 0, &dwThreadId);
    if (m_hCutThread == nullptr) return;
    // The thread waits for the object lock, which this write still holds.
    ::Sleep(20);
}

DWORD CLog::_AdjustFileSize(LPVOID pParam)
{
    CLog* pLog = static_cast<CLog*>(pParam);
    const HRESULT hrCom = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SetThreadName(static_cast<DWORD>(-1), "ZPH::CLog::_AdjustFileSize");
    pLog->CutFile();
    if (SUCCEEDED(hrCom)) ::CoUninitialize();
    return 0;
}

HRESULT CLog::CutFile()
{
    UseCricticalSection lock(&m_csLock, "CLog::CutFile", false);
    if (strFileName.empty()) return E_FAIL;
    const std::string strNative = NativeName(strFileName);
    const std::string strTemp = TempNameOf(strNative);

    FileDescriptor fileIn(::open(strNative.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fileIn.IsOpen() || !LockForWriting(fileIn.Get())) return E_FAIL;
    struct stat st {
    };
    if (::fstat(fileIn.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return E_FAIL;
    const long long llLength = static_cast<long long>(st.st_size);

    long long llStart = static_cast<long long>(static_cast<double>(fSkipFactor) * static_cast<double>(llLength));
    llStart = std::clamp(llStart, 0LL, llLength);
    {
        char buffer[kLineSearchBytes];
        const ssize_t n = ReadAt(fileIn.Get(), buffer, sizeof buffer, static_cast<off_t>(llStart));
        if (n < 0) return E_FAIL;
        const void* pLineFeed = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
        if (pLineFeed != nullptr) llStart += static_cast<const char*>(pLineFeed) - buffer + 1;
    }

    // The kept part goes into the temporary file beside the log, which then replaces the log
    // (the file seam: written, synced, renamed, folder synced).
    dcs::win::seam::ReplaceOptions options;
    options.mode = static_cast<mode_t>(st.st_mode & 0777);
    options.besideName = strTemp;
    dcs::win::seam::BesideWriter fileOut;
    if (!fileOut.Open(strNative, options)) return E_FAIL;
    bool bOk = true;
    char block[kCopyBlockBytes];
    for (long long llPos = llStart; bOk;) {
        const ssize_t n = ReadAt(fileIn.Get(), block, sizeof block, static_cast<off_t>(llPos));
        if (n < 0) {
            bOk = false;
            break;
        }
        bOk = fileOut.Write(block, static_cast<std::size_t>(n));
        llPos += n;
        if (static_cast<std::size_t>(n) < sizeof block) break;
    }
    if (!bOk || !fileOut.Commit()) return E_FAIL;
    return S_OK;
}
