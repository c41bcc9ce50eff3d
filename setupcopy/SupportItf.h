// The interfaces of the support servers that setupcopy32 creates: the spreadsheet object
// (ZXls), the HMI text object (ZVisuMdb) and the preset definitions object (ZPresetsMdb), as
// their type libraries give them (dual interfaces; methods in dispatch-id order after those
// of IDispatch).
#pragma once

#include "platform/com/Com.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"
#include "support/presets/PresetDefsItf.h"
#include "support/texts/VisuTextItf.h"

// ---- ZXls ----
struct IXlsObj : IDispatch {
    virtual HRESULT Init(BSTR sFileName, VARIANT* pvFileInfo, LONG LCID, LONG bUseTraceView) = 0;
    virtual HRESULT OpenRead() = 0;
    virtual HRESULT OpenWrite() = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT ReadCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pResult) = 0;
    virtual HRESULT RefAsString(int nRow, int nColumn, BSTR* pRef) = 0;
    virtual HRESULT WriteCell(int nTable, int nRow, int nColumn, VARIANT* pFileInfo, VARIANT* pNewVal) = 0;
    virtual HRESULT RefAsRowColumn(BSTR bsCell, int* pRow, int* pColumn) = 0;
    virtual HRESULT GetVersion(BSTR* pVersion) = 0;
    virtual HRESULT ClearAllText(BSTR bsFilter, VARIANT* pFileInfo) = 0;
    virtual HRESULT GetDimensionOfTable(int nTable, LONG* pFirstRow, LONG* pFirstColumn, LONG* pLastRow,
                                        LONG* pLastColumn, VARIANT* pFileInfo) = 0;
    virtual HRESULT get_FileName(BSTR* pVal) = 0;
    virtual HRESULT get_State(int* pVal) = 0;
    virtual HRESULT GetTableAsVariant(short nTableNo, VARIANT* vTableArray, VARIANT* pFileInfo) = 0;

  protected:
    ~IXlsObj() = default;
};
DCS_DECLARE_IID(IXlsObj, "{08C8BB04-C3A5-11D5-A055-00A0C9E77613}");
DCS_SMARTPTR_TYPEDEF(IXlsObj);

// ---- ZVisuMdb ----
DCS_SMARTPTR_TYPEDEF(IVisuTextObj);

// ---- ZPresetsMdb ----
DCS_SMARTPTR_TYPEDEF(IPresetDefs);
