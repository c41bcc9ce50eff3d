// What differs between the two interface modules that carry this framework (the DDE module
// ZDde and the TCP module ZTcp): names, error numbers and defaults, chosen once per module at
// load. Each module library carries its own copy of the framework, so the choice is the
// library's own.
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>

enum class tagModuleBuild { Dde, Tcp };

struct tagModuleDefs {
    tagModuleBuild build = tagModuleBuild::Tcp;
    const char* pszName = "ZTcp";    // module name: text file "<name>_%4i.txt"
    const char* pszSection = "ZTCP"; // section of the data server's INI file
    LONG lMaxErrorNo = 21;
    LONG errWrongStart = 11;    // start parameter array has wrong structure
    LONG errTextFile = 5;       // text file missing
    LONG errIni = 4;            // INI file not usable
    LONG errNot2Dim = 8;        // array without two dimensions
    LONG errNoArrayVariant = 9; // variant without an array
    LONG errNullArray = 10;     // no array
    LONG errValueType = 17;     // value type without a text form
    // The module's file: its text file lies beside it.
    std::string strModulePath;

    bool IsDde() const noexcept { return build == tagModuleBuild::Dde; }
};

// The module's definitions (the TCP module's until SetModuleBuild is called).
const tagModuleDefs& ModuleDefs() noexcept;
// Selects the build; the module file path is kept unless a new one is given.
void SetModuleBuild(tagModuleBuild build, const std::string& strModulePath = {});
