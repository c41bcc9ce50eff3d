/*
 * Keeps a registry in two text files, one for the machine hive and one for the user hive, and
 * serves the Reg* calls from them. A call turns its handle and subkey into a hive number plus a
 * path of names, then takes the process-wide mutex. Reading calls walk a parsed tree that is
 * cached per file and reused while the file's stamp is unchanged. Changing calls lock the file,
 * parse it afresh, edit that private tree and write the text back only if something changed.
 * Handles store a path and no pointer into a tree, so each call looks its key up again and can
 * find it deleted.
 */
#include "platform/win/Registry.h"

#include "platform/win/Environment.h"
#include "platform/win/FileSupport.h"
#include "platform/win/Paths.h"
#include "platform/win/SystemTime.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// An open key: the hive and the path of names below its root.
struct HKEY__ {
    // Index into kHiveFiles, so either kMachine or kUser.
    int hive;
    // Names as the caller spelled them. Lookups fold the case, so the spelling matters only when a
    // key is created from this path.
    std::vector<std::string> path;
    // It is 2 for handles made from the classes root, whose path begins with SOFTWARE and Classes,
    // and 0 for the others. Keys opened below such a handle inherit the number.
    size_t virtualDepth; // leading components that exist even when absent (the classes root)
};

namespace dcs::win
{
namespace
{

using detail::FoldCase;

// The same depth and name limits are applied to caller paths in SplitSubKey and to file paths in
// ParseHive. They must stay equal, or a key could be written that the next read refuses.
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxHiveBytes = 256u << 20;
// The two hive numbers index kHiveFiles, so their values and the order of the file names belong
// together.
constexpr int kMachine = 0;
constexpr int kUser = 1;
const char* const kHiveFiles[] = {"HKEY_LOCAL_MACHINE.reg", "HKEY_CURRENT_USER.reg"};

// The data holds the raw bytes as the caller passed them, including any terminating zero. An empty
// name is the key's default value.
struct Value {
    std::string name;
    DWORD type;
    std::string data;
};

// A node owns its subkeys through the map. The map orders them by folded name, which is also the
// order of enumeration and of the file, while values keep the order in which they were added.
struct Key {
    std::string name;
    std::map<std::string, std::unique_ptr<Key>> sub; // folded name -> key
    std::vector<Value> values;

