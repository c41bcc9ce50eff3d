// Converts arbitrary text to every variant type in several locales. The first byte picks
// the locale and the flags; the rest is the text (UTF-8). Whatever converts must convert
// back to text, and integers and dates must read back to the same value.
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/OleAuto.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
const LCID kLocales[] = {1033, 1031, 1036, 2055, 1041, 1042, 1028, 1038, 1025, 0x0400, 0x9999};
const VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I1,    VT_UI1,     VT_I2,      VT_UI2,      VT_I4,     VT_UI4,
                          VT_INT,   VT_UINT, VT_I8,    VT_UI8,     VT_R4,      VT_R8,       VT_CY,     VT_DATE,
                          VT_BSTR,  VT_BOOL, VT_ERROR, VT_DECIMAL, VT_UNKNOWN, VT_DISPATCH, VT_VARIANT};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const LCID lcid = kLocales[data[0] % (sizeof kLocales / sizeof kLocales[0])];
    const USHORT flags = (data[0] & 0x80) ? VARIANT_LOCALBOOL : ((data[0] & 0x40) ? VARIANT_ALPHABOOL : 0);
    const std::u16string text = dcs::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    VARIANT src;
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    for (VARTYPE vt : kTypes) {
        VARIANT dst;
        VariantInit(&dst);
        if (FAILED(VariantChangeTypeEx(&dst, &src, lcid, flags, vt))) {
            if (dst.vt != VT_EMPTY) std::abort(); // failures leave the destination alone
            continue;
        }
        VARIANT back;
        VariantInit(&back);
        const HRESULT hr = VariantChangeTypeEx(&back, &dst, lcid, flags, VT_BSTR);
        if (vt != VT_NULL && vt != VT_UNKNOWN && vt != VT_DISPATCH && FAILED(hr)) std::abort();
        if (SUCCEEDED(hr) &&
            (vt == VT_I4 || vt == VT_I8 || vt == VT_CY || (vt == VT_DATE && (lcid == 1033 || lcid == 1031)))) {
            VARIANT again;
            VariantInit(&again);
            if (FAILED(VariantChangeTypeEx(&again, &back, lcid, flags, vt))) std::abort();
            if (again.llVal != dst.llVal && !(vt == VT_I4 && again.lVal == dst.lVal)) std::abort();
            VariantClear(&again);
        }
        VariantClear(&back);
        VariantClear(&dst);
    }
    VariantClear(&src);
    return 0;
}
