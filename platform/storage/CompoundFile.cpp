/*
 * Turns the raw bytes of a compound file into checked tables and answers questions about its
 * streams from them. Parse runs the stages in a fixed order, since each relies on the one before:
 * the header gives the sector size, the FAT lets chains be followed, and the directory gives the
 * tree and the root entry that locates the mini stream. FollowChain is the common walker for these
 * chains, and m_reserved collects the sectors taken by the file's own tables so that stream data
 * cannot overlap them. FindChild, LayoutOfStream and GrowStreamImage then work from the parsed
 * members, so they need a Parse that returned S_OK.
 */
#include "platform/storage/CompoundFile.h"

#include "platform/base/Bytes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dcs::storage
{
namespace
{

constexpr BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderSize = 512;
// The list starts at byte 76 and 76 + 4 * 109 = 512, so it ends exactly where the header does.
constexpr std::uint32_t kHeaderDifatEntries = 109;
constexpr std::uint32_t kDirEntrySize = 128;

constexpr auto& Le16 = dcs::base::LoadLe16;
constexpr auto& Le32 = dcs::base::LoadLe32;
constexpr auto& Le64 = dcs::base::LoadLe64;

// Adds the remainder test instead of b - 1 before dividing, because a 64-bit size read from a
// directory entry could make that sum wrap. CeilDiv(4097, 512) is 8 + 1 = 9.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

// Only file offsets are compared, so callers must add pieces in stream order without gaps. With
// 512-byte sectors, a chain 5, 6, 9 gives pieces at 3072, 3584 and 5120; the first two join into
// one extent of 1024 bytes, and the third starts a new one at stream offset 1024.
void AddExtent(StreamLayout& layout, std::uint64_t streamOffset, std::uint64_t fileOffset, std::uint64_t length)
{
    if (!layout.extents.empty()) {
        Extent& last = layout.extents.back();
        if (last.fileOffset + last.length == fileOffset) {
            last.length += length;
            return;
        }
    }
    layout.extents.push_back(Extent{streamOffset, fileOffset, length});
}

} // namespace

// Maps one UTF-16 unit to one unit, so folding never changes a name's length. Units outside the
// ranges below, surrogates among them, come back unchanged and match only themselves.
char16_t FoldNameChar(char16_t c)
{
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c < 0x100) {
        // In this block capitals lie 0x20 below their small letters. 0xF7 is the division sign,
        // which would otherwise fold to the multiplication sign at 0xD7.
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
        // The capitals of this letter and of the micro sign below lie outside Latin-1, so the
        // fixed distance cannot reach them.
        if (c == 0xFF) return 0x178;
        if (c == 0xB5) return 0x39C;
        return c;
    }
    if (c < 0x180) {
        if (c == 0x131) return u'I';
        if (c == 0x17F) return u'S';
        // Capital and small letters alternate here, but which of the two is odd changes between
        // runs. 0x101 folds to 0x100, while 0x13A folds to 0x139. Characters between the runs,
        // such as 0x138, have no neighbour to fold to and stay as they are.
        const bool lowerIsOdd = (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
        const bool lowerIsEven = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if ((lowerIsOdd && (c & 1)) || (lowerIsEven && !(c & 1))) return static_cast<char16_t>(c - 1);
        return c;
    }
    // Final sigma 0x3C2 would land on the unassigned 0x3A2, so it gets the same capital as the
    // ordinary sigma 0x3C3.
    if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? char16_t{0x3A3} : static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
    return c;
}

// Comparing lengths first is valid because folding works unit by unit, and it keeps the index
// inside both names.
bool NamesEqual(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldNameChar(a[i]) != FoldNameChar(b[i])) return false;
    return true;
}

