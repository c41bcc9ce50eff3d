// Splits arbitrary text as a joined error text of the network proxy: the parts hold no "$" and
// no blanks at their ends, joining them again and splitting gives the same parts, and a joined
// text whose code is an HRESULT keeps it. Exceptions cut long texts without writing past them.
#include "proxy/BlockingSocket.h"
#include "proxy/ErrorText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

bool Clean(const std::string& part)
{
    if (part.find('$') != std::string::npos) return false;
    if (part.empty()) return true;
    const std::string ends = " \t\r\n";
    return ends.find(part.front()) == std::string::npos && ends.find(part.back()) == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string message, ext, function;
    const HRESULT hr = SplitErrorText(text, &message, &ext, &function);
    if (!FAILED(hr)) std::abort(); // every code gives an error HRESULT
    if (!Clean(message) || !Clean(ext) || !Clean(function)) std::abort();
    // Parts cut at a NUL travel as C strings (and lose the blanks the cut leaves at their end).
    for (std::string* part : {&message, &ext, &function}) {
        part->resize(std::strlen(part->c_str()));
        while (!part->empty() && std::strchr(" \t\r\n", part->back()) != nullptr)
            part->pop_back();
    }

    const std::string joined = JoinErrorText(message.c_str(), ext.c_str(), function.c_str(), hr);
    std::string m2, t2, f2;
    if (SplitErrorText(joined, &m2, &t2, &f2) != hr) std::abort();
    if (m2 != message || t2 != ext || f2 != function) std::abort();

    const nsSocket::CBlockingSocketException e(text.c_str(), function.c_str(), 10038);
    if (std::strlen(e.GetErrorText()) > nsSocket::CBlockingSocketException::kMaxText) std::abort();
    std::string m3;
    if (SplitErrorText(e.GetErrorText(), &m3, nullptr, nullptr) >= 0) std::abort();
    return 0;
}
