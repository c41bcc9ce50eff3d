// Shared by the fuzz targets of the HMI change reports: a kernel in this process whose variables
// (single values of several types, a text and an array) are checked in at the link under test,
// and one report made from the input (the first 4 bytes the record count the kernel claims, the
// rest the byte array of records).
#pragma once

#include "collection/core/EventList.h"
#include "collection/core/Ini.h"
#include "foundation/BasicError.h"
#include "platform/com/Com.h"
#include "platform/hmi/Runtime.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace visi_fuzz
{

inline std::shared_ptr<dcs::hmi::Runtime>& KernelRuntime()
{
    static std::shared_ptr<dcs::hmi::Runtime> runtime;
    return runtime;
}

inline HRESULT CreateFuzzKernel(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer) return CLASS_E_NOAGGREGATION;
    return dcs::hmi::CreateKernel(KernelRuntime(), riid, ppv);
}

// Registers the kernel as clsid, creates the link of type Link on it and connects it; waitReady
// (if any) runs after Connect; then the variables A to E are checked in.
template <class Link> Link* StartLink(const CLSID& clsid, void (*waitReady)() = nullptr)
{
    CBasicError().InitTexts();
    CBasicError::GetModuleInfo().nMaxLenOfErrorList = 20;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    KernelRuntime() = std::make_shared<dcs::hmi::Runtime>();
    KernelRuntime()->Load({{"A", VW_TYPE_INT32, 1, {}, {}},
                           {"B", VW_TYPE_FLOAT, 1, {}, {}},
                           {"C", VW_TYPE_BIT, 1, {}, {}},
                           {"D", VW_TYPE_TEXT, 1, {}, {}},
                           {"E", VW_TYPE_UINT16_B, 8, {1, 2, 3}, {}}});
    dcs::com::RegisterBuiltinClass(clsid, &CreateFuzzKernel, dcs::com::ThreadingModel::Both);
    Link::SetTestKernelClass(clsid);
    (new CIni)->m_nTestClient = 1;
    new CEventList;
    Link* link = nullptr;
    Link::Create(&link);
    link->Connect();
    if (waitReady) waitReady();
    for (const char* name : {"A", "B", "C", "D", "E"}) {
        long idx = 0;
        link->CheckinVarName(&idx, name, 1);
    }
    return link;
}

// One change report made from the input, given to the link; the event queue and error list
// emptied afterwards so that they do not grow without end.
template <class Link> int FeedReport(Link* link, const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    std::int32_t count = 0;
    std::memcpy(&count, data, 4);
    VARIANT v{};
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size - 4));
    if (!psa) return 0;
    void* p = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(psa, &p))) {
        if (size > 4) std::memcpy(p, data + 4, size - 4);
        SafeArrayUnaccessData(psa);
    }
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = psa;
    link->OnValueChange(count, v, 0);
    VariantClear(&v);
    tagEventEntry e;
    while (CSingleObject<CEventList>::GetThisPtr()->GetNextEvent(e)) {
    }
    CBasicError::ClearErrorList();
    return 0;
}

} // namespace visi_fuzz
