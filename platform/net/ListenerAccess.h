// The access rules of a TCP listener: the local address it binds and the peers it serves.
//
//   dcs::net::ListenerAccess access;                       // "0.0.0.0", "private,local"
//   std::string error;
//   if (!access.SetAllowedPeers("10.1.0.0/16,192.168.5.7", &error)) Report(error);
//   ... accept ...
//   if (!access.Allows(peer.sin_addr.s_addr)) { close it; if (limiter.ShouldReport(...)) ... }
//
// Addresses are IPv4 only (nothing listens on IPv6). The peer list is a comma-separated list of
// entries, blanks around an entry ignored, letters in any case:
//   a dotted address        "192.168.5.7"       (exactly four decimal parts, each 0 to 255)
//   a CIDR range            "10.1.0.0/16"       (prefix 0 to 32; host bits may be set)
//   "private"               127/8, 10/8, 172.16/12, 192.168/16, 169.254/16
//   "local"                 the subnets of this computer's own IPv4 interfaces, read when a
//                           peer is checked (so interfaces that come up later count)
//   "any"                   every address
// An empty list, an empty entry or any other text is unreadable: the setter reports it and the
// rules then admit only loopback (127/8) until a readable value is set.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dcs::net
{

// A range of IPv4 addresses in host byte order: address & mask == network.
struct AddressRange {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    bool Contains(std::uint32_t address) const { return (address & mask) == network; }
    bool operator==(const AddressRange&) const = default;
};

// A dotted IPv4 address ("10.0.0.5") in host byte order; false for anything else (no names,
// no short forms such as "10.5", no octal or hex parts, no blanks).
bool ParseDottedAddress(std::string_view text, std::uint32_t* address);

// The IPv4 subnets of this computer's interfaces that are up (address and netmask); empty when
// they cannot be read.
std::vector<AddressRange> LocalSubnets();

// The default bind address and peer list.
inline constexpr const char* kDefaultBindAddress = "0.0.0.0";
inline constexpr const char* kDefaultAllowedPeers = "private,local";

// Not locked: its owner keeps setters and checks apart (or checks a copy).
class ListenerAccess
{
  public:
    // The defaults: bind 0.0.0.0, peers "private,local".
    ListenerAccess();

    // The address to bind (host byte order). A value that is not a dotted address leaves
    // 127.0.0.1 (so nothing outside this computer reaches the listener) and gives false with
    // a description in *error (may be null). Blanks around the text are ignored; an empty text
    // means the default.
    bool SetBindAddress(std::string_view text, std::string* error);
    std::uint32_t BindAddress() const { return bindAddress_; }

    // The peer list (see above). An unreadable value gives false with a description in *error
    // and admits loopback only. An empty text means the default.
    bool SetAllowedPeers(std::string_view text, std::string* error);
    // The rules as set (the text given, or "127.0.0.0/8" after an unreadable value).
    const std::string& AllowedPeersText() const { return peersText_; }

    // Whether a peer (host byte order) may be served. "local" reads the interfaces through the
    // subnet source (LocalSubnets unless a test replaced it).
    bool Allows(std::uint32_t address) const;

    // For tests: the source of this computer's subnets.
    using SubnetSource = std::vector<AddressRange> (*)();
    void SetSubnetSource(SubnetSource source) { subnets_ = source ? source : &LocalSubnets; }

  private:
    std::uint32_t bindAddress_ = 0;
    std::string peersText_;
    std::vector<AddressRange> ranges_;
    bool any_ = false;
    bool local_ = false;
    SubnetSource subnets_ = &LocalSubnets;
};

// Decides which refusals are written: one line per address per interval (one hour by default),
// by the platform's tick count. At most kMaxAddresses addresses are remembered; when more are
// seen, the ones whose interval has passed are forgotten, and if that frees nothing the oldest
// goes. Safe for several threads.
class RefusalLimiter
{
  public:
    static constexpr std::size_t kMaxAddresses = 4096;
    explicit RefusalLimiter(std::uint64_t intervalMs = 3600ull * 1000ull) : intervalMs_(intervalMs) {}

    // True when a line for this address is due now (and records that it was written).
    bool ShouldReport(std::uint32_t address);

  private:
    std::uint64_t intervalMs_;
    std::mutex lock_;
    std::map<std::uint32_t, std::uint64_t> lastReport_;
};

// "a.b.c.d" of an address in host byte order.
std::string DottedText(std::uint32_t address);

} // namespace dcs::net
