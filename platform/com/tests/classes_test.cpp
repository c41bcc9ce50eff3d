// Classes: an in-process server library (registration, creation by ProgID, threading models,
// unloading), class objects registered at run time, built-in classes, names of classes, the
// running object table.
#include "platform/com/tests/ComTestSupport.h"
#include "platform/testkit/TestKit.h"
#include "platform/win/Registry.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <thread>

DCS_TESTKIT_FRESH_REGISTRY()

namespace
{

using ServerFn = HRESULT (*)();

// Calls an entry point of the test server library, loading it for the call only.
HRESULT CallServer(const char* entry)
{
    // RTLD_NOW resolves the symbols at once, so a missing one shows up here and not in the middle
    // of a call. RTLD_LOCAL keeps the library's symbols out of the lookup of other libraries.
    void* h = dlopen(DCS_TEST_SERVER, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        ADD_FAILURE() << dlerror();
        return E_FAIL;
    }
    auto fn = reinterpret_cast<ServerFn>(dlsym(h, entry));
    // A missing entry point becomes E_FAIL, and the library is still closed on the way out.
    const HRESULT hr = fn ? fn() : E_FAIL;
    // Dropping the handle matters to the tests: they check afterwards whether COM itself has
    // loaded or unloaded the library.
    dlclose(h);
    return hr;
}

bool ServerLoaded()
{
    // RTLD_NOLOAD does not load anything; it yields a handle if the library is already in the
    // process. That handle counts as a reference, so it is closed again, or the check itself would
    // keep the library loaded.
    void* h = dlopen(DCS_TEST_SERVER, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

// Widens character by character without decoding, which is enough for ASCII text such as ProgIDs.
std::u16string Wide(const char* s)
{
    std::u16string w;
    while (*s)
        w.push_back(static_cast<char16_t>(*s++));
    return w;
}

// The interface requested from the classes of the test server.
const IID& kServerItf = dcs::IidOf<ITestServerObject>::value;

// Follows one class through its whole life: registration, lookup by name, creation, unloading of
// the library and removal. The steps build on each other, so their order has to stay.
TEST(Classes, InprocServerRegisteredCreatedByProgIdAndUnloaded)
{
    ComScope com(COINIT_APARTMENTTHREADED);
    ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
    // The library is gone after registration. If it is loaded later, the creation of an object
    // caused it.
    ASSERT_FALSE(ServerLoaded());

    // The keys, as a registry reader sees them.
    const std::string clsidText = GuidToString(CLSID_TestApartmentObject);
    std::string value;
    ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText + "\\InprocServer32", "", value));
    // The registered path had its symbolic links resolved, so it is compared with the canonical
    // form of the test path.
    EXPECT_EQ(std::filesystem::path(value), std::filesystem::canonical(DCS_TEST_SERVER));
    ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, "CLSID\\" + clsidText + "\\InprocServer32", "ThreadingModel", value));
    EXPECT_EQ(value, "Apartment");
    ASSERT_TRUE(RegReadString(HKEY_CLASSES_ROOT, TEST_APARTMENT_VI_PROGID "\\CurVer", "", value));
    // CurVer exists because this class has both a versioned and a version-independent name.
    EXPECT_EQ(value, TEST_APARTMENT_PROGID);

    // Names: the versioned ProgID, the version-independent one, and back.
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(Wide(TEST_APARTMENT_PROGID).c_str(), &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestApartmentObject);
    // Reset so that the second lookup cannot pass on the result of the first.
    clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(Wide(TEST_APARTMENT_VI_PROGID).c_str(), &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestApartmentObject);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_TestBothObject, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), Wide(TEST_BOTH_PROGID));
    // The string was allocated for the caller with the COM task allocator.
    CoTaskMemFree(progId);

    // Created by ProgID in an STA: an apartment-model object lives on the creating thread.
    _com_ptr_t<ITestServerObject> object;
    // Going by name exercises the full path: ProgID to class identifier, then to the library path,
    // then loading the library and creating the object.
    ASSERT_EQ(object.CreateInstance(TEST_APARTMENT_PROGID), S_OK);
    DWORD where = 0;
    EXPECT_EQ(object->ThreadId(&where), S_OK);
    EXPECT_EQ(where, GetCurrentThreadId());
    EXPECT_TRUE(ServerLoaded());

    // While an object lives the library stays; when none is left it goes.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ServerLoaded());
    LONG live = 0;
    object->LiveObjects(&live);
    // The library's own count agrees: one object is alive.
    EXPECT_EQ(live, 1);
    object.Release();
    // Releasing the last object makes the library unused, and this call is what then unloads it.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded());

    // Unregistered, the class is unknown again.
    EXPECT_EQ(CallServer("DllUnregisterServer"), S_OK);
    void* pv = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestApartmentObject, nullptr, CLSCTX_INPROC_SERVER, kServerItf, &pv),
              REGDB_E_CLASSNOTREG);
    // The ProgID key is gone too, because its CLSID subkey still named this class when it was
    // unregistered.
    EXPECT_EQ(CLSIDFromProgID(Wide(TEST_APARTMENT_PROGID).c_str(), &clsid), CO_E_CLASSSTRING);
}

