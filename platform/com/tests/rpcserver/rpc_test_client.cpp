// A second client process for the cross-process COM tests.
//   rpc_test_client running <pid>   finds the server's running object (GetActiveObject), asks
//                                   it where it lives; exit code 0 when that is process pid
//   rpc_test_client hold            creates an object and two children at the server and waits
//                                   to be killed
//   rpc_test_client relay           hands the callback running under CLSID_RpcTestRelay (an
//                                   object of a third process) to the server, which calls it
//                                   with 7; exit code 0 when all went well
#include "platform/com/tests/rpcserver/RpcTestItf.h"

#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 2) return 10;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int code = 0;
    if (std::strcmp(argv[1], "running") == 0 && argc == 3) {
        IUnknown* unknown = nullptr;
        IRpcTest* test = nullptr;
        DWORD pid = 0;
        VARIANT_BOOL main = VARIANT_FALSE;
        if (FAILED(GetActiveObject(CLSID_RpcTestRunning, nullptr, &unknown)))
            code = 3;
        else if (FAILED(unknown->QueryInterface(dcs::IidOf<IRpcTest>::value, reinterpret_cast<void**>(&test))))
            code = 4;
        else if (FAILED(test->Where(&pid, &main)) || pid != std::strtoul(argv[2], nullptr, 10) || !main)
            code = 5;
        if (test) test->Release();
        if (unknown) unknown->Release();
    } else if (std::strcmp(argv[1], "hold") == 0) {
        IRpcTest* test = nullptr;
        IRpcTest* children[2] = {};
        if (FAILED(CoCreateInstance(CLSID_RpcTest, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IRpcTest>::value,
                                    reinterpret_cast<void**>(&test))) ||
            FAILED(test->MakeChild(&children[0])) || FAILED(test->MakeChild(&children[1]))) {
            code = 6;
        } else {
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    } else if (std::strcmp(argv[1], "relay") == 0) {
        IUnknown* unknown = nullptr;
        IRpcCallback* cb = nullptr;
        IRpcTest* test = nullptr;
        if (FAILED(GetActiveObject(CLSID_RpcTestRelay, nullptr, &unknown)) ||
            FAILED(unknown->QueryInterface(dcs::IidOf<IRpcCallback>::value, reinterpret_cast<void**>(&cb))))
            code = 3;
        else if (FAILED(CoCreateInstance(CLSID_RpcTest, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IRpcTest>::value,
                                         reinterpret_cast<void**>(&test))))
            code = 6;
        else if (FAILED(test->Advise(cb)) || FAILED(test->CallBack(7)) || FAILED(test->Unadvise()))
            code = 7;
        if (test) test->Release();
        if (cb) cb->Release();
        if (unknown) unknown->Release();
    } else {
        code = 10;
    }
    CoUninitialize();
    return code;
}
