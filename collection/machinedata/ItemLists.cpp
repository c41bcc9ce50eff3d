/*
 * Keeps the cell links of requests to CSV files and workbook sheets, and the values waiting to be
 * written to sheet cells. An address becomes an item with request id, machine, shift and ranges;
 * GetAllData reads these ranges into one block each, and later announcements are pushed to the
 * matching items by range number and offset. Blocks and pushes share that numbering, so the order
 * of an item's ranges must not change. The send list works the other way: AddEntry collects values
 * by cell, and WriteNewValues turns those inside a range into copy instructions.
 */
#include "collection/machinedata/ItemLists.h"

#include "collection/core/ProcessData.h"
#include "collection/core/ServerRequestList.h"
#include "collection/machinedata/XlsSheet.h"
#include "foundation/BasicError.h"
#include "foundation/SafeArrayUtil.h"
#include "platform/base/Format.h"
#include "platform/base/Text.h"

#include <algorithm>
#include <utility>

namespace
{

void ThrowIfFailed(HRESULT hr)
{
    if (FAILED(hr)) _com_issue_error(hr);
}

// The request is stopped or gone: a fill ends.
bool RequestEnded(DWORD dwRequestID)
{
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    if (pList == nullptr) return false;
    const int nState = pList->GetRequestState(dwRequestID);
    return nState == REQ_STATE_STOPPED || nState == REQ_STATE_ERROR;
}

// The result carries the range number and the cell's offset in the range: C4 in B2:D5 goes out as
// row 2, column 1. Callers test Contains first; the subtraction relies on it.
void Push(DWORD dwRequestID, LONG lRange, const CRefRange& range, const CRef& cell, const VARIANT& value)
{
    CServerRequestList* pList = CServerRequestList::GetThisPtr(false);
    if (pList == nullptr) return;
    pList->PushResult(dwRequestID, lRange, static_cast<LONG>(cell.m_nRow - range.m_nFirstRow),
                      static_cast<LONG>(cell.m_nColumn - range.m_nFirstColumn), value);
}

// The record of one cell (or range text) of a link.
tagValueLocation LinkRecord(const tagLinkItem& item, int nKind, const std::string& strCell)
{
    if (item.nShift == -1) return tagValueLocation(item.strMachine, item.strName, strCell);
    return tagValueLocation(nKind, item.strMachine, item.nShift, strCell);
}

using Block = std::vector<std::vector<_variant_t>>;

Block EmptyBlock(const CRefRange& range)
{
    return Block(range.GetHeight(), std::vector<_variant_t>(range.GetWidth()));
}

// Table element r belongs to range r, the number that Push sends with later results. The cells are
// moved out of the blocks, which hold no values afterwards.
void StoreBlocks(std::vector<Block>& blocks, std::vector<_variant_t>& table)
{
    table.clear();
    table.reserve(blocks.size());
    for (Block& block : blocks)
        table.push_back(MakeStartDataBlock(block));
}

template <class List> typename List::iterator FindItem(List& items, DWORD dwRequestID)
{
    return std::find_if(items.begin(), items.end(),
                        [dwRequestID](const tagLinkItem& item) { return item.dwRequestID == dwRequestID; });
}

} // namespace

// SplitAddress supplies name, index and count; the text after '!' is cut at commas, so "!B2:D4,F7"
// gives range 0 = B2:D4 and range 1 = F7. Without '!' the item has no ranges. The count is
// returned.
int ParseLinkItem(const std::string& strAddress, DWORD dwRequestID, const std::string& strTopic, tagLinkItem& item)
{
    std::string strName, strRest;
    int nIndex = 0, nCount = 1;
    CProcessData::SplitAddress(strAddress, strName, strRest, nIndex, nCount);
    item = tagLinkItem{};
    item.dwRequestID = dwRequestID;
    // A name that differs from the topic only in case takes the topic's spelling, because
    // announcements are later matched against strMachine by a case-sensitive comparison.
    item.strMachine = !strTopic.empty() && dcs::base::EqualNoCase(strName, strTopic) ? strTopic : strName;
    item.nShift = nIndex;
    if (nIndex == -1) item.strName = strRest;
    const std::size_t nBang = strAddress.find('!');
    if (nBang != std::string::npos) {
        std::size_t nPos = nBang + 1;
        while (nPos <= strAddress.size()) {
            const std::size_t nComma = strAddress.find(',', nPos);
            const std::string strPart =
                strAddress.substr(nPos, nComma == std::string::npos ? std::string::npos : nComma - nPos);
            // After a trailing comma or '!' nPos equals the size and the part is empty, which ends
            // the list.
            if (strPart.empty()) break;
            item.Ranges.emplace_back(strPart);
            if (nComma == std::string::npos) break;
            nPos = nComma + 1;
        }
    }
    return nCount;
}

