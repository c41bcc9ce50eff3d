// The variant stream: one VARIANT as a self-describing byte block (a "blob"), the wire
// format of the network proxy and of cross-process calls.
//
//   offset 0  4 bytes  total length of the blob, this field included (uint32 LE)
//   offset 4  4 bytes  format version, 1
//   offset 8  2 bytes  type word (VARTYPE)
//   offset 10 ...      payload by type
//
// Payloads (little-endian, no padding): VT_EMPTY/VT_NULL none; VT_I2 2; VT_I4 4; VT_R4 4;
// VT_R8 8; VT_CY 8 (low 32 bits, then high); VT_DATE 8; VT_BSTR uint32 byte count n, then n
// bytes UTF-16LE (a null string is written as an empty one, and read back as an empty,
// non-null string); VT_ERROR 4; VT_BOOL 2 (as held); VT_UI1 1; VT_DISPATCH/VT_UNKNOWN the
// object in stream persistence form (class identifier, then the object's own bytes; a null
// reference is 16 zero bytes).
// The call set (VariantTypeSet::Call) adds: VT_I1 1; VT_UI2 2; VT_UI4, VT_INT, VT_UINT 4;
// VT_I8, VT_UI8 8; VT_DECIMAL 14 (scale, sign, high 32 bits, low 64 bits; the scale at most 28
// and the sign 0 or DECIMAL_NEG).
// Arrays (VT_ARRAY | element type): uint16 cDims; for each dimension from the last to the
// first: int32 lower bound, uint32 element count; then, when no count is zero, the
// elements with the index of the last dimension varying fastest. A VT_VARIANT element
// carries its own type word before its payload and may itself be an array. A VT_BOOL
// element is written as 0xFFFF for any non-zero value.
//
// The reader checks every length before it reads, bounds nesting, and answers malformed
// input with E_FAIL and a cleared value; it never produces a reference.
#pragma once

#include "platform/oleaut/OleAuto.h"

#include <cstddef>
#include <vector>

namespace dcs
{

// A bounded cursor over the bytes being read.
class VariantStreamReader
{
  public:
    VariantStreamReader(const BYTE* data, std::size_t size) noexcept : m_data(data), m_size(size) {}
    // Copies n bytes and advances; false (nothing read) when fewer than n remain.
    bool Read(void* dst, std::size_t n) noexcept;
    // Advances over n bytes; false when fewer remain.
    bool Skip(std::size_t n) noexcept;
    std::size_t Remaining() const noexcept { return m_size - m_pos; }
    std::size_t Position() const noexcept { return m_pos; }
    const BYTE* Current() const noexcept { return m_data + m_pos; }

  private:
    const BYTE* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Writes and reads interface pointers (VT_UNKNOWN / VT_DISPATCH payloads). Without one,
// the writer accepts only null references and the reader refuses every object payload.
class VariantStreamObjects
{
  public:
    virtual ~VariantStreamObjects() = default;
    // Appends the object's bytes (its class identifier first). object is never null.
    virtual HRESULT WriteObject(IUnknown* object, std::vector<BYTE>& out) = 0;
    // Reads an object written by WriteObject, classId already read and not null; returns it
    // AddRef'd (as IDispatch* cast to IUnknown* when vt is VT_DISPATCH).
    virtual HRESULT ReadObject(const CLSID& classId, VariantStreamReader& in, VARTYPE vt, IUnknown** object) = 0;
};

// The types a stream may carry. One format, two sets: the network proxy's wire format holds
// the proxy set and refuses the rest; cross-process calls carry every automation type, as COM
// marshals them.
enum class VariantTypeSet {
    // VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_DISPATCH,
    // VT_ERROR, VT_BOOL, VT_VARIANT (array elements), VT_UNKNOWN, VT_UI1, and arrays of them.
    Proxy,
    // The proxy set and VT_I1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT, VT_DECIMAL, and
    // arrays of them.
    Call,
};

// True for the types the call set adds to the proxy set (VT_I1, VT_UI2, VT_UI4, VT_I8, VT_UI8,
// VT_INT, VT_UINT, VT_DECIMAL).
bool IsCallOnlyType(VARTYPE vt) noexcept;

struct VariantStreamOptions {
    // Arrays nested deeper than this (an array inside a variant array counts one) are refused.
    unsigned maxDepth = 32;
    VariantStreamObjects* objects = nullptr;
    VariantTypeSet types = VariantTypeSet::Proxy;
};

constexpr DWORD kVariantStreamVersion = 1;

// Appends version, type word and payload to out (the stream part, without the length).
// Failures: DISP_E_BADVARTYPE for a type outside the options' set (in the proxy set VT_DECIMAL,
// VT_I1, VT_I8, ...; in both a reference to a non-array inside an array), E_INVALIDARG for a
// null value, a DECIMAL whose scale or sign is out of range, or an array
// whose feature flags disagree with its element type or size (or an array too deep),
// E_NOINTERFACE for a non-null object without an object writer, or the object writer's
// HRESULT. On failure out keeps its earlier bytes.
HRESULT WriteVariantToStream(const VARIANT* value, std::vector<BYTE>& out, const VariantStreamOptions& options = {});
// Replaces blob by the complete blob (length field included).
HRESULT WriteVariantToBlob(const VARIANT* value, std::vector<BYTE>& blob, const VariantStreamOptions& options = {});

// Reads version, type word and payload at the reader's position into *value, which must
// hold a valid VARIANT (at least VariantInit'd) and is cleared (the version is not checked). S_OK, or E_FAIL for
// malformed or unsupported input (value cleared), E_INVALIDARG for a null value, or the object reader's HRESULT (value
// cleared).
HRESULT ReadVariantFromStream(VariantStreamReader& in, VARIANT* value, const VariantStreamOptions& options = {});
// Reads a blob: the 4-byte length field is skipped (not compared; bytes after the value are
// ignored), the rest as ReadVariantFromStream. size below 4 is E_FAIL.
HRESULT ReadVariantFromBlob(const BYTE* data, std::size_t size, VARIANT* value,
                            const VariantStreamOptions& options = {});
inline HRESULT ReadVariantFromBlob(const std::vector<BYTE>& blob, VARIANT* value,
                                   const VariantStreamOptions& options = {})
{
    return ReadVariantFromBlob(blob.data(), blob.size(), value, options);
}

} // namespace dcs
