// HMI value holders: CVisiVariant caches one element of an HMI variable in the kernel's value
// record and converts it to and from OLE variants (with the PLC's byte order), CSafeArrayDim1
// holds a one-dimensional OLE array with lower bound 0.
#pragma once

#include "platform/hmi/VisiWin.h"
#include "platform/oleaut/OleAuto.h"

#include <string>

namespace dcs::zph
{

class CVisiVariant
{
  public:
    CVisiVariant();

    // The value as an OLE variant: 265 VT_BSTR, 306 VT_I1, 307 VT_I2, 310 and 374 VT_I4, 370
    // VT_UI1, 371 VT_UI2. Any other code (the floating-point ones too) throws error 15 with
    // pszContext as extended message. pResult is cleared first.
    VARIANT* AsMSVariant(VARIANT* pResult, const char* pszContext) const;
    // The integer value by the type code (sign-extended for 306 and 307); 0 for other codes.
    LONG AsLong() const;
    // Stores value and tells whether it differed from the cached one. With bOwnType it is
    // converted to the element's own type; without, a text stays a text and anything else
    // becomes a 16-bit (307) or, when it needs bits 16 to 30, a 32-bit (310) integer. A value
    // that cannot be converted throws error 15 with pszContext as extended message.
    bool SetVal(const VARIANT& value, bool bOwnType, const char* pszContext);
    // Puts the value into the PLC's byte order (or back) by the WordSwap and ByteSwap switches
    // of g_WorkCfg: 16-bit codes 307 and 371 by ByteSwap, 32-bit codes 310 and 374 by both.
    void SwapBytes();

    VWValueRecord& Record() { return m_Value; }
    const VWValueRecord& Record() const { return m_Value; }
    std::int32_t GetType() const { return m_Value.lType; }
    void SetType(std::int32_t lType) { m_Value.lType = lType; }
    const std::string& GetText() const { return m_strText; }
    void SetText(const std::string& strText) { m_strText = strText; }

  private:
    VWValueRecord m_Value;
    std::string m_strText; // type 265, in the ANSI code page
};

class CSafeArrayDim1
{
  public:
    // Empty, owning what it creates.
    CSafeArrayDim1() = default;
    // Around an existing array, which it does not own.
    explicit CSafeArrayDim1(SAFEARRAY* psa) : m_psa(psa), m_bOwner(false) {}
    virtual ~CSafeArrayDim1();
    CSafeArrayDim1(const CSafeArrayDim1&) = delete;
    CSafeArrayDim1& operator=(const CSafeArrayDim1&) = delete;

    // Replaces the held array by a new owned one of lCount elements of type vt (lower bound 0);
    // a failed creation leaves the holder empty.
    void Create(LONG lCount, VARTYPE vt);
    // Locks the array on the first call and returns its data (null without an array); a failed
    // lock throws a COM error.
    void* AccessData();
    // Unlocks when locked; a failed unlock throws a COM error.
    void UnaccessData();
    // Unlocks and, when owning, destroys the array; the holder is empty afterwards.
    void Destroy();
    // The element type (0 without an array).
    VARTYPE GetVartype() const;
    // The upper bound of the dimension (-1 without an array).
    LONG GetUBound() const;
    // Hands the array over into *pResult (cleared first) as VT_ARRAY | element type and gives
    // up ownership; without an array nothing happens.
    void Detach(VARIANT* pResult);
    SAFEARRAY* GetArray() const { return m_psa; }

  private:
    SAFEARRAY* m_psa = nullptr;
    bool m_bOwner = true;
    void* m_pData = nullptr;
};

} // namespace dcs::zph
