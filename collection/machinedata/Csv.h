// CCsv: writer and reader of one CSV result file of a machine and shift (History.csv,
// Trend.csv). The file holds 12 header lines and then data lines; fields are separated by ";",
// every line ends with CR LF on disk (LF in memory). Header cells are addressed like spreadsheet
// cells ("B9" is the second field of the ninth line); B9 holds the line count.
//
// Data lines collect in memory (AppendToBuffer, at most 500,000 characters) and are appended in
// one write (WriteBuffer), whole or not at all. A file above MaxFileSize kilobytes is cut to its
// newest lines (AdjustSize) by writing the kept lines beside it and renaming that file over it,
// so that a crash leaves the old or the new file. A cell text of another length than its field
// rewrites the file the same way. Every change of the line count of the current shift's files is
// announced through the result dispatcher.
//
// Used on the service thread only; no lock of its own.
#pragma once

#include "collection/core/ProcessInterfaces.h"
#include "collection/core/SplitLineObj.h"
#include "collection/core/ZarvoVariant.h"
#include "collection/machinedata/XlsRef.h"
#include "platform/oleaut/WinTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One cached header cell.
struct tagCsvCellEntry {
    BYTE bChanged = 1;
    CRef Cell;
    std::string strText;
};

class CCsvFile; // the open file (Csv.cpp)

class CCsv
{
  public:
    static constexpr std::size_t MAX_BUFFER = 500000;
    static constexpr std::int32_t HEADER_LINES = 12;

    CCsv();
    // WriteBuffer, then Close.
    virtual ~CCsv();
    CCsv(const CCsv&) = delete;
    CCsv& operator=(const CCsv&) = delete;

    // Binds the object to a file (empty: none) and the record its announcements carry; reads
    // the cached cells and the line count. Application errors are reported, not thrown.
    void Init(const std::string& strFileName, const tagValueLocation& result);
    // Opens the file when a name is set and it is not open (the file must exist).
    void Open();
    void Close();

    // Adds a data line (its line feeds removed, ";" appended); error 1 when the buffer would
    // exceed 500,000 characters. Announces the new line count as "B9".
    void AppendToBuffer(std::string strLine);
    // Writes the buffered lines, then the changed cached cells (B9 counts only the lines the
    // file holds); cuts the file when it is too large. Never throws; what was not written stays
    // pending.
    void WriteBuffer();
    // Writes a header cell: a cached cell in the cache (written by the next WriteBuffer),
    // another one into the file. Error 21 for a row not below the line count; reported and
    // thrown.
    void WrCell(const std::string& strText, const CRef& cell);
    // Header cells that WrCell writes into the file from here on are kept and written by
    // EndCellBatch in one rewrite of the file (a shift's headers are some twenty cells, each of
    // which would otherwise replace the whole file). Reads see the kept cells; WriteBuffer and
    // Close write them first.
    void BeginCellBatch() { m_bBatch = true; }
    // Writes the kept cells; a failure as WrCell's (reported and thrown).
    void EndCellBatch();
    // The text of a cell (cache, buffer or file), trailing white space removed (not of a
    // cached text).
    void RdSingleText(const CRef& cell, std::string& strText);
    // A single cell as text, a block as an array of texts (empty cells empty), row by row.
    void RdRange(const CRefRange& range, tagZarvoVARIANT& value);
    // Writes the buffer, then the whole file (LF line ends); error 3 thrown on failure.
    int GetCompleteFile(std::string& strText);
    void AddCacheCell(const CRef& cell);
    // Start offset of a line, -1 beyond the index.
    std::int64_t GetLineOffset(std::int32_t nRow);
    // (Re)builds the line index from an offset; reports, never throws.
    void UpdateLineOffset(std::int64_t nPos);
    // Cuts the file to 12 header lines, the error-43 line and its newest 80 % of lines.
    void AdjustSize();
    // Passes a value of the current shift's file to the result dispatcher; never throws.
    void DispatchNewResult(const std::string& strValue, const std::string& strItem);
    // m_nLines := B9 of the file, at least 12.
    void ReadLineCount();

    // Replaces field n (1-based) of the line: a shorter text is padded with blanks to the
    // field's width, a longer one widens the field. A line with fewer fields stays as it is.
    static std::string ReplaceField(const std::string& strLine, const std::string& strText, int n);

    const std::string& GetFileName() const { return m_strFileName; }
    std::int32_t GetLineCount() const { return m_nLines + m_nNewLines; }

    // ---- state (read by the machine data object and the tests) ----
    std::string m_strFileName;
    std::string m_strBuffer;
    std::int32_t m_nMinLines = HEADER_LINES;
    std::int32_t m_nLines = HEADER_LINES;
    std::int32_t m_nNewLines = 0;
    std::vector<std::int64_t> m_vLineOffsets;
    std::vector<tagCsvCellEntry> m_vCells;
    tagCsvCellEntry m_LineCountCell;
    tagValueLocation m_Result;

  private:
    // The stream is open (after Open); a stream failure otherwise.
    CCsvFile& File();
    struct tagLineEdit {
        std::int64_t nPos;      // where the line starts
        std::size_t nOldLength; // its length with its line end
        std::string strLine;    // the new line without line end
    };
    // Rewrites the file with lines replaced (edits in file order).
    void RewriteLines(const std::vector<tagLineEdit>& edits);
    // EndCellBatch that reports and does not throw.
    void EndCellBatchQuietly() noexcept;
    void DropSplitLine() { m_nSplitRow = -1; }
    // Adds the start of every line that ends in the bytes (at file offset nPos) to the index;
    // nLineStart is where the first of them starts (-1: at nPos). Returns where the next starts.
    std::int64_t IndexLines(const char* pData, std::size_t n, std::int64_t nPos, std::int64_t nLineStart = -1);

    std::unique_ptr<CCsvFile> m_pFile;
    bool m_bInWrite = false;
    bool m_bLoading = false;
    CSplitLineObj m_SplitLine;
    std::int32_t m_nSplitRow = -1;
    bool m_bBatch = false;
    std::map<std::int32_t, std::string> m_BatchLines; // row -> its new line without line end
};

// MaxFileSize of the configuration in bytes; 0 (no limit) without configuration.
std::int64_t GetCsvMaxFileSize();
