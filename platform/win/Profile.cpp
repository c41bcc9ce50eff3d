/*
 * Reads and edits INI files behind the Win32 profile calls. Readers share parses from a cache
 * under one mutex; inotify events, or else the file's stamp, tell when a parse is out of date.
 * Writers bypass the cache: they lock the file, load it as raw lines, edit and write them, then
 * mark cached parses of it as untrusted. Both sides classify lines with the same code, so they
 * agree on what a section or key is. The Win32 functions at the end turn null arguments into
 * listing, deleting or flushing.
 */
#include "platform/win/Profile.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/FileSeam.h"
#include "platform/win/FileSupport.h"
#include "platform/win/Paths.h"

#include "platform/base/Text.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace dcs::win
{
namespace
{

using detail::FoldCase;

constexpr size_t kMaxProfileBytes = 64u << 20; // a larger file is not a profile file
// When a new name arrives at this limit, Load empties the whole cache; there is no order of age to
// keep up.
constexpr size_t kMaxCachedFiles = 256;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Blanks as Windows trims them around keys and values: space, tab, vertical tab, form feed.
using dcs::base::Trim;
using dcs::base::TrimRight;

// Removes one pair of equal quotes, single or double. A value with different marks at its ends, or
// a lone quote character, stays as it is. Applied when a single value is read, not in the parse,
// so section listings still show the quotes.
std::string_view Unquote(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// ---- file encoding ----

constexpr std::string_view kUtf16Bom = "\xFF\xFE";

// The text of a profile file's bytes: a file that starts with the UTF-16LE byte order mark is
// read as UTF-16 and handed on in the ANSI code page (*utf16 set); any other file as it is.
std::string DecodeProfile(std::string_view data, bool* utf16)
{
    const bool wide = data.size() >= 2 && data.substr(0, 2) == kUtf16Bom;
    if (utf16) *utf16 = wide;
    if (!wide) return std::string(data);
    // The byte order mark is left out of the count, and an odd last byte is dropped: 7 bytes give
    // (7 - 2) / 2 = 2 units. Each unit is put together low byte first, whatever the byte order of
    // the machine.
    std::u16string text((data.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 + 2 * i]) |
                                        static_cast<unsigned char>(data[3 + 2 * i]) << 8);
    return WideToAnsi(text);
}

// The bytes of a profile file's text: UTF-16LE with its byte order mark when the file was one.
std::string EncodeProfile(const std::string& text, bool utf16)
{
    if (!utf16) return text;
    const std::u16string wide = AnsiToWide(text);
    std::string out(kUtf16Bom);
    out.reserve(2 + 2 * wide.size());
    for (char16_t c : wide) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// ---- one line ----

enum class LineKind { Blank, Comment, Header, Entry };

struct LineInfo {
    LineKind kind = LineKind::Blank;
    std::string_view name;  // section name (Header) or key (Entry), trimmed
    std::string_view value; // Entry: trimmed value
    bool hasValue = false;  // Entry: the line holds "="
};

// Sorts one line by its first character after trimming. The name and value are views into text, so
// they live only as long as it does. A semicolon starts a comment only at the start of the line:
// "a=1 ; x" has the value "1 ; x".
LineInfo Classify(std::string_view text)
{
    LineInfo info;
    std::string_view t = Trim(text);
    if (t.empty()) return info;
    if (t[0] == '[') {
        info.kind = LineKind::Header;
        std::string_view inner = t.substr(1);
        size_t close = inner.find(']');
        // Text after the bracket is ignored, and a header without a closing bracket still counts:
        // "[ Main ] x" and "[Main" both name the section Main.
        if (close != std::string_view::npos) inner = inner.substr(0, close);
        info.name = Trim(inner);
        return info;
    }
    if (t[0] == ';') {
        info.kind = LineKind::Comment;
        return info;
    }
    info.kind = LineKind::Entry;
    // The first "=" splits, so "a=b=c" is the key a with the value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
        info.name = t;
    } else {
        info.name = Trim(t.substr(0, eq));
        info.value = Trim(t.substr(eq + 1));
        info.hasValue = true;
    }
    return info;
}

// Calls fn(text, eol) for every line of data; the byte order mark of the first line is dropped.
template <class Fn> void ForEachLine(std::string_view data, Fn fn)
{
    if (data.size() >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.remove_prefix(3);
    size_t i = 0;
    while (i < data.size()) {
        size_t j = i;
        while (j < data.size() && data[j] != '\n' && data[j] != '\r')
            ++j;
        std::string_view text = data.substr(i, j - i);
        std::string_view eol;
        if (j < data.size()) {
            size_t len = (data[j] == '\r' && j + 1 < data.size() && data[j + 1] == '\n') ? 2 : 1;
            eol = data.substr(j, len);
            j += len;
        }
        fn(text, eol);
        i = j;
    }
}

// ---- the parse used by readers ----

struct Entry {
    std::string key;
    std::string value;
    bool hasValue;
};

// entries keeps each key line in file order, duplicates included, for listings; index serves
// lookups by name and points to the first of equal keys.
struct Section {
    std::string name;
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> index; // folded key -> first entry
};

struct Parsed {
    std::vector<Section> sections;
    std::unordered_map<std::string, size_t> index; // folded name -> first section
};

// Built once and shared as const afterwards, so readers may use it without the cache lock. Entries
// before the first header belong to no section and are left out.
std::shared_ptr<Parsed> Parse(std::string_view data)
{
    auto p = std::make_shared<Parsed>();
    Section* cur = nullptr;
    ForEachLine(data, [&](std::string_view text, std::string_view) {
        LineInfo li = Classify(text);
        if (li.kind == LineKind::Header) {
            p->sections.push_back(Section{std::string(li.name), {}, {}});
            // emplace does not overwrite, so the first section of a name wins lookups. A later one
            // keeps its own entries and still shows up in the list of section names.
            p->index.emplace(FoldCase(li.name), p->sections.size() - 1);
            // push_back may move the sections, which makes the old pointer invalid; it is taken
            // anew after each one.
            cur = &p->sections.back();
        } else if (li.kind == LineKind::Entry && cur) {
            cur->entries.push_back(Entry{std::string(li.name), std::string(li.value), li.hasValue});
            cur->index.emplace(FoldCase(li.name), cur->entries.size() - 1);
        }
    });
    return p;
}

// The result points into p, so the caller must hold the parse for as long as it uses the section.
// The name is trimmed and folded in the same way as the index keys, or it would not match.
const Section* FindSection(const Parsed& p, std::string_view name)
{
    auto it = p.index.find(FoldCase(Trim(name)));
    return it == p.index.end() ? nullptr : &p.sections[it->second];
}

const Entry* FindEntry(const Section& s, std::string_view key)
{
    auto it = s.index.find(FoldCase(Trim(key)));
    return it == s.index.end() ? nullptr : &s.entries[it->second];
}

// ---- read cache ----
//
// A parse is kept per requested name (with the drive root it mapped to). A cached parse is
// trusted without touching the file system as long as inotify reports no change that could
// affect it: watches sit on the file's folder (changes of the file, other names of it) and on
// every folder above (creation, removal or renaming of the next path component). After any such
// event, or where no watch can be set, the file is checked by its stamp (inode, size, times) and
// parsed again only when that changed.

struct Dependency {
    int wd;
    std::string name; // the component below the watched folder
};

// trusted implies that parsed is set: Load turns it on only together with a parse. A slot left
// behind by a failed open or read stays untrusted, so the next request tries again.
struct CacheSlot {
    std::string native;
    detail::FileStamp stamp;
    std::shared_ptr<const Parsed> parsed;
    std::vector<Dependency> deps;
    bool trusted = false; // no relevant change since the last check
};

// IN_ONLYDIR is a flag for adding the watch, not an event: it makes the call fail if the path is
// not a folder.
constexpr uint32_t kStructureEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kContentEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

// Owns the one inotify descriptor and the maps between folders and watch numbers. It has no lock
// of its own; it is used with g_cacheLock held.
class Watcher
{
  public:
    ~Watcher()
    {
        if (fd_ >= 0) close(fd_);
    }

    // Watches every folder of an absolute native path; false when that is not possible.
    bool Arm(const std::string& native, std::vector<Dependency>& deps)
    {
        deps.clear();
        if (native.empty() || native[0] != '/' || !Ready()) return false;
        // Only a plain path is watched: behind a symbolic link the folders that matter are others.
        struct stat lst;
        char real[PATH_MAX];
        if (lstat(native.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode) || !realpath(native.c_str(), real) ||
            native != real)
            return false;
        // Walks down from the root. For "/srv/app/a.ini" it watches "/" for srv, "/srv" for app
        // and "/srv/app" for a.ini; only the last folder also gets the content events. A failure
        // part way leaves deps incomplete, so they count only when the result is true.
        size_t slash = 0;
        while (true) {
            size_t next = native.find('/', slash + 1);
            std::string dir = slash == 0 ? std::string("/") : native.substr(0, slash);
            std::string name =
                native.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
            if (name.empty() || name == "." || name == "..") return false;
            bool leaf = next == std::string::npos;
            int wd = Watch(dir, leaf ? kStructureEvents | kContentEvents : kStructureEvents);
            if (wd < 0) return false;
            deps.push_back(Dependency{wd, name});
            if (leaf) return true;
            slash = next;
        }
    }

    // Reads the pending events; fn(wd, name, everything) for each.
    template <class Fn> void Drain(Fn fn)
    {
        if (fd_ < 0) return;
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            // The descriptor does not block, so read fails once the queue is empty, and that ends
            // the loop.
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
                // The name field is padded with null bytes and len counts the padding, so the name
                // is read up to its first null. Events about the watched folder itself carry no
                // name.
                std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
                // After a queue overflow events are lost and nobody can tell which, so every
                // cached parse has to be checked again.
                bool everything = ev->mask & IN_Q_OVERFLOW;
                bool self = ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT);
                fn(ev->wd, name, everything, self);
                // IN_IGNORED means that the kernel has removed the watch. The entry must go, or
                // Watch would hand out a dead number for this folder.
                if (ev->mask & IN_IGNORED) Unwatch(ev->wd);
                off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            }
        }
    }

  private:
    bool Ready()
    {
        // -1 means not tried yet and -2 tried and failed, so a failed setup is not repeated on
        // each read.
        if (fd_ == -1) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) fd_ = -2; // not available: every read checks the stamp
        return fd_ >= 0;
    }

    int Watch(const std::string& dir, uint32_t mask)
    {
        auto it = byDir_.find(dir);
        if (it != byDir_.end() && (masks_[it->second] & mask) == mask) return it->second;
        // IN_MASK_ADD extends the watch. Without it, a folder watched for its files would lose the
        // content events when it is watched again as a parent folder.
        int wd = inotify_add_watch(fd_, dir.c_str(), mask | IN_MASK_ADD);
        if (wd < 0) return -1;
        byDir_[dir] = wd;
        dirOf_[wd] = dir;
        masks_[wd] |= mask;
        return wd;
    }

    void Unwatch(int wd)
    {
        auto it = dirOf_.find(wd);
        if (it == dirOf_.end()) return;
        byDir_.erase(it->second);
        dirOf_.erase(it);
        masks_.erase(wd);
    }

    int fd_ = -1;
    std::unordered_map<std::string, int> byDir_;
    std::unordered_map<int, std::string> dirOf_;
    std::unordered_map<int, uint32_t> masks_;
};

