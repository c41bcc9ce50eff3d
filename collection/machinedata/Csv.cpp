/*
 * Keeps a semicolon-separated file with a fixed header and a growing list of lines. New lines
 * collect in a buffer and header cells in a cache; WriteBuffer appends the lines first and then
 * writes the changed cells. An index of line offsets leads to a row for reading or writing, and it
 * is built again whenever lines move. Cells of equal line length are written in place, others
 * through a new file that takes the old one's name. A file that has grown over the limit loses its
 * oldest lines after an append.
 */
#include "collection/machinedata/Csv.h"

#include "collection/core/Dispatchers.h"
#include "collection/core/Ini.h"
#include "collection/core/ProgramHelpers.h"
#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/win/FileSeam.h"
#include "platform/win/Paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace seam = dcs::win::seam;

namespace
{

// Serves both as the size of one read and as the amount of output AdjustSize collects before it
// writes.
constexpr std::size_t BLOCK = 1 << 20;

// A failure of the file itself (open, read, write, rename): application error 3.
class CCsvStreamError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Takes the reason from errno, so it has to be called before anything else can change that value.
[[noreturn]] void ThrowStream(const char* pszWhat)
{
    throw CCsvStreamError(std::string(pszWhat) + ": " + std::strerror(errno));
}

std::string FileNameText(const std::string& strFileName)
{
    std::string strText;
    CStdText::Format("Text", "IDS_FILE_NAME", "%s", strText, strFileName.c_str());
    return strText;
}

// The line's text without its line end (LF, CR LF).
std::string WithoutLineEnd(std::string s)
{
    // The LF goes first so that the CR before it becomes the last character. At most one of each
    // is removed.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

// LF line ends as CR LF.
std::string ToDisk(const std::string& s)
{
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    std::size_t start = 0;
    for (;;) {
        // Each LF gets a CR, even if one is there already, so the input must hold none;
        // AppendToBuffer strips them.
        const std::size_t lf = s.find('\n', start);
        if (lf == std::string::npos) break;
        out.append(s, start, lf - start);
        out += "\r\n";
        start = lf + 1;
    }
    out.append(s, start, std::string::npos);
    return out;
}

// The report of an error caught by the function; an application error as it is, a stream failure
// as error 3 with the file's name, anything else as error nOther.
CAppError ErrorOfCurrent(const char* pszFunction, const std::string& strFileName, LONG lOther)
{
    try {
        // Throws the exception being handled once more to sort it by type. This works inside a
        // catch block; with no exception in flight the program would end here.
        throw;
    } catch (CBasicError& e) {
        return CAppError(e);
    } catch (const CCsvStreamError& e) {
        const std::string strText = std::string(e.what()) + ", " + FileNameText(strFileName);
        return CAppError(3, strText.c_str(), pszFunction);
    } catch (const std::exception& e) {
        if (lOther == 0) return CAppError(0, FileNameText(strFileName).c_str(), pszFunction);
        return CAppError(CBasicError(e, nullptr, pszFunction));
    } catch (...) {
        return CAppError(lOther, FileNameText(strFileName).c_str(), pszFunction);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The open file: positioned reads, in-place writes and whole-line appends through the file seam.
// ---------------------------------------------------------------------------------------------

class CCsvFile
{
  public:
    ~CCsvFile() { Close(); }
    bool Open(const std::string& strNative)
    {
        Close();
        // Without O_CREAT a missing file is not created; the call then gives false and File()
        // throws at the first use.
        m_fd = ::open(strNative.c_str(), O_RDWR | O_CLOEXEC);
        return m_fd >= 0;
    }
    void Close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    bool IsOpen() const { return m_fd >= 0; }
    std::int64_t Size() const
    {
        struct stat st {
        };
        if (::fstat(m_fd, &st) != 0) ThrowStream("fstat");
        return st.st_size;
    }
    struct stat Stat() const
    {
        struct stat st {
        };
        if (::fstat(m_fd, &st) != 0) ThrowStream("fstat");
        return st;
    }
    // Up to n bytes at the offset; fewer at the end of the file.
    std::size_t Read(std::int64_t nPos, char* pBuffer, std::size_t n) const
    {
        // A read may deliver less than asked for, so it goes on until n bytes are there or the
        // file ends. An interrupted call is repeated.
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = ::pread(m_fd, pBuffer + done, n - done, static_cast<off_t>(nPos) + done);
            if (r < 0) {
                if (errno == EINTR) continue;
                ThrowStream("read");
            }
            if (r == 0) break;
            done += static_cast<std::size_t>(r);
        }
        return done;
    }
    // The line at the offset with its line end (none for a last line without one); empty at the
    // end of the file.
    std::string ReadLine(std::int64_t nPos) const
    {
        std::string line;
        char buf[4096];
        for (;;) {
            // The bytes already collected give the next offset: a line of 5000 bytes is read at
            // nPos and then at nPos + 4096.
            const std::size_t n = Read(nPos + static_cast<std::int64_t>(line.size()), buf, sizeof buf);
            const char* lf = static_cast<const char*>(std::memchr(buf, '\n', n));
            if (lf != nullptr) return line.append(buf, static_cast<std::size_t>(lf - buf) + 1);
            line.append(buf, n);
            // A piece that is not full means the end of the file, so what has been collected is a
            // last line without a line end.
            if (n < sizeof buf) return line;
        }
    }
    void WriteAt(std::int64_t nPos, const std::string& data)
    {
        if (!seam::WriteAt(m_fd, data.data(), data.size(), static_cast<off_t>(nPos))) ThrowStream("write");
    }
    // Appends whole lines at the end in one write (undone when it fails); the offset they start at.
    std::int64_t Append(const std::string& data)
    {
        const off_t start = static_cast<off_t>(Size());
        if (!seam::WriteAt(m_fd, data.data(), data.size(), start)) {
            // A write cut short is undone: a line is in the file whole or not at all.
            const int err = errno;
            while (::ftruncate(m_fd, start) != 0 && errno == EINTR) {
            }
            errno = err;
            ThrowStream("write");
        }
        return start;
    }

  private:
    int m_fd = -1;
};

std::int64_t GetCsvMaxFileSize()
{
    // The setting counts units of 1024 bytes, so 2048 gives 2097152. A result of 0 stands for no
    // limit.
    const CIni* pIni = CIni::GetThisPtr(false);
    return pIni != nullptr && pIni->m_nMaxFileSize > 0 ? static_cast<std::int64_t>(pIni->m_nMaxFileSize) * 1024 : 0;
}

// ---------------------------------------------------------------------------------------------
// CCsv
// ---------------------------------------------------------------------------------------------

CCsv::CCsv()
{
    // Rows and columns count from 0, so row 8 and column 1 are cell B9, which holds the number of
    // lines.
    m_LineCountCell.Cell = CRef(8, 1);
    m_LineCountCell.strText = std::to_string(HEADER_LINES);
    AddCacheCell(CRef(8, 1));
}

CCsv::~CCsv()
{
    WriteBuffer();
    Close();
}

void CCsv::Init(const std::string& strFileName, const tagValueLocation& result)
{
    // While this is set, RdSingleText passes over the cache and reads the file. Otherwise the
    // cached cells would be filled with their own old texts.
    m_bLoading = true;
    try {
        // A new file: the old one's stream, index and split line go.
        Close();
        m_vLineOffsets.clear();
        DropSplitLine();
        m_nLines = m_nMinLines;
        m_strFileName = strFileName;
        m_Result = result;
        if (!m_strFileName.empty()) {
            // The header rows lie below m_nLines, set to the minimum above, and are therefore
            // looked up in the file. The real line count follows from B9 afterwards.
            for (tagCsvCellEntry& entry : m_vCells)
                RdSingleText(entry.Cell, entry.strText);
            ReadLineCount();
        }
    } catch (CBasicError& e) {
        m_bLoading = false;
        e.AddToList();
        return;
    } catch (...) {
        m_bLoading = false;
        throw;
    }
    m_bLoading = false;
}

void CCsv::Open()
{
    static const char* const kFunction = "CCsv::Open";
    if (m_strFileName.empty()) return;
    try {
        if (!m_pFile) m_pFile = std::make_unique<CCsvFile>();
        // A failed open is not reported here. It shows in File(), which callers use before they
        // touch the file.
        if (!m_pFile->IsOpen()) m_pFile->Open(dcs::win::ToNativePath(m_strFileName));
    } catch (const std::bad_alloc& e) {
        throw CAppError(1, e.what(), kFunction);
    }
}

void CCsv::Close()
{
    // Lines of an open batch still have to reach the file, so the batch ends before the file is
    // released. RewriteLines also comes through here in the middle of EndCellBatch; the batch map
    // is already empty then, and the nested call returns at once.
    EndCellBatchQuietly();
    m_pFile.reset();
}

CCsvFile& CCsv::File()
{
    if (!m_pFile || !m_pFile->IsOpen()) {
        errno = ENOENT;
        ThrowStream("open");
    }
    return *m_pFile;
}

void CCsv::ReadLineCount()
{
    // The former value is restored rather than cleared, as Init calls this with loading already
    // switched on.
    const bool bLoading = m_bLoading;
    m_bLoading = true;
    std::string strText;
    try {
        RdSingleText(CRef(8, 1), strText);
    } catch (...) {
        m_bLoading = bLoading;
        throw;
    }
    m_bLoading = bLoading;
    char* pEnd = nullptr;
    const long n = std::strtol(strText.c_str(), &pEnd, 10);
    // Text without a number, a count below the header size or one beyond 32 bits falls back to
    // m_nMinLines. UpdateLineOffset later replaces the figure with the lines really found.
    m_nLines =
        (pEnd == strText.c_str() || n < m_nMinLines || n > 0x7FFFFFFF) ? m_nMinLines : static_cast<std::int32_t>(n);
}

void CCsv::AddCacheCell(const CRef& cell)
{
    tagCsvCellEntry entry;
    // Marked as changed from the start, so the next WriteBuffer writes the cell once even if
    // nobody altered it.
    entry.bChanged = 1;
    entry.Cell = cell;
    if (!m_strFileName.empty()) {
        const bool bLoading = m_bLoading;
        m_bLoading = true;
        try {
            RdSingleText(cell, entry.strText);
        } catch (...) {
            m_bLoading = bLoading;
            throw;
        }
        m_bLoading = bLoading;
    }
    m_vCells.push_back(entry);
}

void CCsv::AppendToBuffer(std::string strLine)
{
    // Checked before anything is changed, so a refused line leaves the buffer and the count as
    // they were.
    if (m_strBuffer.size() + strLine.size() > MAX_BUFFER) {
        const std::string strText =
            dcs::base::Format("m_strBuffer.GetLength()= %li,newLine.GetLength()= %li",
                              static_cast<long>(m_strBuffer.size()), static_cast<long>(strLine.size()));
        throw CAppError(1, strText.c_str(), "CCsv::AppendToBuffer");
    }
    // Line breaks inside the text would make several lines of one and upset the count. "a;b\n" is
    // stored as "a;b;" and one LF.
    std::erase(strLine, '\n');
    std::erase(strLine, '\r');
    m_strBuffer += strLine;
    m_strBuffer += ";\n";
    ++m_nNewLines;
    // Counts pending lines too: with 20 lines in the file and the third one buffered, the cell
    // shows 23.
    m_LineCountCell.strText = std::to_string(m_nLines + m_nNewLines);
    DispatchNewResult(m_LineCountCell.strText, "B9");
}

void CCsv::WriteBuffer()
{
    static const char* const kFunction = "CCsv::WriteBuffer";
    // The flag stops a nested call, which would append the same buffer a second time.
    if (m_strFileName.empty() || m_bInWrite) return;
    EndCellBatchQuietly();
    m_bInWrite = true;
    // The lines go first, the cached cells after them: B9 in the file then counts the lines the
    // file holds, never lines still pending, which a full disk may keep out for good (the count
    // was announced when they were buffered).
    try {
        if (!m_strBuffer.empty()) {
            Open();
            const std::string strDisk = ToDisk(m_strBuffer);
            // The index must end where the appended lines start, else it is built again.
            const bool bIndexed =
                !m_vLineOffsets.empty() && static_cast<std::int32_t>(m_vLineOffsets.size()) == m_nLines;
            // Throws if the write fails, before the count and the buffer are touched. The lines
            // then stay buffered and the next WriteBuffer tries them again.
            const std::int64_t nPos = File().Append(strDisk);
            m_nLines += m_nNewLines;
            m_strBuffer.clear();
            m_nNewLines = 0;
            if (bIndexed) {
                // The offsets come from the bytes just written, so the file need not be read
                // again.
                IndexLines(strDisk.data(), strDisk.size(), nPos);
                m_nLines = static_cast<std::int32_t>(m_vLineOffsets.size());
            } else {
                UpdateLineOffset(nPos);
            }
            const std::int64_t nMax = GetCsvMaxFileSize();
            // The limit is tested after the append and the index update, since AdjustSize works
            // with the new line count.
            if (nMax > 0 && File().Size() > nMax) AdjustSize();
        }
    } catch (...) {
        ErrorOfCurrent(kFunction, m_strFileName, 0).AddToList();
    }
    try {
        for (tagCsvCellEntry& entry : m_vCells) {
            if (!entry.bChanged) continue;
            if (entry.Cell == m_LineCountCell.Cell && m_nNewLines > 0) {
                // Lines are still pending: the count of those in the file, and the cached
                // count again once they are in.
                WrCell(std::to_string(m_nLines), entry.Cell);
                continue;
            }
            // m_bInWrite is set at this point, which makes WrCell go to the file instead of the
            // cache. If it throws, this cell and those after it keep their marks for the next
            // call.
            WrCell(entry.strText, entry.Cell);
            entry.bChanged = 0;
        }
    } catch (...) {
        ErrorOfCurrent(kFunction, m_strFileName, 0).AddToList();
    }
    Close();
    m_bInWrite = false;
}

std::int64_t CCsv::IndexLines(const char* pData, std::size_t n, std::int64_t nPos, std::int64_t nLineStart)
{
    // The start differs from nPos when a line began in an earlier block.
    if (nLineStart < 0) nLineStart = nPos;
    const char* p = pData;
    const char* const pEnd = pData + n;
    while (p < pEnd) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(pEnd - p)));
        if (lf == nullptr) break;
        // A line is entered once its LF is found. For "a;\nbc" at offset 100, 100 is entered and
        // 103 returned as the start of the unfinished line.
        m_vLineOffsets.push_back(nLineStart);
        nLineStart = nPos + (lf - pData) + 1;
        p = lf + 1;
    }
    return nLineStart;
}

