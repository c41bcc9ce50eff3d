// The mirror of a kernel proxy (KernelMirror.h).
#include "platform/hmi/KernelMirror.h"

#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/hmi/Runtime.h"

#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dcs::hmi
{

// Shared by the mirror and its sinks, so a sink that the runtime releases late still finds valid
// state. The lock guards everything but the answered counter. It is not recursive, and calls into
// the kernel are made without it, because a report may come in on another thread meanwhile and
// needs it.
struct KernelMirrorState {
    struct Entry {
        LONG type = 0;
        LONG count = 0;
        unsigned long long generation = 0; // reports that named the variable
        // Stays false for text variables, whose reports only make the stored text invalid.
        bool recordValid = false;
        VWValueRecord record{};
        bool textValid = false;
        std::u16string text;
        bool arrayValid = false;
        // Owned by the entry. It starts zeroed, which is an empty VARIANT, so clearing it before
        // its first use does no harm.
        VARIANT array{};
    };

    ~KernelMirrorState() { Clear(); }

    // Lock held.
    void Clear()
    {
        // A VARIANT does not free its content by itself, so this must come before the entries go.
        // The written ids are left in place and stay excluded after a restart.
        for (auto& [id, e] : entries)
            VariantClear(&e.array);
        entries.clear();
        feed = false;
    }

    std::mutex lock;
    std::unordered_map<LONG, Entry> entries;
    // Nothing removes an id again, so once written, a variable is read from the kernel from then
    // on.
    std::unordered_set<LONG> written;
    bool feed = false;            // reports arrive: reads may be answered here
    unsigned long long epoch = 0; // of the sink that feeds the mirror now
    std::atomic<unsigned long long> answered{0};
};

namespace
{

// The mirror's own sink: called on any thread (agile), so that a report never waits for the
// apartment of the process's client.
class MirrorSink : public dcs::com::ComObject<MirrorSink, IVWEvents, IAgileObject>
{
  public:
    MirrorSink(std::shared_ptr<KernelMirrorState> state, unsigned long long epoch)
        : state_(std::move(state)), epoch_(epoch)
    {
    }
    // The runtime let the sink go: nothing keeps the mirror current any more.
    ~MirrorSink()
    {
        std::lock_guard<std::mutex> g(state_->lock);
        // The comparison keeps an old sink that is destroyed late from switching off the feed of
        // its successor.
        if (state_->epoch == epoch_) state_->feed = false;
    }

    HRESULT OnValueChange(int nVarCount, VARIANT vValue, DATE) override
    {
        // Only a one-dimensional array of single bytes is accepted; anything else changes nothing.
        if (vValue.vt != (VT_ARRAY | VT_UI1) || !vValue.parray || SafeArrayGetDim(vValue.parray) != 1 ||
            SafeArrayGetElemsize(vValue.parray) != 1 || nVarCount < 0)
            return S_FALSE;
        LONG lb = 0, ub = -1;
        SafeArrayGetLBound(vValue.parray, 1, &lb);
        SafeArrayGetUBound(vValue.parray, 1, &ub);
        // Both bounds are inclusive, so 0 to 9 is 10 bytes, and an empty array with upper bound -1
        // gives 0.
        const std::size_t bytes = ub >= lb ? static_cast<std::size_t>(ub - lb + 1) : 0;
        // Takes the smaller of the announced count and the whole records that fit: if 3 are
        // announced and the bytes hold 2, two are read.
        const std::size_t n = std::min(static_cast<std::size_t>(nVarCount), bytes / sizeof(VWChangeRecord));
        // The records are copied out first, so the lock is not held while the array is being
        // accessed.
        std::vector<VWChangeRecord> records(n);
        void* data = nullptr;
        if (n != 0) {
            if (FAILED(SafeArrayAccessData(vValue.parray, &data))) return S_FALSE;
            std::memcpy(records.data(), data, n * sizeof(VWChangeRecord));
            SafeArrayUnaccessData(vValue.parray);
        }
        std::lock_guard<std::mutex> g(state_->lock);
        if (state_->epoch != epoch_) return S_OK;
        for (const VWChangeRecord& r : records) {
            auto it = state_->entries.find(r.lVisiId);
            if (it == state_->entries.end()) continue;
            auto& e = it->second;
            // Raised for text as well: it voids tickets handed out before this report, so that an
            // older answer from the kernel cannot be stored after it. If a variable occurs twice
            // in a report, the later record stays.
            ++e.generation;
            e.textValid = false;
            e.arrayValid = false;
            VariantClear(&e.array);
            e.recordValid = e.type != VW_TYPE_TEXT;
            e.record = r.value;
        }
        return S_OK;
    }
    // Reads are answered only from here on; values stored earlier wait until the feed is on.
    HRESULT OnInitReady(DATE) override
    {
        std::lock_guard<std::mutex> g(state_->lock);
        if (state_->epoch == epoch_) state_->feed = true;
        return S_OK;
    }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }

  private:
    std::shared_ptr<KernelMirrorState> state_;
    const unsigned long long epoch_;
};

} // namespace