bool CompoundFile::HasSignature(const BYTE* data, std::size_t size)
{
    return data != nullptr && size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

// Does no bounds check. Header offsets are covered by the size test in ReadHeader; for any other
// offset the caller must first have passed the sector through SectorInFile.
std::uint32_t CompoundFile::U32(std::uint64_t offset) const
{
    return Le32(m_data + offset);
}

// Stricter than sector < m_sectorCount, which also admits a last sector cut short by the end of
// the file. In a version 3 file of 1300 bytes, sector 1 begins at 1024 and is counted, but would
// end at 1536, so it fails here. Tables need whole sectors; stream data may end in a partial one.
bool CompoundFile::SectorInFile(std::uint32_t sector) const
{
    return sector < m_sectorCount && SectorOffset(sector) + m_sectorSize <= m_size;
}

// Clears the results of an earlier parse first, so one object can be used again. A failure can
// leave the tables partly filled, so nothing but another Parse should follow it.
HRESULT CompoundFile::Parse(const BYTE* data, std::size_t size)
{
    m_data = data;
    m_size = size;
    m_fat.clear();
    m_fatSectors.clear();
    m_dirSectors.clear();
    m_miniFat.clear();
    m_miniStreamSectors.clear();
    m_miniStreamSize = 0;
    m_reserved.clear();
    m_entries.clear();
    if (!HasSignature(data, size)) return STG_E_FILEALREADYEXISTS;
    try {
        HRESULT hr = ReadHeader();
        if (SUCCEEDED(hr)) hr = ReadFat();
        if (SUCCEEDED(hr)) hr = ReadDirectory();
        if (SUCCEEDED(hr)) hr = BuildTree();
        if (SUCCEEDED(hr)) hr = ReadMiniStream();
        return hr;
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
}

HRESULT CompoundFile::ReadHeader()
{
    if (m_size < kHeaderSize) return STG_E_INVALIDHEADER;
    if (Le16(m_data + 28) != 0xFFFE) return STG_E_INVALIDHEADER;
    m_majorVersion = Le16(m_data + 26);
    m_sectorShift = Le16(m_data + 30);
    // Only these two pairings are accepted: version 3 with 512-byte sectors and version 4 with
    // 4096-byte sectors.
    if (!(m_majorVersion == 3 && m_sectorShift == 9) && !(m_majorVersion == 4 && m_sectorShift == 12))
        return STG_E_INVALIDHEADER;
    if (Le16(m_data + 32) != 6 || U32(56) != kMiniStreamCutoff) return STG_E_INVALIDHEADER;
    m_sectorSize = 1u << m_sectorShift;
    // Version 4 needs a whole 4096-byte first sector, more than the 512 bytes tested above.
    // Without this test the subtraction below would wrap for a shorter file.
    if (m_size < m_sectorSize) return STG_E_INVALIDHEADER;
    const std::uint64_t count = CeilDiv(m_size - m_sectorSize, m_sectorSize);
    // The cap keeps valid sector numbers below the special FAT values, so a comparison with the
    // sector count also rejects end-of-chain and free markers.
    m_sectorCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kMaxRegularSector));
    m_reserved.assign(m_sectorCount, false);
    return S_OK;
}

// The range test must come before the index into m_reserved. Sectors before the offending one stay
// marked on failure, which does no harm because Parse then fails as a whole.
HRESULT CompoundFile::Reserve(const std::vector<std::uint32_t>& sectors)
{
    for (std::uint32_t s : sectors) {
        if (s >= m_sectorCount || m_reserved[s]) return STG_E_DOCFILECORRUPT;
        m_reserved[s] = true;
    }
    return S_OK;
}

// Collects the numbers of the FAT's sectors, checks and reserves them, then joins their contents
// into one table indexed by sector number.
HRESULT CompoundFile::ReadFat()
{
    const std::uint32_t fatCount = U32(44);
    // Bounding the count by the sectors present also keeps a damaged header from causing a huge
    // allocation below.
    if (fatCount == 0 || fatCount > m_sectorCount) return STG_E_DOCFILECORRUPT;
    std::vector<std::uint32_t> fatSectors;
    fatSectors.reserve(fatCount);
    for (std::uint32_t i = 0; i < std::min(fatCount, kHeaderDifatEntries); ++i)
        fatSectors.push_back(U32(76 + 4 * i));

    // FAT sector numbers beyond the header's 109 come from the DIFAT chain.
    std::vector<std::uint32_t> difatSectors;
    // The last number in a DIFAT sector links to the next one, leaving 127 entries in a 512-byte
    // sector. With 300 FAT sectors the header gives 109, the first DIFAT sector 127 and the second
    // the remaining 64.
    const std::uint32_t perDifatSector = m_sectorSize / 4 - 1;
    const std::uint32_t difatCount = U32(72);
    std::uint32_t next = U32(68);
    while (fatSectors.size() < fatCount) {
        if (difatSectors.size() >= difatCount || !SectorInFile(next)) return STG_E_DOCFILECORRUPT;
        if (std::find(difatSectors.begin(), difatSectors.end(), next) != difatSectors.end())
            return STG_E_DOCFILECORRUPT;
        difatSectors.push_back(next);
        const std::uint64_t base = SectorOffset(next);
        for (std::uint32_t j = 0; j < perDifatSector && fatSectors.size() < fatCount; ++j)
            fatSectors.push_back(U32(base + 4 * j));
        next = U32(base + m_sectorSize - 4);
    }
    // All sector numbers are checked before any FAT contents are read, since U32 relies on it.
    for (std::uint32_t s : fatSectors)
        if (!SectorInFile(s)) return STG_E_DOCFILECORRUPT;
    HRESULT hr = Reserve(difatSectors);
    if (SUCCEEDED(hr)) hr = Reserve(fatSectors);
    if (FAILED(hr)) return hr;

    m_fatSectors = fatSectors;
    const std::uint32_t perSector = m_sectorSize / 4;
    m_fat.resize(static_cast<std::size_t>(fatCount) * perSector);
    for (std::size_t i = 0; i < fatSectors.size(); ++i) {
        const std::uint64_t base = SectorOffset(fatSectors[i]);
        for (std::uint32_t j = 0; j < perSector; ++j)
            m_fat[i * perSector + j] = U32(base + 4 * j);
    }
    return S_OK;
}

