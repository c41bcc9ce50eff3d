// Late binding for the dual interfaces of the support libraries: names to dispatch ids, the
// arguments of IDispatch::Invoke, and a failed call turned into DISP_E_EXCEPTION with the
// calling thread's error information.
#pragma once

#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleAuto.h"

#include <cstddef>
#include <string>

namespace dcs::support
{

struct DispName {
    const char16_t* pszName;
    DISPID id;
};

// GetIDsOfNames over a table (names compared without regard to ASCII case). Only the first
// name (the member) is looked up; argument names are not supported.
HRESULT LookupDispIds(const DispName* table, std::size_t count, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId);

// Checks the argument count (no named arguments).
HRESULT CheckDispArgs(const DISPPARAMS* pParams, UINT nArgs);

// Argument nIndex (0: the first) converted to vt; *puArgErr names a failing argument.
HRESULT GetDispArg(const DISPPARAMS* pParams, UINT nIndex, VARTYPE vt, _variant_t& value, UINT* puArgErr);

// The result of a method: S_OK as it is; a failure with an exception record fills it from the
// thread's error information and answers DISP_E_EXCEPTION.
HRESULT FinishInvoke(HRESULT hr, EXCEPINFO* pExcepInfo);

// The ProgID registered for a class (narrow, ANSI code page), or the fallback when the
// registry does not name one.
std::string ProgIdOf(REFCLSID clsid, const char* pszFallback);

} // namespace dcs::support
