// Apartments: where calls run, marshaled arguments and results, error info, disconnection,
// the global interface table, and the end of an apartment.
#include "platform/com/tests/ComTestSupport.h"

#include <thread>

namespace
{

// The interface under which the tests store probes in the global interface table and fetch them
// again.
const IID& kProbe = dcs::IidOf<IProbe>::value;

TEST(Apartment, InitialisationModes)
{
    // The apartment is a property of the thread, so the checks need a new thread on which COM has
    // not been initialised yet.
    std::thread([] {
        // APTTYPE_CURRENT is the answer for a thread that has not entered an apartment.
        EXPECT_EQ(dcs::com::CurrentApartmentType(), APTTYPE_CURRENT);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // S_FALSE also counts as an initialisation and needs its own CoUninitialize. The refused
        // change of mode on the next line does not count, so the balance at this point is two.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_STA);
        CoUninitialize();
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK); // still once
        // The second CoUninitialize brings the count to zero and ends the STA, which is what
        // allows the other mode on the next line.
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); // a fresh start in another mode
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_MTA);
        CoUninitialize();
        CoUninitialize(); // one too many: ignored
        // With the count back at zero, even a built-in class cannot be created on this thread.
        void* pv = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, &pv),
                  CO_E_NOTINITIALIZED);
    }).join();
}

// A probe is stored in the table by the STA and fetched from outside it, which yields a proxy. The
// thread id reported by the probe then shows where the calls really run.
TEST(Apartment, StaObjectCalledFromMtaRunsOnTheStaThread)
{
    ComScope com;
    StaThread sta;
    IGlobalInterfaceTable* git = Git();
    DWORD cookie = 0;
    // The registration has to happen on the STA thread, because that makes the STA the home of the
    // object. The cookie is read right after Run returns, so the test depends on Run waiting for
    // the lambda.
    sta.Run([&] {
        IProbe* probe = NewProbe();
        EXPECT_EQ(git->RegisterInterfaceInGlobal(probe, kProbe, &cookie), S_OK);
        // The table holds a reference of its own, which keeps the probe alive after this one is
        // gone.
        probe->Release();
    });
    IProbe* proxy = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&proxy)), S_OK);
    DWORD where = 0;
    EXPECT_EQ(proxy->ThreadId(&where), S_OK);
    EXPECT_EQ(where, sta.Id());

    // From several MTA threads at once: every call still runs on the STA thread.
    std::vector<std::thread> callers;
    // Counted in an atomic and checked once after the joins: four threads make 200 calls each, so
    // 800 answers have to be right.
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int n = 0; n < 200; ++n) {
                DWORD t = 0;
                if (proxy->ThreadId(&t) != S_OK || t != sta.Id()) ++wrong;
            }
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(wrong.load(), 0);

    // The same object fetched twice has one identity.
    IProbe* again = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&again)), S_OK);
    IUnknown* id1 = nullptr;
    IUnknown* id2 = nullptr;
    // COM defines identity by the pointer returned for IID_IUnknown, so that is what gets
    // compared, not the two IProbe pointers.
    proxy->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id1));
    again->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id2));
    EXPECT_EQ(id1, id2);
    id1->Release();
    id2->Release();
    again->Release();

    // The STA itself calls its object: directly through the table, and through the proxy that
    // another thread got; neither waits for its own queue.
    sta.Run([&] {
        IProbe* direct = nullptr;
        // A failed ASSERT in here leaves the lambda and not the test, as it expands to a plain
        // return.
        ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&direct)), S_OK);
        DWORD t = 0;
        EXPECT_EQ(direct->ThreadId(&t), S_OK);
        EXPECT_EQ(t, sta.Id());
        direct->Release();
        t = 0;
        // This proxy was obtained outside the STA. If its call were queued to the STA and waited
        // for, the thread would be waiting for itself.
        EXPECT_EQ(proxy->ThreadId(&t), S_OK);
        EXPECT_EQ(t, sta.Id());
    });
    proxy->Release();
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    // Once revoked, the cookie is unknown to the table, so both fetching and revoking again give
    // E_INVALIDARG.
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&proxy)), E_INVALIDARG);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
    sta.Stop();
    // Checked after the proxies, the table entry and the STA are gone, so a probe still counted
    // here would be a leaked reference.
    EXPECT_EQ(g_liveProbes.load(), 0);
}

