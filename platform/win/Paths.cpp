/*
 * Translates between Windows-form paths and native POSIX paths and builds the Win32 path, module
 * and temporary-file calls on top of that. Names coming in pass through ResolvePath, which picks a
 * root and then searches the directories for the real spelling. Names going out pass through
 * ToWindowsPath, which looks for the drive whose root contains the path. The exported functions at
 * the end add the Win32 conventions for buffers and last-error codes. No mapping is cached: drive
 * roots are read from the environment on each call, and relative names depend on the process-wide
 * current directory.
 */
#include "platform/win/Paths.h"

#include "platform/oleaut/Clock.h"
#include "platform/win/Environment.h"
#include "platform/win/FileSupport.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dcs::win
{
namespace
{

// Since a backslash also separates, a native file whose own name contains one cannot be reached
// through these functions.
bool IsSep(char c)
{
    return c == '\\' || c == '/';
}
bool IsDriveSpec(std::string_view p)
{
    return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}
// Only backslashes count: "//srv/x" is a native absolute path with a doubled slash, not a UNC
// name.
bool IsUnc(std::string_view p)
{
    return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

// The pieces are views into p, so the caller's string must outlive them. Runs of separators yield
// no empty pieces: "\a//b\" gives "a" and "b", and "\" gives nothing.
std::vector<std::string_view> SplitComponents(std::string_view p)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && IsSep(p[i]))
            ++i;
        size_t start = i;
        while (i < p.size() && !IsSep(p[i]))
            ++i;
        if (i > start) out.push_back(p.substr(start, i - start));
    }
    return out;
}

// Resolves "." and ".." by name; ".." at the top is dropped (keep counts the components
// that ".." may not remove, such as a UNC server and share).
std::vector<std::string_view> Normalize(const std::vector<std::string_view>& in, size_t keep = 0)
{
    std::vector<std::string_view> out;
    for (auto c : in) {
        if (c == ".") continue;
        if (c == "..") {
            if (out.size() > keep) out.pop_back();
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// The size test keeps "/" itself intact.
std::string StripTrailingSlashes(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::optional<std::string> FindNoCase(const std::string& dir, std::string_view name)
{
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> best;
    while (struct dirent* e = readdir(d)) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        // Several names may differ only in case. Taking the smallest in byte order makes the
        // choice independent of readdir's order: of "Data" and "DATA", "DATA" wins.
        if (detail::EqualNoCase(n, name) && (!best || n < *best)) best = std::string(n);
    }
    closedir(d);
    return best;
}

// The length must exceed 4 so that a name that is just ".exe" does not leave an empty stem to
// search for.
bool EndsWithExe(std::string_view n)
{
    return n.size() > 4 && detail::EqualNoCase(n.substr(n.size() - 4), ".exe");
}

// Follows the Win32 length convention, where n must also cover the terminating zero. "C:\WINDOWS"
// has 10 characters: n = 11 copies it and gives 10, while n = 10 or a null buffer copies nothing
// and gives 11.
std::string CopyOut(const std::string& s, DWORD n, LPSTR buf, DWORD& result)
{
    if (buf && n > s.size()) {
        std::memcpy(buf, s.c_str(), s.size() + 1);
        result = static_cast<DWORD>(s.size());
    } else {
        result = static_cast<DWORD>(s.size() + 1);
    }
    return s;
}

struct LoadedObject {
    std::string name;
    HMODULE base;
};

std::vector<LoadedObject> LoadedObjects()
{
    std::vector<LoadedObject> all;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* list = static_cast<std::vector<LoadedObject>*>(data);
            const char* base = nullptr;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    // The address at which file offset 0 is mapped, worked out from the first
                    // loadable segment. A segment with address 0x1000 and offset 0x1000 gives the
                    // plain load bias, one with address 0x400000 and offset 0 gives the bias plus
                    // 0x400000.
                    base = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr -
                                                         info->dlpi_phdr[i].p_offset);
                    break;
                }
            if (base) list->push_back({info->dlpi_name ? info->dlpi_name : "", const_cast<char*>(base)});
            // A nonzero result would end the iteration early.
            return 0;
        },
        &all);
    return all;
}

} // namespace

