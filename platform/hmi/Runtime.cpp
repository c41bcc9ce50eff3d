// The HMI runtime stand-in: variables, kernel object, change reports, text server, controller.
//
// Divisions, in order:
//   helpers               texts, type codes, raw bits of values
//   the shared state      variables and clients
//   Runtime
//   the kernel object
//   text server and controller
#include "platform/hmi/Runtime.h"

#include "platform/com/Apartment.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/oleaut/Clock.h"
#include "platform/oleaut/OleDateTime.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace dcs::hmi
{

namespace
{

using dcs::base::Lower;

std::string Narrow(BSTR b)
{
    std::string r;
    if (!b) return r;
    for (UINT i = 0, n = SysStringLen(b); i < n; ++i)
        r.push_back(b[i] < 0x80 ? static_cast<char>(b[i]) : '?');
    return r;
}

// Passes the length on, so embedded zeros survive. The BSTR belongs to whoever receives it and is
// freed with SysFreeString; it is null when memory runs out.
BSTR MakeBstr(const std::u16string& s)
{
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

bool IsFloatType(std::int32_t t)
{
    return t == VW_TYPE_FLOAT || t == VW_TYPE_DOUBLE;
}

// The range of values a variable of an integer type code takes; 306 and 374 accept both the
// signed and the unsigned reading of their width.
void IntRange(std::int32_t t, double& lo, double& hi)
{
    // Encode deals with FLOAT, DOUBLE and text before it asks for a range, so the default case
    // stands for the plain 32-bit codes INT32 and INT32_B.
    switch (t) {
    case VW_TYPE_BIT:
    case VW_TYPE_BYTE_B:
        lo = 0, hi = 255;
        break;
    case VW_TYPE_BYTE:
        lo = -128, hi = 255;
        break;
    case VW_TYPE_INT16:
        lo = -32768, hi = 32767;
        break;
    case VW_TYPE_UINT16:
    case VW_TYPE_UINT16_B:
        lo = 0, hi = 65535;
        break;
    case VW_TYPE_INT32_C:
        lo = -2147483648.0, hi = 4294967295.0;
        break;
    default:
        lo = -2147483648.0, hi = 2147483647.0;
        break;
    }
}

// The number held by the raw bits of one element, by the type code's own reading.
double Decode(std::int32_t t, std::uint64_t bits)
{
    // The casts cut the element to its width and choose the sign. The bits 0xFFFE read as -2 for
    // INT16 and as 65534 for UINT16; 0xFF reads as -1 for BYTE and as 255 for BYTE_B. Text and
    // unknown codes give 0.
    switch (t) {
    case VW_TYPE_BIT:
    case VW_TYPE_BYTE_B:
        return static_cast<double>(static_cast<std::uint8_t>(bits));
    case VW_TYPE_BYTE:
        return static_cast<double>(static_cast<std::int8_t>(bits));
    case VW_TYPE_INT16:
        return static_cast<double>(static_cast<std::int16_t>(bits));
    case VW_TYPE_UINT16:
    case VW_TYPE_UINT16_B:
        return static_cast<double>(static_cast<std::uint16_t>(bits));
    case VW_TYPE_INT32:
    case VW_TYPE_INT32_B:
        return static_cast<double>(static_cast<std::int32_t>(bits));
    case VW_TYPE_INT32_C:
        return static_cast<double>(static_cast<std::uint32_t>(bits));
    case VW_TYPE_FLOAT: {
        float f;
        const auto u = static_cast<std::uint32_t>(bits);
        // The bits are an IEEE pattern, not a number, so they are copied rather than converted.
        std::memcpy(&f, &u, 4);
        return f;
    }
    case VW_TYPE_DOUBLE: {
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    default:
        return 0;
    }
}

// A number as the raw bits of one element of type t: range-checked, never cut.
HRESULT Encode(std::int32_t t, double v, std::uint64_t& bits)
{
    // An integer element has no pattern for NaN. Float and double elements take it as it is.
    if (std::isnan(v) && !IsFloatType(t)) return DISP_E_TYPEMISMATCH;
    if (t == VW_TYPE_FLOAT) {
        // Infinities pass, since a float can hold them; a finite double beyond the float range is
        // refused because the conversion could not represent it. Ordinary rounding, such as that
        // of 0.1, is accepted.
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        const float f = static_cast<float>(v);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        bits = u;
        return S_OK;
    }
    if (t == VW_TYPE_DOUBLE) {
        std::memcpy(&bits, &v, 8);
        return S_OK;
    }
    if (!IsKnownType(t) || t == VW_TYPE_TEXT) return DISP_E_TYPEMISMATCH;
    // A fraction is a type mismatch, not something to round: 2.5 into an INT16 fails. An infinity
    // gets past this test, as it equals its own floor, and is caught by the range check below.
    if (v != std::floor(v)) return DISP_E_TYPEMISMATCH;
    double lo, hi;
    IntRange(t, lo, hi);
    if (v < lo || v > hi) return DISP_E_OVERFLOW;
    const auto i = static_cast<std::int64_t>(v);
    const int w = TypeWidth(t);
    // Going through int64 and masking gives two's complement in the element's width: -2 as INT16
    // becomes 0xFFFE. A BYTE takes 200 as 0xC8, which Decode then reads back as -56. The case for
    // width 8 is there because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t mask = w == 8 ? ~0ull : ((1ull << (w * 8)) - 1);
    bits = static_cast<std::uint64_t>(i) & mask;
    return S_OK;
}

// Fills the low bytes of a zeroed 64-bit word from the record, relying on little-endian order. The
// bytes above the width stay zero, as Store needs when it compares elements bit for bit; whatever
// the sender left in the rest of the record is ignored.
std::uint64_t RecordBits(const VWValueRecord& r, int width)
{
    std::uint64_t b = 0;
    std::memcpy(&b, r.value, static_cast<std::size_t>(width));
    return b;
}

// The reverse of RecordBits. Text has width 0, so its record carries the type code and a zeroed
// value.
VWValueRecord MakeRecord(std::int32_t t, std::uint64_t bits)
{
    VWValueRecord r{};
    r.lType = t;
    std::memcpy(r.value, &bits, static_cast<std::size_t>(std::max(TypeWidth(t), 0)));
    return r;
}

// The element types an array write takes, read as numbers.
bool ArrayElement(VARTYPE vt, const BYTE* p, double& v)
{
    // The values are copied out by memcpy, so the pointer need not be aligned for the element
    // type. An element type that is not listed returns false and leaves v alone; WriteArray turns
    // that into a type mismatch.
    switch (vt) {
    case VT_I1:
        v = *reinterpret_cast<const signed char*>(p);
        return true;
    case VT_UI1:
        v = *p;
        return true;
    case VT_I2: {
        std::int16_t x;
        std::memcpy(&x, p, 2);
        v = x;
        return true;
    }
    case VT_UI2: {
        std::uint16_t x;
        std::memcpy(&x, p, 2);
        v = x;
        return true;
    }
    case VT_BOOL: {
        std::int16_t x;
        std::memcpy(&x, p, 2);
        // VARIANT_TRUE is -1 in memory. It is mapped to 1, so that a true element also fits the
        // unsigned types.
        v = x != 0 ? 1 : 0;
        return true;
    }
    case VT_I4:
    case VT_INT: {
        std::int32_t x;
        std::memcpy(&x, p, 4);
        v = x;
        return true;
    }
    case VT_UI4:
    case VT_UINT: {
        std::uint32_t x;
        std::memcpy(&x, p, 4);
        v = x;
        return true;
    }
    case VT_I8: {
        std::int64_t x;
        std::memcpy(&x, p, 8);
        // A double holds integers exactly up to 2^53; a larger 64-bit value may be rounded here,
        // before Encode checks its range.
        v = static_cast<double>(x);
        return true;
    }
    case VT_UI8: {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        v = static_cast<double>(x);
        return true;
    }
    case VT_R4: {
        float x;
        std::memcpy(&x, p, 4);
        v = x;
        return true;
    }
    case VT_R8: {
        double x;
        std::memcpy(&x, p, 8);
        v = x;
        return true;
    }
    default:
        return false;
    }
}

DATE NowDate()
{
    return static_cast<DATE>(COleDateTime::GetCurrentTime());
}

} // namespace

// The width in bytes of one element. 0 is the answer for text as well as for an unknown code;
// IsKnownType tells the two apart.
int TypeWidth(std::int32_t t)
{
    switch (t) {
    case VW_TYPE_BIT:
    case VW_TYPE_BYTE:
    case VW_TYPE_BYTE_B:
        return 1;
    case VW_TYPE_INT16:
    case VW_TYPE_UINT16:
    case VW_TYPE_UINT16_B:
        return 2;
    case VW_TYPE_INT32:
    case VW_TYPE_INT32_B:
    case VW_TYPE_INT32_C:
    case VW_TYPE_FLOAT:
        return 4;
    case VW_TYPE_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

bool IsKnownType(std::int32_t t)
{
    return t == VW_TYPE_TEXT || TypeWidth(t) > 0;
}

// ---------------------------------------------------------------------------------------------
// The shared state of a runtime: variables and clients. Client threads hold it by shared_ptr, so
// it outlives a thread that is still delivering when the kernel goes away.
// ---------------------------------------------------------------------------------------------

class KernelCore : public std::enable_shared_from_this<KernelCore>
{
  public:
    // One variable of the runtime. Its id is its place in the vector plus one, so ids change
    // meaning when Load replaces the vector.
    struct Variable {
        std::string name;
        std::int32_t type = 0;
        std::int32_t count = 1;
        // Holds count entries, each element's raw bits in the low bytes with zeros above the
        // type's width. Encode's mask and RecordBits keep the upper part zero; otherwise an INT16
        // of -1 could be stored as 0xFFFF once and sign-extended another time, and Store would see
        // a change where there is none. A text variable has one unused zero element.
        std::vector<std::uint64_t> elements;
        std::u16string text;
    };
    // What one client has checked in for one variable. The entry exists only while modes is not
    // empty: CheckIn adds a mode as it creates the entry, and CheckOut erases it with the last
    // one.
    struct ClientVar {
        std::vector<int> modes; // one per check-in, latest last
        int reporting = 0;      // check-ins with VW_CHECKIN_REPORT_CHANGES
    };
    // One advised sink with its check-ins and its delivery state, guarded by the core's lock.
    // Advise makes it without a thread; StartEvents gives it one. It is held by shared_ptr because
    // its thread may still use it after it has left the clients map.
    struct Client {
        DWORD cookie = 0;
        IUnknown* unknown = nullptr;      // the advised sink (AddRef'd)
        IVWEvents* sink = nullptr;        // its IVWEvents (AddRef'd)
        dcs::com::MarshalToken sinkToken; // a sink of another single-threaded apartment, until unmarshaled
        std::unordered_map<LONG, ClientVar> vars;
        // One flag per id, with index 0 unused, so its size is the number of variables plus one;
        // Advise and Load set that size. A flag is set exactly while the id stands in order, which
        // keeps an id from being queued twice.
        std::vector<char> pending; // by id
        std::vector<LONG> order;   // pending ids in first-change order
        bool started = false;
        bool initSent = false;
        bool atOnce = false; // reports go out as soon as a change is pending
        std::chrono::steady_clock::time_point initDue{};
        bool stop = false;
        unsigned generation = 0; // of the delivering thread; a stopped thread's is outdated
        // Used with the core's lock. It is notified when the client is removed, started again or
        // stopped, and when the first change gets pending for a client with atOnce.
        std::condition_variable wake;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> threadEnded; // set by the thread as it leaves
    };
    // A client thread that was told to stop: joined once it has ended. It may still be inside a
    // call to its sink, and that sink may call back into the kernel on the thread that told it
    // to stop, so nobody waits for it there.
    struct Stopping {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    ~KernelCore() { Shutdown(); }

    // Guards the members below and the state of every client. It is not recursive, so no sink,
    // observer or Release that could call back into the runtime may run while it is held.
    mutable std::mutex lock;
    std::vector<Variable> vars; // index id-1
    // Keys are lowercased names, so lookups ignore case; the value is the id.
    std::unordered_map<std::string, LONG> byName;
    std::map<DWORD, std::shared_ptr<Client>> clients;
    std::vector<Stopping> finished; // threads of clients gone or stopped, to join
    DWORD lastCookie = 0;
    unsigned initDelayMs = 0;
    std::atomic<unsigned> periodMs{100}; // set under the lock, read by the delivery threads
    bool shuttingDown = false;
    Runtime::ChangeObserver observer;

    // Gives null for ids outside 1 to vars.size(), among them the -1 that a failed lookup returns.
    // The pointer holds only while the lock is held, as Load replaces the vector.
    Variable* Find(LONG id)
    {
        return id >= 1 && static_cast<std::size_t>(id) <= vars.size() ? &vars[static_cast<std::size_t>(id - 1)]
                                                                      : nullptr;
    }
    const Variable* Find(LONG id) const
    {
        return id >= 1 && static_cast<std::size_t>(id) <= vars.size() ? &vars[static_cast<std::size_t>(id - 1)]
                                                                      : nullptr;
    }

    // Under the lock: queues a change of id for every client that asked for its reports.
    void MarkChanged(LONG id)
    {
        for (auto& [cookie, c] : clients) {
            auto it = c->vars.find(id);
            if (it == c->vars.end() || it->second.reporting == 0) continue;
            auto& flag = c->pending[static_cast<std::size_t>(id)];
            // The id is already queued. The report reads the value when it is taken, so the newest
            // value goes out without a second entry.
            if (flag) continue;
            flag = 1;
            c->order.push_back(id);
            // Waking the thread for the first pending id is enough: later ones join the same queue
            // before it is taken. If the thread is busy in its sink, it finds the queue filled
            // when it next checks its wait condition.
            if (c->atOnce && c->order.size() == 1) c->wake.notify_all();
        }
    }

    // Under the lock: the client's report, taking its pending changes.
    void TakeReport(Client& c, std::vector<VWChangeRecord>& out)
    {
        // The values are read now, not when the change happened. A variable that went from 1 to 2
        // to 3 since the last report gives a single record with 3, and one that went back to its
        // old value is still reported.
        out.clear();
        out.reserve(c.order.size());
        for (LONG id : c.order) {
            c.pending[static_cast<std::size_t>(id)] = 0;
            const Variable* v = Find(id);
            if (!v) continue;
            VWChangeRecord r{};
            r.lVisiId = id;
            // Only element 0 travels, even when another element of an array changed, and text
            // travels as an empty value. A client has to read such variables again after the
            // report names them.
            r.value = MakeRecord(v->type, v->type == VW_TYPE_TEXT ? 0 : v->elements[0]);
            out.push_back(r);
        }
        c.order.clear();
    }

    // Writes elements [first, first+values.size()) of a variable (bits already checked); notes
    // changes for the observer. Under the lock.
    struct Change {
        // Both numbers are decoded by the variable's type. For a text change, element and both
        // values are 0, and an observer has to fetch the text itself.
        LONG id;
        LONG element;
        double oldValue;
        double newValue;
    };
    void Store(LONG id, LONG first, const std::vector<std::uint64_t>& bits, std::vector<Change>& changes)
    {
        // The id and the range of elements are not checked here; the callers have done so under
        // the same lock.
        Variable& v = vars[static_cast<std::size_t>(id - 1)];
        bool changed = false;
        for (std::size_t i = 0; i < bits.size(); ++i) {
            auto& e = v.elements[static_cast<std::size_t>(first) + i];
            // Compares bits, not numbers. Writing 0.0 over -0.0 counts as a change, while writing
            // the same NaN pattern again does not. An element that stays the same is left out of
            // changes.
            if (e == bits[i]) continue;
            changes.push_back({id, first + static_cast<LONG>(i), Decode(v.type, e), Decode(v.type, bits[i])});
            e = bits[i];
            changed = true;
        }
        // Marks the variable once however many elements changed. A write that changes nothing
        // causes no report.
        if (changed) MarkChanged(id);
    }

    // Must be called without the lock, which it takes to copy the observer. The observer then runs
    // unlocked and may call Runtime's methods. Since the lock was released after the store, the
    // variable may already hold a newer value than the one passed.
    void Notify(const std::vector<Change>& changes, const std::string& source)
    {
        if (changes.empty()) return;
        Runtime::ChangeObserver obs;
        {
            std::lock_guard<std::mutex> g(lock);
            obs = observer;
        }
        if (!obs) return;
        for (const auto& ch : changes)
            obs(ch.id, ch.element, ch.oldValue, ch.newValue, source);
    }

    // Removes a client (lock held by the caller through `g`); its references are released and
    // its thread ends, both outside the lock.
    void RemoveClient(std::unique_lock<std::mutex>& g, DWORD cookie)
    {
        auto it = clients.find(cookie);
        if (it == clients.end()) return;
        // Keeps the client alive past the erase; the map's pointer may have been the last one
        // apart from the thread's.
        std::shared_ptr<Client> c = it->second;
        clients.erase(it);
        // Set under the lock, so the delivery thread sees it the next time it tests its wait
        // condition.
        c->stop = true;
        c->wake.notify_all();
        RetireThread(*c);
        IUnknown* unk = c->unknown;
        IVWEvents* sink = c->sink;
        c->unknown = nullptr;
        c->sink = nullptr;
        // Releasing a sink can run its destructor or cross to another apartment, and either could
        // lead back into the kernel. A call the delivery thread is making at this moment has a
        // reference of its own.
        g.unlock();
        if (sink) sink->Release();
        if (unk) unk->Release();
        JoinFinished();
        // The caller gets the lock back, but clients may have changed in between, so iterators
        // taken before the call must not be used again.
        g.lock();
    }

    // Hands the client's thread over to be joined once it has ended (lock held).
    void RetireThread(Client& c)
    {
        // False for a client that was not started or whose thread was already handed over. After
        // this method the client's thread object is empty, which StartThread and the client's
        // destructor need: assigning to or destroying a joinable std::thread ends the process.
        if (!c.thread.joinable()) return;
        // A client removed from within its own delivery thread, for instance by a sink that
        // unadvises itself during a call, cannot be joined by that thread, so it is let go.
        if (c.thread.get_id() == std::this_thread::get_id())
            c.thread.detach();
        else
            finished.push_back({std::move(c.thread), std::move(c.threadEnded)});
    }

    // Joins the retired threads that have ended; the others stay for later.
    void JoinFinished()
    {
        // Takes the lock itself, so the caller must not hold it. The threads are moved out first
        // and joined unlocked; as each has set its flag already, a join waits just for the last
        // steps of the thread.
        std::vector<Stopping> done;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto it = finished.begin(); it != finished.end();) {
                if (it->ended->load()) {
                    done.push_back(std::move(*it));
                    it = finished.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& t : done)
            t.thread.join();
    }

    // Called by ~Runtime and once more by ~KernelCore. The second run normally finds no clients
    // and no retired threads and returns at once.
    void Shutdown()
    {
        std::unique_lock<std::mutex> g(lock);
        shuttingDown = true;
        // Starts from the beginning on each turn, because RemoveClient gives up the lock for a
        // while and other threads may alter the map.
        while (!clients.empty())
            RemoveClient(g, clients.begin()->first);
        g.unlock();
        // Threads still in a call to their sink get a while to come back; one whose sink never
        // answers is left behind (it holds the kernel's state, not the kernel's caller).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            JoinFinished();
            g.lock();
            const bool left = !finished.empty();
            g.unlock();
            if (!left) break;
            if (std::chrono::steady_clock::now() >= until) {
                g.lock();
                for (auto& t : finished)
                    t.thread.detach();
                finished.clear();
                g.unlock();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Call with the lock held, as StartEvents does. The new thread's first step needs the lock, so
    // it cannot get to RemoveClient before c->thread has been assigned.
    void StartThread(const std::shared_ptr<Client>& c)
    {
        // The thread owns a share of the core, so the lock and the client remain valid for a
        // thread that Shutdown had to detach.
        std::shared_ptr<KernelCore> self = shared_from_this();
        // StopEvents raises the number too. The first thread runs as 1, a stop makes it 2 and the
        // next start 3, so thread 1, coming back late from its sink, sees that it has been
        // replaced.
        const unsigned generation = ++c->generation;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        c->threadEnded = ended;
        c->thread = std::thread([self, c, generation, ended] {
            self->Deliver(c, generation);
            ended->store(true);
        });
    }

    // The client's own thread: OnInitReady after the delay, then one OnValueChange per period
    // while changes are pending. No lock is held while the sink is called.
    void Deliver(const std::shared_ptr<Client>& c, unsigned generation)
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // On failure TakeSinkToken has already removed the client, so the thread just leaves.
        if (!TakeSinkToken(c)) {
            CoUninitialize();
            return;
        }
        std::vector<VWChangeRecord> records;
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(dcs::clock::PacingMs(periodMs.load()));
        for (;;) {
            bool sendInit = false;
            IVWEvents* sink = nullptr;
            {
                std::unique_lock<std::mutex> g(lock);
                const auto until = c->initSent ? next : std::min(next, c->initDue);
                // stop means the client is gone; a different generation means that this thread was
                // stopped while the client lives on, perhaps with a new thread.
                auto over = [&] { return c->stop || c->generation != generation; };
                // A client with atOnce does not wait for the period once OnInitReady has been
                // sent. Changes that were queued earlier make this true on the first test after
                // it, without needing another wake.
                auto due = [&] { return c->atOnce && c->initSent && !c->order.empty(); };
                c->wake.wait_until(g, until, [&] { return over() || due(); });
                if (over()) break;
                const auto now = std::chrono::steady_clock::now();
                if (!c->initSent) {
                    if (now >= c->initDue) {
                        sendInit = true;
                        c->initSent = true;
                    }
                } else if (now >= next || due()) {
                    TakeReport(*c, records);
                    // Counted from this report and not from the previous deadline, so a slow sink
                    // does not cause a burst of reports to catch up. For a client that is served
                    // at once, the period starts again here too.
                    next = now + std::chrono::milliseconds(dcs::clock::PacingMs(periodMs.load()));
                }
                if (!c->initSent && !sendInit) continue;
                // Nothing was pending when the period ended; the sink is not called with an empty
                // report.
                if (!sendInit && records.empty()) continue;
                sink = c->sink;
                if (!sink) continue; // (an earlier thread of the client is still unmarshaling it)
                // Taken under the lock, because RemoveClient may drop the client's own reference
                // as soon as the lock is free and the call below runs without it.
                sink->AddRef();
            }
            HRESULT hr = S_OK;
            if (sendInit) {
                hr = sink->OnInitReady(NowDate());
            } else {
                hr = SendReport(sink, records);
                records.clear();
            }
            sink->Release();
            // These two codes say that the sink's end of the connection is gone, so the client is
            // removed as if it had unadvised. Other failures of a sink are ignored and delivery
            // goes on.
            if (hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE_HR) {
                std::unique_lock<std::mutex> g(lock);
                auto it = clients.find(c->cookie);
                // Another thread may have removed the client while the sink was being called, so
                // the map must still hold this very client. RemoveClient then detaches the current
                // thread rather than queueing it.
                if (it != clients.end() && it->second == c) RemoveClient(g, c->cookie);
                break;
            }
        }
        CoUninitialize();
    }

    // A sink of another apartment becomes a proxy for the client's threads; false when it cannot.
    bool TakeSinkToken(const std::shared_ptr<Client>& c)
    {
        dcs::com::MarshalToken token;
        {
            std::lock_guard<std::mutex> g(lock);
            // No token means that the sink can be called as it is, or that an earlier thread of
            // this client took the token.
            if (c->sinkToken.IsNull()) return true;
            token = std::move(c->sinkToken);
        }
        IVWEvents* proxy = nullptr;
        const HRESULT hr =
            dcs::com::UnmarshalInterface(std::move(token), dcs::uuidof<IVWEvents>(), reinterpret_cast<void**>(&proxy));
        std::unique_lock<std::mutex> g(lock);
        // Only stop matters here, not the generation. After a mere StopEvents the client lives on,
        // so its proxy is stored for the next thread. After a removal nobody would release a proxy
        // stored in the client, so it is released below instead.
        if (SUCCEEDED(hr) && proxy && !c->stop) {
            c->sink = proxy;
            return true;
        }
        g.unlock();
        if (proxy) proxy->Release();
        g.lock();
        auto it = clients.find(c->cookie);
        if (it != clients.end() && it->second == c) RemoveClient(g, c->cookie);
        return false;
    }

    static HRESULT SendReport(IVWEvents* sink, const std::vector<VWChangeRecord>& records)
    {
        VARIANT v;
        // The array belongs to this method and is freed after the call, so a sink that wants to
        // keep the records has to copy them.
        const HRESULT packed = Runtime::PackReport(records, &v);
        if (FAILED(packed)) return packed;
        const HRESULT hr = sink->OnValueChange(static_cast<int>(records.size()), v, NowDate());
        VariantClear(&v);
        return hr;
    }
};

// ---------------------------------------------------------------------------------------------
// Runtime
// ---------------------------------------------------------------------------------------------

Runtime::Runtime() : core_(std::make_shared<KernelCore>()) {}
Runtime::~Runtime()
{
    core_->Shutdown();
}

// Builds the new set in local variables and swaps it in at the end, so a bad definition leaves the
// old variables as they were. Ids follow the order of defs, starting from 1.
HRESULT Runtime::Load(const std::vector<VariableDef>& defs)
{
    std::vector<KernelCore::Variable> vars;
    std::unordered_map<std::string, LONG> byName;
    for (const auto& d : defs) {
        if (!IsKnownType(d.type) || d.count < 1 || d.name.empty()) return E_INVALIDARG;
        if (d.type == VW_TYPE_TEXT && d.count != 1) return E_INVALIDARG;
        // The emplace fails for a name that is already there in any case of letters, so "Pump" and
        // "PUMP" cannot both be loaded.
        if (!byName.emplace(Lower(d.name), static_cast<LONG>(vars.size() + 1)).second) return E_INVALIDARG;
        if (d.values.size() > static_cast<std::size_t>(d.count)) return E_INVALIDARG;
        KernelCore::Variable v;
        v.name = d.name;
        v.type = d.type;
        v.count = d.count;
        // Elements without a given value start as 0; a count of 4 with two values gives those two
        // and then 0, 0. For text any given number is refused, as Encode has no numeric form for
        // it.
        v.elements.assign(static_cast<std::size_t>(d.count), 0);
        for (std::size_t i = 0; i < d.values.size(); ++i)
            if (FAILED(Encode(d.type, d.values[i], v.elements[i]))) return E_INVALIDARG;
        v.text = d.text;
        vars.push_back(std::move(v));
    }
    std::lock_guard<std::mutex> g(core_->lock);
    core_->vars = std::move(vars);
    core_->byName = std::move(byName);
    // Old ids may now stand for other variables, so all check-ins and pending changes are dropped.
    // Clients stay advised but have to check in again before they get reports.
    for (auto& [cookie, c] : core_->clients) {
        c->vars.clear();
        c->order.clear();
        c->pending.assign(core_->vars.size() + 1, 0);
    }
    return S_OK;
}

LONG Runtime::Id(const std::string& name) const
{
    std::lock_guard<std::mutex> g(core_->lock);
    auto it = core_->byName.find(Lower(name));
    return it == core_->byName.end() ? -1 : it->second;
}

// Writes one element, 0-based, with the number converted and range-checked by Encode. A refused
// value leaves the variable untouched. The observer is called after the lock is free and on the
// calling thread, and only if the stored bits changed.
HRESULT Runtime::Set(LONG id, double value, LONG element, const char* source)
{
    std::vector<KernelCore::Change> changes;
    {
        std::lock_guard<std::mutex> g(core_->lock);
        auto* v = core_->Find(id);
        if (!v) return E_INVALIDARG;
        if (element < 0 || element >= v->count) return DISP_E_BADINDEX;
        std::uint64_t bits = 0;
        const HRESULT hr = Encode(v->type, value, bits);
        if (FAILED(hr)) return hr;
        core_->Store(id, element, {bits}, changes);
    }
    core_->Notify(changes, source);
    return S_OK;
}

HRESULT Runtime::SetText(LONG id, const std::u16string& text, const char* source)
{
    {
        std::lock_guard<std::mutex> g(core_->lock);
        auto* v = core_->Find(id);
        if (!v) return E_INVALIDARG;
        if (v->type != VW_TYPE_TEXT) return DISP_E_TYPEMISMATCH;
        // An equal text causes neither a report nor a call of the observer, in line with what
        // Store does for numbers.
        if (v->text == text) return S_OK;
        v->text = text;
        core_->MarkChanged(id);
    }
    core_->Notify({{id, 0, 0, 0}}, source);
    return S_OK;
}

HRESULT Runtime::Get(LONG id, double* value, LONG element) const
{
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> g(core_->lock);
    const auto* v = core_->Find(id);
    if (!v) return E_INVALIDARG;
    if (v->type == VW_TYPE_TEXT) return DISP_E_TYPEMISMATCH;
    if (element < 0 || element >= v->count) return DISP_E_BADINDEX;
    *value = Decode(v->type, v->elements[static_cast<std::size_t>(element)]);
    return S_OK;
}

HRESULT Runtime::GetText(LONG id, std::u16string* text) const
{
    std::lock_guard<std::mutex> g(core_->lock);
    const auto* v = core_->Find(id);
    if (!v || !text) return E_INVALIDARG;
    if (v->type != VW_TYPE_TEXT) return DISP_E_TYPEMISMATCH;
    *text = v->text;
    return S_OK;
}

std::int32_t Runtime::Type(LONG id) const
{
    std::lock_guard<std::mutex> g(core_->lock);
    const auto* v = core_->Find(id);
    return v ? v->type : 0;
}

std::int32_t Runtime::Count(LONG id) const
{
    std::lock_guard<std::mutex> g(core_->lock);
    const auto* v = core_->Find(id);
    return v ? v->count : 0;
}

std::string Runtime::Name(LONG id) const
{
    std::lock_guard<std::mutex> g(core_->lock);
    const auto* v = core_->Find(id);
    return v ? v->name : std::string();
}

std::size_t Runtime::VariableCount() const
{
    std::lock_guard<std::mutex> g(core_->lock);
    return core_->vars.size();
}

void Runtime::SetInitDelayMs(unsigned ms)
{
    // StartEvents reads the delay, so a new value affects clients started after this call, not an
    // OnInitReady already due.
    std::lock_guard<std::mutex> g(core_->lock);
    core_->initDelayMs = ms;
}

void Runtime::SetReportPeriodMs(unsigned ms)
{
    std::lock_guard<std::mutex> g(core_->lock);
    // A period of 0 is kept as 1. Deadlines already set stay; a delivery thread picks the new
    // period up when it sets its next one.
    core_->periodMs = ms == 0 ? 1 : ms;
}

void Runtime::SetChangeObserver(ChangeObserver observer)
{
    std::lock_guard<std::mutex> g(core_->lock);
    core_->observer = std::move(observer);
}

// Packs the records as raw bytes: the array's length is the number of records times
// sizeof(VWChangeRecord), and the receiver has to read them with the same layout. An empty list
// gives an array of length 0. The caller owns the VARIANT and frees it with VariantClear.
HRESULT Runtime::PackReport(const std::vector<VWChangeRecord>& records, VARIANT* report)
{
    if (!report) return E_POINTER;
    VariantInit(report);
    const auto bytes = static_cast<ULONG>(records.size() * sizeof(VWChangeRecord));
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, bytes);
    if (!sa) return E_OUTOFMEMORY;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(sa, &data))) {
        SafeArrayDestroy(sa);
        return E_OUTOFMEMORY;
    }
    if (bytes) std::memcpy(data, records.data(), bytes);
    SafeArrayUnaccessData(sa);
    report->vt = VT_ARRAY | VT_UI1;
    report->parray = sa;
    return S_OK;
}

HRESULT Runtime::TakeReportForTest(DWORD cookie, std::vector<VWChangeRecord>& records)
{
    std::lock_guard<std::mutex> g(core_->lock);
    auto it = core_->clients.find(cookie);
    if (it == core_->clients.end()) return E_INVALIDARG;
    // Takes the changes the way the delivery thread would, without calling the sink, so a running
    // thread will not send them again.
    core_->TakeReport(*it->second, records);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The kernel object
// ---------------------------------------------------------------------------------------------

namespace
{

class Kernel;

// The kernel's IVWEvents connection point: an advise makes a client, its cookie names it.
class EventsPoint final : public IConnectionPoint
{
  public:
    // The point is a member of the kernel and forwards its reference count there, so holding the
    // point keeps the kernel alive, and the plain owner pointer stays valid.
    EventsPoint(Kernel* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
            *ppv = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* pIID) override
    {
        if (!pIID) return E_POINTER;
        *pIID = dcs::uuidof<IVWEvents>();
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** pp) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** pp) override
    {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }

  private:
    Kernel* owner_;
};

// The kernel is agile: its state has a lock of its own, so every thread of the process calls it
// directly and a call from another process runs on the thread that read it, with no hop to the
// apartment the kernel was made in.
class Kernel : public dcs::com::ComObject<Kernel, VWControl, IConnectionPointContainer, IAgileObject>
{
  public:
    Kernel(std::shared_ptr<Runtime> runtime, std::shared_ptr<void> keepAlive)
        : keepAlive_(std::move(keepAlive)), runtime_(std::move(runtime)), core_(&runtime_->Core())
    {
        // Left at its default, which equals no running thread, when the kernel is made outside a
        // single-threaded apartment. Advise then treats every such apartment as a foreign one.
        if (dcs::com::CurrentApartmentType() == APTTYPE_STA) homeThread_ = std::this_thread::get_id();
    }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT Reserved12() override { return E_NOTIMPL; }

    HRESULT WriteValue(LONG id, VWValueRecord rec, BSTR text) override;
    HRESULT ReadValue(LONG id, VWValueRecord* pValue, BSTR* pText) override;
    HRESULT CheckIn(DWORD cookie, BSTR name, int mode, LONG, LONG* pId, LONG* pType, LONG* pUnused, LONG* pCount,
                    VWValueRecord* pValue, BSTR* pText) override;
    HRESULT CheckOut(DWORD cookie, LONG id) override;
    HRESULT StartEvents(DWORD cookie) override;
    HRESULT StopEvents(DWORD cookie) override;
    HRESULT WriteArray(LONG id, LONG first, LONG count, VARIANT array) override;
    HRESULT ReadArray(LONG id, LONG first, LONG count, VARIANT* pArray) override;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override
    {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
    {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (riid != dcs::uuidof<IVWEvents>()) return CONNECT_E_NOCONNECTION;
        // The reference goes to the kernel's count, as the point has none of its own.
        point_.AddRef();
        *pp = &point_;
        return S_OK;
    }

    HRESULT Advise(IUnknown* sink, DWORD* cookie);
    HRESULT Unadvise(DWORD cookie);

  private:
    // Members are destroyed in reverse order, so being declared first makes this one go last.
    // runtime_ must likewise stay ahead of core_, which is fetched from it in the constructor.
    std::shared_ptr<void> keepAlive_; // released last
    std::shared_ptr<Runtime> runtime_;
    KernelCore* core_;
    std::thread::id homeThread_{}; // the single-threaded apartment that made the kernel
    EventsPoint point_{this};
};

ULONG EventsPoint::AddRef()
{
    return static_cast<VWControl*>(owner_)->AddRef();
}
ULONG EventsPoint::Release()
{
    // The cast picks one of the kernel's COM bases. This may be the last reference, in which case
    // the kernel and this point with it are gone when the call returns.
    return static_cast<VWControl*>(owner_)->Release();
}
HRESULT EventsPoint::GetConnectionPointContainer(IConnectionPointContainer** pp)
{
    if (!pp) return E_POINTER;
    *pp = owner_;
    owner_->AddRef();
    return S_OK;
}
HRESULT EventsPoint::Advise(IUnknown* sink, DWORD* cookie)
{
    return owner_->Advise(sink, cookie);
}
HRESULT EventsPoint::Unadvise(DWORD cookie)
{
    return owner_->Unadvise(cookie);
}

HRESULT Kernel::Advise(IUnknown* unk, DWORD* cookie)
{
    if (!unk || !cookie) return E_POINTER;
    *cookie = 0;
    IVWEvents* sink = nullptr;
    if (FAILED(unk->QueryInterface(dcs::uuidof<IVWEvents>(), reinterpret_cast<void**>(&sink))) || !sink)
        return CONNECT_E_CANNOTCONNECT;
    // As before the kernel was agile: a sink of the apartment that made the kernel is called as it
    // is, one of another single-threaded apartment in that apartment.
    // (The client's thread unmarshals it: a proxy into this apartment.)
    auto c = std::make_shared<KernelCore::Client>();
    if (dcs::com::CurrentApartmentType() == APTTYPE_STA && std::this_thread::get_id() != homeThread_ &&
        !dcs::com::IsAgile(sink)) {
        // Done on the calling thread, as the sink lives in its apartment, and before the core's
        // lock is taken. From here on the client has a token and no sink pointer until
        // TakeSinkToken stores the proxy.
        const HRESULT hr = dcs::com::MarshalInterface(sink, dcs::uuidof<IVWEvents>(), c->sinkToken);
        sink->Release();
        if (FAILED(hr)) return CONNECT_E_CANNOTCONNECT;
        sink = nullptr;
    }
    unk->AddRef();
    c->unknown = unk;
    c->sink = sink;
    std::lock_guard<std::mutex> g(core_->lock);
    // Cookies count up from 1, so the 0 left in *cookie on failure is not handed out to the first
    // client. The client gets no calls until StartEvents.
    c->cookie = ++core_->lastCookie;
    c->pending.assign(core_->vars.size() + 1, 0);
    core_->clients.emplace(c->cookie, c);
    *cookie = c->cookie;
    return S_OK;
}

HRESULT Kernel::Unadvise(DWORD cookie)
{
    std::unique_lock<std::mutex> g(core_->lock);
    if (core_->clients.find(cookie) == core_->clients.end()) return CONNECT_E_NOCONNECTION;
    // Does not wait for a sink call in progress, so the sink may still be inside OnValueChange or
    // OnInitReady when this returns.
    core_->RemoveClient(g, cookie);
    return S_OK;
}

HRESULT Kernel::WriteValue(LONG id, VWValueRecord rec, BSTR text)
{
    std::vector<KernelCore::Change> changes;
    {
        std::lock_guard<std::mutex> g(core_->lock);
        auto* v = core_->Find(id);
        if (!v) return E_INVALIDARG;
        if (v->type == VW_TYPE_TEXT || rec.lType == VW_TYPE_TEXT) {
            // Text and numbers are not converted into each other: both sides must be text or
            // neither.
            if (v->type != VW_TYPE_TEXT || rec.lType != VW_TYPE_TEXT) return DISP_E_TYPEMISMATCH;
            // A null BSTR is taken as the empty text.
            std::u16string t(text ? text : u"", text ? SysStringLen(text) : 0);
            if (t != v->text) {
                v->text = std::move(t);
                core_->MarkChanged(id);
                changes.push_back({id, 0, 0, 0});
            }
        } else {
            const int w = TypeWidth(v->type);
            std::uint64_t bits = 0;
            // Sets or clears a single bit of element 0. The record holds two 32-bit numbers: the
            // new state, then the bit's index. With the element at 0x0005, state 1 and index 3
            // give 0x000D, and state 0 and index 0 give 0x0004.
            if (rec.lType == VW_TYPE_BOOL_WRITE) {
                if (IsFloatType(v->type)) return DISP_E_TYPEMISMATCH;
                std::int32_t on, bit;
                std::memcpy(&on, rec.value, 4);
                std::memcpy(&bit, rec.value + 4, 4);
                // The bit must lie inside the element, 0 to 15 for a 2-byte type. That also keeps
                // the bits above the width zero.
                if (bit < 0 || bit >= w * 8) return E_INVALIDARG;
                bits = v->elements[0];
                if (on != 0)
                    bits |= 1ull << bit;
                else
                    bits &= ~(1ull << bit);
            } else if (rec.lType == v->type) {
                bits = RecordBits(rec, w);
            } else if (!IsKnownType(rec.lType)) {
                return DISP_E_BADVARTYPE;
            } else if (!IsFloatType(rec.lType) && !IsFloatType(v->type) && TypeWidth(rec.lType) == w) {
                // No range check is made on this path: an INT16 record of -1 written to a UINT16
                // variable stores 0xFFFF, which reads as 65535.
                bits = RecordBits(rec, w); // the same width: the other reading of the same bits
            } else {
                // Different widths, or a float on either side, go by the number. An INT32 of 70000
                // into an INT16 overflows, a FLOAT of 2.5 into an integer is a mismatch, and a
                // FLOAT of 2.0 is stored as 2.
                const HRESULT hr = Encode(v->type, Decode(rec.lType, RecordBits(rec, TypeWidth(rec.lType))), bits);
                if (FAILED(hr)) return hr;
            }
            core_->Store(id, 0, {bits}, changes);
        }
    }
    core_->Notify(changes, "client");
    return S_OK;
}

// Reads element 0; ReadArray gives the others. A text variable yields a zeroed value with its type
// code, and its text only if pText is given; that BSTR is the caller's to free. pValue is required
// for text too.
HRESULT Kernel::ReadValue(LONG id, VWValueRecord* pValue, BSTR* pText)
{
    if (!pValue) return E_POINTER;
    if (pText) *pText = nullptr;
    std::lock_guard<std::mutex> g(core_->lock);
    const auto* v = core_->Find(id);
    if (!v) return E_INVALIDARG;
    *pValue = MakeRecord(v->type, v->type == VW_TYPE_TEXT ? 0 : v->elements[0]);
    if (pText && v->type == VW_TYPE_TEXT) *pText = MakeBstr(v->text);
    return S_OK;
}

HRESULT Kernel::CheckIn(DWORD cookie, BSTR name, int mode, LONG, LONG* pId, LONG* pType, LONG* pUnused, LONG* pCount,
                        VWValueRecord* pValue, BSTR* pText)
{
    if (!pId || !pType || !pCount || !pValue) return E_POINTER;
    *pId = -1;
    *pType = 0;
    *pCount = 0;
    if (pUnused) *pUnused = 0;
    *pValue = VWValueRecord{};
    if (pText) *pText = nullptr;
    // The flag is split off the mode first, since modes keeps the bare mode and CheckOut compares
    // it. It is valid only together with change reports.
    const bool atOnce = (mode & VW_CHECKIN_REPORT_AT_ONCE) != 0;
    mode &= ~VW_CHECKIN_REPORT_AT_ONCE;
    if (mode != VW_CHECKIN_NO_REPORTS && mode != VW_CHECKIN_REPORT_CHANGES) return E_INVALIDARG;
    if (atOnce && mode != VW_CHECKIN_REPORT_CHANGES) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(core_->lock);
    auto cit = core_->clients.find(cookie);
    if (cit == core_->clients.end()) return CONNECT_E_NOCONNECTION;
    auto nit = core_->byName.find(Lower(Narrow(name)));
    // An unknown name is not a failure: the call succeeds with *pId at -1, and the caller has to
    // look at the id.
    if (nit == core_->byName.end()) return S_OK;
    const LONG id = nit->second;
    const auto& v = core_->vars[static_cast<std::size_t>(id - 1)];
    // Creates the entry on the first check-in; checking the same variable in again adds another
    // mode to it.
    auto& cv = cit->second->vars[id];
    // Applies to the whole client, not just this variable, and CheckOut does not take it back.
    if (atOnce) cit->second->atOnce = true;
    cv.modes.push_back(mode);
    if (mode == VW_CHECKIN_REPORT_CHANGES) ++cv.reporting;
    *pId = id;
    *pType = v.type;
    *pCount = v.count;
    *pValue = MakeRecord(v.type, v.type == VW_TYPE_TEXT ? 0 : v.elements[0]);
    if (pText && v.type == VW_TYPE_TEXT) *pText = MakeBstr(v.text);
    return S_OK;
}

HRESULT Kernel::CheckOut(DWORD cookie, LONG id)
{
    std::lock_guard<std::mutex> g(core_->lock);
    auto cit = core_->clients.find(cookie);
    if (cit == core_->clients.end()) return CONNECT_E_NOCONNECTION;
    auto& c = *cit->second;
    auto vit = c.vars.find(id);
    if (vit == c.vars.end()) return E_INVALIDARG;
    // Undoes the latest check-in first. After a check-in with reports and then one without, the
    // first CheckOut removes the one without and reports go on; the second ends them.
    const int mode = vit->second.modes.back();
    vit->second.modes.pop_back();
    if (mode == VW_CHECKIN_REPORT_CHANGES) --vit->second.reporting;
    if (vit->second.modes.empty()) c.vars.erase(vit);
    // With no reporting check-in left, a change still queued must not go out. The subscript on the
    // right runs only when the entry exists, so it does not create a new one.
    if (c.vars.find(id) == c.vars.end() || c.vars[id].reporting == 0) {
        if (c.pending[static_cast<std::size_t>(id)]) {
            c.pending[static_cast<std::size_t>(id)] = 0;
            // The find succeeds because a set flag means that the id stands in order. Erasing at
            // end() would be undefined, so the two have to be kept in step.
            c.order.erase(std::find(c.order.begin(), c.order.end(), id));
        }
    }
    return S_OK;
}

HRESULT Kernel::StartEvents(DWORD cookie)
{
    std::lock_guard<std::mutex> g(core_->lock);
    auto cit = core_->clients.find(cookie);
    if (cit == core_->clients.end()) return CONNECT_E_NOCONNECTION;
    auto& c = cit->second;
    // Every call starts the wait for OnInitReady anew, also for a client already running, and
    // value reports are held back until it has been sent.
    c->initDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(core_->initDelayMs);
    c->initSent = false;
    if (!c->started) {
        c->started = true;
        core_->StartThread(c);
    } else {
        c->wake.notify_all();
    }
    return S_OK;
}

HRESULT Kernel::StopEvents(DWORD cookie)
{
    std::lock_guard<std::mutex> g(core_->lock);
    auto cit = core_->clients.find(cookie);
    if (cit == core_->clients.end()) return CONNECT_E_NOCONNECTION;
    auto& c = cit->second;
    if (c->started) {
        // The client stays advised with its check-ins and pending changes; changes go on being
        // queued and are delivered after a later StartEvents and its OnInitReady. The thread is
        // told to end but not waited for, as its sink may be the one calling.
        c->started = false;
        ++c->generation;
        c->wake.notify_all();
        core_->RetireThread(*c);
    }
    return S_OK;
}

HRESULT Kernel::WriteArray(LONG id, LONG first, LONG count, VARIANT array)
{
    if (!(array.vt & VT_ARRAY) || (array.vt & VT_BYREF) || !array.parray) return DISP_E_TYPEMISMATCH;
    SAFEARRAY* sa = array.parray;
    if (SafeArrayGetDim(sa) != 1) return E_INVALIDARG;
    LONG lb = 0, ub = -1;
    if (FAILED(SafeArrayGetLBound(sa, 1, &lb)) || FAILED(SafeArrayGetUBound(sa, 1, &ub))) return E_INVALIDARG;
    const VARTYPE vt = static_cast<VARTYPE>(array.vt & ~VT_ARRAY);
    // The array may be longer than count; its first count elements are used. The length is worked
    // out in 64 bits, because bounds far apart would overflow a LONG.
    if (count < 1 || first < 0 || static_cast<long long>(ub) - lb + 1 < count) return E_INVALIDARG;
    std::vector<KernelCore::Change> changes;
    {
        std::lock_guard<std::mutex> g(core_->lock);
        auto* v = core_->Find(id);
        if (!v) return E_INVALIDARG;
        if (v->type == VW_TYPE_TEXT) return DISP_E_TYPEMISMATCH;
        // Added in 64 bits for the same reason. For a variable of 10 elements, first 8 and count 2
        // fit, while first 8 and count 3 give 11 and are refused.
        if (static_cast<long long>(first) + count > v->count) return E_INVALIDARG;
        const UINT size = SafeArrayGetElemsize(sa);
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(sa, &data))) return E_INVALIDARG;
        // All elements are converted here before any is stored, so one bad element leaves the
        // whole variable as it was.
        std::vector<std::uint64_t> bits(static_cast<std::size_t>(count));
        HRESULT hr = S_OK;
        for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) {
            double x = 0;
            if (!ArrayElement(vt, static_cast<const BYTE*>(data) + static_cast<std::size_t>(i) * size, x))
                hr = DISP_E_TYPEMISMATCH;
            else
                hr = Encode(v->type, x, bits[static_cast<std::size_t>(i)]);
        }
        SafeArrayUnaccessData(sa);
        if (FAILED(hr)) return hr;
        core_->Store(id, first, bits, changes);
    }
    core_->Notify(changes, "client");
    return S_OK;
}

HRESULT Kernel::ReadArray(LONG id, LONG first, LONG count, VARIANT* pArray)
{
    if (!pArray) return E_POINTER;
    // VariantInit does not free what the VARIANT held, so the caller passes an empty one and
    // clears the result afterwards.
    VariantInit(pArray);
    std::lock_guard<std::mutex> g(core_->lock);
    const auto* v = core_->Find(id);
    if (!v) return E_INVALIDARG;
    if (v->type == VW_TYPE_TEXT) return DISP_E_TYPEMISMATCH;
    if (count < 1 || first < 0 || static_cast<long long>(first) + count > v->count) return E_INVALIDARG;
    // The smaller integers are widened to VT_I4 by their own sign: a BYTE of 0xFF comes out as -1,
    // a UINT16 of 0xFFFF as 65535. INT32_C needs VT_UI4, since its 4294967295 does not fit a
    // signed 32-bit number.
    const VARTYPE vt = v->type == VW_TYPE_FLOAT     ? VT_R4
                       : v->type == VW_TYPE_DOUBLE  ? VT_R8
                       : v->type == VW_TYPE_INT32_C ? VT_UI4
                                                    : VT_I4;
    // The result is 0-based whatever first is, so its element 0 holds the variable's element
    // first.
    SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(count));
    if (!sa) return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(sa, &data);
    for (LONG i = 0; i < count; ++i) {
        const std::uint64_t e = v->elements[static_cast<std::size_t>(first + i)];
        const double x = Decode(v->type, e);
        if (vt == VT_R4) {
            const float f = static_cast<float>(x);
            std::memcpy(static_cast<BYTE*>(data) + i * 4, &f, 4);
        } else if (vt == VT_R8) {
            std::memcpy(static_cast<BYTE*>(data) + i * 8, &x, 8);
        } else if (vt == VT_UI4) {
            const auto u = static_cast<std::uint32_t>(e);
            std::memcpy(static_cast<BYTE*>(data) + i * 4, &u, 4);
        } else {
            const auto l = static_cast<std::int32_t>(static_cast<std::int64_t>(x));
            std::memcpy(static_cast<BYTE*>(data) + i * 4, &l, 4);
        }
    }
    SafeArrayUnaccessData(sa);
    pArray->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    pArray->parray = sa;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Text server and controller
// ---------------------------------------------------------------------------------------------

class TextServer : public dcs::com::ComObject<TextServer, IVWTextServer>
{
  public:
    explicit TextServer(std::shared_ptr<const TextTable> texts) : texts_(std::move(texts)) {}
    HRESULT Reserved3() override { return E_NOTIMPL; }
    // The language is chosen first and the key is looked up only in it. An lcid that is not in the
    // table falls back to the first language, but a key missing from the chosen language fails,
    // even if another language has it.
    HRESULT GetText(LCID lcid, BSTR key, LONG, LONG, BSTR* pText, LONG* pNumber) override
    {
        if (!pText) return E_POINTER;
        *pText = nullptr;
        if (pNumber) *pNumber = 0;
        if (!texts_ || texts_->languages.empty()) return E_INVALIDARG;
        const TextTable::Language* lang = &texts_->languages.front();
        for (const auto& l : texts_->languages)
            if (l.lcid == lcid) lang = &l;
        const std::string k = Lower(Narrow(key));
        for (const auto& e : lang->entries) {
            // Both sides are lowercased, and the first entry that matches wins.
            if (Lower(e.key) != k) continue;
            *pText = MakeBstr(e.text);
            if (pNumber) *pNumber = e.number;
            return S_OK;
        }
        return E_INVALIDARG;
    }

  private:
    std::shared_ptr<const TextTable> texts_;
};

std::mutex g_runningLock;
// Objects by class id, each with one reference held by the map. Read and changed under
// g_runningLock.
std::map<CLSID, IUnknown*> g_running;

class Controller : public dcs::com::ComObject<Controller, IVWController>
{
  public:
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT GetRunningObject(CLSID clsid, IUnknown** pp) override
    {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        std::lock_guard<std::mutex> g(g_runningLock);
        auto it = g_running.find(clsid);
        if (it == g_running.end()) return MK_E_UNAVAILABLE;
        // The reference is added while the lock is held; otherwise SetRunningObject could release
        // the object between the lookup and this line.
        it->second->AddRef();
        *pp = it->second;
        return S_OK;
    }
};

HRESULT CreateControllerObject(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return Controller::CreateObject(nullptr, riid, ppv);
}

} // namespace

HRESULT CreateKernel(const std::shared_ptr<Runtime>& runtime, REFIID riid, void** ppv, std::shared_ptr<void> keepAlive)
{
    // Refused here because Kernel's constructor uses the runtime at once.
    if (!runtime) return E_INVALIDARG;
    return Kernel::CreateObject(nullptr, riid, ppv, runtime, std::move(keepAlive));
}

// Creates the language on its first entry; the first one added becomes GetText's fallback. Keys
// are not checked for duplicates: a second entry with the same key is stored, but GetText finds
// the earlier one.
void TextTable::Add(LCID lcid, const std::string& key, const std::u16string& text, LONG number)
{
    Language* lang = nullptr;
    for (auto& l : languages)
        if (l.lcid == lcid) lang = &l;
    if (!lang) {
        languages.push_back({lcid, {}});
        lang = &languages.back();
    }
    lang->entries.push_back({key, text, number});
}

HRESULT CreateTextServer(std::shared_ptr<const TextTable> texts, REFIID riid, void** ppv)
{
    return TextServer::CreateObject(nullptr, riid, ppv, std::move(texts));
}

// Replaces the object registered for the class, or just removes it when object is null. The map
// takes its own reference, so the caller keeps the one it has.
void SetRunningObject(REFCLSID clsid, IUnknown* object)
{
    IUnknown* old = nullptr;
    {
        std::lock_guard<std::mutex> g(g_runningLock);
        auto it = g_running.find(clsid);
        if (it != g_running.end()) {
            old = it->second;
            g_running.erase(it);
        }
        if (object) {
            object->AddRef();
            g_running[clsid] = object;
        }
    }
    // Released outside the lock, because the object's destructor may run here, and if it came back
    // to this table it would block on a mutex its own thread holds.
    if (old) old->Release();
}

HRESULT CreateController(REFIID riid, void** ppv)
{
    return Controller::CreateObject(nullptr, riid, ppv);
}

void RegisterControllerClass()
{
    // With Both, COM makes the controller in the caller's own apartment, so instances may run on
    // different threads. What they share is the table of running objects, which has its lock.
    dcs::com::RegisterBuiltinClass(CLSID_VWController, &CreateControllerObject, dcs::com::ThreadingModel::Both,
                                   kControllerProgId);
}

} // namespace dcs::hmi