KernelMirror::KernelMirror() : state_(std::make_shared<KernelMirrorState>()) {}

KernelMirror::~KernelMirror()
{
    std::lock_guard<std::mutex> g(state_->lock);
    ++state_->epoch; // a sink still held by the runtime feeds nobody
    state_->Clear();
}

// Adds a variable to the mirror, setting up the sink on the first call. The entry is created
// before the check-in, so that a report arriving during it finds a place. Any failure of the setup
// or check-in gives the mirror up as a whole, and reads then go to the kernel.
void KernelMirror::Follow(Kernel& kernel, DWORD cookie, BSTR name, LONG id, LONG type, LONG count)
{
    std::lock_guard<std::recursive_mutex> setup(setup_);
    if (broken_) return;
    clients_.insert(cookie);
    {
        std::lock_guard<std::mutex> g(state_->lock);
        if (state_->entries.count(id) != 0) return;
        auto& e = state_->entries[id];
        e.type = type;
        e.count = count;
    }
    // Takes the state's lock itself, so it must not be called with that lock held. The raised
    // epoch silences a sink that is already connected.
    auto giveUp = [&] {
        broken_ = true;
        std::lock_guard<std::mutex> g(state_->lock);
        ++state_->epoch;
        state_->Clear();
    };
    if (mirrorCookie_ == 0) {
        unsigned long long epoch = 0;
        {
            std::lock_guard<std::mutex> g(state_->lock);
            // Raised before the sink is made, so the sink carries the number that is now current
            // and earlier sinks no longer match.
            epoch = ++state_->epoch;
            state_->feed = false;
        }
        IUnknown* sink = nullptr;
        if (FAILED(MirrorSink::CreateObject(nullptr, IID_IUnknown, reinterpret_cast<void**>(&sink), state_, epoch)) ||
            !sink)
            return giveUp();
        IConnectionPoint* point = nullptr;
        HRESULT hr = kernel.MirrorEventsPoint(&point);
        DWORD mirrorCookie = 0;
        if (SUCCEEDED(hr) && point) {
            hr = point->Advise(sink, &mirrorCookie);
            point->Release();
        }
        sink->Release(); // from now on the runtime alone holds the sink
        if (FAILED(hr) || mirrorCookie == 0) return giveUp();
        // Stored before the events are started, so that a later Stop can still disconnect the sink
        // if the start fails.
        mirrorCookie_ = mirrorCookie;
        if (FAILED(kernel.MirrorStartEvents(mirrorCookie_))) return giveUp();
    }
    LONG mirrorId = -1, mirrorType = 0, mirrorCount = 0;
    VWValueRecord value{};
    const HRESULT hr = kernel.MirrorCheckIn(mirrorCookie_, name, VW_CHECKIN_REPORT_CHANGES | VW_CHECKIN_REPORT_AT_ONCE,
                                            &mirrorId, &mirrorType, &mirrorCount, &value);
    if (FAILED(hr)) return giveUp();
    std::lock_guard<std::mutex> g(state_->lock);
    // The lock was released during the check-in, so the entry is looked up again; it may have been
    // cleared.
    auto it = state_->entries.find(id);
    if (it == state_->entries.end()) return;
    if (mirrorId != id || mirrorType != type || mirrorCount != count) {
        state_->entries.erase(it); // (the variables were loaded anew meanwhile)
        return;
    }
    // A report that came first is newer than the check-in's value.
    if (it->second.generation == 0 && type != VW_TYPE_TEXT) {
        it->second.record = value;
        it->second.recordValid = true;
    }
}

void KernelMirror::ClientStops(Kernel& kernel, DWORD cookie)
{
    std::lock_guard<std::recursive_mutex> setup(setup_);
    // An unknown cookie changes nothing. With clients 3 and 5, the mirror goes on when 3 stops and
    // ends when 5 does.
    if (clients_.erase(cookie) == 0 || !clients_.empty()) return;
    Stop(kernel);
}

