// Cross-process COM: a local server started on demand (rpc_test_server), calls and values
// both ways, callbacks, reference counts across processes, the running object table, dead
// and misbehaving peers, and the frame decoder.
//
// Divisions, in order:
//   the fixture           a registry and runtime folder of their own, the test server
//   calls across processes
//   frames                the frame writer and decoder
#include "platform/com/LocalServer.h"
#include "platform/com/RpcFrame.h"
#include "platform/com/tests/ComTestSupport.h"
#include "platform/com/tests/rpcserver/RpcTestItf.h"
#include "platform/win/LocalSocket.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs a separate server program and drives it through interface pointers whose calls travel over
// a Unix socket. RpcTest registers that server once in a temporary folder and hands the folder to
// child processes through environment variables, which is why they are set before a program is
// started. Create makes an object and notes the server's pid, and TearDown kills the noted servers
// so that the next test can start a fresh one with other settings. Where an effect arrives later
// than the call that caused it, such as a release in another process, the tests poll with
// WaitUntil. The RpcFrame tests at the end need no server: they write frames into memory and
// decode them there, with FakeResolver standing for the object tables.
constexpr IID IID_IRpcTest = dcs::IidOf<IRpcTest>::value;

// Waits up to limit for cond.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s)
{
    // The condition is tested before the clock, so one that already holds succeeds at once, even
    // with a limit of zero. The steady clock keeps changes of the system time out of the wait.
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Waits until the server pid (a child of this process, started by COM) has ended and been
// reaped. The reaping thread records the end under the kernel objects' wait lock just after;
// taking that lock afterwards orders this thread after the record (the process exit would
// otherwise race with it).
void AwaitEnd(DWORD pid)
{
    // Signal 0 only probes for the process. An ended child that has not been reaped still counts
    // as existing, so the probe starts to fail only after the reaping.
    EXPECT_TRUE(WaitUntil([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }, 15s));
    std::this_thread::sleep_for(50ms);
    // The event is created signalled, so the wait with time-out 0 returns at once. It is there for
    // the lock it takes, not for its result.
    HANDLE e = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    WaitForSingleObject(e, 0);
    CloseHandle(e);
}

// Runs a program to its end; its exit code (or -1).
int RunProgram(const std::vector<std::string>& args)
{
    HANDLE h = dcs::win::StartProcess(args);
    if (!h) return -1;
    DWORD code = 0;
    // A time-out of 30 seconds, a failed wait and a failed query of the code all end as -1, which
    // no program's own exit status (0 to 255) can be mistaken for.
    if (WaitForSingleObject(h, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &code)) code = static_cast<DWORD>(-1);
    CloseHandle(h);
    return static_cast<int>(code);
}

// The bytes a value travels as: equal bytes, equal values.
std::vector<BYTE> Bytes(const VARIANT& v)
{
    // The blob is compared instead of the variants because a variant may hold texts and nested
    // arrays behind pointers, which differ between equal values.
    std::vector<BYTE> blob;
    EXPECT_EQ(dcs::WriteVariantToBlob(&v, blob), S_OK);
    return blob;
}

// Makes a text variant of exactly len characters, so zeros inside are kept and len 0 gives an
// empty text, not a null one. The caller owns it and frees it with VariantClear.
VARIANT Text(const char16_t* s, UINT len)
{
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(s, len);
    return v;
}

// A 3 x 2 array of VARIANT holding a number, texts, a date, an error and a nested array.
VARIANT MixedArray()
{
    // Each bound is a count followed by a lower bound: the first dimension runs from 0 to 2, the
    // second from 1 to 2. The uneven lower bounds show whether bounds survive a trip.
    SAFEARRAYBOUND bounds[2] = {{3, 0}, {2, 1}};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, bounds);
    // The vector zero-fills its elements, so each cell starts as VT_EMPTY and only the type and
    // the value need setting.
    std::vector<VARIANT> cells(6);
    cells[0].vt = VT_I4;
    cells[0].lVal = -7;
    cells[1] = Text(u"caf\u00e9", 4);
    cells[2].vt = VT_DATE;
    cells[2].date = 45123.75;
    cells[3].vt = VT_ERROR;
    cells[3].scode = DISP_E_PARAMNOTFOUND;
    cells[4].vt = VT_R8;
    cells[4].dblVal = 0.1;
    SAFEARRAYBOUND inner{2, 0};
    cells[5].vt = VT_ARRAY | VT_I2;
    cells[5].parray = SafeArrayCreate(VT_I2, 1, &inner);
    auto* data = static_cast<VARIANT*>(psa->pvData);
    // The first dimension varies fastest in memory, so cell k stands at (k % 3, 1 + k / 3); the
    // date, k = 2, is at (2, 1). The plain copies share their pointers with cells, which therefore
    // must not be cleared: clearing the returned variant frees the text and the nested array.
    for (int k = 0; k < 6; ++k)
        data[k] = cells[k]; // the array takes them over
    VARIANT v{};
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = psa;
    return v;
}

// A client's callback: records every notification and the thread it ran on.
class Callback final : public dcs::com::ComObject<Callback, IRpcCallback>
{
  public:
    // Construction and destruction are counted so that a test can see when the last reference,
    // local or held for another process, is gone.
    Callback() { ++live; }
    ~Callback() override { --live; }
    // Copies the text, since the BSTR belongs to the caller and may be gone after the return. A
    // null text is recorded as an empty one, and the length comes from the BSTR, so embedded zeros
    // stay. The lock is needed because calls may come in on other threads than the test's.
    HRESULT Notify(LONG value, BSTR text) override
    {
        std::lock_guard<std::mutex> lock(lock_);
        calls.push_back({value, text ? std::u16string(text, SysStringLen(text)) : u"", GetCurrentThreadId()});
        cv_.notify_all();
        return S_OK;
    }
    // Waits up to 10 seconds for n notifications in total. The count is checked under the lock
    // before sleeping, so a call that arrived earlier is not missed; false means the time ran out.
    bool WaitForCalls(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(lock_);
        return cv_.wait_for(lock, 10s, [&] { return calls.size() >= n; });
    }
    struct Record {
        LONG value;
        std::u16string text;
        DWORD thread;
    };
    // Returns a copy taken under the lock, so the caller can go through it while further
    // notifications arrive.
    std::vector<Record> Calls()
    {
        std::lock_guard<std::mutex> lock(lock_);
        return calls;
    }
    // Shared by all instances and not reset between tests, so a test has to see it back at 0
    // before it ends. It is atomic because the last release may happen on another thread.
    static inline std::atomic<int> live{0};

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Record> calls;
};

