// Builders of binary files for tests and benchmarks: compound files, and spreadsheet files built
// on them. Needs no test framework (the benchmarks include it too).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Writes compound files for tests and benchmarks: version 3 or 4, streams in regular sectors or in
// the mini stream, sub-storages, DIFAT sectors when the FAT needs more than 109 sectors.
// After Build() the builder tells where everything lies, so that tests can damage chosen bytes.
//
// File layout: header, then FAT sectors, DIFAT sectors, directory, mini FAT, mini stream, and the
// regular streams in the order they were added, each in consecutive sectors.
namespace cfbtest
{

// Builds compound files and spreadsheet streams in memory as byte vectors, with small helpers that
// write numbers in little-endian order. CfbBuilder collects streams and storages as nodes; Build
// sizes each area, hands out sector numbers and then writes header, tables, contents and directory
// through the same offset functions that a test can call afterwards. For spreadsheets, Sheet
// methods append finished records, and WorkbookBuilder joins them to the globals and wraps the
// stream in a compound file. Content and options must be set before the call that builds, since
// the output is made from the state at that moment.
constexpr std::uint32_t kEnd = 0xFFFFFFFEu;
constexpr std::uint32_t kFree = 0xFFFFFFFFu;
// The sectors that hold the FAT and the DIFAT have FAT entries too. These two marks keep them from
// looking free or like part of a chain.
constexpr std::uint32_t kFatMark = 0xFFFFFFFDu;
constexpr std::uint32_t kDifMark = 0xFFFFFFFCu;
// Same value as kFree but for directory links: it means no sibling or no child, while kFree means
// an unused sector.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Overwrites bytes in place and never grows the vector, so b must already reach past at + 1. Only
// the low 16 bits count: 0x1234 is stored as 34 12.
inline void Put16(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::uint64_t at)
{
    // The top byte is widened to unsigned before its shift; as a promoted int, a byte of 0x80 or
    // more would be shifted into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Deterministic filler bytes, different per seed.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(size);
    // The + 1 gives seed 0 the state 1. A state of 0 would stay 0 through the three shift steps
    // and yield only zero bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<std::uint8_t>(x);
    }
    return v;
}

class CfbBuilder
{
  public:
    explicit CfbBuilder(int version = 3) : m_version(version), m_ss(version == 4 ? 4096u : 512u)
    {
        // The root is node 0, which is why parent 0 means the root and why added entries are
        // numbered from 1.
        m_nodes.push_back(Node{u"Root Entry", 5, {}, {}});
    }

    // Adds a stream under storage `parent` (0 = root); returns its directory entry number.
    std::uint32_t AddStream(std::uint32_t parent, const std::u16string& name, std::vector<std::uint8_t> data)
    {
        // A node's index is its directory entry number. Parents keep indices and not pointers, so
        // growth of the list does not disturb them; parent must be a number that already exists.
        m_nodes.push_back(Node{name, 2, std::move(data), {}});
        m_nodes[parent].kids.push_back(Last());
        return Last();
    }
    // The returned number serves as parent in later calls. Streams and storages share one
    // numbering, in the order they were added.
    std::uint32_t AddStorage(std::uint32_t parent, const std::u16string& name)
    {
        m_nodes.push_back(Node{name, 1, {}, {}});
        m_nodes[parent].kids.push_back(Last());
        return Last();
    }

