/*
 * Runs the DDE server against a real DDE client in the same process, with a data server that
 * answers from a table. The fixture's client connects, requests, pokes and advises; CDde handles
 * this on a thread of its own with a message loop and fetches or sends values through the objects
 * that the fake host creates. A change in the table fires the callbacks of the started links, and
 * the new value comes back to the client as advise data. Hosts must be filled before that thread
 * starts and must outlive it. The last tests call the text conversion and the info pages directly.
 */
#include "modules/dde/Dde.h"
#include "modules/dde/DdeInfo.h"
#include "modules/dde/tests/DdeClientSupport.h"
#include "modules/framework/tests/ModuleTestSupport.h"
#include "platform/oleaut/CodePage.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Messages.h"
#include "platform/win/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// --- a data server that answers from a table -------------------------------------------------

struct FakeValue {
    std::vector<std::vector<_variant_t>> rows; // empty rows + error: a VT_ERROR result
    std::string error;
};

using modtest::Table;

class FakeDataServer;

// The caller of CreateDataObject owns the object, while the server keeps a plain pointer to it
// from creation until the destructor runs. The object holds a reference to the server and locks
// its mutex in nearly every call, so the server must live longer.
class FakeObject : public IDdeDataObject
{
  public:
    FakeObject(FakeDataServer& server, std::function<void()> onEvent) : server_(server), onEvent_(std::move(onEvent)) {}
    ~FakeObject() override;
    HRESULT StartLink(const std::string& address, long, long) override;
    HRESULT StopLink() override;
    HRESULT GetLinkData(long index, VARIANT* result, long, long, long) override;
    HRESULT GetData(const std::string& address, VARIANT* result, long, long) override;
    HRESULT SendData(const std::string& address, const VARIANT& values, long) override;
    std::string ErrorDescription() override { return error_; }

    FakeDataServer& server_;
    std::function<void()> onEvent_;
    std::string link_; // the started link's address
    std::string error_;
};

class FakeDataServer : public IDdeModuleHost
{
  public:
    std::unique_ptr<IDdeDataObject> CreateDataObject(std::function<void()> onEvent) override
    {
        auto o = std::make_unique<FakeObject>(*this, std::move(onEvent));
        std::lock_guard<std::mutex> lock(m);
        // Only an observer's pointer. It stays valid because the object's destructor takes itself
        // out of the set under the same lock.
        objects.insert(o.get());
        ++created;
        return o;
    }
    void ReportError(const CBasicError& e) override
    {
        std::lock_guard<std::mutex> lock(m);
        reported.push_back(e.GetErrorInfo());
    }
    void GetCopyOfServerInfo(std::vector<tagDdeServerInfo>& list) override
    {
        std::lock_guard<std::mutex> lock(m);
        list = servers;
    }
    BOOL PostToMainThread(UINT msg, WPARAM w, LPARAM l) override
    {
        // The id is 0 until the DDE thread has stored its own, and a post before that is refused
        // with FALSE.
        return mainThread ? PostThreadMessage(mainThread, msg, w, l) : FALSE;
    }
    const tagDdeSettings& Settings() const override { return settings; }

    // A change of the item: every object whose link covers the address hears of it.
    void Change(const std::string& address, FakeValue value)
    {
        // The callbacks are copied under the lock and called after it is released. The mutex is
        // not recursive, so a callback that came back into this server on the same thread would
        // block forever.
        std::vector<std::function<void()>> events;
        {
            std::lock_guard<std::mutex> lock(m);
            values[address] = std::move(value);
            for (FakeObject* o : objects)
                if (!o->link_.empty()) events.push_back(o->onEvent_);
        }
        for (auto& e : events)
            e();
    }
    // A value read under the lock.
    template <class F> auto Locked(F f)
    {
        std::lock_guard<std::mutex> lock(m);
        // The return type is plain auto, so the caller gets a copy made while the lock is held and
        // not a reference into the tables. The function passed in must not lock m itself.
        return f();
    }
    // Waits until no data-server object is left.
    bool WaitForNoObjects()
    {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // The lock is taken anew for each look and is free during the sleep. Otherwise the
        // destructors that empty the set could never get in.
        while (!Locked([&] { return objects.empty(); }))
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(2ms);
        return true;
    }
    std::vector<LONG> ReportedNumbers()
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<LONG> out;
        for (const auto& e : reported)
            out.push_back(e.lErrorNo);
        return out;
    }

    // Guards the tables, lists and counters below, which the test and the DDE thread both use. The
    // settings are read without it and so must be set before that thread starts; mainThread is
    // atomic.
    std::mutex m;
    std::map<std::string, FakeValue> values;
    std::vector<tagDdeServerInfo> servers;
    std::vector<_ERROR_INFO> reported;
    std::vector<std::vector<std::string>> sent;
    std::vector<std::string> sentTo;
    std::set<FakeObject*> objects;
    int created = 0;
    int startLinks = 0;
    int stopLinks = 0;
    tagDdeSettings settings;
    std::atomic<DWORD> mainThread{0};
};