// Shares one registration and one folder across the suite, while servers belong to the single test
// that started them. Tests that change an environment variable put it back, because later tests
// and their child processes read the same ones.
class RpcTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array. The
        // short path matters too: a socket's path must fit in the roughly hundred bytes of
        // sun_path.
        char dir[] = "/tmp/dcs_rpc_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        if (const char* old = std::getenv("DCS_REGISTRY_DIR")) oldRegistry_ = old;
        setenv("DCS_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
        setenv("DCS_COM_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
        // Inherited by the servers the tests start. IdleServerEnds depends on it to see its server
        // end well within the 15 seconds AwaitEnd allows.
        setenv("DCS_RPC_TEST_IDLE_MS", "1500", 1);
        // Runs after the variables are set, since the child takes its registry folder from the
        // environment it is started with.
        ASSERT_EQ(RunProgram({DCS_RPC_TEST_SERVER, "/RegServer"}), 0);
    }
    static void TearDownTestSuite()
    {
        if (oldRegistry_.empty())
            unsetenv("DCS_REGISTRY_DIR");
        else
            setenv("DCS_REGISTRY_DIR", oldRegistry_.c_str(), 1);
        // The overload with an error code does not throw, so a leftover that cannot be removed
        // does not fail the suite.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void TearDown() override
    {
        // All servers are signalled before the first wait, so they end side by side. A pid can be
        // listed several times, once for each Create on the same server; the repeated AwaitEnd
        // then finds the process gone at its first probe.
        for (DWORD pid : servers_)
            kill(static_cast<pid_t>(pid), SIGKILL);
        for (DWORD pid : servers_)
            AwaitEnd(pid);
    }

    // A new object of the test server (started when none runs), and the server's process id.
    IRpcTest* Create(REFCLSID clsid = CLSID_RpcTest, DWORD* pid = nullptr)
    {
        // Returns a reference the caller must release, or nullptr when the creation failed. EXPECT
        // is used throughout because the ASSERT macros return without a value and do not compile
        // in a function that returns one.
        IRpcTest* test = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IRpcTest, reinterpret_cast<void**>(&test)),
                  S_OK);
        if (!test) return nullptr;
        DWORD p = 0;
        VARIANT_BOOL main = VARIANT_FALSE;
        EXPECT_EQ(test->Where(&p, &main), S_OK);
        // Noted even if the server was already running for an earlier object, since Create cannot
        // tell the two apart.
        servers_.push_back(p);
        if (pid) *pid = p;
        return test;
    }
    static LONG Live(IRpcTest* test)
    {
        // Starts at -1, which no count of objects equals, so a failed call cannot pass for a valid
        // answer.
        LONG n = -1;
        EXPECT_EQ(test->LiveObjects(&n), S_OK);
        return n;
    }

    // As a member it is built before the test body and destroyed after TearDown, so the proxies of
    // a test are used and released while COM is up. The thread joins the multithreaded apartment;
    // tests that need a single-threaded client use a StaThread.
    ComScope com_{COINIT_MULTITHREADED};
    std::vector<DWORD> servers_;
    static inline std::string root_;
    static inline std::string oldRegistry_;
};

TEST_F(RpcTest, RegServerWritesTheEntriesAndUnregServerRemovesThem)
{
    std::string value;
    const std::string key = "CLSID\\" + GuidToString(CLSID_RpcTest);
    ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, key + "\\LocalServer32", "", value));
    // The entry is a command line, so it is split by the quoting rules before its program is
    // compared. The expected path is made canonical because the configured one may contain links
    // or relative parts.
    EXPECT_EQ(dcs::win::CommandLineToArgv(value).at(0), std::filesystem::canonical(DCS_RPC_TEST_SERVER).string());
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, key, "AppID", value));
    EXPECT_EQ(value, GuidToString(APPID_RpcTest));
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "AppID\\rpc_test_server", "AppID", value));
    CLSID clsid{};
    // The empty u"" literal in front turns the joined literal into a char16_t string, which the
    // function expects.
    EXPECT_EQ(CLSIDFromProgID(u"" RPC_TEST_VI_PROGID, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_RpcTest);

    // In a registry of its own, so that the other tests keep theirs.
    const std::string registry = root_ + "/registry2";
    // Both the child and the registry reads in this process follow the variable, so the checks
    // below look at the second registry.
    setenv("DCS_REGISTRY_DIR", registry.c_str(), 1);
    EXPECT_EQ(RunProgram({DCS_RPC_TEST_SERVER, "-regserver"}), 0);
    EXPECT_TRUE(RegReadString(HKEY_CLASSES_ROOT, key + "\\LocalServer32", "", value));
    EXPECT_EQ(RunProgram({DCS_RPC_TEST_SERVER, "/UnregServer"}), 0);
    // Besides the class entry, the ProgID and the AppID have to be gone, as each lies under a key
    // of its own.
    EXPECT_FALSE(RegReadString(HKEY_CLASSES_ROOT, key + "\\LocalServer32", "", value));
    EXPECT_FALSE(RegReadString(HKEY_CLASSES_ROOT, RPC_TEST_PROGID "\\CLSID", "", value));
    EXPECT_FALSE(RegReadString(HKEY_CLASSES_ROOT, "AppID\\" + GuidToString(APPID_RpcTest), "", value));
    // Later tests find the server through the first registry, so the variable must point there
    // again.
    setenv("DCS_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
}

TEST_F(RpcTest, ServerStartsOnDemandAndValuesRoundTrip)
{
    DWORD pid = 0;
    IRpcTest* test = Create(CLSID_RpcTest, &pid);
    ASSERT_NE(test, nullptr);
    EXPECT_NE(pid, static_cast<DWORD>(getpid()));

    // The text has 7 characters, counting the zero, and the server appends 5 (" back"), hence the
    // 12 below. A transfer that stopped at the zero would come back shorter.
    BSTR answer = nullptr;
    BSTR text = SysAllocStringLen(u"Gr\u00fc\u00dfe\0!", 7); // with an embedded zero
    ASSERT_EQ(test->Echo(text, &answer), S_OK);
    EXPECT_EQ(std::u16string(answer, SysStringLen(answer)), std::u16string(u"Gr\u00fc\u00dfe\0! back", 12));
    SysFreeString(answer);
    SysFreeString(text);
    // Leaves a non-null value in answer, so the null found after the call must have been written
    // by the call.
    answer = SysAllocString(u"stale");
    SysFreeString(answer);
    ASSERT_EQ(test->Echo(nullptr, &answer), S_OK);
    EXPECT_EQ(answer, nullptr) << "a null text stays null";

    std::vector<VARIANT> values(6);
    values[0] = MixedArray();
    values[1].vt = VT_DATE;
    values[1].date = -657434.0;
    values[2].vt = VT_ERROR;
    values[2].scode = DISP_E_PARAMNOTFOUND;
    values[3].vt = VT_NULL;
    values[4].vt = VT_CY;
    // A currency counts ten-thousandths, so this is -12345678901.2345. It needs more than 32 bits,
    // and its sign has to survive as well.
    values[4].cyVal.int64 = -123456789012345;
    values[5] = Text(u"", 0);
    for (VARIANT& v : values) {
        VARIANT copy{};
        ASSERT_EQ(test->EchoVariant(v, &copy), S_OK) << v.vt;
        EXPECT_EQ(copy.vt, v.vt);
        EXPECT_EQ(Bytes(copy), Bytes(v)) << v.vt;
        VariantClear(&copy);
    }

    // In and out: the callee's change comes back; an untouched value stays the caller's.
    VARIANT& array = values[0];
    ASSERT_EQ(test->Transform(&array), S_OK);
    // Read through array.parray after the call, as the call may have put a new array in place of
    // the one sent.
    const VARIANT& first = static_cast<const VARIANT*>(array.parray->pvData)[0];
    ASSERT_EQ(first.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(first.bstrVal), u"changed");
    EXPECT_EQ(static_cast<const VARIANT*>(array.parray->pvData)[2].vt, VT_DATE) << "the rest as it was";
    LONG lower = 0;
    // Dimensions are counted from 1 here, so 2 is the one created with lower bound 1. The variable
    // starts at 0, so a lost bound would show.
    SafeArrayGetLBound(array.parray, 2, &lower);
    EXPECT_EQ(lower, 1) << "bounds travel";
    VARIANT number{};
    number.vt = VT_I4;
    number.lVal = 21;
    ASSERT_EQ(test->Transform(&number), S_OK);
    EXPECT_EQ(number.lVal, 42);
    // The pointer is kept, not the text: an equal but newly allocated string would fail the check
    // below.
    BSTR before = values[5].bstrVal;
    ASSERT_EQ(test->Transform(&values[5]), S_OK);
    EXPECT_EQ(values[5].bstrVal, before) << "an unchanged value is not replaced";
    for (VARIANT& v : values)
        VariantClear(&v);

    LONG counter = 41, sum = 0;
    ASSERT_EQ(test->Increment(&counter), S_OK);
    EXPECT_EQ(counter, 42);
    ASSERT_EQ(test->Add(40, 2, &sum), S_OK);
    EXPECT_EQ(sum, 42);

    // Error info crosses with the failure.
    BSTR description = SysAllocString(u"no such machine");
    // The failure code arrives as the result of the call, while the description travels beside it
    // and becomes the error object of the calling thread.
    EXPECT_EQ(test->Fail(E_ABORT, description), E_ABORT);
    SysFreeString(description);
    IErrorInfo* info = nullptr;
    // Fetching the error object also clears it for this thread, so its description, source and
    // GUID are all read from this one pointer.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    BSTR got = nullptr;
    info->GetDescription(&got);
    EXPECT_EQ(std::u16string(got), u"no such machine");
    SysFreeString(got);
    info->GetSource(&got);
    EXPECT_EQ(std::u16string(got), u"RpcTestServer");
    SysFreeString(got);
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_EQ(guid, IID_IRpcTest);
    info->Release();
    // COM clients ask this interface whether an object's error info belongs to the interface they
    // called, so the proxy has to answer it too.
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(test->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IRpcTest), S_OK);
    support->Release();
    test->Release();
}

