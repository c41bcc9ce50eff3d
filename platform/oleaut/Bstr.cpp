// BSTR allocation: [4 bytes unused][uint32 byte count][UTF-16 characters][2-byte terminator].
#include "platform/oleaut/OleAuto.h"

#include <cstdlib>
#include <cstring>

namespace
{
// The BSTR points this far into the block, so freeing steps back by the same amount and the byte
// count lies 4 bytes before the characters.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kMaxBytes = 0x7FFFFFF0u;

// A null src gives zeroed contents of the requested size. Returns null when the size is over the
// limit or memory runs out.
BSTR AllocBytes(const void* src, std::size_t bytes)
{
    if (bytes > kMaxBytes) return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(kHeader + bytes + 4));
    if (!block) return nullptr;
    const auto len = static_cast<std::uint32_t>(bytes);
    std::memset(block, 0, 4);
    std::memcpy(block + 4, &len, 4);
    if (src)
        std::memcpy(block + kHeader, src, bytes);
    else
        std::memset(block + kHeader, 0, bytes);
    // Four zero bytes leave a whole zero character even after an odd byte count.
    std::memset(block + kHeader + bytes, 0, 4);
    return reinterpret_cast<BSTR>(block + kHeader);
}

std::size_t Length(const OLECHAR* s)
{
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}
} // namespace

BSTR SysAllocString(const OLECHAR* psz)
{
    if (!psz) return nullptr;
    return AllocBytes(psz, Length(psz) * sizeof(OLECHAR));
}

// Copies exactly cch characters, embedded zeros included, so strIn must be null or have that many
// readable.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT cch)
{
    return AllocBytes(strIn, static_cast<std::size_t>(cch) * sizeof(OLECHAR));
}

// Bytes are stored without conversion: three bytes give a byte length of 3 but a SysStringLen of
// 1.
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len)
{
    return AllocBytes(psz, len);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    if (!pbstr) return FALSE;
    // The copy is made before the old string is freed, so psz may point into it and a failure
    // leaves it intact. A null psz gives an empty string, not a null one.
    BSTR fresh = psz ? SysAllocString(psz) : AllocBytes(nullptr, 0);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len)
{
    if (!pbstr) return FALSE;
    BSTR fresh = SysAllocStringLen(psz, len);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString)
{
    if (bstrString) std::free(reinterpret_cast<BYTE*>(bstrString) - kHeader);
}

UINT SysStringByteLen(BSTR bstr)
{
    if (!bstr) return 0;
    std::uint32_t len;
    std::memcpy(&len, reinterpret_cast<const BYTE*>(bstr) - 4, 4);
    return len;
}

UINT SysStringLen(BSTR pbstr)
{
    return SysStringByteLen(pbstr) / sizeof(OLECHAR);
}

namespace
{
char16_t FoldCase(char16_t c)
{
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    // Covers the Latin-1 letters, so 0xE9 becomes 0xC9; 0xF7 is the division sign and has no other
    // case.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}
} // namespace

HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID, ULONG dwFlags)
{
    const UINT a = SysStringLen(bstrLeft), b = SysStringLen(bstrRight);
    const UINT n = a < b ? a : b;
    const bool fold = (dwFlags & NORM_IGNORECASE) != 0;
    for (UINT i = 0; i < n; ++i) {
        char16_t x = bstrLeft[i], y = bstrRight[i];
        if (fold) {
            x = FoldCase(x);
            y = FoldCase(y);
        }
        if (x != y) return x < y ? VARCMP_LT : VARCMP_GT;
    }
    // With an equal common part the shorter string is less, so "AB" sorts before "ABC". A null
    // string has length 0 and equals an empty one.
    if (a == b) return VARCMP_EQ;
    return a < b ? VARCMP_LT : VARCMP_GT;
}

HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, BSTR* pbstrResult)
{
    if (!pbstrResult) return E_INVALIDARG;
    const std::size_t a = SysStringByteLen(bstrLeft), b = SysStringByteLen(bstrRight);
    // Lengths are added in bytes as size_t, so odd byte strings join without a gap.
    if (a + b > kMaxBytes) return E_OUTOFMEMORY;
    BSTR r = AllocBytes(nullptr, a + b);
    if (!r) return E_OUTOFMEMORY;
    if (a) std::memcpy(r, bstrLeft, a);
    if (b) std::memcpy(reinterpret_cast<BYTE*>(r) + a, bstrRight, b);
    *pbstrResult = r;
    return S_OK;
}