namespace detail
{

// ToNativePath that also reports whether the result exists (and its stat when st is given).
std::string ResolvePath(std::string_view in, struct stat* st, bool* found)
{
    if (found) *found = false;
    std::string_view p = in;
    // Drops the "\\?\" prefix first, because it would otherwise pass for a UNC name: "\\?\C:\x"
    // continues as "C:\x".
    if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == '?' && IsSep(p[3])) p.remove_prefix(4);
    if (p.empty()) return {};

    std::string root;
    bool mapped = false;
    bool absolute = false;
    if (IsDriveSpec(p)) {
        root = DriveRoot(p[0]);
        p.remove_prefix(2);
        mapped = true;
    } else if (IsUnc(p)) {
        root = DataDirectory() + "/unc";
        p.remove_prefix(2);
        mapped = true;
    } else {
        absolute = IsSep(p[0]);
    }
    std::vector<std::string_view> comps = SplitComponents(p);
    // Under a mapped root ".." is removed by name, which keeps the result below that root. For
    // native paths ".." stays in and is left to the file system, which follows symbolic links
    // before going up.
    if (mapped) comps = Normalize(comps);

    auto join = [&](const std::string& base, std::string_view comp) {
        std::string r;
        r.reserve(base.size() + comp.size() + 1);
        // The base is empty only before the first component of a native path, and this is where an
        // absolute one gets its leading slash.
        if (base.empty()) {
            if (absolute) r.push_back('/');
        } else {
            r = base;
            if (r.back() != '/') r += '/';
        }
        r.append(comp);
        return r;
    };
    std::string start = mapped ? root : std::string();
    std::string full = start;
    for (auto c : comps)
        full = join(full, c);
    // No components and no root means the input was only separators, or nothing beyond them, so
    // the root or the current directory is meant.
    if (full.empty()) full.assign(1, absolute ? '/' : '.');

    struct stat local;
    struct stat* sp = st ? st : &local;
    // The spelling as given wins over a match in another case, and avoids reading directories.
    // lstat also accepts a symbolic link whose target is missing; the stat data then describes the
    // link itself.
    if (stat(full.c_str(), sp) == 0 || lstat(full.c_str(), sp) == 0) {
        if (found) *found = true;
        return full;
    }

    // Walk component by component, looking up names that do not exist as spelled.
    std::string cur = start;
    bool resolving = true;
    for (size_t i = 0; i < comps.size(); ++i) {
        std::string next = join(cur, comps[i]);
        // Once a component has matched nothing, the rest is appended unsearched, since its parent
        // does not exist. With only "data" present, "C:\DATA\new\f.txt" ends in "data/new/f.txt",
        // ready for creation.
        if (resolving && lstat(next.c_str(), sp) != 0 && comps[i] != "." && comps[i] != "..") {
            std::string dir = cur.empty() ? (absolute ? "/" : ".") : cur;
            std::optional<std::string> match = FindNoCase(dir, comps[i]);
            // Reached only when no file carries the ".exe" name in any case, so a real "run.exe"
            // is preferred to "run". The stem is tried as spelled first, then without regard to
            // case.
            if (!match && i + 1 == comps.size() && EndsWithExe(comps[i])) {
                std::string_view stem = comps[i].substr(0, comps[i].size() - 4);
                std::string plain = join(cur, stem);
                if (lstat(plain.c_str(), sp) == 0)
                    match = std::string(stem);
                else
                    match = FindNoCase(dir, stem);
            }
            if (match)
                next = join(cur, *match);
            else
                resolving = false;
        }
        cur = std::move(next);
    }
    if (cur.empty()) cur.assign(1, '.');
    // The walk changes names, so existence is checked again, which also refills the stat data for
    // the final path.
    if (resolving && (stat(cur.c_str(), sp) == 0 || lstat(cur.c_str(), sp) == 0)) {
        if (found) *found = true;
    }
    return cur;
}

} // namespace detail

std::string DataDirectory()
{
    if (auto d = GetEnv("DCS_DATA_DIR"); d && !d->empty()) return StripTrailingSlashes(*d);
    if (auto x = GetEnv("XDG_DATA_HOME"); x && !x->empty()) return StripTrailingSlashes(*x) + "/zarvodcs";
    return HomeDirectory() + "/.local/share/zarvodcs";
}