TEST_F(RpcTest, EveryAutomationTypeCrossesProcesses)
{
    IRpcTest* test = Create();
    ASSERT_NE(test, nullptr);
    // The comparison blobs are written with the options that calls use. Bytes above uses the
    // defaults instead.
    const dcs::VariantStreamOptions callSet = dcs::com::rpc::CallStreamOptions(nullptr);
    auto bytes = [&](const VARIANT& v) {
        std::vector<BYTE> blob;
        EXPECT_EQ(dcs::WriteVariantToBlob(&v, blob, callSet), S_OK);
        return blob;
    };
    std::vector<VARIANT> values(9);
    values[0].vt = VT_UI4;
    values[0].ulVal = 0xFFFFFFFFu;
    values[1].vt = VT_I8;
    // This is -(2^53 + 1). A double would round it to -9007199254740992, so a detour through
    // floating point would change the bytes.
    values[1].llVal = -9007199254740993LL; // not a double
    values[2].decVal.scale = 4;
    values[2].decVal.sign = DECIMAL_NEG;
    values[2].decVal.Hi32 = 0xFFFFFFFFu;
    values[2].decVal.Lo64 = 0xFEDCBA9876543210ULL;
    // The type is set after the number because a DECIMAL takes up the whole variant and overlaps
    // the type field.
    values[2].vt = VT_DECIMAL;
    values[3].vt = VT_ARRAY | VT_UI2;
    values[3].parray = SafeArrayCreateVector(VT_UI2, 1, 3);
    // 0x8000 and 0xFFFF are negative when taken as signed 16-bit numbers, so a mix-up of the two
    // kinds could show.
    const USHORT shorts[3] = {0, 0x8000, 0xFFFF};
    std::memcpy(values[3].parray->pvData, shorts, sizeof shorts);
    values[4].vt = VT_UI8;
    values[4].ullVal = 0xFFFFFFFFFFFFFFFFULL;
    values[5].vt = VT_I1;
    values[5].cVal = -128;
    values[6].vt = VT_INT;
    values[6].intVal = -5;
    values[7].vt = VT_UINT;
    values[7].uintVal = 0xFFFFFFF0u;
    values[8] = MixedArray(); // a variant array holding one of each
    // The six cells get deep copies of values 0 to 5, after the old contents are freed. The copies
    // are independent, so each variant is cleared on its own at the end.
    for (int k = 0; k < 6; ++k) {
        VARIANT& cell = static_cast<VARIANT*>(values[8].parray->pvData)[k];
        VariantClear(&cell);
        VariantCopy(&cell, &values[static_cast<std::size_t>(k)]);
    }
    for (VARIANT& v : values) {
        VARIANT copy{};
        ASSERT_EQ(test->EchoVariant(v, &copy), S_OK) << v.vt;
        EXPECT_EQ(copy.vt, v.vt);
        EXPECT_EQ(bytes(copy), bytes(v)) << v.vt;
        VariantClear(&copy);
        if (v.vt == (VT_ARRAY | VT_VARIANT)) continue; // (Transform changes a cell of those)
        // In and out: the value comes back as it went.
        const std::vector<BYTE> before = bytes(v);
        ASSERT_EQ(test->Transform(&v), S_OK) << v.vt;
        EXPECT_EQ(bytes(v), before) << v.vt;
    }
    for (VARIANT& v : values)
        VariantClear(&v);

    test->Release();
}

TEST_F(RpcTest, CallsRunInTheApartmentOfTheirObject)
{
    IRpcTest* sta = Create(CLSID_RpcTest);
    IRpcTest* mta = Create(CLSID_RpcTestFree);
    ASSERT_TRUE(sta && mta);
    DWORD pid1 = 0, pid2 = 0;
    // The flags start as the opposite of what is expected, so a call that wrote nothing would be
    // noticed.
    VARIANT_BOOL main1 = VARIANT_FALSE, main2 = VARIANT_TRUE;
    ASSERT_EQ(sta->Where(&pid1, &main1), S_OK);
    ASSERT_EQ(mta->Where(&pid2, &main2), S_OK);
    EXPECT_EQ(pid1, pid2) << "one server serves both classes";
    EXPECT_EQ(main1, VARIANT_TRUE) << "an STA object is called on its thread";
    EXPECT_EQ(main2, VARIANT_FALSE);
    // An object handed back to its process arrives as itself.
    VARIANT_BOOL same = VARIANT_FALSE;
    // The argument is a proxy in this process. The server has to turn it back into its own object
    // instead of building a proxy to itself, or the identity comparison would fail.
    ASSERT_EQ(sta->IsSelf(sta, &same), S_OK);
    EXPECT_EQ(same, VARIANT_TRUE);
    // The second object lives in the same process but is another one, so the check must tell
    // objects apart and not just processes. The flag is still true from the call before.
    ASSERT_EQ(sta->IsSelf(mta, &same), S_OK);
    EXPECT_EQ(same, VARIANT_FALSE);
    sta->Release();
    mta->Release();
}