    Key* Find(std::string_view n) const
    {
        auto it = sub.find(FoldCase(n));
        return it == sub.end() ? nullptr : it->second.get();
    }
    // Returns the existing subkey when the folded name is already there, and that key keeps its
    // first spelling: creating "SOFTWARE" after "Software" changes nothing.
    Key* Create(std::string_view n)
    {
        auto& slot = sub[FoldCase(n)];
        if (!slot) {
            slot = std::make_unique<Key>();
            slot->name = std::string(n);
        }
        return slot.get();
    }
    // Linear search without regard to case. The pointer goes into the vector, so it must not be
    // used after a value has been added or erased.
    Value* FindValue(std::string_view n)
    {
        for (auto& v : values)
            if (detail::EqualNoCase(v.name, n)) return &v;
        return nullptr;
    }
};

// Keys are destroyed without recursion, so that no depth of tree can exhaust the stack.
void Dispose(std::unique_ptr<Key> root)
{
    // Children are moved into this list before their parent dies, so each destructor finds only
    // null pointers in its map and never descends.
    std::vector<std::unique_ptr<Key>> pending;
    pending.push_back(std::move(root));
    while (!pending.empty()) {
        std::unique_ptr<Key> k = std::move(pending.back());
        pending.pop_back();
        if (!k) continue;
        for (auto& [n, child] : k->sub)
            pending.push_back(std::move(child));
    }
}

// Covers the root of a shared tree only. Subkeys sit in plain unique_ptrs, so code that removes a
// subtree has to call Dispose itself, as the delete functions do.
struct KeyDeleter {
    void operator()(Key* k) const { Dispose(std::unique_ptr<Key>(k)); }
};
using Tree = std::shared_ptr<Key>;
Tree MakeTree()
{
    return Tree(new Key(), KeyDeleter());
}

// ---- text form of a hive ----
//   ZarvoDcs registry 1
//   [SOFTWARE\Classes\ZXls.XlsObj]        key path; bytes < 0x20, 0x7F, "%", "]" as %HH
//   @=sz:"XlsObj Class"                   default value
//   "ThreadingModel"=sz:"Both"            REG_SZ / REG_EXPAND_SZ with one terminating zero
//   "Count"=dword:0000002a                REG_DWORD of four bytes
//   "Blob"=hex(3):01,02,ff                any other type or length
// In quoted texts: \\, \" and \xHH for bytes < 0x20 and 0x7F.

const char kHex[] = "0123456789abcdef";

// Line breaks have to be escaped because ParseHive cuts the text into lines before it looks at
// quotes. A line feed becomes \x0a, and C:\dir becomes C:\\dir. The loop variable is unsigned so
// that bytes from 0x80 up do not compare as less than 0x20; they are written unchanged.
void AppendQuoted(std::string& out, std::string_view s)
{
    out += '"';
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Escapes one path component. A backslash inside it must not appear raw, since raw backslashes
// separate the components; "a]b" comes out as a%5Db.
void AppendKeyName(std::string& out, std::string_view s)
{
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == '%' || c == ']' || c == '\\') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Accepts both cases although the writer uses lower case; -1 marks any other character.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses a quoted text at s[pos] (pos at the opening quote); false when malformed.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out)
{
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < s.size()) {
        char c = s[pos++];
        // On success pos is left just after the closing quote, where ParseValueLine expects the
        // equals sign. On failure pos and out may already have moved, so the caller must drop
        // both.
        if (c == '"') return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= s.size()) return false;
        char e = s[pos++];
        if (e == 'x') {
            if (pos + 2 > s.size()) return false;
            int hi = HexDigit(s[pos]), lo = HexDigit(s[pos + 1]);
            if (hi < 0 || lo < 0) return false;
            // For \x41 the digits give 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hi * 16 + lo);
            pos += 2;
        } else {
            // Any other escaped character stands for itself, which covers the backslash and the
            // quote.
            out += e;
        }
    }
    return false;
}

