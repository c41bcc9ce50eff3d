/*
 * Reads a module's version record out of its ELF file by path and serves it through the Windows
 * version calls. LoadRecord opens the file, copies the version section into a string and decodes
 * that into a Record, which QueryVersionString searches directly. GetFileVersionInfoSizeA and
 * GetFileVersionInfoA each load the record anew and flatten it with BuildBlob, so the size
 * reported first fits the later fill as long as the file has not changed. VerQueryValueA opens no
 * file: it walks that block and returns pointers into it.
 */
#include "platform/win/VersionInfo.h"

#include "platform/win/FileSupport.h"
#include "platform/win/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dcs::win
{
namespace
{

// These limits bound what a file's own headers can make the reader loop over or allocate; a file
// that exceeds one is treated as having no record.
constexpr size_t kMaxSectionHeaders = 1u << 20;
constexpr size_t kMaxNamesBytes = 16u << 20;
constexpr size_t kMaxRecordBytes = 1u << 20;
const char kSectionName[] = ".dcs_version";

// A record as read from a file.
struct Record {
    VS_FIXEDFILEINFO fixed;
    DWORD translation;
    std::vector<std::pair<std::string, std::string>> strings;
};

// Reads exactly len bytes or fails. pread may return fewer bytes than asked, so the loop continues
// from what is done; a return of 0 means the file ended early, for instance because it shrank
// after fstat.
bool ReadAt(int fd, off_t size, unsigned long long offset, size_t len, void* out)
{
    // Subtracting instead of adding offset and len keeps huge header values from wrapping: with
    // size 100, offset 90 and len 20, the test is 20 > 10 and the read is refused.
    if (offset > static_cast<unsigned long long>(size) || len > static_cast<unsigned long long>(size) - offset)
        return false;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<char*>(out) + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Finds the version section of an ELF file (either class, little-endian) and reads it.
template <class Ehdr, class Shdr> bool ReadVersionSection(int fd, off_t size, std::string& out)
{
    Ehdr eh;
    if (!ReadAt(fd, size, 0, sizeof eh, &eh)) return false;
    if (eh.e_shoff == 0 || eh.e_shentsize < sizeof(Shdr)) return false;
    unsigned long long count = eh.e_shnum;
    unsigned long long strIndex = eh.e_shstrndx;
    if (count == 0 || strIndex == SHN_XINDEX) { // extended numbering lives in section header 0
        Shdr first;
        if (!ReadAt(fd, size, eh.e_shoff, sizeof first, &first)) return false;
        if (count == 0) count = first.sh_size;
        if (strIndex == SHN_XINDEX) strIndex = first.sh_link;
    }
    if (count == 0 || count > kMaxSectionHeaders || strIndex >= count) return false;
    auto header = [&](unsigned long long i, Shdr& sh) {
        // The stride is the entry size the file declares, which may exceed sizeof(Shdr); only the
        // part known here is read.
        return ReadAt(fd, size, eh.e_shoff + i * eh.e_shentsize, sizeof sh, &sh);
    };
    Shdr strtab;
    auto inside = [&](unsigned long long offset, unsigned long long len) {
        return offset <= static_cast<unsigned long long>(size) && len <= static_cast<unsigned long long>(size) - offset;
    };
    // The table must lie inside the file before its size is used to allocate the string.
    if (!header(strIndex, strtab) || strtab.sh_size > kMaxNamesBytes || !inside(strtab.sh_offset, strtab.sh_size))
        return false;
    std::string names(static_cast<size_t>(strtab.sh_size), '\0');
    if (!ReadAt(fd, size, strtab.sh_offset, names.size(), names.data())) return false;
    for (unsigned long long i = 0; i < count; ++i) {
        Shdr sh;
        if (!header(i, sh)) return false;
        if (sh.sh_name >= names.size()) continue;
        // The comparison stops at the end of the name table, where a cut-off name could match as a
        // prefix. The second test therefore demands room for all 12 characters and the terminating
        // zero.
        if (std::strncmp(names.c_str() + sh.sh_name, kSectionName, names.size() - sh.sh_name) != 0 ||
            names.size() - sh.sh_name < sizeof kSectionName)
            continue;
        // A NOBITS section occupies no bytes in the file, so there would be nothing to read at its
        // offset.
        if (sh.sh_type == SHT_NOBITS || sh.sh_size > kMaxRecordBytes || !inside(sh.sh_offset, sh.sh_size)) return false;
        out.assign(static_cast<size_t>(sh.sh_size), '\0');
        return ReadAt(fd, size, sh.sh_offset, out.size(), out.data());
    }
    return false;
}

unsigned Get16(const std::string& b, size_t at)
{
    // Going through unsigned char prevents sign extension of bytes from 0x80 up. The bytes 34 12
    // give 0x1234.
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8);
}
DWORD Get32(const std::string& b, size_t at)
{
    return Get16(b, at) | (static_cast<DWORD>(Get16(b, at + 2)) << 16);
}

// Decodes the first record of a version section.
bool DecodeRecord(const std::string& b, Record& r)
{
    using version_detail::kHeaderSize;
    // Comparing 8 bytes includes the literal's terminating zero, which is part of the signature.
    if (b.size() < kHeaderSize || std::memcmp(b.data(), "DCSVER1", 8) != 0) return false;
    DWORD total = Get32(b, 8);
    // The section may be longer than its first record, so total, not b.size(), bounds everything
    // decoded below.
    if (total < kHeaderSize || total > b.size()) return false;
    WORD fv[4], pv[4];
    for (int i = 0; i < 4; ++i) {
        // Offsets follow the encoder's layout: file version at 12 to 19, product version at 20 to
        // 27, language at 28, code page at 30, flags at 32, strings from 36.
        fv[i] = static_cast<WORD>(Get16(b, 12 + 2 * static_cast<size_t>(i)));
        pv[i] = static_cast<WORD>(Get16(b, 20 + 2 * static_cast<size_t>(i)));
    }
    if (!pv[0] && !pv[1] && !pv[2] && !pv[3]) std::copy(fv, fv + 4, pv);
    std::memset(&r.fixed, 0, sizeof r.fixed);
    r.fixed.dwSignature = VS_FFI_SIGNATURE;
    r.fixed.dwStrucVersion = 0x00010000;
    // Two 16-bit numbers share each DWORD, the more significant one in the high word: {1, 0, 11,
    // 0} gives MS 0x00010000 and LS 0x000B0000.
    r.fixed.dwFileVersionMS = (static_cast<DWORD>(fv[0]) << 16) | fv[1];
    r.fixed.dwFileVersionLS = (static_cast<DWORD>(fv[2]) << 16) | fv[3];
    r.fixed.dwProductVersionMS = (static_cast<DWORD>(pv[0]) << 16) | pv[1];
    r.fixed.dwProductVersionLS = (static_cast<DWORD>(pv[2]) << 16) | pv[3];
    r.fixed.dwFileFlagsMask = 0x3F;
    r.fixed.dwFileOS = VOS_NT_WINDOWS32;
    r.fixed.dwFileType = (Get32(b, 32) & 1) ? VFT_DLL : VFT_APP;
    // Language 0x0409 with code page 1252 (0x04E4) becomes 0x04E40409.
    r.translation = Get16(b, 28) | (static_cast<DWORD>(Get16(b, 30)) << 16);
    r.strings.clear();
    size_t pos = kHeaderSize;
    while (pos < total) {
        size_t nameEnd = b.find('\0', pos);
        // find searches the whole section, so a zero found past total belongs to padding or
        // another record and means this one is malformed.
        if (nameEnd == std::string::npos || nameEnd >= total) return false;
        if (nameEnd == pos) break; // the final empty name
        size_t valueEnd = b.find('\0', nameEnd + 1);
        if (valueEnd == std::string::npos || valueEnd >= total) return false;
        r.strings.emplace_back(b.substr(pos, nameEnd - pos), b.substr(nameEnd + 1, valueEnd - nameEnd - 1));
        pos = valueEnd + 1;
    }
    bool hasFileVersion = false;
    for (const auto& [n, v] : r.strings)
        hasFileVersion |= n == "FileVersion";
    // The encoder leaves out empty strings, so a record without a FileVersion text gets it here
    // from the numbers: {1, 0, 11, 0} reads "1, 0, 11, 0".
    if (!hasFileVersion) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%u, %u, %u, %u", fv[0], fv[1], fv[2], fv[3]);
        r.strings.emplace_back("FileVersion", buf);
    }
    return true;
}

// The record of a file; false with GetLastError set.
bool LoadRecord(std::string_view path, Record& r)
{
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string native = ToNativePath(path);
    int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : detail::ErrorFromErrno(errno));
        return false;
    }
    struct stat st;
    std::string section;
    unsigned char ident[EI_NIDENT] = {};
    // The order matters: st_size is valid only after fstat succeeds, and the identification bytes
    // decide which header layout is read. Any failure in this chain, a file that is not ELF
    // included, ends as ERROR_RESOURCE_TYPE_NOT_FOUND.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAt(fd, st.st_size, 0, sizeof ident, ident) &&
              std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_DATA] == ELFDATA2LSB &&
              (ident[EI_CLASS] == ELFCLASS64 ? ReadVersionSection<Elf64_Ehdr, Elf64_Shdr>(fd, st.st_size, section)
                                             : ident[EI_CLASS] == ELFCLASS32 &&
                                                   ReadVersionSection<Elf32_Ehdr, Elf32_Shdr>(fd, st.st_size, section));
    close(fd);
    if (!ok || !DecodeRecord(section, r)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    return true;
}

