// Little-endian loads and stores, and one bounded reader over a byte range. The file formats
// and wire formats of this system (compound files, spreadsheet records, variant streams, call
// frames) are little-endian whatever the processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dcs::base
{

inline std::uint16_t LoadLe16(const void* p) noexcept
{
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline std::uint32_t LoadLe32(const void* p) noexcept
{
    const auto* b = static_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

inline std::uint64_t LoadLe64(const void* p) noexcept
{
    const auto* b = static_cast<const unsigned char*>(p);
    return LoadLe32(b) | (static_cast<std::uint64_t>(LoadLe32(b + 4)) << 32);
}

inline void StoreLe16(void* p, std::uint16_t v) noexcept
{
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}

inline void StoreLe32(void* p, std::uint32_t v) noexcept
{
    auto* b = static_cast<unsigned char*>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void StoreLe64(void* p, std::uint64_t v) noexcept
{
    StoreLe32(p, static_cast<std::uint32_t>(v));
    StoreLe32(static_cast<unsigned char*>(p) + 4, static_cast<std::uint32_t>(v >> 32));
}

// Reads little-endian values from [data, data + size). Every read checks that its bytes lie
// inside the range first; a read that does not fit fails, leaves the position where it was and
// marks the reader failed, so a parser can read a whole record and test Ok() once.
class ByteReader
{
  public:
    ByteReader() = default;
    ByteReader(const void* data, std::size_t size) noexcept
        : m_p(static_cast<const unsigned char*>(data)), m_size(data ? size : 0)
    {
    }

    std::size_t Position() const noexcept { return m_pos; }
    std::size_t Size() const noexcept { return m_size; }
    std::size_t Remaining() const noexcept { return m_size - m_pos; }
    bool Ok() const noexcept { return m_ok; }
    const unsigned char* Current() const noexcept { return m_p + m_pos; }

    bool Has(std::size_t n) const noexcept { return n <= m_size - m_pos; }

    bool Seek(std::size_t pos) noexcept
    {
        if (pos > m_size) return Fail();
        m_pos = pos;
        return true;
    }
    bool Skip(std::size_t n) noexcept
    {
        if (!Has(n)) return Fail();
        m_pos += n;
        return true;
    }

    bool U8(std::uint8_t& v) noexcept
    {
        return Load(v, 1, [](const unsigned char* p) { return p[0]; });
    }
    bool U16(std::uint16_t& v) noexcept { return Load(v, 2, LoadLe16); }
    bool U32(std::uint32_t& v) noexcept { return Load(v, 4, LoadLe32); }
    bool U64(std::uint64_t& v) noexcept { return Load(v, 8, LoadLe64); }

    bool I16(std::int16_t& v) noexcept { return Signed<std::uint16_t>(v); }
    bool I32(std::int32_t& v) noexcept { return Signed<std::uint32_t>(v); }
    bool I64(std::int64_t& v) noexcept { return Signed<std::uint64_t>(v); }

    bool F64(double& v) noexcept
    {
        std::uint64_t bits = 0;
        if (!U64(bits)) return false;
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }

    // Copies n bytes out; fails without copying when fewer remain.
    bool Bytes(void* out, std::size_t n) noexcept
    {
        if (!Has(n)) return Fail();
        if (n) std::memcpy(out, m_p + m_pos, n);
        m_pos += n;
        return true;
    }

    // A view of the next n bytes, which stay owned by the caller's buffer.
    bool View(std::string_view& out, std::size_t n) noexcept
    {
        if (!Has(n)) return Fail();
        out = std::string_view(reinterpret_cast<const char*>(m_p + m_pos), n);
        m_pos += n;
        return true;
    }

  private:
    bool Fail() noexcept
    {
        m_ok = false;
        return false;
    }

    template <class T, class F> bool Load(T& v, std::size_t n, F load) noexcept
    {
        if (!Has(n)) return Fail();
        v = static_cast<T>(load(m_p + m_pos));
        m_pos += n;
        return true;
    }

    template <class U, class S> bool Signed(S& v) noexcept
    {
        U u = 0;
        if (!Load(u, sizeof(U), [](const unsigned char* p) {
                if constexpr (sizeof(U) == 2)
                    return LoadLe16(p);
                else if constexpr (sizeof(U) == 4)
                    return LoadLe32(p);
                else
                    return LoadLe64(p);
            }))
            return false;
        v = static_cast<S>(u);
        return true;
    }

    const unsigned char* m_p = nullptr;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

} // namespace dcs::base