// Two STAs and the thread of the test give three different thread ids, so a result shows exactly
// which apartment an object was called in. Each probe is registered by its own STA and reached
// through a proxy.
TEST(Apartment, ArgumentsAndResultsCrossToTheRightApartment)
{
    ComScope com;
    StaThread a("STA a"), b("STA b");
    IGlobalInterfaceTable* git = Git();
    DWORD cookieA = 0, cookieB = 0;
    a.Run([&] {
        IProbe* p = NewProbe();
        git->RegisterInterfaceInGlobal(p, kProbe, &cookieA);
        p->Release();
    });
    b.Run([&] {
        IProbe* p = NewProbe();
        git->RegisterInterfaceInGlobal(p, kProbe, &cookieB);
        p->Release();
    });
    IProbe* pa = nullptr;
    IProbe* pb = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookieA, kProbe, reinterpret_cast<void**>(&pa)), S_OK);
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookieB, kProbe, reinterpret_cast<void**>(&pb)), S_OK);

    // In: b's object calls a's object, which runs on a (while b waits, nothing deadlocks).
    DWORD other = 0;
    // The call goes to b, where pa has to arrive as a pointer usable on that thread. AskOther then
    // calls ThreadId through it, the body runs on a, and the id travels back through b.
    EXPECT_EQ(pb->AskOther(pa, &other), S_OK);
    EXPECT_EQ(other, a.Id());
    // An MTA object handed to an STA object is called directly.
    IProbe* mine = NewProbe();
    EXPECT_EQ(pb->AskOther(mine, &other), S_OK);
    EXPECT_EQ(other, b.Id());

    // Out: a child made on b comes back as a proxy and runs on b.
    IProbe* child = nullptr;
    // The out pointer is filled on b, but what arrives here has to be usable from this apartment.
    ASSERT_EQ(pb->MakeChild(&child), S_OK);
    ASSERT_NE(child, nullptr);
    DWORD t = 0;
    EXPECT_EQ(child->ThreadId(&t), S_OK);
    EXPECT_EQ(t, b.Id());
    EXPECT_EQ(pb->MakeChild(nullptr), E_POINTER);

    // VARIANT in and out: a's proxy goes in (b calls it on a), b's new probe comes out.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    // QueryInterface adds the reference that the variant needs to own, because SwapVariant clears
    // the variant and so releases what it holds. The reference in pa is separate and stays valid.
    pa->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&v.punkVal));
    EXPECT_EQ(pb->SwapVariant(&v, &t), S_OK);
    // The id of a shows that the incoming object was asked before b replaced it.
    EXPECT_EQ(t, a.Id());
    ASSERT_EQ(v.vt, VT_UNKNOWN);
    IProbe* swapped = nullptr;
    ASSERT_EQ(v.punkVal->QueryInterface(kProbe, reinterpret_cast<void**>(&swapped)), S_OK);
    EXPECT_EQ(swapped->ThreadId(&t), S_OK);
    EXPECT_EQ(t, b.Id());
    swapped->Release();
    // Releases the reference to the new probe that came out in the variant.
    VariantClear(&v);

    // An interface without a proxy is not available across apartments.
    void* noProxy = nullptr;
    EXPECT_EQ(pa->QueryInterface(dcs::IidOf<IGlobalInterfaceTable>::value, &noProxy), E_NOINTERFACE);

    // The proxies are released and the cookies revoked while both STAs still run; only then are
    // the STAs stopped and the probes counted.
    child->Release();
    mine->Release();
    pa->Release();
    pb->Release();
    git->RevokeInterfaceFromGlobal(cookieA);
    git->RevokeInterfaceFromGlobal(cookieB);
    a.Stop();
    b.Stop();
    EXPECT_EQ(g_liveProbes.load(), 0);
}