// Creates an "Apartment" class and a "Both" class from the same MTA thread, so the difference in
// where they live comes from the registered threading model.
TEST(Classes, ThreadingModelDecidesWhereObjectsLive)
{
    ASSERT_EQ(CallServer("DllRegisterServer"), S_OK);
    // A separate thread enters the MTA and leaves it again, without touching the apartment state
    // of the thread that runs the test.
    std::thread([] {
        ComScope com(COINIT_MULTITHREADED);
        // An apartment-model class asked for from the MTA lives in COM's host STA.
        ITestServerObject* apartmentObject = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestApartmentObject, nullptr, CLSCTX_INPROC_SERVER, kServerItf,
                                   reinterpret_cast<void**>(&apartmentObject)),
                  S_OK);
        DWORD where = 0;
        EXPECT_EQ(apartmentObject->ThreadId(&where), S_OK);
        // The object does not run on the calling thread, so apartmentObject has to be a proxy. The
        // thread name then shows which STA was chosen.
        EXPECT_NE(where, GetCurrentThreadId());
        EXPECT_EQ(dcs::win::GetThreadName(where), "COM host STA");
        // Its error info reaches the caller.
        BSTR text = SysAllocString(u"from the host");
        EXPECT_EQ(apartmentObject->Fail(E_ACCESSDENIED, text), E_ACCESSDENIED);
        SysFreeString(text);
        IErrorInfo* info = nullptr;
        ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
        BSTR source = nullptr;
        info->GetSource(&source);
        // The source text names the server, which shows that this is the error object the server
        // filled in on the host STA.
        EXPECT_EQ(std::u16string(source), u"TestServer");
        SysFreeString(source);
        info->Release();
        // A "Both" class lives where it is created.
        ITestServerObject* bothObject = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestBothObject, nullptr, CLSCTX_INPROC_SERVER, kServerItf,
                                   reinterpret_cast<void**>(&bothObject)),
                  S_OK);
        EXPECT_EQ(bothObject->ThreadId(&where), S_OK);
        // No other thread is involved: the object was made in the caller's apartment and is called
        // directly.
        EXPECT_EQ(where, GetCurrentThreadId());
        bothObject->Release();
        apartmentObject->Release();
        // Both objects must be released before this, or the library would still be in use and stay
        // loaded.
        CoFreeUnusedLibraries();
        EXPECT_FALSE(ServerLoaded());
    }).join();
    EXPECT_EQ(CallServer("DllUnregisterServer"), S_OK);
}

