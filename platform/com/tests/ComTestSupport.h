// Helpers of the COM tests: a thread running a single-threaded apartment, a test interface
// with its proxy, and a test object that records where it is called.
#pragma once

#include "platform/com/ComObject.h"
#include "platform/com/Proxy.h"
#include "platform/com/tests/server/TestServerItf.h"
#include "platform/testkit/ComTestKit.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"
#include "platform/win/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

// An interface whose calls report where they run, call other objects and hand out objects.
struct IProbe : IUnknown {
    // Answers the id of the thread that runs the method body. The tests compare it with a known
    // thread id to tell a direct call from one carried to another apartment.
    virtual HRESULT ThreadId(DWORD* id) = 0;
    // Calls other->ThreadId and returns what it answered.
    virtual HRESULT AskOther(IProbe* other, DWORD* otherThread) = 0;
    // A new probe made on the object's thread.
    virtual HRESULT MakeChild(IProbe** child) = 0;
    // Sets error info (description) and fails with hr.
    virtual HRESULT Fail(HRESULT hr, BSTR description) = 0;
    // The variant: an object in it is asked for its thread (returned in *thread); then the
    // variant is replaced by a new probe made here.
    virtual HRESULT SwapVariant(VARIANT* value, DWORD* thread) = 0;

  protected:
    // Protected and not virtual: code holding an IProbe pointer cannot delete the object and has
    // to go through Release.
    ~IProbe() = default;
};
DCS_DECLARE_IID(IProbe, "{A1B2C3D4-E5F6-4718-293A-4B5C6D7E8F90}");
// The position in this list is the index that ProbeProxy hands to Call: ThreadId is 0, AskOther 1
// and SwapVariant 4. Reordering or inserting a method means changing both places together.
DCS_INTERFACE_METHODS(IProbe, &IProbe::ThreadId, &IProbe::AskOther, &IProbe::MakeChild, &IProbe::Fail,
                      &IProbe::SwapVariant);

// Stands for a probe that lives in another apartment. The methods hold no logic of their own; they
// pass their arguments to Call with the index of the method.
class ProbeProxy final : public dcs::com::InterfaceProxy<IProbe>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT ThreadId(DWORD* id) override { return Call<0>(id); }
    HRESULT AskOther(IProbe* other, DWORD* otherThread) override { return Call<1>(other, otherThread); }
    HRESULT MakeChild(IProbe** child) override { return Call<2>(child); }
    HRESULT Fail(HRESULT hr, BSTR description) override { return Call<3>(hr, description); }
    HRESULT SwapVariant(VARIANT* value, DWORD* thread) override { return Call<4>(value, thread); }
};
DCS_REGISTER_PROXY(IProbe, ProbeProxy);

// As with IProbe, the order here has to agree with the Call indexes in TestServerObjectProxy, so
// Fail is 2.
DCS_INTERFACE_METHODS(ITestServerObject, &ITestServerObject::ThreadId, &ITestServerObject::LiveObjects,
                      &ITestServerObject::Fail);
class TestServerObjectProxy final : public dcs::com::InterfaceProxy<ITestServerObject>
{
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT ThreadId(DWORD* id) override { return Call<0>(id); }
    HRESULT LiveObjects(LONG* count) override { return Call<1>(count); }
    HRESULT Fail(HRESULT hr, BSTR description) override { return Call<2>(hr, description); }
};
DCS_REGISTER_PROXY(ITestServerObject, TestServerObjectProxy);

// Atomic because probes are created and destroyed on several threads. A test that expects zero at
// its end thereby checks that neither it nor the COM tables still hold a probe.
inline std::atomic<int> g_liveProbes{0};

class Probe final : public dcs::com::ComObject<Probe, IProbe, ISupportErrorInfo>
{
  public:
    Probe() { ++g_liveProbes; }
    ~Probe() override { --g_liveProbes; }

    HRESULT ThreadId(DWORD* id) override
    {
        if (!id) return E_POINTER;
        *id = GetCurrentThreadId();
        return S_OK;
    }
    HRESULT AskOther(IProbe* other, DWORD* otherThread) override
    {
        if (!other || !otherThread) return E_POINTER;
        return other->ThreadId(otherThread);
    }
    // The child is made on whatever thread runs this body. Called through a proxy, that is the
    // thread of the parent object, so the child belongs to the parent's apartment.
    HRESULT MakeChild(IProbe** child) override
    {
        return Probe::CreateObject(nullptr, dcs::IidOf<IProbe>::value, reinterpret_cast<void**>(child));
    }
    HRESULT Fail(HRESULT hr, BSTR description) override
    {
        ICreateErrorInfo* create = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&create))) {
            create->SetDescription(description);
            IErrorInfo* info = nullptr;
            create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
            // The error object is stored for the current thread, which holds its own reference to
            // it; both local references are therefore released below.
            SetErrorInfo(0, info);
            info->Release();
            create->Release();
        }
        return hr;
    }
    // The order matters: the incoming object is asked for its thread while the variant still holds
    // it, then the variant is cleared, then the new probe goes in. If MakeChild fails, the variant
    // is left empty.
    HRESULT SwapVariant(VARIANT* value, DWORD* thread) override
    {
        if (!value || !thread) return E_POINTER;
        *thread = 0;
        if (value->vt == VT_UNKNOWN && value->punkVal) {
            IProbe* p = nullptr;
            if (SUCCEEDED(value->punkVal->QueryInterface(dcs::IidOf<IProbe>::value, reinterpret_cast<void**>(&p)))) {
                p->ThreadId(thread);
                // Balances the QueryInterface above; the variant's own reference is given up
                // separately by VariantClear.
                p->Release();
            }
        }
        VariantClear(value);
        IProbe* fresh = nullptr;
        const HRESULT hr = MakeChild(&fresh);
        if (FAILED(hr)) return hr;
        value->vt = VT_UNKNOWN;
        // The reference from MakeChild passes to the variant, so fresh is not released here.
        // Whoever clears the variant releases the probe.
        value->punkVal = fresh;
        return S_OK;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override
    {
        return riid == dcs::IidOf<IProbe>::value ? S_OK : S_FALSE;
    }
};

// Returns a probe with one reference that the caller must release. It belongs to the apartment of
// the calling thread, so tests call this inside StaThread::Run to place a probe in an STA.
inline IProbe* NewProbe()
{
    IProbe* p = nullptr;
    Probe::CreateObject(nullptr, dcs::IidOf<IProbe>::value, reinterpret_cast<void**>(&p));
    return p;
}

using dcs::testkit::ComScope;
using dcs::testkit::StaThread;

// The calling thread must already have initialised COM, since the table is obtained through
// CoCreateInstance. A failure is recorded in the test, but the function still returns.
inline IGlobalInterfaceTable* Git()
{
    IGlobalInterfaceTable* git = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                               reinterpret_cast<void**>(&git)),
              S_OK);
    return git;
}