void KernelMirror::Stop(Kernel& kernel)
{
    {
        std::lock_guard<std::mutex> g(state_->lock);
        // Comes first, so reports still under way are ignored and reads miss before the sink is
        // disconnected.
        ++state_->epoch;
        state_->Clear();
    }
    if (mirrorCookie_ == 0) return;
    const DWORD cookie = mirrorCookie_;
    // Reset before the calls into the kernel: a nested Stop then finds nothing to do, and the next
    // Follow sets up a new sink.
    mirrorCookie_ = 0;
    kernel.MirrorStopEvents(cookie);
    IConnectionPoint* point = nullptr;
    if (SUCCEEDED(kernel.MirrorEventsPoint(&point)) && point) {
        point->Unadvise(cookie);
        point->Release();
    }
}

// Takes the variable out of the mirror's answers, since the stored value could be older than what
// was just written.
void KernelMirror::Written(LONG id)
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->written.insert(id);
}

// False sends the caller to the kernel. For a text that is not stored yet, the ticket notes the
// current generation, so that KeepValue can store the kernel's answer; it asks for that only if
// the caller wants the text. A returned text is a new BSTR that belongs to the caller.
bool KernelMirror::ReadValue(LONG id, VWValueRecord* value, BSTR* text, Ticket& ticket)
{
    ticket = Ticket{};
    if (!value) return false;
    std::lock_guard<std::mutex> g(state_->lock);
    if (!state_->feed || state_->written.count(id) != 0) return false;
    auto it = state_->entries.find(id);
    if (it == state_->entries.end()) return false;
    auto& e = it->second;
    if (e.type == VW_TYPE_TEXT) {
        if (!e.textValid) {
            ticket = {id, e.generation, text != nullptr};
            return false;
        }
        VWValueRecord r{};
        r.lType = VW_TYPE_TEXT;
        *value = r;
        if (text) *text = SysAllocStringLen(e.text.data(), static_cast<UINT>(e.text.size()));
    } else {
        if (!e.recordValid) return false;
        *value = e.record;
        if (text) *text = nullptr;
    }
    state_->answered.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool KernelMirror::ReadArray(LONG id, LONG first, LONG count, VARIANT* array, Ticket& ticket)
{
    ticket = Ticket{};
    if (!array) return false;
    std::lock_guard<std::mutex> g(state_->lock);
    if (!state_->feed || state_->written.count(id) != 0) return false;
    auto it = state_->entries.find(id);
    if (it == state_->entries.end()) return false;
    auto& e = it->second;
    // Only the whole array is mirrored. With a count of 10, a read of elements 2 to 5 goes to the
    // kernel and gets no ticket to keep.
    if (first != 0 || count != e.count || e.type == VW_TYPE_TEXT) return false;
    if (!e.arrayValid) {
        ticket = {id, e.generation, true};
        return false;
    }
    // Whatever the VARIANT held is overwritten without being freed, so pass an empty one. The copy
    // put there belongs to the caller.
    VariantInit(array);
    if (FAILED(VariantCopy(array, &e.array))) return false;
    state_->answered.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void KernelMirror::KeepValue(const Ticket& ticket, const VWValueRecord* value, const BSTR* text)
{
    if (!ticket.keep || !value || !text) return;
    std::lock_guard<std::mutex> g(state_->lock);
    if (!state_->feed || state_->written.count(ticket.id) != 0) return;
    auto it = state_->entries.find(ticket.id);
    // If the ticket was issued at generation 4 and a report has since made it 5, the answer may be
    // the older one and is dropped.
    if (it == state_->entries.end() || it->second.generation != ticket.generation) return;
    auto& e = it->second;
    if (e.type != VW_TYPE_TEXT || value->lType != VW_TYPE_TEXT) return;
    // A null BSTR counts as empty text, and the explicit length keeps embedded zero characters.
    e.text.assign(*text ? *text : u"", *text ? SysStringLen(*text) : 0);
    e.textValid = true;
}

// Follows the same rules as KeepValue: a report, a write or a stopped feed since the read makes
// the answer worthless. It stores a copy, so the caller still has to free its own array.
void KernelMirror::KeepArray(const Ticket& ticket, const VARIANT* array)
{
    if (!ticket.keep || !array || !(array->vt & VT_ARRAY)) return;
    std::lock_guard<std::mutex> g(state_->lock);
    if (!state_->feed || state_->written.count(ticket.id) != 0) return;
    auto it = state_->entries.find(ticket.id);
    if (it == state_->entries.end() || it->second.generation != ticket.generation) return;
    auto& e = it->second;
    VariantClear(&e.array);
    if (FAILED(VariantCopy(&e.array, array))) return;
    e.arrayValid = true;
}

unsigned long long KernelMirror::Answered() const
{
    return state_->answered.load(std::memory_order_relaxed);
}

} // namespace dcs::hmi