    // Works in two passes: count and number the sectors of each area, then write into an image
    // that already has its final size. Chains and sector lists are set anew from the nodes, so a
    // later call does not build on the results of an earlier one.
    std::vector<std::uint8_t> Build()
    {
        const std::uint32_t ss = m_ss;
        const std::uint32_t perSector = ss / 4;
        // Mini stream: every non-empty stream below 4096 bytes, each in whole 64-byte mini sectors.
        std::uint32_t miniSectors = 0;
        m_chain.assign(m_nodes.size(), {});
        for (std::uint32_t i = 1; i < m_nodes.size(); ++i) {
            const auto& n = m_nodes[i];
            // The 4096 limit must agree with the cutoff written to the header at offset 56,
            // because a reader uses that value to choose between mini FAT and FAT. Empty streams
            // get no sectors at all.
            if (n.type != 2 || n.data.empty() || n.data.size() >= 4096) continue;
            // A stream of 1000 bytes takes 16 mini sectors, the last one partly filled.
            const std::uint32_t count = Ceil(n.data.size(), 64);
            for (std::uint32_t k = 0; k < count; ++k)
                m_chain[i].push_back(miniSectors + k);
            if (reverseChains) std::reverse(m_chain[i].begin(), m_chain[i].end());
            miniSectors += count;
        }
        const std::uint64_t miniStreamSize = std::uint64_t{miniSectors} * 64;
        const std::uint32_t miniStreamSectorCount = Ceil(miniStreamSize, ss);
        const std::uint32_t miniFatSectorCount = Ceil(std::uint64_t{miniSectors} * 4, ss);
        const std::uint32_t dirSectorCount = Ceil(m_nodes.size() * 128, ss);
        std::uint64_t streamSectors = 0;
        for (const auto& n : m_nodes)
            if (n.type == 2 && n.data.size() >= 4096) streamSectors += Ceil(n.data.size(), ss);
        const std::uint64_t rest = dirSectorCount + miniFatSectorCount + miniStreamSectorCount + streamSectors;
        // The FAT also lists its own sectors and those of the DIFAT, so its size depends on itself
        // and is repeated until it settles. With 128 entries per sector, 127 other sectors fit one
        // FAT sector, while 128 need two: 128 + 1 gives 2, and 128 + 2 still gives 2.
        std::uint32_t fat = 1, difat = 0;
        for (;;) {
            const std::uint32_t needFat = Ceil(rest + fat + difat, perSector);
            // The header names the first 109 FAT sectors. A DIFAT sector names perSector - 1 more,
            // as its last slot links to the next one: with 512-byte sectors, 236 FAT sectors need
            // one DIFAT sector and 237 need two.
            const std::uint32_t needDifat = needFat > 109 ? Ceil(needFat - 109, perSector - 1) : 0;
            if (needFat == fat && needDifat == difat) break;
            fat = needFat;
            difat = needDifat;
        }
        const std::uint32_t total = static_cast<std::uint32_t>(fat + difat + rest);
        std::uint32_t next = 0;
        // Hands out consecutive sector numbers, so the order of the calls below is the order of
        // the areas in the file.
        auto take = [&](std::uint32_t count) {
            std::vector<std::uint32_t> v;
            for (std::uint32_t k = 0; k < count; ++k)
                v.push_back(next++);
            return v;
        };
        fatSectors = take(fat);
        difatSectors = take(difat);
        dirSectors = take(dirSectorCount);
        miniFatSectors = take(miniFatSectorCount);
        miniStreamSectors = take(miniStreamSectorCount);
        for (std::uint32_t i = 1; i < m_nodes.size(); ++i) {
            const auto& n = m_nodes[i];
            if (n.type == 2 && n.data.size() >= 4096) m_chain[i] = take(Ceil(n.data.size(), ss));
            if (reverseChains) std::reverse(m_chain[i].begin(), m_chain[i].end());
        }

        // The header fills one whole sector ahead of sector 0, hence the + 1: 10 sectors of 512
        // bytes make 5632 bytes. Zero filling also supplies the padding of partly used sectors.
        std::vector<std::uint8_t> b(static_cast<std::size_t>(ss) * (std::uint64_t{total} + 1), 0);
        // Lets Tree write into the local image. The pointer is valid only during this call and is
        // cleared before the return.
        m_image = &b;
        // Header.
        const std::uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::copy(sig, sig + 8, b.begin());
        Put16(b, 24, 0x3E);
        Put16(b, 26, static_cast<std::uint32_t>(m_version));
        Put16(b, 28, 0xFFFE);
        // The sector size as a power of two: 9 for 512 bytes, 12 for 4096.
        Put16(b, 30, m_version == 4 ? 12 : 9);
        Put16(b, 32, 6);
        // Version 3 requires zero here; only version 4 records the number of directory sectors.
        Put32(b, 40, m_version == 4 ? dirSectorCount : 0);
        Put32(b, 44, fat);
        Put32(b, 48, dirSectors[0]);
        Put32(b, 56, 4096);
        Put32(b, 60, miniFatSectors.empty() ? kEnd : miniFatSectors[0]);
        Put32(b, 64, miniFatSectorCount);
        Put32(b, 68, difatSectors.empty() ? kEnd : difatSectors[0]);
        Put32(b, 72, difat);
        // Slots without a FAT sector need the free mark, since a zero would name sector 0.
        for (std::uint32_t i = 0; i < 109; ++i)
            Put32(b, 76 + 4 * i, i < fat ? fatSectors[i] : kFree);
        // DIFAT sectors.
        for (std::uint32_t d = 0; d < difat; ++d) {
            const std::uint64_t base = SectorOffset(difatSectors[d]);
            for (std::uint32_t j = 0; j < perSector - 1; ++j) {
                // Position in the whole list of FAT sectors: with 512-byte sectors, the second
                // DIFAT sector starts at 109 + 127 = 236.
                const std::uint64_t idx = 109 + std::uint64_t{d} * (perSector - 1) + j;
                Put32(b, base + 4 * j, idx < fat ? fatSectors[idx] : kFree);
            }
            Put32(b, base + ss - 4, d + 1 < difat ? difatSectors[d + 1] : kEnd);
        }
        // FAT.
        for (std::uint64_t s = 0; s < std::uint64_t{fat} * perSector; ++s)
            Put32(b, FatEntryOffset(s), kFree);
        // The entries were all set to free just above; the marks and chains then overwrite their
        // own. Filling with free afterwards would erase them.
        for (auto s : fatSectors)
            Put32(b, FatEntryOffset(s), kFatMark);
        for (auto s : difatSectors)
            Put32(b, FatEntryOffset(s), kDifMark);
        // Each entry holds the number of the next sector and the last holds kEnd: for 5, 6, 7,
        // entry 5 gets 6, entry 6 gets 7 and entry 7 gets kEnd. An empty list writes nothing.
        auto chainFat = [&](const std::vector<std::uint32_t>& c) {
            for (std::size_t k = 0; k < c.size(); ++k)
                Put32(b, FatEntryOffset(c[k]), k + 1 < c.size() ? c[k + 1] : kEnd);
        };
        chainFat(dirSectors);
        chainFat(miniFatSectors);
        chainFat(miniStreamSectors);
        for (std::uint32_t i = 1; i < m_nodes.size(); ++i)
            if (m_nodes[i].type == 2 && m_nodes[i].data.size() >= 4096) chainFat(m_chain[i]);
        // Mini FAT and mini stream contents.
        for (std::uint32_t k = 0; k < miniFatSectorCount * perSector; ++k)
            Put32(b, MiniFatEntryOffset(k), kFree);
        for (std::uint32_t i = 1; i < m_nodes.size(); ++i) {
            const auto& n = m_nodes[i];
            if (n.type != 2 || n.data.empty() || n.data.size() >= 4096) continue;
            const auto& c = m_chain[i];
            for (std::size_t k = 0; k < c.size(); ++k) {
                Put32(b, MiniFatEntryOffset(c[k]), k + 1 < c.size() ? c[k + 1] : kEnd);
                // The last piece may be short: of 1000 bytes, mini sector 15 takes 1000 - 960 =
                // 40.
                const std::size_t len = std::min<std::size_t>(64, n.data.size() - k * 64);
                std::copy_n(n.data.begin() + static_cast<std::ptrdiff_t>(k * 64), len, b.begin() + MiniOffset(c[k]));
            }
        }
        // Regular streams.
        for (std::uint32_t i = 1; i < m_nodes.size(); ++i) {
            const auto& n = m_nodes[i];
            if (n.type != 2 || n.data.size() < 4096) continue;
            for (std::size_t k = 0; k < m_chain[i].size(); ++k) {
                // For 9000 bytes in 512-byte sectors, the eighteenth takes 9000 - 8704 = 296
                // bytes.
                const std::size_t len = std::min<std::size_t>(ss, n.data.size() - k * ss);
                std::copy_n(n.data.begin() + static_cast<std::ptrdiff_t>(k * ss), len,
                            b.begin() + SectorOffset(m_chain[i][k]));
            }
        }
        // Directory: unused slots first, then the entries with their sibling trees.
        for (std::uint32_t id = 0; id < dirSectorCount * (ss / 128); ++id) {
            // A zero link would point at entry 0, the root. This pass must finish before the
            // entries are written, because Tree stores sibling links in the slots of other entries
            // and a later reset would cut them.
            const std::uint64_t at = DirEntryOffset(id);
            Put32(b, at + 68, kNone);
            Put32(b, at + 72, kNone);
            Put32(b, at + 76, kNone);
        }
        for (std::uint32_t id = 0; id < m_nodes.size(); ++id) {
            const auto& n = m_nodes[id];
            const std::uint64_t at = DirEntryOffset(id);
            for (std::size_t c = 0; c < n.name.size(); ++c)
                Put16(b, at + 2 * c, n.name[c]);
            // The length is in bytes and includes the terminating zero: "Root Entry" gives 22. The
            // name field ends at offset 64, so a name may have at most 31 characters.
            Put16(b, at + 64, static_cast<std::uint32_t>((n.name.size() + 1) * 2));
            b[at + 66] = static_cast<std::uint8_t>(n.type);
            b[at + 67] = 1; // black
            // Tree sorts a copy, so the node keeps its children in the order they were added.
            Put32(b, at + 76, Tree(n.kids));
            std::uint32_t start = kEnd;
            std::uint64_t size = 0;
            // The root's start and size describe the mini stream, which belongs to no other entry.
            // Storages keep kEnd and size 0.
            if (id == 0) {
                start = miniStreamSectors.empty() ? kEnd : miniStreamSectors[0];
                size = miniStreamSize;
            } else if (n.type == 2) {
                start = m_chain[id].empty() ? kEnd : m_chain[id][0];
                size = n.data.size();
            }
            Put32(b, at + 116, start);
            Put32(b, at + 120, static_cast<std::uint32_t>(size));
            Put32(b, at + 124, static_cast<std::uint32_t>(size >> 32));
        }
        m_image = nullptr;
        return b;
    }

