/*
 * Keeps typed blocks of spreadsheet cells in memory between batched reads and writes of the file.
 * CXlsSheet::Init checks each declared block against the file and registers it; reads fill the
 * blocks, SetValue changes them in memory, and writes send the cells marked changed. A written
 * cell counts as saved only once CXls::Close succeeds, so WriteRanges ends by passing the outcome
 * to the ranges through ConfirmWritten. Where blocks overlap, registration order matters: GetCell
 * and SetValue take the first match, while ReadRangesAt and WriteRangesAt take every block that
 * holds the cell.
 */
#include "collection/machinedata/XlsSheet.h"

#include "foundation/StdText.h"
#include "platform/base/Format.h"

#include <cmath>

namespace
{

std::string CellRefText(const CRef& cell)
{
    std::string strText;
    CStdText::Format("Text", "IDS_CELL_REF", "%s", strText, cell.GetName().c_str());
    return strText;
}

// The value kind of a range type.
int KindOfType(int nType)
{
    switch (nType) {
    case XLS_TYPE_DATE:
        return ZV_DATE;
    case XLS_TYPE_LONG:
        return ZV_LONG;
    case XLS_TYPE_TEXT:
        return ZV_TEXT;
    case XLS_TYPE_DOUBLE:
        return ZV_DOUBLE;
    case XLS_TYPE_DOUBLE_XLS:
        return ZV_DOUBLE_XLS;
    default:
        return ZV_EMPTY;
    }
}

// The value converted to the kind; error 10 of the function when it does not convert.
tagZarvoVARIANT Converted(const tagZarvoVARIANT& value, int nKind, const CRef& cell, const char* pszFunction)
{
    // Works on a copy, so the error text below can still show the value as the caller passed it.
    tagZarvoVARIANT v(value);
    if (v.nKind != nKind && FAILED(v.ChangeType(nKind)))
        throw CAppError(10, (CellRefText(cell) + " - " + value.GetAsString()).c_str(), pszFunction);
    return v;
}

// Call it only from inside a catch block: it rethrows the exception in flight to learn its type,
// and without one the bare throw ends the program. A CBasicError is listed with its own function
// and text; the two arguments serve other exceptions only.
void Report(const char* pszFunction, const char* pszExtMsg = nullptr)
{
    try {
        throw;
    } catch (CBasicError& e) {
        e.AddToList();
    } catch (...) {
        CAppError(CBasicError::FromCurrentException(pszFunction, pszExtMsg)).AddToList();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CXlsRange
// ---------------------------------------------------------------------------------------------

CXlsRange::CXlsRange(int nType, const CRefRange& range)
    : m_nType(nType), m_Range(range), m_Cells(range.GetHeight(), std::vector<CELL_VALUE>(range.GetWidth()))
{
}

// The typed zero or empty text that a cell holds until it is read or set; an unknown type gives a
// default variant.
tagZarvoVARIANT CXlsRange::EmptyValue() const
{
    switch (m_nType) {
    case XLS_TYPE_DATE:
        return tagZarvoVARIANT(0.0, ZV_DATE);
    case XLS_TYPE_LONG:
        return tagZarvoVARIANT(static_cast<LONG>(0));
    case XLS_TYPE_TEXT:
        return tagZarvoVARIANT(std::string());
    case XLS_TYPE_DOUBLE:
    case XLS_TYPE_DOUBLE_XLS:
        return tagZarvoVARIANT(0.0, KindOfType(m_nType));
    default:
        return tagZarvoVARIANT();
    }
}

CELL_VALUE CXlsRange::operator[](const CRef& cell) const
{
    if (!Contains(cell)) throw CAppError(15, CellRefText(cell).c_str(), "CXlsRange::operator []");
    // File coordinates become block offsets: in B2-D4, cell C3 is row 2, column 2, so it lies at
    // m_Cells[1][1].
    return m_Cells[cell.m_nRow - m_Range.m_nFirstRow][cell.m_nColumn - m_Range.m_nFirstColumn];
}

// Stores the value without converting it; CXlsSheet::SetValue brings it to the range's kind first.
// m_bWriteFailed stays as it is, so a new value in a cell that already failed is not reported a
// second time.
void CXlsRange::SetVal(const tagZarvoVARIANT& value, const CRef& cell)
{
    if (!Contains(cell)) throw CAppError(15, CellRefText(cell).c_str(), "CXlsRange::SetVal");
    CELL_VALUE& c = At(cell);
    c.m_Value = value;
    c.m_bChanged = 1;
    m_bChanged = true;
}

void CXlsRange::CheckVarTypes(CXls& xls)
{
    for (std::uint32_t i = 0; i < m_Range.m_nCount; ++i) {
        const CRef cell = m_Range.GetRef(i);
        At(cell).m_Value = EmptyValue();
        const bool bNumber = xls.IsNumber(cell);
        // True for both mismatches: a number in a text range (true == true) and a non-number in
        // any other range (false == false).
        if (bNumber == (m_nType == XLS_TYPE_TEXT)) {
            const std::string strText = CellRefText(cell) + " - " + xls.GetFileName();
            throw CAppError(18, strText.c_str(), "CXlsRange::CheckVarTypes");
        }
    }
    // The cells also start out marked changed, so a range written before its first read puts its
    // empty values into the file.
    m_bChanged = true;
}

void CXlsRange::ReadFromFile(CXls& xls)
{
    // Nothing here resets m_bRead, so later reads keep the cached values, even after SetFileName.
    // The first read replaces whatever SetVal stored before it.
    if (m_bRead) return;
    for (std::uint32_t i = 0; i < m_Range.m_nCount; ++i) {
        const CRef cell = m_Range.GetRef(i);
        CELL_VALUE& c = At(cell);
        // Holds until the read succeeds: if it throws, this cell stays marked changed, m_bRead
        // stays false and the next read starts again at the first cell.
        c.m_bChanged = 1;
        if (m_nType == XLS_TYPE_TEXT) {
            c.m_Value = tagZarvoVARIANT(xls.RdText(cell));
        } else {
            const double d = xls.RdNumber(cell);
            switch (m_nType) {
            case XLS_TYPE_DATE:
                c.m_Value = tagZarvoVARIANT(d, ZV_DATE);
                break;
            case XLS_TYPE_LONG:
                // Cuts the fraction toward zero: 3.9 becomes 3 and -3.9 becomes -3.
                c.m_Value = tagZarvoVARIANT(static_cast<LONG>(std::trunc(d)));
                break;
            case XLS_TYPE_DOUBLE:
            case XLS_TYPE_DOUBLE_XLS:
                c.m_Value = tagZarvoVARIANT(d, KindOfType(m_nType));
                break;
            default:
                c.m_Value = tagZarvoVARIANT();
            }
        }
        c.m_bChanged = 0;
        c.m_bWriteFailed = 0;
    }
    m_bChanged = false;
    m_bRead = true;
}

void CXlsRange::WriteToFile(CXls& xls)
{
    static const char* const kFunction = "CXlsRange::WriteToFile";
    if (!m_bChanged) return;
    bool bAllWritten = true;
    for (std::uint32_t i = 0; i < m_Range.m_nCount; ++i) {
        const CRef cell = m_Range.GetRef(i);
        CELL_VALUE& c = At(cell);
        if (!c.m_bChanged) continue;
        // Outside the try on purpose of control flow: a failed open leaves the whole loop, with
        // this cell and the range still marked changed, instead of being reported for each cell.
        xls.WrOpen();
        try {
            if (m_nType == XLS_TYPE_TEXT) {
                xls.WrText(cell, c.m_Value.GetAsString());
            } else if (m_nType == XLS_TYPE_LONG) {
                xls.WrNumber(cell, static_cast<double>(Converted(c.m_Value, ZV_LONG, cell, kFunction).lVal));
            } else {
                // A date is written as its day number.
                const int nKind = m_nType == XLS_TYPE_DATE ? ZV_DATE : ZV_DOUBLE;
                // A ZV_DOUBLE_XLS value is also converted to plain ZV_DOUBLE before its number is
                // taken.
                xls.WrNumber(cell, Converted(c.m_Value, nKind, cell, kFunction).dblVal);
            }
            c.m_bChanged = 0;
            c.m_bWriteFailed = 0;
            // The cleared flag is provisional; this list lets ConfirmWritten set it again if the
            // close fails.
            m_Written.push_back(cell);
        } catch (...) {
            // Kept for the next write; reported once until it succeeds.
            if (!c.m_bWriteFailed) Report(kFunction, CellRefText(cell).c_str());
            c.m_bWriteFailed = 1;
            bAllWritten = false;
        }
    }
    m_bChanged = !bAllWritten;
}

void CXlsRange::ConfirmWritten(bool bSaved)
{
    if (!bSaved) {
        for (const CRef& cell : m_Written)
            At(cell).m_bChanged = 1;
        if (!m_Written.empty()) m_bChanged = true;
    }
    m_Written.clear();
}

// ---------------------------------------------------------------------------------------------
// CXlsSheet
// ---------------------------------------------------------------------------------------------

CXlsSheet::CXlsSheet(VARIANT* pvFileInfo, const std::string& strFileName, LONG lcid)
    : m_Xls(pvFileInfo, strFileName, lcid)
{
    m_Xls.Init();
}

CXlsSheet::~CXlsSheet()
{
    // No exception may leave a destructor. WriteRanges has already reported failed writes and a
    // failed close.
    try {
        WriteToFile();
    } catch (...) {
    }
}

void CXlsSheet::Init(const std::vector<tagXlsRangeDef>& definitions)
{
    static const char* const kFunction = "CXlsSheet::Init";
    try {
        m_Xls.RdOpen();
        for (const tagXlsRangeDef& def : definitions) {
            // The last letter marks the step for error texts: b is the type check, c the storing
            // of the range.
            std::string strWork =
                dcs::base::Format("File: %s, Cell: %s , a", GetFileName().c_str(), def.strCell.c_str());
            // A block of no rows or no columns declares nothing.
            if (def.nRows <= 0 || def.nColumns <= 0) continue;
            const CRef first(def.strCell);
            // For "B2" with 3 rows and 3 columns, first is (1, 1) and last (3, 3), which is D4.
            // The check for 0 must come first, since 0 - 1 would wrap to a huge unsigned number. A
            // block beyond the sheet limits throws here and ends Init.
            const CRef last(first.m_nRow + static_cast<std::uint32_t>(def.nRows - 1),
                            first.m_nColumn + static_cast<std::uint32_t>(def.nColumns - 1));
            const CRefRange range(first, last);
            // Only the block is compared, not the type: the first registration of a block keeps
            // its type.
            bool bKnown = false;
            for (const CXlsRange& r : m_Ranges)
                bKnown = bKnown || r.GetRange() == range;
            if (bKnown) continue;
            try {
                strWork.back() = 'b';
                // Checked as a local object, so a range that fails never enters m_Ranges.
                CXlsRange r(def.nType, range);
                r.CheckVarTypes(m_Xls);
                strWork.back() = 'c';
                m_Ranges.push_back(std::move(r));
            } catch (CBasicError& e) {
                // Application errors keep their own text and function; others get the file, cell
                // and step.
                if (e.GetErrorInfo().nErrorType != ERRTYPE_APPLICATION) {
                    e.GetErrorInfo().strExtMsg = strWork;
                    e.GetErrorInfo().strFunction = kFunction;
                }
                e.AddToList();
            } catch (...) {
                CAppError(CBasicError::FromCurrentException(kFunction, strWork.c_str())).AddToList();
            }
        }
        m_Xls.Close();
    } catch (...) {
        // Built outside the inner handlers so that it outlives them: the same error is listed,
        // then thrown after the close. Ranges registered before the failure remain.
        CAppError error;
        try {
            throw;
        } catch (CBasicError& e) {
            error = CAppError(e);
        } catch (...) {
            error = CAppError(CBasicError::FromCurrentException(kFunction));
        }
        error.AddToList();
        try {
            m_Xls.Close();
        } catch (...) {
        }
        throw error;
    }
}

void CXlsSheet::ReadRanges(const CRef* pCell)
{
    m_Xls.RdOpen();
    try {
        for (CXlsRange& r : m_Ranges)
            if (pCell == nullptr || r.Contains(*pCell)) r.ReadFromFile(m_Xls);
    } catch (...) {
        // An error from this close is dropped so that the caller gets the read error.
        try {
            m_Xls.Close();
        } catch (...) {
        }
        throw;
    }
    m_Xls.Close();
}

void CXlsSheet::ReadFromFile()
{
    ReadRanges(nullptr);
}

void CXlsSheet::ReadRangesAt(const CRef& cell)
{
    ReadRanges(&cell);
}

CELL_VALUE CXlsSheet::GetCell(const CRef& cell)
{
    // Answers from memory without reading the file, so a range not yet read gives its empty or set
    // values.
    for (const CXlsRange& r : m_Ranges)
        if (r.Contains(cell)) return r[cell];
    // The file is not closed here; that is left to the next batch read or write, or to
    // SetFileName.
    m_Xls.RdOpen();
    CELL_VALUE value;
    if (m_Xls.IsNumber(cell))
        value.m_Value = tagZarvoVARIANT(m_Xls.RdNumber(cell), ZV_DOUBLE);
    else
        value.m_Value = tagZarvoVARIANT(m_Xls.RdText(cell));
    value.m_bChanged = 1;
    return value;
}

void CXlsSheet::SetValue(const tagZarvoVARIANT& value, const CRef& cell)
{
    static const char* const kFunction = "CXlsSheet::SetValue";
    for (CXlsRange& r : m_Ranges) {
        if (!r.Contains(cell)) continue;
        // A failed conversion throws before SetVal, so the cell keeps its old value.
        r.SetVal(Converted(value, KindOfType(r.GetType()), cell, kFunction), cell);
        return;
    }
    m_Xls.WrOpen();
    // Outside the ranges, the kind of the existing file cell decides how the value is written.
    if (m_Xls.IsNumber(cell))
        m_Xls.WrNumber(cell, Converted(value, ZV_DOUBLE, cell, kFunction).dblVal);
    else
        m_Xls.WrText(cell, value.GetAsString());
}

void CXlsSheet::WriteRanges(const CRef* pCell)
{
    static const char* const kFunction = "CXlsSheet::WriteToFile";
    // Returns before any flag changes, so changed cells wait until the sheet has a file name.
    if (GetFileName().empty()) return;
    try {
        if (pCell != nullptr) m_Xls.WrOpen();
        for (CXlsRange& r : m_Ranges)
            if (pCell == nullptr || r.Contains(*pCell)) r.WriteToFile(m_Xls);
    } catch (...) {
        // The remaining ranges are skipped, but the close below still runs to save the cells
        // already written.
        Report(kFunction);
    }
    // What the close does not save is written again next time.
    bool bSaved = true;
    try {
        m_Xls.Close();
    } catch (...) {
        Report(kFunction);
        bSaved = false;
    }
    for (CXlsRange& r : m_Ranges)
        r.ConfirmWritten(bSaved);
}

void CXlsSheet::WriteToFile()
{
    WriteRanges(nullptr);
}

void CXlsSheet::WriteRangesAt(const CRef& cell)
{
    WriteRanges(&cell);
}

void CXlsSheet::SetFileName(const std::string& strFileName)
{
    // Changed cells are not written to the old file first; they go to the new one with the next
    // write. Call WriteToFile beforehand if they belong in the old file.
    try {
        m_Xls.Close();
    } catch (...) {
    }
    m_Xls.SetFileName(strFileName);
    if (!strFileName.empty()) m_Xls.Init();
}

bool CXlsSheet::IsInRange(const CRef& cell) const
{
    for (const CXlsRange& r : m_Ranges)
        if (r.Contains(cell)) return true;
    return false;
}

int CXlsSheet::GetRangeType(const CRef& cell) const
{
    // Uses the same first match as SetValue, so this is the type a value for the cell is converted
    // to.
    for (const CXlsRange& r : m_Ranges)
        if (r.Contains(cell)) return r.GetType();
    return XLS_TYPE_NONE;
}
