// The module's start values and settings: the start parameter array's language and trace
// flags, the INI path, and the module's section of the data server's INI file (ZDDE or ZTCP).
#pragma once

#include "modules/framework/Ini.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/WinTypes.h"

#include <string>
#include <vector>

struct tagModuleSettings {
    LCID lcid = 1033;
    LONG lTraceFlags = 0;
    std::string strIniPath;
    long lTimeOut = 0;          // DDE: every data-server call (default 5000); TCP: read, unused
    int nErrorChar = 233;       // first character of an error text
    int nEndChar = 234;         // TCP: ends every reply
    WORD wTcpPort = 2000;       // TCP: listening port
    bool bTimeAsDouble = false; // TCP: dates as numbers
    char cDelimiter = '.';      // DDE: decimal separator of number texts
};

// The module's settings (process-wide; written by Start, read by every thread afterwards).
tagModuleSettings& ModuleSettings() noexcept;
// The defaults of the module's build.
tagModuleSettings DefaultModuleSettings();

// Reads the start parameter array (VT_ARRAY|VT_VARIANT, elements 0 to 2) into lcid, trace
// flags (the build's rule applied) and INI path; elements of other types are converted with
// VariantChangeType. Returns false, leaving the values as they are, when the variant has
// another type or an element does not convert. A missing element throws _com_error.
bool ReadStartParameters(const VARIANT& vParameterArray, tagModuleSettings& settings);
// Reads the module's section with the reader; values out of range keep their defaults. Returns
// one text for each entry that was given but could not be taken as it stands (TCP_Port), naming
// its value and what is used instead, for the error list.
std::vector<std::string> ReadModuleSection(const CIni& ini, tagModuleSettings& settings);