void CCsv::UpdateLineOffset(std::int64_t nPos)
{
    try {
        Open();
        CCsvFile& file = File();
        // Without an index, a part of it cannot be built: the whole file is indexed.
        if (nPos <= 0 || m_vLineOffsets.empty()) {
            nPos = 0;
            m_vLineOffsets.clear();
        } else {
            // Offsets from nPos on are dropped because the loop below enters them again. nPos must
            // be the start of a line, or the first new entry would point into the middle of one.
            while (!m_vLineOffsets.empty() && m_vLineOffsets.back() >= nPos)
                m_vLineOffsets.pop_back();
        }
        const std::unique_ptr<char[]> buf(new char[BLOCK]);
        std::int64_t nLineStart = nPos;
        for (;;) {
            const std::size_t n = file.Read(nPos, buf.get(), BLOCK);
            // The returned start is handed to the next block, so a line that crosses the boundary
            // keeps its true offset.
            nLineStart = IndexLines(buf.get(), n, nPos, nLineStart);
            nPos += static_cast<std::int64_t>(n);
            if (n < BLOCK) break;
        }
        // A last line without a line end is not counted.
        m_nLines = static_cast<std::int32_t>(m_vLineOffsets.size());
    } catch (...) {
        ErrorOfCurrent("CCsv::UpdateLineOffset", m_strFileName, 8).AddToList();
    }
}

