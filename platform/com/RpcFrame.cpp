// Encoding and decoding of the frames of cross-process calls (RpcFrame.h).
#include "platform/com/RpcFrame.h"

#include "platform/base/Bytes.h"
#include <cstring>

namespace dcs::com::rpc
{

// Turns calls, replies, greetings and reference releases into bytes and back. The writer starts a
// frame with a zero length, appends values while counting them, and Finish fills in length and
// count, so it must come last. DecodeFrame takes the body without the length, reads fields in the
// same order through bounds-checked helpers, and rejects it unless the last byte is used up.
// Values own their VARIANTs, so moving one empties its source.
Value::Value(Value&& other) noexcept : state(other.state), v(other.v), offset(other.offset), size(other.size)
{
    // The VARIANT was copied bit by bit; without this reset both destructors would free the same
    // string, array or interface pointer.
    other.v = VARIANT{};
    other.state = ValueState::Absent;
}

Value& Value::operator=(Value&& other) noexcept
{
    // In a self-move, VariantClear would free the very contents about to be taken over.
    if (this != &other) {
        VariantClear(&v);
        state = other.state;
        v = other.v;
        offset = other.offset;
        size = other.size;
        other.v = VARIANT{};
        other.state = ValueState::Absent;
    }
    return *this;
}

namespace
{

void PutU8(std::vector<BYTE>& out, std::uint8_t v)
{
    out.push_back(v);
}

void PutU16(std::vector<BYTE>& out, std::uint16_t v)
{
    // Low byte first: 0x1234 becomes 34 12.
    out.push_back(static_cast<BYTE>(v));
    out.push_back(static_cast<BYTE>(v >> 8));
}

void PutU64(std::vector<BYTE>& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void PutGuid(std::vector<BYTE>& out, const GUID& g)
{
    PutU32(out, g.Data1);
    PutU16(out, g.Data2);
    PutU16(out, g.Data3);
    // Data4 is a byte array and is copied in order; only the three integers before it have a byte
    // order.
    out.insert(out.end(), g.Data4, g.Data4 + 8);
}

bool GetU8(VariantStreamReader& in, std::uint8_t& v)
{
    return in.Read(&v, 1);
}

bool GetU16(VariantStreamReader& in, std::uint16_t& v)
{
    BYTE b[2];
    if (!in.Read(b, 2)) return false;
    v = dcs::base::LoadLe16(b);
    return true;
}

bool GetU32(VariantStreamReader& in, std::uint32_t& v)
{
    BYTE b[4];
    if (!in.Read(b, 4)) return false;
    v = dcs::base::LoadLe32(b);
    return true;
}

bool GetU64(VariantStreamReader& in, std::uint64_t& v)
{
    BYTE b[8];
    if (!in.Read(b, 8)) return false;
    v = dcs::base::LoadLe64(b);
    return true;
}

bool GetGuid(VariantStreamReader& in, GUID& g)
{
    std::uint32_t d1;
    std::uint16_t d2, d3;
    if (!GetU32(in, d1) || !GetU16(in, d2) || !GetU16(in, d3) || !in.Read(g.Data4, 8)) return false;
    g.Data1 = d1;
    g.Data2 = d2;
    g.Data3 = d3;
    return true;
}

// The smallest blob: length, version and type word.
constexpr std::uint32_t kMinBlob = 10;

// Reads the state byte and, for a VARIANT, its blob. On failure the position of in is not
// restored, so the caller has to give up the whole frame.
bool GetValue(VariantStreamReader& in, Value& out, VariantStreamObjects* objects)
{
    std::uint8_t state;
    if (!GetU8(in, state)) return false;
    switch (static_cast<ValueState>(state)) {
    case ValueState::Absent:
    case ValueState::Unchanged:
        out.state = static_cast<ValueState>(state);
        return true;
    case ValueState::Value:
        break;
    default:
        return false;
    }
    const std::size_t start = in.Position();
    std::uint32_t blob;
    // The length counts its own 4 bytes, so a blob of 20 needs 16 more. The minimum also keeps
    // blob - 4 from wrapping around.
    if (!GetU32(in, blob) || blob < kMinBlob || blob - 4 > in.Remaining()) return false;
    VariantStreamReader sub(in.Current(), blob - 4);
    std::uint32_t version;
    {
        // A second reader over the same bytes, so that checking the version leaves sub at the
        // start for ReadVariantFromStream.
        VariantStreamReader peek(in.Current(), blob - 4);
        if (!GetU32(peek, version) || version != kVariantStreamVersion) return false;
    }
    const VariantStreamOptions options = CallStreamOptions(objects);
    // Bytes left over after the VARIANT make the value malformed, even though the VARIANT itself
    // was read.
    if (FAILED(ReadVariantFromStream(sub, &out.v, options)) || sub.Remaining() != 0) {
        VariantClear(&out.v);
        return false;
    }
    // Only sub has moved through the blob; in still stands just after the length field.
    in.Skip(blob - 4);
    out.state = ValueState::Value;
    // The offset is that of the length field, after the state byte. In a request the fields before
    // the values take 33 bytes, so a first value has its state at 33 and offset 34.
    out.offset = start;
    out.size = blob;
    return true;
}

bool GetValues(VariantStreamReader& in, std::vector<Value>& values, VariantStreamObjects* objects)
{
    std::uint16_t n;
    // Each value takes at least its state byte, so a count above the remaining bytes is refused
    // before memory is reserved for it.
    if (!GetU16(in, n) || n > kMaxValues || n > in.Remaining()) return false;
    values.clear();
    values.reserve(n);
    for (std::uint16_t i = 0; i < n; ++i) {
        values.emplace_back();
        if (!GetValue(in, values.back(), objects)) return false;
    }
    return true;
}

bool IsTextOrAbsent(const Value& v)
{
    // Unchanged is refused too: it has a meaning only for arguments of a call.
    return v.state == ValueState::Absent || (v.state == ValueState::Value && v.v.vt == VT_BSTR);
}

} // namespace

void PutU32(std::vector<BYTE>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Overwrites four bytes that must already exist at pos; there is no bounds check and the vector
// does not grow.
void PatchU32(std::vector<BYTE>& out, std::size_t pos, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[pos + static_cast<std::size_t>(i)] = static_cast<BYTE>(v >> (8 * i));
}

bool ReadObjectRef(VariantStreamReader& in, ObjectRef& ref)
{
    return GetU32(in, ref.pid) && GetU64(in, ref.instance) && GetU64(in, ref.id) && GetGuid(in, ref.iid);
}

void AppendObjectRef(std::vector<BYTE>& out, const ObjectRef& ref)
{
    // ReadObjectRef starts after these 16 bytes: the class identifier is read first and passed to
    // the resolver separately.
    PutGuid(out, kObjectRefClass);
    PutU32(out, ref.pid);
    PutU64(out, ref.instance);
    PutU64(out, ref.id);
    PutGuid(out, ref.iid);
}

// When this returns false, out may be partly filled. On success only the fields belonging to the
// frame's type are set; scalars of other types keep what they held before.
bool DecodeFrame(const BYTE* body, std::size_t size, Frame& out, VariantStreamObjects* objects)
{
    VariantStreamReader in(body, size);
    std::uint8_t type;
    if (!body || !GetU8(in, type)) return false;
    out.values.clear();
    out.releases.clear();
    out.hasError = false;
    switch (static_cast<FrameType>(type)) {
    case FrameType::Hello: {
        std::uint32_t magic;
        std::uint16_t version, reserved;
        if (!GetU32(in, magic) || magic != kMagic || !GetU16(in, version) || version != kVersion ||
            !GetU16(in, reserved) || !GetU32(in, out.pid) || !GetU64(in, out.instance))
            return false;
        break;
    }
    case FrameType::Request:
        if (!GetU32(in, out.callId) || !GetU64(in, out.objectId) || !GetGuid(in, out.iid) || !GetU16(in, out.method) ||
            !GetValues(in, out.values, objects))
            return false;
        break;
    case FrameType::Reply: {
        std::uint32_t hr;
        std::uint8_t flag;
        // The values precede the error flag, so they must be decoded even if the caller only wants
        // the error.
        if (!GetU32(in, out.callId) || !GetU32(in, hr) || !GetValues(in, out.values, objects) || !GetU8(in, flag) ||
            flag > 1)
            return false;
        out.hr = static_cast<HRESULT>(hr);
        if (flag == 1) {
            out.hasError = true;
            // The texts get no object resolver, and any VARIANT other than a BSTR makes the frame
            // malformed.
            if (!GetGuid(in, out.error.guid) || !GetU32(in, out.error.helpContext) ||
                !GetValue(in, out.error.source, nullptr) || !GetValue(in, out.error.description, nullptr) ||
                !GetValue(in, out.error.helpFile, nullptr) || !IsTextOrAbsent(out.error.source) ||
                !IsTextOrAbsent(out.error.description) || !IsTextOrAbsent(out.error.helpFile))
                return false;
        }
        break;
    }
    case FrameType::Release: {
        std::uint16_t n;
        // Each entry takes 12 bytes, so n = 3 needs 36 remaining. Checked before resize, so the
        // count cannot allocate more than the body can fill.
        if (!GetU16(in, n) || std::size_t{n} * 12 > in.Remaining()) return false;
        out.releases.resize(n);
        for (auto& r : out.releases)
            if (!GetU64(in, r.first) || !GetU32(in, r.second)) return false;
        break;
    }
    default:
        return false;
    }
    out.type = static_cast<FrameType>(type);
    return in.Remaining() == 0;
}

// --- writer -------------------------------------------------------------------------------------

void FrameWriter::Hello(std::uint32_t pid, std::uint64_t instance)
{
    out_.clear();
    // Space for the length, which Finish writes once the size is known.
    PutU32(out_, 0);
    PutU8(out_, static_cast<std::uint8_t>(FrameType::Hello));
    PutU32(out_, kMagic);
    PutU16(out_, kVersion);
    PutU16(out_, 0);
    PutU32(out_, pid);
    PutU64(out_, instance);
    // Zero means that the frame has no value count. It cannot be a real position, since the length
    // field lies there.
    countPos_ = 0;
}

void FrameWriter::BeginRequest(std::uint32_t callId, std::uint64_t objectId, REFIID iid, std::uint16_t method)
{
    out_.clear();
    PutU32(out_, 0);
    PutU8(out_, static_cast<std::uint8_t>(FrameType::Request));
    PutU32(out_, callId);
    PutU64(out_, objectId);
    PutGuid(out_, iid);
    PutU16(out_, method);
    // The count is unknown until the values are added; here its place is offset 35, after the
    // length (4), type (1), call id (4), object id (8), IID (16) and method (2).
    countPos_ = out_.size();
    PutU16(out_, 0);
    count_ = 0;
    isReply_ = false;
}

void FrameWriter::BeginReply(std::uint32_t callId, HRESULT hr)
{
    out_.clear();
    PutU32(out_, 0);
    PutU8(out_, static_cast<std::uint8_t>(FrameType::Reply));
    PutU32(out_, callId);
    PutU32(out_, static_cast<std::uint32_t>(hr));
    countPos_ = out_.size();
    PutU16(out_, 0);
    count_ = 0;
    isReply_ = true;
    // Cleared for each reply, so that a writer used again still adds the "no error" flag in
    // Finish.
    errorWritten_ = false;
}

void FrameWriter::Release(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& releases)
{
    out_.clear();
    PutU32(out_, 0);
    PutU8(out_, static_cast<std::uint8_t>(FrameType::Release));
    PutU16(out_, static_cast<std::uint16_t>(releases.size()));
    for (const auto& r : releases) {
        PutU64(out_, r.first);
        PutU32(out_, r.second);
    }
    countPos_ = 0;
}

HRESULT FrameWriter::AddValue(const VARIANT* v, VariantStreamObjects* objects)
{
    if (!v) {
        PutU8(out_, static_cast<std::uint8_t>(ValueState::Absent));
        ++count_;
        return S_OK;
    }
    // Taken before the state byte, so a failed write also removes that byte and count_ still
    // matches the values present.
    const std::size_t start = out_.size();
    PutU8(out_, static_cast<std::uint8_t>(ValueState::Value));
    const std::size_t lengthPos = out_.size();
    PutU32(out_, 0);
    const VariantStreamOptions options = CallStreamOptions(objects);
    const HRESULT hr = WriteVariantToStream(v, out_, options);
    if (FAILED(hr)) {
        out_.resize(start);
        return hr;
    }
    // Measured from the length field itself, as GetValue expects.
    PatchU32(out_, lengthPos, static_cast<std::uint32_t>(out_.size() - lengthPos));
    ++count_;
    return S_OK;
}

void FrameWriter::AddUnchanged()
{
    PutU8(out_, static_cast<std::uint8_t>(ValueState::Unchanged));
    ++count_;
}

// Builds the blob by hand, so a reference can be sent without an interface pointer to marshal. Its
// length is 62: length 4, version 4, type word 2, class identifier 16 and reference 36.
void FrameWriter::AddObjectRef(const ObjectRef& ref)
{
    PutU8(out_, static_cast<std::uint8_t>(ValueState::Value));
    const std::size_t lengthPos = out_.size();
    PutU32(out_, 0);
    PutU32(out_, kVariantStreamVersion);
    PutU16(out_, VT_UNKNOWN);
    AppendObjectRef(out_, ref);
    PatchU32(out_, lengthPos, static_cast<std::uint32_t>(out_.size() - lengthPos));
    ++count_;
}

// Must follow the last value of a reply. The three texts do not raise count_, because the decoder
// reads a fixed three after the flag, GUID and help context.
void FrameWriter::AddError(const GUID* guid, DWORD helpContext, BSTR source, BSTR description, BSTR helpFile)
{
    PutU8(out_, 1);
    PutGuid(out_, guid ? *guid : GUID_NULL);
    PutU32(out_, helpContext);
    for (BSTR text : {source, description, helpFile}) {
        if (!text) {
            PutU8(out_, static_cast<std::uint8_t>(ValueState::Absent));
            continue;
        }
        VARIANT v{};
        v.vt = VT_BSTR;
        v.bstrVal = text;
        const std::size_t before = out_.size();
        PutU8(out_, static_cast<std::uint8_t>(ValueState::Value));
        const std::size_t lengthPos = out_.size();
        PutU32(out_, 0);
        if (FAILED(WriteVariantToStream(&v, out_, CallStreamOptions(nullptr)))) {
            // A text that cannot be written is sent as absent, so the error still reaches the
            // caller with its other parts.
            out_.resize(before);
            PutU8(out_, static_cast<std::uint8_t>(ValueState::Absent));
            continue;
        }
        PatchU32(out_, lengthPos, static_cast<std::uint32_t>(out_.size() - lengthPos));
    }
    errorWritten_ = true;
}

void FrameWriter::Finish()
{
    // Appended before the length is computed, so that the length covers it.
    if (isReply_ && !errorWritten_) PutU8(out_, 0);
    if (countPos_) {
        // Low byte first, as GetU16 reads it: 300 values give 2C 01.
        out_[countPos_] = static_cast<BYTE>(count_);
        out_[countPos_ + 1] = static_cast<BYTE>(count_ >> 8);
    }
    // The length leaves out its own 4 bytes: a Hello of 25 bytes in all stores 21.
    PatchU32(out_, 0, static_cast<std::uint32_t>(out_.size() - 4));
}

} // namespace dcs::com::rpc