    // Where things lie in the built file.
    std::uint64_t SectorOffset(std::uint64_t sector) const { return (sector + 1) * m_ss; }
    // Valid only after Build has filled the sector lists, as are the other table offsets below.
    // With 512-byte sectors, the entry of sector 130 is in the second FAT sector, 8 bytes in.
    std::uint64_t FatEntryOffset(std::uint64_t sector) const
    {
        return SectorOffset(fatSectors[sector / (m_ss / 4)]) + (sector % (m_ss / 4)) * 4;
    }
    std::uint64_t MiniFatEntryOffset(std::uint64_t mini) const
    {
        return SectorOffset(miniFatSectors[mini / (m_ss / 4)]) + (mini % (m_ss / 4)) * 4;
    }
    // Mini sectors are counted through the mini stream, not the file: with 512-byte sectors,
    // number 10 starts at byte 640, so it lies 128 bytes into the second mini stream sector.
    std::uint64_t MiniOffset(std::uint64_t mini) const
    {
        return SectorOffset(miniStreamSectors[mini * 64 / m_ss]) + (mini * 64) % m_ss;
    }
    // A 512-byte sector holds four entries of 128 bytes, so entry 5 is the second one in the
    // second directory sector.
    std::uint64_t DirEntryOffset(std::uint32_t id) const
    {
        return SectorOffset(dirSectors[id / (m_ss / 128)]) + (id % (m_ss / 128)) * 128;
    }
    // Regular sectors (streams of 4096 bytes or more) or mini sectors of entry `id`.
    const std::vector<std::uint32_t>& Chain(std::uint32_t id) const { return m_chain[id]; }
    std::uint32_t SectorSize() const { return m_ss; }