// Undoes AppendKeyName for a single component, so the path must be split at backslashes first. %5D
// gives 5 * 16 + 13 = 93, the closing bracket; a percent sign without two hex digits after it
// stays as it is.
std::string DecodeKeyName(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Writes a header for every key, even one without values, because an empty key exists in the file
// only through its header. The root comes out as an empty pair of brackets. The path on the stack
// is already escaped text, so only the child's own name is escaped when it is appended.
void SerializeKey(std::string& out, const Key& root)
{
    // Depth-first without recursion: (key, path text) pairs.
    std::vector<std::pair<const Key*, std::string>> stack;
    stack.emplace_back(&root, std::string());
    while (!stack.empty()) {
        // This copies the pair, which is needed because pop_back destroys the stack entry on the
        // next line.
        auto [k, path] = stack.back();
        stack.pop_back();
        out += '[';
        out += path;
        out += "]\n";
        for (const auto& v : k->values) {
            if (v.name.empty())
                out += '@';
            else
                AppendQuoted(out, v.name);
            out += '=';
            // The quoted form fits only data whose single zero byte is the last one, since
            // ParseValueLine puts exactly one zero back. Data without a final zero, with an inner
            // zero or of no length at all goes to the hex form, which keeps the exact bytes.
            bool text = (v.type == REG_SZ || v.type == REG_EXPAND_SZ) && !v.data.empty() && v.data.back() == '\0' &&
                        v.data.find('\0') == v.data.size() - 1;
            if (text) {
                out += v.type == REG_SZ ? "sz:" : "expand_sz:";
                AppendQuoted(out, std::string_view(v.data).substr(0, v.data.size() - 1));
            } else if (v.type == REG_DWORD && v.data.size() == 4) {
                DWORD d;
                // The number is taken from the bytes in host order, and ParseValueLine stores it
                // back the same way. On a little-endian machine the bytes 2a 00 00 00 are written
                // as 0000002a.
                std::memcpy(&d, v.data.data(), 4);
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", d);
                out += buf;
            } else {
                char buf[24];
                // The longest result is 16 characters, with a ten-digit type, plus the final zero,
                // so it fits the buffer.
                std::snprintf(buf, sizeof buf, "hex(%u):", v.type);
                out += buf;
                for (size_t i = 0; i < v.data.size(); ++i) {
                    if (i) out += ',';
                    unsigned char c = static_cast<unsigned char>(v.data[i]);
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                }
            }
            out += '\n';
        }
        // Push in reverse so that children come out in name order.
        for (auto it = k->sub.rbegin(); it != k->sub.rend(); ++it) {
            std::string child = path;
            if (!child.empty()) child += '\\';
            AppendKeyName(child, it->second->name);
            stack.emplace_back(it->second.get(), std::move(child));
        }
    }
}

std::string Serialize(const Key& root)
{
    std::string out = "ZarvoDcs registry 1\n";
    SerializeKey(out, root);
    return out;
}

// Splits a line into name, kind and data and fills v. The line must not be empty, since its first
// character is read unchecked; ParseHive skips empty lines before calling. When the result is
// false, v may be half filled and has to be thrown away.
bool ParseValueLine(std::string_view line, Value& v)
{
    size_t pos = 0;
    if (line[0] == '@') {
        v.name.clear();
        pos = 1;
    } else if (!ParseQuoted(line, pos, v.name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != '=') return false;
    std::string_view rest = line.substr(pos + 1);
    // The first colon after the equals sign ends the kind. Colons in the name or in the text do no
    // harm, because the name has already been consumed and the kind comes before the text.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view kind = rest.substr(0, colon);
    std::string_view data = rest.substr(colon + 1);
    if (kind == "sz" || kind == "expand_sz") {
        size_t p = 0;
        if (!ParseQuoted(data, p, v.data)) return false;
        v.data += '\0';
        v.type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
        return true;
    }
    if (kind == "dword") {
        // Exactly eight digits are required, so the 32-bit number can neither overflow nor be cut
        // short.
        if (data.size() != 8) return false;
        DWORD d = 0;
        for (char c : data) {
            int h = HexDigit(c);
            if (h < 0) return false;
            d = d * 16 + static_cast<DWORD>(h);
        }
        v.type = REG_DWORD;
        v.data.assign(reinterpret_cast<const char*>(&d), 4);
        return true;
    }
    // More than five characters means at least one digit between the brackets.
    if (kind.size() > 5 && kind.substr(0, 4) == "hex(" && kind.back() == ')') {
        DWORD type = 0;
        for (char c : kind.substr(4, kind.size() - 5)) {
            if (c < '0' || c > '9' || type > 0x0FFFFFFF) return false;
            type = type * 10 + static_cast<DWORD>(c - '0');
        }
        v.type = type;
        v.data.clear();
        for (size_t i = 0; i < data.size();) {
            // Each round takes two digits and then a comma if anything follows. Empty data skips
            // the loop and gives a value of length zero, the counterpart of what the writer
            // produces for one.
            if (i + 2 > data.size()) return false;
            int hi = HexDigit(data[i]), lo = HexDigit(data[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v.data += static_cast<char>(hi * 16 + lo);
            i += 2;
            if (i < data.size()) {
                if (data[i] != ',') return false;
                ++i;
            }
        }
        return true;
    }
    return false;
}

// Reads a hive's text; malformed lines are skipped.
Tree ParseHive(std::string_view text)
{
    Tree root = MakeTree();
    // Values that come before the first key header belong to the root.
    Key* cur = root.get();
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = text.substr(i, j - i);
        i = j + 1;
        // Nothing is lost by dropping this carriage return, because one inside a name or a text is
        // written as an escape.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] == '[' && line.back() == ']') {
            std::string_view path = line.substr(1, line.size() - 2);
            std::vector<std::string> names;
            size_t p = 0;
            bool ok = true;
            while (p <= path.size() && ok) {
                size_t q = path.find('\\', p);
                if (q == std::string_view::npos) q = path.size();
                // Empty components are skipped, so doubled, leading or trailing backslashes do not
                // make nameless keys. A path with no names selects the root.
                if (q > p) {
                    names.push_back(DecodeKeyName(path.substr(p, q - p)));
                    // A key name is never empty and holds no NUL or backslash: such a name could
                    // not be opened again and would stand for its own parent.
                    const std::string& n = names.back();
                    ok = !n.empty() && n.find('\0') == std::string::npos && n.find('\\') == std::string::npos &&
                         n.size() <= kMaxKeyName && names.size() <= kMaxDepth;
                }
                p = q + 1;
            }
            if (!ok) {
                cur = nullptr; // values of a refused key are dropped with it
                continue;
            }
            cur = root.get();
            // Missing parents are created on the way, and a header that appears twice leads to the
            // same key, so both groups of values are merged.
            for (const auto& n : names)
                cur = cur->Create(n);
        } else if ((line[0] == '"' || line[0] == '@') && cur) {
            Value v;
            if (!ParseValueLine(line, v)) continue;
            // When a name occurs twice in a key the later line wins, but the value keeps the
            // position of the first.
            if (Value* existing = cur->FindValue(v.name))
                *existing = std::move(v);
            else
                cur->values.push_back(std::move(v));
        }
    }
    return root;
}

// ---- hives on disk ----

std::mutex g_lock; // serialises all registry calls of the process

// The parse of one hive file and the stamp of the file it was read from. The tree is shared with
// the calls reading it, so it must never be edited in place.
struct HiveCache {
    detail::FileStamp stamp;
    Tree tree;
};

// Guarded by g_lock. The key is the full file path, so a changed registry directory does not bring
// up trees from the former one.
std::unordered_map<std::string, HiveCache>& Cache()
{
    static std::unordered_map<std::string, HiveCache> cache;
    return cache;
}

std::string HivePath(int hive)
{
    return RegistryDirectory() + "/" + kHiveFiles[hive];
}

// The current tree of a hive (empty when its file does not exist or cannot be read).
Tree LoadLocked(int hive)
{
    std::string path = HivePath(hive);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return MakeTree();
    detail::FileStamp stamp = detail::StampOf(st);
    auto it = Cache().find(path);
    if (it != Cache().end() && it->second.stamp == stamp) return it->second.tree;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return MakeTree();
    std::string text;
    // The stamp stored with the tree comes from the opened descriptor and not from the earlier
    // stat. If the file is replaced between the two calls, the stamp still describes the file
    // whose content was parsed.
    struct stat held;
    bool ok = fstat(fd, &held) == 0 && detail::ReadAll(fd, text, kMaxHiveBytes);
    close(fd);
    // A failed read is not cached, so the next call tries the file again.
    if (!ok) return MakeTree();
    Tree tree = ParseHive(text);
    Cache()[path] = HiveCache{detail::StampOf(held), tree};
    return tree;
}

// The place a call refers to, filled in by Resolve. The defaults stand for the root of the machine
// hive.
struct Target {
    int hive = kMachine;
    std::vector<std::string> path;
    size_t virtualDepth = 0;
};

// The key at the path, or null. A missing part of the virtual prefix counts as an empty key.
const Key* Walk(const Key& root, const Target& t)
{
    static const Key empty;
    const Key* k = &root;
    for (size_t i = 0; i < t.path.size(); ++i) {
        const Key* next = k->Find(t.path[i]);
        // Only a path that lies wholly inside the prefix counts as empty. With a depth of 2,
        // SOFTWARE\Classes is found even in an empty hive, but SOFTWARE\Classes\X, with three
        // names, is missing. The empty key is one shared constant, so a result of Walk must not be
        // modified.
        if (!next) return t.path.size() <= t.virtualDepth ? &empty : nullptr;
        k = next;
    }
    return k;
}

Key* WalkCreate(Key& root, const Target& t)
{
    Key* k = &root;
    for (const auto& n : t.path)
        k = k->Create(n);
    return k;
}

// The lookup for edits. It cannot hand out the shared empty key as Walk does, so a missing prefix
// is created in the tree instead, which lets a value be set directly on the classes root. Keys
// created here reach the file only if the caller also reports a change.
Key* WalkExisting(Key& root, const Target& t)
{
    Key* k = &root;
    for (size_t i = 0; i < t.path.size(); ++i) {
        Key* next = k->Find(t.path[i]);
        if (!next) {
            if (i < t.virtualDepth) return WalkCreate(root, t);
            return nullptr;
        }
        k = next;
    }
    return k;
}

// A locked change of a hive: edit gets the freshly read tree and returns a status; the file
// is rewritten when edit reports a change.
LSTATUS ChangeLocked(int hive, const std::function<LSTATUS(Key&, bool&)>& edit)
{
    std::string dir = RegistryDirectory();
    if (!detail::MakeDirectories(dir, 0700)) return static_cast<LSTATUS>(ERROR_CANTWRITE);
    std::string path = HivePath(hive);
    detail::LockedFile locked;
    if (!locked.Open(path, true)) return static_cast<LSTATUS>(ERROR_CANTWRITE);
    std::string text;
    if (!detail::ReadAll(locked.Fd(), text, kMaxHiveBytes)) return static_cast<LSTATUS>(ERROR_CANTREAD);
    Tree tree = ParseHive(text);
    bool changed = false;
    LSTATUS st = edit(*tree, changed);
    // An edit that fails or finds nothing to do leaves the flag false; the file and the cached
    // parse then stay as they are.
    if (changed) {
        if (!detail::ReplaceFileContent(path, Serialize(*tree), &locked.Stat()))
            return static_cast<LSTATUS>(ERROR_CANTWRITE);
        Cache().erase(path);
    }
    return st;
}

// Appends to the path already in out, so the depth limit applies to handle path and subkey
// together. A null or empty subkey adds nothing and means the key itself; extra backslashes are
// ignored.
bool SplitSubKey(LPCSTR sub, std::vector<std::string>& out)
{
    if (!sub) return true;
    std::string_view s(sub);
    size_t p = 0;
    while (p <= s.size()) {
        size_t q = s.find('\\', p);
        if (q == std::string_view::npos) q = s.size();
        if (q > p) {
            if (q - p > kMaxKeyName) return false;
            out.emplace_back(s.substr(p, q - p));
        }
        p = q + 1;
    }
    return out.size() <= kMaxDepth;
}

// The target of hKey plus subKey; false for a bad handle or name.
LSTATUS Resolve(HKEY hKey, LPCSTR subKey, Target& t)
{
    auto raw = reinterpret_cast<std::uintptr_t>(hKey);
    // The classes root is a view into the machine hive, so a key created below it is also found
    // under SOFTWARE\Classes of the local machine.
    if (raw == 0x80000000u) {
        t.hive = kMachine;
        t.path = {"SOFTWARE", "Classes"};
        t.virtualDepth = 2;
    } else if (raw == 0x80000001u) {
        t.hive = kUser;
    } else if (raw == 0x80000002u) {
        t.hive = kMachine;
    } else if (raw >= 0x80000000u && raw <= 0x800000FFu) {
        // This test must come before the one for ordinary handles: predefined handles are plain
        // numbers, and following one as a pointer would crash.
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE); // HKEY_USERS and the others are not kept
    } else if (hKey) {
        t.hive = hKey->hive;
        t.path = hKey->path;
        t.virtualDepth = hKey->virtualDepth;
    } else {
        return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    }
    if (!SplitSubKey(subKey, t.path)) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

// Covers the whole predefined range, including the roots Resolve refuses, because none of them was
// allocated here and none may be deleted.
bool IsRootHandle(HKEY h)
{
    auto raw = reinterpret_cast<std::uintptr_t>(h);
    return raw >= 0x80000000u && raw <= 0x800000FFu;
}

// The caller owns the handle until it passes it to RegCloseKey.
HKEY NewHandle(const Target& t)
{
    return new HKEY__{t.hive, t.path, t.virtualDepth};
}

// Copies data with the RegQueryValueEx rules.
LSTATUS CopyData(const Value& v, DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    // The type is reported even when the call then fails for its buffer. Without a buffer only the
    // size is returned, and a buffer that is too small is left untouched while the needed size is
    // stored.
    if (lpType) *lpType = v.type;
    if (lpData && !lpcbData) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    if (!lpcbData) return static_cast<LSTATUS>(ERROR_SUCCESS);
    DWORD size = static_cast<DWORD>(v.data.size());
    if (!lpData) {
        *lpcbData = size;
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    std::memcpy(lpData, v.data.data(), size);
    *lpcbData = size;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS CopyName(const std::string& name, LPSTR buf, DWORD* cch)
{
    if (!buf || !cch) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    // The buffer needs room for the final zero, but the length returned does not count it: "Count"
    // needs 6 characters and reports 5. When it does not fit, the caller's length is left
    // unchanged.
    if (*cch <= name.size()) return static_cast<LSTATUS>(ERROR_MORE_DATA);
    std::memcpy(buf, name.c_str(), name.size() + 1);
    *cch = static_cast<DWORD>(name.size());
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

// Keys carry no time of their own, so the time of the hive file stands for each key in it; a
// missing file gives zero.
FILETIME HiveTime(int hive)
{
    struct stat st;
    if (stat(HivePath(hive).c_str(), &st) != 0) return FILETIME{0, 0};
    return FileTimeFromTimespec(st.st_mtim);
}

} // namespace

std::string RegistryDirectory()
{
    // The environment is asked on each call, and an empty variable counts as unset.
    if (auto d = GetEnv("DCS_REGISTRY_DIR"); d && !d->empty()) return *d;
    return DataDirectory() + "/registry";
}

} // namespace dcs::win

using namespace dcs::win;

// The access rights and options are ignored. The result is set to null before anything can fail,
// so the caller never keeps a stale handle after an error.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
    if (!phkResult) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    Target t;
    if (LSTATUS st = Resolve(hKey, lpSubKey, t)) return st;
    std::lock_guard<std::mutex> lock(g_lock);
    Tree tree = LoadLocked(t.hive);
    if (!Walk(*tree, t)) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    *phkResult = NewHandle(t);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM, void*, PHKEY phkResult,
                        DWORD* lpdwDisposition)
{
    if (!phkResult) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    Target t;
    if (LSTATUS st = Resolve(hKey, lpSubKey, t)) return st;
    std::lock_guard<std::mutex> lock(g_lock);
    bool existed = false;
    LSTATUS st = ChangeLocked(t.hive, [&](Key& root, bool& changed) {
        // Test and creation happen under the same file lock, so two processes creating one key
        // cannot both be told that it is new. The classes root itself counts as existing even when
        // its keys are not in the file.
        existed = Walk(root, t) != nullptr;
        if (!existed) {
            WalkCreate(root, t);
            changed = true;
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    if (st != static_cast<LSTATUS>(ERROR_SUCCESS)) return st;
    if (lpdwDisposition) *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *phkResult = NewHandle(t);
    return st;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    if (!hKey) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    // An ordinary handle is freed here and must not be used again.
    if (!IsRootHandle(hKey)) delete hKey;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    Target t;
    if (LSTATUS st = Resolve(hKey, nullptr, t)) return st;
    std::lock_guard<std::mutex> lock(g_lock);
    Tree tree = LoadLocked(t.hive);
    const Key* k = Walk(*tree, t);
    // The handle was valid when it was opened, so a missing key means it has been deleted since.
    // If a key is created again at the same path, the handle works once more.
    if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    // The cast is needed only because FindValue is not const. The tree may be the cached one, so
    // the value must only be read.
    Value* v = const_cast<Key*>(k)->FindValue(lpValueName ? lpValueName : "");
    if (!v) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    return CopyData(*v, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (!lpData && cbData) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    Target t;
    if (LSTATUS st = Resolve(hKey, nullptr, t)) return st;
    std::string name = lpValueName ? lpValueName : "";
    std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
    std::lock_guard<std::mutex> lock(g_lock);
    return ChangeLocked(t.hive, [&](Key& root, bool& changed) {
        Key* k = WalkExisting(root, t);
        if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        if (Value* v = k->FindValue(name)) {
            // Setting the same type and bytes again writes nothing. For a differing value only
            // type and data are replaced; the name keeps its stored spelling.
            if (v->type == dwType && v->data == data) return static_cast<LSTATUS>(ERROR_SUCCESS);
            v->type = dwType;
            v->data = data;
        } else {
            k->values.push_back(Value{name, dwType, data});
        }
        changed = true;
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, DWORD* lpcchValueName, DWORD*, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData)
{
    Target t;
    if (LSTATUS st = Resolve(hKey, nullptr, t)) return st;
    std::lock_guard<std::mutex> lock(g_lock);
    Tree tree = LoadLocked(t.hive);
    const Key* k = Walk(*tree, t);
    if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    // The index counts values in stored order, so deleting a value moves the later ones down by
    // one. A loop that deletes while counting up would skip entries.
    if (dwIndex >= k->values.size()) return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    const Value& v = k->values[dwIndex];
    // The name is copied before the data is checked. If the data buffer then proves too small, the
    // name length has already been overwritten and must be set again before a retry.
    if (LSTATUS st = CopyName(v.name, lpValueName, lpcchValueName)) return st;
    return CopyData(v, lpType, lpData, lpcbData);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD* lpcchName, DWORD*, LPSTR lpClass,
                      DWORD* lpcchClass, void* lpftLastWriteTime)
{
    Target t;
    if (LSTATUS st = Resolve(hKey, nullptr, t)) return st;
    std::lock_guard<std::mutex> lock(g_lock);
    Tree tree = LoadLocked(t.hive);
    const Key* k = Walk(*tree, t);
    if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    if (dwIndex >= k->sub.size()) return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    auto it = k->sub.begin();
    // Map iterators move one step at a time, so listing a key with n subkeys takes about n * n / 2
    // steps.
    std::advance(it, dwIndex);
    if (LSTATUS st = CopyName(it->second->name, lpName, lpcchName)) return st;
    if (lpClass && lpcchClass && *lpcchClass > 0) {
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime) *static_cast<FILETIME*>(lpftLastWriteTime) = HiveTime(t.hive);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, DWORD* lpcchClass, DWORD*, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues, DWORD* lpcbMaxValueNameLen,
                         DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime)
{
    Target t;
    if (LSTATUS st = Resolve(hKey, nullptr, t)) return st;
    std::lock_guard<std::mutex> lock(g_lock);
    Tree tree = LoadLocked(t.hive);
    const Key* k = Walk(*tree, t);
    if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
    // The longest lengths leave out the final zero of names, so a caller has to add one character
    // when sizing a name buffer for the enumeration calls.
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const auto& [n, child] : k->sub)
        maxSub = std::max(maxSub, static_cast<DWORD>(child->name.size()));
    for (const auto& v : k->values) {
        maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
        maxData = std::max(maxData, static_cast<DWORD>(v.data.size()));
    }
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(k->sub.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(k->values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = HiveTime(t.hive);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    Target t;
    if (LSTATUS st = Resolve(hKey, nullptr, t)) return st;
    std::string name = lpValueName ? lpValueName : "";
    std::lock_guard<std::mutex> lock(g_lock);
    return ChangeLocked(t.hive, [&](Key& root, bool& changed) {
        Key* k = WalkExisting(root, t);
        if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        for (auto it = k->values.begin(); it != k->values.end(); ++it)
            if (detail::EqualNoCase(it->name, name)) {
                k->values.erase(it);
                changed = true;
                return static_cast<LSTATUS>(ERROR_SUCCESS);
            }
        // The flag is still false here, so asking for a value that does not exist does not rewrite
        // the file.
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    });
}

namespace
{
// Removes the key at t (with its subtree); t must name a key below a root.
LSTATUS DeleteKeyAt(const Target& t)
{
    // Refuses the hive roots, where both numbers are 0, and the classes root, where both are 2. It
    // also guarantees that the path has a last name to take off below.
    if (t.path.size() <= t.virtualDepth) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(g_lock);
    return ChangeLocked(t.hive, [&](Key& root, bool& changed) {
        Target parent = t;
        parent.path.pop_back();
        Key* p = WalkExisting(root, parent);
        if (!p) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        auto it = p->sub.find(FoldCase(t.path.back()));
        if (it == p->sub.end()) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        // The subtree is taken out of the map before the entry is erased, so that Dispose frees it
        // without recursion.
        std::unique_ptr<Key> gone = std::move(it->second);
        p->sub.erase(it);
        Dispose(std::move(gone));
        changed = true;
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}
} // namespace

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    // Null is refused, but an empty string passes and names the handle's own key.
    if (!lpSubKey) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    Target t;
    if (LSTATUS st = Resolve(hKey, lpSubKey, t)) return st;
    return DeleteKeyAt(t);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    Target t;
    if (LSTATUS st = Resolve(hKey, lpSubKey, t)) return st;
    // This has to return before the lock below is taken: DeleteKeyAt locks g_lock itself, and a
    // std::mutex must not be locked twice by one thread.
    if (lpSubKey && *lpSubKey) return DeleteKeyAt(t);
    // No subkey: the key stays, its values and subkeys go.
    std::lock_guard<std::mutex> lock(g_lock);
    return ChangeLocked(t.hive, [&](Key& root, bool& changed) {
        Key* k = WalkExisting(root, t);
        if (!k) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        // Worked out before the clearing, so an already empty key causes no write.
        changed = !k->sub.empty() || !k->values.empty();
        for (auto& [n, child] : k->sub)
            Dispose(std::move(child));
        k->sub.clear();
        k->values.clear();
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

// Asks for the size first and then for the data. Each call takes the lock by itself, so a value
// that grows in between makes the second one fail and the result is false. On false the caller's
// string is untouched, which also happens for types other than the two text types.
bool RegReadString(HKEY root, const std::string& subKey, const std::string& valueName, std::string& value)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, subKey.c_str(), 0, KEY_READ, &k) != static_cast<LSTATUS>(ERROR_SUCCESS)) return false;
    DWORD type = 0, size = 0;
    bool ok = false;
    if (RegQueryValueExA(k, valueName.c_str(), nullptr, &type, nullptr, &size) == static_cast<LSTATUS>(ERROR_SUCCESS) &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::string data(size, '\0');
        if (RegQueryValueExA(k, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            static_cast<LSTATUS>(ERROR_SUCCESS)) {
            // The second call stores the real size, which may be smaller than the first. The
            // terminating zeros are then removed, since they are part of the stored bytes.
            data.resize(size);
            while (!data.empty() && data.back() == '\0')
                data.pop_back();
            value = data;
            ok = true;
        }
    }
    RegCloseKey(k);
    return ok;
}

// Creating the key and setting the value are two separate changes of the file, so a failure of the
// second can leave a new key without the value.
bool RegWriteString(HKEY root, const std::string& subKey, const std::string& valueName, const std::string& value)
{
    HKEY k = nullptr;
    if (RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &k, nullptr) !=
        static_cast<LSTATUS>(ERROR_SUCCESS))
        return false;
    LSTATUS st = RegSetValueExA(k, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>(value.size() + 1));
    RegCloseKey(k);
    return st == static_cast<LSTATUS>(ERROR_SUCCESS);
}
