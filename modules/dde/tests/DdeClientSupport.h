// The DDE client side of the ZDde tests: the advise data the client's callback receives and
// data texts with their NUL.
#pragma once

#include "platform/dde/Ddeml.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ddetest
{

// Every XTYP_ADVDATA the client received, in order; cleared by the test that starts a client.
inline std::mutex g_advLock;
inline std::vector<std::string> g_advData;

inline HDDEDATA ClientCallback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR)
{
    if (type == XTYP_ADVDATA) {
        DWORD n = 0;
        const BYTE* p = DdeAccessData(data, &n);
        std::lock_guard<std::mutex> lock(g_advLock);
        g_advData.emplace_back(reinterpret_cast<const char*>(p), n);
        return reinterpret_cast<HDDEDATA>(static_cast<std::uintptr_t>(DDE_FACK));
    }
    return nullptr;
}

// A data text with its NUL.
inline std::string Z(const std::string& s)
{
    return s + std::string(1, '\0');
}

} // namespace ddetest
