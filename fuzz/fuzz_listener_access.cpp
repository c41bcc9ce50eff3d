// The listener's peer list and bind address from any bytes: never crashes, and an unreadable
// value leaves loopback-only rules.
#include "platform/net/ListenerAccess.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dcs::net::ListenerAccess access;
    access.SetSubnetSource(+[] { return std::vector<dcs::net::AddressRange>{}; });
    std::string error;
    if (!access.SetAllowedPeers(text, &error)) {
        if (!access.Allows(0x7F000001u) || access.Allows(0x0A000001u) || error.empty()) std::abort();
    }
    std::uint32_t address = 0;
    if (!access.SetBindAddress(text, &error) && access.BindAddress() != 0x7F000001u) std::abort();
    (void)dcs::net::ParseDottedAddress(text, &address);
    return 0;
}
