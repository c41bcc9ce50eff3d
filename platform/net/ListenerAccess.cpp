/*
 * Turns the text of a bind address and a peer list into numbers and tests peers against them. Both
 * setters fall back to loopback when the text cannot be read, so a mistyped value narrows access
 * instead of widening it. Addresses stay in host byte order throughout; LocalSubnets converts what
 * the system gives it. SetAllowedPeers reduces the entries to network and mask pairs plus two
 * flags, and Allows consults these from the cheapest test to the dearest. RefusalLimiter works
 * apart from the rules and keeps its own lock.
 */
#include "platform/net/ListenerAccess.h"

#include "platform/base/Text.h"
#include "platform/oleaut/Clock.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>

namespace dcs::net
{

namespace
{

constexpr std::uint32_t kLoopbackNetwork = 0x7F000000u; // 127.0.0.0/8
constexpr std::uint32_t kLoopbackAddress = 0x7F000001u; // 127.0.0.1

constexpr std::uint32_t MaskOf(unsigned prefix)
{
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; MaskOf(12)
    // gives 0xFFF00000.
    return prefix == 0 ? 0u : ~0u << (32u - prefix);
}

constexpr AddressRange Range(std::uint32_t network, unsigned prefix)
{
    return AddressRange{network & MaskOf(prefix), MaskOf(prefix)};
}

constexpr AddressRange kPrivate[] = {
    Range(0x7F000000u, 8),  // 127/8
    Range(0x0A000000u, 8),  // 10/8
    Range(0xAC100000u, 12), // 172.16/12
    Range(0xC0A80000u, 16), // 192.168/16
    Range(0xA9FE0000u, 16), // 169.254/16
};

// A decimal number of at most three digits, 0 to max.
bool ParseSmallNumber(std::string_view text, unsigned max, unsigned* value)
{
    // Three digits reach 999 at most, so the conversion below cannot overflow and its result needs
    // no check.
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    unsigned v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    if (v > max) return false;
    *value = v;
    return true;
}

// 'text' (out of line: g++ 12 sees overlapping copies in the inlined appends, -Wrestrict).
[[gnu::noinline]] std::string Quoted(std::string_view text)
{
    std::string result;
    result.reserve(text.size() + 2);
    result.push_back('\'');
    result.append(text);
    result.push_back('\'');
    return result;
}

} // namespace

bool ParseDottedAddress(std::string_view text, std::uint32_t* address)
{
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        const bool last = part == 3;
        // The first three parts need a dot after them and the last must have none, so "10.5" fails
        // at its second part and "1.2.3.4.5" at its fourth.
        if (last != (dot == std::string_view::npos)) return false;
        const std::string_view digits = text.substr(0, dot);
        unsigned value = 0;
        if (!ParseSmallNumber(digits, 255, &value)) return false;
        // "010" reads as octal elsewhere: refuse leading zeros rather than guess.
        if (digits.size() > 1 && digits[0] == '0') return false;
        result = (result << 8) | value;
        if (!last) text.remove_prefix(dot + 1);
    }
    if (address) *address = result;
    return true;
}

std::vector<AddressRange> LocalSubnets()
{
    std::vector<AddressRange> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        // An interface may be listed without an address, so the pointers are tested before the
        // family is read.
        if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        if ((p->ifa_flags & IFF_UP) == 0) continue;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask);
        const std::uint32_t m = ntohl(mask->sin_addr.s_addr);
        result.push_back(AddressRange{ntohl(addr->sin_addr.s_addr) & m, m});
    }
    freeifaddrs(list);
    return result;
}

std::string DottedText(std::uint32_t address)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) text += '.';
        text += std::to_string((address >> shift) & 0xFFu);
    }
    return text;
}

ListenerAccess::ListenerAccess()
{
    SetBindAddress(kDefaultBindAddress, nullptr);
    SetAllowedPeers(kDefaultAllowedPeers, nullptr);
}

