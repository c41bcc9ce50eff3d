/*
 * Serialises VARIANT values to a little-endian byte stream and rebuilds them from it. A stream
 * holds a four-byte version, a two-byte type word and a payload. Arrays recurse: Value hands them
 * to Array, which calls Value again for VARIANT elements and the scalar routines for the others.
 * Writer and Reader mirror each other, so a change to the layout in one must be matched in the
 * other. Objects go through the handler in the options. The public functions at the end resolve
 * references, turn allocation failures inside the recursion into E_OUTOFMEMORY, and undo partial
 * results.
 */
#include "platform/oleaut/VariantStream.h"

#include "platform/oleaut/Internal.h"

#include "platform/base/Bytes.h"
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

namespace dcs
{

bool VariantStreamReader::Read(void* dst, std::size_t n) noexcept
{
    // Comparing with the bytes left, not testing m_pos + n against m_size, keeps a huge n from
    // wrapping round. It relies on m_pos never exceeding m_size, which both methods preserve. With
    // size 10 and position 8, n = 3 is refused and the position stays at 8.
    if (n > m_size - m_pos) return false;
    // The test keeps memcpy from being called with null pointers when nothing is to be copied.
    if (n) std::memcpy(dst, m_data + m_pos, n);
    m_pos += n;
    return true;
}

bool VariantStreamReader::Skip(std::size_t n) noexcept
{
    if (n > m_size - m_pos) return false;
    m_pos += n;
    return true;
}

// Types that Writer and Reader accept only when the options select VariantTypeSet::Call. False
// does not mean that a type is supported: unknown types also give false and are turned away later
// by the switches on the type.
bool IsCallOnlyType(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_I1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_DECIMAL:
        return true;
    default:
        return false;
    }
}

namespace
{

// Applied in both directions: the writer answers E_INVALIDARG and the reader E_FAIL when the scale
// is above 28 or the sign byte is neither 0 nor DECIMAL_NEG.
bool IsValidDecimal(const DECIMAL& d)
{
    return d.scale <= 28 && (d.sign == 0 || d.sign == DECIMAL_NEG);
}

// An array element of a scalar type as a VARIANT of that type (and back).
void LoadElement(VARIANT& v, VARTYPE vt, const void* cell, ULONG size)
{
    // The result borrows what the cell holds: for strings and objects only the pointer is copied,
    // so the VARIANT must not be cleared.
    v.vt = vt;
    v.llVal = 0;
    if (vt == VT_DECIMAL) {
        DECIMAL d;
        std::memcpy(&d, cell, sizeof d);
        // A DECIMAL inside a VARIANT overlays the whole structure, and its reserved word shares
        // storage with vt. Copying field by field keeps the type set above, which a copy of the
        // complete DECIMAL would overwrite.
        v.decVal.scale = d.scale;
        v.decVal.sign = d.sign;
        v.decVal.Hi32 = d.Hi32;
        v.decVal.Lo64 = d.Lo64;
        return;
    }
    // The members of the union start at the same address, so copying size bytes fills the right
    // member for each scalar type. Array has already checked that size is the element size of vt,
    // so the copy cannot run past the union.
    std::memcpy(&v.llVal, cell, size);
}

// Moves the bits without duplicating anything: a BSTR or interface pointer stored here belongs to
// the array afterwards, so the caller must not clear v as well.
void StoreElement(void* cell, const VARIANT& v, VARTYPE vt, ULONG size)
{
    if (vt == VT_DECIMAL) {
        // Starts from a zeroed DECIMAL so that the reserved word in the cell is 0 and not the
        // VARIANT's type, which occupies the same place in v.
        DECIMAL d{};
        d.scale = v.decVal.scale;
        d.sign = v.decVal.sign;
        d.Hi32 = v.decVal.Hi32;
        d.Lo64 = v.decVal.Lo64;
        std::memcpy(cell, &d, sizeof d);
        return;
    }
    std::memcpy(cell, &v.llVal, size);
}

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------
class Writer
{
  public:
    // Appends to the caller's vector and keeps references to it and to the options, so both must
    // outlive the Writer. Nothing is rolled back here; after an error the vector may hold a
    // partial value, which WriteVariantToStream cuts off.
    Writer(std::vector<BYTE>& out, const VariantStreamOptions& options) : m_out(out), m_options(options) {}