// Covers lookups that must fail, and the exact code for each: an unregistered class, a missing
// library, and names or identifiers that cannot be used.
TEST(Classes, UnknownAndMalformedNames)
{
    ComScope com;
    const CLSID unknown = dcs::GuidFromLiteral("{0BADC0DE-0000-4000-8000-000000000001}");
    void* pv = nullptr;
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, &pv), REGDB_E_CLASSNOTREG);
    // A failed creation must leave the output pointer null.
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(CoGetClassObject(unknown, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &pv), REGDB_E_CLASSNOTREG);
    LPOLESTR progId = nullptr;
    EXPECT_EQ(ProgIDFromCLSID(unknown, &progId), REGDB_E_CLASSNOTREG);

    // A registered class whose library does not exist.
    ASSERT_TRUE(RegWriteString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(unknown) + "\\InprocServer32", "",
                               "/nonexistent/libmissing.so"));
    // The class is found this time and loading its library fails, so the error is a different one
    // from REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &pv),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    // Removes the key again, so the identifier is unregistered once more.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + GuidToString(unknown)).c_str());

    CLSID clsid{};
    // Two of the names contain a path separator. They must get the same answer as a name that is
    // simply not registered, and not lead to some other key.
    const char16_t* badNames[] = {u"", u"No.Such.Class", u"..\\CLSID", u"a/b"};
    for (const char16_t* name : badNames)
        EXPECT_EQ(CLSIDFromProgID(name, &clsid), CO_E_CLASSSTRING);

    // Text forms of class identifiers.
    struct Case {
        const char16_t* text;
        HRESULT hr;
        CLSID expect;
    } strings[] = {
        {u"{00000323-0000-0000-C000-000000000046}", S_OK, CLSID_StdGlobalInterfaceTable},
        {u"{00000323-0000-0000-C000-00000000004}", CO_E_CLASSSTRING, GUID_NULL},
        {u"{00000323-0000-0000-C000-0000000000ZZ}", CO_E_CLASSSTRING, GUID_NULL},
        {u"Not.A.Class", CO_E_CLASSSTRING, GUID_NULL},
    };
    for (const Case& c : strings) {
        // Filled with another value first, so the comparison proves that a failed conversion
        // really sets the output to GUID_NULL.
        clsid = unknown;
        EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.hr);
        EXPECT_EQ(clsid, c.expect);
    }
    // The text form has 38 characters: 32 digits, 4 hyphens and 2 braces. With the terminating
    // null that makes 39, which is also the length returned. A buffer of 38 is too short and gives
    // 0.
    OLECHAR buf[39];
    EXPECT_EQ(StringFromGUID2(CLSID_StdGlobalInterfaceTable, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), u"{00000323-0000-0000-C000-000000000046}");
    EXPECT_EQ(StringFromGUID2(CLSID_StdGlobalInterfaceTable, buf, 38), 0);
    LPOLESTR s = nullptr;
    ASSERT_EQ(StringFromCLSID(unknown, &s), S_OK);
    IID back{};
    EXPECT_EQ(IIDFromString(s, &back), S_OK);
    // Converting to text and back must give the same identifier.
    EXPECT_EQ(back, unknown);
    CoTaskMemFree(s);
    // The same kind of bad text gives E_INVALIDARG here, whereas CLSIDFromString reports
    // CO_E_CLASSSTRING.
    EXPECT_EQ(IIDFromString(u"garbage", &back), E_INVALIDARG);
}

// A class object that makes probes. It passes the outer object on, so Probe itself decides about
// aggregation, and the probe is made on the thread that runs CreateInstance.
class ProbeFactory final : public dcs::com::ComObject<ProbeFactory, IClassFactory>
{
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        return Probe::CreateObject(outer, riid, ppv);
    }
    // Locking has no effect, since this factory is part of the test program and no library has to
    // be kept loaded for it.
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// Registers the same factory under different contexts and flags and checks when a request finds
// it.
TEST(Classes, RegisteredClassObjects)
{
    ComScope com;
    const CLSID clsid = dcs::GuidFromLiteral("{0BADC0DE-0000-4000-8000-000000000002}");
    IClassFactory* factory = nullptr;
    ProbeFactory::CreateObject(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    struct Case {
        DWORD context, flags;
        DWORD askContext;
        bool found;
    } cases[] = {
        {CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_LOCAL_SERVER, true},
        {CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_ALL, true},
        {CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_INPROC_SERVER, false},
        {CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_INPROC_SERVER, true},
        {CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, CLSCTX_LOCAL_SERVER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "context " << c.context << " flags " << c.flags << " asked "
                                        << c.askContext);
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(clsid, factory, c.context, c.flags, &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        // Asked twice because a multiple-use class object must still be there after it has served
        // once.
        for (int twice = 0; twice < 2; ++twice) {
            IProbe* p = nullptr;
            const HRESULT hr =
                CoCreateInstance(clsid, nullptr, c.askContext, dcs::IidOf<IProbe>::value, reinterpret_cast<void**>(&p));
            EXPECT_EQ(hr, c.found ? S_OK : REGDB_E_CLASSNOTREG);
            if (p) p->Release();
        }
        // Revoked within the loop: the cases share one class identifier, so a leftover
        // registration could answer for the next case.
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
        EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    }
    // Suspended until resumed; a single-use class object serves once.
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    void* pv = nullptr;
    // A request made while the class object is suspended fails and does not use up its single use,
    // as the successful request below shows.
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &pv), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &pv), S_OK);
    static_cast<IUnknown*>(pv)->Release();
    // The one permitted use was spent on the previous request, so the class now looks
    // unregistered.
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &pv), REGDB_E_CLASSNOTREG);
    CoRevokeClassObject(cookie);
    factory->Release();
    EXPECT_EQ(g_liveProbes.load(), 0);
}

