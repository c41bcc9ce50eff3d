// A short tour of the automation types as the system's programs use them: variant
// conversions in two locales, dates formatted and parsed, a two-dimensional array, a
// code-page round trip and the variant stream.
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/Locale.h"
#include "platform/oleaut/OleDateTime.h"
#include "platform/oleaut/VariantStream.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// The length comes from SysStringLen and not from a terminator, so embedded zeros survive and a
// null BSTR gives an empty text.
std::string Utf8(BSTR b)
{
    return dcs::Utf16ToUtf8(std::u16string_view(b, SysStringLen(b)));
}

std::string Hr(HRESULT hr)
{
    char buf[64];
    // The temporary _com_error lives until snprintf has returned, so its message pointer stays
    // valid; a message too long for the 64 bytes is cut.
    std::snprintf(buf, sizeof buf, "0x%08X (%s)", static_cast<unsigned>(hr), _com_error(hr).ErrorMessage());
    return buf;
}

void Conversions()
{
    std::printf("Conversions\n");
    VARIANT r8;
    r8.vt = VT_R8;
    r8.dblVal = 1234.5;
    for (LCID lcid : {1033u, 1031u}) {
        VARIANT text;
        // VariantChangeTypeEx clears its destination before storing the result, so the variant
        // must hold a valid type beforehand.
        VariantInit(&text);
        VariantChangeTypeEx(&text, &r8, lcid, 0, VT_BSTR);
        std::printf("  1234.5 as text in %-5s  \"%s\"\n", dcs::GetLocaleData(lcid).name, Utf8(text.bstrVal).c_str());
        VariantClear(&text);
    }
    // Each row picks one outcome: "2,5" is a number with the decimal comma of 1031, "300" lies
    // outside the 0..255 of VT_UI1, and "x" is no number at all.
    const struct {
        const char* text;
        LCID lcid;
        VARTYPE vt;
        const char* typeName;
    } inputs[] = {{"12", 1033, VT_I4, "VT_I4"},       {"2,5", 1031, VT_R8, "VT_R8"},   {"2.5", 1033, VT_I4, "VT_I4"},
                  {"True", 1033, VT_BOOL, "VT_BOOL"}, {"300", 1033, VT_UI1, "VT_UI1"}, {"x", 1033, VT_I4, "VT_I4"}};
    for (const auto& in : inputs) {
        _variant_t src(in.text);
        VARIANT dst;
        VariantInit(&dst);
        const HRESULT hr = VariantChangeTypeEx(&dst, &src, in.lcid, 0, in.vt);
        if (SUCCEEDED(hr)) {
            VARIANT shown;
            VariantInit(&shown);
            // The result is shown through 1033 whatever locale read it, and VARIANT_ALPHABOOL
            // makes a boolean appear as a word instead of -1 or 0.
            VariantChangeTypeEx(&shown, &dst, 1033, VARIANT_ALPHABOOL, VT_BSTR);
            std::printf("  \"%s\" (%u) -> %-7s = %s\n", in.text, in.lcid, in.typeName, Utf8(shown.bstrVal).c_str());
            VariantClear(&shown);
        } else {
            std::printf("  \"%s\" (%u) -> %-7s fails: %s\n", in.text, in.lcid, in.typeName, Hr(hr).c_str());
        }
        // Runs after a failed conversion too, which is fine because dst was initialized.
        VariantClear(&dst);
    }
}

void Dates()
{
    std::printf("\nDates\n");
    const COleDateTime xmas(2026, 12, 24, 18, 30, 0);
    // Whole days count from 30 December 1899 and the fraction is the time of day: 18:30 is 18.5 /
    // 24, so this prints 46380.7708.
    std::printf("  DATE %.4f\n", xmas.m_dt);
    std::printf("  in 1031: %s\n", xmas.Format(0, 1031).c_str());
    std::printf("  in 1033: %s\n", xmas.Format(0, 1033).c_str());
    std::printf("  \"%%A, %%#d. %%B %%Y\": %s\n", xmas.Format("%A, %#d. %B %Y").c_str());
    COleDateTime parsed;
    parsed.ParseDateTime("12/24/2026 6:30:00 PM", 0, 1033);
    std::printf("  parsed \"12/24/2026 6:30:00 PM\" (1033) -> %s, same value: %s\n", parsed.Format(0, 1031).c_str(),
                parsed == xmas ? "yes" : "no");
    // Eight hours after 18:30 passes midnight, so the sum is 02:30 on 25 December.
    const COleDateTimeSpan shift(0, 8, 0, 0);
    std::printf("  plus a shift of %s h: %s\n", shift.Format("%H:%M").c_str(), (xmas + shift).Format(0, 1031).c_str());
    // In a negative DATE only the whole part counts backwards; the fraction still runs forward
    // from midnight. So -1.25 is 29.12.1899 at 06:00, not 18:00 two days before the zero date.
    std::printf("  DATE -1.25 is %s\n", COleDateTime(-1.25).Format("%d.%m.%Y %H:%M").c_str());
}

