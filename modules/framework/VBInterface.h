// The interface modules' road to the data server's values: one VBComItf object of the data
// server per CBasicVBInterface, with an event sink advised on it; the two-dimensional array
// view of its results; and the text form of a value.
#pragma once

#include "dataserver/VBComItfDefs.h"
#include "foundation/BasicError.h"
#include "platform/com/ComObject.h"
#include "platform/oleaut/OleAuto.h"

#include <mutex>
#include <string>

class CBasicVBInterface;

// The event sink: forwards IVBComEvents to its owner while it has one.
class CVBSinkObj : public dcs::com::ComObject<CVBSinkObj, IVBComEvents>
{
  public:
    static constexpr unsigned kComOptions = dcs::com::kFreeThreadedMarshaler;

    HRESULT OnNewData() override;
    HRESULT OnNewLinkStatus(LONG bActive) override;

    // Sets or clears the owner; clearing waits for an event being delivered to it.
    void SetOwner(CBasicVBInterface* pOwner);

  private:
    std::mutex m_lock;
    CBasicVBInterface* m_pOwner = nullptr;
};

class CBasicVBInterface
{
  public:
    // Creates the sink and the data server's object (class VBComItf, in-process, local or
    // remote) and advises the sink. Throws CAppError (function
    // "CBasicVBInterface::CBasicVBInterface") carrying the COM error.
    CBasicVBInterface();
    // Stops the link (errors swallowed), unadvises the sink and releases the object.
    virtual ~CBasicVBInterface();
    CBasicVBInterface(const CBasicVBInterface&) = delete;
    CBasicVBInterface& operator=(const CBasicVBInterface&) = delete;

    virtual void OnNewData() = 0;
    virtual void OnNewLinkStatus(bool bActive) = 0;

    // The calls of the data server's object; a failing call throws CAppError with an empty
    // message (GetData of the DDE build: the address) and the wrapper's function name,
    // carrying the object's error information.
    void StartLink(const std::string& strAddress, long lMode, long lTimeOut);
    void StopLink();
    void UpdateLink();
    void GetLinkData(long lIndex, VARIANT* pvResult, long lSortColumn, long lDescending, bool bTranspose);
    void GetData(const std::string& strAddress, VARIANT* pvResult, long lTimeOut, bool bTranspose);
    void SendData(const std::string& strAddress, const VARIANT& vValue, long lTimeOut);

    IVBCom* GetVBObj() const noexcept { return m_pVBObj; }
    DWORD GetCookie() const noexcept { return m_dwCookie; }

  protected:
    // Derived classes call this first in their destructors: no event reaches them afterwards.
    void DetachSink() noexcept;

  private:
    [[noreturn]] void Fail(HRESULT hr, const char* pszMessage, const char* pszFunction);

    // The sink, with a reference of its own: a data server that goes away may drop the
    // connection point's reference while events can still be on their way.
    CVBSinkObj* m_pSink = nullptr;
    DWORD m_dwCookie = 0;
    IVBComPtr m_pVBObj;
};

// One-shot reads: no reaction to events.
class StdVBObj : public CBasicVBInterface
{
  public:
    StdVBObj() = default;
    ~StdVBObj() override { DetachSink(); }
    void OnNewData() override {}
    void OnNewLinkStatus(bool) override {}
};

// A view on a two-dimensional result: rows are dimension 2, columns dimension 1
// (SafeArrayGetUBound numbering), lower bounds taken as 0. The array is not owned.
class C2DimSafeArray
{
  public:
    // A null array, or one without two dimensions, is refused (thrown CAppError, message
    // "SAFEARRAY"); the build's error numbers.
    explicit C2DimSafeArray(SAFEARRAY* psa);
    // The variant must hold an array, else error (message "Variant").
    explicit C2DimSafeArray(const VARIANT& v);
    virtual ~C2DimSafeArray() = default;

    LONG GetRows() const noexcept { return m_lRows; }
    LONG GetCols() const noexcept { return m_lCols; }
    // Element (row, column); outside the bounds a CAppError with the Text/IDS_ROW_COL text.
    void GetValue(LONG lRow, LONG lCol, VARIANT* pvOut) const;

  private:
    SAFEARRAY* m_psa = nullptr;
    LONG m_lRows = 0;
    LONG m_lCols = 0;
};

// "%.12lf" of the value with the "." replaced by cDelimiter and trailing zeros (and a lone
// separator) removed; any magnitude is written whole.
std::string NumberText(double dValue, char cDelimiter = '.');

// How a value becomes text: the DDE build prints dates as numbers and separates decimals with
// its Delimiter; the TCP build prints dates as dates (or as numbers with TimeAsDouble).
struct tagTextOptions {
    bool bDde = false;
    char cDelimiter = '.';
    bool bTimeAsDouble = false;
    LONG lErrValueType = 17; // error number of a type without a text form
};
bool VariantToString(const VARIANT& vValue, std::string& strOut, const tagTextOptions& options);

// The value's text by the module's build and settings (Delimiter, TimeAsDouble). Returns
// false for the types whose result the callers ignore (VT_EMPTY, VT_DATE, VT_BOOL in the TCP
// build); throws CAppError (function "VariantToString", message "0x%x" of the type word) for
// a type without a text form.
bool VariantToString(const VARIANT& vValue, std::string& strOut);
