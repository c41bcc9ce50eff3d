// The data server's item addresses on arbitrary bytes: SplitAddress either refuses the address
// with error 10 (the address as extended message, up to a zero byte) or splits it at its last "." into a server part
// and an item address that put together give the address again; an address without "." goes whole to the local
// computer.
#include "dataserver/ClientRequestList.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool s_bInit = [] {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().strComputer = "LOCALPC";
        return true;
    }();
    (void)s_bInit;
    const std::string address(reinterpret_cast<const char*>(data), size);
    std::string server, item;
    try {
        CClientRequestList::SplitAddress(address, server, item);
    } catch (const CBasicError& e) {
        if (e.GetErrorInfo().lErrorNo != 10 || e.GetErrorInfo().strExtMsg != address.c_str()) std::abort();
        return 0;
    }
    if (address.find('.') == std::string::npos) {
        if (server != "LOCALPC" || item != address) std::abort();
    } else if (server + "." + item != address || item.find('.') != std::string::npos ||
               item.find('!') == std::string::npos) {
        std::abort();
    }
    return 0;
}