std::int64_t CCsv::GetLineOffset(std::int32_t nRow)
{
    // The index is built on first use and holds zero-based rows. A row outside it gives -1, which
    // callers treat as a missing line.
    if (m_vLineOffsets.empty()) {
        Open();
        UpdateLineOffset(0);
    }
    if (nRow < 0 || static_cast<std::size_t>(nRow) >= m_vLineOffsets.size()) return -1;
    return m_vLineOffsets[static_cast<std::size_t>(nRow)];
}

std::string CCsv::ReplaceField(const std::string& strLine, const std::string& strText, int n)
{
    if (n < 1) return strLine;
    std::size_t start = 0;
    // Fields count from 1 here, while cell columns count from 0. A line with fewer than n fields
    // comes back unchanged.
    for (int i = 1; i < n; ++i) {
        const std::size_t semi = strLine.find(';', start);
        if (semi == std::string::npos) return strLine;
        start = semi + 1;
    }
    const std::size_t semi = strLine.find(';', start);
    const std::size_t end = semi == std::string::npos ? strLine.size() : semi;
    std::string strField = strText;
    // A shorter text is filled up with blanks so that the line keeps its length and can be written
    // in place. Putting "95" into field 2 of "Lines;120;x" gives "Lines;95 ;x"; RdSingleText trims
    // the blanks again. A longer text makes the line longer.
    if (strField.size() < end - start) strField.resize(end - start, ' ');
    return strLine.substr(0, start) + strField + strLine.substr(end);
}