    // Sector numbers of each area in file order, set by Build and empty before it. The offset
    // functions index them directly.
    std::vector<std::uint32_t> fatSectors, difatSectors, dirSectors, miniFatSectors, miniStreamSectors;
    // Set before Build: every stream's sectors (or mini sectors) are used from the last to the first,
    // so that no two neighbours of a chain are neighbours in the file.
    bool reverseChains = false;

  private:
    // The type is the value stored in the directory: 5 for the root, 1 for a storage, 2 for a
    // stream. Only the root and storages are meant to have kids.
    struct Node {
        std::u16string name;
        int type;
        std::vector<std::uint8_t> data;
        std::vector<std::uint32_t> kids;
    };
    // Rounds up, with 0 staying 0: 512 bytes need one 512-byte sector, 513 need two.
    static std::uint32_t Ceil(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }
    std::uint32_t Last() const { return static_cast<std::uint32_t>(m_nodes.size() - 1); }
    // Changes only a to z; other letters are compared by their code as they stand.
    static std::u16string Upper(const std::u16string& s)
    {
        std::u16string u = s;
        for (auto& c : u)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        return u;
    }
    // Balanced binary tree of the children in compound-file order (length, then upper-case text).
    std::uint32_t Tree(std::vector<std::uint32_t> kids)
    {
        // Readers search the sibling tree by this order, so a plain alphabetical sort could hide
        // entries. Length decides first: "Klein" comes before "Workbook" because 5 is less than 8.
        std::sort(kids.begin(), kids.end(), [&](std::uint32_t a, std::uint32_t b) {
            const auto& na = m_nodes[a].name;
            const auto& nb = m_nodes[b].name;
            if (na.size() != nb.size()) return na.size() < nb.size();
            return Upper(na) < Upper(nb);
        });
        // Builds the subtree for the half-open range from lo to hi and returns its top entry. Of
        // three children, the middle one becomes the top with the others as its left and right; an
        // empty range gives kNone, which ends a branch. The std::function type lets the lambda
        // call itself.
        std::function<std::uint32_t(std::size_t, std::size_t)> build = [&](std::size_t lo, std::size_t hi) {
            if (lo >= hi) return kNone;
            const std::size_t mid = (lo + hi) / 2;
            const std::uint64_t at = DirEntryOffset(kids[mid]);
            Put32(*m_image, at + 68, build(lo, mid));
            Put32(*m_image, at + 72, build(mid + 1, hi));
            return kids[mid];
        };
        return build(0, kids.size());
    }

