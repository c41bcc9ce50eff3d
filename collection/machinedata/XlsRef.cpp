/*
 * Converts between cell names such as "B3" and row and column numbers counted from 0, and builds
 * checked ranges from them. Both range constructors end in CheckOrder, which sets the bounds and
 * the cell count only after the order has been found right. GetRef then relies on that count to
 * walk the cells. Input that breaks a rule raises an application error.
 */
#include "collection/machinedata/XlsRef.h"

#include "foundation/BasicError.h"
#include "foundation/StdText.h"
#include "platform/base/Format.h"

namespace
{

// Does not return, so the parser needs no exit of its own after a call.
[[noreturn]] void ThrowCellRef(const std::string& strName, const char* pszFunction)
{
    std::string strText;
    CStdText::Format("Text", "IDS_CELL_REF", "%s", strText, strName.c_str());
    throw CAppError(15, strText.c_str(), pszFunction);
}

bool IsLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

CRef::CRef(std::uint32_t nRow, std::uint32_t nColumn) : m_nRow(nRow), m_nColumn(nColumn)
{
    if (nColumn > MAX_COLUMN || nRow > MAX_ROW) {
        std::string strText;
        CStdText::Format("Text", "IDS_ROW_COL", "%li%li", strText, static_cast<long>(nRow), static_cast<long>(nColumn));
        throw CAppError(15, strText.c_str(), "CRef::CRef");
    }
}

// "AB12" gives column 1 * 26 + 2 = 28 and row 12, stored as column 27 and row 11.
CRef::CRef(const std::string& strName)
{
    // Both numbers stop growing at their limit: a longer name is refused, never wrapped.
    std::uint32_t nColumn = 0, nRow = 0;
    std::size_t i = 0;
    for (; i < strName.size() && IsLetter(strName[i]); ++i) {
        // Clearing bit 0x20 makes an ASCII letter upper case, so "b3" and "B3" name the same cell.
        const char c = static_cast<char>(strName[i] & ~0x20);
        nColumn = nColumn * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
        if (nColumn > MAX_COLUMN) ThrowCellRef(strName, "CRef::CRef");
    }
    for (; i < strName.size() && strName[i] >= '0' && strName[i] <= '9'; ++i) {
        nRow = nRow * 10 + static_cast<std::uint32_t>(strName[i] - '0');
        if (nRow > MAX_ROW) ThrowCellRef(strName, "CRef::CRef");
    }
    // Zero means that the letters or the digits are absent, or that the row is 0: "12", "A" and
    // "A0" are all refused.
    if (nColumn == 0 || nRow == 0) ThrowCellRef(strName, "CRef::CRef");
    m_nRow = nRow - 1;
    m_nColumn = nColumn - 1;
}

std::string CRef::GetName() const
{
    std::string strName;
    if (m_nColumn < 26) {
        strName += static_cast<char>('A' + m_nColumn);
    } else {
        // Column 27 gives 27 / 26 = 1, "A", and 27 % 26 = 1, "B". The first letter has no zero,
        // hence the - 1.
        strName += static_cast<char>('A' - 1 + m_nColumn / 26);
        strName += static_cast<char>('A' + m_nColumn % 26);
    }
    return strName + std::to_string(m_nRow + 1);
}

CRefRange::CRefRange(const std::string& strText)
{
    static const char* const kFunction = "CRefRange::CRefRange";
    if (strText.empty()) throw CAppError(16, "", kFunction);
    const std::size_t nDash = strText.find('-');
    const std::string strFirst = strText.substr(0, nDash);
    if (strFirst.empty()) throw CAppError(17, strText.c_str(), kFunction);
    // "B2" and "B2-" both leave the last cell empty and stand for the single cell B2.
    const std::string strLast = nDash == std::string::npos ? std::string() : strText.substr(nDash + 1);
    const CRef first(strFirst);
    const CRef last = strLast.empty() ? first : CRef(strLast);
    // A last cell in an earlier column, or higher up in the same column, is a reversed range.
    if (last.m_nColumn < first.m_nColumn || (last.m_nColumn == first.m_nColumn && last.m_nRow < first.m_nRow))
        throw CAppError(17, strText.c_str(), kFunction);
    // "B2-A5" has already failed with error 17. "A5-B2" passes the test above, as its column
    // grows, and fails here with error 19 because its row falls.
    CheckOrder(first, last);
}

CRefRange::CRefRange(const CRef& first, const CRef& last)
{
    CheckOrder(first, last);
}

void CRefRange::CheckOrder(const CRef& first, const CRef& last)
{
    // Equal cells are allowed and make a range of one cell.
    if (last.m_nColumn < first.m_nColumn || last.m_nRow < first.m_nRow) {
        const std::string strText = dcs::base::Format("%s - %s", first.GetName().c_str(), last.GetName().c_str());
        throw CAppError(19, strText.c_str(), "CRefRange::CRefRange");
    }
    m_nFirstRow = first.m_nRow;
    m_nFirstColumn = first.m_nColumn;
    m_nLastRow = last.m_nRow;
    m_nLastColumn = last.m_nColumn;
    // Must follow the four bounds, since width and height are taken from the object itself.
    m_nCount = GetWidth() * GetHeight();
}

CRef CRefRange::GetRef(std::uint32_t i) const
{
    if (i >= m_nCount) {
        const std::string strText = dcs::base::Format("i = %i", static_cast<int>(i));
        throw CAppError(15, strText.c_str(), "CRefRange::GetRef");
    }
    // Counts along each row first: in "B2-C4", with width 2, i = 3 gives row 1 + 1 and column 1 +
    // 1, the cell C3.
    return CRef(m_nFirstRow + i / GetWidth(), m_nFirstColumn + i % GetWidth());
}

std::string CRefRange::GetText() const
{
    // A single cell is written as "B2-B2", which the text constructor accepts again.
    return GetFirst().GetName() + "-" + GetLast().GetName();
}
