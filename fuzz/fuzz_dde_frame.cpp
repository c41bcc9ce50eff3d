// The DDE stand-in's server side reads frames from any local peer of the user: the input is a
// stream of length-prefixed frames, each decoded as the conversation's reader decodes it.
#include "platform/dde/DdeWire.h"

#include "platform/base/Bytes.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace dcs::dde::wire;
    Frame f;
    Decode(data, size, f); // the input as one body
    std::size_t pos = 0;
    while (size - pos >= 4) { // the input as a stream
        const std::uint32_t len = dcs::base::LoadLe32(data + pos);
        pos += 4;
        if (len == 0 || len > size - pos) break;
        if (Decode(data + pos, len, f)) {
            const std::vector<BYTE> again = Encode(f);
            Frame g;
            if (!Decode(again.data(), again.size(), g) || g.kind != f.kind || g.item != f.item || g.data != f.data)
                __builtin_trap();
        }
        pos += len;
    }
    return 0;
}