// Builds an array of rows whose elements are again arrays of cells, each with lower bound 0, not a
// two-dimensional array. The input is emptied; if a later row fails, rowValues frees the finished
// ones.
_variant_t MakeStartDataBlock(std::vector<std::vector<_variant_t>>& rows)
{
    auto MakeArray = [](std::vector<_variant_t>& values) {
        SAFEARRAY* psa = ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        if (psa == nullptr) _com_issue_error(E_OUTOFMEMORY);
        VARIANT* pCells = nullptr;
        const HRESULT hr = ::SafeArrayAccessData(psa, reinterpret_cast<void**>(&pCells));
        if (FAILED(hr)) {
            ::SafeArrayDestroy(psa);
            _com_issue_error(hr);
        }
        // New elements are VT_EMPTY and can be overwritten without clearing. Detach hands over
        // strings and nested arrays; after a plain copy both the array and the _variant_t would
        // free them.
        for (std::size_t i = 0; i < values.size(); ++i)
            pCells[i] = values[i].Detach();
        ::SafeArrayUnaccessData(psa);
        VARIANT v{};
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = psa;
        // false takes over the array without copying it, so the returned _variant_t becomes its
        // owner.
        return _variant_t(v, false);
    };
    std::vector<_variant_t> rowValues;
    rowValues.reserve(rows.size());
    for (std::vector<_variant_t>& row : rows)
        rowValues.push_back(MakeArray(row));
    return MakeArray(rowValues);
}

// ---------------------------------------------------------------------------------------------
// CCsvItemList
// ---------------------------------------------------------------------------------------------

CCsvItemList::CCsvItemList(CProcessFetch* pFetch, int nKind, std::string strTopic)
    : m_nKind(nKind), m_pFetch(pFetch), m_strTopic(std::move(strTopic))
{
}

int CCsvItemList::AddItem(const std::string& strAddress, DWORD dwRequestID)
{
    tagLinkItem item;
    const int nCycle = ParseLinkItem(strAddress, dwRequestID, m_strTopic, item);
    m_Items.push_back(std::move(item));
    return nCycle;
}

void CCsvItemList::RemoveItem(DWORD dwRequestID)
{
    const auto it = FindItem(m_Items, dwRequestID);
    if (it != m_Items.end()) m_Items.erase(it);
}

// Reads each range with one fetch and builds the table only after the last one. An unknown request
// or null table is ignored. The item is used by reference, so it must stay in m_Items until the
// return.
void CCsvItemList::GetAllData(DWORD dwRequestID, std::vector<_variant_t>* pTable)
{
    static const char* const kFunction = "CCsvItemList::GetAllData";
    if (pTable == nullptr) return;
    const auto it = FindItem(m_Items, dwRequestID);
    if (it == m_Items.end()) return;
    const tagLinkItem& item = *it;
    pTable->clear();
    std::vector<Block> blocks;
    for (const CRefRange& range : item.Ranges)
        blocks.push_back(EmptyBlock(range));
    tagValueLocation record;
    try {
        std::uint64_t nStored = 0;
        bool bEnded = false;
        for (std::size_t r = 0; r < item.Ranges.size() && !bEnded; ++r) {
            const CRefRange& range = item.Ranges[r];
            tagZarvoVARIANT value;
            // A single cell comes back as one value, not as an array, so it has to bypass the
            // array check below.
            if (range.m_nCount == 1) {
                record = LinkRecord(item, m_nKind, range.GetFirst().GetName());
                if (m_pFetch) m_pFetch->FetchValue(record, value);
                value.GetAsVariant(&blocks[r][0][0]);
                continue;
            }
            record = LinkRecord(item, m_nKind, range.GetText());
            if (m_pFetch) m_pFetch->FetchValue(record, value);
            if (value.nKind != ZV_VAR_ARRAY || value.vecVar.size() != range.m_nCount)
                throw CAppError(45, record.GetLocationString().c_str(), kFunction);
            const std::uint32_t nWidth = range.GetWidth();
            for (std::uint32_t i = 0; i < range.m_nCount; ++i) {
                // nStored runs on across the block ranges, so the state is asked at cells 0, 100,
                // 200 and so on. For an ended request the remaining cells stay empty.
                if (nStored++ % 100 == 0 && RequestEnded(dwRequestID)) {
                    bEnded = true;
                    break;
                }
                value.vecVar[i].GetAsVariant(&blocks[r][i / nWidth][i % nWidth]);
            }
        }
        StoreBlocks(blocks, *pTable);
    } catch (CAppError&) {
        throw;
    } catch (CBasicError& e) {
        throw CAppError(e);
    } catch (const _com_error& e) {
        throw CAppError(e, record.GetLocationString().c_str(), kFunction);
    } catch (...) {
        throw CAppError(-1, record.GetLocationString().c_str(), kFunction);
    }
}

