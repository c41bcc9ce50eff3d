// The frames of cross-process COM calls, as they travel on a connection's socket.
//
// Every frame is a 4-byte length (little-endian, the bytes that follow it; at most
// kMaxFrameBody) and a body that starts with its type byte:
//
//   Hello    1  u32 magic "ZCOM" (0x4D4F435A), u16 version 1, u16 0, u32 process id,
//               u64 process instance (a random number naming this run of the process)
//   Request  2  u32 call id, u64 object id, IID (16 bytes), u16 method, u16 n, n values
//   Reply    3  u32 call id, u32 HRESULT, u16 n, n values (one per argument of the call),
//               u8 error flag; with flag 1: IID (16), u32 help context, 3 values (source,
//               description, help file: each absent or a BSTR)
//   Release  4  u16 n, n times (u64 object id, u32 references)
//
// A value is a state byte: 0 absent (a null pointer, or no result for this argument),
// 1 a VARIANT, 2 unchanged (the callee left an in/out VARIANT as it got it). State 1 is
// followed by the VARIANT as a variant stream blob (platform/oleaut VariantStream.h: u32 blob
// length including itself, u32 version 1, type word, payload; the call type set, so every
// automation type travels); the blob must hold exactly the value. GUIDs are written as u32, u16, u16 and 8 bytes,
// little-endian.
//
// An interface pointer inside a value is a VT_UNKNOWN/VT_DISPATCH payload whose class
// identifier is kObjectRefClass, followed by the object reference: u32 process id, u64 process
// instance, u64 object id, IID. The process is either the one that sent the frame (its object;
// the receiver gets a proxy) or the one receiving it (an object of its own coming back); no
// other process is ever named. Object ids start at 1; id 0 names the process itself for the
// system methods (class objects, running objects). Method kQueryInterfaceMethod asks an object
// whether it has the interface of the request's IID.
//
// The decoder checks every length before it reads and never builds an interface pointer from
// the bytes themselves: object references go to the connection's resolver.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/VariantStream.h"
#include "platform/win/LocalSocket.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dcs::com::rpc
{

constexpr std::uint32_t kMagic = 0x4D4F435Au;
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kMaxFrameBody = win::local::kMaxFrameBody;
constexpr std::size_t kMaxValues = 4096;
constexpr std::uint16_t kQueryInterfaceMethod = 0xFFFF;
constexpr std::uint64_t kSystemObject = 0;
constexpr std::uint16_t kGetClassObjectMethod = 1;  // argument: the CLSID as a BSTR
constexpr std::uint16_t kGetActiveObjectMethod = 2; // argument: the CLSID as a BSTR

// Class identifier that marks an object reference inside a value.
inline constexpr CLSID kObjectRefClass = dcs::GuidFromLiteral("{3C5E7A91-2B4D-4F60-8E1A-9D7C6B5A4F32}");
constexpr std::size_t kObjectRefBytes = 4 + 8 + 8 + 16;

enum class FrameType : std::uint8_t { Hello = 1, Request = 2, Reply = 3, Release = 4 };
enum class ValueState : std::uint8_t { Absent = 0, Value = 1, Unchanged = 2 };

struct ObjectRef {
    std::uint32_t pid = 0;
    std::uint64_t instance = 0;
    std::uint64_t id = 0;
    IID iid = IID_NULL;
};

// One argument or result. Owns its VARIANT.
struct Value {
    Value() = default;
    Value(Value&& other) noexcept;
    Value& operator=(Value&& other) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { VariantClear(&v); }

    ValueState state = ValueState::Absent;
    VARIANT v{};
    // Where the blob lies in the frame body (state Value).
    std::size_t offset = 0;
    std::size_t size = 0;
};

struct ErrorRecord {
    GUID guid = GUID_NULL;
    DWORD helpContext = 0;
    Value source;
    Value description;
    Value helpFile;
};

struct Frame {
    FrameType type = FrameType::Hello;
    // Hello
    std::uint32_t pid = 0;
    std::uint64_t instance = 0;
    // Request and reply
    std::uint32_t callId = 0;
    std::uint64_t objectId = 0;
    IID iid = IID_NULL;
    std::uint16_t method = 0;
    HRESULT hr = S_OK;
    std::vector<Value> values;
    bool hasError = false;
    ErrorRecord error;
    // Release
    std::vector<std::pair<std::uint64_t, std::uint32_t>> releases;
    // Set by the reader: values hold objects of the receiving process, to be resolved on the
    // thread that uses them.
    bool localRefs = false;
};

// The variant stream options of the values in frames: the call type set, objects as given.
inline VariantStreamOptions CallStreamOptions(VariantStreamObjects* objects)
{
    VariantStreamOptions options;
    options.objects = objects;
    options.types = VariantTypeSet::Call;
    return options;
}

// Reads an object reference (after its class identifier). False when too few bytes remain.
bool ReadObjectRef(VariantStreamReader& in, ObjectRef& ref);
// Appends an object reference with its class identifier.
void AppendObjectRef(std::vector<BYTE>& out, const ObjectRef& ref);

// Decodes a frame body (the bytes after the length field) into out. Object references inside
// values go to objects (which may be null: then a frame holding one is malformed). False for a
// malformed body: wrong sizes, unknown types or states, trailing bytes, values that are not
// exactly one VARIANT, a failure of the object resolver.
bool DecodeFrame(const BYTE* body, std::size_t size, Frame& out, VariantStreamObjects* objects);

// Builds one frame in a byte vector: Begin..., then the values in order, then Finish, which
// writes the length field and the value count.
class FrameWriter
{
  public:
    explicit FrameWriter(std::vector<BYTE>& out) : out_(out) {}

    void Hello(std::uint32_t pid, std::uint64_t instance);
    void BeginRequest(std::uint32_t callId, std::uint64_t objectId, REFIID iid, std::uint16_t method);
    void BeginReply(std::uint32_t callId, HRESULT hr);
    void Release(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& releases);

    // Appends a value: absent when v is null. The variant stream's failures (an unsupported
    // type, an object the writer refuses) leave the frame as it was.
    HRESULT AddValue(const VARIANT* v, VariantStreamObjects* objects);
    void AddUnchanged();
    // Appends a value holding an object reference (VT_UNKNOWN).
    void AddObjectRef(const ObjectRef& ref);
    // Ends the values of a reply with its error info (null: none).
    void AddError(const GUID* guid, DWORD helpContext, BSTR source, BSTR description, BSTR helpFile);
    // Writes the length and the count. A request or a reply without AddError gets "no error".
    void Finish();
    std::size_t ValueCount() const { return count_; }
    // Offset of the call id in a request (patched when the frame is sent).
    static constexpr std::size_t kCallIdOffset = 5;

  private:
    std::vector<BYTE>& out_;
    std::size_t countPos_ = 0;
    std::size_t count_ = 0;
    bool isReply_ = false;
    bool errorWritten_ = false;
};

void PutU32(std::vector<BYTE>& out, std::uint32_t v);
void PatchU32(std::vector<BYTE>& out, std::size_t pos, std::uint32_t v);

} // namespace dcs::com::rpc