TEST_F(RpcTest, ServerCallsTheClientBack)
{
    // From an object of the server's STA and from one of its MTA (called on the thread that
    // reads the connection, which then reads the callback's answer itself).
    IRpcTest* test = nullptr;
    for (const CLSID& clsid : {CLSID_RpcTest, CLSID_RpcTestFree}) {
        // The previous object is released only when the next turn starts, so after the loop test
        // still holds one and keeps the server running for the last part.
        if (test) test->Release();
        test = Create(clsid);
        ASSERT_NE(test, nullptr);
        Callback* cb = nullptr;
        ASSERT_EQ(Callback::Create(&cb), S_OK);
        ASSERT_EQ(test->Advise(cb), S_OK);
        ASSERT_EQ(test->CallBack(1), S_OK);
        ASSERT_EQ(test->CallBackFromThread(2), S_OK);
        // CallBackFromThread may return before its notification has arrived, so the test waits.
        // The first notification was made within CallBack and is therefore already first in the
        // list.
        ASSERT_TRUE(cb->WaitForCalls(2));
        const auto calls = cb->Calls();
        EXPECT_EQ(calls[0].value, 1);
        EXPECT_EQ(calls[0].text, u"from the call");
        EXPECT_EQ(calls[1].value, 2);
        EXPECT_EQ(calls[1].text, u"from a thread");
        // The server's reference keeps the callback alive until it lets go.
        ASSERT_EQ(test->Unadvise(), S_OK);
        cb->Release();
        EXPECT_TRUE(WaitUntil([] { return Callback::live.load() == 0; }));
    }

    // A client in a single-threaded apartment gets the callback on its own thread, also while
    // it waits for the call that makes it.
    StaThread client;
    // The body runs on the client's own thread, where the callback is made and the proxy created,
    // so both belong to that apartment. An ASSERT that fails in here leaves only this lambda.
    client.Run([&] {
        Callback* staCb = nullptr;
        ASSERT_EQ(Callback::Create(&staCb), S_OK);
        IRpcTest* t = nullptr;
        ASSERT_EQ(
            CoCreateInstance(CLSID_RpcTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRpcTest, reinterpret_cast<void**>(&t)),
            S_OK);
        ASSERT_EQ(t->Advise(staCb), S_OK);
        EXPECT_EQ(t->CallBack(3), S_OK);
        // No waiting is needed: the notification ran on this very thread while it was inside
        // CallBack, so it is recorded by the time that call returns.
        const auto c = staCb->Calls();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].thread, GetCurrentThreadId());
        t->Unadvise();
        t->Release();
        staCb->Release();
    });
    // The server's release of its reference reaches the callback through the client's thread,
    // which goes on serving its queue.
    EXPECT_TRUE(WaitUntil([] { return Callback::live.load() == 0; }));
    test->Release();
}

TEST_F(RpcTest, ReferencesCrossTheBoundary)
{
    IRpcTest* test = Create();
    ASSERT_NE(test, nullptr);
    // Counts are compared with this base because test itself, and anything else the server holds,
    // is already in the number.
    const LONG base = Live(test);
    IRpcTest* child = nullptr;
    ASSERT_EQ(test->MakeChild(&child), S_OK);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(Live(test), base + 1);
    LONG sum = 0;
    EXPECT_EQ(child->Add(1, 2, &sum), S_OK);
    EXPECT_EQ(sum, 3);
    child->Release();
    // The release is not answered like a call, so the count may drop a little later and has to be
    // polled.
    EXPECT_TRUE(WaitUntil([&] { return Live(test) == base; })) << "the release reaches the server";

    // A client that dies gives back what it held.
    HANDLE other = dcs::win::StartProcess({DCS_RPC_TEST_CLIENT, "hold"});
    ASSERT_NE(other, nullptr);
    // The helper inherits the runtime folder and so reaches the same server, where its objects
    // raise the count by three.
    EXPECT_TRUE(WaitUntil([&] { return Live(test) == base + 3; }));
    // The helper gets no chance to release anything, so the server must drop its three references
    // on noticing the loss of the connection.
    TerminateProcess(other, 9);
    WaitForSingleObject(other, 10000);
    CloseHandle(other);
    EXPECT_TRUE(WaitUntil([&] { return Live(test) == base; }));
    test->Release();
}

TEST_F(RpcTest, RunningObjectIsFoundByAnotherProcess)
{
    DWORD pid = 0;
    IRpcTest* test = Create(CLSID_RpcTest, &pid);
    ASSERT_NE(test, nullptr);
    // The helper receives the pid to compare with that of the server it reaches; its exit code 0
    // carries the verdict back.
    EXPECT_EQ(RunProgram({DCS_RPC_TEST_CLIENT, "running", std::to_string(pid)}), 0);
    IUnknown* running = nullptr;
    ASSERT_EQ(GetActiveObject(CLSID_RpcTestRunning, nullptr, &running), S_OK);
    running->Release();
    test->Release();
}

TEST_F(RpcTest, ObjectsOfAThirdProcessAreServedOn)
{
    // The helper gets this process's callback from the running object table and hands it to
    // the server; the server's call goes through the helper to here.
    Callback* cb = nullptr;
    ASSERT_EQ(Callback::Create(&cb), S_OK);
    DWORD cookie = 0;
    // The strong registration holds a reference of its own, so the callback cannot reach a live
    // count of 0 before the revocation below.
    ASSERT_EQ(RegisterActiveObject(cb->Identity(), CLSID_RpcTestRelay, ACTIVEOBJECT_STRONG, &cookie), S_OK);
    EXPECT_EQ(RunProgram({DCS_RPC_TEST_CLIENT, "relay"}), 0);
    // RunProgram has waited for the helper's end, and the notification was made within a call of
    // the helper, so the record is complete here.
    const auto calls = cb->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, 7);
    EXPECT_EQ(calls[0].text, u"from the call");
    EXPECT_EQ(RevokeActiveObject(cookie, nullptr), S_OK);
    cb->Release();
    EXPECT_TRUE(WaitUntil([] { return Callback::live.load() == 0; })) << "every process let go of it";
    // The server started by the helper ends by itself.
}