TEST(Apartment, ErrorInfoTravelsWithTheCallAndStaysOnItsThread)
{
    ComScope com;
    // Set on one thread, not seen on another.
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    // SetDescription takes a pointer to non-const characters, hence the cast on the literal.
    create->SetDescription(const_cast<LPOLESTR>(u"mine"));
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    create->Release();
    EXPECT_EQ(SetErrorInfo(0, info), S_OK);
    // SetErrorInfo keeps its own reference for the thread, so the local one can go.
    info->Release();
    std::thread([] {
        IErrorInfo* other = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);
        EXPECT_EQ(other, nullptr);
    }).join();
    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    got->Release();
    // Reading error info moves it to the caller and empties the slot of the thread, so a second
    // read finds nothing. This also leaves the slot empty for the marshaled call that follows.
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE); // taking it cleared it

    // A failing call on an STA object: its error info comes back to the caller's thread and
    // does not stay on the STA thread.
    StaThread sta;
    IGlobalInterfaceTable* git = Git();
    DWORD cookie = 0;
    sta.Run([&] {
        IProbe* p = NewProbe();
        git->RegisterInterfaceInGlobal(p, kProbe, &cookie);
        p->Release();
    });
    IProbe* proxy = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&proxy)), S_OK);
    BSTR text = SysAllocString(u"it failed");
    // Probe::Fail sets the error info on the STA thread and returns the code it was given. The
    // same code has to arrive here unchanged.
    EXPECT_EQ(proxy->Fail(DISP_E_TYPEMISMATCH, text), DISP_E_TYPEMISMATCH);
    SysFreeString(text);
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    BSTR description = nullptr;
    got->GetDescription(&description);
    // The text has made a round trip: it went to the STA as an argument and returned inside the
    // error object.
    EXPECT_EQ(std::u16string(description ? description : u""), u"it failed");
    // GetDescription hands out a string that belongs to the caller.
    SysFreeString(description);
    got->Release();
    sta.Run([] {
        IErrorInfo* left = nullptr;
        // Without this check, error info could be copied to the caller and still remain on the
        // STA, where a later unrelated read would find it.
        EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
    });
    // ISupportErrorInfo crosses too.
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(proxy->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    // Probe answers S_OK for IProbe and S_FALSE for other interfaces, so this result shows that
    // the identifier arrived intact.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(kProbe), S_OK);
    support->Release();
    proxy->Release();
    git->RevokeInterfaceFromGlobal(cookie);
}

