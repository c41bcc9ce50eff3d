// CXls: reads and rewrites worksheet cells of spreadsheet files in place.
//
// Two file versions: an Excel 4 worksheet (a plain BIFF4 file, read through ZStmObj3) and an
// Excel 97 workbook (a compound file whose "Workbook" stream holds BIFF8 records). CXls never
// creates a file, adds or removes a record or changes a record's length: it reads the cells that
// hold a number or a text and overwrites those values within the bytes they occupy.
//
// The first access builds the cell index (XlsInfoField), which the caller keeps and passes to
// every call. Errors are thrown as CAppErr; the operations that open the file themselves close
// it again when they succeed.
//
// The writes to a file that the caller opened for writing (OpenWrite) are gathered in the page
// cache and reach the file when it is closed, each changed page once, in the order of the file: a fill of a
// template writes its pages in one pass instead of a write per cell. Reads in between see the
// changed bytes. A failure to write them is an error of Close (the file may then hold part of
// them, as after a failed write of its own). Writes of an operation that opens the file itself
// reach it at once.
//
// A text cell (LABELSST) whose shared string is shown by other cells too, or whose string is too
// short for the new text, gets a string of its own: appended to the shared string table, which
// moves the records behind it (the sheets' positions in BOUNDSHEET and INDEX records and the
// file info follow). The stream grows when its zero padding has no room; gathered writes then
// reach the file before it grows.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/storage/Storage.h"
#include "support/xls/XlsDefs.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class CXls
{
  public:
    // File states.
    static constexpr int STATE_CLOSED = 0;
    static constexpr int STATE_READ = 1;
    static constexpr int STATE_WRITE = 2;

    CXls() = default;
    CXls(const CXls&) = delete;
    CXls& operator=(const CXls&) = delete;
    ~CXls();

    // Closes the file and remembers the new name (Windows form or native; system code page).
    void SetFileName(const std::string& strName);
    // Opens for reading unless the file is open in any mode (then false).
    bool OpenRead();
    // Opens for writing unless open for writing (then false); a file open for reading is
    // closed and reopened.
    bool OpenWrite();
    // Writes the changed pages, then releases stream and storage; closing a closed file does
    // nothing. A COM error when the changed pages could not be written (released all the same).
    void Close();
    int GetState() const { return m_nState; }
    const std::string& GetFileName() const { return m_strFileName; }

    // 1 (Excel 4) or 2 (Excel 97); error 8 for a file without BOF, 9 for another BIFF8 version.
    int GetFileVersion();
    // Builds the cell index.
    void ScanFile(XlsInfoField& info);
    // The cell's value: VT_R8 for numbers, VT_BSTR for texts, VT_EMPTY without value record.
    void ReadCell(int nTable, int nRow, int nColumn, XlsInfoField& info, VARIANT* pResult);
    // Overwrites the cell's value in place; pValue is the caller's copy and may be changed.
    void WriteCell(int nTable, int nRow, int nColumn, XlsInfoField& info, VARIANT* pValue);
    // Blanks every text that contains strFilter (case-sensitive; "" is in every text).
    void ClearAllText(XlsInfoField& info, const std::u16string& strFilter);

    // "A1" -> row 0, column 0; "AA10" -> row 9, column 26. Error 14 for a name it cannot read.
    static void CellAsRowColumn(const std::u16string& strName, int& nRow, int& nColumn);
    // Row 0, column 0 -> "A1".
    static std::string RefAsString(int nRow, int nColumn);
    // The RK value of a number (rules in order: 30-bit double, 30-bit integer, the same for
    // x * 100, else a double with reduced precision, also stored back into pValue).
    static DWORD ConvertV2RK(VARIANT* pValue);
    static double DecodeRK(DWORD dwRK);

    // ---- stream access for the shared string table ----
    // Reads the record at the current position; type and length 0 at the end of the stream.
    // Error 18 for a length of 8228 or more, 10 for a record cut short by the end.
    void ReadNextRecord(XlsRecord& record);
    DWORD GetPosition() const { return m_dwPos; }
    void SetPosition(DWORD dwPos);
    // Reads up to cb bytes at the current position (through cached pages); the count read.
    ULONG ReadBytes(void* pv, ULONG cb);
    // Writes cb bytes at dwPos (into the page cache of a file opened for writing); a failed or
    // short write is a COM error (function pszFunction).
    void WriteBytes(DWORD dwPos, const void* pv, ULONG cb, const char* pszFunction);
    // Size of the open stream.
    ULONGLONG GetStreamSize() const { return m_qwSize; }
    // A record buffer of this object for one read at a time: slot 0 for the cell readers and
    // writers, slot 1 for the shared string table.
    XlsRecord& ScratchRecord(int nSlot);

    // Works on a stream that the caller opened (a memory stream in tests and tools): the
    // stream is AddRef'd and used as an open file of the given state until Close. With
    // bGatherWrites its writes are gathered until Close, as for a file opened for writing.
    void AttachStream(IStream* pStream, int nState, bool bGatherWrites = false);

  private:
    void PrivatOpen(int nMode);
    const _XlsCellEntry* CheckAddress(const XlsInfoField& info, int nTable, int nRow, int nColumn,
                                      const char* pszFunction) const;
    // Reads the record at dwPos and checks that it is of type wType (else error 18).
    void ReadRecordAt(DWORD dwPos, WORD wType, XlsRecord& record, const char* pszFunction);
    // Reads a record header at dwPos and checks its type (error 18); the data length.
    WORD CheckRecordAt(DWORD dwPos, WORD wType, const char* pszFunction);
    std::u16string RD_LABEL(const _XlsCellEntry& entry, const XlsInfoField& info);
    void RD_LABELSST(const _XlsCellEntry& entry, XlsInfoField& info, VARIANT* pResult);
    void WR_NUMBER(const _XlsCellEntry& entry, VARIANT* pValue);
    void WR_RK(const _XlsCellEntry& entry, VARIANT* pValue);
    void WR_MULRK(const _XlsCellEntry& entry, VARIANT* pValue);
    void WR_LABEL(const _XlsCellEntry& entry, const XlsInfoField& info, const VARIANT* pValue);
    void WR_LABELSST(_XlsCellEntry& entry, XlsInfoField& info, const VARIANT* pValue);
    // Appends a string holding strText to the shared string table and makes the cell show it.
    void AppendSharedString(_XlsCellEntry& entry, XlsInfoField& info, const std::u16string& strText);
    // Puts bytes in at dwAt: the records from there to the end move up; the stream positions that
    // records and the file info keep follow them.
    void InsertBytes(DWORD dwAt, const std::vector<BYTE>& bytes, XlsInfoField& info, const char* pszFunction);
    // Makes the stream qwSize bytes long (gathered writes are written first).
    void GrowStream(ULONGLONG qwSize, const char* pszFunction);
    _SST_StringPos& StringPos(const _XlsCellEntry& entry, XlsInfoField& info);
    UINT LabelCodePage(const XlsInfoField& info) const;

    int m_nState = STATE_CLOSED;
    std::string m_strFileName;
    IStorage* m_pStorage = nullptr;
    IStream* m_pStream = nullptr;
    DWORD m_dwPos = 0; // current stream position (kept here to spare the stream's Seek)
    ULONGLONG m_qwSize = 0;
    std::unique_ptr<XlsRecord> m_pScratch[2];
    // Pages of the stream read last (least recently used is replaced): records near each
    // other and the shared strings are read without a call of the stream each.
    static constexpr ULONG kPageSize = 4096;
    struct Slot {
        std::unique_ptr<BYTE[]> bytes;
        DWORD page = 0;
        ULONG len = 0;
        unsigned long used = 0;
        bool valid = false;
    };
    // The page's bytes (cbValid of them) or nullptr beyond the stream's end.
    const BYTE* Page(DWORD dwPage, ULONG& cbValid);
    Slot m_slots[8];
    Slot* m_pLast = nullptr; // the slot used last
    unsigned long m_clock = 0;

    // Pages changed by writes and not yet written to the stream, by page number. A page here is
    // in no slot.
    struct ChangedPage {
        std::unique_ptr<BYTE[]> bytes;
        ULONG len = 0;
    };
    std::map<DWORD, ChangedPage> m_changed;
    bool m_bGatherWrites = false; // the writes go to m_changed (a file opened for writing)
    // The changed page dwPage, made from the stream's bytes when it is not yet changed.
    ChangedPage& ChangePage(DWORD dwPage, const char* pszFunction);
    // Writes the changed pages to the stream, runs of neighbouring pages in one write.
    void WriteChangedPages(const char* pszFunction);
};