// Ranges may overlap, so the search goes on after a hit: for "B2:D4,C3" a new C3 is pushed as
// range 0, offset 1/1, and as range 1, offset 0/0.
void CCsvItemList::PushCellValue(const tagLinkItem& item, const CRef& cell, const VARIANT& value)
{
    for (std::size_t r = 0; r < item.Ranges.size(); ++r)
        if (item.Ranges[r].Contains(cell)) Push(item.dwRequestID, static_cast<LONG>(r), item.Ranges[r], cell, value);
}

// Finds the links of the record's machine and shift. "end" spreads an appended line over its
// fields, "update_all" reads the whole link again, and another item names one cell. Errors go to
// the error list, not to the caller; an error at one link also ends the loop.
void CCsvItemList::EnternewResult(tagValueLocation record, const tagZarvoVARIANT& value)
{
    if (record.nKind != m_nKind) return;
    try {
        for (const tagLinkItem& item : m_Items) {
            if (item.strMachine != record.strName || item.nShift != record.nNumber) continue;
            if (record.strItem == "end") {
                tagValueLocation lines = record;
                lines.strItem = "lines";
                tagZarvoVARIANT count;
                if (m_pFetch) m_pFetch->FetchValue(lines, count);
                if (count.nKind == ZV_ERROR) throw CBasicError(count.sText);
                if (FAILED(count.ChangeType(ZV_LONG))) throw CAppError(29, count.sText.c_str(), "EnternewResult");
                const std::string strLine = value.GetAsString();
                std::size_t nPos = 0;
                // Fields count from 0: "10;20;" gives 10 for column 0 and 20 for column 1, then
                // nPos reaches the size. An empty field also ends the loop.
                for (std::uint32_t nField = 0; nPos < strLine.size(); ++nField) {
                    const std::size_t nEnd = strLine.find_first_of(";\n", nPos);
                    const std::string strField = strLine.substr(nPos, nEnd == std::string::npos ? nEnd : nEnd - nPos);
                    if (strField.empty()) break;
                    _variant_t vField(strField.c_str());
                    PushCellValue(item, CRef(static_cast<std::uint32_t>(count.lVal), nField), vField);
                    if (nEnd == std::string::npos) break;
                    nPos = nEnd + 1;
                }
            } else if (record.strItem == "update_all") {
                // GetAllData breaks off for a request in state stopped or error, so the state is
                // set to new first.
                if (CServerRequestList* pList = CServerRequestList::GetThisPtr(false))
                    pList->SetRequestState(item.dwRequestID, REQ_STATE_NEW);
                CUseServerRequest use(item.dwRequestID);
                GetAllData(item.dwRequestID, use.GetStartData());
            } else {
                _variant_t v;
                value.GetAsVariant(&v);
                PushCellValue(item, CRef(record.strItem), v);
            }
        }
    } catch (...) {
        CBasicError::FromCurrentException("CCsvItemList::EnternewResult").AddToList();
    }
}

// ---------------------------------------------------------------------------------------------
// CXlsItemList
// ---------------------------------------------------------------------------------------------

CXlsItemList::CXlsItemList(CProcessFetch* pFetch, int nKind, std::string strTopic)
    : m_pFetch(pFetch), m_nKind(nKind), m_strTopic(std::move(strTopic))
{
}

int CXlsItemList::AddItem(const std::string& strAddress, DWORD dwRequestID)
{
    tagLinkItem item;
    const int nCycle = ParseLinkItem(strAddress, dwRequestID, m_strTopic, item);
    m_Items.push_back(std::move(item));
    return nCycle;
}

void CXlsItemList::RemoveItem(DWORD dwRequestID)
{
    const auto it = FindItem(m_Items, dwRequestID);
    if (it != m_Items.end()) m_Items.erase(it);
}

