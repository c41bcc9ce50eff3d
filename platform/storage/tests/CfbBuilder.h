// Writes compound files for tests and benchmarks: version 3 or 4, streams in regular sectors or in
// the mini stream, sub-storages, DIFAT sectors when the FAT needs more than 109 sectors.
// After Build() the builder tells where everything lies, so that tests can damage chosen bytes.
//
// File layout: header, then FAT sectors, DIFAT sectors, directory, mini FAT, mini stream, and the
// regular streams in the order they were added, each in consecutive sectors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cfbtest
{

// Marks used in FAT and mini FAT entries; kNone has the same value as kFree but stands for an
// absent link in a directory entry.
constexpr std::uint32_t kEnd = 0xFFFFFFFEu;
constexpr std::uint32_t kFree = 0xFFFFFFFFu;
constexpr std::uint32_t kFatMark = 0xFFFFFFFDu;
constexpr std::uint32_t kDifMark = 0xFFFFFFFCu;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Values are stored low byte first: 0xFFFE becomes FE FF. The put and get helpers do no bounds
// check, so the image must already have its full size.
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
    // The top byte is widened to unsigned before the shift, because as an int a value of 0x80 or
    // more would reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Deterministic filler bytes, different per seed.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(size);
    // A xorshift generator stuck at 0 would yield only zeros; the + 1 gives seed 0 the state 1.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<std::uint8_t>(x);
    }
    return v;
}

// A node's index in m_nodes is its directory entry number, which is what the Add methods return
// and what parents, chains and offsets refer to. Add everything first, then call Build; the offset
// methods and Chain rely on the sector lists Build fills.
class CfbBuilder
{
  public:
    explicit CfbBuilder(int version = 3) : m_version(version), m_ss(version == 4 ? 4096u : 512u)
    {
        // The root must be entry 0, so it is added before anything else can be.
        m_nodes.push_back(Node{u"Root Entry", 5, {}, {}});
    }

    // Adds a stream under storage `parent` (0 = root); returns its directory entry number.
    std::uint32_t AddStream(std::uint32_t parent, const std::u16string& name, std::vector<std::uint8_t> data)
    {
        m_nodes.push_back(Node{name, 2, std::move(data), {}});
        // The parent is looked up by index after the push, since growing m_nodes may move its
        // elements. The parent must already exist.
        m_nodes[parent].kids.push_back(Last());
        return Last();
    }
    std::uint32_t AddStorage(std::uint32_t parent, const std::u16string& name)
    {
        m_nodes.push_back(Node{name, 1, {}, {}});
        m_nodes[parent].kids.push_back(Last());
        return Last();
    }