std::string DriveRoot(char letter)
{
    // The variable uses the upper-case letter and the default directory the lower-case one: 'c'
    // reads DCS_DRIVE_C, else gives "drive_c". The casts are needed because toupper and tolower
    // are undefined for negative char values.
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    std::string var = "DCS_DRIVE_";
    var += up;
    if (auto d = GetEnv(var); d && !d->empty()) return StripTrailingSlashes(*d);
    return DataDirectory() + "/drive_" + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

std::string ToNativePath(std::string_view path)
{
    return detail::ResolvePath(path, nullptr, nullptr);
}

std::string ToWindowsPath(std::string_view nativePath)
{
    if (nativePath.empty()) return {};
    std::string out;
    // A relative path cannot be placed on a drive without the current directory, so only its
    // separators change.
    if (nativePath[0] != '/') {
        out.assign(nativePath);
        for (char& c : out)
            if (c == '/') c = '\\';
        return out;
    }
    // Rebuilding the path removes doubled and trailing slashes, so the prefix comparison below
    // works on plain text. "." and ".." are kept as they are.
    std::vector<std::string_view> comps = SplitComponents(nativePath);
    std::string norm = "/";
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i) norm += '/';
        norm.append(comps[i]);
    }
    // The drive whose root is the longest prefix of the path.
    char bestLetter = 0;
    size_t bestLen = 0;
    auto consider = [&](char letter, std::string root) {
        root = StripTrailingSlashes(root);
        // A relative root cannot be compared, and a root of "/" would claim all absolute paths, so
        // neither takes part.
        if (root.empty() || root[0] != '/' || root == "/") return;
        // The character after the prefix must be a slash or the end, so root "/srv/c" does not
        // claim "/srv/cd/x". The longest root wins; for equal roots the strict comparison keeps
        // the first letter.
        if (norm.size() >= root.size() && norm.compare(0, root.size(), root) == 0 &&
            (norm.size() == root.size() || norm[root.size()] == '/') && root.size() > bestLen) {
            bestLetter = letter;
            bestLen = root.size();
        }
    };
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        consider(letter, DriveRoot(letter));
    if (!bestLetter) {
        // The path may name a root through another spelling (a symbolic link on the way):
        // compare the resolved roots too (explicit settings, and the data directory's defaults).
        char real[PATH_MAX];
        std::string data = DataDirectory();
        std::string realData = realpath(data.c_str(), real) ? std::string(real) : data;
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            std::string var = "DCS_DRIVE_";
            var += letter;
            // If DCS_DRIVE_C is "/data/c" and /data links to /srv/data, getcwd reports
            // "/srv/data/c/x". The first pass misses that, while the resolved root "/srv/data/c"
            // gives "C:\x". A setting that realpath cannot resolve is passed over.
            if (auto explicitRoot = GetEnv(var); explicitRoot && !explicitRoot->empty()) {
                if (realpath(explicitRoot->c_str(), real)) consider(letter, real);
            } else {
                consider(letter, realData + "/drive_" + static_cast<char>(letter - 'A' + 'a'));
            }
        }
    }
    if (bestLetter) {
        // With root "/srv/c", the path "/srv/c/log/a.txt" leaves "/log/a.txt" and becomes
        // "C:\log\a.txt". The root itself becomes "C:\".
        out = std::string(1, bestLetter) + ":\\";
        std::string rest = norm.substr(bestLen);
        if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        out += rest;
    } else {
        out = norm;
    }
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

bool IsAbsolutePath(std::string_view p)
{
    // A bare "C:" does not count as absolute, but "C:x" does, in line with GetFullPath, which
    // places it at the drive's root.
    return (!p.empty() && IsSep(p[0])) || (IsDriveSpec(p) && p.size() > 2);
}

