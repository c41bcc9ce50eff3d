// Connection points: advising, cookies, firing under concurrent changes, enumeration, and
// sinks in other apartments.
#include "platform/com/ConnectionPoints.h"
#include "platform/com/tests/ComTestSupport.h"

#include <thread>

// Exercises connection points in one process and across apartments. Source owns a single
// connection point for ITicker and fires it from ThreadId, passing a running tick number; Sink
// records what arrives, on which thread and how often, and can run a hook from inside the event.
// The tests connect the two with Advise, fire, and read the sink's counters afterwards. The
// interface's method table and the registered proxy let the same calls cross between threads in
// the last test.
struct ITicker : IUnknown {
    virtual HRESULT Tick(LONG n) = 0;

  protected:
    ~ITicker() = default;
};
DCS_DECLARE_IID(ITicker, "{C0FFEE00-1234-4321-8765-0123456789AB}");
DCS_INTERFACE_METHODS(ITicker, &ITicker::Tick);

namespace
{

class TickerProxy final : public dcs::com::InterfaceProxy<ITicker>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    // The 0 is Tick's position in the DCS_INTERFACE_METHODS list of ITicker. The two must change
    // together if methods are added or reordered.
    HRESULT Tick(LONG n) override { return Call<0>(n); }
};
DCS_REGISTER_PROXY(ITicker, TickerProxy);

const IID& kTicker = dcs::IidOf<ITicker>::value;

// A source of ITicker events.
class Source final : public dcs::com::ComObject<Source, IConnectionPointContainer, IProbe>
{
  public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** pp) override
    {
        return dcs::com::EnumConnectionPointsOf({&ticks_}, pp);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
    {
        return dcs::com::FindConnectionPointIn({&ticks_}, riid, pp);
    }
    // IProbe::ThreadId fires one tick to every sink (the tick number is the call count).
    HRESULT ThreadId(DWORD* id) override
    {
        *id = GetCurrentThreadId();
        ++fired_;
        // The range is obtained once, before the first Tick, yet a sink may call Unadvise from
        // inside Tick and other threads may change the connections meanwhile. The loop relies on
        // the range and its sinks staying valid throughout. Tick's result is ignored, so one
        // failing sink does not keep the event from the others.
        for (auto& sink : ticks_.Sinks<ITicker>())
            sink->Tick(fired_);
        return S_OK;
    }
    HRESULT AskOther(IProbe*, DWORD*) override { return E_NOTIMPL; }
    HRESULT MakeChild(IProbe**) override { return E_NOTIMPL; }
    HRESULT Fail(HRESULT hr, BSTR) override { return hr; }
    HRESULT SwapVariant(VARIANT*, DWORD*) override { return E_NOTIMPL; }

    // Being a member, the connection point ends with the source, and so do connections that nobody
    // unadvised. The first test depends on this when it checks b's last Release.
    dcs::com::ConnectionPoint ticks_{Identity(), this, kTicker};

  private:
    std::atomic<LONG> fired_{0};
};

class Sink final : public dcs::com::ComObject<Sink, ITicker>
{
  public:
    HRESULT Tick(LONG n) override
    {
        last = n;
        thread = GetCurrentThreadId();
        ++count;
        // Runs after the counters are updated, so the hook sees the current tick. onTick is a
        // plain std::function without a lock: set or clear it only while no event can reach this
        // sink.
        if (onTick) onTick();
        return S_OK;
    }
    // Atomic because Tick may run on an apartment's thread while the test thread reads the values.
    std::atomic<LONG> last{0};
    std::atomic<DWORD> thread{0};
    std::atomic<int> count{0};
    std::function<void()> onTick;
};

// The returned sink carries one reference that belongs to the caller. Advise adds the connection's
// own, so both must go before the sink does.
Sink* NewSink()
{
    Sink* s = nullptr;
    Sink::Create(&s);
    return s;
}