bool ListenerAccess::SetBindAddress(std::string_view text, std::string* error)
{
    text = dcs::base::Trim(text);
    if (text.empty()) text = kDefaultBindAddress;
    std::uint32_t address = 0;
    if (!ParseDottedAddress(text, &address)) {
        bindAddress_ = kLoopbackAddress;
        if (error) {
            error->assign("the bind address '").append(text);
            error->append("' is not an IPv4 address; listening on 127.0.0.1 only until it is corrected");
        }
        return false;
    }
    bindAddress_ = address;
    return true;
}

bool ListenerAccess::SetAllowedPeers(std::string_view text, std::string* error)
{
    const std::string_view whole = dcs::base::Trim(text);
    std::string_view rest = whole.empty() ? std::string_view(kDefaultAllowedPeers) : whole;
    // Collected in locals and stored only when the whole list was read, so no half-read list takes
    // effect.
    std::vector<AddressRange> ranges;
    bool any = false;
    bool local = false;
    std::string bad;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = dcs::base::Trim(rest.substr(0, comma));
        if (entry.empty()) {
            bad = "an empty entry";
        } else if (dcs::base::EqualNoCase(entry, "any")) {
            any = true;
        } else if (dcs::base::EqualNoCase(entry, "local")) {
            local = true;
        } else if (dcs::base::EqualNoCase(entry, "private")) {
            ranges.insert(ranges.end(), std::begin(kPrivate), std::end(kPrivate));
        } else {
            const std::size_t slash = entry.find('/');
            std::uint32_t address = 0;
            unsigned prefix = 32;
            if (!ParseDottedAddress(entry.substr(0, slash), &address) ||
                (slash != std::string_view::npos && !ParseSmallNumber(entry.substr(slash + 1), 32, &prefix)))
                bad = Quoted(entry);
            else
                ranges.push_back(Range(address, prefix));
        }
        // The first bad entry ends the reading. A trailing comma leaves an empty rest, which the
        // next round reports as an empty entry.
        if (!bad.empty() || comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!bad.empty()) {
        ranges_.assign(1, Range(kLoopbackNetwork, 8));
        any_ = false;
        local_ = false;
        peersText_ = "127.0.0.0/8";
        if (error) {
            error->assign("the allowed peers '").append(whole).append("' cannot be read (").append(bad);
            error->append("); only loopback peers are served until the value is corrected");
        }
        return false;
    }
    ranges_ = std::move(ranges);
    any_ = any;
    local_ = local;
    peersText_ = std::string(whole.empty() ? std::string_view(kDefaultAllowedPeers) : whole);
    return true;
}

bool ListenerAccess::Allows(std::uint32_t address) const
{
    if (any_) return true;
    for (const AddressRange& r : ranges_)
        if (r.Contains(address)) return true;
    // Last because the source is called anew for each check that gets this far, and LocalSubnets
    // asks the system for its interfaces.
    if (local_)
        for (const AddressRange& r : subnets_())
            if (r.Contains(address)) return true;
    return false;
}

bool RefusalLimiter::ShouldReport(std::uint32_t address)
{
    const std::uint64_t now = dcs::clock::NowTickMs();
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = lastReport_.find(address);
    if (found != lastReport_.end()) {
        // The stored time is left alone here, so a peer that keeps trying is still reported once
        // per interval and not silenced for good.
        if (now - found->second < intervalMs_) return false;
        found->second = now;
        return true;
    }
    if (lastReport_.size() >= kMaxAddresses) {
        // Only a full map is swept, and only for an address it does not hold yet.
        for (auto it = lastReport_.begin(); it != lastReport_.end();)
            it = now - it->second >= intervalMs_ ? lastReport_.erase(it) : std::next(it);
        if (lastReport_.size() >= kMaxAddresses) {
            // Every entry is still within its interval, so the one reported longest ago makes
            // room; its address is reported again if it returns.
            auto oldest = lastReport_.begin();
            for (auto it = lastReport_.begin(); it != lastReport_.end(); ++it)
                if (it->second < oldest->second) oldest = it;
            lastReport_.erase(oldest);
        }
    }
    lastReport_.emplace(address, now);
    return true;
}

} // namespace dcs::net