// Guards the cache and the watcher. Load keeps it while it reads and parses, so loads run one
// after another.
std::mutex g_cacheLock;
std::unordered_map<std::string, CacheSlot>& Cache()
{
    static std::unordered_map<std::string, CacheSlot> cache;
    return cache;
}
Watcher& TheWatcher()
{
    static Watcher watcher;
    return watcher;
}

// Needs g_cacheLock. Must run before any trusted flag is read, as a pending event may be about to
// clear it. It clears flags only; the parse stays for the stamp check in Load.
void DrainLocked()
{
    TheWatcher().Drain([](int wd, std::string_view name, bool everything, bool self) {
        for (auto& [key, slot] : Cache()) {
            if (!slot.trusted) continue;
            if (everything) {
                slot.trusted = false;
                continue;
            }
            for (const auto& d : slot.deps)
                if (d.wd == wd && (self || detail::EqualNoCase(name, d.name))) {
                    slot.trusted = false;
                    break;
                }
        }
    });
}

// Covers this process's own writes without waiting for an inotify event. The parse is kept, and
// the next Load compares its stamp.
void Forget(const std::string& native)
{
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (auto& [key, slot] : Cache())
        if (slot.native == native) slot.trusted = false;
}

// The key of a request: the name as given and, for a drive path, the root it maps to now.
// Empty for a relative name (it depends on the current directory: never trusted).
std::string RequestKey(const std::string& path)
{
    std::string key = path;
    if (path.size() >= 2 && path[1] == ':') {
        key += '\n';
        key += DriveRoot(path[0]);
    } else if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
        key += '\n';
        key += DataDirectory();
    } else if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
        return {};
    }
    return key;
}