FakeObject::~FakeObject()
{
    std::lock_guard<std::mutex> lock(server_.m);
    server_.objects.erase(this);
}

HRESULT FakeObject::StartLink(const std::string& address, long, long)
{
    std::lock_guard<std::mutex> lock(server_.m);
    // A second start on the same object replaces the address and is counted again, so startLinks
    // can be higher than the number of objects.
    link_ = address;
    ++server_.startLinks;
    return S_OK;
}

HRESULT FakeObject::StopLink()
{
    std::lock_guard<std::mutex> lock(server_.m);
    // Only a started link is counted, so a second StopLink leaves the number unchanged and
    // stopLinks tells how many links really ended.
    if (!link_.empty()) ++server_.stopLinks;
    link_.clear();
    return S_OK;
}

HRESULT ValueInto(const FakeValue& f, VARIANT* result, std::string& error)
{
    // The failure is carried in the value: the call itself succeeds with S_OK, and the caller has
    // to look at the variant's type to notice the error. The description is kept for
    // ErrorDescription.
    if (f.rows.empty()) {
        (result)->vt = VT_ERROR;
        (result)->scode = E_FAIL;
        error = f.error;
        return S_OK;
    }
    // Detach hands the array over to the caller. Without it the destructor of t would free the
    // array that the result points to.
    _variant_t t = Table(f.rows);
    *result = t.Detach();
    return S_OK;
}

HRESULT FakeObject::GetData(const std::string& address, VARIANT* result, long, long)
{
    std::lock_guard<std::mutex> lock(server_.m);
    auto it = server_.values.find(address);
    // An unknown address is the other kind of failure: the call itself fails and the result is
    // left untouched.
    if (it == server_.values.end()) {
        error_ = "no item " + address;
        return E_INVALIDARG;
    }
    return ValueInto(it->second, result, error_);
}

HRESULT FakeObject::GetLinkData(long index, VARIANT* result, long, long, long)
{
    std::lock_guard<std::mutex> lock(server_.m);
    // TOPIC!A,B: element index i is TOPIC!<i-th piece>
    const std::size_t bang = link_.find('!');
    std::string rest = link_.substr(bang + 1);
    // For the link "S.M!A,B" and index 1, rest goes from "A,B" to "B" and the address becomes
    // "S.M!B". The last piece has no comma after it; find then gives npos and substr takes all
    // that is left.
    for (long i = 0; i < index; ++i)
        rest = rest.substr(rest.find(',') + 1);
    const std::string address = link_.substr(0, bang + 1) + rest.substr(0, rest.find(','));
    auto it = server_.values.find(address);
    if (it == server_.values.end()) return E_INVALIDARG;
    return ValueInto(it->second, result, error_);
}

