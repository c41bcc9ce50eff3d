// Values on their way to a data server: any value that a cross-process call can carry (read
// from a variant stream blob with the call set) is made fit for the network proxy's stream by
// CNetObj::MakeSendable, after which the proxy set must take it.
#include "collection/core/NetObj.h"
#include "platform/oleaut/VariantStream.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dcs::VariantStreamOptions call;
    call.types = dcs::VariantTypeSet::Call;
    VARIANT v{};
    if (FAILED(dcs::ReadVariantFromBlob(data, size, &v, call))) return 0;
    if (SUCCEEDED(CNetObj::MakeSendable(v))) {
        std::vector<BYTE> blob;
        if (FAILED(dcs::WriteVariantToBlob(&v, blob))) __builtin_trap();
    }
    VariantClear(&v);
    return 0;
}