// The parse of a profile file; null (GetLastError set) when it cannot be read.
std::shared_ptr<const Parsed> Load(std::string_view file)
{
    std::string path = ProfilePath(file);
    std::string key = RequestKey(path);
    std::lock_guard<std::mutex> lock(g_cacheLock);
    DrainLocked();
    auto& cache = Cache();
    if (!key.empty()) {
        auto it = cache.find(key);
        if (it != cache.end() && it->second.trusted) return it->second.parsed;
    }

    struct stat st;
    bool found = false;
    std::string native = detail::ResolvePath(path, &st, &found);
    std::vector<Dependency> deps;
    // The watches are set before the file is looked at, so that no later change goes unseen.
    bool watched = !key.empty() && found && TheWatcher().Arm(native, deps) &&
                   detail::EqualNoCase(deps.back().name, path.substr(path.find_last_of("\\/") + 1));
    if (!found || stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Drops the parse of a file that has gone, so it cannot be served again.
        if (!key.empty()) cache.erase(key);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    CacheSlot* slot = nullptr;
    if (!key.empty()) {
        // Parses already handed out stay valid, as their readers share ownership. A known key does
        // not trigger the clearing.
        if (cache.size() >= kMaxCachedFiles && !cache.count(key)) cache.clear();
        slot = &cache[key];
        if (slot->parsed && slot->native == native && slot->stamp == detail::StampOf(st)) {
            // The content is unchanged, so only the watch data is renewed; the next call can then
            // skip the stat.
            slot->deps = std::move(deps);
            slot->trusted = watched;
            return slot->parsed;
        }
    }
    int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        detail::SetLastErrorFromErrno(errno);
        return nullptr;
    }
    std::string data;
    struct stat held;
    // The stamp comes from the open descriptor, not from the earlier stat: the file may have been
    // replaced in between, and the stamp must describe the bytes that were read.
    bool ok = fstat(fd, &held) == 0 && detail::ReadAll(fd, data, kMaxProfileBytes);
    // Saved because close may change errno.
    int err = errno;
    close(fd);
    if (!ok) {
        detail::SetLastErrorFromErrno(err);
        return nullptr;
    }
    std::shared_ptr<const Parsed> parsed = Parse(DecodeProfile(data, nullptr));
    if (slot) *slot = CacheSlot{native, detail::StampOf(held), parsed, std::move(deps), watched};
    return parsed;
}

