// GUIDs and the IUnknown base of every COM interface.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <compare>
#include <cstring>
#include <string>

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];

    friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
    friend bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
    friend bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b)
{
    return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b)
{
    return a == b;
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The interface every COM object implements. Reference counts are the object's business;
// implementations use atomic counts.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// GUID text in registry form: "{71539A44-8B44-11D2-857F-00A0C9E77613}".
std::string GuidToString(REFGUID guid);
// Parses the registry form (braces required); false on any malformed text.
bool GuidFromString(const std::string& text, GUID& guid);

namespace dcs
{
// Builds a GUID from its registry text at compile time; braces are optional.
// A malformed literal is a compile-time error when used in a constant expression.
constexpr GUID GuidFromLiteral(const char* text)
{
    auto hex = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw "GuidFromLiteral: not a hexadecimal digit";
    };
    const char* p = text;
    if (*p == '{') ++p;
    auto take = [&](int digits) -> std::uint64_t {
        std::uint64_t v = 0;
        for (int i = 0; i < digits; ++i)
            v = (v << 4) | hex(*p++);
        return v;
    };
    auto dash = [&]() {
        if (*p++ != '-') throw "GuidFromLiteral: '-' expected";
    };
    GUID g{};
    g.Data1 = static_cast<DWORD>(take(8));
    dash();
    g.Data2 = static_cast<WORD>(take(4));
    dash();
    g.Data3 = static_cast<WORD>(take(4));
    dash();
    g.Data4[0] = static_cast<BYTE>(take(2));
    g.Data4[1] = static_cast<BYTE>(take(2));
    dash();
    for (int i = 2; i < 8; ++i)
        g.Data4[i] = static_cast<BYTE>(take(2));
    if (*p == '}') ++p;
    if (*p != '\0') throw "GuidFromLiteral: trailing characters";
    return g;
}

// The interface identifier of an interface type (the stand-in for __uuidof).
// Specialised with DCS_DECLARE_IID at global namespace scope.
template <class T> struct IidOf;

template <class T>
concept HasIid = requires
{
    IidOf<T>::value;
};

template <class T> constexpr const IID& uuidof()
{
    return IidOf<T>::value;
}
} // namespace dcs

// Declares the interface identifier of Interface, e.g.
//   DCS_DECLARE_IID(IMyItf, "{71539A44-8B44-11D2-857F-00A0C9E77613}");
// Use at global namespace scope, with the interface's fully qualified name.
#define DCS_DECLARE_IID(Interface, text)                                                                               \
    template <> struct dcs::IidOf<Interface> {                                                                         \
        static constexpr IID value = ::dcs::GuidFromLiteral(text);                                                     \
    }

DCS_DECLARE_IID(IUnknown, "{00000000-0000-0000-C000-000000000046}");