TEST(ConnectionPoints, AdviseUnadviseCookiesAndErrors)
{
    Source* source = nullptr;
    ASSERT_EQ(Source::Create(&source), S_OK);
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(source->FindConnectionPoint(kTicker, &cp), S_OK);
    ASSERT_NE(cp, nullptr);
    IConnectionPoint* none = nullptr;
    EXPECT_EQ(source->FindConnectionPoint(IID_IDispatch, &none), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(none, nullptr);
    IID iid{};
    EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, kTicker);
    IConnectionPointContainer* container = nullptr;
    EXPECT_EQ(cp->GetConnectionPointContainer(&container), S_OK);
    EXPECT_EQ(container, static_cast<IConnectionPointContainer*>(source));
    container->Release();

    Sink* a = NewSink();
    Sink* b = NewSink();
    DWORD ca = 0, cb = 0;
    EXPECT_EQ(cp->Advise(a, &ca), S_OK);
    EXPECT_EQ(cp->Advise(b, &cb), S_OK);
    EXPECT_NE(ca, 0u);
    EXPECT_NE(cb, 0u);
    EXPECT_NE(ca, cb);
    // A sink without the outgoing interface cannot connect.
    IProbe* notASink = NewProbe();
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(notASink, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(cp->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cp->Advise(a, nullptr), E_POINTER);
    notASink->Release();

    DWORD t = 0;
    // The first firing carries the number 1 to both sinks. After a is unadvised the second carries
    // 2, so a stays at 1 while b moves to 2.
    source->ThreadId(&t);
    EXPECT_EQ(a->last.load(), 1);
    EXPECT_EQ(b->last.load(), 1);
    EXPECT_EQ(cp->Unadvise(ca), S_OK);
    EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(0), CONNECT_E_NOCONNECTION);
    source->ThreadId(&t);
    EXPECT_EQ(a->last.load(), 1);
    EXPECT_EQ(b->last.load(), 2);

    // Enumerations.
    IEnumConnections* connections = nullptr;
    ASSERT_EQ(cp->EnumConnections(&connections), S_OK);
    CONNECTDATA data[2] = {};
    ULONG fetched = 0;
    // Two are requested but only b's connection remains, so Next returns S_FALSE with one entry
    // filled. The entry's pUnk comes with a reference that the caller releases.
    EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(data[0].dwCookie, cb);
    data[0].pUnk->Release();
    connections->Release();
    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(source->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* first = nullptr;
    EXPECT_EQ(points->Next(1, &first, nullptr), S_OK);
    EXPECT_EQ(first, cp);
    first->Release();
    EXPECT_EQ(points->Next(1, &first, nullptr), S_FALSE);
    points->Release();

    cp->Release();
    source->Release(); // releases b's connection with it
    a->Release();
    // Zero proves that the source gave up its reference to b, which was never unadvised. A leaked
    // connection would leave the count above zero.
    EXPECT_EQ(b->Release(), 0u);
}

TEST(ConnectionPoints, SinksMayUnadviseWhileEventsAreFired)
{
    Source* source = nullptr;
    ASSERT_EQ(Source::Create(&source), S_OK);
    IConnectionPoint* cp = nullptr;
    source->FindConnectionPoint(kTicker, &cp);
    Sink* self = NewSink();
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(self, &cookie), S_OK);
    // The hook captures cp and cookie by reference, so both must outlive its use. It succeeds
    // once; if the second firing still reached this sink, Unadvise would fail and the count would
    // become 2.
    self->onTick = [&] { EXPECT_EQ(cp->Unadvise(cookie), S_OK); }; // from inside the event
    DWORD t = 0;
    source->ThreadId(&t);
    EXPECT_EQ(self->count.load(), 1);
    source->ThreadId(&t);
    EXPECT_EQ(self->count.load(), 1);

    // Advise and Unadvise on other threads while events are fired.
    std::atomic<bool> stop{false};
    // The firing loop may still hold s when this thread unadvises and releases it, so the range
    // returned by Sinks must keep its own reference. How many of these sinks see a tick depends on
    // timing, hence no count is checked.
    std::thread churn([&] {
        while (!stop) {
            Sink* s = NewSink();
            DWORD c = 0;
            if (cp->Advise(s, &c) == S_OK) cp->Unadvise(c);
            s->Release();
        }
    });
    for (int i = 0; i < 2000; ++i)
        source->ThreadId(&t);
    stop = true;
    // The churn thread uses cp, so it must have finished before cp is released.
    churn.join();
    cp->Release();
    source->Release();
    self->onTick = nullptr;
    self->Release();
}