// Differs from the section's own signature, so VerQueryValueA rejects a raw version section passed
// as a block.
constexpr char kMagic[8] = {'D', 'C', 'S', 'V', 'Q', 'R', '1', '\0'};

// The block handed to callers: this header, then name\0value\0 pairs.
struct BlobHeader {
    char magic[8];
    DWORD total;
    DWORD translation;
    VS_FIXEDFILEINFO fixed;
    DWORD count;
};

// Names and values were cut at zero bytes when decoded, so they contain none and the zeros added
// here separate them unambiguously.
std::string BuildBlob(const Record& r)
{
    BlobHeader h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.translation = r.translation;
    h.fixed = r.fixed;
    h.count = static_cast<DWORD>(r.strings.size());
    std::string body;
    for (const auto& [name, value] : r.strings) {
        body += name;
        body += '\0';
        body += value;
        body += '\0';
    }
    // total covers header and strings; VerQueryValueA takes the end of the block from it, as it is
    // given no length.
    h.total = static_cast<DWORD>(sizeof h + body.size());
    std::string blob(reinterpret_cast<const char*>(&h), sizeof h);
    return blob + body;
}

bool IsHex8(std::string_view s)
{
    if (s.size() != 8) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

// Names match without regard to case, and the first match wins.
std::optional<std::string> QueryVersionString(std::string_view modulePath, std::string_view name)
{
    Record r;
    if (!LoadRecord(modulePath, r)) return std::nullopt;
    for (const auto& [n, v] : r.strings)
        if (detail::EqualNoCase(n, name)) return v;
    return std::nullopt;
}

std::string ProgramProductVersion()
{
    return QueryVersionString(ProgramPath(), "ProductVersion").value_or(std::string());
}

} // namespace dcs::win

