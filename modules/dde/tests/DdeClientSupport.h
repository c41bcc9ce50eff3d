// The DDE client side of the ZDde tests: the advise data the client's callback receives, data
// texts with their NUL, and the client's transactions on service "zarvo".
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

// The client's calls of instance idInst, each transaction waited for at most dwTimeout ms.
struct CDdeTestClient {
    DWORD idInst = 0;
    DWORD dwTimeout = 5000;

    HSZ Hsz(const std::string& s) const { return DdeCreateStringHandle(idInst, s.c_str(), CP_WINANSI); }
    HCONV Connect(const std::string& topic) const { return DdeConnect(idInst, Hsz("zarvo"), Hsz(topic), nullptr); }
    // The request's text (without its NUL check), or "<none>".
    std::string Request(HCONV conv, const std::string& item, UINT fmt = CF_TEXT) const
    {
        HDDEDATA h = DdeClientTransaction(nullptr, 0, conv, Hsz(item), fmt, XTYP_REQUEST, dwTimeout, nullptr);
        if (!h) return "<none>";
        DWORD n = 0;
        const BYTE* p = DdeAccessData(h, &n);
        std::string s(reinterpret_cast<const char*>(p), n);
        DdeFreeDataHandle(h);
        return s;
    }
    bool Poke(HCONV conv, const std::string& item, const std::string& text) const
    {
        return DdeClientTransaction((LPBYTE)text.c_str(), DWORD(text.size() + 1), conv, Hsz(item), CF_TEXT, XTYP_POKE,
                                    dwTimeout, nullptr) != nullptr;
    }
    bool Transact(HCONV conv, const std::string& item, UINT type) const
    {
        return DdeClientTransaction(nullptr, 0, conv, Hsz(item), CF_TEXT, type, dwTimeout, nullptr) != nullptr;
    }
};

} // namespace ddetest