// ---- output buffers ----

DWORD CopyString(std::string_view s, LPSTR buf, DWORD n)
{
    if (!buf || n == 0) return 0;
    // memmove: callers may pass their result buffer as the default text too.
    if (s.size() < n) {
        if (!s.empty()) std::memmove(buf, s.data(), s.size());
        buf[s.size()] = '\0';
        return static_cast<DWORD>(s.size());
    }
    std::memmove(buf, s.data(), n - 1);
    buf[n - 1] = '\0';
    SetLastError(ERROR_MORE_DATA);
    return n - 1;
}

// Writes each item with its null, then one more null. "ab" and "c" take 5 bytes plus 1: n = 6 fits
// and returns 5. With n = 5 the first 3 bytes are kept, two nulls follow and 3 is returned.
DWORD CopyList(const std::vector<std::string>& items, LPSTR buf, DWORD n)
{
    if (!buf || n == 0) return 0;
    // Handled apart because n - 2 below would wrap around for n = 1.
    if (n == 1) {
        buf[0] = '\0';
        return 0;
    }
    std::string all;
    for (const auto& s : items) {
        all += s;
        all += '\0';
    }
    if (all.size() + 1 <= n) {
        std::memcpy(buf, all.data(), all.size());
        buf[all.size()] = '\0';
        // An empty list still ends in two nulls, so a caller that walks the items finds the end. n
        // is at least 2 here.
        if (all.empty()) buf[1] = '\0';
        return static_cast<DWORD>(all.size());
    }
    std::memcpy(buf, all.data(), n - 2);
    buf[n - 2] = '\0';
    buf[n - 1] = '\0';
    SetLastError(ERROR_MORE_DATA);
    return n - 2;
}

std::vector<std::string> SectionLines(const Section& s)
{
    std::vector<std::string> lines;
    lines.reserve(s.entries.size());
    for (const auto& e : s.entries)
        lines.push_back(e.hasValue ? e.key + "=" + e.value : e.key);
    return lines;
}

// ---- the line model used by writers ----

struct Line {
    std::string text;
    std::string eol;
};

// Keeps each line as it was read, with its own line ending, so comments, blank lines and odd
// spacing survive an edit elsewhere in the file.
struct Doc {
    std::string bom;
    std::vector<Line> lines;
    // Used for new lines. The first line ending found in the file replaces it, so an edit of a
    // "\n" file adds "\n" lines.
    std::string eolStyle = "\r\n";

    explicit Doc(std::string_view data)
    {
        if (data.size() >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) bom = "\xEF\xBB\xBF";
        bool styled = false;
        ForEachLine(data, [&](std::string_view text, std::string_view eol) {
            lines.push_back(Line{std::string(text), std::string(eol)});
            if (!styled && !eol.empty()) {
                eolStyle = std::string(eol);
                styled = true;
            }
        });
    }

