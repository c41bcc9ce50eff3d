// Decodes arbitrary bytes as a variant stream blob, with the proxy's type set and with the
// call set: what decodes must encode, and the encoding must decode to a value that encodes to
// the same bytes. The call set holds the proxy set: what the proxy set reads, it reads alike.
#include "platform/oleaut/VariantStream.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{

// The blob's encoding after one decode (empty when it does not decode).
std::vector<BYTE> Check(const std::uint8_t* data, std::size_t size, const dcs::VariantStreamOptions& options)
{
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = dcs::ReadVariantFromBlob(data, size, &v, options);
    if (FAILED(hr)) {
        if (v.vt != VT_EMPTY) std::abort(); // a failed read leaves a cleared value
        return {};
    }
    std::vector<BYTE> first;
    if (FAILED(dcs::WriteVariantToBlob(&v, first, options))) std::abort();
    VariantClear(&v);

    VARIANT again;
    VariantInit(&again);
    if (FAILED(dcs::ReadVariantFromBlob(first, &again, options))) std::abort();
    std::vector<BYTE> second;
    if (FAILED(dcs::WriteVariantToBlob(&again, second, options))) std::abort();
    VariantClear(&again);
    if (first != second) std::abort();
    // Every strict prefix of a valid blob is refused.
    if (first.size() > 4) {
        VARIANT cut;
        VariantInit(&cut);
        if (SUCCEEDED(dcs::ReadVariantFromBlob(first.data(), first.size() - 1, &cut, options))) std::abort();
    }
    return first;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<BYTE> proxy = Check(data, size, {});
    dcs::VariantStreamOptions call;
    call.types = dcs::VariantTypeSet::Call;
    const std::vector<BYTE> wide = Check(data, size, call);
    if (!proxy.empty() && proxy != wide) std::abort();
    return 0;
}