void CCsv::WrCell(const std::string& strText, const CRef& cell)
{
    static const char* const kFunction = "CCsv::WrCell";
    // Outside WriteBuffer a cached cell is changed in memory and marked if its text differs. Cells
    // that are not cached go on to the file at once.
    if (!m_bInWrite) {
        for (tagCsvCellEntry& entry : m_vCells) {
            if (!(entry.Cell == cell)) continue;
            if (entry.strText != strText) {
                entry.strText = strText;
                entry.bChanged = 1;
            }
            return;
        }
    }
    if (m_strFileName.empty()) return;
    try {
        Open();
        // Called for its exception alone: a file that is not open is to be reported as a stream
        // failure, not as the missing cell below.
        File();
        // Rows at or above m_nLines are not in the file yet and cannot be written, so they end in
        // error 21.
        const std::int64_t nPos = static_cast<std::int32_t>(cell.m_nRow) < m_nLines
                                      ? GetLineOffset(static_cast<std::int32_t>(cell.m_nRow))
                                      : -1;
        if (nPos < 0) {
            std::string strRef;
            CStdText::Format("Text", "IDS_CELL_REF", "%s", strRef, cell.GetName().c_str());
            throw CAppError(21, strRef.c_str(), kFunction);
        }
        const std::int32_t nRow = static_cast<std::int32_t>(cell.m_nRow);
        const auto kept = m_BatchLines.find(nRow);
        const std::string strRaw = kept != m_BatchLines.end() ? std::string() : File().ReadLine(nPos);
        // A second cell of the same line builds on the text kept by the batch, or the first change
        // would be lost.
        const std::string strOld = kept != m_BatchLines.end() ? kept->second : WithoutLineEnd(strRaw);
        const std::string strNew = ReplaceField(strOld, strText, static_cast<int>(cell.m_nColumn) + 1);
        // The split line may be the one about to change, and a later read would return its old
        // text.
        DropSplitLine();
        if (m_bBatch) {
            // Nothing is written until EndCellBatch, so many cells of a line cost one write.
            m_BatchLines[nRow] = strNew;
        } else if (strNew.size() == strOld.size()) {
            // The line end is not part of either text and stays as it is in the file.
            if (strNew != strOld) File().WriteAt(nPos, strNew);
        } else {
            // The old length includes the line end, because RewriteLines puts a new one after the
            // text.
            RewriteLines({{nPos, strRaw.size(), strNew}});
        }
    } catch (...) {
        CAppError error = ErrorOfCurrent(kFunction, m_strFileName, 0);
        if (error.GetErrorInfo().strFunction.empty()) error.GetErrorInfo().strFunction = kFunction;
        error.AddToList();
        throw error;
    }
}