// The factory belongs to an STA and the request comes from another apartment. CreateInstance runs
// on the STA thread, so the new probe lives there too.
TEST(Classes, ClassObjectOfAnStaServesOtherApartmentsThroughItsThread)
{
    ComScope com;
    const CLSID clsid = dcs::GuidFromLiteral("{0BADC0DE-0000-4000-8000-000000000003}");
    StaThread sta;
    DWORD cookie = 0;
    sta.Run([&] {
        IClassFactory* factory = nullptr;
        ProbeFactory::CreateObject(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
        // The registration holds its own reference to the factory.
        factory->Release();
    });
    IProbe* p = nullptr;
    ASSERT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IProbe>::value, reinterpret_cast<void**>(&p)),
        S_OK);
    DWORD where = 0;
    EXPECT_EQ(p->ThreadId(&where), S_OK);
    EXPECT_EQ(where, sta.Id());
    p->Release();
    // The apartment ends: its class objects go with it.
    sta.Stop();
    EXPECT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, dcs::IidOf<IProbe>::value, reinterpret_cast<void**>(&p)),
        REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
}

// Gives Probe::CreateObject the form of a plain function, as RegisterBuiltinClass expects.
HRESULT CreateProbe(IUnknown* outer, REFIID riid, void** ppv)
{
    return Probe::CreateObject(outer, riid, ppv);
}

TEST(Classes, BuiltinClassesAndRunningObjects)
{
    ComScope com;
    const CLSID clsid = dcs::GuidFromLiteral("{0BADC0DE-0000-4000-8000-000000000004}");
    // The test writes no registry keys for this class. The last argument is the ProgID under which
    // it is found below.
    dcs::com::RegisterBuiltinClass(clsid, CreateProbe, dcs::com::ThreadingModel::Both, "Zarvo.Test.Probe");
    CLSID found{};
    EXPECT_EQ(CLSIDFromProgID(u"Zarvo.Test.Probe", &found), S_OK);
    EXPECT_EQ(found, clsid);
    _com_ptr_t<IProbe> probe;
    ASSERT_EQ(probe.CreateInstance(u"Zarvo.Test.Probe"), S_OK);

    DWORD reg = 0;
    IUnknown* running = nullptr;
    // Nothing is registered as running yet, although an object of the class already exists:
    // creating an object does not announce it.
    EXPECT_EQ(GetActiveObject(clsid, nullptr, &running), MK_E_UNAVAILABLE);
    // A strong registration holds a reference to the object until it is revoked.
    ASSERT_EQ(RegisterActiveObject(probe, clsid, ACTIVEOBJECT_STRONG, &reg), S_OK);
    ASSERT_EQ(GetActiveObject(clsid, nullptr, &running), S_OK);
    IUnknown* identity = nullptr;
    // Compared through IID_IUnknown, because only that pointer is guaranteed to be the same for
    // one object.
    probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    EXPECT_EQ(running, identity);
    identity->Release();
    running->Release();
    EXPECT_EQ(RevokeActiveObject(reg, nullptr), S_OK);
    EXPECT_EQ(RevokeActiveObject(reg, nullptr), E_INVALIDARG);
    EXPECT_EQ(GetActiveObject(clsid, nullptr, &running), MK_E_UNAVAILABLE);
    // Probe does not offer IRunnableObject, and OleRun treats such an object as already running.
    EXPECT_EQ(OleRun(probe), S_OK);
    probe.Release();
    // Undoes the registration at the start of the test, so the class cannot be created any more.
    dcs::com::UnregisterBuiltinClass(clsid);
    void* pv = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &pv), REGDB_E_CLASSNOTREG);
}

