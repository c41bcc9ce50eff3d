// Decodes arbitrary bytes as the body of a cross-process COM frame. Object references of the
// pretend peer (process 7, instance 9) become plain objects; what decodes as a request or a
// reply must encode again and decode to the same bytes.
#include "platform/com/RpcFrame.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{

using namespace dcs::com::rpc;

// A frame that decodes as a request or reply goes through Encode, is decoded again and encoded a
// second time, and the two encodings must match. Objects serves both directions: reading turns an
// accepted reference into a new Plain, writing turns any object into one fixed reference. The
// input itself is not compared, since the first encoding may already differ from it.
class Plain final : public IUnknown
{
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
        AddRef();
        *ppv = this;
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        // The count is kept in a local because refs_ is gone after the delete.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

  private:
    // Private, so an instance must live on the heap and ends through Release.
    ~Plain() = default;
    // Starts at one: the reference that ReadObject hands to its caller.
    std::atomic<ULONG> refs_{1};
};

class Objects final : public dcs::VariantStreamObjects
{
  public:
    HRESULT WriteObject(IUnknown*, std::vector<BYTE>& out) override
    {
        // The pointer is ignored, so a reference read as {7, 9, 5, ...} is written with 1 as its
        // third field, in both encodings alike.
        AppendObjectRef(out, {7, 9, 1, IID_IUnknown});
        return S_OK;
    }
    HRESULT ReadObject(const CLSID& classId, dcs::VariantStreamReader& in, VARTYPE, IUnknown** object) override
    {
        ObjectRef ref;
        // The class is tested first, so the reference is read from the stream only when it
        // matches.
        if (classId != kObjectRefClass || !ReadObjectRef(in, ref) || ref.pid != 7 || ref.instance != 9) return E_FAIL;
        *object = new Plain;
        return S_OK;
    }
};

std::vector<BYTE> Encode(Frame& f, Objects& objects)
{
    std::vector<BYTE> out;
    FrameWriter w(out);
    if (f.type == FrameType::Request)
        w.BeginRequest(f.callId, f.objectId, f.iid, f.method);
    else
        w.BeginReply(f.callId, f.hr);
    for (Value& v : f.values) {
        // Three cases: an unchanged marker, a value, and for any other state a null pointer.
        if (v.state == ValueState::Unchanged)
            w.AddUnchanged();
        else if (FAILED(w.AddValue(v.state == ValueState::Value ? &v.v : nullptr, &objects)))
            std::abort();
    }
    if (f.type == FrameType::Reply && f.hasError) {
        // A text without a value is passed as null, so bstrVal is read only when it was set.
        auto text = [](Value& v) { return v.state == ValueState::Value ? v.v.bstrVal : nullptr; };
        w.AddError(&f.error.guid, f.error.helpContext, text(f.error.source), text(f.error.description),
                   text(f.error.helpFile));
    }
    w.Finish();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Objects objects;
    Frame f;
    if (!DecodeFrame(data, size, f, &objects)) return 0;
    if (f.type != FrameType::Request && f.type != FrameType::Reply) return 0;
    const std::vector<BYTE> first = Encode(f, objects);
    Frame g;
    // DecodeFrame takes the body alone, so the four bytes the writer puts in front are skipped.
    if (!DecodeFrame(first.data() + 4, first.size() - 4, g, &objects)) std::abort();
    const std::vector<BYTE> second = Encode(g, objects);
    if (first != second) std::abort();
    return 0;
}
