// Feeds VARIANT values built from arbitrary bytes to the reader of the error's VARIANT form
// (CBasicError::operator =). The first byte chooses how the value is built: decoded with
// the variant stream codec, or laid out as a two-column VARIANT array whose elements are
// read from the rest of the bytes.
#include "foundation/BasicError.h"
#include "platform/oleaut/VariantStream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{

// Turns each input into one VARIANT, assigns it to a CBasicError, exports that error with
// AsVariant and assigns the result to a second error; a changed number or message traps.
// BuildArray and MakeElement draw from one shared Bytes cursor, so the order of their reads
// decides what each byte means. The message box sink answers at once, so no run waits for a user.
int DropMessageBox(HWND, const char*, const char*, UINT)
{
    return ERRBOX_IDOK;
}

struct Bytes {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t Byte()
    {
        // An exhausted input reads as zeros, so a short input still builds its whole array; the
        // missing elements get type 0 and stay VT_EMPTY.
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    template <class T> T Value()
    {
        T v{};
        // A short tail fills only the leading bytes of v, and the rest keep the zeros of its
        // initialisation.
        const std::size_t k = n < sizeof(T) ? n : sizeof(T);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

// One element: a type byte, then its value.
void MakeElement(Bytes& in, VARIANT& v)
{
    ::VariantInit(&v);
    switch (in.Byte() % 7) {
    case 0:
        break;
    case 1:
        v.vt = VT_I4;
        v.lVal = in.Value<LONG>();
        break;
    case 2:
        v.vt = VT_R8;
        v.dblVal = in.Value<double>();
        break;
    case 3:
        v.vt = VT_DATE;
        v.date = in.Value<double>();
        break;
    case 4: {
        // At most 23 UTF-16 units, taken unchecked, so NULs and unpaired surrogates occur; the
        // explicit length below keeps text after a NUL.
        const std::size_t len = in.Byte() % 24;
        std::u16string text;
        for (std::size_t i = 0; i < len; ++i)
            text += static_cast<char16_t>(in.Value<std::uint16_t>());
        v.vt = VT_BSTR;
        v.bstrVal = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        break;
    }
    case 5:
        v.vt = VT_BOOL;
        v.boolVal = in.Byte() ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    default:
        v.vt = VT_NULL;
        break;
    }
}

void BuildArray(Bytes& in, VARIANT& out)
{
    ::VariantInit(&out);
    const ULONG cols = 1 + in.Byte() % 3;
    const ULONG rows = in.Byte() % 14;
    // Gives -1, 0 or 1, but -1 and 0 both end as zero-based bounds. Bytes 4, 15, 2 make 2 columns
    // and 1 row, both counted from 1.
    const LONG lower = static_cast<LONG>(in.Byte() % 3) - 1;
    const SAFEARRAYBOUND bounds[2] = {{cols, lower == 1 ? 1 : 0}, {rows, lower < 0 ? 0 : lower}};
    SAFEARRAY* psa = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (psa == nullptr) return;
    for (ULONG r = 0; r < rows; ++r) {
        for (ULONG c = 0; c < cols; ++c) {
            VARIANT element;
            MakeElement(in, element);
            // Indices are absolute, so the lower bounds are added. The array stores its own copy
            // of the element, which is why the local one is cleared on every pass.
            const LONG idx[2] = {static_cast<LONG>(c) + bounds[0].lLbound, static_cast<LONG>(r) + bounds[1].lLbound};
            ::SafeArrayPutElement(psa, idx, &element);
            ::VariantClear(&element);
        }
    }
    // The array now belongs to out, and the caller's VariantClear frees it with its elements.
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = psa;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool init = [] {
        CBasicError().InitTexts();
        CBasicError::SetMessageBoxSink(&DropMessageBox);
        CBasicError::GetModuleInfo().strModuleName = "Fuzz";
        return true;
    }();
    (void)init;
    if (size == 0) return 0;

    VARIANT value;
    ::VariantInit(&value);
    Bytes in{data + 1, size - 1};
    if (data[0] & 1) {
        dcs::ReadVariantFromBlob(in.p, in.n, &value);
    } else {
        BuildArray(in, value);
    }

    CBasicError error;
    error = value;
    ::VariantClear(&value);

    // Whatever was read can be written and read back.
    VARIANT again;
    ::VariantInit(&again);
    if (error.AsVariant(&again) == S_OK) {
        CBasicError copy;
        copy = again;
        if (copy.GetErrorInfo().lErrorNo != error.GetErrorInfo().lErrorNo ||
            copy.GetErrorInfo().strErrorMsg != error.GetErrorInfo().strErrorMsg)
            __builtin_trap();
    }
    ::VariantClear(&again);
    std::string line;
    error.FormatLogLine(line);
    // Runs only for sizes divisible by 64, so whatever the list holds carries over between the
    // inputs before that.
    if ((size & 0x3F) == 0) CBasicError::ClearErrorList();
    return 0;
}
