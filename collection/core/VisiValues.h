// What both HMI sinks (the stand-alone service's HMI link and the in-process build's HMI event
// sink) do alike with the kernel's data: value records to values and back, the kernel's arrays
// to integer-array values, the texts of text variables, and the packed change records of a
// change report.
#pragma once

#include "collection/core/ZarvoVariant.h"
#include "platform/hmi/VisiWin.h"
#include "platform/oleaut/ComUtil.h"

#include <cstddef>
#include <cstdint>
#include <string>

// An HMI value record as a value: 295 and 296 give a double (kind 4); 305, 306, 370 (byte),
// 307 (signed 16-bit), 356, 371 (unsigned 16-bit), 310, 357, 374 (32-bit) give a long (kind 2).
// Any other type code: E_FAIL, the value unchanged.
HRESULT VisiValueToZarvo(const VWValueRecord& rec, tagZarvoVARIANT* pVal);
// A value as an HMI value record of type code nType (the record is cleared first): a long for
// 10 (1 for non-zero, else 0), 305, 310, 357, 374 (32 bits), 306 (one byte), 307, 356, 371
// (16 bits), 370 (its low byte); a double for 295 (as float) and 296. Any other combination:
// E_FAIL.
HRESULT ZarvoToVisiValue(const tagZarvoVARIANT& val, VWValueRecord* pRec, std::int32_t nType);

// An array from the kernel as an integer-array value: 1- and 2-byte elements (VT_I1, VT_UI1,
// VT_I2, VT_UI2, VT_BOOL) unsigned into a word array (kind 6), 4-byte elements (VT_I4, VT_UI4,
// VT_R4) as their 32 bits into a long array (kind 7); the value gets upper bound + 1 elements;
// other element types leave the kind and give zeros. A progress text names the step reached
// ("1, vArray.vt=0x%x, vArray.parray= 0x%p", "2, lUBound= %li,lUBound", "2a, iVariantType=%i",
// then "3" to "14"); a failing array call is reported (function
// "CVisiItf::TranslateVisiArrayToZarvoArray"), the progress text traced ("l_sExtMsg= %s\n") and
// shown as an error of that code, and its HRESULT returned.
HRESULT TranslateVisiArray(const VARIANT& vArray, tagZarvoVARIANT* pVal);

// The [Text] IDS_VAR_NAME text of a variable name.
std::string VisiVarNameText(const std::string& strName);
// A text from the kernel in the current (ANSI) code page.
std::string VisiTextToAnsi(const _bstr_t& text);

// The change records of an OnValueChange report, reachable while the object lives: only whole
// 24-byte records inside the byte array count, and no more than nVarCount of them.
class CVisiChangeReport
{
  public:
    // False (nothing held) unless vValue is VT_ARRAY|VT_UI1 with reachable data.
    bool Open(const VARIANT& vValue, int nVarCount);
    ~CVisiChangeReport();

    std::size_t GetCount() const noexcept { return m_nRecords; }
    std::size_t GetHeld() const noexcept { return m_nHeld; }   // whole records in the array
    std::size_t GetBytes() const noexcept { return m_nBytes; } // bytes of the array
    VWChangeRecord GetRecord(std::size_t i) const;

  private:
    SAFEARRAY* m_psa = nullptr;
    const BYTE* m_pData = nullptr;
    std::size_t m_nBytes = 0;
    std::size_t m_nHeld = 0;
    std::size_t m_nRecords = 0;
};