HRESULT FakeObject::SendData(const std::string& address, const VARIANT& values, long)
{
    std::vector<std::string> texts;
    SAFEARRAY* psa = values.parray;
    // With these start values the loop runs no times if the bounds cannot be read.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(psa, 1, &lo);
    SafeArrayGetUBound(psa, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        _variant_t v;
        // The element is copied into v, which frees its copy at the end of each pass.
        SafeArrayGetElement(psa, &i, &v);
        // The length comes from the BSTR itself and not from a terminator, so a null character
        // within a text would be kept. The elements are taken as strings without a look at their
        // type.
        texts.push_back(dcs::Utf16ToUtf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal))));
    }
    // Taken only after the conversion, so the lock covers just the two entries. They are added
    // together, so sent[i] always belongs to sentTo[i].
    std::lock_guard<std::mutex> lock(server_.m);
    server_.sent.push_back(texts);
    server_.sentTo.push_back(address);
    return S_OK;
}

// --- the module's main thread with its DDE server --------------------------------------------

class MainThread
{
  public:
    // Returns only when Init has succeeded or failed, so a test can connect or read InitError
    // straight away. Waiting on the future also makes initError_, which the thread writes, visible
    // to the test without a lock.
    explicit MainThread(FakeDataServer& host)
    {
        std::promise<void> up;
        thread_ = std::thread([&] {
            host.mainThread = GetCurrentThreadId();
            // Messages can be posted to a thread only once it has a queue. Making it before the
            // constructor returns ensures that the shutdown message of Stop arrives.
            dcs::win::EnsureMessageQueue();
            CDde dde(host);
            dde_ = &dde;
            try {
                dde.Init("ZARVO");
            } catch (const CBasicError& e) {
                // The error is only noted and the loop below is entered all the same. A thread
                // whose Init failed is therefore ended by the same shutdown message as any other.
                initError_ = e.GetErrorInfo().lErrorNo;
            }
            // Reached after success and after a CBasicError alike. If it were skipped, the
            // constructor would wait forever.
            up.set_value();
            RunDdeMessageLoop(dde, host);
            // The server lives on this thread's stack, so the pointer is cleared before it is
            // destroyed.
            dde_ = nullptr;
        });
        up.get_future().wait();
        host_ = &host;
    }
    ~MainThread() { Stop(); }
    void Stop()
    {
        // Makes a second call harmless: a test may call Stop itself, and the destructor calls it
        // again.
        if (!thread_.joinable()) return;
        host_->PostToMainThread(WM_DDE_SHUTDOWN, 0, 0);
        thread_.join();
    }
    CDde* Dde() { return dde_; }
    LONG InitError() const { return initError_; }

  private:
    // The thread is started in the constructor's body, when all members are initialised, and so it
    // can write dde_ and initError_ although they are declared after it.
    std::thread thread_;
    std::atomic<CDde*> dde_{nullptr};
    FakeDataServer* host_ = nullptr;
    // Stays -1 when Init raised no error.
    LONG initError_ = -1;
};

using ddetest::ClientCallback;
using ddetest::g_advData;
using ddetest::g_advLock;
using ddetest::Z;