void CCsv::EndCellBatch()
{
    static const char* const kFunction = "CCsv::WrCell";
    // Cleared before any write, so the batch is over even when the writing below fails.
    m_bBatch = false;
    if (m_BatchLines.empty()) return;
    // The map is ordered by row, which gives the edits in rising file offsets as RewriteLines
    // needs them.
    std::map<std::int32_t, std::string> lines;
    // Taken out of the member first: closing the file ends the batch again, and that nested call
    // must find nothing to do.
    lines.swap(m_BatchLines);
    try {
        Open();
        std::vector<tagLineEdit> edits;
        bool bSameLengths = true;
        for (const auto& [nRow, strLine] : lines) {
            const std::int64_t nPos = GetLineOffset(nRow);
            if (nPos < 0) {
                std::string strRef;
                CStdText::Format("Text", "IDS_CELL_REF", "%s", strRef,
                                 CRef(static_cast<std::uint32_t>(nRow), 0).GetName().c_str());
                throw CAppError(21, strRef.c_str(), kFunction);
            }
            const std::string strRaw = File().ReadLine(nPos);
            const std::string strOld = WithoutLineEnd(strRaw);
            // A line that already reads the same in the file needs no edit. If none is left,
            // neither branch below writes anything.
            if (strLine == strOld) continue;
            // One line of another length shifts all that follow, so a single such edit sends the
            // whole batch through RewriteLines.
            bSameLengths = bSameLengths && strLine.size() == strOld.size();
            edits.push_back({nPos, strRaw.size(), strLine});
        }
        DropSplitLine();
        if (bSameLengths) {
            for (const tagLineEdit& edit : edits)
                File().WriteAt(edit.nPos, edit.strLine);
        } else {
            RewriteLines(edits);
        }
    } catch (...) {
        CAppError error = ErrorOfCurrent(kFunction, m_strFileName, 0);
        if (error.GetErrorInfo().strFunction.empty()) error.GetErrorInfo().strFunction = kFunction;
        error.AddToList();
        throw error;
    }
}

