// The value of one client request: a scalar or a set of tables (each a two-dimensional array
// of VARIANT), with the list of cell changes that the client has not read yet.
#pragma once

#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/WinTypes.h"

#include <list>
#include <map>
#include <string>
#include <tuple>
#include <vector>

// The input of CDataObj::SetTable: tables, each a list of rows, each a list of cell values.
using CDataRow = std::vector<_variant_t>;
using CDataTable = std::vector<CDataRow>;
using CDataTableList = std::vector<CDataTable>;

// Holds one request value. The held value is VT_EMPTY, a scalar, or VT_ARRAY | VT_VARIANT with
// one dimension whose elements are tables; a table is VT_ARRAY | VT_VARIANT with two dimensions,
// dimension 1 the columns and dimension 2 the rows, element (column, row).
//
// The pending changes are kept oldest first, at most one per cell. They are handed out as the
// change array: VT_ARRAY | VT_VARIANT with the bounds {4, 0} and {n, 0}; for change i element
// (0, i) the table index, (1, i) the row, (2, i) the column (all VT_I4) and (3, i) the value.
//
// No lock: the owner's request list guards the object.
class CDataObj
{
  public:
    CDataObj();
    // Copies the held value only (not the pending changes).
    CDataObj(const CDataObj& other);
    CDataObj& operator=(const CDataObj& other);
    CDataObj& operator=(const VARIANT& vValue);
    virtual ~CDataObj();

    // The held value becomes VT_EMPTY.
    void Clear();
    // Clears, then copies vValue; the copy's HRESULT.
    HRESULT SetValue(const VARIANT& vValue);
    // Builds the held value as a set of tables. An empty list leaves VT_EMPTY; an empty table
    // gives a VT_EMPTY element. Every row must have at least as many values as the table's
    // first row (E_INVALIDARG otherwise; the held value is then VT_EMPTY).
    HRESULT SetTable(const CDataTableList& listTables);
    // Writes cells and records them as pending changes. vPositions not an array: the held value
    // is replaced by a copy of vValues. Otherwise vPositions is a two-dimensional array with at
    // least three elements in dimension 1 (table index, row, column) and one entry per change in
    // dimension 2, and vValues an array holding the new values in storage order. Every position
    // is checked before anything changes. E_FAIL when no set of tables is held, E_INVALIDARG
    // for malformed arguments, DISP_E_BADINDEX for a cell outside the held tables.
    HRESULT SetValues(const VARIANT& vPositions, const VARIANT& vValues);
    // Hands out the value: lIndex < 0 the whole held value, otherwise the table at lIndex
    // (transposed when bTransposed is set and the element is an array). When pvChanges is given
    // it receives the pending changes of that table (all of them for lIndex < 0), which leave
    // the list. E_FAIL when lIndex >= 0 and no array is held or lIndex is out of its bounds.
    HRESULT GetValue(VARIANT* pvValue, LONG lIndex, bool bTransposed, VARIANT* pvChanges);
    // The change array of the pending changes of table lIndex (all tables when lIndex < 0);
    // the entries handed out leave the list. VT_EMPTY when there are none.
    HRESULT BuildValue(LONG lIndex, VARIANT* pvChanges);
    // The transposed copy of a two-dimensional table: output element (j, i) = input element
    // (i, j), lower bounds 0. A failing array call is reported with function
    // "CDataObj::CopyTransponiert" and returned; the output keeps what was built.
    static HRESULT CopyTransponiert(VARIANT* pvOut, const VARIANT& vIn);

    // Read access to the held value.
    const VARIANT& GetHeldValue() const { return m_vValue; }
    // The number of pending changes.
    std::size_t GetPendingCount() const { return m_listChanges.size(); }

  private:
    struct tagChangeEntry {
        LONG lTable;
        LONG lRow;
        LONG lCol;
        _variant_t vValue;
    };
    using ChangeKey = std::tuple<LONG, LONG, LONG>;

    void RecordChange(LONG lTable, LONG lRow, LONG lCol, const VARIANT& vValue);

    VARIANT m_vValue;
    std::list<tagChangeEntry> m_listChanges;
    std::map<ChangeKey, std::list<tagChangeEntry>::iterator> m_mapChanges;
};

// Appends the value as text to strText: a scalar converted to text followed by ";", a
// one-dimensional array element by element, a two-dimensional array row by row (dimension 2)
// with a line feed after each row; elements that are arrays are written the same way. When
// lMaxLen is positive, writing stops after the first value that makes strText longer than
// lMaxLen. A value that has no text form is written as "?".
void VariantToString(const VARIANT& vValue, std::string& strText, LONG lMaxLen = 0);