    void U8(BYTE v) { m_out.push_back(v); }
    // The wider writers are built from this one, low half first, so the byte order does not depend
    // on the host: U32(0x12345678) appends 78 56 34 12.
    void U16(std::uint16_t v)
    {
        U8(static_cast<BYTE>(v));
        U8(static_cast<BYTE>(v >> 8));
    }
    void U32(std::uint32_t v)
    {
        U16(static_cast<std::uint16_t>(v));
        U16(static_cast<std::uint16_t>(v >> 16));
    }
    void U64(std::uint64_t v)
    {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    // Writes the bit pattern of a floating-point value by copying it into an integer of the same
    // width. T must be four or eight bytes wide. For example, 1.0f is 0x3F800000 and goes out as
    // 00 00 80 3F.
    template <class T> void Bits(T v)
    {
        if constexpr (sizeof(T) == 4) {
            std::uint32_t u;
            std::memcpy(&u, &v, 4);
            U32(u);
        } else {
            std::uint64_t u;
            std::memcpy(&u, &v, 8);
            U64(u);
        }
    }

    bool Allows(VARTYPE vt) const { return m_options.types == VariantTypeSet::Call || !IsCallOnlyType(vt); }

    // Payload of a scalar of type vt held in v (bool as held unless normalised).
    HRESULT Payload(const VARIANT& v, VARTYPE vt, bool normaliseBool)
    {
        if (!Allows(vt)) return DISP_E_BADVARTYPE;
        switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return S_OK;
        case VT_I2:
            U16(static_cast<std::uint16_t>(v.iVal));
            return S_OK;
        case VT_I4:
            U32(static_cast<std::uint32_t>(v.lVal));
            return S_OK;
        case VT_R4:
            Bits(v.fltVal);
            return S_OK;
        case VT_R8:
            Bits(v.dblVal);
            return S_OK;
        case VT_DATE:
            Bits(v.date);
            return S_OK;
        case VT_CY:
            U64(static_cast<std::uint64_t>(v.cyVal.int64));
            return S_OK;
        case VT_ERROR:
            U32(static_cast<std::uint32_t>(v.scode));
            return S_OK;
        case VT_BOOL:
            // A lone VARIANT_BOOL keeps its exact bits, while elements of a typed boolean array
            // are normalised. A held value of 1 is therefore written as 01 00 on its own but as FF
            // FF from a VT_BOOL array.
            U16(static_cast<std::uint16_t>(normaliseBool ? (v.boolVal ? VARIANT_TRUE : VARIANT_FALSE) : v.boolVal));
            return S_OK;
        case VT_UI1:
            U8(v.bVal);
            return S_OK;
        case VT_I1:
            U8(static_cast<BYTE>(v.cVal));
            return S_OK;
        case VT_UI2:
            U16(v.uiVal);
            return S_OK;
        case VT_UI4:
        case VT_UINT:
            U32(v.ulVal);
            return S_OK;
        case VT_INT:
            U32(static_cast<std::uint32_t>(v.intVal));
            return S_OK;
        case VT_I8:
        case VT_UI8:
            U64(v.ullVal);
            return S_OK;
        case VT_DECIMAL:
            if (!IsValidDecimal(v.decVal)) return E_INVALIDARG;
            U8(v.decVal.scale);
            U8(v.decVal.sign);
            U32(v.decVal.Hi32);
            U64(v.decVal.Lo64);
            return S_OK;
        case VT_BSTR: {
            // A null BSTR has length 0, so it is written like an empty string and comes back as an
            // empty, non-null one. The prefix counts bytes, not characters: "abc" gives 06 00 00
            // 00 and then six bytes of text.
            const std::uint32_t chars = SysStringLen(v.bstrVal);
            U32(chars * 2);
            // The characters in one piece (a long text is the bulk of a command line's bytes).
            const char16_t* text = v.bstrVal;
            const std::size_t at = m_out.size();
            m_out.resize(at + std::size_t{chars} * 2);
            BYTE* p = m_out.data() + at;
            if constexpr (std::endian::native == std::endian::little) {
                if (chars > 0) std::memcpy(p, text, std::size_t{chars} * 2);
            } else {
                for (std::uint32_t i = 0; i < chars; ++i) {
                    p[2 * i] = static_cast<BYTE>(text[i]);
                    p[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
                }
            }
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return Object(v.punkVal);
        default:
            return DISP_E_BADVARTYPE;
        }
    }

    HRESULT Object(IUnknown* object)
    {
        if (!object) {
            // Zeros fill the place of the class id, and Reader::Scalar turns GUID_NULL back into a
            // null pointer. This comes before the test for a handler, so null references can be
            // written without one.
            for (int i = 0; i < 16; ++i)
                U8(0);
            return S_OK;
        }
        if (!m_options.objects) return E_NOINTERFACE;
        void* pv = nullptr;
        // Asking for IID_IUnknown yields the object's COM identity, so the handler gets the same
        // pointer whichever interface the VARIANT held.
        HRESULT hr = object->QueryInterface(IID_IUnknown, &pv);
        if (FAILED(hr) || !pv) return FAILED(hr) ? hr : E_NOINTERFACE;
        auto* identity = static_cast<IUnknown*>(pv);
        // Reader::Scalar consumes a 16-byte class id before it calls ReadObject, so the bytes the
        // handler appends have to begin with that id.
        hr = m_options.objects->WriteObject(identity, m_out);
        identity->Release();
        return hr;
    }

    // Type word and payload of a value that holds no reference (array elements may hold a
    // reference to an array).
    HRESULT Value(const VARIANT& v, unsigned depth, bool element)
    {
        if (v.vt & VT_ARRAY) {
            const VARTYPE flags = v.vt & static_cast<VARTYPE>(~VT_TYPEMASK);
            const bool byref = (flags & VT_BYREF) != 0;
            if ((flags & ~(VT_ARRAY | VT_BYREF)) || (byref && !element)) return DISP_E_BADVARTYPE;
            // A null reference becomes a null array here, which Array refuses with E_INVALIDARG.
            SAFEARRAY* psa = byref ? (v.pparray ? *v.pparray : nullptr) : v.parray;
            // The type word is written as held, including VT_BYREF for a referenced array in an
            // element. Reader::Typed drops that flag, so the element is read back as an array of
            // its own.
            U16(v.vt);
            return Array(psa, v.vt & VT_TYPEMASK, depth + 1);
        }
        // The top four bits are flags, not part of the type. VT_ARRAY was handled above, so what
        // is left, such as a reference to a scalar inside an array, has no form in the stream.
        if (v.vt & 0xF000) return DISP_E_BADVARTYPE;
        U16(v.vt);
        return Payload(v, v.vt, false);
    }

    // Writes the dimension count, a lower bound and element count for each dimension, then the
    // elements. The element type is not repeated, since Value has already put it in the type word.
    // The descriptor is checked before its header is written because the element copies below rely
    // on its sizes.
    HRESULT Array(SAFEARRAY* psa, VARTYPE elemVt, unsigned depth)
    {
        if (!psa || psa->cDims == 0) return E_INVALIDARG;
        // Value passes depth + 1, so an outermost array has depth 1 and an array in one of its
        // VARIANT elements has depth 2. With maxDepth 2, a third level is refused.
        if (depth > m_options.maxDepth) return E_INVALIDARG;
        static constexpr struct {
            USHORT flag;
            VARTYPE vt;
        } special[] = {
            {FADF_BSTR, VT_BSTR}, {FADF_UNKNOWN, VT_UNKNOWN}, {FADF_DISPATCH, VT_DISPATCH}, {FADF_VARIANT, VT_VARIANT}};
        bool isSpecial = false;
        for (const auto& s : special) {
            // The feature flags must agree with the declared element type. A second flag, a flag
            // for another type or an unexpected element size is refused, since the cells would
            // otherwise be read as the wrong kind of pointer or structure.
            if (psa->fFeatures & s.flag) {
                if (isSpecial || elemVt != s.vt || psa->cbElements != oleaut::ElementSize(s.vt)) return E_INVALIDARG;
                isSpecial = true;
            }
        }
        if (!isSpecial) {
            switch (elemVt) {
            case VT_I2:
            case VT_I4:
            case VT_R4:
            case VT_R8:
            case VT_CY:
            case VT_DATE:
            case VT_ERROR:
            case VT_BOOL:
            case VT_UI1:
            case VT_I1:
            case VT_UI2:
            case VT_UI4:
            case VT_I8:
            case VT_UI8:
            case VT_INT:
            case VT_UINT:
            case VT_DECIMAL:
                if (!Allows(elemVt)) return DISP_E_BADVARTYPE; // a type of the call set only
                if (psa->cbElements != oleaut::ElementSize(elemVt)) return E_INVALIDARG;
                break;
            default:
                // A string, object or VARIANT type arriving here lacks its feature flag, so the
                // descriptor contradicts itself and the argument is invalid. Any other type simply
                // has no array form in the stream.
                return elemVt == VT_BSTR || elemVt == VT_UNKNOWN || elemVt == VT_DISPATCH || elemVt == VT_VARIANT
                           ? E_INVALIDARG
                           : DISP_E_BADVARTYPE;
            }
        }
        const USHORT cDims = psa->cDims;
        const SAFEARRAYBOUND* bounds = psa->rgsabound;
        U16(cDims);
        std::uint64_t count = 1;
        // Goes through rgsabound in its stored order, which is last dimension first. Reader::Array
        // reverses the pairs again for SafeArrayCreate.
        for (USHORT i = 0; i < cDims; ++i) {
            U32(static_cast<std::uint32_t>(bounds[i].lLbound));
            U32(bounds[i].cElements);
            count *= bounds[i].cElements;
        }
        // One empty dimension makes the whole array empty, and the bounds alone describe it.
        // Returning before the pvData test lets an empty array without storage through.
        if (count == 0) return S_OK;
        if (!psa->pvData) return E_INVALIDARG;
        // Index vector: idx[k] indexes dimension k + 1; the last dimension varies fastest.
        std::vector<LONG> idx(cDims);
        // rgsabound runs opposite to the index vector, hence the mirrored subscript here and in
        // the step to the next element.
        for (USHORT k = 0; k < cDims; ++k)
            idx[k] = bounds[cDims - 1 - k].lLbound;
        for (std::uint64_t n = 0; n < count; ++n) {
            void* cell = nullptr;
            HRESULT hr = SafeArrayPtrOfIndex(psa, idx.data(), &cell);
            if (FAILED(hr)) return hr;
            if (elemVt == VT_VARIANT) {
                // Depth is passed on unchanged because Value adds one only when the element is
                // itself an array.
                hr = Value(*static_cast<const VARIANT*>(cell), depth, true);
            } else {
                VARIANT v;
                LoadElement(v, elemVt, cell, psa->cbElements);
                hr = Payload(v, elemVt, true);
            }
            if (FAILED(hr)) return hr;
            // Advances the index like an odometer: raise the last dimension, or reset it to its
            // lower bound and carry to the one before. A 2 by 3 array from 0 goes (0,0), (0,1),
            // (0,2), (1,0) and so on. The 64-bit sum keeps an index at the top of the LONG range
            // from overflowing.
            for (int k = cDims - 1; k >= 0; --k) {
                const SAFEARRAYBOUND& b = bounds[cDims - 1 - k];
                if (static_cast<std::int64_t>(idx[static_cast<size_t>(k)]) + 1 <
                    static_cast<std::int64_t>(b.lLbound) + b.cElements) {
                    ++idx[static_cast<size_t>(k)];
                    break;
                }
                idx[static_cast<size_t>(k)] = b.lLbound;
            }
        }
        return S_OK;
    }

  private:
    std::vector<BYTE>& m_out;
    const VariantStreamOptions& m_options;
};

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------
class Reader
{
  public:
    // Works directly on the caller's VariantStreamReader, so bytes consumed before a failure stay
    // consumed. Malformed input is answered with E_FAIL; errors from the object handler are passed
    // on as they are.
    Reader(VariantStreamReader& in, const VariantStreamOptions& options) : m_in(in), m_options(options) {}

    // The caller must pass an initialised, empty VARIANT and clear it on failure, since an array
    // that broke off half-way is left in it.
    HRESULT Value(VARIANT& out, unsigned depth, bool element)
    {
        std::uint16_t type;
        if (!U16(type)) return E_FAIL;
        return Typed(type, out, depth, element);
    }

  private:
    bool U8(BYTE& v) { return m_in.Read(&v, 1); }
    bool U16(std::uint16_t& v)
    {
        BYTE b[2];
        if (!m_in.Read(b, 2)) return false;
        v = dcs::base::LoadLe16(b);
        return true;
    }
    bool U32(std::uint32_t& v)
    {
        BYTE b[4];
        if (!m_in.Read(b, 4)) return false;
        v = dcs::base::LoadLe32(b);
        return true;
    }
    bool U64(std::uint64_t& v)
    {
        std::uint32_t lo, hi;
        if (!U32(lo) || !U32(hi)) return false;
        v = (static_cast<std::uint64_t>(hi) << 32) | lo;
        return true;
    }

    bool Allows(VARTYPE vt) const { return m_options.types == VariantTypeSet::Call || !IsCallOnlyType(vt); }

    // The fewest payload bytes of an array element; 0 for a type no array of the set holds.
    std::size_t MinPayload(VARTYPE vt) const
    {
        if (!Allows(vt)) return 0;
        switch (vt) {
        case VT_UI1:
        case VT_I1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
        case VT_VARIANT:
            return 2; // a variant element carries at least its type word
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
        case VT_BSTR:
            return 4;
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_I8:
        case VT_UI8:
            return 8;
        case VT_DECIMAL:
            return 14;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return 16;
        default:
            return 0;
        }
    }

    // Reads the payload of a scalar of type vt into out (out.vt set on success).
    HRESULT Scalar(VARTYPE vt, VARIANT& out)
    {
        std::uint16_t u16;
        std::uint32_t u32;
        std::uint64_t u64;
        if (!Allows(vt)) return E_FAIL;
        switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            break;
        case VT_I2:
            if (!U16(u16)) return E_FAIL;
            out.iVal = static_cast<SHORT>(u16);
            break;
        case VT_BOOL:
            if (!U16(u16)) return E_FAIL;
            // Keeps the bits as they came, so a stored 1 stays 1 and does not become VARIANT_TRUE.
            out.boolVal = static_cast<VARIANT_BOOL>(u16);
            break;
        case VT_I4:
        case VT_ERROR:
            if (!U32(u32)) return E_FAIL;
            out.lVal = static_cast<LONG>(u32);
            break;
        case VT_R4:
            if (!U32(u32)) return E_FAIL;
            std::memcpy(&out.fltVal, &u32, 4);
            break;
        case VT_R8:
        case VT_DATE:
            if (!U64(u64)) return E_FAIL;
            std::memcpy(&out.dblVal, &u64, 8);
            break;
        case VT_CY:
            if (!U64(u64)) return E_FAIL;
            out.cyVal.int64 = static_cast<LONGLONG>(u64);
            break;
        case VT_UI1:
            if (!U8(out.bVal)) return E_FAIL;
            break;
        case VT_I1: {
            BYTE b;
            if (!U8(b)) return E_FAIL;
            out.cVal = static_cast<CHAR>(b);
            break;
        }
        case VT_UI2:
            if (!U16(u16)) return E_FAIL;
            out.uiVal = u16;
            break;
        case VT_UI4:
        case VT_UINT:
            if (!U32(u32)) return E_FAIL;
            out.ulVal = u32;
            break;
        case VT_INT:
            if (!U32(u32)) return E_FAIL;
            out.intVal = static_cast<INT>(u32);
            break;
        case VT_I8:
        case VT_UI8:
            if (!U64(u64)) return E_FAIL;
            out.ullVal = u64;
            break;
        case VT_DECIMAL: {
            BYTE scale, sign;
            if (!U8(scale) || !U8(sign) || !U32(u32) || !U64(u64)) return E_FAIL;
            DECIMAL d{};
            d.scale = scale;
            d.sign = sign;
            if (!IsValidDecimal(d)) return E_FAIL;
            // Set field by field for the same reason as in LoadElement: the DECIMAL's reserved
            // word lies over out.vt.
            out.decVal.scale = scale;
            out.decVal.sign = sign;
            out.decVal.Hi32 = u32;
            out.decVal.Lo64 = u64;
            break;
        }
        case VT_BSTR: {
            // The length is tested against the bytes left before anything is allocated, so a false
            // length cannot cause a huge allocation. It also guarantees that the Skip below
            // succeeds.
            if (!U32(u32) || u32 > m_in.Remaining()) return E_FAIL;
            // An odd length loses its last byte: a prefix of 7 gives three characters, yet all 7
            // bytes are skipped so that the next field is found.
            const UINT chars = u32 / 2;
            BSTR b = SysAllocStringLen(nullptr, chars);
            if (!b) return E_OUTOFMEMORY;
            const BYTE* p = m_in.Current();
            if constexpr (std::endian::native == std::endian::little) {
                if (chars > 0) std::memcpy(b, p, std::size_t{chars} * 2);
            } else {
                for (UINT i = 0; i < chars; ++i)
                    b[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
            }
            m_in.Skip(u32);
            out.bstrVal = b;
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            CLSID clsid;
            BYTE raw[16];
            if (!m_in.Read(raw, 16)) return E_FAIL;
            std::memcpy(&clsid.Data1, raw, 4);
            // The first three fields of the class id are little-endian integers and are assembled
            // as such; the last eight bytes are a plain byte array.
            clsid.Data1 = dcs::base::LoadLe32(raw);
            clsid.Data2 = dcs::base::LoadLe16(raw + 4);
            clsid.Data3 = dcs::base::LoadLe16(raw + 6);
            std::memcpy(clsid.Data4, raw + 8, 8);
            IUnknown* object = nullptr;
            if (!(clsid == GUID_NULL)) {
                if (!m_options.objects) return E_FAIL;
                const HRESULT hr = m_options.objects->ReadObject(clsid, m_in, vt, &object);
                if (FAILED(hr)) return hr;
            }
            // A zero class id leaves object null, giving a null reference of the requested type
            // without consulting the handler.
            out.punkVal = object;
            break;
        }
        default:
            return E_FAIL;
        }
        // The type is set last, so a read that fails leaves out empty and clearing it releases
        // nothing.
        out.vt = vt;
        return S_OK;
    }

    HRESULT Typed(std::uint16_t type, VARIANT& out, unsigned depth, bool element)
    {
        if (type & VT_ARRAY) {
            VARTYPE flags = type & static_cast<VARTYPE>(~VT_TYPEMASK);
            // For an element, 0x6003 (VT_ARRAY, VT_BYREF and VT_I4) is read as the plain array
            // 0x2003. At the top level the same word is refused.
            if (element) flags &= static_cast<VARTYPE>(~VT_BYREF); // a written reference to an array
            if (flags != VT_ARRAY) return E_FAIL;
            return Array(type & VT_TYPEMASK, out, depth + 1);
        }
        if (type & 0xF000) return E_FAIL;
        return Scalar(type, out);
    }

    // Checks the header against the bytes left before creating the array, then fills it element by
    // element. Once created, the array belongs to out, and the outermost caller's VariantClear
    // frees it together with the elements already stored.
    HRESULT Array(VARTYPE elemVt, VARIANT& out, unsigned depth)
    {
        if (depth > m_options.maxDepth) return E_FAIL;
        const std::size_t minSize = MinPayload(elemVt);
        if (minSize == 0) return E_FAIL;
        std::uint16_t cDims;
        if (!U16(cDims) || cDims == 0) return E_FAIL;
        // Each dimension takes eight bytes of bounds, so three need 24. Testing this first keeps
        // the vector below from being sized by a count the stream cannot back.
        if (static_cast<std::size_t>(cDims) * 8 > m_in.Remaining()) return E_FAIL;
        // The pairs come last dimension first: the first pair is the array's last dimension.
        std::vector<SAFEARRAYBOUND> bounds(cDims);
        std::uint64_t count = 1;
        for (USHORT i = 0; i < cDims; ++i) {
            std::uint32_t lb, n;
            if (!U32(lb) || !U32(n)) return E_FAIL;
            SAFEARRAYBOUND& b = bounds[static_cast<size_t>(cDims - 1 - i)];
            b.lLbound = static_cast<LONG>(lb);
            b.cElements = n;
            // The product saturates at the largest 64-bit value when it overflows, and the size
            // test below then refuses it. A zero dimension in any position makes the count 0 and
            // keeps it there, even after saturation.
            if (count != 0 && (n == 0 || __builtin_mul_overflow(count, std::uint64_t{n}, &count)))
                count = n == 0 ? 0 : std::numeric_limits<std::uint64_t>::max();
        }
        if (count != 0) {
            // Every element needs bytes of its own: refuse counts the rest cannot hold.
            for (const SAFEARRAYBOUND& b : bounds)
                if (static_cast<std::int64_t>(b.lLbound) + b.cElements - 1 > std::numeric_limits<LONG>::max())
                    return E_FAIL;
            // With 20 bytes left, a VT_I4 array may have at most 20 / 4 = 5 elements. Dividing the
            // remainder avoids a multiplication of count that could overflow. Empty arrays skip
            // this and the test that every index fits a LONG.
            if (count > m_in.Remaining() / minSize) return E_FAIL;
        }
        SAFEARRAY* psa = SafeArrayCreate(elemVt, cDims, bounds.data());
        if (!psa) return E_FAIL;
        out.vt = static_cast<VARTYPE>(VT_ARRAY | elemVt);
        out.parray = psa; // owned by out from here on: a failure below clears it
        if (count == 0) return S_OK;
        std::vector<LONG> idx(cDims);
        // No mirrored subscript is needed here, unlike in the writer: bounds was filled with the
        // first dimension first, matching the index vector.
        for (USHORT k = 0; k < cDims; ++k)
            idx[k] = bounds[k].lLbound;
        for (std::uint64_t n = 0; n < count; ++n) {
            void* cell = nullptr;
            if (FAILED(SafeArrayPtrOfIndex(psa, idx.data(), &cell))) return E_FAIL;
            VARIANT v;
            VariantInit(&v);
            v.llVal = 0;
            // An element of a VARIANT array carries its own type word, while elements of other
            // arrays are bare payloads of the type common to the array.
            HRESULT hr = elemVt == VT_VARIANT ? Value(v, depth, true) : Scalar(elemVt, v);
            if (FAILED(hr)) {
                // The element has not reached its cell yet, so clearing out would miss it. This
                // frees, for example, a nested array that was only partly read.
                VariantClear(&v);
                return hr;
            }
            if (elemVt == VT_VARIANT)
                *static_cast<VARIANT*>(cell) = v; // the element takes the value over
            else
                StoreElement(cell, v, elemVt, psa->cbElements);
            // Steps in the order the writer used, last dimension fastest, so each payload lands at
            // the index it was taken from.
            for (int k = cDims - 1; k >= 0; --k) {
                const SAFEARRAYBOUND& b = bounds[static_cast<size_t>(k)];
                if (static_cast<std::int64_t>(idx[static_cast<size_t>(k)]) + 1 <
                    static_cast<std::int64_t>(b.lLbound) + b.cElements) {
                    ++idx[static_cast<size_t>(k)];
                    break;
                }
                idx[static_cast<size_t>(k)] = b.lLbound;
            }
        }
        return S_OK;
    }

    VariantStreamReader& m_in;
    const VariantStreamOptions& m_options;
};
} // namespace

HRESULT WriteVariantToStream(const VARIANT* value, std::vector<BYTE>& out, const VariantStreamOptions& options)
{
    if (!value) return E_INVALIDARG;
    // Remembers where this value begins, so that a failure removes only its own bytes and keeps
    // what the caller had already collected.
    const std::size_t mark = out.size();
    VARIANT resolved;
    VariantInit(&resolved);
    const VARIANT* v = value;
    HRESULT hr = S_OK;
    if (value->vt & VT_BYREF) {
        // Replaces a top-level reference by a copy of what it points to, because Writer::Value
        // refuses references outside array elements. The copy is owned here and cleared once the
        // value is written.
        hr = VariantCopyInd(&resolved, value);
        if (FAILED(hr)) return hr == DISP_E_BADVARTYPE ? hr : E_INVALIDARG;
        v = &resolved;
    }
    Writer w(out, options);
    w.U32(kVariantStreamVersion);
    try {
        hr = w.Value(*v, 0, false);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // Runs on success and failure alike; when there was no reference, resolved is still empty and
    // nothing is released.
    VariantClear(&resolved);
    if (FAILED(hr)) out.resize(mark);
    return hr;
}

// Puts a four-byte little-endian length in front of the stream. The length counts itself: a VT_I4
// takes 4 + 4 + 2 + 4 = 14 bytes, so the blob starts with 0E 00 00 00. Building in a temporary
// leaves the caller's blob untouched when writing fails.
HRESULT WriteVariantToBlob(const VARIANT* value, std::vector<BYTE>& blob, const VariantStreamOptions& options)
{
    std::vector<BYTE> tmp;
    // Reserves the place for the length, which is known only after the value has been written.
    tmp.resize(4);
    const HRESULT hr = WriteVariantToStream(value, tmp, options);
    if (FAILED(hr)) return hr;
    if (tmp.size() > std::numeric_limits<std::uint32_t>::max()) return E_OUTOFMEMORY;
    const auto total = static_cast<std::uint32_t>(tmp.size());
    for (int i = 0; i < 4; ++i)
        tmp[static_cast<size_t>(i)] = static_cast<BYTE>(total >> (8 * i));
    blob.swap(tmp);
    return S_OK;
}

// The value must already be initialised, since its old content is cleared. Reading goes into a
// local VARIANT first, so the caller's value is never seen half filled.
HRESULT ReadVariantFromStream(VariantStreamReader& in, VARIANT* value, const VariantStreamOptions& options)
{
    if (!value) return E_INVALIDARG;
    VARIANT v;
    VariantInit(&v);
    v.llVal = 0;
    HRESULT hr;
    try {
        // The version field is read over, not checked.
        hr = in.Skip(4) ? Reader(in, options).Value(v, 0, false) : E_FAIL;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        // Releases whatever was built before the failure, including an array with only some of its
        // elements.
        VariantClear(&v);
        // The output is cleared, whatever it held.
        if (FAILED(VariantClear(value))) VariantInit(value);
        return hr;
    }
    // The old content goes before the new value is moved in, or it would leak. If it cannot be
    // released, as with a locked array, the caller keeps it and the value just read is dropped.
    if (FAILED(hr = VariantClear(value))) {
        VariantClear(&v);
        return hr;
    }
    *value = v;
    return S_OK;
}

HRESULT ReadVariantFromBlob(const BYTE* data, std::size_t size, VARIANT* value, const VariantStreamOptions& options)
{
    if (!value) return E_INVALIDARG;
    if (!data || size < 4) {
        if (FAILED(VariantClear(value))) VariantInit(value);
        return E_FAIL;
    }
    // The length field is stepped over and not compared with size; the size passed by the caller
    // sets the limit for reading.
    VariantStreamReader in(data + 4, size - 4);
    return ReadVariantFromStream(in, value, options);
}

} // namespace dcs
