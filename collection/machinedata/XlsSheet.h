// The cached view of a spreadsheet file: CXlsRange holds the values of one block of cells of one
// value type, with a changed flag per cell; CXlsSheet stands for one file with its CXls and the
// ranges that the data objects register on it. Values are read into the ranges in batches,
// changed in memory and written back in batches; a cell outside every range is read or written
// directly in the file.
#pragma once

#include "collection/core/ZarvoVariant.h"
#include "collection/machinedata/XlsFile.h"
#include "collection/machinedata/XlsRef.h"

#include <list>
#include <string>
#include <vector>

// Value types of a range (CXlsRange::m_nType).
enum tagXlsRangeType : int {
    XLS_TYPE_NONE = 0,
    XLS_TYPE_DATE = 1,
    XLS_TYPE_LONG = 2,
    XLS_TYPE_TEXT = 3,
    XLS_TYPE_DOUBLE = 4,
    XLS_TYPE_DOUBLE_XLS = 5,
};

class CELL_VALUE
{
  public:
    CELL_VALUE() = default;
    virtual ~CELL_VALUE() = default;
    CELL_VALUE(const CELL_VALUE&) = default;
    CELL_VALUE& operator=(const CELL_VALUE&) = default;

    tagZarvoVARIANT m_Value;
    BYTE m_bChanged = 1;
    // A write of the value failed and was reported; it is tried again with every write of the
    // range and not reported again until it succeeds.
    BYTE m_bWriteFailed = 0;
};

// One entry of CXlsSheet::Init: top-left cell name, value type, rows, columns. A definition of
// 0 rows or 0 columns declares nothing.
struct tagXlsRangeDef {
    std::string strCell;
    int nType = XLS_TYPE_NONE;
    int nRows = 0;
    int nColumns = 0;
};

class CXlsRange
{
  public:
    CXlsRange(int nType, const CRefRange& range);
    virtual ~CXlsRange() = default;

    bool Contains(const CRef& cell) const { return m_Range.Contains(cell); }
    // A copy of the cell's value; a cell outside: error 15 of "CXlsRange::operator []".
    CELL_VALUE operator[](const CRef& cell) const;
    // Stores the value and marks the cell changed; a cell outside: error 15 of "CXlsRange::SetVal".
    void SetVal(const tagZarvoVARIANT& value, const CRef& cell);
    // Empty values of the range's type; error 18 when a file cell's kind does not fit the type.
    void CheckVarTypes(CXls& xls);
    // Reads the block once (the file must be open for reading).
    void ReadFromFile(CXls& xls);
    // Writes the changed cells; a failing open ends the step with its error, a failing cell is
    // reported once and kept for the next write.
    void WriteToFile(CXls& xls);
    // The cells written since the last confirmation were saved (true) or lost (false: marked
    // changed again).
    void ConfirmWritten(bool bSaved);

    int GetType() const { return m_nType; }
    const CRefRange& GetRange() const { return m_Range; }
    bool IsRead() const { return m_bRead; }
    bool IsChanged() const { return m_bChanged; }

  private:
    CELL_VALUE& At(const CRef& cell)
    {
        return m_Cells[cell.m_nRow - m_Range.m_nFirstRow][cell.m_nColumn - m_Range.m_nFirstColumn];
    }
    tagZarvoVARIANT EmptyValue() const;

    int m_nType;
    CRefRange m_Range;
    std::vector<std::vector<CELL_VALUE>> m_Cells;
    bool m_bRead = false;
    bool m_bChanged = true;
    std::vector<CRef> m_Written; // written since the last ConfirmWritten
};

class CXlsSheet
{
  public:
    // Creates the file's CXls and binds it (CXls::Init).
    CXlsSheet(VARIANT* pvFileInfo, const std::string& strFileName, LONG lcid);
    // Writes every changed cell.
    virtual ~CXlsSheet();
    CXlsSheet(const CXlsSheet&) = delete;
    CXlsSheet& operator=(const CXlsSheet&) = delete;

    // Registers the ranges; a definition whose block is already registered, or of 0 rows or
    // columns, is skipped; a range whose type check fails is reported and skipped; a bad cell
    // name or a failed open is reported and thrown.
    void Init(const std::vector<tagXlsRangeDef>& definitions);
    void ReadFromFile();
    void ReadRangesAt(const CRef& cell);
    CELL_VALUE GetCell(const CRef& cell);
    tagZarvoVARIANT GetValue(const CRef& cell) { return GetCell(cell).m_Value; }
    void SetValue(const tagZarvoVARIANT& value, const CRef& cell);
    void WriteToFile();
    void WriteRangesAt(const CRef& cell);
    bool IsInRange(const CRef& cell) const;
    int GetRangeType(const CRef& cell) const;
    const std::string& GetFileName() const { return m_Xls.GetFileName(); }
    // Binds the sheet to another file (closing the current one, errors ignored) and binds the
    // CXls to it; an empty name leaves the sheet without file (writes then do nothing). The
    // ranges and their values stay.
    void SetFileName(const std::string& strFileName);

    CXls& GetXls() { return m_Xls; }
    const std::list<CXlsRange>& GetRanges() const { return m_Ranges; }

  private:
    void ReadRanges(const CRef* pCell);
    void WriteRanges(const CRef* pCell);

    CXls m_Xls;
    std::list<CXlsRange> m_Ranges;
};