    int m_version;
    std::uint32_t m_ss;
    std::vector<Node> m_nodes;
    // One list per directory entry, in stream order. The numbers are mini sectors or regular
    // sectors depending on the stream's size; root, storages and empty streams have an empty list.
    std::vector<std::vector<std::uint32_t>> m_chain;
    std::vector<std::uint8_t>* m_image = nullptr;
};

} // namespace cfbtest

// Writes spreadsheet files for tests and benchmarks: BIFF8 workbooks (a "Workbook" stream in a
// compound file, with globals, XF records, BOUNDSHEET records, a shared string table split into
// CONTINUE records as Excel splits it, and worksheets) and BIFF4 worksheets as plain files.
// Records can also be given raw, so that a test can build exactly the layout it needs.
namespace xlstest
{

using Bytes = std::vector<std::uint8_t>;

inline void Add16(Bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Add32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Goes through the integer bit pattern so that the bytes come out low first whatever the byte
// order of the host.
inline void AddDouble(Bytes& b, double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    Add32(b, static_cast<std::uint32_t>(u));
    Add32(b, static_cast<std::uint32_t>(u >> 32));
}
// The size field has 16 bits and nothing is split here, so data must stay below 65536 bytes; long
// string tables go through SplitSst first.
inline void AddRecord(Bytes& out, std::uint16_t type, const Bytes& data)
{
    Add16(out, type);
    Add16(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}
inline bool IsWide(const std::u16string& s)
{
    for (char16_t c : s)
        if (c > 0xFF) return true;
    return false;
}
// count, option byte, characters (8-bit when every character fits).
inline void AddUnicode(Bytes& b, const std::u16string& s, int countBytes)
{
    // A one-byte count can express at most 255 characters.
    if (countBytes == 1)
        b.push_back(static_cast<std::uint8_t>(s.size()));
    else
        Add16(b, static_cast<std::uint32_t>(s.size()));
    const bool wide = IsWide(s);
    b.push_back(wide ? 1 : 0);
    for (char16_t c : s) {
        if (wide)
            Add16(b, c);
        else
            b.push_back(static_cast<std::uint8_t>(c));
    }
}

// The SST record and its CONTINUE records, split as Excel does: a string header never goes
// over a record end; characters do, and their continuation begins with an option byte.
inline std::vector<Bytes> SplitSst(const std::vector<std::u16string>& strings, std::size_t limit = 8224)
{
    std::vector<Bytes> recs(1);
    // Both counters, total uses and distinct strings, get the length of the list; repeated strings
    // and the cells that refer to them are not counted.
    Add32(recs[0], static_cast<std::uint32_t>(strings.size()));
    Add32(recs[0], static_cast<std::uint32_t>(strings.size()));
    for (const auto& s : strings) {
        const bool wide = IsWide(s);
        const std::size_t w = wide ? 2 : 1;
        // The header takes 3 bytes, and the first character must fit behind it. With the limit at
        // 8224 and 8220 bytes used, a narrow string still fits exactly, while a wide one needs
        // 8225 and starts a new record.
        if (recs.back().size() + 3 + (s.empty() ? 0 : w) > limit) recs.emplace_back();
        Add16(recs.back(), static_cast<std::uint32_t>(s.size()));
        recs.back().push_back(wide ? 1 : 0);
        std::size_t i = 0;
        while (i < s.size()) {
            // Counts whole characters, so a wide one is never cut in half: 5 bytes left give room
            // for 2.
            const std::size_t room = (limit - recs.back().size()) / w;
            if (room == 0) {
                recs.emplace_back();
                recs.back().push_back(wide ? 1 : 0);
                continue;
            }
            for (std::size_t n = 0; n < room && i < s.size(); ++n, ++i) {
                if (wide)
                    Add16(recs.back(), s[i]);
                else
                    recs.back().push_back(static_cast<std::uint8_t>(s[i]));
            }
        }
    }
    return recs;
}

struct Sheet {
    std::u16string name;
    std::uint16_t sheetType = 0x0010; // 0x0020 chart
    Bytes cells;                      // records after DIMENSIONS
    // The ends are one past the last used row and column, so 0 in both means that there is no cell
    // yet.
    std::uint32_t firstRow = 0, rowEnd = 0;
    std::uint16_t firstCol = 0, colEnd = 0;
    bool explicitDims = false;

    void Grow(std::uint32_t r, std::uint32_t c)
    {
        if (explicitDims) return;
        // The first cell sets the start; otherwise the minimum below would keep it at 0. A cell at
        // row 5, column 2 gives rows 5 to 6 and columns 2 to 3; another at row 3, column 4 widens
        // that to 3 to 6 and 2 to 5.
        if (rowEnd == 0 && colEnd == 0) {
            firstRow = r;
            firstCol = static_cast<std::uint16_t>(c);
        }
        firstRow = std::min(firstRow, r);
        firstCol = static_cast<std::uint16_t>(std::min<std::uint32_t>(firstCol, c));
        rowEnd = std::max(rowEnd, r + 1);
        colEnd = static_cast<std::uint16_t>(std::max<std::uint32_t>(colEnd, c + 1));
    }
    // Fixes the range as given, with exclusive ends, and stops later cells from changing it, so a
    // test can state dimensions that differ from its cells.
    void Dimensions(std::uint32_t r0, std::uint32_t r1, std::uint16_t c0, std::uint16_t c1)
    {
        firstRow = r0;
        rowEnd = r1;
        firstCol = c0;
        colEnd = c1;
        explicitDims = true;
    }
    void Number(std::uint16_t r, std::uint16_t c, double x)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        // Index of the last of the 16 XF records that Globals writes, the one whose flags differ
        // from the fifteen before it. The other cell methods use it too.
        Add16(d, 15);
        AddDouble(d, x);
        AddRecord(cells, 0x0203, d);
        Grow(r, c);
    }
    void Rk(std::uint16_t r, std::uint16_t c, std::uint32_t rk)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        Add16(d, 15);
        Add32(d, rk);
        AddRecord(cells, 0x027E, d);
        Grow(r, c);
    }
    void MulRk(std::uint16_t r, std::uint16_t c0, const std::vector<std::uint32_t>& rks)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c0);
        for (std::uint32_t rk : rks) {
            Add16(d, 15);
            Add32(d, rk);
        }
        // The record ends with its last column, from which a reader derives the number of values:
        // three values from column 2 give 4. The list must therefore not be empty.
        Add16(d, static_cast<std::uint32_t>(c0 + rks.size() - 1));
        AddRecord(cells, 0x00BD, d);
        Grow(r, c0);
        Grow(r, static_cast<std::uint32_t>(c0 + rks.size() - 1));
    }
    // The index is the one AddString returned; it is not checked against the table.
    void Sst(std::uint16_t r, std::uint16_t c, std::uint32_t index)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        Add16(d, 15);
        Add32(d, index);
        AddRecord(cells, 0x00FD, d);
        Grow(r, c);
    }
    // BIFF8 LABEL (count, option byte, characters).
    void Label8(std::uint16_t r, std::uint16_t c, const std::u16string& text)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        Add16(d, 15);
        AddUnicode(d, text, 2);
        AddRecord(cells, 0x0204, d);
        Grow(r, c);
    }
    void Blank(std::uint16_t r, std::uint16_t c)
    {
        Bytes d;
        Add16(d, r);
        Add16(d, c);
        Add16(d, 15);
        AddRecord(cells, 0x0201, d);
        Grow(r, c);
    }
    // Does not touch the dimensions, since the data is not interpreted; call Dimensions when such
    // a record should count.
    void Raw(std::uint16_t type, const Bytes& data) { AddRecord(cells, type, data); }
};