void Arrays()
{
    std::printf("\nA 2 x 3 array of variants (bounds 0..1, 1..3)\n");
    // Each bound is {element count, lower bound}, so {3, 1} gives the indices 1 to 3.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
    const char* names[] = {"Speed", "Count", "Rejects"};
    for (LONG c = 1; c <= 3; ++c) {
        LONG nameAt[2] = {0, c}, valueAt[2] = {1, c};
        _variant_t name(names[c - 1]);
        _variant_t value(static_cast<int>(c * 100));
        // SafeArrayPutElement stores a copy, so name and value can release their own contents at
        // the end of the pass.
        SafeArrayPutElement(psa, nameAt, &name);
        SafeArrayPutElement(psa, valueAt, &value);
    }
    LONG ub1 = 0, ub2 = 0;
    SafeArrayGetUBound(psa, 1, &ub1);
    SafeArrayGetUBound(psa, 2, &ub2);
    std::printf("  SafeArrayGetUBound: dimension 1 -> %d, dimension 2 -> %d\n", ub1, ub2);
    for (LONG r = 0; r <= 1; ++r) {
        std::printf("  row %d:", r);
        for (LONG c = 1; c <= 3; ++c) {
            LONG idx[2] = {r, c};
            _variant_t v;
            SafeArrayGetElement(psa, idx, &v);
            std::printf(" %-8s", static_cast<const char*>(static_cast<_bstr_t>(v)));
        }
        std::printf("\n");
    }
    // Row 2 is one past the upper bound 1, which makes the call fail without touching memory
    // beyond the array.
    LONG outside[2] = {2, 1};
    _variant_t v;
    std::printf("  element (2, 1): %s\n", Hr(SafeArrayGetElement(psa, outside, &v)).c_str());

    VARIANT holder;
    // From here the variant owns the array: VariantClear(&holder) destroys it, and psa must not be
    // used or destroyed separately after that.
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = psa;
    std::vector<BYTE> blob;
    dcs::WriteVariantToBlob(&holder, blob);
    std::printf("  as a variant stream blob: %zu bytes:", blob.size());
    for (size_t i = 0; i < blob.size() && i < 20; ++i)
        std::printf(" %02X", blob[i]);
    std::printf(" ...\n");
    VARIANT back;
    VariantInit(&back);
    const HRESULT hr = dcs::ReadVariantFromBlob(blob, &back);
    std::printf("  read back: %s, cut short by one byte: %s\n", Hr(hr).c_str(),
                Hr(dcs::ReadVariantFromBlob(blob.data(), blob.size() - 1, &back)).c_str());
    VariantClear(&back);
    VariantClear(&holder);
}

void CodePages()
{
    std::printf("\nCode pages\n");
    const std::u16string text = u"\u041F\u0440\u0438\u0432\u0435\u0442"; // a Russian greeting
    // The six Cyrillic letters take one byte each in 1251 and 866, but two each in UTF-8, so the
    // last line shows twelve bytes.
    for (UINT cp : {1251u, 866u, CP_UTF8}) {
        const std::string bytes = dcs::WideToAnsi(text, cp);
        std::printf("  cp %-5u:", cp);
        // With a signed char, bytes from 80 up would be sign-extended and print as FFFFFF80 and so
        // on.
        for (unsigned char c : bytes)
            std::printf(" %02X", c);
        std::printf("  -> back: %s\n", dcs::AnsiToWide(bytes, cp) == text ? "same text" : "DIFFERENT");
    }
    char16_t out[4];
    // Byte 80 is the euro sign in 1252, U+20AC. The source length is given as 1, so no terminator
    // is converted and n counts just that unit.
    const int n = MultiByteToWideChar(1252, 0, "\x80", 1, out, 4);
    std::printf("  cp 1252 byte 80 -> U+%04X (%d unit)\n", static_cast<unsigned>(out[0]), n);
    // Resetting the thread's last error ensures that the value printed below comes from the call
    // with the unknown code page.
    SetLastError(0);
    MultiByteToWideChar(4711, 0, "a", 1, out, 4);
    std::printf("  unknown code page 4711 -> GetLastError %u (ERROR_INVALID_PARAMETER)\n", GetLastError());
}

} // namespace

int main()
{
    std::printf("ZarvoDcs platform demo: automation types\n\n");
    Conversions();
    Dates();
    Arrays();
    CodePages();
    return 0;
}
