// Client links to cells of result files, and client writes to cells of the global spreadsheet.
//
// - CCsvItemList keeps the links to one file kind (history or trend) of one machine: it fills a
//   new link's start data with the current values of all its cells and pushes every new result
//   (a new data line, a new line count, a cell write, a reload request) to the links it touches.
// - CXlsItemList does the same for spreadsheet cells: the shift spreadsheets of a machine (kind
//   1) or the global spreadsheet (kind 0).
// - CXlsSendItemList collects the values a client writes into cells of the global spreadsheet
//   and hands them, range by range, to the request processor.
//
// A link's machine name is the owner's configured Topic when the address names it in another
// case: the request table keeps addresses upper-cased, while results carry the Topic as
// configured and are matched case-sensitively.
//
// Service thread only; the request entries are guarded by the request table.
#pragma once

#include "collection/core/ProcessInterfaces.h"
#include "collection/machinedata/XlsRef.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"

#include <list>
#include <string>
#include <vector>

class CXlsSheet;

// One client link.
struct tagLinkItem {
    DWORD dwRequestID = 0;
    std::string strMachine; // the machine part of the address (the Topic as configured)
    int nShift = 0;         // 0 current shift, higher older shifts, -1 the named-file form
    std::string strName;    // the file name of the named-file form; empty otherwise
    std::vector<CRefRange> Ranges;
};

// Splits a link address into the link (ranges: the parts after the first "!" split at ',', up
// to the first empty one); returns the update cycle. A machine name equal to strTopic but for
// case becomes strTopic. SplitAddress and CRefRange errors are thrown.
int ParseLinkItem(const std::string& strAddress, DWORD dwRequestID, const std::string& strTopic, tagLinkItem& item);

// The start-data block of a range: an array of rows, each an array of the row's values.
_variant_t MakeStartDataBlock(std::vector<std::vector<_variant_t>>& rows);

class CCsvItemList
{
  public:
    // nKind: LOC_HISTORY or LOC_TREND; strTopic: the owner's configured Topic.
    CCsvItemList(CProcessFetch* pFetch, int nKind, std::string strTopic = {});
    virtual ~CCsvItemList() = default;
    CCsvItemList(const CCsvItemList&) = delete;
    CCsvItemList& operator=(const CCsvItemList&) = delete;

    // Appends a link; the result is its update cycle. A bad range throws and adds nothing.
    int AddItem(const std::string& strAddress, DWORD dwRequestID);
    // Removes the first link with the id.
    void RemoveItem(DWORD dwRequestID);
    // Fills the start-data table (one block per range) with the link's current values. Nothing
    // for a null table or an unknown id. A block value that is no array of the range's size:
    // error 45 with the location text. Stops quietly when the request is stopped or gone
    // (checked at the 1st, 101st, ... cell of a block).
    void GetAllData(DWORD dwRequestID, std::vector<_variant_t>* pTable);
    // Pushes a new result (item "end": the value is a new line; "update_all": a reload; else a
    // cell) to the links of its machine and shift. Errors are reported and end the walk.
    void EnternewResult(tagValueLocation record, const tagZarvoVARIANT& value);

    std::size_t GetCount() const { return m_Items.size(); }
    const std::list<tagLinkItem>& GetItems() const { return m_Items; }
    // The owner's Topic for links entered from now on.
    void SetTopic(const std::string& strTopic) { m_strTopic = strTopic; }

  private:
    void PushCellValue(const tagLinkItem& item, const CRef& cell, const VARIANT& value);

    int m_nKind;
    CProcessFetch* m_pFetch;
    std::string m_strTopic;
    std::list<tagLinkItem> m_Items;
};

class CXlsItemList
{
  public:
    // nKind 1: a machine's shift spreadsheets (records of kind 1); 0: the global spreadsheet
    // (records of kind 2).
    CXlsItemList(CProcessFetch* pFetch, int nKind, std::string strTopic = {});
    virtual ~CXlsItemList() = default;
    CXlsItemList(const CXlsItemList&) = delete;
    CXlsItemList& operator=(const CXlsItemList&) = delete;

    int AddItem(const std::string& strAddress, DWORD dwRequestID);
    void RemoveItem(DWORD dwRequestID);
    // Fills the table cell by cell; E_FAIL (nothing changed) when no link has the id. The 11th
    // error value of one call throws error 45; an error value numbered 2, 3, 54 or 60 is thrown
    // itself. On an error the table is emptied.
    HRESULT GetAllData(DWORD dwRequestID, std::vector<_variant_t>* pTable);
    // Pushes the value to the links whose ranges hold the record's cell. Errors go on.
    void PushNewValue(const tagValueLocation& record, const tagZarvoVARIANT& value);

    std::size_t GetCount() const { return m_Items.size(); }
    // The owner's Topic for links entered from now on.
    void SetTopic(const std::string& strTopic) { m_strTopic = strTopic; }

  private:
    CProcessFetch* m_pFetch;
    int m_nKind;
    std::string m_strTopic;
    std::list<tagLinkItem> m_Items;
};

class CXlsSendItemList
{
  public:
    CXlsSendItemList();
    virtual ~CXlsSendItemList() = default;

    // Enters the value (an array: element i for the i-th cell of the list) for every listed
    // cell that lies in a range of the sheet; returns the value of the watched cell (empty when
    // it is not among them). Error 38 for an index outside the array, or a single value given
    // for a second cell.
    _variant_t AddEntry(const CXlsSheet& sheet, const std::string& strCells, const VARIANT& value);
    // Hands the entries inside the range, row by row, to the request processor as writes to the
    // record adapted to each cell, and removes them.
    void WriteNewValues(const CRefRange& range, tagValueLocation record);

    void SetKeyCell(const CRef& cell) { m_KeyCell = cell; }
    const CRef& GetKeyCell() const { return m_KeyCell; }
    std::size_t GetEntryCount() const { return m_Entries.size(); }
    // The cells of the pending entries, in list order.
    std::vector<CRef> GetPendingCells() const;

  private:
    struct tagSendEntry {
        CRef Cell;
        _variant_t vValue;
    };
    CRef m_KeyCell;
    std::list<tagSendEntry> m_Entries;
};
