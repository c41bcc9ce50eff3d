/*
 * Holds the one record of build differences, which SetModuleBuild replaces whole and everyone else
 * reads.
 */
#include "modules/framework/ModuleDefs.h"

namespace
{

tagModuleDefs& Defs() noexcept
{
    static tagModuleDefs defs;
    return defs;
}

} // namespace

const tagModuleDefs& ModuleDefs() noexcept
{
    return Defs();
}

void SetModuleBuild(tagModuleBuild build, const std::string& strModulePath)
{
    // Starts from the TCP defaults, so numbers not set below, such as errIni 4, hold for both
    // builds.
    tagModuleDefs d;
    if (build == tagModuleBuild::Dde) {
        d.build = build;
        d.pszName = "ZDde";
        d.pszSection = "ZDDE";
        d.lMaxErrorNo = 19;
        d.errWrongStart = 17;
        d.errNot2Dim = 10;
        d.errNoArrayVariant = 11;
        d.errNullArray = 12;
        d.errValueType = 13;
    }
    d.strModulePath = strModulePath.empty() ? Defs().strModulePath : strModulePath;
    Defs() = d;
}