// Fetches cell by cell, so that a faulty cell can stand as an error value beside good ones. Up to
// ten such errors are tolerated, the eleventh raises error 45. An unknown request or null table
// gives E_FAIL; a failure clears the table, leaving no partial data.
HRESULT CXlsItemList::GetAllData(DWORD dwRequestID, std::vector<_variant_t>* pTable)
{
    static const char* const kFunction = "CXlsItemList::GetAllData";
    const auto it = FindItem(m_Items, dwRequestID);
    if (it == m_Items.end() || pTable == nullptr) return E_FAIL;
    const tagLinkItem& item = *it;
    tagValueLocation record;
    try {
        pTable->clear();
        std::vector<Block> blocks;
        for (const CRefRange& range : item.Ranges)
            blocks.push_back(EmptyBlock(range));
        int nErrors = 0;
        std::uint64_t nRows = 0;
        bool bEnded = false;
        for (std::size_t r = 0; r < item.Ranges.size() && !bEnded; ++r) {
            const CRefRange& range = item.Ranges[r];
            for (std::uint32_t row = 0; row < range.GetHeight() && !bEnded; ++row) {
                for (std::uint32_t col = 0; col < range.GetWidth(); ++col) {
                    const std::string strCell = CRef(range.m_nFirstRow + row, range.m_nFirstColumn + col).GetName();
                    if (item.nShift == -1)
                        record = tagValueLocation(item.strMachine, item.strName, strCell);
                    else if (m_nKind == 1)
                        record = tagValueLocation(LOC_DATA_XLS, item.strMachine, item.nShift, strCell);
                    else
                        record = tagValueLocation(strCell);
                    tagZarvoVARIANT value;
                    if (m_pFetch) m_pFetch->FetchValue(record, value);
                    if (value.nKind == ZV_ERROR) {
                        const CAppError error{CBasicError(value.sText)};
                        // The count covers all ranges of the link and is tested before the error
                        // number, so an eleventh error is reported as 45 whatever its number.
                        if (++nErrors == 11) {
                            std::string strAddress;
                            if (CServerRequestList* pList = CServerRequestList::GetThisPtr(false))
                                strAddress = pList->GetRequestInfo(dwRequestID).sAddress;
                            throw CAppError(45, (strAddress + " | " + error.GetReportText()).c_str(), kFunction);
                        }
                        // These four numbers end the fill at their first occurrence; other errors
                        // stay in their cell and the reading goes on.
                        const LONG lNo = error.GetErrorInfo().lErrorNo;
                        if (lNo == 2 || lNo == 3 || lNo == 54 || lNo == 60) throw error;
                    }
                    value.GetAsVariant(&blocks[r][row][col]);
                }
                // Asked after rows 1, 101, 201 and so on, counted over all ranges. An ended
                // request still gets S_OK and full-size blocks whose remaining cells are empty.
                if (nRows++ % 100 == 0 && RequestEnded(dwRequestID)) bEnded = true;
            }
        }
        StoreBlocks(blocks, *pTable);
        return S_OK;
    } catch (const _com_error& e) {
        pTable->clear();
        throw CAppError(e, record.GetLocationString().c_str(), kFunction);
    } catch (...) {
        pTable->clear();
        throw;
    }
}

// Kind 1 takes the cell from strItem and compares machine and shift. Kind 0 takes it from strName
// and compares the cell alone, since its records name no machine.
void CXlsItemList::PushNewValue(const tagValueLocation& record, const tagZarvoVARIANT& value)
{
    if (m_nKind == 1 && record.nKind != LOC_DATA_XLS) return;
    if (m_nKind == 0 && record.nKind != LOC_GLOBAL_XLS) return;
    std::string strCell = m_nKind == 1 ? record.strItem : record.strName;
    // A range "B5:D8" (or "B5-D8") announces its first cell.
    const std::size_t nSep = strCell.find_first_of(":-");
    if (nSep != std::string::npos) strCell.resize(nSep);
    const CRef cell(strCell);
    _variant_t v;
    value.GetAsVariant(&v);
    for (const tagLinkItem& item : m_Items) {
        if (m_nKind == 1 && (item.strMachine != record.strName || item.nShift != record.nNumber)) continue;
        for (std::size_t r = 0; r < item.Ranges.size(); ++r)
            if (item.Ranges[r].Contains(cell)) Push(item.dwRequestID, static_cast<LONG>(r), item.Ranges[r], cell, v);
    }
}

// ---------------------------------------------------------------------------------------------
// CXlsSendItemList
// ---------------------------------------------------------------------------------------------

CXlsSendItemList::CXlsSendItemList() : m_KeyCell(0, 1) {}

