/*
 * Converts between UTF-16 texts and the bytes of a spreadsheet record or a code page. For a text
 * stored in parts, XlsFitWidth settles each part's character width and count within its existing
 * bytes, using XlsNeeds16Bits, and XlsEncodeChars can then write the part with them. The functions
 * share no state.
 */
#include "support/xls/XlsText.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/Paths.h"
#include "support/xls/AppErr.h"

#include <algorithm>

namespace
{
bool IsHigh(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}
} // namespace

std::u16string XlsTextOf(BSTR bstr)
{
    if (bstr == nullptr) return {};
    // Takes the stored length, so embedded nulls stay in the text.
    return std::u16string(bstr, SysStringLen(bstr));
}

std::string XlsNarrow(const std::u16string& text)
{
    return dcs::WideToAnsi(text);
}

std::string XlsNativePath(const std::string& name)
{
    // Windows-form names map to native paths; a name is in the system's code page, the file
    // system's names are UTF-8.
    return dcs::win::ToNativePath(dcs::Utf16ToUtf8(dcs::AnsiToWide(name)));
}

// p must hold count * width bytes. With width 2 the low byte comes first: 0x14 0x04 gives U+0414.
// Any other width is read as 1.
std::u16string XlsDecodeChars(const BYTE* p, std::size_t count, unsigned width)
{
    std::u16string text(count, u'\0');
    if (width == 2) {
        for (std::size_t i = 0; i < count; ++i)
            text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    } else {
        for (std::size_t i = 0; i < count; ++i)
            text[i] = static_cast<char16_t>(p[i]);
    }
    return text;
}

void XlsEncodeChars(const std::u16string& text, std::size_t textLen, std::size_t start, std::size_t count,
                    unsigned width, BYTE* out)
{
    // textLen must not exceed text.size(), as only textLen is checked.
    auto at = [&](std::size_t i) -> char16_t { return i < textLen ? text[i] : u' '; };
    for (std::size_t k = 0; k < count; ++k) {
        char16_t c = at(start + k);
        if (width == 2) {
            // Keep surrogate pairs whole within the part.
            if (IsHigh(c) && !(k + 1 < count && IsLow(at(start + k + 1)))) c = u' ';
            if (IsLow(c) && !(k > 0 && IsHigh(at(start + k - 1)))) c = u' ';
            out[2 * k] = static_cast<BYTE>(c);
            out[2 * k + 1] = static_cast<BYTE>(c >> 8);
        } else {
            // Keeps the low byte only, so it is lossless just for parts where XlsNeeds16Bits is
            // false.
            out[k] = static_cast<BYTE>(c);
        }
    }
}

bool XlsNeeds16Bits(const std::u16string& text, std::size_t textLen, std::size_t from, std::size_t to)
{
    // The end is cut to textLen because the padding blanks fit 8 bits anyway.
    for (std::size_t i = from; i < std::min(to, textLen); ++i)
        if (text[i] > 0xFF) return true;
    return false;
}

void XlsFitWidth(const std::u16string& text, std::size_t textLen, std::size_t from, std::size_t to, WORD& count,
                 BYTE& opt, const char* pszFunction, const std::string& strExtMsg)
{
    const bool wide = (opt & 0x01) != 0;
    const bool need = XlsNeeds16Bits(text, textLen, from, to);
    if (need && !wide) {
        // The part's byte size must not change: 10 narrow characters become 5 wide ones, but 9
        // bytes cannot hold whole wide ones.
        if (count % 2 != 0) XlsThrow(XLSERR_UNICODE_LENGTH, strExtMsg, pszFunction);
        count = static_cast<WORD>(count / 2);
        opt = static_cast<BYTE>(opt | 0x01);
    } else if (!need && wide && !XlsNeeds16Bits(text, textLen, from, from + std::size_t{count} * 2)) {
        // Narrowed, the part holds twice the characters: every one of them must fit 8 bits.
        count = static_cast<WORD>(count * 2);
        opt = static_cast<BYTE>(opt & ~0x01);
    }
}

std::string XlsNarrowFit(const std::u16string& text, std::size_t n, UINT cp)
{
    std::string out;
    // The text ends at its first null; without one, find gives npos and the size wins.
    const std::size_t textLen = std::min(text.size(), text.find(u'\0'));
    for (std::size_t i = 0; i < textLen;) {
        // A surrogate pair is converted in one piece, since its halves mean nothing to a code page
        // alone.
        const std::size_t units = IsHigh(text[i]) && i + 1 < textLen && IsLow(text[i + 1]) ? 2 : 1;
        const std::string bytes = dcs::WideToAnsi(std::u16string_view(text).substr(i, units), cp);
        // Stops at the first character that does not fit, even if a shorter one follows. With n =
        // 3 and 2-byte characters, one is kept and one blank added.
        if (out.size() + bytes.size() > n) break;
        out += bytes;
        i += units;
    }
    out.resize(n, ' ');
    return out;
}