    std::string Serialize() const
    {
        std::string out = bom;
        for (const auto& l : lines) {
            out += l.text;
            out += l.eol;
        }
        return out;
    }

    // [header, end) of every section with the name, in file order.
    std::vector<std::pair<size_t, size_t>> Sections(std::string_view name) const
    {
        std::string want = FoldCase(Trim(name));
        std::vector<std::pair<size_t, size_t>> found;
        for (size_t i = 0; i < lines.size(); ++i) {
            LineInfo li = Classify(lines[i].text);
            if (li.kind != LineKind::Header || FoldCase(li.name) != want) continue;
            size_t end = i + 1;
            while (end < lines.size() && Classify(lines[end].text).kind != LineKind::Header)
                ++end;
            found.emplace_back(i, end);
        }
        return found;
    }

    void Insert(size_t at, std::string text)
    {
        // A last line without a line break gets one first, or the new text would be joined to it.
        if (at > 0 && lines[at - 1].eol.empty()) lines[at - 1].eol = eolStyle;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(text), eolStyle});
    }

    void AppendSection(std::string_view name, const std::vector<std::string>& body)
    {
        // Separates the new section from the text above by one blank line, unless there is one
        // already or the file is empty.
        if (!lines.empty() && !Trim(lines.back().text).empty()) Insert(lines.size(), "");
        std::string header;
        header.reserve(name.size() + 2);
        header.push_back('[');
        header.append(name);
        header.push_back(']');
        Insert(lines.size(), std::move(header));
        for (const auto& b : body)
            Insert(lines.size(), b);
    }

    // Edits the first section of the name and the first matching key, the same ones a lookup in
    // Parse finds. The key keeps its spelling from the file. False means that the line already
    // reads exactly so, and the file is not written.
    bool SetKey(std::string_view section, std::string_view key, std::string_view value)
    {
        auto secs = Sections(section);
        if (secs.empty()) {
            AppendSection(section, {std::string(key) + "=" + std::string(value)});
            return true;
        }
        auto [h, end] = secs.front();
        std::string want = FoldCase(key);
        size_t lastEntry = h;
        for (size_t i = h + 1; i < end; ++i) {
            LineInfo li = Classify(lines[i].text);
            if (li.kind != LineKind::Entry) continue;
            if (FoldCase(li.name) == want) {
                std::string text = std::string(li.name) + "=" + std::string(value);
                if (text == lines[i].text) return false;
                lines[i].text = std::move(text);
                return true;
            }
            lastEntry = i;
        }
        Insert(lastEntry + 1, std::string(key) + "=" + std::string(value));
        return true;
    }

    bool DeleteKey(std::string_view section, std::string_view key)
    {
        auto secs = Sections(section);
        if (secs.empty()) return false;
        auto [h, end] = secs.front();
        std::string want = FoldCase(key);
        bool changed = false;
        // Runs backwards so that an erase does not shift lines still to be visited: with h = 1 and
        // end = 4 it looks at 3, then 2. Every duplicate goes, or the next one would show up as
        // the key's value.
        for (size_t i = end; i-- > h + 1;) {
            LineInfo li = Classify(lines[i].text);
            if (li.kind == LineKind::Entry && FoldCase(li.name) == want) {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
            }
        }
        return changed;
    }

    // Removes every section of the name, since a second one would otherwise take the place of the
    // first for readers. Going from last to first keeps the earlier ranges right.
    bool DeleteSection(std::string_view section)
    {
        auto secs = Sections(section);
        for (size_t k = secs.size(); k-- > 0;)
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(secs[k].first),
                        lines.begin() + static_cast<std::ptrdiff_t>(secs[k].second));
        return !secs.empty();
    }

    // Replaces all lines under the first header of that name, comments included. An empty body
    // leaves the bare header. Equal text returns false and saves the write.
    bool ReplaceSection(std::string_view section, const std::vector<std::string>& body)
    {
        auto secs = Sections(section);
        if (secs.empty()) {
            AppendSection(section, body);
            return true;
        }
        auto [h, end] = secs.front();
        size_t bodyEnd = end; // blank lines before the next section stay
        while (bodyEnd > h + 1 && Trim(lines[bodyEnd - 1].text).empty())
            --bodyEnd;
        std::vector<std::string> old;
        for (size_t i = h + 1; i < bodyEnd; ++i)
            old.push_back(lines[i].text);
        if (old == body) return false;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(h + 1),
                    lines.begin() + static_cast<std::ptrdiff_t>(bodyEnd));
        for (size_t k = 0; k < body.size(); ++k)
            Insert(h + 1 + k, body[k]);
        return true;
    }
};

