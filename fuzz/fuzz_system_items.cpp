// The system pseudo machine on arbitrary addresses: every address gives start data or an error
// in the request, never a crash.
#include "collection/core/ServerRequestList.h"
#include "collection/core/SystemInfo.h"
#include "foundation/BasicError.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace
{
std::vector<std::string> Topics()
{
    return {"M01", "M02"};
}

struct Host {
    Host()
    {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
        CSystemInfo::SetTopicSource(&Topics);
    }
    CServerRequestList list;
    CSystemInfo system;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Host* s_pHost = new Host();
    std::string address(reinterpret_cast<const char*>(data), size);
    s_pHost->list.AddRequest(nullptr, 1, address, 4);
    const tagRequestInfo info = s_pHost->list.GetRequestInfo(1);
    if (s_pHost->system.GetRequestHandler(info.sAddress) != nullptr) s_pHost->system.StartLink(1, info.sAddress, 4);
    _variant_t status, values;
    s_pHost->list.GetResult(1, &status, &values);
    s_pHost->list.RemoveRequest(1);
    CBasicError::ClearErrorList();
    return 0;
}