// A proxy can lose its object in two ways: the object is disconnected while its STA goes on
// running, or the STA ends. Both must give RPC_E_DISCONNECTED on the next call.
TEST(Apartment, DisconnectedAndEndedApartmentsFailCalls)
{
    ComScope com;
    IGlobalInterfaceTable* git = Git();
    {
        StaThread sta;
        IProbe* object = nullptr; // held by the STA
        DWORD cookie = 0;
        sta.Run([&] {
            // The reference is kept on purpose. It lets the test tell the references held by COM
            // from the one held by the STA.
            object = NewProbe();
            git->RegisterInterfaceInGlobal(object, kProbe, &cookie);
        });
        IProbe* proxy = nullptr;
        ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&proxy)), S_OK);
        DWORD t = 0;
        // A successful call first, so that the later failure is known to come from the
        // disconnection.
        EXPECT_EQ(proxy->ThreadId(&t), S_OK);
        // Called on the STA thread with the object itself, not with the proxy.
        sta.Run([&] { EXPECT_EQ(CoDisconnectObject(object, 0), S_OK); });
        EXPECT_EQ(proxy->ThreadId(&t), RPC_E_DISCONNECTED);
        EXPECT_EQ(g_liveProbes.load(), 1); // COM let go; the STA's own reference remains
        // This was the last reference, so the probe is destroyed here, on the thread that made it.
        sta.Run([&] { object->Release(); });
        EXPECT_EQ(g_liveProbes.load(), 0);
        // The proxy has lost its object but is still an object itself, and its reference has to be
        // returned.
        proxy->Release();
        git->RevokeInterfaceFromGlobal(cookie);
    }
    // An STA that ends (here without CoUninitialize) releases what COM held for it.
    StaThread sta;
    DWORD cookie = 0;
    sta.Run([&] {
        IProbe* p = NewProbe();
        git->RegisterInterfaceInGlobal(p, kProbe, &cookie);
        // Unlike in the first half, the STA keeps no reference. The probe now lives through COM
        // alone, so the end of the apartment must destroy it.
        p->Release();
    });
    IProbe* proxy = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&proxy)), S_OK);
    sta.Stop(/*keepInitialized=*/true);
    EXPECT_EQ(g_liveProbes.load(), 0);
    DWORD t = 0;
    EXPECT_EQ(proxy->ThreadId(&t), RPC_E_DISCONNECTED);
    IProbe* late = nullptr;
    // The cookie has not been revoked, so the table still knows it. The answer is therefore
    // RPC_E_DISCONNECTED and not the E_INVALIDARG that a revoked cookie gives.
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&late)), RPC_E_DISCONNECTED);
    proxy->Release();
    git->RevokeInterfaceFromGlobal(cookie);
}

// A probe that may be called from any thread. It aggregates the free-threaded marshaler and
// exposes it through QueryInterfaceExtra, so other apartments receive the plain pointer and not a
// proxy.
class AgileProbe final : public dcs::com::ComObject<AgileProbe, IProbe>
{
  public:
    // The object passes its own identity as the outer unknown, and marshaler_ receives the inner
    // unknown of the marshaler.
    HRESULT FinalConstruct() { return CoCreateFreeThreadedMarshaler(Identity(), &marshaler_); }
    ~AgileProbe() override
    {
        // The pointer is still null if creating the marshaler failed.
        if (marshaler_) marshaler_->Release();
    }
    // Forwards the request to the marshaler, which makes IMarshal available on this object. If
    // that were missing, the object would look like an ordinary STA object and would be given a
    // proxy.
    HRESULT QueryInterfaceExtra(REFIID riid, void** ppv) { return marshaler_->QueryInterface(riid, ppv); }
    HRESULT ThreadId(DWORD* id) override
    {
        *id = GetCurrentThreadId();
        return S_OK;
    }
    // The test needs ThreadId alone, so the calls that deal with other objects are not
    // implemented.
    HRESULT AskOther(IProbe*, DWORD*) override { return E_NOTIMPL; }
    HRESULT MakeChild(IProbe**) override { return E_NOTIMPL; }
    HRESULT Fail(HRESULT hr, BSTR) override { return hr; }
    HRESULT SwapVariant(VARIANT*, DWORD*) override { return E_NOTIMPL; }

  private:
    // Owned by this object from FinalConstruct until the destructor.
    IUnknown* marshaler_ = nullptr;
};