// The limit is the number of sectors that can be addressed, which may differ from the table's
// length. With an exact count, the walk stops once it has enough sectors and does not look at the
// link after the last one, so a chain longer than its stream is accepted.
HRESULT CompoundFile::FollowChain(const std::vector<std::uint32_t>& table, std::uint32_t limit, std::uint32_t start,
                                  std::uint64_t count, std::vector<std::uint32_t>& chain) const
{
    chain.clear();
    if (count == 0) return S_OK;
    if (count != kWholeChain) {
        // No chain without repeats can exceed the limit, so an impossible count is refused before
        // memory is reserved for it.
        if (count > limit) return STG_E_DOCFILECORRUPT;
        chain.reserve(static_cast<std::size_t>(count));
    }
    std::vector<bool> seen(limit, false);
    std::uint32_t current = start;
    for (;;) {
        if (current == kEndOfChain && count == kWholeChain) return S_OK;
        // A sector past the end of the file or of the table, a special value where a sector is
        // needed (the chain ends before the stream does) or a sector met twice (a loop).
        if (current >= limit || seen[current]) return STG_E_DOCFILECORRUPT;
        seen[current] = true;
        chain.push_back(current);
        if (chain.size() == count) return S_OK;
        // A sector the table does not cover reads as free, which the next turn rejects as being
        // above the limit.
        current = current < table.size() ? table[current] : kFreeSector;
    }
}

HRESULT CompoundFile::ReadDirectory()
{
    std::vector<std::uint32_t> chain;
    HRESULT hr = FollowChain(m_fat, m_sectorCount, U32(48), kWholeChain, chain);
    if (FAILED(hr)) return hr;
    // A first sector of end-of-chain is a valid empty chain to FollowChain, but BuildTree and
    // ReadMiniStream read entry 0 without checking.
    if (chain.empty()) return STG_E_DOCFILECORRUPT;
    for (std::uint32_t s : chain)
        if (!SectorInFile(s)) return STG_E_DOCFILECORRUPT;
    hr = Reserve(chain);
    if (FAILED(hr)) return hr;
    m_dirSectors = chain;

    const std::uint32_t perSector = m_sectorSize / kDirEntrySize;
    m_entries.resize(chain.size() * perSector);
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // Entry 9 in a version 3 file, with 4 entries to a sector, is at 128 bytes into the sector
        // chain[2].
        const BYTE* p = m_data + SectorOffset(chain[i / perSector]) + (i % perSector) * kDirEntrySize;
        DirEntry& e = m_entries[i];
        const BYTE type = p[66];
        // The skipped slot stays in m_entries as Empty, because sibling and child links are
        // positions in this array.
        if (type != 1 && type != 2 && type != 5) continue; // unused (or unknown) entry
        const std::uint16_t nameBytes = Le16(p + 64);
        if (nameBytes > 64 || nameBytes % 2 != 0) return STG_E_DOCFILECORRUPT;
        e.type = static_cast<EntryType>(type);
        // The stored length includes the two-byte terminator: 10 bytes mean 4 characters. Lengths
        // 0 and 2 both give an empty name.
        const std::size_t nameChars = nameBytes >= 2 ? nameBytes / 2 - 1 : 0;
        e.name.resize(nameChars);
        for (std::size_t c = 0; c < nameChars; ++c)
            e.name[c] = static_cast<char16_t>(Le16(p + 2 * c));
        e.left = Le32(p + 68);
        e.right = Le32(p + 72);
        e.child = Le32(p + 76);
        e.clsid.Data1 = Le32(p + 80);
        e.clsid.Data2 = Le16(p + 84);
        e.clsid.Data3 = Le16(p + 86);
        std::memcpy(e.clsid.Data4, p + 88, 8);
        e.stateBits = Le32(p + 96);
        e.ctime = FILETIME{Le32(p + 100), Le32(p + 104)};
        e.mtime = FILETIME{Le32(p + 108), Le32(p + 112)};
        e.start = Le32(p + 116);
        // Version 3 files only use the low half; some writers leave garbage in the high half.
        e.size = m_majorVersion == 3 ? Le32(p + 120) : Le64(p + 120);
    }
    return S_OK;
}

