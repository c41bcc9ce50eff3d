// A test in-process server: two classes, self-registration, unloading when unused.
#include "platform/com/ComObject.h"
#include "platform/com/tests/server/TestServerItf.h"
#include "platform/win/Threads.h"

namespace
{

class TestObject final : public dcs::com::ComObject<TestObject, ITestServerObject, ISupportErrorInfo>
{
  public:
    HRESULT ThreadId(DWORD* id) override
    {
        if (!id) return E_POINTER;
        *id = GetCurrentThreadId();
        return S_OK;
    }
    HRESULT LiveObjects(LONG* count) override
    {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(dcs::com::module::LockCount());
        return S_OK;
    }
    // CreateErrorInfo yields an object for writing, while SetErrorInfo takes the IErrorInfo side
    // of it, hence the QueryInterface. If a step fails, the caller still gets hr, just without
    // error info.
    HRESULT Fail(HRESULT hr, BSTR description) override
    {
        ICreateErrorInfo* create = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&create))) {
            create->SetDescription(description);
            create->SetSource(const_cast<LPOLESTR>(u"TestServer"));
            IErrorInfo* info = nullptr;
            if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
                // COM keeps its own reference for the calling thread, so both local references can
                // be released without losing the error.
                SetErrorInfo(0, info);
                info->Release();
            }
            create->Release();
        }
        return hr;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override
    {
        // A client that follows the ISupportErrorInfo protocol asks this before it reads the error
        // info, so without S_OK the description set by Fail would go unread.
        return riid == dcs::IidOf<ITestServerObject>::value ? S_OK : S_FALSE;
    }
};

HRESULT CreateTestObject(IUnknown* outer, REFIID riid, void** ppv)
{
    return TestObject::CreateObject(outer, riid, ppv);
}

// Both entries name the same factory function and so share one implementation; they differ in
// their ids, names and threading model.
const dcs::com::ServerClass kClasses[] = {
    {CLSID_TestApartmentObject, "Zarvo COM test object (apartment)", TEST_APARTMENT_PROGID, TEST_APARTMENT_VI_PROGID,
     "Apartment", CreateTestObject},
    {CLSID_TestBothObject, "Zarvo COM test object (both)", TEST_BOTH_PROGID, nullptr, "Both", CreateTestObject},
};

} // namespace

DCS_SERVER_ENTRY_POINTS(kClasses)