std::string CurrentDirectory()
{
    std::vector<char> buf(PATH_MAX);
    while (!getcwd(buf.data(), buf.size())) {
        // ERANGE only means that the buffer is too small and is retried with twice the size. For
        // other errors the empty result makes GetCurrentDirectoryA translate errno.
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    return ToWindowsPath(buf.data());
}

std::string GetFullPath(std::string_view p)
{
    if (p.empty()) return {};
    // Splitting loses a final separator, so it is remembered here and put back at the end, unless
    // the result already ends with one, as "C:\" does.
    bool trailing = IsSep(p.back());
    std::string out;
    if (IsDriveSpec(p)) {
        std::vector<std::string_view> comps = Normalize(SplitComponents(p.substr(2)));
        out = std::string(p.substr(0, 2)) + "\\";
        for (size_t i = 0; i < comps.size(); ++i) {
            if (i) out += '\\';
            out.append(comps[i]);
        }
    } else if (IsUnc(p)) {
        // Server and share are protected from "..": "\\srv\share\..\x" gives "\\srv\share\x".
        std::vector<std::string_view> comps = Normalize(SplitComponents(p), 2);
        out = "\\\\";
        for (size_t i = 0; i < comps.size(); ++i) {
            if (i) out += '\\';
            out.append(comps[i]);
        }
    } else if (IsSep(p[0])) {
        std::vector<std::string_view> comps = Normalize(SplitComponents(p));
        std::string native = "/";
        for (size_t i = 0; i < comps.size(); ++i) {
            if (i) native += '/';
            native.append(comps[i]);
        }
        // Going through ToWindowsPath lets a native path below a drive's root come back with its
        // letter.
        out = ToWindowsPath(native);
    } else {
        std::string cwd = CurrentDirectory();
        if (cwd.empty()) return {};
        // The current directory is absolute, so the second call takes one of the branches above
        // and the recursion ends there.
        return GetFullPath(cwd + "\\" + std::string(p));
    }
    if (trailing && out.back() != '\\') out += '\\';
    return out;
}

std::string ProgramPath()
{
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink neither adds a zero nor reports truncation. A completely filled buffer may
        // therefore hold a cut path, and the read is repeated with a larger one.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

std::string ModuleFileName(HMODULE hModule)
{
    bool program = hModule == nullptr;
    std::string native;
    if (!program) {
        Dl_info info;
        struct link_map* lm = nullptr;
        if (!dladdr1(hModule, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP)) return {};
        // The dynamic linker lists the main program with an empty name, so a handle inside the
        // program is treated like a null one.
        if (!lm || !lm->l_name || !*lm->l_name) {
            program = true;
        } else {
            char real[PATH_MAX];
            native = realpath(lm->l_name, real) ? real : lm->l_name;
        }
    }
    if (program) {
        std::string w = ToWindowsPath(ProgramPath());
        size_t slash = w.rfind('\\');
        // The dot is searched only from the last separator on, so "C:\v1.2\run" still gets ".exe"
        // despite the dot in its folder.
        if (w.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos) w += ".exe";
        return w;
    }
    return ToWindowsPath(native);
}

HMODULE ModuleFromAddress(const void* address)
{
    Dl_info info;
    if (!address || !dladdr(address, &info)) return nullptr;
    return info.dli_fbase;
}

} // namespace dcs::win

using namespace dcs::win;

DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart)
{
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string full = GetFullPath(lpFileName);
    DWORD result;
    CopyOut(full, nBufferLength, lpBuffer, result);
    if (lpFilePart) {
        *lpFilePart = nullptr;
        // A result below nBufferLength means that the text was copied, but a null buffer with a
        // large length also passes that test and needs its own check. A path ending in "\" has no
        // file part. For "C:\a\b.txt" the pointer is lpBuffer + 5.
        if (lpBuffer && result < nBufferLength && !full.empty() && full.back() != '\\') {
            size_t slash = full.rfind('\\');
            *lpFilePart = lpBuffer + (slash == std::string::npos ? 0 : slash + 1);
        }
    }
    return result;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::string name = ModuleFileName(hModule);
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Success returns at most nSize - 1, so a result equal to nSize always means a cut name. A
    // 20-character name needs nSize 21; with 20, the first 19 characters and a zero are stored.
    if (name.size() < nSize) {
        std::memcpy(lpFilename, name.c_str(), name.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(name.size());
    }
    std::memcpy(lpFilename, name.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName)
{
    std::vector<LoadedObject> objects = LoadedObjects();
    // dl_iterate_phdr reports the main program first, so the front entry is the program's module.
    if (!lpModuleName) return objects.empty() ? nullptr : objects.front().base;
    std::string_view want(lpModuleName);
    size_t slash = want.find_last_of("\\/");
    if (slash != std::string_view::npos) want.remove_prefix(slash + 1);
    // Only file names are compared, and any folder in the request is ignored. "Foo.dll" is tried
    // as "Foo.dll", "Foo.so" and "libFoo.so"; the first loaded object that fits any of them wins.
    std::vector<std::string> names{std::string(want)};
    if (want.size() > 4 && dcs::win::detail::EqualNoCase(want.substr(want.size() - 4), ".dll")) {
        std::string stem(want.substr(0, want.size() - 4));
        names.push_back(stem + ".so");
        names.push_back("lib" + stem + ".so");
    }
    for (const auto& obj : objects) {
        std::string_view n(obj.name);
        size_t s = n.rfind('/');
        if (s != std::string_view::npos) n.remove_prefix(s + 1);
        for (const auto& w : names)
            if (!n.empty() && dcs::win::detail::EqualNoCase(n, w)) return obj.base;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    std::string cur = CurrentDirectory();
    if (cur.empty()) {
        dcs::win::detail::SetLastErrorFromErrno(errno);
        return 0;
    }
    DWORD result;
    CopyOut(cur, nBufferLength, lpBuffer, result);
    return result;
}

BOOL SetCurrentDirectoryA(LPCSTR lpPathName)
{
    if (!lpPathName || !*lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (chdir(ToNativePath(lpPathName).c_str()) != 0) {
        // errno is saved at once because later calls may change it. ENOENT is singled out so that
        // a missing directory reports ERROR_PATH_NOT_FOUND.
        int e = errno;
        SetLastError(e == ENOENT ? ERROR_PATH_NOT_FOUND : dcs::win::detail::ErrorFromErrno(e));
        return FALSE;
    }
    return TRUE;
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer)
{
    std::string dir;
    for (const char* var : {"TMP", "TEMP", "TMPDIR"})
        if (auto v = GetEnv(var); v && !v->empty()) {
            dir = *v;
            break;
        }
    if (dir.empty()) dir = "/tmp";
    // The setting may be in native or Windows form, and the directory need not exist. Without a
    // drive root above it, "/tmp" comes out as "\tmp\".
    std::string full = GetFullPath(dir);
    if (full.empty() || full.back() != '\\') full += '\\';
    DWORD result;
    CopyOut(full, nBufferLength, lpBuffer, result);
    return result;
}

UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName)
{
    if (!lpPathName || !lpTempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string dir(lpPathName);
    std::string prefix = lpPrefixString ? std::string(lpPrefixString).substr(0, 3) : std::string();
    auto make = [&](unsigned n) {
        std::string s = dir;
        if (!s.empty() && !IsSep(s.back())) s += '\\';
        char hex[8];
        // Only the low 16 bits enter the name. Folder "C:\t", prefix "abcd" and number 0x12AB give
        // "C:\t\abc12AB.TMP".
        std::snprintf(hex, sizeof hex, "%X", n & 0xFFFFu);
        return s + prefix + hex + ".TMP";
    };
    auto deliver = [&](const std::string& name, UINT n) -> UINT {
        // The call has no buffer size parameter, so the caller's buffer must hold MAX_PATH
        // characters including the zero; longer names are refused.
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        std::memcpy(lpTempFileName, name.c_str(), name.size() + 1);
        return n;
    };
    if (uUnique != 0) return deliver(make(uUnique), uUnique);

    struct stat st;
    if (stat(ToNativePath(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    // Microseconds within the second plus the process id spread the starting points, so that
    // callers seldom probe the same numbers. This only saves attempts; uniqueness comes from
    // O_EXCL below.
    unsigned start = static_cast<unsigned>(dcs::clock::RealMonotonicNs() % 1000000000u / 1000 + getpid());
    for (unsigned k = 0; k < 0x10000u; ++k) {
        unsigned n = (start + k) & 0xFFFFu;
        // Zero is the failure result, so it cannot be handed out as a number. That leaves 65535
        // candidates.
        if (n == 0) continue;
        std::string name = make(n);
        // O_EXCL tests and creates in one step, so two processes cannot both obtain the same name.
        // ToNativePath also finds an existing file spelled in another case, which then counts as
        // taken.
        int fd = open(ToNativePath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return deliver(name, n);
        }
        if (errno != EEXIST) {
            dcs::win::detail::SetLastErrorFromErrno(errno);
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

// The name is fixed and in Windows form; opening something below it goes through the root of drive
// C like other paths.
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    DWORD result;
    CopyOut("C:\\WINDOWS", uSize, lpBuffer, result);
    return result;
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    DWORD result;
    CopyOut("C:\\WINDOWS\\system32", uSize, lpBuffer, result);
    return result;
}
