// The data server's configuration file ZDas.ini: the settings of section [setup], the
// collection services of [ServerList] and the interface modules of [InterfaceList].
//
// Every value falls back to its default when it is missing or out of range; an entry that
// cannot be read as described is ignored. Nothing in the file fails the start but a missing
// text file of the configured language (CZDasApp::ReadINIFile).
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <string>
#include <string_view>
#include <vector>

constexpr LCID DAS_DEFAULT_LANGUAGE = 1033;
constexpr DWORD DAS_DEFAULT_DEBUGLEVEL = 60;
constexpr WORD DAS_DEFAULT_LEN_OF_ERROR_LIST = 50;
constexpr DWORD DAS_DEFAULT_RECONNECT_INTERVAL = 60; // seconds, 1 .. 3600
constexpr DWORD DAS_DEFAULT_PING_INTERVAL = 60;      // seconds, 1 .. 3600
constexpr WORD DAS_DEFAULT_STD_TIMEOUT = 5000;       // ms, 1000 .. 60000
constexpr WORD DAS_DEFAULT_PORT = 2010;              // 11 .. 64999

// The values of [setup].
struct tagDasSettings {
    LCID lcidLanguage = DAS_DEFAULT_LANGUAGE;
    DWORD dwDebugLevel = DAS_DEFAULT_DEBUGLEVEL;
    WORD wLenOfErrorList = DAS_DEFAULT_LEN_OF_ERROR_LIST;
    DWORD dwReconnectInterval = DAS_DEFAULT_RECONNECT_INTERVAL;
    DWORD dwPingInterval = DAS_DEFAULT_PING_INTERVAL;
    WORD wStdTimeout = DAS_DEFAULT_STD_TIMEOUT;
    WORD wDefaultPort = DAS_DEFAULT_PORT;
    bool bAutoTimeSync = false;
    bool bNoServerNameInLinkState = false;
};

// One enabled [ServerList] entry: the server name in upper case and its port.
struct tagServerEntry {
    std::string strServer;
    WORD wPort = DAS_DEFAULT_PORT;
};

namespace dcs::das
{

// The longest value read from a list key.
constexpr DWORD LIST_VALUE_MAX = 255;

// [setup] Language alone (default 1033).
LCID ReadLanguage(const std::string& strIniPath);
// The settings of [setup] after Language, each falling back to its default when missing or out
// of range; the language of settings is read too.
void ReadSetup(const std::string& strIniPath, tagDasSettings& settings);

// One [ServerList] value ("server[:port][#]=enable"). False when the entry is ignored or
// disabled; otherwise the entry with the server name in upper case and the port (the default
// port unless the value names a port from 11 to 64999). An entry whose name would be empty is
// ignored.
bool ParseServerEntry(std::string_view value, WORD wDefaultPort, tagServerEntry& entry);
// The enabled entries of [ServerList], keys 1, 2, ... up to the first missing or empty key;
// without key 1 one entry for strLocalName with the default port.
std::vector<tagServerEntry> ReadServerList(const std::string& strIniPath, WORD wDefaultPort,
                                           const std::string& strLocalName);

// One [InterfaceList] value ("ProgID=enable"): false when disabled, otherwise the ProgID
// trimmed of blanks.
bool ParseInterfaceEntry(std::string_view value, std::string& strProgId);
// The ProgIDs of the enabled entries of [InterfaceList], keys 1, 2, ... up to the first
// missing or empty key.
std::vector<std::string> ReadInterfaceList(const std::string& strIniPath);

} // namespace dcs::das