TEST(Apartment, FreeThreadedObjectsAreNotProxied)
{
    ComScope com;
    StaThread sta;
    IGlobalInterfaceTable* git = Git();
    IProbe* agile = nullptr;
    DWORD cookie = 0;
    sta.Run([&] {
        ASSERT_EQ(AgileProbe::CreateObject(nullptr, kProbe, reinterpret_cast<void**>(&agile)), S_OK);
        // The creation reference stays in agile, for the pointer comparison below and for the
        // final Release on the STA.
        git->RegisterInterfaceInGlobal(agile, kProbe, &cookie);
    });
    IProbe* got = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, kProbe, reinterpret_cast<void**>(&got)), S_OK);
    // Equal pointers prove that no proxy was put in between. The next call confirms it: although
    // the object was made on the STA, the body runs on the calling thread.
    EXPECT_EQ(got, agile);
    DWORD t = 0;
    got->ThreadId(&t);
    EXPECT_EQ(t, GetCurrentThreadId());
    got->Release();
    git->RevokeInterfaceFromGlobal(cookie);
    sta.Run([&] { agile->Release(); });
}

// A late-bound object: "Where" (1) answers its thread, "AskOther" (2) asks the object in its
// argument where it runs, "Child" (3) answers a new object made here.
class DispProbe final : public dcs::com::ComObject<DispProbe, IDispatch>
{
  public:
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // The identifier is the position in the table plus one: "AskOther" is at index 1 and gets 2,
    // the number that Invoke switches on. An unknown name gets -1 and makes the whole call fail,
    // but the remaining names are still looked up.
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        static const char16_t* known[] = {u"Where", u"AskOther", u"Child"};
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            ids[i] = -1;
            for (int k = 0; k < 3; ++k)
                if (std::u16string(names[i]) == known[k]) ids[i] = k + 1;
            if (ids[i] == -1) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if (!result) return E_POINTER;
        // VariantInit overwrites without releasing, so the caller must pass a variant that owns
        // nothing.
        VariantInit(result);
        switch (id) {
        case 1:
            result->vt = VT_I4;
            result->lVal = static_cast<LONG>(GetCurrentThreadId());
            return S_OK;
        case 2: {
            // Requires exactly one argument, and it must hold an IDispatch pointer. Other variant
            // types are refused, not converted.
            if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            // The nested call uses member 1 of the other object and the same result variant, so
            // the thread id that the caller finds there was written by the other object.
            return params->rgvarg[0].pdispVal->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, result, nullptr, nullptr);
        }
        case 3:
            result->vt = VT_DISPATCH;
            // The new object's reference goes straight into the result, and the caller gives it up
            // by clearing the variant.
            return DispProbe::CreateObject(nullptr, IID_IDispatch, reinterpret_cast<void**>(&result->pdispVal));
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }
};

