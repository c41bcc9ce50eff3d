// ztcp_serve: the TCP module's server over the data server stand-in, for tests with outside
// clients (netcat, socat).
//
//   ztcp_serve [ADDRESS VALUE]...   each ADDRESS answers GetData with the text VALUE (1 x 1)
//
// Prints "port <n>" once it listens on a free loopback port. Commands on standard input, one
// per line: "link VALUE" sets the link value and fires every started link ("link ok"),
// "written" prints the values of every SendData ("written <n> [vt:text;...]..."). End of input
// stops the server.
#include "foundation/BasicError.h"
#include "modules/framework/ModuleSettings.h"
#include "modules/tcp/TcpObj.h"
#include "modules/tcp/tests/TcpStandIn.h"

#include <iostream>
#include <string>

namespace
{

_variant_t Cell(const std::string& text)
{
    SAFEARRAYBOUND b[2] = {{1, 0}, {1, 0}};
    _variant_t v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 2, b);
    LONG idx[2] = {0, 0};
    _variant_t cell(text.c_str());
    SafeArrayPutElement(v.parray, idx, &cell);
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ModuleSettings() = DefaultModuleSettings();
    CBasicError().InitTexts();
    CBasicError::GetModuleInfo().nProgState = PROGSTATE_RUNNING;
    DataState data;
    TcpStandInScope scope(data);
    for (int i = 1; i + 1 < argc; i += 2)
        data.values[argv[i]] = Cell(argv[i + 1]);
    {
        CTcpObj tcp;
        try {
            tcp.Start(0);
        } catch (const CBasicError& e) {
            std::cout << "start failed " << e.GetErrorInfo().lErrorNo << std::endl;
            return 1;
        }
        std::cout << "port " << tcp.GetPort() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("link ", 0) == 0) {
                {
                    std::lock_guard<std::mutex> lock(data.lock);
                    data.linkValue = Cell(line.substr(5));
                }
                FireLinked(data);
                std::cout << "link ok" << std::endl;
            } else if (line == "written") {
                std::lock_guard<std::mutex> lock(data.lock);
                std::cout << "written " << data.sent.size();
                for (const auto& values : data.sent) {
                    std::cout << " [";
                    for (const _variant_t& v : values) {
                        _variant_t text;
                        VariantChangeType(&text, &v, 0, VT_BSTR);
                        std::cout << v.vt << ":"
                                  << dcs::WideToAnsi(std::u16string_view(text.bstrVal, SysStringLen(text.bstrVal)))
                                  << ";";
                    }
                    std::cout << "]";
                }
                std::cout << std::endl;
            }
        }
        tcp.Stop();
    }
    CoUninitialize();
    return 0;
}