// ---- name checks ----

bool HasLineBreak(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}
bool ValidSection(std::string_view s)
{
    // A closing bracket inside the name would end it early when the file is read back.
    return !HasLineBreak(s) && s.find(']') == std::string_view::npos;
}
bool ValidKey(std::string_view k)
{
    // A key with "=" would be split at the wrong place, and a leading bracket or semicolon would
    // turn the line into a header or comment. The caller trims first, so k[0] is the character
    // Classify would judge by.
    return !k.empty() && !HasLineBreak(k) && k.find('=') == std::string_view::npos && k[0] != '[' && k[0] != ';';
}
bool ValidValue(std::string_view v)
{
    return !HasLineBreak(v);
}

// Writes the new content of a profile file (held locked by the caller; old is its stat):
// replaced atomically through a file beside it, or, where the folder refuses new files but the
// file itself is writable, rewritten in place and flushed.
bool WriteProfileFile(const std::string& native, std::string_view content, const struct stat& old)
{
    seam::ReplaceOptions options;
    options.old = &old;
    seam::BesideWriter writer;
    if (writer.Open(native, options)) {
        if (writer.Write(content) && writer.Commit()) return true;
        detail::SetLastErrorFromErrno(errno);
        return false;
    }
    // Only a permission error leads to the rewrite in place. Other failures, such as a full disk,
    // are reported while the old file is still whole.
    if (errno != EACCES && errno != EPERM) {
        detail::SetLastErrorFromErrno(errno);
        return false;
    }
    const int fd = open(native.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        detail::SetLastErrorFromErrno(errno);
        return false;
    }
    // Truncation is needed when the content gets shorter: with 100 bytes before and 60 now, bytes
    // 60 to 99 would otherwise remain.
    bool ok = seam::WriteAt(fd, content.data(), content.size(), 0) &&
              seam::Truncate(fd, static_cast<off_t>(content.size())) && seam::Sync(fd);
    const int err = errno;
    if (ok) {
        // A later modification time than the old version's, as for a replacement (the stamp of
        // a cached parse must not match the new content).
        const struct timespec times[2] = {{0, UTIME_OMIT}, seam::NewModificationTime(&old)};
        (void)futimens(fd, times);
    }
    close(fd);
    if (!ok) detail::SetLastErrorFromErrno(err);
    return ok;
}

// Locked read-modify-write of a profile file. edit returns whether it changed the document.
bool Modify(std::string_view file, bool create, const std::function<bool(Doc&)>& edit)
{
    std::string path = ProfilePath(file);
    // The sizes differ only when ProfilePath put the Windows folder in front, so just that folder
    // is created; a missing folder in a path given by the caller is an error.
    if (create && path.size() != file.size()) // the Windows directory always exists on Windows
        detail::MakeDirectories(ToNativePath(path.substr(0, path.rfind('\\'))), 0777);
    std::string native = ToNativePath(path);
    struct stat st;
    if (stat(native.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        // Replace the target of a symbolic link, not the link.
        char real[4096];
        if (realpath(native.c_str(), real)) native = real;
    }
    detail::LockedFile locked;
    if (!locked.Open(native, create)) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            if (!create) return true; // nothing to delete
            // With create set, the file itself need not exist, so what is missing must be its
            // folder.
            SetLastError(ERROR_PATH_NOT_FOUND);
        }
        return false;
    }
    if (detail::IsReadOnlyMode(locked.Stat().st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The file created just now for the lock holds nothing yet: when its first content cannot
    // be written (a full disk), it goes again, so that no empty file stands where none was and
    // a reader does not take it for a written one.
    auto dropCreated = [&] {
        struct stat now;
        if (!locked.Created() || stat(native.c_str(), &now) != 0 || now.st_ino != locked.Stat().st_ino ||
            now.st_dev != locked.Stat().st_dev)
            return; // not created here, or replaced already (only the folder sync failed)
        // Saved across unlink so that the caller sees why the write failed.
        const DWORD err = GetLastError();
        unlink(native.c_str());
        SetLastError(err);
    };
    std::string data;
    if (!detail::ReadAll(locked.Fd(), data, kMaxProfileBytes)) {
        detail::SetLastErrorFromErrno(errno);
        dropCreated();
        return false;
    }
    bool utf16 = false;
    // The text is edited in the ANSI code page, and utf16 is remembered so that the file goes back
    // in the encoding it came in.
    Doc doc(DecodeProfile(data, &utf16));
    if (!edit(doc)) {
        dropCreated();
        return true;
    }
    bool ok = WriteProfileFile(native, EncodeProfile(doc.Serialize(), utf16), locked.Stat());
    if (!ok) dropCreated();
    // Runs after a failed write too, as the rewrite in place may have changed part of the file.
    Forget(native);
    return ok;
}

// "a=1\0b=2\0\0" gives two lines. Line breaks inside an item split it further, and blank lines are
// dropped. A line that starts with a bracket makes the data invalid, because it would open a new
// section in the file.
std::vector<std::string> SplitSectionData(LPCSTR data, bool& valid)
{
    std::vector<std::string> body;
    valid = true;
    for (const char* p = data; *p; p += std::strlen(p) + 1) {
        std::string_view s(p);
        size_t i = 0;
        while (i <= s.size()) {
            size_t j = s.find_first_of("\r\n", i);
            if (j == std::string_view::npos) j = s.size();
            std::string_view line = Trim(s.substr(i, j - i));
            if (!line.empty()) {
                if (line[0] == '[') valid = false;
                body.emplace_back(line);
            }
            i = j + 1;
        }
    }
    return body;
}

} // namespace

