// The COM interface of the spreadsheet library ZXls (type library ZXLSLib 1.0): the classes
// XlsObj (IXlsObj, dual) and XlsFileInfo (IXlsFileInfo), for the programs that use them.
//
// Rows, columns and tables count from 0. A caller keeps one VARIANT holding the file's
// XlsFileInfo object (Init fills it) and passes it to every call, so a file is indexed once.
// Failures of the library come back as 0x80040200 + its error number (0..18) with the error
// record as the COM error description; COM errors keep their own code.
#pragma once

#include "platform/com/Dispatch.h"
#include "platform/com/MethodTable.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

struct IXlsFileInfo : IUnknown {
    // The address of the object's cell index (an XlsInfoField), valid while the object lives and
    // only inside the process. E_FAIL for a null ppField.
    virtual HRESULT GetXlsInfoField(LONG** ppField) = 0;

  protected:
    ~IXlsFileInfo() = default;
};
DCS_DECLARE_IID(IXlsFileInfo, "{08C8BB0A-C3A5-11D5-A055-00A0C9E77613}");

struct IXlsObj : IDispatch {
    // dispid 1: binds the object to a file; pvFileInfo receives a new XlsFileInfo unless it
    // holds one (kept with its index). LCID 0: no text conversion.
    virtual HRESULT Init(BSTR sFileName, VARIANT* pvFileInfo, LONG LCID, LONG bUseTraceView) = 0;
    virtual HRESULT OpenRead() = 0;  // 2
    virtual HRESULT OpenWrite() = 0; // 3
    virtual HRESULT Close() = 0;     // 4
    // 5: numbers as VT_R8, texts as VT_BSTR, a cell without value record VT_EMPTY.
    virtual HRESULT ReadCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pResult) = 0;
    // 6: row 3, column 1 -> "B4".
    virtual HRESULT RefAsString(int nRow, int nColumn, BSTR* pRef) = 0;
    // 7: overwrites the value of a cell that holds a number or a text, in place.
    virtual HRESULT WriteCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pNewVal) = 0;
    // 8: "B4" -> row 3, column 1.
    virtual HRESULT RefAsRowColumn(BSTR bsCell, int* pRow, int* pColumn) = 0;
    virtual HRESULT GetVersion(BSTR* pVersion) = 0; // 9
    // 10: blanks every text that contains bsFilter.
    virtual HRESULT ClearAllText(BSTR bsFilter, VARIANT* pFileInfo) = 0;
    // 11: first row and column, and the row and column behind the last used ones.
    virtual HRESULT GetDimensionOfTable(int nTable, LONG* pFirstRow, LONG* pFirstColumn, LONG* pLastRow,
                                        LONG* pLastColumn, VARIANT* pFileInfo) = 0;
    virtual HRESULT get_FileName(BSTR* pVal) = 0; // 12
    virtual HRESULT get_State(int* pVal) = 0;     // 13: 0 closed, 1 reading, 2 writing
    // 14: the used area as a 2-dimensional VARIANT array (column, row), lower bounds 0.
    virtual HRESULT GetTableAsVariant(short nTableNo, VARIANT* vTableArray, VARIANT* pFileInfo) = 0;

  protected:
    ~IXlsObj() = default;
};
DCS_DECLARE_IID(IXlsObj, "{08C8BB04-C3A5-11D5-A055-00A0C9E77613}");

inline constexpr IID IID_IXlsObj = dcs::IidOf<IXlsObj>::value;
inline constexpr IID IID_IXlsFileInfo = dcs::IidOf<IXlsFileInfo>::value;
inline constexpr CLSID CLSID_XlsObj = dcs::GuidFromLiteral("{08C8BB05-C3A5-11D5-A055-00A0C9E77613}");
inline constexpr CLSID CLSID_XlsFileInfo = dcs::GuidFromLiteral("{08C8BB0B-C3A5-11D5-A055-00A0C9E77613}");
inline constexpr GUID LIBID_ZXLSLib = dcs::GuidFromLiteral("{08C8BAF7-C3A5-11D5-A055-00A0C9E77613}");

// Dispatch identifiers of IXlsObj.
enum XlsObjDispId : DISPID {
    DISPID_XLS_INIT = 1,
    DISPID_XLS_OPENREAD,
    DISPID_XLS_OPENWRITE,
    DISPID_XLS_CLOSE,
    DISPID_XLS_READCELL,
    DISPID_XLS_REFASSTRING,
    DISPID_XLS_WRITECELL,
    DISPID_XLS_REFASROWCOLUMN,
    DISPID_XLS_GETVERSION,
    DISPID_XLS_CLEARALLTEXT,
    DISPID_XLS_GETDIMENSIONOFTABLE,
    DISPID_XLS_FILENAME,
    DISPID_XLS_STATE,
    DISPID_XLS_GETTABLEASVARIANT,
};

DCS_INTERFACE_METHODS(IXlsObj, &IXlsObj::GetTypeInfoCount, &IXlsObj::GetTypeInfo, &IXlsObj::GetIDsOfNames,
                      &IXlsObj::Invoke, &IXlsObj::Init, &IXlsObj::OpenRead, &IXlsObj::OpenWrite, &IXlsObj::Close,
                      &IXlsObj::ReadCell, &IXlsObj::RefAsString, &IXlsObj::WriteCell, &IXlsObj::RefAsRowColumn,
                      &IXlsObj::GetVersion, &IXlsObj::ClearAllText, &IXlsObj::GetDimensionOfTable,
                      &IXlsObj::get_FileName, &IXlsObj::get_State, &IXlsObj::GetTableAsVariant);

// Late binding: the names and dispatch ids above. The table of GetTableAsVariant is [out] and
// comes by reference only (VT_BYREF | VT_VARIANT).
DCS_DISPATCH_MEMBERS(
    IXlsObj, {.name = u"Init", .id = DISPID_XLS_INIT, .method = 4},
    {.name = u"OpenRead", .id = DISPID_XLS_OPENREAD, .method = 5},
    {.name = u"OpenWrite", .id = DISPID_XLS_OPENWRITE, .method = 6},
    {.name = u"Close", .id = DISPID_XLS_CLOSE, .method = 7},
    {.name = u"ReadCell", .id = DISPID_XLS_READCELL, .method = 8, .retval = true},
    {.name = u"RefAsString", .id = DISPID_XLS_REFASSTRING, .method = 9, .retval = true},
    {.name = u"WriteCell", .id = DISPID_XLS_WRITECELL, .method = 10},
    {.name = u"RefAsRowColumn", .id = DISPID_XLS_REFASROWCOLUMN, .method = 11},
    {.name = u"GetVersion", .id = DISPID_XLS_GETVERSION, .method = 12, .retval = true},
    {.name = u"ClearAllText", .id = DISPID_XLS_CLEARALLTEXT, .method = 13},
    {.name = u"GetDimensionOfTable", .id = DISPID_XLS_GETDIMENSIONOFTABLE, .method = 14},
    {.name = u"FileName",
     .id = DISPID_XLS_FILENAME,
     .kind = dcs::com::DispKind::PropertyGet,
     .method = 15,
     .retval = true},
    {.name = u"State", .id = DISPID_XLS_STATE, .kind = dcs::com::DispKind::PropertyGet, .method = 16, .retval = true},
    {.name = u"GetTableAsVariant", .id = DISPID_XLS_GETTABLEASVARIANT, .method = 17, .byrefOut = 1u << 1});