// An array supplies one element per cell in list order; a single value fits only the first cell.
// Returned is the value given to m_KeyCell (row 0, column 1), otherwise an empty variant. Entries
// stored before an exception stay in the list.
_variant_t CXlsSendItemList::AddEntry(const CXlsSheet& sheet, const std::string& strCells, const VARIANT& value)
{
    static const char* const kFunction = "CXlsSendItemList::AddEntry";
    _variant_t vResult;
    const bool bArray = (value.vt & VT_ARRAY) != 0 && value.parray != nullptr;
    LONG lLower = 0, lUpper = 0;
    if (bArray) {
        ThrowIfFailed(::SafeArrayGetLBound(value.parray, 1, &lLower));
        ThrowIfFailed(::SafeArrayGetUBound(value.parray, 1, &lUpper));
    }
    LONG i = 0;
    std::size_t nPos = 0;
    while (nPos <= strCells.size()) {
        const std::size_t nComma = strCells.find(',', nPos);
        const std::string strPart =
            strCells.substr(nPos, nComma == std::string::npos ? std::string::npos : nComma - nPos);
        if (strPart.empty()) break;
        const CRefRange range(strPart);
        // i counts over all parts and also advances for cells outside the sheet: in "B2:C2,D5" the
        // elements 0, 1 and 2 belong to B2, C2 and D5, even if C2 is skipped.
        for (std::uint32_t n = 0; n < range.m_nCount; ++n, ++i) {
            const CRef cell = range.GetRef(n);
            if (!sheet.IsInRange(cell)) continue;
            _variant_t vCell;
            if (bArray) {
                if (i < lLower || i > lUpper)
                    throw CAppError(38,
                                    dcs::base::Format("1 Field = %i -%i, index= %i, Cell= %s", static_cast<int>(lLower),
                                                      static_cast<int>(lUpper), static_cast<int>(i),
                                                      cell.GetName().c_str())
                                        .c_str(),
                                    kFunction);
                ThrowIfFailed(GetSafeArrayElementAsVariant(value.parray, &i, &vCell));
            } else {
                if (i > 0)
                    throw CAppError(38,
                                    dcs::base::Format("2 Field = %i -%i, index= %i, Cell= %s", 0, 0,
                                                      static_cast<int>(i), cell.GetName().c_str())
                                        .c_str(),
                                    kFunction);
                vCell = _variant_t(value);
            }
            // One entry per cell: a newer value replaces the waiting one in place.
            const auto it = std::find_if(m_Entries.begin(), m_Entries.end(),
                                         [&cell](const tagSendEntry& entry) { return entry.Cell == cell; });
            if (it != m_Entries.end())
                it->vValue = vCell;
            else
                m_Entries.push_back(tagSendEntry{cell, vCell});
            if (cell == m_KeyCell) vResult = vCell;
        }
        if (nComma == std::string::npos) break;
        nPos = nComma + 1;
    }
    return vResult;
}

std::vector<CRef> CXlsSendItemList::GetPendingCells() const
{
    std::vector<CRef> cells;
    cells.reserve(m_Entries.size());
    for (const tagSendEntry& entry : m_Entries)
        cells.push_back(entry.Cell);
    return cells;
}

// Makes one copy instruction for each waiting cell inside the range and runs them as one list;
// cells outside keep waiting. record is the pattern in which the cell name is replaced.
void CXlsSendItemList::WriteNewValues(const CRefRange& range, tagValueLocation record)
{
    if (m_Entries.empty()) return;
    // The entries inside the range, in the range's order (row by row).
    std::vector<std::list<tagSendEntry>::iterator> inside;
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
        if (range.Contains(it->Cell)) inside.push_back(it);
    // Entries lie in the order they were added; sorting the iterators puts B2 before C2 before A3.
    std::stable_sort(inside.begin(), inside.end(), [](const auto& a, const auto& b) {
        return std::pair(a->Cell.m_nRow, a->Cell.m_nColumn) < std::pair(b->Cell.m_nRow, b->Cell.m_nColumn);
    });
    tagInstructionList list;
    for (const auto& it : inside) {
        tagValueLocation target = record;
        const std::string strCell = it->Cell.GetName();
        // Records of the global sheet carry the cell in strName, the other three kinds in strItem.
        // Another kind is used unchanged.
        if (target.nKind == LOC_GLOBAL_XLS)
            target.strName = strCell;
        else if (target.nKind == LOC_DATA_XLS || target.nKind == LOC_HISTORY || target.nKind == LOC_TREND)
            target.strItem = strCell;
        list.emplace_back(tagValueLocation(tagZarvoVARIANT(static_cast<const VARIANT&>(it->vValue))), OP_COPY, target);
        // Erasing from a std::list leaves the other iterators in inside valid; in a vector they
        // would dangle. A later call does not send the entry again.
        m_Entries.erase(it);
    }
    if (!list.empty())
        CProcessData::GetThisPtr(true)->ProcessInstructionVector("CXlsSendItemList::WriteNewValues", list);
}
