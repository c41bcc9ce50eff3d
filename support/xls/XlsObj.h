// XlsObj: the spreadsheet object (IXlsObj, dual; ISupportErrorInfo). It owns one CXls and a
// code page for the conversion of texts; the cell index lives in the caller's XlsFileInfo.
//
// Every method but RefAsString, GetVersion, FileName and State runs inside one error boundary:
// an error leaves as an HRESULT (0x80040200 + number for the library's errors) after it was
// added to the error list and set as the thread's COM error info (source "ZXls.XlsObj.1").
#pragma once

#include "platform/com/ComObject.h"
#include "support/xls/Xls.h"
#include "support/xls/ZXls.h"

#include <functional>
#include <string>

// Aggregatable, and agile (the free-threaded marshaler): any thread of the process may use it.
class CXlsObj final : public dcs::com::ComObject<CXlsObj, IXlsObj, ISupportErrorInfo>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kAggregatable | dcs::com::kFreeThreadedMarshaler;

    // The class factory's creator.
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
    {
        return CreateObject(pUnkOuter, riid, ppv);
    }

    // IDispatch (no type information; from the interface's tables in ZXls.h).
    DCS_DISPATCH_FROM_TABLE(IXlsObj)

    // IXlsObj
    HRESULT Init(BSTR sFileName, VARIANT* pvFileInfo, LONG LCID, LONG bUseTraceView) override;
    HRESULT OpenRead() override;
    HRESULT OpenWrite() override;
    HRESULT Close() override;
    HRESULT ReadCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pResult) override;
    HRESULT RefAsString(int nRow, int nColumn, BSTR* pRef) override;
    HRESULT WriteCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pNewVal) override;
    HRESULT RefAsRowColumn(BSTR bsCell, int* pRow, int* pColumn) override;
    HRESULT GetVersion(BSTR* pVersion) override;
    HRESULT ClearAllText(BSTR bsFilter, VARIANT* pFileInfo) override;
    HRESULT GetDimensionOfTable(int nTable, LONG* pFirstRow, LONG* pFirstColumn, LONG* pLastRow, LONG* pLastColumn,
                                VARIANT* pFileInfo) override;
    HRESULT get_FileName(BSTR* pVal) override;
    HRESULT get_State(int* pVal) override;
    HRESULT GetTableAsVariant(short nTableNo, VARIANT* vTableArray, VARIANT* pFileInfo) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // The versioned ProgID, the source of the error information.
    static constexpr const char* PROGID = "ZXls.XlsObj.1";

  private:
    friend class dcs::com::ComObject<CXlsObj, IXlsObj, ISupportErrorInfo>;
    CXlsObj() = default;
    ~CXlsObj() override = default;

    // Runs work inside the error boundary of the method pszFunction.
    HRESULT Guarded(const char* pszFunction, const std::string& strExtMsg, const std::function<void()>& work,
                    bool bSetErrorInfo = true);
    // The index of the file info VARIANT (error 12 without an object).
    XlsInfoField& InfoOf(VARIANT* pFileInfo, const char* pszFunction);
    // Tables are indexed when the index has none; error 14 for a table number outside them.
    const XlsTableEntry& TableOf(int nTable, XlsInfoField& info, const char* pszFunction);
    // Text conversions by the Init code page.
    std::u16string ForReading(const std::u16string& text) const;
    std::u16string ForWriting(const std::u16string& text) const;
    void ConvertResultForReading(VARIANT* pValue) const;

    CXls m_xls;
    UINT m_nCodePage = 0; // 0: no conversion
};