// Fills the children lists and proves that the links form a tree. Storages wait in their own list
// and are walked one at a time, and the explicit stack keeps a deep or lopsided tree off the call
// stack.
HRESULT CompoundFile::BuildTree()
{
    if (m_entries[0].type != EntryType::Root) return STG_E_DOCFILECORRUPT;
    const std::size_t n = m_entries.size();
    std::vector<bool> visited(n, false);
    visited[0] = true;
    std::vector<std::uint32_t> storages{0};
    std::vector<std::uint32_t> stack;
    while (!storages.empty()) {
        const std::uint32_t storage = storages.back();
        storages.pop_back();
        std::vector<std::uint32_t>& children = m_entries[storage].children;
        // In-order walk of the sibling tree; every entry may be reached once in the whole directory,
        // so a link back to any entry already seen (a cycle) is found at once.
        std::uint32_t current = m_entries[storage].child;
        stack.clear();
        while (current != kNoEntry || !stack.empty()) {
            // Goes down the left links first. If the child is 2 with left 1 and right 3, the stack
            // receives 2 then 1; 1 is taken off, then 2, then the right link leads to 3, giving
            // children 1, 2, 3.
            while (current != kNoEntry) {
                if (current >= n || visited[current]) return STG_E_DOCFILECORRUPT;
                const EntryType type = m_entries[current].type;
                if (type != EntryType::Storage && type != EntryType::Stream) return STG_E_DOCFILECORRUPT;
                visited[current] = true;
                stack.push_back(current);
                current = m_entries[current].left;
            }
            current = stack.back();
            stack.pop_back();
            children.push_back(current);
            if (m_entries[current].type == EntryType::Storage) storages.push_back(current);
            current = m_entries[current].right;
        }
    }
    return S_OK;
}

// Must follow ReadDirectory, as the root entry's start and size describe the mini stream.
HRESULT CompoundFile::ReadMiniStream()
{
    const DirEntry& root = m_entries[0];
    m_miniStreamSize = root.size;
    if (root.size > 0) {
        if (root.size > static_cast<std::uint64_t>(m_sectorCount) * m_sectorSize) return STG_E_DOCFILECORRUPT;
        HRESULT hr =
            FollowChain(m_fat, m_sectorCount, root.start, CeilDiv(root.size, m_sectorSize), m_miniStreamSectors);
        if (FAILED(hr)) return hr;
        for (std::size_t i = 0; i < m_miniStreamSectors.size(); ++i) {
            // The last sector needs to be present only as far as it is used: a root size of 1100
            // with 512-byte sectors uses 512, 512 and 76 bytes.
            const std::uint64_t used = std::min<std::uint64_t>(m_sectorSize, root.size - i * m_sectorSize);
            if (SectorOffset(m_miniStreamSectors[i]) + used > m_size) return STG_E_DOCFILECORRUPT;
        }
        hr = Reserve(m_miniStreamSectors);
        if (FAILED(hr)) return hr;
    }
    const std::uint32_t miniFatCount = U32(64);
    if (miniFatCount > 0) {
        if (miniFatCount > m_sectorCount) return STG_E_DOCFILECORRUPT;
        std::vector<std::uint32_t> chain;
        HRESULT hr = FollowChain(m_fat, m_sectorCount, U32(60), miniFatCount, chain);
        if (FAILED(hr)) return hr;
        for (std::uint32_t s : chain)
            if (!SectorInFile(s)) return STG_E_DOCFILECORRUPT;
        hr = Reserve(chain);
        if (FAILED(hr)) return hr;
        const std::uint32_t perSector = m_sectorSize / 4;
        m_miniFat.resize(chain.size() * perSector);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const std::uint64_t base = SectorOffset(chain[i]);
            for (std::uint32_t j = 0; j < perSector; ++j)
                m_miniFat[i * perSector + j] = U32(base + 4 * j);
        }
    }
    return S_OK;
}