class WorkbookBuilder
{
  public:
    std::vector<std::u16string> strings; // the shared strings
    std::vector<Bytes> rawSst;           // when not empty: the SST and CONTINUE data as given
    std::vector<Sheet> sheets;
    std::size_t padTo = 0; // the stream is padded with zero bytes to this size (as Excel pads to 4096)

    std::uint32_t AddString(const std::u16string& s)
    {
        strings.push_back(s);
        return static_cast<std::uint32_t>(strings.size() - 1);
    }
    // The reference points into the vector, so the next AddSheet may invalidate it. Finish one
    // sheet before adding another, or index sheets.
    Sheet& AddSheet(const std::u16string& name, std::uint16_t type = 0x0010)
    {
        sheets.push_back(Sheet{});
        sheets.back().name = name;
        sheets.back().sheetType = type;
        return sheets.back();
    }

    static Bytes Bof(std::uint16_t type)
    {
        Bytes d;
        Add16(d, 0x0600);
        Add16(d, type);
        Add16(d, 0x0DBB);
        Add16(d, 0x07CC);
        Add32(d, 0);
        Add32(d, 6);
        return d;
    }

    // The "Workbook" stream.
    Bytes Stream() const
    {
        // A first pass with zero offsets only measures the globals. Offsets have a fixed width of
        // four bytes, so the second pass below has the same length and the positions counted from
        // here hold.
        Bytes globals = Globals(std::vector<std::uint32_t>(sheets.size(), 0));
        std::vector<Bytes> parts;
        std::vector<std::uint32_t> offsets;
        std::uint32_t at = static_cast<std::uint32_t>(globals.size());
        for (const Sheet& s : sheets) {
            Bytes p;
            AddRecord(p, 0x0809, Bof(s.sheetType));
            if (s.sheetType == 0x0010) {
                Bytes dims;
                Add32(dims, s.firstRow);
                Add32(dims, s.rowEnd);
                Add16(dims, s.firstCol);
                Add16(dims, s.colEnd);
                Add16(dims, 0);
                AddRecord(p, 0x0200, dims);
            }
            p.insert(p.end(), s.cells.begin(), s.cells.end());
            AddRecord(p, 0x000A, {});
            // A sheet's offset is the position of its BOF record from the start of the stream.
            offsets.push_back(at);
            at += static_cast<std::uint32_t>(p.size());
            parts.push_back(std::move(p));
        }
        Bytes out = Globals(offsets);
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        // Size also decides placement: below 4096 bytes the compound file puts the stream in the
        // mini stream, so padding to 4096 moves it to regular sectors.
        if (out.size() < padTo) out.resize(padTo, 0);
        return out;
    }