// Close and WriteBuffer use this form, so a failed batch neither keeps the file open nor holds
// back pending lines.
void CCsv::EndCellBatchQuietly() noexcept
{
    try {
        EndCellBatch();
    } catch (...) {
        // Reported by EndCellBatch.
    }
}

// The edits must be in rising order without overlap, as the old file is copied once from front to
// back around them.
void CCsv::RewriteLines(const std::vector<tagLineEdit>& edits)
{
    CCsvFile& file = File();
    const struct stat st = file.Stat();
    const std::int64_t nSize = st.st_size;
    seam::ReplaceOptions options;
    options.old = &st;
    seam::BesideWriter writer;
    if (!writer.Open(dcs::win::ToNativePath(m_strFileName), options)) ThrowStream("create");
    std::vector<char> buf(BLOCK);
    auto copy = [&](std::int64_t from, std::int64_t to) {
        while (from < to) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, BLOCK));
            const std::size_t n = file.Read(from, buf.data(), want);
            // Ends the copy if the file turns out shorter than its size said; otherwise the loop
            // would not end.
            if (n == 0) break;
            if (!writer.Write(buf.data(), n)) ThrowStream("write");
            from += static_cast<std::int64_t>(n);
        }
    };
    std::int64_t nFrom = 0;
    for (const tagLineEdit& edit : edits) {
        copy(nFrom, edit.nPos);
        if (!writer.Write(edit.strLine + "\r\n")) ThrowStream("write");
        // Skips the old line with its line end. An edit at 100 with an old length of 12 copies
        // bytes 0 to 99, writes the new line and goes on at 112.
        nFrom = edit.nPos + static_cast<std::int64_t>(edit.nOldLength);
    }
    copy(nFrom, nSize);
    if (!writer.Commit()) ThrowStream("rename");
    // The file under the name is the new one: open it and index it again.
    Close();
    Open();
    m_vLineOffsets.clear();
    // The lines after a changed one have moved, so no part of the old index can be kept.
    UpdateLineOffset(0);
}

void CCsv::RdSingleText(const CRef& cell, std::string& strText)
{
    static const char* const kFunction = "CCsv::RdSingleText";
    if (!m_bLoading) {
        for (const tagCsvCellEntry& entry : m_vCells) {
            if (entry.Cell == cell) {
                strText = entry.strText;
                return;
            }
        }
    }
    const std::int32_t nRow = static_cast<std::int32_t>(cell.m_nRow);
    try {
        if (nRow >= m_nLines) {
            // A line still in the buffer: line (row - m_nLines + 1) of it.
            strText.clear();
            std::size_t start = 0;
            // With 20 lines in the file, row 22 is reached by skipping two buffered lines. A row
            // beyond the buffer leaves the text empty.
            for (std::int32_t i = m_nLines; i < nRow && start < m_strBuffer.size(); ++i) {
                const std::size_t lf = m_strBuffer.find('\n', start);
                start = lf == std::string::npos ? m_strBuffer.size() : lf + 1;
            }
            if (start < m_strBuffer.size()) {
                const std::size_t lf = m_strBuffer.find('\n', start);
                const CSplitLineObj split(
                    m_strBuffer.substr(start, lf == std::string::npos ? std::string::npos : lf - start), ";");
                const char* pField = split.GetField(static_cast<int>(cell.m_nColumn));
                strText = pField ? pField : "";
            }
        } else if (nRow == m_nSplitRow) {
            // Further cells of the row read last come from its split fields, without another read
            // of the file.
            const char* pField = m_SplitLine.GetField(static_cast<int>(cell.m_nColumn));
            strText = pField ? pField : "";
        } else {
            if (!m_pFile || !m_pFile->IsOpen()) Open();
            const std::int64_t nPos = GetLineOffset(nRow);
            strText.clear();
            if (nPos >= 0) {
                DropSplitLine();
                // A line of the open cell batch as it will be written.
                const auto kept = m_BatchLines.find(nRow);
                m_SplitLine = CSplitLineObj(
                    kept != m_BatchLines.end() ? kept->second : WithoutLineEnd(File().ReadLine(nPos)), ";");
                m_nSplitRow = nRow;
                const char* pField = m_SplitLine.GetField(static_cast<int>(cell.m_nColumn));
                strText = pField ? pField : "";
            }
        }
        // Takes away the blanks ReplaceField pads with, so a cell reads back as the text that was
        // set, less any trailing blanks of its own.
        strText = std::string(dcs::base::TrimRight(strText, " \t\v\f\r\n"));
    } catch (const CCsvStreamError&) {
        // A failure of the file goes to the caller, while other errors are reported and the text
        // found so far is returned.
        throw ErrorOfCurrent(kFunction, m_strFileName, 3);
    } catch (...) {
        ErrorOfCurrent(kFunction, m_strFileName, 0).AddToList();
        strText = std::string(dcs::base::TrimRight(strText, " \t\v\f\r\n"));
    }
}