TEST(Classes, ObjectBaseAnswersItsInterfacesAndCountsTheModule)
{
    // The checks are relative to this starting value, so objects that were alive before do not
    // disturb them.
    const long before = dcs::com::module::LockCount();
    IProbe* p = NewProbe();
    EXPECT_EQ(dcs::com::module::LockCount(), before + 1);
    void* pv = nullptr;
    struct Case {
        IID iid;
        HRESULT hr;
    } cases[] = {{IID_IUnknown, S_OK},
                 {dcs::IidOf<IProbe>::value, S_OK},
                 {IID_ISupportErrorInfo, S_OK},
                 {IID_IDispatch, E_NOINTERFACE},
                 {IID_IClassFactory, E_NOINTERFACE}};
    for (const Case& c : cases) {
        EXPECT_EQ(p->QueryInterface(c.iid, &pv), c.hr);
        if (pv) static_cast<IUnknown*>(pv)->Release();
        // Cleared so that the next round does not release the pointer of this one.
        pv = nullptr;
    }
    // Probe does not set the aggregation option, so an outer object is refused, even for
    // IID_IUnknown.
    EXPECT_EQ(Probe::CreateObject(p /* as an outer object */, IID_IUnknown, &pv), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(pv, nullptr);
    // The creation reference is the first, so the count goes to 2 here, then to 1 and 0. At 0 the
    // object is destroyed and the module count drops back.
    EXPECT_EQ(p->AddRef(), 2u);
    EXPECT_EQ(p->Release(), 1u);
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(dcs::com::module::LockCount(), before);
}

} // namespace

namespace
{

// A class with both options of the object base.
class AgileAggregatable final : public dcs::com::ComObject<AgileAggregatable, ISupportErrorInfo>
{
  public:
    // Read by the object base: one flag permits an outer object, the other adds the free-threaded
    // marshaler without the manual work that AgileProbe does.
    static constexpr unsigned kComOptions = dcs::com::kAggregatable | dcs::com::kFreeThreadedMarshaler;
    HRESULT InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }
};

// An outer object that aggregates one inner object and counts its own references.
struct Outer final : IUnknown {
    // The inner object's own unknown, filled in by CreateObject. It must be set before a request
    // for another interface arrives, because QueryInterface forwards to it.
    IUnknown* inner = nullptr;
    // Starts at 1 for the variable on the stack, so one interface handed out makes 2.
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // The outer object answers for IUnknown itself. Forwarding this request would give callers
        // the identity of the inner object.
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++refs; }
    // Does not delete at zero, because the object lives on the stack of the test.
    ULONG Release() override { return --refs; }
};

// Exercises the same class first without and then with an outer object, and checks identity and
// reference counts in both cases.
TEST(Classes, ObjectBaseOptionsAggregationAndFreeThreadedMarshaler)
{
    const long before = dcs::com::module::LockCount();
    // Alone: its own identity, and the marshaler (a class without the option has none).
    ISupportErrorInfo* alone = nullptr;
    ASSERT_EQ(AgileAggregatable::CreateObject(nullptr, IID_ISupportErrorInfo, reinterpret_cast<void**>(&alone)), S_OK);
    IUnknown* marshal = nullptr;
    ASSERT_EQ(alone->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
    IUnknown* identity = nullptr;
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // The marshaler reports the object's identity and not one of its own.
    EXPECT_EQ(identity, static_cast<IUnknown*>(alone));
    identity->Release();
    marshal->Release();
    // Reaching 0 also shows that the object and its marshaler do not keep each other alive.
    EXPECT_EQ(alone->Release(), 0u);
    IProbe* probe = NewProbe();
    EXPECT_EQ(probe->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), E_NOINTERFACE);
    probe->Release();

    // Aggregated: only asked for IID_IUnknown, which is the inner unknown; every interface
    // then answers with the outer object's identity and counts on the outer object.
    Outer outer;
    void* pv = nullptr;
    // With an outer object, a request for another interface is refused: the outer object has to
    // receive the inner unknown first, or it could not control the inner object's lifetime.
    EXPECT_EQ(AgileAggregatable::CreateObject(&outer, IID_ISupportErrorInfo, &pv), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(pv, nullptr);
    ASSERT_EQ(AgileAggregatable::CreateObject(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    ISupportErrorInfo* sei = nullptr;
    // The request goes from the outer object to the inner one. The pointer that comes back counts
    // on the outer object, which raises refs from 1 to 2.
    ASSERT_EQ(outer.QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
    EXPECT_EQ(outer.refs, 2u);
    ASSERT_EQ(sei->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    ASSERT_EQ(sei->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)), S_OK);
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer)); // the marshaler is aggregated by the outer too
    identity->Release();
    marshal->Release();
    sei->Release();
    // The identity, marshaler and interface pointers were counted on the outer object, and their
    // releases bring it back to the starting 1.
    EXPECT_EQ(outer.refs, 1u);
    // The inner unknown has a count of its own. Releasing it destroys the inner object, which the
    // module count confirms.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(dcs::com::module::LockCount(), before);
}

} // namespace