// The host is a member, while the tests create MainThread as a local. The DDE thread is therefore
// joined before the host is destroyed and before the client is uninitialised.
class ZDdeTest : public ::testing::Test
{
  protected:
    ZDdeTest() : runtime_("zdde_rt"), env_("DCS_COM_RUNTIME_DIR", runtime_.Str())
    {
        host_.servers = {{"LOCAL", {"M1", "M2"}}, {"S", {"M"}}};
        host_.settings.strVersion = "6.2.0.1";
        // The client belongs to the thread that initialises it, so the tests make their DDE calls
        // and fetch messages on this same thread.
        EXPECT_EQ(DdeInitialize(&client_, ClientCallback, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
        std::lock_guard<std::mutex> lock(g_advLock);
        // The advise data are global and would otherwise still hold what an earlier test received.
        g_advData.clear();
    }
    ~ZDdeTest() override { DdeUninitialize(client_); }

    HSZ Hsz(const std::string& s) const { return Client().Hsz(s); }
    HCONV Connect(const std::string& topic) const { return Client().Connect(topic); }
    ddetest::CDdeTestClient Client() const { return {client_, 3000}; }
    std::string Request(HCONV conv, const std::string& item, UINT fmt = CF_TEXT) const
    {
        return Client().Request(conv, item, fmt);
    }
    bool Poke(HCONV conv, const std::string& item, const std::string& text) const
    {
        return Client().Poke(conv, item, text);
    }
    bool Transact(HCONV conv, const std::string& item, UINT type) const { return Client().Transact(conv, item, type); }

    dcs::testkit::TempDir runtime_;
    dcs::testkit::ScopedEnv env_;
    FakeDataServer host_;
    DWORD client_ = 0;
};

TEST_F(ZDdeTest, TopicsOfListedServersAndTheTwoSpecialOnesAreAccepted)
{
    MainThread main(host_);
    ASSERT_EQ(main.InitError(), -1);
    // Only the part before the dot has to name a listed server, in any case of letters:
    // "local.ANY" is accepted although ANY is not among the topics of LOCAL. "system" and "Dde"
    // need no server name.
    for (const char* topic : {"LOCAL.M1", "local.ANY", "system", "Dde", "SYSTEM", "LOCAL.DCS"})
        EXPECT_NE(Connect(topic), nullptr) << topic;
    EXPECT_TRUE(host_.ReportedNumbers().empty());
    // Refused are a name without a dot, a server that is not listed and an empty server name. Each
    // one is reported as error 16 with the topic as its extra text.
    for (const char* topic : {"M1", "OTHER.M1", ".M1"})
        EXPECT_EQ(Connect(topic), nullptr) << topic;
    EXPECT_EQ(host_.ReportedNumbers(), (std::vector<LONG>{16, 16, 16}));
    EXPECT_EQ(host_.Locked([&] { return host_.reported[0].strExtMsg; }), "M1");

    HCONV dde = Connect("dde");
    ASSERT_NE(dde, nullptr);
    EXPECT_EQ(Request(dde, "version"), Z("6.2.0.1"));
    EXPECT_EQ(Request(dde, "Servers"), "<none>");
    // The item is the same one that was answered above, so it is the format that makes this
    // request fail.
    EXPECT_EQ(Request(dde, "VERSION", 2 /* CF_BITMAP */), "<none>");
}

TEST_F(ZDdeTest, SecondServerOfTheSameNameFailsWithError9)
{
    MainThread first(host_);
    // The second server has a host of its own, so the two share nothing but the service name
    // "ZARVO", and that is what they clash over.
    FakeDataServer other;
    MainThread second(other);
    EXPECT_EQ(second.InitError(), 9);
}

TEST_F(ZDdeTest, RequestsReadEveryItemAsTabbedRows)
{
    host_.values["S.M!A"] = {{{_variant_t(1.5), _variant_t("x")}, {_variant_t(true), _variant_t(3)}}, ""};
    host_.values["S.M!B"] = {{{_variant_t("Grüße")}}, ""};
    // No rows but an error text: the fake returns a VT_ERROR value for this item.
    host_.values["S.M!E"] = {{}, "the machine is off"};
    host_.values["SYSTEM!SERVERS"] = {{{_variant_t("LOCAL"), _variant_t(true)}, {_variant_t("S"), _variant_t(false)}},
                                      ""};
    host_.values["LOCAL.DCS!TOPICS"] = {{{_variant_t("M1")}, {_variant_t("M2")}}, ""};
    MainThread main(host_);
    HCONV conv = Connect("S.M");
    ASSERT_NE(conv, nullptr);
    // Topic and items are upper-cased and the item is split at the comma, so "a,b" reads S.M!A and
    // S.M!B. Each cell is followed by a tab and each row by a line feed, and the rows of B follow
    // those of A.
    EXPECT_EQ(Request(conv, "a,b"), Z("1.5\tx\t\nTRUE\t3\t\nGrüße\t\n"));
    EXPECT_EQ(Request(conv, "A", 2), "<none>");
    // A VT_ERROR result: the error character and the data server's description.
    EXPECT_EQ(Request(conv, "a,e"), Z("\xE9the machine is off"));
    EXPECT_EQ(Request(conv, "missing"), "<none>");
    // One data-server object per request, released afterwards.
    EXPECT_EQ(host_.Locked([&] { return host_.created; }), 3);
    EXPECT_TRUE(host_.Locked([&] { return host_.objects.empty(); }));

    // The probe's topic browser: the servers' table, then a connected server's topics.
    HCONV sys = Connect("system");
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(Request(sys, "servers"), Z("LOCAL\tTRUE\t\nS\tFALSE\t\n"));
    HCONV dcs = Connect("LOCAL.dcs");
    ASSERT_NE(dcs, nullptr);
    EXPECT_EQ(Request(dcs, "topics"), Z("M1\t\nM2\t\n"));
}

TEST_F(ZDdeTest, TheDelimiterReplacesTheDecimalPoint)
{
    host_.settings.cDelimiter = ',';
    host_.values["S.M!A"] = {{{_variant_t(2.5), _variant_t(3.0)}}, ""};
    MainThread main(host_);
    HCONV conv = Connect("S.M");
    ASSERT_NE(conv, nullptr);
    // 3.0 is written without a fraction, so the delimiter shows up only in 2.5.
    EXPECT_EQ(Request(conv, "A"), Z("2,5\t3\t\n"));
}

TEST_F(ZDdeTest, PokesSplitAtTildesKeepNonAsciiAndRefuseTooLongTexts)
{
    MainThread main(host_);
    HCONV conv = Connect("S.M");
    ASSERT_NE(conv, nullptr);
    // Two tildes make three pieces, and the empty one between them is kept, so later values do not
    // move to another place.
    EXPECT_TRUE(Poke(conv, "a", "1.5~~x"));
    EXPECT_TRUE(Poke(conv, "B", "Grüße"));
    // Tab, carriage return, line feed and 0x7F are dropped, which leaves "ab" and "c". Only the
    // tilde separates.
    EXPECT_TRUE(Poke(conv, "C", "a\tb\r\n~c\x7F"));
    EXPECT_TRUE(Poke(conv, "D", std::string(DDE_MAX_POKE, 'x')));
    // One byte above the limit refuses the whole poke. It is reported as error 19 and never
    // reaches SendData, so sent has 4 entries after 5 pokes.
    EXPECT_FALSE(Poke(conv, "E", std::string(DDE_MAX_POKE + 1, 'x')));
    // The fields are read directly from here on, since Locked would lock the same mutex twice. The
    // lock is declared after main and so is released before the DDE thread is stopped.
    std::lock_guard<std::mutex> lock(host_.m);
    ASSERT_EQ(host_.sent.size(), 4u);
    EXPECT_EQ(host_.sentTo[0], "S.M!A");
    EXPECT_EQ(host_.sent[0], (std::vector<std::string>{"1.5", "", "x"}));
    EXPECT_EQ(host_.sent[1], (std::vector<std::string>{"Grüße"}));
    EXPECT_EQ(host_.sent[2], (std::vector<std::string>{"ab", "c"}));
    EXPECT_EQ(host_.sent[3][0].size(), DDE_MAX_POKE);
    ASSERT_EQ(host_.reported.size(), 1u);
    EXPECT_EQ(host_.reported[0].lErrorNo, 19);
    EXPECT_EQ(host_.reported[0].strExtMsg, "S.M!E");
}

TEST_F(ZDdeTest, AdviseStartsCountOnOneLinkAndChangesArriveAsAdviseData)
{
    host_.values["S.M!A"] = {{{_variant_t(1)}}, ""};
    MainThread main(host_);
    HCONV conv = Connect("S.M");
    ASSERT_NE(conv, nullptr);
    ASSERT_TRUE(Transact(conv, "a", XTYP_ADVSTART));
    // The same item in another case joins the existing link: the count becomes 2 and no second
    // object is created, but StartLink is called again on the first one.
    ASSERT_TRUE(Transact(conv, "A", XTYP_ADVSTART));
    ASSERT_NE(main.Dde(), nullptr);
    std::vector<std::string> lines = main.Dde()->GetLinkLines();
    EXPECT_EQ(lines, (std::vector<std::string>{"S.M!A"}));
    EXPECT_EQ(main.Dde()->GetAdviseCount("S.M", "A"), 2);
    EXPECT_EQ(host_.Locked([&] { return host_.created; }), 1);
    EXPECT_EQ(host_.Locked([&] { return host_.startLinks; }), 2);

    for (long v = 2; v <= 4; ++v)
        host_.Change("S.M!A", {{{_variant_t(static_cast<int>(v))}}, ""});
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Advise data reach the client through the messages of this thread, so the test has to
    // dispatch them itself. It leaves the loop with three entries or after 3 s, and the size check
    // below tells which.
    for (;;) {
        MSG m;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&m);
        {
            // Held only for the look at the list and not while messages are dispatched or during
            // the sleep, so that arriving data can be stored.
            std::lock_guard<std::mutex> lock(g_advLock);
            if (g_advData.size() >= 3 || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(2ms);
    }
    {
        std::lock_guard<std::mutex> lock(g_advLock);
        ASSERT_EQ(g_advData.size(), 3u);
        // Only the last value is compared, because Change does not wait until the one before has
        // been delivered.
        EXPECT_EQ(g_advData.back(), Z("4\t\n"));
    }

    // The first stop lowers the count to 1 and the link stays listed. The second one brings it to
    // 0, which removes the link and releases its data-server object.
    ASSERT_TRUE(Transact(conv, "A", XTYP_ADVSTOP));
    EXPECT_EQ(host_.Locked([&] { return host_.stopLinks; }), 1);
    EXPECT_EQ(main.Dde()->GetAdviseCount("S.M", "A"), 1);
    EXPECT_EQ(main.Dde()->GetLinkLines().size(), 1u);
    ASSERT_TRUE(Transact(conv, "A", XTYP_ADVSTOP));
    EXPECT_EQ(main.Dde()->GetAdviseCount("S.M", "A"), 0);
    EXPECT_TRUE(main.Dde()->GetLinkLines().empty());
    EXPECT_TRUE(host_.Locked([&] { return host_.objects.empty(); }));
    // A stop without a link: error 12 shown and listed, nothing reported.
    Transact(conv, "A", XTYP_ADVSTOP);
    EXPECT_TRUE(host_.ReportedNumbers().empty());
}

TEST_F(ZDdeTest, DisconnectDeletesTheLinksAndShutdownEndsTheLoop)
{
    host_.values["S.M!A"] = {{{_variant_t(1)}}, ""};
    MainThread main(host_);
    HCONV conv = Connect("S.M");
    ASSERT_TRUE(Transact(conv, "A", XTYP_ADVSTART));
    // B has no value in the table, which does not matter here: the fake starts a link without
    // looking the address up.
    ASSERT_TRUE(Transact(conv, "B", XTYP_ADVSTART));
    EXPECT_EQ(main.Dde()->GetConversationCount(), 1u);
    DdeDisconnect(conv);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // The server learns of the disconnect on its own thread, some time after the client's call has
    // returned, so the count is polled.
    while (main.Dde()->GetConversationCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(main.Dde()->GetConversationCount(), 0u);
    EXPECT_TRUE(host_.WaitForNoObjects());
    // One stop for each of the two links, though the client never sent an advise stop.
    EXPECT_EQ(host_.Locked([&] { return host_.stopLinks; }), 2);

    const auto start = std::chrono::steady_clock::now();
    main.Stop(); // 0x433: shut down, the loop ends at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The service ended with its thread, so the topic accepted above finds no server now.
    EXPECT_EQ(Connect("S.M"), nullptr);
}

TEST(ZDdeText, ValueTexts)
{
    struct Case {
        _variant_t value;
        char delimiter;
        const char* text;
    };
    const Case cases[] = {
        {_variant_t(2.5), '.', "2.5"},
        {_variant_t(2.5), ',', "2,5"},
        {_variant_t(3.0), ',', "3"},
        {_variant_t(-0.5), '.', "-0.5"},
        {_variant_t(1e20), '.', "100000000000000000000"},
        {_variant_t(0.1), '.', "0.1"},
        {_variant_t(short(-7)), '.', "-7"},
        {_variant_t(true), '.', "TRUE"},
        {_variant_t(false), '.', "FALSE"},
        {_variant_t("Text"), '.', "Text"},
        {_variant_t(), '.', ""},
    };
    for (const Case& c : cases) {
        std::string out;
        VariantToString(c.value, out, c.delimiter);
        EXPECT_EQ(out, c.text);
    }
    _variant_t date;
    // A date is written as its plain number and not as a calendar text.
    date.vt = VT_DATE;
    date.date = 0.5;
    std::string out;
    VariantToString(date, out, '.');
    EXPECT_EQ(out, "0.5");
    std::string big;
    VariantToString(_variant_t(1e300), big, '.');
    // Written out in full without an exponent: a 1 and 300 more digits.
    EXPECT_EQ(big.size(), 301u);
    for (VARTYPE vt : {VARTYPE(VT_NULL), VARTYPE(VT_I1)}) {
        _variant_t v;
        // Only the type is set, since it alone decides that there is no text form. Both types must
        // raise error 13, and returning normally counts as a failure.
        v.vt = vt;
        try {
            VariantToString(v, out, '.');
            ADD_FAILURE() << vt;
        } catch (const CBasicError& e) {
            EXPECT_EQ(e.GetErrorInfo().lErrorNo, 13);
        }
    }
}

TEST(ZDdeText, ArrayShapesAndTheTextLimit)
{
    FakeDataServer host;
    // Init is not called: turning arrays into text needs no registered service and no message
    // loop.
    CDde dde(host);
    // Gives the number of the error raised, or -1 when the conversion succeeds. The text is new
    // for each call, so what one call adds does not count towards the limit of the next.
    auto errorOf = [&](const VARIANT& v) -> LONG {
        std::string text;
        try {
            dde.AddArrayValuesToString(v, text);
        } catch (const CBasicError& e) {
            return e.GetErrorInfo().lErrorNo;
        }
        return -1;
    };
    EXPECT_EQ(errorOf(_variant_t("x")), 11);
    // Three elements from index 0 in a single dimension. Being an array is not enough: a plain
    // value gives error 11, an array without rows and columns error 10.
    SAFEARRAYBOUND one{3, 0};
    _variant_t vector;
    vector.vt = VT_ARRAY | VT_VARIANT;
    vector.parray = SafeArrayCreate(VT_VARIANT, 1, &one);
    EXPECT_EQ(errorOf(vector), 10);
    // 65244 characters in all: 6524 cells of "123456789" and a tab leave 4 characters.
    std::vector<std::vector<_variant_t>> rows(1);
    for (int i = 0; i < 6524; ++i)
        rows[0].push_back(_variant_t("123456789"));
    _variant_t fits = Table(rows);
    std::string text;
    dde.AddArrayValuesToString(fits, text);
    // 6524 cells of 10 characters make 65240, and the line feed of the row makes 65241.
    EXPECT_EQ(text.size(), 65241u);
    // This cell adds 4 characters with its tab. Together with the line feed the text would have
    // 65245, one more than allowed.
    rows[0].push_back(_variant_t("123"));
    EXPECT_EQ(errorOf(Table(rows)), 18);
}

class PageHost : public FakeDataServer
{
};

TEST(ZDdeInfo, PagesListTopicsAndLinksSorted)
{
    PageHost host;
    // Servers and topics are both given out of order, so the sorted lines cannot come from the
    // order of the input.
    host.servers = {{"S", {"M"}}, {"LOCAL", {"M2", "M1"}}};
    CDlgTopic topics(host);
    topics.OnInitDialog();
    EXPECT_EQ(topics.Lines(), (std::vector<std::string>{"LOCAL.M1", "LOCAL.M2", "S.M"}));
    EXPECT_EQ(topics.StaticText(), "");
    host.servers.push_back({"A", {"X"}});
    // The page reads the server list again each time it becomes active. The new server was added
    // last but sorts to the front.
    topics.OnSetActive();
    EXPECT_EQ(topics.Lines().front(), "A.X");
    CDlgLinks links; // no DDE server: an empty page
    links.OnInitDialog();
    EXPECT_TRUE(links.Lines().empty());
    CDdeInfoSheet sheet;
    EXPECT_FALSE(sheet.ExitVisible());
}

} // namespace