    // Works in three passes: count the sectors of every part, hand out sector numbers, then write
    // the image. The counts must be final before numbering starts, because the FAT lies first and
    // its length shifts everything behind it.
    std::vector<std::uint8_t> Build()
    {
        const std::uint32_t ss = m_ss;
        const std::uint32_t perSector = ss / 4;
        // Mini stream: every non-empty stream below 4096 bytes, each in whole 64-byte mini sectors.
        std::uint32_t miniSectors = 0;
        // One chain per entry; it stays empty for the root, for storages and for streams without
        // data.
        m_chain.assign(m_nodes.size(), {});
        for (std::uint32_t i = 1; i < m_nodes.size(); ++i) {
            const auto& n = m_nodes[i];
            if (n.type != 2 || n.data.empty() || n.data.size() >= 4096) continue;
            // A stream of 100 bytes takes 2 mini sectors, numbered after those of the streams
            // before it.
            const std::uint32_t count = Ceil(n.data.size(), 64);
            for (std::uint32_t k = 0; k < count; ++k)
                m_chain[i].push_back(miniSectors + k);
            if (reverseChains) std::reverse(m_chain[i].begin(), m_chain[i].end());
            miniSectors += count;
        }
        const std::uint64_t miniStreamSize = std::uint64_t{miniSectors} * 64;
        const std::uint32_t miniStreamSectorCount = Ceil(miniStreamSize, ss);
        const std::uint32_t miniFatSectorCount = Ceil(std::uint64_t{miniSectors} * 4, ss);
        // The root always exists, so there is at least one directory sector and dirSectors[0]
        // below is valid. A 512-byte sector holds 4 entries, a 4096-byte sector 32.
        const std::uint32_t dirSectorCount = Ceil(m_nodes.size() * 128, ss);
        std::uint64_t streamSectors = 0;
        for (const auto& n : m_nodes)
            if (n.type == 2 && n.data.size() >= 4096) streamSectors += Ceil(n.data.size(), ss);
        const std::uint64_t rest = dirSectorCount + miniFatSectorCount + miniStreamSectorCount + streamSectors;
        std::uint32_t fat = 1, difat = 0;
        // The FAT must also describe its own sectors and the DIFAT's, so the counts are repeated
        // until they stop changing. With 512-byte sectors and rest = 128, one FAT sector has to
        // cover 129 entries, which needs 2; two then cover 130, and the loop ends.
        for (;;) {
            const std::uint32_t needFat = Ceil(rest + fat + difat, perSector);
            // The header lists the first 109 FAT sectors. A DIFAT sector lists perSector - 1 more,
            // as its last slot is the link to the next one; 110 FAT sectors therefore need 1 DIFAT
            // sector.
            const std::uint32_t needDifat = needFat > 109 ? Ceil(needFat - 109, perSector - 1) : 0;
            if (needFat == fat && needDifat == difat) break;
            fat = needFat;
            difat = needDifat;
        }
        const std::uint32_t total = static_cast<std::uint32_t>(fat + difat + rest);
        std::uint32_t next = 0;
        // Gives out the next count sector numbers in a row. The order of the calls below is the
        // order of the parts in the file.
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

        // The extra sector is the header, which fills a whole sector even at 4096 bytes. Zero
        // filling also supplies the padding behind short data.
        std::vector<std::uint8_t> b(static_cast<std::size_t>(ss) * (std::uint64_t{total} + 1), 0);
        // Tree writes sibling links through this pointer, so it must be set before the directory
        // is written.
        m_image = &b;
        // Header.
        const std::uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::copy(sig, sig + 8, b.begin());
        Put16(b, 24, 0x3E);
        Put16(b, 26, static_cast<std::uint32_t>(m_version));
        Put16(b, 28, 0xFFFE);
        // Sector sizes are stored as powers of two: 9 for 512, 12 for 4096, and below 6 for the
        // 64-byte mini sector.
        Put16(b, 30, m_version == 4 ? 12 : 9);
        Put16(b, 32, 6);
        // Version 3 requires 0 in this field; only version 4 records the number of directory
        // sectors.
        Put32(b, 40, m_version == 4 ? dirSectorCount : 0);
        Put32(b, 44, fat);
        Put32(b, 48, dirSectors[0]);
        // Streams below this size live in the mini stream; it has to agree with the 4096 tests
        // used throughout Build.
        Put32(b, 56, 4096);
        Put32(b, 60, miniFatSectors.empty() ? kEnd : miniFatSectors[0]);
        Put32(b, 64, miniFatSectorCount);
        Put32(b, 68, difatSectors.empty() ? kEnd : difatSectors[0]);
        Put32(b, 72, difat);
        for (std::uint32_t i = 0; i < 109; ++i)
            Put32(b, 76 + 4 * i, i < fat ? fatSectors[i] : kFree);
        // DIFAT sectors.
        for (std::uint32_t d = 0; d < difat; ++d) {
            const std::uint64_t base = SectorOffset(difatSectors[d]);
            for (std::uint32_t j = 0; j < perSector - 1; ++j) {
                // Continues where the header list ends: with 512-byte sectors the second DIFAT
                // sector (d = 1) starts at FAT sector 109 + 127 = 236.
                const std::uint64_t idx = 109 + std::uint64_t{d} * (perSector - 1) + j;
                Put32(b, base + 4 * j, idx < fat ? fatSectors[idx] : kFree);
            }
            Put32(b, base + ss - 4, d + 1 < difat ? difatSectors[d + 1] : kEnd);
        }
        // FAT.
        for (std::uint64_t s = 0; s < std::uint64_t{fat} * perSector; ++s)
            Put32(b, FatEntryOffset(s), kFree);
        // These marks replace the free mark written just before, so the table's own sectors do not
        // count as available.
        for (auto s : fatSectors)
            Put32(b, FatEntryOffset(s), kFatMark);
        for (auto s : difatSectors)
            Put32(b, FatEntryOffset(s), kDifMark);
        // Each sector's entry names its successor: the chain 5, 6, 7 writes 6 at entry 5, 7 at
        // entry 6 and the end mark at entry 7.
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
                // The last piece may be short: 100 bytes are copied as 64 and 36, and the
                // remaining 28 bytes stay zero.
                const std::size_t len = std::min<std::size_t>(64, n.data.size() - k * 64);
                std::copy_n(n.data.begin() + static_cast<std::ptrdiff_t>(k * 64), len, b.begin() + MiniOffset(c[k]));
            }
        }
        // Regular streams.
        for (std::uint32_t i = 1; i < m_nodes.size(); ++i) {
            const auto& n = m_nodes[i];
            if (n.type != 2 || n.data.size() < 4096) continue;
            for (std::size_t k = 0; k < m_chain[i].size(); ++k) {
                // A 5000-byte stream in 512-byte sectors fills 9 sectors and puts its last 392
                // bytes in the tenth.
                const std::size_t len = std::min<std::size_t>(ss, n.data.size() - k * ss);
                std::copy_n(n.data.begin() + static_cast<std::ptrdiff_t>(k * ss), len,
                            b.begin() + SectorOffset(m_chain[i][k]));
            }
        }
        // Directory: unused slots first, then the entries with their sibling trees.
        for (std::uint32_t id = 0; id < dirSectorCount * (ss / 128); ++id) {
            // This pass must finish before the next one, where Tree sets the sibling links of the
            // children; clearing afterwards would cut them off.
            const std::uint64_t at = DirEntryOffset(id);
            Put32(b, at + 68, kNone);
            Put32(b, at + 72, kNone);
            Put32(b, at + 76, kNone);
        }
        for (std::uint32_t id = 0; id < m_nodes.size(); ++id) {
            const auto& n = m_nodes[id];
            const std::uint64_t at = DirEntryOffset(id);
            // The name field is 64 bytes long, so a name may have at most 31 units plus its
            // terminator; a longer one would run into the fields behind it.
            for (std::size_t c = 0; c < n.name.size(); ++c)
                Put16(b, at + 2 * c, n.name[c]);
            // The length is in bytes and counts the terminator: "Root Entry" gives (10 + 1) * 2 =
            // 22.
            Put16(b, at + 64, static_cast<std::uint32_t>((n.name.size() + 1) * 2));
            b[at + 66] = static_cast<std::uint8_t>(n.type);
            b[at + 67] = 1; // black
            Put32(b, at + 76, Tree(n.kids));
            std::uint32_t start = kEnd;
            std::uint64_t size = 0;
            if (id == 0) {
                // The root entry carries the start and size of the mini stream, from which readers
                // find all small streams.
                start = miniStreamSectors.empty() ? kEnd : miniStreamSectors[0];
                size = miniStreamSize;
            } else if (n.type == 2) {
                // For a stream below 4096 bytes this is a mini sector number, otherwise a regular
                // sector number; a reader tells them apart by the size.
                start = m_chain[id].empty() ? kEnd : m_chain[id][0];
                size = n.data.size();
            }
            Put32(b, at + 116, start);
            Put32(b, at + 120, static_cast<std::uint32_t>(size));
            Put32(b, at + 124, static_cast<std::uint32_t>(size >> 32));
        }
        // The image is a local of Build, so the pointer must not outlive this call.
        m_image = nullptr;
        return b;
    }

    // Where things lie in the built file.
    std::uint64_t SectorOffset(std::uint64_t sector) const { return (sector + 1) * m_ss; }
    std::uint64_t FatEntryOffset(std::uint64_t sector) const
    {
        // With 512-byte sectors, entry 130 lies in the second FAT sector at byte (130 - 128) * 4 =
        // 8.
        return SectorOffset(fatSectors[sector / (m_ss / 4)]) + (sector % (m_ss / 4)) * 4;
    }
    std::uint64_t MiniFatEntryOffset(std::uint64_t mini) const
    {
        return SectorOffset(miniFatSectors[mini / (m_ss / 4)]) + (mini % (m_ss / 4)) * 4;
    }
    std::uint64_t MiniOffset(std::uint64_t mini) const
    {
        // With 512-byte sectors, mini sector 9 starts at byte 576 of the mini stream: its second
        // sector, offset 64.
        return SectorOffset(miniStreamSectors[mini * 64 / m_ss]) + (mini * 64) % m_ss;
    }
    std::uint64_t DirEntryOffset(std::uint32_t id) const
    {
        // With 512-byte sectors, entry 5 is in the second directory sector at byte 128.
        return SectorOffset(dirSectors[id / (m_ss / 128)]) + (id % (m_ss / 128)) * 128;
    }
    // Regular sectors (streams of 4096 bytes or more) or mini sectors of entry `id`.
    const std::vector<std::uint32_t>& Chain(std::uint32_t id) const { return m_chain[id]; }
    std::uint32_t SectorSize() const { return m_ss; }

    std::vector<std::uint32_t> fatSectors, difatSectors, dirSectors, miniFatSectors, miniStreamSectors;
    // Set before Build: every stream's sectors (or mini sectors) are used from the last to the first,
    // so that no two neighbours of a chain are neighbours in the file.
    bool reverseChains = false;

  private:
    // type is the directory's own code: 1 storage, 2 stream, 5 root. kids holds entry numbers in
    // the order of adding; only Tree sorts them, on a copy.
    struct Node {
        std::u16string name;
        int type;
        std::vector<std::uint8_t> data;
        std::vector<std::uint32_t> kids;
    };
    // Rounds the quotient up; 0 gives 0, so absent parts take no sectors.
    static std::uint32_t Ceil(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }
    std::uint32_t Last() const { return static_cast<std::uint32_t>(m_nodes.size() - 1); }
    static std::u16string Upper(const std::u16string& s)
    {
        // Only ASCII letters are folded; other characters are compared as they are.
        std::u16string u = s;
        for (auto& c : u)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        return u;
    }
    // Balanced binary tree of the children in compound-file order (length, then upper-case text).
    std::uint32_t Tree(std::vector<std::uint32_t> kids)
    {
        std::sort(kids.begin(), kids.end(), [&](std::uint32_t a, std::uint32_t b) {
            const auto& na = m_nodes[a].name;
            const auto& nb = m_nodes[b].name;
            // Length decides before text, so "b" sorts ahead of "aa". Readers search the tree by
            // this order and would miss names placed otherwise.
            if (na.size() != nb.size()) return na.size() < nb.size();
            return Upper(na) < Upper(nb);
        });
        // Takes the middle child as the subtree's root and links both halves below it: of three
        // sorted children the second gets the first on its left and the third on its right.
        // Returns the entry number to link to, or kNone for an empty range.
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
    std::vector<std::vector<std::uint32_t>> m_chain;
    std::vector<std::uint8_t>* m_image = nullptr;
};

} // namespace cfbtest