// The same crossing as for IProbe, but through IDispatch, where objects travel inside DISPPARAMS
// and the result variant and not as typed parameters.
TEST(Apartment, LateBoundCallsCarryObjectsInArgumentsAndResults)
{
    ComScope com;
    StaThread a("STA a"), b("STA b");
    IGlobalInterfaceTable* git = Git();
    DWORD cookies[2] = {};
    StaThread* stas[2] = {&a, &b};
    // Index 0 belongs to a and index 1 to b, in stas as well as in cookies.
    for (int i = 0; i < 2; ++i)
        stas[i]->Run([&, i] {
            IDispatch* d = nullptr;
            DispProbe::CreateObject(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d));
            git->RegisterInterfaceInGlobal(d, IID_IDispatch, &cookies[i]);
            d->Release();
        });
    IDispatch* pa = nullptr;
    IDispatch* pb = nullptr;
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookies[0], IID_IDispatch, reinterpret_cast<void**>(&pa)), S_OK);
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookies[1], IID_IDispatch, reinterpret_cast<void**>(&pb)), S_OK);

    LPOLESTR name = const_cast<LPOLESTR>(u"AskOther");
    DISPID id = 0;
    ASSERT_EQ(pb->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    // The lookup itself crosses to b, and the number comes back through the output array.
    EXPECT_EQ(id, 2);

    // b is asked to ask a: the argument reaches b as a pointer b can call, and runs on a.
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    // The variant borrows pa without adding a reference. For that reason arg is not cleared at the
    // end; pa is released once, on its own.
    arg.pdispVal = pa;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(pb->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(static_cast<DWORD>(result.lVal), a.Id());
    EXPECT_EQ(arg.pdispVal, pa); // the caller's argument is left as it was

    // A new object in the result comes back as a proxy that runs on b.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The variant can be reused without clearing, because it holds a plain integer from the
    // previous call.
    ASSERT_EQ(pb->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    VARIANT where;
    VariantInit(&where);
    ASSERT_EQ(result.pdispVal->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &where, nullptr, nullptr), S_OK);
    EXPECT_EQ(static_cast<DWORD>(where.lVal), b.Id());
    // Releases the proxy to the new object while b is still running.
    VariantClear(&result);
    // Member 9 matches no case in DispProbe::Invoke, so the default branch answers, and its error
    // code has to cross unchanged.
    EXPECT_EQ(pb->Invoke(9, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);

    pa->Release();
    pb->Release();
    git->RevokeInterfaceFromGlobal(cookies[0]);
    git->RevokeInterfaceFromGlobal(cookies[1]);
}

// Checks that a null pointer is reported as E_POINTER by the COM functions, the table and the
// object base alike.
TEST(Apartment, NullPointersGiveEPointer)
{
    ComScope com;
    IGlobalInterfaceTable* git = Git();
    IProbe* probe = NewProbe();
    DWORD cookie = 0;
    CLSID clsid{};
    LPOLESTR text = nullptr;
    void* pv = nullptr;
    // The calls run while the array is being initialised, in the order of the list, and the loop
    // below compares the stored results. The fetch from the table uses cookie 1 without
    // registering it: the null output pointer has to decide the answer.
    const struct {
        const char* call;
        HRESULT hr;
    } cases[] = {
        {"CoCreateInstance",
         CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr)},
        {"CoGetClassObject",
         CoGetClassObject(CLSID_StdGlobalInterfaceTable, CLSCTX_ALL, nullptr, IID_IUnknown, nullptr)},
        {"CLSIDFromProgID name", CLSIDFromProgID(nullptr, &clsid)},
        {"CLSIDFromProgID out", CLSIDFromProgID(u"Zarvo.Nothing", nullptr)},
        {"CLSIDFromString", CLSIDFromString(nullptr, &clsid)},
        {"ProgIDFromCLSID", ProgIDFromCLSID(CLSID_StdGlobalInterfaceTable, nullptr)},
        {"StringFromCLSID", StringFromCLSID(CLSID_StdGlobalInterfaceTable, nullptr)},
        {"IIDFromString", IIDFromString(nullptr, &clsid)},
        {"CoRegisterClassObject object", CoRegisterClassObject(clsid, nullptr, CLSCTX_INPROC_SERVER, 0, &cookie)},
        {"CoRegisterClassObject cookie", CoRegisterClassObject(clsid, probe, CLSCTX_INPROC_SERVER, 0, nullptr)},
        {"CoDisconnectObject", CoDisconnectObject(nullptr, 0)},
        {"CoCreateFreeThreadedMarshaler", CoCreateFreeThreadedMarshaler(nullptr, nullptr)},
        {"CoGetApartmentType", CoGetApartmentType(nullptr, nullptr)},
        {"OleRun", OleRun(nullptr)},
        {"RegisterActiveObject", RegisterActiveObject(nullptr, clsid, 0, &cookie)},
        {"GetActiveObject", GetActiveObject(clsid, nullptr, nullptr)},
        {"Register in GIT object", git->RegisterInterfaceInGlobal(nullptr, kProbe, &cookie)},
        {"Register in GIT cookie", git->RegisterInterfaceInGlobal(probe, kProbe, nullptr)},
        {"Get from GIT", git->GetInterfaceFromGlobal(1, kProbe, nullptr)},
        {"QueryInterface", probe->QueryInterface(kProbe, nullptr)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.hr, E_POINTER) << c.call;
    (void)text;
    (void)pv;
    probe->Release();
}

} // namespace
