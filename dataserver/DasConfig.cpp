/*
 * Turns the ini file into settings and lists, passing over bad input instead of reporting it.
 * ReadSetup reads integers and, where a range is tested, replaces outliers by the default. The two
 * list readers walk numbered keys, hand each value to a parse function and keep what it accepts.
 * ReadServerList gets the default port as an argument, so the port setting must have been read
 * before if it is to apply.
 */
#include "dataserver/DasConfig.h"

#include "platform/base/Text.h"
#include "platform/win/Profile.h"

#include <string>

namespace
{

constexpr const char* SEC_SETUP = "setup";
constexpr const char* SEC_SERVER_LIST = "ServerList";
constexpr const char* SEC_INTERFACE_LIST = "InterfaceList";

int ReadInt(const std::string& strIniPath, const char* pszKey, int nDefault)
{
    return static_cast<int>(::GetPrivateProfileIntA(SEC_SETUP, pszKey, nDefault, strIniPath.c_str()));
}

// Values outside are replaced, not clamped: a ReconnectInterval of 4000 gives 60, not 3600. Both
// limits themselves are accepted.
int InRange(int nValue, int nLow, int nHigh, int nDefault)
{
    return nValue < nLow || nValue > nHigh ? nDefault : nValue;
}

// Key n of a list section (at most LIST_VALUE_MAX characters); empty when missing.
std::string ReadListKey(const std::string& strIniPath, const char* pszSection, int n)
{
    // One byte more than LIST_VALUE_MAX holds the terminating zero; a longer value is cut to 255
    // characters, not refused.
    char buf[dcs::das::LIST_VALUE_MAX + 1] = {};
    const std::string key = std::to_string(n);
    const DWORD len = ::GetPrivateProfileStringA(pszSection, key.c_str(), "", buf, sizeof buf, strIniPath.c_str());
    return std::string(buf, len < sizeof buf ? len : sizeof buf - 1);
}

// The n-th token (from 0) of a text split at runs of the separator, leading separators skipped.
std::string_view Token(std::string_view text, char sep, int n)
{
    // A run of separators counts as one: split at "=", the text "A==1" has token 0 "A" and token 1
    // "1", and token 2 is empty.
    std::size_t pos = 0;
    for (int i = 0;; ++i) {
        while (pos < text.size() && text[pos] == sep)
            ++pos;
        if (pos >= text.size()) return {};
        std::size_t end = text.find(sep, pos);
        if (end == std::string_view::npos) end = text.size();
        if (i == n) return text.substr(pos, end - pos);
        pos = end;
    }
}

bool IsEnabled(std::string_view enable)
{
    // A 0 anywhere in the text disables, so both "0" and "10" do; a missing text or one like "1"
    // leaves the entry enabled.
    return enable.find('0') == std::string_view::npos;
}

} // namespace

