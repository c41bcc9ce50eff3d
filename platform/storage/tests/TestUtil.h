// Helpers of the storage tests: temporary directories, files, the python3-olefile oracle.
#pragma once

#include "platform/storage/Storage.h"
#include "platform/testkit/TestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace storagetest
{

// A fixture as this test process sees it: a private copy, so that exclusive opens in tests
// that run in parallel processes never meet on one file.
inline std::string FixturePath(const std::string& name)
{
    // The static runs the copy once per process, on first use. The process number keeps parallel
    // runs apart, and the old folder is removed first because numbers get reused. With default
    // options only files directly in the fixtures folder are copied.
    static const std::string dir = [] {
        const std::string d = "/tmp/dcs_storage_fixtures_" + std::to_string(::getpid());
        std::filesystem::remove_all(d);
        std::filesystem::copy(std::string(DCS_SOURCE_DIR) + "/support/xls/tests/fixtures", d);
        // atexit takes a plain function pointer, so the lambda cannot capture d and builds the
        // path again. The error_code form keeps a failed removal from throwing during exit.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all("/tmp/dcs_storage_fixtures_" + std::to_string(::getpid()), ec);
        });
        return d;
    }();
    return dir + "/" + name;
}

// Paths in these tests are ASCII, so a plain widening is the UTF-16 form.
inline std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Joins a high surrogate with the unit after it without checking that unit, so names must be
// well-formed UTF-16; a surrogate at the very end is encoded alone in three bytes.
inline std::string Utf8(const std::u16string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A scratch folder of the storage tests.
class TempDir : public dcs::testkit::TempDir
{
  public:
    TempDir() : dcs::testkit::TempDir("dcs_storage") {}
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<BYTE> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any earlier content; the bytes are flushed when out is destroyed, so the file is
// complete on return.
inline void WriteFile(const std::string& path, const std::vector<BYTE>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using ProcessResult = dcs::testkit::RunResult;
using dcs::testkit::RunPython;

// Two lower-case digits per byte (0x0A becomes "0a"), matching Python's hex() so that both
// listings compare equal.
inline std::string Hex(const BYTE* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const std::string& s)
{
    return Hex(reinterpret_cast<const BYTE*>(s.data()), s.size());
}

// One line per element of the file, sorted: "D <name hex>" for a storage, "S <name hex> <size>
// <bytes hex>" for a stream; names are paths joined with "/", in UTF-8.
inline std::vector<std::string> OlefileListing(const std::string& path)
{
    static const char* script = R"(
import sys, olefile
with olefile.OleFileIO(sys.argv[1]) as ole:
    for p in sorted(ole.listdir(streams=True, storages=True)):
        name = '/'.join(p).encode('utf-8').hex()
        if ole.get_type(p) == olefile.STGTY_STORAGE:
            print('D', name)
        else:
            data = ole.openstream(p).read()
            print('S', name, len(data), data.hex())
)";
    const ProcessResult r = RunPython(script, {path});
    EXPECT_EQ(r.exitCode, 0) << "olefile could not read " << path;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits the output at newlines, dropping empty lines: "a\n\nb" gives "a" and "b". A last line
    // without a newline is kept.
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        if (end > start) lines.push_back(r.out.substr(start, end - start));
        start = end + 1;
    }
    // Python sorted by path parts, while StorageListing sorts whole lines; sorting again here
    // makes the orders agree.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Reads from the current position, not from the start. A failing Read ends the loop like the end
// of the stream does, so callers compare the size to notice missing data.
inline std::vector<BYTE> ReadWholeStream(IStream* stm)
{
    std::vector<BYTE> data;
    BYTE buf[1000]; // an odd size, so that reads straddle sector boundaries
    ULONG n = 0;
    while (SUCCEEDED(stm->Read(buf, sizeof buf, &n)) && n > 0)
        data.insert(data.end(), buf, buf + n);
    return data;
}

// The same listing, through IStorage.
inline void ListStorage(IStorage* stg, const std::string& prefix, std::vector<std::string>& lines)
{
    IEnumSTATSTG* e = nullptr;
    // ASSERT_EQ returns from the function on failure, which gtest allows only in void functions;
    // that is why the lines go out through a parameter.
    ASSERT_EQ(stg->EnumElements(0, nullptr, 0, &e), S_OK);
    STATSTG st{};
    while (e->Next(1, &st, nullptr) == S_OK) {
        const std::string name = prefix + Utf8(st.pwcsName);
        if (st.type == STGTY_STORAGE) {
            lines.push_back("D " + Hex(name));
            IStorage* sub = nullptr;
            EXPECT_EQ(stg->OpenStorage(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub), S_OK);
            if (sub) {
                // The prefix grows with the depth, so stream B in storage A is listed as "A/B",
                // the way the Python script joins its paths.
                ListStorage(sub, name + "/", lines);
                sub->Release();
            }
        } else {
            IStream* stm = nullptr;
            EXPECT_EQ(stg->OpenStream(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stm), S_OK);
            if (stm) {
                const std::vector<BYTE> data = ReadWholeStream(stm);
                // Checks the size the enumerator reported against the bytes the stream really
                // delivers.
                EXPECT_EQ(data.size(), st.cbSize.QuadPart) << name;
                lines.push_back("S " + Hex(name) + " " + std::to_string(data.size()) + " " +
                                Hex(data.data(), data.size()));
                stm->Release();
            }
        }
        // The name is needed to open the element, so it is freed only here, once per record
        // received.
        StorageFreeName(st.pwcsName);
    }
    e->Release();
}

inline std::vector<std::string> StorageListing(IStorage* stg)
{
    std::vector<std::string> lines;
    ListStorage(stg, "", lines);
    // Elements arrive in the storage's own order; sorting lets the result be compared directly
    // with OlefileListing.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Opens a stream of `stg` for reading; null on failure (with the failure code in *hr).
inline IStream* OpenRead(IStorage* stg, const char16_t* name, HRESULT* hr = nullptr)
{
    // Starts as null so that a failed open can be told from the result alone. On success the
    // caller owns the reference and must Release it.
    IStream* stm = nullptr;
    const HRESULT r = stg->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stm);
    if (hr) *hr = r;
    return stm;
}

inline HRESULT OpenFile(const std::string& path, DWORD mode, IStorage** stg)
{
    // The widened path is a temporary that lives until the call returns, so its c_str() stays
    // valid throughout.
    return StgOpenStorage(Wide(path).c_str(), nullptr, mode, nullptr, 0, stg);
}

// STGM_READ is 0, so the two read modes differ only in their sharing bits: 0x40 and 0x10, against
// 0x12 for kReadWrite. Only the first lets a test open a file that another storage holds
// exclusively.
constexpr DWORD kReadDenyNone = STGM_READ | STGM_SHARE_DENY_NONE;
constexpr DWORD kReadExclusive = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

} // namespace storagetest
