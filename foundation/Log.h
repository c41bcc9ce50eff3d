// A size-limited text log file with time-stamped lines.
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/win/Sync.h"

#include <list>
#include <set>
#include <string>

// Writes time-stamped lines to a log file that limits its own size: every hundredth write
// compares the file with the limit, and when it is larger a background thread cuts it down to
// its newest part, starting at a line start. The file is opened and closed for every write, so
// other programs can read it at any time.
//
// All writes and the cut are serialised by the object lock. Lock order: the error-list lock
// before this lock.
class CLog
{
  public:
    CLog();
    // Waits for a cut that is still running.
    virtual ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Names the file (Windows or native form), the description written into every line (may be
    // null or empty), the size limit in KB (1 KB = 1024 bytes), the part of the file kept by a cut
    // (0 <= fKeep < 1, anything else keeps half) and the write-once mode, in which a text that was
    // written before is not written again.
    void Init(const char* szFileName, const char* szDescription, LONG lMaxSizeKB, float fKeep, bool bWriteOnce = false);

    // Appends one entry: "<date and time>; <description>; <text>" (without a description
    // "<date and time>; <text>"), line feeds inside the text removed, the text's leading line
    // feeds put in front as empty lines and its trailing ones (at least one) behind; every line
    // feed written as carriage return and line feed. An empty text writes an empty line.
    // S_OK; E_FAIL when the file cannot be opened or written, or when write-once mode skips the
    // text.
    HRESULT Write(const char* szText);
    HRESULT Write(const std::string& strText) { return Write(strText.c_str()); }

    // Cuts the file to its newest part: from the position fSkipFactor x length onwards, moved to
    // the byte after the first line feed within the next 4047 bytes when there is one. The kept
    // part is written beside the file and moved into its place, so a failed cut leaves the file
    // as it was. S_OK or E_FAIL.
    HRESULT CutFile();

    std::string GetFileName();
    // The texts written so far in write-once mode, oldest first.
    std::list<std::string> GetWrittenTexts();

    // Deletes the file and forgets the texts of write-once mode, so that each may be written
    // again; the writes are counted afresh for the size check. S_OK, also when there was no
    // file; E_FAIL when it cannot be deleted.
    HRESULT DeleteFile();
    // The first text written in write-once mode since the start or the last DeleteFile;
    // false and an empty text when there is none. An empty text (an empty line) is written
    // but never counts as a text of the list.
    bool GetFirstLine(std::string& strLine);

  protected:
    // Starts the cutting thread when the open file is larger than the limit.
    void CheckFileSize(int fd);
    // The cutting thread's routine (argument: the log object).
    static DWORD _AdjustFileSize(LPVOID pLog);

    CRITICAL_SECTION m_csLock;
    std::string strDescription;
    std::string strFileName;
    LONG lMaxSizeKB = 0;
    float fSkipFactor = 0.5f;
    LONG m_lWriteCount = 0;
    std::list<std::string> m_listTexts;
    std::set<std::string> m_setTexts;
    bool bWriteOnce = false;

    // The cutting thread started last (null when none); the destructor waits for its end.
    HANDLE m_hCutThread = nullptr;
};