namespace dcs::das
{

LCID ReadLanguage(const std::string& strIniPath)
{
    return static_cast<LCID>(ReadInt(strIniPath, "Language", static_cast<int>(DAS_DEFAULT_LANGUAGE)));
}

void ReadSetup(const std::string& strIniPath, tagDasSettings& settings)
{
    settings.lcidLanguage = ReadLanguage(strIniPath);
    settings.dwDebugLevel = static_cast<DWORD>(ReadInt(strIniPath, "DebugLevel", DAS_DEFAULT_DEBUGLEVEL));
    // No range test: the low 16 bits are the list's length.
    settings.wLenOfErrorList = static_cast<WORD>(ReadInt(strIniPath, "LenOfErrorList", DAS_DEFAULT_LEN_OF_ERROR_LIST));
    settings.dwReconnectInterval =
        static_cast<DWORD>(InRange(ReadInt(strIniPath, "ReconnectInterval", DAS_DEFAULT_RECONNECT_INTERVAL), 1, 3600,
                                   DAS_DEFAULT_RECONNECT_INTERVAL));
    settings.dwPingInterval = static_cast<DWORD>(
        InRange(ReadInt(strIniPath, "PingInterval", DAS_DEFAULT_PING_INTERVAL), 1, 3600, DAS_DEFAULT_PING_INTERVAL));
    settings.wStdTimeout = static_cast<WORD>(
        InRange(ReadInt(strIniPath, "StdTimeout", DAS_DEFAULT_STD_TIMEOUT), 1000, 60000, DAS_DEFAULT_STD_TIMEOUT));
    // The range test works on the int, before the cast: a DefaultPort of 65636 is refused here,
    // whereas cast to WORD first it would become 100 and pass.
    settings.wDefaultPort =
        static_cast<WORD>(InRange(ReadInt(strIniPath, "DefaultPort", DAS_DEFAULT_PORT), 11, 64999, DAS_DEFAULT_PORT));
    settings.bAutoTimeSync = ReadInt(strIniPath, "AutoTimeSync", 0) != 0;
    settings.bNoServerNameInLinkState = ReadInt(strIniPath, "NoServerNameInLinkState", 0) != 0;
}

bool ParseServerEntry(std::string_view value, WORD wDefaultPort, tagServerEntry& entry)
{
    const std::string_view server = dcs::base::Trim(Token(value, '=', 0), dcs::base::kWhiteSpace);
    const std::string_view enable = dcs::base::Trim(Token(value, '=', 1), dcs::base::kWhiteSpace);
    const std::size_t colon = server.find(':');
    const std::size_t hash = server.find('#');
    if (hash != std::string_view::npos && colon != std::string_view::npos && hash + 1 == colon) return false;
    if (hash == std::string_view::npos && colon == 0) return false;
    if (!IsEnabled(enable)) return false;

    WORD wPort = wDefaultPort;
    if (colon != std::string_view::npos) {
        // Decimal digits after the first ":"; a number too long for the range counts as out of it.
        long lPort = 0;
        std::size_t i = colon + 1;
        while (i < server.size() && (server[i] == ' ' || server[i] == '\t'))
            ++i;
        for (; i < server.size() && server[i] >= '0' && server[i] <= '9'; ++i) {
            lPort = lPort * 10 + (server[i] - '0');
            // Stops long before the number can overflow a long. The value then fails the range
            // test below, as a port of 5 does, and the default port stays.
            if (lPort > 1000000) break;
        }
        if (lPort >= 11 && lPort <= 64999) wPort = static_cast<WORD>(lPort);
    }
    // npos is the largest size_t, so min picks whichever separator exists. For "zsrv : 3000 #" the
    // name ends at the colon, which gives ZSRV with port 3000.
    const std::size_t end = std::min(colon, hash);
    const std::string_view name =
        dcs::base::Trim(server.substr(0, end == std::string_view::npos ? server.size() : end), dcs::base::kWhiteSpace);
    if (name.empty()) return false;
    entry.strServer = dcs::base::Upper(name);
    entry.wPort = wPort;
    return true;
}

std::vector<tagServerEntry> ReadServerList(const std::string& strIniPath, WORD wDefaultPort,
                                           const std::string& strLocalName)
{
    std::vector<tagServerEntry> list;
    for (int n = 1;; ++n) {
        const std::string value = ReadListKey(strIniPath, SEC_SERVER_LIST, n);
        if (value.empty()) {
            // Just a missing or empty key 1 brings in the local entry; when keys exist but their
            // entries are disabled or ignored, the list stays empty.
            if (n == 1) list.push_back(tagServerEntry{strLocalName, wDefaultPort});
            break;
        }
        tagServerEntry entry;
        // A refused entry is skipped and counting goes on, while a gap in the numbers ends the
        // list: with keys 1, 2 and 4, key 4 is not read.
        if (ParseServerEntry(value, wDefaultPort, entry)) list.push_back(std::move(entry));
    }
    return list;
}

bool ParseInterfaceEntry(std::string_view value, std::string& strProgId)
{
    const std::size_t first = value.find('=');
    std::string_view enable;
    if (first != std::string_view::npos) {
        const std::size_t second = value.find('=', first + 1);
        // The enable text ends at a second "=": in "A.B=1=0" the signs are at 3 and 5, which
        // leaves the one character "1", so the entry is enabled.
        enable =
            value.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    }
    if (!IsEnabled(enable)) return false;
    // Without "=" first is npos, and substr takes the whole value as the ProgID.
    strProgId = std::string(dcs::base::Trim(value.substr(0, first), dcs::base::kWhiteSpace));
    return true;
}

std::vector<std::string> ReadInterfaceList(const std::string& strIniPath)
{
    std::vector<std::string> list;
    for (int n = 1;; ++n) {
        const std::string value = ReadListKey(strIniPath, SEC_INTERFACE_LIST, n);
        if (value.empty()) break;
        std::string progId;
        if (ParseInterfaceEntry(value, progId)) list.push_back(std::move(progId));
    }
    return list;
}

} // namespace dcs::das
