// Record layout of spreadsheet files (BIFF4 worksheets, BIFF8 workbook streams) and the cell
// index that CXls builds over them (the file info).
#pragma once

#include "platform/oleaut/WinTypes.h"
#include "platform/storage/BulkMemory.h"

#include <algorithm>
#include <cstdint>
#include <vector>

class CXls;

// Record types that CXls reads or writes; every other record is skipped.
constexpr WORD XLS_REC_BOF8 = 0x0809;       // BOF, Excel 97
constexpr WORD XLS_REC_BOF4 = 0x0409;       // BOF, Excel 4
constexpr WORD XLS_REC_EOF = 0x000A;        // EOF
constexpr WORD XLS_REC_DIMENSIONS = 0x0200; // used range of a sheet
constexpr WORD XLS_REC_NUMBER = 0x0203;     // IEEE double
constexpr WORD XLS_REC_RK = 0x027E;         // one RK value
constexpr WORD XLS_REC_MULRK = 0x00BD;      // RK values of adjacent columns
constexpr WORD XLS_REC_LABEL = 0x0204;      // text in the record
constexpr WORD XLS_REC_LABELSST = 0x00FD;   // index into the shared string table
constexpr WORD XLS_REC_SST = 0x00FC;        // shared string table
constexpr WORD XLS_REC_CONTINUE = 0x003C;   // continuation of the previous record
constexpr WORD XLS_REC_CODEPAGE = 0x0042;   // code page of 8-bit texts (Excel 4)

constexpr WORD XLS_SHEET_WORKSHEET = 0x0010; // sheet type of a worksheet's BOF
constexpr WORD XLS_BIFF8_VERSION = 0x0600;   // version field of an Excel 97 BOF

// A record's data is shorter than this; a length of XLS_MAX_RECORD or more is refused.
constexpr WORD XLS_MAX_RECORD = 8228;
// Size of a worksheet: DIMENSIONS ends (exclusive) beyond these make a file corrupt.
constexpr DWORD XLS_MAX_ROWS = 65536;
constexpr WORD XLS_MAX_COLUMNS = 256;
// Longest text of a LABEL record, in characters.
constexpr WORD XLS_MAX_LABEL = 1024;

// File versions of the file info.
constexpr int XLS_VERSION_NONE = 0; // not yet indexed
constexpr int XLS_VERSION_EXCEL4 = 1;
constexpr int XLS_VERSION_EXCEL97 = 2;

// The record buffer every reader uses. A type and length of 0 mean that no record is left.
// Only the first wLen bytes of data are defined (the buffer is not cleared: readers fill it).
struct XlsRecord {
    XlsRecord() noexcept {}
    CXls* pOwner = nullptr;
    DWORD dwPos = 0; // stream offset of the record's type field
    WORD wType = 0;
    WORD wLen = 0; // length of the data
    BYTE data[XLS_MAX_RECORD];
};

// Where one shared string lies in the "Workbook" stream (zero when the analysis did not reach it).
struct _SST_StringPos {
    DWORD dwIndex = 0;   // index of the string
    DWORD dwPos = 0;     // stream offset of its character count
    DWORD dwContPos = 0; // position of the continuation record; 0 when the string is not split
    DWORD dwLeft = 0;    // bytes from the string's start to the end of its first record
    WORD wCount1 = 0;    // characters in the first record
    WORD wCount2 = 0;    // characters after the first record (in the continuation records)
    BYTE bOpt1 = 0;      // option byte of the string
    BYTE bOpt2 = 0;      // option byte of the (first) continuation
    BYTE bTooLong = 0;   // 1: the string is spread over more than two records

    bool operator==(const _SST_StringPos&) const = default;
};

// One cell that holds a value record.
struct _XlsCellEntry {
    WORD wType = 0;    // NUMBER, LABEL, RK, MULRK or LABELSST; 0 = no value record
    WORD wOffset = 0;  // MULRK: offset of the cell's RK value within the record data
    DWORD dwIndex = 0; // LABELSST: index of the shared string
    DWORD dwPos = 0;   // position of the record; 0 = the cell has no value record
};

// One worksheet. The used range comes from the DIMENSIONS record; the index holds only the
// cells that have a value record, so a sheet costs memory for its real cells only.
class XlsTableEntry
{
  public:
    LONG lFirstRow = 0;
    LONG lRowEnd = 0; // exclusive
    WORD wFirstColumn = 0;
    WORD wColumnEnd = 0; // exclusive
    bool bHasDimensions = false;

    // Room for n cells (a guess; Finish gives back what stays unused).
    void Reserve(std::size_t n) { m_cells.reserve(std::max(n, m_cells.size())); }
    // Records a cell (a later record for the same cell replaces an earlier one).
    void SetCell(WORD row, WORD column, const _XlsCellEntry& entry);
    // The cell's entry, or nullptr when it has no value record.
    const _XlsCellEntry* FindCell(LONG row, LONG column) const;
    _XlsCellEntry* FindCell(LONG row, LONG column)
    {
        return const_cast<_XlsCellEntry*>(static_cast<const XlsTableEntry*>(this)->FindCell(row, column));
    }
    // Bytes were put in at stream position dwAt: the cells whose records lie there or behind move
    // up by dwBy.
    void MoveRecords(DWORD dwAt, DWORD dwBy)
    {
        for (Cell& c : m_cells)
            if (c.entry.dwPos >= dwAt) c.entry.dwPos += dwBy;
    }
    // Sorts the cells by row and column and builds the row directory after indexing; called by
    // the scan (the cells are found only afterwards).
    void Finish();
    // The cells with a value record, ordered by row, then column (after Finish).
    struct Cell {
        DWORD dwKey; // row << 16 | column
        _XlsCellEntry entry;
    };
    // A large sheet's cells fill megabytes right after the reservation: a bulk buffer.
    using CellVector = dcs::BulkVector<Cell>;
    const CellVector& Cells() const { return m_cells; }
    static WORD RowOf(const Cell& c) { return static_cast<WORD>(c.dwKey >> 16); }
    static WORD ColumnOf(const Cell& c) { return static_cast<WORD>(c.dwKey & 0xFFFFu); }

  private:
    struct Row {
        WORD wRow;
        DWORD dwFirst; // index of the row's first cell
    };
    CellVector m_cells;
    std::vector<Row> m_rows; // the rows that have cells (after Finish)
    bool m_bSorted = true;
    // The row found last: a table read row by row finds the next row without a search. The
    // index is used by one call at a time.
    mutable std::size_t m_hint = 0;
};

// The file info: the cell index of one file, kept by the caller between calls.
struct XlsInfoField {
    int nVersion = XLS_VERSION_NONE;
    dcs::BulkVector<_SST_StringPos> sstPositions;
    // Per shared string, the LABELSST records that show it (of every sheet, indexed or not): a
    // string shown by more than one cell is never rewritten for one of them.
    std::vector<DWORD> sstRefs;
    DWORD dwSstPos = 0; // position of the SST record; 0 = the workbook has none
    DWORD dwSstEnd = 0; // end of the SST record's last CONTINUE record (of the SST record without)
    // Every announced string was analysed and the last one ends the table's last record: strings
    // may be appended there.
    bool bSstAppendable = false;
    DWORD dwRecordsEnd = 0; // where the records end (the stream's end or its zero padding)
    std::vector<XlsTableEntry> tables;
    // Code page of the 8-bit texts of an Excel 4 file (its CODEPAGE record); 0 = none given.
    UINT nFileCodePage = 0;
};
