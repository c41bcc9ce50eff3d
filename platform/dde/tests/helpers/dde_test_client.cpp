// A DDE client in a process of its own: connects to service|topic, starts an advise loop on the
// item, prints "READY" and then serves its message loop until it is killed.
#include "platform/dde/Ddeml.h"
#include "platform/win/Messages.h"

#include <cstdio>

namespace
{
HDDEDATA Callback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR)
{
    return reinterpret_cast<HDDEDATA>(static_cast<std::uintptr_t>(DDE_FACK));
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    DWORD inst = 0;
    if (DdeInitialize(&inst, Callback, APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR) return 3;
    HSZ service = DdeCreateStringHandle(inst, argv[1], CP_WINANSI);
    HSZ topic = DdeCreateStringHandle(inst, argv[2], CP_WINANSI);
    HSZ item = DdeCreateStringHandle(inst, argv[3], CP_WINANSI);
    HCONV conv = DdeConnect(inst, service, topic, nullptr);
    if (!conv) return 4;
    if (!DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART, 5000, nullptr)) return 5;
    std::printf("READY\n");
    std::fflush(stdout);
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0) > 0)
        DispatchMessage(&m);
    return 0;
}
