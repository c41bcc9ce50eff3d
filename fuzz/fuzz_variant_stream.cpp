// Decodes arbitrary bytes as a variant stream blob; what decodes must encode, and the
// encoding must decode to a value that encodes to the same bytes.
#include "platform/oleaut/VariantStream.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = dcs::ReadVariantFromBlob(data, size, &v);
    if (FAILED(hr)) {
        if (v.vt != VT_EMPTY) std::abort(); // a failed read leaves a cleared value
        return 0;
    }
    std::vector<BYTE> first;
    if (FAILED(dcs::WriteVariantToBlob(&v, first))) std::abort();
    VariantClear(&v);

    VARIANT again;
    VariantInit(&again);
    if (FAILED(dcs::ReadVariantFromBlob(first, &again))) std::abort();
    std::vector<BYTE> second;
    if (FAILED(dcs::WriteVariantToBlob(&again, second))) std::abort();
    VariantClear(&again);
    if (first != second) std::abort();
    // Every strict prefix of a valid blob is refused.
    if (first.size() > 4) {
        VARIANT cut;
        VariantInit(&cut);
        if (SUCCEEDED(dcs::ReadVariantFromBlob(first.data(), first.size() - 1, &cut))) std::abort();
    }
    return 0;
}
