/*
 * Turns the host's start array and the module's INI section into one settings record. Start takes
 * the build's defaults, lets ReadStartParameters and then ReadModuleSection overwrite what they
 * can use, and stores the result in ModuleSettings. A value that fails its range check leaves the
 * one already in the record.
 */
#include "modules/framework/ModuleSettings.h"

#include "modules/framework/ModuleDefs.h"
#include "platform/oleaut/CodePage.h"
#include "platform/oleaut/ComUtil.h"

#include <cstdlib>
#include <string_view>

namespace
{

// Element i of a one-dimensional VARIANT array; a missing element throws _com_error.
_variant_t Element(SAFEARRAY* psa, LONG i)
{
    _variant_t v;
    const HRESULT hr = SafeArrayGetElement(psa, &i, &v);
    // With an array of two elements, index 2 fails here, and the exception ends the start instead
    // of counting as a wrong type.
    if (FAILED(hr)) _com_issue_error(hr);
    return v;
}

// The value as vt (VariantChangeType for other types); false when it does not convert.
bool As(const _variant_t& v, VARTYPE vt, _variant_t& out)
{
    if (v.vt == vt) {
        out = v;
        return true;
    }
    return SUCCEEDED(VariantChangeType(&out, &v, 0, vt));
}

} // namespace

tagModuleSettings& ModuleSettings() noexcept
{
    static tagModuleSettings settings;
    return settings;
}

tagModuleSettings DefaultModuleSettings()
{
    tagModuleSettings s;
    if (ModuleDefs().IsDde()) s.lTimeOut = 5000;
    return s;
}

bool ReadStartParameters(const VARIANT& vParameterArray, tagModuleSettings& settings)
{
    if (vParameterArray.vt != (VT_ARRAY | VT_VARIANT)) return false;
    SAFEARRAY* psa = vParameterArray.parray;
    if (!psa) _com_issue_error(E_INVALIDARG);
    const _variant_t e0 = Element(psa, 0), e1 = Element(psa, 1), e2 = Element(psa, 2);
    _variant_t vLcid, vTrace, path;
    // All three are converted before any setting is written, so a false return leaves the record
    // untouched.
    if (!As(e0, VT_I2, vLcid) || !As(e1, VT_I2, vTrace) || !As(e2, VT_BSTR, path)) return false;
    const SHORT lcid = vLcid.iVal;
    const SHORT trace = vTrace.iVal;
    settings.lcid = static_cast<LCID>(static_cast<LONG>(lcid));
    LONG flags = trace;
    // The builds limit the flags differently: DDE turns -1 into 0 and keeps 7, while TCP keeps 6
    // and turns 7 into 0.
    if (ModuleDefs().IsDde()) {
        if (flags < 1) flags = 0;
    } else if (flags >= 7) {
        flags = 0;
    }
    settings.lTraceFlags = flags;
    // A null BSTR is a valid empty string, but its pointer must not be used to build a view.
    settings.strIniPath =
        path.bstrVal ? dcs::WideToAnsi(std::u16string_view(path.bstrVal, SysStringLen(path.bstrVal))) : std::string();
    return true;
}

std::vector<std::string> ReadModuleSection(const CIni& ini, tagModuleSettings& s)
{
    std::vector<std::string> unusable;
    const char* section = ModuleDefs().pszSection;
    // A missing entry reads as 0, which lies outside this range, so the default character stays.
    const auto charInRange = [](int n) { return n >= 1 && n <= 254; };
    const int timeOut = ini.GetInt(section, "TimeOut");
    if (timeOut > 100) s.lTimeOut = ModuleDefs().IsDde() ? timeOut : static_cast<SHORT>(timeOut);
    const int errorChar = ini.GetInt(section, "ErrorChar");
    if (charInRange(errorChar)) s.nErrorChar = errorChar;
    if (ModuleDefs().IsDde()) {
        std::string delimiter;
        ini.GetString(section, "Delimiter", delimiter);
        // Only the first character counts: "," gives a comma, and a missing entry gives the point.
        s.cDelimiter = delimiter.empty() ? '.' : delimiter[0];
        return unusable;
    }
    const int endChar = ini.GetInt(section, "EndChar");
    if (charInRange(endChar)) s.nEndChar = endChar;
    // The cut to 16 bits comes before the range check: 70000 becomes 70000 - 65536 = 4464, which
    // is accepted as the port. The check of the text below then lists the entry, naming 4464 as
    // the port in use.
    const int port = static_cast<SHORT>(ini.GetInt(section, "TCP_Port"));
    if (port >= 1 && port <= 15999) s.wTcpPort = static_cast<WORD>(port);
    // The port keeps its reading above; a value given that is not a plain port number is
    // listed, so that a server on another port than meant does not go unnoticed.
    std::string given;
    ini.GetString(section, "TCP_Port", given);
    const std::size_t first = given.find_first_not_of(" \t");
    const std::string_view portText =
        first == std::string::npos ? std::string_view()
                                   : std::string_view(given).substr(first, given.find_last_not_of(" \t") - first + 1);
    // At most five digits keeps the number within a long. An entry such as "2000x" fails here and
    // is listed, though its leading digits were already read as the port.
    const bool digits =
        !portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string_view::npos;
    const long value = digits ? std::strtol(std::string(portText).c_str(), nullptr, 10) : 0;
    // An empty or missing entry is not listed; it simply leaves the default port.
    if (!portText.empty() && (!digits || value < 1 || value > 15999)) {
        std::string text;
        for (const std::string_view part :
             {std::string_view("["), std::string_view(section), std::string_view("] TCP_Port="), portText,
              std::string_view(" is not a port from 1 to 15999; the server listens on port ")})
            text.append(part);
        text.append(std::to_string(s.wTcpPort));
        text.push_back('.');
        unusable.push_back(std::move(text));
    }
    s.bTimeAsDouble = ini.GetInt(section, "TimeAsDouble") != 0;
    return unusable;
}