// "app.ini" becomes "C:\WINDOWS\app.ini", while ".\app.ini" and "C:app.ini" count as paths and
// stay as given.
std::string ProfilePath(std::string_view file)
{
    if (file.empty()) return {};
    if (file.find_first_of("\\/") == std::string_view::npos && !(file.size() >= 2 && file[1] == ':'))
        return "C:\\WINDOWS\\" + std::string(file);
    return std::string(file);
}

// Forces a new read of each file. The watches stay; events for them simply match no slot until
// files are loaded again.
void FlushProfileCache()
{
    std::lock_guard<std::mutex> lock(g_cacheLock);
    Cache().clear();
}

std::optional<std::string> ReadProfileString(std::string_view file, std::string_view section, std::string_view key)
{
    auto parsed = Load(file);
    if (!parsed) return std::nullopt;
    const Section* s = FindSection(*parsed, section);
    const Entry* e = s ? FindEntry(*s, key) : nullptr;
    // A key line without "=" has no value and counts as missing, whereas "key=" gives an empty
    // string.
    if (!e || !e->hasValue) return std::nullopt;
    return std::string(Unquote(e->value));
}

std::string ReadProfileString(std::string_view file, std::string_view section, std::string_view key,
                              std::string_view defaultValue)
{
    auto v = ReadProfileString(file, section, key);
    return v ? *v : std::string(defaultValue);
}

namespace
{
// Sign and digits as the Windows string-to-integer conversion with base 0 reads them.
bool ParseProfileInt(std::string_view v, UINT& out)
{
    size_t i = 0;
    while (i < v.size() && IsBlank(v[i]))
        ++i;
    bool neg = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
    unsigned base = 10;
    if (i + 1 < v.size() && v[i] == '0') {
        char p = detail::FoldChar(v[i + 1]);
        if (p == 'x') base = 16;
        if (p == 'o') base = 8;
        if (p == 'b') base = 2;
        if (base != 10) i += 2;
    }
    UINT value = 0;
    for (; i < v.size(); ++i) {
        char c = detail::FoldChar(v[i]);
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            break;
        if (d >= base) break;
        value = value * base + d; // wraps like the 32-bit original
    }
    // Negated in unsigned arithmetic, which wraps by definition: "-5" becomes 4294967291, and the
    // cast to int in ReadProfileInt gives -5.
    out = neg ? 0u - value : value;
    return true;
}
} // namespace

int ReadProfileInt(std::string_view file, std::string_view section, std::string_view key, int defaultValue)
{
    auto v = ReadProfileString(file, section, key);
    // The default serves a missing or empty value only; text without digits reads as 0.
    if (!v || v->empty()) return defaultValue;
    UINT r = 0;
    ParseProfileInt(*v, r);
    return static_cast<int>(r);
}

std::vector<std::string> ReadProfileSectionNames(std::string_view file)
{
    std::vector<std::string> names;
    if (auto parsed = Load(file))
        for (const auto& s : parsed->sections)
            names.push_back(s.name);
    return names;
}

std::vector<std::string> ReadProfileKeyNames(std::string_view file, std::string_view section)
{
    std::vector<std::string> names;
    if (auto parsed = Load(file))
        if (const Section* s = FindSection(*parsed, section))
            for (const auto& e : s->entries)
                names.push_back(e.key);
    return names;
}

std::optional<std::vector<std::string>> ReadProfileSection(std::string_view file, std::string_view section)
{
    auto parsed = Load(file);
    if (!parsed) return std::nullopt;
    const Section* s = FindSection(*parsed, section);
    if (!s) return std::nullopt;
    return SectionLines(*s);
}