// Scans the list instead of descending by name order, so a file whose siblings are sorted
// differently still gives its entries. If two names fold alike, the first in tree order wins. The
// parent must be a valid entry number.
std::uint32_t CompoundFile::FindChild(std::uint32_t parent, const std::u16string& name) const
{
    for (std::uint32_t id : m_entries[parent].children)
        if (NamesEqual(m_entries[id].name, name)) return id;
    return kNoEntry;
}

// The layout is reset first and may hold some extents after a failure, so use it only on S_OK. An
// empty stream succeeds without its start sector being looked at.
HRESULT CompoundFile::LayoutOfStream(std::uint32_t id, StreamLayout& layout) const
{
    layout = StreamLayout{};
    if (id >= m_entries.size() || m_entries[id].type != EntryType::Stream) return STG_E_FILENOTFOUND;
    const DirEntry& e = m_entries[id];
    layout.size = e.size;
    if (e.size == 0) return S_OK;
    try {
        std::vector<std::uint32_t> chain;
        // The comparison is strict: a stream of exactly 4096 bytes lies in regular sectors.
        if (e.size < kMiniStreamCutoff) {
            const std::uint64_t miniSectors =
                std::min<std::uint64_t>(CeilDiv(m_miniStreamSize, kMiniSectorSize), kMaxRegularSector);
            HRESULT hr = FollowChain(m_miniFat, static_cast<std::uint32_t>(miniSectors), e.start,
                                     CeilDiv(e.size, kMiniSectorSize), chain);
            if (FAILED(hr)) return hr;
            for (std::size_t i = 0; i < chain.size(); ++i) {
                const std::uint64_t streamOffset = static_cast<std::uint64_t>(i) * kMiniSectorSize;
                const std::uint64_t used = std::min<std::uint64_t>(kMiniSectorSize, e.size - streamOffset);
                const std::uint64_t inMini = static_cast<std::uint64_t>(chain[i]) * kMiniSectorSize;
                // Also keeps the index below inside m_miniStreamSectors, which covers the mini
                // stream's size rounded up to whole sectors.
                if (inMini + used > m_miniStreamSize) return STG_E_DOCFILECORRUPT;
                // Finds the regular sector holding the mini sector, then the place within it. With
                // 512-byte sectors, mini sector 9 starts at 576: 576 >> 9 picks the second sector
                // of the mini stream, and 576 & 511 is 64 bytes into it. Mini sectors never
                // straddle two sectors because 64 divides both sector sizes.
                const std::uint64_t fileOffset =
                    SectorOffset(m_miniStreamSectors[inMini >> m_sectorShift]) + (inMini & (m_sectorSize - 1));
                if (fileOffset + used > m_size) return STG_E_DOCFILECORRUPT;
                AddExtent(layout, streamOffset, fileOffset, used);
            }
        } else {
            if (e.size > static_cast<std::uint64_t>(m_sectorCount) * m_sectorSize) return STG_E_DOCFILECORRUPT;
            HRESULT hr = FollowChain(m_fat, m_sectorCount, e.start, CeilDiv(e.size, m_sectorSize), chain);
            if (FAILED(hr)) return hr;
            for (std::size_t i = 0; i < chain.size(); ++i) {
                // Refuses a stream that runs through a table or the mini stream, which Parse has
                // reserved.
                if (m_reserved[chain[i]]) return STG_E_DOCFILECORRUPT;
                const std::uint64_t streamOffset = static_cast<std::uint64_t>(i) * m_sectorSize;
                const std::uint64_t used = std::min<std::uint64_t>(m_sectorSize, e.size - streamOffset);
                const std::uint64_t fileOffset = SectorOffset(chain[i]);
                if (fileOffset + used > m_size) return STG_E_DOCFILECORRUPT;
                AddExtent(layout, streamOffset, fileOffset, used);
            }
        }
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
}

// Writes only to the image; the parsed members keep describing the old file. Only the image's
// length is compared, so its contents being those of the parsed file is up to the caller. Running
// out of memory can come after the image has been enlarged, so discard it on failure.
HRESULT CompoundFile::GrowStreamImage(std::uint32_t id, std::uint64_t newSize, std::vector<BYTE>& image) const
{
    if (id >= m_entries.size() || m_entries[id].type != EntryType::Stream) return STG_E_FILENOTFOUND;
    const DirEntry& e = m_entries[id];
    if (e.size < kMiniStreamCutoff || newSize < e.size) return STG_E_UNIMPLEMENTEDFUNCTION;
    if (m_majorVersion == 3 && newSize > 0xFFFFFFFFu) return STG_E_MEDIUMFULL;
    if (image.size() != m_size) return STG_E_INVALIDPARAMETER;
    try {
        const std::uint32_t perSector = m_sectorSize / 4;
        const std::uint64_t have = CeilDiv(e.size, m_sectorSize);
        const std::uint64_t need = CeilDiv(newSize, m_sectorSize);
        std::vector<std::uint32_t> chain;
        HRESULT hr = FollowChain(m_fat, m_sectorCount, e.start, have, chain);
        if (FAILED(hr)) return hr;

        // New sectors follow the last one: first the FAT sectors the FAT needs to list them all,
        // then the stream's.
        const std::uint64_t extra = need - have;
        std::uint64_t newFat = 0;
        // Added FAT sectors need entries of their own, hence newFat on both sides. With 128
        // sectors, one full 128-entry FAT sector and one extra sector, 129 exceeds 128; one more
        // FAT sector makes it 130 against 256, and the loop ends.
        while (m_sectorCount + newFat + extra > (m_fatSectors.size() + newFat) * perSector)
            ++newFat;
        if (m_fatSectors.size() + newFat > kHeaderDifatEntries) return STG_E_UNIMPLEMENTEDFUNCTION;
        const std::uint64_t total = m_sectorCount + newFat + extra;
        if (total > kMaxRegularSector) return STG_E_MEDIUMFULL;
        // The added 1 is the header's sector. If the old file ended inside its last sector, this
        // also fills that sector up with zeros, so the new ones start on a boundary.
        image.resize(static_cast<std::size_t>((total + 1) * m_sectorSize), 0);

        std::vector<std::uint32_t> fatSectors = m_fatSectors;
        for (std::uint64_t i = 0; i < newFat; ++i) {
            const auto sector = static_cast<std::uint32_t>(m_sectorCount + i);
            // All bits set makes the new entries read as kFreeSector until they are assigned.
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(SectorOffset(sector)), m_sectorSize, BYTE{0xFF});
            dcs::base::StoreLe32(image.data() + 76 + 4 * fatSectors.size(), sector);
            fatSectors.push_back(sector);
        }
        // Looks up the FAT sector that holds the entry, so the new FAT sectors must already be in
        // the list. In version 3, sector 130 is entry 2 of the second FAT sector.
        auto setFat = [&](std::uint32_t sector, std::uint32_t value) {
            const std::uint32_t fatSector = fatSectors[sector / perSector];
            dcs::base::StoreLe32(image.data() + SectorOffset(fatSector) + 4 * (sector % perSector), value);
        };
        for (std::uint64_t i = 0; i < newFat; ++i)
            setFat(fatSectors[m_fatSectors.size() + i], kFatSector);
        // The chain cannot be empty, because the stream is at least 4096 bytes long.
        std::uint32_t previous = chain.back();
        for (std::uint64_t i = 0; i < extra; ++i) {
            const auto sector = static_cast<std::uint32_t>(m_sectorCount + newFat + i);
            setFat(previous, sector);
            previous = sector;
        }
        // Also right when no sector was added: the old last sector is then marked as the end.
        setFat(previous, kEndOfChain);
        dcs::base::StoreLe32(image.data() + 44, static_cast<std::uint32_t>(fatSectors.size()));

        const std::uint32_t entriesPerSector = m_sectorSize / kDirEntrySize;
        // 120 is the position of the size field within a directory entry. In version 3 the high
        // half written below is zero, thanks to the limit tested at the start.
        const std::uint64_t at =
            SectorOffset(m_dirSectors[id / entriesPerSector]) + (id % entriesPerSector) * kDirEntrySize + 120;
        dcs::base::StoreLe32(image.data() + at, static_cast<std::uint32_t>(newSize));
        dcs::base::StoreLe32(image.data() + at + 4, static_cast<std::uint32_t>(newSize >> 32));
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
}

} // namespace dcs::storage
