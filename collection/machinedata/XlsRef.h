// Cell addresses of spreadsheet and CSV result files: CRef is one cell (0-based row and
// column, written in "A1" notation), CRefRange a rectangular block of cells numbered row by row.
// Every failure is an application error (CAppError), thrown.
#pragma once

#include <cstdint>
#include <string>

class CRef
{
  public:
    static constexpr std::uint32_t MAX_COLUMN = 255; // "IV"
    static constexpr std::uint32_t MAX_ROW = 250000;

    std::uint32_t m_nRow = 0;
    std::uint32_t m_nColumn = 0;

    CRef() = default;
    // Row 0..250000, column 0..255; otherwise error 15 of "CRef::CRef" (text IDS_ROW_COL).
    CRef(std::uint32_t nRow, std::uint32_t nColumn);
    // "A1" notation: letters (either case) for the column, then digits for the row; anything
    // after the digits is ignored. Column 1..255 and row 1..250000 (1-based) pass; no letters, no
    // digits, or more letters or digits than fit give error 15 of "CRef::CRef" (IDS_CELL_REF).
    explicit CRef(const std::string& strName);
    explicit CRef(const char* pszName) : CRef(std::string(pszName ? pszName : "")) {}

    // "A1" notation: column 26 is "AA", 51 "AZ", 255 "IV".
    std::string GetName() const;

    bool operator==(const CRef& other) const = default;
};

class CRefRange
{
  public:
    std::uint32_t m_nFirstRow = 0;
    std::uint32_t m_nFirstColumn = 0;
    std::uint32_t m_nLastRow = 0;
    std::uint32_t m_nLastColumn = 0;
    std::uint32_t m_nCount = 1;

    CRefRange() = default;
    // "B2-D4" or a single cell "B2". Empty: error 16; empty first part or a last cell to the
    // left of the first (or above it in the same column): error 17; a last cell above the first
    // one otherwise: error 19; cell names as CRef.
    explicit CRefRange(const std::string& strText);
    // Error 19 ("%s - %s") when the last cell lies left of or above the first.
    CRefRange(const CRef& first, const CRef& last);

    CRef GetFirst() const { return CRef(m_nFirstRow, m_nFirstColumn); }
    CRef GetLast() const { return CRef(m_nLastRow, m_nLastColumn); }
    std::uint32_t GetWidth() const { return m_nLastColumn - m_nFirstColumn + 1; }
    std::uint32_t GetHeight() const { return m_nLastRow - m_nFirstRow + 1; }
    // Cell i, row by row; i not below the count: error 15 of "CRefRange::GetRef" ("i = %i").
    CRef GetRef(std::uint32_t i) const;
    bool Contains(const CRef& cell) const
    {
        return cell.m_nRow >= m_nFirstRow && cell.m_nRow <= m_nLastRow && cell.m_nColumn >= m_nFirstColumn &&
               cell.m_nColumn <= m_nLastColumn;
    }
    // "B2-D4".
    std::string GetText() const;

    bool operator==(const CRefRange& other) const = default;

  private:
    void CheckOrder(const CRef& first, const CRef& last);
};