void CCsv::RdRange(const CRefRange& range, tagZarvoVARIANT& value)
{
    if (m_strFileName.empty()) {
        value = tagZarvoVARIANT();
        return;
    }
    if (range.m_nCount == 1) {
        std::string strText;
        RdSingleText(range.GetFirst(), strText);
        // A single cell yields its text even when empty, whereas an empty cell within a larger
        // range becomes a default variant.
        value = tagZarvoVARIANT(strText);
        return;
    }
    tagZarvoVARIANT result;
    result.nKind = ZV_VAR_ARRAY;
    result.vecVar.reserve(range.m_nCount);
    // Goes row by row: A1 to B2 gives A1, B1, A2, B2.
    for (std::uint32_t row = range.m_nFirstRow; row <= range.m_nLastRow; ++row) {
        for (std::uint32_t column = range.m_nFirstColumn; column <= range.m_nLastColumn; ++column) {
            std::string strText;
            RdSingleText(CRef(row, column), strText);
            result.vecVar.push_back(strText.empty() ? tagZarvoVARIANT() : tagZarvoVARIANT(strText));
        }
    }
    value = result;
}

int CCsv::GetCompleteFile(std::string& strText)
{
    static const char* const kFunction = "CCsv::GetCompleteFile";
    strText.clear();
    // Pending lines and changed cells are written first, so the text includes them.
    WriteBuffer();
    if (m_strFileName.empty()) return 0;
    try {
        Open();
        CCsvFile& file = File();
        const std::int64_t nSize = file.Size();
        std::string raw(static_cast<std::size_t>(nSize), '\0');
        // Cut to the bytes really read, so no zero bytes are left at the end.
        raw.resize(file.Read(0, raw.data(), raw.size()));
        strText.reserve(raw.size());
        // Drops a CR when an LF follows it; a CR standing alone is kept.
        for (std::size_t i = 0; i < raw.size(); ++i)
            if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) strText += raw[i];
        Close();
    } catch (...) {
        Close();
        throw CAppError(3, m_strFileName.c_str(), kFunction);
    }
    return 0;
}