TEST(ConnectionPoints, EventsReachSinksInTheirOwnApartments)
{
    ComScope com;
    StaThread sourceSta("source STA"), sinkSta("sink STA");
    IGlobalInterfaceTable* git = Git();
    DWORD sourceCookie = 0;
    sourceSta.Run([&] {
        Source* s = nullptr;
        Source::Create(&s);
        // The global interface table keeps its own reference, which holds the source alive after s
        // is released. The cookie, not the raw pointer, is what other threads use to reach it.
        git->RegisterInterfaceInGlobal(static_cast<IConnectionPointContainer*>(s), IID_IConnectionPointContainer,
                                       &sourceCookie);
        s->Release();
    });
    Sink* sink = nullptr;
    DWORD adviseCookie = 0;
    IConnectionPoint* cp = nullptr; // a proxy, used from the sink's STA
    sinkSta.Run([&] {
        IConnectionPointContainer* container = nullptr;
        ASSERT_EQ(git->GetInterfaceFromGlobal(sourceCookie, IID_IConnectionPointContainer,
                                              reinterpret_cast<void**>(&container)),
                  S_OK);
        ASSERT_EQ(container->FindConnectionPoint(kTicker, &cp), S_OK);
        container->Release();
        sink = NewSink();
        // The sink is created in this apartment and passed through a proxy, so the source receives
        // a marshaled sink. Ticks therefore come back to this thread.
        EXPECT_EQ(cp->Advise(sink, &adviseCookie), S_OK);
    });
    // Fired on the source's thread, delivered on the sink's.
    IProbe* probe = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(sourceCookie, dcs::IidOf<IProbe>::value, reinterpret_cast<void**>(&probe)),
              S_OK);
    DWORD t = 0;
    // Two nested synchronous calls: this one enters the source's STA, and from there Tick enters
    // the sink's STA. Both have returned before the checks below, so no waiting is needed.
    EXPECT_EQ(probe->ThreadId(&t), S_OK);
    EXPECT_EQ(t, sourceSta.Id());
    EXPECT_EQ(sink->count.load(), 1);
    EXPECT_EQ(sink->thread.load(), sinkSta.Id());

    // The connection enumerated from another apartment holds a usable sink.
    IEnumConnections* connections = nullptr;
    ASSERT_EQ(cp->EnumConnections(&connections), S_OK);
    CONNECTDATA data{};
    ASSERT_EQ(connections->Next(1, &data, nullptr), S_OK);
    EXPECT_EQ(data.dwCookie, adviseCookie);
    ITicker* ticker = nullptr;
    ASSERT_EQ(data.pUnk->QueryInterface(kTicker, reinterpret_cast<void**>(&ticker)), S_OK);
    // Calls the sink directly, without the source firing. It must still run on the sink's STA,
    // which shows that the enumerated pointer was marshaled for its new holder.
    EXPECT_EQ(ticker->Tick(42), S_OK);
    EXPECT_EQ(sink->last.load(), 42);
    EXPECT_EQ(sink->thread.load(), sinkSta.Id());
    ticker->Release();
    data.pUnk->Release();
    connections->Release();

    sinkSta.Run([&] {
        EXPECT_EQ(cp->Unadvise(adviseCookie), S_OK);
        cp->Release();
        sink->Release();
    });
    probe->Release();
    // Drops the table's reference to the source, once the connection and the probe's proxy are
    // gone.
    git->RevokeInterfaceFromGlobal(sourceCookie);
}

} // namespace
