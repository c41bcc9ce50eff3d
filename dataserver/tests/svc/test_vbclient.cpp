// test_vbclient: a user program of the data server for its tests. It creates ZDas.VBComItf in
// the data server's process, advises an event sink and starts a link:
//
//   test_vbclient ADDRESS      -> "linked <hr>", then "event" for every OnNewData
//
// and then waits on standard input ("exit" ends it; the tests may kill it instead).
#include "dataserver/VBComItfDefs.h"
#include "platform/com/ConnectionPoints.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace
{

std::mutex g_outLock;
void Out(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_outLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Sink final : public dcs::com::ComObject<Sink, IVBComEvents>
{
  public:
    HRESULT OnNewData() override
    {
        Out("event");
        return S_OK;
    }
    HRESULT OnNewLinkStatus(LONG bActive) override
    {
        Out("status " + std::to_string(bActive));
        return S_OK;
    }
};

std::string Hex(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dcs::dataserver::RegisterVBComProxies();
    IVBCom* pVB = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_VBComItf, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IVBCom>::value,
                                  reinterpret_cast<void**>(&pVB));
    Sink* pSink = nullptr;
    DWORD dwCookie = 0;
    if (SUCCEEDED(hr)) {
        Sink::Create(&pSink);
        IConnectionPointContainer* pCPC = nullptr;
        IConnectionPoint* pCP = nullptr;
        hr = pVB->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC));
        if (SUCCEEDED(hr)) hr = pCPC->FindConnectionPoint(dcs::IidOf<IVBComEvents>::value, &pCP);
        if (SUCCEEDED(hr)) hr = pCP->Advise(static_cast<IVBComEvents*>(pSink), &dwCookie);
        if (pCP) pCP->Release();
        if (pCPC) pCPC->Release();
    }
    if (SUCCEEDED(hr)) hr = pVB->StartLink(_bstr_t(argv[1]), 1, 5000);
    Out("linked " + Hex(hr));
    std::string line;
    while (std::getline(std::cin, line))
        if (line == "exit") break;
    if (pVB) pVB->Release();
    if (pSink) pSink->Release();
    CoUninitialize();
    return 0;
}