void CCsv::AdjustSize()
{
    static const char* const kFunction = "CCsv::AdjustSize";
    const std::int32_t nTotal = m_nLines + m_nNewLines;
    const std::int32_t nKeep = static_cast<std::int32_t>(nTotal * 0.8);
    const std::int32_t nLastDropped = nTotal - nKeep;
    try {
        Open();
        CCsvFile& file = File();
        const struct stat st = file.Stat();
        const std::string strNative = dcs::win::ToNativePath(m_strFileName);
        const std::size_t slash = strNative.find_last_of('/');
        const std::string strBase = slash == std::string::npos ? strNative : strNative.substr(slash + 1);
        seam::ReplaceOptions options;
        options.old = &st;
        // The new file lies in the same folder under the name with an x in front, such as "xa.csv"
        // for "a.csv".
        options.besideName = seam::ParentOf(strNative) + "/x" + strBase;
        seam::BesideWriter writer;
        if (!writer.Open(strNative, options)) ThrowStream("create");

        // The header's line count is written with the kept lines, so the new file is whole.
        const std::string strCount = std::to_string(m_nMinLines + nKeep);
        std::string strOut;
        auto flush = [&](bool bAll) {
            // Output is gathered to a full block before it is written; bAll forces out the rest at
            // the end.
            if (strOut.size() < BLOCK && !bAll) return;
            if (!writer.Write(strOut)) ThrowStream("write");
            strOut.clear();
        };
        std::vector<char> buf(BLOCK);
        std::string strLine; // a line that runs over a block
        std::int64_t nPos = 0;
        std::int32_t i = 0;
        auto take = [&](const char* p, std::size_t n) {
            if (i < m_nMinLines || i > nLastDropped) {
                if (i == 8) {
                    strOut += ReplaceField(WithoutLineEnd(std::string(p, n)), strCount, 2) + "\r\n";
                } else {
                    strOut.append(p, n);
                }
            } else if (i == m_nMinLines) {
                // Runs once, at the first dropped line. The loss is put on the error list and also
                // noted in the file where the lines were.
                CAppError(43, m_strFileName.c_str(), kFunction).AddToList();
                std::string strError =
                    dcs::base::Format("%s;Error;%i;", GetTimeDateText(COleDateTime::GetCurrentTime()).c_str(), 43);
                std::erase(strError, '\n');
                std::erase(strError, '\r');
                strOut += strError + ";\r\n";
            }
            // Counts the lines of the old file, dropped ones included, since the limits above
            // refer to those numbers.
            ++i;
            flush(false);
        };
        for (;;) {
            const std::size_t n = file.Read(nPos, buf.data(), buf.size());
            std::size_t start = 0;
            for (;;) {
                const char* lf = static_cast<const char*>(std::memchr(buf.data() + start, '\n', n - start));
                if (lf == nullptr) break;
                const std::size_t end = static_cast<std::size_t>(lf - buf.data()) + 1;
                // A line lying whole in the block is taken straight from it; one begun in an
                // earlier block is completed in strLine first.
                if (strLine.empty()) {
                    take(buf.data() + start, end - start);
                } else {
                    strLine.append(buf.data() + start, end - start);
                    take(strLine.data(), strLine.size());
                    strLine.clear();
                }
                start = end;
            }
            // What follows the last LF waits here for the next block, or is the unfinished last
            // line when the file ends.
            strLine.append(buf.data() + start, n - start);
            nPos += static_cast<std::int64_t>(n);
            if (n < buf.size()) break;
        }
        // A last line without a line end stays when it is among the kept ones.
        if (!strLine.empty() && (i < m_nMinLines || i > nLastDropped)) strOut += strLine;
        flush(true);
        if (!writer.Commit()) ThrowStream("rename");
    } catch (...) {
        // The beside file is gone with the writer; the file is as it was.
        CAppError error = ErrorOfCurrent(kFunction, m_strFileName, 0);
        if (error.GetErrorInfo().strFunction.empty()) error.GetErrorInfo().strFunction = kFunction;
        error.AddToList();
        // Neither the count nor the index has been changed up to here, so both still fit the old
        // file.
        return;
    }
    Close();
    Open();
    m_vLineOffsets.clear();
    DropSplitLine();
    UpdateLineOffset(0);
    // The index has just counted the lines of the new file, and that figure replaces the
    // calculated one.
    m_LineCountCell.strText = std::to_string(m_nLines + m_nNewLines);
    for (tagCsvCellEntry& entry : m_vCells) {
        if (entry.Cell == m_LineCountCell.Cell) {
            entry.strText = m_LineCountCell.strText;
            // The cell is written directly below, so the loop in WriteBuffer need not write it
            // again.
            entry.bChanged = 0;
        }
    }
    DispatchNewResult(m_LineCountCell.strText, "B9");
    try {
        const bool bInWrite = m_bInWrite;
        // Makes WrCell bypass the cache, where the text was already set. The former value is
        // restored on both ways out, as WriteBuffer calls this with the flag set.
        m_bInWrite = true;
        try {
            WrCell(m_LineCountCell.strText, m_LineCountCell.Cell);
        } catch (...) {
            m_bInWrite = bInWrite;
            throw;
        }
        m_bInWrite = bInWrite;
    } catch (...) {
        // Reported by WrCell.
    }
    // The kept lines have new row numbers now, so this second message covers more than the count
    // in B9.
    DispatchNewResult(std::string(), "update_all");
}

void CCsv::DispatchNewResult(const std::string& strValue, const std::string& strItem)
{
    // Results are sent on for location number 0; with any other number the call does nothing.
    if (m_Result.nNumber != 0) return;
    const bool bInWrite = m_bInWrite;
    try {
        tagValueLocation location(m_Result);
        location.strItem = strItem;
        const tagZarvoVARIANT value(strValue);
        // While the result is being delivered, a WrCell for a cached cell reaches the cache again,
        // even if the delivery starts inside WriteBuffer.
        m_bInWrite = false;
        DispatchResult(location, value);
    } catch (...) {
        // A failed delivery is reported and goes no further, so it cannot break off the buffering
        // or writing that caused it.
        ErrorOfCurrent("CCsv::DispatchNewResult", m_strFileName, 0).AddToList();
    }
    m_bInWrite = bInWrite;
}
