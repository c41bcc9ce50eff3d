/*
 * Reads, changes and expands the process environment with case-blind names, and derives machine
 * and user names for the Win32-style calls at the end. Those calls check pointers and buffer sizes
 * and set the last error, while the functions in dcs::win do the work on strings. Environment
 * access goes through the one lock in EnvLock: shared for reading, exclusive in SetEnv. The Locked
 * helpers take no lock themselves, so their caller must already hold it.
 */
#include "platform/win/Environment.h"

#include "platform/win/FileSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <shared_mutex>
#include <unistd.h>

extern char** environ;

namespace dcs::win
{
namespace
{

std::shared_mutex& EnvLock()
{
    // Built on first use, so code running during static initialisation can already call in. The
    // mutex is not recursive: a function holding it must call GetLocked, not GetEnv.
    static std::shared_mutex lock;
    return lock;
}

// Name of the first environment entry whose name equals name without regard to case.
std::optional<std::string> FindNameLocked(std::string_view name)
{
    // The first match in environ order wins, and entries without "=" are skipped. The result is a
    // copy in the entry's own spelling, so it stays valid when unsetenv or setenv then changes the
    // array.
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::string_view entry(*e, static_cast<size_t>(eq - *e));
        if (detail::EqualNoCase(entry, name)) return std::string(entry);
    }
    return std::nullopt;
}

// The exact spelling is tried first, so when both "Path" and "PATH" exist each is reachable under
// its own name. The value is copied while the lock is held, because a later setenv may invalidate
// the pointer from getenv.
std::optional<std::string> GetLocked(std::string_view name)
{
    std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    if (auto real = FindNameLocked(name))
        if (const char* v = std::getenv(real->c_str())) return std::string(v);
    return std::nullopt;
}

bool ValidName(std::string_view name)
{
    return !name.empty() && name.find('=') == std::string_view::npos;
}

} // namespace

std::optional<std::string> GetEnv(std::string_view name)
{
    if (name.empty()) return std::nullopt;
    std::shared_lock lock(EnvLock());
    return GetLocked(name);
}

bool SetEnv(std::string_view name, const std::optional<std::string>& value)
{
    if (!ValidName(name)) return false;
    std::unique_lock lock(EnvLock());
    if (!value) {
        // Removes every spelling of the name, one per round. ValidName has ruled out the names
        // unsetenv refuses, so each round takes an entry away and the loop ends.
        while (auto real = FindNameLocked(name))
            unsetenv(real->c_str());
        return true;
    }
    std::string key(name);
    // An exact match is overwritten; otherwise an existing other spelling is reused. With only
    // PATH set, SetEnv("Path", "x") changes PATH and adds no second entry.
    if (std::getenv(key.c_str()) == nullptr)
        if (auto real = FindNameLocked(name)) key = *real;
    return setenv(key.c_str(), value->c_str(), 1) == 0;
}

std::string ExpandEnvironment(std::string_view text)
{
    // One shared lock covers the whole text, so all references are resolved against the same state
    // of the environment.
    std::shared_lock lock(EnvLock());
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        size_t close = text.find('%', i + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::string_view name = text.substr(i + 1, close - i - 1);
        std::optional<std::string> value;
        // The name check keeps "%%" as written, since the name between the signs is empty.
        if (ValidName(name)) value = GetLocked(name);
        if (value) {
            out += *value;
            // Scanning goes on behind the reference, so a "%" inside an inserted value is not
            // expanded again.
            i = close + 1;
        } else {
            // Not a variable: the first "%" and the name stay; the closing "%" may open the next reference.
            out.append(text.substr(i, close - i));
            // With A unset and B set to 1, "%A%B%" first yields "%A", then the second "%" opens
            // "%B%", giving "%A1".
            i = close;
        }
    }
    return out;
}

std::vector<std::string> EnvironmentSnapshot()
{
    std::shared_lock lock(EnvLock());
    std::vector<std::string> all;
    for (char** e = environ; e && *e; ++e)
        all.emplace_back(*e);
    return all;
}

std::string ComputerName()
{
    char host[256] = {};
    // The zero-filled buffer and the size one byte short keep the name terminated even when
    // gethostname cuts it off.
    if (gethostname(host, sizeof host - 1) != 0) return "LOCALHOST";
    std::string name(host);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name.empty() ? "LOCALHOST" : name;
}

std::string UserName()
{
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    // pw_name points into buf, so it is copied into the returned string before buf goes away.
    // Without a passwd entry the USER variable is used, then the numeric user id.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_name) return result->pw_name;
    if (auto u = GetEnv("USER")) return *u;
    return std::to_string(geteuid());
}

std::string HomeDirectory()
{
    // Here the variable comes before the passwd entry, the reverse of UserName, so a HOME set for
    // the process takes effect. An empty HOME counts as unset.
    if (auto h = GetEnv("HOME"); h && !h->empty()) return *h;
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return "/tmp";
}

} // namespace dcs::win

using namespace dcs::win;

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize)
{
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto v = GetEnv(lpName);
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // The zero needs room too: a value of 3 characters with nSize 3 returns 4 and copies nothing,
    // while nSize 4 copies it and returns 3.
    if (!lpBuffer || nSize <= v->size()) return static_cast<DWORD>(v->size() + 1);
    std::memcpy(lpBuffer, v->c_str(), v->size() + 1);
    // An empty value also returns 0, so the last error is reset to let the caller tell it from a
    // missing variable.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(v->size());
}

BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue)
{
    // A null value removes the variable, while an empty string sets it to empty.
    if (!lpName || !SetEnv(lpName, lpValue ? std::optional<std::string>(lpValue) : std::nullopt)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize)
{
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string r = ExpandEnvironment(lpSrc);
    // The test for 0 keeps nSize - 1 from wrapping around to a huge count.
    if (lpDst && nSize > 0) {
        size_t n = std::min<size_t>(r.size(), nSize - 1);
        std::memcpy(lpDst, r.data(), n);
        lpDst[n] = '\0';
    }
    return static_cast<DWORD>(r.size() + 1);
}

BOOL GetComputerNameA(LPSTR lpBuffer, DWORD* nSize)
{
    if (!nSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = ComputerName();
    if (!lpBuffer || *nSize <= name.size()) {
        *nSize = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    // On success the length goes out without the zero, 5 for "NODE7"; GetUserNameA counts the zero
    // and would give 6.
    std::memcpy(lpBuffer, name.c_str(), name.size() + 1);
    *nSize = static_cast<DWORD>(name.size());
    return TRUE;
}

BOOL GetUserNameA(LPSTR lpBuffer, DWORD* pcbBuffer)
{
    if (!pcbBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = UserName();
    if (!lpBuffer || *pcbBuffer <= name.size()) {
        *pcbBuffer = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpBuffer, name.c_str(), name.size() + 1);
    *pcbBuffer = static_cast<DWORD>(name.size() + 1);
    return TRUE;
}