    // A compound file (version 3) holding the stream.
    Bytes File() const
    {
        cfbtest::CfbBuilder cfb(3);
        cfb.AddStream(0, u"Workbook", Stream());
        return cfb.Build();
    }
    void Save(const std::string& path) const { WriteFile(path, File()); }

    static void WriteFile(const std::string& path, const Bytes& bytes)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

  private:
    Bytes Globals(const std::vector<std::uint32_t>& offsets) const
    {
        Bytes g;
        AddRecord(g, 0x0809, Bof(0x0005));
        Bytes cp;
        Add16(cp, 1200);
        AddRecord(g, 0x0042, cp);
        for (int i = 0; i < 16; ++i) {
            Bytes xf;
            Add16(xf, 0);
            Add16(xf, 0);
            Add16(xf, i < 15 ? 0xFFF5 : 0x0001);
            xf.push_back(0x20);
            xf.push_back(0);
            xf.push_back(0);
            xf.push_back(0);
            Add32(xf, 0);
            Add32(xf, 0);
            Add16(xf, 0x20C0);
            AddRecord(g, 0x00E0, xf);
        }
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            Bytes bs;
            Add32(bs, offsets[i]);
            bs.push_back(0);
            bs.push_back(sheets[i].sheetType == 0x0010 ? 0 : 2);
            AddUnicode(bs, sheets[i].name, 1);
            AddRecord(g, 0x0085, bs);
        }
        // Given raw data wins over the string list; with neither, no table is written.
        const std::vector<Bytes> sst =
            rawSst.empty() ? (strings.empty() ? std::vector<Bytes>{} : SplitSst(strings)) : rawSst;
        for (std::size_t i = 0; i < sst.size(); ++i)
            AddRecord(g, i == 0 ? 0x00FC : 0x003C, sst[i]);
        AddRecord(g, 0x000A, {});
        return g;
    }
};

// RK values as Excel stores them.
inline std::uint32_t RkInt(std::int32_t v, bool div100 = false)
{
    // Bit 1 marks an integer and bit 0 a division by 100, which leaves 30 bits for the value.
    // RkInt(5) is 22, and RkInt(1234, true) is 4939 and reads as 12.34. Shifting as unsigned keeps
    // the bits of negative values.
    return (static_cast<std::uint32_t>(v) << 2) | 2u | (div100 ? 1u : 0u);
}

} // namespace xlstest
