// Version records: what a Windows module carries as its version resource.
//
// A program or shared library declares its record with one line at namespace scope in one of
// its own source files (not in a static library, whose unused objects the linker drops); the
// fields are designated in the order of VersionRecord:
//
//   DCS_VERSION_INFO(.productName = "ZarvoInfo", .productVersion = "1.0.11",
//                    .fileVersion = {1, 0, 11, 0}, .companyName = "...");
//
// The record is built at compile time into the section ".dcs_version" of the module's file,
// so GetFileVersionInfoSize/GetFileVersionInfo/VerQueryValue read it by file path, for the
// running program, a loaded library or any other program file alike:
//   "\"                                   VS_FIXEDFILEINFO
//   "\VarFileInfo\Translation"            one DWORD: language (low word), code page (high word)
//   "\StringFileInfo\<8 hex digits>\Name" ProductName, ProductVersion, FileVersion,
//                                         LegalCopyright, InternalName, CompanyName,
//                                         FileDescription, OriginalFilename, Comments,
//                                         BuildDate and BuildTime (the compiler's __DATE__ and
//                                         __TIME__ where the record is declared)
// A module has one string table; it answers under every language and code page block.
// FileVersion defaults to the four numbers written "a, b, c, d".
#pragma once

#include "platform/oleaut/WinTypes.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct VS_FIXEDFILEINFO {
    DWORD dwSignature; // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DLL = 2;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004u;

// Size of the block GetFileVersionInfoA fills; 0 with ERROR_RESOURCE_TYPE_NOT_FOUND when the
// file carries no record (ERROR_FILE_NOT_FOUND when there is no such file). *lpdwHandle = 0.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, DWORD* lpdwHandle);
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// *lplpBuffer points into pBlock; *puLen is the size in bytes ("\", translation) or in
// characters with the terminating zero (strings). FALSE for an unknown name.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

inline DWORD GetFileVersionInfoSize(LPCSTR f, DWORD* h)
{
    return GetFileVersionInfoSizeA(f, h);
}
inline BOOL GetFileVersionInfo(LPCSTR f, DWORD h, DWORD n, LPVOID d)
{
    return GetFileVersionInfoA(f, h, n, d);
}
inline BOOL VerQueryValue(LPCVOID b, LPCSTR s, LPVOID* p, UINT* n)
{
    return VerQueryValueA(b, s, p, n);
}

namespace dcs::win
{

struct VersionRecord {
    const char* productName = "";
    const char* productVersion = "";
    std::array<WORD, 4> fileVersion = {0, 0, 0, 0};
    const char* companyName = "";
    const char* legalCopyright = "";
    const char* fileDescription = "";
    const char* internalName = "";
    const char* originalFilename = "";
    const char* comments = "";
    // The FileVersion text; empty gives the four numbers as "a, b, c, d".
    const char* fileVersionText = "";
    // Product version numbers; all zero takes the file version numbers.
    std::array<WORD, 4> productVersionNumbers = {0, 0, 0, 0};
    WORD language = 0x0409;
    WORD codePage = 1252;
    bool isLibrary = false;
};

// One string of a module's record ("ProductVersion", ...), by file path in Windows or native
// form; nothing when the file carries no record or the record no such string.
std::optional<std::string> QueryVersionString(std::string_view modulePath, std::string_view name);
// The product version of the running program ("" without a record).
std::string ProgramProductVersion();

// ---- compile-time encoding of a record (used by DCS_VERSION_INFO) ----
// Layout: "DCSVER1\0", u32 total size, u16 file version[4], u16 product version[4],
// u16 language, u16 code page, u32 flags (1 = library), then name\0value\0 pairs, a final \0,
// zero padding to a multiple of 4. All numbers little-endian.
namespace version_detail
{

constexpr size_t kHeaderSize = 8 + 4 + 8 + 8 + 2 + 2 + 4;

constexpr size_t Length(const char* s)
{
    size_t n = 0;
    while (s && s[n])
        ++n;
    return n;
}

template <class F> constexpr void ForEachString(const VersionRecord& r, const char* date, const char* time, F f)
{
    f("CompanyName", r.companyName);
    f("FileDescription", r.fileDescription);
    f("FileVersion", r.fileVersionText);
    f("InternalName", r.internalName);
    f("LegalCopyright", r.legalCopyright);
    f("OriginalFilename", r.originalFilename);
    f("ProductName", r.productName);
    f("ProductVersion", r.productVersion);
    f("Comments", r.comments);
    f("BuildDate", date);
    f("BuildTime", time);
}

constexpr size_t EncodedSize(const VersionRecord& r, const char* date, const char* time)
{
    size_t n = kHeaderSize;
    ForEachString(r, date, time, [&](const char* name, const char* value) {
        if (Length(value)) n += Length(name) + 1 + Length(value) + 1;
    });
    n += 1;
    return (n + 3) & ~static_cast<size_t>(3);
}

template <size_t N> constexpr std::array<char, N> Encode(const VersionRecord& r, const char* date, const char* time)
{
    std::array<char, N> out{};
    size_t pos = 0;
    auto put8 = [&](unsigned v) { out[pos++] = static_cast<char>(v & 0xFF); };
    auto put16 = [&](unsigned v) {
        put8(v);
        put8(v >> 8);
    };
    auto put32 = [&](unsigned long v) {
        put16(static_cast<unsigned>(v & 0xFFFF));
        put16(static_cast<unsigned>(v >> 16));
    };
    for (char c : {'D', 'C', 'S', 'V', 'E', 'R', '1', '\0'})
        out[pos++] = c;
    put32(N);
    for (WORD w : r.fileVersion)
        put16(w);
    for (WORD w : r.productVersionNumbers)
        put16(w);
    put16(r.language);
    put16(r.codePage);
    put32(r.isLibrary ? 1u : 0u);
    ForEachString(r, date, time, [&](const char* name, const char* value) {
        if (!Length(value)) return;
        for (size_t i = 0; name[i]; ++i)
            out[pos++] = name[i];
        out[pos++] = '\0';
        for (size_t i = 0; value[i]; ++i)
            out[pos++] = value[i];
        out[pos++] = '\0';
    });
    out[pos++] = '\0';
    return out;
}

} // namespace version_detail
} // namespace dcs::win

#define DCS_VERSION_INFO(...)                                                                                          \
    namespace                                                                                                          \
    {                                                                                                                  \
    constexpr ::dcs::win::VersionRecord dcsVersionRecord_{__VA_ARGS__};                                                \
    [[gnu::used, gnu::section(".dcs_version"), gnu::aligned(4)]] constexpr auto dcsVersionBlob_ =                      \
        ::dcs::win::version_detail::Encode<::dcs::win::version_detail::EncodedSize(                                    \
            dcsVersionRecord_, __DATE__, __TIME__)>(dcsVersionRecord_, __DATE__, __TIME__);                            \
    }                                                                                                                  \
    static_assert(true)