using namespace dcs::win;

DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, DWORD* lpdwHandle)
{
    if (lpdwHandle) *lpdwHandle = 0;
    Record r;
    if (!lptstrFilename || !LoadRecord(lptstrFilename, r)) return 0;
    return static_cast<DWORD>(BuildBlob(r).size());
}

BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData)
{
    if (!lpData || !lptstrFilename) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Record r;
    if (!LoadRecord(lptstrFilename, r)) return FALSE;
    std::string blob = BuildBlob(r);
    // Nothing is written unless the whole block fits; a larger buffer keeps its remaining bytes as
    // they were.
    if (dwLen < blob.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, blob.data(), blob.size());
    return TRUE;
}

// pBlock must be readable for at least a BlobHeader, because the header is copied out before its
// signature is checked.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen)
{
    if (!pBlock || !lpSubBlock || !lplpBuffer) return FALSE;
    auto* base = static_cast<const char*>(pBlock);
    BlobHeader h;
    std::memcpy(&h, base, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.total < sizeof h) return FALSE;

    // Split the sub-block at backslashes (forward slashes accepted too).
    std::vector<std::string_view> parts;
    std::string_view s(lpSubBlock);
    size_t i = 0;
    // Empty pieces are dropped, so "\" yields no parts and selects the fixed information, while
    // "\StringFileInfo\040904E4\ProductName" yields three. At the end i becomes s.size() + 1,
    // which stops the loop.
    while (i <= s.size()) {
        size_t j = s.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    using dcs::win::detail::EqualNoCase;
    // Results point into the caller's block rather than to a copy, so they stay valid only as long
    // as that block does.
    auto* self = const_cast<char*>(base);
    if (parts.empty()) {
        *lplpBuffer = self + offsetof(BlobHeader, fixed);
        if (puLen) *puLen = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (parts.size() == 2 && EqualNoCase(parts[0], "VarFileInfo") && EqualNoCase(parts[1], "Translation")) {
        *lplpBuffer = self + offsetof(BlobHeader, translation);
        if (puLen) *puLen = sizeof(DWORD);
        return TRUE;
    }
    if (parts.size() != 3 || !EqualNoCase(parts[0], "StringFileInfo") || !IsHex8(parts[1])) return FALSE;
    const char* p = base + sizeof h;
    const char* end = base + h.total;
    // Both the pair count and the end of the block bound the walk, and each memchr searches only
    // the bytes left.
    for (DWORD k = 0; k < h.count && p < end; ++k) {
        const char* nameEnd = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        if (!nameEnd) return FALSE;
        const char* value = nameEnd + 1;
        if (value >= end) return FALSE;
        const char* valueEnd = static_cast<const char*>(std::memchr(value, '\0', static_cast<size_t>(end - value)));
        if (!valueEnd) return FALSE;
        if (EqualNoCase(std::string_view(p, static_cast<size_t>(nameEnd - p)), parts[2])) {
            *lplpBuffer = self + (value - base);
            // Counts the terminating zero: "1.0.11" gives 7.
            if (puLen) *puLen = static_cast<UINT>(valueEnd - value + 1);
            return TRUE;
        }
        p = valueEnd + 1;
    }
    return FALSE;
}
