// Reader of the compound file format (header, FAT, DIFAT, directory, mini FAT, mini stream).
// Internal to platform/storage; the COM objects of Storage.h are built on it.
//
// Format summary (all numbers little-endian):
//   header (first 512 bytes; the rest of the first sector is zero in version 4):
//     0 signature D0 CF 11 E0 A1 B1 1A E1, 24 minor version, 26 major version (3 or 4),
//     28 byte order FFFE, 30 sector shift (9 or 12), 32 mini sector shift (6),
//     40 directory sector count (v4), 44 FAT sector count, 48 first directory sector,
//     56 mini stream cut-off (4096), 60 first mini FAT sector, 64 mini FAT sector count,
//     68 first DIFAT sector, 72 DIFAT sector count, 76 the first 109 FAT sector numbers.
//   sector n lies at file offset (n + 1) << sector shift.
//   FAT: one 32-bit entry per sector, the next sector of its chain or a special value.
//   DIFAT sector: (sector size / 4 - 1) FAT sector numbers, then the next DIFAT sector.
//   directory: 128-byte entries in the chain of the first directory sector; entry 0 is the root.
//     0 name (UTF-16, 32 characters with the terminating zero), 64 name length in bytes with the
//     terminator, 66 type (1 storage, 2 stream, 5 root), 67 colour, 68 left sibling, 72 right
//     sibling, 76 child, 80 CLSID, 96 state bits, 100 creation time, 108 modification time,
//     116 start sector, 120 size (64 bits; in version 3 only the low 32 bits count).
//     The children of a storage form a binary tree through the sibling links, from its child.
//   A stream smaller than the cut-off lives in the mini stream (the root entry's stream) in 64-byte
//   mini sectors chained through the mini FAT.
#pragma once

#include "platform/oleaut/Unknown.h"
#include "platform/oleaut/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dcs::storage
{

constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFAu;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFCu;
constexpr std::uint32_t kFatSector = 0xFFFFFFFDu;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFFu;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
constexpr std::uint32_t kMiniStreamCutoff = 4096;
constexpr std::uint32_t kMiniSectorSize = 64;

enum class EntryType : std::uint8_t { Empty = 0, Storage = 1, Stream = 2, Root = 5 };

struct DirEntry {
    std::u16string name;
    EntryType type = EntryType::Empty;
    std::uint32_t left = kNoEntry;
    std::uint32_t right = kNoEntry;
    std::uint32_t child = kNoEntry;
    CLSID clsid{};
    DWORD stateBits = 0;
    FILETIME ctime{};
    FILETIME mtime{};
    std::uint32_t start = kEndOfChain;
    std::uint64_t size = 0;
    // Storages and the root: the entry numbers of the children, in tree order.
    std::vector<std::uint32_t> children;
};

// A run of a stream's bytes that lies contiguously in the file.
struct Extent {
    std::uint64_t streamOffset;
    std::uint64_t fileOffset;
    std::uint64_t length;
};

// Where every byte of one stream lies in the file; extents cover 0..size without gaps, in order.
struct StreamLayout {
    std::uint64_t size = 0;
    std::vector<Extent> extents;
};

class CompoundFile
{
  public:
    // Parses the file held in data[0..size). The bytes must stay alive and unmoved while the object
    // is used. S_OK, STG_E_FILEALREADYEXISTS (no compound file signature), STG_E_INVALIDHEADER,
    // STG_E_DOCFILECORRUPT or STG_E_INSUFFICIENTMEMORY.
    HRESULT Parse(const BYTE* data, std::size_t size);

    // True when the bytes begin with the compound file signature.
    static bool HasSignature(const BYTE* data, std::size_t size);

    const DirEntry& Entry(std::uint32_t id) const { return m_entries[id]; }
    std::uint32_t EntryCount() const { return static_cast<std::uint32_t>(m_entries.size()); }

    // The child of storage `parent` whose name equals `name` (case-insensitive), or kNoEntry.
    std::uint32_t FindChild(std::uint32_t parent, const std::u16string& name) const;

    // Checks the chain of stream entry `id` and gives the file position of each of its bytes.
    // STG_E_DOCFILECORRUPT when the chain loops, leaves the file, is shorter than the stream or runs
    // through the file's own tables.
    HRESULT LayoutOfStream(std::uint32_t id, StreamLayout& layout) const;

    // Makes stream `id`, which lies in regular sectors, newSize bytes long in `image`, a copy of
    // the parsed file's bytes: the sectors the stream needs beyond its chain, and FAT sectors when
    // the FAT is full, are added after the file's last sector, and the header, the FAT and the
    // stream's directory entry are changed to match. The image is to be parsed again afterwards.
    // STG_E_UNIMPLEMENTEDFUNCTION for a stream in the mini stream (or one that would still belong
    // there), for a smaller size, and when the FAT would need more sectors than the header lists.
    HRESULT GrowStreamImage(std::uint32_t id, std::uint64_t newSize, std::vector<BYTE>& image) const;

    std::uint32_t MajorVersion() const { return m_majorVersion; }
    std::uint32_t SectorSize() const { return m_sectorSize; }

  private:
    HRESULT ReadHeader();
    HRESULT ReadFat();
    HRESULT ReadDirectory();
    HRESULT BuildTree();
    HRESULT ReadMiniStream();
    // Follows a FAT chain from `start`: exactly `count` sectors, or up to its end when count is
    // kWholeChain. Every sector must lie inside the file, appear once and not be one of `reserved`.
    static constexpr std::uint64_t kWholeChain = ~std::uint64_t{0};
    HRESULT FollowChain(const std::vector<std::uint32_t>& table, std::uint32_t limit, std::uint32_t start,
                        std::uint64_t count, std::vector<std::uint32_t>& chain) const;
    // Marks sectors as holding the file's own tables; a sector marked twice is an error.
    HRESULT Reserve(const std::vector<std::uint32_t>& sectors);
    bool SectorInFile(std::uint32_t sector) const;
    std::uint64_t SectorOffset(std::uint32_t sector) const
    {
        return (static_cast<std::uint64_t>(sector) + 1) << m_sectorShift;
    }
    std::uint32_t U32(std::uint64_t offset) const;

    const BYTE* m_data = nullptr;
    std::size_t m_size = 0;
    std::uint32_t m_majorVersion = 0;
    std::uint32_t m_sectorShift = 0;
    std::uint32_t m_sectorSize = 0;
    std::uint32_t m_sectorCount = 0; // sectors that begin inside the file
    std::vector<std::uint32_t> m_fat;
    std::vector<std::uint32_t> m_fatSectors; // the FAT's sectors, in order
    std::vector<std::uint32_t> m_dirSectors; // the directory's sectors, in order
    std::vector<std::uint32_t> m_miniFat;
    std::vector<std::uint32_t> m_miniStreamSectors;
    std::uint64_t m_miniStreamSize = 0;
    std::vector<bool> m_reserved; // per sector: holds a FAT, DIFAT, directory, mini FAT or the mini stream
    std::vector<DirEntry> m_entries;
};

// Upper-case form of a name character as compound files compare names.
char16_t FoldNameChar(char16_t c);
// Case-insensitive equality of two element names.
bool NamesEqual(const std::u16string& a, const std::u16string& b);

} // namespace dcs::storage
