// The interface and classes of the test in-process server (shared by the server library and
// the tests). The proxy of the interface lives in the tests: a library that may be unloaded
// registers no proxies.
#pragma once

#include "platform/com/Com.h"

struct ITestServerObject : IUnknown {
    // The id of the thread the call runs on.
    virtual HRESULT ThreadId(DWORD* id) = 0;
    // Objects of the server library alive (its DllCanUnloadNow count).
    virtual HRESULT LiveObjects(LONG* count) = 0;
    // Sets error info with the description and returns hr.
    virtual HRESULT Fail(HRESULT hr, BSTR description) = 0;

  protected:
    ~ITestServerObject() = default;
};
DCS_DECLARE_IID(ITestServerObject, "{5C3D2E1F-0A9B-4C8D-9E7F-6A5B4C3D2E10}");

// ThreadingModel "Apartment".
inline constexpr CLSID CLSID_TestApartmentObject = dcs::GuidFromLiteral("{5C3D2E1F-0A9B-4C8D-9E7F-6A5B4C3D2E11}");
// ThreadingModel "Both".
inline constexpr CLSID CLSID_TestBothObject = dcs::GuidFromLiteral("{5C3D2E1F-0A9B-4C8D-9E7F-6A5B4C3D2E12}");

#define TEST_APARTMENT_PROGID "Zarvo.ComTest.Apartment.1"
#define TEST_APARTMENT_VI_PROGID "Zarvo.ComTest.Apartment"
#define TEST_BOTH_PROGID "Zarvo.ComTest.Both.1"