// No value deletes the key and never creates the file; an empty string stores "key=". The lambdas
// hold views of the arguments, which works because Modify runs them before it returns.
bool WriteProfileString(std::string_view file, std::string_view section, std::string_view key,
                        const std::optional<std::string>& value)
{
    std::string_view sec = Trim(section);
    std::string_view k = Trim(key);
    if (file.empty() || !ValidSection(sec) || !ValidKey(k) || (value && !ValidValue(*value))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!value) return Modify(file, false, [&](Doc& d) { return d.DeleteKey(sec, k); });
    return Modify(file, true, [&](Doc& d) { return d.SetKey(sec, k, *value); });
}

bool DeleteProfileSection(std::string_view file, std::string_view section)
{
    std::string_view sec = Trim(section);
    if (file.empty() || !ValidSection(sec)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return Modify(file, false, [&](Doc& d) { return d.DeleteSection(sec); });
}

bool WriteProfileSection(std::string_view file, std::string_view section, const std::vector<std::string>& lines)
{
    std::string_view sec = Trim(section);
    std::vector<std::string> body;
    bool valid = !file.empty() && ValidSection(sec);
    for (const auto& l : lines) {
        std::string_view t = Trim(l);
        if (t.empty()) continue;
        // The lines are checked as they will be written, after trimming, so a bracket behind
        // leading blanks is caught too.
        if (HasLineBreak(t) || t[0] == '[') valid = false;
        body.emplace_back(t);
    }
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return Modify(file, true, [&](Doc& d) { return d.ReplaceSection(sec, body); });
}

} // namespace dcs::win

using namespace dcs::win;

namespace
{
const char* FileOrWinIni(LPCSTR f)
{
    return f ? f : "win.ini";
}
} // namespace

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName)
{
    if (!lpReturnedString || nSize == 0) return 0;
    const char* file = FileOrWinIni(lpFileName);
    // A missing section name asks for the list of sections, a missing key for the keys of one
    // section. Both come back as lists with two nulls at the end.
    if (!lpAppName) return CopyList(ReadProfileSectionNames(file), lpReturnedString, nSize);
    if (!lpKeyName) return CopyList(ReadProfileKeyNames(file, lpAppName), lpReturnedString, nSize);
    if (auto v = ReadProfileString(file, lpAppName, lpKeyName)) return CopyString(*v, lpReturnedString, nSize);
    DWORD n = CopyString(lpDefault ? TrimRight(lpDefault) : std::string_view(), lpReturnedString, nSize);
    // Set after the copy, so it replaces ERROR_MORE_DATA when the default was cut. The caller can
    // tell by it that the default was used.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return n;
}

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName)
{
    if (!lpAppName || !lpKeyName) return static_cast<UINT>(nDefault);
    return static_cast<UINT>(ReadProfileInt(FileOrWinIni(lpFileName), lpAppName, lpKeyName, nDefault));
}

DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName)
{
    if (!lpReturnedString || nSize == 0) return 0;
    std::vector<std::string> lines;
    if (lpAppName)
        if (auto s = ReadProfileSection(FileOrWinIni(lpFileName), lpAppName)) lines = std::move(*s);
    return CopyList(lines, lpReturnedString, nSize);
}

DWORD GetPrivateProfileSectionNamesA(LPSTR lpszReturnBuffer, DWORD nSize, LPCSTR lpFileName)
{
    return CopyList(ReadProfileSectionNames(FileOrWinIni(lpFileName)), lpszReturnBuffer, nSize);
}

BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName)
{
    const char* file = FileOrWinIni(lpFileName);
    if (!lpAppName) {
        // Three nulls in a row are the Win32 request to flush the cache; the file name plays no
        // part in it.
        if (!lpKeyName && !lpString) {
            FlushProfileCache();
            return TRUE;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!lpKeyName) return DeleteProfileSection(file, lpAppName) ? TRUE : FALSE;
    return WriteProfileString(file, lpAppName, lpKeyName,
                              lpString ? std::optional<std::string>(lpString) : std::nullopt)
               ? TRUE
               : FALSE;
}

BOOL WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName)
{
    const char* file = FileOrWinIni(lpFileName);
    if (!lpAppName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null pointer removes the section with its header. An empty string goes on to the
    // replacement below and leaves an empty section.
    if (!lpString) return DeleteProfileSection(file, lpAppName) ? TRUE : FALSE;
    bool valid = true;
    std::vector<std::string> body = SplitSectionData(lpString, valid);
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WriteProfileSection(file, lpAppName, body) ? TRUE : FALSE;
}