TEST_F(RpcTest, KilledServerTurnsCallsIntoErrors)
{
    DWORD pid = 0;
    // The free-threaded class lets Sleep and Add run at the same time on one object, so Add is not
    // simply queued behind the sleeping call.
    IRpcTest* test = Create(CLSID_RpcTestFree, &pid);
    ASSERT_NE(test, nullptr);
    // Both variables are written by the slow thread and read only after join, which orders the
    // accesses without a lock.
    HRESULT pending = S_OK;
    Clock::time_point pendingEnd{};
    std::thread slow([&] {
        pending = test->Sleep(30000);
        pendingEnd = Clock::now();
    });
    // Gives the sleeping call time to reach the server, so that the kill hits a call that is
    // waiting for its answer.
    std::this_thread::sleep_for(200ms);
    const auto killed = Clock::now();
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    LONG sum = 0;
    const HRESULT hr = test->Add(1, 2, &sum);
    const auto elapsed = Clock::now() - killed;
    // The call races with the client's discovery of the loss, so either code may come back. After
    // that discovery only the first one is left, as the later check shows.
    EXPECT_TRUE(hr == RPC_S_SERVER_UNAVAILABLE_HR || hr == RPC_S_CALL_FAILED_DNE_HR) << std::hex << hr;
    // The call would otherwise last 30 seconds, so ending within one proves that the lost
    // connection, not a finished sleep, completed it.
    EXPECT_LT(elapsed, 1s);
    slow.join();
    EXPECT_EQ(pending, RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_LT(pendingEnd - killed, 1s);
    EXPECT_EQ(test->Add(1, 2, &sum), RPC_S_SERVER_UNAVAILABLE_HR) << "the proxy stays cut off";
    test->Release();

    // The client goes on: the next creation starts a new server.
    DWORD second = 0;
    IRpcTest* again = Create(CLSID_RpcTest, &second);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(second, pid);
    again->Release();
}

TEST_F(RpcTest, MalformedFramesCloseTheirConnectionOnly)
{
    DWORD pid = 0;
    IRpcTest* test = Create(CLSID_RpcTest, &pid);
    ASSERT_NE(test, nullptr);
    using dcs::com::rpc::FrameWriter;
    std::vector<BYTE> hello;
    {
        FrameWriter w(hello);
        w.Hello(static_cast<std::uint32_t>(getpid()), 0x1234);
        w.Finish();
    }
    // Puts a valid greeting in front, so that the frame behind it is what gets refused. The frame
    // is taken by value because it is changed here.
    auto withHello = [&](std::vector<BYTE> frame) {
        frame.insert(frame.begin(), hello.begin(), hello.end());
        return frame;
    };
    std::vector<BYTE> badValue;
    {
        // With no value added, the count of values is the last field of the frame, so changing the
        // last byte after Finish announces values that do not follow.
        FrameWriter w(badValue);
        w.BeginRequest(1, 1, IID_IRpcTest, 0);
        w.Finish();
        badValue.back() = 1; // one value announced, none there
    }
    std::vector<BYTE> badState = badValue;
    badState.push_back(7);
    // The length is read low byte first. The letters "GET " thus announce 0x20544547 bytes, about
    // 517 MiB and above the size cap; the next case announces 4 GiB less one byte, and the third
    // an empty body. These come without a greeting, so the length alone must be enough to refuse
    // them. The fourth has a correct length of 3 but an unknown type 9.
    const std::vector<std::vector<BYTE>> cases = {
        {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'},
        {0xFF, 0xFF, 0xFF, 0xFF, 2},
        {0, 0, 0, 0},
        withHello({3, 0, 0, 0, 9, 1, 2}),
        withHello(badValue),
        withHello(badState),
        withHello(hello), // a second hello
    };
    // A server listens in the runtime folder under a name made from its pid, which lets the test
    // connect past the proxy layer.
    const std::string path = root_ + "/run/proc-" + std::to_string(pid) + ".sock";
    auto connectRaw = [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Bounds each read to 10 seconds. A server that keeps the connection open then makes read
        // return -1 and the check for 0 fails, instead of the test hanging.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int fd = connectRaw();
        // Without MSG_NOSIGNAL, writing to a connection the server has already closed would end
        // the test program with SIGPIPE.
        ASSERT_EQ(send(fd, cases[i].data(), cases[i].size(), MSG_NOSIGNAL), static_cast<ssize_t>(cases[i].size()));
        // The server answers the hello with its own, then closes.
        char buffer[256];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        }
        EXPECT_EQ(n, 0) << "case " << i << ": the server closes the connection";
        close(fd);
        // test speaks over the connection of this process's proxies, which must not suffer from
        // what the raw one sent.
        LONG sum = 0;
        EXPECT_EQ(test->Add(2, 3, &sum), S_OK) << "case " << i << ": other connections go on";
    }

    // Well-formed calls on objects this connection was not given are refused; it stays open.
    const int fd = connectRaw();
    // Reads the 4 length bytes, then exactly that many bytes of body; MSG_WAITALL keeps a split
    // delivery from looking like a short frame. The top byte is widened before the shift because
    // shifting it by 24 as an int could overflow.
    auto readFrame = [&](dcs::com::rpc::Frame& f) {
        BYTE head[4];
        if (recv(fd, head, 4, MSG_WAITALL) != 4) return false;
        std::vector<BYTE> body(head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::size_t>(head[3]) << 24));
        if (recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return false;
        return dcs::com::rpc::DecodeFrame(body.data(), body.size(), f, nullptr);
    };
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    dcs::com::rpc::Frame reply;
    ASSERT_TRUE(readFrame(reply));
    EXPECT_EQ(reply.type, dcs::com::rpc::FrameType::Hello);
    // The same number serves as call id and object id. Some of these ids may exist for the other
    // connection, yet the answer has to be the same for all twenty. That a next round is answered
    // at all shows that the connection stayed open.
    for (std::uint32_t id = 1; id <= 20; ++id) {
        std::vector<BYTE> call;
        FrameWriter w(call);
        w.BeginRequest(id, id, IID_IRpcTest, 4); // Add
        // Three values go along, the two numbers and the slot for the sum, so that the request is
        // complete and only its object can be the reason for the refusal.
        VARIANT n{};
        n.vt = VT_I4;
        w.AddValue(&n, nullptr);
        w.AddValue(&n, nullptr);
        w.AddValue(&n, nullptr);
        w.Finish();
        ASSERT_EQ(send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
        ASSERT_TRUE(readFrame(reply)) << id;
        EXPECT_EQ(reply.callId, id);
        EXPECT_EQ(reply.hr, RPC_E_DISCONNECTED) << id;
    }
    close(fd);
    test->Release();
}

TEST_F(RpcTest, OtherUsersAreRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    DWORD pid = 0;
    IRpcTest* test = Create(CLSID_RpcTest, &pid);
    ASSERT_NE(test, nullptr);
    // Open the way to the socket, so that only the credential check stands.
    const std::string run = root_ + "/run";
    const std::string path = run + "/proc-" + std::to_string(pid) + ".sock";
    ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(run.c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // The greeting and the address are prepared before the fork. The test process has several
    // threads, and the child of such a process should keep to plain system calls until it ends.
    std::vector<BYTE> hello;
    dcs::com::rpc::FrameWriter w(hello);
    w.Hello(1, 2);
    w.Finish();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const pid_t child = fork();
    if (child == 0) {
        // The group is given up first, because after setuid the process no longer has the right to
        // change it. _exit is used in the child so that the test framework's own clean-up does not
        // run twice.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
        // The result is not looked at, since the server may already have closed the connection;
        // the read below decides.
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        char b[64];
        _exit(read(fd, b, sizeof b) <= 0 ? 0 : 1); // closed (or reset) without an answer
    }
    int status = -1;
    waitpid(child, &status, 0);
    // The modes are put back before the checks, as the tests that follow use the same folder.
    chmod(path.c_str(), 0600);
    chmod(run.c_str(), 0700);
    chmod(root_.c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the server answered, 2: no connection, 3: no user switch";
    // The owner's connection still has to work after the stranger was turned away.
    LONG sum = 0;
    EXPECT_EQ(test->Add(1, 1, &sum), S_OK);
    test->Release();
}

// A frame that announces the size cap and then stops: the server does not take the memory
// announced, closes that connection after the stall time-out, and serves the others meanwhile.
TEST_F(RpcTest, StalledFrameIsClosedWithoutItsAnnouncedMemory)
{
    // The server reads this from the environment it is started with, so the variable is set only
    // around Create. That needs a server started right here and not one left running, or the
    // time-out would be another one.
    setenv("DCS_RPC_TEST_STALL_MS", "400", 1);
    DWORD pid = 0;
    IRpcTest* test = Create(CLSID_RpcTest, &pid);
    unsetenv("DCS_RPC_TEST_STALL_MS");
    ASSERT_NE(test, nullptr);
    // Reads the resident memory of the server in kB from /proc, or -1 if the line is not found;
    // the check for a positive first reading catches that.
    auto rssKb = [pid] {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        long kb = -1;
        char line[256];
        while (f && std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
        if (f) std::fclose(f);
        return kb;
    };
    std::vector<BYTE> hello;
    {
        dcs::com::rpc::FrameWriter w(hello);
        w.Hello(static_cast<std::uint32_t>(getpid()), 0x4321);
        w.Finish();
    }
    const std::string path = root_ + "/run/proc-" + std::to_string(pid) + ".sock";
    const long before = rssKb();
    ASSERT_GT(before, 0);
    // Four connections, each a hello and a frame announcing 64 MiB with a few bytes of it.
    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) {
        int fd = -1;
        ASSERT_EQ(dcs::win::local::ConnectTo(path, fd), S_OK);
        std::vector<BYTE> bytes = hello;
        // The first four bytes are the length, low byte first: 0x04000000, which is 64 MiB. Only
        // three bytes of the body follow, so the server is left waiting for the rest.
        for (BYTE b : {0x00, 0x00, 0x00, 0x04, 0x02, 0x01, 0x00})
            bytes.push_back(b);
        ASSERT_TRUE(dcs::win::local::SendAll(fd, bytes.data(), bytes.size()));
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        stalled.push_back(fd);
    }
    // Taken after the sends, so part of the 400 ms may already have passed for the first
    // connections. That is why the lower bound below is 300 ms.
    const auto start = Clock::now();
    // Calls on the client's own connection go on while those stall.
    for (int i = 0; i < 5; ++i) {
        LONG sum = 0;
        EXPECT_EQ(test->Add(i, 1, &sum), S_OK);
        EXPECT_EQ(sum, i + 1);
        std::this_thread::sleep_for(20ms);
    }
    // The five calls with their pauses take about 100 ms, so this reading is meant to fall while
    // the four frames are still pending. Together they announce 256 MiB; less than 16 MiB of
    // growth shows that memory is not taken on the strength of the length.
    const long during = rssKb();
    EXPECT_LT(during - before, 16 * 1024) << "kB taken for four announced 64 MiB frames";
    for (int fd : stalled) {
        // The server's hello, then the end of the connection.
        char buffer[256];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        }
        EXPECT_EQ(n, 0) << "the server closes a stalled connection";
        close(fd);
    }
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 300ms);
    // The upper bound lies below the 10 second read limit, so a read that merely timed out cannot
    // pass for a close.
    EXPECT_LT(waited, 8s);
    LONG sum = 0;
    EXPECT_EQ(test->Add(2, 3, &sum), S_OK);
    test->Release();
}

// A server whose runtime directory is refused, or whose socket path cannot be a socket's, is
// told so when it registers, with error info in words; it does not run deaf.
TEST_F(RpcTest, RefusedRuntimeDirectoryFailsTheRegistration)
{
    const std::string run = root_ + "/run";
    const std::string cases = root_ + "/refused";
    ASSERT_EQ(mkdir(cases.c_str(), 0700), 0);
    // The long path has about 128 characters before any socket name is added: 19 for the temporary
    // folder, 8 for "/refused", then a slash and 100 letters. Linux leaves 108 for a socket's
    // path, though the folder name on its own would be a valid one.
    const std::string link = cases + "/link", file = cases + "/file", foreign = cases + "/foreign",
                      longer = cases + "/" + std::string(100, 'd');
    // The link leads to the folder that works in the other tests, so being a link is the only
    // thing wrong with it.
    ASSERT_EQ(symlink(run.c_str(), link.c_str()), 0);
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    struct Case {
        std::string dir;
        HRESULT hr;
        const char* words;
    };
    std::vector<Case> table = {
        {link, E_ACCESSDENIED, "symbolic link"},
        {file, E_ACCESSDENIED, "not a directory"},
        {longer, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), "too long"},
    };
    // Only root can give a folder away, so this case is left out for other users.
    if (geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0)
        table.push_back({foreign, E_ACCESSDENIED, "another user"});
    // Takes the thread's error object, which also clears it, so each use reports on the step just
    // before it. The plain narrowing of characters is enough for searching English words.
    auto errorWords = [] {
        std::string words;
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) != S_OK || !info) return words;
        BSTR text = nullptr;
        info->GetDescription(&text);
        for (UINT i = 0; text && i < SysStringLen(text); ++i)
            words += static_cast<char>(text[i]);
        SysFreeString(text);
        info->Release();
        return words;
    };
    Callback* cb = nullptr;
    ASSERT_EQ(Callback::Create(&cb), S_OK);
    for (const Case& c : table) {
        SCOPED_TRACE(c.dir);
        setenv("DCS_COM_RUNTIME_DIR", c.dir.c_str(), 1);
        // With the suspended flag the class is not offered yet, but the refusal must come from the
        // registration itself all the same, not from a later resume.
        for (DWORD flags : {DWORD{REGCLS_MULTIPLEUSE}, DWORD{REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED}}) {
            // Starts as 7, so the 0 expected after the failure must have been written by the call.
            DWORD cookie = 7;
            EXPECT_EQ(CoRegisterClassObject(CLSID_RpcTestRelay, cb->Identity(), CLSCTX_LOCAL_SERVER, flags, &cookie),
                      c.hr);
            EXPECT_EQ(cookie, 0u);
            const std::string words = errorWords();
            EXPECT_NE(words.find(c.words), std::string::npos) << words;
        }
        DWORD cookie = 7;
        EXPECT_EQ(RegisterActiveObject(cb->Identity(), CLSID_RpcTestRelay, ACTIVEOBJECT_STRONG, &cookie), c.hr);
        EXPECT_EQ(cookie, 0u);
        EXPECT_NE(errorWords().find(c.words), std::string::npos);
        // Serving nobody, the message loop of a local server ends at once.
        EXPECT_EQ(dcs::com::RunLocalServer(60000), 1);
        // The check before has already taken the error object of the registration, so the words
        // found here were set by RunLocalServer itself.
        EXPECT_NE(errorWords().find(c.words), std::string::npos);
        // In-process registrations need no other process.
        ASSERT_EQ(CoRegisterClassObject(CLSID_RpcTestRelay, cb->Identity(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                        &cookie),
                  S_OK);
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

        // A local server program reports it and ends.
        std::string output;
        // The child inherits the refused folder through the environment. Its error output is
        // joined to the pipe, because popen passes on standard output only.
        std::FILE* p = popen((std::string(DCS_RPC_TEST_SERVER) + " -Embedding 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buffer[512];
        // Reads to the end of the output before pclose, so that the program can finish writing and
        // its exit code is its own.
        while (std::fgets(buffer, sizeof buffer, p))
            output += buffer;
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(output.find("registration failed"), std::string::npos) << output;
        EXPECT_NE(output.find(c.words), std::string::npos) << output;
    }
    // The usable folder has to be back before the final creation, which starts a server from the
    // same environment.
    setenv("DCS_COM_RUNTIME_DIR", run.c_str(), 1);
    cb->Release();
    IRpcTest* test = Create();
    ASSERT_NE(test, nullptr) << "the usable directory serves again";
    test->Release();
}

TEST_F(RpcTest, DisconnectCutsRemoteClientsOff)
{
    IRpcTest* test = Create();
    ASSERT_NE(test, nullptr);
    IRpcTest* child = nullptr;
    ASSERT_EQ(test->MakeChild(&child), S_OK);
    // Counted while the child is alive, so the number includes it and has to drop by exactly one.
    const LONG live = Live(test);
    ASSERT_EQ(child->Disconnect(), S_OK);
    LONG sum = 0;
    // The code says that the object is disconnected, not that the server is unavailable: the
    // process goes on, and test still works.
    EXPECT_EQ(child->Add(1, 1, &sum), RPC_E_DISCONNECTED);
    // The count falls although the client has not released its pointer yet, so it is the
    // disconnection that drops the remote references.
    EXPECT_TRUE(WaitUntil([&] { return Live(test) == live - 1; })) << "the server let go of the object";
    child->Release();
    test->Release();
}

TEST_F(RpcTest, LateBoundCallsCrossProcesses)
{
    IRpcTest* test = Create();
    ASSERT_NE(test, nullptr);
    IDispatch* disp = nullptr;
    ASSERT_EQ(test->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    LPOLESTR names[2] = {const_cast<LPOLESTR>(u"Add"), const_cast<LPOLESTR>(u"Nothing")};
    DISPID ids[2] = {0, 0};
    // One unknown name fails the whole request, but the ids are still filled in: 1 for the known
    // name and -1 for the other. Both start as 0, so each must have been written.
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], -1);

    // Late-bound arguments are stored in reverse order, so args[0] is the last one. For a sum this
    // makes no difference.
    VARIANT args[2] = {};
    args[0].vt = args[1].vt = VT_I4;
    args[0].lVal = 40;
    args[1].lVal = 2;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result{};
    ASSERT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);

    LONG a = 1, b = 2;
    // The pointers lead to variables of this process, which the server cannot reach. The numbers
    // have to travel there and the swapped ones have to be written back through the same pointers.
    args[0].vt = args[1].vt = VT_BYREF | VT_I4;
    args[0].plVal = &a;
    args[1].plVal = &b;
    ASSERT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);

    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocString(u"x");
    args[1].vt = VT_I4;
    args[1].lVal = 0;
    EXCEPINFO info{};
    // Starts as 99 because the index expected later is 0, which an untouched variable should not
    // match.
    UINT argErr = 99;
    // Here the method itself rejects its arguments, so the general exception code is returned and
    // the real code stands in the exception record with a text.
    EXPECT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &info, &argErr), DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, DISP_E_TYPEMISMATCH);
    ASSERT_NE(info.bstrDescription, nullptr);
    EXPECT_EQ(std::u16string(info.bstrDescription), u"Swap takes two numbers by reference");
    // The strings of the exception record belong to the caller of Invoke.
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    // The same arguments sent to Add are refused while they are being converted, so the mismatch
    // is the direct result, and argErr gives the position in the array: 0, the text.
    EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    VariantClear(&args[0]);
    disp->Release();
    test->Release();
}

