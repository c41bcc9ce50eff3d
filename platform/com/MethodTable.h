// The method table of an interface: its methods in vtable order (after IUnknown's; a dual
// interface lists IDispatch's four first), declared once per interface with
//
//   DCS_INTERFACE_METHODS(ITrace, &ITrace::Out, &ITrace::Flags);
//
// Proxies forward a call by its number in this table (Proxy.h, RpcCodec.h), and late binding
// runs a member by it (Dispatch.h).
#pragma once

#include <cstddef>
#include <tuple>

namespace dcs::com
{

// The methods of an interface, declared with DCS_INTERFACE_METHODS.
template <class Itf> struct InterfaceMethods;

template <auto... Methods> struct MethodTable {
    static constexpr auto table = std::make_tuple(Methods...);
    static constexpr std::size_t count = sizeof...(Methods);
};

} // namespace dcs::com

// Declares the method table of an interface (global namespace scope).
#define DCS_INTERFACE_METHODS(Interface, ...)                                                                          \
    template <> struct dcs::com::InterfaceMethods<Interface> : ::dcs::com::MethodTable<__VA_ARGS__> {                  \
    }
