/*
 * Supplies the arithmetic and copying behind stream seeks and stream-to-stream copies, and the
 * name memory and UTF-8 conversion behind storage calls. The functions share no state; results go
 * out through reference or pointer parameters. Names made by AllocName come from malloc, so
 * StorageFreeName has to release them with free.
 */
#include "platform/storage/StreamHelpers.h"

#include <cstdlib>
#include <cstring>

namespace dcs::storage
{

HRESULT SeekTarget(std::uint64_t current, std::uint64_t size, LARGE_INTEGER move, DWORD origin, std::uint64_t& target)
{
    std::uint64_t base = 0;
    switch (origin) {
    case STREAM_SEEK_SET:
        base = 0;
        break;
    case STREAM_SEEK_CUR:
        base = current;
        break;
    case STREAM_SEEK_END:
        base = size;
        break;
    default:
        return STG_E_INVALIDFUNCTION;
    }
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    const LONGLONG delta = move.QuadPart;
    if (delta >= 0) {
        const std::uint64_t d = static_cast<std::uint64_t>(delta);
        // Testing base first keeps kLimit - base from wrapping, and together the tests keep base +
        // d within 64 bits. On failure target is left unwritten.
        if (base > kLimit || d > kLimit - base) return STG_E_INVALIDFUNCTION;
        target = base + d;
    } else {
        const std::uint64_t d = ~static_cast<std::uint64_t>(delta) + 1; // magnitude, also for the minimum
        // Moving back 10 from position 4 fails here, since 4 - 10 would wrap to a huge unsigned
        // position.
        if (d > base) return STG_E_INVALIDFUNCTION;
        target = base - d;
    }
    return S_OK;
}

HRESULT CopyStream(IStream* from, IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten)
{
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (to == nullptr) return STG_E_INVALIDPOINTER;
    BYTE buffer[65536];
    std::uint64_t left = cb.QuadPart;
    std::uint64_t totalRead = 0;
    std::uint64_t totalWritten = 0;
    HRESULT hr = S_OK;
    while (left > 0) {
        const ULONG want = static_cast<ULONG>(left < sizeof buffer ? left : sizeof buffer);
        ULONG got = 0;
        hr = from->Read(buffer, want, &got);
        // A successful read of 0 bytes means the source ended, which is not an error even if cb
        // was larger.
        if (FAILED(hr) || got == 0) break;
        totalRead += got;
        ULONG put = 0;
        hr = to->Write(buffer, got, &put);
        totalWritten += put;
        if (FAILED(hr)) break;
        left -= got;
        // A short read also marks the end of the source, so no further Read is needed.
        if (got < want) break;
    }
    if (pcbRead) pcbRead->QuadPart = totalRead;
    if (pcbWritten) pcbWritten->QuadPart = totalWritten;
    return FAILED(hr) ? hr : S_OK;
}

LPOLESTR AllocName(const std::u16string& name)
{
    auto* p = static_cast<LPOLESTR>(std::malloc((name.size() + 1) * sizeof(OLECHAR)));
    if (p == nullptr) return nullptr;
    if (!name.empty()) std::memcpy(p, name.data(), name.size() * sizeof(OLECHAR));
    p[name.size()] = 0;
    return p;
}

bool Utf16ToUtf8(const char16_t* text, std::string& out)
{
    out.clear();
    for (const char16_t* p = text; *p != 0; ++p) {
        std::uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // p[1] is always readable: at worst it is the terminating 0, which this range test
            // rejects.
            if (p[1] < 0xDC00 || p[1] > 0xDFFF) return false;
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(p[1]) - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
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
    return true;
}

} // namespace dcs::storage

void StorageFreeName(LPOLESTR pwcsName)
{
    std::free(pwcsName);
}