TEST_F(RpcTest, ParallelCallersShareAConnection)
{
    // The free-threaded class is needed, since calls on a single-threaded object would line up
    // behind Sleep.
    IRpcTest* test = Create(CLSID_RpcTestFree);
    ASSERT_NE(test, nullptr);
    // A long call does not hold up the others on the same connection.
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        EXPECT_EQ(test->Sleep(3000), S_OK);
        slowDone = true;
    });
    // Four threads make 200 calls each. With sums of i + t, an answer handed to the wrong caller
    // would mostly differ from the expected one, and wrong counts it.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (LONG i = 0; i < 200; ++i) {
                LONG sum = 0;
                if (test->Add(i, t, &sum) != S_OK || sum != i + t) ++wrong;
            }
        });
    for (auto& c : callers)
        c.join();
    // Checked after the quick callers are joined and before slow is. All 800 calls must fit into
    // the 3 seconds of the long one.
    EXPECT_FALSE(slowDone.load()) << "the quick calls were answered while the long one ran";
    EXPECT_EQ(wrong.load(), 0);
    slow.join();
    test->Release();
}

TEST_F(RpcTest, RemoteActivationIsRefused)
{
    // Asks for two interfaces in one activation; each entry has its own result and pointer, and a
    // failed activation has to mark them as failed.
    MULTI_QI qi[2] = {{&IID_IRpcTest, nullptr, S_OK}, {&IID_IUnknown, nullptr, S_OK}};
    COSERVERINFO other{0, const_cast<LPWSTR>(u"plc-host-7"), nullptr, 0};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_RpcTest, nullptr, CLSCTX_REMOTE_SERVER, &other, 2, qi),
              RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_EQ(qi[0].hr, RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_EQ(qi[0].pItf, nullptr);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR text = nullptr;
    info->GetDescription(&text);
    EXPECT_NE(std::u16string(text).find(u"not available"), std::u16string::npos);
    SysFreeString(text);
    info->Release();

    // The name of this machine counts as local, so the same call with it goes the ordinary way.
    // The array is used again and its entries are overwritten.
    COSERVERINFO local{0, const_cast<LPWSTR>(u"localhost"), nullptr, 0};
    ASSERT_EQ(CoCreateInstanceEx(CLSID_RpcTest, nullptr, CLSCTX_LOCAL_SERVER, &local, 2, qi), S_OK);
    auto* test = static_cast<IRpcTest*>(qi[0].pItf);
    DWORD pid = 0;
    VARIANT_BOOL main = VARIANT_FALSE;
    EXPECT_EQ(test->Where(&pid, &main), S_OK);
    // Noted by hand, because this object was not made through Create and TearDown would not know
    // its server.
    servers_.push_back(pid);
    qi[0].pItf->Release();
    qi[1].pItf->Release();
}

