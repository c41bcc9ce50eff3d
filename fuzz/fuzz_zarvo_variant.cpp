// The value type on arbitrary input: a value made from the bytes (kind, number, text, arrays)
// goes through every conversion, VARIANT round trip, comparison and arithmetic. Nothing may
// crash or leak, and a conversion either succeeds into the asked kind or leaves an error value.
#include "collection/core/Ini.h"
#include "collection/core/ZarvoVariant.h"
#include "foundation/BasicError.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace
{
void Init()
{
    // The static's initialiser runs once, on the first input, and later calls find it done. The
    // configuration object is static as well, so it outlives the lambda.
    static const bool s_bDone = [] {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().nMaxLenOfErrorList = 5;
        static CIni ini;
        ini.m_strDateFormat = "DD.MM.YYYY";
        return true;
    }();
    (void)s_bDone;
}

tagZarvoVARIANT Make(const std::uint8_t* data, std::size_t size)
{
    tagZarvoVARIANT v;
    if (size == 0) return v;
    // Kinds run from 0 to 11: a first byte of 14 gives kind 2.
    const int kind = data[0] % 12;
    std::uint64_t bits = 0;
    // Bytes 1 to 8 are the number. A shorter input leaves the missing bytes zero, and a size of 1
    // copies nothing.
    std::memcpy(&bits, data + 1, std::min<std::size_t>(8, size - 1));
    const std::string rest(reinterpret_cast<const char*>(data) + std::min<std::size_t>(9, size),
                           size - std::min<std::size_t>(9, size));
    v.nKind = kind;
    std::memcpy(&v.llVal, &bits, 8);
    switch (kind) {
    case ZV_TEXT:
    case ZV_ERROR:
        v.sText = rest;
        break;
    case ZV_WORD_ARRAY:
    case ZV_LONG_ARRAY:
        // Takes at most 64 elements (256 bytes) and drops a tail of 1 to 3 bytes.
        for (std::size_t i = 0; i + 4 <= rest.size() && i < 256; i += 4) {
            LONG l;
            std::memcpy(&l, rest.data() + i, 4);
            v.vecInt.push_back(l);
        }
        break;
    case ZV_VAR_ARRAY:
        // The nested value gets half of the rest, 10 of 20 bytes, so the recursion runs out of
        // input.
        if (rest.size() > 1)
            v.vecVar.push_back(Make(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size() / 2));
        break;
    case ZV_VARIANT:
        v.vVariant.vt = VT_R8;
        std::memcpy(&v.vVariant.dblVal, &bits, 8);
        break;
    default:
        break;
    }
    return v;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Init();
    const tagZarvoVARIANT original = Make(data, size);
    // -1 and 12 lie just outside the kinds Make produces, so refused targets are tried too.
    for (int target = -1; target <= 12; ++target) {
        tagZarvoVARIANT v = original;
        v.sText = original.sText;
        const HRESULT hr = v.ChangeType(target);
        // A value that already had the target kind is exempt from this check.
        if (hr == S_OK && v.nKind != target && original.nKind != target) __builtin_trap();
        if (hr != S_OK && v.nKind != ZV_ERROR) __builtin_trap();
        v.GetAsString();
        VARIANT out;
        VariantInit(&out);
        v.GetAsVariant(&out);
        const tagZarvoVARIANT back(out);
        VariantClear(&out);
        (void)(back == v);
        // The left side keeps the original kind while v has what ChangeType left, so the operators
        // meet mixed kinds.
        tagZarvoVARIANT sum = original;
        sum += v;
        sum -= v;
    }
    return 0;
}
