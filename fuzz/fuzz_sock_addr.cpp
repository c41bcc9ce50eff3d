// Parses arbitrary texts as the dotted IPv4 address of a proxy connection (CSockAddr). Only
// texts with a point are tried: those never lead to a name lookup. An accepted text gives the
// address inet_addr reads; a refused one throws the invalid-address error naming the text.
#include "proxy/BlockingSocket.h"
#include "proxy/ErrorText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const unsigned short port = static_cast<unsigned short>(data[0] | (data[1] << 8));
    std::string host(reinterpret_cast<const char*>(data + 2), size - 2);
    host.resize(std::strlen(host.c_str()));
    if (host.find('.') == std::string::npos) return 0;
    const unsigned long expected = dcs::net::inet_addr(host.c_str());
    try {
        const nsSocket::CSockAddr address(host.c_str(), port);
        if (expected == INADDR_NONE) std::abort();
        if (address.sin_addr.s_addr != static_cast<in_addr_t>(expected) || address.Port() != port ||
            address.sin_family != AF_INET)
            std::abort();
    } catch (const nsSocket::CBlockingSocketException& e) {
        if (expected != INADDR_NONE) std::abort();
        std::string text, function;
        SplitErrorText(e.GetErrorText(), nullptr, &text, &function);
        const std::string full = "Invalid address: '" + host + "'";
        if (std::strlen(e.GetErrorText()) > nsSocket::CBlockingSocketException::kMaxText) std::abort();
        // (A "$" in the host text would split the joined text there: such texts are only cut.)
        if (full.size() < 200 && host.find('$') == std::string::npos &&
            (text != full || function != "nsSocket::CSockAddr::CSockAddr"))
            std::abort();
    }
    return 0;
}