TEST_F(RpcTest, ActivationFailuresAreClear)
{
    // Three ways to fail, each with its own code: no command registered, a program that runs but
    // ends without offering the class, and a program that does not exist.
    struct Case {
        const char* clsid;
        const char* commandLine; // nullptr: no LocalServer32
        HRESULT expected;
    } cases[] = {
        {"{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B30}", nullptr, REGDB_E_CLASSNOTREG},
        {"{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B31}", "/bin/true", CO_E_SERVER_EXEC_FAILURE},
        {"{6A1D0C3E-5B7F-4E21-9C84-2F3A5D6E7B32}", "/nonexistent/zarvo/server",
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        CLSID clsid{};
        ASSERT_TRUE(GuidFromString(c.clsid, clsid));
        // The entries go into the temporary registry and vanish with it. The class ids are used by
        // no other test here, so they cannot disturb one.
        if (c.commandLine)
            RegWriteString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + c.clsid + "\\LocalServer32", "", c.commandLine);
        IUnknown* p = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
                  c.expected)
            << c.clsid;
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(RpcTest, IdleServerEnds)
{
    DWORD pid = 0;
    IRpcTest* test = Create(CLSID_RpcTest, &pid);
    ASSERT_NE(test, nullptr);
    // This was the last reference, so nothing keeps the server and it has to end without being
    // killed. AwaitEnd fails the test if the process is still there after 15 seconds.
    test->Release();
    AwaitEnd(pid);
}

// --- frames -------------------------------------------------------------------------------------

// Resolves object references of a peer (pid 7, instance 9) to a plain object.
class FakeResolver final : public dcs::VariantStreamObjects
{
  public:
    // Ignores the object and writes a fixed reference: pid 7, instance 9, object 5. That is enough
    // for a round trip, because ReadObject checks just the pid and the instance.
    HRESULT WriteObject(IUnknown*, std::vector<BYTE>& out) override
    {
        dcs::com::rpc::AppendObjectRef(out, {7, 9, 5, IID_IRpcTest});
        return S_OK;
    }
    // Refuses a foreign class id before reading anything, then a reference that is cut short or
    // names another peer. On success the caller owns the new probe, and reads counts how often
    // this happened.
    HRESULT ReadObject(const CLSID& classId, dcs::VariantStreamReader& in, VARTYPE, IUnknown** object) override
    {
        dcs::com::rpc::ObjectRef ref;
        if (classId != dcs::com::rpc::kObjectRefClass || !dcs::com::rpc::ReadObjectRef(in, ref) || ref.pid != 7 ||
            ref.instance != 9)
            return E_FAIL;
        ++reads;
        *object = NewProbe();
        return S_OK;
    }
    int reads = 0;
};

TEST(RpcFrame, RequestAndReplyRoundTrip)
{
    using namespace dcs::com::rpc;
    // The same resolver serves writing and decoding, so its fixed reference is understood again.
    FakeResolver objects;
    std::vector<BYTE> bytes;
    FrameWriter w(bytes);
    w.BeginRequest(77, 12, IID_IRpcTest, 3);
    VARIANT array = MixedArray();
    ASSERT_EQ(w.AddValue(&array, &objects), S_OK);
    ASSERT_EQ(w.AddValue(nullptr, &objects), S_OK);
    IProbe* probe = NewProbe();
    VARIANT object{};
    object.vt = VT_UNKNOWN;
    object.punkVal = probe;
    ASSERT_EQ(w.AddValue(&object, &objects), S_OK);
    w.Finish();
    // The leading length does not count its own 4 bytes. Three of them are enough to compare, as
    // this frame is far below 16 MiB.
    ASSERT_EQ(bytes.size() - 4, static_cast<std::size_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16)));

    Frame f;
    ASSERT_TRUE(DecodeFrame(bytes.data() + 4, bytes.size() - 4, f, &objects));
    EXPECT_EQ(f.type, FrameType::Request);
    EXPECT_EQ(f.callId, 77u);
    EXPECT_EQ(f.objectId, 12u);
    EXPECT_EQ(f.iid, IID_IRpcTest);
    EXPECT_EQ(f.method, 3);
    ASSERT_EQ(f.values.size(), 3u);
    EXPECT_EQ(Bytes(f.values[0].v), Bytes(array));
    // The null pointer given to AddValue above comes out as a value that is absent, which is
    // different from an empty one.
    EXPECT_EQ(f.values[1].state, ValueState::Absent);
    EXPECT_EQ(f.values[2].v.vt, VT_UNKNOWN);
    // The object is a new probe from the resolver, not the one written, so only its presence is
    // checked. The array holds no objects, hence exactly one read.
    EXPECT_NE(f.values[2].v.punkVal, nullptr);
    EXPECT_EQ(objects.reads, 1);
    VariantClear(&array);
    // The variant only borrowed this pointer, so the probe is released directly and the variant is
    // not cleared.
    probe->Release();

    std::vector<BYTE> reply;
    FrameWriter r(reply);
    r.BeginReply(77, DISP_E_EXCEPTION);
    r.AddUnchanged();
    BSTR source = SysAllocString(u"src");
    r.AddError(&IID_IRpcTest, 5, source, nullptr, nullptr);
    SysFreeString(source);
    r.Finish();
    Frame g;
    // No resolver is passed, which is fine for a frame that carries no object.
    ASSERT_TRUE(DecodeFrame(reply.data() + 4, reply.size() - 4, g, nullptr));
    EXPECT_EQ(g.hr, DISP_E_EXCEPTION);
    ASSERT_EQ(g.values.size(), 1u);
    EXPECT_EQ(g.values[0].state, ValueState::Unchanged);
    ASSERT_TRUE(g.hasError);
    EXPECT_EQ(g.error.helpContext, 5u);
    EXPECT_EQ(std::u16string(g.error.source.v.bstrVal), u"src");
    // The null texts of AddError are kept apart from empty ones, like null values.
    EXPECT_EQ(g.error.description.state, ValueState::Absent);
}

TEST(RpcFrame, MalformedBodiesAreRefused)
{
    using namespace dcs::com::rpc;
    std::vector<BYTE> good;
    {
        FrameWriter w(good);
        w.BeginRequest(1, 2, IID_IRpcTest, 0);
        VARIANT v{};
        v.vt = VT_I4;
        v.lVal = 5;
        w.AddValue(&v, nullptr);
        w.Finish();
    }
    // DecodeFrame takes the body alone, so the 4 length bytes are cut off. The variants below are
    // copies of this body with a single change each.
    std::vector<BYTE> body(good.begin() + 4, good.end());
    Frame f;
    // The unchanged body must pass first; otherwise the refusals below would prove nothing about
    // the changes.
    ASSERT_TRUE(DecodeFrame(body.data(), body.size(), f, nullptr));

    std::vector<std::vector<BYTE>> bad;
    bad.push_back({});
    bad.push_back({9});                                             // unknown type
    bad.push_back(std::vector<BYTE>(body.begin(), body.end() - 1)); // cut short
    auto extra = body;
    extra.push_back(0);
    bad.push_back(extra); // trailing byte
    auto state = body;
    // The sum is 33: type 1, call id 4, object id 8, interface id 16, method 2 and count 2. The
    // first value starts there with its state byte, and its blob length follows at 34.
    state[1 + 4 + 8 + 16 + 2 + 2] = 3; // unknown value state
    bad.push_back(state);
    auto blob = body;
    blob[1 + 4 + 8 + 16 + 2 + 2 + 1] = 0xFF; // blob longer than the frame
    bad.push_back(blob);
    auto shortBlob = body;
    shortBlob[1 + 4 + 8 + 16 + 2 + 2 + 1] = 9; // blob shorter than its value
    bad.push_back(shortBlob);
    auto count = body;
    // Offset 31 is the low byte of the count, so one value becomes 255, far more than the
    // remaining bytes can hold.
    count[1 + 4 + 8 + 16 + 2] = 0xFF; // more values than bytes
    bad.push_back(count);
    std::vector<BYTE> object;
    {
        FrameWriter w(object);
        w.BeginReply(1, S_OK);
        w.AddObjectRef({7, 9, 5, IID_IRpcTest});
        w.Finish();
    }
    bad.push_back(std::vector<BYTE>(object.begin() + 4, object.end())); // an object without a resolver
    for (std::size_t i = 0; i < bad.size(); ++i) {
        // A fresh frame for each case, so nothing decoded before a refusal carries over into the
        // next.
        Frame g;
        EXPECT_FALSE(DecodeFrame(bad[i].data(), bad[i].size(), g, nullptr)) << "case " << i;
    }
}

} // namespace
